// One connection to the daemon's control socket, spoken in plain blocking
// calls: connect, send a request frame, wait for a response frame.
//
// A frame is a 4-byte little-endian length and that many bytes of JSON; the
// JSON side comes from sentrel-ipc (encode, decode_response), so this file
// is all a greeter needs besides its user interface.
#pragma once

#include <sentrel/ipc/wire.hpp>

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

    DaemonLink(DaemonLink&& other) noexcept;
    DaemonLink& operator=(DaemonLink&& other) noexcept;
    ~DaemonLink();

    [[nodiscard]] std::expected<void, std::string> send(const sentrel::ipc::Request& request);

    // Waits for the next response. Keys typed meanwhile stay queued in the
    // terminal (the caller discards them before its next prompt).
    [[nodiscard]] std::expected<sentrel::ipc::Response, LinkError> receive();

    // After SessionReady the daemon finishes the handover and then closes
    // the connection; this waits for that end of stream.
    void wait_closed();

    [[nodiscard]] int fd() const { return fd_; }

private:
    explicit DaemonLink(int fd) : fd_(fd) {}
    [[nodiscard]] std::expected<void, LinkError> read_exactly(char* data, std::size_t size);

    int fd_;
};

}  // namespace greeter
