// An X11 session: the X server runs as the user on the session's VT, with
// a fresh authorization cookie, and the session runs on it through the
// system's Xsession script. This process stays the parent of both, so that
// neither outlives the other:
//
//   1. a free display number :N (no lock file and no socket of a server);
//   2. a fresh cookie in a file under $XDG_RUNTIME_DIR that only the user
//      can read (never in /tmp, where others could race for the name),
//      written by xauth;
//   3. once the VT is in front (the daemon switches to it as soon as logind
//      knows the session; a rootless server takes the VT's devices from
//      logind, and they are only handed out whole to the active session),
//      SERVER :N vtN -keeptty -novtswitch -nolisten tcp -auth FILE, its
//      SIGUSR1 set to ignored, which asks it to send SIGUSR1 to its parent
//      once it accepts connections; rootless, it opens the VT's devices
//      through logind, which the daemon registered the session with;
//   4. DISPLAY and XAUTHORITY set, imported into the user's systemd and
//      D-Bus activation environment, then the login shell runs
//      /etc/X11/Xsession with the entry's command (or the command itself
//      where there is no such script);
//   5. when the session ends the server is ended; when the server dies the
//      session is ended; the cookie file is removed last.
//
// Every wait is bounded; a server that does not start ends the session with
// one line saying so, which the daemon shows from the session log.
#include "x11.hpp"

#include "login_shell.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* self = "sentrel-session";
constexpr const char* xsession_script = "/etc/X11/Xsession";
constexpr const char* activation_updater = "/usr/bin/dbus-update-activation-environment";
// Software rendering on a slow machine can take a while; no server takes
// this long on hardware that works.
constexpr auto server_start_limit = 60s;
constexpr auto helper_limit = 10s;
constexpr auto end_grace = 10s;
constexpr int max_display = 63;

void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fprintf(stderr, "%s: ", self);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

std::string status_text(int status) {
    if (WIFEXITED(status)) return "status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + ::sigabbrev_np(WTERMSIG(status));
    return "raw status " + std::to_string(status);
}

// The signals this process waits for; blocked from the start so that none
// is lost between a fork and the wait.
struct Signals {
    sigset_t waited{};
    sigset_t original{};

    Signals() {
        sigemptyset(&waited);
        for (int sig : {SIGCHLD, SIGUSR1, SIGTERM, SIGHUP, SIGINT}) sigaddset(&waited, sig);
        ::sigprocmask(SIG_BLOCK, &waited, &original);
    }

    // The next waited-for signal before `deadline`, or nothing when it passed.
    std::optional<siginfo_t> next(std::optional<Clock::time_point> deadline) const {
        for (;;) {
            siginfo_t info{};
            int sig;
            if (deadline) {
                const auto left = *deadline - Clock::now();
                if (left <= Clock::duration::zero()) return std::nullopt;
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                const timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
                sig = ::sigtimedwait(&waited, &info, &ts);
            } else {
                sig = ::sigwaitinfo(&waited, &info);
            }
            if (sig > 0) return info;
            if (errno == EAGAIN) return std::nullopt;
            // EINTR: a signal outside the set; wait on.
        }
    }

    // In a child before it executes: the dispositions and the mask the
    // wrapper started with.
    void restore_in_child() const {
        for (int sig : {SIGCHLD, SIGUSR1, SIGTERM, SIGHUP, SIGINT}) ::signal(sig, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &original, nullptr);
    }
};

// A child that has not been collected yet.
struct Child {
    pid_t pid = -1;
    std::optional<int> status;

    bool running() const { return pid > 0 && !status; }
    // Collects the child if it has ended; true when it did just now.
    bool collect() {
        if (!running()) return false;
        int st = 0;
        const pid_t got = ::waitpid(pid, &st, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) {
            status = got == pid ? st : 0;
            return true;
        }
        return false;
    }
};

[[noreturn]] void exec_or_die(const std::vector<std::string>& argv) {
    std::vector<const char*> args;
    for (const auto& word : argv) args.push_back(word.c_str());
    args.push_back(nullptr);
    ::execvp(args[0], const_cast<char* const*>(args.data()));
    say("execvp %s: %s", args[0], std::strerror(errno));
    ::_exit(127);
}

