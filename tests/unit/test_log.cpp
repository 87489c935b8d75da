/*
 * Checks the logger in two ways. Direct calls to format_line with a fixed nanosecond timestamp pin
 * the exact text, UTC time, escaping and colour of one line. Calls to slog::init followed by the
 * level functions, with standard output captured, test the level threshold, NO_COLOR and the
 * journal priority prefix. The tests set the environment variables first, then call init, emit,
 * read the capture and unset the variables again. logged_to also calls init once more at its end,
 * so later tests get a logger set up without those variables.
 */
#include "base/log.hpp"

#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using slog::Level;
using slog::Target;

// The line with every ANSI sequence removed.
std::string strip_ansi(const std::string& line) {
    // Matches SGR sequences, that is ESC and '[', then digits and semicolons, then 'm'. Only these
    // are removed, so any other escape stays in the text.
    static const std::regex csi("\x1b\\[[0-9;]*m");
    return std::regex_replace(line, csi, "");
}

// Each case pins one full line: the timestamp with microseconds and Z, the level right-aligned to
// five characters, the target path, then the message. Extra nanoseconds are cut off, not rounded:
// a time ending in .000999999 s shows as .000999.
TEST(LogLine, PlainFormat) {
    struct Case {
        Level level;
        Target target;
        const char* message;
        long long nanos;
        const char* line;
    };
    const Case cases[] = {
        {Level::Error, Target::Main, "run: failed", 0,
         "1970-01-01T00:00:00.000000Z ERROR sentrel_daemon: run: failed"},
        {Level::Warn, Target::Config, "config: x", 1765460188123456789LL,
         "2025-12-11T13:36:28.123456Z  WARN sentrel_daemon::config: config: x"},
        {Level::Info, Target::Server, "server: listening", 951782400000999999LL,
         "2000-02-29T00:00:00.000999Z  INFO sentrel_daemon::server: server: listening"},
        {Level::Info, Target::Session, "", 0,
         "1970-01-01T00:00:00.000000Z  INFO sentrel_daemon::session: "},
        {Level::Info, Target::Greeter, "g", 0, "1970-01-01T00:00:00.000000Z  INFO sentrel_daemon::greeter: g"},
        {Level::Info, Target::Vt, "v", 0, "1970-01-01T00:00:00.000000Z  INFO sentrel_daemon::vt: v"},
        {Level::Info, Target::PamSession, "p", 0,
         "1970-01-01T00:00:00.000000Z  INFO sentrel_daemon::pam_session: p"},
        // Non-ASCII text passes unchanged.
        {Level::Info, Target::Main, "a \xe2\x80\x94 b \xe2\x86\x92 c", 0,
         "1970-01-01T00:00:00.000000Z  INFO sentrel_daemon: a \xe2\x80\x94 b \xe2\x86\x92 c"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.line);
        // false turns colour off; the last argument is nanoseconds since the Unix epoch.
        EXPECT_EQ(slog::format_line(tc.level, tc.target, tc.message, false, tc.nanos), tc.line);
    }
}

TEST(LogLine, TimestampIsRfc3339Utc) {
    const std::regex rfc3339(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z )");
    // The values cover zero, one nanosecond, the last nanosecond of a second and times far from
    // the epoch. Each must render as date, T, time, an optional fraction, Z and a space.
    for (long long nanos : {0LL, 1LL, 999999999LL, 1765460188999999999LL, 4102444800000000000LL})
        EXPECT_TRUE(std::regex_search(slog::format_line(Level::Info, Target::Main, "m", false, nanos),
                                      rfc3339))
            << nanos;
}

