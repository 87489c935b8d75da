// The daemon's client for logind on the system bus: GetSeat and
// GetSessionByPID on the Manager, SwitchTo on the seat. It logs nothing;
// callers log the one-line texts it returns.
//
// sd-bus is driven from the Asio loop through its descriptor; every bus
// access runs on one strand, so the client may be shared by many tasks.
#pragma once

#include "base/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

class LogindClient {
public:
    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured) and
    // resolves the seat's object path.
    static boost::asio::awaitable<Result<LogindClient>> connect(boost::asio::any_io_executor ex,
                                                                std::string seat);

    // True once logind lists a session for `pid`; false at the deadline.
    // Polls every 100 ms.
    boost::asio::awaitable<Result<bool>> wait_for_session(pid_t pid, std::chrono::milliseconds timeout) const;

    // SwitchTo(vt), then confirms with the kernel every 100 ms; one
    // deadline covers both.
    boost::asio::awaitable<Result<bool>> switch_to(std::uint32_t vt, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    explicit LogindClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

// The second half of `switch_to`: asks `foreground` (the kernel's VT in
// front) at once and then every 100 ms; true when it shows `vt`, false at
// the first check at or past the deadline (so a spent deadline asks nothing).
// A failed query is ignored.
boost::asio::awaitable<bool> confirm_foreground(std::uint32_t vt, std::chrono::steady_clock::time_point deadline,
                                                std::function<Result<std::uint16_t>()> foreground);
