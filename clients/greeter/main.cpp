// sentrel-greeter: the reference console greeter.
//
// The daemon starts it as the greeter account on the greeter VT (standard
// input is the VT) and restarts it whenever it exits. It asks for a user
// name, then talks to the daemon over the control socket:
//
//   greeter                         daemon
//   BeginAuth {username, session, messages: true} ->
//                            <-     AuthChallenge {prompt, secret}   (0..n)
//                            <-     AuthMessage {kind, text}         (any number, shown)
//   AuthResponse {answer}    ->     (one per challenge)
//                            <-     AuthAccepted, SessionReady {vt}, end of stream
//                              or   AuthRejected {reason} / Error {description}
//
// One connection carries one login, so every login (and every power
// request, which must be the first request of its connection) gets a fresh
// connection. A daemon that goes away mid-login is waited for and the login
// starts over for the same user name.
#include "daemon_link.hpp"
#include "session_choice.hpp"
#include "terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ipc = sentrel::ipc;
using namespace greeter;

namespace {

constexpr std::string_view default_socket = "/run/sentrel/ctrl.sock";

constexpr std::string_view usage_text =
    "Usage: sentrel-greeter [--socket PATH] [--sessions-dir DIR]...\n"
    "\n"
    "A console login screen for sentrel-daemon. The control socket is PATH,\n"
    "else $SENTREL_SOCKET, else /run/sentrel/ctrl.sock. Installed sessions are\n"
    "read from the DIRs, else from $SENTREL_WAYLAND_SESSIONS_DIRS (separated by\n"
    "\":\"), else from the system's wayland-sessions directories; X11 sessions\n"
    "from $SENTREL_X11_SESSIONS_DIRS, else from the system's xsessions\n"
    "directories, where /usr/bin/Xorg is installed.\n";

// How long a greeter keeps trying to reach a daemon that is not (yet) there,
// e.g. while it restarts: attempts at growing intervals, about 30 s in all.
constexpr int retry_delays_ms[] = {100, 250, 500, 1000, 2000, 2000, 3000, 3000, 3000, 5000, 5000, 5000};

// A login that loses its connection is started over this many times.
constexpr int login_attempts = 3;
// How long a login typed right after a rejection waits for the daemon to
// finish the rejected one.
constexpr auto rejection_settle = std::chrono::seconds(3);
constexpr int busy_wait_ms = 100;
// The one refusal that is not about the name or the password.
constexpr std::string_view timed_out_reason = "authentication timed out";
constexpr int busy_wait_limit = 30;

// Sleeps without losing a Ctrl-C; returns false when interrupted. Other
// signals (a resize) do not cut the pause short.
bool pause_ms(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        if (wait_for(nullptr, 0, static_cast<int>(left.count())) == 0) return true;
        if (take_interrupt()) return false;
    }
}

class Greeter {
public:
    Greeter(Terminal& term, std::string socket, SessionChoice sessions)
        : term_(term), socket_(std::move(socket)), sessions_(std::move(sessions)) {}

    int run() {
        banner();
        for (;;) {
            // The banner is laid out for the terminal's width; after a
            // resize it is drawn again before the next prompt, never in the
            // middle of a line being typed.
            if (take_resize()) banner();
            term_.write("\n");
            std::string name;
            // Back at the front after a session (or a switch by hand), the
            // whole screen is drawn again: what the console kept of it may
            // not be what a graphical session left on the display.
            switch (term_.read_line("login: ", name, Echo::On, -1, [this] {
                banner();
                term_.write("\n");
            })) {
            case LineEnd::Hangup:
                return 1;
            case LineEnd::Line:
                break;
            default:
                continue;
            }
            name = trimmed(name);
            if (name.empty()) continue;
            if (name.front() == '!') {
                command(name);
                continue;
            }
            log_in(name);
        }
    }

private:
    enum class Outcome { Finished, ConnectionLost, StillBusy };

    void banner() {
        (void)take_resize();
        char host[256] = "localhost";
        (void)::gethostname(host, sizeof host - 1);
        const auto width = static_cast<std::size_t>(std::min(term_.columns(), 72));
        const std::string rule(width, '-');
        term_.clear();
        term_.write(rule + "\n " + host + " - console login\n" + rule + "\n");
        term_.write(" Type your user name and press Enter; Ctrl-C or Ctrl-D cancels.\n"
                    " Power: !poweroff  !reboot  !suspend\n");
        // Started by the daemon in place of a login screen that kept failing.
        if (const char* reason = std::getenv("SENTREL_FALLBACK_REASON"); reason && *reason)
            term_.write(std::string("\n ") + reason + "\n");
    }

