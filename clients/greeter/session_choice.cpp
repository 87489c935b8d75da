#include "session_choice.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace ipc = sentrel::ipc;

namespace greeter {

namespace {

// "user<TAB>id" per line; small, rewritten whole.
constexpr const char* state_name = "/last-sessions";

std::string home_directory() {
    // Picks the desktop session for a login on the greeter's terminal, and remembers each user's
    // last pick in a tab-separated file in the greeter account's home. The constructor fixes the
    // Wayland and X11 session directories and the state file path. ask() rescans the installed
    // sessions on every call, keeps the offered ones, presets the user's remembered choice and
    // prompts for a number. remember() then rewrites the file so that it holds that user's newest
    // id. Without a usable home directory nothing is read or stored, and the first offered session
    // is the preset.
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

std::vector<std::pair<std::string, std::string>> read_state(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        // Lines without a tab are dropped. The id is everything after the first tab.
        if (tab != std::string::npos) entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return entries;
}

}  // namespace

std::vector<std::string> dirs_from_environment(const char* name) {
    std::vector<std::string> dirs;
    const char* env = std::getenv(name);
    std::string_view list = env ? env : "";
    while (!list.empty()) {
        const auto colon = list.find(':');
        // Empty fields are skipped: "a::b" gives {"a", "b"}, and a trailing ":" adds nothing.
        if (colon != 0) dirs.emplace_back(list.substr(0, colon));
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return dirs;
}

SessionChoice::SessionChoice(std::vector<std::string> dirs)
    : dirs_(std::move(dirs)), x11_dirs_(dirs_from_environment("SENTREL_X11_SESSIONS_DIRS")) {
    if (dirs_.empty()) dirs_ = ipc::default_wayland_sessions_dirs;
    if (x11_dirs_.empty()) x11_dirs_ = ipc::default_x11_sessions_dirs;
    if (const std::string home = home_directory(); !home.empty()) state_file_ = home + state_name;
}

std::optional<std::string> SessionChoice::remembered(const std::string& user) const {
    if (state_file_.empty()) return std::nullopt;
    // The first line naming the user wins. remember() keeps at most one line per user, so there is
    // normally only one.
    for (auto& [name, id] : read_state(state_file_))
        if (name == user) return id;
    return std::nullopt;
}

void SessionChoice::remember(const std::string& user, const std::string& id) {
    // A user name or id with a tab or newline cannot be stored unambiguously.
    if (state_file_.empty() || user.find_first_of("\t\n") != std::string::npos ||
        id.find_first_of("\t\n") != std::string::npos)
        return;
    auto entries = read_state(state_file_);
    // The user's old line is removed and the new one appended, so the most recent choices sit at
    // the end of the file.
    std::erase_if(entries, [&](const auto& e) { return e.first == user; });
    entries.emplace_back(user, id);
    // Writing to a side file and renaming it means a reader sees either the old file or the new
    // one whole. On any failure the old file stays untouched.
    const std::string temp = state_file_ + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        for (const auto& [name, session] : entries) out << name << '\t' << session << '\n';
        if (!out) {
            std::fprintf(stderr, "sentrel-greeter: cannot write %s\n", temp.c_str());
            ::unlink(temp.c_str());
            return;
        }
    }
    if (::rename(temp.c_str(), state_file_.c_str()) < 0) ::unlink(temp.c_str());
}

SessionChoice::Asked SessionChoice::ask(Terminal& term, const std::string& user, std::optional<std::string>& id) {
    const auto list = ipc::find_all_sessions({dirs_, x11_dirs_, ipc::default_x11_server});
    for (const auto& skipped : list.skipped)
        std::fprintf(stderr, "sentrel-greeter: session entry %s skipped: %s\n", skipped.path.c_str(),
                     skipped.reason.c_str());
    std::vector<const ipc::DesktopSession*> offered;
    for (const auto& session : list.sessions)
        if (session.offered()) offered.push_back(&session);
    id.reset();
    // With nothing offered, id stays empty, and the daemon's default command runs.
    if (offered.empty()) return Asked::Chosen;

    // When the remembered id is no longer offered, the preset stays at the first entry.
    std::size_t preset = 0;
    if (const auto last = remembered(user))
        for (std::size_t i = 0; i < offered.size(); ++i)
            if (offered[i]->id == *last) preset = i;
    // A single session is shown but not asked about.
    if (offered.size() == 1) {
        term.write("Session: " + offered[0]->display_name() + "\n");
        id = offered[0]->id;
        return Asked::Chosen;
    }
    for (std::size_t i = 0; i < offered.size(); ++i) {
        std::string line = (i == preset ? " *" : "  ") + std::to_string(i + 1) + ") " + offered[i]->display_name();
        if (!offered[i]->comment.empty()) line += " - " + offered[i]->comment;
        term.write(line + "\n");
    }
    for (;;) {
        std::string answer;
        switch (term.read_line("Session [" + std::to_string(preset + 1) + "]: ", answer, Echo::On)) {
        case LineEnd::Line: break;
        case LineEnd::Hangup: return Asked::Hangup;
        case LineEnd::EndOfInput:
        case LineEnd::Interrupted: return Asked::Cancelled;
        case LineEnd::Watched: continue;
        }
        const auto first = answer.find_first_not_of(" \t\r");
        // A blank answer (only spaces, tabs or CR) takes the preset.
        if (first == std::string::npos) {
            id = offered[preset]->id;
            return Asked::Chosen;
        }
        char* end = nullptr;
        // Only digits at the start count: with three sessions, " 2" picks offered[1], while "0",
        // "4" or "x" print the hint and ask again.
        const unsigned long n = std::strtoul(answer.c_str() + first, &end, 10);
        if (end != answer.c_str() + first && n >= 1 && n <= offered.size()) {
            id = offered[n - 1]->id;
            return Asked::Chosen;
        }
        term.write("Type a number from 1 to " + std::to_string(offered.size()) + ", or Enter.\n");
    }
}

}  // namespace greeter
