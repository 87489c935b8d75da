#include "server/state.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

boost::asio::awaitable<void> WakeSignal::wait() {
    boost::system::error_code ec;
    co_await channel_.async_receive(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

void end_session(SessionSlot& session, WakeSignal& greeter_wake) {
    session.set_idle();
    greeter_wake.notify();
}
