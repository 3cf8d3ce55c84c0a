// mpuio: the headset-button driver. Watches MPUIO pin 12 from a thread of
// its own, woken by the pin's interrupt 236, and posts each settled change
// on the keypad's input device, while a headset is in and the media server
// wants headset reports (gpio3's exports).
#include "mpuio.h"

#include <signal.h>

#include "gpio3.h"
#include "input_event.h"
#include "kapi.h"
#include "keypad.h"
#include "omap_gpio.h"

namespace mpuio {
// Switches on MPUIO_DBG output. mpuio_init() clears it, so it has to be set after the module is
// loaded.
uint8_t mpuio_dmsg = 0;
}

namespace {
int mpuio_debug_level = 0;  // declared for the loader; it changes nothing
}
MODULE_PARM_INT(mpuio_debug_level)

#define MPUIO_DBG(fmt, ...)                                                              \
    do {                                                                                 \
        if (mpuio::mpuio_dmsg)                                                           \
            printk("<6>%s:%d: " fmt "\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

namespace {

constexpr uint16_t kPin = 1u << kMpuioButtonPin;
constexpr long kSampleTicks = 5;
// Counts matches with the sample before, not samples: a changed level needs seven, because the
// first only differs.
constexpr int kSettledSamples = 6;

// The code posted for each pin.
constexpr unsigned int mpuio_event[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

volatile uint8_t* g_mpuio = nullptr;
wait_queue_head_t g_wq;
completion g_started;
int g_thread = 0;
bool g_kicked = false;       // the interrupt came; guarded by the interrupt mask
// Kept between reads, so an unchanged line settles in six samples, 30 ticks, and a changed one in
// seven, 35 ticks.
uint16_t g_prevSample = 0;   // the thread's own

// Holds local interrupts off for a scope and puts back the state it found, so it may nest.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

uint16_t reg(unsigned long off) { return readw(g_mpuio + off); }
void setReg(unsigned long off, uint16_t v) { writew(v, g_mpuio + off); }

// A read-modify-write of a register that mpuio_isr() writes too, so mpuioThread() and mpuio_exit()
// hold Masked around it; otherwise one update could undo the other.
void pinMask(bool masked) {
    uint16_t v = reg(OMAP_MPUIO_GPIO_MASKIT);
    setReg(OMAP_MPUIO_GPIO_MASKIT, static_cast<uint16_t>(masked ? v | kPin : v & ~kPin));
}

bool stopping() { return signal_pending(kapi_current()) != 0; }

// Samples the pin until six samples in a row match their predecessor; a differing one restarts the
// count. A stop request also ends the loop, with a level that may not be settled, so callers test
// stopping() before they act on it.
uint16_t tiwipp_mpuio_read() {
    int equal = 0;
    for (;;) {
        auto v = static_cast<uint16_t>(reg(OMAP_MPUIO_INPUT_LATCH) & kPin);
        schedule_timeout(kSampleTicks);
        equal = v == g_prevSample ? equal + 1 : 0;
        g_prevSample = v;
        if (equal == kSettledSamples || stopping())
            return v;
    }
}

void innovator_mpuio_report(uint16_t old, uint16_t now) {
    for (int pin = 0; pin < 15; ++pin) {
        const uint16_t bit = static_cast<uint16_t>(1u << pin);
        if (!((old ^ now) & bit))
            continue;
        // The value is the bit itself, not 1: a press of pin 12 goes out as code 13 with value
        // 4096, its release with value 0.
        const int value = now & bit;
        // A report that is not wanted is dropped, not kept for later: scan() takes the new level
        // as known either way.
        if (pin == kMpuioButtonPin && gpio3_enable_interrupt != 1) {
            MPUIO_DBG("toss report type = %d, code = %u, value = %d", kEvTypeHeadsetButton, mpuio_event[pin], value);
            continue;
        }
        mpuio_input_event(kEvTypeHeadsetButton, mpuio_event[pin], value);
        MPUIO_DBG("type = %d, code = %u, value = %d", kEvTypeHeadsetButton, mpuio_event[pin], value);
    }
}

// Follows one press until the line settles at 0. Starting from 0, it posts nothing for a bounce
// that settles back up, and a held button is posted once.
void scan() {
    uint16_t old = 0;
    for (;;) {
        uint16_t level = tiwipp_mpuio_read();
        if (stopping())
            return;
        if (level != old)
            innovator_mpuio_report(old, level);
        schedule_timeout(1);
        if (level == 0 || stopping())
            return;
        old = level;
    }
}

int mpuioThread(void*) {
    kapi_block_signals_but_kill();
    kapi_set_comm("mpuiot");
    complete(&g_started);
    while (!stopping()) {
        {
            // With interrupts off, mpuio_isr() cannot slip in between the test of g_kicked and the
            // sleep, which would lose the wake-up.
            Masked m;
            MPUIO_DBG("sleep");
            // A button already down skips the sleep and goes straight to scan(), as no new rising
            // edge would come for it.
            if (tiwipp_mpuio_read() == 0 && !stopping()) {
                if (gpio3_enable_interrupt && gpio3_preval == 0) {
                    MPUIO_DBG("unmask MPUIO interrupt");
                    pinMask(false);
                }
                while (!g_kicked && !stopping())
                    kapi_sleep_on(&g_wq, 0, true);
            }
            g_kicked = false;
        }
        if (stopping())
            break;
        MPUIO_DBG("wake");
        scan();
    }
    // The thread may have unmasked the pin after mpuio_exit() masked it, so it masks it once more
    // on its way out.
    Masked m;
    pinMask(true);
    return 0;
}

// Masks the pin so that bounces raise no more interrupts while the thread samples, and sets
// g_kicked before the wake-up because the thread tests it on waking.
void mpuio_isr(int, void*, pt_regs*) {
    pinMask(true);
    MPUIO_DBG("interrupt");
    g_kicked = true;
    wake_up_interruptible(&g_wq);
}

// The signal goes first, so that the woken thread finds stopping() true. After the join nothing of
// the thread uses the queue, and undo() may destroy it.
void stopThread() {
    send_sig(SIGKILL, kapi_thread_task(g_thread), 1);
    wake_up_interruptible(&g_wq);
    kapi_thread_join(g_thread);
    g_thread = 0;
}

void undo() {
    kapi_waitqueue_destroy(&g_wq);
    kapi_completion_destroy(&g_started);
}

int mpuio_init() {
    g_mpuio = static_cast<volatile uint8_t*>(ioremap(kOmapMpuioBase, kOmapMpuioSize));
    if (!g_mpuio) {
        printk("<0>%s:%d: MPUIO registers not mapped\n", __func__, __LINE__);
        return -ENOMEM;
    }
    mpuio::mpuio_dmsg = 0;
    g_kicked = false;
    g_prevSample = 0;
    init_waitqueue_head(&g_wq);
    init_completion(&g_started);
    {
        Masked m;
        setReg(OMAP_MPUIO_GPIO_DEBOUNCING, 0xFF);
        setReg(OMAP_MPUIO_IO_CNTL, static_cast<uint16_t>(reg(OMAP_MPUIO_IO_CNTL) | kPin));
        // Masked before the edge is chosen, as no handler is installed yet.
        pinMask(true);
        setReg(OMAP_MPUIO_GPIO_INT_EDGE, static_cast<uint16_t>(reg(OMAP_MPUIO_GPIO_INT_EDGE) | kPin));
    }
    g_thread = kernel_thread(mpuioThread, nullptr, 0);
    if (g_thread <= 0) {
        printk("<0>%s:%d: Creating thread fail\n", __func__, __LINE__);
        undo();
        return -1;
    }
    wait_for_completion(&g_started);
    // &g_wq is the handler's identity here; free_irq() must be given the same pointer.
    if (request_irq(omapMpuioIrq(kMpuioButtonPin), mpuio_isr, SA_INTERRUPT, "mpuio", &g_wq) < 0) {
        printk("<0>%s:%d: Requesting IRQ fail\n", __func__, __LINE__);
        pinMask(true);
        stopThread();
        undo();
        return -EINVAL;
    }
    printk("<0>MPUIO Driver has been installed.\t\tVer:1.0 (May 8 2006)\n");
    return 0;
}

void mpuio_exit() {
    {
        Masked m;
        pinMask(true);
    }
    // The handler goes before the thread and the queue, since it wakes g_wq.
    free_irq(omapMpuioIrq(kMpuioButtonPin), &g_wq);
    stopThread();
    undo();
    printk("<0>MPUIO Driver has been uninstalled\n");
}

}  // namespace

module_init(mpuio_init);
module_exit(mpuio_exit)
