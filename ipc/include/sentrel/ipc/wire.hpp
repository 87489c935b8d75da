// The greeter protocol: framed JSON messages on a Unix stream socket.
//
// Frame:  u32 length (little-endian) | length bytes of UTF-8 JSON, no terminator.
//         A body may be at most MAX_FRAME_LEN (1 MiB) bytes; there is no magic,
//         version or checksum, and frames follow each other back to back.
//
// Body:   one JSON object whose member "type" names the variant; the other
//         members are its fields. Writers emit compact JSON with "type" first
//         and the fields in the order below. Readers accept any member order,
//         ignore members they do not know, and refuse anything but whitespace
//         after the object.
//
// Requests (greeter -> daemon):
//   {"type":"BeginAuth","username":"alice"}     start a login for a user
//   {"type":"AuthResponse","answer":"..."}       answer to the last challenge;
//                                                null or absent: no answer
//   {"type":"Cancel"}                            abandon the login
//   {"type":"PowerOff"} {"type":"Reboot"} {"type":"Suspend"}
//                                                first request only; root or
//                                                the greeter account
// Responses (daemon -> greeter):
//   {"type":"AuthChallenge","prompt":"Password: ","secret":true}
//   {"type":"AuthAccepted"}
//   {"type":"AuthRejected","reason":"..."}
//   {"type":"SessionReady","vt":8}               the session runs on VT 8;
//                                                release the display
//   {"type":"Error","description":"..."}         e.g. a busy daemon
//
// Dialogue: the greeter connects, sends BeginAuth, answers each
// AuthChallenge with exactly one AuthResponse, and reads AuthAccepted then
// SessionReady (then end of stream), or AuthRejected, or Error. One
// connection carries one login.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace sentrel::ipc {

inline constexpr std::uint32_t MAX_FRAME_LEN = 1048576;

// Variants are listed in wire order; the order is also the order of the names
// in an "unknown variant" error.
struct BeginAuth {
    std::string username;
    bool operator==(const BeginAuth&) const = default;
};
struct AuthResponse {
    std::optional<std::string> answer;
    bool operator==(const AuthResponse&) const = default;
};
struct Cancel {
    bool operator==(const Cancel&) const = default;
};
struct PowerOff {
    bool operator==(const PowerOff&) const = default;
};
struct Reboot {
    bool operator==(const Reboot&) const = default;
};
struct Suspend {
    bool operator==(const Suspend&) const = default;
};
using Request = std::variant<BeginAuth, AuthResponse, Cancel, PowerOff, Reboot, Suspend>;

struct AuthChallenge {
    std::string prompt;
    bool secret = false;
    bool operator==(const AuthChallenge&) const = default;
};
struct AuthAccepted {
    bool operator==(const AuthAccepted&) const = default;
};
struct AuthRejected {
    std::string reason;
    bool operator==(const AuthRejected&) const = default;
};
struct SessionReady {
    std::uint32_t vt = 0;
    bool operator==(const SessionReady&) const = default;
};
struct Error {
    std::string description;
    bool operator==(const Error&) const = default;
};
using Response = std::variant<AuthChallenge, AuthAccepted, AuthRejected, SessionReady, Error>;

struct WireError {
    enum class Kind { Io, Json, FrameTooLarge };
    Kind kind;
    std::string detail;        // Io and Json: the underlying error's text
    std::uint64_t length = 0;  // FrameTooLarge: the offending length

    // "io: ...", "json: ...", "frame too large: N bytes (max 1048576)"
    [[nodiscard]] std::string text() const;
};

template <typename T>
using WireResult = std::expected<T, WireError>;

// Compact JSON bodies, byte for byte as the writer rules say. Strings are
// written as UTF-8; a byte sequence that is not UTF-8 (a PAM module may hand
// over Latin-1 text) is written as U+FFFD rather than producing invalid JSON.
[[nodiscard]] std::string encode(const Request& request);
[[nodiscard]] std::string encode(const Response& response);

// Decodes one body. Errors are Json errors whose text names the fault and,
// where it has one, its place ("trailing characters at line 1 column 12").
[[nodiscard]] WireResult<Request> decode_request(std::string_view body);
[[nodiscard]] WireResult<Response> decode_response(std::string_view body);

