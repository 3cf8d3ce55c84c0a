// The DSP layers with the driver and the firmware model in one process: the
// DSP thread and the DSP signal thread run; a ticker moves the virtual clock
// so the model answers; silent DSPs wait on an injected clock.
#pragma once

#include <atomic>
#include <future>
#include <thread>

#include "dsp_stack.h"
#include "dspchan_int.h"
#include "dspfw_model.h"
#include "vx_dsp.h"

namespace dsplayers {

inline std::atomic<int> g_mtInits{0}, g_startDsps{0}, g_ready{1};
inline std::atomic<unsigned long long> g_waitedUs{0};
inline int countMtInit() { return ++g_mtInits, 0; }
inline int countStartDsp() { return ++g_startDsps, 0; }
inline int readyFlag() { return g_ready.load(); }
inline void clearReady() { g_ready = 0; }
// Each wait times out at once and moves the injected clock by its length.
inline int instantTimeout(pthread_mutex_t*, pthread_cond_t*, unsigned long us) {
    g_waitedUs += us;
    return kTransTimedOut;
}
// The ticker is the clock's only mover (two threads moving it race); waits
// follow it.
inline void sleepOnTicker(unsigned long us) {
    const unsigned long long end = kapi_clock_us() + us;
    while (kapi_clock_us() < end)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
}
inline int noNice(int) { return 0; }
inline const DspDevEnv kTickerEnv = {.sleepUs = sleepOnTicker, .nice = noNice};
inline const DspMsgEnv kEnv = {nullptr, countMtInit, countStartDsp, nullptr, readyFlag, clearReady};
inline const DspMsgEnv kSilentEnv = {instantTimeout, countMtInit, countStartDsp, nullptr, readyFlag, clearReady};

}  // namespace dsplayers

using namespace dsplayers;

class DspLayers : public DspStack {
public:
    void SetUp() override {
        DspStack::SetUp();
        g_mtInits = g_startDsps = 0;
        g_ready = 1;
        g_waitedUs = 0;
        dspMsgSetEnv(&kEnv);
        dspdevSetEnv(&kTickerEnv);
        ASSERT_EQ(dspFw_attach(), 0);
        ASSERT_EQ(dspOpenAndMark(), 0);
        ASSERT_EQ(dspState(), DSP_ST_OPEN);
        ASSERT_EQ(dspThreadStart(), 0);
        ASSERT_EQ(dspSignalThreadStart(), 0);
        ticking_ = true;
        ticker_ = std::thread([this] {
            while (ticking_) {
                ticks(1);
                keepStep();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    void TearDown() override {
        if (IsSkipped())
            return;
        ticking_ = false;
        ticker_.join();
        stopThreads();
        dspFw_detach();
        dspMsgSetEnv(nullptr);
        DspStack::TearDown();
    }
    // Ends the signal thread's poll as the driver does when it goes away.
    static void stopThreads() {
        unsigned long flags;
        local_irq_save(flags);
        dsp_cb.eventFlags |= EV_HANGUP;
        wake_up_interruptible(&dsp_cb.pollWq);
        local_irq_restore(flags);
        dspThreadsStop();
    }
    void boot(uint32_t debug = 0) { ASSERT_EQ(dspStartup(debug, 0x55), 0) << log(); }

    // With keepUp_ set, the ticker moves the model on only once it holds (at most 2 s
    // later), waking the DSP thread meanwhile: what the host does for a tick is then
    // done before the next, however slow the machine.
    void keepStep() {
        auto f = keepUp_.load();
        if (!f)
            return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (ticking_ && !f() && std::chrono::steady_clock::now() < until) {
            dspThreadWake();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    std::atomic<bool (*)()> keepUp_{nullptr};
    std::atomic<bool> ticking_{false};
    std::thread ticker_;
};

