// The people a login screen offers to log in: the human accounts of the
// password file, as a greeter shows them.
//
// An account is offered when its UID lies between UID_MIN and UID_MAX of
// /etc/login.defs (1000 and 60000 when the file does not set them, as
// useradd assumes) and its login shell is not one that refuses logins (a
// shell whose file name is "nologin" or "false"). The full name is the first
// comma-separated field of the GECOS field. The icon is AccountsService's
// picture of the user, /var/lib/AccountsService/icons/<name>, when that
// file exists.
//
// Only the password file is read, not other name services (a directory
// service may hold thousands of accounts): a greeter keeps a way to type any
// other user name. This module reads files and never logs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sentrel::ipc {

struct UserAccount {
    std::string name;
    std::string full_name;  // may be empty
    std::uint32_t uid = 0;
    std::string home;
    std::string icon;  // path of the picture; empty when there is none
    bool operator==(const UserAccount&) const = default;

    // What a person sees: the full name, or the login name without one.
    [[nodiscard]] const std::string& display_name() const { return full_name.empty() ? name : full_name; }
};

struct UserSources {
    std::string passwd = "/etc/passwd";
    std::string login_defs = "/etc/login.defs";
    std::string icons_dir = "/var/lib/AccountsService/icons";
};

// The pure part: the offered accounts of a password file's text, given the
// text of login.defs, in the file's order, a name listed twice only once
// (the first, as the C library's look-up finds it). Icons are not set.
[[nodiscard]] std::vector<UserAccount> parse_users(std::string_view passwd, std::string_view login_defs);

// The offered accounts on this machine, sorted by display name (ASCII
// letters without their case), with their
// icons. A missing password file gives an empty list.
[[nodiscard]] std::vector<UserAccount> find_users(const UserSources& sources = {});

}  // namespace sentrel::ipc
