// The kernel's USB OTG transceiver record and a gadget driver's VBUS-session
// calls, as a transceiver driver and the gadget and host drivers meet them.
#pragma once

#include "kapi.h"

struct usb_bus;  // a host controller's bus; only its address is kept
struct usb_gadget;

struct usb_gadget_ops {
    // The peripheral controller is told USB power came (1) or went (0).
    // Called with the interrupt mask held.
    int (*vbus_session)(usb_gadget* gadget, int is_active);
};

struct usb_gadget {
    const char* name;
    const usb_gadget_ops* ops;
};

// -EOPNOTSUPP when the gadget has no session call.
inline int usb_gadget_vbus_connect(usb_gadget* g) {
    if (!g || !g->ops || !g->ops->vbus_session)
        return -EOPNOTSUPP;
    return g->ops->vbus_session(g, 1);
}
inline int usb_gadget_vbus_disconnect(usb_gadget* g) {
    if (!g || !g->ops || !g->ops->vbus_session)
        return -EOPNOTSUPP;
    return g->ops->vbus_session(g, 0);
}

enum usb_otg_state {
    OTG_STATE_UNDEFINED = 0,
    OTG_STATE_B_IDLE = 1,
    OTG_STATE_B_PERIPHERAL = 3,
};

struct otg_transceiver {
    const char* label;
    int state;  // usb_otg_state
    usb_bus* host;
    usb_gadget* gadget;
    int (*set_host)(otg_transceiver* x, usb_bus* host);
    int (*set_peripheral)(otg_transceiver* x, usb_gadget* gadget);
    int (*set_power)(otg_transceiver* x, unsigned mA);
    int (*start_srp)(otg_transceiver* x);
    int (*start_hnp)(otg_transceiver* x);
};
