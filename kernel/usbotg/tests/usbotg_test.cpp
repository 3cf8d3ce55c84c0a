// The USB transceiver driver after the power chip's driver, on the board's
// pin-mux, ULPD, OTG, GPIO and power-chip models and the virtual clock, with
// the gadget stand-in: the set-up writes, the pull-up following USB power,
// the transceiver's refusals, the no-pull-up mode and unload.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsp_core.h"
#include "gadgetstub.h"
#include "gpio_banks.h"
#include "kapi.h"
#include "kapi_steps.h"
#include "kapi_usb.h"
#include "lcd_panel.h"
#include "omap_gpio.h"
#include "reg_log.h"
#include "tps65010.h"
#include "tps_chip.h"
#include "usb_model.h"
#include "usbotg.h"

// Runs the transceiver driver against simulated hardware and compares the exact register writes,
// gadget sessions, states and log text it produces. The fixture attaches the models, loads the
// three modules it builds on and clears the write log; each test then loads the driver itself, so
// it can choose parameters. USB power is plugged on the chip model and reaches the driver only as
// virtual time is ticked forward. Driver state is read with interrupts masked because driver
// threads may change it.
void PrintTo(const RegWrite& w, std::ostream* o) {
    *o << std::hex << "{0x" << w.addr << ", " << std::dec << w.width << ", 0x" << std::hex << w.value << "}";
}

namespace {

constexpr size_t kThreads = 4;  // gpio3t, keypadt, vibrator_t, tps65010t
constexpr unsigned long kBank2 = kOmapGpio2Base, kBank3 = kOmapGpio3Base, kBank4 = kOmapGpio4Base;

std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

// Steps on by one character after a hit, so overlapping matches count: "aa" occurs twice in "aaa".
size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

// Banks are numbered from 1 with 16 pins each: GPIO 39 is bank 3, bit 7.
bool high(int gpio) { return gpioBanks_bank(gpio / 16 + 1).dataOut & (1u << (gpio % 16)); }

// The set and clear data-out writes: the ones the transceiver driver makes
// (the power chip's driver changes its USB rail through DATAOUT).
std::vector<RegWrite> setClearWrites() {
    // Walks the log in its own order, so the result can be compared as a sequence and not just as
    // a set.
    std::vector<RegWrite> out;
    for (const RegWrite& w : regLog_writes())
        for (unsigned long bank : {kBank2, kBank3, kBank4})
            if (w.addr == bank + OMAP_GPIO_SET_DATAOUT || w.addr == bank + OMAP_GPIO_CLEAR_DATAOUT)
                out.push_back(w);
    return out;
}

// A recognisable non-null address with no object behind it; the tests only hand it over and
// compare it.
usb_bus* const kHost = reinterpret_cast<usb_bus*>(0x1000);

int vbusSession(usb_gadget*, int) { return 0; }
const usb_gadget_ops kOtherOps{vbusSession};

class UsbOtg : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before the modules load, so that their timeouts run on ticks the test hands out.
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        // The hardware models have to be in place before the first module is loaded, since loading
        // already touches registers.
        ASSERT_EQ(dspCore_attach(), 0);
        ASSERT_EQ(tpsChip_attach(), 0);
        ASSERT_EQ(gpioBanks_attach(), 0);
        ASSERT_EQ(lcdPanel_attach(0), 0);
        ASSERT_EQ(usbModel_attach(), 0);
        ASSERT_EQ(kapi_module_load("gpio3", ""), 0);
        ASSERT_EQ(kapi_module_load("keypad", ""), 0);
        ASSERT_EQ(kapi_module_load("tps65010", ""), 0);
        ASSERT_TRUE(kapiSettle(kThreads));
        // Discards the set-up writes of the other drivers, so a test's log starts with its own
        // actions. The kernel log is not cleared here.
        regLog_clear();
    }
    void TearDown() override {
        // Modules go before the models they use, and the models are detached in the reverse of the
        // order in which they were attached.
        kapi_module_unload_all();
        usbModel_detach();
        lcdPanel_detach();
        gpioBanks_detach();
        tpsChip_detach();
        dspCore_detach();
        kapi_clock_use_virtual(false);
    }
    // A failed ASSERT here leaves only this helper, not the calling test.
    void load(const char* params = "") {
        ASSERT_EQ(kapi_module_load("usbotg", params), 0);
        x_ = otg_get_transceiver();
        ASSERT_NE(x_, nullptr);
    }
    // USB power plugged or pulled, and the monitor's debounce run out.
    void usb(bool on) {
        tpsChip_plug(TPS_SUPPLY_USB, on);
        // Each pass is one tick of virtual time; 100 of them have to cover the debounce.
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(kapiTick(kThreads));
        // Confirms that the power driver has published the change, so a later failure points at
        // the transceiver driver.
        ASSERT_EQ(masked(usb_status), on ? 1 : 0);
    }
    template <class T>
    static T masked(const T& v) {
        // The return value is copied while the guard is still alive, so the copy is made under the
        // mask.
        kapi_mask_guard m;
        return v;
    }
    int state() { return masked(x_->state); }
    otg_transceiver* x_ = nullptr;
};

