// VT control against the real kernel console. These need root and a VT
// layer (they are skipped elsewhere); they change only tty12, which no test
// or session puts in front, and restore its mode afterwards.
#include "base/log.hpp"
#include "vt.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t spare_vt = 12;

// F_OK checks only that /dev/tty0 exists, not that it opens.
bool have_console() { return ::geteuid() == 0 && ::access("/dev/tty0", F_OK) == 0; }

// The do-while makes the macro a single statement; because GTEST_SKIP returns from the enclosing
// function, it must appear in the test body itself and not in a helper.
#define REQUIRE_CONSOLE() \
    do {                  \
        if (!have_console()) GTEST_SKIP() << "needs root and /dev/tty0"; \
    } while (0)

// Counts the entries of /proc/self/fd, skipping "." and "..". The descriptor opendir itself holds
// is counted too, but it appears in every call, so before-and-after comparisons still detect a
// leaked descriptor.
int open_fds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// Returns -1 when the device does not open; a failed KDGETMODE also leaves the -1 in place.
int kd_mode(std::uint32_t vt) {
    int fd = ::open(vt_device(vt).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    int mode = -1;
    if (fd >= 0) {
        ::ioctl(fd, KDGETMODE, &mode);
        ::close(fd);
    }
    return mode;
}

// Returns char because vt_mode.mode is a char; -1 means the device did not open or VT_GETMODE
// failed.
char vt_switch_mode(std::uint32_t vt) {
    int fd = ::open(vt_device(vt).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    vt_mode mode{};
    mode.mode = -1;
    if (fd >= 0) {
        ::ioctl(fd, VT_GETMODE, &mode);
        ::close(fd);
    }
    return mode.mode;
}

// Puts a VT into process-controlled switching, which vt_reset_text undoes.
void set_process_mode(std::uint32_t vt) {
    int fd = ::open(vt_device(vt).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // An ASSERT in a void helper returns only from the helper; the caller's following ASSERT on
    // vt_switch_mode then reports the failure.
    ASSERT_GE(fd, 0);
    vt_mode mode{};
    mode.mode = VT_PROCESS;
    ASSERT_EQ(::ioctl(fd, VT_SETMODE, &mode), 0) << errno;
    ::close(fd);
}

// Capabilities are per thread: dropping CAP_SYS_TTY_CONFIG from this
// thread's effective set (it stays permitted) makes the kernel refuse the
// mode requests while the device still opens, as root's file access allows.
class WithoutTtyConfig {
public:
    // Version 3 of the capability header uses two data structs, one for each 32 capabilities; pid
    // 0 selects the calling thread.
    WithoutTtyConfig() {
        header_ = {_LINUX_CAPABILITY_VERSION_3, 0};
        ::syscall(SYS_capget, &header_, data_);
        saved_[0] = data_[0];
        saved_[1] = data_[1];
        // CAP_SYS_TTY_CONFIG is below 32, so its bit lives in the first data struct; it stays
        // permitted, which lets the destructor raise it again.
        data_[0].effective &= ~(1u << CAP_SYS_TTY_CONFIG);
        ok_ = ::syscall(SYS_capset, &header_, data_) == 0;
    }
    // Restores the effective set saved in the constructor, so later steps in this thread regain
    // the capability.
    ~WithoutTtyConfig() { ::syscall(SYS_capset, &header_, saved_); }
    [[nodiscard]] bool ok() const { return ok_; }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct data_[2]{};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

// Fixture for tests that change tty12's modes: SetUp records its KD mode, and TearDown puts back
// that mode and automatic switching whatever the test did.
class SpareVt : public testing::Test {
protected:
    void SetUp() override {
        // A skip leaves saved_mode_ at -1, which tells TearDown there is nothing to restore.
        if (!have_console()) GTEST_SKIP() << "needs root and /dev/tty0";
        saved_mode_ = kd_mode(spare_vt);
        ASSERT_GE(saved_mode_, 0);
        ::setenv("NO_COLOR", "1", 1);
        slog::init();
    }
    void TearDown() override {
        if (saved_mode_ < 0) return;
        int fd = ::open(vt_device(spare_vt).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ::ioctl(fd, KDSETMODE, saved_mode_);
        // A zeroed vt_mode has mode 0, which is VT_AUTO, so this undoes any VT_PROCESS set during
        // the test.
        vt_mode mode{};
        ::ioctl(fd, VT_SETMODE, &mode);
        ::close(fd);
    }
    int saved_mode_ = -1;
};

// Counts occurrences of needle, which may overlap because the search resumes one byte past each
// match; for example, count_lines("a\nb\n", "\n") is 2.
int count_lines(const std::string& s, const std::string& needle) {
    int n = 0;
    for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) ++n;
    return n;
}

}  // namespace

TEST(Vt, DeviceNames) {
    EXPECT_EQ(vt_device(1), "/dev/tty1");
    EXPECT_EQ(vt_device(7), "/dev/tty7");
    EXPECT_EQ(vt_device(63), "/dev/tty63");
}

// The open error text is the path, the system message and the errno in parentheses; the descriptor
// returned by tty_open must be close-on-exec and opened read-write.
TEST(Vt, TtyOpenErrorAndFlags) {
    auto missing = tty_open("/dev/tty200");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text, "open /dev/tty200: No such file or directory (os error 2)");
    if (::access("/dev/tty0", R_OK | W_OK) != 0) GTEST_SKIP() << "needs the console";
    auto fd = tty_open("/dev/tty0");
    ASSERT_TRUE(fd) << fd.error().text;
    EXPECT_TRUE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_ACCMODE, O_RDWR);
}

// vt_active must agree with VT_GETSTATE's v_active, and the descriptor count must be the same
// afterwards, so neither query leaks a descriptor.
TEST(Vt, ActiveAndFreeAsTheKernelSays) {
    REQUIRE_CONSOLE();
    int before = open_fds();
    auto active = vt_active();
    ASSERT_TRUE(active) << active.error().text;
    vt_stat state{};
    int fd = ::open("/dev/tty0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_EQ(::ioctl(fd, VT_GETSTATE, &state), 0);
    ::close(fd);
    EXPECT_EQ(*active, state.v_active);

    auto free_vt = vt_find_free();
    ASSERT_TRUE(free_vt) << free_vt.error().text;
    // VTs 1 to 6 are held open during the query, so they never come back.
    EXPECT_GE(*free_vt, 7);
    EXPECT_LE(*free_vt, MAX_NR_CONSOLES);
    EXPECT_EQ(open_fds(), before);
}

TEST(Vt, TheReservedVtIsNeverTheAnswer) {
    REQUIRE_CONSOLE();
    int before = open_fds();
    auto first = vt_find_free();
    ASSERT_TRUE(first) << first.error().text;
    // Passing the first answer as the reserved VT must yield a different VT, and that VT is higher
    // than the first.
    auto other = vt_find_free(static_cast<std::uint32_t>(*first));
    ASSERT_TRUE(other) << other.error().text;
    EXPECT_GT(*other, *first);
    EXPECT_EQ(open_fds(), before);
}

TEST(Vt, NoFreeVtWhenEveryConsoleIsInUse) {
    REQUIRE_CONSOLE();
    std::vector<int> held;
    // Holding every console device open leaves VT_OPENQRY with no VT to return.
    for (int n = 1; n <= MAX_NR_CONSOLES; ++n) {
        int fd = ::open(vt_device(n).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) held.push_back(fd);
    }
    int before = open_fds();
    auto free_vt = vt_find_free();
    // Measured while the devices are still held, so the comparison covers only vt_find_free's own
    // descriptors.
    int after = open_fds();
    // The devices are closed before the skip check, so the skip path leaks none of them.
    for (int fd : held) ::close(fd);
    if (held.size() < MAX_NR_CONSOLES) GTEST_SKIP() << "not every console device opens here";
    // On an unexpected success, the VT that was returned is printed.
    ASSERT_FALSE(free_vt) << *free_vt;
    EXPECT_EQ(free_vt.error().text, "VT_OPENQRY: no free VT available");
    EXPECT_EQ(after, before);
}

// After the VT is set to graphics and process-controlled switching, vt_reset_text must return it
// to KD_TEXT and VT_AUTO and log nothing when both requests succeed.
TEST_F(SpareVt, GraphicsThenTextReallySet) {
    int before = open_fds();
    ASSERT_TRUE(vt_set_graphics(spare_vt));
    EXPECT_EQ(kd_mode(spare_vt), KD_GRAPHICS);
    set_process_mode(spare_vt);
    ASSERT_EQ(vt_switch_mode(spare_vt), VT_PROCESS);

    testing::internal::CaptureStdout();
    auto reset = vt_reset_text(spare_vt);
    std::string logged = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(reset) << reset.error().text;
    EXPECT_EQ(kd_mode(spare_vt), KD_TEXT);
    EXPECT_EQ(vt_switch_mode(spare_vt), VT_AUTO);
    EXPECT_EQ(logged, "");
    EXPECT_EQ(open_fds(), before);
}

TEST_F(SpareVt, RefusedRequestsWithoutTtyConfig) {
    int before = open_fds();
    std::string logged;
    Status graphics, reset, activate;
    {
        // The scope ends before the assertions, so the capability is restored before TearDown
        // needs it to set the modes back.
        WithoutTtyConfig dropped;
        ASSERT_TRUE(dropped.ok());
        testing::internal::CaptureStdout();
        graphics = vt_set_graphics(spare_vt);
        std::string after_graphics = testing::internal::GetCapturedStdout();
        // A failed vt_set_graphics returns its error to the caller without logging it.
        EXPECT_EQ(after_graphics, "");  // reported, not logged
        testing::internal::CaptureStdout();
        reset = vt_reset_text(spare_vt);
        activate = vt_activate(spare_vt);
        logged = testing::internal::GetCapturedStdout();
    }
    ASSERT_FALSE(graphics);
    EXPECT_EQ(graphics.error().text, "KDSETMODE(KD_GRAPHICS) on tty12: Operation not permitted (os error 1)");
    // Both requests of the reset are refused; it still succeeds, after two WARN lines.
    EXPECT_TRUE(reset);
    // Exactly two lines are logged, one for each refused request, and each is a WARN line.
    EXPECT_EQ(count_lines(logged, "\n"), 2) << logged;
    EXPECT_EQ(count_lines(logged, " WARN"), 2) << logged;
    EXPECT_NE(logged.find("sentrel_daemon::vt: KDSETMODE(KD_TEXT) on tty12: Operation not permitted (os error 1)"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("sentrel_daemon::vt: VT_SETMODE(VT_AUTO) on tty12: Operation not permitted (os error 1)"),
              std::string::npos)
        << logged;
    ASSERT_FALSE(activate);
    EXPECT_EQ(activate.error().text, "VT_ACTIVATE( 12 ): Operation not permitted (os error 1)");
    // The VT is still in text mode, so the refused KDSETMODE left the mode unchanged.
    EXPECT_EQ(kd_mode(spare_vt), KD_TEXT);  // the refused graphics request changed nothing
    EXPECT_EQ(open_fds(), before);
}

// VT 200 has no device, so both calls fail at open with the same message and log nothing.
TEST_F(SpareVt, AbsentDeviceGivesOpenErrorAndNoLog) {
    int before = open_fds();
    testing::internal::CaptureStdout();
    auto reset = vt_reset_text(200);
    auto graphics = vt_set_graphics(200);
    std::string logged = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().text, "open /dev/tty200: No such file or directory (os error 2)");
    ASSERT_FALSE(graphics);
    EXPECT_EQ(graphics.error().text, "open /dev/tty200: No such file or directory (os error 2)");
    EXPECT_EQ(logged, "");
    EXPECT_EQ(open_fds(), before);
}

TEST(Vt, ActivateAndWaitOnTheVtInFront) {
    REQUIRE_CONSOLE();
    auto active = vt_active();
    ASSERT_TRUE(active);
    // Activating the VT already in front switches nothing; the wait returns at once.
    ASSERT_TRUE(vt_activate(*active));
    ASSERT_TRUE(vt_wait_active(*active));
    // VT 0 is refused by the kernel with ENXIO, and both calls put the VT number into their error
    // text.
    auto bad = vt_activate(0);  // VT numbers start at 1
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text, "VT_ACTIVATE( 0 ): No such device or address (os error 6)");
    auto bad_wait = vt_wait_active(0);
    ASSERT_FALSE(bad_wait);
    EXPECT_EQ(bad_wait.error().text, "VT_WAITACTIVE( 0 ): No such device or address (os error 6)");
}
