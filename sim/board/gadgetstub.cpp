/*
 * Binds a gadget to the USB transceiver at load, collects the VBUS sessions it reports until
 * unload, and hands out copies of the list.
 */
#include "gadgetstub.h"

#include "kapi.h"
#include "kapi_usb.h"
#include "usbotg.h"

namespace {

std::vector<int>& sessions() {
    static std::vector<int> s;  // guarded by the interrupt mask
    return s;
}
otg_transceiver* g_xceiv = nullptr;  // guarded by the interrupt mask

int vbusSession(usb_gadget*, int on) {
    sessions().push_back(on ? 1 : 0);
    printk("<6>gadgetstub: vbus session %s\n", on ? "on" : "off");
    return 0;
}

const usb_gadget_ops kOps{vbusSession};
usb_gadget g_gadget{"gadgetstub", &kOps};

int gadgetstub_init() {
    otg_transceiver* x = otg_get_transceiver();
    if (!x) {
        printk("<3>gadgetstub: no transceiver\n");
        return -ENODEV;
    }
    {
        // The list is emptied before the bind, so a session reported during set_peripheral is
        // kept.
        kapi_mask_guard m;
        sessions().clear();
    }
    int rc = x->set_peripheral(x, &g_gadget);
    if (rc < 0) {
        printk("<3>gadgetstub: bind failed %d\n", rc);
        return rc;
    }
    kapi_mask_guard m;
    g_xceiv = x;
    printk("<6>gadgetstub: bound to %s\n", x->label);
    return 0;
}

void gadgetstub_exit() {
    otg_transceiver* x;
    {
        // The pointer is taken and cleared under the mask, but the unbind runs after the mask is
        // released. After a failed load it is null and nothing is unbound.
        kapi_mask_guard m;
        x = g_xceiv;
        g_xceiv = nullptr;
    }
    if (x)
        x->set_peripheral(x, nullptr);
}

}  // namespace

std::vector<int> gadgetStub_sessions() {
    kapi_mask_guard m;
    return sessions();
}

usb_gadget* gadgetStub_gadget() { return &g_gadget; }

module_init(gadgetstub_init);
module_exit(gadgetstub_exit);
