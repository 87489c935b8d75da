// The process entry: logger, command line, subcommand, exit status.
#include "config.hpp"
#include "debug/commands.hpp"
#include "base/log.hpp"
#include "base/options.hpp"
#include "server/server.hpp"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view usage_text =
    "sentrel-daemon \u2014 privileged backend for the Ostrel greeter\n"
    "\n"
    "USAGE:\n"
    "    sentrel-daemon auth <username> [--pam-service <name>]\n"
    "    sentrel-daemon vt-info\n"
    "    sentrel-daemon spawn <username> [--pam-service <name>] [--shell <path>] [--config <path>]\n"
    "    sentrel-daemon run    [--socket <path>] [--config <path>]\n"
    "    sentrel-daemon client <username> [--socket <path>]\n"
    "\n"
    "spawn: authenticate, pam_open_session, reserve a free VT, fork, drop\n"
    "       privileges in the child, exec the shell on the new VT, then\n"
    "       VT_ACTIVATE / VT_WAITACTIVE in the parent. The daemon waits for\n"
    "       the child to exit and only then closes the PAM session.\n"
    "\n"
    "run:   start the IPC server on the Unix socket and accept greeter\n"
    "       connections. Default socket: /run/sentrel/ctrl.sock.\n"
    "\n"
    "client: stdin-driven IPC client for debugging the server. Connects\n"
    "       to the socket, sends BeginAuth, walks through any challenges\n"
    "       by prompting stdin, and reports the final response.\n"
    "\n"
    "Default PAM service: sentrel-daemon.\n"
    "Default config:      /etc/ostrel/sentrel.toml\n";

[[noreturn]] void usage() {
    (void)!::write(STDERR_FILENO, usage_text.data(), usage_text.size());
    _exit(2);
}

// Descriptors 0 to 2 must exist: a closed one would be handed out by the
// next open and receive log lines or a session's output.
void reopen_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

Status run(const std::vector<std::string>& words) {
    const std::vector<std::string> options(words.begin() + 1, words.end());
    auto socket = option_or(options, "--socket", default_socket_path);
    if (!socket) return std::unexpected(socket.error());
    auto config = load_config(options);
    if (!config) return std::unexpected(config.error());
    slog::info(slog::Target::Main, "run: starting IPC server on {}, session-command={}, greeter={}@VT{}", *socket,
               config->session.default_command, config->greeter.command, config->greeter.vt);
    return run_server(std::move(*socket), std::move(*config));
}

Status dispatch(const std::vector<std::string>& words) {
    const std::string& command = words[0];
    if (command == "run") return run(words);
    if (command == "vt-info") return run_vt_info();
    if (command != "auth" && command != "spawn" && command != "client") usage();
    if (words.size() < 2) usage();
    const std::vector<std::string> options(words.begin() + 2, words.end());
    if (command == "auth") return run_auth(words[1], options);
    if (command == "spawn") return run_spawn(words[1], options);
    return run_client(words[1], options);
}

void report(const Error& error) {
    // Under systemd the journal reads each line on its own: every line of
    // the report carries the error priority there.
    const std::string mark(slog::is_journal_stream(STDERR_FILENO) ? slog::journal_prefix(slog::Level::Error) : "");
    std::string text = mark + "Error: " + error.text + "\n";
    if (!error.causes.empty()) {
        text += mark + "\n" + mark + "Caused by:\n";
        for (std::size_t i = 0; i < error.causes.size(); ++i)
            text += mark + "    " + std::to_string(i) + ": " + error.causes[i] + "\n";
    }
    std::fputs(text.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything is created: a daemon started with umask 0 would make
    // its directories and files writable by everyone (a FIFO planted in the
    // log directory would then block a session's open for ever). Launched
    // programs inherit it, unless PAM sets another.
    ::umask(022);
    reopen_standard_descriptors();
    std::signal(SIGPIPE, SIG_IGN);
    slog::init();

    const std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty()) usage();
    auto result = dispatch(words);
    std::fflush(stdout);
    if (!result) {
        report(result.error());
        _exit(1);
    }
    // No clean-up of the blocking pool: jobs such as the wait for a running
    // greeter never end, and the exit must not wait for them.
    _exit(0);
}
