// sentrel-session: starts a desktop session through the user's login shell,
// so that /etc/profile and ~/.profile apply as they do on a text console,
// and becomes the session: the shell execs the command, and nothing of the
// wrapper or the shell stays between the session keeper and the desktop.
//
//   sentrel-session -- COMMAND [ARG...]   what the daemon runs for a session
//                                         chosen at the greeter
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
#include <sentrel/ipc/sessions.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace ipc = sentrel::ipc;

namespace {

constexpr const char* self = "sentrel-session";

int usage() {
    std::fprintf(stderr, "usage: %s [ID | -- COMMAND [ARG...]]\n", self);
    return 2;
}

std::string login_shell() {
    if (const char* shell = std::getenv("SHELL"); shell && shell[0] == '/') return shell;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/')
        return pw->pw_shell;
    return "/bin/sh";
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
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
    std::fprintf(stderr, "%s: no Wayland session is installed\n", self);
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> command;
    if (argc >= 2 && std::string_view(argv[1]) == "--") {
        if (argc == 2) return usage();
        command.assign(argv + 2, argv + argc);
    } else if (argc <= 2) {
        if (argc == 2 && argv[1][0] == '-') return usage();
        const auto list = ipc::find_sessions();
        for (const auto& skipped : list.skipped)
            std::fprintf(stderr, "%s: %s skipped: %s\n", self, skipped.path.c_str(), skipped.reason.c_str());
        const auto* session = pick(list, argc == 2 ? argv[1] : std::getenv("SENTREL_DEFAULT_SESSION"));
        if (!session) return 1;
        command = session->exec;
        ::setenv("XDG_SESSION_DESKTOP", session->id.c_str(), 0);
        if (!session->desktop_names.empty()) ::setenv("XDG_CURRENT_DESKTOP", session->current_desktop().c_str(), 0);
    } else {
        return usage();
    }

    // A login shell runs its profiles, then replaces itself with the
    // command. fish spells the positional parameters $argv; a C shell has
    // no portable form, so the POSIX shell stands in for it.
    std::string shell = login_shell();
    const std::string_view name = base_name(shell);
    if (name == "csh" || name == "tcsh" || ::access(shell.c_str(), X_OK) != 0) shell = "/bin/sh";
    const bool fish = base_name(shell) == "fish";
    std::vector<const char*> args{shell.c_str(), "-l", "-c", fish ? "exec $argv" : "exec \"$@\""};
    if (!fish) args.push_back(self);  // $0 of the -c script
    for (const auto& word : command) args.push_back(word.c_str());
    args.push_back(nullptr);
    ::execv(shell.c_str(), const_cast<char* const*>(args.data()));
    std::fprintf(stderr, "%s: execv %s: %s\n", self, shell.c_str(), std::strerror(errno));
    return 127;
}
