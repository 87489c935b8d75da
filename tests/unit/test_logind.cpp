// The logind client against the fake logind (tests/system/fake_logind.py)
// on a private system bus started by the test: real sd-bus, real D-Bus
// daemon, real timeouts.
#include "logind.hpp"
#include "vt.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <optional>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Found relative to this source file, so the test does not depend on the directory it is run from.
const fs::path fake_script = fs::path(__FILE__).parent_path().parent_path() / "system" / "fake_logind.py";

// Polls done every 20 ms until it holds or the limit passes, then asks one last time, so a
// condition that turns true at the deadline still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// A file that does not exist yet reads as empty, which the readiness checks treat as not ready.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A dbus-daemon of type system on a socket in a temporary directory.
class PrivateBus {
public:
    // Writes a system-type bus config that listens on a socket in a fresh /tmp directory and
    // allows every message. It then starts dbus-daemon with --fork --print-pid, reads the pid the
    // daemon prints, and waits up to 10 s for the socket file to appear.
    PrivateBus() {
        char tmpl[] = "/tmp/sentrel-unit-bus-XXXXXX";
        dir_ = mkdtemp(tmpl);
        socket_ = dir_ / "system_bus_socket";
        address_ = "unix:path=" + socket_.string();
        std::ofstream(dir_ / "system.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>" + address_ + "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
               "<allow send_type=\"method_call\"/><allow send_type=\"method_return\"/>"
               "<allow send_type=\"error\"/><allow send_type=\"signal\"/>"
               "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
               "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/></policy></busconfig>\n";
        std::string cmd = "dbus-daemon --config-file=" + (dir_ / "system.conf").string() +
                          " --fork --print-pid </dev/null";
        FILE* out = popen(cmd.c_str(), "r");
        if (out != nullptr) {
            // The printed pid is the one the destructor signals; if none could be read, pid_ stays
            // -1 and running() reports false.
            if (std::fscanf(out, "%d", &pid_) != 1) pid_ = -1;
            pclose(out);
        }
        wait_for([&] { return fs::exists(socket_); }, 10s);
    }
    ~PrivateBus() {
        // The daemon forked itself away from the shell that popen started, so it is stopped by
        // SIGTERM and not reaped here.
        if (pid_ > 0) kill(pid_, SIGTERM);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    [[nodiscard]] bool running() const { return pid_ > 0 && fs::exists(socket_); }
    [[nodiscard]] const std::string& address() const { return address_; }
    [[nodiscard]] const fs::path& dir() const { return dir_; }

private:
    fs::path dir_, socket_;
    std::string address_;
    pid_t pid_ = -1;
};

// The fake logind with fault flags, recording its calls.
class FakeLogind {
public:
    // Each instance writes its call log to its own numbered file in the bus directory, so two
    // fakes started by one test never share a log. The child's stderr goes to a matching .err
    // file, and the fake counts as ready once "owning" appears there, within 10 s.
    FakeLogind(const PrivateBus& bus, std::vector<std::string> flags) {
        log_ = bus.dir() / ("calls-" + std::to_string(counter_++) + ".jsonl");
        auto err = fs::path(log_.string() + ".err");
        std::vector<std::string> argv{"/usr/bin/python3", fake_script.string(), "--address", bus.address(),
                                      "--log", log_.string()};
        argv.insert(argv.end(), flags.begin(), flags.end());
        pid_ = fork();
        // In the child, stderr is sent to the .err file the parent watches; if execv fails,
        // _exit(127) ends the child at once.
        if (pid_ == 0) {
            int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) { dup2(fd, 2); }
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        ready_ = wait_for([&] { return read_file(err).find("owning") != std::string::npos; }, 10s);
    }
    // SIGTERM followed by waitpid, so the fake has exited before the next fake starts or the bus
    // goes away.
    ~FakeLogind() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] bool ready() const { return ready_; }
    // Number of recorded calls of `method`.
    [[nodiscard]] int calls(const std::string& method) const {
        std::ifstream in(log_);
        std::string line;
        int n = 0;
        while (std::getline(in, line))
            if (line.find("\"method\": \"" + method + "\"") != std::string::npos) ++n;
        return n;
    }

private:
    // Shared by every instance in the process, so log file names never repeat.
    static inline int counter_ = 0;
    fs::path log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Runs `task` to its end on a two-thread loop, as the daemon's runtime does.
// Everything a test does with one client happens inside one task: the
// client belongs to the loop it was connected on.
template <typename T>
T run(std::function<asio::awaitable<T>()> task) {
    // Two threads run the loop: this one and second. Both return once the spawned task has
    // finished and no work is left.
    asio::io_context io(2);
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto value = co_await task();
            result.emplace(std::move(value));
        },
        [&](std::exception_ptr e) { failure = e; });
    std::thread second([&] { io.run(); });
    io.run();
    second.join();
    if (failure) std::rethrow_exception(failure);
    // result was filled unless the task threw, and a throw has already been rethrown above.
    return std::move(*result);
}

