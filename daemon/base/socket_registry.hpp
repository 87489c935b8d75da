// The registry of the daemon's own sockets (control listener, greeter
// connections, ready-socket listeners, the bus connection), so that nothing
// of the daemon's outlives a fork inside a session's process tree. The
// registry is a lock-free bitmap so a child can read it after a fork in a
// multi-threaded process. (The session keeper now closes every descriptor
// above the standard ones right after the fork, which covers these sockets
// and whatever else another thread held open at that instant.)
//
// A keeper does not exec, so close-on-exec does not protect it: a socket
// that is open but not (or no longer) listed when a keeper is forked would
// stay open in it for the session's whole life, and its peer would never see
// the end of the stream. Making a socket and listing it, and unlisting one
// and closing it, therefore each happen under the gate, and so does the
// fork of a keeper.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <mutex>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

namespace socket_registry {

// Sizes the bitmap for the current RLIMIT_NOFILE; called once at start-up.
void init();
// For the forked keeper only: closes every registered descriptor.
// Async-signal-safe.
void close_all_in_child();

// The gate. Held only across system calls that do not block.
[[nodiscard]] std::unique_lock<std::mutex> hold();

// Under the gate only.
void add(int fd);
void remove(int fd);

// socket(2) and accept4(2), close-on-exec and non-blocking, the new
// descriptor registered: the descriptor, or -1 with errno set.
int socket(int domain, int type, int protocol);
int accept(int listener);

// fork(2) under the gate: in the child every daemon socket is either listed
// or closed.
pid_t fork();

// Unlists `fd` and runs `close`, which closes it, under the gate.
template <class Close>
void close_registered(int fd, Close&& close) {
    auto held = hold();
    remove(fd);
    std::forward<Close>(close)();
}

// A registration without ownership, for a descriptor a library closes.
class Registered {
public:
    Registered() = default;
    explicit Registered(int fd) : fd_(fd) {
        auto held = hold();
        add(fd);
    }
    Registered(Registered&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Registered& operator=(Registered&&) = delete;
    Registered(const Registered&) = delete;
    ~Registered() { reset(); }
    // Call under the gate, together with the close of the descriptor.
    void reset() {
        if (fd_ >= 0) remove(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// A registered descriptor and its owner, like UniqueFd.
class Fd {
public:
    Fd() = default;
    // `fd` must already be registered.
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&&) = delete;
    Fd(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
    // Hands the descriptor, still registered, to another owner.
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_ = -1;
};

// An Asio socket or acceptor that owns a registered descriptor, and unlists
// it as it closes it. Used wherever the Asio object would be.
template <class Object>
class Owned : public Object {
public:
    using Object::Object;
    Owned(Owned&&) noexcept = default;
    Owned& operator=(Owned&&) = delete;
    ~Owned() { close(); }

    // Takes `fd`, already registered. If the loop cannot take it, the
    // descriptor is closed and the error thrown.
    void adopt(int fd) {
        boost::system::error_code ec;
        Object::assign(typename Object::protocol_type(), fd, ec);
        if (!ec) return;
        close_registered(fd, [fd] { ::close(fd); });
        throw boost::system::system_error(ec);
    }

    // Hides the Asio object's own close, which would leave the descriptor
    // listed. Errors are ignored: the descriptor is gone either way.
    void close() {
        if (!Object::is_open()) return;
        close_registered(Object::native_handle(), [this] {
            boost::system::error_code ignored;
            Object::close(ignored);
        });
    }
};

}  // namespace socket_registry
