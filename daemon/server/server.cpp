#include "server/server.hpp"

#include "base/descriptor_limit.hpp"
#include "server/greeter.hpp"
#include "base/log.hpp"
#include "logind.hpp"
#include "process.hpp"
#include "server/connection.hpp"
#include "server/autologin.hpp"
#include "server/foreground.hpp"
#include "server/runtime_record.hpp"
#include "server/spawn.hpp"
#include "server/state.hpp"
#include "server/takeover.hpp"
#include "base/socket_registry.hpp"
#include "base/system_libs.hpp"
#include "base/unix_socket.hpp"
#include "vt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <exception>
#include <functional>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using slog::Target;

namespace {

constexpr auto plymouth_limit = 5s;
constexpr auto accept_backoff = 100ms;

std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// mkdir -p, each new directory with mode 0777 before the umask.
Status create_directories(const std::string& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(os_error(EEXIST));
    }
    const auto parent = parent_dir(dir);
    if (parent != dir && parent != "." && parent != "/") {
        auto made = create_directories(parent);
        if (!made) return made;
    }
    if (::mkdir(dir.c_str(), 0777) < 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    return {};
}

bool path_exists(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
}

// A descriptor shortage cannot be solved by accepting again at once.
bool is_shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

void set_socket_group(const std::string& socket_path, const std::string& user) {
    if (user.find('\0') != std::string::npos || socket_path.find('\0') != std::string::npos) return;
    std::vector<char> buf(4096);
    passwd pw{};
    passwd* found = nullptr;
    while (getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (!found) {
        slog::warn(Target::Server, "server: greeter user '{}' not found in passwd; socket left as-is", user);
        return;
    }
    if (::chown(socket_path.c_str(), static_cast<uid_t>(-1), pw.pw_gid) < 0)
        slog::warn(Target::Server, "server: chown socket group failed: {}", os_error_text(errno));
}

bool autologin_armed(const AutologinConfig& autologin) {
    if (!autologin.enabled || autologin.username.empty()) return false;
    if (autologin.condition_paths.empty()) return true;
    for (const auto& path : autologin.condition_paths)
        if (path_exists(path)) return true;
    return false;
}

// Returns whether plymouth was there to be asked.
asio::awaitable<bool> quit_plymouth() {
    auto child = spawn_program("plymouth", {"quit", "--retain-splash"});
    if (!child) {
        slog::info(Target::Server, "server: plymouth not running ({})", child.error().text);
        co_return false;
    }
    auto outcome = co_await wait_child_for(std::move(*child), plymouth_limit);
    if (!outcome) {
        slog::info(Target::Server, "server: plymouth not running ({})", outcome.error().text);
        co_return false;
    }
    if (*outcome == WaitOutcome::TimedOut)
        slog::warn(Target::Server, "server: plymouth quit did not return in {}s, continuing", plymouth_limit.count());
    else
        slog::info(Target::Server, "server: plymouth quit --retain-splash");
    co_return true;
}

// The splash was kept for a handover that will not happen: put the VT in
// front back into text mode so a failed start never leaves it frozen.
void release_kept_splash() {
    auto active = vt_active();
    if (active) (void)vt_reset_text(*active);
}

// Errors of accept4 that no later call escapes: the listener itself is
// broken. Every other error is about one connection or a passing shortage.
bool listener_broken(int err) {
    return err == EBADF || err == EFAULT || err == EINVAL || err == ENOTSOCK || err == EOPNOTSUPP;
}

// The descriptor of the next connection, or the errno of a failed accept.
asio::awaitable<std::expected<int, int>> accept_fd(asio::local::stream_protocol::acceptor& acceptor) {
    for (;;) {
        const int fd = socket_registry::accept(acceptor.native_handle());
        if (fd >= 0) co_return fd;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) co_return std::unexpected(errno);
        boost::system::error_code ec;
        co_await acceptor.async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);  // SIGTERM won
        if (ec) co_return std::unexpected(ec.value());
    }
}

