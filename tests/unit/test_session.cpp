/*
 * Tests for the session launcher: how a command path becomes the name shown for the session, the
 * per-VT log path, lossy UTF-8 repair, password-database lookup, the refusals launch_session makes
 * before forking, and how wait_session reports a child's end. The launch test pairs a real
 * PamTransaction with a conversation that records its own destruction. That lets each refusal be
 * checked for ending the transaction, and waitpid then confirms no child was left behind. The wait
 * tests fork real children, and one of them keeps interrupting the wait with a timer signal.
 */
#include "session.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each command is paired with the name it must yield, which is its last path component. Only the
// six listed shell names get a leading dash, and case matters, so "Bash" and "bash5" get none.
// Trailing slashes and "." components are skipped. A bare root, a final "..", or a component that
// is not well-formed UTF-8 falls back to "session", while a ".." earlier in the path is harmless.
TEST(ProgramName, FollowsTheLastPathComponent) {
    struct Case {
        std::string_view command;
        std::string_view expected;
    };
    const Case cases[] = {
        {"/bin/bash", "-bash"},
        {"/usr/bin/fish", "-fish"},
        {"/bin/sh", "-sh"},
        {"/bin/zsh", "-zsh"},
        {"/bin/ksh", "-ksh"},
        {"/bin/dash", "-dash"},
        {"/usr/bin/tarnwick-session", "tarnwick-session"},
        {"/usr/bin/bash5", "bash5"},
        {"/usr/bin/Bash", "Bash"},
        {"/", "session"},
        {"//", "session"},
        {"/usr/bin/..", "session"},
        {"/usr/bin/../", "session"},
        {"/usr/bin/", "bin"},
        {"/usr/bin//", "bin"},
        {"/usr/bin/.", "bin"},
        {"/usr/bin/./", "bin"},
        {"/bin/bash/.", "-bash"},
        {"/bin/bash/././/", "-bash"},
        {"/usr/../bin/sh", "-sh"},
        {"/opt/./tarnwick", "tarnwick"},
        {"/opt/caf\xc3\xa9", "caf\xc3\xa9"},
        {"/opt/caf\xe9", "session"},
        {"/opt/\xed\xa0\x80", "session"},  // an encoded surrogate is not UTF-8
    };
    // Each failure names the command that produced it, including any raw bytes.
    for (const auto& c : cases) EXPECT_EQ(program_name(c.command), c.expected) << quoted(c.command);
}

// The VT number goes into the file name in plain decimal, so 12 gives two digits and 7 one, with
// no padding.
TEST(SessionLogPath, NamesTheVt) {
    EXPECT_EQ(session_log_path(7), "/var/log/ostrel-sentrel/session-vt7.log");
    EXPECT_EQ(session_log_path(12), "/var/log/ostrel-sentrel/session-vt12.log");
}

// Each case counts how many copies of the replacement sequence r an input turns into.
TEST(Utf8Lossy, ReplacesEachIllFormedSequenceOnce) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string r = "\xEF\xBF\xBD";
    // Well-formed sequences of two, three and four bytes pass through untouched. An unfinished
    // sequence cut off by the end of input gives one replacement however many of its bytes are
    // present. Bytes that can never be part of a valid sequence each get their own.
    const Case cases[] = {
        {"/home/alice", "/home/alice"},
        {"/home/caf\xc3\xa9", "/home/caf\xc3\xa9"},
        {"/home/\xf0\x9f\x90\x8d", "/home/\xf0\x9f\x90\x8d"},
        {"/home/caf\xe9", "/home/caf" + r},
        {"\xff\xfe", r + r},
        // A truncated three-byte sequence is one replacement, not two.
        {"a\xe2\x82z", "a" + r + "z"},
        // Overlong and surrogate encodings: each byte stands alone.
        {"\xc0\xaf", r + r},
        {"\xed\xa0\x80", r + r + r},
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"end\xf0\x9f", "end" + r},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << quoted(c.in);
}

// Relies on the host's password database having a root entry with uid 0, gid 0 and home /root. The
// shell only has to be non-empty, since it varies between systems.
TEST(LookupUser, ReadsThePasswordDatabase) {
    auto root = lookup_user("root");
    ASSERT_TRUE(root) << root.error().text;
    EXPECT_EQ(root->name, "root");
    EXPECT_EQ(root->uid, 0u);
    EXPECT_EQ(root->gid, 0u);
    EXPECT_EQ(root->home, "/root");
    EXPECT_FALSE(root->shell.empty());
}

// Failures come back as error values. An unknown name reports getpwnam's not-found text with the
// name in it.
TEST(LookupUser, Errors) {
    auto missing = lookup_user("sentrel-no-such-user");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "getpwnam( sentrel-no-such-user ): user not found");

    // The embedded NUL sits at zero-based index 2 ('r', 'o', then NUL), which is the position the
    // error reports.
    auto nul = lookup_user(std::string_view("ro\0ot", 5));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().text, "nul byte found in provided data at position: 2");
}

// Notes its own end: the transaction's end destroys the conversation.
class WatchedConversation final : public Conversation {
public:
    // The flag is held by reference, so it must outlive the conversation; each loop iteration
    // keeps its own flag on the stack.
    explicit WatchedConversation(bool& destroyed) : destroyed_(destroyed) {}
    ~WatchedConversation() override { destroyed_ = true; }
    // Both prompts decline by returning no value.
    std::optional<SecretString> prompt_secret(std::string_view) override { return std::nullopt; }
    std::optional<SecretString> prompt_visible(std::string_view) override { return std::nullopt; }

private:
    bool& destroyed_;
};

