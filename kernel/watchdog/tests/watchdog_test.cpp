// The watchdog module with the 32 kHz watchdog's model on the virtual clock:
// its refused loads, the start sequence, the feeding at every tick, the
// reset of a kernel that stops ticking, and unload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kapi.h"
#include "watchdog_model.h"

namespace {

std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

int g_resets = 0;
void onReset() { ++g_resets; }

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        g_resets = 0;
        ASSERT_EQ(watchdogModel_attach(onReset), 0);
    }
    void TearDown() override {
        kapi_module_unload("watchdog");
        kapi_timer_irq_stall(false);
        mxptmr_irq_callback = nullptr;
        watchdogModel_detach();
        kapi_clock_use_virtual(false);
    }
};

void otherHook() {}

TEST_F(Watchdog, BadMarginOrATakenHookFailsTheLoadAndTouchesNothing) {
    struct Case {
        const char* params;
        bool hookTaken;
        const char* text;
    };
    for (Case c : {Case{"margin=0", false, "<3>invalid margin\n"}, Case{"margin=-5", false, "<3>invalid margin\n"},
                   Case{"margin=200000", false, "<3>invalid margin\n"},
                   Case{"", true, "<3>mxptmr_irq_callback is in use\n"}}) {
        SCOPED_TRACE(c.params);
        kapi_log_clear();
        mxptmr_irq_callback = c.hookTaken ? otherHook : nullptr;
        EXPECT_EQ(kapi_module_load("watchdog", c.params), -1);
        EXPECT_FALSE(kapi_module_loaded("watchdog"));
        EXPECT_EQ(mxptmr_irq_callback, c.hookTaken ? otherHook : nullptr);
        EXPECT_NE(klog().find(c.text), std::string::npos);
        EXPECT_TRUE(watchdogModel_writes().empty());
    }
    mxptmr_irq_callback = nullptr;
}

TEST_F(Watchdog, SecondLoadFindsTheHookInUse) {
    ASSERT_EQ(kapi_module_load("watchdog", ""), 0);
    void (*hook)() = mxptmr_irq_callback;
    ASSERT_NE(hook, nullptr);
    kapi_module_unload("watchdog");  // a second copy: the hook stays taken
    mxptmr_irq_callback = hook;
    kapi_log_clear();
    EXPECT_EQ(kapi_module_load("watchdog", ""), -1);
    EXPECT_NE(klog().find("<3>mxptmr_irq_callback is in use\n"), std::string::npos);
    mxptmr_irq_callback = nullptr;
}

TEST_F(Watchdog, LoadStopsSetsTheCounterAndStartsEachWriteAfterThePendingOneCompleted) {
    ASSERT_EQ(kapi_module_load("watchdog", "margin=30"), 0);
    const uint32_t start = 0u - 30u * 32000u;
    std::vector<WdtWrite> want{{kWdtStartStop, 0xAAAA, false}, {kWdtStartStop, 0x5555, false},
                               {kWdtCntl, 0, false},           {kWdtLoad, start, false},
                               {kWdtCounter, start, false},    {kWdtStartStop, 0xBBBB, false},
                               {kWdtStartStop, 0x4444, false}};
    std::vector<WdtWrite> got = watchdogModel_writes();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].offset, want[i].offset);
        EXPECT_EQ(got[i].value, want[i].value);
        EXPECT_FALSE(got[i].whilePending);
    }
    WdtState s = watchdogModel_state();
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.load, start);
    EXPECT_GE(s.pendingPolls, want.size());  // it polled before each next write
    EXPECT_NE(klog().find("<6>Timer started\n"), std::string::npos);
}

TEST_F(Watchdog, EveryTickTriggersWithACountOneAboveTheLastAndNothingResets) {
    ASSERT_EQ(kapi_module_load("watchdog", "margin=2"), 0);
    WdtState s0 = watchdogModel_state();
    uint64_t before = s0.triggers;
    kapi_clock_advance(1);
    WdtState s = watchdogModel_state();
    EXPECT_EQ(s.triggers, before + 1);
    EXPECT_EQ(s.lastTrigger, s0.lastTrigger + 1);
    EXPECT_LT(s.counter - s.load, 32000u / 100 + 1);  // reloaded a tick ago
    kapi_clock_advance(1000);  // ten seconds, five margins
    EXPECT_EQ(watchdogModel_state().triggers, before + 1001);
    EXPECT_EQ(watchdogModel_state().lastTrigger, s0.lastTrigger + 1001);
    EXPECT_EQ(g_resets, 0);
}

TEST_F(Watchdog, AStalledTimerInterruptResetsTheBoardAfterTheMargin) {
    ASSERT_EQ(kapi_module_load("watchdog", "margin=2"), 0);
    kapi_clock_advance(10);
    kapi_timer_irq_stall(true);
    uint64_t fed = watchdogModel_state().triggers;
    kapi_clock_advance(199);
    EXPECT_EQ(g_resets, 0);
    EXPECT_EQ(watchdogModel_state().triggers, fed);
    kapi_clock_advance(2);
    EXPECT_EQ(g_resets, 1);
    EXPECT_NE(klog().find("watchdog reset\n"), std::string::npos);
}

TEST_F(Watchdog, UnloadStopsTheWatchdogAndFreesTheHook) {
    ASSERT_EQ(kapi_module_load("watchdog", "margin=2"), 0);
    kapi_clock_advance(5);
    size_t n = watchdogModel_writes().size();
    kapi_module_unload("watchdog");
    std::vector<WdtWrite> got = watchdogModel_writes();
    ASSERT_EQ(got.size(), n + 2);
    EXPECT_EQ(got[n].value, 0xAAAAu);
    EXPECT_EQ(got[n + 1].value, 0x5555u);
    EXPECT_FALSE(got[n + 1].whilePending);
    EXPECT_FALSE(watchdogModel_state().running);
    EXPECT_EQ(mxptmr_irq_callback, nullptr);
    EXPECT_NE(klog().find("<6>Timer stopped\n"), std::string::npos);
    kapi_clock_advance(1000);
    EXPECT_EQ(g_resets, 0);
}

}  // namespace
