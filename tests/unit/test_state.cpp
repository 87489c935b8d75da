// The shared pieces the server's tasks meet on: the session slot, the
// greeter's wake-up signal, and the blocking pool's join handles. These run
// under ThreadSanitizer too.
#include "base/blocking.hpp"
#include "server/state.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(SessionSlot, ExactlyOneOfManyRacingClaimsWins) {
    SessionSlot slot;
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (!slot.claim()) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    auto busy = slot.claim();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->kind, SlotState::Kind::Authenticating);
}

TEST(SessionSlot, ActiveCarriesPidAndVt) {
    SessionSlot slot;
    ASSERT_FALSE(slot.claim());
    slot.set_active(1234, 2);
    auto busy = slot.claim();
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->active());
    EXPECT_EQ(busy->pid, 1234);
    EXPECT_EQ(busy->vt, 2u);
}

TEST(EndSession, FreesTheSlotAndStoresOnePermit) {
    asio::io_context io;
    SessionSlot slot;
    WakeSignal wake(io.get_executor());
    ASSERT_FALSE(slot.claim());
    // Several notifies while nobody waits collapse into one permit.
    end_session(slot, wake);
    end_session(slot, wake);
    EXPECT_TRUE(slot.read().idle());

    int woken = 0;
    bool second_wait_timed_out = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        co_await wake.wait();
        ++woken;
        asio::steady_timer t(io, 50ms);
        auto second = co_await (wake.wait() || t.async_wait(asio::use_awaitable));
        second_wait_timed_out = second.index() == 1;
    }, asio::detached);
    io.run();
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(second_wait_timed_out);
}

TEST(WakeSignal, NotifyFromAnotherThreadWakesTheWaiter) {
    asio::io_context io;
    WakeSignal wake(io.get_executor());
    bool woken = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await wake.wait();
        woken = true;
    }, asio::detached);
    std::thread notifier([&] {
        std::this_thread::sleep_for(20ms);
        wake.notify();
    });
    io.run();
    notifier.join();
    EXPECT_TRUE(woken);
}

TEST(BlockingPool, JobsNeverWaitForEachOther) {
    // A job that blocks until a later job has run would deadlock a fixed
    // pool of one thread; the growing pool runs both.
    asio::io_context io;
    std::atomic<bool> released{false};
    auto blocker = blocking::spawn(io.get_executor(), [&] {
        while (!released) std::this_thread::sleep_for(1ms);
        return 1;
    });
    auto releaser = blocking::spawn(io.get_executor(), [&] {
        released = true;
        return 2;
    });
    int sum = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto a = co_await blocker.join();
        auto b = co_await releaser.join();
        sum = std::get<0>(a) + std::get<0>(b);
    }, asio::detached);
    io.run();
    EXPECT_EQ(sum, 3);
}

TEST(BlockingPool, AThrowingJobIsAnAbnormalEnd) {
    asio::io_context io;
    std::string failure;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto joined = co_await blocking::run([]() -> int { throw std::runtime_error("boom"); });
        if (joined.index() == 1) failure = std::get<1>(joined);
    }, asio::detached);
    io.run();
    EXPECT_EQ(failure, "task panicked: boom");
}

TEST(BlockingPool, AJobThatOutlivesItsHandleAndTheLoopTouchesNeither) {
    // The daemon exits on SIGTERM with jobs still running (the wait for a
    // running greeter): the event loop's context, and the handles with it,
    // are gone before such a job ends. The job must then leave the channel
    // alone: its service died with the context.
    std::promise<void> go;
    std::promise<void> ended;
    std::shared_ptr<void> sentinel(nullptr, [&ended](void*) { ended.set_value(); });
    {
        asio::io_context io;
        auto handle = blocking::spawn(io.get_executor(),
                                      [gate = go.get_future(), sentinel = std::move(sentinel)]() mutable {
                                          gate.wait();
                                          return 1;
                                      });
    }
    go.set_value();
    // The job's closure goes only after the job's end is handled.
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
