// The daemon's `run` mode: socket, shared state, long-lived tasks and the
// accept loop, until SIGTERM.
#pragma once

#include "config.hpp"
#include "base/error.hpp"

#include <string>

// Creates the multi-threaded runtime (one worker per CPU) and serves on it.
// Returns success only after SIGTERM.
[[nodiscard]] Status run_server(std::string socket_path, Config config);
