// Kernel console requests. Each operation owns the descriptors it opens
// (UniqueFd), so every path out of it, early error returns included, closes
// them. The request codes are the kernel's ABI; they are spelled out here
// rather than taken from <linux/vt.h> so the values the daemon depends on
// are visible in one place.
#include "vt.hpp"

#include "base/log.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/ioctl.h>
#include <vector>

namespace {

constexpr unsigned long vt_openqry = 0x5600;
constexpr unsigned long vt_setmode = 0x5602;
constexpr unsigned long vt_getstate = 0x5603;
constexpr unsigned long vt_activate_req = 0x5606;
constexpr unsigned long vt_waitactive = 0x5607;
constexpr unsigned long kd_setmode = 0x4B3A;
constexpr unsigned long kd_text = 0;
constexpr unsigned long kd_graphics = 1;

// The kernel's struct vt_stat.
struct VtStat {
    std::uint16_t v_active;
    std::uint16_t v_signal;
    std::uint16_t v_state;
};
static_assert(sizeof(VtStat) == 6);

// The kernel's struct vt_mode: all zero means VT_AUTO with no signals.
struct VtMode {
    char mode;
    char waitv;
    std::int16_t relsig;
    std::int16_t acqsig;
    std::int16_t frsig;
};
static_assert(sizeof(VtMode) == 8);

constexpr const char* console_device = "/dev/tty0";

// /dev/tty0 is the only device whose open failure is a privilege question
// in practice; the numbered devices fail for other reasons (no such VT).
Result<UniqueFd> console_open() {
    auto fd = tty_open(console_device);
    if (!fd) return std::unexpected(Error(fd.error().text + " (needs root / CAP_SYS_TTY_CONFIG)"));
    return fd;
}

// No request is retried, not even after EINTR: each operation reports its
// first failure and retrying is the caller's business.
int request(int fd, unsigned long code, unsigned long arg) { return ::ioctl(fd, code, arg); }
int request(int fd, unsigned long code, void* arg) { return ::ioctl(fd, code, arg); }

// KDSETMODE on a descriptor of the VT opened for it; `error` is the errno
// of a refusal. A session starting on the VT hangs it up (vhangup) to take
// it from earlier users, and a descriptor opened a moment before that
// answers EIO for good: the mode is set once more on one opened after it.
struct ModeChange {
    UniqueFd tty;
    int error = 0;
};
Result<ModeChange> set_kd_mode(std::uint32_t vt, unsigned long mode) {
    for (int attempt = 0;; ++attempt) {
        auto tty = tty_open(vt_device(vt));
        if (!tty) return std::unexpected(tty.error());
        if (request(tty->get(), kd_setmode, mode) == 0) return ModeChange{std::move(*tty), 0};
        const int err = errno;
        if (err != EIO || attempt == 1) return ModeChange{std::move(*tty), err};
    }
}

}  // namespace

std::string vt_device(std::uint32_t vt) { return fmt::format("/dev/tty{}", vt); }

Result<UniqueFd> tty_open(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return fail_os("open " + path + ": ", errno);
    return UniqueFd(fd);
}

Result<std::uint16_t> vt_active() {
    auto console = console_open();
    if (!console) return std::unexpected(console.error());
    VtStat state{0, 0, 0};
    if (request(console->get(), vt_getstate, &state) < 0) return fail_os("VT_GETSTATE: ", errno);
    return state.v_active;
}

Result<std::int32_t> vt_find_free(std::uint32_t reserved) {
    auto console = console_open();
    if (!console) return std::unexpected(console.error());
    std::int32_t free_vt = 0;
    int rc;
    int err = 0;
    {
        // Holding VTs 1 to 6 open makes the kernel count them as in use, so
        // the answer never lands on a text console a user may be on.
        std::vector<UniqueFd> held;
        held.reserve(7);
        for (std::uint32_t n = 1; n <= 6; ++n) {
            auto fd = tty_open(vt_device(n));
            if (fd) held.push_back(std::move(*fd));
        }
        if (reserved > 6) {
            auto fd = tty_open(vt_device(reserved));
            if (fd) held.push_back(std::move(*fd));
        }
        rc = request(console->get(), vt_openqry, &free_vt);
        if (rc < 0) err = errno;
        // Close in the order they were opened, before /dev/tty0.
        for (auto& fd : held) fd.reset();
    }
    console->reset();
    if (rc < 0) return fail_os("VT_OPENQRY: ", err);
    if (free_vt < 0) return fail("VT_OPENQRY: no free VT available");
    return free_vt;
}

Status vt_reset_text(std::uint32_t vt) {
    auto text = set_kd_mode(vt, kd_text);
    if (!text) return std::unexpected(text.error());
    if (text->error != 0)
        slog::warn(slog::Target::Vt, "KDSETMODE(KD_TEXT) on tty{}: {}", vt, os_error_text(text->error));
    // Switching back to automatic mode matters even when the text mode was
    // refused: a VT left in process-controlled mode blocks every switch.
    VtMode mode{0, 0, 0, 0, 0};
    if (request(text->tty.get(), vt_setmode, &mode) < 0)
        slog::warn(slog::Target::Vt, "VT_SETMODE(VT_AUTO) on tty{}: {}", vt, os_error_text(errno));
    return {};
}

Status vt_set_graphics(std::uint32_t vt) {
    auto graphics = set_kd_mode(vt, kd_graphics);
    if (!graphics) return std::unexpected(graphics.error());
    if (graphics->error != 0) return fail_os(fmt::format("KDSETMODE(KD_GRAPHICS) on tty{}: ", vt), graphics->error);
    return {};
}

Status vt_activate(std::uint32_t vt) {
    auto console = console_open();
    if (!console) return std::unexpected(console.error());
    if (request(console->get(), vt_activate_req, static_cast<unsigned long>(vt)) < 0) {
        const int err = errno;
        return fail_os(fmt::format("VT_ACTIVATE( {} ): ", vt), err);
    }
    return {};
}

Status vt_wait_active(std::uint32_t vt) {
    auto console = console_open();
    if (!console) return std::unexpected(console.error());
    if (request(console->get(), vt_waitactive, static_cast<unsigned long>(vt)) < 0) {
        const int err = errno;
        return fail_os(fmt::format("VT_WAITACTIVE( {} ): ", vt), err);
    }
    return {};
}
