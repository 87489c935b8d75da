// Starting a program as a user on a VT under an open PAM session, and
// collecting its end.
//
// A launch makes two processes: the session keeper (root; holds the PAM
// session, forks the payload, waits for it, closes the session and exits
// with the payload's status) and the payload (a new process session on the
// VT, dropped to the user, replaced by the program). The keeper's pid is the
// session's pid everywhere else.
#pragma once

#include "config.hpp"
#include "base/error.hpp"
#include "pam_session.hpp"
#include "base/utf8.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

inline constexpr const char* session_log_dir = "/var/log/ostrel-sentrel";

struct UserRecord {
    std::string name;
    std::string home;
    std::string shell;  // "/bin/sh" when the database has none
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD, as the

// "/var/log/ostrel-sentrel/session-vt<N>.log"
[[nodiscard]] std::string session_log_path(std::uint32_t vt);

// Error "getpwnam( NAME ): user not found" when there is no entry.
[[nodiscard]] Result<UserRecord> lookup_user(std::string_view name);

// The program name for `command`: its base name, "-" + name for the usual
// shells, "session" when there is none.
[[nodiscard]] std::string program_name(std::string_view command);

// Takes the transaction; the daemon's copy is ended right after the fork.
// Returns the keeper's pid. Never waits for the child.
[[nodiscard]] Result<pid_t> launch_session(PamTransaction transaction, const UserRecord& user,
                                           std::uint32_t vt, const std::string& command,
                                           const std::vector<std::string>& args,
                                           const EnvList& environment);

// waitpid(pid) (retried on EINTR); logs "session: child exited (status raw N)".
std::int32_t wait_session(pid_t pid);
