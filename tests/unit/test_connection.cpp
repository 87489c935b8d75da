#include "base/blocking.hpp"
#include "server/abandoned_worker.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <optional>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A worker whose end the test delivers by hand, in the order it chooses.
struct ScriptedWorker {
    std::shared_ptr<blocking::JoinChannel<AuthOutcome>> channel;

    asio::awaitable<blocking::Joined<AuthOutcome>> join() {
        auto result = co_await channel->async_receive(asio::use_awaitable);
        co_return result;
    }
};

enum class Order { ClosedFirst, EndFirst };

// A worker that throws after the greeter left: its events are closed (so a
// dialogue would see it die) and its abnormal end reaches the join channel,
// both before the connection's loop runs again. Whichever it sees first,
// the worker is joined once and the wait ends, so the slot comes free.
TEST(AbandonedWorker, WorkerThatThrowsIsJoinedOnceWhateverTheConnectionSeesFirst) {
    for (Order order : {Order::ClosedFirst, Order::EndFirst}) {
        asio::io_context io;
        auto events = std::make_shared<EventChannel>(io, 1);
        AnswerChannel answers(io, 1);
        ScriptedWorker worker{std::make_shared<blocking::JoinChannel<AuthOutcome>>(io, 1)};
        std::optional<blocking::Joined<AuthOutcome>> result;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> { result = co_await wait_for_abandoned_worker(events, answers, worker); },
            asio::detached);
        io.poll();  // the wait is now suspended on the worker

        const blocking::Joined<AuthOutcome> end{std::in_place_index<1>, "task panicked: boom"};
        if (order == Order::ClosedFirst) events->close();
        worker.channel->try_send(boost::system::error_code(), end);
        if (order == Order::EndFirst) events->close();
        io.run_for(2s);

        ASSERT_TRUE(result.has_value()) << "the wait for the worker never ended (order "
                                        << static_cast<int>(order) << ")";
        ASSERT_EQ(result->index(), 1U);
        EXPECT_EQ(std::get<1>(*result), "task panicked: boom");
        EXPECT_FALSE(answers.is_open());
    }
}

// A worker that prompts again after the dialogue ended is never left
// waiting on a full queue: its prompts are taken, its answers are none.
TEST(AbandonedWorker, PromptsAfterTheDialogueAreDrainedUntilTheWorkerEnds) {
    asio::io_context io;
    auto events = std::make_shared<EventChannel>(io, 1);
    AnswerChannel answers(io, 1);
    ScriptedWorker worker{std::make_shared<blocking::JoinChannel<AuthOutcome>>(io, 1)};
    std::optional<blocking::Joined<AuthOutcome>> result;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result = co_await wait_for_abandoned_worker(events, answers, worker); },
        asio::detached);
    io.poll();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(events->try_send(boost::system::error_code(), WorkerEvent{Prompt{"Password: ", true}}))
            << "prompt " << i << " found the queue full";
        io.poll();
    }
    worker.channel->try_send(boost::system::error_code(),
                             blocking::Joined<AuthOutcome>{std::in_place_index<0>, AuthOutcome{false, 0, "no"}});
    io.run_for(2s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::get<0>(*result).reason, "no");
    EXPECT_FALSE(events->is_open());
}

}  // namespace
