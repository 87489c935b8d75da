#include "daemon_link.hpp"

#include "terminal.hpp"

#include <utility>

namespace greeter {

namespace ipc = sentrel::ipc;

namespace {

// The system's text alone, without the library's "io: " and errno number:
// it is shown to the person at the console.
std::string plain_text(const ipc::WireError& error) {
    std::string text = error.kind == ipc::WireError::Kind::Io ? error.detail : error.text();
    if (const auto number = text.rfind(" (os error "); number != std::string::npos) text.erase(number);
    return text;
}

}  // namespace

std::expected<DaemonLink, std::string> DaemonLink::connect(const std::string& path) {
    auto connection = ipc::Connection::connect(path);
    if (!connection) return std::unexpected(plain_text(connection.error()));
    return DaemonLink(std::move(*connection));
}

std::expected<void, std::string> DaemonLink::send(const ipc::Request& request) {
    // A frame is small and the socket's buffer empty between the turns of a
    // login, so this hardly ever waits; a signal meanwhile does not cut the
    // frame short.
    auto sent = connection_.send(request, ipc::wait_forever, waiting_signals());
    while (!sent && sent.error().kind == ipc::WireError::Kind::Interrupted)
        sent = connection_.flush(ipc::wait_forever, waiting_signals());
    if (!sent) return std::unexpected(plain_text(sent.error()));
    return {};
}

std::expected<ipc::Response, LinkError> DaemonLink::receive() {
    for (;;) {
        auto response = connection_.receive(ipc::wait_forever, waiting_signals());
        if (response) return std::move(*response);
        switch (response.error().kind) {
        case ipc::WireError::Kind::Interrupted:
            if (take_interrupt()) return std::unexpected(LinkError{Stop::Interrupted, "interrupted"});
            continue;  // a resize: the banner waits for the next prompt
        case ipc::WireError::Kind::UnknownType:
            continue;
        case ipc::WireError::Kind::Closed:
            return std::unexpected(LinkError{Stop::Closed, "connection closed"});
        default:
            return std::unexpected(LinkError{Stop::Closed, response.error().text()});
        }
    }
}

void DaemonLink::wait_closed() {
    for (;;) {
        auto response = connection_.receive(ipc::wait_forever, waiting_signals());
        if (response) continue;
        if (response.error().kind == ipc::WireError::Kind::Interrupted && take_interrupt()) return;
        if (!response.error().stream_usable()) return;
    }
}

}  // namespace greeter
