// The pool for blocking work (PAM, fork, waitpid, VT mode ioctls).
//
// It grows on demand and never makes a job wait for another: a PAM dialogue
// or the wait for a running greeter holds its thread for as long as it
// lasts, and must not starve the VT resets that keep the console usable.
// Idle threads linger a while and then end.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>

namespace blocking {

// Runs `job` on a pool thread. Never blocks the caller.
void post(std::move_only_function<void()> job);

// The outcome of a pool job: its value, or the text of its abnormal end.
template <typename T>
using Joined = std::variant<T, std::string>;

template <typename T>
using JoinChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Joined<T>)>;

// What a job and its handle share. Whichever ends first, the channel is
// never touched from a pool thread once the handle is gone: the job sends
// and drops its reference under the lock, and the handle, under the same
// lock, drops both its own reference and the job's. So the channel's last
// reference goes on the side of the event loop, never on a pool thread
// that finishes after the loop's context (and the channel's service with
// it) is gone, as the jobs still running when the daemon exits do.
template <typename T>
struct JoinLink {
    std::mutex mutex;
    std::shared_ptr<JoinChannel<T>> channel;
};

// A handle on a job started with `spawn`; `join` awaits its end.
template <typename T>
class JoinHandle {
public:
    using Channel = JoinChannel<T>;

    JoinHandle(std::shared_ptr<Channel> channel, std::shared_ptr<JoinLink<T>> link)
        : channel_(std::move(channel)), link_(std::move(link)) {}
    JoinHandle(JoinHandle&&) noexcept = default;
    JoinHandle& operator=(JoinHandle&& other) noexcept {
        release();
        channel_ = std::move(other.channel_);
        link_ = std::move(other.link_);
        return *this;
    }
    JoinHandle(const JoinHandle&) = delete;
    JoinHandle& operator=(const JoinHandle&) = delete;
    ~JoinHandle() { release(); }

    // The job's value, or the text of its failure (an exception it threw).
    boost::asio::awaitable<Joined<T>> join() {
        auto result = co_await channel_->async_receive(boost::asio::use_awaitable);
        co_return result;
    }

private:
    void release() {
        if (!link_) return;
        std::lock_guard lock(link_->mutex);
        link_->channel.reset();
        channel_.reset();
    }

    std::shared_ptr<Channel> channel_;
    std::shared_ptr<JoinLink<T>> link_;
};

template <typename F>
auto spawn(const boost::asio::any_io_executor& ex, F job) -> JoinHandle<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto channel = std::make_shared<JoinChannel<T>>(ex, 1);
    auto link = std::make_shared<JoinLink<T>>();
    link->channel = channel;
    post([link, job = std::move(job)]() mutable {
        Joined<T> outcome{std::in_place_index<1>, std::string()};
        try {
            outcome.template emplace<0>(job());
        } catch (const std::exception& e) {
            outcome.template emplace<1>(std::string("task panicked: ") + e.what());
        } catch (...) {
            outcome.template emplace<1>(std::string("task panicked"));
        }
        std::lock_guard lock(link->mutex);
        if (!link->channel) return;  // nobody waits for the outcome any more
        link->channel->try_send(boost::system::error_code(), std::move(outcome));
        link->channel.reset();
    });
    return JoinHandle<T>(std::move(channel), std::move(link));
}

// Runs `job` on the pool and awaits it.
template <typename F>
auto run(F job) -> boost::asio::awaitable<Joined<std::invoke_result_t<F>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto handle = spawn(ex, std::move(job));
    auto result = co_await handle.join();
    co_return result;
}

}  // namespace blocking
