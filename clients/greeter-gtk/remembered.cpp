/*
 * Stores and reads back, under one directory, the last user name and a tab-separated list of each
 * user's last session. The readers return empty results when the directory is empty or a file
 * cannot be opened. `remember` rewrites both files whole through `write_whole`.
 */
#include "remembered.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <pwd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace greeter_gtk {

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries read_entries(const std::string& path) {
    Entries entries;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.find('\t');
        // Only the first tab splits the line, so "alice\tplasma" gives ("alice", "plasma"). Lines
        // without a tab are skipped.
        if (tab != std::string::npos) entries.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return entries;
}

// Written beside and renamed over, so a crash leaves the old file whole.
void write_whole(const std::string& path, const std::string& text) {
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << text;
        if (!out) {
            std::fprintf(stderr, "sentrel-greeter-gtk: cannot write %s\n", temp.c_str());
            ::unlink(temp.c_str());
            return;
        }
    }
    // If the rename fails, the temporary file is removed and the old file stays as it was.
    if (::rename(temp.c_str(), path.c_str()) < 0) ::unlink(temp.c_str());
}

}  // namespace

Remembered::Remembered(std::string dir) : dir_(std::move(dir)) {
    // An empty directory falls back to $HOME only when it is absolute, else to the passwd home. If
    // neither gives one, `dir_` stays empty and every method does nothing.
    if (!dir_.empty()) return;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/')
        dir_ = home;
    else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir)
        dir_ = pw->pw_dir;
}

std::string Remembered::last_user() const {
    if (dir_.empty()) return {};
    std::ifstream in(dir_ + "/last-user");
    std::string name;
    std::getline(in, name);
    return name;
}

std::optional<std::string> Remembered::session_of(const std::string& user) const {
    if (dir_.empty()) return std::nullopt;
    // The first matching line wins; `remember` keeps one line per user.
    for (auto& [name, id] : read_entries(dir_ + "/last-sessions"))
        if (name == user) return id;
    return std::nullopt;
}

void Remembered::remember(const std::string& user, const std::string& session) const {
    // A name with a tab or a line end cannot be stored unambiguously.
    if (dir_.empty() || user.find_first_of("\t\n") != std::string::npos ||
        session.find_first_of("\t\n") != std::string::npos)
        return;
    write_whole(dir_ + "/last-user", user + "\n");
    // With no session chosen, only last-user is written and the user's stored session is kept.
    if (session.empty()) return;
    auto entries = read_entries(dir_ + "/last-sessions");
    // Removing the old line before appending moves the user's entry to the end.
    std::erase_if(entries, [&](const auto& e) { return e.first == user; });
    entries.emplace_back(user, session);
    std::string text;
    for (const auto& [name, id] : entries) text += name + '\t' + id + '\n';
    write_whole(dir_ + "/last-sessions", text);
}

}  // namespace greeter_gtk
