/*
 * Implements the slot's transitions and the wake signal's wait. Each transition changes the state
 * under the mutex, and any runtime record call is made only after the lock is released.
 */
#include "server/state.hpp"

#include "server/runtime_record.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

boost::asio::awaitable<void> WakeSignal::wait() {
    boost::system::error_code ec;
    // The error is captured and dropped, so a cancelled or closed channel ends the wait just as a
    // notify does.
    co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

void SessionSlot::set_active(pid_t pid, std::uint32_t vt) {
    {
        std::lock_guard lock(mutex_);
        state_ = SlotState{SlotState::Kind::Active, pid, vt};
    }
    if (record_) record_->set_session(pid, vt);
}

void SessionSlot::record_launch(pid_t pid, std::uint32_t vt) {
    if (record_) record_->set_session(pid, vt);
}

void SessionSlot::record_autologin() {
    if (record_) record_->set_autologin_ran();
}

void SessionSlot::set_idle() {
    bool was_active = false;
    {
        std::lock_guard lock(mutex_);
        was_active = state_.active();
        // Only Active -> Idle counts as an ended session; leaving Authenticating changes neither
        // the count nor the record.
        if (was_active) ++ended_;
        state_ = SlotState{};
    }
    if (record_ && was_active) record_->clear_session();
}

void end_session(SessionSlot& session, WakeSignal& greeter_wake) {
    session.set_idle();
    greeter_wake.notify();
}
