// Before a user session is launched: its VT, its ready socket and what to
// run.
#pragma once

#include "config.hpp"
#include "base/error.hpp"
#include "session.hpp"
#include "base/unix_socket.hpp"

#include <sentrel/ipc/sessions.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct SessionPlan {
    UnixListener listener;  // bound to socket_path, 0600, owned by the user
    std::string tty;
    std::string socket_path;
    EnvList environment;
    std::string command;
    std::vector<std::string> args;
    std::uint32_t vt = 0;
};

// With `chosen` (a session the greeter picked by id), the session wrapper
// runs the entry's command: `wrapper -- exec...`, for an X11 session
// `wrapper --x11 SERVER -- exec...`; else default_command.
[[nodiscard]] Result<SessionPlan> prepare_session(const Config& config, const std::string& run_dir,
                                                  const UserRecord& user,
                                                  const sentrel::ipc::DesktopSession* chosen = nullptr);

// The installed session `id` from the configured session directories, for
// a greeter that chose one; each malformed entry is logged once as a WARN.
// Unknown and hidden ids are refused with a text for the person.
[[nodiscard]] Result<sentrel::ipc::DesktopSession> choose_session(const Config& config, std::string_view id);
