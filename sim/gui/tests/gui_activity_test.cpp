// The UI's activity mark: 1 on each key, 0 once the idle time passed without one.
#include "gui_activity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

std::vector<uint32_t> g_marks;
int record(uint32_t v) {
    g_marks.push_back(v);
    return 1;
}

std::atomic<int> g_last{-1};
int recordAtomic(uint32_t v) {
    g_last = static_cast<int>(v);
    return 1;
}

}  // namespace

// Every key writes 1; the clear comes once, idle time after the last key, a key from elsewhere moves it.
TEST(GuiActivity, KeysMarkActiveAndTheIdleTimeClearsOnce) {
    g_marks.clear();
    GuiActivity a;
    a.idleMs = 10000;
    a.setUi = record;
    uint64_t next = 1;
    EXPECT_FALSE(guiActivity_idle(&a, 500, &next));
    EXPECT_EQ(next, 0u);
    guiActivity_key(&a, 1000);
    guiActivity_key(&a, 4000);
    EXPECT_EQ(g_marks, (std::vector<uint32_t>{1, 1}));
    EXPECT_FALSE(guiActivity_idle(&a, 13999, &next));
    EXPECT_EQ(next, 14000u);
    guiActivity_seen(&a, 9000);  // guictl's key
    EXPECT_FALSE(guiActivity_idle(&a, 18999, &next));
    EXPECT_EQ(next, 19000u);
    EXPECT_TRUE(guiActivity_idle(&a, 19000, &next));
    EXPECT_EQ(g_marks, (std::vector<uint32_t>{1, 1, 0}));
    EXPECT_FALSE(guiActivity_idle(&a, 40000, &next));
    EXPECT_EQ(g_marks.size(), 3u);
}

// The idle thread clears the mark on its own and ends when stopped.
TEST(GuiActivity, TheIdleThreadClearsAndStops) {
    GuiActivity a;
    a.idleMs = 50;
    a.setUi = recordAtomic;
    std::thread t(guiActivity_run, &a);
    guiActivity_key(&a, guiActivity_nowMs());
    EXPECT_EQ(g_last.load(), 1);
    for (int i = 0; i < 200 && g_last.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(g_last.load(), 0);
    guiActivity_stop(&a);
    t.join();
}
