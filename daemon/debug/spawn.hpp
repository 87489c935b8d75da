// The `spawn` subcommand's session: a login on a free VT, in front, waited
// for.
#pragma once

#include "base/error.hpp"
#include "config.hpp"
#include "pam_session.hpp"
#include "session.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// For `spawn`: launch, activate the VT, wait for it, then wait_session.
[[nodiscard]] Result<std::int32_t> launch_and_wait_on_vt(PamTransaction transaction, const UserRecord& user,
                                                         std::uint32_t vt, const std::string& command,
                                                         const std::vector<std::string>& args,
                                                         const EnvList& environment);

// The body of the `spawn` subcommand; returns the keeper's raw wait status.
[[nodiscard]] Result<std::int32_t> spawn_session(const std::string& service, const std::string& user,
                                                 std::unique_ptr<Conversation> conversation,
                                                 const std::string& command,
                                                 const std::vector<std::string>& args,
                                                 const EnvList& environment);
