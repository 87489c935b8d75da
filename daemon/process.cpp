/*
 * Starts helper programs with posix_spawnp and waits for them through pidfds on the asio event
 * loop, not through a SIGCHLD handler. spawn_program returns a Child holding both the pid and a
 * pidfd. wait_child_for races the pidfd turning readable against a timer: on exit it reaps at
 * once, and on timeout it hands the Child to reap_in_background. ends_within runs the same race
 * but leaves reaping to its caller. reap is only called once exit is known, or on a pool thread,
 * where blocking is allowed.
 */
#include "process.hpp"

#include "base/blocking.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace asio = boost::asio;

namespace {

void reap(pid_t pid) {
    int status = 0;
    // Retries only when a signal interrupts the wait; any other failure ends the loop and is
    // ignored.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<Child> spawn_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The daemon ignores SIGPIPE; its children must not inherit that.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // Without these flags the default dispositions and the mask set above would not be applied.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) return std::unexpected(os_error(rc));

    auto pidfd = open_pidfd(pid);
    if (!pidfd) {
        // Without a pidfd the child can only be waited for blocking.
        blocking::post([pid] { reap(pid); });
        return std::unexpected(std::move(pidfd.error()));
    }
    return Child{pid, std::move(*pidfd)};
}

Result<UniqueFd> open_pidfd(pid_t pid) {
    // A pidfd is always close-on-exec.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::unexpected(os_error(errno));
    return UniqueFd(fd);
}

namespace {

// Resolves once the child has exited (its pidfd turns readable).
asio::awaitable<void> exited(asio::posix::stream_descriptor& fd) {
    boost::system::error_code ec;
    // The error is captured rather than thrown, so a cancellation (the timer won) or a failed wait
    // still ends this coroutine normally.
    co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<Result<WaitOutcome>> wait_child_for(Child child, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor fd(ex, child.pidfd.release());
    asio::steady_timer timer(ex, limit);
    // The first operation to finish wins and the other is cancelled; index 0 means the pidfd
    // reported the exit first.
    auto which = co_await (exited(fd) || timer.async_wait(asio::use_awaitable));
    if (which.index() == 0) {
        reap(child.pid);
        co_return WaitOutcome::Exited;
    }
    // Releasing the descriptor from the asio object keeps the pidfd open, so the background reaper
    // can go on waiting on it.
    reap_in_background(ex, Child{child.pid, UniqueFd(fd.release())});
    co_return WaitOutcome::TimedOut;
}

asio::awaitable<bool> ends_within(UniqueFd pidfd, std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor fd(ex, pidfd.release());
    asio::steady_timer timer(ex, limit);
    auto which = co_await (exited(fd) || timer.async_wait(asio::use_awaitable));
    co_return which.index() == 0;
}

void reap_in_background(const asio::any_io_executor& ex, Child child) {
    asio::co_spawn(
        ex,
        [](Child c) -> asio::awaitable<void> {
            auto exec = co_await asio::this_coro::executor;
            asio::posix::stream_descriptor fd(exec, c.pidfd.release());
            co_await exited(fd);
            reap(c.pid);
        }(std::move(child)),
        asio::detached);
}
