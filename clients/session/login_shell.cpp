#include "login_shell.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string_view>
#include <unistd.h>

namespace {

constexpr const char* self = "sentrel-session";

std::string login_shell() {
    if (const char* shell = std::getenv("SHELL"); shell && shell[0] == '/') return shell;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/')
        return pw->pw_shell;
    return "/bin/sh";
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void exec_through_login_shell(const std::vector<std::string>& command) {
    // A login shell runs its profiles, then replaces itself with the
    // command. fish spells the positional parameters $argv; a C shell has
    // no portable form, so the POSIX shell stands in for it.
    std::string shell = login_shell();
    const std::string_view name = base_name(shell);
    if (name == "csh" || name == "tcsh" || ::access(shell.c_str(), X_OK) != 0) shell = "/bin/sh";
    const bool fish = base_name(shell) == "fish";
    std::vector<const char*> args{shell.c_str(), "-l", "-c", fish ? "exec $argv" : "exec \"$@\""};
    if (!fish) args.push_back(self);  // $0 of the -c script
    for (const auto& word : command) args.push_back(word.c_str());
    args.push_back(nullptr);
    ::execv(shell.c_str(), const_cast<char* const*>(args.data()));
    std::fprintf(stderr, "%s: execv %s: %s\n", self, shell.c_str(), std::strerror(errno));
}
