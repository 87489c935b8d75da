// The greeter protocol codec: exact bytes out, the reader's acceptance rules,
// and framing over a real Unix socketpair.

#include "sentrel/ipc/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace ipc = sentrel::ipc;
namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace sentrel::ipc {
// Readable failure output: a message prints as its wire form.
void PrintTo(const Request& r, std::ostream* os) { *os << encode(r); }
// GoogleTest finds PrintTo through argument-dependent lookup in the type's namespace, so failed
// comparisons print messages in their encoded JSON form.
void PrintTo(const Response& r, std::ostream* os) { *os << encode(r); }
}  // namespace sentrel::ipc

namespace {

// ---------------------------------------------------------------------------
// Encoding

TEST(WireEncode, RequestsByteForByte) {
    // Each case pairs a message with the exact bytes encode must produce.
    const struct {
        ipc::Request message;
        std::string_view json;
    } cases[] = {
        {ipc::BeginAuth{"root"}, R"({"type":"BeginAuth","username":"root"})"},
        {ipc::AuthResponse{"hunter2"}, R"({"type":"AuthResponse","answer":"hunter2"})"},
        {ipc::AuthResponse{std::nullopt}, R"({"type":"AuthResponse","answer":null})"},
        {ipc::AuthResponse{""}, R"({"type":"AuthResponse","answer":""})"},
        {ipc::Cancel{}, R"({"type":"Cancel"})"},
        {ipc::PowerOff{}, R"({"type":"PowerOff"})"},
        {ipc::Reboot{}, R"({"type":"Reboot"})"},
        {ipc::Suspend{}, R"({"type":"Suspend"})"},
        // The opt-in members are written only when used.
        {ipc::BeginAuth{"root", "weston", true}, R"({"type":"BeginAuth","username":"root","session":"weston","messages":true})"},
        {ipc::BeginAuth{"root", std::nullopt, true}, R"({"type":"BeginAuth","username":"root","messages":true})"},
        {ipc::BeginAuth{"root", "", false}, R"({"type":"BeginAuth","username":"root","session":""})"},
        // Escapes per RFC 8259: quote, backslash, the short forms, \u00XX for
        // other control characters; '/' and DEL stay raw.
        {ipc::BeginAuth{std::string("a\"b\\c/d\n\r\t\b\f\x01\x1f\x7f", 15)},
         R"({"type":"BeginAuth","username":"a\"b\\c/d\n\r\t\b\f\u0001\u001f)" "\x7f\"}"},
        {ipc::BeginAuth{std::string("nul\0x", 5)}, R"({"type":"BeginAuth","username":"nul\u0000x"})"},
        // Non-ASCII text is written as raw UTF-8, never as \u escapes.
        {ipc::BeginAuth{"j\xc3\xb6rg \xe2\x80\x94 \xf0\x9f\x94\x91"},
         "{\"type\":\"BeginAuth\",\"username\":\"j\xc3\xb6rg \xe2\x80\x94 \xf0\x9f\x94\x91\"}"},
    };
    // encode writes no whitespace and puts type first, then the members in a fixed order.
    for (const auto& c : cases) EXPECT_EQ(ipc::encode(c.message), c.json);
}

// Response encoding: vt is printed as an unsigned decimal up to 4294967295, and the MessageKind
// values are written in lower case.
TEST(WireEncode, ResponsesByteForByte) {
    const struct {
        ipc::Response message;
        std::string_view json;
    } cases[] = {
        {ipc::AuthChallenge{"Password: ", true}, R"({"type":"AuthChallenge","prompt":"Password: ","secret":true})"},
        {ipc::AuthChallenge{"Login: ", false}, R"({"type":"AuthChallenge","prompt":"Login: ","secret":false})"},
        {ipc::AuthAccepted{}, R"({"type":"AuthAccepted"})"},
        {ipc::AuthRejected{"Authentication failure"}, R"({"type":"AuthRejected","reason":"Authentication failure"})"},
        {ipc::SessionReady{2}, R"({"type":"SessionReady","vt":2})"},
        {ipc::SessionReady{0}, R"({"type":"SessionReady","vt":0})"},
        {ipc::SessionReady{4294967295u}, R"({"type":"SessionReady","vt":4294967295})"},
        {ipc::Error{"session already active on VT 2 (pid 41)"},
         R"j({"type":"Error","description":"session already active on VT 2 (pid 41)"})j"},
        {ipc::AuthMessage{ipc::MessageKind::Info, "Place your finger"},
         R"({"type":"AuthMessage","kind":"info","text":"Place your finger"})"},
        {ipc::AuthMessage{ipc::MessageKind::Error, "Account locked"},
         R"({"type":"AuthMessage","kind":"error","text":"Account locked"})"},
        // A Latin-1 PAM text is not UTF-8; it must still yield valid JSON.
        {ipc::AuthChallenge{"Pa\xdf" "wort: ", true},
         "{\"type\":\"AuthChallenge\",\"prompt\":\"Pa\xef\xbf\xbdwort: \",\"secret\":true}"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipc::encode(c.message), c.json);
}

// Encoding then decoding must give back an equal message, including control characters, an
// embedded NUL and an absent answer.
TEST(WireEncode, EveryMessageDecodesBackToItself) {
    const std::vector<ipc::Request> requests{
        ipc::BeginAuth{"alice"}, ipc::BeginAuth{std::string("\x01\"\\\n\xc3\xa9\0", 7)}, ipc::AuthResponse{"x"},
        ipc::AuthResponse{std::nullopt}, ipc::Cancel{}, ipc::PowerOff{}, ipc::Reboot{}, ipc::Suspend{}};
    for (const auto& r : requests) {
        auto decoded = ipc::decode_request(ipc::encode(r));
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, r);
    }
    const std::vector<ipc::Response> responses{
        ipc::AuthChallenge{"Password: ", true}, ipc::AuthChallenge{"", false}, ipc::AuthAccepted{},
        ipc::AuthRejected{"no"}, ipc::SessionReady{4294967295u}, ipc::Error{"\t\x7f"},
        ipc::AuthMessage{ipc::MessageKind::Error, "x"}, ipc::AuthMessage{ipc::MessageKind::Info, ""}};
    for (const auto& r : responses) {
        auto decoded = ipc::decode_response(ipc::encode(r));
        ASSERT_TRUE(decoded) << decoded.error().text();
        EXPECT_EQ(*decoded, r);
    }
}

// ---------------------------------------------------------------------------
// Reader rules

TEST(WireDecode, AcceptedRequests) {
    const struct {
        std::string_view body;
        ipc::Request expected;
    } cases[] = {
        {R"({"type":"BeginAuth","username":"root"})", ipc::BeginAuth{"root"}},
        {R"({"username":"root","type":"BeginAuth"})", ipc::BeginAuth{"root"}},
        {" \t\r\n{ \"type\" : \"BeginAuth\" ,\n \"username\" : \"root\" } \n\t ", ipc::BeginAuth{"root"}},
        {R"({"type":"BeginAuth","username":"root","extra":{"a":[1,2]}})", ipc::BeginAuth{"root"}},
        {R"({"messages":true,"session":"sway","type":"BeginAuth","username":"root"})",
         ipc::BeginAuth{"root", "sway", true}},
        {R"({"type":"BeginAuth","username":"root","session":null,"messages":false})", ipc::BeginAuth{"root"}},
        {R"({"type":"BeginAuth","username":"j\u00f6rg\n"})", ipc::BeginAuth{"j\xc3\xb6rg\n"}},
        {R"({"type":"BeginAuth","username":"\ud83d\udd11"})", ipc::BeginAuth{"\xf0\x9f\x94\x91"}},
        {R"({"type":"AuthResponse","answer":"secret"})", ipc::AuthResponse{"secret"}},
        {R"({"type":"AuthResponse","answer":null})", ipc::AuthResponse{std::nullopt}},
        {R"({"type":"AuthResponse"})", ipc::AuthResponse{std::nullopt}},
        {R"({"type":"Cancel"})", ipc::Cancel{}},
        {R"({"type":"Cancel","extra":1})", ipc::Cancel{}},
        {R"({"extra":"x","type":"PowerOff"})", ipc::PowerOff{}},
        {R"({"type":"Reboot","username":5})", ipc::Reboot{}},
        {R"({"type":"Suspend"})", ipc::Suspend{}},
    };
    for (const auto& c : cases) {
        auto decoded = ipc::decode_request(c.body);
        ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, c.expected) << c.body;
    }
}

