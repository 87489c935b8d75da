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
#include <string>
#include <type_traits>
#include <variant>

namespace blocking {

// Runs `job` on a pool thread. Never blocks the caller.
void post(std::move_only_function<void()> job);

// The outcome of a pool job: its value, or the text of its abnormal end.
template <typename T>
using Joined = std::variant<T, std::string>;

// A handle on a job started with `spawn`; `join` awaits its end.
template <typename T>
class JoinHandle {
public:
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Joined<T>)>;

    explicit JoinHandle(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

    // The job's value, or the text of its failure (an exception it threw).
    boost::asio::awaitable<Joined<T>> join() {
        auto result = co_await channel_->async_receive(boost::asio::use_awaitable);
        co_return result;
    }

private:
    std::shared_ptr<Channel> channel_;
};

template <typename F>
auto spawn(const boost::asio::any_io_executor& ex, F job) -> JoinHandle<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    auto channel = std::make_shared<typename JoinHandle<T>::Channel>(ex, 1);
    post([channel, job = std::move(job)]() mutable {
        Joined<T> outcome{std::in_place_index<1>, std::string()};
        try {
            outcome.template emplace<0>(job());
        } catch (const std::exception& e) {
            outcome.template emplace<1>(std::string("task panicked: ") + e.what());
        } catch (...) {
            outcome.template emplace<1>(std::string("task panicked"));
        }
        channel->try_send(boost::system::error_code(), std::move(outcome));
    });
    return JoinHandle<T>(std::move(channel));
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
