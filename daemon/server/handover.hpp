// Moving the display to a launched session's VT: wait for logind to register
// the session, graphics mode, then the seat switch with kernel confirmation.
#pragma once

#include "logind.hpp"

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <sys/types.h>

// What a session's handover and its monitor tell each other when both run
// at once (a greeter login starts the monitor first). A session that dies
// during its handover must not end up in front after the monitor has
// returned the display to the greeter: the monitor marks the end, the
// handover stops at its next step, and the monitor moves the display only
// once the handover has stopped.
class HandoverGate {
public:
    explicit HandoverGate(const boost::asio::any_io_executor& ex) : ended_(ex), stopped_(ex) {}

    // By the monitor, as soon as the session's process is gone.
    void session_ended() {
        has_ended_ = true;
        ended_.close();
    }
    [[nodiscard]] bool has_ended() const { return has_ended_; }
    boost::asio::awaitable<void> until_ended();

    // By the handover, on every way out of it.
    void handover_stopped() { stopped_.close(); }
    boost::asio::awaitable<void> until_handover_stopped();

private:
    // A closed channel is a latch: every receive, pending or later, returns.
    using Latch = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::atomic<bool> has_ended_{false};
    Latch ended_;
    Latch stopped_;
};

// Whether the switch was confirmed. Nothing here is fatal or undone. With a
// gate, the handover stops (false) once the session has ended; autologin
// passes none, since its monitor starts only after the handover.
boost::asio::awaitable<bool> hand_over_vt(const LogindClient& logind, pid_t pid, std::uint32_t vt,
                                          HandoverGate* gate = nullptr);
