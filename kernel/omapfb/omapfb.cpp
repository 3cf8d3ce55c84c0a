// omapfb: the OMAP16xx LCD controller and its DMA for the 176 x 220 RGB565
// display, registered as the framebuffer "/dev/fb0" ("/dev/fb/0"). The
// frame memory holds the controller's 16-entry palette at 4064 and the
// pixels at 4096, so one DMA block fetches both.
#include <cstdio>
#include <cstring>

#include "omapfb_int.h"

namespace {

// Runs the LCD controller and its DMA and presents them as a framebuffer. omapfb_init maps the
// register blocks, lays palette and pixels in one memory block, points the DMA at it, registers
// the framebuffer and then restarts the controller. The fbRead and fbWrite helpers, also used by
// the module code, find their register through the table of mapped blocks. Colour maps are kept
// per console, and g_currcon decides which one reaches the palette in frame memory.
struct RegBlock {
    unsigned long base;
    size_t size;
    volatile uint8_t* va;
};
// Mapped at load, read-only after: no lock.
RegBlock g_regs[] = {
    {kLcdDmaBase, kLcdDmaSize, nullptr}, {kLcdCtrlBase, kLcdCtrlSize, nullptr},
    {kPinMuxBase, kPinMuxSize, nullptr}, {kPwlBase, kPwlSize, nullptr},
    {kSpiBase, kSpiSize, nullptr},       {0xFFFBE400ul, 0x100, nullptr},
    {0xFFFBB400ul, 0x100, nullptr},
};

volatile uint8_t* reg(unsigned long addr) {
    // A block that is not mapped is passed over, so the address counts as unknown. The helpers
    // then read 0 or drop the write instead of using a null pointer.
    for (RegBlock& b : g_regs)
        if (addr >= b.base && addr < b.base + b.size && b.va)
            return b.va + (addr - b.base);
    printk("<3>omapfb: no register at %#lx\n", addr);
    return nullptr;
}

constexpr int kLoops = 10000;  // polls of a bit the controller sets at once

unsigned long g_mem = 0;  // the frame memory block (host address)
uint16_t* g_palette = nullptr;
uint16_t* g_pixels = nullptr;
fb_info g_info;
fb_ops g_ops;
int g_currcon = 0;
// The console colour map beside the palette, for 16-bit consoles.
uint16_t g_conCmap[16];

// The one screen the panel has.
fb_var_screeninfo defaultVar() {
    fb_var_screeninfo v{};
    v.xres = v.xres_virtual = kLcdWidth;
    v.yres = v.yres_virtual = kLcdHeight;
    v.bits_per_pixel = 16;
    // Each triple is offset, length and a zero: red holds the top 5 bits of a pixel, green the
    // middle 6, blue the low 5.
    v.red = {11, 5, 0};
    v.green = {5, 6, 0};
    v.blue = {0, 5, 0};
    v.height = v.width = 0xFFFFFFFFu;
    v.pixclock = 3000000;
    v.left_margin = 16;
    v.right_margin = 16;
    v.upper_margin = 8;
    v.lower_margin = 12;
    v.hsync_len = 4;
    v.vsync_len = 3;
    return v;
}

int setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned, fb_info*) {
    if (regno > 15)
        return 1;
    // Colour parts arrive as 16-bit values and keep their top 4 bits: red 0xFFFF, green 0x8000 and
    // blue 0 give 0x0F80.
    uint16_t v = static_cast<uint16_t>((red >> 12) << 8 | (green >> 12) << 4 | (blue >> 12));
    // Entry 0 of the palette also carries 0x4000, which must survive each colour change; the
    // console copy does without it.
    g_palette[regno] = static_cast<uint16_t>(regno == 0 ? v | 0x4000 : v);
    g_conCmap[regno] = v;
    return 0;
}

int getcolreg(unsigned regno, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp, fb_info*) {
    if (regno > 15)
        return 1;
    // The masks leave out the 0x4000 of entry 0. Only 4 bits a colour were kept, so 0xFFFF comes
    // back as 0xF000.
    const unsigned v = g_palette[regno];
    *red = ((v >> 8) & 0xF) << 12;
    *green = ((v >> 4) & 0xF) << 12;
    *blue = (v & 0xF) << 12;
    *transp = 0;
    return 0;
}

