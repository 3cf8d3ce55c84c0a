/*
 * Keeps the counter as a base value and a timestamp, and works out the current count on demand
 * instead of ticking. Register writes change that pair and re-arm a kernel timer for the overflow,
 * where the counter stops and the reset handler is called. Register accesses and state snapshots
 * run with interrupts masked.
 */
#include "watchdog_model.h"

#include "kapi.h"

namespace {

constexpr int kPendingReads = 3;  // write-pending reads set after a write

struct Wdt {
    bool attached = false;
    void (*reset)() = nullptr;
    int pending = 0;
    uint32_t startStopLast = 0;
    bool running = false;
    uint32_t load = 0, cntl = 0;
    uint32_t base = 0;              // counter at baseUs
    unsigned long long baseUs = 0;
    uint32_t lastTrigger = 0;
    uint64_t triggers = 0, resets = 0, pendingPolls = 0;
    std::vector<WdtWrite> writes;
    timer_list expiry;
};
Wdt& g = *new Wdt;  // guarded by the interrupt mask

// Restores the saved flags on every return path, and after the return value has been built.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { restore_flags(f); }
};

uint32_t counterNow() {
    // While stopped, base itself is the frozen count.
    if (!g.running)
        return g.base;
    unsigned long long ticks = (kapi_clock_us() - g.baseUs) * kWdtHz / 1000000ull;
    unsigned long long c = g.base + ticks;
    // Holds at the maximum if the timer runs late, rather than wrapping to a small count.
    return c > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(c);
}

// Rounds up so the count has really passed its top by then: with base 0xFFFFFFFF one tick is left,
// 31.25 us, which gives 32.
unsigned long long overflowUs() {
    unsigned long long left = 0x100000000ull - g.base;
    return g.baseUs + (left * 1000000ull + kWdtHz - 1) / kWdtHz;
}

void arm() {
    if (!g.running) {
        del_timer(&g.expiry);
        return;
    }
    unsigned long long us = overflowUs();
    // Converts to 10,000 us timer ticks, again rounding up so the timer is not set ahead of the
    // overflow: 1,000,001 us becomes tick 101.
    mod_timer(&g.expiry, static_cast<unsigned long>((us + 9999) / 10000));
}

void setCounter(uint32_t v) {
    g.base = v;
    g.baseUs = kapi_clock_us();
    arm();
}

void expired(unsigned long) {
    if (!g.running)
        return;
    // A run that comes before the present overflow time only arms the timer again.
    if (kapi_clock_us() < overflowUs()) {
        arm();
        return;
    }
    g.running = false;
    ++g.resets;
    printk("<0>watchdog reset\n");
    if (g.reset)
        g.reset();
}

uint32_t wdtRead(void*, unsigned long off, int) {
    Masked m;
    switch (off) {
    case kWdtCntl:
        return g.cntl;
    case kWdtCounter:
        return counterNow();
    case kWdtLoad:
        return g.load;
    case kWdtTrigger:
        return g.lastTrigger;
    case kWdtPending:
        // Each poll uses up one pending read, so after a write three polls return 0x3F and the
        // fourth 0.
        if (g.pending > 0) {
            --g.pending;
            ++g.pendingPolls;
            return 0x3F;
        }
        return 0;
    default:
        return 0;
    }
}

void wdtWrite(void*, unsigned long off, int, uint32_t v) {
    Masked m;
    // Taken before pending is set again, so the record tells whether this write overlapped the
    // previous one.
    bool wasPending = g.pending > 0;
    g.pending = kPendingReads;
    if (off == kWdtTrigger) {
        // Repeating the last value reloads nothing. It starts at 0, so a first trigger write of 0
        // has no effect.
        if (v != g.lastTrigger) {
            g.lastTrigger = v;
            ++g.triggers;
            setCounter(g.load);
        }
        return;
    }
    g.writes.push_back({off, v, wasPending});
    switch (off) {
    case kWdtCntl:
        g.cntl = v;
        break;
    case kWdtCounter:
        setCounter(v);
        break;
    case kWdtLoad:
        g.load = v;
        break;
    case kWdtStartStop:
        if (g.startStopLast == 0xAAAA && v == 0x5555 && g.running) {
            // Freeze the count before clearing running; the other way round counterNow would
            // return the old base and lose the elapsed ticks.
            g.base = counterNow();
            g.running = false;
            arm();
        } else if (g.startStopLast == 0xBBBB && v == 0x4444 && !g.running) {
            g.running = true;
            // Only the timestamp moves, so counting resumes from the frozen base.
            g.baseUs = kapi_clock_us();
            arm();
        }
        // Kept for any value, so 0xAAAA, 0x1234, 0x5555 does not stop the counter, while writes to
        // other registers in between do not break a pair.
        g.startStopLast = v;
        break;
    default:
        break;
    }
}

const kapi_regs_ops kOps{wdtRead, wdtWrite};

}  // namespace

int watchdogModel_attach(void (*reset)()) {
    {
        Masked m;
        g.reset = reset;
        g.pending = 0;
        g.startStopLast = 0;
        g.running = false;  // out of reset the board's loader has it stopped
        g.load = g.cntl = g.base = 0;
        g.lastTrigger = 0;
        g.triggers = g.resets = g.pendingPolls = 0;
        g.writes.clear();
        init_timer(&g.expiry);
        g.expiry.function = expired;
    }
    int rc = kapi_mmio_map_regs(kWdtBase, 0x100, &kOps, nullptr);
    g.attached = rc == 0;
    return rc;
}

void watchdogModel_detach() {
    if (!g.attached)
        return;
    del_timer_sync(&g.expiry);
    kapi_mmio_unmap(kWdtBase);
    g.attached = false;
}

WdtState watchdogModel_state() {
    Masked m;
    return {g.running, g.load, counterNow(), g.lastTrigger, g.triggers, g.resets, g.pendingPolls};
}

std::vector<WdtWrite> watchdogModel_writes() {
    Masked m;
    return g.writes;
}
