// The framebuffer side of omapfb: the one screen description, the fixed
// description, colour registers and maps, the LCD DMA set-up, the boot logo
// and the frame memory as users reach it.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "fb_fixture.h"

namespace {

using Omapfb = FbTest;

// Only 176 x 220 at 16 bits is accepted; anything else is -22 and the screen stays.
TEST_F(Omapfb, OnlyTheOneScreenDescriptionIsAccepted) {
    fb_var_screeninfo var{};
    ASSERT_EQ(ioctl(FBIOGET_VSCREENINFO, &var), 0);
    EXPECT_EQ((std::vector<uint32_t>{var.xres, var.yres, var.xres_virtual, var.yres_virtual, var.bits_per_pixel}),
              (std::vector<uint32_t>{176, 220, 176, 220, 16}));
    EXPECT_EQ((std::vector<uint32_t>{var.red.offset, var.red.length, var.green.offset, var.green.length,
                                     var.blue.offset, var.blue.length, var.transp.length}),
              (std::vector<uint32_t>{11, 5, 5, 6, 0, 5, 0}));
    EXPECT_EQ((std::vector<uint32_t>{var.pixclock, var.left_margin, var.right_margin, var.upper_margin,
                                     var.lower_margin, var.hsync_len, var.vsync_len, var.height, var.width}),
              (std::vector<uint32_t>{3000000, 16, 16, 8, 12, 4, 3, 0xFFFFFFFF, 0xFFFFFFFF}));
    // Later read-backs are compared with this copy byte by byte, so a refused call that altered
    // even one field of the stored description would show.
    const fb_var_screeninfo good = var;
    struct Case {
        uint32_t xres, yres, bpp;
        bool logged;
    };
    // The warning goes with the depth, not with the refusal as such: 24 and 0 bits log it once,
    // while 8 bits, or a wrong size at 16 bits, is refused in silence. 176x221 is one line too
    // many, the nearest miss in the table.
    for (const Case& c : {Case{320, 240, 16, false}, Case{176, 220, 8, false}, Case{176, 220, 24, true},
                          Case{0, 0, 0, true}, Case{176, 221, 16, false}}) {
        kapi_log_clear();
        fb_var_screeninfo bad = good;
        // The virtual size moves with the visible one, so a row differs from the good description
        // in size and depth alone.
        bad.xres = bad.xres_virtual = c.xres;
        bad.yres = bad.yres_virtual = c.yres;
        bad.bits_per_pixel = c.bpp;
        EXPECT_EQ(ioctl(FBIOPUT_VSCREENINFO, &bad), -EINVAL) << c.xres << "x" << c.yres << "x" << c.bpp;
        EXPECT_EQ(count(klog(), "<4>unsupported video bpp"), c.logged ? 1u : 0u) << c.bpp;
        fb_var_screeninfo now{};
        ASSERT_EQ(ioctl(FBIOGET_VSCREENINFO, &now), 0);
        EXPECT_EQ(std::memcmp(&now, &good, sizeof now), 0);
    }
    fb_var_screeninfo same = good;
    EXPECT_EQ(ioctl(FBIOPUT_VSCREENINFO, &same), 0);
    // Address 16 stands for a user pointer that cannot be read or written; both directions must
    // answer -EFAULT instead of touching it.
    EXPECT_EQ(ioctl(FBIOPUT_VSCREENINFO, reinterpret_cast<void*>(16)), -EFAULT);
    EXPECT_EQ(ioctl(FBIOGET_VSCREENINFO, reinterpret_cast<void*>(16)), -EFAULT);
    EXPECT_EQ(ioctl(FBIOPAN_DISPLAY, &same), 0);
}

// The fixed description: the pixels' physical start, 77,440 bytes, 352 a line, truecolour.
TEST_F(Omapfb, FixedDescriptionAndTheDmaSetUpDescribeTheFrameMemory) {
    fb_fix_screeninfo fix{};
    ASSERT_EQ(ioctl(FBIOGET_FSCREENINFO, &fix), 0);
    EXPECT_EQ(fix.smem_len, 77440u);
    EXPECT_EQ(fix.line_length, 352u);
    EXPECT_EQ(fix.type, FB_TYPE_PACKED_PIXELS);
    EXPECT_EQ(fix.visual, FB_VISUAL_TRUECOLOR);
    EXPECT_EQ((std::vector<int>{fix.xpanstep, fix.ypanstep, fix.ywrapstep}), (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(fix.smem_start % PAGE_SIZE_K, 0u);
    LcdPanelState s = lcdPanel_state();
    // The model keeps the DMA registers as an array of 16-bit values, so a register's address less
    // the base is halved to get its index.
    auto dma = [&](unsigned long a) { return s.dma[(a - kLcdDmaBase) / 2]; };
    // Each address is spread over two 16-bit registers. The high half is widened to 32 unsigned
    // bits before the shift, because a uint16_t promotes to int and a set bit 15 would be shifted
    // into the sign.
    const uint32_t top = dma(kLcdDmaTopB1Lo) | uint32_t(dma(kLcdDmaTopB1Hi)) << 16;
    const uint32_t bot = dma(kLcdDmaBotB1Lo) | uint32_t(dma(kLcdDmaBotB1Hi)) << 16;
    EXPECT_EQ(top + 32, fix.smem_start) << "the palette just before the pixels";
    // The transfer covers palette and pixels in one run: 32 + 77,440 = 77,472 bytes. The 19368
    // expected below is a quarter of that.
    EXPECT_EQ(bot, top + 32 + 77440);
    EXPECT_EQ((std::vector<uint16_t>{dma(kLcdDmaCcr), dma(kLcdDmaCsdp), dma(kLcdDmaCtrl), dma(kLcdDmaSrcEnB1),
                                     dma(kLcdDmaSrcFnB1), dma(kLcdDmaLchCtrl)}),
              (std::vector<uint16_t>{0x5700, 0x0142, 4, 19368, 1, 4}));
    EXPECT_FALSE(kapi_ck_enabled(kClkLcdDma));
    EXPECT_TRUE(s.controllerOn);
    // The palette is read in place through its physical address, so the check sees what the driver
    // stored and not a copy handed out by a call.
    const auto* palette = static_cast<const uint16_t*>(kapi_phys_resolve(top, 32));
    ASSERT_NE(palette, nullptr);
    EXPECT_EQ(palette[0] & 0x4000, 0x4000) << "the controller's 16-bit mark";
}

// Register 16 is refused; register 3 keeps 4 bits a component and reads them back at the top.
TEST_F(Omapfb, ColourRegistersKeepFourBitsAComponent) {
    // Sixteen registers are numbered 0 to 15, so 16 is the first one out of range. The refusal
    // here is a plain 1, not a negative error code.
    EXPECT_EQ(omapfb_setcolreg(16, 0xFFFF, 0xFFFF, 0xFFFF, 0), 1);
    // The top four bits of each component are packed as red, green, blue: 0xFFFF gives F, 0x8000
    // gives 8 and 0 gives 0, hence 0xF80 in the palette and in the console's map.
    ASSERT_EQ(omapfb_setcolreg(3, 0xFFFF, 0x8000, 0x0000, 0), 0);
    fb_fix_screeninfo fix{};
    ASSERT_EQ(ioctl(FBIOGET_FSCREENINFO, &fix), 0);
    const auto* palette = static_cast<const uint16_t*>(kapi_phys_resolve(fix.smem_start - 32, 32));
    EXPECT_EQ(palette[3], 0xF80);
    EXPECT_EQ(omapfb_console_cmap(3), 0xF80);
    // The transparency starts at 9 so that the 0 expected below proves it was written.
    unsigned r, g, b, t = 9;
    ASSERT_EQ(omapfb_getcolreg(3, &r, &g, &b, &t), 0);
    // Reading back puts each 4-bit value at the top of its 16 bits, so the low twelve bits of what
    // was set are gone: 0xFFFF returns as 0xF000.
    EXPECT_EQ((std::vector<unsigned>{r, g, b, t}), (std::vector<unsigned>{0xF000, 0x8000, 0, 0}));
    ASSERT_EQ(omapfb_setcolreg(0, 0x1000, 0x2000, 0x3000, 0), 0);
    EXPECT_EQ(palette[0], 0x4123) << "entry 0 keeps the 16-bit mark";

    // The same through the colour-map calls; a map past register 15 stops there.
    uint16_t red[4] = {0x1111, 0x2222, 0x3333, 0x4444}, green[4] = {0, 0, 0, 0}, blue[4] = {0xFFFF, 0, 0, 0};
    // The map asks for registers 14 to 17. Entry 14 takes red 0x1111 and blue 0xFFFF as 0x10F,
    // entry 15 takes red 0x2222 as 0x200, and the other two are dropped while the call still
    // returns 0.
    fb_cmap put{14, 4, red, green, blue, nullptr};
    EXPECT_EQ(ioctl(FBIOPUTCMAP, &put), 0);
    EXPECT_EQ(palette[14], 0x10F);
    EXPECT_EQ(palette[15], 0x200);
    uint16_t gr[2], gg[2], gb[2];
    fb_cmap get{14, 2, gr, gg, gb, nullptr};
    ASSERT_EQ(ioctl(FBIOGETCMAP, &get), 0);
    EXPECT_EQ((std::vector<uint16_t>{gr[0], gb[0], gr[1]}), (std::vector<uint16_t>{0x1000, 0xF000, 0x2000}));
    // Maps of any length and unreadable ones: -22 or -14, the palette as it was.
    uint16_t before[16];
    std::memcpy(before, palette, sizeof before);
    std::vector<uint16_t> big(300, 0xFFFF);
    // The maps end at 0, 300, 260 and, for the last, at 16 once 0xFFFFFFF0 + 32 wraps in 32 bits.
    // That wrapped end looks like a map that fits, so a check of the sum alone would let it
    // through.
    for (fb_cmap bad : {fb_cmap{0, 0, red, green, blue, nullptr}, fb_cmap{0, 300, big.data(), big.data(), big.data(), nullptr},
                        fb_cmap{250, 10, big.data(), big.data(), big.data(), nullptr},
                        fb_cmap{0xFFFFFFF0u, 32, big.data(), big.data(), big.data(), nullptr}})
        EXPECT_EQ(ioctl(FBIOPUTCMAP, &bad), -EINVAL) << bad.start << " " << bad.len;
    // Just the red array is unreadable. The same map then serves the get call, where that array is
    // the destination.
    fb_cmap unreadable{0, 4, reinterpret_cast<uint16_t*>(16), green, blue, nullptr};
    EXPECT_EQ(ioctl(FBIOPUTCMAP, &unreadable), -EFAULT);
    EXPECT_EQ(ioctl(FBIOGETCMAP, &unreadable), -EFAULT);
    EXPECT_EQ(ioctl(FBIOPUTCMAP, reinterpret_cast<void*>(16)), -EFAULT);
    EXPECT_EQ(std::memcmp(before, palette, sizeof before), 0);
}

// A console switch keeps the old console's colours and installs the new one's; blank does nothing.
TEST_F(Omapfb, ConsoleSwitchSavesAndInstallsColourMaps) {
    fb_info* info = omapfb_info();
    ASSERT_NE(info, nullptr);
    fb_fix_screeninfo fix{};
    ASSERT_EQ(ioctl(FBIOGET_FSCREENINFO, &fix), 0);
    const auto* palette = static_cast<const uint16_t*>(kapi_phys_resolve(fix.smem_start - 32, 32));
    // Console 0 needs a map of its own, because the switch away from it is expected to leave the
    // current colours there.
    ASSERT_EQ(fb_alloc_cmap(&fb_display[0].cmap, 16, false), 0);
    // 0xF000 survives the cut to four bits unchanged, so the saved map can be compared with the
    // exact value that was set.
    ASSERT_EQ(omapfb_setcolreg(5, 0xF000, 0xF000, 0xF000, 0), 0);
    ASSERT_EQ(info->switch_con(1, info), 0);  // console 1 has no map: the default one
    EXPECT_EQ(palette[5], 0xA0A) << "the default map's magenta";
    EXPECT_EQ(fb_display[0].cmap.red[5], 0xF000) << "console 0's colours were saved";
    // Switching back installs what the first switch saved: 0xF000 in all three components becomes
    // 0xFFF.
    ASSERT_EQ(info->switch_con(0, info), 0);
    EXPECT_EQ(palette[5], 0xFFF);
    uint16_t before[16];
    std::memcpy(before, palette, sizeof before);
    info->blank(1, info);
    EXPECT_EQ(std::memcmp(before, palette, sizeof before), 0);
    // Consoles are numbered from 0, so MAX_NR_CONSOLES is the first number past the end.
    EXPECT_EQ(info->switch_con(MAX_NR_CONSOLES, info), -EINVAL);
}

// After load the panel shows the boot logo upright: display row r is logo row 219 - r.
TEST_F(Omapfb, TheBootLogoIsShownUpright) {
    std::vector<uint16_t> shown = lcdPanel_shown();
    ASSERT_EQ(shown.size(), size_t(176) * 220);
    // Mismatches are summed and checked once, so a wrong picture gives one failure and not up to
    // 38,720 of them.
    int wrong = 0;
    for (size_t r = 0; r < 220; ++r)
        for (size_t c = 0; c < 176; ++c)
            wrong += shown[r * 176 + c] != initial_logo[(219 - r) * 176 + c];
    EXPECT_EQ(wrong, 0);
    // Without this difference between the first and last logo rows, the comparison above could
    // pass for a picture shown the wrong way up.
    EXPECT_NE(initial_logo[0], initial_logo[219 * 176]) << "the logo is not the same upside down";
}

// A user's mapping of the frame memory is what the DMA fetches; read and write reach it too.
TEST_F(Omapfb, MappedAndWrittenPixelsReachThePanel) {
    int memFd = -1;
    loff_t at = 0;
    // The length is rounded up to whole pages: 77440 % 4096 is 3712, so 384 bytes are added and
    // the mapping is 77,824 bytes, or 19 pages.
    const size_t len = 77440 + 4096 - 77440 % 4096;
    ASSERT_EQ(kapi_mmap(fb_, len, 0, &memFd, &at), 0);
    void* p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, memFd, static_cast<off_t>(at));
    // A mapping outlives the descriptor it was made from, so the descriptor can be closed before
    // the result is even checked.
    close(memFd);
    ASSERT_NE(p, MAP_FAILED);
    auto* px = static_cast<uint16_t*>(p);
    // The pattern wraps at 16 bits: the last pixel, 38719 * 7 = 271033, is stored as 8889. The
    // panel must show the pixels in memory order, the first one first.
    for (int i = 0; i < 176 * 220; ++i)
        px[i] = static_cast<uint16_t>(i * 7);
    std::vector<uint16_t> shown = lcdPanel_shown();
    EXPECT_EQ(shown[0], 0);
    EXPECT_EQ(shown[176 * 220 - 1], static_cast<uint16_t>((176 * 220 - 1) * 7));
    const uint16_t two[2] = {0xF800, 0x07E0};
    // Byte offset 352 is one full line, so the two pixels land at index 176 and 177, the start of
    // the second line.
    ASSERT_EQ(kapi_pwrite(fb_, reinterpret_cast<const char*>(two), 4, 352), 4);
    EXPECT_EQ(px[176], 0xF800) << "a write lands in the mapping";
    uint16_t back[2] = {};
    ASSERT_EQ(kapi_pread(fb_, reinterpret_cast<char*>(back), 4, 352), 4);
    EXPECT_EQ(back[1], 0x07E0);
    // At the end of the pixels a read answers 0, as at the end of a file, while a write there has
    // no room and is an error.
    EXPECT_EQ(kapi_pread(fb_, reinterpret_cast<char*>(back), 4, 77440), 0);
    EXPECT_EQ(kapi_pwrite(fb_, reinterpret_cast<const char*>(two), 4, 77440), -ENOSPC);
    // Beyond the pixels, or not on a page: refused.
    EXPECT_EQ(kapi_mmap(fb_, len + 4096, 0, &memFd, &at), -EINVAL);
    EXPECT_EQ(kapi_mmap(fb_, 4096, 100, &memFd, &at), -EINVAL);
    munmap(p, len);
}

// The frame memory cannot be had: the load fails with -22 and leaves no node.
TEST(OmapfbLoad, WithoutFrameMemoryTheLoadFails) {
    // The fixture is not used here, since its set-up asserts that the load succeeds. The models
    // are therefore attached by hand and detached in reverse order at the end.
    kapi_clock_use_virtual(true);
    ASSERT_EQ(tpsChip_attach(), 0);
    ASSERT_EQ(gpioBanks_attach(), 0);
    ASSERT_EQ(lcdPanel_attach(LCM_JEMI), 0);
    // This count of live allocations is the baseline: it must be reached again after the failed
    // load and after the later unload, or something leaked.
    const size_t live = kapi_kmalloc_live();
    kapi_kmalloc_fail(0, 1);
    EXPECT_EQ(kapi_module_load("omapfb", ""), -EINVAL);
    kapi_kmalloc_fail(0, 0);
    kapi_open_file* f = nullptr;
    EXPECT_EQ(kapi_open("/dev/fb0", O_RDWR, &f), -ENOENT);
    EXPECT_EQ(kapi_kmalloc_live(), live);
    // With allocation working again, the same models must accept a second load, which shows that
    // the failed one left nothing registered in its way.
    ASSERT_EQ(kapi_module_load("omapfb", ""), 0);
    EXPECT_EQ(kapi_open("/dev/fb/0", O_RDWR, &f), 0);
    kapi_release(f);
    EXPECT_EQ(kapi_module_unload("omapfb"), 0);
    EXPECT_EQ(kapi_kmalloc_live(), live);
    lcdPanel_detach();
    gpioBanks_detach();
    tpsChip_detach();
    kapi_clock_use_virtual(false);
}

}  // namespace