// Connects and drops the client at once, so all that is returned is whether connect worked and, if
// not, its error.
Status connect_seat0() {
    return run<Status>([]() -> asio::awaitable<Status> {
        auto ex = co_await asio::this_coro::executor;
        auto client = co_await LogindClient::connect(ex, "seat0");
        if (!client) co_return std::unexpected(client.error());
        co_return Status{};
    });
}

// Connects to seat0 and runs `op` on the client.
template <typename T>
Result<T> with_client(std::function<asio::awaitable<Result<T>>(const LogindClient&)> op) {
    return run<Result<T>>([&]() -> asio::awaitable<Result<T>> {
        auto ex = co_await asio::this_coro::executor;
        auto client = co_await LogindClient::connect(ex, "seat0");
        // The "connect: " prefix tells a failed connect apart from a failure of the operation
        // itself.
        if (!client) co_return std::unexpected(client.error().prefixed("connect: "));
        auto value = co_await op(*client);
        co_return value;
    });
}

class LogindClientTest : public ::testing::Test {
protected:
    // Skips the test when dbus-daemon is not installed. Otherwise each test gets its own private
    // bus, and DBUS_SYSTEM_BUS_ADDRESS points the client's system-bus connection at it.
    void SetUp() override {
        if (!fs::exists("/usr/bin/dbus-daemon") && !fs::exists("/bin/dbus-daemon"))
            GTEST_SKIP() << "dbus-daemon not installed";
        bus_ = std::make_unique<PrivateBus>();
        ASSERT_TRUE(bus_->running());
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    // Only the variable is cleared here; bus_ is destroyed with the fixture, which stops its
    // daemon.
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    std::unique_ptr<FakeLogind> fake(std::vector<std::string> flags = {}) {
        auto f = std::make_unique<FakeLogind>(*bus_, std::move(flags));
        EXPECT_TRUE(f->ready()) << "fake logind did not come up";
        return f;
    }

    // A VT that is not in front, for switches that must not be confirmed.
    static std::uint32_t vt_behind() {
        // Picks 9, or 10 when 9 is in front, so the target is not the active VT. When the active
        // VT cannot be read, it picks 9.
        auto active = vt_active();
        return active && *active == 9 ? 10 : 9;
    }

    std::unique_ptr<PrivateBus> bus_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Each block breaks connect at a different step and checks that the error names that step. The
// steps are a bus socket that does not exist, a bus with no logind on it, a fake that knows no
// seat and a fake whose GetSeat reply carries extra values. A last block connects to a working
// fake.
TEST_F(LogindClientTest, ConnectErrorsNameTheirStep) {
    {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (bus_->dir() / "missing").string()).c_str(), 1);
        auto client = connect_seat0();
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().text.starts_with("connect to the system bus: ")) << client.error().text;
        // The real address is restored before the next block, which connects through it.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    {
        // Nobody owns org.freedesktop.login1 yet.
        auto client = connect_seat0();
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().text.starts_with("GetSeat( seat0 ): org.freedesktop.DBus.Error.")) << client.error().text;
    }
    {
        auto logind = fake({"--no-seat"});
        auto client = connect_seat0();
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().text, "GetSeat( seat0 ): org.freedesktop.login1.NoSuchSeat: No seat 'seat0' known");
    }
    {
        auto logind = fake({"--seat-reply-extra"});
        auto client = connect_seat0();
        ASSERT_FALSE(client);
        EXPECT_TRUE(client.error().text.starts_with("GetSeat( seat0 ): reply is not one object path: "))
            << client.error().text;
    }
    {
        auto logind = fake();
        auto client = connect_seat0();
        EXPECT_TRUE(client) << client.error().text;
    }
}

