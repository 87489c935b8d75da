/*
 * Reads, checks and rewrites the daemon's runtime record, a small file of lines such as "greeter
 * PID START", "session PID START VT", "autologin" and "boot ID". The reader checks the file's
 * type, owner and mode, and drops a record from another boot. Only then does it parse the lines,
 * skipping any it does not know. Start times come from /proc/PID/stat, and open_recorded checks
 * them against a pidfd it has already opened. RuntimeRecord runs every setter under one mutex, and
 * each one rewrites the whole file through write_locked.
 */
#include "server/runtime_record.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using slog::Target;

namespace {

// Far more than two lines of numbers ever take.
constexpr std::size_t record_limit = 4096;

// Reads to end of file and retries on EINTR. A read error, or more than record_limit bytes, gives
// nothing rather than a cut-off text. The check follows each append, so 4096 bytes pass and 4097
// do not.
std::optional<std::string> read_small_file(int fd) {
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > record_limit) return std::nullopt;
    }
}

// Splits on single spaces only, so runs and leading or trailing blanks vanish while tabs stay
// inside words. Example: " a  b " gives {"a", "b"}, and a blank line gives an empty vector.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t start = line.find_first_not_of(' ', at);
        if (start == std::string_view::npos) break;
        const std::size_t end = line.find(' ', start);
        out.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return out;
}

template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must use up the whole text. "12x", "", a leading blank or '+', and an overflow
    // all fail.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<RecordedProcess> recorded(std::string_view pid, std::string_view start) {
    auto p = number<pid_t>(pid);
    auto s = number<std::uint64_t>(start);
    // A pid of 1 or less is refused. The start time has no range check.
    if (!p || !s || *p <= 1) return std::nullopt;
    return RecordedProcess{*p, *s};
}

// Whether the process runs as root: a keeper never drops its privileges.
bool owned_by_root(pid_t pid) {
    struct stat st{};
    const std::string dir = "/proc/" + std::to_string(pid);
    // A process that has gone makes the stat fail, and it then reads as not root.
    return ::stat(dir.c_str(), &st) == 0 && st.st_uid == 0;
}

