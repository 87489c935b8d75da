// sentrel-session: starts a desktop session through the user's login shell,
// so that /etc/profile and ~/.profile apply as they do on a text console,
// and becomes the session: the shell execs the command, and nothing of the
// wrapper or the shell stays between the session keeper and the desktop.
//
//   sentrel-session -- COMMAND [ARG...]   what the daemon runs for a session
//                                         chosen at the greeter
//   sentrel-session --x11 SERVER -- COMMAND [ARG...]
//                                         the same for an X11 session: the
//                                         wrapper starts SERVER on the VT and
//                                         runs COMMAND on it (see x11.cpp)
//   sentrel-session ID                    the installed session ID
//   sentrel-session                       $SENTREL_DEFAULT_SESSION, else the
//                                         first installed session by id
//
// The command is handed to the shell as positional parameters ("exec
// \"$@\""), never as text to parse, so no quoting can change what runs. A
// command without a slash is found in the PATH the profile set. For a
// session named by id the wrapper sets XDG_SESSION_DESKTOP and
// XDG_CURRENT_DESKTOP unless they are set already (the daemon sets them,
// with logind's knowledge, for a session chosen at the greeter).
#include "login_shell.hpp"
#include "x11.hpp"

#include <sentrel/ipc/sessions.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ipc = sentrel::ipc;

namespace {

constexpr const char* self = "sentrel-session";

int usage() {
    std::fprintf(stderr, "usage: %s [ID | [--x11 SERVER] -- COMMAND [ARG...]]\n", self);
    return 2;
}

// The installed session to run without a command, or nullptr.
const ipc::DesktopSession* pick(const ipc::SessionList& list, const char* id) {
    if (id && *id) {
        const auto* session = ipc::find_session(list, id);
        if (session && !session->hidden) return session;
        std::fprintf(stderr, "%s: no installed session \"%s\"\n", self, id);
        return nullptr;
    }
    for (const auto& session : list.sessions)
        if (session.offered()) return &session;
    std::fprintf(stderr, "%s: no desktop session is installed\n", self);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> command;
    std::optional<std::string> x11_server;
    if (argc >= 4 && std::string_view(argv[1]) == "--x11") {
        x11_server = argv[2];
        argv += 2;
        argc -= 2;
        if (x11_server->empty() || std::string_view(argv[1]) != "--") return usage();
    }
    if (argc >= 2 && std::string_view(argv[1]) == "--") {
        if (argc == 2) return usage();
        command.assign(argv + 2, argv + argc);
    } else if (argc <= 2 && !x11_server) {
        if (argc == 2 && argv[1][0] == '-') return usage();
        const auto list = ipc::find_all_sessions(ipc::session_sources_from_environment());
        for (const auto& skipped : list.skipped)
            std::fprintf(stderr, "%s: %s skipped: %s\n", self, skipped.path.c_str(), skipped.reason.c_str());
        const auto* session = pick(list, argc == 2 ? argv[1] : std::getenv("SENTREL_DEFAULT_SESSION"));
        if (!session) return 1;
        command = session->exec;
        if (session->type == ipc::SessionType::x11) x11_server = ipc::default_x11_server;
        ::setenv("XDG_SESSION_DESKTOP", std::string(session->desktop_name()).c_str(), 0);
        if (!session->desktop_names.empty()) ::setenv("XDG_CURRENT_DESKTOP", session->current_desktop().c_str(), 0);
    } else {
        return usage();
    }
    // An X11 session needs this process as the parent of its server and
    // its session; the session itself still starts through the login shell.
    if (x11_server) return run_x11_session(*x11_server, command);
    exec_through_login_shell(command);
    return 127;
}