// In responses, a member the variant lacks is ignored, and -0 is read as vt 0.
TEST(WireDecode, AcceptedResponses) {
    const struct {
        std::string_view body;
        ipc::Response expected;
    } cases[] = {
        {R"({"secret":false,"prompt":"Login: ","type":"AuthChallenge"})", ipc::AuthChallenge{"Login: ", false}},
        {R"({"type":"AuthAccepted","vt":"x"})", ipc::AuthAccepted{}},
        {R"({"type":"AuthRejected","reason":"bad"})", ipc::AuthRejected{"bad"}},
        {R"({"type":"SessionReady","vt":7})", ipc::SessionReady{7}},
        {R"({"type":"SessionReady","vt":0})", ipc::SessionReady{0}},
        {R"({"type":"SessionReady","vt":-0})", ipc::SessionReady{0}},
        {R"({"type":"SessionReady","vt":4294967295})", ipc::SessionReady{4294967295u}},
        {R"({"type":"Error","description":"busy"})", ipc::Error{"busy"}},
    };
    for (const auto& c : cases) {
        auto decoded = ipc::decode_response(c.body);
        ASSERT_TRUE(decoded) << c.body << ": " << decoded.error().text();
        EXPECT_EQ(*decoded, c.expected) << c.body;
    }
}

