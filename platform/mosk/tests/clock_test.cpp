// Clocks: the system clock is monotonic seconds; the handset's date and time
// is 0 until set, is shared by every program of the handset, and never moves
// the host's clock.
#include "mosk_clock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Checks that the handset's time lives in a record file apart from the host's clock. The fixture
// points the library at a file in /tmp named by the process id and removes any leftover, so each
// of its tests begins with no time set; passing nullptr at the end drops that path again. The
// tests then set and read the time, or write the file directly, and look at what the library
// reports. Readings are compared with ranges, since the clock runs on between setting and reading.
struct HandsetClock : ::testing::Test {
    void SetUp() override {
        path = "/tmp/clock_test_" + std::to_string(getpid());
        unlink(path.c_str());
        lib_setClockFile(path.c_str());
    }
    void TearDown() override {
        unlink(path.c_str());
        lib_setClockFile(nullptr);
    }
    std::string path;
};

constexpr time_t kY2010 = 1262304000;  // 2010-01-01 00:00:00 UTC
// Later, and still within the target's 32-bit time_t.
constexpr time_t kY2030 = 1893456000;  // 2030-01-01 00:00:00 UTC

TEST(SystemClock, CountsMonotonicSeconds) {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint32_t a = lib_getSystemClock();
    const uint32_t b = lib_getSystemClock();
    EXPECT_LE(a, b);
    // The raw clock is read first, so the library's value can't be lower, and it is one higher
    // when a second ticks over in between: 41.9 s, then 42.0 s, gives 42 against 41.
    EXPECT_LE(static_cast<int64_t>(a) - ts.tv_sec, 1);
    EXPECT_GE(static_cast<int64_t>(a), ts.tv_sec);
}

TEST_F(HandsetClock, IsZeroUntilSet) {
    // Starting from 1 and 1 shows that the call itself writes the zeros.
    struct timeval tv {1, 1};
    EXPECT_EQ(lib_getCurrTimeAndDate(&tv), 0);
    EXPECT_EQ(tv.tv_sec, 0);
    EXPECT_EQ(tv.tv_usec, 0);
    EXPECT_EQ(lib_getCurrTimeAndDate(nullptr), 0);
}

TEST_F(HandsetClock, ATimeSetByOneProgramIsReadByAnother) {
    const time_t hostBefore = time(nullptr);
    // The child inherits the path chosen in SetUp but shares no memory with the parent, so the
    // time can come back through the file alone. It leaves with _exit so that it doesn't run the
    // test program's own exit work.
    const pid_t pid = fork();
    if (pid == 0)
        _exit(lib_setCurrentTime(kY2010) == 0 ? 0 : 1);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

    struct timeval tv {};
    const time_t t = lib_getCurrTimeAndDate(&tv);
    EXPECT_GE(t, kY2010);
    EXPECT_LT(t, kY2010 + 3600);
    EXPECT_EQ(tv.tv_sec, t);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    EXPECT_GE(time(nullptr), hostBefore) << "the host's clock is left alone";
    // Had the host's clock been set to 2010, it would still be within that hour.
    EXPECT_GT(time(nullptr), kY2010 + 3600);
}

TEST_F(HandsetClock, SettingAgainReplacesTheTime) {
    ASSERT_EQ(lib_setCurrentTime(kY2010), 0);
    ASSERT_EQ(lib_setCurrentTime(kY2030), 0);
    EXPECT_GE(lib_getCurrTimeAndDate(nullptr), kY2030);
    EXPECT_LT(lib_getCurrTimeAndDate(nullptr), kY2030 + 3600);
}

TEST_F(HandsetClock, ABadTimeIsRefusedAndChangesNothing) {
    ASSERT_EQ(lib_setCurrentTime(kY2010), 0);
    errno = 0;
    EXPECT_EQ(lib_setCurrentTime(-5), -1);
    EXPECT_EQ(errno, EINVAL);
    // 0 is refused as well, being the value that reads as not set.
    EXPECT_EQ(lib_setCurrentTime(0), -1);
    EXPECT_LT(lib_getCurrTimeAndDate(nullptr), kY2010 + 3600);
}

TEST_F(HandsetClock, ADamagedRecordReadsAsNotSet) {
    // These are 0, 5 and 16 bytes long; O_TRUNC makes the file hold exactly one of them.
    const char* contents[] = {"", "short", "0123456789abcdef"};
    for (const char* c : contents) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, c, strlen(c)), static_cast<ssize_t>(strlen(c)));
        close(fd);
        EXPECT_EQ(lib_getCurrTimeAndDate(nullptr), 0) << '"' << c << '"';
    }
}

TEST_F(HandsetClock, ALinkAtTheRecordIsNotFollowed) {
    const std::string real = path + ".real";
    // The target holds a valid time, so reading 0 through the link can't be put down to a missing
    // or bad record.
    lib_setClockFile(real.c_str());
    ASSERT_EQ(lib_setCurrentTime(kY2010), 0);
    ASSERT_EQ(symlink(real.c_str(), path.c_str()), 0);
    lib_setClockFile(path.c_str());
    EXPECT_EQ(lib_getCurrTimeAndDate(nullptr), 0);
    ASSERT_EQ(lib_setCurrentTime(kY2010), 0) << "setting replaces the link itself";
    EXPECT_GE(lib_getCurrTimeAndDate(nullptr), kY2010);
    // TearDown removes just the path itself, not this second file.
    unlink(real.c_str());
}

}  // namespace

namespace {

// A user's date and time sets the handset's clock, a bad one is refused, and
// the host's clock does not move either way.
TEST_F(HandsetClock, AUserTimeSetsOnlyTheHandsetClock) {
    const time_t hostBefore = time(nullptr);
    ASSERT_EQ(lib_userSetTimeAndDate(kY2030), 0);
    EXPECT_GE(lib_getCurrTimeAndDate(nullptr), kY2030);
    EXPECT_LT(lib_getCurrTimeAndDate(nullptr), kY2030 + 60);
    EXPECT_EQ(lib_userSetTimeAndDate(-5), -1);
    EXPECT_GE(lib_getCurrTimeAndDate(nullptr), kY2030);
    const time_t hostAfter = time(nullptr);
    EXPECT_GE(hostAfter, hostBefore);
    EXPECT_LT(hostAfter - hostBefore, 60);
}

}  // namespace
