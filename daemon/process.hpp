// Child processes that are not sessions (plymouth, systemctl): started with
// posix_spawnp and waited for through a pidfd on the event loop, so no
// global SIGCHLD reaper steals the session keepers' exit statuses.
#pragma once

#include "base/error.hpp"
#include "base/fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

struct Child {
    pid_t pid = -1;
    UniqueFd pidfd;
};

// Starts `program` (looked up in PATH) with `args`, the daemon's standard
// descriptors and environment, default signal dispositions and an empty
// signal mask. The error is the system's text.
[[nodiscard]] Result<Child> spawn_program(const std::string& program, const std::vector<std::string>& args);

enum class WaitOutcome { Exited, TimedOut };

// Waits up to `limit` for the child to exit and reaps it. A child still
// running at the limit is left running and reaped in the background later.
boost::asio::awaitable<Result<WaitOutcome>> wait_child_for(Child child, std::chrono::milliseconds limit);

// A pidfd for `pid`, close-on-exec. The error is the system's text.
[[nodiscard]] Result<UniqueFd> open_pidfd(pid_t pid);

// True once the process behind `pidfd` has ended, false when `limit` passed
// first. Reaps nothing: the caller's waitpid still gets the status.
boost::asio::awaitable<bool> ends_within(UniqueFd pidfd, std::chrono::milliseconds limit);

// Reaps the child whenever it exits; nobody waits for the result.
void reap_in_background(const boost::asio::any_io_executor& ex, Child child);
