// The event-loop side of the protocol: an incremental decoder and a
// connection whose every wait is bounded and ends on a signal. Nothing here
// loops on EINTR or EAGAIN: the caller's loop decides what comes next.

#include "sentrel/ipc/connection.hpp"

#include "sentrel/ipc/socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace sentrel::ipc {

namespace detail {

// Leaves `other` with no block, size and capacity zero, so its destructor neither wipes nor frees
// anything.
WipedBuffer::WipedBuffer(WipedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

// Swaps rather than frees, so this object's old block is wiped and freed later by `other`'s
// destructor.
WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
}

// Wipes the whole capacity, not only the live bytes, so anything the block ever held is cleared
// before it is freed.
WipedBuffer::~WipedBuffer() {
    if (data_ == nullptr) return;
    explicit_bzero(data_, capacity_);
    std::free(data_);
}

// Growth takes the largest of the needed size, twice the capacity and 256. For example, 10 bytes
// into an empty buffer gives capacity 256; 300 more then gives max(310, 512, 256) = 512. The old
// block is copied, then wiped before it is freed, so no stale copy remains. A failed malloc throws
// bad_alloc and leaves the buffer as it was.
void WipedBuffer::append(const char* data, std::size_t size) {
    if (size == 0) return;
    if (size_ + size > capacity_) {
        const std::size_t capacity = std::max({size_ + size, 2 * capacity_, std::size_t{256}});
        auto* bigger = static_cast<char*>(std::malloc(capacity));
        if (bigger == nullptr) throw std::bad_alloc();
        if (size_ > 0) std::memcpy(bigger, data_, size_);
        if (data_ != nullptr) {
            explicit_bzero(data_, capacity_);
            std::free(data_);
        }
        data_ = bigger;
        capacity_ = capacity;
    }
    std::memcpy(data_ + size_, data, size);
    size_ += size;
}

void WipedBuffer::consume(std::size_t size) {
    size = std::min(size, size_);
    std::memmove(data_, data_ + size, size_ - size);
    explicit_bzero(data_ + size_ - size, size);
    size_ -= size;
}

}  // namespace detail

namespace {

constexpr std::size_t header_size = sizeof(FrameHeader);

// The null pointer argument only selects the overload, which lets Decoder<Message> pick request or
// response decoding.
WireResult<Request> decode_as(std::string_view body, const Request*) { return decode_request(body); }
WireResult<Response> decode_as(std::string_view body, const Response*) { return decode_response(body); }

WireError kind_only(WireError::Kind kind) { return WireError{kind, {}, 0}; }

// What is left of `timeout` at `deadline`, for poll; -1 waits without a limit.
int poll_timeout(std::chrono::milliseconds timeout, std::chrono::steady_clock::time_point deadline) {
    // The remaining time is rounded up, so 0.2 ms left waits 1 ms rather than 0. It is clamped to
    // 0..one day, and a passed deadline gives 0.
    if (timeout.count() < 0) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 24 * 3600 * 1000));
}

// Waits for `events` on `fd`; an empty result means ready.
std::optional<WireError> wait_ready(int fd, short events, int timeout_ms, const sigset_t* mask) {
    // A zero wait returns WouldBlock without a system call. ppoll runs with `mask` as the signal
    // mask during the wait, so a signal it leaves unblocked ends the wait as Interrupted. A
    // timeout of 1500 becomes {1 s, 500000000 ns}.
    if (timeout_ms == 0) return kind_only(WireError::Kind::WouldBlock);
    pollfd pfd{fd, events, 0};
    timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1'000'000L};
    const int rc = ::ppoll(&pfd, 1, timeout_ms < 0 ? nullptr : &ts, mask);
    if (rc < 0 && errno == EINTR) return kind_only(WireError::Kind::Interrupted);
    if (rc < 0) return os_io_error(errno);
    if (rc == 0) return kind_only(WireError::Kind::WouldBlock);
    return std::nullopt;
}

}  // namespace

template <typename Message>
void Decoder<Message>::feed(std::string_view bytes) {
    buffer_.append(bytes.data(), bytes.size());
}

