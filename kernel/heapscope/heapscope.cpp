// heapscope: runs the board kernel's slab and task monitors on a timer,
// first after `sdelay` jiffies, then one of them every `period`.
#include "kapi.h"

namespace {

int sdelay = 6000;  // jiffies: 60 s
int period = 3000;  // jiffies: 30 s
MODULE_PARM_INT(sdelay);
MODULE_PARM_INT(period);

timer_list g_timer;
// Touched by the timer only (the mask held).
bool g_started = false;
bool g_slabNext = true;

void heapscope_run(unsigned long) {
    if (!g_started) {
        unsigned long flags;
        local_irq_save(flags);
        init_slabmon(sdelay);
        init_taskmon(sdelay);
        restore_flags(flags);
        g_started = true;
    } else if (g_slabNext) {
        do_slabmon_once();
        g_slabNext = false;
    } else {
        do_taskmon_once();
        g_slabNext = true;
    }
    mod_timer(&g_timer, jiffies + static_cast<unsigned long>(period));
}

int heapscope_init() {
    g_started = false;
    g_slabNext = true;
    init_timer(&g_timer);
    g_timer.function = heapscope_run;
    g_timer.expires = jiffies + static_cast<unsigned long>(sdelay);
    add_timer(&g_timer);
    return 0;
}

void heapscope_exit() { del_timer_sync(&g_timer); }

}  // namespace

module_init(heapscope_init);
module_exit(heapscope_exit);