TEST_F(UsbOtg, LoadWritesThePinsTheControllerAndUlpdInTheirOrder) {
    // From reset: every pin-mux, OTG and ULPD register 0.
    uint16_t dir2 = gpioBanks_bank(2).direction, dir3 = gpioBanks_bank(3).direction,
             dir4 = gpioBanks_bank(4).direction;
    // dir is a reference and carries over between calls, because a write contains the whole bank's
    // directions. Starting from 0xFFFF, bits 8, 7 and 3 of bank 3 would give 0xFEFF, 0xFE7F and
    // 0xFE77.
    auto out = [](unsigned long bank, uint16_t& dir, int bit, bool hi) {
        dir = static_cast<uint16_t>(dir & ~(1u << bit));
        return std::vector<RegWrite>{{bank + OMAP_GPIO_DIRECTION, 2, dir},
                                     {bank + (hi ? OMAP_GPIO_SET_DATAOUT : OMAP_GPIO_CLEAR_DATAOUT), 2, 1u << bit}};
    };
    // Values build up within a register, as each pin adds its bits to what was there: 0xFFFE1048
    // goes 0x8000, 0x28000, 0xA8000, 0xE8000. Adding or moving a pin therefore alters the later
    // values of the registers it shares.
    std::vector<std::vector<RegWrite>> parts = {
        {{0xFFFE1064, 4, 0x1F6}, {0xFFFE102C, 4, 0x7}},
        out(kBank2, dir2, 1, false),  // GPIO 17
        {{0xFFFE101C, 4, 0x7}},
        out(kBank4, dir4, 2, false),  // GPIO 50
        {{0xFFFE1028, 4, 0x38000000}, {0xFFFE1048, 4, 0x8000}},
        out(kBank3, dir3, 8, false),  // GPIO 40
        {{0xFFFE1014, 4, 0x07000000}, {0xFFFE1040, 4, 0x40000}},
        out(kBank3, dir3, 7, true),  // GPIO 39
        {{0xFFFE1030, 4, 0x28},       {0xFFFE1048, 4, 0x28000},    {0xFFFE1030, 4, 0xA28},
         {0xFFFE1048, 4, 0xA8000},    {0xFFFE1034, 4, 0x28000000}, {0xFFFE104C, 4, 0x8},
         {0xFFFE1034, 4, 0x2D000000}, {0xFFFE104C, 4, 0xC},        {0xFFFE1034, 4, 0x2DA00000},
         {0xFFFE104C, 4, 0xE},        {0xFFFE1030, 4, 0xB68},      {0xFFFE1048, 4, 0xE8000},
         {0xFFFE1034, 4, 0x2DB40000}, {0xFFFE104C, 4, 0xF},        {0xFFFE1028, 4, 0x38000007},
         {0xFFFE1044, 4, 0x10000000}},
        out(kBank4, dir4, 7, true),  // GPIO 55
        {{0xFFFE1024, 4, 0x10000000}, {0xFFFE1044, 4, 0x18000000}, {0xFFFE1028, 4, 0x38000017},
         {0xFFFE1044, 4, 0x38000000}, {0xFFFE1028, 4, 0x39000017}, {0xFFFE1048, 4, 0xE8010},
         {0xFFFE102C, 4, 0x5007},     {0xFFFE1048, 4, 0xE8410},    {0xFFFE102C, 4, 0x5207},
         {0xFFFE1048, 4, 0xE8610},    {0xFFFE102C, 4, 0x5217},     {0xFFFE1048, 4, 0xE8690},
         {0xFFFE102C, 4, 0x5297},     {0xFFFE1048, 4, 0xE8790},    {0xFFFE1014, 4, 0x3F000000},
         {0xFFFE1040, 4, 0xC0000}},
        out(kBank3, dir3, 3, false),  // GPIO 35
        {{0xFFFE1038, 4, 0x20}, {0xFFFE1020, 4, 0x0}, {0xFFFE100C, 4, 0xEAEF}},
        // OTG, then ULPD.
        {{kOtgSyscon1, 4, 0x330000}, {kOtgCtrl, 4, 0}, {kOtgSyscon2, 4, 0x40040013}, {kOtgIrqEn, 2, 0},
         {kOtgSyscon1, 4, 0x338000}, {kUlpdSoftReq, 2, 0}, {kUlpdSoftDisableReq, 2, 0x108}, {kUlpdClockCtrl, 2, 0x20}},
    };
    std::vector<RegWrite> want;
    for (auto& p : parts)
        want.insert(want.end(), p.begin(), p.end());
    load();
    // Compares the complete log, so an additional, missing or reordered write fails too.
    EXPECT_EQ(regLog_writes(), want);
    EXPECT_NE(klog().find("<6>USB: usb0alt/6wire, usb1/6wire, hmc 19\n"), std::string::npos) << klog();
    EXPECT_STREQ(x_->label, "isp1105");
    EXPECT_EQ(state(), OTG_STATE_UNDEFINED);
    EXPECT_FALSE(high(kUsbGpioPower));
}

