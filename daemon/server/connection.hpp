// One greeter connection: the first request, then a login or a power request.
#pragma once

#include "base/error.hpp"
#include "server/state.hpp"
#include "base/socket_registry.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

using Stream = boost::asio::local::stream_protocol::socket;

struct Connection {
    socket_registry::Owned<Stream> socket;
};

// Serves one connection; protocol and I/O failures are returned.
boost::asio::awaitable<Status> handle_connection(Connection& connection, std::shared_ptr<const Shared> shared);

// The task started per accepted connection: logs a failure as
// "server: connection failed: " + text; the stream is closed at its end.
boost::asio::awaitable<void> connection_task(Connection connection, std::shared_ptr<const Shared> shared);
