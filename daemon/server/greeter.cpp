// The greeter supervisor: one long-lived task of the server.
//
// A failed start is retried every 5 s forever, and a greeter that exits is
// started again 500 ms later forever: a login screen that gave up would
// leave the machine without a usable console. The VT handover runs only
// until a greeter has run and exited once; later starts find the display
// already on the greeter VT, because the session monitor switches back
// before it frees the slot.
#include "server/greeter.hpp"

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "logind.hpp"
#include "pam_session.hpp"
#include "session.hpp"
#include "vt.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto handover_budget = 15s;
constexpr auto attempt_limit = 2s;
constexpr auto retry_delay = 5s;
constexpr auto respawn_delay = 500ms;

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

// One pass: start the greeter, hand the VT over on a first start, and wait
// for the greeter to exit.
asio::awaitable<Status> run_greeter_once(GreeterConfig greeter, const LogindClient& logind, bool first_start,
                                         RuntimeRecord& record) {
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

    auto wait_job = blocking::spawn(ex, [pid] { return wait_session(pid); });
    auto waited = co_await wait_job.join();
    if (waited.index() == 1) co_return fail("greeter wait task join: " + std::get<1>(waited));
    record.clear_greeter();
    slog::info(slog::Target::Greeter, "greeter: exited");
    co_return Status{};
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
    for (;;) {
        auto ran = co_await run_greeter_once(greeter, *logind, first_start, *record);
        if (!ran) {
            slog::error(slog::Target::Greeter, "greeter: spawn failed: {}, retrying in {}s", ran.error().text,
                        std::chrono::duration_cast<std::chrono::seconds>(retry_delay).count());
            co_await reset_greeter_vt(greeter.vt);
            co_await sleep_for(retry_delay);
            continue;
        }
        // A greeter that ends for a login ends while the slot is busy; one
        // that ends while it is idle crashed or never drew.
        const bool ended_on_its_own = session->read().idle();
        while (!session->read().idle()) {
            slog::info(slog::Target::Greeter,
                       "greeter: user session active, deferring respawn until the daemon switches back to the "
                       "greeter VT");
            co_await greeter_wake->wait();
        }
        if (ended_on_its_own) co_await reset_greeter_vt(greeter.vt);
        slog::info(slog::Target::Greeter, "greeter: respawning");
        co_await sleep_for(respawn_delay);
        first_start = false;
    }
}
