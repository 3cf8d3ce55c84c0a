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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>

#include "devio.h"
#include "devio_server.h"
#include "devio_wire.h"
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
        // Reachable by the child that calls as another user.
        chmod(dir_.c_str(), 0755);
        chmod(sock.c_str(), 0777);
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
    // Still there for a good buffer, and drained for the tests after this one.
    char back[8] = {};
    EXPECT_EQ(devio_read(fd, back, sizeof back), 3);
    EXPECT_STREQ(back, "abc");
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
    std::thread reader([&] {
        char buf[8];
        rc = devio_read(fd, buf, sizeof buf);
        err = errno;
    });
    // Blocked: the driver's read sleeps (a bounded real wait for it to get there).
    for (int i = 0; i < 400 && kapi_sleeping_tasks() == 0; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(kapi_sleeping_tasks(), 1u);
    EXPECT_EQ(rc, -100);
    // The reader may not wait for the answer yet when the driver already
    // sleeps: a signal before then does not end the call, so signal until it ends.
    for (int i = 0; i < 400 && rc == -100; ++i) {
        pthread_kill(reader.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(25ms);
    }
    reader.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EINTR);
    devio_close(fd);
}

// The board's side alone, as platform/devio speaks it: requests written
// back to back, replies read with their passed descriptor.
struct RawDevio {
    int fd = -1;
    explicit RawDevio(const std::string& path) {
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
            close(fd);
            fd = -1;
        }
    }
    ~RawDevio() {
        if (fd >= 0)
            close(fd);
    }
    bool send(const DevioRequest* reqs, size_t n) {
        size_t len = n * sizeof *reqs;
        return ::send(fd, reqs, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
    }
    // The next reply, or false when none comes within a generous bound.
    bool reply(DevioReply& rep) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1)
            return false;
        char ctrl[CMSG_SPACE(sizeof(int))];
        iovec iov{&rep, sizeof rep};
        msghdr mh{};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        if (recvmsg(fd, &mh, MSG_WAITALL | MSG_CMSG_CLOEXEC) != static_cast<ssize_t>(sizeof rep))
            return false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c), sizeof passed);
            close(passed);
        }
        return true;
    }
};

TEST_F(DevioKapi, AnInterruptSentRightBehindItsCallEndsTheCallWithEintr) {
    // The interrupt can reach the board before the call has started to run:
    // the driver must still see the signal when it sleeps.
    for (int round = 0; round < 20; ++round) {
        RawDevio raw(dir_ + "/devio.sock");
        ASSERT_GE(raw.fd, 0);
        DevioRequest open{};
        open.op = DEVIO_OPEN;
        open.a = O_RDWR;
        std::snprintf(open.path, sizeof open.path, "/dev/misc/kapitest");
        ASSERT_TRUE(raw.send(&open, 1));
        DevioReply rep{};
        ASSERT_TRUE(raw.reply(rep));
        ASSERT_EQ(rep.result, 0);
        char buf[8];
        DevioRequest both[2]{};
        both[0].op = DEVIO_READ;
        both[0].file = rep.file;
        both[0].a = reinterpret_cast<uintptr_t>(buf);
        both[0].b = sizeof buf;
        both[1].op = DEVIO_INTERRUPT;
        ASSERT_TRUE(raw.send(both, 2));
        ASSERT_TRUE(raw.reply(rep)) << "round " << round << ": the blocking read ignored its interrupt";
        EXPECT_EQ(rep.result, -1);
        EXPECT_EQ(rep.err, EINTR);
    }
}

// Runs devio_child with one argument; returns its exit code. Exec'd at once:
// this process has the board's threads, so a forked copy of it must not run on.
// Runs devio_child; its exit status, -1 when it did not exit normally, -2
// (after killing it) when it has not ended within 30 s.
int child(const char* what) {
    pid_t pid = fork();
    if (pid == 0) {
        execl(DEVIO_CHILD_PATH, "devio_child", what, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return -1;
    int st = 0;
    for (int i = 0; i < 3000; ++i) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (r < 0)
            return -1;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
    return -2;
}

TEST_F(DevioKapi, AFileOpenedByAThreadThatEndedStaysOpenForTheProcess) {
    EXPECT_EQ(child("thread-open"), 0);
}

TEST_F(DevioKapi, AForkedChildCallsWithItsOwnMemory) {
    // 0: the child wrote and read its own buffer; the parent's connection
    // and memory were left alone.
    EXPECT_EQ(child("fork"), 0);
}

TEST_F(DevioKapi, ACallRunsWithTheUserIdTheCallerConnectedWith) {
    ASSERT_EQ(geteuid(), 0u) << "the child changes its user id";
    EXPECT_EQ(child("uid"), 0);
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

TEST_F(DevioKapi, PreadAndPwriteGiveTheDriverTheirPositionAndLeaveTheFilesAlone) {
    int fd = devio_open("/dev/misc/kapitest_pos", O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(devio_lseek(fd, 5, SEEK_SET), 5);
    EXPECT_EQ(devio_pwrite(fd, "x", 1, 0x2000010), 1);
    char buf[64] = {};
    ASSERT_GT(devio_pread(fd, buf, sizeof buf - 1, 0x4000001), 0);
    EXPECT_STREQ(buf, "67108865 5 33554448");
    errno = 0;
    EXPECT_EQ(devio_pread(fd, buf, 1, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    devio_close(fd);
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
