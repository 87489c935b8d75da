// The configuration file (TOML, default /etc/ostrel/sentrel.toml), its
// defaults, and the environment lists derived from it.
#pragma once

#include "base/error.hpp"

#include <sentrel/ipc/sessions.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using EnvList = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* default_config_path = "/etc/ostrel/sentrel.toml";
inline constexpr const char* keyboard_file_path = "/etc/default/keyboard";
// Extension: drop-in files, read after the main file. A package changes a
// default with a file in the vendor directory; the administrator's
// directory is the main file's path with ".d" appended.
inline constexpr const char* vendor_dropin_dir = "/usr/lib/ostrel/sentrel.toml.d";

struct AutologinConfig {
    std::string username;
    std::vector<std::string> condition_paths;
    std::optional<std::string> command;  // never an empty string
    bool enabled = false;
};

struct SessionConfig {
    std::string default_command = "/usr/bin/tarnwick-session";
    EnvList environment;
    // Extensions: where installed Wayland and X11 sessions are looked for,
    // the X server that X11 sessions run on (without it none is offered),
    // and the wrapper that runs a session chosen by id through the login
    // shell.
    std::vector<std::string> wayland_sessions_dirs = sentrel::ipc::default_wayland_sessions_dirs;
    std::vector<std::string> x11_sessions_dirs = sentrel::ipc::default_x11_sessions_dirs;
    std::string x11_server = sentrel::ipc::default_x11_server;
    std::string wrapper = "/usr/bin/sentrel-session";

    [[nodiscard]] sentrel::ipc::SessionSources session_sources() const {
        return {wayland_sessions_dirs, x11_sessions_dirs, x11_server};
    }
};

struct GreeterConfig {
    std::string command = "/usr/bin/sentrel-greeter";
    std::string user = "_sentrel";
    EnvList environment;
    std::uint32_t vt = 7;
    // Extension: the greeter started instead of `command` once that one has
    // failed 3 times within a minute, so a broken graphical stack never
    // leaves a dead screen. Empty: no fallback, `command` is retried forever.
    std::string fallback_command = "/usr/bin/sentrel-greeter";
};

struct SplashConfig {
    std::string binary = "/usr/bin/sentrel-splash";
    std::string logo = "/usr/share/ostrel-sentrel/splash-logo.svg";
    bool enabled = true;
};

struct Config {
    AutologinConfig autologin;
    SessionConfig session;
    GreeterConfig greeter;
    SplashConfig splash;
};

// Finds "--config <path>" in `args` (the words after the subcommand), reads
// and resolves the file and then its drop-ins, then adds the keyboard and
// seat-backend variables to both environments.
[[nodiscard]] Result<Config> load_config(const std::vector<std::string>& args);

// Parses TOML text over `base`: the keys the text gives replace base's
// values, the others stay (no environment additions). `source` names the
// text in error messages.
[[nodiscard]] Result<Config> parse_config(std::string_view text, std::string_view source, Config base = {});

// The "*.toml" files of `dirs` in file-name order, a name in a later
// directory masking the same name in an earlier one; missing directories
// hold none.
[[nodiscard]] std::vector<std::string> dropin_files(const std::vector<std::string>& dirs);
// Reads `paths` in order over `config`, later keys overriding earlier ones.
// An error names the file.
[[nodiscard]] Result<Config> apply_dropins(Config config, const std::vector<std::string>& paths);

// Appends XKB_DEFAULT_* variables from the keyboard file at `path`.
void add_keyboard_environment(EnvList& env, const char* path = keyboard_file_path);
// Parses keyboard-file text into `env` (the pure part of the above). A value
// holding a NUL byte is left out: the names of such lines are returned.
std::vector<std::string> add_keyboard_variables(EnvList& env, std::string_view text);
// Session directories other than the defaults go into both environments
// (SENTREL_WAYLAND_SESSIONS_DIRS, SENTREL_X11_SESSIONS_DIRS), unless a
// list already names the variable: the greeter offers, and the session
// wrapper starts, only what the daemon itself would accept.
void add_sessions_dirs_environment(Config& config);
// Appends LIBSEAT_BACKEND=logind unless the list already has that name.
void add_seat_backend_environment(EnvList& env);