TEST_F(UsbOtg, VbusWithNoGadgetOnlyIsNotedAndBindingThenConnectsAtOnce) {
    load();
    regLog_clear();
    usb(true);
    // Power arriving with no gadget bound must not move any line; the driver merely remembers it.
    EXPECT_EQ(setClearWrites(), std::vector<RegWrite>{});
    EXPECT_EQ(count(klog(), "isp1105: UDC"), 0u);
    EXPECT_EQ(state(), OTG_STATE_UNDEFINED);
    ASSERT_EQ(kapi_module_load("gadgetstub", ""), 0);
    EXPECT_EQ(gadgetStub_sessions(), std::vector<int>{1});
    EXPECT_EQ(state(), OTG_STATE_B_PERIPHERAL);
    // The writes expected below map to pins as follows: bank 3 value 0x8 is GPIO 35, bank 2 value
    // 0x2 is GPIO 17, and bank 3 value 0x100 is GPIO 40.
    for (int gpio : {kUsbGpioPower, kUsbGpioConnect1, kUsbGpioConnect2})
        EXPECT_TRUE(high(gpio)) << gpio;
    // Power on first, then the session, then the pull-up lines.
    EXPECT_EQ(setClearWrites(), (std::vector<RegWrite>{{kBank3 + OMAP_GPIO_SET_DATAOUT, 2, 0x8},
                                                       {kBank2 + OMAP_GPIO_SET_DATAOUT, 2, 0x2},
                                                       {kBank3 + OMAP_GPIO_SET_DATAOUT, 2, 0x100}}));
    EXPECT_NE(klog().find("isp1105: UDC connect\n"), std::string::npos);
}

TEST_F(UsbOtg, BindingWithoutVbusLeavesItDisconnectedUntilUsbComes) {
    load();
    ASSERT_EQ(kapi_module_load("gadgetstub", ""), 0);
    // Binding reports the present supply state at once, so the gadget hears 0 rather than nothing.
    EXPECT_EQ(gadgetStub_sessions(), std::vector<int>{0});
    EXPECT_EQ(state(), OTG_STATE_B_IDLE);
    EXPECT_NE(klog().find("isp1105: UDC disconnect\n"), std::string::npos);
    EXPECT_FALSE(high(kUsbGpioPower));
    usb(true);
    // The earlier 0 stays in the record; plugging adds exactly one session call.
    EXPECT_EQ(gadgetStub_sessions(), (std::vector<int>{0, 1}));
    EXPECT_EQ(state(), OTG_STATE_B_PERIPHERAL);
    EXPECT_TRUE(high(kUsbGpioConnect2));
}

TEST_F(UsbOtg, ASecondGadgetUnbindingNoneAndTheNegotiationsAreRefused) {
    load();
    usb_gadget other{"other", &kOtherOps};
    // Nothing is bound yet, so there is nothing to release and a null gadget is refused.
    EXPECT_EQ(x_->set_peripheral(x_, nullptr), -EINVAL);
    EXPECT_EQ(x_->start_srp(x_), -EINVAL);
    EXPECT_EQ(x_->start_hnp(x_), -EINVAL);
    EXPECT_EQ(x_->set_power(x_, 100), 0);
    EXPECT_EQ(x_->set_host(x_, kHost), 0);
    EXPECT_EQ(masked(x_->host), kHost);
    ASSERT_EQ(kapi_module_load("gadgetstub", ""), 0);
    regLog_clear();
    // Only one gadget can be bound. The refusal must leave the first in place and write no
    // register.
    EXPECT_EQ(x_->set_peripheral(x_, &other), -EINVAL);
    EXPECT_EQ(masked(x_->gadget), gadgetStub_gadget());
    EXPECT_EQ(regLog_writes(), std::vector<RegWrite>{});
    ASSERT_EQ(kapi_module_unload("gadgetstub"), 0);
    EXPECT_EQ(masked(x_->gadget), nullptr);
    // The host set earlier is still there; the state goes back to undefined because the gadget is
    // gone.
    EXPECT_EQ(state(), OTG_STATE_UNDEFINED);
}

