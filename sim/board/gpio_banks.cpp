/*
 * Models four GPIO banks and the MPUIO block with its keypad as registers behind the MMIO map, and
 * raises kernel interrupts when their conditions come true. Register writes and simulated inputs
 * change one shared state under the interrupt mask and then run raiseLines, which compares the
 * conditions with those it saw last. Keys, the headset and its button come in through bounceStart,
 * which replays contact bounce with kernel timers. gpioBanks_attach must run before inputs are
 * given, as it sets up both the registers and the timers.
 */
#include "gpio_banks.h"

#include <atomic>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "input_event.h"
#include "kapi.h"
#include "model_gate.h"
#include "omap_gpio.h"
#include "reg_log.h"

namespace {

struct Bank {
    OmapGpioBank r{};
};
// Reached through g, which is null before attach and after detach, so the entry points test it
// first.
struct Gpio {
    Bank banks[kGpioBanks];
    OmapMpuio mpuio{};
    uint16_t bankActive[kGpioBanks] = {};  // IRQSTATUS1 & IRQENABLE1 as last raised
    bool kbdActive = false;       // a key joins a driven column, unmasked
};
Gpio* g = nullptr;  // guarded by the interrupt mask
std::atomic<void (*)(int, uint16_t, uint16_t)> g_outputHook{nullptr};
ModelGate g_gate;

const unsigned long kBases[kGpioBanks] = {kOmapGpio1Base, kOmapGpio2Base, kOmapGpio3Base, kOmapGpio4Base};

// Holds the interrupt mask for a scope. The saved state is put back, so it nests inside a caller
// that is already masked.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

// Gives the rows pulled low, which takes a pressed key in a column whose KBC bit is 0. A key at
// column 2, row 3 shows as 0x08 when KBC is 0xFB and as 0 when it is 0xFF.
uint16_t rowsLow(const OmapMpuio& u) {
    uint16_t low = 0;
    for (int c = 0; c < kKeypadColumns; ++c)
        if (!(u.kbc & (1u << c)))
            for (int r = 0; r < kKeypadRows; ++r)
                if (u.keys & keypadKeyBit(c, r))
                    low = static_cast<uint16_t>(low | (1u << r));
    return low;
}

// Raises the lines whose condition has just become true. Under the mask.
void raiseLines() {
    for (int i = 0; i < kGpioBanks; ++i) {
        const OmapGpioBank& b = g->banks[i].r;
        // Status 0x0005 with enable 0x0004 gives 0x0004 and raises pin 2 once; further calls raise
        // nothing until the bit has been cleared or disabled and comes back. The second status and
        // enable pair raises no line here.
        auto active = static_cast<uint16_t>(b.irqStatus1 & b.irqEnable1);
        auto fresh = static_cast<uint16_t>(active & ~g->bankActive[i]);
        g->bankActive[i] = active;
        for (int bit = 0; bit < 16; ++bit)
            if (fresh & (1u << bit))
                kapi_irq_raise(omapGpioIrq(i + 1, bit));
    }
    OmapMpuio& u = g->mpuio;
    // Only unmasked bits are consumed; masked ones stay pending and raise their line when the mask
    // is lifted.
    auto active = static_cast<uint16_t>(u.gpioInt & ~u.gpioMaskit);
    u.gpioInt = static_cast<uint16_t>(u.gpioInt & ~active);  // the demultiplexer takes the edge
    for (int pin = 0; pin < 16; ++pin)
        if (active & (1u << pin))
            kapi_irq_raise(omapMpuioIrq(pin));
    // A second key pressed while the first still pulls a row low raises nothing, but masking and
    // unmasking with a key held raises the line again.
    bool kbd = !(u.kbdMaskit & 1) && rowsLow(u) != 0;
    if (kbd && !g->kbdActive)
        kapi_irq_raise(kIrqKeyboard);
    g->kbdActive = kbd;
}

// The edges among the changed input pins that the bank's edge control selects
// (per pin 0 none, 1 falling, 2 rising, 3 both).
uint16_t bankEdges(const OmapGpioBank& b, uint16_t before, uint16_t after) {
    uint16_t hits = 0;
    for (int bit = 0; bit < 16; ++bit) {
        if (!(((before ^ after) & b.direction) & (1u << bit)))
            continue;
        // Each pin has two bits, pins 0 to 7 in the first register and 8 to 15 in the second. Pin
        // 12 sits at bits 8 and 9 of edgeCtrl2, so 0x0100 there selects its falling edge.
        unsigned sel = bit < 8 ? (b.edgeCtrl1 >> (2 * bit)) & 3u : (b.edgeCtrl2 >> (2 * (bit - 8))) & 3u;
        bool rising = after & (1u << bit);
        if (sel == 3 || (sel == 1 && !rising) || (sel == 2 && rising))
            hits = static_cast<uint16_t>(hits | (1u << bit));
    }
    return hits;
}

void resetBank(OmapGpioBank& b) {
    b = OmapGpioBank{};
    b.direction = 0xFFFF;  // every pin an input
}

// An output pin reads back what is driven, an input pin the outside level.
uint16_t dataIn(const OmapGpioBank& b) {
    return static_cast<uint16_t>((b.dataOut & ~b.direction) | (b.pins & b.direction));
}

uint32_t bankRead(void* ctx, unsigned long off, int) {
    // The gate comes before the mask, so an access held there does not keep interrupts off.
    g_gate.pass();
    Masked m;
    if (!g)
        return 0xFFFF;
    const OmapGpioBank& b = g->banks[reinterpret_cast<uintptr_t>(ctx)].r;
    switch (off) {
    case OMAP_GPIO_IRQSTATUS1: return b.irqStatus1;
    case OMAP_GPIO_IRQENABLE1: return b.irqEnable1;
    case OMAP_GPIO_IRQSTATUS2: return b.irqStatus2;
    case OMAP_GPIO_IRQENABLE2: return b.irqEnable2;
    case OMAP_GPIO_WAKEUPENABLE: return b.wakeupEnable;
    case OMAP_GPIO_DATAIN: return dataIn(b);
    case OMAP_GPIO_DATAOUT: return b.dataOut;
    case OMAP_GPIO_DIRECTION: return b.direction;
    case OMAP_GPIO_EDGE_CTRL1: return b.edgeCtrl1;
    case OMAP_GPIO_EDGE_CTRL2: return b.edgeCtrl2;
    default: return 0;
    }
}

void bankWrite(void* ctx, unsigned long off, int width, uint32_t value) {
    g_gate.pass();
    Masked m;
    if (!g)
        return;
    const int index = static_cast<int>(reinterpret_cast<uintptr_t>(ctx));
    OmapGpioBank& b = g->banks[index].r;
    regLog_write(kBases[index] + off, width, value);
    // Kept so that the hook hears of a change through any of the three output registers, and of
    // none when the value stays the same.
    const uint16_t outBefore = b.dataOut;
    auto v = static_cast<uint16_t>(value);
    switch (off) {
    // Ones clear and zeros leave alone: writing 0x0004 to 0x000C leaves 0x0008.
    case OMAP_GPIO_IRQSTATUS1: b.irqStatus1 = static_cast<uint16_t>(b.irqStatus1 & ~v); break;
    case OMAP_GPIO_IRQENABLE1: b.irqEnable1 = v; break;
    case OMAP_GPIO_IRQSTATUS2: b.irqStatus2 = static_cast<uint16_t>(b.irqStatus2 & ~v); break;
    case OMAP_GPIO_IRQENABLE2: b.irqEnable2 = v; break;
    case OMAP_GPIO_WAKEUPENABLE: b.wakeupEnable = v; break;
    case OMAP_GPIO_DATAOUT: b.dataOut = v; break;
    case OMAP_GPIO_DIRECTION: b.direction = v; break;
    case OMAP_GPIO_EDGE_CTRL1: b.edgeCtrl1 = v; break;
    case OMAP_GPIO_EDGE_CTRL2: b.edgeCtrl2 = v; break;
    case OMAP_GPIO_CLEAR_IRQENABLE1: b.irqEnable1 = static_cast<uint16_t>(b.irqEnable1 & ~v); break;
    case OMAP_GPIO_CLEAR_IRQENABLE2: b.irqEnable2 = static_cast<uint16_t>(b.irqEnable2 & ~v); break;
    case OMAP_GPIO_CLEAR_WAKEUPENA: b.wakeupEnable = static_cast<uint16_t>(b.wakeupEnable & ~v); break;
    case OMAP_GPIO_CLEAR_DATAOUT: b.dataOut = static_cast<uint16_t>(b.dataOut & ~v); break;
    case OMAP_GPIO_SET_IRQENABLE1: b.irqEnable1 |= v; break;
    case OMAP_GPIO_SET_IRQENABLE2: b.irqEnable2 |= v; break;
    case OMAP_GPIO_SET_WAKEUPENA: b.wakeupEnable |= v; break;
    case OMAP_GPIO_SET_DATAOUT: b.dataOut |= v; break;
    default: break;  // read-only or absent
    }
    // The hook runs under the mask with the new value already stored, whatever the pins'
    // direction.
    if (b.dataOut != outBefore)
        if (auto hook = g_outputHook.load())
            hook(index + 1, outBefore, b.dataOut);
    // Needed after a write: enabling a bit already latched must raise its line, and clearing one
    // must let the next edge raise it again.
    raiseLines();
}

uint32_t mpuioRead(void*, unsigned long off, int) {
    g_gate.pass();
    Masked m;
    if (!g)
        return 0xFFFF;
    OmapMpuio& u = g->mpuio;
    switch (off) {
    case OMAP_MPUIO_INPUT_LATCH: return static_cast<uint16_t>((u.output & ~u.ioCntl) | (u.pins & u.ioCntl));
    case OMAP_MPUIO_OUTPUT: return u.output;
    case OMAP_MPUIO_IO_CNTL: return u.ioCntl;
    case OMAP_MPUIO_GPIO_INT_EDGE: return u.gpioIntEdge;
    case OMAP_MPUIO_GPIO_INT: {
        uint16_t v = u.gpioInt;
        // Reading takes the pending bits, so a second read gives 0 until a new edge arrives.
        u.gpioInt = 0;
        ++u.gpioIntReads;
        return v;
    }
    case OMAP_MPUIO_GPIO_MASKIT: return u.gpioMaskit;
    case OMAP_MPUIO_GPIO_DEBOUNCING: return u.debouncing;
    case OMAP_MPUIO_KBR_LATCH:
        ++u.latchReads;
        // The latch is active low over five rows: no key reads 0x1F, row 3 low reads 0x17.
        return static_cast<uint16_t>(0x1F & ~rowsLow(u));
    case OMAP_MPUIO_KBC: return u.kbc;
    case OMAP_MPUIO_KBD_MASKIT: return u.kbdMaskit;
    default: return 0;
    }
}

void mpuioWrite(void*, unsigned long off, int, uint32_t value) {
    g_gate.pass();
    Masked m;
    if (!g)
        return;
    OmapMpuio& u = g->mpuio;
    auto v = static_cast<uint16_t>(value);
    switch (off) {
    case OMAP_MPUIO_OUTPUT: u.output = v; break;
    case OMAP_MPUIO_IO_CNTL: u.ioCntl = v; break;
    case OMAP_MPUIO_GPIO_INT_EDGE: u.gpioIntEdge = v; break;
    case OMAP_MPUIO_GPIO_MASKIT: u.gpioMaskit = v; break;
    case OMAP_MPUIO_GPIO_DEBOUNCING: u.debouncing = v; break;
    case OMAP_MPUIO_KBC: u.kbc = static_cast<uint16_t>(v & 0xFF); break;
    case OMAP_MPUIO_KBD_MASKIT: u.kbdMaskit = static_cast<uint16_t>(v & 1); break;
    default: break;
    }
    // Driving a column or lifting a mask can bring up an interrupt with no key moving.
    raiseLines();
}

uint32_t dummyRead(void*, unsigned long, int) {
    g_gate.pass();
    Masked m;
    if (g)
        ++g->mpuio.dummyReads;
    return 0;
}
void dummyWrite(void*, unsigned long, int, uint32_t) {}

// Under the mask, with g set.
void setBankPinsLocked(int i, uint16_t mask, bool high) {
    OmapGpioBank& b = g->banks[i].r;
    // Edges are judged on the level the register shows, so moving a pin that is set as output
    // latches nothing. Hits go into both status registers whether enabled or not; raiseLines
    // applies the enable bits.
    uint16_t before = dataIn(b);
    b.pins = static_cast<uint16_t>(high ? b.pins | mask : b.pins & ~mask);
    uint16_t hits = bankEdges(b, before, dataIn(b));
    b.irqStatus1 |= hits;
    b.irqStatus2 |= hits;
    raiseLines();
}

uint16_t mpuioIn(const OmapMpuio& u) { return static_cast<uint16_t>((u.output & ~u.ioCntl) | (u.pins & u.ioCntl)); }

void setMpuioPinsLocked(uint16_t mask, bool high) {
    OmapMpuio& u = g->mpuio;
    uint16_t before = mpuioIn(u);
    u.pins = static_cast<uint16_t>(high ? u.pins | mask : u.pins & ~mask);
    uint16_t after = mpuioIn(u);
    // A pin counts when its new level equals its edge bit: a rise to 1 with the bit 1, or a fall
    // to 0 with the bit 0.
    auto changed = static_cast<uint16_t>((before ^ after) & u.ioCntl);
    // GPIO_INT_EDGE: 1 takes the rising edge, 0 the falling one.
    auto hits = static_cast<uint16_t>(changed & ~(after ^ u.gpioIntEdge));
    u.gpioInt |= hits;
    raiseLines();
}

// ---- inputs with their bounce: a kernel timer each, run under the mask ----
struct Bounce {
    timer_list t;
    std::vector<int> ms;  // the states' lengths; guarded by the mask
    size_t next = 0;
    bool target = false;
    int index = 0;
    void (*apply)(int index, bool on) = nullptr;
};

void applyKey(int bit, bool down) {
    if (!g)
        return;
    g->mpuio.keys = down ? g->mpuio.keys | (1u << bit) : g->mpuio.keys & ~(1u << bit);
    raiseLines();
}
void applyHeadset(int, bool in) {
    if (g)
        setBankPinsLocked(2, 0x1000, !in);  // the line is low with a headset in
}
void applyButton(int, bool down) {
    if (g)
        setMpuioPinsLocked(0x1000, down);
}

constexpr int kKeyBits = 27;
Bounce g_bounces[kKeyBits + 2];  // the keys by mask bit, the headset line, the button

// Rounds up and gives at least one tick, so no state is lost: with HZ at 100, 12 ms gives 2199 /
// 1000 = 2 ticks.
unsigned long msTicks(int ms) {
    unsigned long t = (static_cast<unsigned long>(ms) * HZ + 999) / 1000;
    return t ? t : 1;
}

void bounceStep(unsigned long data) {
    Bounce& b = g_bounces[data];
    ++b.next;
    // Even states show the target and odd ones its opposite, and past the last length the target
    // stays. Lengths 5 and 3 give the target for 5 ms, the opposite for 3 ms, then the target for
    // good.
    bool on = b.next >= b.ms.size() || b.next % 2 == 0 ? b.target : !b.target;
    b.apply(b.index, on);
    if (b.next < b.ms.size()) {
        b.t.expires = jiffies + msTicks(b.ms[b.next]);
        add_timer(&b.t);
    }
}

void bounceStart(size_t slot, bool target, const int* ms, int n) {
    Bounce& b = g_bounces[slot];
    Masked m;
    // A new event replaces a bounce still running on the same slot, so a stale step cannot undo
    // it.
    del_timer(&b.t);
    b.ms.assign(ms, ms + (n > 0 && ms ? n : 0));
    b.next = 0;
    b.target = target;
    b.apply(b.index, target);
    if (!b.ms.empty()) {
        b.t.function = bounceStep;
        b.t.data = slot;
        b.t.expires = jiffies + msTicks(b.ms[0]);
        add_timer(&b.t);
    }
}

// Run with no timer pending, which is why attach stops them first: setting up a queued timer anew
// would break the kernel's list.
void bouncesInit() {
    for (int i = 0; i < kKeyBits + 2; ++i) {
        Bounce& b = g_bounces[i];
        init_timer(&b.t);
        b.index = i;
        b.apply = i < kKeyBits ? applyKey : i == kKeyBits ? applyHeadset : applyButton;
    }
}

void bouncesStop() {
    Masked m;
    for (Bounce& b : g_bounces)
        del_timer(&b.t);
}

const kapi_regs_ops kBankOps{bankRead, bankWrite};
const kapi_regs_ops kMpuioOps{mpuioRead, mpuioWrite};
const kapi_regs_ops kDummyOps{dummyRead, dummyWrite};

std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

}  // namespace

