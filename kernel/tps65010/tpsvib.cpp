// The vibrator: its parameters and the kernel thread "vibrator_t" that
// toggles the chip's vibrator switch (VDCDC2 bit 1) while it vibrates.
#include "tps65010_int.h"

namespace {

TpsVibParms g_vib{};  // written by callers, read by the thread; guarded by the interrupt mask
wait_queue_head_t g_vibWq;
completion g_vibStarted;
int g_vibThread = 0;

struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

long msToTicks(int ms) {
    if (ms < kTpsVibMinMs)
        ms = kTpsVibMinMs;
    if (ms > kTpsVibMaxMs)
        ms = kTpsVibMaxMs;
    return ms / 10;
}

void clearVib() {
    int v = TpsReadReg(TPS_VDCDC2);
    if (v >= 0 && (v & kTpsVibOn))
        TpsWriteReg(TPS_VDCDC2, static_cast<uint8_t>(v & ~kTpsVibOn));
}

int vibratorThread(void*) {
    kapi_block_signals_but_kill();
    complete(&g_vibStarted);
    task_struct* me = kapi_current();
    // The mask is held throughout but while asleep, so a new command (set
    // under the mask, its wake under the mask) is never missed.
    Masked m;
    while (!signal_pending(me)) {
        if (!g_vib.state) {
            clearVib();
            interruptible_sleep_on(&g_vibWq);
            continue;
        }
        int v = TpsReadReg(TPS_VDCDC2);
        if (v < 0) {
            interruptible_sleep_on_timeout(&g_vibWq, g_vib.offTicks);
            continue;
        }
        auto nv = static_cast<uint8_t>(v ^ kTpsVibOn);
        TpsWriteReg(TPS_VDCDC2, nv);
        interruptible_sleep_on_timeout(&g_vibWq, (nv & kTpsVibOn) ? g_vib.onTicks : g_vib.offTicks);
    }
    clearVib();
    return 0;
}

}  // namespace

int TpsVibCtrl(int on, int onMs, int offMs) {
    Masked m;
    g_vib.onTicks = msToTicks(onMs);
    g_vib.offTicks = msToTicks(offMs);
    g_vib.state = on == 1;
    TPS_DBG("vib %d on %ld off %ld", g_vib.state, g_vib.onTicks, g_vib.offTicks);
    wake_up_interruptible(&g_vibWq);
    return 0;
}

TpsVibParms tpsVib_parms() {
    Masked m;
    return g_vib;
}

int tpsVib_start() {
    {
        Masked m;
        g_vib = TpsVibParms{};
    }
    init_waitqueue_head(&g_vibWq);
    init_completion(&g_vibStarted);
    g_vibThread = kernel_thread(vibratorThread, nullptr, 0);
    if (g_vibThread <= 0) {
        g_vibThread = 0;
        return -ENOMEM;
    }
    wait_for_completion(&g_vibStarted);
    return 0;
}

void tpsVib_stop() {
    if (!g_vibThread)
        return;
    send_sig(SIGKILL, kapi_thread_task(g_vibThread), 1);
    wake_up_interruptible(&g_vibWq);
    kapi_thread_join(g_vibThread);
    g_vibThread = 0;
    kapi_waitqueue_destroy(&g_vibWq);
    kapi_completion_destroy(&g_vibStarted);
}
