// The USB gadget drivers as the board carries them: "/dev/g_ether" (the
// Ethernet gadget) and "/dev/omap_udc" (the device controller). They are not
// the handset's own code; the model takes every ioctl, answers 0 and keeps
// each with the clock's time, so a test sees the reset sequence a program
// ran on them.
//
// State: the call record, guarded by its own mutex (ioctls come from the
// device server's threads, reads from the control socket's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UsbGadgetCall {
    unsigned long long us;  // kapi_clock_us at the call
    std::string node;       // "/dev/g_ether" or "/dev/omap_udc"
    unsigned int code;
};

int usbGadget_attach();  // 0 or -errno
void usbGadget_detach();
// The calls since attach (at most the newest 256), oldest first.
std::vector<UsbGadgetCall> usbGadget_calls();
// `boardctl usb-gadget`: "ioctls N", then "US NODE CODE" a line.
std::string usbGadget_command(const std::string& args);
