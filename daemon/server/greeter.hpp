// Keeps the greeter running: starts it as the greeter account on its VT
// under a PAM session, brings that VT to the front the first time, and
// starts it again whenever it exits — never while a user session is being
// set up or runs.
#pragma once

#include "config.hpp"
#include "server/runtime_record.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>

boost::asio::awaitable<void> greeter_supervisor(GreeterConfig greeter, std::shared_ptr<SessionSlot> session,
                                                std::shared_ptr<WakeSignal> greeter_wake,
                                                std::shared_ptr<LogindClient> logind, bool autologin_armed,
                                                std::shared_ptr<RuntimeRecord> record);
