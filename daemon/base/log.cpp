/*
 * Formats every log line here and hands the finished text to a single spdlog stdout logger as its
 * payload. init runs once: it reads NO_COLOR to choose colour escapes, and checks JOURNAL_STREAM
 * against stdout to choose a syslog priority prefix. write then stamps each message with UTC time,
 * level and target, escapes its control bytes and emits it. Debug messages are dropped, and write
 * does nothing until init has run.
 */
#include "base/log.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <charconv>
#include <sys/stat.h>
#include <unistd.h>

namespace slog {
namespace {

// Indexed by the Target value, so this order must follow that enum's order.
constexpr std::array<std::string_view, 7> target_names{
    "sentrel_daemon",          "sentrel_daemon::config",  "sentrel_daemon::server",
    "sentrel_daemon::session", "sentrel_daemon::greeter", "sentrel_daemon::vt",
    "sentrel_daemon::pam_session",
};

// These arrays are indexed by the Level value; the names are padded to five characters so the
// columns line up.
constexpr std::array<std::string_view, 4> level_names{"ERROR", " WARN", " INFO", "DEBUG"};
constexpr std::array<std::string_view, 4> level_colours{"\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m"};
// syslog's priorities, as the journal reads them from a stream: err,
// warning, info, debug.
constexpr std::array<std::string_view, 4> journal_prefixes{"<3>", "<4>", "<6>", "<7>"};

// A message can carry a user name, a PAM text or a line of a session log:
// control characters are escaped so that one event stays one line.
void append_escaped(std::string& out, std::string_view message) {
    for (unsigned char c : message) {
        // Printable ASCII and every byte from 0x80 up are copied as is, so UTF-8 survives; only
        // bytes below 0x20 and DEL get escaped.
        if (c >= 0x20 && c != 0x7f) {
            out += static_cast<char>(c);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // Any other control byte becomes two hex digits, so ESC (0x1b) is written as \x1b and no
        // raw terminal escape reaches the output.
        default: fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        }
    }
}

// The line is built here and handed to spdlog as its payload; the sink
// pattern prints the payload alone.
struct Logger {
    // Stays true until init finds a non-empty NO_COLOR.
    bool colour = true;
    bool journal = false;
    // Null until init runs; write drops messages while it is null.
    std::shared_ptr<spdlog::logger> sink_logger;
};

Logger& instance() {
    static Logger logger;
    return logger;
}

}  // namespace

// The value must be decimal "device:inode" with both parts non-empty and all digits. "8:1234"
// matches only st_dev 8 with st_ino 1234; "8:" and ":1234" are rejected.
bool journal_stream_names(std::string_view value, dev_t device, ino_t inode) {
    const auto colon = value.find(':');
    if (colon == std::string_view::npos) return false;
    unsigned long long dev = 0, ino = 0;
    const auto* end = value.data() + value.size();
    const auto [dev_end, dev_ec] = std::from_chars(value.data(), value.data() + colon, dev);
    if (dev_ec != std::errc{} || dev_end != value.data() + colon || colon == 0) return false;
    const auto [ino_end, ino_ec] = std::from_chars(value.data() + colon + 1, end, ino);
    if (ino_ec != std::errc{} || ino_end != end || colon + 1 == value.size()) return false;
    return dev == static_cast<unsigned long long>(device) && ino == static_cast<unsigned long long>(inode);
}

bool is_journal_stream(int fd) {
    const char* value = std::getenv("JOURNAL_STREAM");
    if (!value) return false;
    struct stat st{};
    // The descriptor's own device and inode are compared, so stdout sent somewhere other than the
    // journal is not taken for it, even when the variable was inherited.
    if (::fstat(fd, &st) != 0) return false;
    return journal_stream_names(value, st.st_dev, st.st_ino);
}

std::string_view journal_prefix(Level level) { return journal_prefixes[static_cast<std::size_t>(level)]; }

std::string format_line(Level level, Target target, std::string_view message, bool colour,
                        long long unix_nanos) {
    // The calendar fields are computed from the count itself: fmt 9's
    // time-point formatter goes through localtime, which reads TZ and would
    // print local time before the "Z".
    using namespace std::chrono;
    // Flooring to days gives the UTC date, and the remainder cut to microseconds gives the time.
    // 86400500000000 ns prints as 1970-01-02T00:00:00.500000Z.
    const auto tp = sys_time<nanoseconds>(nanoseconds(unix_nanos));
    const auto day = floor<days>(tp);
    const year_month_day date{day};
    const hh_mm_ss time{floor<microseconds>(tp - day)};
    const auto stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                                   static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                   time.hours().count(), time.minutes().count(), time.seconds().count(),
                                   time.subseconds().count());
    std::string out;
    out.reserve(64 + message.size());
    const auto lvl = static_cast<std::size_t>(level);
    const auto tgt = target_names[static_cast<std::size_t>(target)];
    if (colour) {
        // The timestamp and target are dimmed and the level gets its own colour; each is reset so
        // the message text keeps the terminal's default look.
        fmt::format_to(std::back_inserter(out), "\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m ", stamp,
                       level_colours[lvl], level_names[lvl], tgt);
    } else {
        fmt::format_to(std::back_inserter(out), "{} {} {}: ", stamp, level_names[lvl], tgt);
    }
    append_escaped(out, message);
    return out;
}

void init() {
    auto& logger = instance();
    const char* no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR leaves colour on.
    logger.colour = !(no_colour && *no_colour);
    logger.journal = is_journal_stream(STDOUT_FILENO);
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // Only the payload is printed, because format_line has already added the timestamp, level and
    // target.
    sink->set_pattern("%v");
    logger.sink_logger = std::make_shared<spdlog::logger>("sentrel", sink);
    logger.sink_logger->set_level(spdlog::level::info);
    // Every line is passed to info() whatever its own level, so this threshold lets each line
    // through and flushes it at once.
    logger.sink_logger->flush_on(spdlog::level::info);
}

void write(Level level, Target target, std::string_view message) {
    if (level == Level::Debug) return;  // fixed threshold INFO
    auto& logger = instance();
    if (!logger.sink_logger) return;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    auto line = format_line(level, target, message, logger.colour, nanos);
    // The priority goes in front of the timestamp, where the journal reads it from the stream.
    if (logger.journal) line.insert(0, journal_prefix(level));
    logger.sink_logger->info(line);
}

}  // namespace slog
