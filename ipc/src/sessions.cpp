// Reading desktop session entries: the subset of the desktop entry format
// that a login screen needs, strict where a mistake would run the wrong
// program and lenient where peers are (unquoted reserved characters).

#include "sentrel/ipc/sessions.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <iterator>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace sentrel::ipc {

namespace {

// The search path a session's program is looked up in: the PATH every
// session starts with.
constexpr std::string_view program_path = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The cap read_small_file enforces twice: once on the size fstat reports and again on the bytes
// actually read, since the file can grow between the two.
constexpr std::size_t max_entry_size = 64 * 1024;

using Reason = std::unexpected<std::string>;

// Walks one code point at a time. The lead byte gives the number of continuation bytes (0 to 3)
// and its payload bits, and each continuation must be 10xxxxxx. The decoded value must not be
// overlong, a surrogate or above U+10FFFF. Lead bytes 0x80-0xBF and 0xF8-0xFF fail at once.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so it must lie inside the text; a
        // three-byte lead in the last two bytes fails here.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        // The smallest value each length may encode: E0 80 80 decodes to 0, below 0x800, and is
        // refused as overlong, as is C0 80 for NUL.
        static constexpr std::uint32_t min_of[] = {0, 0x80, 0x800, 0x10000};
        if (cp < min_of[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// The escapes of string values: \s \n \t \r \\. With `list`, "\;" is a
// semicolon inside an element; any other backslash is kept as it is (Exec
// has its own escapes on top).
std::string unescape(std::string_view value, bool list) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept as a literal
        // backslash.
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (value[i + 1]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        // Outside a list "\;" keeps both characters, like any unknown escape.
        case ';':
            if (list) {
                out += ';';
                break;
            }
            [[fallthrough]];
        // Unknown escapes such as \" or \$ pass through untouched, so parse_exec still sees its
        // own quoting escapes.
        default: out += '\\'; out += value[i + 1]; break;
        }
        // Skips the character the escape consumed.
        ++i;
    }
    return out;
}

// A list value: elements end at an unescaped ";", the last one may lack it.
std::vector<std::string> split_list(std::string_view value) {
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash hides the next character from the split, so "a\;b;c" yields "a;b" and "c";
        // unescaping happens per element, after splitting.
        if (value[i] == '\\') {
            ++i;
            continue;
        }
        if (value[i] == ';') {
            items.push_back(unescape(value.substr(start, i - start), true));
            start = i + 1;
        }
    }
    // Adds the final element when the value does not end in ";".
    if (start < value.size()) items.push_back(unescape(value.substr(start), true));
    // Empty elements are dropped: "GNOME;;KDE;" yields exactly GNOME and KDE.
    std::erase(items, std::string());
    return items;
}

// Only the exact lowercase words count; "True", "1" or "yes" become an error naming the key and
// the value.
std::expected<bool, std::string> boolean(std::string_view key, std::string_view value) {
    if (value == "true") return true;
    if (value == "false") return false;
    return Reason(std::string(key) + " is \"" + std::string(value) + "\", not true or false");
}

// A key is letters, digits and '-', optionally followed by a bracketed suffix such as "Name[de]";
// only the part before '[' is checked against that set.
bool valid_key(std::string_view key) {
    if (key.empty()) return false;
    std::string_view base = key;
    if (const auto open = key.find('['); open != std::string_view::npos) {
        // "[de]" (empty base) and "Name[de" (no closing bracket) are refused.
        if (!key.ends_with(']') || open == 0) return false;
        base = key.substr(0, open);
    }
    return std::all_of(base.begin(), base.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// stat follows symlinks, so a link to an executable regular file counts; access checks execute
// permission for the process's real user and group IDs.
bool executable(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A name containing a slash is checked as given; a bare name is tried in each directory of
// program_path, left to right, stopping at the first executable hit.
bool program_exists(const std::string& program) {
    if (program.find('/') != std::string::npos) return executable(program);
    std::string_view dirs = program_path;
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        if (executable(dir + "/" + program)) return true;
        // The last directory has no colon after it; substr up to npos already took all of it.
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return false;
}

std::optional<std::string> read_small_file(const std::string& path, std::string& reason) {
    // O_NONBLOCK keeps open from hanging on a FIFO, which fstat then refuses as not regular;
    // O_NOCTTY stops a terminal device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        reason = std::strerror(errno);
        return std::nullopt;
    }
    struct stat st{};
    std::string data;
    if (::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        reason = "not a regular file";
    } else if (static_cast<std::size_t>(st.st_size) > max_entry_size) {
        reason = "larger than " + std::to_string(max_entry_size) + " bytes";
    } else {
        // One byte more than the limit: a read that fills it proves the file is now over the
        // limit, e.g. 65537 bytes after fstat saw fewer.
        data.resize(max_entry_size + 1);
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            // Interrupted reads are retried rather than reported.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                reason = std::strerror(errno);
                break;
            }
            // End of file; an empty file yields an empty string, not an error.
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
            if (got > max_entry_size) {
                reason = "larger than " + std::to_string(max_entry_size) + " bytes";
                break;
            }
        }
        data.resize(got);
    }
    ::close(fd);
    // Failure is signalled only through reason, so the caller must pass it in empty.
    if (!reason.empty()) return std::nullopt;
    return data;
}

}  // namespace

