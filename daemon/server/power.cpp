/*
 * Carries out a power request: it names the action, checks the peer's uid against root and the
 * greeter account, logs the result and starts systemctl with the matching verb. A refused request
 * is only logged. A child that does start is handed to the executor to be reaped.
 */
#include "server/power.hpp"

#include "base/log.hpp"
#include "process.hpp"
#include "session.hpp"

#include <type_traits>

namespace ipc = sentrel::ipc;

namespace {

struct PowerAction {
    const char* name;  // in log lines
    const char* verb;  // systemctl's argument
};

// Any request that is neither Reboot nor Suspend maps to poweroff, so this must be called only
// with power requests.
PowerAction action_for(const ipc::Request& request) {
    if (std::holds_alternative<ipc::Reboot>(request)) return {"Reboot", "reboot"};
    if (std::holds_alternative<ipc::Suspend>(request)) return {"Suspend", "suspend"};
    return {"PowerOff", "poweroff"};
}

}  // namespace

bool caller_may_power(std::optional<std::uint32_t> peer_uid, const std::string& greeter_user) {
    if (!peer_uid) return false;
    // Root passes without a passwd lookup. An unknown peer uid was already refused, and a greeter
    // user missing from passwd lets only root through.
    if (*peer_uid == 0) return true;
    auto greeter = lookup_user(greeter_user);
    return greeter && greeter->uid == *peer_uid;
}

void handle_power_request(const boost::asio::any_io_executor& ex, const ipc::Request& request,
                          std::optional<std::uint32_t> peer_uid, const Config& config) {
    const auto action = action_for(request);
    if (!caller_may_power(peer_uid, config.greeter.user)) {
        slog::warn(slog::Target::Server, "server: {} rejected \u2014 caller uid={} is not root or the greeter user",
                   action.name, optional_text(peer_uid));
        return;
    }
    slog::info(slog::Target::Server, "server: {} requested by uid={}", action.name, optional_text(peer_uid));
    // Its outcome is not examined; it is reaped once it exits.
    if (auto child = spawn_program("systemctl", {action.verb})) reap_in_background(ex, std::move(*child));
}
