// Listening Unix stream sockets, made the same way for the control socket
// and for every session's ready socket.
#pragma once

#include "base/error.hpp"
#include "base/socket_registry.hpp"

#include <string>
#include <sys/types.h>

struct UnixListener {
    socket_registry::Fd fd;
    std::string path;
};

// socket (close-on-exec, non-blocking), bind to `path`, listen with the
// kernel's maximum backlog. Errors: the system's text, or "path must be
// shorter than SUN_LEN" / "paths must not contain interior null bytes".
[[nodiscard]] Result<UnixListener> bind_listener(const std::string& path);

// stat (following links) then chmod to `mode`, the chmod retried on EINTR.
[[nodiscard]] Status set_mode(const std::string& path, mode_t mode);
