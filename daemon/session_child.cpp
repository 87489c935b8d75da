// The two forked processes of a session launch.
//
// The daemon is multi-threaded when it forks, so everything in this file
// runs in a child that holds a copy of memory other threads may have been
// changing, locks included. The rules here:
//
//  - Only the steps of the launch, in their order. No logger, no iostreams,
//    no stdio, no lock another thread of the daemon may have held at the
//    fork. Allocation only where PAM and the C library need it (the PAM
//    environment list, setenv); glibc's fork leaves malloc usable.
//  - Failures are written with write(2) to standard error in the perror form
//    ("step: description"), then the process ends with _exit(127).
//  - Nothing returns into the daemon's code: every path ends in _exit, and
//    an exception that would unwind into the daemon's frames is caught and
//    ends the child with 127 as well.
//  - Signal dispositions and the signal mask are reset first: the daemon
//    ignores SIGPIPE and its runtime installs handlers, none of which a user
//    session may inherit.
//  - The keeper stays root: the PAM session must be closed with the
//    privileges that opened it.
#include "session_child.hpp"

#include "base/descriptor_limit.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <string>
#include <string_view>
#include <syslog.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* session_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The payload the keeper forwards SIGTERM to; 0 while there is none.
volatile sig_atomic_t payload_pid = 0;

// One writev, so the line reaches a log shared with other processes in one
// piece. A lost error line would not change the outcome, so a failed or
// short write is not retried beyond EINTR.
void write_line(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {}) {
    char nl = '\n';
    iovec parts[5] = {
        {const_cast<char*>(a.data()), a.size()},
        {const_cast<char*>(b.data()), b.size()},
        {const_cast<char*>(c.data()), c.size()},
        {const_cast<char*>(d.data()), d.size()},
        {&nl, 1},
    };
    while (writev(STDERR_FILENO, parts, 5) < 0 && errno == EINTR) {
    }
}

// "step: description", as perror writes it.
void report(const char* step, int err) {
    char buf[256];
    write_line(step, ": ", strerror_r(err, buf, sizeof buf));
}

[[noreturn]] void die(const char* step, int err) {
    report(step, err);
    _exit(127);
}

// "step: description (os error N)": the keeper's own failures read as the
// daemon renders a system error.
[[noreturn]] void die_os(const char* step, int err) {
    char buf[256];
    char suffix[32] = " (os error ";
    char digits[12];
    std::size_t count = 0;
    unsigned n = err < 0 ? 0U : static_cast<unsigned>(err);
    do digits[count++] = static_cast<char>('0' + n % 10); while ((n /= 10) != 0);
    std::size_t len = std::strlen(suffix);
    while (count > 0) suffix[len++] = digits[--count];
    suffix[len++] = ')';
    write_line(step, ": ", strerror_r(err, buf, sizeof buf), std::string_view(suffix, len));
    _exit(127);
}

[[noreturn]] void die_with(std::string_view prefix, const std::string& text) {
    write_line(prefix, text);
    _exit(127);
}

void reset_signal_dispositions() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    // The C library refuses the signals it reserves for itself; nothing of
    // the daemon's can be installed there either.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        sigaction(sig, &sa, nullptr);
    }
}

void set_mask(const sigset_t& mask) { sigprocmask(SIG_SETMASK, &mask, nullptr); }

// The keeper does not exec, so close-on-exec does not protect it: every
// descriptor of the daemon's would live on in it for the session's whole
// life. Not only the daemon's sockets, but whatever another thread held
// open at the instant of the fork: a VT device during a query (the kernel
// would count that VT as in use), a pidfd, the runtime's event descriptors.
// The keeper needs only its standard descriptors.
void close_inherited_descriptors() {
    // The C library forgets its syslog socket first: once the number is
    // reused (by a PAM module's socket), a module's syslog call would write
    // into it, or close it. The syslog lock is free here, as no PAM call
    // of the daemon runs while a keeper is forked.
    closelog();
    if (close_range(3, ~0U, 0) == 0) return;
    // Kernels without close_range.
    rlimit lim{};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
    for (rlim_t fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
}

extern "C" void forward_sigterm(int) {
    const int saved = errno;
    const pid_t pid = payload_pid;
    // The payload leads its own process group once setsid has run; before
    // that only the process itself can be reached.
    if (pid > 0 && kill(-pid, SIGTERM) < 0) kill(pid, SIGTERM);
    errno = saved;
}

// Puts `fd` on `target`. dup2 onto itself would keep close-on-exec, and the
// descriptor must survive the execv.
void place_on(int fd, int target) {
    if (fd == target) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    } else {
        dup2(fd, target);
    }
}

