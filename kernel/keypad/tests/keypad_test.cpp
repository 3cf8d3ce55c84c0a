// The keypad driver with the board's keyboard on the virtual clock: each
// case presses and releases keys at given ticks and checks the events the
// keypad's device carries, with the tick each was posted at.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <functional>
#include <string>
#include <vector>

#include "gpio3.h"
#include "gpio_banks.h"
#include "input_event.h"
#include "kapi.h"
#include "kapi_steps.h"
#include "keypad.h"
#include "omap_gpio.h"

namespace {

// Returns the kernel log as one string. Cases call it several times in a row and search the same
// text again, so they count on a read leaving the log in place.
std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

using Ev = KapiEv;

// One call of the wakeup hook, with its tick counted from g_t0. The defaulted comparison lets a
// whole list of calls be checked at once, and the stream operator makes a mismatch readable.
struct WakeCall {
    int driver, awake;
    long tick;
    bool operator==(const WakeCall&) const = default;
};
std::ostream& operator<<(std::ostream& o, const WakeCall& w) {
    return o << "(" << w.driver << ", " << w.awake << ") at " << w.tick;
}
std::vector<WakeCall> g_wakes;  // written by the hook under the interrupt mask, read once the thread sleeps
// The tick a case counts as 0. Moving it forward restarts the time base of now(), events() and
// recordWake() together.
long g_t0 = 0;
void recordWake(int driver, int awake) { g_wakes.push_back({driver, awake, static_cast<long>(kapi_jiffies()) - g_t0}); }

// Waits until the driver's one thread is at rest.
void settle() { ASSERT_TRUE(kapiSettle(1)) << "the keypad thread never slept"; }

class Keypad : public ::testing::Test {
protected:
    // The virtual clock is switched on before the module loads, so the thread's waits run on it
    // from the start. The hook is installed after the first settle(), which keeps the thread's
    // start-up sleep out of g_wakes, and g_t0 is taken last so that a case begins at tick 0.
    void SetUp() override {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        ASSERT_EQ(gpioBanks_attach(), 0);
        ASSERT_EQ(kapi_module_load("keypad", ""), 0);
        settle();
        ASSERT_EQ(kapi_open(kInputGpio3Node, O_RDONLY | O_NONBLOCK, &reader_), 0);  // the first device here
        g_wakes.clear();
        keypadWakeup = recordWake;
        keypad_dmsg = 1;
        g_t0 = static_cast<long>(kapi_jiffies());
    }
    // The hook is removed before the unload, so the ending thread does not add to g_wakes. The
    // board is detached after the driver that uses it has gone.
    void TearDown() override {
        keypadWakeup = nullptr;
        if (reader_)
            kapi_release(reader_);
        kapi_module_unload("keypad");
        keypad_dmsg = 0;  // only once the module's threads, which read it, have ended
        gpioBanks_detach();
        kapi_clock_use_virtual(false);
    }
    static long now() { return static_cast<long>(kapi_jiffies()) - g_t0; }
    static void tick() { ASSERT_TRUE(kapiTick(1)); }
    // Advances one tick at a time up to t, and does nothing if t has been reached. A key changed
    // after runTo(4) is therefore first seen by the read of tick 5.
    static void runTo(long t) {
        while (now() < t)
            tick();
    }
    // Moves one key and lets the thread handle any interrupt within the same tick. The bounce list
    // holds the milliseconds between further flips of the contact, and an empty list is a clean
    // edge.
    static void key(int c, int r, bool down, std::vector<int> bounce = {}) {
        ASSERT_EQ(gpioBanks_key(c, r, down, bounce.data(), static_cast<int>(bounce.size())), 0);
        settle();
    }
    std::vector<Ev> events() { return kapiEvents(reader_, g_t0); }
    // Null while no device is open, which TearDown checks before releasing it.
    kapi_open_file* reader_ = nullptr;
};

constexpr int kA = 1 << 5;  // column 1, row 1
constexpr int kB = 1 << 10;  // column 2, row 2

// A tick is 10 ms. The reports come at 5, then 75 ticks apart at 80 and 155, then 25 apart from
// 180 on. The next would be at 205, so the release read at 200 comes first; it repeats the last
// report's count, 4, with the mask negated.
TEST_F(Keypad, AKeyHeldTwoSecondsIsReportedAtFiveEightyHundredFiftyFiveAndEightyThenReleased) {
    key(1, 1, true);
    runTo(199);
    key(1, 1, false);
    runTo(200);
    EXPECT_EQ(events(), (std::vector<Ev>{{5, 24, 1, kA}, {80, 24, 2, kA}, {155, 24, 3, kA}, {180, 24, 4, kA},
                                         {200, 24, 4, -kA}}));
    EXPECT_TRUE(kapi_irq_enabled(kIrqKeyboard));
    EXPECT_EQ(gpioBanks_mpuio().kbdMaskit, 0);  // the thread sleeps with the keyboard interrupt open
}

TEST_F(Keypad, TheMatrixReadFindsEachPositionWithADiscardedReadAfterEveryLatch) {
    struct Case {
        int column, row, mask;
    };
    // For rows 0 to 3 the expected bit is column * 4 + row, so (5,3) gives 23 and (2,1) gives 9.
    // The two row 4 positions follow another rule: columns 3 and 5 give bits 24 and 26.
    for (const Case& c : {Case{0, 0, 1}, Case{5, 3, 1 << 23}, Case{2, 1, 1 << 9}, Case{3, 4, 1 << 24},
                          Case{5, 4, 1 << 26}}) {
        SCOPED_TRACE(std::to_string(c.column) + "," + std::to_string(c.row));
        // Each position starts its own time base, so the same ticks 5 and 6 are expected in every
        // round.
        g_t0 = static_cast<long>(kapi_jiffies());
        // A copy of the board's counters, so the checks below see just what this one press added.
        OmapMpuio before = gpioBanks_mpuio();
        key(c.column, c.row, true);
        OmapMpuio after = gpioBanks_mpuio();
        EXPECT_EQ(after.latchReads - before.latchReads, 18u);  // two reads: 9 latches each
        EXPECT_EQ(after.dummyReads - before.dummyReads, 18u);
        EXPECT_EQ(after.kbc, 0);
        runTo(5);
        key(c.column, c.row, false);
        runTo(6);
        EXPECT_EQ(events(), (std::vector<Ev>{{5, 24, 1, c.mask}, {6, 24, 1, -c.mask}}));
    }
}

// A key pressed after the read of tick t - 1 is first read at tick t.
TEST_F(Keypad, TwoKeysTwentyMillisecondsApartShareTheFirstReport) {
    // The delay runs from the first key. The second is read at tick 2, in time for the report at
    // 5, which carries both bits. Both releases are read at tick 11 and make one event, -(32 +
    // 1024) = -1056.
    key(1, 1, true);
    runTo(1);
    key(2, 2, true);
    runTo(10);
    key(1, 1, false);
    key(2, 2, false);
    runTo(11);
    EXPECT_EQ(events(), (std::vector<Ev>{{5, 24, 1, kA | kB}, {11, 24, 1, -(kA | kB)}}));
}

TEST_F(Keypad, AFirstKeyReleasedEarlyHandsTheFirstReportToTheNextWithItsRemainingTime) {
    key(1, 1, true);
    runTo(1);
    key(2, 2, true);   // read at tick 2
    runTo(2);
    key(1, 1, false);  // read at tick 3
    // The second key has been down since tick 2, so its five ticks end at 7 instead of 5. That is
    // the 2 added in the log line below, where 0x400 is kB.
    runTo(7);
    EXPECT_EQ(events(), (std::vector<Ev>{{7, 24, 1, kB}}));
    EXPECT_NE(klog().find("reset first key to 0x400 ( remain_time+=(2/HZ) ) \n"), std::string::npos) << klog();
    key(2, 2, false);
    runTo(8);
    EXPECT_EQ(events(), (std::vector<Ev>{{8, 24, 1, -kB}}));
}

TEST_F(Keypad, AKeyBouncingForFortyMillisecondsIsReportedOnce) {
    // The contact goes down at 0, up at 1, down at 2, up at 3 and down for good at 4. The report
    // comes five ticks after that, at 9.
    key(1, 1, true, {10, 10, 10, 10});
    runTo(9);
    EXPECT_EQ(events(), (std::vector<Ev>{{9, 24, 1, kA}}));
    key(1, 1, false, {10, 10});  // up now, down at 10, up for good at 11
    runTo(40);
    EXPECT_EQ(events(), (std::vector<Ev>{{11, 24, 1, -kA}}));
}

TEST_F(Keypad, AKeyReleasedBeforeItsFirstReportPostsNothing) {
    key(1, 1, true);
    runTo(4);
    // The release is read at tick 5, the very tick the first report was due, and wins: no event is
    // posted and the thread goes back to sleep.
    key(1, 1, false);
    runTo(20);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(g_wakes, (std::vector<WakeCall>{{0, 1, 0}, {0, 0, 5}}));
}

TEST_F(Keypad, AnInterruptWithNoKeyDownWarnsAndPostsNothing) {
    // Raised by hand with no key pressed. The thread wakes, finds the matrix empty and sleeps
    // again without a tick passing, so both hook calls carry tick 0.
    kapi_irq_raise(kIrqKeyboard);
    settle();
    EXPECT_NE(klog().find("<4>tiwipp_keypad_scan:"), std::string::npos);
    EXPECT_NE(klog().find(": Warring!! Interrupt but no any key be detected.\n"), std::string::npos);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(g_wakes, (std::vector<WakeCall>{{0, 1, 0}, {0, 0, 0}}));
}

TEST_F(Keypad, TheWakeupHookHearsTheInterruptAndTheThreadsNextSleep) {
    key(1, 1, true);
    runTo(30);
    key(1, 1, false);
    runTo(31);
    // The thread reads the keys on many ticks in between, but the hook hears just two calls: awake
    // at the interrupt, and asleep at the tick that reads the release.
    EXPECT_EQ(g_wakes, (std::vector<WakeCall>{{0, 1, 0}, {0, 0, 31}}));
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(Keypad, TheDebugLevelParameterIsTakenAndChangesNothing) {
    ASSERT_EQ(kapi_module_unload("keypad"), 0);
    ASSERT_EQ(kapi_module_load("keypad", "keypad_debug_level=3"), 0);
    settle();
    // This reader belongs to the device of the first load, so it is exchanged for one on the
    // reloaded module's device.
    kapi_release(reader_);
    ASSERT_EQ(kapi_open(kInputGpio3Node, O_RDONLY | O_NONBLOCK, &reader_), 0);
    g_t0 = static_cast<long>(kapi_jiffies());
    key(0, 0, true);
    runTo(5);
    EXPECT_EQ(events(), (std::vector<Ev>{{5, 24, 1, 1}}));
    key(0, 0, false);
    runTo(6);
}

TEST_F(Keypad, TheThreadIsKeypadtAtNiceMinusTen) {
    int id = kapi_thread_find("keypadt");
    ASSERT_NE(id, 0);
    EXPECT_EQ(kapi_task_nice(kapi_thread_task(id)), -10);
    // SetUp clears the log before it loads the module, so the installation message is still there
    // to find.
    EXPECT_NE(klog().find("<0>Keypad Driver has been installed.\t\t$Revision: 1.1 $ ($Date: 2008/08/04 07:24:27 $)\n"),
              std::string::npos);
}

TEST_F(Keypad, UnloadPostsTheDeviceGoneAndLeavesTheInterruptMasked) {
    kapi_log_clear();
    ASSERT_EQ(kapi_module_unload("keypad"), 0);
    EXPECT_EQ(events(), (std::vector<Ev>{{0, 31, 0, 0}}));
    InputEventRecord e;
    // The event posted at unload has been taken by events() above. With the queue empty, a reader
    // that is still open gets an error instead of waiting.
    EXPECT_EQ(kapi_read(reader_, reinterpret_cast<char*>(&e), sizeof e), -ENODEV);
    EXPECT_EQ(gpioBanks_mpuio().kbdMaskit, 1);
    EXPECT_FALSE(kapi_irq_requested(kIrqKeyboard));
    EXPECT_EQ(kapi_thread_find("keypadt"), 0);
    EXPECT_NE(klog().find("<0>Keypad Driver has been uninstalled\n"), std::string::npos);
    // A key now raises nothing and the next load works.
    unsigned long handled = kapi_irq_handled(kIrqKeyboard);
    ASSERT_EQ(gpioBanks_key(1, 1, true), 0);
    EXPECT_EQ(kapi_irq_handled(kIrqKeyboard), handled);
    // The key is lifted before the reload, so the driver starts with none down. The module stays
    // loaded for TearDown.
    ASSERT_EQ(gpioBanks_key(1, 1, false), 0);
    ASSERT_EQ(kapi_module_load("keypad", ""), 0);
    settle();
}

void otherIrq(int, void*, pt_regs*) {}
// Its address is the cookie that identifies this handler, so free_irq() must be given the same
// pointer.
int g_other;

TEST_F(Keypad, RefusedInterruptUnregistersTheDeviceStopsTheThreadAndFails) {
    ASSERT_EQ(kapi_module_unload("keypad"), 0);
    kapi_release(reader_);
    reader_ = nullptr;
    // Taken without a sharing flag, the line refuses the driver's own request during the load
    // below.
    ASSERT_EQ(request_irq(kIrqKeyboard, otherIrq, 0, "other", &g_other), 0);
    kapi_log_clear();
    EXPECT_EQ(kapi_module_load("keypad", ""), -EINVAL);
    EXPECT_NE(klog().find("Requesting IRQ fail\n"), std::string::npos);
    kapi_open_file* f = nullptr;
    EXPECT_EQ(kapi_open(kInputGpio3Node, O_RDONLY, &f), -ENOENT);
    EXPECT_EQ(kapi_thread_find("keypadt"), 0);
    EXPECT_EQ(gpioBanks_mpuio().kbdMaskit, 1);
    free_irq(kIrqKeyboard, &g_other);
    ASSERT_EQ(kapi_module_load("keypad", ""), 0);
    settle();
    ASSERT_EQ(kapi_open(kInputGpio3Node, O_RDONLY | O_NONBLOCK, &reader_), 0);
}

TEST_F(Keypad, KeysHeldLongKeepReportingEveryQuarterSecond) {
    key(0, 0, true);
    key(5, 4, true);
    std::vector<Ev> got;
    // Reading every 100 ticks leaves at most four reports waiting at a time.
    for (long t = 100; t <= 6000; t += 100) {  // a minute, read as the GUI would
        runTo(t);
        for (const Ev& e : events())
            got.push_back(e);
    }
    // Three reports come by tick 155, then (6000 - 155) / 25 = 233 more, the last at 5980, which
    // makes 236.
    ASSERT_EQ(got.size(), 3u + (6000 - 155) / 25);
    for (size_t i = 3; i < got.size(); ++i) {
        EXPECT_EQ(got[i].tick - got[i - 1].tick, 25);
        EXPECT_EQ(got[i].code, static_cast<int>(i + 1));
    }
    key(0, 0, false);
    key(5, 4, false);
    // The release is read at 6001, ahead of the report due at 6005, so exactly one event is left
    // to read.
    runTo(now() + 1);
    std::vector<Ev> rel = events();
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].value, -(1 | (1 << 26)));
}

}  // namespace
