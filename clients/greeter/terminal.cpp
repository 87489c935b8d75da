#include "terminal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace greeter {

namespace {

volatile std::sig_atomic_t interrupt_flag = 0;
volatile std::sig_atomic_t resize_flag = 0;

// The signal mask wait_for uses: the one found at start-up, without the
// signals that are otherwise held back.
sigset_t waiting_mask;

// What the terminal looked like before the greeter touched it. Kept in
// plain globals because the SIGTERM handler and atexit need them.
int saved_fd = -1;
struct termios saved_mode;
bool have_saved_mode = false;

void restore_terminal() {
    if (have_saved_mode) (void)::tcsetattr(saved_fd, TCSANOW, &saved_mode);
}

void on_interrupt(int) { interrupt_flag = 1; }
void on_resize(int) { resize_flag = 1; }

// tcsetattr is async-signal-safe; after restoring, the signal is raised
// again with its default action, so the parent sees the true cause of death.
void on_terminate(int sig) {
    restore_terminal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void handle(int sig, void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: ppoll(2) must come back with EINTR
    sigaction(sig, &sa, nullptr);
}

}  // namespace

bool take_interrupt() {
    const bool was = interrupt_flag != 0;
    interrupt_flag = 0;
    return was;
}

bool take_resize() {
    const bool was = resize_flag != 0;
    resize_flag = 0;
    return was;
}

void install_signal_handlers() {
    handle(SIGINT, on_interrupt);
    handle(SIGWINCH, on_resize);
    handle(SIGTERM, on_terminate);
    handle(SIGHUP, on_terminate);
    handle(SIGQUIT, SIG_IGN);
    handle(SIGTSTP, SIG_IGN);
    handle(SIGPIPE, SIG_IGN);

    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGWINCH);
    sigprocmask(SIG_BLOCK, &held, &waiting_mask);
    sigdelset(&waiting_mask, SIGINT);
    sigdelset(&waiting_mask, SIGWINCH);
}

int wait_for(pollfd* fds, nfds_t count, int timeout_ms) {
    struct timespec timeout {timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
    return ::ppoll(fds, count, timeout_ms < 0 ? nullptr : &timeout, &waiting_mask);
}

const sigset_t* waiting_signals() { return &waiting_mask; }

Terminal Terminal::open() {
    if (::isatty(STDIN_FILENO)) return Terminal(STDIN_FILENO, false);
    return Terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC), true);
}

namespace {

// The VT number of a console device, or 0 for anything else (a pty).
unsigned vt_number(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) < 0 || !S_ISCHR(st.st_mode) || major(st.st_rdev) != 4) return 0;
    const unsigned minor_number = minor(st.st_rdev);
    return minor_number >= 1 && minor_number <= 63 ? minor_number : 0;
}

// The kernel names the VT in front here and wakes pollers (POLLPRI) on
// every switch; logind watches the same file.
constexpr const char* front_vt_path = "/sys/class/tty/tty0/active";

// The VT in front as the file names it ("tty7"), 0 if it cannot be read.
// Reading it also re-arms the wake-up.
unsigned read_front_vt(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 3 || std::strncmp(buf, "tty", 3) != 0) return 0;
    return static_cast<unsigned>(std::strtoul(buf + 3, nullptr, 10));
}

}  // namespace

Terminal::Terminal(int fd, bool owned) : fd_(fd), owned_(owned) {
    if (fd_ < 0) return;
    vt_ = vt_number(fd_);
    if (vt_ != 0) {
        front_fd_ = ::open(front_vt_path, O_RDONLY | O_CLOEXEC);
        if (front_fd_ >= 0) in_front_ = read_front_vt(front_fd_) == vt_;
    }
    if (::tcgetattr(fd_, &saved_mode) == 0) {
        saved_fd = fd_;
        have_saved_mode = true;
        std::atexit(restore_terminal);
    }
    // A known, sane line discipline whatever the previous owner of the VT
    // left behind: canonical input with erase and kill, signals from Ctrl-C,
    // CR read as NL, NL written as CR NL. Echo is off except while a prompt
    // reads a visible answer: keys typed while the greeter waits for the
    // daemon (perhaps a password typed ahead) never show on the screen.
    struct termios mode;
    if (::tcgetattr(fd_, &mode) == 0) {
        mode.c_iflag |= ICRNL;
        mode.c_iflag &= ~(INLCR | IGNCR);
        mode.c_oflag |= OPOST | ONLCR;
        mode.c_lflag |= ICANON | ISIG | ECHOE | ECHOK;
        mode.c_lflag &= ~(ECHO | ECHONL);
        (void)::tcsetattr(fd_, TCSANOW, &mode);
    }
}

