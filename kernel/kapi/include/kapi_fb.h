// The kernel's framebuffer subsystem as a driver sees it: the operations a
// driver fills, registration and the nodes "/dev/fbN" and "/dev/fb/N"; the
// records are fbdev.h's.
#pragma once

#include <cstdint>

#include "fbdev.h"
#include "kapi.h"

inline constexpr int FB_MAX = 8;
inline constexpr uint32_t FB_CMAP_MAX = 256;  // entries a colour map may carry

struct fb_info;

// What a driver fills. A colour map a driver gets is in kernel memory.
struct fb_ops {
    int (*fb_get_fix)(fb_fix_screeninfo* fix, int con, fb_info* info) = nullptr;
    int (*fb_get_var)(fb_var_screeninfo* var, int con, fb_info* info) = nullptr;
    int (*fb_set_var)(fb_var_screeninfo* var, int con, fb_info* info) = nullptr;
    int (*fb_get_cmap)(fb_cmap* cmap, int kspc, int con, fb_info* info) = nullptr;
    int (*fb_set_cmap)(fb_cmap* cmap, int kspc, int con, fb_info* info) = nullptr;
    int (*fb_pan_display)(fb_var_screeninfo* var, int con, fb_info* info) = nullptr;
    // Any other code; arg is the caller's.
    int (*fb_ioctl)(inode* ino, file* f, unsigned int cmd, unsigned long arg, int con, fb_info* info) = nullptr;
};

// One console's view of the framebuffer. The host board has no framebuffer
// console: only console 0 exists, and the switch and blank hooks are the
// driver's to call (tests do).
struct display {
    fb_var_screeninfo var{};
    fb_cmap cmap{};
    uint32_t line_length = 0;
};
inline constexpr int MAX_NR_CONSOLES = 8;
extern display fb_display[MAX_NR_CONSOLES];

struct fb_info {
    char modename[40] = {};
    int node = -1;  // N of "/dev/fbN" while registered
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    fb_cmap cmap{};
    const fb_ops* fbops = nullptr;
    char* screen_base = nullptr;
    display* disp = nullptr;
    char fontname[40] = {};
    int (*switch_con)(int con, fb_info* info) = nullptr;
    int (*updatevar)(int con, fb_info* info) = nullptr;
    void (*blank)(int blank, fb_info* info) = nullptr;
    void* par = nullptr;
};

// 0 (info->node set), -EINVAL without operations, -ENFILE when FB_MAX are
// registered, -EBUSY when a node is taken.
int register_framebuffer(fb_info* info);
int unregister_framebuffer(fb_info* info);

// Colour maps in kernel memory.
int fb_alloc_cmap(fb_cmap* cmap, uint32_t len, bool transp);
void fb_free_cmap(fb_cmap* cmap);
// Copies the entries both maps share, by index.
void fb_copy_cmap(const fb_cmap* from, fb_cmap* to);
// The default map of 16 console colours (entries as 16-bit components).
const fb_cmap* fb_default_cmap(uint32_t len);
// Drives a driver's colour registers over a kernel map: setcolreg is called
// for each entry and a refusal (non-zero) ends the walk; 0.
using fb_setcolreg_t = int (*)(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                               fb_info* info);
using fb_getcolreg_t = int (*)(unsigned regno, unsigned* red, unsigned* green, unsigned* blue, unsigned* transp,
                               fb_info* info);
int fb_set_cmap(const fb_cmap* cmap, fb_setcolreg_t setcolreg, fb_info* info);
int fb_get_cmap(fb_cmap* cmap, fb_getcolreg_t getcolreg, fb_info* info);
