// The OMAP 32 kHz watchdog as hardware (0xFFFEB000): prescaler control 0x24,
// counter 0x28, load 0x2C, trigger 0x30, write-pending status 0x34 and
// start/stop 0x48. Each write keeps the write-pending status set for a few
// reads; 0xAAAA then 0x5555 stops it, 0xBBBB then 0x4444 starts it; while
// running the counter counts up from what was written at 32,000 a second and
// a trigger write of a new value reloads it from the load register. At
// overflow "watchdog reset" is logged and the reset handler runs.
//
// State is the hardware's, guarded by the kernel's interrupt mask.
#pragma once

#include <cstdint>
#include <vector>

inline constexpr unsigned long kWdtBase = 0xFFFEB000ul;
inline constexpr unsigned long kWdtCntl = 0x24;
inline constexpr unsigned long kWdtCounter = 0x28;
inline constexpr unsigned long kWdtLoad = 0x2C;
inline constexpr unsigned long kWdtTrigger = 0x30;
inline constexpr unsigned long kWdtPending = 0x34;
inline constexpr unsigned long kWdtStartStop = 0x48;
inline constexpr uint32_t kWdtHz = 32000;

// `reset` runs (from a kernel timer, mask held) when the counter overflows.
int watchdogModel_attach(void (*reset)());
void watchdogModel_detach();

struct WdtWrite {
    unsigned long offset;
    uint32_t value;
    bool whilePending;  // written before the last write completed
};
struct WdtState {
    bool running;
    uint32_t load, counter;  // counter as read now
    uint32_t lastTrigger;    // the trigger register's last value
    uint64_t triggers;       // reloads by a trigger write
    uint64_t resets;
    uint64_t pendingPolls;   // write-pending reads that found it set
};
WdtState watchdogModel_state();
// Every write other than the trigger's, in order.
std::vector<WdtWrite> watchdogModel_writes();
