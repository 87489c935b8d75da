/*
 * Tests for reading session entries in desktop-entry format and finding them across directories.
 * parse_session_entry is checked against a table of texts: each is either parsed to an expected
 * argv, accepted as hidden, or refused with a reason substring. Separate tests then cover the
 * other keys and DesktopNames. The SessionDirs fixture builds local and share directories under a
 * fresh temporary directory and writes entries into them. It then checks how find_sessions and
 * find_all_sessions choose among files of the same name, report broken ones, and add X11 entries
 * only when the given X server exists.
 */
#include <sentrel/ipc/sessions.hpp>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ipc = sentrel::ipc;
using Args = std::vector<std::string>;

namespace {

// The rule is read from two fields. A non-empty exec means the text must parse to exactly that
// argv. An empty exec with an empty reason means it must parse as a hidden entry. Otherwise
// parsing must fail with reason somewhere in the error text.
struct EntryCase {
    const char* what;
    const char* text;
    Args exec;               // expected argv; empty: the entry is refused
    const char* reason = "";  // expected reason when refused (a substring)
};

const EntryCase entry_cases[] = {
    {"plain", "[Desktop Entry]\nType=Application\nName=Weston\nExec=weston\n", {"weston"}},
    {"blanks around = and comments", "# c\n\n[Desktop Entry]\n# x\nType = Application\nName= W\nExec =weston --x\n",
     {"weston", "--x"}},
    {"CRLF line ends", "[Desktop Entry]\r\nType=Application\r\nName=W\r\nExec=sway\r\n", {"sway"}},
    {"quoted argument with escapes",
     "[Desktop Entry]\nType=Application\nName=W\nExec=run \"a b\" \"q\\\\\"x\\\\\"\" \"\\\\$HOME\" \"\"\n",
     {"run", "a b", "q\"x\"", "$HOME", ""}},
    {"string escapes before Exec quoting", "[Desktop Entry]\nType=Application\nName=W\nExec=run a\\sb \"c\\\\\\\\d\"\n",
     {"run", "a", "b", "c\\d"}},
    {"field codes removed, %% kept", "[Desktop Entry]\nType=Application\nName=W\nExec=run %U --p=%%x %f x%k\n",
     {"run", "--p=%x", "x"}},
    {"localized keys and other groups ignored",
     "[Desktop Entry]\nType=Application\nName=W\nName[de]=V\nExec=a\n[Desktop Action x]\nExec=b\nJunk=1\n", {"a"}},
    {"hidden needs nothing else", "[Desktop Entry]\nHidden=true\n", {}, ""},
    {"no group", "Type=Application\n", {}, "before any group"},
    {"other group first", "[Other]\n[Desktop Entry]\nType=Application\nName=W\nExec=a\n", {}, "not [Desktop Entry]"},
    {"empty file", "", {}, "no [Desktop Entry] group"},
    {"second entry group", "[Desktop Entry]\nType=Application\n[Desktop Entry]\n", {}, "second"},
    {"duplicate key", "[Desktop Entry]\nType=Application\nName=W\nName=V\nExec=a\n", {}, "given twice"},
    {"line without =", "[Desktop Entry]\nType=Application\nName W\n", {}, "line 3"},
    {"bad key", "[Desktop Entry]\nNa_me=W\n", {}, "invalid key"},
    {"open header", "[Desktop Entry\n", {}, "group header"},
    {"wrong Type", "[Desktop Entry]\nType=Link\nName=W\nExec=a\n", {}, "not Application"},
    {"no Type", "[Desktop Entry]\nName=W\nExec=a\n", {}, "no Type"},
    {"no Name", "[Desktop Entry]\nType=Application\nExec=a\n", {}, "no Name"},
    {"no Exec", "[Desktop Entry]\nType=Application\nName=W\n", {}, "no Exec"},
    {"Exec of field codes only", "[Desktop Entry]\nType=Application\nName=W\nExec=%U\n", {}, "names no program"},
    {"unterminated quote", "[Desktop Entry]\nType=Application\nName=W\nExec=a \"b\n", {}, "unterminated"},
    {"unknown field code", "[Desktop Entry]\nType=Application\nName=W\nExec=a %z\n", {}, "%z"},
    {"lone %", "[Desktop Entry]\nType=Application\nName=W\nExec=a %\n", {}, "lone %"},
    {"bad boolean", "[Desktop Entry]\nType=Application\nName=W\nExec=a\nNoDisplay=yes\n", {}, "not true or false"},
    {"invalid UTF-8", "[Desktop Entry]\nType=Application\nName=\xff\nExec=a\n", {}, "UTF-8"},
};

TEST(SessionEntry, TableOfEntries) {
    for (const auto& c : entry_cases) {
        SCOPED_TRACE(c.what);
        // Every entry is parsed under the same id, which an accepted entry must carry back
        // unchanged.
        auto parsed = ipc::parse_session_entry("id", c.text);
        if (!c.exec.empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->exec, c.exec);
            EXPECT_EQ(parsed->id, "id");
        } else if (std::string_view(c.reason).empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            // A hidden entry is accepted without Type, Name or Exec, and offered() is false for
            // it.
            EXPECT_TRUE(parsed->hidden);
            EXPECT_FALSE(parsed->offered());
        } else {
            ASSERT_FALSE(parsed) << "accepted";
            EXPECT_NE(parsed.error().find(c.reason), std::string::npos) << parsed.error();
        }
    }
}