TEST_F(LogindClientTest, WaitForSessionPollsUntilLogindAnswers) {
    // The fake fails session lookups for its first 3 s, so wait_for_session must keep retrying. It
    // should take at least 2.9 s and, at one call per 100 ms, make close to 30 calls; the 20 to 32
    // range allows for slow calls.
    auto logind = fake({"--session-fail-seconds", "3"});
    std::chrono::steady_clock::time_point start;
    auto found = with_client<bool>([&](const LogindClient& client) {
        start = std::chrono::steady_clock::now();
        return client.wait_for_session(4242, 10s);
    });
    double took = seconds_since(start);
    ASSERT_TRUE(found) << found.error().text;
    EXPECT_TRUE(*found);
    EXPECT_GE(took, 2.9);
    EXPECT_LT(took, 6.0);
    // One call per 100 ms while logind has no session for the pid.
    int calls = logind->calls("GetSessionByPID");
    EXPECT_GE(calls, 20);
    EXPECT_LE(calls, 32);
}

TEST_F(LogindClientTest, WaitForSessionGivesUpAtTheDeadline) {
    auto logind = fake({"--no-session"});
    // Both budgets must end in false rather than an error, and never before the budget has passed.
    for (auto timeout : {0ms, 700ms}) {
        std::chrono::steady_clock::time_point start;
        auto found = with_client<bool>([&](const LogindClient& client) {
            start = std::chrono::steady_clock::now();
            return client.wait_for_session(1, timeout);
        });
        ASSERT_TRUE(found) << found.error().text;
        EXPECT_FALSE(*found);
        EXPECT_GE(seconds_since(start), std::chrono::duration<double>(timeout).count());
    }
    // A passed deadline still makes one attempt; 700 ms makes about eight.
    EXPECT_GE(logind->calls("GetSessionByPID"), 1 + 5);
}

TEST_F(LogindClientTest, SwitchThatNeverAnswersTimesOutWithItsText) {
    // The fake never answers SwitchTo, so the call must end by its own 2 s budget, with text that
    // names the call, the VT and the budget.
    auto logind = fake({"--switch-never-answers"});
    std::chrono::steady_clock::time_point start;
    auto switched = with_client<bool>([&](const LogindClient& client) {
        start = std::chrono::steady_clock::now();
        return client.switch_to(7, 2s);
    });
    double took = seconds_since(start);
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().text,
              "Seat.SwitchTo( 7 ) did not return in 2 s \u2014 the VT holder is not releasing it");
    EXPECT_GE(took, 1.99);
    EXPECT_LT(took, 4.0);
}

TEST_F(LogindClientTest, RefusedSwitchCarriesLogindsError) {
    // A refusal from logind comes back as the call's name followed by the D-Bus error name and
    // message.
    auto logind = fake({"--refuse-switch"});
    auto switched = with_client<bool>([&](const LogindClient& client) { return client.switch_to(7, 2s); });
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().text,
              "Seat.SwitchTo( 7 ): org.freedesktop.DBus.Error.AccessDenied: Switching to VT 7 refused");
}

// The fake answers SwitchTo but the kernel's active VT never changes. The client keeps checking
// the console until its 1000 ms budget is spent, then returns false instead of an error, having
// called SwitchTo once. The test is skipped when no console can be read.
TEST_F(LogindClientTest, SwitchWithoutKernelConfirmationIsFalseAfterTheTimeout) {
    if (!vt_active()) GTEST_SKIP() << "no console to ask";
    auto logind = fake({"--switch-no-vt-change"});
    std::uint32_t target = vt_behind();
    std::chrono::steady_clock::time_point start;
    auto switched = with_client<bool>([&](const LogindClient& client) {
        start = std::chrono::steady_clock::now();
        return client.switch_to(target, 1000ms);
    });
    ASSERT_TRUE(switched) << switched.error().text;
    EXPECT_FALSE(*switched);
    EXPECT_GE(seconds_since(start), 1.0);
    EXPECT_EQ(logind->calls("SwitchTo"), 1);
    // The real active VT is still not the target, so nothing switched.
    EXPECT_NE(vt_active().value_or(0), target);
}

