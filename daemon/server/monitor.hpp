// Watches one session until its process ends, then returns the display to
// the greeter and frees the slot. With the gate of a handover that runs
// beside it, the return waits until that handover has stopped.
#pragma once

#include "base/blocking.hpp"
#include "base/fd.hpp"
#include "server/handover.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <sys/types.h>

boost::asio::awaitable<void> monitor_session(std::shared_ptr<SessionSlot> session,
                                             std::shared_ptr<WakeSignal> greeter_wake,
                                             std::shared_ptr<LogindClient> logind,
                                             blocking::JoinHandle<std::int32_t> wait_handle, pid_t pid,
                                             std::uint32_t vt, std::uint32_t greeter_vt,
                                             std::shared_ptr<HandoverGate> handover = nullptr);

// The same for a session an earlier instance of the daemon started: `pidfd`
// refers to its keeper, which is not this process's child.
boost::asio::awaitable<void> monitor_adopted_session(std::shared_ptr<SessionSlot> session,
                                                     std::shared_ptr<WakeSignal> greeter_wake,
                                                     std::shared_ptr<LogindClient> logind, UniqueFd pidfd,
                                                     pid_t pid, std::uint32_t vt, std::uint32_t greeter_vt);
