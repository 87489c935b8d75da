// Drives the graphical greeter's login logic (clients/greeter-gtk/login.hpp)
// from lines on standard input, the way its window does from a person's
// keys, and prints every event as a line, so that the system tests can run
// it against the real daemon without a screen.
//
//   in:  start USER [SESSION] | answer TEXT | cancel
//   out: prompt secret|visible TEXT | message info|error TEXT | accepted
//        ended KIND DETAIL, then: said TEXT (what the person is told)
#include "login.hpp"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

using namespace greeter_gtk;

namespace {

const char* kind_name(End end) {
    switch (end) {
    case End::Started: return "Started";
    case End::Refused: return "Refused";
    case End::TimedOut: return "TimedOut";
    case End::Busy: return "Busy";
    case End::DaemonGone: return "DaemonGone";
    case End::Cancelled: return "Cancelled";
    }
    return "?";
}

class Printer final : public Events {
public:
    void prompt(const std::string& text, bool secret) override {
        std::printf("prompt %s %s\n", secret ? "secret" : "visible", text.c_str());
    }
    void message(sentrel::ipc::MessageKind kind, const std::string& text) override {
        std::printf("message %s %s\n", kind == sentrel::ipc::MessageKind::Error ? "error" : "info", text.c_str());
    }
    void accepted() override { std::printf("accepted\n"); }
    void ended(End end, const std::string& detail) override {
        std::printf("ended %s %s\nsaid %s\n", kind_name(end), detail.c_str(), end_text(end).c_str());
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: greeter-gtk-login-driver SOCKET\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Printer printer;
    Login login(printer);
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {login.fd(), POLLIN, 0}};
        if (::poll(fds, login.running() ? 2 : 1, -1) < 0) continue;
        if (login.running() && fds[1].revents) login.on_readable();
        if (!fds[0].revents) continue;
        char buf[512];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) return 0;
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            const std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            std::istringstream words(line);
            std::string verb;
            words >> verb;
            if (verb == "start") {
                std::string user, session;
                words >> user >> session;
                login.start(argv[1], user, session.empty() ? std::nullopt : std::optional(session));
            } else if (verb == "answer") {
                login.answer(line.size() > 7 ? line.substr(7) : std::string());
            } else if (verb == "cancel") {
                login.cancel();
            }
        }
    }
}
