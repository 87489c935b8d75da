// Logs the configured user in at start-up without a password dialogue.
#pragma once

#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>

// A detached task, started once when autologin is armed.
boost::asio::awaitable<void> run_autologin(std::shared_ptr<const Shared> shared);
