#include "gpio_banks.h"

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "kapi.h"
#include "model_gate.h"
#include "omap_gpio.h"

namespace {

struct Bank {
    OmapGpioBank r{};
};
struct Gpio {
    Bank banks[3];
    OmapMpuio mpuio{};
};
Gpio* g = nullptr;  // guarded by the interrupt mask
ModelGate g_gate;

const unsigned long kBases[3] = {kOmapGpio1Base, kOmapGpio2Base, kOmapGpio3Base};

struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

void resetBank(OmapGpioBank& b) {
    b = OmapGpioBank{};
    b.direction = 0xFFFF;  // every pin an input
}

uint16_t dataIn(const OmapGpioBank& b) {
    return static_cast<uint16_t>((b.dataOut & ~b.direction) | (b.pins & b.direction));
}

uint32_t bankRead(void* ctx, unsigned long off, int) {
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

void bankWrite(void* ctx, unsigned long off, int, uint32_t value) {
    g_gate.pass();
    Masked m;
    if (!g)
        return;
    OmapGpioBank& b = g->banks[reinterpret_cast<uintptr_t>(ctx)].r;
    auto v = static_cast<uint16_t>(value);
    switch (off) {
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
        u.gpioInt = 0;
        ++u.gpioIntReads;
        return v;
    }
    case OMAP_MPUIO_GPIO_MASKIT: return u.gpioMaskit;
    case OMAP_MPUIO_GPIO_DEBOUNCING: return u.debouncing;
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
    default: break;
    }
}

const kapi_regs_ops kBankOps{bankRead, bankWrite};
const kapi_regs_ops kMpuioOps{mpuioRead, mpuioWrite};

std::string hex4(uint16_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%04x", v);
    return b;
}

}  // namespace

int gpioBanks_attach() {
    auto* n = new Gpio;
    for (Bank& b : n->banks)
        resetBank(b.r);
    n->mpuio.ioCntl = 0xFFFF;
    n->mpuio.gpioMaskit = 0xFFFF;
    {
        Masked m;
        delete g;
        g = n;
    }
    int rc = 0;
    for (uintptr_t i = 0; i < 3 && rc == 0; ++i)
        rc = kapi_mmio_map_regs(kBases[i], kOmapGpioBankSize, &kBankOps, reinterpret_cast<void*>(i));
    if (rc == 0)
        rc = kapi_mmio_map_regs(kOmapMpuioBase, kOmapMpuioSize, &kMpuioOps, nullptr);
    if (rc < 0)
        gpioBanks_detach();
    return rc;
}

void gpioBanks_detach() {
    for (unsigned long b : kBases)
        kapi_mmio_unmap(b);
    kapi_mmio_unmap(kOmapMpuioBase);
    Gpio* old;
    {
        Masked m;
        old = g;
        g = nullptr;
    }
    delete old;
    g_gate.set(false);
}

OmapGpioBank gpioBanks_bank(int bank) {
    Masked m;
    if (!g || bank < 1 || bank > 3)
        return OmapGpioBank{};
    return g->banks[bank - 1].r;
}

void gpioBanks_setPins(int bank, uint16_t mask, bool high) {
    Masked m;
    if (!g || bank < 1 || bank > 3)
        return;
    uint16_t& p = g->banks[bank - 1].r.pins;
    p = static_cast<uint16_t>(high ? p | mask : p & ~mask);
}

void gpioBanks_latchIrq(int bank, uint16_t mask) {
    Masked m;
    if (!g || bank < 1 || bank > 3)
        return;
    OmapGpioBank& b = g->banks[bank - 1].r;
    b.irqStatus1 |= mask;
    b.irqStatus2 |= mask;
}

OmapMpuio gpioBanks_mpuio() {
    Masked m;
    return g ? g->mpuio : OmapMpuio{};
}

void gpioBanks_hold(bool hold) { g_gate.set(hold); }
int gpioBanks_heldAccesses() { return g_gate.held(); }

std::string gpioBanks_command(const std::string& args) {
    std::istringstream in(args);
    std::string what;
    in >> what;
    std::ostringstream o;
    if (what == "bank") {
        int n = 0;
        if (!(in >> n) || n < 1 || n > 3)
            return "error: gpio bank 1|2|3\n";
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
          << "\n";
        return o.str();
    }
    return "error: gpio bank N|mpuio\n";
}
