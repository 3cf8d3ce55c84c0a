/*
 * Models the power chip as a register file that a driver reaches through the two I2C bus callbacks
 * and a test through the tpsChip_ functions and text commands. Both ways of changing a register
 * end in store(), which raises the chip's interrupt, logs vibrator switches and passes GPIO1's
 * effect on to the DSP core. Plugging a supply or setting a charger condition goes through
 * followSupplies(), which works out the status registers anew. The single chip lives behind one
 * pointer that is read and replaced with interrupts masked, and calls made with no chip attached
 * do nothing or return an empty or error result. Bus accesses can also be held at a gate, which
 * they pass before they take the mask.
 */
#include "tps_chip.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <sstream>

#include "dsp_core.h"
#include "kapi.h"
#include "model_gate.h"
#include "tps65010.h"

namespace {

constexpr size_t kKeepToggles = 256;

// Reset values: nothing plugged (no charger), every interrupt masked, the
// charger at AC current 1 with its fast-charge timer, both LDOs on at level
// 0, the core at 1.3 V, the GPIO pins inputs.
constexpr uint8_t kReset[kTpsLastReg + 1] = {
    0,     // (none)
    0x00,  // CHGSTATUS
    0x10,  // REGSTATUS
    0xFF,  // MASK1
    0xFF,  // MASK2
    0x00,  // ACKINT1
    0x00,  // ACKINT2
    0x2B,  // CHGCONFIG
    0x00, 0x00, 0x00, 0x00,  // LED1_ON, LED1_PER, LED2_ON, LED2_PER
    0x32,  // VDCDC1
    0x40,  // VDCDC2
    0x88,  // VREGS1
    0xFF,  // MASK3
    0x00,  // DEFGPIO
};

// Indexed by register number like kReset, with slot 0 left empty because the registers begin at 1.
const char* const kNames[kTpsLastReg + 1] = {
    "",       "CHGSTATUS", "REGSTATUS", "MASK1",  "MASK2",  "ACKINT1", "ACKINT2", "CHGCONFIG", "LED1_ON",
    "LED1_PER", "LED2_ON", "LED2_PER",  "VDCDC1", "VDCDC2", "VREGS1",  "MASK3",   "DEFGPIO",
};

struct Chip {
    uint8_t regs[kTpsLastReg + 1] = {};
    uint8_t gpioPins = 0;  // bits 3-0
    uint32_t writes[kTpsLastReg + 1] = {};
    // Reads still to be inverted, per register; each bus read of that register uses up one.
    unsigned failReads[kTpsLastReg + 1] = {};
    // Agrees with the reset DEFGPIO of 0, where GPIO1 is an input.
    bool supply = true;
    std::deque<TpsVibToggle> toggles;
    bool ac = false, usb = false, dock = false;  // what is plugged
    uint8_t conditions = 0;                       // CHGSTATUS bits the charger itself sets
    bool forceNoCharger = false;
};
Chip* g = nullptr;  // guarded by the interrupt mask
ModelGate g_gate;

// Masks interrupts for a scope. Each instance restores the state it found, so they nest:
// tpsChip_chargerCommand calls tpsChip_charger with the mask already held.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

bool valid(uint8_t reg) { return reg >= kTpsFirstReg && reg <= kTpsLastReg; }

uint8_t value(uint8_t reg) {
    if (reg != TPS_DEFGPIO)
        return g->regs[reg];
    // Levels: the latch on outputs, the pins' own on inputs.
    uint8_t latch = g->regs[TPS_DEFGPIO];
    // The high nibble says which pins are outputs. With latch 0x31 and pins 0x0A, out is 3: the
    // latch gives 0x01, the pins give 0x08, and the read is 0x39.
    uint8_t out = static_cast<uint8_t>(latch >> 4);
    return static_cast<uint8_t>((latch & 0xF0) | (latch & out & 0x0F) | (g->gpioPins & ~out & 0x0F));
}

// A status change the masks let through raises the chip's line: MASK1
// covers CHGSTATUS, MASK2 REGSTATUS, MASK3 the GPIO inputs (either edge bit).
bool unmaskedChange(uint8_t reg, uint8_t changed) {
    if (reg == TPS_CHGSTATUS)
        return changed & ~g->regs[TPS_MASK1];
    if (reg == TPS_REGSTATUS)
        return changed & ~g->regs[TPS_MASK2];
    // Each pin has two mask bits, one per edge, and is silent only when both are set. 0xFF
    // silences all four; 0xEF lets GPIO1 through.
    uint8_t m3 = g->regs[TPS_MASK3];
    return changed & 0x0F & ~(m3 & (m3 >> 4));
}

// The one wire between the chip and the DSP.
void followDspSupply() {
    uint8_t latch = g->regs[TPS_DEFGPIO];
    bool on = !((latch & kTpsGpio1Out) && (latch & kTpsGpio1Level));
    // The core is told only of real changes, so rewriting DEFGPIO with the same supply state does
    // not disturb it.
    if (on == g->supply)
        return;
    g->supply = on;
    dspCore_setPower(on);
}

// The caller holds the mask and has checked that the chip exists. The new value is stored first,
// because followDspSupply() reads it back from the register.
void store(uint8_t reg, uint8_t v) {
    uint8_t old = g->regs[reg];
    g->regs[reg] = v;
    if ((reg == TPS_CHGSTATUS || reg == TPS_REGSTATUS) && unmaskedChange(reg, old ^ v))
        kapi_irq_raise(kIrqTps65010);
    if (reg == TPS_VDCDC2 && ((old ^ v) & kTpsVibOn)) {
        g->toggles.push_back({kapi_jiffies(), (v & kTpsVibOn) != 0});
        // Drops the oldest entry, so the log holds the newest 256.
        if (g->toggles.size() > kKeepToggles)
            g->toggles.pop_front();
    }
    if (reg == TPS_DEFGPIO)
        followDspSupply();
}

int busRead(void*, uint8_t reg, uint8_t* v) {
    // Passed before masking, so a held access does not wait with interrupts off. The chip may be
    // detached meanwhile, hence the check of g only afterwards.
    g_gate.pass();
    Masked m;
    if (!g)
        return -ENODEV;
    if (!valid(reg))
        return -EIO;
    *v = value(reg);
    // Only the value handed out is inverted, 0x32 becoming 0xCD; the register keeps its contents.
    if (g->failReads[reg]) {
        --g->failReads[reg];
        *v = static_cast<uint8_t>(~*v);
    }
    return 0;
}

int busWrite(void*, uint8_t reg, uint8_t v) {
    g_gate.pass();
    Masked m;
    if (!g)
        return -ENODEV;
    if (!valid(reg))
        return -EIO;
    // Counted before the status check, so a write that leaves a status register alone still counts
    // and still returns 0.
    ++g->writes[reg];
    // The status registers are the chip's own: a write leaves them.
    if (reg != TPS_CHGSTATUS && reg != TPS_REGSTATUS)
        store(reg, v);
    return 0;
}

const kapi_i2c_ops kBusOps{busRead, busWrite};

// The status registers from what is plugged and the charger's conditions.
void followSupplies() {
    uint8_t c = static_cast<uint8_t>((g->usb ? kTpsUsbPower : 0) | ((g->ac || g->dock) ? kTpsAcPower : 0) |
                                     g->conditions);
    // A forced "no charger" wins even with a supply plugged in.
    bool none = !(g->ac || g->usb || g->dock) || g->forceNoCharger;
    uint8_t r = static_cast<uint8_t>(none ? g->regs[TPS_REGSTATUS] | kTpsNoCharger
                                          : g->regs[TPS_REGSTATUS] & ~kTpsNoCharger);
    store(TPS_CHGSTATUS, c);
    store(TPS_REGSTATUS, r);
    // GPIO4's pin follows the dock each time this runs, so a level given to it by
    // tpsChip_setGpioPins lasts only until the next plug or charger call.
    uint8_t pins = static_cast<uint8_t>(g->dock ? g->gpioPins | kTpsGpio4Level : g->gpioPins & ~kTpsGpio4Level);
    // Pins that are outputs are left out: their own level is not visible in DEFGPIO, so it must
    // not interrupt.
    uint8_t changed = static_cast<uint8_t>((g->gpioPins ^ pins) & ~(g->regs[TPS_DEFGPIO] >> 4));
    g->gpioPins = pins;
    if (unmaskedChange(TPS_DEFGPIO, changed))
        kapi_irq_raise(kIrqTps65010);
}

}  // namespace

