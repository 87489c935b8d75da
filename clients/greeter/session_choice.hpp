// The desktop session a login starts: the installed Wayland and X11
// sessions (sentrel/ipc/sessions.hpp), X11 ones marked as such, offered when there is more than one, and the
// last choice of each user remembered in the greeter account's home.
#pragma once

#include "terminal.hpp"

#include <optional>
#include <sentrel/ipc/sessions.hpp>
#include <string>
#include <vector>

namespace greeter {

// The directories in the environment variable `name`, separated by ":";
// empty when it is not set.
[[nodiscard]] std::vector<std::string> dirs_from_environment(const char* name);

class SessionChoice {
public:
    // `dirs` empty: the system's Wayland session directories. X11 sessions
    // come from $SENTREL_X11_SESSIONS_DIRS, else the system's.
    explicit SessionChoice(std::vector<std::string> dirs);

    // Reads the installed sessions again (they may change between logins)
    // and asks which one to start when there is a choice. The answer is the
    // session id for BeginAuth, or nothing: no session installed (the
    // daemon's default command runs). Cancelled: Ctrl-C or Ctrl-D.
    enum class Asked { Chosen, Cancelled, Hangup };
    Asked ask(Terminal& term, const std::string& user, std::optional<std::string>& id);

    // After a login with `id` was accepted.
    void remember(const std::string& user, const std::string& id);

private:
    [[nodiscard]] std::optional<std::string> remembered(const std::string& user) const;

    std::vector<std::string> dirs_;
    std::vector<std::string> x11_dirs_;
    std::string state_file_;
};

}  // namespace greeter