// The diagnostic text used in log lines: `Cancel`,
// `BeginAuth { username: "alice" }`, `AuthResponse { answer: None }`.
[[nodiscard]] std::string describe(const Request& request);

// An Io error from an Asio error code; end of stream reads "early eof".
[[nodiscard]] WireError io_error(const boost::system::error_code& ec);

namespace detail {
// Frame bodies carry passwords: a body buffer is wiped before its memory is
// given back, and so is every smaller buffer it outgrew on the way.
class WipedBody {
public:
    WipedBody() = default;
    explicit WipedBody(std::string bytes) : bytes_(std::move(bytes)) {}
    WipedBody(const WipedBody&) = delete;
    WipedBody& operator=(const WipedBody&) = delete;
    ~WipedBody() { wipe(bytes_); }

    // Grows to `size` bytes; the capacity doubles, up to `limit`.
    void grow_to(std::size_t size, std::size_t limit) {
        if (size > bytes_.capacity()) {
            std::string bigger;
            bigger.reserve(std::min(std::max(size, 2 * bytes_.capacity()), std::max(size, limit)));
            bigger.assign(bytes_);
            wipe(bytes_);
            bytes_.swap(bigger);
        }
        bytes_.resize(size);
    }
    void shrink_to(std::size_t size) { bytes_.resize(size); }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] char* data() { return bytes_.data(); }
    [[nodiscard]] const std::string& str() const { return bytes_; }

    static void wipe(std::string& s) noexcept;

private:
    std::string bytes_;
};

inline WireResult<Request> decode(std::string_view body, const Request*) { return decode_request(body); }
inline WireResult<Response> decode(std::string_view body, const Response*) { return decode_response(body); }
}  // namespace detail

// Writes one frame. A message over the limit fails with FrameTooLarge and
// nothing is written.
template <typename Stream, typename Message>
boost::asio::awaitable<WireResult<void>> write_message(Stream& stream, const Message& message) {
    const detail::WipedBody wiped(encode(message));
    const std::string& body = wiped.str();
    if (body.size() > MAX_FRAME_LEN)
        co_return std::unexpected(WireError{WireError::Kind::FrameTooLarge, {}, body.size()});
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::array<unsigned char, 4> header{static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                              static_cast<unsigned char>(n >> 16),
                                              static_cast<unsigned char>(n >> 24)};
    const std::array<boost::asio::const_buffer, 2> buffers{boost::asio::buffer(header), boost::asio::buffer(body)};
    boost::system::error_code ec;
    const std::size_t sent = co_await boost::asio::async_write(
        stream, buffers, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    // async_write stops without an error when a write accepts nothing.
    if (sent != header.size() + body.size())
        co_return std::unexpected(WireError{WireError::Kind::Io, "write zero", 0});
    co_return WireResult<void>{};
}

// Reads exactly one frame and decodes it as `Message` (Request or Response).
// The length is checked before anything is allocated, and the body buffer
// grows as bytes arrive, so an idle peer that announces 1 MiB pins nothing.
template <typename Message, typename Stream>
boost::asio::awaitable<WireResult<Message>> read_message(Stream& stream) {
    std::array<unsigned char, 4> header{};
    boost::system::error_code ec;
    const std::size_t got_header = co_await boost::asio::async_read(
        stream, boost::asio::buffer(header), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
    // A stream that reports no bytes and no error has nothing more to give.
    if (got_header != header.size()) co_return std::unexpected(io_error(boost::asio::error::eof));
    const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                                 std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
    if (length > MAX_FRAME_LEN)
        co_return std::unexpected(WireError{WireError::Kind::FrameTooLarge, {}, length});
    detail::WipedBody body;
    constexpr std::size_t chunk = 4096;
    while (body.size() < length) {
        const std::size_t old = body.size();
        const std::size_t want = std::min<std::size_t>(chunk, length - old);
        body.grow_to(old + want, length);
        const std::size_t got = co_await stream.async_read_some(
            boost::asio::buffer(body.data() + old, want), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        body.shrink_to(old + got);
        if (ec) co_return std::unexpected(io_error(ec));
        if (got == 0) co_return std::unexpected(io_error(boost::asio::error::eof));
    }
    co_return detail::decode(body.str(), static_cast<const Message*>(nullptr));
}

}  // namespace sentrel::ipc