// One refused body and the complete text its WireError must give.
struct Refusal {
    std::string body;
    std::string text;  // the whole WireError text
};

// as_request selects decode_request or decode_response; every case must fail, and its kind is
// inferred from the expected text.
void expect_refused(const std::vector<Refusal>& cases, bool as_request) {
    for (const auto& c : cases) {
        std::optional<ipc::WireError> error;
        if (as_request) {
            auto r = ipc::decode_request(c.body);
            if (!r) error = r.error();
        } else {
            auto r = ipc::decode_response(c.body);
            if (!r) error = r.error();
        }
        ASSERT_TRUE(error) << "accepted: " << c.body;
        // A type that names no message is a kind of its own: a newer peer's
        // message, skipped by a reader that goes on.
        const bool unknown_type = c.text.find("expected one of") != std::string::npos;
        EXPECT_EQ(error->kind, unknown_type ? ipc::WireError::Kind::UnknownType : ipc::WireError::Kind::Json)
            << c.body;
        EXPECT_EQ(error->text(), c.text) << c.body;
    }
}

// Error positions use 1-based lines and columns; for example, the missing username in a 20-byte
// body is reported at column 20, where the closing brace stands.
TEST(WireDecode, RefusedRequests) {
    expect_refused(
        {
            {"", "json: EOF while parsing a value at line 1 column 0"},
            {"  \n ", "json: EOF while parsing a value at line 2 column 1"},
            {R"({"type":"BeginAuth"})", "json: missing field `username` at line 1 column 20"},
            {R"({"type":"BeginAuth","username":null})",
             "json: invalid type: null, expected a string at line 1 column 36"},
            {R"({"type":"BeginAuth","username":1})",
             "json: invalid type: integer `1`, expected a string at line 1 column 33"},
            {R"({"type":"AuthResponse","answer":true})",
             "json: invalid type: boolean `true`, expected a string at line 1 column 37"},
            {R"({"type":"AuthResponse","answer":["x"]})",
             "json: invalid type: sequence, expected a string at line 1 column 38"},
            {R"({"type":"Foo"})", "json: unknown variant `Foo`, expected one of `BeginAuth`, `AuthResponse`, "
                                  "`Cancel`, `PowerOff`, `Reboot`, `Suspend` at line 1 column 14"},
            // Names are case-sensitive, and a Response is no Request.
            {R"({"type":"cancel"})", "json: unknown variant `cancel`, expected one of `BeginAuth`, `AuthResponse`, "
                                     "`Cancel`, `PowerOff`, `Reboot`, `Suspend` at line 1 column 17"},
            {R"({"type":"AuthAccepted"})", "json: unknown variant `AuthAccepted`, expected one of `BeginAuth`, "
                                           "`AuthResponse`, `Cancel`, `PowerOff`, `Reboot`, `Suspend` at line 1 "
                                           "column 23"},
            {R"({"username":"root"})", "json: missing field `type` at line 1 column 19"},
            {R"({"type":3})", "json: invalid type: integer `3`, expected variant identifier at line 1 column 10"},
            {R"(["BeginAuth","root"])",
             "json: invalid type: sequence, expected internally tagged enum Request at line 1 column 20"},
            {R"("Cancel")", "json: invalid type: string, expected internally tagged enum Request at line 1 column 8"},
            // Only whitespace may follow the object.
            {R"({"type":"Cancel"}{"type":"Cancel"})", "json: trailing characters at line 1 column 18"},
            {"{\"type\":\"Cancel\"}\n x", "json: trailing characters at line 2 column 2"},
            // The JSON lexer takes a NUL between tokens for the end of input.
            {std::string("{\"type\":\"Cancel\"}\0", 18), "json: trailing characters at line 1 column 18"},
            {std::string("{\"type\":\"Cancel\"} \0{}", 21), "json: trailing characters at line 1 column 19"},
            {std::string("{\"type\":\0\"Cancel\"}", 18), "json: unexpected NUL byte at line 1 column 9"},
            {std::string("\0", 1), "json: unexpected NUL byte at line 1 column 1"},
            {std::string("{\"type\":\"Can\0cel\"}", 18), "json: unexpected NUL byte at line 1 column 13"},
            // Invalid UTF-8: a stray continuation byte, an encoded surrogate,
            // an overlong form, a lone surrogate escape.
            {"{\"type\":\"BeginAuth\",\"username\":\"\x80\"}", "json: invalid UTF-8 in a string at line 1 column 33"},
            {"{\"type\":\"BeginAuth\",\"username\":\"\xed\xa0\x80\"}",
             "json: invalid UTF-8 in a string at line 1 column 34"},
            {"{\"type\":\"BeginAuth\",\"username\":\"\xc0\xaf\"}",
             "json: invalid UTF-8 in a string at line 1 column 33"},
            {R"({"type":"BeginAuth","username":"\ud800"})",
             "json: invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column "
             "39"},
            {"{\"type\":\"BeginAuth\",\"username\":\"a\nb\"}",
             "json: invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n at line 1 "
             "column 34"},
            {R"({"type":"Cancel")", "json: EOF while parsing an object at line 1 column 16"},
            {R"({"type":"Cancel",)", "json: EOF while parsing an object at line 1 column 17"},
            {R"({"type":"Cancel",})", "json: unexpected '}'; expected string literal at line 1 column 18"},
            {R"({"type":"Canc)", "json: invalid string: missing closing quote at line 1 column 13"},
            {R"({"type":"Cancel","n":1e400})", "json: number out of range"},
        },
        true);
}

