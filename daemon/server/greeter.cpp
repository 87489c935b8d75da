// The greeter supervisor: one long-lived task of the server.
//
// A failed start is retried every 5 s, and a greeter that exits is started
// again 500 ms later: a login screen that gave up would leave the machine
// without a usable console. A greeter that keeps failing (3 times within a
// minute: a broken GPU stack, a missing font, a bad theme) would be just as
// dead a screen, restarted in a loop, so it gives way to the fallback
// greeter, which is told why; the configured greeter is tried again after
// the next session, or at the next start of the daemon. The VT handover
// runs only until a greeter has run and exited once; later starts find the
// display already on the greeter VT, because the session monitor switches
// back before it frees the slot.
#include "server/greeter.hpp"

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "logind.hpp"
#include "pam_session.hpp"
#include "process.hpp"
#include "server/painting.hpp"
#include "session.hpp"
#include "vt.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <csignal>
#include <deque>
#include <sys/wait.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto handover_budget = 15s;
constexpr auto attempt_limit = 2s;
constexpr auto retry_delay = 5s;
constexpr auto respawn_delay = 500ms;
// Failures of the configured greeter that bring the fallback greeter: so
// many within the window. A greeter that runs longer than the window was
// working, and its end starts the count afresh.
constexpr std::size_t fallback_failures = 3;
constexpr auto failure_window = 60s;
constexpr std::size_t log_tail_bytes = 64 * 1024;
constexpr std::size_t log_tail_lines = 20;

constexpr const char* greeter_pam_service = "sentrel-greeter";

asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Brings the greeter VT to the front. The greeter keeps running whatever
// happens here; a VT that stays behind is reset after every unconfirmed
// attempt, since a program that left it in graphics or process-controlled
// mode is what usually holds a switch back.
asio::awaitable<void> hand_over_greeter_vt(const LogindClient& logind, std::uint32_t vt) {
    const auto deadline = std::chrono::steady_clock::now() + handover_budget;
    for (;;) {
        auto now = std::chrono::steady_clock::now();
        auto remaining = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                        : std::chrono::milliseconds(0);
        if (remaining <= 0ms) {
            slog::error(slog::Target::Greeter, "greeter: seat never reported VT {} active within {} s", vt,
                        std::chrono::duration_cast<std::chrono::seconds>(handover_budget).count());
            co_return;
        }
        auto limit = std::min<std::chrono::milliseconds>(remaining, attempt_limit);
        auto switched = co_await logind.switch_to(vt, limit);
        if (!switched) {
            slog::error(slog::Target::Greeter, "greeter: switch to VT {}: {}", vt, switched.error().text);
            co_return;
        }
        if (*switched) {
            slog::info(slog::Target::Greeter, "greeter: VT {} active", vt);
            co_return;
        }
        auto active = vt_active();
        if (!active) continue;
        if (*active == vt) {
            slog::info(slog::Target::Greeter, "greeter: VT {} active", vt);
            co_return;
        }
        std::uint32_t holder = *active;
        slog::warn(slog::Target::Greeter, "greeter: VT {} not active after {} s, resetting VT {} and retrying", vt,
                   std::chrono::duration_cast<std::chrono::seconds>(attempt_limit).count(), holder);
        auto reset = co_await blocking::run([holder] { return vt_reset_text(holder); });
        (void)reset;
    }
}

// After a session the monitor leaves the greeter VT in graphics mode, in
// front, for the next greeter to draw on. When no greeter comes (its start
// failed, or it died before drawing) that is a black screen that ignores
// Ctrl+Alt+F keys; text mode shows the console instead.
asio::awaitable<void> reset_greeter_vt(std::uint32_t vt) {
    auto reset = co_await blocking::run([vt] { return vt_reset_text(vt); });
    if (reset.index() == 1)
        slog::warn(slog::Target::Greeter, "greeter: reset tty task join: {}", std::get<1>(reset));
    else if (const auto& status = std::get<0>(reset); !status)
        slog::warn(slog::Target::Greeter, "greeter: reset tty{}: {}", vt, status.error().text);
    else
        slog::info(slog::Target::Greeter, "greeter: tty{} back to KD_TEXT", vt);
}

struct GreeterEnd {
    std::int32_t status = 0;  // the keeper's raw wait status
    bool ended_for_session = false;
};

