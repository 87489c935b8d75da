// The forked side of a session launch: the session keeper and the payload.
// Everything they need is prepared by the daemon before the fork and handed
// over as plain C strings, so the children allocate only where PAM and the C
// library make it unavoidable.
#pragma once

#include "pam_session.hpp"

#include <sys/types.h>

struct ChildPlan {
    const char* name = nullptr;      // the user, for initgroups and USER/LOGNAME
    const char* home = nullptr;
    const char* shell = nullptr;     // SHELL, from the password database
    const char* tty = nullptr;       // "/dev/ttyN"
    const char* vt = nullptr;        // XDG_VTNR, "N"
    const char* command = nullptr;   // the program execv runs
    const char* log_path = nullptr;  // the session log of this VT
    char* const* argv = nullptr;     // program name, then the arguments; null-terminated
    const char* const* env_names = nullptr;   // the caller's pairs, in order
    const char* const* env_values = nullptr;
    std::size_t env_count = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    gid_t tty_gid = static_cast<gid_t>(-1);  // the group of terminals; -1 leaves the VT's group alone
};

// Runs in the child of the daemon's fork and never returns: establishes the
// PAM credentials, opens the PAM session, forks and waits for the payload,
// closes the session and exits with the payload's status.
[[noreturn]] void run_session_keeper(PamTransaction& transaction, const ChildPlan& plan);
