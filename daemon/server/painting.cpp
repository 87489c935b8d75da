// The ready socket of a session and the watch that waits for the session's
// first picture on it.
#include "server/painting.hpp"

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/socket_registry.hpp"
#include "session.hpp"
#include "vt.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using slog::Target;

namespace {

constexpr auto paint_limit = 45s;
constexpr std::size_t log_tail_bytes = 64 * 1024;
constexpr std::size_t log_tail_lines = 20;
constexpr unsigned char painted_byte = 0x01;

// What a painting watch may still call its own.
//
// A watch outlives its session by up to 45 s, and once that session has
// ended its VT is free again: the next login may get the same VT and bind
// a new ready socket at the same path before the old watch wakes up. So
// every prepare_session bumps the VT's generation and records which file
// it bound (device and inode, read right after the bind). The old watch
// removes the socket file only if it is still the file it bound, and
// resets the VT only if no later prepare_session took that VT.
//
// The watch receives only the listener, so the record is found by the
// listener's descriptor, which is unique while the listener is open: the
// watch takes its record before it closes the listener. A record left by a
// plan that was dropped without a watch is overwritten when its descriptor
// number comes back in a later prepare_session.
struct Binding {
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint32_t vt = 0;
    std::uint64_t generation = 0;
};

class Ownership {
public:
    std::uint64_t claim_vt(std::uint32_t vt) {
        std::lock_guard lock(mutex_);
        return ++generations_[vt];
    }
    void bound(int listener_fd, const Binding& binding) {
        std::lock_guard lock(mutex_);
        bindings_[listener_fd] = binding;
    }
    std::optional<Binding> take(int listener_fd) {
        std::lock_guard lock(mutex_);
        auto it = bindings_.find(listener_fd);
        if (it == bindings_.end()) return std::nullopt;
        Binding found = it->second;
        bindings_.erase(it);
        return found;
    }
    bool is_latest(const Binding& binding) {
        std::lock_guard lock(mutex_);
        return generations_[binding.vt] == binding.generation;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::uint64_t> generations_;
    std::unordered_map<int, Binding> bindings_;
};

Ownership& ownership() {
    static Ownership table;
    return table;
}

std::string working_directory() {
    std::string buf(PATH_MAX, '\0');
    if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
    buf.resize(std::char_traits<char>::length(buf.c_str()));
    return buf;
}

// Removes `path` only while it is still the file described by `binding`.
void remove_if_ours(const std::string& path, const std::optional<Binding>& binding) {
    if (binding) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) < 0) return;
        if (st.st_dev != binding->dev || st.st_ino != binding->ino) return;
    }
    ::unlink(path.c_str());
}

// One connection on the ready socket, or the errno of a failed accept.
asio::awaitable<std::expected<socket_registry::Fd, int>> accept_ready(
    asio::local::stream_protocol::acceptor& acceptor) {
    for (;;) {
        const int fd = socket_registry::accept(acceptor.native_handle());
        if (fd >= 0) co_return socket_registry::Fd(fd);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(errno);
        boost::system::error_code ec;
        co_await acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return std::unexpected(ec.value());
    }
}

// Waits up to 45 s for the session to connect, then for its one byte
// without a limit of its own: a session that connected is still starting.
asio::awaitable<bool> wait_for_paint(asio::local::stream_protocol::acceptor& acceptor,
                                     const std::string& socket_path) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, paint_limit);
    auto first = co_await (accept_ready(acceptor) || deadline.async_wait(asio::use_awaitable));
    if (first.index() == 1) co_return false;
    auto accepted = std::move(std::get<0>(first));
    if (!accepted) {
        slog::warn(Target::Server, "server: ready accept on {}: {}", socket_path, os_error_text(accepted.error()));
        co_return false;
    }

    socket_registry::Owned<asio::local::stream_protocol::socket> connection(ex);
    connection.adopt(accepted->release());
    unsigned char byte = 0;
    boost::system::error_code ec;
    const std::size_t n =
        co_await connection.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
    connection.close();
    co_return n == 1 && byte == painted_byte;
}

void log_session_tail(const blocking::Joined<Result<std::string>>& read, const std::string& path, std::uint32_t vt) {
    if (read.index() == 1) {
        slog::warn(Target::Server, "server: could not read {}: {}", path, std::get<1>(read));
        return;
    }
    const auto& tail = std::get<0>(read);
    if (!tail) {
        slog::warn(Target::Server, "server: could not read {}: {}", path, tail.error().text);
        return;
    }
    for (const auto& line : last_lines(utf8_lossy(*tail), log_tail_lines))
        slog::error(Target::Server, "session vt{}: {}", vt, line);
}

}  // namespace

