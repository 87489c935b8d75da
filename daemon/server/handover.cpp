// The handover of the display to a launched session. The order is fixed:
// logind must know the session before its VT changes mode (a VT in
// graphics mode with no session behind it is a frozen screen), and the mode
// is set before the switch so the session never shows a text console.
#include "server/handover.hpp"

#include "blocking.hpp"
#include "log.hpp"
#include "vt.hpp"

#include <boost/asio/use_awaitable.hpp>

using namespace std::chrono_literals;
using slog::Target;

namespace {

constexpr auto registration_limit = 10s;
constexpr auto switch_limit = 15s;

}  // namespace

boost::asio::awaitable<bool> hand_over_vt(const LogindClient& logind, pid_t pid, std::uint32_t vt) {
    auto registered = co_await logind.wait_for_session(pid, registration_limit);
    if (!registered)
        slog::warn(Target::Server, "server: could not confirm the logind session: {}", registered.error().text);
    else if (*registered)
        slog::info(Target::Server, "server: logind registered the session for pid {}", pid);
    else
        slog::warn(Target::Server,
                   "server: logind still has no session for pid {} after {} s; switching anyway, a getty may claim "
                   "tty{}",
                   pid, registration_limit.count(), vt);

    auto graphics = co_await blocking::run([vt] { return vt_set_graphics(vt); });
    if (graphics.index() == 1)
        slog::warn(Target::Server, "server: KDSETMODE task join: {}", std::get<1>(graphics));
    else if (const auto& status = std::get<0>(graphics); !status)
        slog::warn(Target::Server, "server: KDSETMODE on tty{}: {}", vt, status.error().text);
    else
        slog::info(Target::Server, "server: tty{} \u2192 KD_GRAPHICS", vt);

    auto switched = co_await logind.switch_to(vt, switch_limit);
    if (!switched) {
        slog::error(Target::Server, "server: VT switch to {} failed: {}", vt, switched.error().text);
        co_return false;
    }
    if (!*switched) {
        slog::error(Target::Server, "server: seat never reported VT {} active within {} s", vt, switch_limit.count());
        co_return false;
    }
    slog::info(Target::Server, "server: seat confirmed on VT {} for pid {}", vt, pid);
    co_return true;
}
