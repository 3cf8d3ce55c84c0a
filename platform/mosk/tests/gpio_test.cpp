// GPIO status words, shared by the processes of one handset through a file
// in a private /var/tmp.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "mosk_gpio.h"
#include "mosk_testns.h"

namespace {

class GpioStat : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gFolders = moskTest_privateVolatileFolders(); }
    void SetUp() override {
        ASSERT_TRUE(gFolders) << "no private /var/tmp";
        unlink(GPIO_STAT_PATH);
    }
    static bool gFolders;
};

bool GpioStat::gFolders = false;

// Runs fn in a child process; its exit status.
template <typename Fn>
int inChild(Fn fn) {
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}

TEST_F(GpioStat, BeforeAnyReportTheWordsReadAsNothingPluggedIn) {
    EXPECT_EQ(getGPIOStat(GPIO_STAT_AC), 0);
    EXPECT_EQ(getGPIOStat(GPIO_STAT_USB), 2);
    EXPECT_EQ(getGPIOStat(GPIO_STAT_DOCKING), 1);
    EXPECT_EQ(getGPIOStat(GPIO_STAT_HEADSET), 0);
    EXPECT_EQ(getGPIOStat(GPIO_STAT_WORDS - 1), 0);
}

TEST_F(GpioStat, AWordSetInOneProcessIsSeenByAnother) {
    EXPECT_EQ(getGPIOStat(GPIO_STAT_USB), 2);  // this process has the words mapped
    EXPECT_EQ(inChild([] { return setGPIOStat(GPIO_STAT_USB, 3) == 0 && setGPIOStat(GPIO_STAT_DOCKING, 0) == 0 ? 0 : 1; }), 0);
    EXPECT_EQ(getGPIOStat(GPIO_STAT_USB), 3);
    EXPECT_EQ(getGPIOStat(GPIO_STAT_DOCKING), 0);
    ASSERT_EQ(setGPIOStat(GPIO_STAT_HEADSET, 1), 0);
    EXPECT_EQ(inChild([] { return getGPIOStat(GPIO_STAT_HEADSET); }), 1);
}

TEST_F(GpioStat, BadIndexesAreRefused) {
    for (int i : {-1, int{GPIO_STAT_WORDS}, 1000}) {
        EXPECT_EQ(setGPIOStat(i, 1), -1);
        EXPECT_EQ(getGPIOStat(i), -1);
    }
}

TEST_F(GpioStat, ABrokenFileIsReplacedByDefaults) {
    for (const char* junk : {"", "short", "0123456789012345678901234567890123456789012345678901234567890123456789ab"}) {
        SCOPED_TRACE(junk);
        unlink(GPIO_STAT_PATH);
        FILE* f = std::fopen(GPIO_STAT_PATH, "w");
        ASSERT_NE(f, nullptr);
        std::fputs(junk, f);
        std::fclose(f);
        EXPECT_EQ(getGPIOStat(GPIO_STAT_DOCKING), 1);
        ASSERT_EQ(setGPIOStat(GPIO_STAT_DOCKING, 0), 0);
        EXPECT_EQ(inChild([] { return getGPIOStat(GPIO_STAT_DOCKING); }), 0);
    }
}

TEST_F(GpioStat, ALinkAtThePathIsNotFollowed) {
    ASSERT_TRUE(moskTest_createFile("/var/tmp/elsewhere"));
    ASSERT_EQ(symlink("/var/tmp/elsewhere", GPIO_STAT_PATH), 0);
    ASSERT_EQ(setGPIOStat(GPIO_STAT_AC, 1), 0);
    EXPECT_EQ(getGPIOStat(GPIO_STAT_AC), 1);
    EXPECT_TRUE(moskTest_readFile("/var/tmp/elsewhere").empty());
    unlink("/var/tmp/elsewhere");
}

// A file replaced under running readers makes one of them map it afresh;
// the others must never touch the mapping that goes away.
TEST_F(GpioStat, ReadersAndWritersSurviveTheFileBeingReplaced) {
    ASSERT_EQ(getGPIOStat(GPIO_STAT_AC), 0);
    // A call may fail while the path holds the broken file; it must not crash.
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i)
        users.emplace_back([&, i] {
            while (!stop.load()) {
                (void)getGPIOStat(GPIO_STAT_DOCKING);
                (void)setGPIOStat(GPIO_STAT_HEADSET + 1 + i, i);
                calls.fetch_add(1);
            }
        });
    for (int round = 0; round < 2000; ++round) {
        FILE* f = std::fopen("/var/tmp/gpiostat.broken", "w");
        ASSERT_NE(f, nullptr);
        std::fputs("broken", f);
        std::fclose(f);
        ASSERT_EQ(rename("/var/tmp/gpiostat.broken", GPIO_STAT_PATH), 0);
        std::this_thread::yield();
    }
    stop = true;
    for (std::thread& t : users)
        t.join();
    EXPECT_GT(calls.load(), 0);
    EXPECT_EQ(getGPIOStat(GPIO_STAT_DOCKING), 1);
}

}  // namespace
