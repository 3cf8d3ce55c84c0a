// The framebuffer's calls on any records (the display driver loaded on the
// board's models): a screen description other than the panel's is refused
// and the screen stays 176 x 220 x 16; colour maps of any start and length,
// with readable or unreadable entries, give 0, -22 or -14 and leave the
// palette's 16-bit mark; no call crashes the driver.
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "gpio_banks.h"
#include "kapi.h"
#include "kapi_fb.h"
#include "lcd_panel.h"
#include "omapfb.h"
#include "tps_chip.h"

namespace {

kapi_open_file* g_fb = nullptr;
const uint16_t* g_palette = nullptr;

void boardDown() {
    kapi_release(g_fb);
    kapi_module_unload("omapfb");
    lcdPanel_detach();
    gpioBanks_detach();
    tpsChip_detach();
}

bool boardUp() {
    kapi_clock_use_virtual(true);
    if (tpsChip_attach() != 0 || gpioBanks_attach() != 0 || lcdPanel_attach(0) != 0 ||
        kapi_module_load("omapfb", "") != 0 || kapi_open("/dev/fb0", O_RDWR, &g_fb) != 0)
        return false;
    fb_fix_screeninfo fix{};
    if (kapi_ioctl(g_fb, FBIOGET_FSCREENINFO, reinterpret_cast<unsigned long>(&fix)) != 0)
        return false;
    g_palette = static_cast<const uint16_t*>(kapi_phys_resolve(fix.smem_start - 32, 32));
    std::atexit(boardDown);
    return g_palette != nullptr;
}

int call(unsigned int code, const void* arg) { return kapi_ioctl(g_fb, code, reinterpret_cast<unsigned long>(arg)); }

bool theScreen() {
    fb_var_screeninfo v{};
    return call(FBIOGET_VSCREENINFO, &v) == 0 && v.xres == 176 && v.yres == 220 && v.bits_per_pixel == 16;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool up = boardUp();
    if (!up)
        std::abort();
    if (size < 1)
        return 0;
    const uint8_t what = data[0];
    ++data;
    --size;
    int rc = 0;
    switch (what % 4) {
    case 0: {  // a screen description
        fb_var_screeninfo v{};
        std::memcpy(&v, data, std::min(size, sizeof v));
        const bool panel = v.xres == 176 && v.yres == 220 && v.xres_virtual == 176 && v.yres_virtual == 220 &&
                           v.bits_per_pixel == 16;
        rc = call(what & 4 ? FBIOPAN_DISPLAY : FBIOPUT_VSCREENINFO, &v);
        if (!(what & 4) && rc != (panel ? 0 : -EINVAL))
            std::abort();
        break;
    }
    case 1:
    case 2: {  // a colour map, put or got
        static uint16_t entries[4][FB_CMAP_MAX];
        uint32_t head[2] = {};
        std::memcpy(head, data, std::min(size, sizeof head));
        if (size > sizeof head)
            std::memcpy(entries, data + sizeof head, std::min(size - sizeof head, sizeof entries));
        auto* bad = reinterpret_cast<uint16_t*>(16);
        fb_cmap m{head[0], head[1], what & 8 ? bad : entries[0], entries[1], entries[2],
                  what & 16 ? entries[3] : nullptr};
        rc = call(what % 4 == 1 ? FBIOPUTCMAP : FBIOGETCMAP, &m);
        if (rc != 0 && rc != -EINVAL && rc != -EFAULT)
            std::abort();
        break;
    }
    default: {  // the private codes that do not sleep, and any other code
        uint16_t code = 0;
        std::memcpy(&code, data, std::min(size, sizeof code));
        if (code == OMAPFB_STANDBY_ENTER || code == OMAPFB_STANDBY_EXIT || code == OMAPFB_DISPLAY_OFF ||
            code == OMAPFB_DISPLAY_ON)
            return 0;  // their waits need a clock that nobody steps here
        // Room for any record the code may name (a standard one too), or an unreadable address.
        static uint8_t arg[256];
        std::memset(arg, 0, sizeof arg);
        if (size > 2)
            std::memcpy(arg, data + 2, std::min(size - 2, sizeof arg));
        rc = call(code, what & 4 ? static_cast<const void*>(arg) : reinterpret_cast<const void*>(16));
        break;
    }
    }
    (void)rc;
    if (!theScreen() || !(g_palette[0] & 0x4000))
        std::abort();
    kapi_log_clear();
    return 0;
}
