// The greeter protocol over Boost.Asio: one frame per co_await, on any
// Asio stream (a local stream socket in the daemon). The messages, their
// JSON and the frame are documented in <sentrel/ipc/messages.hpp>.
//
// Needs Boost.Asio 1.81 or later and C++20 coroutines (-fcoroutines on g++ 12).
#pragma once

#include <sentrel/ipc/messages.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

namespace sentrel::ipc {

// An Io error from an Asio error code; end of stream reads "early eof".
[[nodiscard]] WireError io_error(const boost::system::error_code& ec);

// Writes one frame. A message over the limit fails with FrameTooLarge and
// nothing is written.
template <typename Stream, typename Message>
boost::asio::awaitable<WireResult<void>> write_message(Stream& stream, const Message& message) {
    const detail::WipedBody wiped(encode(message));
    const std::string& body = wiped.str();
    if (body.size() > MAX_FRAME_LEN)
        co_return std::unexpected(WireError{WireError::Kind::FrameTooLarge, {}, body.size()});
    const FrameHeader header = frame_header(static_cast<std::uint32_t>(body.size()));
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
// The peer's end of stream between frames is Closed, inside a frame an Io
// "early eof"; a message of an unknown type is UnknownType, its frame read.
// The length is checked before anything is allocated, and the body buffer
// grows as bytes arrive, so an idle peer that announces 1 MiB pins nothing.
template <typename Message, typename Stream>
boost::asio::awaitable<WireResult<Message>> read_message(Stream& stream) {
    FrameHeader header{};
    boost::system::error_code ec;
    const std::size_t got_header = co_await boost::asio::async_read(
        stream, boost::asio::buffer(header), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // An end before the first byte of a frame is the peer's clean end.
    if (got_header == 0 && (!ec || ec == boost::asio::error::eof))
        co_return std::unexpected(WireError{WireError::Kind::Closed, {}, 0});
    if (ec) co_return std::unexpected(io_error(ec));
    // A stream that reports no bytes and no error has nothing more to give.
    if (got_header != header.size()) co_return std::unexpected(io_error(boost::asio::error::eof));
    const std::uint32_t length = frame_length(header);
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
