// The event-loop side of the protocol library: the incremental decoder
// against the whole-frame reader, and a connection whose waits are bounded.

#include "sentrel/ipc/connection.hpp"
#include "sentrel/ipc/socket.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ipc = sentrel::ipc;
using namespace std::chrono_literals;

namespace {

// Builds one wire frame: the header that ipc::frame_header makes for the body's length, followed
// by the body's bytes.
std::string frame(const std::string& body) {
    const auto header = ipc::frame_header(static_cast<std::uint32_t>(body.size()));
    return std::string(header.begin(), header.end()) + body;
}

// Owns both ends of a connected Unix stream pair. The code under test reads the greeter end and
// the test writes the daemon end. An end set to -1 has been closed or handed off, so the
// destructor skips it and each descriptor is closed at most once.
struct SocketPair {
    int greeter = -1;
    int daemon = -1;
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        greeter = fds[0];
        daemon = fds[1];
    }
    ~SocketPair() {
        if (daemon >= 0) ::close(daemon);
        if (greeter >= 0) ::close(greeter);
    }
    // One write call on the daemon end; a short write fails the test, so the caller gets either
    // all bytes sent or a failed assertion.
    void put(const std::string& bytes) const {
        ASSERT_EQ(::write(daemon, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Closing the daemon end is how these tests make the peer go away. The greeter then reads end
    // of stream, or a reset if a request it sent was never read. std::exchange leaves -1 behind,
    // so the destructor does not close the end again.
    void close_daemon() { ::close(std::exchange(daemon, -1)); }
    // The greeter's end as a Connection, which owns it from now on.
    ipc::Connection connection() { return ipc::Connection(std::exchange(greeter, -1)); }
};

// One result as text, so that a message and an error compare alike.
std::string shown(const ipc::WireResult<ipc::Response>& r) {
    // A message is shown by its re-encoding and an error by its numeric kind plus its text, so two
    // results compare equal only when both kind and wording agree.
    if (r) return "message " + ipc::encode(*r);
    return "error " + std::to_string(static_cast<int>(r.error().kind)) + " " + r.error().text();
}

// A stream of frames with every kind of frame a reader meets: messages,
// a type from a newer daemon, bodies that are no message, an empty body.
const std::string mixed_stream = frame(R"({"type":"AuthChallenge","prompt":"Password: ","secret":true})") +
                                 frame(R"({"type":"Greeting","text":"from a newer daemon"})") +
                                 frame(R"({"type":"AuthMessage","kind":"info","text":"Touch the reader"})") +
                                 frame("{not json") + frame("") + frame(R"({"type":"AuthAccepted"})") +
                                 frame(R"({"type":"SessionReady","vt":8})");

// What the blocking whole-frame reader makes of `stream`, followed by the
// end of the stream.
std::vector<std::string> read_whole_frames(const std::string& stream) {
    // The stream is written from a second thread while this one reads, so a stream longer than the
    // socket buffer cannot stall the writer. Closing the daemon end afterwards gives the reader
    // its end of stream.
    SocketPair p;
    std::thread writer([&] {
        p.put(stream);
        p.close_daemon();
    });
    std::vector<std::string> results;
    for (;;) {
        auto r = ipc::read_response(p.greeter);
        results.push_back(shown(r));
        // Errors that leave the stream usable, such as an unknown type or a bad body, are recorded
        // and reading goes on. The first error that leaves it unusable ends the list, so the last
        // entry is how the stream ended.
        if (!r && !r.error().stream_usable()) break;
    }
    writer.join();
    return results;
}

// What the decoder makes of `stream` fed in the pieces that `cuts` gives
// (ascending offsets), followed by the end of the stream.
std::vector<std::string> decode_in_pieces(const std::string& stream, const std::vector<std::size_t>& cuts) {
    // Pieces run from cut to cut. With cuts {3, 10} on a 20-byte stream they are [0,3), [3,10) and
    // [10,20); with no cuts the whole stream is one piece.
    ipc::Decoder<ipc::Response> decoder;
    std::vector<std::string> results;
    std::size_t from = 0;
    auto drain = [&] {
        // next() gives nothing while the buffered bytes hold no complete result, so every result
        // available after a piece is taken before more bytes are fed.
        while (auto r = decoder.next()) {
            results.push_back(shown(*r));
            // Returning false stops the feeding just where the reader stops reading, so no bytes
            // after an unusable error are decoded.
            if (!*r && !r->error().stream_usable()) return false;
        }
        return true;
    };
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t to = i < cuts.size() ? cuts[i] : stream.size();
        decoder.feed(std::string_view(stream).substr(from, to - from));
        from = to;
        if (!drain()) return results;
    }
    // Reached only when no fatal error came. end_of_stream() says what the leftover bytes mean:
    // the same ending the whole-frame reader reports, as the checks at the end of the test show.
    results.push_back(shown(std::unexpected(decoder.end_of_stream())));
    return results;
}

TEST(IpcDecoder, EverySplitOfAStreamGivesWhatTheWholeFrameReaderGives) {
    // The reader reports this header's length as 1048577, one byte over the limit; the trailing
    // text is never reached.
    const std::string oversized = std::string("\x01\x00\x10\x00", 4) + "never read";
    // The 4-byte header and 6 body bytes, so the stream ends inside a frame.
    const std::string cut_short = frame(R"({"type":"AuthAccepted"})").substr(0, 10);
    for (const std::string& stream : {mixed_stream, mixed_stream + oversized, mixed_stream + cut_short}) {
        const auto expected = read_whole_frames(stream);
        // The seven frames of mixed_stream give one result each, plus one result for the ending.
        ASSERT_GE(expected.size(), 8U);
        EXPECT_EQ(decode_in_pieces(stream, {}), expected) << "all at once";
        std::vector<std::size_t> every_byte;
        // Cuts at 1 through size-1 make every piece one byte long, including pieces inside
        // headers.
        for (std::size_t i = 1; i < stream.size(); ++i) every_byte.push_back(i);
        EXPECT_EQ(decode_in_pieces(stream, every_byte), expected) << "byte by byte";
        // Strides of 3 and 7 try many pairs of split points without running all pairs for a stream
        // of this size.
        for (std::size_t a = 1; a < stream.size(); a += 3)
            for (std::size_t b = a + 1; b < stream.size(); b += 7)
                ASSERT_EQ(decode_in_pieces(stream, {a, b}), expected) << "cut at " << a << " and " << b;
    }
    // The three endings, as the reference reader sees them.
    EXPECT_EQ(read_whole_frames(mixed_stream).back(), shown(std::unexpected(ipc::WireError{ipc::WireError::Kind::Closed})));
    // The error carries the announced length, 1048577, so that its text can show it.
    EXPECT_EQ(read_whole_frames(mixed_stream + oversized).back(),
              shown(std::unexpected(ipc::WireError{ipc::WireError::Kind::FrameTooLarge, {}, 1048577})));
    EXPECT_EQ(read_whole_frames(mixed_stream + cut_short).back(),
              shown(std::unexpected(ipc::WireError{ipc::WireError::Kind::Io, "early eof"})));
}

// A length of 4294967295 is refused from the header alone. Each call to next() repeats the same
// error, and end of stream then reports the unread frame as an Io error.
TEST(IpcDecoder, OversizedLengthStaysRefusedAndReservesNothing) {
    ipc::Decoder<ipc::Response> decoder;
    decoder.feed(std::string("\xff\xff\xff\xff", 4));
    for (int i = 0; i < 2; ++i) {
        auto r = decoder.next();
        ASSERT_TRUE(r && !*r);
        EXPECT_EQ(r->error().text(), "frame too large: 4294967295 bytes (max 1048576)");
    }
    EXPECT_EQ(decoder.end_of_stream().kind, ipc::WireError::Kind::Io);
}

// Only 14 of the frame's bytes arrive, so receive must give up with WouldBlock: at once for
// no_wait, and after about 300 ms for the bounded wait. When the remaining bytes arrive later, the
// whole message comes out, so the bytes already read were kept.
TEST(IpcConnection, AReadOnAPeerThatStallsMidFrameReturnsInTimeAndKeepsWhatCame) {
    SocketPair p;
    auto conn = p.connection();
    const std::string whole = frame(R"({"type":"AuthRejected","reason":"pam_authenticate: AUTH_ERR"})");
    p.put(whole.substr(0, 14));  // the header and 10 bytes
    for (const auto timeout : {ipc::no_wait, std::chrono::milliseconds(300)}) {
        const auto started = std::chrono::steady_clock::now();
        auto r = conn.receive(timeout);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ipc::WireError::Kind::WouldBlock);
        // The elapsed time must reach the limit, so the wait did not end early; the 2 s margin
        // catches a wait that overruns.
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + 2s);
    }
    p.put(whole.substr(14));
    auto r = conn.receive(5s);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, ipc::Response(ipc::AuthRejected{"pam_authenticate: AUTH_ERR"}));
}

