#include "daemon_link.hpp"

#include "terminal.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace greeter {

namespace ipc = sentrel::ipc;

std::expected<DaemonLink, std::string> DaemonLink::connect(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return std::unexpected("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    return DaemonLink(fd);
}

DaemonLink::DaemonLink(DaemonLink&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

DaemonLink& DaemonLink::operator=(DaemonLink&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
}

DaemonLink::~DaemonLink() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> DaemonLink::send(const ipc::Request& request) {
    std::string body = ipc::encode(request);
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string frame{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                      static_cast<char>(n >> 24)};
    frame += body;
    // The body may hold a password.
    wipe(body);

    std::string_view rest = frame;
    std::expected<void, std::string> result;
    while (!rest.empty()) {
        const ssize_t sent = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) {
            result = std::unexpected(std::string(sent < 0 ? std::strerror(errno) : "write zero"));
            break;
        }
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
    wipe(frame);
    return result;
}

std::expected<void, LinkError> DaemonLink::read_exactly(char* data, std::size_t size) {
    while (size > 0) {
        pollfd pfd{fd_, POLLIN, 0};
        if (wait_for(&pfd, 1, -1) < 0) {
            if (errno != EINTR) return std::unexpected(LinkError{Stop::Closed, std::strerror(errno)});
            if (take_interrupt()) return std::unexpected(LinkError{Stop::Interrupted, "interrupted"});
            continue;
        }
        const ssize_t got = ::read(fd_, data, size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(LinkError{Stop::Closed, std::strerror(errno)});
        if (got == 0) return std::unexpected(LinkError{Stop::Closed, "connection closed"});
        data += got;
        size -= static_cast<std::size_t>(got);
    }
    return {};
}

std::expected<ipc::Response, LinkError> DaemonLink::receive() {
    unsigned char header[4];
    if (auto r = read_exactly(reinterpret_cast<char*>(header), 4); !r) return std::unexpected(r.error());
    const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                                 std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    if (length > ipc::MAX_FRAME_LEN) {
        const ipc::WireError e{ipc::WireError::Kind::FrameTooLarge, {}, length};
        return std::unexpected(LinkError{Stop::Closed, e.text()});
    }
    std::string body(length, '\0');
    if (auto r = read_exactly(body.data(), body.size()); !r) return std::unexpected(r.error());
    auto decoded = ipc::decode_response(body);
    if (!decoded) return std::unexpected(LinkError{Stop::Closed, decoded.error().text()});
    return std::move(*decoded);
}

void DaemonLink::wait_closed() {
    char sink[256];
    for (;;) {
        if (auto r = read_exactly(sink, sizeof sink); !r) return;
    }
}

}  // namespace greeter
