// Session start: ready-socket paths and files, the session-log tail, and the
// painting watch's outcomes, among them the rule that a watch left from an
// earlier session on the same VT leaves the newer session's socket and VT
// alone. The VT tests need root and a VT layer and use only tty12.
#include "base/log.hpp"
#include "server/painting.hpp"
#include "server/session_plan.hpp"
#include "unix_fixtures.hpp"
#include "vt.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <linux/kd.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Every console test works on this one VT, so tty12 is the only terminal switched between graphics
// and text mode.
constexpr std::uint32_t spare_vt = 12;

// Console tests need root and a kernel VT layer. /dev/tty0 is only checked for existence, never
// opened.
bool have_console() { return ::geteuid() == 0 && ::access("/dev/tty0", F_OK) == 0; }

// Skips the calling test instead of failing it. The do-while(0) wrapper lets the macro stand as
// one statement followed by a semicolon.
#define REQUIRE_CONSOLE() \
    do {                  \
        if (!have_console()) GTEST_SKIP() << "needs root and /dev/tty0"; \
    } while (0)

// Binary mode writes the bytes as given, so CRs in test data reach the file unchanged. The stream
// is a temporary that flushes and closes at the end of the statement.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Reads the VT's mode with KDGETMODE. It returns -1 when the device cannot be opened, and also
// when the ioctl fails and leaves mode untouched. O_NOCTTY keeps the VT from becoming the test's
// controlling terminal.
int kd_mode(std::uint32_t vt) {
    int fd = ::open(vt_device(vt).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int mode = -1;
    if (fd >= 0) {
        ::ioctl(fd, KDGETMODE, &mode);
        ::close(fd);
    }
    return mode;
}

// A pid that existed and is gone for good.
pid_t dead_pid() {
    // The child is reaped before its pid is returned, so no zombie keeps that pid in use.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

// The daemon's log lines written while it lives (standard output redirected
// to a file).
class LogCapture {
public:
    // Points descriptor 1 at an anonymous temporary file and keeps the old descriptor in saved_.
    // NO_COLOR is set before slog::init so the captured lines can be matched as literal text.
    // stdout is flushed first so earlier buffered output still reaches the real stdout.
    LogCapture() : file_(std::tmpfile()) {
        ::setenv("NO_COLOR", "1", 1);
        slog::init();
        std::fflush(stdout);
        saved_ = ::dup(1);
        ::dup2(::fileno(file_), 1);
    }
    // Puts stdout back, then closes the temporary file, which deletes it.
    ~LogCapture() { restore(); std::fclose(file_); }
    // Restores stdout first, which flushes pending output into the file, then reads the file from
    // its start. Later log lines go to the real stdout, so this should be called once the code
    // under test has finished logging.
    std::string text() {
        restore();
        std::rewind(file_);
        std::string out;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
        return out;
    }

private:
    // Setting saved_ to -1 makes a second call do nothing, so text() and the destructor can both
    // call it.
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_;
    int saved_ = -1;
};

// Runs one watch to its end; false when it did not end within `limit`.
bool run_watch(UnixListener listener, const std::string& path, pid_t pid, std::uint32_t vt,
               std::chrono::seconds limit = 10s) {
    // A fresh io_context per watch. The completion handler sets done, and run_for stops when no
    // work remains or when limit passes, so done stays false only on a timeout. The exception_ptr
    // is ignored, so a watch that throws still counts as ended.
    asio::io_context io;
    bool done = false;
    asio::co_spawn(io, watch_painting(std::move(listener), path, pid, vt), [&](std::exception_ptr) { done = true; });
    io.run_for(limit);
    return done;
}

// Uses lstat, so a symlink counts as existing in its own right, and a socket file is seen without
// connecting to it.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Splits only on LF, and a single CR right before an LF is dropped. Other CRs stay, including a
// final CR with no LF after it. A trailing LF adds no empty last line, but "\n\n" still yields two
// empty strings.
TEST(LastLines, SplitsAtLineFeedsAndKeepsTheLastOnes) {
    struct Case {
        std::string text;
        std::size_t count;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {"", 20, {}},
        {"one\n", 20, {"one"}},
        {"one\ntwo", 20, {"one", "two"}},
        {"one\r\ntwo\r\n", 20, {"one", "two"}},
        {"cr\r inside\r\n\n", 20, {"cr\r inside", ""}},
        {"no lf at end\r", 20, {"no lf at end\r"}},
        {"\n\n", 20, {"", ""}},
        {"a\nb\nc\n", 2, {"b", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.count), c.want) << quoted(c.text);

    std::string hundred;
    for (int i = 1; i <= 100; ++i) hundred += "line " + std::to_string(i) + "\n";
    const auto tail = last_lines(hundred, 20);
    ASSERT_EQ(tail.size(), 20u);
    EXPECT_EQ(tail.front(), "line 81");
    EXPECT_EQ(tail.back(), "line 100");
}

// read_tail reads at most the given number of bytes from the end of the file. When that cut lands
// mid-line, it drops everything up to and including the next LF.
TEST(ReadTail, ReadsOnlyTheLastBytesFromALineStart) {
    TempDir dir;
    const auto small = dir.file("small.log");
    write_file(small, "first\nsecond\n");
    EXPECT_EQ(read_tail(small, 64).value(), "first\nsecond\n");

    // The cut falls inside "bbbb": that partial line is left out.
    const auto big = dir.file("big.log");
    // The file is 15 bytes long. A limit of 8 starts at offset 7, inside "bbbb", so only "cccc\n"
    // survives. A limit of 10 starts at offset 5, right after the first LF, so nothing is dropped.
    write_file(big, "aaaa\nbbbb\ncccc\n");
    EXPECT_EQ(read_tail(big, 8).value(), "cccc\n");
    // The cut falls right after a line feed: nothing is lost.
    EXPECT_EQ(read_tail(big, 10).value(), "bbbb\ncccc\n");

    // A file far larger than the limit costs only the limit.
    const auto huge = dir.file("huge.log");
    {
        // The file holds 4096 filler lines of 1024 bytes, then "last\n". A 64 KiB window starts 5
        // bytes into a filler line, and that partial line is dropped. What remains is 63 whole
        // filler lines plus "last\n", 64517 bytes in all, starting with an x.
        std::ofstream out(huge, std::ios::binary);
        const std::string filler(1023, 'x');
        for (int i = 0; i < 4096; ++i) out << filler << '\n';
        out << "last\n";
    }
    const auto tail = read_tail(huge, 64 * 1024).value();
    EXPECT_LE(tail.size(), 64u * 1024);
    EXPECT_TRUE(tail.ends_with("\nlast\n"));
    EXPECT_EQ(tail.front(), 'x');
}

// A link is refused with ELOOP's text even though its target is a readable file, and a missing
// file gives ENOENT's text. A FIFO only has to be refused; no particular error is required.
TEST(ReadTail, RefusesLinksFifosAndMissingFiles) {
    TempDir dir;
    write_file(dir.file("real.log"), "secret\n");
    ASSERT_EQ(::symlink(dir.file("real.log").c_str(), dir.file("link.log").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);

    EXPECT_EQ(read_tail(dir.file("link.log"), 64).error().text, os_error_text(ELOOP));
    EXPECT_EQ(read_tail(dir.file("missing.log"), 64).error().text, os_error_text(ENOENT));
    // A FIFO nobody writes to would block an ordinary open for ever.
    EXPECT_FALSE(read_tail(dir.file("fifo.log"), 64).has_value());
}

// A relative directory is resolved against the current directory, "." and a leading "./" are
// dropped, and a trailing slash is collapsed. base is empty when the cwd is "/", so the expected
// paths never start with "//".
TEST(ReadySocketPath, IsAlwaysAbsolute) {
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;
    const std::string base = here == "/" ? "" : here;
    EXPECT_EQ(ready_socket_path("/run/sentrel", 8), "/run/sentrel/session-ready-vt8.sock");
    EXPECT_EQ(ready_socket_path("/run/sentrel/", 8), "/run/sentrel/session-ready-vt8.sock");
    EXPECT_EQ(ready_socket_path("/", 9), "/session-ready-vt9.sock");
    EXPECT_EQ(ready_socket_path(".", 8), base + "/session-ready-vt8.sock");
    EXPECT_EQ(ready_socket_path("run", 10), base + "/run/session-ready-vt10.sock");
    EXPECT_EQ(ready_socket_path("./run", 10), base + "/run/session-ready-vt10.sock");
}

// A regular file already at the path is replaced by a listening socket with mode 0600, owned by
// the given uid and gid (65534 here). The descriptor is marked close-on-exec.
TEST(BindReadySocket, ReplacesAnOldFileAndGivesItToTheUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "chown needs root";
    TempDir dir;
    const auto path = dir.file("session-ready-vt40.sock");
    write_file(path, "left over");
    auto listener = bind_ready_socket(path, 40, 65534, 65534);
    ASSERT_TRUE(listener.has_value()) << listener.error().text;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    int flags = ::fcntl(listener->fd.get(), F_GETFD);
    EXPECT_TRUE(flags & FD_CLOEXEC);

    // A 200-character name under the temporary directory exceeds sun_path's capacity, so binding
    // is refused before any socket file is made.
    auto too_long = bind_ready_socket(dir.file(std::string(200, 'n')), 40, 0, 0);
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().text, "path must be shorter than SUN_LEN");
}

// The client connects and writes 0x01 before the watch starts, so the watch must find the
// connection in the backlog. It must then log the painting line with the given pid and VT, and
// unlink the socket file.
TEST(WatchPainting, TheByteOneIsPaintingAndTheSocketGoes) {
    TempDir dir;
    const auto path = dir.file("session-ready-vt41.sock");
    auto listener = bind_ready_socket(path, 41, ::geteuid(), ::getegid());
    ASSERT_TRUE(listener.has_value());
    // A session that connected before the watch started waits in the backlog.
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    const unsigned char one = 0x01;
    ASSERT_EQ(::write(fd, &one, 1), 1);

    // Capture starts only after setup, so the text holds just the watch's own log lines.
    LogCapture log;
    ASSERT_TRUE(run_watch(std::move(*listener), path, 4242, 41));
    const auto text = log.text();
    ::close(fd);
    EXPECT_NE(text.find("INFO sentrel_daemon::server: server: session (pid 4242) is painting on VT 41\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("never painted"), std::string::npos) << text;
    EXPECT_FALSE(exists(path));
}

// Any byte other than 0x01, or EOF with no byte, must end the watch at once. A watch that waited
// out the 45 s would outlast run_watch's 10 s limit and fail the assertion.
TEST(WatchPainting, AnyOtherEndIsReportedAtOnce) {
    // Each of these ends the watch without waiting for the 45 s.
    for (const std::string how : {"byte 2", "close"}) {
        TempDir dir;
        const auto path = dir.file("session-ready-vt42.sock");
        auto listener = bind_ready_socket(path, 42, ::geteuid(), ::getegid());
        ASSERT_TRUE(listener.has_value());
        const int fd = connect_to(path);
        ASSERT_GE(fd, 0);
        // Afterwards the write side is half-closed, so the watch sees EOF after the optional byte
        // while the client's descriptor stays open.
        if (how == "byte 2") {
            const unsigned char two = 0x02;
            ASSERT_EQ(::write(fd, &two, 1), 1);
        }
        ::shutdown(fd, SHUT_WR);

        LogCapture log;
        // The session pid given is this process, which is alive, so the watch must log that it
        // leaves tty42 in KD_GRAPHICS and must not change any VT mode.
        const pid_t self = ::getpid();
        ASSERT_TRUE(run_watch(std::move(*listener), path, self, 42)) << how;
        const auto text = log.text();
        ::close(fd);
        EXPECT_NE(text.find(" ERROR sentrel_daemon::server: server: session (pid " + std::to_string(self) +
                            ") never painted on VT 42 within 45 s \u2014 restoring KD_TEXT so the console stays "
                            "reachable\n"),
                  std::string::npos)
            << how << "\n" << text;
        // The session (this process) still runs: its VT is left alone.
        EXPECT_NE(text.find(" WARN sentrel_daemon::server: server: pid " + std::to_string(self) +
                            " is still alive, leaving tty42 in KD_GRAPHICS \u2014 it may still be starting up\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("is painting"), std::string::npos) << text;
        EXPECT_FALSE(exists(path)) << how;
    }
}

// Graphics mode is set, then a client connects and closes without writing. The session's pid is
// dead, so the watch must switch tty12 back to KD_TEXT and log it.
TEST(WatchPainting, AGoneSessionGetsItsVtBackInTextMode) {
    REQUIRE_CONSOLE();
    TempDir dir;
    const auto path = dir.file("session-ready-vt12.sock");
    auto listener = bind_ready_socket(path, spare_vt, ::geteuid(), ::getegid());
    ASSERT_TRUE(listener.has_value());
    ASSERT_TRUE(vt_set_graphics(spare_vt).has_value());
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    ::close(fd);

    LogCapture log;
    ASSERT_TRUE(run_watch(std::move(*listener), path, dead_pid(), spare_vt));
    const auto text = log.text();
    // The mode is read before vt_reset_text runs, so the assertion sees what the watch left, and
    // tty12 is returned to text mode even if the assertion then fails.
    const int mode = kd_mode(spare_vt);
    (void)vt_reset_text(spare_vt);
    EXPECT_EQ(mode, KD_TEXT);
    EXPECT_NE(text.find(" WARN sentrel_daemon::server: server: tty12 back to KD_TEXT\n"), std::string::npos) << text;
}

// The second bind at the same path replaces the first socket's file. The older listener's watch,
// whose pid is dead, must then leave both the file and the VT alone.
TEST(WatchPainting, AnOlderWatchLeavesTheNewerSessionsSocketAndVtAlone) {
    REQUIRE_CONSOLE();
    TempDir dir;
    const auto path = dir.file("session-ready-vt12.sock");
    auto older = bind_ready_socket(path, spare_vt, ::geteuid(), ::getegid());
    ASSERT_TRUE(older.has_value());
    // The older session connected and went away without painting...
    const int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // ...and the next session got the same VT and the same path.
    auto newer = bind_ready_socket(path, spare_vt, ::geteuid(), ::getegid());
    ASSERT_TRUE(newer.has_value());
    ASSERT_TRUE(vt_set_graphics(spare_vt).has_value());

    LogCapture log;
    // The older listener still holds the connection that closed without a byte, so this watch ends
    // with a failure instead of timing out.
    ASSERT_TRUE(run_watch(std::move(*older), path, dead_pid(), spare_vt));
    const auto text = log.text();
    const int mode = kd_mode(spare_vt);
    (void)vt_reset_text(spare_vt);
    // KD_GRAPHICS still being set shows the older watch did not restore text mode on tty12.
    EXPECT_EQ(mode, KD_GRAPHICS) << text;
    EXPECT_TRUE(exists(path));
    EXPECT_EQ(text.find("back to KD_TEXT"), std::string::npos) << text;

    // The newer session's own watch still works on its socket.
    const int again = connect_to(path);
    ASSERT_GE(again, 0);
    const unsigned char one = 0x01;
    ASSERT_EQ(::write(again, &one, 1), 1);
    LogCapture second;
    ASSERT_TRUE(run_watch(std::move(*newer), path, 4343, spare_vt));
    ::close(again);
    EXPECT_NE(second.text().find("server: session (pid 4343) is painting on VT 12"), std::string::npos);
    EXPECT_FALSE(exists(path));
}

}  // namespace