int tpsChip_attach() {
    // Filled before it is published and without store(), so the reset values raise no interrupt
    // and log no toggle.
    auto* n = new Chip;
    for (uint8_t r = kTpsFirstReg; r <= kTpsLastReg; ++r)
        n->regs[r] = kReset[r];
    {
        Masked m;
        delete g;
        g = n;
    }
    int rc = kapi_i2c_attach(kTpsI2cAddress, &kBusOps, nullptr);
    // Undoes the half-done attach, so a failure leaves no chip behind.
    if (rc < 0)
        tpsChip_detach();
    return rc;
}

// Off the bus first, then the pointer is cleared under the mask and the old chip freed outside it.
// Opening the gate last lets held accesses go on to find no chip and return ENODEV.
void tpsChip_detach() {
    kapi_i2c_detach(kTpsI2cAddress);
    Chip* old;
    {
        Masked m;
        old = g;
        g = nullptr;
    }
    delete old;
    g_gate.set(false);
}

// Bypasses the gate and the failing reads, so looking at a register never waits and uses up no
// disturbed read.
uint8_t tpsChip_reg(uint8_t reg) {
    Masked m;
    return g && valid(reg) ? value(reg) : 0;
}

// Unlike a bus write this can change the status registers, and it is not counted in
// tpsChip_writes.
void tpsChip_setReg(uint8_t reg, uint8_t v) {
    Masked m;
    if (g && valid(reg))
        store(reg, v);
}

