#include "base/blocking.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace blocking {
namespace {

class Pool {
public:
    void post(std::move_only_function<void()> job) {
        std::unique_lock lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ > jobs_.size() - 1) {
            ready_.notify_one();
            return;
        }
        lock.unlock();
        // Out of threads (EAGAIN) or memory, the job stays queued rather
        // than being lost with its caller's state: the next thread that
        // frees up or starts takes it, as each drains the queue.
        try {
            std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
        }
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            const bool got = ready_.wait_for(lock, linger, [this] { return !jobs_.empty(); });
            --idle_;
            if (!got) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
        }
    }

    static constexpr auto linger = std::chrono::seconds(10);
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> jobs_;
    std::size_t idle_ = 0;
};

// Deliberately leaked: after the server returns the process exits without
// waiting for jobs that never end (the wait for a running greeter).
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

void post(std::move_only_function<void()> job) { pool().post(std::move(job)); }

}  // namespace blocking