TEST(LogLine, TimestampIgnoresTheLocalTimeZone) {
    // A machine set to another zone still logs UTC: the "Z" must be true.
    const char* saved = std::getenv("TZ");
    // The old value is copied because the pointer from getenv may not survive the setenv that
    // follows.
    const std::string old = saved ? saved : "";
    ::setenv("TZ", "EST5EDT", 1);
    ::tzset();
    const auto line = slog::format_line(Level::Info, Target::Main, "m", false, 1765460188123456789LL);
    // TZ is restored before the check, so a failure cannot leave the other zone set for later
    // tests.
    if (saved) ::setenv("TZ", old.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
    EXPECT_EQ(line, "2025-12-11T13:36:28.123456Z  INFO sentrel_daemon: m");
}

// The message holds a quote, a newline, a carriage return, a tab, NUL, ESC, DEL and 0x01. Every
// control byte and DEL must come out as a backslash escape (\n, \r, \t or \xNN), while the quotes
// stay unchanged. The check runs with colour off and on, and only with colour on may a raw ESC
// appear.
TEST(LogLine, ControlCharactersEscapedSoOneEventIsOneLine) {
    const std::string message = std::string("user \"a\nb\"\r\tx") + '\0' + "\x1b[31m\x7f\x01" + "end";
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour);
        const std::string line = slog::format_line(Level::Warn, Target::PamSession, message, colour, 0);
        for (char c : line) {
            const auto u = static_cast<unsigned char>(c);
            // Only the logger's own escape sequences may carry ESC.
            EXPECT_TRUE((u >= 0x20 && u != 0x7f) || (colour && u == 0x1b)) << int(u);
        }
        const std::string plain = strip_ansi(line);
        // The first ": " in the line follows the target name, so what comes after it is the
        // escaped message.
        EXPECT_EQ(plain.substr(plain.find(": ") + 2),
                  "user \"a\\nb\"\\r\\tx\\x00\\x1b[31m\\x7f\\x01end");
    }
}

TEST(LogLine, ColourOnlyWhenAskedFor) {
    for (Level level : {Level::Error, Level::Warn, Level::Info}) {
        const std::string plain = slog::format_line(level, Target::Greeter, "msg", false, 42);
        const std::string coloured = slog::format_line(level, Target::Greeter, "msg", true, 42);
        EXPECT_EQ(plain.find('\x1b'), std::string::npos) << plain;
        EXPECT_NE(coloured.find("\x1b["), std::string::npos) << coloured;
        // Colour decorates the same text; it never changes it.
        EXPECT_EQ(strip_ansi(coloured), plain);
    }
    // The three levels are told apart by colour, not only by their names.
    auto level_colour = [](Level level, const char* name) {
        const std::string line = slog::format_line(level, Target::Main, "m", true, 0);
        const std::size_t at = line.find(name);
        // The colour of a level is the text from the last ESC before the level's name up to the
        // name itself.
        const std::size_t esc = line.rfind('\x1b', at);
        EXPECT_NE(esc, std::string::npos);
        return line.substr(esc, at - esc);
    };
    const std::string error = level_colour(Level::Error, "ERROR");
    const std::string warn = level_colour(Level::Warn, "WARN");
    const std::string info = level_colour(Level::Info, "INFO");
    EXPECT_NE(error, warn);
    EXPECT_NE(error, info);
    EXPECT_NE(warn, info);
}

// Writes through the installed logger and returns what reached standard output.
std::string logged_with_no_color(const char* no_color, void (*emit)()) {
    // A null pointer unsets NO_COLOR, while an empty string sets it to empty; the test below
    // expects both to leave colour on.
    if (no_color)
        ::setenv("NO_COLOR", no_color, 1);
    else
        ::unsetenv("NO_COLOR");
    slog::init();
    testing::internal::CaptureStdout();
    emit();
    // GetCapturedStdout ends the capture and returns everything written to standard output since
    // CaptureStdout.
    std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("NO_COLOR");
    return out;
}