// The log of a VT is a new file at every launch. The one before belonged
// to the VT's last user, who may still hold a descriptor or a hard link to
// it, or have opened its mode to everyone: reusing it in place would hand
// them what the next user's session writes. So the name is unlinked and a
// file made afresh, exclusively and without following a link. Append mode,
// so a rotation that copies and truncates the file leaves no hole of zeros
// before the next write.
int open_fresh_log(const char* path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (unlink(path) < 0 && errno != ENOENT) return -1;
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Without O_NOCTTY: the new session takes the VT as its terminal.
int open_terminal(const ChildPlan& plan) {
    const int tty = open(plan.tty, O_RDWR | O_CLOEXEC);
    if (tty < 0) die("open(tty)", errno);
    return tty;
}

// The VT as this session's controlling terminal, with every descriptor
// that others still hold on it hung up, as login programs do: a process
// left from an earlier session or greeter must not read what the next
// person types here. A VT that a left-over process made its own terminal
// is taken from it (argument 1, root only), or nothing could hang it up.
int take_terminal(const ChildPlan& plan) {
    int tty = open_terminal(plan);
    // The VT belongs to the user for the session's life (a program may
    // open its terminal by name) and stays writable by the terminal group,
    // as login programs leave it; taken before the hang-up below, so a
    // descriptor opened under the old owner does not survive it.
    if (fchown(tty, plan.uid, plan.tty_gid) < 0) report("fchown(tty)", errno);
    if (fchmod(tty, 0620) < 0) report("fchmod(tty)", errno);
    if (ioctl(tty, TIOCSCTTY, 1) < 0) {
        report("TIOCSCTTY (continuing without a controlling terminal)", errno);
        return tty;
    }
    // vhangup also hangs up this process's own descriptor and signals it,
    // the session leader; the VT is opened again afterwards and, with no
    // session left on it, becomes the terminal of this one again.
    signal(SIGHUP, SIG_IGN);
    if (vhangup() < 0) report("vhangup (processes left on this VT keep it open)", errno);
    close(tty);
    tty = open_terminal(plan);
    signal(SIGHUP, SIG_DFL);
    if (ioctl(tty, TIOCSCTTY, 0) < 0) report("TIOCSCTTY (continuing without a controlling terminal)", errno);
    return tty;
}

// The VT back to root once the program is gone: what the user left running
// must not open it again while the next person uses it.
void release_terminal(const ChildPlan& plan) {
    (void)chown(plan.tty, 0, plan.tty_gid);
    (void)chmod(plan.tty, 0620);
}

[[noreturn]] void run_payload(const ChildPlan& plan, std::vector<std::string>& pam_env) {
    reset_signal_dispositions();
    sigset_t empty;
    sigemptyset(&empty);
    set_mask(empty);

    const int log = open_fresh_log(plan.log_path);
    if (log >= 0) {
        (void)fchown(log, plan.uid, plan.gid);
        (void)fchmod(log, 0600);
        place_on(log, STDOUT_FILENO);
        place_on(log, STDERR_FILENO);
        if (log > 2) close(log);
    }

    if (setsid() < 0) die("setsid", errno);

    const int tty = take_terminal(plan);
    place_on(tty, STDIN_FILENO);
    if (tty > 2) close(tty);

    if (setgid(plan.gid) < 0) die("setgid", errno);
    // The supplementary groups were set by the keeper before pam_setcred, so
    // groups a PAM module granted there are kept; a second initgroups here
    // would drop them.
    if (setuid(plan.uid) < 0) die("setuid", errno);
    if (chdir(plan.home) < 0) die("chdir", errno);

    clearenv();
    setenv("PATH", session_path, 1);
    setenv("TERM", "linux", 1);
    setenv("HOME", plan.home, 1);
    setenv("USER", plan.name, 1);
    setenv("LOGNAME", plan.name, 1);
    setenv("SHELL", plan.shell, 1);
    setenv("XDG_VTNR", plan.vt, 1);
    for (std::string& entry : pam_env) {
        const std::size_t eq = entry.find('=');
        if (eq == std::string::npos) continue;
        entry[eq] = '\0';
        setenv(entry.c_str(), entry.c_str() + eq + 1, 1);
    }
    // A pair setenv refuses (an empty name, a name with "=") is skipped:
    // this step is not one that ends the launch.
    for (std::size_t i = 0; i < plan.env_count; ++i) setenv(plan.env_names[i], plan.env_values[i], 1);

    execv(plan.command, plan.argv);
    die("execv", errno);
}

[[noreturn]] void keep_session(PamTransaction& transaction, const ChildPlan& plan) {
    reset_signal_dispositions();
    // SIGTERM waits until there is a payload to hand it to; until then it
    // would end the keeper with a PAM session nobody closes.
    sigset_t term_only;
    sigemptyset(&term_only);
    sigaddset(&term_only, SIGTERM);
    set_mask(term_only);

    close_inherited_descriptors();
    descriptor_limit::restore_in_child();
    // No module may reach the daemon's conversation from here: its channels
    // are served by threads this process does not have.
    transaction.use_fork_safe_conversation();

    // Before pam_setcred, so the groups modules such as pam_group add there
    // are the ones the payload keeps.
    if (initgroups(plan.name, plan.gid) != 0) die("initgroups", errno);

    if (auto st = transaction.establish_credentials(); !st) die_with("pam_setcred: ", st.error().text);
    if (auto st = transaction.open_session(); !st) die_with("pam_open_session: ", st.error().text);
    std::vector<std::string> pam_env = transaction.environment();

    const pid_t payload = fork();
    if (payload < 0) die_os("fork(session payload)", errno);
    if (payload == 0) run_payload(plan, pam_env);

    payload_pid = payload;
    struct sigaction sa {};
    sa.sa_handler = forward_sigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t empty;
    sigemptyset(&empty);
    set_mask(empty);

    int status = 0;
    while (waitpid(payload, &status, 0) < 0) {
        if (errno != EINTR) {
            status = 0;
            break;
        }
    }
    payload_pid = 0;
    release_terminal(plan);

    (void)transaction.close_session();
    transaction.delete_credentials();
    transaction.end_in_child();
    _exit((status & 0x7f) != 0 ? 1 : (status >> 8) & 0xff);
}

}  // namespace

void run_session_keeper(PamTransaction& transaction, const ChildPlan& plan) {
    try {
        keep_session(transaction, plan);
    } catch (...) {
    }
    _exit(127);
}