// Joins DesktopNames with ':', e.g. GNOME and Unity give "GNOME:Unity"; no names give "".
std::string DesktopSession::current_desktop() const {
    std::string joined;
    for (const auto& name : desktop_names) {
        if (!joined.empty()) joined += ':';
        joined += name;
    }
    return joined;
}

std::string_view DesktopSession::desktop_name() const {
    std::string_view name = id;
    // Only X11 ids carry the prefix find_sessions added; Wayland ids are returned whole.
    if (type == SessionType::x11 && name.starts_with(x11_id_prefix)) name.remove_prefix(x11_id_prefix.size());
    return name;
}

std::string_view DesktopSession::type_name() const { return type == SessionType::x11 ? "x11" : "wayland"; }

// X11 entries get a " (X11)" suffix so they can be told apart from a Wayland entry of the same
// name.
std::string DesktopSession::display_name() const { return type == SessionType::x11 ? name + " (X11)" : name; }

std::expected<std::vector<std::string>, std::string> parse_exec(std::string_view value) {
    std::vector<std::string> args;
    std::string current;
    bool in_arg = false;    // something (a quote, a character, a field code) began an argument
    bool has_text = false;  // it holds more than removed field codes
    bool quoted = false;
    // Ends the current argument. One made only of dropped field codes, such as "%U", never reaches
    // args, while "" does because the quote set has_text.
    auto finish = [&] {
        if (in_arg && has_text) args.push_back(std::move(current));
        current.clear();
        in_arg = has_text = false;
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < value.size() && std::strchr("\"`$\\", value[i + 1]) != nullptr) {
                current += value[++i];
            } else {
                current += c;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            finish();
        } else if (c == '"') {
            // A quote may start mid-word: a"b c"d is the single argument "ab cd".
            quoted = in_arg = has_text = true;
        } else if (c == '%') {
            if (i + 1 == value.size()) return Reason("Exec ends in a lone %");
            const char code = value[++i];
            in_arg = true;
            // "%%" is the only field code that leaves text, one literal percent.
            if (code == '%') {
                current += '%';
                has_text = true;
            } else if (std::strchr("fFuUdDnNickvm", code) == nullptr) {
                return Reason(std::string("Exec has the unknown field code %") + code);
            }
        } else {
            current += c;
            in_arg = has_text = true;
        }
    }
    if (quoted) return Reason("Exec has an unterminated quote");
    // Flushes the last argument, which has no blank after it.
    finish();
    if (args.empty()) return Reason("Exec names no program");
    return args;
}

