// fiqroute: routes interrupt 3 to the processor's fast-interrupt input.
#include "kapi.h"

namespace {

constexpr unsigned long kLevel3 = 0xFFFECB28ul;  // interrupt 3's level register
constexpr unsigned int kIrq = 3;
constexpr uint32_t kFiq = 1u << 0;

volatile uint8_t* g_level = nullptr;
bool g_haveIrq = false;  // another driver's line is not ours to free

void ext_fiq_interrupt(int, void*, pt_regs*) { printk("<0>%s\n", __func__); }

int fiqroute_init() {
    g_level = static_cast<volatile uint8_t*>(ioremap(kLevel3, 4));
    if (!g_level)
        return -1;
    writel(readl(g_level) | kFiq, g_level);
    // The result is not checked: a taken line leaves the routing in place.
    g_haveIrq = request_irq(kIrq, ext_fiq_interrupt, 0, "Ext FIQ", nullptr) == 0;
    return 0;
}

void fiqroute_exit() {
    if (g_haveIrq)
        free_irq(kIrq, nullptr);
    g_haveIrq = false;
    writel(readl(g_level) & ~kFiq, g_level);
    iounmap(const_cast<uint8_t*>(g_level));
    g_level = nullptr;
}

}  // namespace

module_init(fiqroute_init);
module_exit(fiqroute_exit);