// vt must be an integer from 0 to 4294967295: one past the top, a negative number, a float and a
// string are each refused.
TEST(WireDecode, RefusedResponses) {
    expect_refused(
        {
            {R"({"type":"SessionReady","vt":4294967296})",
             "json: invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
            {R"({"type":"SessionReady","vt":-1})",
             "json: invalid value: integer `-1`, expected u32 at line 1 column 31"},
            {R"({"type":"SessionReady","vt":2.0})",
             "json: invalid type: floating point `2.0`, expected u32 at line 1 column 32"},
            {R"({"type":"SessionReady","vt":"2"})", "json: invalid type: string, expected u32 at line 1 column 32"},
            {R"({"type":"SessionReady"})", "json: missing field `vt` at line 1 column 23"},
            {R"({"type":"AuthChallenge","prompt":"P: "})", "json: missing field `secret` at line 1 column 39"},
            {R"({"type":"AuthChallenge","secret":true})", "json: missing field `prompt` at line 1 column 38"},
            {R"({"type":"AuthChallenge","prompt":"P: ","secret":1})",
             "json: invalid type: integer `1`, expected a boolean at line 1 column 50"},
            {R"({"type":"AuthRejected"})", "json: missing field `reason` at line 1 column 23"},
            {R"({"type":"Error"})", "json: missing field `description` at line 1 column 16"},
            {R"({"type":"BeginAuth","username":"x"})",
             "json: unknown variant `BeginAuth`, expected one of `AuthChallenge`, `AuthAccepted`, `AuthRejected`, "
             "`SessionReady`, `Error`, `AuthMessage` at line 1 column 35"},
            {R"({"type":"AuthMessage","kind":"warning","text":"x"})",
             "json: unknown variant `warning`, expected `info` or `error` at line 1 column 50"},
            {R"({"type":"AuthMessage","kind":"info"})", "json: missing field `text` at line 1 column 36"},
            {R"(null)", "json: invalid type: null, expected internally tagged enum Response at line 1 column 4"},
        },
        false);
}

// The bound is 32 levels, and the check happens while the input is being read, so the 33rd opening
// bracket is refused immediately.
TEST(WireDecode, NestingBeyondASmallBoundIsRefusedBeforeAnythingIsBuilt) {
    // A whole frame of '[' is refused at the first bracket past the bound.
    const std::string brackets(ipc::MAX_FRAME_LEN, '[');
    auto refused = ipc::decode_request(brackets);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "json: recursion limit exceeded at line 1 column 33");

    // The object and an ignored member nested 31 deep: at the bound, read.
    const std::string head = R"({"type":"Cancel","x":)";
    // The outer object is level 1 and the 31 brackets bring it to 32, exactly the bound.
    const std::string at_bound = head + std::string(31, '[') + std::string(31, ']') + "}";
    auto decoded = ipc::decode_request(at_bound);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, ipc::Request{ipc::Cancel{}});
    // The extra object makes the last bracket level 33; head is 21 bytes and {"y": adds 5, so that
    // 31st bracket sits at column 57.
    const std::string past = head + "{\"y\":" + std::string(31, '[') + std::string(31, ']') + "}}";
    refused = ipc::decode_request(past);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "json: recursion limit exceeded at line 1 column 57");

    // Brackets inside strings, escaped quotes included, are text.
    const std::string in_string = R"({"type":"BeginAuth","username":"\")" + std::string(64, '[') + R"("})";
    decoded = ipc::decode_request(in_string);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, ipc::Request{ipc::BeginAuth{"\"" + std::string(64, '[')}});
}

