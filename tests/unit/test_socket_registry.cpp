// What a forked keeper inherits: every daemon socket open at the fork is
// closed by close_all_in_child, and nothing else is, however the socket was
// made and however it ends.

#include "base/socket_registry.hpp"
#include "base/unix_socket.hpp"
#include "unix_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;

// Forks as a keeper does; the child closes the registry's descriptors and
// exits with the result of `check`, run in the child.
int in_keeper(const std::function<int()>& check) {
    const pid_t pid = socket_registry::fork();
    if (pid == 0) {
        socket_registry::close_all_in_child();
        ::_exit(check());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

bool open_fd(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

// 0 when `fd` is closed in the keeper, 1 when it is open.
int keeper_sees(int fd) {
    return in_keeper([fd] { return open_fd(fd) ? 1 : 0; });
}

class SocketRegistry : public ::testing::Test {
protected:
    void SetUp() override { socket_registry::init(); }
    TempDir dir;
    asio::io_context io;
};

TEST_F(SocketRegistry, EveryWayASocketComesInIsClosedInTheKeeperUntilItEnds) {
    auto listener = bind_listener(dir.file("ctrl.sock"));
    ASSERT_TRUE(listener) << listener.error().text;
    const int client = connect_to(listener->path);
    ASSERT_GE(client, 0);
    const int accepted = socket_registry::accept(listener->fd.get());
    ASSERT_GE(accepted, 0);

    socket_registry::Owned<Socket> connection(io);
    connection.adopt(accepted);
    socket_registry::Owned<Acceptor> acceptor(io);
    const int listening = listener->fd.get();
    acceptor.adopt(listener->fd.release());

    EXPECT_EQ(keeper_sees(listening), 0);
    EXPECT_EQ(keeper_sees(accepted), 0);
    EXPECT_EQ(keeper_sees(client), 1) << "a descriptor the daemon never registered was closed";

    // Once closed, the numbers are someone else's: the keeper leaves them be.
    connection.close();
    acceptor.close();
    EXPECT_FALSE(open_fd(accepted));
    EXPECT_FALSE(open_fd(listening));
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    EXPECT_EQ(keeper_sees(pipe_fds[0]), 1);
    EXPECT_EQ(keeper_sees(pipe_fds[1]), 1);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ::close(client);
}

TEST_F(SocketRegistry, ARegisteredDescriptorMovesWithItsOwnerAndEndsWithIt) {
    auto listener = bind_listener(dir.file("ready.sock"));
    ASSERT_TRUE(listener) << listener.error().text;
    const int fd = listener->fd.get();
    UnixListener moved = std::move(*listener);
    EXPECT_EQ(moved.fd.get(), fd);
    EXPECT_EQ(keeper_sees(fd), 0);
    moved.fd.reset();
    EXPECT_FALSE(open_fd(fd));
    const int reused = ::dup(STDERR_FILENO);  // the lowest free number: fd
    EXPECT_EQ(keeper_sees(reused), 1);
    ::close(reused);
}

// Connections accepted and closed on one thread while keepers are forked on
// another: no keeper may hold a connection, whatever the interleaving.
TEST_F(SocketRegistry, NoKeeperInheritsAConnectionAcceptedOrClosedDuringItsFork) {
    auto listener = bind_listener(dir.file("busy.sock"));
    ASSERT_TRUE(listener) << listener.error().text;
    const std::string path = listener->path;
    std::atomic<bool> stop{false};
    std::atomic<int> churned{0};
    std::thread churn([&] {
        while (!stop) {
            const int client = connect_to(path);
            if (client < 0) continue;
            socket_registry::Fd connection(socket_registry::accept(listener->fd.get()));
            connection.reset();
            ::close(client);
            ++churned;
        }
    });

    // A descriptor whose own address is the listener's path is the listener
    // or one of its connections; the test's client ends have no address.
    const auto daemon_sockets_left = [&path] {
        int left = 0;
        for (int fd = 3; fd < 1024; ++fd) {
            sockaddr_un addr{};
            socklen_t len = sizeof addr;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 && addr.sun_family == AF_UNIX &&
                path == addr.sun_path)
                ++left;
        }
        return left;
    };
    int leaking_forks = 0;
    for (int i = 0; i < 300; ++i) leaking_forks += in_keeper(daemon_sockets_left) != 0;
    stop = true;
    churn.join();
    EXPECT_GT(churned.load(), 0);
    EXPECT_EQ(leaking_forks, 0);
}

}  // namespace
