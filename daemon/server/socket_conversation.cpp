/*
 * Bridges the PAM conversation on a worker's pool thread to the connection task. use_future turns
 * each channel operation into a future whose get() blocks this thread. A prompt is sent as an
 * event, and the thread then blocks until the answer channel delivers a reply. Info and error text
 * becomes a PamMessage event only in Relay mode.
 */
#include "server/socket_conversation.hpp"

#include <boost/asio/use_future.hpp>
#include <exception>

namespace asio = boost::asio;

bool send_event(EventChannel& events, WorkerEvent event) {
    try {
        events.async_send(boost::system::error_code(), std::move(event), asio::use_future).get();
        return true;
    } catch (const std::exception&) {
        return false;  // the connection side is gone
    }
}

std::optional<SecretString> SocketConversation::ask(std::string_view text, bool secret) {
    // A failed send returns nullopt before receiving, so a vanished connection never leaves the
    // worker blocked on the answer channel.
    if (!send_event(*events_, Prompt{std::string(text), secret})) return std::nullopt;
    try {
        return answers_->async_receive(asio::use_future).get();
    } catch (const std::exception&) {
        return std::nullopt;  // the answer channel is closed
    }
}

void SocketConversation::info(std::string_view text) {
    if (messages_ == Messages::Relay)
        (void)send_event(*events_, PamMessage{false, std::string(text)});
    else
        Conversation::info(text);
}

void SocketConversation::error(std::string_view text) {
    if (messages_ == Messages::Relay)
        (void)send_event(*events_, PamMessage{true, std::string(text)});
    else
        Conversation::error(text);
}
