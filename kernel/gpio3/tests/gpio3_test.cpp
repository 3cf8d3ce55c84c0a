// The headset-line driver with the board's GPIO banks in the same process:
// its load and unload, the ioctl of "/dev/GPIO3" that switches the line's
// interrupt and the button's reports, and, on the virtual clock, the line
// thread's settled levels on the input device, with the tick of each.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gpio3.h"
#include "gpio_banks.h"
#include "input_event.h"
#include "kapi.h"
#include "kapi_steps.h"

namespace {

// Runs the headset-line driver against simulated GPIO banks and checks registers, ioctl results,
// log lines and posted events. Gpio3 covers loading, unloading and the ioctl. Gpio3Line adds a
// reader on the input device and a tick count from t0_, so an event can be checked together with
// the tick it was posted at. The virtual clock moves only when a test runs it forward, and the
// helpers that wake the line thread let it settle before the test goes on.
std::string klog() {
    std::vector<char> buf(64 * 1024);
    return std::string(buf.data(), kapi_log_read(buf.data(), buf.size()));
}

constexpr uint16_t kBit12 = 0x1000;

class Gpio3 : public ::testing::Test {
protected:
    void SetUp() override {
        kapi_clock_use_virtual(true);
        kapi_log_clear();
        // The banks have to be there before the load, which maps and writes their registers.
        ASSERT_EQ(gpioBanks_attach(), 0);
        ASSERT_EQ(kapi_module_load("gpio3", ""), 0);
        ASSERT_TRUE(kapiSettle(1));
        ASSERT_EQ(kapi_open(kGpio3Device, O_RDONLY | O_NONBLOCK | O_ASYNC, &dev_), 0);
        // Set after the load, because loading resets the debug switches to 0.
        gpio3_dmsg = 1;
    }
    void TearDown() override {
        // A test that stopped early may have left register accesses held, and unloading needs them
        // to go through.
        gpioBanks_hold(false);
        if (dev_)
            kapi_release(dev_);
        dev_ = nullptr;
        kapi_module_unload("gpio3");
        gpio3_dmsg = 0;  // only once the line thread, which reads it, has ended
        // Unloading still switches the line off, so the banks go after the module.
        gpioBanks_detach();
        kapi_clock_use_virtual(false);
    }
    int ioctl(unsigned int code, int v) { return kapi_ioctl(dev_, code, reinterpret_cast<unsigned long>(&v)); }

    // Not the exact opposite of lineOff: if only some of the three bits are set, both return
    // false, so a half-switched line passes neither check.
    static bool lineOn() {
        OmapGpioBank b = gpioBanks_bank(3);
        return (b.irqEnable1 & kBit12) && (b.irqEnable2 & kBit12) && (b.wakeupEnable & kBit12);
    }
    static bool lineOff() {
        OmapGpioBank b = gpioBanks_bank(3);
        return !(b.irqEnable1 & kBit12) && !(b.irqEnable2 & kBit12) && !(b.wakeupEnable & kBit12);
    }
    static bool buttonMasked() { return gpioBanks_mpuio().gpioMaskit & kBit12; }

