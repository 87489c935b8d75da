// The handover of the display to a launched session. The order is fixed:
// logind must know the session before its VT changes mode (a VT in
// graphics mode with no session behind it is a frozen screen), and the mode
// is set before the switch so the session never shows a text console.
#include "server/handover.hpp"

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "vt.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using slog::Target;

namespace {

// How long logind may take to report a session for the pid; running out only logs a warning, and
// graphics mode and the switch still follow.
constexpr auto registration_limit = 10s;
// How long the seat may take to report the VT active; running out makes hand_over_vt return false.
constexpr auto switch_limit = 15s;

// `step`, unless the session ends first: then nothing.
template <typename T>
asio::awaitable<std::optional<T>> unless_ended(HandoverGate* gate, asio::awaitable<T> step) {
    using namespace asio::experimental::awaitable_operators;
    // With no gate there is nothing to race, so the step's result is always wrapped and returned.
    if (gate == nullptr) {
        T done = co_await std::move(step);
        co_return std::optional<T>(std::move(done));
    }
    auto ended = gate->until_ended();
    // The || operator cancels whichever side loses, so a session end interrupts a pending logind
    // wait or switch.
    auto raced = co_await (std::move(step) || std::move(ended));
    // Index 1 means the ended latch won, and nothing is returned.
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(raced)));
}

// True only with a gate whose session the monitor has marked ended, and then it also logs why the
// VT stays behind.
bool ended(const HandoverGate* gate, pid_t pid, std::uint32_t vt) {
    if (gate == nullptr || !gate->has_ended()) return false;
    slog::info(Target::Server, "server: session pid {} ended during the handover; VT {} is not brought to the front",
               pid, vt);
    return true;
}

asio::awaitable<void> until_closed(
    asio::experimental::concurrent_channel<void(boost::system::error_code)>& latch) {
    boost::system::error_code ec;
    // A receive on a closed channel completes with an error, which here only means the latch has
    // closed, so the error is captured and ignored.
    co_await latch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace

asio::awaitable<void> HandoverGate::until_ended() { co_await until_closed(ended_); }

asio::awaitable<void> HandoverGate::until_handover_stopped() { co_await until_closed(stopped_); }

asio::awaitable<bool> hand_over_vt(const LogindClient& logind, pid_t pid, std::uint32_t vt, HandoverGate* gate) {
    // Its destructor runs on every co_return, so a monitor waiting in until_handover_stopped is
    // released however the handover leaves, including early returns and a failed switch.
    struct Stopped {
        HandoverGate* gate;
        ~Stopped() {
            if (gate != nullptr) gate->handover_stopped();
        }
    } stopped{gate};

    auto waited = co_await unless_ended(gate, logind.wait_for_session(pid, registration_limit));
    // The end is checked first so it is logged even when the race itself returned nothing.
    if (ended(gate, pid, vt) || !waited) co_return false;
    const auto& registered = *waited;
    // The result holds a bool: an error, true for registered, or false when the wait ran out.
    if (!registered)
        slog::warn(Target::Server, "server: could not confirm the logind session: {}", registered.error().text);
    else if (*registered)
        slog::info(Target::Server, "server: logind registered the session for pid {}", pid);
    else
        slog::warn(Target::Server,
                   "server: logind still has no session for pid {} after {} s; switching anyway, a getty may claim "
                   "tty{}",
                   pid, registration_limit.count(), vt);

    // The mode change runs on the blocking pool; index 1 is a failed join, and every failure only
    // logs before the switch is still tried.
    auto graphics = co_await blocking::run([vt] { return vt_set_graphics(vt); });
    if (graphics.index() == 1)
        slog::warn(Target::Server, "server: KDSETMODE task join: {}", std::get<1>(graphics));
    else if (const auto& status = std::get<0>(graphics); !status)
        slog::warn(Target::Server, "server: KDSETMODE on tty{}: {}", vt, status.error().text);
    else
        slog::info(Target::Server, "server: tty{} \u2192 KD_GRAPHICS", vt);

    // The mode change is not raced, so the session may have ended while it ran.
    if (ended(gate, pid, vt)) co_return false;
    auto raced = co_await unless_ended(gate, logind.switch_to(vt, switch_limit));
    if (ended(gate, pid, vt) || !raced) co_return false;
    const auto& switched = *raced;
    if (!switched) {
        slog::error(Target::Server, "server: VT switch to {} failed: {}", vt, switched.error().text);
        co_return false;
    }
    // The switch was requested, but the seat did not report the VT active within 15 s.
    if (!*switched) {
        slog::error(Target::Server, "server: seat never reported VT {} active within {} s", vt, switch_limit.count());
        co_return false;
    }
    slog::info(Target::Server, "server: seat confirmed on VT {} for pid {}", vt, pid);
    co_return true;
}
