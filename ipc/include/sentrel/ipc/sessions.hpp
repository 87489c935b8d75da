// The Wayland desktop sessions installed on the machine, as the daemon and
// a greeter both see them.
//
// A session is a desktop entry file "<id>.desktop" in one of the session
// directories (by default /usr/local/share/wayland-sessions, then
// /usr/share/wayland-sessions; the first directory that has a file name
// wins). Only the "[Desktop Entry]" group is read, and of it Type (must be
// Application), Name, Comment, Exec, TryExec, DesktopNames, Hidden and
// NoDisplay; localized keys ("Name[de]") and other keys are ignored.
// X11 sessions (xsessions) are not read.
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

struct DesktopSession {
    std::string id;  // file name without ".desktop"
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

// Every session entry of `dirs`. An entry whose TryExec program is missing
// is left out without a report; it still masks the same file name in later
// directories. Missing directories are not an error.
[[nodiscard]] SessionList find_sessions(const std::vector<std::string>& dirs = default_wayland_sessions_dirs);

// The session called `id` in `list`, or nullptr.
[[nodiscard]] const DesktopSession* find_session(const SessionList& list, std::string_view id);

}  // namespace sentrel::ipc