    kapi_open_file* dev_ = nullptr;
};

TEST_F(Gpio3, LoadMakesTheLineAnInputOnBothEdgesAndLeavesItsInterruptOff) {
    OmapGpioBank b = gpioBanks_bank(3);
    EXPECT_TRUE(b.direction & kBit12);
    EXPECT_EQ(b.edgeCtrl2 & 0x0300, 0x0300);
    EXPECT_TRUE(lineOff());
    EXPECT_TRUE(kapi_irq_requested(kIrqGpio3Line));
    EXPECT_EQ(gpio3_preval, 0x1000);
    EXPECT_EQ(gpio3_enable_interrupt, 0);
    EXPECT_NE(klog().find("<0>GPIO3 Driver have been installed.               Ver:1.0 (May 8 2006)\n"),
              std::string::npos);
    // Opens the line so that the unload has something to switch off.
    ASSERT_EQ(ioctl(kGpio3IoctlInterruptEnable, 1), 0);
    kapi_release(dev_);
    dev_ = nullptr;
    ASSERT_EQ(kapi_module_unload("gpio3"), 0);
    EXPECT_TRUE(lineOff());
    EXPECT_FALSE(kapi_irq_requested(kIrqGpio3Line));
    EXPECT_NE(klog().find("<0>GPIO3 Driver has been uninstalled.\n"), std::string::npos);
    kapi_open_file* f = nullptr;
    EXPECT_EQ(kapi_open(kGpio3Device, O_RDONLY, &f), -ENOENT);
    // Loaded and opened again so that TearDown finds the state it takes down.
    ASSERT_EQ(kapi_module_load("gpio3", ""), 0);
    ASSERT_EQ(kapi_open(kGpio3Device, O_RDONLY, &dev_), 0);
}

int noIoctl(inode*, file*, unsigned int, unsigned long) { return 0; }
// Its address doubles as the device id of the foreign interrupt request below.
file_operations g_otherFops = [] {
    file_operations f{};
    f.ioctl = noIoctl;
    return f;
}();
void otherIrq(int, void*, pt_regs*) {}

TEST_F(Gpio3, RefusedLoadLeavesNeitherDeviceNorInterrupt) {
    kapi_release(dev_);
    dev_ = nullptr;
    ASSERT_EQ(kapi_module_unload("gpio3"), 0);
    // Each case occupies one resource the load needs and gives it back afterwards; the log text
    // shows which step refused.
    struct Case {
        const char* what;
        std::function<void()> take, give;
        const char* log;
    };
    const Case cases[] = {
        {"major 251 taken", [] { ASSERT_EQ(register_chrdev(kGpio3Major, "other", &g_otherFops), 0); },
         [] { unregister_chrdev(kGpio3Major, "other"); }, "OOPs,can't get major number\n"},
        {"interrupt 204 taken", [] { ASSERT_EQ(request_irq(kIrqGpio3Line, otherIrq, 0, "x", &g_otherFops), 0); },
         [] { free_irq(kIrqGpio3Line, &g_otherFops); }, "Requesting IRQ fail\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kapi_log_clear();
        c.take();
        EXPECT_EQ(kapi_module_load("gpio3", ""), -EINVAL);
        EXPECT_NE(klog().find(c.log), std::string::npos) << klog();
        kapi_open_file* f = nullptr;
        EXPECT_EQ(kapi_open(kGpio3Device, O_RDONLY, &f), -ENOENT);
        // The input device and the thread are set up before the step that fails, so these two
        // checks cover the rollback.
        EXPECT_EQ(kapi_open(kInputGpio3Node, O_RDONLY, &f), -ENOENT);
        EXPECT_EQ(kapi_thread_find("gpio3t"), 0);
        c.give();
        // With the foreign owner gone, a handler left by the refused load would show here.
        EXPECT_FALSE(kapi_irq_requested(kIrqGpio3Line));
    }
    ASSERT_EQ(kapi_module_load("gpio3", ""), 0);
    ASSERT_EQ(kapi_open(kGpio3Device, O_RDONLY, &dev_), 0);
}

TEST_F(Gpio3, EnableAcknowledgesAndOpensTheLineAndTheButtonOnlyWithAHeadsetIn) {
    struct Case {
        uint16_t preval;
        bool buttonOpen;
    };
    for (const Case& c : {Case{0x1000, false}, Case{0, true}}) {
        SCOPED_TRACE(c.preval);
        kapi_log_clear();
        // Stands in for an earlier report. The clock does not move in this test, so the thread
        // cannot settle and overwrite it.
        gpio3_preval = c.preval;
        // Bit 0 belongs to another line and has to stay latched when the driver acknowledges bit
        // 12.
        gpioBanks_latchIrq(3, kBit12 | 0x0001);
        // Compared below: enabling with a headset in reads the button's interrupt register exactly
        // once, which drops an old press.
        uint32_t reads = gpioBanks_mpuio().gpioIntReads;
        ASSERT_EQ(ioctl(kGpio3IoctlInterruptEnable, 1), 0);
        EXPECT_EQ(gpio3_enable_interrupt, 1);
        OmapGpioBank b = gpioBanks_bank(3);
        EXPECT_EQ(b.irqStatus1, 0x0001);  // only bit 12 acknowledged
        EXPECT_EQ(b.irqStatus2, 0x0001);
        EXPECT_TRUE(lineOn());
        EXPECT_EQ(!buttonMasked(), c.buttonOpen);
        EXPECT_EQ(gpioBanks_mpuio().gpioIntReads - reads, c.buttonOpen ? 1u : 0u);
        std::string log = klog();
        EXPECT_NE(log.find("IOCTL INTERRUPT_ENABLE=1\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("unmask mpuio interrrupt") != std::string::npos, c.buttonOpen);

        ASSERT_EQ(ioctl(kGpio3IoctlInterruptEnable, 0x100), 0);  // low byte 0
        EXPECT_EQ(gpio3_enable_interrupt, 0);
        EXPECT_TRUE(lineOff());
        EXPECT_TRUE(buttonMasked());
        EXPECT_NE(klog().find("mask mpuio interrrupt\n"), std::string::npos);
    }
}

TEST_F(Gpio3, OtherCodesAndUnreadableArgumentsAreRefusedAndTheNextCallWorks) {
    EXPECT_EQ(ioctl(2, 1), -ENOTTY);
    EXPECT_NE(klog().find("No such ioctl comment!\n"), std::string::npos);
    EXPECT_TRUE(lineOff());
    // Succeeds only if the refused call before it released the busy bit; the disable at the end
    // checks the same after the failed copy.
    EXPECT_EQ(ioctl(kGpio3IoctlInterruptEnable, 1), 0);
    EXPECT_TRUE(lineOn());
    EXPECT_EQ(kapi_ioctl(dev_, kGpio3IoctlInterruptEnable, 16), -EFAULT);
    EXPECT_NE(klog().find("Copy data from user space failed!!\n"), std::string::npos);
    // A failed copy must leave the line as it was.
    EXPECT_TRUE(lineOn());
    EXPECT_EQ(ioctl(kGpio3IoctlInterruptEnable, 0), 0);
    EXPECT_TRUE(lineOff());
}

TEST_F(Gpio3, SecondCallerWhileACallRunsGetsBusy) {
    // Stops the first caller at a register access, inside the ioctl and with the busy bit set.
    gpioBanks_hold(true);
    // 1 is neither success nor an error code, so the 0 checked later must come from the call.
    std::atomic<int> first{1};
    std::thread a([&] {
        int v = 1;
        first = kapi_ioctl(dev_, kGpio3IoctlInterruptEnable, reinterpret_cast<unsigned long>(&v));
    });
    ASSERT_TRUE([] {
        // Polls in real time, as the other thread does not run on the virtual clock: 400 rounds of
        // 5 ms give it about two seconds.
        for (int i = 0; i < 400 && gpioBanks_heldAccesses() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return gpioBanks_heldAccesses() == 1;
    }());
    EXPECT_EQ(ioctl(kGpio3IoctlInterruptEnable, 0), -EBUSY);
    // The busy check comes before the code check, so an unknown code also gets -EBUSY here, not
    // -ENOTTY.
    EXPECT_EQ(ioctl(2, 0), -EBUSY);
    // Has to come before the join, or the first caller would stay held and never end.
    gpioBanks_hold(false);
    a.join();
    EXPECT_EQ(first, 0);
    EXPECT_TRUE(lineOn());  // the refused disable changed nothing
    EXPECT_EQ(ioctl(kGpio3IoctlInterruptEnable, 0), 0);
    EXPECT_TRUE(lineOff());
}

class Gpio3Line : public Gpio3 {
protected:
    void SetUp() override {
        Gpio3::SetUp();
        ASSERT_EQ(kapi_open(kInputGpio3Node, O_RDONLY | O_NONBLOCK, &reader_), 0);
        // Event ticks are given relative to this moment.
        t0_ = static_cast<long>(kapi_jiffies());
    }
    void TearDown() override {
        if (reader_)
            kapi_release(reader_);
        reader_ = nullptr;
        Gpio3::TearDown();
    }
    long now() const { return static_cast<long>(kapi_jiffies()) - t0_; }
    // Goes one tick at a time and does nothing if the tick has already passed.
    void runTo(long t) {
        while (now() < t)
            ASSERT_TRUE(kapiTick(1));
    }
    // The bounce times are in milliseconds, at 10 ms to a tick.
    void headset(bool in, std::vector<int> bounce = {}) {
        gpioBanks_headset(in, bounce.data(), static_cast<int>(bounce.size()));
        ASSERT_TRUE(kapiSettle(1));
    }
    void enable(int on) {
        ASSERT_EQ(ioctl(kGpio3IoctlInterruptEnable, on), 0);
        ASSERT_TRUE(kapiSettle(1));
    }
    // Reports on, and the sampling that enabling starts over: ticks count from there.
    void enableAndRest() {
        enable(1);
        // An unchanged level settles after 8 ticks, so after 10 the thread is asleep again and the
        // count can restart at 0.
        runTo(now() + 10);
        t0_ = static_cast<long>(kapi_jiffies());
    }
    // Reading takes the events out, so a later call returns only what has come since.
    std::vector<KapiEv> events() { return kapiEvents(reader_, t0_); }
    kapi_open_file* reader_ = nullptr;
    long t0_ = 0;
};

TEST_F(Gpio3Line, TheDeviceIsQorGpio3AndTheThreadGpio3t) {
    EXPECT_NE(klog().find("<6>input: QOR GPIO3 as /dev/input/event0\n"), std::string::npos);
    EXPECT_NE(kapi_thread_find("gpio3t"), 0);
    // Types 5 and 9 are among those the driver registers. The clock has not moved, so both events
    // carry tick 0.
    gpio_input_event(5, 7, 1);
    gpio_input_event(9, 6, 0);
    gpio_input_event(24, 1, 1);  // not one of its types
    EXPECT_EQ(events(), (std::vector<KapiEv>{{0, 5, 7, 1}, {0, 9, 6, 0}}));
}

TEST_F(Gpio3Line, AnInsertedHeadsetIsPostedOnceFiveEqualSamplesTwoTicksApartAgreeAndOpensTheButton) {
    enableAndRest();
    EXPECT_TRUE(buttonMasked());
    headset(true);
    // The sample at tick 0 differs from the last one and resets the count; the matches at 2, 4, 6,
    // 8 and 10 then settle it, so nothing may be posted at 9.
    runTo(9);
    EXPECT_TRUE(events().empty());
    runTo(10);
    EXPECT_EQ(events(), (std::vector<KapiEv>{{10, 7, 45, 0}}));
    EXPECT_EQ(gpio3_preval, 0);
    EXPECT_FALSE(buttonMasked());
    EXPECT_TRUE(lineOn());  // the thread opened the line again
    EXPECT_NE(klog().find("<0>Report Event: gpio3_preval=4096 value=0 times 1\n"), std::string::npos) << klog();
    headset(false, {10, 30, 10});  // bounces for 50 ms
    runTo(30);
    EXPECT_EQ(events(), (std::vector<KapiEv>{{24, 7, 45, 0x1000}}));  // the last bounce at 14, then five samples
    EXPECT_EQ(gpio3_preval, 0x1000);
    EXPECT_TRUE(buttonMasked());
}

TEST_F(Gpio3Line, ALineThatChangesAndChangesBackWithinEightyMillisecondsPostsNothing) {
    enableAndRest();
    headset(true);
    // The samples at 0, 2, 4 and 6 see the headset, which makes three matches. The one at 8 sees
    // it gone and starts over, and the level that settles at 18 is the one already reported.
    runTo(7);
    headset(false);
    runTo(40);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(gpio3_preval, 0x1000);
    EXPECT_TRUE(buttonMasked());
}

TEST_F(Gpio3Line, AChangeWhileReportsAreOffIsNeitherPostedNorKeptAndEnablingSamplesAgain) {
    // In the first case the line is closed, so the thread sleeps through the change. In the second
    // it is already sampling, settles with reports off and drops the result.
    struct Case {
        const char* what;
        bool enabledFirst;  // reports switched off while the thread samples
    };
    for (const Case& c : {Case{"inserted while off", false}, Case{"switched off while settling", true}}) {
        SCOPED_TRACE(c.what);
        t0_ = static_cast<long>(kapi_jiffies());
        if (c.enabledFirst)
            enableAndRest();
        headset(true);
        runTo(3);
        if (c.enabledFirst)
            enable(0);
        runTo(20);
        EXPECT_TRUE(events().empty());
        EXPECT_EQ(gpio3_preval, 0x1000);
        EXPECT_TRUE(buttonMasked());
        enable(1);
        // In the first case the thread still remembers the level without a headset, so its first
        // sample resets the count and the event comes 10 ticks later. In the second it already
        // remembers the inserted level, matches at once and posts after 8.
        long at = now();
        runTo(at + 10);
        // Sampled again: the thread's last sample was the line's, unless the interrupt never came.
        long settled = c.enabledFirst ? at + 8 : at + 10;
        EXPECT_EQ(events(), (std::vector<KapiEv>{{settled, 7, 45, 0}}));
        EXPECT_FALSE(buttonMasked());
        // Taking the headset out while reports are on brings gpio3_preval back to 0x1000 for the
        // next case; 12 ticks cover the 10 a change needs.
        headset(false);
        runTo(now() + 12);
        EXPECT_EQ(events().size(), 1u);
        // The next case has to start with reports off.
        enable(0);
    }
}

TEST_F(Gpio3Line, UnloadEndsTheDeviceWithoutATypeThirtyOneEvent) {
    // Enabling sets the thread sampling, so the unload has to stop it in the middle of a run.
    enable(1);
    kapi_release(dev_);
    dev_ = nullptr;
    ASSERT_EQ(kapi_module_unload("gpio3"), 0);
    EXPECT_TRUE(events().empty());
    InputEventRecord e;
    // The reader stays open across the unload, so its read meets a device that is gone.
    EXPECT_EQ(kapi_read(reader_, reinterpret_cast<char*>(&e), sizeof e), -ENODEV);
    EXPECT_EQ(kapi_thread_find("gpio3t"), 0);
    EXPECT_TRUE(lineOff());
    ASSERT_EQ(kapi_module_load("gpio3", ""), 0);
    ASSERT_TRUE(kapiSettle(1));
    ASSERT_EQ(kapi_open(kGpio3Device, O_RDONLY, &dev_), 0);
}

}  // namespace