template <typename Message>
std::optional<WireResult<Message>> Decoder<Message>::next() {
    // Once a frame is too large, every later call repeats the error: its body is never skipped, so
    // the stream cannot find the next frame.
    if (too_large_) return WireResult<Message>(std::unexpected(WireError{WireError::Kind::FrameTooLarge, {}, *too_large_}));
    if (buffer_.size() < header_size) return std::nullopt;
    FrameHeader header{};
    std::memcpy(header.data(), buffer_.data(), header_size);
    const std::uint32_t length = frame_length(header);
    if (length > MAX_FRAME_LEN) {
        too_large_ = length;
        return WireResult<Message>(std::unexpected(WireError{WireError::Kind::FrameTooLarge, {}, length}));
    }
    if (buffer_.size() - header_size < length) return std::nullopt;
    // The frame is consumed whether decoding succeeds or fails, so a bad or unknown message does
    // not stall the frames behind it.
    auto message = decode_as(std::string_view(buffer_.data() + header_size, length), static_cast<const Message*>(nullptr));
    buffer_.consume(header_size + length);
    return message;
}

template <typename Message>
WireError Decoder<Message>::end_of_stream() const {
    // Buffered leftover bytes, or an oversized frame, mean the peer stopped inside a frame.
    if (buffer_.empty() && !too_large_) return kind_only(WireError::Kind::Closed);
    return WireError{WireError::Kind::Io, "early eof", 0};
}

// The member templates are defined in this file, so both message types are instantiated here.
template class Decoder<Request>;
template class Decoder<Response>;

WireResult<Connection> Connection::connect(const std::string& path) {
    auto fd = connect_socket(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    return Connection(*fd);
}

// The descriptor is made non-blocking so read and send never block; every wait goes through ppoll
// with its bound. A failing fcntl is ignored.
Connection::Connection(int fd) : fd_(fd) {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

Connection::Connection(Connection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      decoder_(std::move(other.decoder_)),
      outbox_(std::move(other.outbox_)),
      ended_(other.ended_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(decoder_, other.decoder_);
    std::swap(outbox_, other.outbox_);
    std::swap(ended_, other.ended_);
    return *this;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

// The deadline is fixed once, so repeated waits share one timeout. Complete buffered frames come
// out before end of stream is reported, because reading 0 only sets ended_ and loops back to
// next(). The stack chunk is wiped after feeding, since it may hold a password.
WireResult<Response> Connection::receive(std::chrono::milliseconds timeout, const sigset_t* mask) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto message = decoder_.next()) return std::move(*message);
        if (ended_) return std::unexpected(decoder_.end_of_stream());
        char chunk[4096];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got > 0) {
            decoder_.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
            explicit_bzero(chunk, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0) {
            ended_ = true;
            continue;
        }
        if (errno == EINTR) return std::unexpected(kind_only(WireError::Kind::Interrupted));
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_io_error(errno));
        if (auto stop = wait_ready(fd_, POLLIN, poll_timeout(timeout, deadline), mask))
            return std::unexpected(std::move(*stop));
    }
}

// An oversized request appends nothing. Otherwise the whole frame goes to the outbox. If the flush
// stops on a timeout or signal, the unsent rest stays queued for a later flush.
WireResult<void> Connection::send(const Request& request, std::chrono::milliseconds timeout, const sigset_t* mask) {
    const detail::WipedBody body(encode(request));
    if (body.size() > MAX_FRAME_LEN)
        return std::unexpected(WireError{WireError::Kind::FrameTooLarge, {}, body.size()});
    const FrameHeader header = frame_header(static_cast<std::uint32_t>(body.size()));
    outbox_.append(reinterpret_cast<const char*>(header.data()), header.size());
    outbox_.append(body.str().data(), body.size());
    return flush(timeout, mask);
}

// Partial sends are consumed from the front of the outbox and the loop retries; only EAGAIN leads
// to a bounded wait.
WireResult<void> Connection::flush(std::chrono::milliseconds timeout, const sigset_t* mask) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outbox_.empty()) {
        // MSG_NOSIGNAL: a greeter whose daemon went away gets EPIPE, not SIGPIPE.
        const ssize_t sent = ::send(fd_, outbox_.data(), outbox_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            outbox_.consume(static_cast<std::size_t>(sent));
            continue;
        }
        // A send that accepts no bytes is reported as an Io error, not retried.
        if (sent == 0) return std::unexpected(WireError{WireError::Kind::Io, "write zero", 0});
        if (errno == EINTR) return std::unexpected(kind_only(WireError::Kind::Interrupted));
        if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(os_io_error(errno));
        if (auto stop = wait_ready(fd_, POLLOUT, poll_timeout(timeout, deadline), mask))
            return std::unexpected(std::move(*stop));
    }
    return {};
}

}  // namespace sentrel::ipc