// ---------------------------------------------------------------------------
// Diagnostics and error texts

TEST(WireDescribe, Texts) {
    const struct {
        ipc::Request request;
        std::string_view text;
    } cases[] = {
        {ipc::Cancel{}, "Cancel"},
        {ipc::PowerOff{}, "PowerOff"},
        {ipc::Reboot{}, "Reboot"},
        {ipc::Suspend{}, "Suspend"},
        {ipc::BeginAuth{"alice"}, R"(BeginAuth { username: "alice" })"},
        {ipc::BeginAuth{std::string("a\"b\\c\n\r\t\0\x01\x1b\x7f\xc3\xa9", 14)},
         R"(BeginAuth { username: "a\"b\\c\n\r\t\0\u{1}\u{1b}\u{7f})" "\xc3\xa9\" }"},
        {ipc::BeginAuth{"a", "sway", true}, R"(BeginAuth { username: "a", session: Some("sway"), messages: true })"},
        {ipc::AuthResponse{"pw"}, R"(AuthResponse { answer: Some("pw") })"},
        {ipc::AuthResponse{std::nullopt}, "AuthResponse { answer: None }"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipc::describe(c.request), c.text);
}

TEST(WireError, Texts) {
    // The text is the kind's prefix plus the detail; FrameTooLarge prints the length and the limit
    // of 1048576 instead of a detail.
    EXPECT_EQ((ipc::WireError{ipc::WireError::Kind::Io, "early eof"}.text()), "io: early eof");
    EXPECT_EQ((ipc::WireError{ipc::WireError::Kind::Json, "trailing characters at line 1 column 12"}.text()),
              "json: trailing characters at line 1 column 12");
    EXPECT_EQ((ipc::WireError{ipc::WireError::Kind::FrameTooLarge, {}, 1048577}.text()),
              "frame too large: 1048577 bytes (max 1048576)");
    EXPECT_EQ((ipc::WireError{ipc::WireError::Kind::FrameTooLarge, {}, 4294967295u}.text()),
              "frame too large: 4294967295 bytes (max 1048576)");

    // An eof maps to "early eof"; other codes give the system message with the errno in
    // parentheses.
    EXPECT_EQ(ipc::io_error(asio::error::eof).text(), "io: early eof");
    EXPECT_EQ(ipc::io_error(boost::system::error_code(ECONNRESET, boost::system::system_category())).text(),
              "io: Connection reset by peer (os error 104)");
    EXPECT_EQ(ipc::io_error(asio::error::broken_pipe).text(), "io: Broken pipe (os error 32)");
}

// ---------------------------------------------------------------------------
// Framing over a socketpair

struct Pair {
    // A connected pair of Unix stream sockets on one io_context: a is one end and b the other.
    asio::io_context io;
    Socket a{io};
    Socket b{io};
    Pair() { asio::local::connect_pair(a, b); }

    template <typename T>
    T run(asio::awaitable<T> task) {
        // use_future lets a test wait for the coroutine's result, and get rethrows anything it
        // threw.
        auto result = asio::co_spawn(io, std::move(task), asio::use_future);
        // After a previous run has used up its work the context counts as stopped, and run returns
        // at once unless restart is called first.
        io.restart();
        io.run();
        return result.get();
    }

    // Raw bytes onto the wire, bypassing the codec.
    void send_raw(std::string_view bytes) { asio::write(a, asio::buffer(bytes.data(), bytes.size())); }
    // Reads exactly n raw bytes from the receiving end.
    std::string recv_raw(std::size_t n) {
        // asio::read fills the whole buffer, so this blocks until n bytes have arrived.
        std::string out(n, '\0');
        asio::read(b, asio::buffer(out));
        return out;
    }
    // Bytes waiting on the receiving end without blocking.
    std::size_t pending() { return b.available(); }
};

// The length prefix is little-endian; for example, header(60) is the bytes 3c 00 00 00.
std::string header(std::uint32_t n) {
    return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
}

// An Error response whose body is exactly `size` bytes.
ipc::Response response_of_size(std::size_t size) {
    // The empty Error body {"type":"Error","description":""} is 33 bytes, so a body of size bytes
    // needs size - 33 letters 'x', none of which are escaped; callers pass at least 33.
    const std::size_t overhead = ipc::encode(ipc::Response{ipc::Error{""}}).size();
    return ipc::Error{std::string(size - overhead, 'x')};
}

// The 60-byte body follows a 4-byte prefix holding 60, and nothing else is sent.
TEST(WireFrame, ChallengeExampleOnTheWire) {
    Pair p;
    auto written = p.run(ipc::write_message(p.a, ipc::Response{ipc::AuthChallenge{"Password: ", true}}));
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(p.recv_raw(4), std::string("\x3c\x00\x00\x00", 4));
    EXPECT_EQ(p.recv_raw(60), R"({"type":"AuthChallenge","prompt":"Password: ","secret":true})");
    EXPECT_EQ(p.pending(), 0u);
}

// Five frames written back to back must come back one at a time and in order, so each read
// consumes exactly its own frame in both directions.
TEST(WireFrame, RoundTripBothFamiliesBackToBack) {
    Pair p;
    const std::vector<ipc::Request> requests{ipc::BeginAuth{"alice"}, ipc::AuthResponse{std::nullopt},
                                             ipc::AuthResponse{"pw"}, ipc::Cancel{}, ipc::Suspend{}};
    for (const auto& r : requests) ASSERT_TRUE(p.run(ipc::write_message(p.a, r)));
    for (const auto& r : requests) {
        auto got = p.run(ipc::read_message<ipc::Request>(p.b));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, r);
    }
    const std::vector<ipc::Response> responses{ipc::AuthChallenge{"Login: ", false}, ipc::AuthAccepted{},
                                               ipc::SessionReady{8}, ipc::AuthRejected{"no"}, ipc::Error{"busy"}};
    for (const auto& r : responses) ASSERT_TRUE(p.run(ipc::write_message(p.b, r)));
    for (const auto& r : responses) {
        auto got = p.run(ipc::read_message<ipc::Response>(p.a));
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, r);
    }
}

