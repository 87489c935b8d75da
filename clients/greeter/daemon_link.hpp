// One connection to the daemon's control socket, on the protocol library's
// Connection: the greeter waits in the library's calls with Ctrl-C let in,
// so a Ctrl-C ends any wait for the daemon at once.
#pragma once

#include <sentrel/ipc/connection.hpp>

#include <expected>
#include <string>

namespace greeter {

// Why a wait for the daemon ended without a message.
enum class Stop {
    Closed,       // the daemon closed the connection (or it broke)
    Interrupted,  // Ctrl-C while waiting
};

struct LinkError {
    Stop stop;
    std::string text;  // for the user: "connection closed", "io: ..."
};

class DaemonLink {
public:
    // One attempt; the error text is the system's ("No such file or directory").
    static std::expected<DaemonLink, std::string> connect(const std::string& path);

    [[nodiscard]] std::expected<void, std::string> send(const sentrel::ipc::Request& request);

    // Waits for the next response. Keys typed meanwhile stay queued in the
    // terminal (the caller discards them before its next prompt). A message
    // of a type this greeter does not know (a newer daemon) is skipped.
    [[nodiscard]] std::expected<sentrel::ipc::Response, LinkError> receive();

    // After SessionReady the daemon finishes the handover and then closes
    // the connection; this waits for that end of stream.
    void wait_closed();

    [[nodiscard]] int fd() const { return connection_.fd(); }

private:
    explicit DaemonLink(sentrel::ipc::Connection connection) : connection_(std::move(connection)) {}

    sentrel::ipc::Connection connection_;
};

}  // namespace greeter