bool validCon(int con) { return con >= 0 && con < MAX_NR_CONSOLES; }

int getFix(fb_fix_screeninfo* fix, int, fb_info* info) {
    *fix = info->fix;
    return 0;
}

int getVar(fb_var_screeninfo* var, int con, fb_info* info) {
    *var = validCon(con) ? fb_display[con].var : info->var;
    return 0;
}

void installCmap(int con) {
    // Only the current console may change the palette; the others get theirs in switchCon.
    if (con != g_currcon)
        return;
    const fb_cmap* m = fb_display[con].cmap.len ? &fb_display[con].cmap : fb_default_cmap(16);
    fb_set_cmap(m, setcolreg, &g_info);
}

int setVar(fb_var_screeninfo* var, int con, fb_info* info) {
    if (var->bits_per_pixel != 8 && var->bits_per_pixel != 16) {
        printk("<4>unsupported video bpp %d\n", var->bits_per_pixel);
        return -EINVAL;
    }
    // Depth 8 passes the test above without a log line but is refused here: only the panel's own
    // size at 16 bits is accepted.
    if (var->xres != kLcdWidth || var->yres != kLcdHeight || var->xres_virtual != kLcdWidth ||
        var->yres_virtual != kLcdHeight || var->bits_per_pixel != 16)
        return -EINVAL;
    // A console number out of range, such as the -1 used at load, means the framebuffer's own
    // display.
    display* d = validCon(con) ? &fb_display[con] : info->disp;
    d->var = *var;
    d->line_length = kLcdWidth * 16 / 8;
    info->var = *var;
    installCmap(validCon(con) ? con : g_currcon);
    return 0;
}

int getCmap(fb_cmap* cmap, int, int con, fb_info* info) {
    // The current console's colours are read from the palette, the others' from their saved map,
    // or from the default if they have none.
    if (con == g_currcon)
        return fb_get_cmap(cmap, getcolreg, info);
    if (validCon(con) && fb_display[con].cmap.len)
        fb_copy_cmap(&fb_display[con].cmap, cmap);
    else
        fb_copy_cmap(fb_default_cmap(16), cmap);
    return 0;
}

int setCmap(fb_cmap* cmap, int, int con, fb_info* info) {
    if (!validCon(con))
        return -EINVAL;
    display* d = &fb_display[con];
    // A console gets a map of its own, 16 entries, the first time colours are set for it. The copy
    // is kept even when the console is not current, ready for a later switch.
    if (!d->cmap.len && fb_alloc_cmap(&d->cmap, 16, false) < 0)
        return -ENOMEM;
    fb_copy_cmap(cmap, &d->cmap);
    if (con == g_currcon)
        return fb_set_cmap(cmap, setcolreg, info);
    return 0;
}

int panDisplay(fb_var_screeninfo*, int, fb_info*) { return 0; }

// Console switch: the old console keeps its colours, the new one's go in.
int switchCon(int con, fb_info* info) {
    if (!validCon(con))
        return -EINVAL;
    display* old = &fb_display[g_currcon];
    // Must happen before the new map is installed, as it reads the old console's colours back from
    // the one shared palette.
    if (old->cmap.len)
        fb_get_cmap(&old->cmap, getcolreg, info);
    // Set before installCmap, which ignores a console that is not current.
    g_currcon = con;
    installCmap(con);
    return 0;
}

int updateVar(int, fb_info*) { return 0; }
void blankCon(int, fb_info*) {}