// debug stays below the threshold in all three setups, so "hidden" never appears. NO_COLOR=1 gives
// exact plain lines, while an empty or unset NO_COLOR gives coloured lines that strip back to the
// same text.
TEST(Logger, ThresholdAndNoColor) {
    auto emit = [] {
        slog::debug(Target::Main, "hidden {}", 1);
        slog::info(Target::Config, "config: {} not found, using defaults", "/x");
        slog::warn(Target::Server, "server: {}", "w");
    };
    const std::string plain = logged_with_no_color("1", emit);
    EXPECT_EQ(plain.find("hidden"), std::string::npos) << plain;
    const std::regex lines(
        R"(^\S+Z  INFO sentrel_daemon::config: config: /x not found, using defaults\n)"
        R"(\S+Z  WARN sentrel_daemon::server: server: w\n$)");
    EXPECT_TRUE(std::regex_match(plain, lines)) << plain;

    // Set but empty does not switch colour off; neither does absence.
    for (const char* value : {"", static_cast<const char*>(nullptr)}) {
        const std::string coloured = logged_with_no_color(value, emit);
        EXPECT_NE(coloured.find('\x1b'), std::string::npos) << coloured;
        EXPECT_EQ(coloured.find("hidden"), std::string::npos);
        EXPECT_TRUE(std::regex_match(strip_ansi(coloured), lines)) << coloured;
    }
}

TEST(JournalStream, OnlyAnExactDeviceAndInodeMatch) {
    struct Case {
        const char* value;
        bool matches;
    };
    // Device 2049, inode 123456, as systemd would write them.
    const Case cases[] = {
        {"2049:123456", true},  {"2049:123457", false}, {"2050:123456", false}, {"2049:", false},
        {":123456", false},     {"2049", false},        {"", false},            {"2049:123456x", false},
        {" 2049:123456", false}, {"2049:123456:7", false}, {"-2049:123456", false},
    };
    // The value must be decimal device:inode with both parts equal to the descriptor's. Missing
    // parts, a missing colon, an extra field, a sign, a leading space or trailing characters all
    // fail.
    for (const auto& tc : cases) EXPECT_EQ(slog::journal_stream_names(tc.value, 2049, 123456), tc.matches) << tc.value;
}

// What reaches standard output while JOURNAL_STREAM names it (or not).
std::string logged_to(bool journal) {
    ::setenv("NO_COLOR", "1", 1);
    // Capture starts before fstat, so the fstat call checks the file that standard output points
    // to while captured, whose device and inode then go into JOURNAL_STREAM.
    testing::internal::CaptureStdout();
    struct stat st{};
    EXPECT_EQ(::fstat(STDOUT_FILENO, &st), 0);
    const auto names_stdout = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // A stream of another descriptor, inherited from a parent, never counts.
    ::setenv("JOURNAL_STREAM", journal ? names_stdout.c_str() : "1:1", 1);
    slog::init();
    slog::error(Target::Server, "server: e");
    slog::warn(Target::Greeter, "greeter: w");
    slog::info(Target::Main, "run: i");
    std::string out = testing::internal::GetCapturedStdout();
    ::unsetenv("JOURNAL_STREAM");
    ::unsetenv("NO_COLOR");
    // init runs again once the variables are gone, so later tests get a logger with no priority
    // prefix and default colour handling.
    slog::init();
    return out;
}

// <3>, <4> and <6> are the syslog priorities for error, warning and info; they appear only when
// JOURNAL_STREAM names standard output.
TEST(Logger, PriorityPrefixOnlyOnTheJournalStream) {
    const std::string plain = logged_to(false);
    const std::string journal = logged_to(true);
    const std::regex plain_lines(R"(^\S+Z ERROR sentrel_daemon::server: server: e\n)"
                                 R"(\S+Z  WARN sentrel_daemon::greeter: greeter: w\n)"
                                 R"(\S+Z  INFO sentrel_daemon: run: i\n$)");
    EXPECT_TRUE(std::regex_match(plain, plain_lines)) << plain;
    // The same lines, each behind its priority.
    const std::regex journal_lines(R"(^<3>\S+Z ERROR sentrel_daemon::server: server: e\n)"
                                   R"(<4>\S+Z  WARN sentrel_daemon::greeter: greeter: w\n)"
                                   R"(<6>\S+Z  INFO sentrel_daemon: run: i\n$)");
    EXPECT_TRUE(std::regex_match(journal, journal_lines)) << journal;
}

}  // namespace
