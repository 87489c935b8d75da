/*
 * Watches which VT the kernel shows in front and logs each change, noting when a session holds a
 * different VT. Every two seconds, poll samples the active VT and pushes changes into a bounded
 * channel, and report drains that channel and writes the log lines. Both loops run together in
 * watch_foreground and share only the channel.
 */
#include "server/foreground.hpp"

#include "base/log.hpp"
#include "vt.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto poll_interval = 2s;
constexpr std::size_t queue_capacity = 8;

using Changes = asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint16_t)>;

asio::awaitable<void> poll(Changes& changes) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<std::uint16_t> baseline;
    // The VT already in front at start-up is the baseline, not a change.
    if (auto first = vt_active()) baseline = *first;
    asio::steady_timer timer(ex);
    for (;;) {
        timer.expires_after(poll_interval);
        co_await timer.async_wait(asio::use_awaitable);
        auto now = vt_active();
        // An unreadable VT clears the baseline, so the next readable one is reported even if
        // unchanged: VT 2, unreadable, VT 2 logs VT 2 a second time.
        if (!now) {
            baseline.reset();
            continue;
        }
        if (baseline == *now) continue;
        baseline = *now;
        changes.try_send(boost::system::error_code(), *now);  // dropped when the queue is full
    }
}

asio::awaitable<void> report(Changes& changes, std::shared_ptr<SessionSlot> session) {
    for (;;) {
        const std::uint16_t vt = co_await changes.async_receive(asio::use_awaitable);
        // The session's VT is compared only while its slot is active.
        const SlotState slot = session->read();
        if (slot.active() && slot.vt != vt)
            slog::info(slog::Target::Server, "server: foreground is VT {} while our session holds VT {}", vt, slot.vt);
        else
            slog::info(slog::Target::Server, "server: foreground is now VT {}", vt);
    }
}

}  // namespace

asio::awaitable<void> watch_foreground(std::shared_ptr<SessionSlot> session) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    // The channel buffers up to 8 unreported changes and lives in this frame for as long as both
    // loops run.
    Changes changes(ex, queue_capacity);
    co_await (poll(changes) && report(changes, session));
}
