// Starting an X11 session: its own X server on the session's VT.
#pragma once

#include <string>
#include <vector>

// Starts `server` as this user on the VT in $XDG_VTNR and runs `command` on
// it through the login shell and the system's Xsession script; returns when
// both the session and the server have ended, with the session's exit
// status (1 when the server did not start).
int run_x11_session(const std::string& server, const std::vector<std::string>& command);