// Seconds since the epoch at which this boot began; 0 when unknown.
std::int64_t boot_time() {
    UniqueFd fd(::open("/proc/stat", O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    // 7 is the length of "\nbtime ". If btime is the last line and has no newline, end is npos and
    // substr takes the rest.
    const std::size_t at = text.find("\nbtime ");
    if (at == std::string::npos) return 0;
    const std::size_t end = text.find('\n', at + 1);
    return number<std::int64_t>(std::string_view(text).substr(at + 7, end - at - 7)).value_or(0);
}

}  // namespace

std::string current_boot_id() {
    UniqueFd fd(::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    auto text = read_small_file(fd.get());
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

std::string runtime_record_path(const std::string& run_dir) { return run_dir + "/daemon-state"; }

std::optional<std::uint64_t> process_start_time(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto text = read_small_file(fd.get());
    if (!text) return std::nullopt;
    // The command name in parentheses may hold blanks and parentheses; the
    // fields after it begin after the last ')'.
    const std::size_t close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    const auto fields = words(std::string_view(*text).substr(close + 1));
    // fields[0] is the state (field 3); the start time is field 22.
    if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
    return number<std::uint64_t>(fields[19]);
}

RecordContents read_runtime_record(const std::string& path, const std::string& boot_id) {
    RecordContents contents;
    // O_NOFOLLOW refuses a symlink at the path, and O_NONBLOCK keeps a FIFO there from blocking
    // the open. The fstat below then rejects anything but a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno != ENOENT)
            slog::warn(Target::Server, "server: runtime record {} ignored: {}", path, os_error_text(errno));
        return contents;
    }
    struct stat st{};
    // Example: mode 0640 is refused because 0640 & 077 is 040. The owner must be the daemon's
    // effective uid.
    if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0) {
        slog::warn(Target::Server, "server: runtime record {} ignored: not a file of the daemon's alone", path);
        return contents;
    }
    auto text = read_small_file(fd.get());
    if (!text) return contents;
    std::optional<std::string_view> written_in;
    // This first pass finds a boot line wherever it stands. If there are several, the last one
    // counts.
    for (std::string_view rest(*text); !rest.empty();) {
        const std::size_t nl = rest.find('\n');
        const auto w = words(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (w.size() == 2 && w[0] == "boot") written_in = w[1];
    }
    // With a boot line, it must equal the current id, and an empty current id refuses every record
    // that has one. Without a boot line, the mtime must not precede the boot's start. If boot_time
    // gives 0, every such record passes.
    if (written_in ? *written_in != boot_id || boot_id.empty()
                   // Written before records named their boot: only a record
                   // changed since this boot began can be of this boot.
                   : st.st_mtime < boot_time()) {
        slog::info(Target::Server, "server: runtime record {} ignored: written in an earlier boot", path);
        return contents;
    }
    std::string_view rest(*text);
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const auto w = words(line);
        // A later line of the same kind replaces an earlier one. A malformed pid or start time
        // resets that entry to nothing.
        if (w.size() == 3 && w[0] == "greeter") {
            contents.greeter = recorded(w[1], w[2]);
        } else if (w.size() == 4 && w[0] == "session") {
            auto vt = number<std::uint32_t>(w[3]);
            // A session needs a VT above 0. A bad VT drops the session, so session_vt is nonzero
            // only together with a session.
            contents.session = vt && *vt > 0 ? recorded(w[1], w[2]) : std::nullopt;
            contents.session_vt = contents.session ? *vt : 0;
        } else if (w.size() == 1 && w[0] == "autologin") {
            contents.autologin_ran = true;
        }
    }
    return contents;
}

std::optional<UniqueFd> open_recorded(const RecordedProcess& process) {
    // On any failure the UniqueFd closes the pidfd as it leaves scope, and the caller gets
    // nothing.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0)));
    if (!pidfd) return std::nullopt;
    const auto start = process_start_time(process.pid);
    if (!start || *start != process.start_time || !owned_by_root(process.pid)) return std::nullopt;
    return pidfd;
}

void RuntimeRecord::set_greeter(pid_t pid) {
    std::lock_guard lock(mutex_);
    // A pid that has already gone, or is a zombie, clears the greeter entry instead of storing a
    // start time.
    const auto start = process_start_time(pid);
    contents_.greeter = start ? std::optional(RecordedProcess{pid, *start}) : std::nullopt;
    write_locked();
}

void RuntimeRecord::clear_greeter() {
    std::lock_guard lock(mutex_);
    contents_.greeter.reset();
    write_locked();
}

void RuntimeRecord::set_session(pid_t pid, std::uint32_t vt) {
    std::lock_guard lock(mutex_);
    const auto start = process_start_time(pid);
    contents_.session = start ? std::optional(RecordedProcess{pid, *start}) : std::nullopt;
    contents_.session_vt = start ? vt : 0;
    write_locked();
}

void RuntimeRecord::set_autologin_ran() {
    std::lock_guard lock(mutex_);
    contents_.autologin_ran = true;
    write_locked();
}

void RuntimeRecord::clear_session() {
    std::lock_guard lock(mutex_);
    contents_.session.reset();
    contents_.session_vt = 0;
    write_locked();
}

// Written beside the record and renamed over it, so a reader (the next
// instance, after a crash at any point) finds the old record or the new
// one, never a part of one. O_EXCL and O_NOFOLLOW: root never writes
// through anything already at the temporary path.
void RuntimeRecord::write_locked() {
    std::string text;
    if (contents_.greeter)
        text += fmt::format("greeter {} {}\n", contents_.greeter->pid, contents_.greeter->start_time);
    if (contents_.session)
        text += fmt::format("session {} {} {}\n", contents_.session->pid, contents_.session->start_time,
                            contents_.session_vt);
    if (contents_.autologin_ran) text += "autologin\n";
    // An empty boot id writes no boot line, so the reader falls back to comparing mtime with the
    // boot's start.
    if (!boot_id_.empty()) text += fmt::format("boot {}\n", boot_id_);
    const std::string temporary = path_ + ".new";
    ::unlink(temporary.c_str());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        slog::warn(Target::Server, "server: write runtime record {}: {}", temporary, os_error_text(errno));
        return;
    }
    std::string_view left(text);
    while (!left.empty()) {
        const ssize_t n = ::write(fd.get(), left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            slog::warn(Target::Server, "server: write runtime record {}: {}", temporary, os_error_text(errno));
            ::unlink(temporary.c_str());
            return;
        }
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    fd.reset();
    // If the rename fails, the old record stays in place, and the new contents are lost until the
    // next change rewrites the file.
    if (::rename(temporary.c_str(), path_.c_str()) < 0) {
        slog::warn(Target::Server, "server: write runtime record {}: {}", path_, os_error_text(errno));
        ::unlink(temporary.c_str());
    }
}
