// The greeter protocol in plain blocking calls on a socket descriptor:
// connect, write a request, read a response. Nothing here needs an event
// loop or Boost, so a greeter in any toolkit can use it: call these from a
// thread of its own, or poll(2) the descriptor for POLLIN before reading.
//
//     auto fd = sentrel::ipc::connect_socket("/run/sentrel/ctrl.sock");
//     if (!fd) ...                                   // fd.error().text()
//     sentrel::ipc::write_request(*fd, sentrel::ipc::BeginAuth{"alice"});
//     auto response = sentrel::ipc::read_response(*fd);
//     ...
//     ::close(*fd);
//
// The messages and the frame are those of <sentrel/ipc/messages.hpp>; the
// codec underneath is the one the daemon uses.
#pragma once

#include <sentrel/ipc/messages.hpp>

#include <string>

namespace sentrel::ipc {

// Connects a new close-on-exec Unix stream socket to `path` and returns its
// descriptor, which the caller closes. Errors are Io errors with the
// system's text ("No such file or directory (os error 2)").
[[nodiscard]] WireResult<int> connect_socket(const std::string& path);

// Write one whole frame. A message over MAX_FRAME_LEN fails with
// FrameTooLarge and nothing is written; a peer that went away is an Io
// error, never SIGPIPE. The encoded body, which may hold a password, is
// wiped before it is freed.
[[nodiscard]] WireResult<void> write_request(int fd, const Request& request);
[[nodiscard]] WireResult<void> write_response(int fd, const Response& response);

// Read exactly one frame and decode it. End of stream between frames is
// Closed, in the middle of a frame the Io error "early eof" (both read "io:
// early eof"); an unknown message type is UnknownType with the frame
// consumed, so the next call reads the next frame; a length over MAX_FRAME_LEN is
// FrameTooLarge and leaves the body unread, so the connection is done for.
// A non-blocking descriptor is waited on with poll(2).
[[nodiscard]] WireResult<Response> read_response(int fd);
[[nodiscard]] WireResult<Request> read_request(int fd);

}  // namespace sentrel::ipc