// Who asks a running fallback greeter to give way to the configured one.
struct SessionWatch {
    SessionSlot& session;
    WakeSignal& greeter_wake;
};

asio::awaitable<void> exited(asio::posix::stream_descriptor& pidfd) {
    boost::system::error_code ec;
    co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
}

// A fallback greeter that stays across sessions (the console greeter does)
// would keep the configured greeter away until the daemon restarts: once a
// session has ended and the slot is idle, it is asked to end (its keeper
// forwards SIGTERM to it). Returns whether that happened; otherwise the
// greeter ended by itself.
asio::awaitable<bool> until_exit_or_session_end(pid_t pid, SessionWatch watch) {
    using namespace asio::experimental::awaitable_operators;
    auto opened = open_pidfd(pid);
    if (!opened) co_return false;
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pidfd(ex, opened->release());
    const std::uint64_t ended_before = watch.session.sessions_ended();
    for (;;) {
        auto first = co_await (exited(pidfd) || watch.greeter_wake.wait());
        if (first.index() == 0) co_return false;
        if (watch.session.sessions_ended() == ended_before || !watch.session.read().idle()) continue;
        ::kill(pid, SIGTERM);
        co_await exited(pidfd);
        co_return true;
    }
}

// One pass: start the greeter, hand the VT over on a first start, and wait
// for the greeter to exit.
asio::awaitable<Result<GreeterEnd>> run_greeter_once(GreeterConfig greeter, const LogindClient& logind,
                                                     bool first_start, RuntimeRecord& record,
                                                     std::optional<SessionWatch> watch) {
    auto user = lookup_user(greeter.user);
    if (!user) co_return std::unexpected(user.error());
    std::string tty = vt_device(greeter.vt);

    auto ex = co_await asio::this_coro::executor;
    auto fork_job = blocking::spawn(ex, [greeter, user = *user, tty]() -> Result<pid_t> {
        auto transaction = PamTransaction::start(greeter_pam_service, user.name, std::make_unique<SilentConversation>());
        if (!transaction) return std::unexpected(transaction.error());
        if (auto set = transaction->set_tty(tty); !set) return std::unexpected(set.error());
        return launch_session(std::move(*transaction), user, greeter.vt, greeter.command, {}, greeter.environment);
    });
    auto forked = co_await fork_job.join();
    if (forked.index() == 1) co_return fail("greeter fork task join: " + std::get<1>(forked));
    auto& launched = std::get<0>(forked);
    if (!launched) co_return std::unexpected(launched.error());
    pid_t pid = *launched;
    slog::info(slog::Target::Greeter, "greeter: forked pid {} on VT {}", pid, greeter.vt);
    record.set_greeter(pid);

    if (first_start) co_await hand_over_greeter_vt(logind, greeter.vt);

    GreeterEnd end;
    if (watch) end.ended_for_session = co_await until_exit_or_session_end(pid, *watch);
    auto wait_job = blocking::spawn(ex, [pid] { return wait_session(pid); });
    auto waited = co_await wait_job.join();
    if (waited.index() == 1) co_return fail("greeter wait task join: " + std::get<1>(waited));
    record.clear_greeter();
    slog::info(slog::Target::Greeter, "greeter: exited");
    end.status = std::get<0>(waited);
    co_return end;
}

std::string describe_status(std::int32_t status) {
    if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
    return fmt::format("raw wait status {}", status);
}

// The configured greeter's recent failures, and whether they are enough to
// give way to the fallback greeter.
class FailureCount {
public:
    // Returns true when this failure makes `fallback_failures` within the
    // window.
    bool failed(std::string what) {
        const auto now = std::chrono::steady_clock::now();
        last_ = std::move(what);
        times_.push_back(now);
        while (!times_.empty() && now - times_.front() > failure_window) times_.pop_front();
        return times_.size() >= fallback_failures;
    }
    void reset() { times_.clear(); }
    [[nodiscard]] const std::string& last() const { return last_; }

private:
    std::deque<std::chrono::steady_clock::time_point> times_;
    std::string last_;
};