    static std::string trimmed(std::string_view s) {
        const auto first = s.find_first_not_of(" \t\r");
        if (first == std::string_view::npos) return {};
        const auto last = s.find_last_not_of(" \t\r");
        return std::string(s.substr(first, last - first + 1));
    }

    void command(const std::string& word) {
        struct Power {
            std::string_view word;
            ipc::Request request;
            std::string_view text;
        };
        const Power powers[] = {{"!poweroff", ipc::PowerOff{}, "Powering off"},
                                {"!reboot", ipc::Reboot{}, "Rebooting"},
                                {"!suspend", ipc::Suspend{}, "Suspending"}};
        for (const auto& p : powers) {
            if (word != p.word) continue;
            auto link = connect();
            if (!link) return;
            // The daemon answers nothing: it checks who we are and either
            // starts the action or logs the refusal, then closes.
            if (auto sent = link->send(p.request); !sent) {
                term_.write("Could not send the request: " + sent.error() + "\n");
                return;
            }
            term_.write(std::string(p.text) + "...\n");
            return;
        }
        term_.write("Unknown command " + word + "; use !poweroff, !reboot or !suspend.\n");
    }

    // Connects, waiting for a daemon that is not there yet; the user's place
    // (the name typed) is kept by the caller meanwhile.
    std::optional<DaemonLink> connect() {
        auto link = DaemonLink::connect(socket_);
        if (link) return std::move(*link);
        term_.write("Waiting for the login daemon (" + link.error() + ")...\n");
        std::fprintf(stderr, "sentrel-greeter: connect %s: %s\n", socket_.c_str(), link.error().c_str());
        for (const int delay : retry_delays_ms) {
            if (!pause_ms(delay)) {
                term_.write("^C\n");
                return std::nullopt;
            }
            link = DaemonLink::connect(socket_);
            if (link) return std::move(*link);
        }
        term_.write("The login daemon is not answering (" + link.error() + "). Try again later.\n");
        return std::nullopt;
    }

    void log_in(const std::string& name) {
        std::optional<std::string> session;
        switch (sessions_.ask(term_, name, session)) {
        case SessionChoice::Asked::Chosen: break;
        case SessionChoice::Asked::Cancelled: term_.write("Login cancelled.\n"); return;
        case SessionChoice::Asked::Hangup: std::exit(1);
        }
        int busy_waits = 0;
        for (int attempt = 0; attempt < login_attempts;) {
            auto link = connect();
            if (!link) return;
            const Outcome outcome = dialogue(*link, name, session);
            if (outcome == Outcome::Finished) return;
            if (outcome == Outcome::StillBusy && ++busy_waits < busy_wait_limit) {
                if (!pause_ms(busy_wait_ms)) return;
                continue;
            }
            ++attempt;
            term_.write("The connection to the login daemon was lost; starting over.\n");
        }
        term_.write("The login daemon keeps closing the connection. Try again later.\n");
    }

    Outcome dialogue(DaemonLink& link, const std::string& name, const std::optional<std::string>& session) {
        if (!link.send(ipc::BeginAuth{name, session, true})) return Outcome::ConnectionLost;
        bool accepted = false;
        bool asked = false;
        for (;;) {
            auto response = link.receive();
            if (!response) {
                if (response.error().stop == Stop::Interrupted) {
                    cancel(link);
                    return Outcome::Finished;
                }
                std::fprintf(stderr, "sentrel-greeter: read response: %s\n", response.error().text.c_str());
                if (!accepted) return Outcome::ConnectionLost;
                // The session was started; only the last message is missing.
                term_.write("Session started.\n");
                return Outcome::Finished;
            }
            if (auto* c = std::get_if<ipc::AuthChallenge>(&*response)) {
                asked = true;
                if (const auto end = challenge(link, *c)) return *end;
            } else if (auto* message = std::get_if<ipc::AuthMessage>(&*response)) {
                show_message(*message);
            } else if (std::holds_alternative<ipc::AuthAccepted>(*response)) {
                accepted = true;
                if (session) sessions_.remember(name, *session);
                term_.write("Welcome, " + name + ".\n");
            } else if (auto* ready = std::get_if<ipc::SessionReady>(&*response)) {
                term_.write("Session started on VT " + std::to_string(ready->vt) + ".\n");
                link.wait_closed();
                // The display comes back here when the session ends.
                term_.wait_until_shown();
                banner();
                return Outcome::Finished;
            } else if (auto* rejected = std::get_if<ipc::AuthRejected>(&*response)) {
                refused(name, rejected->reason, asked);
                rejected_at_ = std::chrono::steady_clock::now();
                return Outcome::Finished;
            } else if (auto* error = std::get_if<ipc::Error>(&*response)) {
                // Right after a rejection the daemon is still ending that
                // login's PAM transaction, and the slot frees in a moment:
                // a quick next try is asked again quietly.
                if (error->description == "authentication already in progress" &&
                    std::chrono::steady_clock::now() - rejected_at_ < rejection_settle)
                    return Outcome::StillBusy;
                term_.write("The login daemon refused: " + error->description + ".\n");
                return Outcome::Finished;
            }
        }
    }

