// The `auth`, `spawn` and `vt-info` subcommands: the daemon's own PAM,
// launch and VT operations driven from a terminal, synchronously on the
// main thread, so that what works here works in `run`.
#include "debug/commands.hpp"

#include "config.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/options.hpp"
#include "pam_session.hpp"
#include "debug/spawn.hpp"
#include "session.hpp"
#include "base/system_libs.hpp"
#include "base/utf8.hpp"
#include "vt.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr const char* password_prompt = "Password: ";

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// Puts the terminal's settings back when the reader leaves, on every path.
class TerminalSettings {
public:
    TerminalSettings(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    TerminalSettings(const TerminalSettings&) = delete;
    TerminalSettings& operator=(const TerminalSettings&) = delete;
    ~TerminalSettings() { ::tcsetattr(fd_, TCSANOW, &saved_); }

private:
    int fd_;
    termios saved_;
};

// Reads up to and including the first newline; the newline is kept so the
// caller can tell a complete line from an end of input. The buffer starts
// beyond the short-string size, so it lives on the heap and every later move
// hands over the pointer instead of leaving a copy of the secret behind.
Result<std::string> read_line(int fd) {
    std::string buf;
    buf.reserve(128);
    auto wiped = [&buf](Error e) {
        explicit_bzero(buf.data(), buf.capacity());
        return std::unexpected(std::move(e));
    };
    for (;;) {
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return wiped(os_error(errno));
        }
        if (n == 0) return wiped(Error("unexpected end of file"));
        if (buf.size() == buf.capacity()) {
            // Grow by hand so the old buffer is wiped, not just released.
            std::string bigger;
            bigger.reserve(buf.capacity() * 2);
            bigger.append(buf);
            explicit_bzero(buf.data(), buf.capacity());
            buf.swap(bigger);
        }
        buf.push_back(c);
        if (c == '\n') break;
        c = 0;
    }
    return buf;
}

// "session ended (exit=N)": the exit status, 128 + the signal, or -1.
int exit_code(std::int32_t raw) {
    int status = static_cast<int>(raw);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

void print_stdout(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Result<SecretString> read_password(std::string_view prompt) {
    int raw = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (raw < 0) return std::unexpected(os_error(errno));
    UniqueFd tty(raw);

    if (auto ok = write_all(tty.get(), prompt); !ok) return std::unexpected(ok.error());
    termios saved{};
    if (::tcgetattr(tty.get(), &saved) < 0) return std::unexpected(os_error(errno));
    termios quiet = saved;
    // The typed characters stay hidden, the Enter still moves the cursor on.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(tty.get(), TCSANOW, &quiet) < 0) return std::unexpected(os_error(errno));
    TerminalSettings restore(tty.get(), saved);

    auto line = read_line(tty.get());
    if (!line) return std::unexpected(line.error());
    std::string& text = *line;
    std::size_t end = text.size() - 1;  // the newline
    if (end > 0 && text[end - 1] == '\r') --end;
    if (!valid_utf8(std::string_view(text.data(), end))) {
        explicit_bzero(text.data(), text.capacity());
        return fail("stream did not contain valid UTF-8");
    }
    // Shrinking keeps the heap buffer; the line end's bytes are zeroed.
    explicit_bzero(text.data() + end, text.size() - end);
    text.resize(end);
    return SecretString(std::move(text));
}

Status run_auth(const std::string& user, const std::vector<std::string>& options) {
    auto service = option_or(options, "--pam-service", default_pam_service);
    if (!service) return std::unexpected(service.error());
    slog::info(slog::Target::Main, "auth: service={} user={}", *service, user);
    if (auto loaded = load_system_libraries(); !loaded) return std::unexpected(loaded.error());

    auto password = read_password(password_prompt);
    if (!password) return std::unexpected(password.error());
    auto transaction =
        PamTransaction::start(*service, user, std::make_unique<PasswordConversation>(std::move(*password)));
    if (!transaction) return std::unexpected(transaction.error());
    auto outcome = transaction->authenticate();
    transaction->end();
    if (!outcome) return std::unexpected(outcome.error());

    slog::info(slog::Target::Main, "auth: success");
    print_stdout(fmt::format("Authentication successful for {}\n", user));
    return {};
}

Status run_vt_info() {
    auto active = vt_active();
    if (!active) return std::unexpected(active.error());
    auto free_vt = vt_find_free();
    if (!free_vt) return std::unexpected(free_vt.error());
    print_stdout(fmt::format("current VT: {}\nnext free VT: {}\n", *active, *free_vt));
    return {};
}

Status run_spawn(const std::string& user, const std::vector<std::string>& options) {
    auto service = option_or(options, "--pam-service", default_pam_service);
    if (!service) return std::unexpected(service.error());
    auto shell = find_option(options, "--shell");
    if (!shell) return std::unexpected(shell.error());
    auto config = load_config(options);
    if (!config) return std::unexpected(config.error());
    if (auto loaded = load_system_libraries(); !loaded) return std::unexpected(loaded.error());
    std::string command = shell->value_or(config->session.default_command);
    slog::info(slog::Target::Main, "spawn: service={} user={} command={}", *service, user, command);

    auto password = read_password(password_prompt);
    if (!password) return std::unexpected(password.error());
    auto status = spawn_session(*service, user, std::make_unique<PasswordConversation>(std::move(*password)),
                                command, {}, config->session.environment);
    if (!status) return std::unexpected(status.error());
    print_stdout(fmt::format("session ended (exit={})\n", exit_code(*status)));
    return {};
}
