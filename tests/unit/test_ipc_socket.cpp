// The blocking interface of the protocol library: the same bytes as the
// Asio side, and the same errors, on plain descriptors.

#include "sentrel/ipc/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ipc = sentrel::ipc;

namespace {

// Both ends of a Unix stream pair. close_greeter and close_daemon set their field to -1, so the
// destructor skips any end a test has already closed.
struct Pair {
    int greeter = -1;
    int daemon = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        greeter = fds[0];
        daemon = fds[1];
    }
    ~Pair() {
        close_greeter();
        close_daemon();
    }
    void close_greeter() {
        if (greeter >= 0) ::close(std::exchange(greeter, -1));
    }
    void close_daemon() {
        if (daemon >= 0) ::close(std::exchange(daemon, -1));
    }
};

void put(int fd, const std::string& bytes) {
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Loops because one read may return fewer bytes than asked for. It stops early on end of stream or
// error, so the result can be shorter than n.
std::string take(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t have = 0;
    while (have < n) {
        const ssize_t got = ::read(fd, out.data() + have, n - have);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return out;
}

std::string frame(const std::string& body) {
    const auto header = ipc::frame_header(static_cast<std::uint32_t>(body.size()));
    return std::string(header.begin(), header.end()) + body;
}

// 0x3c is 60, the length of the JSON body, and the header holds it in four little-endian bytes.
// The test checks the bytes that write_response produces, then checks that read_response takes the
// same bytes back.
TEST(IpcSocket, ChallengeExampleOnTheWire) {
    Pair p;
    ASSERT_TRUE(ipc::write_response(p.daemon, ipc::AuthChallenge{"Password: ", true}));
    const std::string json = R"({"type":"AuthChallenge","prompt":"Password: ","secret":true})";
    // 64 is the 4-byte header plus the 60-byte body.
    EXPECT_EQ(take(p.greeter, 64), std::string("\x3c\x00\x00\x00", 4) + json);

    put(p.daemon, std::string("\x3c\x00\x00\x00", 4) + json);
    const auto read = ipc::read_response(p.greeter);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, ipc::Response(ipc::AuthChallenge{"Password: ", true}));
}

// All seven requests are written before any is read, and all five responses likewise, so each
// reader must find frame boundaries in back-to-back frames. The cases include a non-ASCII secret,
// an absent answer (nullopt) and the largest 32-bit VT number.
TEST(IpcSocket, EveryMessageBothWaysBackToBack) {
    Pair p;
    const std::vector<ipc::Request> requests{ipc::BeginAuth{"alice"}, ipc::AuthResponse{"s\xc3\xa9kret"},
                                             ipc::AuthResponse{std::nullopt}, ipc::Cancel{}, ipc::PowerOff{},
                                             ipc::Reboot{}, ipc::Suspend{}};
    const std::vector<ipc::Response> responses{ipc::AuthChallenge{"Code: ", false}, ipc::AuthAccepted{},
                                               ipc::AuthRejected{"pam_authenticate: AUTH_ERR"},
                                               ipc::SessionReady{4294967295u},
                                               ipc::Error{"authentication already in progress"}};
    for (const auto& r : requests) ASSERT_TRUE(ipc::write_request(p.greeter, r));
    for (const auto& r : responses) ASSERT_TRUE(ipc::write_response(p.daemon, r));
    for (const auto& r : requests) {
        const auto got = ipc::read_request(p.daemon);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(ipc::describe(*got), ipc::describe(r));
    }
    for (const auto& r : responses) {
        const auto got = ipc::read_response(p.greeter);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(ipc::encode(*got), ipc::encode(r));
    }
}

// The reader refuses the frame after its 4 header bytes and leaves the body unread, as the
// following take of exactly 4 bytes shows.
TEST(IpcSocket, OversizedLengthIsRefusedWithoutTouchingTheBody) {
    Pair p;
    put(p.daemon, std::string("\x01\x00\x10\x00", 4) + "rest");
    const auto got = ipc::read_response(p.greeter);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "frame too large: 1048577 bytes (max 1048576)");
    EXPECT_EQ(take(p.greeter, 4), "rest");
}