int gpioBanks_attach() {
    // The new state is filled in before g points to it, so no access sees a half-built one.
    auto* n = new Gpio;
    for (Bank& b : n->banks)
        resetBank(b.r);
    n->mpuio.ioCntl = 0xFFFF;
    n->mpuio.gpioMaskit = 0xFFFF;
    n->mpuio.kbc = 0xFF;
    n->mpuio.kbdMaskit = 1;
    n->banks[2].r.pins = 0x1000;  // no headset: the line's pull-up
    bouncesStop();
    bouncesInit();
    {
        Masked m;
        delete g;
        g = n;
    }
    int rc = 0;
    // Stops at the first failed mapping; detach then undoes what was mapped.
    for (uintptr_t i = 0; i < kGpioBanks && rc == 0; ++i)
        rc = kapi_mmio_map_regs(kBases[i], kOmapGpioBankSize, &kBankOps, reinterpret_cast<void*>(i));
    if (rc == 0)
        rc = kapi_mmio_map_regs(kOmapMpuioBase, kOmapMpuioSize, &kMpuioOps, nullptr);
    if (rc == 0)
        rc = kapi_mmio_map_regs(kOmapKeypadDummyRead, kOmapKeypadDummySize, &kDummyOps, nullptr);
    if (rc < 0)
        gpioBanks_detach();
    return rc;
}

