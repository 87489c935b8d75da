// The greeter protocol: framed JSON messages on a Unix stream socket.
//
// This header is the protocol itself: the messages, their codec and the
// frame. Two ways to move frames sit on top of it, one codec underneath:
//   <sentrel/ipc/socket.hpp>  blocking calls on a socket descriptor, for a
//                             greeter in any toolkit (no event loop needed);
//   <sentrel/ipc/wire.hpp>    Boost.Asio coroutines (the daemon's side).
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
// Extensions a greeter opts into (a greeter that does not sees nothing of
// them, byte for byte):
//   BeginAuth may carry "session":"<id>"      run the installed Wayland
//                                                session <id> (sessions.hpp)
//   BeginAuth may carry "messages":true       relay PAM's information and
//                                                error messages as:
//   {"type":"AuthMessage","kind":"info","text":"..."}   kind "info" or "error";
//                                                no reply is expected
//
// Dialogue: the greeter connects, sends BeginAuth, answers each
// AuthChallenge with exactly one AuthResponse, and reads AuthAccepted then
// SessionReady (then end of stream), or AuthRejected, or Error. One
// connection carries one login. Cancel in place of an AuthResponse ends the
// login; the daemon closes the connection without a reply. The dialogue is
// limited to 120 s from BeginAuth ("authentication timed out" arrives as an
// AuthRejected, possibly while the user is still typing). A busy daemon
// answers BeginAuth with Error "authentication already in progress" or
// "session already active on VT 2 (pid 1234)". A power request gets no
// answer; the daemon closes the connection. An end of stream at any other
// moment is a daemon that went away: connect again and start over.
// sentrel-ipc(7) tells the same at length.
#pragma once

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
    std::optional<std::string> session;  // extension; written only when set
    bool messages = false;               // extension; written only when true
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
enum class MessageKind { Info, Error };
struct AuthMessage {
    MessageKind kind = MessageKind::Info;
    std::string text;
    bool operator==(const AuthMessage&) const = default;
};
using Response = std::variant<AuthChallenge, AuthAccepted, AuthRejected, SessionReady, Error, AuthMessage>;

struct WireError {
    enum class Kind {
        Io,             // the socket failed, or the stream ended inside a frame
        Json,           // a body that is not a message; the stream stays in step
        FrameTooLarge,  // a length over MAX_FRAME_LEN; the stream is out of step
        Closed,         // the peer ended the stream cleanly, between two frames
        UnknownType,    // a message of a type this library does not know, skipped;
                        // the stream stays in step (a newer peer)
        WouldBlock,     // nothing (whole) within the time given; call again
        Interrupted,    // a signal arrived while waiting; call again
    };
    Kind kind;
    std::string detail;        // Io, Json and UnknownType: the underlying error's text
    std::uint64_t length = 0;  // FrameTooLarge: the offending length

    // "io: ...", "json: ...", "frame too large: N bytes (max 1048576)".
    // Closed reads "io: early eof" and UnknownType "json: unknown variant
    // ...", as they did before they had kinds of their own, so log lines
    // stay as they were; WouldBlock and Interrupted read "io: would block"
    // and "io: interrupted".
    [[nodiscard]] std::string text() const;

    // True for the kinds after which the same call may simply be made
    // again on the same stream: WouldBlock, Interrupted, UnknownType, Json.
    [[nodiscard]] bool stream_usable() const {
        return kind == Kind::WouldBlock || kind == Kind::Interrupted || kind == Kind::UnknownType || kind == Kind::Json;
    }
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

// An Io error from an errno value: the C library's text and the number,
// "Connection refused (os error 111)".
[[nodiscard]] WireError os_io_error(int err);

// The 4-byte frame header: the body's length, little-endian.
using FrameHeader = std::array<unsigned char, 4>;
[[nodiscard]] constexpr FrameHeader frame_header(std::uint32_t length) {
    return {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
            static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 24)};
}
[[nodiscard]] constexpr std::uint32_t frame_length(const FrameHeader& header) {
    return std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 | std::uint32_t{header[2]} << 16 |
           std::uint32_t{header[3]} << 24;
}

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

}  // namespace sentrel::ipc
