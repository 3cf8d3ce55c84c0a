// usbotg: sets up the pins of USB ports 0 and 1 and the OTG controller, and
// offers the host and gadget drivers the ISP1105 transceiver "isp1105",
// whose device-side pull-up follows USB power as the power chip reports it.
#include <initializer_list>

#include "kapi.h"
#include "kapi_usb.h"
#include "omap_gpio.h"
#include "tps65010.h"
#include "usbotg.h"

int hmc_mode = 19;
MODULE_PARM_INT(hmc_mode)

namespace {

constexpr unsigned long kPinBase = 0xFFFE1000ul, kPinSize = 0x200;
constexpr unsigned long kUlpdBase = 0xFFFE0800ul, kUlpdSize = 0x100;
constexpr unsigned long kBankBase[] = {kOmapGpio2Base, kOmapGpio3Base, kOmapGpio4Base};  // GPIO 16-63

// All of these are guarded by the interrupt mask.
volatile uint8_t* g_pin = nullptr;
volatile uint8_t* g_ulpd = nullptr;
volatile uint8_t* g_otg = nullptr;
volatile uint8_t* g_bank[3] = {};
bool g_loaded = false;  // a driver holding the record after unload gets -ENODEV
int have_vbus = 0;
otg_transceiver g_xceiv{};

// ---- pins -----------------------------------------------------------------
void gpioSet(int gpio, bool high) {
    volatile uint8_t* b = g_bank[gpio / 16 - 1];
    writew(static_cast<uint16_t>(1u << (gpio % 16)), b + (high ? OMAP_GPIO_SET_DATAOUT : OMAP_GPIO_CLEAR_DATAOUT));
}

void gpioOutput(int gpio, bool high) {
    volatile uint8_t* b = g_bank[gpio / 16 - 1];
    writew(static_cast<uint16_t>(readw(b + OMAP_GPIO_DIRECTION) & ~(1u << (gpio % 16))), b + OMAP_GPIO_DIRECTION);
    gpioSet(gpio, high);
}

enum PinOp : uint8_t { kSet, kOr, kAndNot, kField, kGpioLow, kGpioHigh, kLog };
struct PinStep {
    PinOp op;
    uint16_t reg;  // offset from 0xFFFE1000, or the GPIO number
    uint32_t value;
    uint8_t hi = 0, lo = 0;  // kField: bits hi-lo
    const char* text = nullptr;
};

// Port 0 in alternate six-wire mode, port 1 in six-wire mode, then the
// transceiver's lines; the order is the hardware's bring-up order.
const PinStep kPins[] = {
    {kSet, 0x64, 0x1F6},         {kOr, 0x2C, 7},
    {kGpioLow, 17, 0},           {kOr, 0x1C, 7},
    {kGpioLow, 50, 0},           {kOr, 0x28, 0x38000000},
    {kOr, 0x48, 0x8000},         {kGpioLow, 40, 0},
    {kOr, 0x14, 0x07000000},     {kOr, 0x40, 0x40000},
    {kGpioHigh, 39, 0},          {kField, 0x30, 5, 5, 3},
    {kOr, 0x48, 0x20000},        {kField, 0x30, 5, 11, 9},
    {kOr, 0x48, 0x80000},        {kField, 0x34, 5, 29, 27},
    {kOr, 0x4C, 8},              {kField, 0x34, 5, 26, 24},
    {kOr, 0x4C, 4},              {kField, 0x34, 5, 23, 21},
    {kOr, 0x4C, 2},              {kField, 0x30, 5, 8, 6},
    {kOr, 0x48, 0x40000},        {kField, 0x34, 5, 20, 18},
    {kOr, 0x4C, 1},              {kLog, 0, 0, 0, 0, "usb0alt/6wire, "},
    {kOr, 0x28, 7},              {kOr, 0x44, 0x10000000},
    {kGpioHigh, 55, 0},          {kField, 0x24, 2, 29, 27},
    {kOr, 0x44, 0x8000000},      {kField, 0x28, 2, 5, 3},
    {kOr, 0x44, 0x20000000},     {kField, 0x28, 1, 26, 24},
    {kOr, 0x48, 0x10},           {kField, 0x2C, 5, 14, 12},
    {kOr, 0x48, 0x400},          {kField, 0x2C, 1, 11, 9},
    {kOr, 0x48, 0x200},          {kField, 0x2C, 2, 5, 3},
    {kOr, 0x48, 0x80},           {kField, 0x2C, 2, 8, 6},
    {kOr, 0x48, 0x100},          {kLog, 0, 0, 0, 0, "usb1/6wire, "},
    {kOr, 0x14, 0x38000000},     {kOr, 0x40, 0x80000},
    {kGpioLow, 35, 0},           {kField, 0x38, 4, 5, 3},
    {kAndNot, 0x20, 0xE00},      {kSet, 0x0C, 0xEAEF},
};

void setUpPins() {
    for (const PinStep& s : kPins) {
        volatile uint8_t* r = g_pin + s.reg;
        switch (s.op) {
        case kSet: writel(s.value, r); break;
        case kOr: writel(readl(r) | s.value, r); break;
        case kAndNot: writel(readl(r) & ~s.value, r); break;
        case kField: {
            const uint32_t mask = ((1u << (s.hi - s.lo + 1)) - 1u) << s.lo;
            writel((readl(r) & ~mask) | (s.value << s.lo), r);
            break;
        }
        case kGpioLow: gpioOutput(s.reg, false); break;
        case kGpioHigh: gpioOutput(s.reg, true); break;
        case kLog: printk("%s", s.text); break;
        }
    }
}

void setUpController() {
    volatile uint8_t* o = g_otg - kOtgBase;
    writel(0x330000, o + kOtgSyscon1);
    writel(0, o + kOtgCtrl);
    writel(0x40040000u + static_cast<uint32_t>(hmc_mode), o + kOtgSyscon2);
    printk("hmc %d\n", hmc_mode);
    writew(0, o + kOtgIrqEn);
    writel(readl(o + kOtgSyscon1) | 0x8000, o + kOtgSyscon1);
    volatile uint8_t* u = g_ulpd - kUlpdBase;
    writew(static_cast<uint16_t>(readw(u + kUlpdSoftReq) & ~0x528u), u + kUlpdSoftReq);
    writew(static_cast<uint16_t>(readw(u + kUlpdSoftDisableReq) | 0x108u), u + kUlpdSoftDisableReq);
    writew(static_cast<uint16_t>((readw(u + kUlpdClockCtrl) & ~0x30u) | 0x20u), u + kUlpdClockCtrl);
}

volatile uint8_t* syscon2() { return g_otg + (kOtgSyscon2 - kOtgBase); }

bool noPullupMode() { return (readl(syscon2()) & kOtgHmcMask) == kOtgHmcNoPullup; }

// ---- the pull-up (mask held) ------------------------------------------------
void disconnect(otg_transceiver* x) {
    gpioSet(kUsbGpioConnect2, false);
    gpioSet(kUsbGpioConnect1, false);
    usb_gadget_vbus_disconnect(x->gadget);
    x->state = OTG_STATE_B_IDLE;
    printk("%s: UDC disconnect\n", x->label);
    if (!x->host)
        gpioSet(kUsbGpioPower, false);
}

void connect(otg_transceiver* x) {
    if (!have_vbus) {
        disconnect(x);
        return;
    }
    gpioSet(kUsbGpioPower, true);
    printk("%s: UDC connect\n", x->label);
    x->state = OTG_STATE_B_PERIPHERAL;
    usb_gadget_vbus_connect(x->gadget);
    gpioSet(kUsbGpioConnect1, true);
    gpioSet(kUsbGpioConnect2, true);
}

void vbusHandler(int on) {
    kapi_mask_guard m;
    have_vbus = on;
    if (!noPullupMode() && g_xceiv.gadget) {
        if (on)
            connect(&g_xceiv);
        else
            disconnect(&g_xceiv);
    }
}

// ---- the transceiver's operations ---------------------------------------------
int setHost(otg_transceiver* x, usb_bus* host) {
    kapi_mask_guard m;
    if (!g_loaded)
        return -ENODEV;
    x->host = host;
    return 0;
}

int setPeripheral(otg_transceiver* x, usb_gadget* gadget) {
    kapi_mask_guard m;
    if (!g_loaded)
        return -ENODEV;
    if (!gadget == !x->gadget)
        return -EINVAL;
    const bool noPullup = noPullupMode();
    if (gadget) {
        x->gadget = gadget;
        if (!noPullup) {
            connect(x);
        } else {
            writel(readl(syscon2()) | kOtgSyscon2Pullup, syscon2());
            usb_gadget_vbus_connect(gadget);
            x->state = OTG_STATE_B_PERIPHERAL;
        }
        return 0;
    }
    if (!noPullup) {
        disconnect(x);
    } else {
        usb_gadget_vbus_disconnect(x->gadget);
        writel(readl(syscon2()) & ~kOtgSyscon2Pullup, syscon2());
    }
    x->gadget = nullptr;
    x->state = OTG_STATE_UNDEFINED;
    return 0;
}

int setPower(otg_transceiver*, unsigned) { return 0; }
int refused(otg_transceiver*) { return -EINVAL; }

void unmapAll() {
    for (volatile uint8_t** p : {&g_pin, &g_ulpd, &g_otg, &g_bank[0], &g_bank[1], &g_bank[2]}) {
        if (*p)
            iounmap(const_cast<uint8_t*>(*p));
        *p = nullptr;
    }
}

int usbotg_init() {
    printk("<6>USB: ");
    g_pin = static_cast<volatile uint8_t*>(ioremap(kPinBase, kPinSize));
    g_ulpd = static_cast<volatile uint8_t*>(ioremap(kUlpdBase, kUlpdSize));
    g_otg = static_cast<volatile uint8_t*>(ioremap(kOtgBase, kOtgSize));
    for (int i = 0; i < 3; ++i)
        g_bank[i] = static_cast<volatile uint8_t*>(ioremap(kBankBase[i], kOmapGpioBankSize));
    if (!g_pin || !g_ulpd || !g_otg || !g_bank[0] || !g_bank[1] || !g_bank[2]) {
        printk("<3>usbotg: no USB registers\n");
        unmapAll();
        return -ENODEV;
    }
    setUpPins();
    setUpController();
    {
        kapi_mask_guard m;
        have_vbus = 0;
        g_xceiv = otg_transceiver{};
        g_xceiv.label = "isp1105";
        g_xceiv.set_host = setHost;
        g_xceiv.set_peripheral = setPeripheral;
        g_xceiv.set_power = setPower;
        g_xceiv.start_srp = refused;
        g_xceiv.start_hnp = refused;
        g_loaded = true;
    }
    tps65010_set_vbus_handler(vbusHandler);
    return 0;
}

void usbotg_exit() {
    tps65010_set_vbus_handler(nullptr);
    {
        kapi_mask_guard m;
        g_loaded = false;
    }
    unmapAll();
}

}  // namespace

otg_transceiver* otg_get_transceiver() {
    kapi_mask_guard m;
    return g_loaded ? &g_xceiv : nullptr;
}

module_init(usbotg_init);
module_exit(usbotg_exit);