std::expected<DesktopSession, std::string> parse_session_entry(std::string_view id, std::string_view text) {
    // The whole text is checked before any line is read, so every string stored below is valid
    // UTF-8.
    if (!valid_utf8(text)) return Reason("not valid UTF-8");
    DesktopSession session;
    session.id = std::string(id);
    // None until the first header, Entry inside [Desktop Entry], Other inside any later group,
    // whose keys are only syntax-checked.
    enum class Group { None, Entry, Other } group = Group::None;
    bool seen_entry = false;
    // Keys already seen in [Desktop Entry], with their locale suffix, so Name and Name[de] are
    // distinct.
    std::set<std::string, std::less<>> keys;
    // Required values, kept aside so their absence is judged only once Hidden is known.
    std::optional<std::string> type, name, exec;
    std::size_t line_no = 0;
    while (!text.empty()) {
        ++line_no;
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // The last line may lack a newline; then the rest of the text is consumed.
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto first = line.find_first_not_of(" \t");
        // Blank lines and comments, even indented ones, are skipped.
        if (first == std::string_view::npos || line[first] == '#') continue;
        const std::string where = "line " + std::to_string(line_no) + ": ";
        // Headers must begin in the first column: an indented "[Group]" is parsed as a key line
        // and, lacking '=', refused.
        if (line.front() == '[') {
            if (!line.ends_with(']')) return Reason(where + "group header without \"]\"");
            const std::string_view header = line.substr(1, line.size() - 2);
            if (header == "Desktop Entry") {
                // [Desktop Entry] must come first and only once; a later header of another name
                // switches group to Other.
                if (seen_entry) return Reason(where + "a second [Desktop Entry] group");
                if (group != Group::None) return Reason(where + "[Desktop Entry] is not the first group");
                seen_entry = true;
                group = Group::Entry;
            } else {
                if (group == Group::None) return Reason(where + "the first group is [" + std::string(header) + "], not [Desktop Entry]");
                group = Group::Other;
            }
            continue;
        }
        const auto eq = line.find('=');
        // Any other non-blank line must be key=value; blanks are dropped only from the key's end
        // and the value's start.
        if (eq == std::string_view::npos) return Reason(where + "neither a group, a key nor a comment");
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (!valid_key(key)) return Reason(where + "invalid key \"" + std::string(key) + "\"");
        if (group == Group::None) return Reason(where + "key " + std::string(key) + " before any group");
        // Keys of other groups are ignored once valid and never count as duplicates of Entry keys.
        if (group == Group::Other) continue;
        if (!keys.emplace(key).second) return Reason(where + "key " + std::string(key) + " given twice");

        // Keys not named here, localized variants such as Name[de] among them, pass the checks
        // above and are ignored.
        if (key == "Type") {
            type = unescape(value, false);
        } else if (key == "Name") {
            name = unescape(value, false);
        } else if (key == "Comment") {
            session.comment = unescape(value, false);
        } else if (key == "Exec") {
            // Only the string escapes are undone here; parse_exec handles quoting and field codes
            // afterwards.
            exec = unescape(value, false);
        } else if (key == "TryExec") {
            session.try_exec = unescape(value, false);
        } else if (key == "DesktopNames") {
            // The raw value goes to split_list, which splits before unescaping so "\;" survives as
            // a semicolon.
            session.desktop_names = split_list(value);
        } else if (key == "Hidden" || key == "NoDisplay") {
            auto flag = boolean(key, value);
            if (!flag) return Reason(where + flag.error());
            (key == "Hidden" ? session.hidden : session.no_display) = *flag;
        }
    }
    if (!seen_entry) return Reason("no [Desktop Entry] group");
    // A hidden entry counts as deleted: nothing else of it is needed.
    if (session.hidden) return session;
    // Type, Name and Exec are required only for entries that are not hidden.
    if (!type) return Reason("no Type key");
    if (*type != "Application") return Reason("Type is \"" + *type + "\", not Application");
    // An empty Name counts as missing.
    if (!name || name->empty()) return Reason("no Name key");
    session.name = std::move(*name);
    if (!exec) return Reason("no Exec key");
    auto argv = parse_exec(*exec);
    if (!argv) return Reason(argv.error());
    session.exec = std::move(*argv);
    return session;
}