// The connection, on a strand of its own and watched by the event loop. If
// the loop cannot watch it (epoll_ctl fails with ENOSPC once
// fs.epoll.max_user_watches is used up, or ENOMEM), it is closed.
Result<Connection> take_connection(int fd, const asio::any_io_executor& loop) {
    Connection conn{socket_registry::Owned<Stream>(asio::make_strand(loop))};
    try {
        conn.socket.adopt(fd);
    } catch (const boost::system::system_error& e) {
        return fail("epoll_ctl: " + os_error_text(e.code().value()));
    }
    return conn;
}

// A connection that has sent nothing yet holds only its socket and one
// small wait operation; the coroutines that serve it, about 2 KiB of frames,
// start once there is something to read (or the peer has gone).
void serve_when_readable(Connection conn, std::shared_ptr<const Shared> shared) {
    auto owned = std::make_unique<Connection>(std::move(conn));
    Stream& socket = owned->socket;
    socket.async_wait(asio::socket_base::wait_read,
                      [owned = std::move(owned), shared = std::move(shared)](boost::system::error_code ec) mutable {
                          if (ec == asio::error::operation_aborted) return;  // the daemon is stopping
                          auto ex = owned->socket.get_executor();
                          asio::co_spawn(ex, connection_task(std::move(*owned), std::move(shared)),
                                         log_failure("connection task"));
                      });
}

// Returns only when the listener is broken: the daemon then ends with an
// error, and the service manager starts it again, rather than keep a socket
// nobody answers. A failure that concerns one connection, or a shortage,
// is logged and the loop goes on; a shortage would persist for a while, so
// the loop pauses after it and the log stays at a bounded rate.
asio::awaitable<Status> accept_loop(asio::local::stream_protocol::acceptor& acceptor,
                                    std::shared_ptr<const Shared> shared, asio::any_io_executor loop) {
    auto ex = co_await asio::this_coro::executor;
    const auto pause = [&ex]() -> asio::awaitable<void> {
        asio::steady_timer timer(ex, accept_backoff);
        co_await timer.async_wait(asio::use_awaitable);
    };
    for (;;) {
        auto fd = co_await accept_fd(acceptor);
        if (!fd) {
            const int err = fd.error();
            if (listener_broken(err)) co_return fail("accept: " + os_error_text(err));
            slog::error(Target::Server, "server: accept failed: {}", os_error_text(err));
            if (is_shortage(err)) co_await pause();
            continue;
        }
        auto conn = take_connection(*fd, loop);
        if (!conn) {
            slog::error(Target::Server, "server: accept failed: {}", conn.error().text);
            co_await pause();
            continue;
        }
        slog::info(Target::Server, "server: accepted connection");
        serve_when_readable(std::move(*conn), shared);
        // A flood of waiting connections never suspends accept4: one turn
        // through the queue per connection keeps SIGTERM's chance fair.
        co_await asio::post(ex, asio::use_awaitable);
    }
}

asio::awaitable<void> sigterm(asio::signal_set& signals) {
    co_await signals.async_wait(asio::use_awaitable);
}

