// The ready socket of a user session, bound before the launch, and the
// watch for the session's first picture after the handover.
//
// Ready-socket protocol (session -> daemon): once it has painted, the
// session connects to $SENTREL_SESSION_SOCK and writes the single byte 0x01.
// The daemon accepts one connection, reads one byte, closes it and removes
// the socket file. Anything else counts as not painted.
#pragma once

#include "base/error.hpp"
#include "base/unix_socket.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// run_dir joined with "session-ready-vt<N>.sock", made absolute against the
// daemon's working directory when run_dir is relative: the session runs in
// the user's home and must still find the socket.
[[nodiscard]] std::string ready_socket_path(const std::string& run_dir, std::uint32_t vt);

// The ready socket of a session on `vt`: any old file at the path removed,
// bound, mode 0600, owned by uid:gid. It becomes the socket that VT's
// painting watches compare against: an older watch for the same VT no
// longer removes the file or resets the VT.
[[nodiscard]] Result<UnixListener> bind_ready_socket(const std::string& socket_path, std::uint32_t vt,
                                                     std::uint32_t uid, std::uint32_t gid);

// The last `count` lines of `text`, oldest first: a line ends at LF, a CR
// right before it is dropped, and a final LF makes no empty last line.
[[nodiscard]] std::vector<std::string> last_lines(std::string_view text, std::size_t count);

// At most the last `limit` bytes of the file at `path`, opened with
// O_NOFOLLOW (the session log belongs to the user and may be anything).
// When the tail starts inside a line, that partial line is left out.
[[nodiscard]] Result<std::string> read_tail(const std::string& path, std::size_t limit);

// A detached task, started after the VT handover.
boost::asio::awaitable<void> watch_painting(UnixListener listener, std::string socket_path, pid_t pid,
                                            std::uint32_t vt);