SessionList find_sessions(const std::vector<std::string>& dirs, SessionType type) {
    // Only X11 ids get the prefix, keeping them distinct from Wayland ids built from the same file
    // name.
    const std::string prefix(type == SessionType::x11 ? x11_id_prefix : std::string_view());
    SessionList list;
    std::set<std::string, std::less<>> seen;
    for (const auto& dir : dirs) {
        DIR* d = ::opendir(dir.c_str());
        // A directory that cannot be opened is passed over without a skipped record.
        if (d == nullptr) continue;
        std::vector<std::string> names;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view file = e->d_name;
            // Needs at least one character before ".desktop" and no leading dot.
            if (file.size() > 8 && file.ends_with(".desktop") && file.front() != '.') names.emplace_back(file);
        }
        ::closedir(d);
        // readdir order is arbitrary; sorting makes skipped and the handling of names shared
        // across directories reproducible.
        std::sort(names.begin(), names.end());
        for (const auto& file : names) {
            // The first directory listing a file name owns it: later copies are never read, even
            // when the first one was skipped as unreadable or invalid.
            if (!seen.insert(file).second) continue;
            const std::string path = dir + (dir.ends_with('/') ? "" : "/") + file;
            std::string reason;
            auto text = read_small_file(path, reason);
            if (!text) {
                list.skipped.push_back({path, reason});
                continue;
            }
            // The id is the prefix plus the file name minus ".desktop" (8 characters), e.g.
            // "foo.desktop" gives "foo" for Wayland.
            auto session = parse_session_entry(prefix + file.substr(0, file.size() - 8), *text);
            if (!session) {
                list.skipped.push_back({path, session.error()});
                continue;
            }
            // The type comes from the directory list being scanned, not from the entry.
            session->type = type;
            // Entries whose TryExec program cannot be found are dropped without a skipped record;
            // hidden entries are kept either way, so callers receive them.
            if (!session->hidden && !session->try_exec.empty() && !program_exists(session->try_exec)) continue;
            list.sessions.push_back(std::move(*session));
        }
    }
    // Final order is by id, independent of directory order.
    std::sort(list.sessions.begin(), list.sessions.end(),
              [](const DesktopSession& a, const DesktopSession& b) { return a.id < b.id; });
    return list;
}

SessionList find_all_sessions(const SessionSources& sources) {
    SessionList list = find_sessions(sources.wayland_dirs, SessionType::wayland);
    // Without an executable X server no X11 directory is read, so neither X11 sessions nor X11
    // skip reasons appear.
    if (!executable(sources.x11_server)) return list;
    SessionList x11 = find_sessions(sources.x11_dirs, SessionType::x11);
    // "x11/..." never equals a Wayland id; sorting keeps the list in id order.
    list.sessions.insert(list.sessions.end(), std::make_move_iterator(x11.sessions.begin()),
                         std::make_move_iterator(x11.sessions.end()));
    // Skip reasons list Wayland ones first, then X11, each in scan order.
    list.skipped.insert(list.skipped.end(), x11.skipped.begin(), x11.skipped.end());
    std::sort(list.sessions.begin(), list.sessions.end(),
              [](const DesktopSession& a, const DesktopSession& b) { return a.id < b.id; });
    return list;
}

// Linear search by exact id, nullptr when none matches; the pointer points into list.sessions and
// stays valid only while list lives unchanged.
const DesktopSession* find_session(const SessionList& list, std::string_view id) {
    for (const auto& session : list.sessions)
        if (session.id == id) return &session;
    return nullptr;
}

// Splits the variable's value on ':' and drops empty elements: "/a::/b:" gives /a and /b. When the
// variable is unset, empty or only colons, defaults is returned instead.
std::vector<std::string> sessions_dirs_from_environment(const char* variable,
                                                        const std::vector<std::string>& defaults) {
    std::vector<std::string> dirs;
    const char* value = std::getenv(variable);
    std::string_view list = value ? value : "";
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (colon != 0) dirs.emplace_back(list.substr(0, colon));
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return dirs.empty() ? defaults : dirs;
}

// Only the two directory lists come from the environment; every other field keeps its
// SessionSources default.
SessionSources session_sources_from_environment() {
    SessionSources sources;
    sources.wayland_dirs = sessions_dirs_from_environment(wayland_sessions_dirs_variable, default_wayland_sessions_dirs);
    sources.x11_dirs = sessions_dirs_from_environment(x11_sessions_dirs_variable, default_x11_sessions_dirs);
    return sources;
}

// The inverse of the split above for lists without empty entries: /a and /b give "/a:/b", an empty
// list gives "".
std::string join_sessions_dirs(const std::vector<std::string>& dirs) {
    std::string joined;
    for (const auto& dir : dirs) {
        if (!joined.empty()) joined += ':';
        joined += dir;
    }
    return joined;
}

}  // namespace sentrel::ipc