// A username of MAX_FRAME_LEN bytes plus the JSON around it cannot fit in one frame, so the write
// is refused before anything is sent. The daemon end is made non-blocking so that reading the
// empty socket returns -1 at once instead of hanging.
TEST(IpcSocket, OversizedMessageWritesNothing) {
    Pair p;
    const auto sent = ipc::write_request(p.greeter, ipc::BeginAuth{std::string(ipc::MAX_FRAME_LEN, 'a')});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ipc::WireError::Kind::FrameTooLarge);
    ASSERT_EQ(::fcntl(p.daemon, F_SETFL, O_NONBLOCK), 0);
    char byte;
    EXPECT_EQ(::read(p.daemon, &byte, 1), -1);
}

// Cuts at 0, 2, 4 and one byte short of the end fall before the header, inside it, just after it
// and inside the body; all four give the same early-eof text.
TEST(IpcSocket, EndOfStreamAnywhereInAFrameIsEarlyEof) {
    const std::string full = frame(R"({"type":"AuthAccepted"})");
    for (const std::size_t cut : {std::size_t{0}, std::size_t{2}, std::size_t{4}, full.size() - 1}) {
        Pair p;
        put(p.daemon, full.substr(0, cut));
        p.close_daemon();
        const auto got = ipc::read_response(p.greeter);
        ASSERT_FALSE(got) << cut;
        EXPECT_EQ(got.error().text(), "io: early eof") << cut;
    }
}

// Two bodies that are not valid requests: one lacks its username field, and its error names that
// field; the other is empty. Both are Json errors, and the first does not stop the second from
// being read.
TEST(IpcSocket, BadBodyIsAJsonError) {
    Pair p;
    put(p.daemon, frame(R"({"type":"BeginAuth"})") + frame(""));
    const auto missing = ipc::read_request(p.greeter);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ipc::WireError::Kind::Json);
    EXPECT_NE(missing.error().text().find("username"), std::string::npos) << missing.error().text();
    const auto empty = ipc::read_request(p.greeter);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, ipc::WireError::Kind::Json);
}

TEST(IpcSocket, WriteToAGonePeerIsAnErrorNotSigpipe) {
    Pair p;
    p.close_daemon();
    // SIGPIPE at its default would end this test program.
    const auto sent = ipc::write_request(p.greeter, ipc::BeginAuth{"alice"});
    ASSERT_FALSE(sent);
    // The daemon end was closed first, so this write meets a peer that is gone, and the error
    // carries the system's EPIPE text.
    EXPECT_EQ(sent.error().text(), "io: Broken pipe (os error 32)");
}

// The greeter end is non-blocking and only 6 bytes are there at first. read_response must wait for
// the rest, written 50 ms later, instead of failing.
TEST(IpcSocket, NonBlockingDescriptorWaitsForTheRestOfTheFrame) {
    Pair p;
    ASSERT_EQ(::fcntl(p.greeter, F_SETFL, O_NONBLOCK), 0);
    const std::string full = frame(R"({"type":"SessionReady","vt":2})");
    put(p.daemon, full.substr(0, 6));
    std::thread rest([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        put(p.daemon, full.substr(6));
    });
    const auto got = ipc::read_response(p.greeter);
    rest.join();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, ipc::Response(ipc::SessionReady{2}));
}

// Covers three cases: a path with no socket (ENOENT), a 200-character path longer than
// sockaddr_un's path field holds, and a real listener. The connected descriptor must carry
// close-on-exec.
TEST(IpcSocket, ConnectSocket) {
    const std::string dir = ::testing::TempDir() + "ipc-socket-XXXXXX";
    std::vector<char> tmpl(dir.begin(), dir.end());
    tmpl.push_back('\0');
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the name of the created
    // directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const std::string path = std::string(tmpl.data()) + "/ctrl.sock";

    const auto missing = ipc::connect_socket(path);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "io: No such file or directory (os error 2)");
    EXPECT_FALSE(ipc::connect_socket(std::string(200, 'x')));

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The + 1 copies the terminating NUL as well.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const auto fd = ipc::connect_socket(path);
    ASSERT_TRUE(fd) << fd.error().text();
    EXPECT_EQ(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The connection is already queued on the listener, so accept4 returns at once.
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_TRUE(ipc::write_request(*fd, ipc::BeginAuth{"bob"}));
    const auto got = ipc::read_request(peer);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(ipc::describe(*got), R"(BeginAuth { username: "bob" })");
    ::close(peer);
    ::close(*fd);
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(tmpl.data());
}

}  // namespace
