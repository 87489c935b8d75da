// The conversation of a greeter login: every PAM prompt travels to the
// connection task, and every answer back, through bounded channels.
//
// Worker -> connection events (prompts, then the outcome) share one
// capacity-1 channel, so the dialogue waits on a single receive and no
// prompt or outcome can be lost to a race between two receives. The answer
// channel (connection -> worker) has capacity 1 too: the two sides move in
// lock step, one prompt queued at most.
#pragma once

#include "pam_session.hpp"
#include "base/secret.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <variant>

struct Prompt {
    std::string text;
    bool secret = false;
};

struct AuthOutcome {
    bool accepted = false;
    pid_t pid = 0;        // accepted
    std::string reason;   // rejected
};

// A PAM information or error message, relayed to a greeter that asked.
struct PamMessage {
    bool error = false;
    std::string text;
};

using WorkerEvent = std::variant<Prompt, AuthOutcome, PamMessage>;
using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WorkerEvent)>;
using AnswerChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::optional<SecretString>)>;

// Blocking sends and receives, for the worker's pool thread. Each returns
// false when the other side has closed the channel.
bool send_event(EventChannel& events, WorkerEvent event);

class SocketConversation final : public Conversation {
public:
    enum class Messages { Default, Relay };
    SocketConversation(std::shared_ptr<EventChannel> events, std::shared_ptr<AnswerChannel> answers,
                       Messages messages = Messages::Default)
        : events_(std::move(events)), answers_(std::move(answers)), messages_(messages) {}

    std::optional<SecretString> prompt_secret(std::string_view text) override { return ask(text, true); }
    std::optional<SecretString> prompt_visible(std::string_view text) override { return ask(text, false); }
    // Relayed in order with the prompts when the greeter asked for them.
    void info(std::string_view text) override;
    void error(std::string_view text) override;

private:
    std::optional<SecretString> ask(std::string_view text, bool secret);

    std::shared_ptr<EventChannel> events_;
    std::shared_ptr<AnswerChannel> answers_;
    Messages messages_;
};
