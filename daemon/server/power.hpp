// PowerOff, Reboot and Suspend: root or the greeter account only; carried
// out by starting systemctl. Nothing is written back to the peer.
#pragma once

#include "config.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <optional>
#include <sentrel/ipc/wire.hpp>
#include <string>

[[nodiscard]] bool caller_may_power(std::optional<std::uint32_t> peer_uid, const std::string& greeter_user);

void handle_power_request(const boost::asio::any_io_executor& ex, const sentrel::ipc::Request& request,
                          std::optional<std::uint32_t> peer_uid, const Config& config);
