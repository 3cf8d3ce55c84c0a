// watchdog: starts the 32 kHz watchdog and feeds it from the timer
// interrupt's hook, so a board whose kernel stops ticking is reset.
#include "kapi.h"

namespace {

constexpr unsigned long kWdtPhys = 0xFFFEB000ul;
constexpr unsigned long kCntl = 0x24;
constexpr unsigned long kCounter = 0x28;
constexpr unsigned long kLoad = 0x2C;
constexpr unsigned long kTrigger = 0x30;
constexpr unsigned long kPending = 0x34;
constexpr unsigned long kStartStop = 0x48;
constexpr uint32_t kHz = 32000;

int margin = 30;  // seconds
MODULE_PARM_INT(margin);

volatile uint8_t* g_regs = nullptr;
uint32_t g_count = 0;  // last trigger value; touched by the hook only (mask held)

void put(unsigned long off, uint32_t v) {
    writel(v, g_regs + off);
    while (readl(g_regs + kPending))
        udelay(50);
}

void feed() { writel(++g_count, g_regs + kTrigger); }

int watchdog_init() {
    if (mxptmr_irq_callback) {
        printk("<3>mxptmr_irq_callback is in use\n");
        return -1;
    }
    // Past this the counter's start would wrap into a far shorter timeout.
    if (margin <= 0 || static_cast<uint32_t>(margin) > 0xFFFFFFFFu / kHz) {
        printk("<3>invalid margin\n");
        return -1;
    }
    g_regs = static_cast<volatile uint8_t*>(ioremap(kWdtPhys, 0x100));
    if (!g_regs)
        return -1;
    const uint32_t start = 0u - static_cast<uint32_t>(margin) * kHz;
    put(kStartStop, 0xAAAA);
    put(kStartStop, 0x5555);
    put(kCntl, 0);
    put(kLoad, start);
    put(kCounter, start);
    put(kStartStop, 0xBBBB);
    put(kStartStop, 0x4444);
    unsigned long flags;
    local_irq_save(flags);
    g_count = 0;
    mxptmr_irq_callback = feed;
    restore_flags(flags);
    printk("<6>Timer started\n");
    return 0;
}

void watchdog_exit() {
    put(kStartStop, 0xAAAA);
    put(kStartStop, 0x5555);
    unsigned long flags;
    local_irq_save(flags);
    mxptmr_irq_callback = nullptr;
    restore_flags(flags);
    iounmap(const_cast<uint8_t*>(g_regs));
    g_regs = nullptr;
    printk("<6>Timer stopped\n");
}

}  // namespace

module_init(watchdog_init);
module_exit(watchdog_exit);
