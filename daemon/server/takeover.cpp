/*
 * Reads the previous daemon's runtime record at startup and carries its autologin flag forward. A
 * recorded greeter whose pidfd still opens is stopped: SIGTERM first, then SIGKILL to its keeper's
 * child process groups after a timeout. Its entry is then cleared. A still-live recorded session
 * marks the slot Active and gets a detached monitor.
 */
#include "server/takeover.hpp"

#include "base/log.hpp"
#include "server/monitor.hpp"
#include "server/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using slog::Target;

namespace {

// The greeter's keeper forwards SIGTERM to the greeter's process group and
// closes its PAM session once the greeter is gone; a greeter that ignores
// SIGTERM gets SIGKILL, and its keeper then ends as usual.
constexpr auto greeter_stop_limit = 5s;

// Signalling through the pidfd reaches only the recorded process, even if its pid number has since
// been reused.
bool send_signal(int pidfd, int sig) { return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0; }

// The keeper's children: its payload, the leader of the greeter's process
// group. While the keeper runs it has not reaped them, so their pids are
// still theirs.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    const std::string path = fmt::format("/proc/{}/task/{}/children", pid, pid);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return out;
    char buf[256];
    const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) return out;
    buf[n] = '\0';
    char* at = buf;
    while (*at) {
        char* end = nullptr;
        const long child = std::strtol(at, &end, 10);
        if (end == at) break;
        // Skipping 0 and 1 keeps kill(-child) below from hitting this process's own group
        // (kill(0)) or every process (kill(-1)).
        if (child > 1) out.push_back(static_cast<pid_t>(child));
        at = end;
    }
    return out;
}

asio::awaitable<void> exited(asio::posix::stream_descriptor& fd) {
    boost::system::error_code ec;
    // A pidfd turns readable when its process exits; the error is dropped, so a failed wait also
    // ends as an exit.
    co_await fd.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
}

// Two greeters on one VT would both read its keyboard.
asio::awaitable<void> end_earlier_greeter(UniqueFd pidfd, pid_t pid) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    slog::info(Target::Server, "server: ending the greeter (pid {}) of an earlier instance", pid);
    if (!send_signal(pidfd.get(), SIGTERM)) {
        slog::warn(Target::Server, "server: SIGTERM to greeter pid {}: {}", pid, os_error_text(errno));
        co_return;
    }
    // The descriptor takes over the pidfd and closes it when this coroutine returns.
    asio::posix::stream_descriptor fd(ex, pidfd.release());
    asio::steady_timer limit(ex, greeter_stop_limit);
    // Both waits run and the loser is cancelled; index 0 means the keeper exited within
    // greeter_stop_limit (5 s).
    auto first = co_await (exited(fd) || limit.async_wait(asio::use_awaitable));
    if (first.index() == 0) co_return;
    slog::warn(Target::Server, "server: greeter pid {} still runs after {} s, sending SIGKILL", pid,
               std::chrono::duration_cast<std::chrono::seconds>(greeter_stop_limit).count());
    // Each child leads a process group, so kill(-child) kills the whole group; the keeper is not
    // signalled and ends on its own.
    for (const pid_t child : children_of(pid)) ::kill(-child, SIGKILL);
    limit.expires_after(greeter_stop_limit);
    co_await (exited(fd) || limit.async_wait(asio::use_awaitable));
}

}  // namespace

asio::awaitable<EarlierInstance> take_over_earlier_instance(const std::string& record_path, RuntimeRecord& record,
                                                            std::shared_ptr<const Shared> shared) {
    const RecordContents earlier = read_runtime_record(record_path);
    EarlierInstance found{false, earlier.autologin_ran};
    // Carried into the new record, so a restart in the same boot keeps knowing autologin already
    // ran.
    if (earlier.autologin_ran) record.set_autologin_ran();
    if (earlier.greeter) {
        if (auto pidfd = open_recorded(*earlier.greeter)) {
            found.still_running = true;
            co_await end_earlier_greeter(std::move(*pidfd), earlier.greeter->pid);
        }
    }
    record.clear_greeter();
    if (!earlier.session) co_return found;
    auto pidfd = open_recorded(*earlier.session);
    if (!pidfd) co_return found;
    found.still_running = true;

    const pid_t pid = earlier.session->pid;
    const std::uint32_t vt = earlier.session_vt;
    // Set Active before the monitor starts, so no login can claim the slot meanwhile; this also
    // writes the session into the new record.
    shared->session->set_active(pid, vt);
    slog::info(Target::Server, "server: adopted session pid {} on VT {} of an earlier instance", pid, vt);
    auto ex = co_await asio::this_coro::executor;
    // Detached: the monitor outlives this coroutine, and log_failure logs any exception escaping
    // it.
    asio::co_spawn(ex,
                   monitor_adopted_session(shared->session, shared->greeter_wake, shared->logind, std::move(*pidfd),
                                           pid, vt, shared->config.greeter.vt),
                   log_failure("session monitor"));
    co_return found;
}
