// The power chip's driver: its load and unload, the chip access layer, the
// control operations, the vibrator thread and the ioctls of "/dev/TPS".
#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>

#include "bootcookie.h"
#include "cookie_sram.h"
#include "omap_gpio.h"
#include "tps_fixture.h"

namespace {

using Tps = TpsTest;

// The driver is already loaded and dev_ open when the test starts. It checks what the load left
// behind, then that the unload takes all of it away, and ends with the driver loaded and dev_ open
// again.
TEST_F(Tps, LoadSetsTheChargerUpMasksTheChipAndOffersItsNodesAndInterrupt) {
    // Reset CHGCONFIG 0x2B: AC current 1 and the fast-charge timer; the load
    // makes it current 3 without the timer.
    EXPECT_EQ(tpsChip_reg(TPS_CHGCONFIG), 0x1B);
    for (uint8_t r : {TPS_MASK1, TPS_MASK2, TPS_MASK3})
        EXPECT_EQ(tpsChip_reg(r), 0xFF) << int(r);
    // These shadows hold the masks to be used once interrupts are let through, so they differ from
    // the chip, which has all three mask registers at 0xFF after the load.
    EXPECT_EQ(tps65010_int_mask[0], 0x00);
    EXPECT_EQ(tps65010_int_mask[1], 0x8C);
    EXPECT_EQ(tps65010_int_mask[2], 0x00);
    EXPECT_TRUE(kapi_irq_requested(kIrqTps65010));
    EXPECT_EQ(kapi_sleeping_tasks(), 2u);  // vibrator_t, tps65010t
    kapi_open_file* f = nullptr;
    ASSERT_EQ(kapi_open(kTpsProcNode, O_RDONLY, &f), 0);
    kapi_release(f);

    // The device is closed before the unload, and the pointer is cleared so that no stale handle
    // stays in the fixture until the node is opened again.
    kapi_release(dev_);
    dev_ = nullptr;
    ASSERT_EQ(kapi_module_unload("tps65010"), 0);
    EXPECT_NE(klog().find("<0> tps65010 module unloaded\n"), std::string::npos);
    EXPECT_EQ(kapi_sleeping_tasks(), 0u);
    EXPECT_FALSE(kapi_irq_requested(kIrqTps65010));
    EXPECT_EQ(kapi_open(kTpsDevice, O_RDWR, &f), -ENOENT);
    EXPECT_EQ(kapi_open(kTpsProcNode, O_RDONLY, &f), -ENOENT);
    // Loaded again from scratch.
    tpsChip_setReg(TPS_MASK1, 0x00);
    // The mask was zeroed just before, so the 0xFF read afterwards must come from this load and
    // cannot be left over from the first.
    ASSERT_EQ(kapi_module_load("tps65010", ""), 0);
    EXPECT_EQ(tpsChip_reg(TPS_MASK1), 0xFF);
    ASSERT_EQ(kapi_open(kTpsDevice, O_RDWR, &dev_), 0);
}

// One raised interrupt must be handled once and leave the chip fully masked. The checks follow the
// raise without any waiting, so the handler's work has to be finished when the raise returns.
TEST_F(Tps, ChipInterruptMasksTheChipAndReadsItsStatus) {
    // Clearing the mask first makes the later 0xFF the handler's doing. The write counter is read
    // after this step, so the set-up cannot count as one of the two writes.
    tpsChip_setReg(TPS_MASK2, 0x00);
    uint32_t writes = tpsChip_writes(TPS_MASK2);
    unsigned long handled = kapi_irq_handled(kIrqTps65010);
    kapi_irq_raise(kIrqTps65010);
    EXPECT_EQ(kapi_irq_handled(kIrqTps65010), handled + 1);
    EXPECT_EQ(tpsChip_reg(TPS_MASK2), 0xFF);
    // Ending big sleep writes the shadow first, then everything is masked.
    EXPECT_EQ(tpsChip_writes(TPS_MASK2), writes + 2);
}

struct Other {
    static int noIoctl(inode*, file*, unsigned int, unsigned long) { return 0; }
};
file_operations g_otherFops = [] {
    file_operations f{};
    f.ioctl = Other::noIoctl;
    return f;
}();
void otherIrq(int, void*, pt_regs*) {}

// Each case occupies one resource the load needs, expects the load to fail with its own code and
// message, and checks that whatever was set up before the failure has been undone.
TEST_F(Tps, RefusedLoadLeavesNoDeviceNodeThreadOrInterrupt) {
    kapi_release(dev_);
    dev_ = nullptr;
    ASSERT_EQ(kapi_module_unload("tps65010"), 0);
    struct Case {
        const char* what;
        // take occupies the resource and give frees it again, so that the next case meets its own
        // conflict and nothing else.
        std::function<void()> take, give;
        int rc;
        const char* log;
    };
    const Case cases[] = {
        {"major 253 taken", [] { ASSERT_EQ(register_chrdev(kTpsMajor, "other", &g_otherFops), 0); },
         [] { unregister_chrdev(kTpsMajor, "other"); }, -1, "OOPs,can't get major number\n"},
        {"interrupt 167 taken", [] { ASSERT_EQ(request_irq(kIrqTps65010, otherIrq, 0, "other", &g_otherFops), 0); },
         [] { free_irq(kIrqTps65010, &g_otherFops); }, -EINVAL, "tps65010 - unable to get irq\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kapi_log_clear();
        c.take();
        EXPECT_EQ(kapi_module_load("tps65010", ""), c.rc);
        EXPECT_NE(klog().find(c.log), std::string::npos) << klog();
        EXPECT_FALSE(kapi_module_loaded("tps65010"));
        // The driver's two threads sleep while it is loaded, so a count of 0 shows that a failed
        // load leaves neither of them running idle.
        EXPECT_EQ(kapi_sleeping_tasks(), 0u);
        kapi_open_file* f = nullptr;
        EXPECT_EQ(kapi_open(kTpsDevice, O_RDWR, &f), -ENOENT);
        EXPECT_EQ(kapi_open(kTpsProcNode, O_RDONLY, &f), -ENOENT);
        // The resource is given back after the checks, so the missing nodes are seen while the
        // conflict still stands.
        c.give();
    }
    ASSERT_EQ(kapi_module_load("tps65010", ""), 0);
    ASSERT_TRUE(asleep());
    ASSERT_EQ(kapi_open(kTpsDevice, O_RDWR, &dev_), 0);
}

// A write is followed by a read-back and repeated on a mismatch, three attempts in all. With 0, 2
// and 3 bad readings the register is written 1, 3 and 3 times, and each bad reading logs one line.
TEST_F(Tps, WriteIsReadBackAndFailsOnlyAfterTheThirdMismatch) {
    struct Case {
        unsigned mismatches;
        int rc;
        size_t logLines;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{2, 0, 2}, Case{3, -EIO, 3}}) {
        SCOPED_TRACE(c.mismatches);
        kapi_log_clear();
        // The model spoils this many readings of the register but still takes the writes. That is
        // why 0x5A is logged as a5, its complement, and why the register holds 0x5A even when the
        // call fails.
        tpsChip_failReads(TPS_VDCDC1, c.mismatches);
        uint32_t before = tpsChip_writes(TPS_VDCDC1);
        EXPECT_EQ(TpsWriteReg(TPS_VDCDC1, 0x5A), c.rc);
        EXPECT_EQ(tpsChip_writes(TPS_VDCDC1) - before, std::min(c.mismatches + 1, 3u));
        EXPECT_EQ(tpsChip_reg(TPS_VDCDC1), 0x5A);
        std::string log = klog();
        EXPECT_EQ(count(log, "TpsWriteReg 0xc failed writen 5a read a5 retry"), c.logLines) << log;
        // The number in the message counts down the attempts left: retry 2 after the first
        // mismatch, retry 0 after the third and last.
        if (c.mismatches == 3) {
            EXPECT_NE(log.find("retry 2\n"), std::string::npos);
            EXPECT_NE(log.find("retry 0\n"), std::string::npos);
        }
    }
    // A register the chip never takes (its status) fails the same way.
    EXPECT_EQ(TpsWriteReg(TPS_CHGSTATUS, 0x01), -EIO);
    EXPECT_EQ(TpsReadReg(0), -EIO);
}

TEST_F(Tps, InterruptMaskShadowsTakeTheirBitsAndUnmaskFollowsTheInputPins) {
    // The second argument selects bits and the third gives their values: 0x8C with bits 1-0
    // replaced by 01 is 0x8D. The shadow and the chip's register both follow.
    tps65010_set_int_mask(TPS_MASK2, 0x03, 0x01);
    EXPECT_EQ(tps65010_int_mask[1], 0x8D);
    EXPECT_EQ(tpsChip_reg(TPS_MASK2), 0x8D);
    tps65010_set_int_mask(TPS_CHGCONFIG, 0xFF, 0x00);  // not a mask register
    EXPECT_EQ(tpsChip_reg(TPS_CHGCONFIG), 0x1B);
    // With level 0x08 the third mask becomes the inverted levels moved to the high half: ~0x08 is
    // 0xF7, and shifted left by four within a byte it is 0x70.
    tpsChip_setGpioPins(0x08, true);  // GPIO4 reads high
    tps65010_unmask_interrupts();
    EXPECT_EQ(tpsChip_reg(TPS_MASK1), 0x00);
    EXPECT_EQ(tpsChip_reg(TPS_MASK2), 0x8D);
    EXPECT_EQ(tpsChip_reg(TPS_MASK3), 0x70);  // ~levels << 4
    // Masking fills the chip's registers with ones and also clears bit 0 of the second shadow,
    // which takes it from 0x8D back to 0x8C.
    tps65010_mask_interrupts(1);
    EXPECT_EQ(tps65010_int_mask[1], 0x8C);
    EXPECT_EQ(tpsChip_reg(TPS_MASK3), 0xFF);
}

// A control operation with the registers and pins it must leave.
struct OpCase {
    const char* what;
    // Prepares registers or pins right after the fixture's fresh start; null when the reset state
    // will do.
    std::function<void()> before;
    std::function<int()> op;
    int rc;
    std::vector<std::pair<uint8_t, uint8_t>> regs;  // register, value after
    // Checks what a register list cannot express, such as pins or the DSP model; null when the
    // registers say enough.
    std::function<void()> check;
};

// An empty list checks nothing. The register number is printed as an int because a uint8_t would
// appear as a character.
void expectRegs(const std::vector<std::pair<uint8_t, uint8_t>>& regs) {
    for (auto [r, v] : regs)
        EXPECT_EQ(tpsChip_reg(r), v) << "register " << int(r);
}

TEST_F(Tps, ControlOperationsSetTheirBitsAndKeepTheRest) {
    // In the LED rows, bit 1 of the mode becomes bit 7 of the on-time register and bit 0 becomes
    // bit 7 of the period: mode 2 with on time 1 gives 0x81. An argument of -1 keeps the low seven
    // bits. For the core voltage, 0xCF becomes 0x93 at 1.1 V, where bits 6-4 turn to 001 and bits
    // 3-2 are cleared, and 0xBF becomes 0xCF at 1.3 V, where bits 6-4 alone change, to 100.
    const OpCase cases[] = {
        {"second LED: mode 3, on time kept, period 10", [] { tpsChip_setReg(TPS_LED2_ON, 0x25); },
         [] { return TpsLedCtrl(1, 3, -1, 10); }, 0, {{TPS_LED2_ON, 0xA5}, {TPS_LED2_PER, 0x8A}}, nullptr},
        {"first LED: mode 0, period kept, low 7 bits only", [] { tpsChip_setReg(TPS_LED1_PER, 0x93); },
         [] { return TpsLedCtrl(0, 0, 0x85, -1); }, 0, {{TPS_LED1_ON, 0x05}, {TPS_LED1_PER, 0x13}}, nullptr},
        {"LED 7 is the second: mode 1 on the period", nullptr, [] { return TpsLedCtrl(7, 1, 3, 4); }, 0,
         {{TPS_LED2_ON, 0x03}, {TPS_LED2_PER, 0x84}}, nullptr},
        {"LED write that never reads back", [] { tpsChip_failReads(TPS_LED1_PER, 3); },
         [] { return TpsLedCtrl(0, 2, 1, 1); }, -EIO, {{TPS_LED1_ON, 0x81}}, nullptr},
        {"core 1.1 V keeps bits 7 and 1-0", [] { tpsChip_setReg(TPS_VDCDC2, 0xCF); },
         [] { return TpsScaleVcoreVol(1); }, 0, {{TPS_VDCDC2, 0x93}}, nullptr},
        {"core 1.3 V for any other value keeps bits 7 and 3-0", [] { tpsChip_setReg(TPS_VDCDC2, 0xBF); },
         [] { return TpsScaleVcoreVol(0); }, 0, {{TPS_VDCDC2, 0xCF}}, nullptr},
        {"DSP supply off: GPIO1 an output driven high, the DSP in reset without its memory",
         [] { *dspCore_dspMemory(0x100, 1) = 0x77; }, [] { return TpsDspPwrCtrl(0); }, 0, {{TPS_DEFGPIO, 0x11}},
         [] {
             EXPECT_FALSE(tpsChip_dspSupply());
             DspCoreState s = dspCore_state();
             EXPECT_FALSE(s.powered);
             EXPECT_EQ(s.phase, DSP_CORE_RESET);
             // The byte was set to 0x77 before the supply was cut, so reading 0 shows that the
             // memory lost its contents.
             EXPECT_EQ(*dspCore_dspMemory(0x100, 1), 0);
         }},
        {"DSP supply on: driven low", [] { ASSERT_EQ(TpsDspPwrCtrl(0), 0); }, [] { return TpsDspPwrCtrl(1); }, 0,
         {{TPS_DEFGPIO, 0x10}}, [] { EXPECT_TRUE(dspCore_state().powered); }},
        {"AIC rail 2 is refused", nullptr, [] { return TpsAicPwrCtrl(2); }, -EINVAL, {},
         [] { EXPECT_EQ(gpioBanks_bank(3).dataOut, 0); }},
        {"AIC rail on", nullptr, [] { return TpsAicPwrCtrl(1); }, 0, {},
         [] { EXPECT_EQ(gpioBanks_bank(3).dataOut, 1u << 5); }},
        {"AIC rail off also clears GPIO1 bit 11 and GPIO2 bit 4",
         [] {
             // The rail is switched on and both other banks filled with ones first, so that each
             // bit cleared by the operation stands out: 0xF7FF lacks bit 11 and 0xFFEF lacks bit
             // 4.
             ASSERT_EQ(TpsAicPwrCtrl(1), 0);
             writew(0xFFFF, static_cast<uint8_t*>(ioremap(kOmapGpio1Base + OMAP_GPIO_DATAOUT, 2)));
             writew(0xFFFF, static_cast<uint8_t*>(ioremap(kOmapGpio2Base + OMAP_GPIO_DATAOUT, 2)));
         },
         [] { return TpsAicPwrCtrl(0); }, 0, {},
         [] {
             EXPECT_EQ(gpioBanks_bank(3).dataOut, 0);
             EXPECT_EQ(gpioBanks_bank(1).dataOut, 0xF7FF);
             EXPECT_EQ(gpioBanks_bank(2).dataOut, 0xFFEF);
         }},
    };
    for (const OpCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case gets freshly reset models and a new load, so no row depends on the one
        // before. The preparation has to come after this, or the restart would wipe it out.
        TearDown();
        SetUp();
        if (c.before)
            c.before();
        EXPECT_EQ(c.op(), c.rc);
        expectRegs(c.regs);
        if (c.check)
            c.check();
    }
}

// LastVcore remembers the last selection that succeeded, and a request for the same value skips
// the chip. It must not move on a failed write, or the retry would be taken for a repeat and never
// reach the register.
TEST_F(Tps, RepeatedCoreVoltageWritesTheChipOnce) {
    uint32_t before = tpsChip_writes(TPS_VDCDC2);
    EXPECT_EQ(TpsScaleVcoreVol(2), 0);
    EXPECT_EQ(TpsScaleVcoreVol(2), 0);
    EXPECT_EQ(tpsChip_writes(TPS_VDCDC2) - before, 1u);
    EXPECT_EQ(tpsChip_reg(TPS_VDCDC2), 0x30);
    EXPECT_EQ(LastVcore, 2);
    // A write that failed leaves the selection open: the same value is tried again.
    tpsChip_failReads(TPS_VDCDC2, 4);  // the read before the write, then three read-backs
    EXPECT_EQ(TpsScaleVcoreVol(1), -EIO);
    EXPECT_EQ(LastVcore, 2);
    EXPECT_EQ(TpsScaleVcoreVol(1), 0);
    EXPECT_EQ(LastVcore, 1);
    // Just the voltage field, bits 6-4, is compared: selection 1 is 001 there, while selection 2
    // gave 011, or 0x30.
    EXPECT_EQ(tpsChip_reg(TPS_VDCDC2) & 0x70, 0x10);
}

// The vibrator switch has changed `n` times since the test began.
std::vector<TpsVibToggle> toggles(size_t n) {
    // The switch is changed by the driver's own thread, so the list may lag behind the call and
    // has to be waited for. EXPECT is used because ASSERT cannot appear in a function that returns
    // a value.
    EXPECT_TRUE(eventually([n] { return tpsChip_vibToggles().size() >= n; })) << n;
    return tpsChip_vibToggles();
}

// A tick is 10 ms here, so 500 ms is 50 ticks and 10,000 ms is 1,000. The switch goes on at once,
// off at tick 50 and on again at 50 + 1000 = 1050, counted from the start.
TEST_F(Tps, VibratorHoldsItsTimesAndTogglesTheSwitchOnTheirTicks) {
    unsigned long t0 = jiffies;
    // 100 ms is held at 500 (50 ticks), 20,000 at 10,000 (1,000 ticks).
    ASSERT_EQ(TpsVibCtrl(1, 100, 20000), 0);
    TpsVibParms p = tpsVib_parms();
    EXPECT_EQ(p.state, 1);
    EXPECT_EQ(p.onTicks, 50);
    EXPECT_EQ(p.offTicks, 1000);
    auto t = toggles(1);
    EXPECT_EQ(t[0].tick, t0);
    EXPECT_TRUE(t[0].on);
    // The thread must be asleep on its timeout before the clock moves. If it were still running,
    // it would start its wait from the later tick and the exact times below would not hold.
    ASSERT_TRUE(asleep());
    kapi_clock_advance(49);
    kapi_clock_advance(1);
    t = toggles(2);
    EXPECT_EQ(t[1].tick - t0, 50u);
    EXPECT_FALSE(t[1].on);
    ASSERT_TRUE(asleep());
    kapi_clock_advance(999);
    kapi_clock_advance(1);
    t = toggles(3);
    EXPECT_EQ(t[2].tick - t0, 1050u);
    EXPECT_TRUE(t[2].on);
    EXPECT_EQ(tpsChip_reg(TPS_VDCDC2) & kTpsVibOn, kTpsVibOn);
    ASSERT_TRUE(asleep());
    // Off: the switch clears at once and stays clear.
    ASSERT_EQ(TpsVibCtrl(0, 500, 500), 0);
    t = toggles(4);
    EXPECT_FALSE(t[3].on);
    ASSERT_TRUE(asleep());
    // 3,000 ticks is longer than a full on and off period together, so a vibrator still running
    // would have added toggles to the four.
    kapi_clock_advance(3000);
    EXPECT_TRUE(asleep());
    EXPECT_EQ(tpsChip_vibToggles().size(), 4u);
    // Only 1 vibrates.
    ASSERT_EQ(TpsVibCtrl(2, 500, 500), 0);
    EXPECT_EQ(tpsVib_parms().state, 0);
}

// The unload falls in the middle of an on phase: the first toggle has been seen and the thread
// sleeps with the switch set. Ending the thread must also clear the switch, or the motor would
// stay on with no driver to stop it.
TEST_F(Tps, UnloadWhileVibratingLeavesTheSwitchClear) {
    ASSERT_EQ(TpsVibCtrl(1, 10000, 10000), 0);
    toggles(1);
    ASSERT_TRUE(asleep());
    kapi_release(dev_);
    dev_ = nullptr;
    ASSERT_EQ(kapi_module_unload("tps65010"), 0);
    EXPECT_EQ(tpsChip_reg(TPS_VDCDC2) & kTpsVibOn, 0);
    ASSERT_EQ(kapi_module_load("tps65010", ""), 0);
    ASSERT_TRUE(asleep());
    ASSERT_EQ(kapi_open(kTpsDevice, O_RDWR, &dev_), 0);
}

// The cases share one chip and run in order, so a later row may build on an earlier one: the DSP
// supply goes to 0x11 and is brought back to 0x10 through the second code.
TEST_F(Tps, IoctlsTakeTheirRecordsAndRefuseCodesTheyDoNotServe) {
    struct Case {
        const char* what;
        unsigned int code;
        // The argument is given as 32-bit words. A record is several of them, as in {1, 2, 5, 7}
        // for LED 1, mode 2, on time 5 and period 7.
        std::vector<uint32_t> arg;
        int rc;
        std::vector<std::pair<uint8_t, uint8_t>> regs;
    };
    const Case cases[] = {
        {"LED record", TPS_IOCTL_LED, {1, 2, 5, 7}, 0, {{TPS_LED2_ON, 0x85}, {TPS_LED2_PER, 0x07}}},
        {"LED on time 0xFFFF keeps", TPS_IOCTL_LED, {0, 0, 0xFFFF, 0xFFFFFFFF}, 0,
         {{TPS_LED1_ON, 0x00}, {TPS_LED1_PER, 0x00}}},
        {"DSP supply off", TPS_IOCTL_DSP_SUPPLY, {0}, 0, {{TPS_DEFGPIO, 0x11}}},
        {"DSP supply on through 30, low byte 1", TPS_IOCTL_DSP_SUPPLY2, {0x301}, 0, {{TPS_DEFGPIO, 0x10}}},
        {"AIC rail 2", TPS_IOCTL_AIC, {2}, -EINVAL, {}},
        {"AIC rail low byte 1", TPS_IOCTL_AIC, {0x101}, 0, {}},
        {"core voltage 1.2 V", TPS_IOCTL_VCORE, {2}, 0, {{TPS_VDCDC2, 0x30}}},
        {"vibrator record", TPS_IOCTL_VIB, {0, 700, 800}, 0, {}},
        {"code 36", 36, {0}, -ENOIOCTLCMD, {}},
        {"code 15", 15, {0}, -ENOIOCTLCMD, {}},
        {"code 1000", 1000, {0}, -ENOIOCTLCMD, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call gets a writable copy, since the table is const and the ioctl interface takes a
        // plain address.
        std::vector<uint32_t> arg = c.arg;
        EXPECT_EQ(ioctl(c.code, arg.data()), c.rc);
        expectRegs(c.regs);
    }
    // Bit 5 is set by the AIC call with 0x101, of which the low byte counts; the refused rail 2
    // before it left no other bit in this bank.
    EXPECT_EQ(gpioBanks_bank(3).dataOut, 1u << 5);
    TpsVibParms p = tpsVib_parms();
    // The times are stored even though the record's state was 0: 700 ms is 70 ticks and 800 ms is
    // 80.
    EXPECT_EQ(p.onTicks, 70);
    EXPECT_EQ(p.offTicks, 80);
    // An argument that cannot be read.
    for (unsigned int code : {TPS_IOCTL_LED, TPS_IOCTL_VIB, TPS_IOCTL_DSP_SUPPLY, TPS_IOCTL_VCORE})
        EXPECT_EQ(ioctl(code, reinterpret_cast<void*>(16)), -EFAULT) << code;
    EXPECT_EQ(ioctlInt(TPS_IOCTL_VCORE, 1), 0);  // and the device is free again
}

TEST_F(Tps, EachControlCodeReachesItsRegisterOrPin) {
    // From the chip's reset values: CHGCONFIG 0x1B after the load, VDCDC1
    // 0x32, VREGS1 0x88, DEFGPIO 0x00.
    struct Case {
        const char* what;
        unsigned int code;
        std::vector<uint32_t> arg;
        int rc;
        std::vector<std::pair<uint8_t, uint8_t>> regs;
    };
    // The order of the rows matters, as each starts from the value the last one left. VREGS1 goes
    // 0x88, 0x80, 0x88, 0xA8, 0x28; CHGCONFIG goes 0x1B, 0x13, 0x12, 0x13, 0x0B, 0x1F; DEFGPIO
    // goes 0x00, 0x20, 0x64, 0x60. Moving or adding a row changes the values expected after it.
    const Case cases[] = {
        {"write a register", TPS_IOCTL_WRITE_REG, {TPS_LED1_PER, 0x33}, 0, {{TPS_LED1_PER, 0x33}}},
        {"LCD supply off", TPS_IOCTL_LCD_SUPPLY, {0}, 0, {{TPS_VREGS1, 0x80}}},
        {"LCD supply on at level 0", TPS_IOCTL_LCD_SUPPLY, {1}, 0, {{TPS_VREGS1, 0x88}}},
        {"keypad backlight on at level 2", TPS_IOCTL_KEYPAD_BACKLIGHT, {1}, 0, {{TPS_VREGS1, 0xA8}}},
        {"keypad backlight off keeps its level", TPS_IOCTL_KEYPAD_BACKLIGHT, {0}, 0, {{TPS_VREGS1, 0x28}}},
        {"AC current 2", TPS_IOCTL_AC_CURRENT, {2}, 0, {{TPS_CHGCONFIG, 0x13}}},
        {"charging disabled", TPS_IOCTL_CHARGE_ENABLE, {0}, 0, {{TPS_CHGCONFIG, 0x12}}},
        {"charging enabled", TPS_IOCTL_CHARGE_ENABLE, {1}, 0, {{TPS_CHGCONFIG, 0x13}}},
        {"low-power mode", TPS_IOCTL_LOW_POWER, {1}, 0, {{TPS_VDCDC1, 0x3A}}},
        {"half charge: USB 100 mA, AC current 1", TPS_IOCTL_CHARGE_MODE, {0}, 0,
         {{TPS_CHGCONFIG, 0x0B}, {TPS_DEFGPIO, 0x20}}},
        {"full charge: USB 500 mA, AC current 3", TPS_IOCTL_CHARGE_MODE, {1}, 0, {{TPS_CHGCONFIG, 0x1F}}},
        {"input source battery", TPS_IOCTL_INPUT_SOURCE, {1}, 0, {{TPS_DEFGPIO, 0x64}}},
        {"input source AC/USB", TPS_IOCTL_INPUT_SOURCE, {0}, 0, {{TPS_DEFGPIO, 0x60}}},
        {"mask VMAIN/VCORE", TPS_IOCTL_MASK_VMAIN_VCORE, {1}, 0, {{TPS_MASK2, 0x8F}}},
        {"bus rail 2 changes nothing", TPS_IOCTL_BUS, {2}, -EINVAL, {}},
        {"bus rail", TPS_IOCTL_BUS, {1}, 0, {}},
        {"SDRAM rail", TPS_IOCTL_SDRAM, {1}, 0, {}},
        {"WLAN rail", TPS_IOCTL_WLAN_RAIL, {1}, 0, {}},
        {"WLAN rail 2 changes nothing", TPS_IOCTL_WLAN_RAIL, {2}, -EINVAL, {}},
        {"WLAN continuous mode", TPS_IOCTL_WLAN_SUPPLY_MODE, {1}, 0, {}},
    };
    tps_dmsg = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint32_t> arg = c.arg;
        EXPECT_EQ(ioctl(c.code, arg.data()), c.rc);
        expectRegs(c.regs);
    }
    // Bank 3 is compared as a whole, so a stray bit from one of the refused rail 2 calls would
    // show. The other two outputs are checked for their own bit.
    EXPECT_EQ(gpioBanks_bank(3).dataOut, (1u << 2) | (1u << 1));
    EXPECT_EQ(gpioBanks_mpuio().output & (1u << 14), 1u << 14);
    EXPECT_EQ(gpioBanks_bank(1).dataOut & (1u << 15), 1u << 15);
    // The same mode again changes nothing.
    EXPECT_EQ(ioctlInt(TPS_IOCTL_WLAN_SUPPLY_MODE, 1), 0);
    EXPECT_NE(klog().find("same wlan power mode, no change[1]"), std::string::npos);
    // The same int carries the register number in and the register's value out.
    int reg = TPS_VREGS1;
    EXPECT_EQ(ioctl(TPS_IOCTL_READ_REG, &reg), 0);
    EXPECT_EQ(reg, 0x28);
    // Switching this supply off clears bit 3 and keeps the rest: 0x28 becomes 0x20, so the keypad
    // backlight's level survives.
    EXPECT_EQ(tps65010_driver_ldo1_control(0), 0);
    EXPECT_EQ(tpsChip_reg(TPS_VREGS1), 0x20);
}

// The signaller is a plain function pointer without a context argument, so the signals it receives
// are gathered in a global that is emptied before each case.
std::vector<int> g_initSignals;
int recordInitSignal(int sig) {
    g_initSignals.push_back(sig);
    return 0;
}
int refuseInitSignal(int) { return -1; }

TEST_F(Tps, PowerOffWritesTheCookieAndSignalsInit) {
    // "poff" and ioctl 35 alike; a refused signal is logged, the cookie still written.
    struct Case {
        const char* what;
        int (*signaller)(int);
        // Chooses the way in: true goes through the ioctl, false writes "poff" to the proc node.
        bool ioctl;
        std::vector<int> signals;
    };
    const Case cases[] = {
        {"poff", recordInitSignal, false, {SIGINT}},
        {"ioctl 35", recordInitSignal, true, {SIGINT}},
        {"refused", refuseInitSignal, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(cookieSram_attachMemory(), 0);
        uint8_t* page = cookieSram_page();
        // The constants are addresses, so the page's own address is subtracted to get an offset.
        // The bytes are cleared so that a magic word left by the previous case cannot pass for
        // this one's.
        std::memset(page + (kBootCookieMagic - kSramPage), 0, 8);
        g_initSignals.clear();
        kapi_log_clear();
        kapi_set_init_signaller(c.signaller);
        if (c.ioctl)
            EXPECT_EQ(ioctlInt(TPS_IOCTL_POWER_OFF, 0), 0);
        else
            EXPECT_EQ(procWrite("poff"), 4);
        kapi_set_init_signaller(nullptr);
        uint32_t magic = 0, action = 0;
        // The cookie is copied out before the memory is detached, because the page pointer belongs
        // to the attached memory.
        std::memcpy(&magic, page + (kBootCookieMagic - kSramPage), 4);
        std::memcpy(&action, page + (kBootCookieBlAction - kSramPage), 4);
        cookieSram_detach();
        EXPECT_EQ(magic, kBootCookieMagicValue);
        EXPECT_EQ(action, 2u);
        EXPECT_EQ(g_initSignals, c.signals);
        EXPECT_NE(klog().find("<6>power off\n"), std::string::npos);
        // Both sides are truth values: the log must mention a refusal exactly when no signal was
        // recorded.
        EXPECT_EQ(klog().find("refused") != std::string::npos, c.signals.empty());
    }
    EXPECT_EQ(kill_proc(2, SIGINT, 1), -ESRCH);
}

// The chip model is held so that the first call stops in the middle of a chip access. While it is
// stuck there, a second call has to be turned away at once instead of waiting or mixing its writes
// in.
TEST_F(Tps, SecondCallerWhileACallRunsGetsBusyAndTheFirstEndsWell) {
    tpsChip_hold(true);
    // It starts at 1, which is not the expected result, so the final 0 must have come from the
    // call itself.
    std::atomic<int> first{1};
    std::thread a([&] {
        int v = 1;
        first = kapi_ioctl(dev_, TPS_IOCTL_VCORE, reinterpret_cast<unsigned long>(&v));
    });
    // One held access proves that the first caller is inside the driver. Without this wait the
    // second call might arrive first and succeed.
    ASSERT_TRUE(eventually([] { return tpsChip_heldAccesses() == 1; }));
    TpsLedCmd led{0, 0, 1, 1};
    EXPECT_EQ(ioctl(TPS_IOCTL_LED, &led), -EBUSY);
    // Code 36 is not served and otherwise gives -ENOIOCTLCMD, so -EBUSY here shows that the busy
    // check comes before the code is looked at.
    EXPECT_EQ(ioctl(36, &led), -EBUSY);
    // The hold is lifted before the join, since the first thread cannot finish while its chip
    // access is stopped.
    tpsChip_hold(false);
    a.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(tpsChip_reg(TPS_VDCDC2), 0x10);
    EXPECT_EQ(tpsChip_reg(TPS_LED1_ON), 0x00);  // the refused call changed nothing
    // The very record that was refused now goes through, which shows that the first call gave up
    // its claim on the device when it ended.
    EXPECT_EQ(ioctl(TPS_IOCTL_LED, &led), 0);
    EXPECT_EQ(tpsChip_reg(TPS_LED1_ON), 0x01);
}

}  // namespace
