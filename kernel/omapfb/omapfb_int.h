// What the two halves of omapfb share: the frame memory and screen (omapfb.cpp)
// and the LCD module's power sequences and private controls (lcm.cpp).
#pragma once

#include <cstdint>

#include "gpio3.h"
#include "kapi.h"
#include "kapi_fb.h"
#include "omapfb.h"

// The 16-bit and 32-bit registers the driver programs, by bus address.
uint16_t fbRead16(unsigned long addr);
void fbWrite16(unsigned long addr, uint16_t v);
uint32_t fbRead32(unsigned long addr);
void fbWrite32(unsigned long addr, uint32_t v);

// The LCD controller (omapfb.cpp).
void omapfb_lcdc_on();
void omapfb_lcdc_off();

// The module's side (lcm.cpp): state at load, the private ioctls.
void lcm_init_state();
int TX05D33_ioctl(inode* ino, file* f, unsigned int cmd, unsigned long arg, int con, fb_info* info);

// Module state (lcm.cpp), guarded by the interrupt mask.
extern int pwr_seq_init;        // 1: the module is on
extern int pwr_seq_processing;  // a display on or off runs
extern int ioctl_busy;          // a private ioctl runs
extern int pwl_level_flag;      // the last backlight level asked for

#define LCM_DBG(...)                 \
    do {                             \
        if (lcm_dmsg)                \
            printk(__VA_ARGS__);     \
    } while (0)

// For tests: the colour registers as the subsystem drives them, the
// registered framebuffer (nullptr when not loaded) and the console colour map.
int omapfb_setcolreg(unsigned regno, unsigned r, unsigned g, unsigned b, unsigned t);
int omapfb_getcolreg(unsigned regno, unsigned* r, unsigned* g, unsigned* b, unsigned* t);
fb_info* omapfb_info();
uint16_t omapfb_console_cmap(int i);