void dmaSetup(unsigned long palettePhys) {
    fbWrite16(kLcdDmaCcr, 0x5700);
    fbWrite16(kLcdDmaCsdp, 0x0142);
    fbWrite16(kLcdDmaCtrl, 4);
    // The length counts 4-byte units over the 32 palette bytes and the pixels: with 77440 pixel
    // bytes it is 77472 / 4 = 19368.
    fbWrite16(kLcdDmaSrcEnB1, static_cast<uint16_t>((32 + kLcdPixelBytes) / 4));
    fbWrite16(kLcdDmaSrcFnB1, 1);
    fbWrite16(kLcdDmaLchCtrl, 4);
    const unsigned long bot = palettePhys + 32 + kLcdPixelBytes;
    // Each address is split over two 16-bit registers, low half and high half.
    fbWrite16(kLcdDmaTopB1Lo, static_cast<uint16_t>(palettePhys));
    fbWrite16(kLcdDmaTopB1Hi, static_cast<uint16_t>(palettePhys >> 16));
    fbWrite16(kLcdDmaBotB1Lo, static_cast<uint16_t>(bot));
    fbWrite16(kLcdDmaBotB1Hi, static_cast<uint16_t>(bot >> 16));
    ck_disable(kClkLcdDma);
}

void unmapRegs() {
    for (RegBlock& b : g_regs) {
        // Skipping null entries lets this follow a mapping that stopped half way. Clearing them
        // makes reg() refuse the block afterwards.
        if (b.va)
            iounmap(const_cast<uint8_t*>(b.va));
        b.va = nullptr;
    }
}

int omapfb_init() {
    for (RegBlock& b : g_regs) {
        b.va = static_cast<volatile uint8_t*>(ioremap(b.base, b.size));
        if (!b.va) {
            unmapRegs();
            return -EINVAL;
        }
    }
    g_mem = __get_free_pages(GFP_KERNEL, kLcdFrameOrder);
    if (!g_mem) {
        LCM_DBG("<3>omapfb: cannot allocate the framebuffer memory\n");
        unmapRegs();
        return -EINVAL;
    }
    auto* base = reinterpret_cast<uint8_t*>(g_mem);
    // The 32 palette bytes at 4064 end where the pixels begin at 4096, which is what lets dmaSetup
    // describe both as one run.
    g_palette = reinterpret_cast<uint16_t*>(base + kLcdPaletteOffset);
    g_pixels = reinterpret_cast<uint16_t*>(base + kLcdPixelOffset);
    std::memset(g_palette, 0, 32);
    // Entry 0 needs this bit even before the first colours are set.
    g_palette[0] |= 0x4000;
    std::memset(g_pixels, 0, kLcdPixelBytes);
    std::memset(g_conCmap, 0, sizeof g_conCmap);

    g_info = fb_info{};
    std::snprintf(g_info.modename, sizeof g_info.modename, "omapfb");
    std::snprintf(g_info.fontname, sizeof g_info.fontname, "Acorn8x8");
    g_ops = fb_ops{};
    g_ops.fb_get_fix = getFix;
    g_ops.fb_get_var = getVar;
    g_ops.fb_set_var = setVar;
    g_ops.fb_get_cmap = getCmap;
    g_ops.fb_set_cmap = setCmap;
    g_ops.fb_pan_display = panDisplay;
    g_ops.fb_ioctl = TX05D33_ioctl;
    g_info.fbops = &g_ops;
    g_info.switch_con = switchCon;
    g_info.updatevar = updateVar;
    g_info.blank = blankCon;
    g_info.screen_base = reinterpret_cast<char*>(g_pixels);
    g_info.disp = &fb_display[0];
    g_currcon = 0;

    fb_fix_screeninfo& fix = g_info.fix;
    // 13 bytes are the 12 characters and the closing zero.
    std::memcpy(fix.id, "OMAP16xx LCD", 13);
    const unsigned long palettePhys = virt_to_phys(g_palette);
    fix.smem_start = static_cast<uint32_t>(virt_to_phys(g_pixels));
    // 2 bytes times 38720 pixels, 176 x 220, makes 77440.
    fix.smem_len = 16 / 8 * 38720;
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = FB_VISUAL_TRUECOLOR;
    fix.xpanstep = fix.ypanstep = fix.ywrapstep = 1;
    fix.line_length = kLcdWidth * 16 / 8;
    fix.accel = FB_ACCEL_NONE;

    dmaSetup(palettePhys);
    // The pixel pages go to user maps.
    for (uint32_t off = 0; off < kLcdPixelBytes; off += PAGE_SIZE_K)
        kapi_page_reserve(base + kLcdPixelOffset + off);
    fb_var_screeninfo var = defaultVar();
    for (display& d : fb_display)
        d.var = var;
    // With -1 this fills in the line length for console 0's display and installs the default
    // colours, so both are in place before registration.
    setVar(&var, -1, &g_info);

    if (register_framebuffer(&g_info) < 0) {
        LCM_DBG("<3>omapfb: registering the framebuffer failed\n");
        free_pages(g_mem, kLcdFrameOrder);
        g_mem = 0;
        unmapRegs();
        return -EINVAL;
    }
    // The logo's rows come bottom first.
    for (int r = 0; r < kLcdHeight; ++r)
        std::memcpy(g_pixels + r * kLcdWidth, initial_logo + (kLcdHeight - 1 - r) * kLcdWidth, kLcdWidth * 2);
    lcm_init_state();
    // The stop comes first, so the controller starts afresh with the DMA and frame memory set up
    // above.
    omapfb_lcdc_off();
    omapfb_lcdc_on();
    return 0;
}

