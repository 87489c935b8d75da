// The process-wide logger: one line per event on standard output,
// "<RFC 3339 UTC>Z LEVEL target: message", threshold INFO.
#pragma once

#include <fmt/format.h>
#include <string_view>

namespace slog {

enum class Target { Main, Config, Server, Session, Greeter, Vt, PamSession };
enum class Level { Error, Warn, Info, Debug };

// Installs the logger; colour unless NO_COLOR is set to a non-empty value.
// Called once, before any other work.
void init();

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
