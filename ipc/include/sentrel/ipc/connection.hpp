// The greeter protocol for a program with an event loop (GLib, Qt, a
// poll(2) loop of its own): nothing here ever waits longer than it is told
// to, and a signal ends a wait instead of being swallowed.
//
// Two layers, use either:
//
//   Decoder<Response>  bytes in, whole messages out. Feed it whatever your
//                      loop read from the socket, in order, then take the
//                      messages that are complete. It keeps the unfinished
//                      frame between calls, applies the same limits and
//                      errors as read_response, and wipes its buffers.
//
//   Connection         a socket, its decoder and its queue of frames to
//                      send. receive() and send() take a timeout: zero to
//                      do only what the socket allows right now (call them
//                      when the loop says the descriptor is readable or
//                      writable), or a time to wait, or wait_forever.
//
// With GLib, for example (examples/glib-greeter.cpp is a whole program):
//
//     auto conn = sentrel::ipc::Connection::connect("/run/sentrel/ctrl.sock");
//     conn->send(sentrel::ipc::BeginAuth{"alice"});
//     g_unix_fd_add(conn->fd(), G_IO_IN, on_readable, &*conn);
//     ...
//     gboolean on_readable(int, GIOCondition, gpointer data) {
//         auto& conn = *static_cast<sentrel::ipc::Connection*>(data);
//         for (;;) {
//             auto response = conn.receive(sentrel::ipc::no_wait);
//             if (response) { show(*response); continue; }
//             using Kind = sentrel::ipc::WireError::Kind;
//             if (response.error().kind == Kind::WouldBlock) return G_SOURCE_CONTINUE;
//             if (response.error().kind == Kind::UnknownType) continue;  // a newer daemon
//             if (response.error().kind == Kind::Closed) ...             // the daemon's end
//             ...                                                        // a broken link
//             return G_SOURCE_REMOVE;
//         }
//     }
//
// Outcomes, as WireError kinds: WouldBlock (nothing whole within the time
// given), Interrupted (a signal arrived while waiting), Closed (the daemon
// ended the stream between frames: after SessionReady, or after a power
// request, that is the normal end), UnknownType (a message this library
// does not know, skipped: call again), Json (a malformed message, skipped),
// Io and FrameTooLarge (the connection is done for).
#pragma once

#include <sentrel/ipc/messages.hpp>

#include <signal.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sentrel::ipc {

// Timeouts: do only what the socket allows now, or wait without a limit
// (until a message, an error or a signal).
inline constexpr std::chrono::milliseconds no_wait{0};
inline constexpr std::chrono::milliseconds wait_forever{-1};

namespace detail {
// A growable byte buffer whose every released byte is wiped first: frames
// carry passwords.
class WipedBuffer {
public:
    WipedBuffer() = default;
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    WipedBuffer(WipedBuffer&& other) noexcept;
    WipedBuffer& operator=(WipedBuffer&& other) noexcept;
    ~WipedBuffer();

    void append(const char* data, std::size_t size);
    // Drops the first `size` bytes; the rest moves to the front.
    void consume(std::size_t size);
    [[nodiscard]] const char* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};
}  // namespace detail

// Bytes in, whole messages out (Message is Response for a greeter, Request
// for a daemon).
template <typename Message>
class Decoder {
public:
    // Appends bytes read from the stream, in the order they came.
    void feed(std::string_view bytes);

    // The next message once its whole frame has arrived; nothing while it
    // has not. An error consumes its frame (Json, UnknownType: go on
    // calling), except FrameTooLarge, which stays: the stream is out of
    // step and every later call returns it again.
    [[nodiscard]] std::optional<WireResult<Message>> next();

    // What the end of the stream means now: Closed between frames, the Io
    // error "early eof" inside one.
    [[nodiscard]] WireError end_of_stream() const;

    // Bytes held that are not yet a whole frame.
    [[nodiscard]] std::size_t pending() const { return buffer_.size(); }

private:
    detail::WipedBuffer buffer_;
    std::optional<std::uint64_t> too_large_;
};

extern template class Decoder<Request>;
extern template class Decoder<Response>;

// The greeter's end of one connection to the daemon.
class Connection {
public:
    // Connects a new close-on-exec, non-blocking Unix stream socket to
    // `path`. Errors are Io errors with the system's text.
    [[nodiscard]] static WireResult<Connection> connect(const std::string& path);
    // Adopts a connected stream socket (made non-blocking); closes it at the end.
    explicit Connection(int fd);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // The descriptor to watch: for reading always, for writing while
    // wants_write().
    [[nodiscard]] int fd() const { return fd_; }

    // The next response, waiting at most `timeout` for it. WouldBlock when
    // none is whole by then (what arrived is kept for the next call),
    // Interrupted when a signal came first. While it waits, the signal mask
    // is `mask` if given (as ppoll(2) takes it): a program that keeps
    // SIGINT blocked except while it waits passes the mask that lets it in.
    [[nodiscard]] WireResult<Response> receive(std::chrono::milliseconds timeout = wait_forever,
                                               const sigset_t* mask = nullptr);

    // Queues the request's frame and sends what the socket takes within
    // `timeout`. A request over MAX_FRAME_LEN fails with FrameTooLarge and
    // nothing is queued. WouldBlock or Interrupted: the frame stays queued
    // whole (the daemon never sees half of it); flush() sends the rest.
    [[nodiscard]] WireResult<void> send(const Request& request, std::chrono::milliseconds timeout = wait_forever,
                                        const sigset_t* mask = nullptr);
    [[nodiscard]] WireResult<void> flush(std::chrono::milliseconds timeout = wait_forever,
                                         const sigset_t* mask = nullptr);
    [[nodiscard]] bool wants_write() const { return !outbox_.empty(); }

private:
    int fd_ = -1;
    Decoder<Response> decoder_;
    detail::WipedBuffer outbox_;
    bool ended_ = false;  // the stream's end was seen
};

}  // namespace sentrel::ipc
