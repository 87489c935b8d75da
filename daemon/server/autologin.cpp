// Autologin: the configured user's session at start-up, without a password
// dialogue. The same session start, handover and monitor as a greeter
// login; when anything fails before the session runs, the slot is freed and
// the display goes to the greeter's VT so the greeter takes over.
#include "server/autologin.hpp"

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "pam_session.hpp"
#include "server/handover.hpp"
#include "server/monitor.hpp"
#include "server/painting.hpp"
#include "server/session_plan.hpp"
#include "server/spawn.hpp"
#include "session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using slog::Target;

namespace {

constexpr const char* pam_service = "sentrel-autologin";
constexpr auto switch_limit = 15s;

struct Launched {
    pid_t pid = 0;
    SessionPlan plan;
};

// What the pool job needs of the plan; the listener stays with the task.
struct LaunchSpec {
    std::string username;
    UserRecord user;
    std::string tty;
    std::uint32_t vt = 0;
    std::string command;
    std::vector<std::string> args;
    EnvList environment;
};

// Runs on the pool: PAM without a conversation partner, then the launch.
Result<pid_t> authenticate_and_launch(const LaunchSpec& spec) {
    auto transaction = PamTransaction::start(pam_service, spec.username, std::make_unique<SilentConversation>());
    if (!transaction) return std::unexpected(transaction.error());
    if (auto st = transaction->set_tty(spec.tty); !st) return std::unexpected(st.error());
    if (auto st = transaction->set_session_type(); !st) return std::unexpected(st.error());
    if (auto st = transaction->authenticate(); !st) return std::unexpected(st.error());
    return launch_session(std::move(*transaction), spec.user, spec.vt, spec.command, spec.args, spec.environment);
}

// Steps up to the running session; any error here takes the fallback.
asio::awaitable<Result<Launched>> start_session(const Shared& shared) {
    const auto& username = shared.config.autologin.username;
    Config config = shared.config;
    if (config.autologin.command) config.session.default_command = *config.autologin.command;

    auto user = lookup_user(username);
    if (!user) co_return std::unexpected(user.error());
    auto plan = prepare_session(config, shared.run_dir, *user);
    if (!plan) co_return std::unexpected(plan.error());

    LaunchSpec spec{username, *user, plan->tty, plan->vt, plan->command, plan->args, plan->environment};
    // A named local: g++ 12 destroys a temporary that lives across a
    // suspension twice.
    auto job = [spec = std::move(spec)] { return authenticate_and_launch(spec); };
    auto joined = co_await blocking::run(std::move(job));
    if (joined.index() == 1) co_return fail("autologin PAM task join: " + std::get<1>(joined));
    auto& pid = std::get<0>(joined);
    if (!pid) co_return std::unexpected(pid.error());
    co_return Launched{*pid, std::move(*plan)};
}

asio::awaitable<void> fall_back_to_greeter(const Shared& shared) {
    end_session(*shared.session, *shared.greeter_wake);
    const std::uint32_t greeter_vt = shared.config.greeter.vt;
    auto switched = co_await shared.logind->switch_to(greeter_vt, switch_limit);
    if (!switched)
        slog::error(Target::Server, "autologin: greeter VT fallback failed: {}", switched.error().text);
    else if (!*switched)
        slog::error(Target::Server, "autologin: greeter VT {} never went active", greeter_vt);
    else
        slog::info(Target::Server, "autologin: fell back to greeter VT {}", greeter_vt);
}

}  // namespace

asio::awaitable<void> run_autologin(std::shared_ptr<const Shared> shared) {
    auto ex = co_await asio::this_coro::executor;
    if (auto busy = shared->session->claim()) {
        slog::info(Target::Server, "autologin: a session is already in progress, skipping");
        co_return;
    }
    // Once per boot: from here on a crash and restart at any point never
    // runs autologin again.
    shared->session->record_autologin();
    const auto& username = shared->config.autologin.username;
    slog::info(Target::Server, "autologin: starting session for {}", username);

    auto started = co_await start_session(*shared);
    if (!started) {
        slog::error(Target::Server, "autologin: {}", started.error().text);
        co_await fall_back_to_greeter(*shared);
        co_return;
    }

    // From here on nothing can fail: a launched session is always handed
    // over, watched and monitored.
    const pid_t pid = started->pid;
    SessionPlan& plan = started->plan;
    const std::uint32_t vt = plan.vt;
    shared->session->record_launch(pid, vt);
    const bool confirmed = co_await hand_over_vt(*shared->logind, pid, vt);
    if (!confirmed) slog::warn(Target::Server, "autologin: session on VT {} runs without a confirmed switch", vt);

    asio::co_spawn(ex, watch_painting(std::move(plan.listener), plan.socket_path, pid, vt),
                   log_failure("painting watch"));
    auto wait_handle = blocking::spawn(ex, [pid] { return wait_session(pid); });
    shared->session->set_active(pid, vt);
    slog::info(Target::Server, "autologin: session for {} active on VT {} (pid {})", username, vt, pid);
    asio::co_spawn(ex,
                   monitor_session(shared->session, shared->greeter_wake, shared->logind, std::move(wait_handle),
                                   pid, vt, shared->config.greeter.vt),
                   log_failure("session monitor"));
}
