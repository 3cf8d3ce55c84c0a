// The display driver's private controls (kernel/include/omapfb.h): backlight,
// standby, pixel clock, gamma, display off and on.
#pragma once

// One private ioctl on "/dev/fb0": the driver's result (0, 999 for the
// standby codes, or its negative error), or -errno when the device cannot be
// opened. The argument is the code's (the backlight level's byte), else null.
int fb_ioctl(unsigned int request, void* argument);