TEST_F(UsbOtg, UsbGoneDisconnectsAndABoundHostKeepsTheTransceiverPowered) {
    // Both passes start alike, since each ends with USB unplugged and both modules unloaded.
    for (bool host : {false, true}) {
        SCOPED_TRACE(host);
        load();
        if (host) {
            ASSERT_EQ(x_->set_host(x_, kHost), 0);
        }
        usb(true);
        ASSERT_EQ(kapi_module_load("gadgetstub", ""), 0);
        ASSERT_EQ(state(), OTG_STATE_B_PERIPHERAL);
        kapi_log_clear();
        regLog_clear();
        usb(false);
        // The list holds just this pass's calls, so loading the stub starts its record anew.
        EXPECT_EQ(gadgetStub_sessions(), (std::vector<int>{1, 0}));
        EXPECT_EQ(state(), OTG_STATE_B_IDLE);
        // The pull-up lines are released in the opposite order to connecting, and power comes
        // last.
        std::vector<RegWrite> want = {{kBank3 + OMAP_GPIO_CLEAR_DATAOUT, 2, 0x100},
                                      {kBank2 + OMAP_GPIO_CLEAR_DATAOUT, 2, 0x2}};
        // With a host bound the driver must not write the power line itself.
        if (!host)
            want.push_back({kBank3 + OMAP_GPIO_CLEAR_DATAOUT, 2, 0x8});
        EXPECT_EQ(setClearWrites(), want);
        EXPECT_NE(klog().find("isp1105: UDC disconnect\n"), std::string::npos);
        // The power chip's driver switches its USB rail, the same line, off anyway.
        EXPECT_FALSE(high(kUsbGpioPower));
        kapi_module_unload("gadgetstub");
        kapi_module_unload("usbotg");
    }
}

TEST_F(UsbOtg, Mode21LeavesThePullUpLinesAloneAndBindingSetsItsSysconBits) {
    load("hmc_mode=21");
    // The low bits carry the mode number: 21 is 0x15, where the default 19 gave 0x13 in the load
    // test.
    EXPECT_EQ(usbModel_reg(kOtgSyscon2), 0x40040015u);
    EXPECT_NE(klog().find("hmc 21\n"), std::string::npos);
    regLog_clear();
    ASSERT_EQ(kapi_module_load("gadgetstub", ""), 0);
    // Binding adds 0xC0 to the low byte, turning 0x15 into 0xD5; unbinding has to take exactly
    // those bits away again.
    EXPECT_EQ(usbModel_reg(kOtgSyscon2), 0x400400D5u);
    // The session starts at binding although USB power is absent.
    EXPECT_EQ(gadgetStub_sessions(), std::vector<int>{1});
    EXPECT_EQ(state(), OTG_STATE_B_PERIPHERAL);
    usb(true);
    usb(false);
    // Plugging and pulling USB adds no session call in this mode.
    EXPECT_EQ(gadgetStub_sessions(), std::vector<int>{1});
    EXPECT_EQ(setClearWrites(), std::vector<RegWrite>{});
    EXPECT_EQ(count(klog(), "isp1105: UDC"), 0u);
    ASSERT_EQ(kapi_module_unload("gadgetstub"), 0);
    EXPECT_EQ(usbModel_reg(kOtgSyscon2), 0x40040015u);
    EXPECT_EQ(gadgetStub_sessions(), (std::vector<int>{1, 0}));
    EXPECT_EQ(state(), OTG_STATE_UNDEFINED);
}

TEST_F(UsbOtg, UnloadWithUsbPresentDisconnectsAndGivesUpTheTransceiver) {
    load();
    usb(true);
    ASSERT_EQ(kapi_module_load("gadgetstub", ""), 0);
    // The gadget is still bound here, so unloading has to end its session and drop the pull-up by
    // itself.
    ASSERT_EQ(kapi_module_unload("usbotg"), 0);
    EXPECT_EQ(gadgetStub_sessions(), (std::vector<int>{1, 0}));
    EXPECT_EQ(otg_get_transceiver(), nullptr);
    EXPECT_FALSE(high(kUsbGpioConnect2));
    // Nothing follows USB power any more, and the orphaned binding is refused.
    regLog_clear();
    // The power driver is still loaded and sees the change; the point is that the transceiver
    // driver no longer reacts.
    usb(false);
    EXPECT_EQ(setClearWrites(), std::vector<RegWrite>{});
    // The pointer obtained before unloading is still called through, so the transceiver and its
    // operations must remain valid after unload.
    EXPECT_EQ(x_->set_peripheral(x_, nullptr), -ENODEV);
    ASSERT_EQ(kapi_module_unload("gadgetstub"), 0);
    // With no transceiver registered, the stub's own load has to fail instead of binding to the
    // old one.
    EXPECT_EQ(kapi_module_load("gadgetstub", ""), -ENODEV);
    EXPECT_NE(klog().find("<3>gadgetstub: no transceiver\n"), std::string::npos);
}

}  // namespace
