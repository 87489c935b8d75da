/*
 * Checks which accounts parse_users and find_users return from passwd and login.defs contents.
 * parse_users keeps entries whose UID falls in the range set by login.defs and whose login shell
 * does not refuse logins. A table of cases pins those rules, and each case lists the expected
 * names in output order. The other tests check the fields of one account and the fallback for an
 * empty display name. find_users reads the same inputs from files, sorts the result without regard
 * to case and attaches an icon path only when a non-empty icon file exists.
 */
#include <sentrel/ipc/users.hpp>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ipc = sentrel::ipc;
using Names = std::vector<std::string>;

namespace {

// One table case: passwd text, login.defs text, and the account names expected in the order
// returned; `what` labels the failure message.
struct UsersCase {
    const char* what;
    const char* passwd;
    const char* login_defs;
    Names names;  // the offered accounts, in order
};

// With empty login.defs only the UID 1000 entry falls in the default range of 1000 to 60000; the
// entries at 0, 1, 998 and 65534 lie outside it.
const char* const debian_passwd =
    "root:x:0:0:root:/root:/bin/bash\n"
    "daemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n"
    "_sentrel:x:998:998:Sentrel greeter:/var/lib/sentrel:/usr/sbin/nologin\n"
    "alice:x:1000:1000:Alice Liddell,,,:/home/alice:/bin/bash\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n";

// Worked cases: in the second case b at 500 and c at 600 sit on the bounds and are kept, while 499
// and 601 are dropped; in the fourth, the later UID_MIN 0x10 replaces 1000, giving 16 to 20, so a
// at 16 is kept and b at 1000 is not.
const UsersCase users_cases[] = {
    {"a Debian machine's accounts", debian_passwd, "", {"alice"}},
    {"UID_MIN and UID_MAX are bounds included",
     "a:x:499:1::/:/bin/sh\nb:x:500:1::/:/bin/sh\nc:x:600:1::/:/bin/sh\nd:x:601:1::/:/bin/sh\n",
     "# comment UID_MIN 1\nUID_MIN   500\n\tUID_MAX\t600\n", {"b", "c"}},
    {"defaults without login.defs keys: 1000 to 60000",
     "a:x:999:1::/:/bin/sh\nb:x:1000:1::/:/bin/sh\nc:x:60000:1::/:/bin/sh\nd:x:60001:1::/:/bin/sh\n",
     "SYS_UID_MIN 100\n", {"b", "c"}},
    {"hex value and the last setting wins", "a:x:16:1::/:/bin/sh\nb:x:1000:1::/:/bin/sh\n",
     "UID_MIN 1000\nUID_MIN 0x10\nUID_MAX 20\n", {"a"}},
    {"shells that refuse logins",
     "a:x:1000:1::/:/usr/sbin/nologin\nb:x:1001:1::/:/bin/false\nc:x:1002:1::/:/sbin/nologin\n"
     "d:x:1003:1::/:/usr/bin/zsh\ne:x:1004:1::/:\nf:x:1005:1::/:/usr/bin/falsetto\n",
     "", {"d", "e", "f"}},
    {"malformed lines, NIS entries and comments skipped",
     "+::::::\n-bob::::::\n# x:x:1000:1::/:/bin/sh\n\ng:x:1000:1::/\nh:x:12ab:1::/:/bin/sh\n"
     ":x:1000:1::/:/bin/sh\ni:x:-1000:1::/:/bin/sh\nj:x:1001:1::/:/bin/sh\r\n",
     "", {"j"}},
    {"a name listed twice counts once", "k:x:1000:1:First:/:/bin/sh\nk:x:1001:1:Second:/:/bin/sh\n", "", {"k"}},
};

TEST(Users, OfferedAccountsOfATableOfPasswdAndLoginDefs) {
    for (const auto& c : users_cases) {
        Names names;
        for (const auto& user : ipc::parse_users(c.passwd, c.login_defs)) names.push_back(user.name);
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(Users, FieldsOfAnAccount) {
    const auto users = ipc::parse_users(debian_passwd, "");
    ASSERT_EQ(users.size(), 1u);
    // full_name keeps only the comment field before its first comma.
    EXPECT_EQ(users[0], (ipc::UserAccount{.name = "alice", .full_name = "Alice Liddell", .uid = 1000,
                                          .home = "/home/alice", .icon = ""}));
    EXPECT_EQ(users[0].display_name(), "Alice Liddell");
    const auto bare = ipc::parse_users("bob:x:1001:1::/home/bob:/bin/sh\n", "");
    ASSERT_EQ(bare.size(), 1u);
    // With an empty comment field, display_name falls back to the login name.
    EXPECT_EQ(bare[0].display_name(), "bob");
}

TEST(Users, FilesOfAMachineSortedByDisplayNameWithIcons) {
    const auto dir = std::filesystem::temp_directory_path() / ("users-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir / "icons");
    std::ofstream(dir / "passwd") << "zed:x:1000:1:Anna Z:/home/zed:/bin/sh\n"
                                     "amy:x:1001:1::/home/amy:/bin/sh\n"
                                     "carl:x:1002:1:Carl:/home/carl:/bin/sh\n";
    std::ofstream(dir / "login.defs") << "UID_MIN 1000\n";
    std::ofstream(dir / "icons" / "carl") << "PNG";
    std::ofstream(dir / "icons" / "amy");  // empty: AccountsService's "no icon"
    const auto users = ipc::find_users({.passwd = dir / "passwd", .login_defs = dir / "login.defs",
                                        .icons_dir = dir / "icons"});
    // The directory is removed before any assertion can end the test early; the icon path is then
    // compared only as text, so its file need not still exist.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(users.size(), 3u);
    // "amy", "Anna Z", "Carl": letters compare without their case.
    EXPECT_EQ(users[0].name, "amy");
    EXPECT_EQ(users[1].name, "zed");
    EXPECT_EQ(users[2].name, "carl");
    EXPECT_EQ(users[0].icon, "");
    EXPECT_EQ(users[1].icon, "");
    EXPECT_EQ(users[2].icon, (dir / "icons" / "carl").string());
    // A passwd file that does not exist yields an empty list, not an error.
    EXPECT_TRUE(ipc::find_users({.passwd = dir / "missing", .login_defs = "", .icons_dir = ""}).empty());
}

}  // namespace