// Runs a helper program to its end within `helper_limit`; its exit status,
// or nothing when it could not run or was killed for taking too long.
std::optional<int> run_helper(const Signals& signals, const std::vector<std::string>& argv) {
    Child helper;
    helper.pid = ::fork();
    if (helper.pid < 0) {
        say("fork for %s: %s", argv[0].c_str(), std::strerror(errno));
        return std::nullopt;
    }
    if (helper.pid == 0) {
        signals.restore_in_child();
        exec_or_die(argv);
    }
    const auto deadline = Clock::now() + helper_limit;
    while (!helper.collect()) {
        if (!signals.next(deadline)) {
            say("%s took longer than %lld s; killed", argv[0].c_str(),
                static_cast<long long>(helper_limit.count()));
            ::kill(helper.pid, SIGKILL);
            ::waitpid(helper.pid, nullptr, 0);
            return std::nullopt;
        }
    }
    if (!WIFEXITED(*helper.status)) return std::nullopt;
    return WEXITSTATUS(*helper.status);
}

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<int> free_display() {
    for (int n = 0; n <= max_display; ++n) {
        const std::string number = std::to_string(n);
        if (!exists("/tmp/.X" + number + "-lock") && !exists("/tmp/.X11-unix/X" + number)) return n;
    }
    return std::nullopt;
}

std::optional<std::string> fresh_cookie() {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::nullopt;
    std::string hex;
    for (unsigned char b : bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// Where a server run by a user writes its log: $XDG_DATA_HOME/xorg, by
// default ~/.local/share/xorg. Made here so that the log always has a home.
std::string server_log_dir() {
    std::string base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
        base = data;
    } else if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
        base = std::string(home) + "/.local/share";
    } else {
        return {};
    }
    const std::string path = base + "/xorg";
    for (auto at = path.find('/', 1);; at = path.find('/', at + 1)) {
        ::mkdir(path.substr(0, at).c_str(), 0700);
        if (at == std::string::npos) break;
    }
    return path;
}

// Waits until VT `vt` is the one in front, or `deadline` passes; false when
// it did not come. Where the kernel does not tell, the server is started at
// once and finds out itself.
bool wait_vt_in_front(const Signals& signals, const std::string& vt, Clock::time_point deadline) {
    const std::string wanted = "tty" + vt;
    for (;;) {
        std::string active;
        if (FILE* f = std::fopen("/sys/class/tty/tty0/active", "re")) {
            char buf[32] = {};
            if (std::fgets(buf, sizeof buf, f)) active = buf;
            std::fclose(f);
        }
        while (!active.empty() && (active.back() == '\n' || active.back() == ' ')) active.pop_back();
        if (active.empty() || active == wanted) return true;
        if (Clock::now() >= deadline) return false;
        // A pause that a signal (a request to end) cuts short.
        if (const auto info = signals.next(std::min(deadline, Clock::now() + 100ms));
            info && info->si_signo != SIGCHLD && info->si_signo != SIGUSR1)
            return false;
    }
}

