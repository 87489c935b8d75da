// The wait for a login's worker once the dialogue has ended without an
// accepted outcome (Cancel, the time limit, a broken connection).
#pragma once

#include "base/blocking.hpp"
#include "server/socket_conversation.hpp"
#include "server/spawn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>

// The worker may still be inside PAM, and a stack may prompt again after a
// missing answer. It must never block on a queue nobody serves: the answer
// channel is closed, so every further prompt gets no answer at once, and
// whatever the worker still sends is taken and dropped until it ends.
// (Closing the prompt channel instead would not do: a send already waiting
// on a full channel is not woken by its closing.)
inline boost::asio::awaitable<void> drop_events(std::shared_ptr<EventChannel> events) {
    for (;;) {
        boost::system::error_code ec;
        (void)co_await events->async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        if (ec) co_return;  // closed: the worker died, or it has been joined
    }
}

// Joins the worker exactly once. The drain runs beside the join instead of
// racing it: a race would drop the worker's end whenever both finish in the
// same turn (a worker that dies closes the events just before its end
// arrives), and a second join would then wait for ever, with the slot
// still busy.
template <typename Worker>
boost::asio::awaitable<blocking::Joined<AuthOutcome>> wait_for_abandoned_worker(
    const std::shared_ptr<EventChannel>& events, AnswerChannel& answers, Worker& worker) {
    answers.close();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, drop_events(events), log_failure("prompt drain"));
    auto joined = co_await worker.join();
    // The worker has ended and sends nothing more: this ends the drain.
    events->close();
    co_return joined;
}