std::string ready_socket_path(const std::string& run_dir, std::uint32_t vt) {
    const std::string name = "session-ready-vt" + std::to_string(vt) + ".sock";
    std::string dir = run_dir;
    if (dir.empty() || dir.front() != '/') {
        const std::string cwd = working_directory();
        if (!cwd.empty()) {
            std::string rel = dir;
            while (rel.starts_with("./")) rel.erase(0, 2);
            if (rel == ".") rel.clear();
            dir = cwd;
            if (!rel.empty()) {
                if (dir.back() != '/') dir += '/';
                dir += rel;
            }
        }
    }
    if (dir.empty()) return name;
    if (dir.back() != '/') dir += '/';
    return dir + name;
}

std::vector<std::string> last_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    const std::size_t skip = lines.size() > count ? lines.size() - count : 0;
    return {lines.begin() + static_cast<std::ptrdiff_t>(skip), lines.end()};
}

Result<std::string> read_tail(const std::string& path, std::size_t limit) {
    // Only regular files are read: a FIFO or a device put at the path could
    // block the pool thread forever, in the open as much as in the read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::unexpected(os_error(errno));
    struct stat st{};
    if (::fstat(fd.get(), &st) < 0) return std::unexpected(os_error(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL));
    const auto size = static_cast<std::size_t>(st.st_size);
    const off_t start = size > limit ? static_cast<off_t>(size - limit) : 0;

    bool mid_line = false;
    if (start > 0) {
        char before = '\n';
        if (::pread(fd.get(), &before, 1, start - 1) == 1) mid_line = before != '\n';
    }
    std::string data(limit, '\0');
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::pread(fd.get(), data.data() + got, limit - got, start + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    data.resize(got);
    if (mid_line) {
        const auto lf = data.find('\n');
        if (lf != std::string::npos) data.erase(0, lf + 1);
    }
    return data;
}

Result<UnixListener> bind_ready_socket(const std::string& socket_path, std::uint32_t vt, std::uint32_t uid,
                                      std::uint32_t gid) {
    // From here on the VT belongs to this session, also when the rest fails.
    const std::uint64_t generation = ownership().claim_vt(vt);
    ::unlink(socket_path.c_str());
    auto listener = bind_listener(socket_path);
    if (!listener) return std::unexpected(listener.error());
    struct stat st{};
    if (::lstat(socket_path.c_str(), &st) < 0) return std::unexpected(os_error(errno));
    if (auto mode = set_mode(socket_path, 0600); !mode) return std::unexpected(mode.error());
    if (::chown(socket_path.c_str(), uid, gid) < 0) return std::unexpected(os_error(errno));
    ownership().bound(listener->fd.get(), Binding{st.st_dev, st.st_ino, vt, generation});
    return listener;
}

asio::awaitable<void> watch_painting(UnixListener listener, std::string socket_path, pid_t pid,
                                     std::uint32_t vt) {
    auto ex = co_await asio::this_coro::executor;
    const std::optional<Binding> binding = ownership().take(listener.fd.get());

    socket_registry::Owned<asio::local::stream_protocol::acceptor> acceptor(ex);
    acceptor.adopt(listener.fd.release());

    const bool painted = co_await wait_for_paint(acceptor, socket_path);
    acceptor.close();
    remove_if_ours(socket_path, binding);

    if (painted) {
        slog::info(Target::Server, "server: session (pid {}) is painting on VT {}", pid, vt);
        co_return;
    }
    slog::error(Target::Server,
                "server: session (pid {}) never painted on VT {} within {} s \u2014 restoring KD_TEXT so the console "
                "stays reachable",
                pid, vt, paint_limit.count());

    const std::string log_path = session_log_path(vt);
    // g++ 12 destroys a temporary that lives across a suspension twice:
    // the job is a named local.
    auto read_job = [log_path] { return read_tail(log_path, log_tail_bytes); };
    auto tail = co_await blocking::run(std::move(read_job));
    // The VT's log is made afresh by every launch on it, and a newer
    // session claims the VT before its launch: checked after the read, a VT
    // still ours means the text read was this session's, while a VT taken
    // since means it may be the next user's, which is never shown as ours.
    if (binding && !ownership().is_latest(*binding)) {
        slog::info(Target::Server,
                   "server: tty{} and its log belong to a newer session now, leaving both alone", vt);
        co_return;
    }
    log_session_tail(tail, log_path, vt);

    if (::kill(pid, 0) == 0) {
        slog::warn(Target::Server,
                   "server: pid {} is still alive, leaving tty{} in KD_GRAPHICS \u2014 it may still be starting up",
                   pid, vt);
        co_return;
    }
    auto reset = co_await blocking::run([vt] { return vt_reset_text(vt); });
    if (reset.index() == 1)
        slog::warn(Target::Server, "server: reset tty task join: {}", std::get<1>(reset));
    else if (const auto& status = std::get<0>(reset); !status)
        slog::warn(Target::Server, "server: reset tty{}: {}", vt, status.error().text);
    else
        slog::warn(Target::Server, "server: tty{} back to KD_TEXT", vt);
}
