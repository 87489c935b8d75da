/*
 * Runs one login session for the `spawn` subcommand: it resolves the user, picks a free VT, starts
 * a PAM transaction bound to that VT's device and authenticates, then launches the session, brings
 * its VT to the front and waits for it to end. Every step passes its error up unchanged and stops
 * the sequence.
 */
#include "debug/spawn.hpp"

#include "base/log.hpp"
#include "vt.hpp"

namespace {

constexpr auto T = slog::Target::Session;

}  // namespace

Result<std::int32_t> launch_and_wait_on_vt(PamTransaction transaction, const UserRecord& user, std::uint32_t vt,
                                           const std::string& command, const std::vector<std::string>& args,
                                           const EnvList& environment) {
    // The transaction is handed on by move; nothing here keeps it afterwards.
    auto pid = launch_session(std::move(transaction), user, vt, command, args, environment);
    if (!pid) return std::unexpected(std::move(pid.error()));
    // The switch comes only after a successful launch, so a failed launch leaves the current VT in
    // front.
    if (auto st = vt_activate(vt); !st) return std::unexpected(std::move(st.error()));
    if (auto st = vt_wait_active(vt); !st) return std::unexpected(std::move(st.error()));
    slog::info(T, "session: switched to VT {}", vt);
    return wait_session(*pid);
}

Result<std::int32_t> spawn_session(const std::string& service, const std::string& user,
                                   std::unique_ptr<Conversation> conversation, const std::string& command,
                                   const std::vector<std::string>& args, const EnvList& environment) {
    auto record = lookup_user(user);
    if (!record) return std::unexpected(std::move(record.error()));
    // The VT is chosen before PAM starts so that set_tty can name its device.
    auto free_vt = vt_find_free();
    if (!free_vt) return std::unexpected(std::move(free_vt.error()));
    const auto vt = static_cast<std::uint32_t>(*free_vt);
    const std::string tty = vt_device(vt);
    slog::info(T, "session: target VT {} ({})", vt, tty);

    // A failure in the PAM steps drops the transaction, which ends it.
    auto transaction = PamTransaction::start(service, user, std::move(conversation));
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    if (auto st = transaction->set_tty(tty); !st) return std::unexpected(std::move(st.error()));
    if (auto st = transaction->authenticate(); !st) return std::unexpected(std::move(st.error()));
    slog::info(T, "session: authenticated {}", user);

    return launch_and_wait_on_vt(std::move(*transaction), *record, vt, command, args, environment);
}
