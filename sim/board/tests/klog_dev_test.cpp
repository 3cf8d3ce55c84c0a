// The kernel log through devio as kmsgpump reads it: what came since the
// last read, a read that blocks until a printk, a signal that ends it, and
// the console level.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "devio.h"
#include "devio_server.h"
#include "kapi.h"
#include "klog_dev.h"

namespace {

using namespace std::chrono_literals;

class KlogDev : public ::testing::Test {
protected:
    // The server must be up and DEVIO_SOCKET set before a test makes a devio call, since the calls
    // find the server through that path.
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/klog-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string sock = dir_ + "/devio.sock";
        ASSERT_EQ(devioServer_start(sock.c_str()), 0);
        setenv("DEVIO_SOCKET", sock.c_str(), 1);
        ASSERT_EQ(klogDev_attach(), 0);
    }
    static void TearDownTestSuite() {
        klogDev_detach();
        devioServer_stop();
        rmdir(dir_.c_str());
    }
    static std::string dir_;
};
std::string KlogDev::dir_;

// Does nothing on purpose: without a handler SIGUSR1 would end the whole test process instead of
// interrupting one call.
void onUsr1(int) {}

// Command 2 is the read. An error and an empty read both come back as an empty string, so tests
// that need errno call devio_klogctl themselves.
std::string readOnce() {
    char buf[4096];
    int n = devio_klogctl(2, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST_F(KlogDev, AReadGetsWhatCameSinceTheLastReadAndBlocksUntilMore) {
    kapi_log_clear();
    printk("<3>first\n");
    printk("<7>second\n");
    EXPECT_EQ(readOnce(), "<3>first\n<7>second\n");

    std::atomic<bool> done{false};
    std::string got;
    std::thread reader([&] {
        got = readOnce();
        done = true;
    });
    // Waits up to 400 x 5 ms = 2 s for the reader to show up as a sleeping task, so the printk
    // below really wakes a blocked read.
    for (int i = 0; i < 400 && kapi_sleeping_tasks() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(done);
    printk("<6>later\n");
    reader.join();
    EXPECT_EQ(got, "<6>later\n");

    // A short buffer takes the rest at the next read.
    printk("<4>0123456789\n");
    char small[5];
    // The line is 14 characters: 5 go out here and the other 9, newline included, wait for the
    // next read.
    ASSERT_EQ(devio_klogctl(2, small, sizeof small), 5);
    EXPECT_EQ(std::string(small, 5), "<4>01");
    EXPECT_EQ(readOnce(), "23456789\n");
}

TEST_F(KlogDev, ASignalEndsABlockingReadWithEintr) {
    struct sigaction sa {};
    // sa_flags stays 0: with SA_RESTART the read could be resumed and never report EINTR.
    sa.sa_handler = onUsr1;
    sigaction(SIGUSR1, &sa, nullptr);
    kapi_log_clear();
    std::atomic<int> rc{-100};
    std::atomic<int> err{0};
    std::thread reader([&] {
        char buf[64];
        rc = devio_klogctl(2, buf, sizeof buf);
        // errno belongs to each thread, so it has to be copied here, before the reader ends.
        err = errno;
    });
    // A signal that lands before the read blocks is spent on the handler, so it is sent again
    // every 25 ms until a result replaces -100.
    for (int i = 0; i < 400 && rc == -100; ++i) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(25ms);
    }
    reader.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINTR);
}

TEST_F(KlogDev, ConsoleLevelOneToEightAndBackOnWithSeven) {
    EXPECT_EQ(devio_klogctl(1, nullptr, 0), 0);
    // Command 8 takes the level in the length argument and needs no buffer.
    EXPECT_EQ(devio_klogctl(8, nullptr, 5), 0);
    EXPECT_EQ(kapi_console_level(), 5);
    for (int bad : {0, 9, 10}) {
        errno = 0;
        EXPECT_EQ(devio_klogctl(8, nullptr, bad), -1) << bad;
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(kapi_console_level(), 5);
    EXPECT_EQ(devio_klogctl(7, nullptr, 0), 0);
    EXPECT_EQ(kapi_console_level(), 7);
    EXPECT_EQ(devio_klogctl(0, nullptr, 0), 0);
    errno = 0;
    EXPECT_EQ(devio_klogctl(42, nullptr, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}
