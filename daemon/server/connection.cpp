#include "server/connection.hpp"

#include "base/blocking.hpp"
#include "base/log.hpp"
#include "pam_session.hpp"
#include "process.hpp"
#include "server/abandoned_worker.hpp"
#include "server/handover.hpp"
#include "server/monitor.hpp"
#include "server/power.hpp"
#include "server/painting.hpp"
#include "server/session_plan.hpp"
#include "server/socket_conversation.hpp"
#include "server/spawn.hpp"
#include "session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sentrel/ipc/wire.hpp>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace asio = boost::asio;
namespace ipc = sentrel::ipc;
using namespace std::chrono_literals;
using slog::Target;

namespace {

constexpr const char* login_service = "sentrel-daemon";
constexpr auto dialogue_limit = 120s;
constexpr auto kill_grace = std::chrono::seconds(5);

std::optional<std::uint32_t> peer_uid_of(Stream& socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return std::nullopt;
    return cred.uid;
}

std::string busy_text(const SlotState& slot) {
    if (slot.active()) return fmt::format("session already active on VT {} (pid {})", slot.vt, slot.pid);
    return "authentication already in progress";
}

// The PAM side of a greeter login, on a pool thread. Its outcome is sent to
// the connection and also returned, so the connection learns of a session
// launched after it stopped listening.
// What the worker needs of the plan, copied: it must not reach into the
// connection's frame.
struct LaunchSpec {
    std::string tty;
    std::uint32_t vt;
    std::string command;
    std::vector<std::string> args;
    EnvList environment;
    EnvList pam_environment;  // put before the session opens (a chosen desktop)
};

AuthOutcome authenticate_and_launch(const std::string& username, const UserRecord& user, const LaunchSpec& plan,
                                    std::unique_ptr<Conversation> conversation) {
    auto rejected = [](const Error& e) { return AuthOutcome{false, 0, e.text}; };
    auto transaction = PamTransaction::start(login_service, username, std::move(conversation));
    if (!transaction) return rejected(transaction.error());
    Status step = transaction->set_tty(plan.tty);
    if (step) step = transaction->set_session_type();
    for (const auto& [name, value] : plan.pam_environment)
        if (step) step = transaction->put_environment(name, value);
    if (step) step = transaction->authenticate();
    if (!step) {
        transaction->end();
        return rejected(step.error());
    }
    auto pid = launch_session(std::move(*transaction), user, plan.vt, plan.command, plan.args, plan.environment);
    if (!pid) return rejected(pid.error());
    return AuthOutcome{true, *pid, {}};
}

struct Login {
    Stream& stream;
    const Shared& shared;
    std::string username;
    std::shared_ptr<EventChannel> events;
    std::shared_ptr<AnswerChannel> answers;
};

enum class Finish { Accepted, NotAccepted, Failed, TimedOut };

struct DialogueResult {
    Finish finish = Finish::NotAccepted;
    pid_t pid = 0;
    Error error;
};

DialogueResult failed(std::string text) { return {Finish::Failed, 0, Error(std::move(text))}; }

asio::awaitable<DialogueResult> report_outcome(Login& login, const AuthOutcome& outcome, std::uint32_t vt) {
    if (outcome.accepted) {
        const ipc::Response accepted{ipc::AuthAccepted{}};
        auto written = co_await ipc::write_message(login.stream, accepted);
        // The session runs already: it must never run unaccounted, so the
        // login goes on as accepted.
        if (!written)
            slog::warn(Target::Server, "server: write AuthAccepted failed: {}", written.error().text());
        slog::info(Target::Server, "server: auth ok for {}, session forked on VT {} (pid {})", login.username, vt,
                   outcome.pid);
        co_return DialogueResult{Finish::Accepted, outcome.pid, {}};
    }
    slog::info(Target::Server, "server: auth rejected for {}: {}", login.username, outcome.reason);
    const ipc::Response rejected{ipc::AuthRejected{outcome.reason}};
    auto written = co_await ipc::write_message(login.stream, rejected);
    if (!written) co_return failed("write AuthRejected: " + written.error().text());
    co_return DialogueResult{Finish::NotAccepted};
}

// What the worker says next, or, while nothing of the greeter is held
// back, the greeter's next request, whichever comes first. The greeter
// is listened to while PAM works without a prompt (a fingerprint reader
// waiting for a finger), so that a Cancel ends the login at any point.
// Whatever else the greeter sends meanwhile is held for the next challenge,
// which it answers as if it had been read after it: one request per
// challenge, in order.
struct Turn {
    std::optional<WorkerEvent> event;                      // the worker spoke
    std::optional<ipc::WireResult<ipc::Request>> request;  // the greeter did
    bool worker_gone = false;
};

asio::awaitable<Turn> next_turn(Login& login, bool listen_to_greeter) {
    if (!listen_to_greeter) {
        boost::system::error_code ec;
        WorkerEvent event = co_await login.events->async_receive(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Turn{.worker_gone = true};
        co_return Turn{.event = std::move(event)};
    }
    // Both results come back, the loser's too: an event received in the
    // same turn as the greeter's bytes is never dropped.
    auto [order, received, event, waited] =
        co_await asio::experimental::make_parallel_group(
            login.events->async_receive(asio::deferred),
            login.stream.async_wait(Stream::wait_read, asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)waited;  // an error shows in the read below
    if (!received) co_return Turn{.event = std::move(event)};
    // The receive failed on its own (the worker is gone), or was cancelled
    // because the greeter spoke first.
    if (order[0] == 0) co_return Turn{.worker_gone = true};
    auto request = co_await ipc::read_message<ipc::Request>(login.stream);
    co_return Turn{.request = std::move(request)};
}

asio::awaitable<DialogueResult> dialogue(Login& login, std::uint32_t vt) {
    std::optional<ipc::WireResult<ipc::Request>> held;
    for (;;) {
        Turn turn = co_await next_turn(login, !held);
        if (turn.worker_gone) co_return DialogueResult{Finish::NotAccepted};  // the worker died without an outcome
        if (turn.request) {
            if (*turn.request && std::holds_alternative<ipc::Cancel>(**turn.request))
                co_return DialogueResult{Finish::NotAccepted};
            held = std::move(turn.request);
            continue;
        }
        WorkerEvent& event = *turn.event;
        if (auto* outcome = std::get_if<AuthOutcome>(&event)) {
            auto reported = co_await report_outcome(login, *outcome, vt);
            co_return reported;
        }
        if (auto* message = std::get_if<PamMessage>(&event)) {
            const ipc::Response relayed{ipc::AuthMessage{
                message->error ? ipc::MessageKind::Error : ipc::MessageKind::Info, std::move(message->text)}};
            auto written = co_await ipc::write_message(login.stream, relayed);
            if (!written) co_return failed("write AuthMessage: " + written.error().text());
            continue;
        }
        const auto& prompt = std::get<Prompt>(event);
        const ipc::Response challenge{ipc::AuthChallenge{prompt.text, prompt.secret}};
        auto written = co_await ipc::write_message(login.stream, challenge);
        if (!written) co_return failed("write AuthChallenge: " + written.error().text());
        ipc::WireResult<ipc::Request> request;
        if (held) {
            request = std::move(*held);
            held.reset();
        } else {
            request = co_await ipc::read_message<ipc::Request>(login.stream);
        }
        if (!request) co_return failed("read AuthResponse: " + request.error().text());
        if (auto* response = std::get_if<ipc::AuthResponse>(&*request)) {
            std::optional<SecretString> answer;
            if (response->answer) {
                answer.emplace(std::move(*response->answer));
                // A short answer was copied out of the string's own buffer.
                explicit_bzero(response->answer->data(), response->answer->capacity());
            }
            // A worker that is gone drops the answer without notice.
            boost::system::error_code ec;
            co_await login.answers->async_send(boost::system::error_code(), std::move(answer),
                                               asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        if (std::holds_alternative<ipc::Cancel>(*request)) co_return DialogueResult{Finish::NotAccepted};
        co_return failed("expected AuthResponse, got " + ipc::describe(*request));
    }
}

asio::awaitable<DialogueResult> dialogue_within_limit(Login& login, std::uint32_t vt) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, dialogue_limit);
    auto result = co_await (dialogue(login, vt) || limit.async_wait(asio::use_awaitable));
    if (result.index() == 1) co_return DialogueResult{Finish::TimedOut};
    co_return std::get<0>(std::move(result));
}

// The keeper's one child, the payload, which leads its own process group.
std::optional<pid_t> payload_of(pid_t keeper) {
    std::ifstream children(fmt::format("/proc/{}/task/{}/children", keeper, keeper));
    pid_t payload = 0;
    if (children >> payload && payload > 0) return payload;
    return std::nullopt;
}

// Whether the keeper ended within `limit`, without reaping it. Without a
// pidfd (the descriptors ran out) the whole grace is waited out.
asio::awaitable<bool> ended_within(pid_t pid, UniqueFd pidfd, std::chrono::milliseconds limit) {
    if (pidfd) {
        const bool ended = co_await ends_within(std::move(pidfd), limit);
        co_return ended;
    }
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer pause(ex, limit);
    co_await pause.async_wait(asio::use_awaitable);
    siginfo_t info{};
    co_return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A session the worker launched after the dialogue ended without acceptance
// is ended: its keeper forwards SIGTERM to the payload's process group,
// closes the PAM session and exits. A session that ignores SIGTERM (a login
// shell does) would hold the slot, and so every login, for ever: after a
// grace its process group is killed. The keeper is waited for before the
// slot is freed.
asio::awaitable<void> end_unaccounted_session(pid_t pid) {
    slog::warn(Target::Server, "server: ending session (pid {}) launched after the login was abandoned", pid);
    auto opened = open_pidfd(pid);
    UniqueFd pidfd = opened ? std::move(*opened) : UniqueFd();
    ::kill(pid, SIGTERM);
    const bool ended = co_await ended_within(pid, std::move(pidfd), kill_grace);
    if (!ended) {
        if (auto payload = payload_of(pid)) {
            slog::warn(Target::Server, "server: session (pid {}) still runs {} s after SIGTERM, sending SIGKILL to "
                                       "process group {}", pid, kill_grace.count(), *payload);
            if (::kill(-*payload, SIGKILL) < 0) ::kill(*payload, SIGKILL);
        } else {
            // No payload: the keeper itself is stuck (a PAM module that never
            // returns). Its PAM session stays unclosed, which is better than
            // a machine nobody can log in to.
            slog::warn(Target::Server, "server: session (pid {}) still runs {} s after SIGTERM without a payload, "
                                       "sending SIGKILL to it", pid, kill_grace.count());
            ::kill(pid, SIGKILL);
        }
    }
    co_await blocking::run([pid] { return wait_session(pid); });
}

asio::awaitable<void> start_session_watchers(const Shared& shared, SessionPlan& plan, pid_t pid) {
    auto ex = co_await asio::this_coro::executor;
    auto wait_handle = blocking::spawn(ex, [pid] { return wait_session(pid); });
    auto gate = std::make_shared<HandoverGate>(ex);
    asio::co_spawn(ex,
                   monitor_session(shared.session, shared.greeter_wake, shared.logind, std::move(wait_handle), pid,
                                   plan.vt, shared.config.greeter.vt, gate),
                   log_failure("session monitor"));
    const bool confirmed = co_await hand_over_vt(*shared.logind, pid, plan.vt, gate.get());
    if (!confirmed && !gate->has_ended())
        slog::warn(Target::Server, "server: session on VT {} runs without a confirmed switch", plan.vt);
    asio::co_spawn(ex, watch_painting(std::move(plan.listener), plan.socket_path, pid, plan.vt),
                   log_failure("painting watch"));
}

// The environment that tells logind and the session which desktop runs (and,
// for an X11 session, that logind registers it as one; the Wayland type was
// put before).
EnvList desktop_environment(const ipc::DesktopSession& session) {
    EnvList env{{"XDG_SESSION_DESKTOP", std::string(session.desktop_name())}};
    if (session.type == ipc::SessionType::x11) env.emplace_back("XDG_SESSION_TYPE", session.type_name());
    if (!session.desktop_names.empty()) env.emplace_back("XDG_CURRENT_DESKTOP", session.current_desktop());
    return env;
}

// A login refused before PAM starts: the slot is freed and the greeter
// told why.
asio::awaitable<Status> refuse_before_pam(Connection& connection, const Shared& shared, std::string reason) {
    end_session(*shared.session, *shared.greeter_wake);
    const ipc::Response rejected{ipc::AuthRejected{std::move(reason)}};
    auto written = co_await ipc::write_message(connection.socket, rejected);
    if (!written) co_return fail("write AuthRejected: " + written.error().text());
    co_return Status{};
}

asio::awaitable<Status> login(Connection& connection, const Shared& shared, ipc::BeginAuth begin) {
    std::string username = std::move(begin.username);
    auto ex = co_await asio::this_coro::executor;
    SessionSlot& slot = *shared.session;
    if (auto busy = slot.claim()) {
        const ipc::Response refusal{ipc::Error{busy_text(*busy)}};
        auto written = co_await ipc::write_message(connection.socket, refusal);
        if (!written) co_return fail("write busy Error: " + written.error().text());
        co_return Status{};
    }

    auto user = lookup_user(username);
    if (!user) {
        auto refused = co_await refuse_before_pam(connection, shared, user.error().text);
        co_return refused;
    }
    // A chosen session is resolved before PAM starts: an id that names
    // nothing runnable is refused without a dialogue.
    std::optional<ipc::DesktopSession> chosen;
    if (begin.session) {
        auto found = choose_session(shared.config, *begin.session);
        if (!found) {
            slog::info(Target::Server, "server: auth rejected for {}: {}", username, found.error().text);
            auto refused = co_await refuse_before_pam(connection, shared, found.error().text);
            co_return refused;
        }
        chosen = std::move(*found);
    }
    auto plan = prepare_session(shared.config, shared.run_dir, *user, chosen ? &*chosen : nullptr);
    if (!plan) {
        end_session(slot, *shared.greeter_wake);
        co_return std::unexpected(plan.error());
    }

    Login state{connection.socket, shared, username, std::make_shared<EventChannel>(ex, 1),
                std::make_shared<AnswerChannel>(ex, 1)};
    auto worker = blocking::spawn(
        ex, [username, user = *user,
             spec = LaunchSpec{plan->tty, plan->vt, plan->command, plan->args, plan->environment,
                               chosen ? desktop_environment(*chosen) : EnvList{}},
             messages = begin.messages ? SocketConversation::Messages::Relay : SocketConversation::Messages::Default,
             events = state.events, answers = state.answers] {
            try {
                auto outcome = authenticate_and_launch(
                    username, user, spec, std::make_unique<SocketConversation>(events, answers, messages));
                (void)send_event(*events, outcome);
                return outcome;
            } catch (...) {
                events->close();  // the dialogue sees the worker die
                throw;
            }
        });

    DialogueResult result = co_await dialogue_within_limit(state, plan->vt);

    if (result.finish == Finish::Accepted) {
        const pid_t pid = result.pid;
        slot.set_active(pid, plan->vt);
        const ipc::Response session_ready{ipc::SessionReady{plan->vt}};
        auto ready = co_await ipc::write_message(connection.socket, session_ready);
        if (ready)
            slog::info(Target::Server, "server: SessionReady sent, greeter releasing VT {}", shared.config.greeter.vt);
        else
            slog::warn(Target::Server, "server: write SessionReady failed: {}", ready.error().text());
        // Nothing more is said on this connection: the greeter sees the end
        // of stream at once and releases the display.
        boost::system::error_code ignored;
        connection.socket.shutdown(Stream::shutdown_both, ignored);
        co_await start_session_watchers(shared, *plan, pid);
        auto joined = co_await worker.join();
        if (joined.index() == 1) slog::error(Target::Server, "server: PAM task join: {}", std::get<1>(joined));
        co_return Status{};
    }

    if (result.finish == Finish::TimedOut) {
        slog::warn(Target::Server, "server: PAM auth timed out after {}s for {}", dialogue_limit.count(), username);
        const ipc::Response timed_out{ipc::AuthRejected{"authentication timed out"}};
        (void)co_await ipc::write_message(connection.socket, timed_out);
    }
    ::unlink(plan->socket_path.c_str());
    auto joined = co_await wait_for_abandoned_worker(state.events, *state.answers, worker);
    if (joined.index() == 0 && std::get<0>(joined).accepted) co_await end_unaccounted_session(std::get<0>(joined).pid);
    end_session(slot, *shared.greeter_wake);
    if (result.finish == Finish::Failed) co_return std::unexpected(std::move(result.error));
    co_return Status{};
}

}  // namespace

asio::awaitable<Status> handle_connection(Connection& connection, std::shared_ptr<const Shared> shared) {
    const auto peer_uid = peer_uid_of(connection.socket);
    auto first = co_await ipc::read_message<ipc::Request>(connection.socket);
    if (!first) co_return fail("read first message: " + first.error().text());

    if (auto* begin = std::get_if<ipc::BeginAuth>(&*first)) {
        slog::info(Target::Server, "server: BeginAuth for {}", begin->username);
        auto result = co_await login(connection, *shared, std::move(*begin));
        co_return result;
    }
    if (std::holds_alternative<ipc::AuthResponse>(*first)) co_return fail("expected BeginAuth as first message");
    if (std::holds_alternative<ipc::Cancel>(*first)) co_return Status{};
    auto ex = co_await asio::this_coro::executor;
    handle_power_request(ex, *first, peer_uid, shared->config);
    co_return Status{};
}

asio::awaitable<void> connection_task(Connection connection, std::shared_ptr<const Shared> shared) {
    auto result = co_await handle_connection(connection, std::move(shared));
    if (!result) slog::error(Target::Server, "server: connection failed: {}", result.error().text);
}
