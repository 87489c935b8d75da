// Moving the display to a launched session's VT: wait for logind to register
// the session, graphics mode, then the seat switch with kernel confirmation.
#pragma once

#include "logind.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <sys/types.h>

// Whether the switch was confirmed. Nothing here is fatal or undone.
boost::asio::awaitable<bool> hand_over_vt(const LogindClient& logind, pid_t pid, std::uint32_t vt);
