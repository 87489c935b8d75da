// One login as the graphical greeter sees it, apart from any toolkit: the
// protocol side of the dialogue, driven by the caller's event loop.
//
// The caller connects a Login, watches fd() for input and calls
// on_readable() whenever it is readable; every response of the daemon turns
// into one call on the Events it was given. answer() and cancel() come from
// the person in front of the screen.
#pragma once

#include <sentrel/ipc/messages.hpp>

#include <optional>
#include <string>

namespace greeter_gtk {

// How a login ended, as the person is told.
enum class End {
    Started,     // the session runs: release the display
    Refused,     // wrong user name or password, or an account not allowed
    TimedOut,    // the daemon's limit for the dialogue passed
    Busy,        // another login is in progress or a session runs
    DaemonGone,  // no daemon, or it closed the connection
    Cancelled,
};

class Events {
public:
    virtual ~Events() = default;
    virtual void prompt(const std::string& text, bool secret) = 0;
    virtual void message(sentrel::ipc::MessageKind kind, const std::string& text) = 0;
    virtual void accepted() = 0;
    // `detail` is the daemon's own reason or description, for the log only.
    virtual void ended(End end, const std::string& detail) = 0;
};

class Login {
public:
    explicit Login(Events& events) : events_(events) {}
    Login(const Login&) = delete;
    Login& operator=(const Login&) = delete;
    ~Login() { close(); }

    // Connects and sends BeginAuth with PAM's messages relayed. False (and
    // ended(DaemonGone)) when the daemon cannot be reached.
    bool start(const std::string& socket, const std::string& user, const std::optional<std::string>& session);
    // Reads one response and reports it.
    void on_readable();
    void answer(std::string text);
    void cancel();

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] bool running() const { return fd_ >= 0; }

private:
    void close();
    void end(End end, const std::string& detail);

    Events& events_;
    int fd_ = -1;
    bool accepted_ = false;
};

// What a person is told at the end of a login. A refusal never tells
// whether the account exists: the words are the same for an unknown user
// and a wrong password, as login(1) does.
[[nodiscard]] std::string end_text(End end);

}  // namespace greeter_gtk