// The \n escape in Comment becomes a real newline. DesktopNames is a ;-separated list where \;
// keeps a literal semicolon and empty items are dropped. current_desktop() joins the names with
// ":". NoDisplay=true alone makes the entry not offered while hidden stays false.
TEST(SessionEntry, FieldsAndDesktopNames) {
    auto parsed = ipc::parse_session_entry(
        "gnome", "[Desktop Entry]\nType=Application\nName=GNOME\nComment=The GNOME desktop\\nhere\n"
                 "Exec=gnome-session\nTryExec=gnome-session\nDesktopNames=GNOME;Foo\\;Bar;;\nNoDisplay=true\n");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->name, "GNOME");
    EXPECT_EQ(parsed->comment, "The GNOME desktop\nhere");
    EXPECT_EQ(parsed->try_exec, "gnome-session");
    EXPECT_EQ(parsed->desktop_names, (Args{"GNOME", "Foo;Bar"}));
    EXPECT_EQ(parsed->current_desktop(), "GNOME:Foo;Bar");
    EXPECT_TRUE(parsed->no_display);
    EXPECT_FALSE(parsed->hidden);
    EXPECT_FALSE(parsed->offered());
}

class SessionDirs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so root_ takes the created name only after the
        // call succeeds.
        char tmpl[] = "/tmp/sentrel-sessions-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::filesystem::create_directories(root_ / "local");
        std::filesystem::create_directories(root_ / "share");
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    // The path is relative to root_. The stream is a temporary that closes at the end of the
    // statement, so the file is complete before the next line runs.
    void write(const std::string& rel, const std::string& text) { std::ofstream(root_ / rel) << text; }
    // Builds a minimal valid entry whose Name is the given name and whose Exec is /bin/<name>. Any
    // extra lines are appended inside the same group.
    static std::string entry(const std::string& name, const std::string& extra = "") {
        return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/bin/" + name + "\n" + extra;
    }
    std::vector<std::string> dirs() const { return {(root_ / "local").string(), (root_ / "share").string()}; }

    std::filesystem::path root_;
};

// Directories are searched in the order given, local before share, and a file name found earlier
// hides the same name later. That holds even when the earlier entry is Hidden, so "gone" is listed
// hidden with an empty name. Files not ending in .desktop are ignored. An entry whose TryExec does
// not resolve is dropped without being reported, while TryExec=sh is kept. Only the malformed file
// lands in skipped. Ids come out in sorted order.
TEST_F(SessionDirs, FirstDirectoryWinsAndMalformedFilesAreReported) {
    write("local/sway.desktop", entry("local-sway"));
    write("share/sway.desktop", entry("share-sway"));
    write("share/weston.desktop", entry("weston"));
    write("local/gone.desktop", "[Desktop Entry]\nHidden=true\n");
    write("share/gone.desktop", entry("gone"));
    write("share/broken.desktop", "[Desktop Entry]\nType=Application\n");
    write("share/missing.desktop", entry("missing", "TryExec=/nonexistent/program\n"));
    write("share/found.desktop", entry("found", "TryExec=sh\n"));
    write("share/notes.txt", entry("notes"));

    const auto list = ipc::find_sessions(dirs());
    std::vector<std::string> ids, names;
    for (const auto& s : list.sessions) {
        ids.push_back(s.id);
        names.push_back(s.name);
    }
    EXPECT_EQ(ids, (Args{"found", "gone", "sway", "weston"}));
    EXPECT_EQ(names, (Args{"found", "", "local-sway", "weston"}));
    ASSERT_NE(ipc::find_session(list, "gone"), nullptr);
    EXPECT_TRUE(ipc::find_session(list, "gone")->hidden);
    EXPECT_EQ(ipc::find_session(list, "missing"), nullptr);
    ASSERT_EQ(list.skipped.size(), 1u);
    EXPECT_EQ(list.skipped[0].path, (root_ / "share/broken.desktop").string());
    EXPECT_EQ(list.skipped[0].reason, "no Name key");
}