// The body is exactly 1048576 bytes, the largest length allowed, and it must be accepted.
TEST(WireFrame, BodyOfExactlyTheLimitTravels) {
    Pair p;
    const ipc::Response big = response_of_size(ipc::MAX_FRAME_LEN);
    ASSERT_EQ(ipc::encode(big).size(), 1048576u);
    // Larger than the socket buffer: writer and reader must run together.
    auto write = asio::co_spawn(p.io, ipc::write_message(p.a, big), asio::use_future);
    auto read = asio::co_spawn(p.io, ipc::read_message<ipc::Response>(p.b), asio::use_future);
    p.io.run();
    auto written = write.get();
    ASSERT_TRUE(written) << written.error().text();
    auto got = read.get();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, big);
}

// Lengths just past the limit and at the maximum value are both refused after the header alone.
TEST(WireFrame, OversizedLengthIsRefusedWithoutTouchingTheBody) {
    for (std::uint32_t length : {1048577u, 4294967295u}) {
        Pair p;
        p.send_raw(header(length) + "{\"ty");
        auto got = p.run(ipc::read_message<ipc::Request>(p.b));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, ipc::WireError::Kind::FrameTooLarge);
        EXPECT_EQ(got.error().length, length);
        // The four body bytes are still unread, so the reader stopped right after the length
        // prefix.
        EXPECT_EQ(p.recv_raw(4), "{\"ty");
    }
}