// Unmaps and stops the timers before the state goes. The pointer is swapped out under the mask, so
// no masked section still uses it when it is deleted.
void gpioBanks_detach() {
    for (unsigned long b : kBases)
        kapi_mmio_unmap(b);
    kapi_mmio_unmap(kOmapMpuioBase);
    kapi_mmio_unmap(kOmapKeypadDummyRead);
    bouncesStop();
    Gpio* old;
    {
        Masked m;
        old = g;
        g = nullptr;
    }
    delete old;
    // Opens the gate last: accesses let through now find g null, and bank reads return 0xFFFF.
    g_gate.set(false);
}

OmapGpioBank gpioBanks_bank(int bank) {
    Masked m;
    // Banks count from 1 here and from 0 inside; a number out of range gets a default bank.
    if (!g || bank < 1 || bank > kGpioBanks)
        return OmapGpioBank{};
    return g->banks[bank - 1].r;
}

void gpioBanks_setPins(int bank, uint16_t mask, bool high) {
    Masked m;
    if (!g || bank < 1 || bank > kGpioBanks)
        return;
    setBankPinsLocked(bank - 1, mask, high);
}

void gpioBanks_setMpuioPins(uint16_t mask, bool high) {
    Masked m;
    if (g)
        setMpuioPinsLocked(mask, high);
}

