// Session plan: the VT, the ready socket and the program of a new session.
#include "server/session_plan.hpp"

#include "base/log.hpp"
#include "server/painting.hpp"
#include "vt.hpp"

#include <sys/stat.h>

using slog::Target;

Result<sentrel::ipc::DesktopSession> choose_session(const Config& config, std::string_view id) {
    const auto list = sentrel::ipc::find_all_sessions(config.session.session_sources());
    for (const auto& skipped : list.skipped)
        slog::warn(Target::Server, "server: session entry {} skipped: {}", skipped.path, skipped.reason);
    const auto* session = sentrel::ipc::find_session(list, id);
    if (!session) return fail("unknown session " + quoted(id));
    if (session->hidden) return fail("session " + quoted(id) + " is hidden");
    return *session;
}

Result<SessionPlan> prepare_session(const Config& config, const std::string& run_dir, const UserRecord& user,
                                    const sentrel::ipc::DesktopSession* chosen) {
    // Never the greeter's VT, whether a greeter runs there, is being
    // started there (its program has not opened the VT yet) or comes after
    // an autologin session: a user session there would share it with the
    // next greeter.
    auto found = vt_find_free(config.greeter.vt);
    if (!found) return std::unexpected(found.error());
    const auto vt = static_cast<std::uint32_t>(*found);
    const std::string tty = vt_device(vt);
    const std::string socket_path = ready_socket_path(run_dir, vt);
    auto listener = bind_ready_socket(socket_path, vt, user.uid, user.gid);
    if (!listener) return std::unexpected(listener.error());
    slog::info(Target::Server, "server: ready socket {} owner {}:{} mode 0600", socket_path, user.uid, user.gid);

    EnvList environment = config.session.environment;
    environment.emplace_back("SENTREL_SESSION_SOCK", socket_path);
    slog::info(Target::Server, "server: exported {}={}", environment.back().first, environment.back().second);

    std::string command = config.session.default_command;
    std::vector<std::string> args;
    if (chosen) {
        command = config.session.wrapper;
        if (chosen->type == sentrel::ipc::SessionType::x11) args.insert(args.end(), {"--x11", config.session.x11_server});
        args.emplace_back("--");
        args.insert(args.end(), chosen->exec.begin(), chosen->exec.end());
    }
    struct stat splash{};
    if (config.splash.enabled && ::stat(config.splash.binary.c_str(), &splash) == 0) {
        // The splash program runs its second argument with the rest.
        args.insert(args.begin(), {config.splash.logo, command});
        command = config.splash.binary;
    }
    slog::info(Target::Server, "server: session exec target {} (extra args: {})", command, quoted_list(args));

    return SessionPlan{std::move(*listener), tty, socket_path, std::move(environment), std::move(command),
                       std::move(args), vt};
}
