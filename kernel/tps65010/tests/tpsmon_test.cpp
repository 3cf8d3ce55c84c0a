// The power chip's monitor thread with the line drivers (gpio3, keypad) in
// boot order, on the chip and GPIO models and the virtual clock: each case
// plugs supplies or sets the charger's conditions at given ticks and checks
// the events on "/dev/input/event0", the charger state and the chip.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dsp_core.h"
#include "gpio3.h"
#include "gpio_banks.h"
#include "input_event.h"
#include "kapi.h"
#include "kapi_steps.h"
#include "keypad.h"
#include "tps65010.h"
#include "tps65010_int.h"
#include "tps_chip.h"

namespace {

// Steps the loaded modules tick by tick and compares what the monitor does with exact
// expectations. A case plugs supplies before or after boot(), moves time with runTo() and reads
// the results through events(), the ioctls, the log and masked(). Ticks count from t0_, taken at
// the end of boot(). Reading events empties the queue, so cases discard the boot events before the
// step they look at. A failed ASSERT inside boot(), runTo() or settle() leaves that helper, not
// the case.
std::string klog() {
    std::vector<char> buf(256 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

size_t count(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
        ++n;
    return n;
}

constexpr size_t kThreads = 4;  // gpio3t, keypadt, vibrator_t, tps65010t

// Calls of both VBUS handlers in order; SetUp empties it because it outlives a case. otherHandler
// adds 10, so 11 and 10 are its on and off, while 1 and 0 belong to vbusHandler.
std::vector<int> g_vbus;
void vbusHandler(int on) { g_vbus.push_back(on); }
void otherHandler(int on) { g_vbus.push_back(10 + on); }

// A copy of state the driver keeps under the interrupt mask.
template <class T>
T masked(const T& v) {
    // v comes in by reference and the return value is built before the guard is destroyed, so the
    // copy itself happens under the mask. Passing by value would read it too early.
    kapi_mask_guard m;
    return v;
}
int rounds() { return masked(tps65010_mcb.rounds); }

class TpsMon : public ::testing::Test {
public:
    void SetUp() override {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        g_vbus.clear();
        ASSERT_EQ(dspCore_attach(), 0);
        ASSERT_EQ(tpsChip_attach(), 0);
        ASSERT_EQ(gpioBanks_attach(), 0);
    }
    // What is plugged before the load is there at the first round.
    void boot(const char* params = "") {
        ASSERT_EQ(kapi_module_load("gpio3", ""), 0);
        ASSERT_EQ(kapi_module_load("keypad", ""), 0);
        ASSERT_EQ(kapi_module_load("tps65010", params), 0);
        ASSERT_TRUE(kapiSettle(kThreads));
        ASSERT_EQ(kapi_open(kInputGpio3Node, O_RDONLY | O_NONBLOCK, &reader_), 0);
        ASSERT_EQ(kapi_open(kTpsDevice, O_RDWR, &dev_), 0);
        t0_ = static_cast<long>(kapi_jiffies());
    }
    // Closes the files, then unloads the modules, then detaches the models they run on. The null
    // checks cover a case that stopped inside boot() or closed the files itself. tps_dmsg is a
    // global and would carry over to the next case.
    void TearDown() override {
        if (reader_)
            kapi_release(reader_);
        if (dev_)
            kapi_release(dev_);
        kapi_module_unload_all();
        gpioBanks_detach();
        tpsChip_detach();
        dspCore_detach();
        tps_dmsg = 0;
        kapi_clock_use_virtual(false);
    }
    long now() const { return static_cast<long>(kapi_jiffies()) - t0_; }
    // Goes one tick at a time so that the threads can act between ticks; one jump of the clock
    // could pass several deadlines at once. A t that is already past does nothing.
    void runTo(long t) {
        while (now() < t)
            ASSERT_TRUE(kapiTick(kThreads)) << "at " << now();
    }
    void settle() { ASSERT_TRUE(kapiSettle(kThreads)); }
    std::vector<KapiEv> events() { return kapiEvents(reader_, t0_); }
    static std::vector<KapiEv> untimed(std::vector<KapiEv> v) {
        for (KapiEv& e : v)
            e.tick = 0;
        return v;
    }
    int ioctlOut(unsigned int code) {
        int v = 12345;
        int rc = kapi_ioctl(dev_, code, reinterpret_cast<unsigned long>(&v));
        // A stored negative value comes back like an error: -1 is also the charger state before
        // the first round.
        return rc < 0 ? rc : v;
    }
    int ioctlIn(unsigned int code, int v) { return kapi_ioctl(dev_, code, reinterpret_cast<unsigned long>(&v)); }

    kapi_open_file* reader_ = nullptr;
    kapi_open_file* dev_ = nullptr;
    long t0_ = 0;
};

TEST_F(TpsMon, ChargerOnAFreshHandsetStartsTheChargeAndPollsOnce) {
    // A charger at boot: charge start and AC at the first settled read (ten
    // ticks of debounce), then one more round after the 100-tick poll.
    tpsChip_plug(TPS_SUPPLY_AC, true);
    boot();
    EXPECT_EQ(ioctlOut(TPS_IOCTL_CHARGER_STATE), -1);  // no round yet
    runTo(10);
    EXPECT_EQ(events(), (std::vector<KapiEv>{{10, 9, 7, 1}, {10, 5, 7, 1}}));
    EXPECT_EQ(ioctlOut(TPS_IOCTL_CHARGER_STATE), TPS_CHG_CHARGING);
    // The second settled read comes at 10 + 100 + 10 = 120: first debounce, poll, second debounce.
    runTo(119);
    EXPECT_EQ(rounds(), 1);
    runTo(120);
    EXPECT_EQ(rounds(), 2);
    runTo(600);
    EXPECT_EQ(rounds(), 2);  // AC alone: the interrupt loop
    EXPECT_TRUE(events().empty());
    std::string log = klog();
    EXPECT_EQ(count(log, "TPS_CHG_START detected"), 1u);
    EXPECT_NE(log.find("TPS regs: 0x00:0x40, 0x00:0x00 0x00:0x"), std::string::npos) << log;
    EXPECT_EQ(tpsChip_reg(TPS_MASK1), 0x00);  // unmasked while it waits
}

TEST_F(TpsMon, ElevenTaperTimeOutsGiveTenResetsAndOneFullCharge) {
    tpsChip_plug(TPS_SUPPLY_AC, true);
    boot();
    runTo(200);
    (void)events();
    // Baseline after the load and the charge start, so that the count below holds the resets'
    // writes alone.
    uint32_t writes = tpsChip_writes(TPS_CHGCONFIG);
    tpsChip_charger(kTpsTaperTimeout, false);
    // Eleven rounds of 110 ticks (100 of poll, 10 of debounce) end at 1410, with 50 to spare. Ten
    // rounds reset the charger with two writes each, hence 20, and the eleventh reports the full
    // charge instead.
    runTo(200 + 11 * 110 + 50);
    std::string log = klog();
    EXPECT_EQ(count(log, "TPS_FULL_CHARGE reset charger"), 10u);
    EXPECT_NE(log.find("TPS_FULL_CHARGE reset charger 10\n"), std::string::npos);
    EXPECT_EQ(tpsChip_writes(TPS_CHGCONFIG), writes + 20);  // reset bit set and cleared
    EXPECT_EQ(untimed(events()), (std::vector<KapiEv>{{0, 9, 2, 1}}));
    EXPECT_EQ(ioctlOut(TPS_IOCTL_CHARGER_STATE), TPS_CHG_FULL);
    // A twelfth round changes nothing.
    int before = rounds();
    kapi_irq_raise(kIrqTps65010);
    runTo(now() + 50);
    EXPECT_EQ(rounds(), before + 1);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(count(klog(), "TPS_FULL_CHARGE reset charger"), 10u);
    EXPECT_EQ(masked(tps65010_mcb.chgrResetCount), 11);
}

TEST_F(TpsMon, DockingContactUnderAcReportsOnceAndRemovalReportsBoth) {
    tpsChip_plug(TPS_SUPPLY_AC, true);
    boot();
    runTo(200);
    (void)events();
    tpsChip_plug(TPS_SUPPLY_DOCK, true);
    runTo(300);
    EXPECT_EQ(untimed(events()), (std::vector<KapiEv>{{0, 9, 1, 1}}));
    EXPECT_EQ(masked(tps65010_mcb.acStatus), TPS_AC_ADAPTER_DOCK);
    EXPECT_EQ(ioctlOut(TPS_IOCTL_INPUT_STATUS) & 0x5, 0x5);
    EXPECT_NE(klog().find("TPS_AC(1)->TPS_DOCKING(1) detected"), std::string::npos);
    tpsChip_plug(TPS_SUPPLY_AC, false);
    // Both supplies go before the clock moves again, so one settled read finds them gone together.
    tpsChip_plug(TPS_SUPPLY_DOCK, false);
    runTo(400);
    EXPECT_EQ(untimed(events()), (std::vector<KapiEv>{{0, 9, 9, 1}, {0, 9, 1, 0}, {0, 5, 7, 0}}));
    EXPECT_EQ(masked(tps65010_mcb.acStatus), TPS_AC_NONE);
}

TEST_F(TpsMon, UsbSwitchesItsRailAndCurrentAndTellsTheHandler) {
    tpsChip_setGpioPins(kTpsGpio3Level, true);  // the input source reads 500 mA
    boot();
    // Registered with no USB present, the handler is not called: g_vbus below starts with 1 and
    // holds no earlier 0.
    tps65010_set_vbus_handler(vbusHandler);
    runTo(50);
    (void)events();
    tpsChip_plug(TPS_SUPPLY_USB, true);
    runTo(100);
    EXPECT_EQ(untimed(events()), (std::vector<KapiEv>{{0, 9, 7, 1}, {0, 9, 6, 1}}));
    EXPECT_EQ(masked(usb_status), 1);
    EXPECT_EQ(masked(g_vbus), (std::vector<int>{1}));
    EXPECT_TRUE(tpsChip_reg(TPS_CHGCONFIG) & kTpsChgUsb500mA);
    EXPECT_NE(klog().find("set USB charge cuurent to 500mA"), std::string::npos);
    {
        // The mask is dropped at the end of this block, before the ioctl. The headset must be
        // fixed here because the check that follows compares the whole status word.
        kapi_mask_guard m;
        gpio3_preval = 0x1000;  // no headset
    }
    EXPECT_EQ(ioctlOut(TPS_IOCTL_INPUT_STATUS), 0x9);
    tpsChip_plug(TPS_SUPPLY_USB, false);
    runTo(300);
    std::vector<KapiEv> off = untimed(events());
    EXPECT_NE(std::find(off.begin(), off.end(), KapiEv{0, 9, 6, 0}), off.end());
    EXPECT_EQ(masked(usb_status), 0);
    EXPECT_EQ(masked(g_vbus), (std::vector<int>{1, 0}));
}

TEST_F(TpsMon, VbusHandlerRegisteredWhileUsbIsPresentIsToldAtOnce) {
    tpsChip_plug(TPS_SUPPLY_USB, true);
    boot();
    runTo(50);
    ASSERT_EQ(masked(usb_status), 1);
    tps65010_set_vbus_handler(vbusHandler);
    EXPECT_EQ(masked(g_vbus), (std::vector<int>{1}));
    tps65010_set_vbus_handler(otherHandler);
    EXPECT_EQ(masked(g_vbus), (std::vector<int>{1, 11}));
    // Removing a handler while USB is present reports off to it, hence the final 10. Replacing one
    // does not: above, 11 follows 1 with no 0 between.
    tps65010_set_vbus_handler(nullptr);
    EXPECT_EQ(masked(g_vbus), (std::vector<int>{1, 11, 10}));
}

TEST_F(TpsMon, StatusThatFlipsInsideTheDebouncePostsOnlyTheSettledValue) {
    boot();
    runTo(50);
    (void)events();
    tps_dmsg = 1;
    tpsChip_plug(TPS_SUPPLY_AC, true);  // wakes the round
    // Three ticks lie inside the ten-tick debounce, so the AC reading has not settled when it is
    // swapped for USB, and no AC event {5, 7, 1} may appear.
    runTo(now() + 3);
    tpsChip_plug(TPS_SUPPLY_AC, false);
    tpsChip_plug(TPS_SUPPLY_USB, true);
    runTo(now() + 30);
    EXPECT_EQ(untimed(events()), (std::vector<KapiEv>{{0, 9, 7, 1}, {0, 9, 6, 1}}));
    EXPECT_NE(klog().find("debounce count = 1"), std::string::npos) << klog();
}

TEST_F(TpsMon, BigSleepIsGrantedOnlyWithoutAChargerAndEndsOnWakeups) {
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas capture nothing and get the fixture as an
        // argument. Calling ioctlIn() through a TpsMon pointer needs it to be public, not
        // protected.
        void (*end)(TpsMon*);
        bool keyHeld;  // the keypad still holds the board awake after it
    };
    const Case cases[] = {
        {"chip interrupt", [](TpsMon*) { kapi_irq_raise(kIrqTps65010); }, false},
        {"key", [](TpsMon*) { keypadWakeup(0, 1); }, true},
        {"cancel", [](TpsMon* t) { EXPECT_EQ(t->ioctlIn(TPS_IOCTL_BIG_SLEEP, 0), 0); }, false},
    };
    boot();
    runTo(50);
    ASSERT_NE(masked(keypadWakeup), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(ioctlIn(TPS_IOCTL_BIG_SLEEP, 1), 0);
        runTo(now() + 20);
        EXPECT_EQ(ioctlOut(TPS_IOCTL_BIG_SLEEP_STATE), 1);
        EXPECT_EQ(masked(tps65010_int_mask[1]) & kTpsMask2VmainVcore, kTpsMask2VmainVcore);
        c.end(this);
        // Lets the threads settle without a runTo(): the wakeup itself ends the sleep and clears
        // the mask bits. The 20 ticks after it show that the monitor does not grant the sleep
        // again by itself.
        settle();
        EXPECT_EQ(ioctlOut(TPS_IOCTL_BIG_SLEEP_STATE), 0);
        EXPECT_EQ(masked(tps65010_int_mask[1]) & kTpsMask2VmainVcore, 0);
        runTo(now() + 20);
        EXPECT_EQ(ioctlOut(TPS_IOCTL_BIG_SLEEP_STATE), 0);
        if (c.keyHeld) {
            // The scan ends: the application's request stands and is granted again.
            keypadWakeup(0, 0);
            runTo(now() + 20);
            EXPECT_EQ(ioctlOut(TPS_IOCTL_BIG_SLEEP_STATE), 1);
        }
        ASSERT_EQ(ioctlIn(TPS_IOCTL_BIG_SLEEP, 0), 0);
        EXPECT_EQ(ioctlOut(TPS_IOCTL_BIG_SLEEP_STATE), 0);
    }
    // With a charger in the request is refused.
    tpsChip_plug(TPS_SUPPLY_AC, true);
    runTo(now() + 20);
    ASSERT_EQ(ioctlIn(TPS_IOCTL_BIG_SLEEP, 1), 0);
    runTo(now() + 20);
    EXPECT_EQ(ioctlOut(TPS_IOCTL_BIG_SLEEP_STATE), 0);
    EXPECT_EQ(count(klog(), "Big sleep request ignored"), 1u);
    EXPECT_EQ(kapi_ioctl(dev_, TPS_IOCTL_BIG_SLEEP, 16), -EFAULT);
}

TEST_F(TpsMon, InterruptFloodDisablesTheLineForTenRounds) {
    struct Case {
        const char* params;
        int raises;  // within one tick, to disable the line
    };
    for (const Case& c : {Case{"", 5}, Case{"iflood_thr=0", 1}}) {
        SCOPED_TRACE(c.params);
        boot(c.params);
        runTo(50);
        // One raise short of the limit: the line must still be enabled, and the next raise turns
        // it off. The clock is not moved in between, so they all fall into one tick.
        for (int i = 0; i < c.raises - 1; ++i)
            kapi_irq_raise(kIrqTps65010);
        EXPECT_TRUE(kapi_irq_enabled(kIrqTps65010));
        kapi_irq_raise(kIrqTps65010);
        EXPECT_FALSE(kapi_irq_enabled(kIrqTps65010));
        EXPECT_EQ(count(klog(), "<3>TPS Error: interrupt flooding\n"), 1u);
        int start = rounds();
        while (rounds() < start + 10 && now() < 2000)
            ASSERT_TRUE(kapiTick(kThreads));
        EXPECT_TRUE(kapi_irq_enabled(kIrqTps65010));
        std::string log = klog();
        EXPECT_NE(log.find("<3>TPS Error: enable_irq_delay = 0\n"), std::string::npos);
        EXPECT_EQ(masked(tps65010_mcb.intFloodCnt), 1);
        // Closed by hand so that the module can be loaded afresh with the next parameter. Null
        // pointers keep TearDown from releasing the files again, and the cleared log lets the
        // single flooding message be counted anew.
        kapi_release(reader_);
        kapi_release(dev_);
        reader_ = dev_ = nullptr;
        kapi_module_unload_all();
        kapi_log_clear();
    }
}

TEST_F(TpsMon, UnloadStopsBothThreadsAndFreesTheInterrupt) {
    boot();
    runTo(30);
    EXPECT_GT(kapi_thread_find("tps65010t"), 0);
    kapi_release(dev_);
    dev_ = nullptr;
    ASSERT_EQ(kapi_module_unload("tps65010"), 0);
    EXPECT_EQ(kapi_thread_find("tps65010t"), 0);
    EXPECT_FALSE(kapi_irq_requested(kIrqTps65010));
    // The keypad's hook must be empty, or a key would call into a module that is gone.
    EXPECT_EQ(masked(keypadWakeup), nullptr);
    EXPECT_TRUE(kapiSettle(2));  // gpio3t, keypadt
}

}  // namespace