void on_usr1(int) {}

// SIGUSR1 is installed without SA_RESTART, so its arrival 200 ms into the blocking wait makes the
// wait fail with EINTR instead of being resumed. The connection must report this as Interrupted.
// The old handler is put back so later tests are not affected.
TEST(IpcConnection, ASignalEndsAWaitWithoutALimit) {
    struct sigaction sa {};
    sa.sa_handler = on_usr1;  // no SA_RESTART
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    SocketPair p;
    auto conn = p.connection();
    p.put(frame(R"({"type":"AuthAccepted"})").substr(0, 6));
    // pthread_kill sends the signal to this thread, the one blocked in receive; a signal sent to
    // the whole process could be taken by another thread.
    const pthread_t self = ::pthread_self();
    std::thread signaller([self] {
        std::this_thread::sleep_for(200ms);
        ::pthread_kill(self, SIGUSR1);
    });
    // A bounded wait stands in for "forever", so that a signal that is
    // swallowed fails the test instead of hanging it.
    auto r = conn.receive(10s);
    // The signalling thread is joined before the handler is restored, so the signal never arrives
    // after the handler is gone.
    signaller.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ipc::WireError::Kind::Interrupted);
    EXPECT_EQ(r.error().text(), "io: interrupted");
}

// Three endings that leave nothing more to read get different kinds. The peer closing between
// frames gives Closed. Closing inside a frame gives Io with early eof. Leaving while our request
// is unread gives Io with the system's reset text.
TEST(IpcConnection, CleanEndEarlyEofAndResetAreToldApart) {
    {
        SocketPair p;
        auto conn = p.connection();
        p.put(frame(R"({"type":"SessionReady","vt":8})"));
        p.close_daemon();
        ASSERT_TRUE(conn.receive(5s));
        auto end = conn.receive(5s);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, ipc::WireError::Kind::Closed);
        EXPECT_EQ(end.error().text(), "io: early eof");  // as it always read in logs
        // Once closed, every further receive keeps reporting Closed.
        EXPECT_EQ(conn.receive(5s).error().kind, ipc::WireError::Kind::Closed);
    }
    {
        SocketPair p;
        auto conn = p.connection();
        // Five bytes: the whole header and one byte of the body, and then the peer closes.
        p.put(frame(R"({"type":"SessionReady","vt":8})").substr(0, 5));
        p.close_daemon();
        auto end = conn.receive(5s);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, ipc::WireError::Kind::Io);
        EXPECT_EQ(end.error().text(), "io: early eof");
    }
    {
        // A daemon that goes away with a request of ours unread resets the stream.
        SocketPair p;
        auto conn = p.connection();
        // The Cancel stays unread in the daemon end's queue, so closing that end resets the
        // connection and the greeter reads ECONNRESET.
        ASSERT_TRUE(conn.send(ipc::Cancel{}, 5s));
        p.close_daemon();
        auto end = conn.receive(5s);
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().kind, ipc::WireError::Kind::Io);
        EXPECT_EQ(end.error().text(), "io: Connection reset by peer (os error 104)");
    }
}

