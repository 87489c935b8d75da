#include "session.hpp"

#include "base/fd.hpp"
#include "base/log.hpp"
#include "session_child.hpp"
#include "base/socket_registry.hpp"
#include "base/utf8.hpp"
#include "vt.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr auto T = slog::Target::Session;

bool is_login_shell(std::string_view name) {
    static constexpr std::array<std::string_view, 6> shells = {"sh", "bash", "zsh", "ksh", "dash", "fish"};
    for (auto s : shells)
        if (s == name) return true;
    return false;
}

bool logged_variable(std::string_view name) {
    static constexpr std::array<std::string_view, 5> names = {
        "XDG_SESSION_TYPE", "SENTREL_SESSION_SOCK", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP"};
    for (auto n : names)
        if (n == name) return true;
    return false;
}

// mkdir -p with mode 0777 before the umask; failures are the caller's to
// ignore (the payload then writes to the inherited descriptors).
void create_log_dir(const std::string& dir) {
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos == dir.size() || dir[pos] == '/') {
            const std::string prefix = dir.substr(0, pos);
            if (::mkdir(prefix.c_str(), 0777) < 0 && errno != EEXIST) return;
        }
    }
}

// The group terminals belong to; -1 (the VT's group is left alone) on a
// system without one.
gid_t terminal_group() {
    long hint = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    group gr{};
    group* found = nullptr;
    while (::getgrnam_r("tty", &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (std::size_t{1} << 20))
        buf.resize(buf.size() * 2);
    return found ? found->gr_gid : static_cast<gid_t>(-1);
}

}  // namespace

std::string session_log_path(std::uint32_t vt) {
    return fmt::format("{}/session-vt{}.log", session_log_dir, vt);
}

Result<UserRecord> lookup_user(std::string_view name) {
    if (auto st = check_c_string(name); !st) return std::unexpected(st.error());
    const std::string cname(name);

    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 1024);
    passwd pw{};
    passwd* found = nullptr;
    int rc = 0;
    for (;;) {
        rc = ::getpwnam_r(cname.c_str(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (std::size_t{1} << 24)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        break;
    }
    // Name services may report a missing entry as one of these errors
    // instead of a null result (getpwnam(3)).
    const bool absent = rc == 0 || rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM;
    if (!found && absent) return fail("getpwnam( " + cname + " ): user not found");
    if (rc != 0) return fail_os("getpwnam( " + cname + " ): ", rc);

    UserRecord user;
    user.name = cname;
    user.home = utf8_lossy(pw.pw_dir ? pw.pw_dir : "");
    const std::string_view shell = pw.pw_shell ? pw.pw_shell : "";
    user.shell = shell.empty() ? std::string("/bin/sh") : utf8_lossy(shell);
    user.uid = pw.pw_uid;
    user.gid = pw.pw_gid;
    return user;
}

std::string program_name(std::string_view command) {
    // The last component as a path sees it: trailing slashes and "."
    // components name the directory before them.
    std::string_view path = command;
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path == ".") path = {};
        else if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") path.remove_suffix(2);
        else break;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.empty() || base == ".." || !valid_utf8(base)) return "session";
    if (is_login_shell(base)) return "-" + std::string(base);
    return std::string(base);
}

namespace {

// Whether this process holds `capability` in its effective set.
bool has_capability(unsigned capability) {
    UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    if (!fd) return true;  // unknown: the payload reports a failure itself
    std::string text(8192, '\0');
    const ssize_t n = ::read(fd.get(), text.data(), text.size());
    if (n <= 0) return true;
    text.resize(static_cast<std::size_t>(n));
    const std::size_t at = text.find("\nCapEff:");
    if (at == std::string::npos) return true;
    const std::uint64_t caps = std::strtoull(text.c_str() + at + 9, nullptr, 16);
    return (caps >> capability & 1U) != 0;
}

// The payload hangs up the VT before the session (see take_terminal): what
// an earlier user left running there must not read this user's keys.
// vhangup needs CAP_SYS_TTY_CONFIG; without it (a unit whose capabilities
// were bounded) the hang-up silently does nothing, so it is said here, in
// the daemon's log, where an integrator looks. The payload also writes
// each failure into the session's own log.
void warn_if_tty_cannot_be_hung_up(std::uint32_t vt) {
    constexpr unsigned cap_sys_tty_config = 26;
    if (has_capability(cap_sys_tty_config)) return;
    slog::warn(T,
               "session: tty{} cannot be hung up before the session: the daemon lacks CAP_SYS_TTY_CONFIG, so "
               "processes left on tty{} by earlier users may read what is typed there",
               vt, vt);
}

}  // namespace

