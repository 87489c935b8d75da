// Records every change of the VT the kernel shows in front, and says so when
// it is not the running session's VT. It only observes.
#pragma once

#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>

boost::asio::awaitable<void> watch_foreground(std::shared_ptr<SessionSlot> session);
