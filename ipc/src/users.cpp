// Reading the human accounts from the password file and login.defs.

#include "sentrel/ipc/users.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sys/stat.h>

namespace sentrel::ipc {

namespace {

// The defaults of shadow's useradd when login.defs is silent.
constexpr std::uint32_t default_uid_min = 1000;
// Used when login.defs has no usable UID_MIN or UID_MAX, including when it cannot be read.
constexpr std::uint32_t default_uid_max = 60000;

// A missing or unreadable file reads as empty text rather than an error, so parse_users then finds
// no accounts or falls back to the defaults.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Always returns at least one part and keeps empty ones: "a::b:" gives a, "", b, "". The parts are
// views into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// Strips blanks, tabs and CRs at both ends; an all-blank string gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// A number as shadow reads it (strtoul with base 0: 0x.. hex, 0.. octal).
std::optional<std::uint32_t> number(std::string_view text) {
    const std::string s(text);
    // strtoull would accept a minus sign and wrap the value, so "-1" is refused here instead.
    if (s.empty() || s[0] == '-') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    // All of the text must be consumed and the result fit 32 bits: "0x3E8" and "1000" give 1000,
    // "010" gives 8, "1000abc" gives nothing.
    if (errno != 0 || end != s.c_str() + s.size() || v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// The value of `key` in login.defs text ("KEY  value", "#" comments).
std::optional<std::uint32_t> login_defs_number(std::string_view text, std::string_view key) {
    std::optional<std::uint32_t> found;
    for (std::string_view line : split(text, '\n')) {
        line = trim(line);
        if (line.empty() || line.front() == '#') continue;
        const auto blank = line.find_first_of(" \t");
        // The key must be the whole first word: "UID_MIN_X 5" does not match UID_MIN, and a bare
        // key without a value is skipped.
        if (blank == std::string_view::npos || line.substr(0, blank) != key) continue;
        std::string_view value = trim(line.substr(blank));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // login.defs is read first to last and the last setting counts.
        if (const auto n = number(value)) found = n;
    }
    // A later setting whose value is not a number leaves the earlier one in force.
    return found;
}

// Compared by basename, so /usr/sbin/nologin and /bin/false both refuse; an empty shell does not.
bool refuses_login(std::string_view shell) {
    const auto slash = shell.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
    return base == "nologin" || base == "false";
}

}  // namespace

std::vector<UserAccount> parse_users(std::string_view passwd, std::string_view login_defs) {
    const std::uint32_t uid_min = login_defs_number(login_defs, "UID_MIN").value_or(default_uid_min);
    const std::uint32_t uid_max = login_defs_number(login_defs, "UID_MAX").value_or(default_uid_max);
    std::vector<UserAccount> users;
    std::set<std::string, std::less<>> seen;
    for (std::string_view line : split(passwd, '\n')) {
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // "+" and "-" lines are NIS compatibility entries, not accounts.
        if (line.empty() || line.front() == '#' || line.front() == '+' || line.front() == '-') continue;
        const auto fields = split(line, ':');
        // Exactly seven colon-separated fields with a non-empty name; field 2 is the uid, 4 the
        // comment, 5 the home, 6 the shell.
        if (fields.size() != 7 || fields[0].empty()) continue;
        const auto uid = number(fields[2]);
        // The range is inclusive at both ends, 1000 through 60000 by default.
        if (!uid || *uid < uid_min || *uid > uid_max) continue;
        if (refuses_login(fields[6])) continue;
        // The first line for a name wins; later duplicates are skipped.
        if (!seen.insert(std::string(fields[0])).second) continue;
        // full_name is the first comma-separated part of the comment field, trimmed: "Full
        // Name,Room 4,," gives "Full Name".
        users.push_back(UserAccount{.name = std::string(fields[0]),
                                    .full_name = std::string(trim(split(fields[4], ',').front())),
                                    .uid = *uid,
                                    .home = std::string(fields[5]),
                                    .icon = {}});
    }
    return users;
}

std::vector<UserAccount> find_users(const UserSources& sources) {
    auto users = parse_users(read_file(sources.passwd), read_file(sources.login_defs));
    for (auto& user : users) {
        const std::string icon = sources.icons_dir + "/" + user.name;
        struct stat st;
        // Only a non-empty regular file named after the account counts; otherwise icon stays
        // empty.
        if (::stat(icon.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) user.icon = icon;
    }
    // A person looks for "amy" between "Anna" and "Carl": letters compare
    // without their case.
    const auto folded = [](const std::string& s) {
        std::string out(s);
        // Only ASCII letters fold; other bytes compare as they are.
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    };
    // The stable sort keeps password-file order between names that fold equal.
    std::stable_sort(users.begin(), users.end(), [&](const UserAccount& a, const UserAccount& b) {
        return folded(a.display_name()) < folded(b.display_name());
    });
    return users;
}

}  // namespace sentrel::ipc
