#include "base/socket_registry.hpp"

#include <atomic>
#include <cstdint>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace socket_registry {
namespace {

// Descriptors at or above the limit are not tracked; the kernel never hands
// out one above the soft RLIMIT_NOFILE, which start-up raises to the hard one.
constexpr std::uint64_t max_tracked = 1u << 24;

std::atomic<std::uint64_t>* words = nullptr;
std::uint64_t word_count = 0;
std::mutex gate;

}  // namespace

std::unique_lock<std::mutex> hold() { return std::unique_lock(gate); }

void init() {
    if (words) return;
    rlimit lim{};
    std::uint64_t fds = 1024;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) fds = lim.rlim_cur;
    if (fds > max_tracked) fds = max_tracked;
    word_count = (fds + 63) / 64;
    // Anonymous pages are only backed once touched: the bitmap costs memory
    // in proportion to the descriptors really in use.
    void* p = mmap(nullptr, word_count * sizeof(std::uint64_t), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        word_count = 0;
        return;
    }
    words = static_cast<std::atomic<std::uint64_t>*>(p);
}

void add(int fd) {
    if (fd < 0 || static_cast<std::uint64_t>(fd) / 64 >= word_count) return;
    words[fd / 64].fetch_or(std::uint64_t{1} << (fd % 64), std::memory_order_relaxed);
}

void remove(int fd) {
    if (fd < 0 || static_cast<std::uint64_t>(fd) / 64 >= word_count) return;
    words[fd / 64].fetch_and(~(std::uint64_t{1} << (fd % 64)), std::memory_order_relaxed);
}

int socket(int domain, int type, int protocol) {
    auto held = hold();
    const int fd = ::socket(domain, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd >= 0) add(fd);
    return fd;
}

pid_t fork() {
    auto held = hold();
    return ::fork();
}

int accept(int listener) {
    auto held = hold();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) add(fd);
    return fd;
}

void Fd::reset() {
    if (fd_ < 0) return;
    const int fd = release();
    close_registered(fd, [fd] { ::close(fd); });
}

void close_all_in_child() {
    for (std::uint64_t w = 0; w < word_count; ++w) {
        std::uint64_t bits = words[w].load(std::memory_order_relaxed);
        while (bits) {
            const int bit = __builtin_ctzll(bits);
            bits &= bits - 1;
            ::close(static_cast<int>(w * 64 + bit));
        }
    }
}

}  // namespace socket_registry
