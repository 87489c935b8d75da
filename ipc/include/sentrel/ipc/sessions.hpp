// The desktop sessions installed on the machine, as the daemon and a
// greeter both see them.
//
// A session is a desktop entry file "<name>.desktop" in one of the session
// directories of its kind: Wayland sessions (by default
// /usr/local/share/wayland-sessions, then /usr/share/wayland-sessions) and
// X11 sessions (by default /usr/local/share/xsessions, then
// /usr/share/xsessions); within a kind the first directory that has a file
// name wins. Only the "[Desktop Entry]" group is read, and of it Type (must
// be Application), Name, Comment, Exec, TryExec, DesktopNames, Hidden and
// NoDisplay; localized keys ("Name[de]") and other keys are ignored.
//
// A Wayland session's id is its file name without ".desktop"; an X11
// session's id is "x11/" followed by that name. A slash cannot occur in a
// file name, so a desktop that ships both kinds gets two distinct ids.
// X11 sessions are offered only where the X server is installed: they need
// it to run at all.
//
// This module reads files and never logs: a malformed file comes back as a
// SkippedEntry with its path and the reason, for the caller to report.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::ipc {

inline const std::vector<std::string> default_wayland_sessions_dirs{"/usr/local/share/wayland-sessions",
                                                                    "/usr/share/wayland-sessions"};
inline const std::vector<std::string> default_x11_sessions_dirs{"/usr/local/share/xsessions", "/usr/share/xsessions"};
inline const std::string default_x11_server = "/usr/bin/Xorg";
inline constexpr std::string_view x11_id_prefix = "x11/";

enum class SessionType { wayland, x11 };

struct DesktopSession {
    std::string id;  // file name without ".desktop"; "x11/" in front for an X11 session
    SessionType type = SessionType::wayland;
    std::string name;
    std::string comment;
    std::vector<std::string> exec;  // quoting undone, field codes removed; never empty
    std::string try_exec;
    std::vector<std::string> desktop_names;
    bool hidden = false;      // Hidden=true: the entry counts as deleted
    bool no_display = false;  // NoDisplay=true: runs, but is not offered

    // Offered to a person choosing a session.
    [[nodiscard]] bool offered() const { return !hidden && !no_display; }
    // DesktopNames joined with ":", the form of XDG_CURRENT_DESKTOP.
    [[nodiscard]] std::string current_desktop() const;
    // The file name without ".desktop" (the id without "x11/"): the
    // session's XDG_SESSION_DESKTOP.
    [[nodiscard]] std::string_view desktop_name() const;
    // "wayland" or "x11", the session's XDG_SESSION_TYPE.
    [[nodiscard]] std::string_view type_name() const;
    // Name as a list shows it: an X11 session is marked " (X11)", since a
    // desktop that ships both kinds has two entries of the same Name.
    [[nodiscard]] std::string display_name() const;
    bool operator==(const DesktopSession&) const = default;
};

// One entry's text; the error is the reason it is malformed. `id` is only
// copied into the result.
[[nodiscard]] std::expected<DesktopSession, std::string> parse_session_entry(std::string_view id,
                                                                             std::string_view text);

// An Exec value (after the string escapes of a desktop entry): split into
// arguments, quotes undone, field codes (%f, %U, ...) removed, "%%" -> "%".
[[nodiscard]] std::expected<std::vector<std::string>, std::string> parse_exec(std::string_view value);

struct SkippedEntry {
    std::string path;
    std::string reason;
};

struct SessionList {
    std::vector<DesktopSession> sessions;  // sorted by id; hidden ones included
    std::vector<SkippedEntry> skipped;     // malformed or unreadable files
};

// Every session entry of one kind in `dirs`. An entry whose TryExec
// program is missing is left out without a report; it still masks the same
// file name in later directories. Missing directories are not an error.
[[nodiscard]] SessionList find_sessions(const std::vector<std::string>& dirs = default_wayland_sessions_dirs,
                                        SessionType type = SessionType::wayland);

// Where both kinds of entries are looked for, and the X server that X11
// sessions need.
struct SessionSources {
    std::vector<std::string> wayland_dirs = default_wayland_sessions_dirs;
    std::vector<std::string> x11_dirs = default_x11_sessions_dirs;
    std::string x11_server = default_x11_server;
};

// The Wayland sessions, then the X11 sessions when `x11_server` is an
// executable file (without it, X11 entries are not read at all).
[[nodiscard]] SessionList find_all_sessions(const SessionSources& sources = {});

// The directories a daemon was configured with reach the programs it starts
// (the greeter, the session wrapper) in one variable per kind of session,
// separated by ":", so that all of them read the same sessions. The daemon
// sets a variable only when its directories differ from the defaults.
inline constexpr const char* wayland_sessions_dirs_variable = "SENTREL_WAYLAND_SESSIONS_DIRS";
inline constexpr const char* x11_sessions_dirs_variable = "SENTREL_X11_SESSIONS_DIRS";

// The directories `variable` names (empty parts skipped), or `defaults`
// when it is unset or names none.
[[nodiscard]] std::vector<std::string> sessions_dirs_from_environment(const char* variable,
                                                                      const std::vector<std::string>& defaults);

// Both kinds of directories as the variables name them.
[[nodiscard]] SessionSources session_sources_from_environment();

// A variable's value for `dirs`.
[[nodiscard]] std::string join_sessions_dirs(const std::vector<std::string>& dirs);

// The session called `id` in `list`, or nullptr.
[[nodiscard]] const DesktopSession* find_session(const SessionList& list, std::string_view id);

}  // namespace sentrel::ipc