void gpioBanks_latchIrq(int bank, uint16_t mask) {
    Masked m;
    if (!g || bank < 1 || bank > kGpioBanks)
        return;
    OmapGpioBank& b = g->banks[bank - 1].r;
    // Latches bits with no pin moving and no look at the edge control. A bit already active raises
    // nothing more.
    b.irqStatus1 |= mask;
    b.irqStatus2 |= mask;
    raiseLines();
}

int gpioBanks_key(int column, int row, bool down, const int* bounceMs, int bounces) {
    uint32_t bit = keypadKeyBit(column, row);
    if (!bit)
        return -EINVAL;
    // The key's mask bit becomes its slot: 0x20 has 5 trailing zeros, so slot 5. Zero was refused
    // above, as __builtin_ctz has no defined result for it.
    bounceStart(static_cast<size_t>(__builtin_ctz(bit)), down, bounceMs, bounces);
    return 0;
}

void gpioBanks_headset(bool in, const int* bounceMs, int bounces) {
    bounceStart(kKeyBits, in, bounceMs, bounces);
}

void gpioBanks_hsButton(bool down, const int* bounceMs, int bounces) {
    bounceStart(kKeyBits + 1, down, bounceMs, bounces);
}

// Reads a line such as "key 2 3 down 5 3", where the trailing numbers are bounce lengths in ms. A
// word other than key or headset takes the hsbutton path, so the caller picks out the commands.
// Nothing is applied until the whole line has been read.
std::string gpioBanks_input(const std::string& line) {
    std::istringstream in(line);
    std::string cmd, how;
    in >> cmd;
    int column = 0, row = 0;
    const char* usage = cmd == "key" ? "error: key C R down|up [MS...]\n"
                        : cmd == "headset" ? "error: headset in|out [MS...]\n"
                                           : "error: hsbutton down|up [MS...]\n";
    if (cmd == "key" && !(in >> column >> row))
        return usage;
    if (!(in >> how))
        return usage;
    bool on = cmd == "headset" ? how == "in" : how == "down";
    bool off = cmd == "headset" ? how == "out" : how == "up";
    if (!on && !off)
        return usage;
    std::vector<int> ms;
    std::string tok;
    while (in >> tok) {
        char* end = nullptr;
        long v = std::strtol(tok.c_str(), &end, 10);
        if (!end || *end || v < 1 || v > 60000 || ms.size() >= 64)
            return "error: a bounce is 1 to 60000 ms, at most 64 of them\n";
        ms.push_back(static_cast<int>(v));
    }
    const int* p = ms.empty() ? nullptr : ms.data();
    int n = static_cast<int>(ms.size());
    if (cmd == "key") {
        if (gpioBanks_key(column, row, on, p, n) < 0)
            return "error: no key at column " + std::to_string(column) + " row " + std::to_string(row) + "\n";
    } else if (cmd == "headset") {
        gpioBanks_headset(on, p, n);
    } else {
        gpioBanks_hsButton(on, p, n);
    }
    return "ok\n";
}

