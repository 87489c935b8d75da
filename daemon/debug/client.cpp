// `client`: plays the greeter's side of the protocol on a terminal.
#include "debug/commands.hpp"
#include "base/options.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sentrel/ipc/wire.hpp>

namespace asio = boost::asio;
namespace ipc = sentrel::ipc;

namespace {

// Shows the prompt on stdout and reads one line from standard input with echo left on. This serves
// challenges that are not secret. Any trailing newlines are stripped before the answer is
// returned.
std::string read_visible_answer(const std::string& prompt) {
    std::fwrite(prompt.data(), 1, prompt.size(), stdout);
    std::fflush(stdout);
    std::string line;
    std::getline(std::cin, line);  // at the end of input the line is empty
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

// Takes both strings by value, so the coroutine frame holds its own copies across every
// suspension. It connects to the daemon socket, sends BeginAuth, and then answers challenges until
// the daemon rejects the login, reports the session ready, or sends an error.
asio::awaitable<Status> converse(std::string user, std::string path) {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket socket(ex);
    boost::system::error_code ec;
    // A path longer than sockaddr_un holds is refused by the endpoint's
    // constructor; it is a connect failure like any other.
    std::optional<asio::local::stream_protocol::endpoint> endpoint;
    try {
        endpoint.emplace(path);
    } catch (const boost::system::system_error& e) {
        co_return fail("connect " + path + ": " + os_error_text(e.code().value()));
    }
    // redirect_error stores a connect failure in ec instead of throwing it, so it gets the same
    // error text as a bad endpoint.
    co_await socket.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("connect " + path + ": " + os_error_text(ec.value()));

    // Messages are named locals: g++ 12 destroys a temporary that lives
    // across a suspension twice.
    const ipc::Request begin{ipc::BeginAuth{user}};
    auto sent = co_await ipc::write_message(socket, begin);
    if (!sent) co_return fail("BeginAuth: " + sent.error().text());
    // Responses are handled one at a time in arrival order. A challenge or AuthAccepted loops back
    // to read again; the other outcomes end the conversation.
    for (;;) {
        auto response = co_await ipc::read_message<ipc::Response>(socket);
        if (!response) co_return fail("read response: " + response.error().text());
        if (auto* challenge = std::get_if<ipc::AuthChallenge>(&*response)) {
            std::string answer;
            // Secret prompts are read from /dev/tty with echo off, while other prompts use stdin.
            if (challenge->secret) {
                auto password = read_password(challenge->prompt);
                if (!password) co_return std::unexpected(password.error());
                answer = password->str();
            } else {
                answer = read_visible_answer(challenge->prompt);
            }
            const ipc::Request reply{ipc::AuthResponse{std::move(answer)}};
            auto replied = co_await ipc::write_message(socket, reply);
            if (!replied) co_return fail("AuthResponse: " + replied.error().text());
            continue;
        }
        // Acceptance is not final, because SessionReady still follows it.
        if (std::holds_alternative<ipc::AuthAccepted>(*response)) {
            std::fputs("[client] AuthAccepted \u2014 waiting for SessionReady\n", stdout);
            std::fflush(stdout);
            continue;
        }
        // A rejection still returns success, since the client has played its part. The reason goes
        // to stderr.
        if (auto* rejected = std::get_if<ipc::AuthRejected>(&*response)) {
            std::fprintf(stderr, "[client] AuthRejected: %s\n", rejected->reason.c_str());
            co_return Status{};
        }
        if (auto* ready = std::get_if<ipc::SessionReady>(&*response)) {
            std::fprintf(stdout, "[client] SessionReady on VT %u\n", ready->vt);
            std::fflush(stdout);
            co_return Status{};
        }
        // Any other variant is taken to be ipc::Error. If it were not, std::get would throw, and
        // the spawn handler would report that as a failure.
        co_return fail("server: " + std::get<ipc::Error>(*response).description);
    }
}

}  // namespace

Status run_client(const std::string& user, const std::vector<std::string>& options) {
    auto path = option_or(options, "--socket", default_socket_path);
    if (!path) return std::unexpected(path.error());
    asio::io_context io(1);
    Status result;
    // The handler gets either an exception or the coroutine's Status, and it turns an exception
    // into a failed Status.
    asio::co_spawn(io, converse(user, *path), [&](std::exception_ptr e, Status status) {
        if (!e) {
            result = std::move(status);
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            result = fail(std::string("client task failed: ") + ex.what());
        } catch (...) {
            result = fail("client task failed");
        }
    });
    // Runs until converse finishes, so result is set before it is returned.
    io.run();
    return result;
}
