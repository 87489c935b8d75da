// The state the server's tasks share: the session slot, the greeter's
// wake-up signal, and the record handed to every task.
#pragma once

#include "config.hpp"
#include "logind.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

class RuntimeRecord;

struct SlotState {
    enum class Kind { Idle, Authenticating, Active };
    Kind kind = Kind::Idle;
    pid_t pid = 0;          // Active only
    std::uint32_t vt = 0;   // Active only

    [[nodiscard]] bool idle() const { return kind == Kind::Idle; }
    [[nodiscard]] bool active() const { return kind == Kind::Active; }
};

// Whether a login is in progress or a session runs. The lock is held only
// for a read or a read-and-set, never across an await.
class SessionSlot {
public:
    SessionSlot() = default;
    // A running session is also written to `record`, for an instance of
    // the daemon started after this one.
    explicit SessionSlot(std::shared_ptr<RuntimeRecord> record) : record_(std::move(record)) {}

    [[nodiscard]] SlotState read() const {
        std::lock_guard lock(mutex_);
        return state_;
    }
    // Idle -> Authenticating. Returns nothing when claimed, else the state
    // that made the slot busy.
    [[nodiscard]] std::optional<SlotState> claim() {
        std::lock_guard lock(mutex_);
        if (!state_.idle()) return state_;
        state_ = SlotState{SlotState::Kind::Authenticating};
        return std::nullopt;
    }
    void set_active(pid_t pid, std::uint32_t vt);
    // A session launched while the slot is still `Authenticating` (its
    // handover is still to come) is recorded at once: a daemon started
    // after a crash in between adopts it instead of starting another.
    void record_launch(pid_t pid, std::uint32_t vt);
    // Autologin has started in this boot; see RuntimeRecord.
    void record_autologin();
    // Only through end_session, so the greeter supervisor is always woken.
    void set_idle();
    // How many sessions have ended (Active -> Idle) since the start.
    [[nodiscard]] std::uint64_t sessions_ended() const {
        std::lock_guard lock(mutex_);
        return ended_;
    }

private:
    mutable std::mutex mutex_;
    SlotState state_;
    std::uint64_t ended_ = 0;
    std::shared_ptr<RuntimeRecord> record_;
};

// A wake-up with one stored permit: notifies while nobody waits collapse
// into one, and the next wait returns at once.
class WakeSignal {
public:
    explicit WakeSignal(const boost::asio::any_io_executor& ex) : channel_(ex, 1) {}
    void notify() { channel_.try_send(boost::system::error_code()); }
    boost::asio::awaitable<void> wait();

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// What run_server hands to its tasks.
struct Shared {
    Config config;
    std::string run_dir;
    std::shared_ptr<SessionSlot> session;
    std::shared_ptr<WakeSignal> greeter_wake;
    std::shared_ptr<LogindClient> logind;
};

// The slot back to Idle, then one wake-up for the greeter supervisor.
void end_session(SessionSlot& session, WakeSignal& greeter_wake);