uint32_t tpsChip_writes(uint8_t reg) {
    Masked m;
    return g && valid(reg) ? g->writes[reg] : 0;
}

void tpsChip_setGpioPins(uint8_t mask, bool high) {
    Masked m;
    if (!g)
        return;
    auto pins = static_cast<uint8_t>((high ? g->gpioPins | mask : g->gpioPins & ~mask) & 0x0F);
    auto changed = static_cast<uint8_t>((g->gpioPins ^ pins) & ~(g->regs[TPS_DEFGPIO] >> 4));
    g->gpioPins = pins;
    if (unmaskedChange(TPS_DEFGPIO, changed))
        kapi_irq_raise(kIrqTps65010);
}

// Each supply has its own flag, so pulling AC while docked leaves the AC power bit set.
void tpsChip_plug(TpsSupply what, bool on) {
    Masked m;
    if (!g)
        return;
    (what == TPS_SUPPLY_AC ? g->ac : what == TPS_SUPPLY_USB ? g->usb : g->dock) = on;
    followSupplies();
}

void tpsChip_charger(uint8_t conditions, bool noCharger) {
    Masked m;
    if (!g)
        return;
    // Keeps only the charger's own bits; the AC and USB bits come from what is plugged.
    g->conditions = static_cast<uint8_t>(conditions & (kTpsChgSuspend | kTpsTaperTimeout | kTpsChgTimeout));
    g->forceNoCharger = noCharger;
    followSupplies();
}

bool tpsChip_dspSupply() {
    Masked m;
    return g && g->supply;
}

void tpsChip_failReads(uint8_t reg, unsigned count) {
    Masked m;
    if (g && valid(reg))
        g->failReads[reg] = count;
}

