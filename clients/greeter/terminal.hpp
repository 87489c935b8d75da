// The greeter's VT (or any terminal): line input with echo on or off, plain
// output, and the promise that the terminal settings found at start-up come
// back on every way out, signals included.
#pragma once

#include <poll.h>
#include <signal.h>

#include <functional>
#include <string>
#include <string_view>

namespace greeter {

// Set by the signal handlers; the loops look at them whenever a wait is
// interrupted, so a signal never loses the greeter's place.
bool take_interrupt();  // Ctrl-C since the last call
bool take_resize();     // SIGWINCH since the last call (the banner is redrawn)

// SIGINT and SIGWINCH set the flags above; SIGTERM and SIGHUP restore the
// terminal and end the process with the same signal; SIGQUIT, SIGTSTP and
// SIGPIPE are ignored. SIGINT and SIGWINCH stay blocked except inside
// wait_for, so one that comes just before a wait is not missed: it is
// delivered as the wait starts and ends it with EINTR.
void install_signal_handlers();

// poll(2) with SIGINT and SIGWINCH let through for the duration of the wait.
int wait_for(pollfd* fds, nfds_t count, int timeout_ms);
// The signal mask wait_for waits with, for waits made elsewhere (ppoll(2)).
const sigset_t* waiting_signals();

enum class Echo { On, Off };

enum class LineEnd {
    Line,         // a line was read (without its newline)
    EndOfInput,   // Ctrl-D on an empty line
    Interrupted,  // Ctrl-C
    Watched,      // the watched descriptor became readable first
    Hangup,       // the terminal is gone
};

class Terminal {
public:
    // Uses standard input when it is a terminal, else /dev/tty. Standard
    // output is not used: when the daemon starts the greeter, it is the
    // session log file, while standard input is the VT.
    static Terminal open();
    ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    [[nodiscard]] bool usable() const { return fd_ >= 0; }
    void write(std::string_view text);
    void clear();
    [[nodiscard]] int columns() const;

    // On a VT (not a pty): text mode, so the greeter's text can be seen.
    // The daemon puts the greeter's VT into graphics mode before it
    // switches back from a session, for greeters that draw graphics, and
    // the console draws nothing on a VT in graphics mode.
    void use_text_mode();
    // On a VT: waits until it is in front again, then use_text_mode().
    void wait_until_shown();

    // Shows `prompt` and reads one line in canonical mode. Keys typed
    // before the prompt appeared are dropped first, so a stray Enter typed
    // while the greeter waited is never taken as the answer. While it waits
    // it also watches `watched` (the daemon's socket, or -1): a daemon that
    // speaks or hangs up in the middle of a prompt ends the read with Watched.
    // On a VT it watches which VT is in front as well: whenever its own
    // comes to the front it goes back to text mode, and `redraw` (if given)
    // draws the screen again before the prompt is shown anew.
    LineEnd read_line(std::string_view prompt, std::string& line, Echo echo, int watched = -1,
                      const std::function<void()>& redraw = {});

private:
    explicit Terminal(int fd, bool owned);
    void set_echo(Echo echo);
    void set_quiet();
    // True when the VT in front changed to ours since the last call.
    bool came_to_front();

    int fd_;
    bool owned_;
    unsigned vt_ = 0;       // our VT, 0 on a pty
    int front_fd_ = -1;     // the kernel's "which VT is in front", pollable
    bool in_front_ = false;
};

// Overwrites a buffer that held a secret before it is released.
void wipe(std::string& secret);

}  // namespace greeter
