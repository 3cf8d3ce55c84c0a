// gadgetstub: a stand-in for the USB gadget (peripheral) driver. At load it
// binds its gadget to the transceiver (otg_get_transceiver) and from then on
// records the VBUS sessions it is told of; unload unbinds it.
//
// State is guarded by the kernel's interrupt mask.
#pragma once

#include <vector>

struct usb_gadget;

std::vector<int> gadgetStub_sessions();  // 1 on, 0 off, oldest first, since load
usb_gadget* gadgetStub_gadget();         // the gadget it binds
