// The VQ timer service on a virtual clock: order, repeats, cancels, the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "vx_vq.h"

namespace {

std::atomic<uint32_t> gNow{0};
std::atomic<uint32_t> gArmed{0};
std::atomic<int> gArms{0};
uint32_t ticks() { return gNow; }
void arm(uint32_t ms) {
    gArmed = ms;
    ++gArms;
}
void stop() {}

std::mutex gRunLock;
std::vector<uintptr_t> gRuns;
std::condition_variable gRunCv;
void record(void* arg) {
    {
        std::lock_guard<std::mutex> g(gRunLock);
        gRuns.push_back(reinterpret_cast<uintptr_t>(arg));
    }
    gRunCv.notify_all();
}
void* tag(uintptr_t v) { return reinterpret_cast<void*>(v); }

class VqTimer : public ::testing::Test {
protected:
    void SetUp() override {
        gNow = 1000;
        gArms = 0;
        gRuns.clear();
        const VqTimerOps ops{ticks, arm, stop};
        vqTimerSetOps(&ops);
        vqTimerReset();
    }
    void TearDown() override {
        vqTimerThreadStop();
        vqTimerReset();
        vqTimerSetOps(nullptr);
    }
    static std::vector<uint32_t> active() {
        uint32_t e[VQ_TIMERS];
        const int n = vqTimerActive(e, VQ_TIMERS);
        return {e, e + n};
    }
    static std::vector<uintptr_t> runs() {
        std::lock_guard<std::mutex> g(gRunLock);
        return gRuns;
    }
};

// Entries are kept by expiry, a new one before the first that is not earlier; the timer is armed for the head.
TEST_F(VqTimer, InsertsSortedAndArmsForTheHead) {
    EXPECT_EQ(vqTimerStart(3, 0, 0, record, tag(3)), 0);
    EXPECT_EQ(gArmed, 3000u);
    EXPECT_EQ(vqTimerStart(1, 0, 0, record, tag(1)), 1);
    EXPECT_EQ(gArmed, 1000u);
    EXPECT_EQ(vqTimerStart(2, 500000, 1, record, tag(2)), 2);
    EXPECT_EQ(vqTimerStart(1, 0, 1, record, tag(11)), 3);
    EXPECT_EQ(active(), (std::vector<uint32_t>{1100, 1100, 1250, 1300}));
    gNow = 1100;
    vqTimerExpire();
    // The later of two equal expiries was put first.
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{11, 1}));
    EXPECT_EQ(active(), (std::vector<uint32_t>{1200, 1250, 1300}));
    EXPECT_EQ(gArmed, 1000u);
    EXPECT_EQ(vqTimerStart(1, 0, 0, nullptr, nullptr), -1);
}

// A repeating entry runs once a period; a one-shot entry runs once and returns to the pool of six.
TEST_F(VqTimer, RepeatsAndOneShotsAndAPoolOfSix) {
    const int rep = vqTimerStart(1, 0, 0, record, tag(1));
    vqTimerStart(0, 20000, 1, record, tag(2));
    for (uint32_t t = 1002; t <= 1300; t += 2) {
        gNow = t;
        vqTimerExpire();
    }
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{2, 1, 1, 1}));
    EXPECT_EQ(active(), (std::vector<uint32_t>{1400}));
    for (int i = 0; i < VQ_TIMERS - 1; ++i)
        EXPECT_GE(vqTimerStart(5, 0, 0, record, tag(9)), 0);
    EXPECT_EQ(vqTimerStart(5, 0, 0, record, tag(9)), -1);
    EXPECT_EQ(vqTimerCancel(rep), 1);
    EXPECT_EQ(vqTimerCancel(rep), 0);
    EXPECT_EQ(vqTimerCancel(VQ_TIMERS), 0);
    EXPECT_GE(vqTimerStart(5, 0, 0, record, tag(9)), 0);
}

// A cancel arms the timer again for the next entry, so the other channels keep their estimates.
TEST_F(VqTimer, CancellingOneChannelLeavesFiveComputing) {
    for (uint32_t c = 0; c < VQ_CHANNELS; ++c)
        ASSERT_EQ(kfactorOpen(c, 4, 20), 0);
    gArms = 0;
    EXPECT_EQ(kfactorClose(2), 0);
    EXPECT_GE(gArms.load(), 1);
    EXPECT_EQ(gArmed, 1000u);
    for (int second = 1; second <= 3; ++second) {
        for (uint32_t c = 0; c < VQ_CHANNELS; ++c)
            for (int i = 0; i < 100; ++i)
                kfactorFrame(c, 0);
        gNow = 1000 + 100u * static_cast<uint32_t>(second);
        vqTimerExpire();
        for (uint32_t c = 0; c < VQ_CHANNELS; ++c) {
            SCOPED_TRACE(c);
            VqState s{};
            kfactorState(c, &s);
            EXPECT_EQ(s.totalFrames, c == 2 ? 0u : 100u * static_cast<uint32_t>(second));
        }
    }
    EXPECT_EQ(active().size(), 5u);
    for (uint32_t c = 0; c < VQ_CHANNELS; ++c)
        kfactorClose(c);
    EXPECT_TRUE(active().empty());
}

// The thread runs the entries due at each wake of the platform timer, and stops.
TEST_F(VqTimer, TheThreadRunsDueEntriesAtEachWake) {
    ASSERT_EQ(vqTimerThreadStart(), 0);
    vqTimerStart(1, 0, 0, record, tag(7));
    for (int i = 1; i <= 3; ++i) {
        gNow = 1000 + 100u * static_cast<uint32_t>(i);
        vqTimerPost();
        std::unique_lock<std::mutex> g(gRunLock);
        ASSERT_TRUE(gRunCv.wait_for(g, std::chrono::seconds(10), [&] { return gRuns.size() == static_cast<size_t>(i); }));
    }
    vqTimerThreadStop();
    EXPECT_EQ(runs(), (std::vector<uintptr_t>{7, 7, 7}));
}

}  // namespace
