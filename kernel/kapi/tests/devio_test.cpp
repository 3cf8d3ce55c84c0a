// A driver's calls through the device socket, as a program of the handset
// makes them: user copies reach the caller's memory (a bad pointer gives
// EFAULT), a signal ends a blocking read with EINTR, and the descriptor is
// readable while the device is.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "devio.h"
#include "devio_server.h"
#include "kapi.h"

namespace {

using namespace std::chrono_literals;

class DevioKapi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/devio-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string sock = dir_ + "/devio.sock";
        ASSERT_EQ(devioServer_start(sock.c_str()), 0);
        setenv("DEVIO_SOCKET", sock.c_str(), 1);
        ASSERT_EQ(kapi_module_load("kapitest", ""), 0);
    }
    static void TearDownTestSuite() {
        kapi_module_unload("kapitest");
        devioServer_stop();
        rmdir(dir_.c_str());
    }
    static std::string dir_;
};
std::string DevioKapi::dir_;

void onUsr1(int) {}

TEST_F(DevioKapi, DataWrittenIsReadBackAndReadinessFollowsTheDevice) {
    int fd = devio_open("/dev/misc/kapitest", O_RDWR);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    ASSERT_EQ(devio_write(fd, "hello", 5), 5);
    p.revents = 0;
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    char buf[16] = {};
    ASSERT_EQ(devio_read(fd, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    // Drained: no longer readable once the board has polled the driver again.
    bool quiet = false;
    for (int i = 0; i < 100 && !quiet; ++i) {
        p.revents = 0;
        quiet = poll(&p, 1, 0) == 0;
        if (!quiet)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(quiet);
    EXPECT_EQ(devio_close(fd), 0);
}

TEST_F(DevioKapi, BadUserPointerGivesEfaultAndLosesNothing) {
    int fd = devio_open("/dev/misc/kapitest", O_RDWR);
    ASSERT_GE(fd, 0);
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    errno = 0;
    EXPECT_EQ(devio_write(fd, page, 4), -1);
    EXPECT_EQ(errno, EFAULT);
    ASSERT_EQ(devio_write(fd, "abc", 3), 3);
    errno = 0;
    EXPECT_EQ(devio_read(fd, page, 3), -1);
    EXPECT_EQ(errno, EFAULT);
    munmap(page, 4096);
    devio_close(fd);
}

TEST_F(DevioKapi, SignalInterruptsABlockingReadWithEintr) {
    struct sigaction sa{};
    sa.sa_handler = onUsr1;
    sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART
    int fd = devio_open("/dev/misc/kapitest", O_RDWR);
    ASSERT_GE(fd, 0);
    std::atomic<ssize_t> rc{-100};
    std::atomic<int> err{0};
    std::atomic<bool> started{false};
    std::thread reader([&] {
        started = true;
        char buf[8];
        rc = devio_read(fd, buf, sizeof buf);
        err = errno;
    });
    while (!started)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(rc, -100);  // still blocked
    pthread_kill(reader.native_handle(), SIGUSR1);
    reader.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINTR);
    devio_close(fd);
}

TEST_F(DevioKapi, MissingNodeAndUnknownDescriptorFailAsTheKernelWould) {
    errno = 0;
    EXPECT_EQ(devio_open("/dev/misc/nosuch", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    char c;
    EXPECT_EQ(devio_read(12345, &c, 1), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(DevioNoBoard, OpenFailsWhenNoBoardListens) {
    setenv("DEVIO_SOCKET", "/tmp/no-board-here.sock", 1);
    std::thread t([] {
        errno = 0;
        EXPECT_EQ(devio_open("/proc/velk_cookie", O_WRONLY), -1);
        EXPECT_EQ(errno, ENODEV);
    });
    t.join();
}

}  // namespace