TEST_F(LogindClientTest, SwitchWithASpentBudgetCannotWaitForTheReply) {
    // Zero must not turn into sd-bus's default call timeout of 25 s.
    auto logind = fake({"--switch-no-vt-change"});
    // With no time left, no reply can be awaited, so the call fails at once with the timeout text
    // showing 0 s.
    auto switched = with_client<bool>([&](const LogindClient& client) { return client.switch_to(9, 0ms); });
    ASSERT_FALSE(switched);
    EXPECT_EQ(switched.error().text,
              "Seat.SwitchTo( 9 ) did not return in 0 s \u2014 the VT holder is not releasing it");
}

TEST_F(LogindClientTest, ConcurrentCallsShareOneConnection) {
    // Three operations run at once on one client through operator&&. Two session polls succeed
    // after about 1 s, while a switch that is never answered fails at 3 s. Both polls finishing
    // within their 5 s shows the pending switch does not hold up other calls on the bus.
    auto logind = fake({"--session-fail-seconds", "1", "--switch-never-answers"});
    using namespace asio::experimental::awaitable_operators;
    using Outcome = std::tuple<Result<bool>, Result<bool>, Result<bool>>;
    // A switch that never answers must not hold back the session polls
    // running beside it on the same bus.
    auto outcome = with_client<Outcome>([](const LogindClient& c) -> asio::awaitable<Result<Outcome>> {
        auto all = co_await (c.wait_for_session(10, 5s) && c.wait_for_session(11, 5s) && c.switch_to(7, 3s));
        co_return all;
    });
    ASSERT_TRUE(outcome) << outcome.error().text;
    EXPECT_TRUE(std::get<0>(*outcome).value_or(false));
    EXPECT_TRUE(std::get<1>(*outcome).value_or(false));
    EXPECT_FALSE(std::get<2>(*outcome));
}

// confirm_foreground is driven by a fake query. checks counts the calls, the first `failing` calls
// return an error, and from check `in_front_from` on the query reports VT 9 in front, otherwise VT
// 1. A budget of -1 ms puts the deadline in the past, which allows at most one check.
TEST(ConfirmForeground, AsksUntilTheDeadlineAndNeverAfter) {
    // `in_front_from`: the check (1-based) from which the kernel shows the
    // VT; 0 never. `failing`: checks before it whose query fails.
    struct Case {
        const char* name;
        std::chrono::milliseconds budget;
        int in_front_from;
        int failing;
        bool confirmed;
        int min_checks, max_checks;
    };
    const Case cases[] = {
        {"deadline already passed", -1ms, 1, 0, false, 0, 1},
        {"in front at once", 2000ms, 1, 0, true, 1, 1},
        {"in front at the third check", 2000ms, 3, 0, true, 3, 3},
        {"failed queries are ignored", 2000ms, 3, 2, true, 3, 3},
        {"never in front", 250ms, 0, 0, false, 2, 4},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        int checks = 0;
        auto foreground = [&]() -> Result<std::uint16_t> {
            ++checks;
            // Failed queries count as checks but must not end the wait: the failing case still
            // confirms at check 3.
            if (checks <= tc.failing) return fail("VT_GETSTATE: test failure");
            return static_cast<std::uint16_t>(tc.in_front_from != 0 && checks >= tc.in_front_from ? 9 : 1);
        };
        asio::io_context io;
        std::optional<bool> confirmed;
        const auto deadline = std::chrono::steady_clock::now() + tc.budget;
        asio::co_spawn(io, confirm_foreground(9, deadline, foreground),
                       [&](std::exception_ptr, bool result) { confirmed = result; });
        io.run();
        ASSERT_TRUE(confirmed.has_value());
        EXPECT_EQ(*confirmed, tc.confirmed);
        EXPECT_GE(checks, tc.min_checks);
        EXPECT_LE(checks, tc.max_checks);
    }
}