void Terminal::use_text_mode() {
    // Allowed on the process's controlling terminal, which the VT is.
    if (vt_ != 0) (void)::ioctl(fd_, KDSETMODE, KD_TEXT);
}

void Terminal::wait_until_shown() {
    if (vt_ == 0) return;
    while (::ioctl(fd_, VT_WAITACTIVE, vt_) < 0 && errno == EINTR) {
    }
    use_text_mode();
}

bool Terminal::came_to_front() {
    if (front_fd_ < 0) return false;
    const bool was = in_front_;
    in_front_ = read_front_vt(front_fd_) == vt_;
    return in_front_ && !was;
}

Terminal::~Terminal() {
    restore_terminal();
    have_saved_mode = false;
    if (front_fd_ >= 0) ::close(front_fd_);
    if (owned_ && fd_ >= 0) ::close(fd_);
}

void Terminal::write(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a terminal that is gone shows up on the next read
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Terminal::clear() { write("\033[H\033[2J"); }

int Terminal::columns() const {
    struct winsize ws {};
    if (::ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

void Terminal::set_echo(Echo echo) {
    struct termios mode;
    if (::tcgetattr(fd_, &mode) != 0) return;
    if (echo == Echo::On) {
        mode.c_lflag |= ECHO;
    } else {
        // ECHONL still shows the Enter, so the cursor moves on as usual.
        mode.c_lflag &= ~ECHO;
        mode.c_lflag |= ECHONL;
    }
    (void)::tcsetattr(fd_, TCSANOW, &mode);
}

void Terminal::set_quiet() {
    struct termios mode;
    if (::tcgetattr(fd_, &mode) != 0) return;
    mode.c_lflag &= ~(ECHO | ECHONL);
    (void)::tcsetattr(fd_, TCSANOW, &mode);
}

LineEnd Terminal::read_line(std::string_view prompt, std::string& line, Echo echo, int watched,
                            const std::function<void()>& redraw) {
    line.clear();
    // Whoever had the display before may have left our VT in graphics
    // mode (the daemon does, on its way back from a session).
    (void)came_to_front();
    if (in_front_) use_text_mode();
    (void)::tcflush(fd_, TCIFLUSH);
    // Echo is set before the prompt shows, so the first key typed after it
    // is already echoed (or not) as it should be.
    set_echo(echo);
    struct Quiet {
        Terminal* t;
        ~Quiet() { t->set_quiet(); }
    } quiet_again{this};
    write(prompt);

    for (;;) {
        struct pollfd fds[3] = {{fd_, POLLIN, 0}, {front_fd_, POLLPRI, 0}, {watched, POLLIN, 0}};
        const int n = wait_for(fds, watched >= 0 ? 3 : 2, -1);
        if (n < 0) {
            if (errno != EINTR) return LineEnd::Hangup;
            if (take_interrupt()) {
                write("^C\n");
                return LineEnd::Interrupted;
            }
            continue;  // a resize: the line being typed stays as it is
        }
        if (fds[1].revents & (POLLPRI | POLLERR)) {
            if (came_to_front()) {
                use_text_mode();
                if (redraw) {
                    redraw();
                    write(prompt);
                }
            }
            continue;
        }
        if (watched >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (echo == Echo::Off || !line.empty()) write("\n");
            return LineEnd::Watched;
        }
        if (fds[0].revents & POLLIN) {
            char buf[512];
            const ssize_t got = ::read(fd_, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return LineEnd::Hangup;
            if (got == 0) {
                if (!line.empty()) return LineEnd::Line;
                write("\n");
                return LineEnd::EndOfInput;
            }
            line.append(buf, static_cast<std::size_t>(got));
            ::explicit_bzero(buf, sizeof buf);
            if (!line.empty() && line.back() == '\n') {
                line.pop_back();
                return LineEnd::Line;
            }
            if (line.size() > 4096) return LineEnd::Line;  // a canonical line is never longer
            continue;
        }
        if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return LineEnd::Hangup;
    }
}

void wipe(std::string& secret) {
    ::explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace greeter
