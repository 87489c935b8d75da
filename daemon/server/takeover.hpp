// What an earlier instance of the daemon left running when it stopped (a
// restart, a crash): its greeter is ended before this instance starts its
// own, and its user session is adopted, so the display stays where it is
// and no second login is let in on top of it.
#pragma once

#include "server/runtime_record.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>
#include <memory>

// Reads the record at `record_path`; a missing or stale record changes
// nothing. An adopted session leaves the slot `Active` and gets a monitor
// that returns to the greeter when it ends. Then `record` is written anew.
struct EarlierInstance {
    bool still_running = false;  // a greeter or a session of it was still running
    bool autologin_ran = false;  // it ran autologin in this boot
};
boost::asio::awaitable<EarlierInstance> take_over_earlier_instance(const std::string& record_path, RuntimeRecord& record,
                                                        std::shared_ptr<const Shared> shared);