// X11 entries beside Wayland ones: every case resolves an id against one
// set of directories holding both kinds.
TEST_F(SessionDirs, X11EntriesGetTheirOwnIdsAndNeedTheServer) {
    // X11 entries come from their own directories and get ids with an "x11/" prefix, so one file
    // name gives both "xfce" and "x11/xfce". An empty X11 id, a doubled prefix or a name with
    // ".desktop" finds nothing.
    for (const char* dir : {"xlocal", "xshare", "bin"}) std::filesystem::create_directories(root_ / dir);
    const std::string server = (root_ / "bin/Xorg").string();
    write("bin/Xorg", "#!/bin/sh\n");
    // Owner-only rwx makes the server path an executable file; X11 directories are read only while
    // this path is usable.
    std::filesystem::permissions(server, std::filesystem::perms::owner_all);
    write("share/xfce.desktop", entry("wayland-xfce"));  // a desktop that ships both kinds
    write("xshare/xfce.desktop", entry("share-xfce", "DesktopNames=XFCE\n"));
    write("xlocal/xfce.desktop", entry("local-xfce", "DesktopNames=XFCE\n"));
    write("xshare/gone.desktop", entry("gone", "Hidden=true\n"));
    write("xshare/missing.desktop", entry("missing", "TryExec=/nonexistent/program\n"));
    write("xshare/broken.desktop", "[Desktop Entry]\nType=Application\nName=x\n");
    // SessionSources is given the Wayland directories, the X11 directories and the X server path,
    // in that order.
    const ipc::SessionSources sources{dirs(), {(root_ / "xlocal").string(), (root_ / "xshare").string()}, server};

    const auto list = ipc::find_all_sessions(sources);
    struct Case {
        const char* id;
        const char* name;  // nullptr: not found
        ipc::SessionType type;
        bool hidden;
    };
    for (const Case& c : {Case{"xfce", "wayland-xfce", ipc::SessionType::wayland, false},
                          Case{"x11/xfce", "local-xfce", ipc::SessionType::x11, false},
                          Case{"x11/gone", "", ipc::SessionType::x11, true},
                          Case{"x11/missing", nullptr, {}, false},
                          Case{"x11/broken", nullptr, {}, false},
                          Case{"x11/", nullptr, {}, false},
                          Case{"x11/x11/xfce", nullptr, {}, false},
                          Case{"xfce.desktop", nullptr, {}, false}}) {
        SCOPED_TRACE(c.id);
        const auto* found = ipc::find_session(list, c.id);
        if (!c.name) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->name, c.name);
        EXPECT_EQ(found->type, c.type);
        EXPECT_EQ(found->hidden, c.hidden);
    }
    // For an X11 entry, desktop_name drops the prefix, display_name appends " (X11)" to the name,
    // and current_desktop comes from DesktopNames. The Wayland entry's display name is just its
    // name.
    const auto* x = ipc::find_session(list, "x11/xfce");
    EXPECT_EQ(x->desktop_name(), "xfce");
    EXPECT_EQ(x->type_name(), "x11");
    EXPECT_EQ(x->display_name(), "local-xfce (X11)");
    EXPECT_EQ(ipc::find_session(list, "xfce")->display_name(), "wayland-xfce");
    EXPECT_EQ(x->current_desktop(), "XFCE");
    EXPECT_EQ(ipc::find_session(list, "xfce")->type_name(), "wayland");
    ASSERT_EQ(list.skipped.size(), 1u);
    EXPECT_EQ(list.skipped[0].path, (root_ / "xshare/broken.desktop").string());

    // Without an X server no X11 entry is read, not even to report it.
    auto without = sources;
    // Once the server path names nothing, the X11 directories are not read, so even their broken
    // file goes unreported.
    without.x11_server = (root_ / "bin/none").string();
    const auto wayland_only = ipc::find_all_sessions(without);
    ASSERT_EQ(wayland_only.sessions.size(), 1u);
    EXPECT_EQ(wayland_only.sessions[0].id, "xfce");
    EXPECT_TRUE(wayland_only.skipped.empty());
}

// A directory that does not exist is neither an error nor a skipped entry; it simply contributes
// nothing.
TEST_F(SessionDirs, MissingDirectoriesGiveNothing) {
    const auto list = ipc::find_sessions({(root_ / "none").string()});
    EXPECT_TRUE(list.sessions.empty());
    EXPECT_TRUE(list.skipped.empty());
}

}  // namespace
