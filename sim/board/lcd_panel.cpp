/*
 * Models the display hardware as one heap-allocated Panel that the register callbacks, the
 * serial-link hook and the GPIO output hook change under the interrupt mask. Frames from either
 * link end in deliver, which judges them against the fitted module and updates its registers;
 * judgeSetUp then decides whether a picture would show. Module power is polled from the power chip
 * by followPower, so code that depends on it calls that first. Attach creates the Panel before it
 * maps registers and installs hooks; detach removes those before freeing it.
 */
#include "lcd_panel.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sstream>

#include "gpio_banks.h"
#include "kapi.h"
#include "omapfb.h"
#include "reg_log.h"
#include "tps65010.h"
#include "tps_chip.h"

namespace {

// Masks interrupts from its construction to the end of the enclosing block, so early returns
// restore the saved flags too.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

constexpr size_t kMaxFrames = 4096;
constexpr uint8_t kLdo1 = 0x08;  // VREGS1

struct Panel {
    int type = LCM_JEMI;
    uint16_t dma[0x20] = {};
    uint32_t control = 0, timing2 = 0, status = 0;
    uint8_t pinmux[kPinMuxSize] = {};  // 32-bit registers, reached at any width
    uint16_t pwl[kPwlSize / 2] = {};
    // One flag per 16-bit PWL cell; cellWrite drops writes to a flagged cell, while reads still
    // return its old value.
    bool stuck[kPwlSize / 2] = {};
    uint16_t spi[kSpiSize / 2] = {};
    // The module.
    uint16_t regs[256] = {};
    int index = -1;  // the register the next data frame writes; -1 none since reset
    bool setUp = false;
    bool powered = false;
    unsigned bad = 0;
    std::deque<LcmFrame> frames;
};
Panel* g = nullptr;  // guarded by the interrupt mask

bool threeByte(int type) { return type != LCM_WISTRON; }

void startBytes(int type, uint8_t* index, uint8_t* data) {
    *index = type == LCM_EDT || type == LCM_WINTEK ? 0x74 : 0x70;
    *data = type == LCM_EDT || type == LCM_WINTEK ? 0x76 : 0x72;
}

// Rerun after each accepted data write. On a three-byte module 0x0037 in register 7 passes, as
// 0x37 & 0x33 is 0x33, but 0x0036 leaves 0x32 and fails.
void judgeSetUp(Panel& p) {
    if (threeByte(p.type))
        p.setUp = (p.regs[0x07] & 0x33) == 0x33 && !(p.regs[0x10] & 0x01);
    else
        p.setUp = p.regs[0x26] == 0xBC;
}

// With the index back at -1, data frames are bad until a new index frame arrives.
void clearModule(Panel& p) {
    std::memset(p.regs, 0, sizeof p.regs);
    p.index = -1;
    p.setUp = false;
}

// LDO1 feeds the module: without it, it forgets everything.
void followPower(Panel& p) {
    p.powered = (tpsChip_reg(TPS_VREGS1) & kLdo1) != 0;
    if (!p.powered)
        clearModule(p);
}

// Reads the data-out latch, so the pin's direction plays no part.
bool chipSelected() { return !(gpioBanks_bank(3).dataOut & kLcmChipSelect); }

// One frame reaches the module (mask held).
void deliver(Panel& p, const uint8_t* b, uint8_t len) {
    // Power comes first because losing LDO1 clears the index and registers used below.
    followPower(p);
    // A two-byte frame gets a zero third byte, since b[2] would lie past the caller's array.
    LcmFrame f{jiffies, {b[0], b[1], len == 3 ? b[2] : uint8_t(0)}, len, chipSelected(), false};
    uint8_t idx, data;
    startBytes(p.type, &idx, &data);
    const bool rightLink = (len == 3) == threeByte(p.type);
    if (p.powered && f.selected && rightLink) {
        const uint8_t reg = len == 3 ? b[2] : b[1];
        // A three-byte index frame needs zero in the middle: on a Jemi module 70 00 22 selects
        // register 0x22, while 70 01 22 is bad.
        if (b[0] == idx && (len == 2 || b[1] == 0)) {
            p.index = reg;
            f.good = true;
        } else if (b[0] == data && p.index >= 0) {
            // Three-byte data comes high byte first: 72 10 37 stores 0x1037. The index does not
            // advance, so another data frame overwrites the same register.
            p.regs[p.index] = len == 3 ? static_cast<uint16_t>(b[1] << 8 | b[2]) : b[1];
            judgeSetUp(p);
            f.good = true;
        }
    }
    if (!f.good)
        ++p.bad;
    p.frames.push_back(f);
    if (p.frames.size() > kMaxFrames)
        p.frames.pop_front();
}

// Returns 0 even for a bad frame; the sender sees no error, only the frame record and the bad
// count show it.
int tispiWire(const uint8_t frame[3]) {
    Masked m;
    if (g)
        deliver(*g, frame, 3);
    return 0;
}

// Takes no Masked of its own, as the bank model calls it with interrupts already masked.
void onGpioOut(int bank, uint16_t before, uint16_t after) {
    if (!g || bank != 1)
        return;
    followPower(*g);
    if ((before & kLcmReset) && !(after & kLcmReset))
        clearModule(*g);  // reset held low
}

// Offsets are in bytes, registers 16 bits wide. A 32-bit read at offset 4 joins dma[2] as the low
// half and dma[3] as the high; at the last register the high half is zero.
uint32_t dmaRead(void*, unsigned long off, int width) {
    Masked m;
    if (!g || off / 2 >= 0x20)
        return 0;
    uint32_t v = g->dma[off / 2];
    if (width == 4 && off / 2 + 1 < 0x20)
        v |= uint32_t(g->dma[off / 2 + 1]) << 16;
    return v;
}

void dmaWrite(void*, unsigned long off, int width, uint32_t v) {
    Masked m;
    if (!g || off / 2 >= 0x20)
        return;
    g->dma[off / 2] = static_cast<uint16_t>(v);
    if (width == 4 && off / 2 + 1 < 0x20)
        g->dma[off / 2 + 1] = static_cast<uint16_t>(v >> 16);
}

uint32_t ctrlRead(void*, unsigned long off, int) {
    Masked m;
    if (!g)
        return 0;
    switch (off) {
    case kLcdControl - kLcdCtrlBase: return g->control;
    case kLcdTiming2 - kLcdCtrlBase: return g->timing2;
    case kLcdStatus - kLcdCtrlBase: return g->status;
    default: return 0;
    }
}

void ctrlWrite(void*, unsigned long off, int, uint32_t v) {
    Masked m;
    if (!g)
        return;
    switch (off) {
    case kLcdControl - kLcdCtrlBase:
        // Switched off, the controller ends its frame at once; on, it starts one.
        if ((g->control & kLcdControlOn) && !(v & kLcdControlOn))
            g->status |= kLcdStatusDone;
        else if (v & kLcdControlOn)
            g->status &= ~kLcdStatusDone;
        // Stored last, since the test above needs the old value to spot an on-to-off step; writing
        // off while already off leaves the status alone.
        g->control = v;
        break;
    case kLcdTiming2 - kLcdCtrlBase: g->timing2 = v; break;
    case kLcdStatus - kLcdCtrlBase: g->status &= ~v; break;  // write 1 to clear
    default: break;
    }
}

// PWL and SPI: 16-bit storage.
uint16_t* cell(void* ctx, unsigned long off) {
    // The context is a tag given at mapping time, 1 for PWL and 2 for SPI, and must not be
    // dereferenced. Callers hold the mask while they use the returned pointer, as it points into
    // the Panel.
    if (!g)
        return nullptr;
    const uintptr_t which = reinterpret_cast<uintptr_t>(ctx);
    if (which == 1 && off / 2 < kPwlSize / 2)
        return &g->pwl[off / 2];
    if (which == 2 && off / 2 < kSpiSize / 2)
        return &g->spi[off / 2];
    return nullptr;
}

uint32_t cellRead(void* ctx, unsigned long off, int) {
    Masked m;
    uint16_t* c = cell(ctx, off);
    return c ? *c : 0;
}

void cellWrite(void* ctx, unsigned long off, int, uint32_t v) {
    Masked m;
    uint16_t* c = cell(ctx, off);
    if (!c)
        return;
    const uintptr_t which = reinterpret_cast<uintptr_t>(ctx);
    if (which == 1 && g->stuck[off / 2])
        return;
    if (which == 2 && off == kSpiStatus - kSpiBase) {
        *c = static_cast<uint16_t>(*c & ~v);  // write 1 to clear
        return;
    }
    *c = static_cast<uint16_t>(v);
    // Any write to the control register sends the word already in the transmit register, so that
    // must be filled first. 0x7022 goes out as 70 22. The transfer completes at once, with the
    // done bit set before the write returns.
    if (which == 2 && off == kSpiCtrl - kSpiBase) {
        const uint16_t tx = g->spi[(kSpiTx - kSpiBase) / 2];
        const uint8_t b[2] = {static_cast<uint8_t>(tx >> 8), static_cast<uint8_t>(tx)};
        deliver(*g, b, 2);
        g->spi[(kSpiStatus - kSpiBase) / 2] |= kSpiStatusDone;
    }
}

// Pin multiplexing: little-endian bytes, every write recorded.
uint32_t pinRead(void*, unsigned long off, int width) {
    Masked m;
    uint32_t v = 0;
    // Assembles bytes lowest first, so accesses of different widths agree; bytes past the block,
    // or with no Panel, read as zero.
    for (int i = 0; g && i < width && off + static_cast<unsigned long>(i) < kPinMuxSize; ++i)
        v |= static_cast<uint32_t>(g->pinmux[off + static_cast<unsigned long>(i)]) << (8 * i);
    return v;
}

void pinWrite(void*, unsigned long off, int width, uint32_t v) {
    Masked m;
    if (!g)
        return;
    regLog_write(kPinMuxBase + off, width, v);
    for (int i = 0; i < width && off + static_cast<unsigned long>(i) < kPinMuxSize; ++i)
        g->pinmux[off + static_cast<unsigned long>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

const kapi_regs_ops kDmaOps{dmaRead, dmaWrite};
const kapi_regs_ops kPinOps{pinRead, pinWrite};
const kapi_regs_ops kCtrlOps{ctrlRead, ctrlWrite};
const kapi_regs_ops kCellOps{cellRead, cellWrite};

// Also runs on attach's failure path, where later blocks may not have been mapped.
void unmapAll() {
    for (unsigned long base : {kLcdDmaBase, kLcdCtrlBase, kPinMuxBase, kPwlBase, kSpiBase})
        kapi_mmio_unmap(base);
}

// PNG integers are big-endian: 0x0120 becomes 00 00 01 20.
void put32(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        s += static_cast<char>(v >> (8 * i));
}

// The length counts the data alone, while the CRC covers type and data.
void chunk(std::string& out, const char* type, const std::string& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    std::string body = std::string(type, 4) + data;
    out += body;
    put32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

int lcdPanel_attach(int lcmType) {
    auto* n = new Panel;
    n->type = lcmType;
    {
        Masked m;
        // Attaching again replaces the earlier Panel, with its registers and frames.
        delete g;
        g = n;
        followPower(*g);
        if (g->powered) {  // the boot loader set the module up
            if (threeByte(lcmType))
                g->regs[0x07] = lcmType == LCM_WINTEK ? 0x00F7 : lcmType == LCM_EDT ? 0x0037 : 0x1037;
            else
                g->regs[0x26] = 0xBC;
            g->index = 0x22;
            // The starting values 0x00F7, 0x0037 and 0x1037 all contain bits 0x33 and register
            // 0x10 is still zero, so the module begins set up.
            judgeSetUp(*g);
        }
    }
    int rc = kapi_mmio_map_regs(kLcdDmaBase, kLcdDmaSize, &kDmaOps, nullptr);
    if (rc == 0)
        rc = kapi_mmio_map_regs(kLcdCtrlBase, kLcdCtrlSize, &kCtrlOps, nullptr);
    if (rc == 0)
        rc = kapi_mmio_map_regs(kPinMuxBase, kPinMuxSize, &kPinOps, nullptr);
    if (rc == 0)
        rc = kapi_mmio_map_regs(kPwlBase, kPwlSize, &kCellOps, reinterpret_cast<void*>(1));
    if (rc == 0)
        rc = kapi_mmio_map_regs(kSpiBase, kSpiSize, &kCellOps, reinterpret_cast<void*>(2));
    // Each map is tried only if the one before succeeded, so rc holds the first failure.
    if (rc < 0) {
        lcdPanel_detach();
        return rc;
    }
    ck_set_rate(kClkLcdSource, 48000000);
    ck_set_rate(kClkLcdDma, 60000000);
    ck_set_rate(kClkLcd, 24000000);
    kapi_set_tispi(tispiWire);
    gpioBanks_setOutputHook(onGpioOut);
    pendrel_lcm_type = lcmType;
    return 0;
}

void lcdPanel_detach() {
    kapi_set_tispi(nullptr);
    gpioBanks_setOutputHook(nullptr);
    unmapAll();
    // The mask is taken only for the free; a callback that runs afterwards finds g null and
    // changes nothing.
    Masked m;
    delete g;
    g = nullptr;
}

// Returns a copy, so the caller can walk it unmasked while new frames arrive.
std::vector<LcmFrame> lcdPanel_frames() {
    Masked m;
    return g ? std::vector<LcmFrame>(g->frames.begin(), g->frames.end()) : std::vector<LcmFrame>{};
}

void lcdPanel_clearFrames() {
    Masked m;
    if (g) {
        g->frames.clear();
        g->bad = 0;
    }
}

LcdPanelState lcdPanel_state() {
    Masked m;
    LcdPanelState s{};
    if (!g)
        return s;
    // Taking a snapshot can itself clear the module's registers if LDO1 is off.
    followPower(*g);
    s.lcmType = g->type;
    s.controllerOn = g->control & kLcdControlOn;
    s.powered = g->powered;
    s.setUp = g->setUp;
    s.timing2 = g->timing2;
    s.badFrames = g->bad;
    std::memcpy(s.dma, g->dma, sizeof s.dma);
    std::memcpy(s.regs, g->regs, sizeof s.regs);
    return s;
}

void lcdPanel_stick(unsigned long addr, bool stuck) {
    Masked m;
    if (g && addr >= kPwlBase && addr < kPwlBase + kPwlSize)
        g->stuck[(addr - kPwlBase) / 2] = stuck;
}

uint16_t lcdPanel_pwl(unsigned long addr) {
    Masked m;
    return g && addr >= kPwlBase && addr < kPwlBase + kPwlSize ? g->pwl[(addr - kPwlBase) / 2] : 0;
}

std::vector<uint16_t> lcdPanel_shown() {
    // Starts as a full black frame, which each early return hands back.
    std::vector<uint16_t> px(size_t(kLcdWidth) * kLcdHeight, 0);
    Masked m;
    if (!g)
        return px;
    followPower(*g);
    if (!(g->control & kLcdControlOn) || !g->powered || !g->setUp)
        return px;
    const unsigned long top = g->dma[(kLcdDmaTopB1Lo - kLcdDmaBase) / 2] |
                              (unsigned long)g->dma[(kLcdDmaTopB1Hi - kLcdDmaBase) / 2] << 16;
    const unsigned long bot = g->dma[(kLcdDmaBotB1Lo - kLcdDmaBase) / 2] |
                              (unsigned long)g->dma[(kLcdDmaBotB1Hi - kLcdDmaBase) / 2] << 16;
    // Such a range holds no pixels past the palette; rejecting it also keeps len - 32 from
    // wrapping.
    if (bot <= top + 32)
        return px;
    const size_t len = bot - top;
    const auto* mem = static_cast<const uint8_t*>(kapi_phys_resolve(top, len));
    if (!mem)
        return px;
    // Copies at most one frame and leaves the rest black. With top 0x1000 and bot 0x1040, len is
    // 64, so 32 bytes or 16 pixels are copied.
    std::memcpy(px.data(), mem + 32, std::min(len - 32, px.size() * 2));
    return px;
}

int lcdPanel_png(const char* path) {
    if (!path || path[0] != '/')
        return -EINVAL;
    std::vector<uint16_t> px = lcdPanel_shown();
    std::string raw;
    raw.reserve(size_t(kLcdHeight) * (1 + 3 * kLcdWidth));
    for (int y = 0; y < kLcdHeight; ++y) {
        raw += '\0';  // no filter
        for (int x = 0; x < kLcdWidth; ++x) {
            const uint16_t v = px[size_t(y) * kLcdWidth + size_t(x)];
            const unsigned r = v >> 11, gr = (v >> 5) & 0x3F, b = v & 0x1F;
            // Repeating the top bits below makes full scale reach 255: 31 gives 248 | 7, where a
            // plain shift would stop at 248.
            raw += static_cast<char>(r << 3 | r >> 2);
            raw += static_cast<char>(gr << 2 | gr >> 4);
            raw += static_cast<char>(b << 3 | b >> 2);
        }
    }
    uLongf zlen = compressBound(raw.size());
    std::string z(zlen, '\0');
    if (compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                  6) != Z_OK)
        return -ENOMEM;
    // compress2 has replaced the worst-case size in zlen with the real one.
    z.resize(zlen);
    std::string out("\x89PNG\r\n\x1a\n", 8), ihdr;
    put32(ihdr, kLcdWidth);
    put32(ihdr, kLcdHeight);
    // The explicit length matters: without it the string would end at its first NUL, after two
    // bytes.
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    chunk(out, "IHDR", ihdr);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", "");
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    ssize_t w = write(fd, out.data(), out.size());
    // Saved before close, which may overwrite errno; a short write sets none and is reported as
    // EIO.
    int e = errno;
    close(fd);
    return w == static_cast<ssize_t>(out.size()) ? 0 : -(w < 0 ? e : EIO);
}

std::string lcdPanel_command(const std::string& args) {
    std::istringstream in(args);
    std::string what, extra;
    in >> what >> extra;
    // A second word is refused, even after a valid first one.
    if (!extra.empty() || (what != "state" && what != "frames"))
        return "error: lcd state|frames\n";
    std::ostringstream o;
    if (what == "state") {
        LcdPanelState s = lcdPanel_state();
        o << "type " << s.lcmType << "\ncontroller " << (s.controllerOn ? "on" : "off") << "\npowered "
          << (s.powered ? "on" : "off") << "\nsetup " << (s.setUp ? "yes" : "no") << "\nbad-frames " << s.badFrames
          << "\nbacklight " << (lcdPanel_pwl(kBlSwitch) == kBlOnValue ? "on" : "off") << "\n";
        return o.str();
    }
    char line[64];
    for (const LcmFrame& f : lcdPanel_frames()) {
        if (f.len == 3)
            std::snprintf(line, sizeof line, "%lu %02x %02x %02x%s\n", f.tick, f.bytes[0], f.bytes[1], f.bytes[2],
                          f.good ? "" : " bad");
        else
            std::snprintf(line, sizeof line, "%lu %02x %02x%s\n", f.tick, f.bytes[0], f.bytes[1], f.good ? "" : " bad");
        o << line;
    }
    return o.str();
}