    // Shows one prompt and sends the answer. Returns an outcome when the
    // dialogue ends here, nothing when it goes on.
    std::optional<Outcome> challenge(DaemonLink& link, const ipc::AuthChallenge& c) {
        std::string answer;
        const LineEnd end = term_.read_line(c.prompt, answer, c.secret ? Echo::Off : Echo::On, link.fd());
        switch (end) {
        case LineEnd::Line: {
            ipc::Request request = ipc::AuthResponse{std::move(answer)};
            const bool sent = link.send(request).has_value();
            wipe(*std::get<ipc::AuthResponse>(request).answer);
            if (!sent) return Outcome::ConnectionLost;
            return std::nullopt;
        }
        case LineEnd::Watched:
            // The daemon spoke first (the login timed out) or went away:
            // the next receive tells which.
            wipe(answer);
            return std::nullopt;
        case LineEnd::Hangup:
            std::exit(1);
        case LineEnd::EndOfInput:
        case LineEnd::Interrupted:
            break;
        }
        wipe(answer);
        cancel(link);
        return Outcome::Finished;
    }

    // The daemon's reason tells an unknown account from a wrong password, so
    // it goes to the log only; the screen says what login(1) says. A name
    // refused before any question (one without an account) is asked for a
    // password all the same, as login(1) does, so the dialogue does not
    // tell either.
    void refused(const std::string& name, const std::string& reason, bool asked) {
        std::fprintf(stderr, "sentrel-greeter: login of %s refused: %s\n", name.c_str(), reason.c_str());
        if (reason == timed_out_reason) {
            term_.write("Login timed out.\n");
            return;
        }
        if (!asked) {
            std::string answer;
            const LineEnd end = term_.read_line("Password: ", answer, Echo::Off);
            wipe(answer);
            if (end == LineEnd::Hangup) std::exit(1);
            if (end != LineEnd::Line) {
                term_.write("Login cancelled.\n");
                return;
            }
        }
        term_.write("Login incorrect.\n");
    }

    // What PAM tells the person: a fingerprint reader's request, a password
    // that expires soon, a locked account.
    void show_message(const ipc::AuthMessage& message) {
        term_.write((message.kind == ipc::MessageKind::Error ? "Error: " : "") + message.text + "\n");
    }

    void cancel(DaemonLink& link) {
        (void)link.send(ipc::Cancel{});
        term_.write("Login cancelled.\n");
    }

    Terminal& term_;
    std::string socket_;
    SessionChoice sessions_;
    std::chrono::steady_clock::time_point rejected_at_{};
};

}  // namespace

int main(int argc, char** argv) {
    std::string socket;
    std::vector<std::string> session_dirs;
    if (const char* env = std::getenv("SENTREL_SOCKET"); env && *env) socket = env;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--sessions-dir" && i + 1 < argc) {
            session_dirs.emplace_back(argv[++i]);
        } else if (arg == "--socket" && i + 1 < argc) {
            socket = argv[++i];
        } else if (arg.starts_with("--socket=")) {
            socket = std::string(arg.substr(9));
        } else if (arg == "-h" || arg == "--help") {
            std::fwrite(usage_text.data(), 1, usage_text.size(), stdout);
            return 0;
        } else {
            std::fwrite(usage_text.data(), 1, usage_text.size(), stderr);
            return 2;
        }
    }
    if (socket.empty()) socket = default_socket;
    if (session_dirs.empty()) session_dirs = dirs_from_environment("SENTREL_WAYLAND_SESSIONS_DIRS");

    install_signal_handlers();
    Terminal term = Terminal::open();
    if (!term.usable()) {
        std::fprintf(stderr, "sentrel-greeter: no terminal on standard input and no /dev/tty\n");
        return 1;
    }
    term.use_text_mode();  // whatever the VT's previous program left behind
    return Greeter(term, socket, SessionChoice(std::move(session_dirs))).run();
}