OmapMpuio gpioBanks_mpuio() {
    Masked m;
    // A copy, so unlike a register read it leaves the pending bits in place.
    return g ? g->mpuio : OmapMpuio{};
}

void gpioBanks_hold(bool hold) { g_gate.set(hold); }
int gpioBanks_heldAccesses() { return g_gate.held(); }

// Prints from copies and works out the input levels and key latch itself, so showing the registers
// clears nothing and leaves the read counters alone.
std::string gpioBanks_command(const std::string& args) {
    std::istringstream in(args);
    std::string what;
    in >> what;
    std::ostringstream o;
    if (what == "bank") {
        int n = 0;
        if (!(in >> n) || n < 1 || n > kGpioBanks)
            return "error: gpio bank 1|2|3|4\n";
        OmapGpioBank b = gpioBanks_bank(n);
        o << "irqstatus1 " << hex4(b.irqStatus1) << "\nirqenable1 " << hex4(b.irqEnable1) << "\nirqstatus2 "
          << hex4(b.irqStatus2) << "\nirqenable2 " << hex4(b.irqEnable2) << "\nwakeupenable " << hex4(b.wakeupEnable)
          << "\ndatain " << hex4(dataIn(b)) << "\ndataout " << hex4(b.dataOut) << "\ndirection "
          << hex4(b.direction) << "\nedge1 " << hex4(b.edgeCtrl1) << "\nedge2 " << hex4(b.edgeCtrl2) << "\n";
        return o.str();
    }
    if (what == "mpuio") {
        OmapMpuio u = gpioBanks_mpuio();
        o << "output " << hex4(u.output) << "\nio-cntl " << hex4(u.ioCntl) << "\nint-edge " << hex4(u.gpioIntEdge)
          << "\nint " << hex4(u.gpioInt) << "\nmaskit " << hex4(u.gpioMaskit) << "\ndebouncing " << hex4(u.debouncing)
          << "\ninput " << hex4(mpuioIn(u)) << "\nkbc " << hex4(u.kbc) << "\nkbd-maskit " << hex4(u.kbdMaskit)
          << "\nkbr-latch " << hex4(static_cast<uint16_t>(0x1F & ~rowsLow(u))) << "\nkeys " << u.keys << "\n";
        return o.str();
    }
    return "error: gpio bank N|mpuio\n";
}

// Null turns the hook off. The bank number it is given counts from 1.
void gpioBanks_setOutputHook(void (*hook)(int bank, uint16_t before, uint16_t after)) { g_outputHook.store(hook); }
