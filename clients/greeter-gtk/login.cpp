/*
 * Implements the greeter's side of one login over a socket descriptor. start() connects and sends
 * BeginAuth, on_readable() reads one daemon response and turns it into one Events call, and
 * answer() and cancel() send the person's input. Every ending goes through end(), which closes the
 * descriptor before calling ended(). As a result, running() is already false inside that callback,
 * and the caller may start a new login from it. accepted_ records a successful authentication, so
 * a connection lost after that point counts as a started session.
 */
#include "login.hpp"

#include <sentrel/ipc/socket.hpp>

#include <unistd.h>
#include <variant>

namespace ipc = sentrel::ipc;

namespace greeter_gtk {

namespace {

// The daemon's reason for a dialogue that ran out of time (AuthRejected).
constexpr std::string_view timed_out_reason = "authentication timed out";

// Zeroes the answer through a volatile pointer, so the compiler cannot drop the stores as dead
// before clear().
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
    s.clear();
}

}  // namespace

std::string end_text(End end) {
    switch (end) {
    case End::Started: return "Starting your session…";
    case End::Refused: return "Login incorrect. Check the user name and the password.";
    case End::TimedOut: return "The login took too long and was stopped. Please start again.";
    case End::Busy: return "Another login is in progress. Please wait a moment and try again.";
    case End::DaemonGone: return "The login service is not available right now. Please try again.";
    // A cancelled login shows no text.
    case End::Cancelled: return "";
    }
    // Reached only for a value outside the enumerators.
    return "";
}

bool Login::start(const std::string& socket, const std::string& user, const std::optional<std::string>& session) {
    // Drops any earlier connection and its accepted state, so the same Login can be started again.
    close();
    accepted_ = false;
    auto fd = ipc::connect_socket(socket);
    if (!fd) {
        end(End::DaemonGone, "connect " + socket + ": " + fd.error().text());
        return false;
    }
    fd_ = *fd;
    // A failed write ends the login at once with DaemonGone; the caller learns of it through
    // ended() as well as the false return.
    if (auto sent = ipc::write_request(fd_, ipc::BeginAuth{user, session, true}); !sent) {
        end(End::DaemonGone, "write BeginAuth: " + sent.error().text());
        return false;
    }
    return true;
}

void Login::on_readable() {
    if (fd_ < 0) return;
    auto response = ipc::read_response(fd_);
    if (!response) {
        // After AuthAccepted the session runs: only SessionReady is missing.
        if (accepted_)
            end(End::Started, "read response: " + response.error().text());
        else
            end(End::DaemonGone, "read response: " + response.error().text());
        return;
    }
    std::visit(
        [this](auto& r) {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, ipc::AuthChallenge>) {
                events_.prompt(r.prompt, r.secret);
            } else if constexpr (std::is_same_v<T, ipc::AuthMessage>) {
                events_.message(r.kind, r.text);
            } else if constexpr (std::is_same_v<T, ipc::AuthAccepted>) {
                accepted_ = true;
                events_.accepted();
            } else if constexpr (std::is_same_v<T, ipc::SessionReady>) {
                end(End::Started, "session on VT " + std::to_string(r.vt));
            } else if constexpr (std::is_same_v<T, ipc::AuthRejected>) {
                // Only the exact reason text tells a timeout apart; any other reason counts as a
                // refusal.
                end(r.reason == timed_out_reason ? End::TimedOut : End::Refused, r.reason);
            } else if constexpr (std::is_same_v<T, ipc::Error>) {
                // The daemon answers a greeter only with a busy Error here.
                end(End::Busy, r.description);
            }
        },
        *response);
}

void Login::answer(std::string text) {
    if (fd_ < 0) return;
    ipc::Request request = ipc::AuthResponse{std::move(text)};
    auto sent = ipc::write_request(fd_, request);
    // The answer was moved into the request, so this wipes the only copy held here, whether or not
    // the write succeeded.
    wipe(*std::get<ipc::AuthResponse>(request).answer);
    if (!sent) end(End::DaemonGone, "write AuthResponse: " + sent.error().text());
}

void Login::cancel() {
    if (fd_ < 0) return;
    // The daemon closes the connection without a reply.
    (void)ipc::write_request(fd_, ipc::Cancel{});
    // The write's outcome is ignored: the login ends as cancelled either way.
    end(End::Cancelled, "cancelled");
}

void Login::end(End how, const std::string& detail) {
    // Closing first makes running() false before ended() runs.
    close();
    events_.ended(how, detail);
}

void Login::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace greeter_gtk
