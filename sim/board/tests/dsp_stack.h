// The whole DSP stack in one process on the virtual clock: the board's DSP
// core, power chip and GPIO banks, the dspchan and tps65010 modules, the
// device calls served in-process, and the media server's device layer,
// which waits on the virtual clock. The test process is the driver's user.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devio_server.h"
#include "dsp_core.h"
#include "dspdev.h"
#include "gpio_banks.h"
#include "kapi.h"
#include "tps65010.h"
#include "tps_chip.h"
#include "vxlog.h"

namespace dspstack {

inline std::mutex g_logLock;
inline std::string g_log;  // guarded by g_logLock
inline int g_niceSum = 0;   // the test thread's only

inline void captureLog(int, const char* text) {
    std::lock_guard<std::mutex> lk(g_logLock);
    g_log += text;
}
inline void sleepVirtual(unsigned long us) { udelay(us); }
inline int niceRecorded(int inc) {
    g_niceSum += inc;
    return 0;
}
inline const DspDevEnv kVirtualEnv = {.sleepUs = sleepVirtual, .nice = niceRecorded};

// Waits (in real time, bounded) for a condition another thread makes true.
template <class F>
bool eventually(F f) {
    for (int i = 0; i < 400; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return f();
}

}  // namespace dspstack

class DspStack : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/dspstack.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string sock = dir_ + "/devio.sock";
        ASSERT_EQ(devioServer_start(sock.c_str()), 0);
        setenv("DEVIO_SOCKET", sock.c_str(), 1);
    }
    static void TearDownTestSuite() {
        devioServer_stop();
        unlink((dir_ + "/devio.sock").c_str());
        rmdir(dir_.c_str());
    }

    void SetUp() override { bringUp(true); }
    void TearDown() override { takeDown(); }

    // The board and its modules; `power` loads the power chip's driver (no
    // "/proc/tps65010" without it).
    void bringUp(bool power) {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        {
            std::lock_guard<std::mutex> lk(dspstack::g_logLock);
            dspstack::g_log.clear();
        }
        dspstack::g_niceSum = 0;
        vxLogSetSink(dspstack::captureLog);
        dspdevSetEnv(&dspstack::kVirtualEnv);
        ASSERT_EQ(dspCore_attach(), 0);
        ASSERT_EQ(tpsChip_attach(), 0);
        ASSERT_EQ(gpioBanks_attach(), 0);
        if (power) {
            ASSERT_EQ(kapi_module_load("tps65010", ""), 0);
            ASSERT_TRUE(dspstack::eventually([] { return kapi_sleeping_tasks() == 2; }));  // its vibrator and monitor threads
        }
        ASSERT_EQ(kapi_module_load("dspchan", ""), 0);
    }
    void takeDown() {
        dspCloseDevice();
        for (uint32_t ch = 0; ch < kDspChannels; ++ch)
            for (int kind : {DSP_FRAME_EGRESS, DSP_FRAME_INGRESS})
                frameBufferClear(kind, ch);
        frameBufferClear(DSP_FRAME_RING, 0);
        dspSetInterruptSeen(false);
        kapi_module_unload("dspchan");
        if (kapi_module_loaded("tps65010"))
            kapi_module_unload("tps65010");
        dspCore_setFirmware(nullptr, nullptr);
        gpioBanks_detach();
        tpsChip_detach();
        dspCore_detach();
        dspdevSetEnv(nullptr);
        vxLogSetSink(nullptr);
        kapi_clock_use_virtual(false);
    }

    // Opens the device and starts the DSP as the media server does.
    void start(int debugFlag = 0, uint32_t traceMask = 0) {
        ASSERT_GE(dspOpenDevice(), 0);
        ASSERT_EQ(_dspdvrStart(debugFlag, traceMask), 0) << log();
    }

    // One command to the power chip's node, as a shell would write it.
    static void tps(const std::string& text) {
        kapi_open_file* f = nullptr;
        ASSERT_EQ(kapi_open(kTpsProcNode, O_WRONLY, &f), 0);
        ASSERT_EQ(kapi_write(f, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        kapi_release(f);
    }

    static std::string log() {
        std::lock_guard<std::mutex> lk(dspstack::g_logLock);
        return dspstack::g_log;
    }
    static size_t logCount(const std::string& what) {
        std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(what); at != std::string::npos; at = l.find(what, at + 1))
            ++n;
        return n;
    }

    // Moves the virtual clock by whole 10 ms ticks.
    static void ticks(unsigned long n) { kapi_clock_advance(n); }

    static inline std::string dir_;
};