// Every task runs on a strand of its own over the loop's threads: the halves
// of a race (`a || b`) and the tasks a task starts then never run at once,
// while separate connections and tasks still use every worker.
asio::awaitable<Status> serve(std::string socket_path, Config config, asio::any_io_executor loop,
                              std::function<void()> start_workers) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;

    const std::string run_dir = parent_dir(socket_path);
    if (auto made = create_directories(run_dir); !made) co_return std::unexpected(made.error());
    if (auto mode = set_mode(run_dir, 0711); !mode) co_return std::unexpected(mode.error());
    // A leftover socket from an earlier run; a dangling link is left alone
    // and makes the bind fail.
    if (path_exists(socket_path)) ::unlink(socket_path.c_str());
    auto listener = bind_listener(socket_path);
    if (!listener) co_return std::unexpected(listener.error());
    if (auto mode = set_mode(socket_path, 0660); !mode) co_return std::unexpected(mode.error());
    set_socket_group(socket_path, config.greeter.user);
    slog::info(Target::Server, "server: listening on {}", socket_path);
    start_workers();
    if (auto loaded = load_system_libraries(); !loaded) co_return std::unexpected(loaded.error());

    const std::string record_path = runtime_record_path(run_dir);
    auto record = std::make_shared<RuntimeRecord>(record_path);
    auto session = std::make_shared<SessionSlot>(record);
    auto greeter_wake = std::make_shared<WakeSignal>(ex);
    bool armed = autologin_armed(config.autologin);
    if (armed) slog::info(Target::Server, "server: autologin armed for {}", config.autologin.username);

    const bool splash_kept = co_await quit_plymouth();

    auto logind = co_await LogindClient::connect(ex, "seat0");
    if (!logind) {
        if (splash_kept) release_kept_splash();
        co_return std::unexpected(logind.error().prefixed("logind unavailable, refusing to drive VTs blind: "));
    }
    auto shared = std::make_shared<const Shared>(Shared{std::move(config), run_dir, session, greeter_wake,
                                                        std::make_shared<LogindClient>(std::move(*logind))});

    // Subscribed before any task can fork: Asio's signal pipe is made
    // close-on-exec in a second step, and no keeper may inherit it.
    asio::signal_set signals(ex);
    boost::system::error_code ec;
    signals.add(SIGTERM, ec);
    if (ec) co_return fail(os_error_text(ec.value()));

    // Autologin is for a machine's start, not for a daemon started again
    // after a crash or a restart: a person who logged out and left is not
    // logged in again without a password.
    const EarlierInstance earlier = co_await take_over_earlier_instance(record_path, *record, shared);
    if (armed && earlier.still_running) {
        slog::info(Target::Server, "server: autologin skipped: an earlier instance's greeter or session was still running");
        armed = false;
    } else if (armed && earlier.autologin_ran) {
        slog::info(Target::Server, "server: autologin skipped: it has already run in this boot");
        armed = false;
    }

    asio::co_spawn(asio::make_strand(loop), watch_foreground(session), log_failure("foreground watcher"));
    asio::co_spawn(asio::make_strand(loop),
                   greeter_supervisor(shared->config.greeter, session, greeter_wake, shared->logind, armed, record),
                   log_failure("greeter supervisor"));
    if (armed) asio::co_spawn(asio::make_strand(loop), run_autologin(shared), log_failure("autologin"));

    socket_registry::Owned<asio::local::stream_protocol::acceptor> acceptor(ex);
    acceptor.adopt(listener->fd.release());
    auto ended = co_await (accept_loop(acceptor, shared, loop) || sigterm(signals));
    if (ended.index() == 0) co_return std::get<0>(std::move(ended));

    slog::info(Target::Server, "server: SIGTERM, releasing {}", socket_path);
    ::unlink(socket_path.c_str());
    co_return Status{};
}

}  // namespace

Status run_server(std::string socket_path, Config config) {
    descriptor_limit::raise();
    socket_registry::init();

    // One worker per CPU runs the context. The hint of one thread keeps the
    // work a handler posts on the thread that posted it instead of waking
    // another worker for it: an idle tick of the foreground poll is then one
    // wake-up, not two (the reactor passing between the workers). Work from
    // the blocking pool still wakes whichever worker is idle.
    //
    // The context is never destroyed: the process ends with _exit right
    // after this returns, and until then a job on the blocking pool (a PAM
    // dialogue cut short by SIGTERM) may still send on a channel bound to
    // it. Destroying it would free what such a send touches; a context that
    // is only stopped takes the send and never runs it.
    asio::io_context& io = *new asio::io_context(1);
    Status result = fail("server ended without a result");
    // The other workers join once the socket listens: nothing before it
    // needs them, and a greeter waiting to connect should not wait for them.
    const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::thread> threads;
    auto start_workers = [&io, &threads, workers] {
        for (unsigned i = 1; i < workers; ++i) threads.emplace_back([&io] { io.run(); });
    };
    asio::co_spawn(asio::make_strand(io),
                   serve(std::move(socket_path), std::move(config), io.get_executor(), start_workers),
                   [&](std::exception_ptr e, Status status) {
                       if (e) {
                           try {
                               std::rethrow_exception(e);
                           } catch (const std::exception& ex) {
                               result = fail(ex.what());
                           }
                       } else {
                           result = std::move(status);
                       }
                       io.stop();
                   });
    io.run();
    // The other workers stop with the context; sessions and the greeter
    // started by the daemon keep running.
    for (auto& t : threads) t.join();
    return result;
}