void omapfb_exit() {
    // While the framebuffer is still open its memory must not go back to the page allocator, so it
    // is freed only after a successful unregister.
    if (unregister_framebuffer(&g_info) < 0)
        printk("<3>omapfb: the framebuffer is still open; its memory stays\n");
    else if (g_mem)
        free_pages(g_mem, kLcdFrameOrder);
    for (display& d : fb_display)
        fb_free_cmap(&d.cmap);
    // From here omapfb_info() returns null, as it does before a load.
    g_mem = 0;
    unmapRegs();
}

}  // namespace

uint16_t fbRead16(unsigned long addr) {
    volatile uint8_t* p = reg(addr);
    return p ? readw(p) : 0;
}

void fbWrite16(unsigned long addr, uint16_t v) {
    if (volatile uint8_t* p = reg(addr))
        writew(v, p);
}

uint32_t fbRead32(unsigned long addr) {
    volatile uint8_t* p = reg(addr);
    return p ? readl(p) : 0;
}

void fbWrite32(unsigned long addr, uint32_t v) {
    if (volatile uint8_t* p = reg(addr))
        writel(v, p);
}

// Bits 0, 3 and 7 are cleared and then 0 and 7 set, so the net effect is bit 3 off, those two on
// and the rest unchanged.
void omapfb_lcdc_on() { fbWrite32(kLcdControl, (fbRead32(kLcdControl) & ~0x89u) | 0x81u); }

// Off: the controller finishes its frame first. The waits are bounded: a
// controller that never says so is logged, not waited for for ever.
void omapfb_lcdc_off() {
    fbWrite32(kLcdControl, fbRead32(kLcdControl) & ~kLcdControlOn);
    int n = 0;
    while (!(fbRead32(kLcdStatus) & kLcdStatusDone) && ++n < kLoops) {
    }
    // The count carries on from the first wait, so both share one limit of kLoops polls.
    while ((fbRead32(kLcdControl) & kLcdControlOn) && ++n < kLoops) {
    }
    // At least, not equal: when the first wait runs out, the second can still raise the count to
    // kLoops + 1.
    if (n >= kLoops)
        printk("<3>omapfb: the LCD controller did not stop\n");
}

// For tests: the driver's own colour-register calls and console hooks.
int omapfb_setcolreg(unsigned regno, unsigned r, unsigned g, unsigned b, unsigned t) {
    return setcolreg(regno, r, g, b, t, &g_info);
}
int omapfb_getcolreg(unsigned regno, unsigned* r, unsigned* g, unsigned* b, unsigned* t) {
    return getcolreg(regno, r, g, b, t, &g_info);
}
fb_info* omapfb_info() { return g_mem ? &g_info : nullptr; }
// The mask wraps the index into the 16 entries: 17 reads entry 1.
uint16_t omapfb_console_cmap(int i) { return g_conCmap[i & 15]; }

module_init(omapfb_init);
module_exit(omapfb_exit);
MODULE_LICENSE("GPL");
