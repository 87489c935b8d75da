// Blocking frames on a descriptor. Every call retries after EINTR, and
// waits with poll(2) where a non-blocking descriptor has nothing yet, so the
// caller's choice of descriptor flags never shows up as a spurious error.

#include "sentrel/ipc/socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sentrel::ipc {

namespace {

WireResult<void> wait_for(int fd, short events) {
    pollfd pfd{fd, events, 0};
    while (::poll(&pfd, 1, -1) < 0)
        if (errno != EINTR) return std::unexpected(os_io_error(errno));
    return {};
}

WireResult<void> write_all(int fd, const char* data, std::size_t size) {
    bool socket = true;
    while (size > 0) {
        // MSG_NOSIGNAL: a greeter whose daemon went away gets EPIPE, not SIGPIPE.
        ssize_t sent = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
        if (sent < 0 && errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (auto waited = wait_for(fd, POLLOUT); !waited) return waited;
            continue;
        }
        if (sent < 0) return std::unexpected(os_io_error(errno));
        if (sent == 0) return std::unexpected(WireError{WireError::Kind::Io, "write zero", 0});
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return {};
}

// Reads up to `size` bytes, at least one; 0 means end of stream.
WireResult<std::size_t> read_some(int fd, char* data, std::size_t size) {
    for (;;) {
        const ssize_t got = ::read(fd, data, size);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto waited = wait_for(fd, POLLIN); !waited) return std::unexpected(waited.error());
            continue;
        }
        return std::unexpected(os_io_error(errno));
    }
}

const WireError early_eof{WireError::Kind::Io, "early eof", 0};

template <typename Message>
WireResult<void> write_frame(int fd, const Message& message) {
    const detail::WipedBody body(encode(message));
    if (body.size() > MAX_FRAME_LEN)
        return std::unexpected(WireError{WireError::Kind::FrameTooLarge, {}, body.size()});
    // One buffer, one write in the common case: the peer never sees a
    // header without its body.
    detail::WipedBody frame;
    frame.grow_to(4 + body.size(), 4 + body.size());
    const FrameHeader header = frame_header(static_cast<std::uint32_t>(body.size()));
    std::memcpy(frame.data(), header.data(), header.size());
    std::memcpy(frame.data() + header.size(), body.str().data(), body.size());
    return write_all(fd, frame.data(), frame.size());
}

template <typename Message>
WireResult<Message> read_frame(int fd) {
    FrameHeader header{};
    for (std::size_t have = 0; have < header.size();) {
        auto got = read_some(fd, reinterpret_cast<char*>(header.data()) + have, header.size() - have);
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(have == 0 ? WireError{WireError::Kind::Closed, {}, 0} : early_eof);
        have += *got;
    }
    const std::uint32_t length = frame_length(header);
    if (length > MAX_FRAME_LEN) return std::unexpected(WireError{WireError::Kind::FrameTooLarge, {}, length});
    // As in the Asio reader: the buffer grows with what arrives, not with
    // what the peer announced.
    detail::WipedBody body;
    constexpr std::size_t chunk = 4096;
    while (body.size() < length) {
        const std::size_t old = body.size();
        const std::size_t want = std::min<std::size_t>(chunk, length - old);
        body.grow_to(old + want, length);
        auto got = read_some(fd, body.data() + old, want);
        body.shrink_to(old + (got ? *got : 0));
        if (!got) return std::unexpected(got.error());
        if (*got == 0) return std::unexpected(early_eof);
    }
    return detail::decode(body.str(), static_cast<const Message*>(nullptr));
}

}  // namespace

WireResult<int> connect_socket(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return std::unexpected(WireError{WireError::Kind::Io, "socket path too long: " + path, 0});
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(os_io_error(errno));
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(os_io_error(err));
    }
    return fd;
}

WireResult<void> write_request(int fd, const Request& request) { return write_frame(fd, request); }
WireResult<void> write_response(int fd, const Response& response) { return write_frame(fd, response); }
WireResult<Response> read_response(int fd) { return read_frame<Response>(fd); }
WireResult<Request> read_request(int fd) { return read_frame<Request>(fd); }

}  // namespace sentrel::ipc
