/*
 * Answers register accesses for a random-number generator mapped at kRngBase. Reading the output
 * register draws a word through nextWord and makes the next two status reads report busy, while
 * the set-up registers return what was last written. Both attach calls choose the word source and
 * prime g_last before the registers are mapped.
 */
#include "rng_model.h"

#include <sys/random.h>

#include <cerrno>

#include "kapi.h"

namespace {

constexpr int kBusyReads = 2;  // status reads busy after each word

bool g_attached = false;
bool g_seeded = false;
uint32_t g_seed = 0;
int g_repeat = 0;
uint32_t g_last = 0;
int g_busy = 0;
RngModelState g_state{};

uint32_t nextWord() {
    if (g_repeat > 0) {
        --g_repeat;
        return g_last;
    }
    uint32_t w = 0;
    if (g_seeded) {
        // xorshift32: cheap and never stuck at the same word
        g_seed ^= g_seed << 13;
        g_seed ^= g_seed >> 17;
        g_seed ^= g_seed << 5;
        w = g_seed;
    } else {
        // Retries when a signal interrupts the call.
        while (getrandom(&w, sizeof w, 0) < 0 && errno == EINTR) {
        }
    }
    g_last = w;
    return w;
}

uint32_t rngRead(void*, unsigned long off, int) {
    unsigned long flags;
    // Keeps the word, its count and the busy count in step for other readers.
    local_irq_save(flags);
    uint32_t v = 0;
    if (off == kRngOut) {
        v = nextWord();
        ++g_state.words;
        g_busy = kBusyReads;
    } else if (off == kRngStatus) {
        if (g_busy > 0) {
            --g_busy;
            ++g_state.busyReads;
            v = 1;
        }
    } else if (off == kRngConfig) {
        v = g_state.config;
    } else if (off == kRngPower) {
        v = g_state.power;
    }
    restore_flags(flags);
    return v;
}

void rngWrite(void*, unsigned long off, int, uint32_t v) {
    unsigned long flags;
    local_irq_save(flags);
    if (off == kRngConfig)
        g_state.config = v;
    else if (off == kRngPower)
        g_state.power = v;
    restore_flags(flags);
}

const kapi_regs_ops kOps{rngRead, rngWrite};

int attach() {
    g_state = {};
    g_busy = 0;
    int rc = kapi_mmio_map_regs(kRngBase, 0x40, &kOps, nullptr);
    g_attached = rc == 0;
    return rc;
}

}  // namespace

int rngModel_attach() {
    g_seeded = false;
    g_repeat = 0;
    nextWord();  // a first word for the repeats to copy
    return attach();
}

int rngModel_attachSeeded(uint32_t seed, int repeat) {
    g_seeded = true;
    // Xorshift turns 0 into 0 for ever, so a zero seed becomes 1.
    g_seed = seed ? seed : 1;
    g_repeat = 0;
    nextWord();
    // Set after the priming draw: with repeat 3, the first three output words equal the primed
    // word and the fourth is new.
    g_repeat = repeat > 0 ? repeat : 0;
    return attach();
}

void rngModel_detach() {
    if (!g_attached)
        return;
    kapi_mmio_unmap(kRngBase);
    g_attached = false;
}

RngModelState rngModel_state() {
    unsigned long flags;
    local_irq_save(flags);
    RngModelState s = g_state;
    restore_flags(flags);
    return s;
}