Result<pid_t> launch_session(PamTransaction transaction, const UserRecord& user, std::uint32_t vt,
                             const std::string& command, const std::vector<std::string>& args,
                             const EnvList& environment) {
    // Every refusal below ends the transaction before it is reported; the
    // destructor would too, but only once the caller drops the result.
    const auto refuse = [&](Error e) -> Result<pid_t> {
        transaction.end();
        return std::unexpected(std::move(e));
    };

    if (command.empty() || command.front() != '/')
        return refuse(Error("session command must be an absolute path, got " + quoted(command)));

    const std::string tty = vt_device(vt);
    for (const std::string* s : {&tty, &user.home, &user.name, &user.shell, &command})
        if (auto st = check_c_string(*s); !st) return refuse(st.error());

    // Everything the children read is built here, before the fork, and
    // stays alive in this frame: the children only ever read their copy.
    std::vector<std::string> argv_store;
    argv_store.reserve(args.size() + 1);
    argv_store.push_back(program_name(command));
    for (const std::string& a : args) {
        if (auto st = check_c_string(a); !st) return refuse(st.error());
        argv_store.push_back(a);
    }
    std::vector<char*> argv;
    argv.reserve(argv_store.size() + 1);
    for (std::string& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<const char*> env_names, env_values;
    env_names.reserve(environment.size());
    env_values.reserve(environment.size());
    for (const auto& [name, value] : environment) {
        if (auto st = check_c_string(name); !st) return refuse(st.error());
        if (auto st = check_c_string(value); !st) return refuse(st.error());
        if (logged_variable(name)) slog::info(T, "session: env {}={}", name, value);
        env_names.push_back(name.c_str());
        env_values.push_back(value.c_str());
    }

    warn_if_tty_cannot_be_hung_up(vt);
    create_log_dir(session_log_dir);
    const std::string log_path = session_log_path(vt);
    const std::string vt_text = std::to_string(vt);

    ChildPlan plan;
    plan.name = user.name.c_str();
    plan.home = user.home.c_str();
    plan.shell = user.shell.c_str();
    plan.tty = tty.c_str();
    plan.vt = vt_text.c_str();
    plan.command = command.c_str();
    plan.log_path = log_path.c_str();
    plan.argv = argv.data();
    plan.env_names = env_names.data();
    plan.env_values = env_values.data();
    plan.env_count = env_names.size();
    plan.uid = user.uid;
    plan.gid = user.gid;
    plan.tty_gid = terminal_group();

    // Every signal stays blocked across the fork until the keeper has reset
    // the daemon's handlers: a SIGTERM that reached the new child first
    // would run the runtime's inherited handler, which writes into the
    // daemon's own signal pipe and so reads as a SIGTERM of the daemon.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pid_t pid = 0;
    int fork_errno = 0;
    {
        const PamForkGate no_pam_call_meanwhile;
        pid = socket_registry::fork();
        if (pid == 0) run_session_keeper(transaction, plan);
        fork_errno = errno;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) return refuse(Error("fork: " + os_error_text(fork_errno)));

    slog::info(T, "session: forked child pid {}", pid);
    transaction.end_silently_after_fork();
    return pid;
}

std::int32_t wait_session(pid_t pid) {
    int status = 0;
    // A signal arriving in this thread must not read as the session's end.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        slog::warn(T, "waitpid: {}", os_error_text(errno));
        status = 0;
        break;
    }
    slog::info(T, "session: child exited (status raw {})", status);
    return status;
}