// A body 1 byte over the limit is refused before any byte is written, including the prefix.
TEST(WireFrame, OversizedMessageWritesNothing) {
    Pair p;
    auto written = p.run(ipc::write_message(p.a, response_of_size(ipc::MAX_FRAME_LEN + 1)));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, ipc::WireError::Kind::FrameTooLarge);
    EXPECT_EQ(written.error().text(), "frame too large: 1048577 bytes (max 1048576)");
    EXPECT_EQ(p.pending(), 0u);
    // The connection is still usable at a frame boundary.
    ASSERT_TRUE(p.run(ipc::write_message(p.a, ipc::Response{ipc::AuthAccepted{}})));
    auto got = p.run(ipc::read_message<ipc::Response>(p.b));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, ipc::Response{ipc::AuthAccepted{}});
}

TEST(WireFrame, EndOfStreamIsEarlyEofAndBetweenFramesAClosedStream) {
    const std::string frame = header(17) + R"({"type":"Cancel"})";
    // Cuts fall inside the header, at its end, inside the body and one byte short of the full
    // frame.
    const std::size_t cuts[] = {0, 1, 3, 4, 5, frame.size() - 1};
    for (std::size_t cut : cuts) {
        Pair p;
        p.send_raw(std::string_view(frame).substr(0, cut));
        p.a.close();
        auto got = p.run(ipc::read_message<ipc::Request>(p.b));
        ASSERT_FALSE(got) << "cut at " << cut;
        // Only a close before any byte of a frame counts as Closed; every other cut is an Io
        // error, and both share the same text.
        EXPECT_EQ(got.error().kind, cut == 0 ? ipc::WireError::Kind::Closed : ipc::WireError::Kind::Io)
            << "cut at " << cut;
        EXPECT_EQ(got.error().text(), "io: early eof") << "cut at " << cut;
    }
}

