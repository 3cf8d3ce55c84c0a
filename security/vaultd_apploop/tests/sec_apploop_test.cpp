/*
 * Exercises the loop through its public functions and judges it by return codes, table counts and
 * captured log text. The fixture gives each test its own command socket path, and its set-up
 * registers that socket, so a test starts with one socket entry already taken. Table tests never
 * run the loop. The others run appLoop() on a second thread, joined before the fixture is torn
 * down, or on the test's own thread with the exit requested beforehand so that the call returns.
 * Callbacks report through namespace-level atomics, which outlive a single test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sec_apploop.h"
#include "sec_log.h"
#include "sec_log_capture.h"

namespace {

void noopTimer(void*, int) {}
int noopSock(int, void*) { return 0; }

class AppLoop : public ::testing::Test {
protected:
    // The path is set before secLoop_init(), which creates the command socket there. Exit mode and
    // password belong to the process, not the fixture, so both are reset or a previous test's
    // values would carry over.
    void SetUp() override {
        char tmpl[] = "/tmp/apploopXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        secLog_setTestSink(secLogCaptureSink);
        secSetSyslog(1);
        secSetVerbose(1);
        secLogCaptureClear();
        secLoop_setCmdPath((dir_ + "/cmd").c_str());
        secLoop_setExitMode(LOOP_EXIT_NONE);
        secLoop_setCmdPasswd(nullptr);
        ASSERT_EQ(secLoop_init(), 0);
    }
    // Clean-up runs first because it unlinks the command socket inside dir_, and the capture sink
    // stays in place until the end so that clean-up messages still reach it.
    void TearDown() override {
        secLoop_cleanup(0);
        for (int fd : fds_)
            close(fd);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
        secLog_setTestSink(nullptr);
        secSetSyslog(0);
    }
    // Descriptors stay open until TearDown, so each call yields a new number and therefore a new
    // table entry. Numbers must stay below kLoopMaxFds (40): the largest user opens 3 + 29 = 32 of
    // them.
    int newFd() {
        const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        fds_.push_back(fd);
        return fd;
    }
    // One sendto() is one datagram, so the loop sees exactly len bytes as a single message.
    void sendCmd(const void* msg, size_t len) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", secLoop_getCmdPath());
        ASSERT_EQ(sendto(fd, msg, len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
                  static_cast<ssize_t>(len));
        close(fd);
    }
    std::string dir_;
    std::vector<int> fds_;
};

TEST_F(AppLoop, SocketTableHoldsThirtyAndRefusesTheThirtyFirst) {
    // The command socket holds the first entry.
    for (int i = 1; i < kLoopMaxSockets; ++i)
        ASSERT_EQ(addSock(newFd(), noopSock, nullptr, nullptr, nullptr, "t"), 0) << i;
    EXPECT_EQ(secLoop_numSocks(), kLoopMaxSockets);
    EXPECT_EQ(addSock(newFd(), noopSock, nullptr, nullptr, nullptr, "t"), 1);
    EXPECT_TRUE(secLogCaptured("SockTbl full"));
}

// Three entries are freed before 29 are added, which with the command socket makes thirty; one
// lost entry would make the last add fail.
TEST_F(AppLoop, EntriesFreedByDelSockCanAllBeTakenAgain) {
    // After sockets leave the table, every free entry is found again, up to the full thirty.
    std::vector<int> fds;
    for (int i = 0; i < 3; ++i) {
        fds.push_back(newFd());
        ASSERT_EQ(addSock(fds.back(), noopSock, nullptr, nullptr, nullptr, "t"), 0);
    }
    for (int fd : fds)
        ASSERT_EQ(delSock(fd, 0, 0), 0);
    for (int i = 1; i < kLoopMaxSockets; ++i)
        ASSERT_EQ(addSock(newFd(), noopSock, nullptr, nullptr, nullptr, "t"), 0) << i;
    EXPECT_EQ(secLoop_numSocks(), kLoopMaxSockets);
}

TEST_F(AppLoop, AddSockRefusesBadDescriptorsAndMissingCallbacks) {
    // Valid numbers are 0 to 39, so 40 is refused for its value alone.
    EXPECT_EQ(addSock(40, noopSock, nullptr, nullptr, nullptr, "t"), 1);
    EXPECT_TRUE(secLogCaptured("invalid sock"));
    EXPECT_EQ(addSock(newFd(), nullptr, nullptr, nullptr, nullptr, "t"), 1);
    EXPECT_TRUE(secLogCaptured("no cb func(s)"));
}

// The second call supplies only a write callback for the same descriptor, and the count still
// grows by one, not two.
TEST_F(AppLoop, AddSockTwiceUpdatesTheEntry) {
    const int fd = newFd();
    const int before = secLoop_numSocks();
    ASSERT_EQ(addSock(fd, noopSock, nullptr, nullptr, nullptr, "a"), 0);
    ASSERT_EQ(addSock(fd, nullptr, nullptr, noopSock, nullptr, "b"), 0);
    EXPECT_EQ(secLoop_numSocks(), before + 1);
}

TEST_F(AppLoop, TimerPeriodsAreClampedAndBadTimersRefused) {
    // 5 ms is raised to 20, 1 s and 500 ms add up to 1500, and 4000 s is cut to the one-hour limit
    // of 3600000.
    struct Case {
        int s, ms, period;
    } cases[] = {{0, 5, 20}, {0, 20, 20}, {1, 500, 1500}, {4000, 0, 3600000}};
    for (const Case& c : cases) {
        const int id = addTimer(c.s, c.ms, noopTimer, nullptr, "t");
        ASSERT_GE(id, 0);
        EXPECT_EQ(secLoop_timerPeriodMs(id), c.period) << c.s << "s " << c.ms << "ms";
        EXPECT_EQ(delTimer(id), 0);
    }
    EXPECT_EQ(addTimer(1, 0, nullptr, nullptr, "t"), -1);
    // A total of zero is refused, not raised to the minimum. Failure is -1 because 0 is a valid
    // timer id.
    EXPECT_EQ(addTimer(0, 0, noopTimer, nullptr, "t"), -1);
    EXPECT_EQ(addTimer(-1, 0, noopTimer, nullptr, "t"), -1);
    EXPECT_TRUE(secLogCaptured("invalid arg(s)"));
}

TEST_F(AppLoop, TimerTableHoldsSixteenAndRefusesTheSeventeenth) {
    for (int i = 0; i < kLoopMaxTimers; ++i)
        ASSERT_GE(addTimer(10, 0, noopTimer, nullptr, "t"), 0);
    EXPECT_EQ(addTimer(10, 0, noopTimer, nullptr, "t"), -1);
    EXPECT_TRUE(secLogCaptured("TimerTbl full"));
    // Ids run from 0 to 15, so 16 is the first outside the table.
    EXPECT_EQ(delTimer(16), 1);
    EXPECT_TRUE(secLogCaptured("invalid tmr id"));
}

TEST_F(AppLoop, DelTimerOfAnInactiveIdWarns) {
    const int id = addTimer(10, 0, noopTimer, nullptr, "t");
    ASSERT_EQ(delTimer(id), 0);
    EXPECT_EQ(delTimer(id), 1);
    EXPECT_TRUE(secLogCaptured("no active timers"));
    // An empty table logs a different message, so one timer is kept active while another id is
    // deleted.
    const int keep = addTimer(10, 0, noopTimer, nullptr, "t");
    EXPECT_EQ(delTimer(keep == 0 ? 1 : 0), 1);
    EXPECT_TRUE(secLogCaptured("ignored tmr (inactive)"));
}

TEST_F(AppLoop, DelayedCloseIsClampedToTenSeconds) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(addSock(fd, noopSock, nullptr, nullptr, nullptr, "d"), 0);
    ASSERT_EQ(delSock(fd, 1, 20000), 0);
    int found = -1;
    // delSock() doesn't return the id of the timer behind the delayed close, so it is found by its
    // period: 20000 ms cut to 10000.
    for (int id = 0; id < kLoopMaxTimers; ++id)
        if (secLoop_timerPeriodMs(id) == kLoopMaxCloseDelayMs)
            found = id;
    EXPECT_GE(found, 0);
}

std::atomic<int> gFired{0};
std::atomic<int64_t> gFiredAt{0};
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
// Requesting the exit from the callback ends the loop after this pass, which is why the test can
// expect exactly one firing.
void firedTimer(void*, int) {
    gFiredAt = nowMs();
    ++gFired;
    secLoop_requestExit();
}

TEST_F(AppLoop, AFiveMillisecondTimerFiresAfterTwentyAndTheLoopEndsOnExit) {
    gFired = 0;
    // Read before the timer is added, so the measured span includes the whole wait. Only the lower
    // bound is checked, as a busy machine may fire it late.
    const int64_t start = nowMs();
    ASSERT_GE(addTimer(0, 5, firedTimer, nullptr, "short"), 0);
    int rc = -1;
    std::thread loop([&] { rc = appLoop(); });
    loop.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(gFired.load(), 1);
    EXPECT_GE(gFiredAt.load() - start, kLoopMinTimerMs);
}

std::atomic<int> gCmdLen{0};
int recordCmd(const unsigned char*, size_t len, void*) {
    gCmdLen = static_cast<int>(len);
    return 0;
}

TEST_F(AppLoop, CommandsNeedTheirPasswordAndAValidId) {
    ASSERT_EQ(addSecCmd(4, "list_status", recordCmd, nullptr), 0);
    const char pw[] = "Abcdefgh123456";
    std::thread loop([] { appLoop(); });
    // Log lines come from the loop thread, so this polls for up to a second (200 times 5 ms).
    // Captured text accumulates, so each awaited message must be one not logged earlier in the
    // test.
    auto waitFor = [](const char* text) {
        for (int i = 0; i < 200 && !secLogCaptured(text); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return secLogCaptured(text);
    };
    unsigned char msg[100] = {};
    msg[0] = 4;
    // Byte 0 is the id and the password's 14 characters fill bytes 1 to 14; sizeof also copies the
    // terminating zero into byte 15.
    memcpy(msg + 1, pw, sizeof pw);
    // No password set: refused.
    sendCmd(msg, sizeof msg);
    // The refusal must be seen before the password is set, or the loop could read this message
    // afterwards and accept it.
    EXPECT_TRUE(waitFor("no cmd passwd set"));
    ASSERT_EQ(secLoop_setCmdPasswd(pw), 0);
    sendCmd(msg, sizeof msg);
    for (int i = 0; i < 200 && gCmdLen.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The handler receives the length of the whole message, not just of the part after the 36-byte
    // header.
    EXPECT_EQ(gCmdLen.load(), 100);
    // Turns the password's fifth character from 'e' into 'd', leaving length and printability
    // intact. It stays altered, so the unknown id 9 below is reported despite the wrong password.
    msg[5] ^= 1;
    sendCmd(msg, sizeof msg);
    EXPECT_TRUE(waitFor("wrong passwd in cmd"));
    sendCmd(msg, 20);
    EXPECT_TRUE(waitFor("bad sized cmd msg"));
    msg[0] = 9;
    sendCmd(msg, sizeof msg);
    EXPECT_TRUE(waitFor("invalid cmd, cmd id 9"));
    const unsigned char wake = 0;
    sendCmd(&wake, 1);
    secLoop_requestExit();
    loop.join();
    EXPECT_FALSE(secLogCaptured(pw));
}

TEST_F(AppLoop, PasswordsMustBeFourteenPrintableCharacters) {
    EXPECT_EQ(secLoop_setCmdPasswd("short"), 1);
    EXPECT_EQ(secLoop_setCmdPasswd("Abcdefgh1234567"), 1);
    // Fourteen characters long, so only the newline rules it out; the space in the next case
    // counts as printable.
    EXPECT_EQ(secLoop_setCmdPasswd("Abcdefgh\n23456"), 1);
    EXPECT_EQ(secLoop_setCmdPasswd("Abcdefgh 23456"), 0);
    const std::string path = dir_ + "/pw";
    FILE* f = fopen(path.c_str(), "w");
    // The trailing newline isn't part of the password: 15 bytes are written and 14 must be
    // accepted.
    fputs("Abcdefgh123456\n", f);
    fclose(f);
    chmod(path.c_str(), 0644);
    EXPECT_EQ(secLoop_loadCmdPasswd(path.c_str()), 1);  // readable by others
    chmod(path.c_str(), 0600);
    // The file belongs to the user running the tests and must be owned by root, so this
    // expectation needs a root run.
    EXPECT_EQ(secLoop_loadCmdPasswd(path.c_str()), 0);
    const std::string link = dir_ + "/pwlink";
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
    EXPECT_EQ(secLoop_loadCmdPasswd(link.c_str()), 1);
}

std::atomic<int> gWrites{0};
int countWrite(int, void*) {
    ++gWrites;
    return 0;
}

// The socket is writable at once and a write is requested, so a count of zero shows that hard mode
// never selected it.
TEST_F(AppLoop, HardExitSelectsNothingAndEndsWithZero) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    gWrites = 0;
    ASSERT_EQ(addSock(sv[0], nullptr, nullptr, countWrite, nullptr, "w"), 0);
    ASSERT_EQ(reqSockWr(sv[0]), 0);
    secLoop_setExitMode(LOOP_EXIT_HARD);
    secLoop_requestExit();
    EXPECT_EQ(appLoop(), 0);
    EXPECT_EQ(gWrites.load(), 0);
    EXPECT_TRUE(secLogCaptured("AppLoopExit set (HARD)"));
    EXPECT_TRUE(secLogCaptured("no fd's to monitor, will terminate..."));
}

TEST_F(AppLoop, SoftExitStillServesScheduledWrites) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    gWrites = 0;
    ASSERT_EQ(addSock(sv[0], nullptr, nullptr, countWrite, nullptr, "w"), 0);
    ASSERT_EQ(reqSockWr(sv[0]), 0);
    secLoop_setExitMode(LOOP_EXIT_SOFT);
    secLoop_requestExit();
    EXPECT_EQ(appLoop(), 0);
    // One request gives one callback; countWrite() asks for no further write, so the soft exit can
    // then finish.
    EXPECT_EQ(gWrites.load(), 1);
}

TEST_F(AppLoop, CleanupUnlinksTheCommandSocket) {
    ASSERT_EQ(access(secLoop_getCmdPath(), F_OK), 0);
    struct stat sb {};
    ASSERT_EQ(stat(secLoop_getCmdPath(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // TearDown cleans up again, so secLoop_cleanup() has to tolerate a second call with the socket
    // already gone.
    secLoop_cleanup(0);
    EXPECT_NE(access(secLoop_getCmdPath(), F_OK), 0);
    EXPECT_EQ(secLoop_numSocks(), 0);
}

}  // namespace
