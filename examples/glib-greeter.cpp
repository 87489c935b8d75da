// A greeter's talk with the daemon driven by a GLib main loop: the loop
// watches the socket with g_unix_fd_add and the library never waits, so a
// window drawn by the same loop (GTK) stays alive throughout.
//
//   glib-greeter SOCKET USER ANSWER
//
// answers every prompt with ANSWER and prints what the daemon says. Build:
//   c++ glib-greeter.cpp $(pkg-config --cflags --libs sentrel-ipc glib-2.0)
#include <sentrel/ipc/connection.hpp>

#include <glib-unix.h>
#include <glib.h>

#include <cstdio>
#include <string>
#include <variant>

namespace ipc = sentrel::ipc;

namespace {

struct Greeter {
    GMainLoop* loop = nullptr;
    ipc::Connection* connection = nullptr;
    std::string answer;
    guint writer = 0;  // the G_IO_OUT watch while a frame waits to go out
    int status = 1;
};

gboolean on_writable(int, GIOCondition, gpointer data);

// Sends without waiting; what the socket does not take now goes out when
// the loop says it is writable.
void send(Greeter& g, const ipc::Request& request) {
    auto sent = g.connection->send(request, ipc::no_wait);
    if (!sent && sent.error().kind != ipc::WireError::Kind::WouldBlock) {
        std::printf("send: %s\n", sent.error().text().c_str());
        g_main_loop_quit(g.loop);
        return;
    }
    if (g.connection->wants_write() && g.writer == 0)
        g.writer = g_unix_fd_add(g.connection->fd(), G_IO_OUT, on_writable, &g);
}

gboolean on_writable(int, GIOCondition, gpointer data) {
    auto& g = *static_cast<Greeter*>(data);
    auto flushed = g.connection->flush(ipc::no_wait);
    if (flushed || flushed.error().kind != ipc::WireError::Kind::WouldBlock) {
        g.writer = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// One response; false when the talk is over.
bool handle(Greeter& g, const ipc::Response& response) {
    if (auto* challenge = std::get_if<ipc::AuthChallenge>(&response)) {
        std::printf("challenge %s\n", challenge->prompt.c_str());
        send(g, ipc::AuthResponse{g.answer});
    } else if (auto* message = std::get_if<ipc::AuthMessage>(&response)) {
        std::printf("message %s\n", message->text.c_str());
    } else if (std::holds_alternative<ipc::AuthAccepted>(response)) {
        std::printf("accepted\n");
    } else if (auto* ready = std::get_if<ipc::SessionReady>(&response)) {
        // The daemon ends the stream next: that is the normal end.
        std::printf("session on VT %u\n", ready->vt);
        g.status = 0;
    } else if (auto* rejected = std::get_if<ipc::AuthRejected>(&response)) {
        std::printf("rejected: %s\n", rejected->reason.c_str());
        return false;
    } else if (auto* error = std::get_if<ipc::Error>(&response)) {
        std::printf("refused: %s\n", error->description.c_str());
        return false;
    }
    return true;
}

gboolean on_readable(int, GIOCondition, gpointer data) {
    auto& g = *static_cast<Greeter*>(data);
    for (;;) {
        auto response = g.connection->receive(ipc::no_wait);
        if (response) {
            if (handle(g, *response)) continue;
        } else {
            switch (response.error().kind) {
            case ipc::WireError::Kind::WouldBlock: return G_SOURCE_CONTINUE;  // the rest comes later
            case ipc::WireError::Kind::UnknownType: continue;                // from a newer daemon
            case ipc::WireError::Kind::Closed: std::printf("end of stream\n"); break;
            default: std::printf("receive: %s\n", response.error().text().c_str()); g.status = 1; break;
            }
        }
        g_main_loop_quit(g.loop);
        return G_SOURCE_REMOVE;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: glib-greeter SOCKET USER ANSWER\n");
        return 2;
    }
    auto connection = ipc::Connection::connect(argv[1]);
    if (!connection) {
        std::printf("connect: %s\n", connection.error().text().c_str());
        return 1;
    }
    Greeter g;
    g.loop = g_main_loop_new(nullptr, FALSE);
    g.connection = &*connection;
    g.answer = argv[3];
    send(g, ipc::BeginAuth{argv[2]});
    g_unix_fd_add(connection->fd(), G_IO_IN, on_readable, &g);
    g_main_loop_run(g.loop);
    g_main_loop_unref(g.loop);
    return g.status;
}