std::vector<TpsVibToggle> tpsChip_vibToggles() {
    Masked m;
    return g ? std::vector<TpsVibToggle>(g->toggles.begin(), g->toggles.end()) : std::vector<TpsVibToggle>{};
}

void tpsChip_hold(bool hold) { g_gate.set(hold); }
int tpsChip_heldAccesses() { return g_gate.held(); }

std::string tpsChip_command(const std::string& args) {
    std::istringstream in(args);
    std::string what;
    in >> what;
    std::ostringstream o;
    if (what == "regs") {
        // Each register is read under its own mask, so the list is not one snapshot if a driver
        // writes meanwhile.
        for (uint8_t r = kTpsFirstReg; r <= kTpsLastReg; ++r) {
            char line[48];
            std::snprintf(line, sizeof line, "reg %u %s 0x%02x\n", r, kNames[r], tpsChip_reg(r));
            o << line;
        }
        return o.str();
    }
    if (what == "vib") {
        std::vector<TpsVibToggle> t = tpsChip_vibToggles();
        o << "toggles " << t.size() << "\n";
        for (const TpsVibToggle& e : t)
            o << e.tick << (e.on ? " on\n" : " off\n");
        return o.str();
    }
    if (what == "supply")
        return std::string("dsp ") + (tpsChip_dspSupply() ? "on" : "off") + "\n";
    if (what == "fail-reads") {
        std::string reg, count;
        in >> reg >> count;
        char* e1 = nullptr;
        char* e2 = nullptr;
        // Base 0 takes 12 and 0x0c alike, and the end pointers catch trailing characters. The
        // range is checked before narrowing to uint8_t, where 268 would turn into 12.
        unsigned long r = std::strtoul(reg.c_str(), &e1, 0), n = std::strtoul(count.c_str(), &e2, 0);
        if (reg.empty() || count.empty() || *e1 || *e2 || r < kTpsFirstReg || r > kTpsLastReg || n > 1000)
            return "error: tps fail-reads REG(1-16) COUNT(0-1000)\n";
        tpsChip_failReads(static_cast<uint8_t>(r), static_cast<unsigned>(n));
        return "ok\n";
    }
    return "error: tps regs|vib|supply|fail-reads REG COUNT\n";
}

std::string tpsChip_powerCommand(const std::string& args) {
    std::istringstream in(args);
    std::string what, how, extra;
    in >> what >> how >> extra;
    // An unknown word falls through to the dock here, but the check below refuses it before s is
    // used.
    TpsSupply s = what == "ac" ? TPS_SUPPLY_AC : what == "usb" ? TPS_SUPPLY_USB : TPS_SUPPLY_DOCK;
    if ((what != "ac" && what != "usb" && what != "dock") || (how != "on" && how != "off") || !extra.empty())
        return "error: power ac|usb|dock on|off\n";
    tpsChip_plug(s, how == "on");
    return "ok\n";
}

std::string tpsChip_chargerCommand(const std::string& args) {
    std::istringstream in(args);
    std::string what, extra;
    in >> what >> extra;
    // The bits are added to the conditions already set, so taper followed by timeout leaves both;
    // only clear removes them.
    static const struct {
        const char* name;
        uint8_t bits;
        bool noCharger;
    } kConditions[] = {
        {"taper", kTpsTaperTimeout, false}, {"timeout", 0x02, false}, {"suspend", 0x20, false},
        {"nocharger", 0, true},             {"clear", 0, false},
    };
    if (extra.empty())
        for (const auto& c : kConditions)
            if (what == c.name) {
                // Held over the read of the old conditions and the call that stores the new ones,
                // so no other change can slip in between.
                Masked m;
                if (!g)
                    return "error: no power chip\n";
                bool clear = what == "clear";
                tpsChip_charger(clear ? 0 : static_cast<uint8_t>(g->conditions | c.bits),
                                clear ? false : (g->forceNoCharger || c.noCharger));
                return "ok\n";
            }
    return "error: charger taper|timeout|suspend|nocharger|clear\n";
}
