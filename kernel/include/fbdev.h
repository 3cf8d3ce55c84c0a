// The kernel's framebuffer records and calls as a user program sees them on
// "/dev/fbN": the 2.4 layouts with every field fixed-width. A physical
// address is 32 bits on this board, so the fixed record is 68 bytes on the
// target and on the host alike; the colour map carries the caller's pointers.
#pragma once

#include <cstddef>
#include <cstdint>

struct fb_bitfield {
    uint32_t offset;
    uint32_t length;
    uint32_t msb_right;
};

struct fb_var_screeninfo {
    uint32_t xres, yres;
    uint32_t xres_virtual, yres_virtual;
    uint32_t xoffset, yoffset;
    uint32_t bits_per_pixel;
    uint32_t grayscale;
    fb_bitfield red, green, blue, transp;
    uint32_t nonstd;
    uint32_t activate;
    uint32_t height, width;  // mm; -1 when not given
    uint32_t accel_flags;
    uint32_t pixclock;  // ps
    uint32_t left_margin, right_margin, upper_margin, lower_margin;
    uint32_t hsync_len, vsync_len;
    uint32_t sync;
    uint32_t vmode;
    uint32_t reserved[6];
};
static_assert(sizeof(fb_var_screeninfo) == 160);
static_assert(offsetof(fb_var_screeninfo, red) == 32 && offsetof(fb_var_screeninfo, nonstd) == 80);
static_assert(offsetof(fb_var_screeninfo, pixclock) == 100 && offsetof(fb_var_screeninfo, vmode) == 132);

struct fb_fix_screeninfo {
    char id[16];
    uint32_t smem_start;  // physical
    uint32_t smem_len;
    uint32_t type;
    uint32_t type_aux;
    uint32_t visual;
    uint16_t xpanstep, ypanstep, ywrapstep;
    uint32_t line_length;
    uint32_t mmio_start;
    uint32_t mmio_len;
    uint32_t accel;
    uint16_t reserved[3];
};
static_assert(sizeof(fb_fix_screeninfo) == 68);
static_assert(offsetof(fb_fix_screeninfo, xpanstep) == 36 && offsetof(fb_fix_screeninfo, line_length) == 44);
static_assert(offsetof(fb_fix_screeninfo, mmio_start) == 48 && offsetof(fb_fix_screeninfo, reserved) == 60);

struct fb_cmap {
    uint32_t start;
    uint32_t len;
    uint16_t* red;
    uint16_t* green;
    uint16_t* blue;
    uint16_t* transp;  // may be null
};
static_assert(offsetof(fb_cmap, red) == 8);
static_assert(sizeof(fb_cmap) == 8 + 4 * sizeof(void*));

inline constexpr unsigned int FBIOGET_VSCREENINFO = 0x4600;
inline constexpr unsigned int FBIOPUT_VSCREENINFO = 0x4601;
inline constexpr unsigned int FBIOGET_FSCREENINFO = 0x4602;
inline constexpr unsigned int FBIOGETCMAP = 0x4604;
inline constexpr unsigned int FBIOPUTCMAP = 0x4605;
inline constexpr unsigned int FBIOPAN_DISPLAY = 0x4606;

inline constexpr uint32_t FB_TYPE_PACKED_PIXELS = 0;
inline constexpr uint32_t FB_VISUAL_TRUECOLOR = 2;
inline constexpr uint32_t FB_ACCEL_NONE = 0;
