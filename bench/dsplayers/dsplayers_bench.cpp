// A waited DSP transaction (wcTrans of 0x8103: the DSP thread posts it, the
// firmware model answers at its tick, the signal thread's poll wakes the DSP
// thread, which hands the answer to the waiter) beside the bare mailbox write
// and read of the same command through the device, in one run on one board.
// A ticker thread moves the board's virtual clock for both; the ratio of the
// two is what the transaction machinery costs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "devio_server.h"
#include "dsp_core.h"
#include "dspchan_int.h"
#include "dspdev.h"
#include "dspfw_model.h"
#include "gpio_banks.h"
#include "kapi.h"
#include "tps_chip.h"
#include "vx_dsp.h"
#include "vxlog.h"

namespace {

void quiet(int, const char*) {}
int readyAlways() { return 1; }
int noNice(int) { return 0; }
// The ticker is the only mover of the clock; device waits follow it.
void sleepOnTicker(unsigned long us) {
    const unsigned long long end = kapi_clock_us() + us;
    while (kapi_clock_us() < end)
        std::this_thread::yield();
}
const DspDevEnv kEnv = {.sleepUs = sleepOnTicker, .nice = noNice};
const DspMsgEnv kMsgEnv = {nullptr, nullptr, nullptr, nullptr, readyAlways, nullptr};

struct Board {
    std::string dir;
    std::atomic<bool> ticking{true};
    std::thread ticker;
    bool ok = false;

    Board() {
        char tmpl[] = "/tmp/bench-dsplayers.XXXXXX";
        dir = mkdtemp(tmpl);
        const std::string sock = dir + "/devio.sock";
        if (devioServer_start(sock.c_str()) != 0)
            return;
        setenv("DEVIO_SOCKET", sock.c_str(), 1);
        kapi_clock_use_virtual(true);
        vxLogSetSink(quiet);
        dspdevSetEnv(&kEnv);
        dspMsgSetEnv(&kMsgEnv);
        if (dspCore_attach() != 0 || tpsChip_attach() != 0 || gpioBanks_attach() != 0 ||
            kapi_module_load("tps65010", "") != 0 || kapi_module_load("dspchan", "") != 0 || dspFw_attach() != 0)
            return;
        ticker = std::thread([this] {
            while (ticking) {
                kapi_clock_advance(1);
                std::this_thread::yield();
            }
        });
        ok = dspOpenAndMark() == 0 && dspThreadStart() == 0 && dspSignalThreadStart() == 0 &&
             dspStartup(0, 0) == 0;
    }
    ~Board() {
        unsigned long flags;
        local_irq_save(flags);
        dsp_cb.eventFlags |= EV_HANGUP;
        wake_up_interruptible(&dsp_cb.pollWq);
        local_irq_restore(flags);
        dspThreadsStop();
        ticking = false;
        if (ticker.joinable())
            ticker.join();
        dspCloseDevice();
        dspFw_detach();
        kapi_module_unload("dspchan");
        kapi_module_unload("tps65010");
        gpioBanks_detach();
        tpsChip_detach();
        dspCore_detach();
        devioServer_stop();
        unlink((dir + "/devio.sock").c_str());
        rmdir(dir.c_str());
    }
};

Board& board() {
    static Board b;
    return b;
}

void BM_WaitedTransaction(benchmark::State& st) {
    Board& b = board();
    if (!b.ok) {
        st.SkipWithError("the board did not boot");
        return;
    }
    for (auto _ : st) {
        DspMsg r{};
        if (wcTransNone(0x8103, kDspObjectDsp, true, false, &r) != 0) {
            st.SkipWithError("no answer");
            break;
        }
        benchmark::DoNotOptimize(r);
    }
}

// The same command written to the mailbox and its answer read back, the DSP
// thread's receive handler off so that the bench reads it.
void BM_BareMailboxWriteAndRead(benchmark::State& st) {
    Board& b = board();
    if (!b.ok) {
        st.SkipWithError("the board did not boot");
        return;
    }
    dspHandlerEnable(DSP_H_MAILBOX, DSP_EN_CLEAR);
    DspMsg m{};
    dspMsgBuild(&m, 0x8103, 0x7777, kDspObjectDsp, 0, 0, 0, 0, 0);
    for (auto _ : st) {
        if (_msgPutMsg(&m) != 0) {
            st.SkipWithError("mailbox write failed");
            break;
        }
        DspMsg a{};
        while (_msgGetMsg(&a) < 0 || a.w1 != 0x7777)
            std::this_thread::yield();
        benchmark::DoNotOptimize(a);
    }
    dspHandlerEnable(DSP_H_MAILBOX, DSP_EN_SET);
}

BENCHMARK(BM_BareMailboxWriteAndRead)->UseRealTime();
BENCHMARK(BM_WaitedTransaction)->UseRealTime();

}  // namespace