// What the failing greeter wrote is in the VT's log, which the next start
// on that VT replaces: its tail goes to the daemon's log first.
asio::awaitable<void> log_greeter_tail(std::uint32_t vt) {
    const std::string path = session_log_path(vt);
    auto read_job = [path] { return read_tail(path, log_tail_bytes); };
    auto tail = co_await blocking::run(std::move(read_job));
    if (tail.index() == 1 || !std::get<0>(tail)) co_return;
    for (const auto& line : last_lines(utf8_lossy(*std::get<0>(tail)), log_tail_lines))
        if (!line.empty()) slog::warn(slog::Target::Greeter, "greeter vt{}: {}", vt, line);
}

// Switches to the fallback greeter when the configured one has failed often
// enough; returns whether the next start is the fallback.
asio::awaitable<bool> maybe_fall_back(const GreeterConfig& greeter, FailureCount& failures, std::string what) {
    if (greeter.fallback_command.empty() || !failures.failed(std::move(what))) co_return false;
    slog::warn(slog::Target::Greeter,
               "greeter: {} failed {} times within {} s (last: {}), starting the fallback greeter {}",
               greeter.command, fallback_failures, failure_window.count(), failures.last(), greeter.fallback_command);
    co_await log_greeter_tail(greeter.vt);
    co_return true;
}

// The greeter that runs instead, with the reason it is there in
// SENTREL_FALLBACK_REASON for it to show.
GreeterConfig fallback_greeter(const GreeterConfig& greeter, const std::string& last_failure) {
    GreeterConfig fallback = greeter;
    fallback.command = greeter.fallback_command;
    fallback.environment.emplace_back(
        "SENTREL_FALLBACK_REASON",
        fmt::format("The graphical login screen ({}) failed: {}. Its log: journalctl -u sentrel-daemon",
                    greeter.command, last_failure));
    return fallback;
}

}  // namespace

asio::awaitable<void> greeter_supervisor(GreeterConfig greeter, std::shared_ptr<SessionSlot> session,
                                         std::shared_ptr<WakeSignal> greeter_wake,
                                         std::shared_ptr<LogindClient> logind, bool autologin_armed,
                                         std::shared_ptr<RuntimeRecord> record) {
    if (session->read().active()) {
        // A session adopted from an earlier instance of the daemon holds
        // the display (and autologin, finding the slot busy, skips): the
        // greeter comes after that session ends.
        while (!session->read().idle()) co_await greeter_wake->wait();
    } else if (autologin_armed) {
        // The autologin session owns the display first; the greeter comes
        // after its first end_session, once no login is in progress.
        do {
            co_await greeter_wake->wait();
        } while (!session->read().idle());
    }

    bool first_start = true;
    bool falling_back = false;
    FailureCount failures;
    for (;;) {
        const GreeterConfig current = falling_back ? fallback_greeter(greeter, failures.last()) : greeter;
        const auto started = std::chrono::steady_clock::now();
        std::optional<SessionWatch> watch;
        if (falling_back) watch.emplace(SessionWatch{*session, *greeter_wake});
        auto ran = co_await run_greeter_once(current, *logind, first_start, *record, watch);
        if (!ran) {
            slog::error(slog::Target::Greeter, "greeter: spawn failed: {}, retrying in {}s", ran.error().text,
                        std::chrono::duration_cast<std::chrono::seconds>(retry_delay).count());
            co_await reset_greeter_vt(greeter.vt);
            if (!falling_back) {
                falling_back = co_await maybe_fall_back(greeter, failures, ran.error().text);
                if (falling_back) continue;
            }
            co_await sleep_for(retry_delay);
            continue;
        }
        // A greeter that ends for a login ends while the slot is busy; one
        // that ends while it is idle crashed or never drew.
        const bool ended_on_its_own = session->read().idle() && !ran->ended_for_session;
        while (!session->read().idle()) {
            slog::info(slog::Target::Greeter,
                       "greeter: user session active, deferring respawn until the daemon switches back to the "
                       "greeter VT");
            co_await greeter_wake->wait();
        }
        if (ended_on_its_own) {
            co_await reset_greeter_vt(greeter.vt);
            if (std::chrono::steady_clock::now() - started > failure_window) failures.reset();
            if (!falling_back)
                falling_back = co_await maybe_fall_back(greeter, failures, describe_status(ran->status));
        } else {
            failures.reset();
            if (falling_back)
                slog::info(slog::Target::Greeter, "greeter: a session has ended, trying {} again", greeter.command);
            falling_back = false;
        }
        slog::info(slog::Target::Greeter, "greeter: respawning");
        co_await sleep_for(respawn_delay);
        first_start = false;
    }
}
