// Running a command through the user's login shell.
#pragma once

#include <string>
#include <vector>

// Replaces this process with the user's login shell, which runs its
// profiles and then replaces itself with `command`. Returns only if the
// shell cannot be executed (the reason is printed); the caller exits 127.
void exec_through_login_shell(const std::vector<std::string>& command);
