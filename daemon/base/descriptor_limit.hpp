// The daemon's own descriptor limit, and the one the programs it starts get.
//
// `run` raises its soft RLIMIT_NOFILE to the hard limit so that thousands of
// greeter connections fit. A greeter or a user session must not inherit
// that: programs that use select() break past 1024 descriptors. So the limit
// the daemon was started with is kept, and a session keeper restores it right
// after the fork, before PAM's session modules (pam_limits) set their own.
#pragma once

namespace descriptor_limit {

// Remembers the current limit, then raises the soft limit to the hard one.
// Called once at start-up, before any thread or child exists.
void raise();

// For the forked keeper only: puts back the limit `raise` found, if it ran.
// Async-signal-safe.
void restore_in_child();

}  // namespace descriptor_limit