// An unknown type is reported as UnknownType and uses up only its own frame, so the next receive
// returns the message that follows it.
TEST(IpcConnection, AnUnknownTypeIsSkippedAndTheNextFrameRead) {
    SocketPair p;
    auto conn = p.connection();
    p.put(frame(R"({"type":"Greeting","text":"hi"})") + frame(R"({"type":"AuthAccepted"})"));
    auto unknown = conn.receive(5s);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, ipc::WireError::Kind::UnknownType);
    // rfind starting at position 0 can only match at the start of the text, so this checks a
    // prefix.
    EXPECT_EQ(unknown.error().text().rfind("json: unknown variant `Greeting`", 0), 0U) << unknown.error().text();
    auto next = conn.receive(5s);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, ipc::Response(ipc::AuthAccepted{}));
}

// With a 4096-byte send buffer, a 300000-byte frame cannot go out at once. Sending with no_wait
// reports WouldBlock but keeps the frame queued (wants_write), and a 100 ms flush with nobody
// reading still cannot finish it. Once a reader drains the other end, flush sends the rest, and
// the Cancel sent next arrives whole after the big frame.
TEST(IpcConnection, AFullSocketQueuesTheWholeFrameUntilFlushed) {
    SocketPair p;
    int small = 4096;
    // The buffer size is set while p.greeter still holds the descriptor; connection() sets it to
    // -1.
    ASSERT_EQ(::setsockopt(p.greeter, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto conn = p.connection();
    const ipc::Request big{ipc::BeginAuth{std::string(300000, 'a')}};
    auto sent = conn.send(big, ipc::no_wait);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ipc::WireError::Kind::WouldBlock);
    EXPECT_TRUE(conn.wants_write());
    auto timed = conn.flush(100ms);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().kind, ipc::WireError::Kind::WouldBlock);

    // A failed ASSERT here ends only this lambda, but gtest still records the failure against the
    // test.
    std::thread reader([&] {
        const auto got = ipc::read_request(p.daemon);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(*got, big);
        const auto second = ipc::read_request(p.daemon);
        ASSERT_TRUE(second) << second.error().text();
        EXPECT_EQ(*second, ipc::Request(ipc::Cancel{}));
    });
    ASSERT_TRUE(conn.flush(10s));
    EXPECT_FALSE(conn.wants_write());
    ASSERT_TRUE(conn.send(ipc::Cancel{}, 10s));
    reader.join();
}

// Connecting to a path that does not exist gives the system's ENOENT message in the "io: ... (os
// error N)" form.
TEST(IpcConnection, ConnectToNothingIsTheSystemsText) {
    auto conn = ipc::Connection::connect("/nonexistent/ctrl.sock");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().text(), "io: No such file or directory (os error 2)");
}

}  // namespace
