/*
 * Builds a listening Unix stream socket bound to a filesystem path, and sets a path's mode.
 */
#include "base/unix_socket.hpp"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

Result<UnixListener> bind_listener(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.find('\0') != std::string::npos) return fail("paths must not contain interior null bytes");
    // Leaves room for the terminating zero: with a 108-byte sun_path, paths of at most 107 bytes
    // fit.
    if (path.size() >= sizeof addr.sun_path) return fail("path must be shorter than SUN_LEN");
    std::memcpy(addr.sun_path, path.data(), path.size());

    // Registered on creation; on any later error return, Fd's destructor unlists and closes it.
    socket_registry::Fd fd(socket_registry::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!fd) return std::unexpected(os_error(errno));
    // The length counts the path's terminating zero, which addr's zero initialisation supplies.
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) < 0) return std::unexpected(os_error(errno));
    if (::listen(fd.get(), -1) < 0) return std::unexpected(os_error(errno));
    return UnixListener{std::move(fd), path};
}

Status set_mode(const std::string& path, mode_t mode) {
    struct stat st{};
    if (::stat(path.c_str(), &st) < 0) return std::unexpected(os_error(errno));
    while (::chmod(path.c_str(), mode) < 0) {
        if (errno != EINTR) return std::unexpected(os_error(errno));
    }
    return {};
}
