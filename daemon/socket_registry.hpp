// The registry of the daemon's own sockets (control listener, greeter
// connections, ready-socket listeners, the bus connection). A forked session
// keeper closes every one of them right after the fork, before any PAM call,
// so that nothing of the daemon's outlives it inside a session's process
// tree. The registry is a lock-free bitmap so the keeper can read it after a
// fork in a multi-threaded process.
#pragma once

namespace socket_registry {

// Sizes the bitmap for the current RLIMIT_NOFILE; called once at start-up.
void init();
void add(int fd);
void remove(int fd);
// For the forked keeper only: closes every registered descriptor.
// Async-signal-safe.
void close_all_in_child();

// A registration that lasts as long as the object.
class Registered {
public:
    Registered() = default;
    explicit Registered(int fd) : fd_(fd) { add(fd); }
    Registered(Registered&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Registered& operator=(Registered&& o) noexcept {
        if (this != &o) { reset(); fd_ = o.fd_; o.fd_ = -1; }
        return *this;
    }
    ~Registered() { reset(); }
    void reset() { if (fd_ >= 0) remove(fd_); fd_ = -1; }

private:
    int fd_ = -1;
};

}  // namespace socket_registry
