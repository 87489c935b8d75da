// Shared body of the frame fuzzers: the input is a byte stream as a peer
// would send it (length fields included), fed through the real asynchronous
// reader over a Unix socketpair, and the same bytes once more as a bare
// body. Every message the reader accepts must encode
// and decode back to itself; every refusal must be one of the codec's errors.
#pragma once

#include "sentrel/ipc/wire.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace frame_fuzz {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

[[noreturn]] inline void die(const char* what, const std::string& detail) {
    std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
    std::abort();
}

inline sentrel::ipc::WireResult<sentrel::ipc::Request> decode(std::string_view body, const sentrel::ipc::Request*) {
    return sentrel::ipc::decode_request(body);
}
inline sentrel::ipc::WireResult<sentrel::ipc::Response> decode(std::string_view body,
                                                               const sentrel::ipc::Response*) {
    return sentrel::ipc::decode_response(body);
}

inline void check_error(const sentrel::ipc::WireError& error) {
    using Kind = sentrel::ipc::WireError::Kind;
    const std::string text = error.text();
    switch (error.kind) {
    case Kind::Io:
        if (text.rfind("io: ", 0) != 0 || error.detail.empty()) die("bad io error", text);
        break;
    case Kind::Json:
    case Kind::UnknownType:
        if (text.rfind("json: ", 0) != 0 || error.detail.empty()) die("bad json error", text);
        break;
    case Kind::Closed:
        if (text != "io: early eof") die("bad end of stream", text);
        break;
    case Kind::WouldBlock:
    case Kind::Interrupted:
        die("a wait in a decoder", text);
        break;
    case Kind::FrameTooLarge:
        if (error.length <= sentrel::ipc::MAX_FRAME_LEN) die("frame too large within the limit", text);
        break;
    }
}

template <typename Message>
void check_round_trip(const Message& message) {
    const std::string body = sentrel::ipc::encode(message);
    if (body.size() > sentrel::ipc::MAX_FRAME_LEN + 16) die("re-encoding grew far past the limit", body.substr(0, 64));
    auto again = decode(body, static_cast<const Message*>(nullptr));
    if (!again) die("re-encoded message refused", again.error().text() + " for " + body);
    if (!(*again == message)) die("re-encoded message changed", body);
    if (sentrel::ipc::encode(*again) != body) die("encoding not stable", body);
}

template <typename Message>
asio::awaitable<void> read_all(Socket& socket) {
    for (;;) {
        auto message = co_await sentrel::ipc::read_message<Message>(socket);
        if (!message) {
            check_error(message.error());
            break;
        }
        check_round_trip(*message);
        if constexpr (std::is_same_v<Message, sentrel::ipc::Request>) (void)sentrel::ipc::describe(*message);
    }
    socket.close();
}

inline asio::awaitable<void> write_all(Socket& socket, const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    co_await asio::async_write(socket, asio::buffer(data, size), asio::redirect_error(asio::use_awaitable, ec));
    // The reader may have given up early; the end of stream is what matters.
    socket.close(ec);
}

template <typename Message>
int run(const std::uint8_t* data, std::size_t size) {
    static const bool init = [] {
        std::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)init;
    asio::io_context io;
    Socket writer(io), reader(io);
    asio::local::connect_pair(writer, reader);
    asio::co_spawn(io, write_all(writer, data, size), asio::detached);
    asio::co_spawn(io, read_all<Message>(reader), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    // The same bytes as a bare body reach the JSON rules without needing a
    // matching length field first.
    auto direct = decode(std::string_view(reinterpret_cast<const char*>(data), size),
                         static_cast<const Message*>(nullptr));
    if (direct)
        check_round_trip(*direct);
    else
        check_error(direct.error());
    return 0;
}

}  // namespace frame_fuzz
