// The process-wide logger: one line per event on standard output,
// "<RFC 3339 UTC>Z LEVEL target: message", threshold INFO. When standard
// output is the journal's stream, each line starts with the journal's
// priority prefix ("<3>" ERROR, "<4>" WARN, "<6>" INFO), which the journal
// takes off and keeps as the entry's priority.
#pragma once

#include <fmt/format.h>
#include <string_view>
#include <sys/types.h>

namespace slog {

enum class Target { Main, Config, Server, Session, Greeter, Vt, PamSession };
enum class Level { Error, Warn, Info, Debug };

// Installs the logger; colour unless NO_COLOR is set to a non-empty value,
// priority prefixes when standard output is the journal's stream. Called
// once, before any other work.
void init();

// Whether JOURNAL_STREAM's value ("DEVICE:INODE", as systemd sets it) names
// this device and inode. A program started by one that logs to the journal
// inherits the variable with other descriptors: only a match counts.
bool journal_stream_names(std::string_view value, dev_t device, ino_t inode);

// Whether descriptor fd is the stream that JOURNAL_STREAM names.
bool is_journal_stream(int fd);

// The journal's priority prefix of a level: "<3>", "<4>", "<6>" or "<7>".
std::string_view journal_prefix(Level level);

void write(Level level, Target target, std::string_view message);

// The formatted line for an event, without the line end; exposed for tests.
std::string format_line(Level level, Target target, std::string_view message, bool colour,
                        long long unix_nanos);

template <typename... Args>
void error(Target t, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, t, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(Target t, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warn, t, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(Target t, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, t, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(Target t, fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Debug, t, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace slog
