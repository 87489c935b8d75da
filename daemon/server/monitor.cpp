// The session monitor: one per launched session. Its steps run in a fixed
// order and none is skipped because an earlier one failed; only the text
// console fallback depends on whether the switch back was confirmed.
#include "server/monitor.hpp"

#include "base/log.hpp"
#include "vt.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

using namespace std::chrono_literals;
using slog::Target;

namespace {

constexpr auto switch_limit = 15s;

// Resets `vt` to text mode on the pool; `done` is the success line.
template <typename Done>
boost::asio::awaitable<void> reset_to_text(std::uint32_t vt, Done done) {
    auto reset = co_await blocking::run([vt] { return vt_reset_text(vt); });
    if (reset.index() == 1)
        slog::warn(Target::Server, "server: reset tty task join: {}", std::get<1>(reset));
    else if (const auto& status = std::get<0>(reset); !status)
        slog::warn(Target::Server, "server: reset tty{}: {}", vt, status.error().text);
    else
        done();
}

// Steps after the session's end: its VT back to text, the display back to
// the greeter, the slot freed.
boost::asio::awaitable<void> return_to_greeter(SessionSlot& session, WakeSignal& greeter_wake,
                                               const LogindClient& logind, std::uint32_t vt,
                                               std::uint32_t greeter_vt) {
    co_await reset_to_text(vt, [vt] { slog::info(Target::Server, "server: reset tty{} to KD_TEXT/VT_AUTO", vt); });

    auto graphics = co_await blocking::run([greeter_vt] { return vt_set_graphics(greeter_vt); });
    if (graphics.index() == 1)
        slog::warn(Target::Server, "server: KDSETMODE task join: {}", std::get<1>(graphics));
    else if (const auto& status = std::get<0>(graphics); !status)
        slog::warn(Target::Server, "server: KDSETMODE on tty{}: {}", greeter_vt, status.error().text);
    else
        slog::info(Target::Server, "server: tty{} \u2192 KD_GRAPHICS", greeter_vt);

    slog::info(Target::Server, "server: switching back to greeter VT {}", greeter_vt);
    auto switched = co_await logind.switch_to(greeter_vt, switch_limit);
    bool confirmed = false;
    if (!switched)
        slog::error(Target::Server, "server: switch back to greeter VT failed: {}", switched.error().text);
    else if (!*switched)
        slog::error(Target::Server, "server: seat never reported VT {} active within {} s", greeter_vt,
                    switch_limit.count());
    else {
        slog::info(Target::Server, "server: seat confirmed back on VT {}", greeter_vt);
        confirmed = true;
    }

    // A greeter VT left in graphics mode with nobody drawing on it is a dead
    // screen; text mode keeps a console reachable there.
    if (!confirmed)
        co_await reset_to_text(greeter_vt, [greeter_vt] {
            slog::warn(Target::Server, "server: tty{} back to KD_TEXT so the console stays usable", greeter_vt);
        });

    end_session(session, greeter_wake);
}

}  // namespace

boost::asio::awaitable<void> monitor_session(std::shared_ptr<SessionSlot> session,
                                             std::shared_ptr<WakeSignal> greeter_wake,
                                             std::shared_ptr<LogindClient> logind,
                                             blocking::JoinHandle<std::int32_t> wait_handle, pid_t pid,
                                             std::uint32_t vt, std::uint32_t greeter_vt,
                                             std::shared_ptr<HandoverGate> handover) {
    slog::info(Target::Server, "server: monitor_session for pid {} watching", pid);

    auto waited = co_await wait_handle.join();
    if (waited.index() == 1)
        slog::error(Target::Server, "server: wait task join: {}", std::get<1>(waited));
    else
        slog::info(Target::Server, "server: session pid {} exited (raw status {})", pid, std::get<0>(waited));

    // A handover still under way would move the display to this dead VT
    // after the switch back: it is stopped first.
    if (handover) {
        handover->session_ended();
        co_await handover->until_handover_stopped();
    }

    co_await return_to_greeter(*session, *greeter_wake, *logind, vt, greeter_vt);
}

boost::asio::awaitable<void> monitor_adopted_session(std::shared_ptr<SessionSlot> session,
                                                     std::shared_ptr<WakeSignal> greeter_wake,
                                                     std::shared_ptr<LogindClient> logind, UniqueFd pidfd,
                                                     pid_t pid, std::uint32_t vt, std::uint32_t greeter_vt) {
    slog::info(Target::Server, "server: monitor_session for pid {} watching", pid);
    // Not this instance's child: its end is seen through the pidfd, and its
    // status went to whoever reaps it now.
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::posix::stream_descriptor fd(ex, pidfd.release());
    boost::system::error_code ec;
    co_await fd.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                           boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec)
        slog::error(Target::Server, "server: wait for session pid {}: {}", pid, os_error_text(ec.value()));
    else
        slog::info(Target::Server, "server: session pid {} exited", pid);

    co_await return_to_greeter(*session, *greeter_wake, *logind, vt, greeter_vt);
}