// A zero length is accepted at the framing level, and the empty body then fails as JSON with the
// same error as an empty string.
TEST(WireFrame, EmptyBodyIsAJsonError) {
    Pair p;
    p.send_raw(header(0));
    auto got = p.run(ipc::read_message<ipc::Request>(p.b));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "json: EOF while parsing a value at line 1 column 0");
}

// With the peer's end closed, the write fails with EPIPE.
TEST(WireFrame, WriteToAClosedPeerIsAnOsError) {
    Pair p;
    p.b.close();
    auto written = p.run(ipc::write_message(p.a, ipc::Request{ipc::Cancel{}}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "io: Broken pipe (os error 32)");
}

// A stream that remembers the largest buffer the reader offered it: what the
// reader commits to memory before the bytes are there.
struct RecordingStream {
    // Forwards reads to the socket while recording the largest buffer each read was offered.
    Socket& inner;
    std::size_t largest = 0;

    using executor_type = Socket::executor_type;
    // Asio's composed read operations obtain the executor through this member.
    executor_type get_executor() { return inner.get_executor(); }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        largest = std::max(largest, asio::buffer_size(buffers));
        return inner.async_read_some(buffers, std::forward<Token>(token));
    }
};

// The prefix announces 1048576 bytes but only 8 follow before the close; the reader's buffers must
// never exceed 4096 bytes, so a length alone cannot make it allocate the full frame.
TEST(WireFrame, AnnouncedLengthIsNotReservedUpFront) {
    Pair p;
    p.send_raw(header(ipc::MAX_FRAME_LEN) + "{\"type\":");
    p.a.close();
    RecordingStream stream{p.b};
    auto got = p.run(ipc::read_message<ipc::Request>(stream));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "io: early eof");
    EXPECT_LE(stream.largest, 4096u);
}

// A stream whose every read and write completes at once with no bytes and no
// error: Asio's composed operations then stop short without reporting it.
struct NothingStream {
    // Only the executor comes from the context; no socket is used.
    asio::io_context& io;

    using executor_type = asio::io_context::executor_type;
    executor_type get_executor() { return io.get_executor(); }

    template <typename Token>
    auto complete_empty(Token&& token) {
        // The handler is posted rather than called inside the initiation, because an Asio
        // operation must not complete from inside its initiating call.
        return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
            [this](auto handler) {
                asio::post(io, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}, 0); });
            },
            token);
    }
    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers&, Token&& token) {
        return complete_empty(std::forward<Token>(token));
    }
    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers&, Token&& token) {
        return complete_empty(std::forward<Token>(token));
    }
};

// A zero-byte completion with no error must surface as "write zero" on the write side and as
// "early eof" on the read side, not as success.
TEST(WireFrame, StreamThatAcceptsNothing) {
    Pair p;
    NothingStream stream{p.io};
    auto written = p.run(ipc::write_message(stream, ipc::Request{ipc::Cancel{}}));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), "io: write zero");
    auto got = p.run(ipc::read_message<ipc::Request>(stream));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "io: early eof");
}

}  // namespace