// A word of the command as Xsession's one argument, which it hands to the
// shell: words of plain characters stay as they are (Xsession looks the
// first one up in PATH), others are quoted.
std::string shell_word(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                               "0123456789_/.,:=+@%-") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// The cookie file is removed however the session ends.
struct CookieFile {
    std::string path;
    ~CookieFile() {
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

int run_x11_session(const std::string& server, const std::vector<std::string>& command) {
    const Signals signals;
    const char* vt = std::getenv("XDG_VTNR");
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (!vt || !*vt) {
        say("the X server did not start: XDG_VTNR is not set, so the session's VT is unknown");
        return 1;
    }
    if (!runtime_dir || runtime_dir[0] != '/') {
        say("the X server did not start: XDG_RUNTIME_DIR is not set, and the cookie belongs nowhere else");
        return 1;
    }
    const auto display_number = free_display();
    if (!display_number) {
        say("the X server did not start: no free display number up to :%d", max_display);
        return 1;
    }
    const std::string display = ":" + std::to_string(*display_number);

    CookieFile cookie_file{std::string(runtime_dir) + "/sentrel-xauth-XXXXXX"};
    const int fd = ::mkostemp(cookie_file.path.data(), O_CLOEXEC);
    if (fd < 0) {
        say("the X server did not start: cookie file in %s: %s", runtime_dir, std::strerror(errno));
        cookie_file.path.clear();
        return 1;
    }
    ::close(fd);
    const auto cookie = fresh_cookie();
    const mode_t umask_before = ::umask(077);  // xauth writes a new file and renames it
    const auto added = cookie ? run_helper(signals, {"xauth", "-q", "-f", cookie_file.path, "add", display, ".",
                                                     *cookie})
                              : std::nullopt;
    ::umask(umask_before);
    if (!added || *added != 0) {
        say("the X server did not start: xauth could not write the cookie to %s", cookie_file.path.c_str());
        return 1;
    }

    const auto start_deadline = Clock::now() + server_start_limit;
    if (!wait_vt_in_front(signals, vt, start_deadline)) {
        say("the X server did not start: vt%s did not come to the front within %lld s", vt,
            static_cast<long long>(server_start_limit.count()));
        return 1;
    }
    const std::string log_dir = server_log_dir();
    const std::string log_file = log_dir.empty() ? std::string("the X server's log")
                                                 : log_dir + "/Xorg." + std::to_string(*display_number) + ".log";
    const std::vector<std::string> server_argv{server,        display, std::string("vt") + vt, "-keeptty",
                                               "-novtswitch", "-nolisten", "tcp",        "-auth",
                                               cookie_file.path};
    Child x;
    x.pid = ::fork();
    if (x.pid < 0) {
        say("the X server did not start: fork: %s", std::strerror(errno));
        return 1;
    }
    if (x.pid == 0) {
        signals.restore_in_child();
        ::signal(SIGUSR1, SIG_IGN);  // the server's ready handshake
        exec_or_die(server_argv);
    }
    say("X server %s (pid %d) started on vt%s", display.c_str(), x.pid, vt);

    bool ready = false;
    std::optional<int> stop_signal;
    while (!ready && !stop_signal) {
        const auto info = signals.next(start_deadline);
        if (!info) break;
        if (info->si_signo == SIGUSR1 && info->si_pid == x.pid) ready = true;
        else if (info->si_signo == SIGCHLD && x.collect()) break;
        else if (info->si_signo != SIGUSR1 && info->si_signo != SIGCHLD) stop_signal = info->si_signo;
    }
    auto end_server = [&] {
        if (!x.running()) return;
        ::kill(x.pid, SIGTERM);
        const auto deadline = Clock::now() + end_grace;
        while (!x.collect()) {
            if (!signals.next(deadline)) {
                ::kill(x.pid, SIGKILL);
                ::waitpid(x.pid, nullptr, 0);
                return;
            }
        }
    };
    if (!ready) {
        if (x.status)
            say("the X server did not start: %s exited with %s before accepting connections; see %s",
                server.c_str(), status_text(*x.status).c_str(), log_file.c_str());
        else if (stop_signal)
            say("ended by %s while the X server was starting", ::sigabbrev_np(*stop_signal));
        else
            say("the X server did not start: %s did not accept connections within %lld s; see %s", server.c_str(),
                static_cast<long long>(server_start_limit.count()), log_file.c_str());
        end_server();
        return 1;
    }

    ::setenv("DISPLAY", display.c_str(), 1);
    ::setenv("XAUTHORITY", cookie_file.path.c_str(), 1);
    // Services the session starts through systemd or D-Bus activation need
    // the display too; Xsession's own import (when it has one) comes later.
    const std::vector<std::string> import =
        ::access(activation_updater, X_OK) == 0
            ? std::vector<std::string>{activation_updater, "--systemd", "DISPLAY", "XAUTHORITY"}
            : std::vector<std::string>{"systemctl", "--user", "import-environment", "DISPLAY", "XAUTHORITY"};
    if (const auto imported = run_helper(signals, import); !imported || *imported != 0)
        say("%s did not import DISPLAY and XAUTHORITY; the session goes on", import[0].c_str());

    std::vector<std::string> session_argv = command;
    if (::access(xsession_script, X_OK) == 0) {
        std::string line;
        for (const auto& word : command) line += (line.empty() ? "" : " ") + shell_word(word);
        session_argv = {xsession_script, line};
    }
    Child session;
    session.pid = ::fork();
    if (session.pid < 0) {
        say("fork for the session: %s", std::strerror(errno));
        end_server();
        return 1;
    }
    if (session.pid == 0) {
        // A group of its own: ending the session reaches every program the
        // session script started, and none of them can signal this process
        // by signalling its group.
        ::setpgid(0, 0);
        signals.restore_in_child();
        exec_through_login_shell(session_argv);
        ::_exit(127);
    }
    ::setpgid(session.pid, session.pid);

    std::optional<Clock::time_point> kill_deadline;
    auto stop = [&](const char* why) {
        if (kill_deadline) return;
        say("%s", why);
        // The group outlives its first process when the session script left
        // helpers behind (an agent, a bus of its own): they go too.
        ::kill(-session.pid, SIGTERM);
        if (x.running()) ::kill(x.pid, SIGTERM);
        kill_deadline = Clock::now() + end_grace;
    };
    while (session.running() || x.running()) {
        const auto info = signals.next(kill_deadline);
        if (!info) {
            ::kill(-session.pid, SIGKILL);
            if (x.running()) ::kill(x.pid, SIGKILL);
            kill_deadline = Clock::now() + end_grace;
            continue;
        }
        if (info->si_signo == SIGCHLD) {
            session.collect();
            x.collect();
            if (!session.running() && x.running()) stop("the session ended; ending the X server");
            if (!x.running() && session.running()) {
                const std::string why = "the X server ended with " + status_text(x.status.value_or(0)) +
                                        "; ending the session (see " + log_file + ")";
                stop(why.c_str());
            }
        } else if (info->si_signo != SIGUSR1) {
            stop("asked to end; ending the session and the X server");
        }
    }
    const int status = session.status.value_or(0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