// waitpid(-1, WNOHANG) fails with ECHILD only when the process has no children at all, so any
// other result means one exists. If a child has already exited, this call reaps it as a side
// effect.
bool has_children() {
    int status = 0;
    return !(waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

// Every case must fail with exactly the given message. Even then, the PAM transaction must have
// ended, which the conversation's destructor shows, and nothing may have been forked.
TEST(LaunchSession, RefusesBeforeTheForkAndEndsTheTransaction) {
    const std::string nul_text = "nul byte found in provided data at position: 1";
    struct Case {
        std::string name;
        std::string command;
        std::vector<std::string> args;
        EnvList env;
        UserRecord user;
        std::string expected;
    };
    const UserRecord user{"root", "/root", "/bin/sh", 0, 0};
    UserRecord nul_home = user;
    // A string built with an explicit length of 3 keeps the NUL at index 1, so every NUL case,
    // including the command, argument and environment ones, expects position 1.
    nul_home.home = std::string("/\0x", 3);
    UserRecord nul_shell = user;
    nul_shell.shell = std::string("/\0x", 3);
    // A non-absolute or empty command is refused with the command quoted, its quote and newline
    // escaped. The NUL cases cover the command, home, shell, an argument, an environment name and
    // an environment value.
    const std::vector<Case> cases = {
        {"relative", "tarnwick-session", {}, {}, user,
         "session command must be an absolute path, got \"tarnwick-session\""},
        {"empty", "", {}, {}, user, "session command must be an absolute path, got \"\""},
        {"escaped", "x\"y\n", {}, {}, user, "session command must be an absolute path, got \"x\\\"y\\n\""},
        {"nul in command", std::string("/\0x", 3), {}, {}, user, nul_text},
        {"nul in home", "/bin/true", {}, {}, nul_home, nul_text},
        {"nul in shell", "/bin/true", {}, {}, nul_shell, nul_text},
        {"nul in an argument", "/bin/true", {"ok", std::string("a\0", 2)}, {}, user, nul_text},
        {"nul in a name", "/bin/true", {}, {{"A", "1"}, {std::string("B\0", 2), "2"}}, user, nul_text},
        {"nul in a value", "/bin/true", {}, {{"A", std::string("1\0", 2)}}, user, nul_text},
    };
    // The process must start with no children; otherwise the per-case "forked anyway" check could
    // not tell a leaked fork from an older child.
    ASSERT_FALSE(has_children());
    for (const auto& c : cases) {
        bool ended = false;
        // The conversation is handed over by unique_ptr, so its destruction is the sign that the
        // transaction it belongs to has been torn down.
        auto t = PamTransaction::start("sentrel-unit-test", "root", std::make_unique<WatchedConversation>(ended));
        ASSERT_TRUE(t) << t.error().text;
        // The transaction is moved in, so ending it on refusal falls to launch_session.
        auto pid = launch_session(std::move(*t), c.user, 9, c.command, c.args, c.env);
        ASSERT_FALSE(pid) << c.name;
        EXPECT_EQ(pid.error().text, c.expected) << c.name;
        EXPECT_TRUE(ended) << c.name << ": transaction not ended";
        EXPECT_FALSE(has_children()) << c.name << ": forked anyway";
    }
}

// The raw waitpid status is returned unchanged. Exit code 7 sits in the second byte (7 << 8 =
// 1792), and a death by SIGKILL leaves just the signal number in the low bits.
TEST(WaitSession, ReportsTheRawStatus) {
    const pid_t exits = fork();
    // _exit in the child skips the copied process's atexit handlers and stdio flushing.
    if (exits == 0) _exit(7);
    EXPECT_EQ(wait_session(exits), 7 << 8);

    const pid_t killed = fork();
    if (killed == 0) {
        // _exit is reached only if the signal failed to kill the child.
        raise(SIGKILL);
        _exit(0);
    }
    EXPECT_EQ(wait_session(killed), SIGKILL);
}

// The process's own pid is not its child, so waitpid fails with ECHILD and the failure comes back
// as 0.
TEST(WaitSession, FailureReadsAsZero) {
    EXPECT_EQ(wait_session(getpid()), 0);  // not our child: ECHILD
}

// An empty handler: it exists so that SIGALRM interrupts a blocking call with EINTR instead of
// terminating the process.
extern "C" void on_alarm(int) {}

// A timer fires every 50 ms while a 400 ms child runs, interrupting the wait about eight times.
// The result must still be exit status 5 << 8, not an error.
TEST(WaitSession, ASignalIsNotTheEndOfTheSession) {
    struct sigaction sa {}, old {};
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: waitpid is interrupted
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);

    const pid_t child = fork();
    if (child == 0) {
        usleep(400 * 1000);
        _exit(5);
    }
    // The first expiry comes after 50 ms, and then one every 50 ms.
    itimerval every{{0, 50 * 1000}, {0, 50 * 1000}};
    setitimer(ITIMER_REAL, &every, nullptr);
    const auto status = wait_session(child);
    // The timer is disarmed and the old handler restored before the assertion, so a failure cannot
    // leave SIGALRM armed for later tests.
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_EQ(status, 5 << 8);
}

}  // namespace
