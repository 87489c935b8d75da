// What the greeter remembers between logins, in the greeter account's home:
// the last user who logged in and each user's last session. The per-user
// sessions file is the console greeter's ("user<TAB>id" per line), so a
// machine that switches greeters keeps its users' choices.
#pragma once

#include <optional>
#include <string>

namespace greeter_gtk {

class Remembered {
public:
    // `dir` empty: $HOME, else the greeter account's home.
    explicit Remembered(std::string dir = {});

    [[nodiscard]] std::string last_user() const;
    [[nodiscard]] std::optional<std::string> session_of(const std::string& user) const;
    // After a login was accepted; `session` empty: none chosen.
    void remember(const std::string& user, const std::string& session) const;

private:
    std::string dir_;
};

}  // namespace greeter_gtk
