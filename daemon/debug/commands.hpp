// The subcommands that exercise the privileged machinery from a terminal.
#pragma once

#include "base/error.hpp"
#include "base/secret.hpp"

#include <string>
#include <string_view>
#include <vector>

// `options` are the words after the user name.
[[nodiscard]] Status run_auth(const std::string& user, const std::vector<std::string>& options);
[[nodiscard]] Status run_spawn(const std::string& user, const std::vector<std::string>& options);
[[nodiscard]] Status run_vt_info();
// Runs on a single-threaded runtime of its own.
[[nodiscard]] Status run_client(const std::string& user, const std::vector<std::string>& options);

// Writes `prompt` to /dev/tty and reads one line with echo off (the newline
// still echoed); settings restored on every path.
[[nodiscard]] Result<SecretString> read_password(std::string_view prompt);
