// The board's power chip and GPIO banks as hardware, reached the way the
// drivers reach them (the I2C bus, register accesses) and through the
// control socket's commands.
#include <gtest/gtest.h>

#include <string>

#include "board_control.h"
#include "dsp_core.h"
#include "gpio_banks.h"
#include "kapi.h"
#include "omap_gpio.h"
#include "tps65010.h"
#include "tps_chip.h"
#include "usb_gadget.h"

namespace {

// A refused command is no negative count here: it comes back as text beginning with "error:",
// which the tests look for.
std::string control(const char* command) {
    char out[4096];
    int n = boardControl_run(command, out, sizeof out);
    return std::string(out, static_cast<size_t>(n));
}

class PowerModels : public ::testing::Test {
protected:
    // The DSP core is attached before the power chip, because a DEFGPIO write on the chip can
    // switch the core's power. TearDown goes the other way round.
    void SetUp() override {
        kapi_clock_use_virtual(true);
        ASSERT_EQ(dspCore_attach(), 0);
        ASSERT_EQ(tpsChip_attach(), 0);
        ASSERT_EQ(gpioBanks_attach(), 0);
    }
    void TearDown() override {
        gpioBanks_detach();
        tpsChip_detach();
        dspCore_detach();
        kapi_clock_use_virtual(false);
    }
    // A failed read is recorded as a test failure and gives 0, so the caller's comparison still
    // runs.
    static uint8_t busRead(uint8_t reg) {
        uint8_t v = 0;
        EXPECT_EQ(omap1610_i2c_read(kTpsI2cAddress, reg, &v), 0);
        return v;
    }
};

TEST_F(PowerModels, DspSupplyFollowsGpio1OnlyWhenItIsAnOutput) {
    struct Step {
        uint8_t defgpio;
        bool supply;
    };
    // An input (its pull-down) or driven low: on; driven high: off.
    for (Step s : {Step{0x01, true}, Step{0x11, false}, Step{0x10, true}, Step{0x11, false}, Step{0x01, true}}) {
        // Cast to int, as a uint8_t would be printed as a character.
        SCOPED_TRACE(int(s.defgpio));
        ASSERT_EQ(omap1610_i2c_write(kTpsI2cAddress, TPS_DEFGPIO, s.defgpio), 0);
        EXPECT_EQ(tpsChip_dspSupply(), s.supply);
        EXPECT_EQ(dspCore_state().powered, s.supply);
    }
    EXPECT_EQ(control("tps supply"), "dsp on\n");
    // Levels read back: the latch on outputs, the pins on inputs.
    tpsChip_setGpioPins(0x0A, true);
    // The pins were set to 0x0A, so GPIO2's pin is high as well. It is an output here, so its
    // latch bit 0 is what reads back, while GPIO4, an input, shows its pin.
    ASSERT_EQ(omap1610_i2c_write(kTpsI2cAddress, TPS_DEFGPIO, 0x31), 0);
    EXPECT_EQ(busRead(TPS_DEFGPIO), 0x39);  // GPIO1-2 outputs (1, 0), GPIO3-4 pins (0, 1)
}

TEST_F(PowerModels, ChipKeepsItsStatusFailsReadsAsToldAndAnswersOnlyItsRegisters) {
    // The write is accepted but changes nothing: REGSTATUS belongs to the chip and keeps its reset
    // value 0x10.
    EXPECT_EQ(omap1610_i2c_write(kTpsI2cAddress, TPS_REGSTATUS, 0x00), 0);
    EXPECT_EQ(busRead(TPS_REGSTATUS), 0x10);
    // Register 12 is VDCDC1, which holds 0x32. Two reads give the inverted 0xCD, and the third is
    // right again because only the reads are disturbed, not the register.
    EXPECT_EQ(control("tps fail-reads 12 2"), "ok\n");
    EXPECT_EQ(busRead(TPS_VDCDC1), 0xCD);
    EXPECT_EQ(busRead(TPS_VDCDC1), 0xCD);
    EXPECT_EQ(busRead(TPS_VDCDC1), 0x32);
    uint8_t v;
    // Registers outside 1 to 16 are refused by the chip with EIO; an address where no chip sits
    // gives ENODEV.
    EXPECT_EQ(omap1610_i2c_read(kTpsI2cAddress, 0, &v), -EIO);
    EXPECT_EQ(omap1610_i2c_read(kTpsI2cAddress, 17, &v), -EIO);
    EXPECT_EQ(omap1610_i2c_read(0x49, 1, &v), -ENODEV);
    for (const char* bad : {"tps fail-reads 17 1", "tps fail-reads 1", "tps fail-reads x 1", "tps nosuch"})
        EXPECT_EQ(control(bad).rfind("error:", 0), 0u) << bad;
}

TEST_F(PowerModels, ControlShowsRegistersAndVibratorToggles) {
    ASSERT_EQ(omap1610_i2c_write(kTpsI2cAddress, TPS_LED1_ON, 0x8A), 0);
    std::string regs = control("tps regs");
    EXPECT_EQ(regs.rfind("reg 1 CHGSTATUS 0x00\nreg 2 REGSTATUS 0x10\n", 0), 0u) << regs;
    EXPECT_NE(regs.find("reg 8 LED1_ON 0x8a\n"), std::string::npos);
    EXPECT_NE(regs.find("reg 16 DEFGPIO 0x00\n"), std::string::npos);
    unsigned long t0 = kapi_jiffies();
    ASSERT_EQ(omap1610_i2c_write(kTpsI2cAddress, TPS_VDCDC2, 0x42), 0);
    // From reset 0x40 the first write sets bit 1 and is logged. This one changes only bit 0 and
    // must not be, so the log ends with 2 toggles for 3 writes.
    ASSERT_EQ(omap1610_i2c_write(kTpsI2cAddress, TPS_VDCDC2, 0x43), 0);  // bit 1 unchanged
    kapi_clock_advance(7);
    ASSERT_EQ(omap1610_i2c_write(kTpsI2cAddress, TPS_VDCDC2, 0x41), 0);
    EXPECT_EQ(control("tps vib"),
              "toggles 2\n" + std::to_string(t0) + " on\n" + std::to_string(t0 + 7) + " off\n");
}

TEST_F(PowerModels, GpioBankRegistersSetClearAndAcknowledgeTheirBits) {
    auto* bank = static_cast<volatile uint8_t*>(ioremap(kOmapGpio3Base, kOmapGpioBankSize));
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(readw(bank + OMAP_GPIO_DIRECTION), 0xFFFF);
    // The set and clear registers touch only the bits written as 1: 0x1001 set, then 0x0001
    // cleared, leaves 0x1000.
    writew(0x1001, bank + OMAP_GPIO_SET_IRQENABLE1);
    writew(0x0001, bank + OMAP_GPIO_CLEAR_IRQENABLE1);
    EXPECT_EQ(readw(bank + OMAP_GPIO_IRQENABLE1), 0x1000);
    // Latches into both status registers. Writing 0x1000 to the first acknowledges that bit there
    // alone, so the second still reads 0x1010.
    gpioBanks_latchIrq(3, 0x1010);
    writew(0x1000, bank + OMAP_GPIO_IRQSTATUS1);
    EXPECT_EQ(readw(bank + OMAP_GPIO_IRQSTATUS1), 0x0010);
    EXPECT_EQ(readw(bank + OMAP_GPIO_IRQSTATUS2), 0x1010);
    // DATAIN: the latch on outputs, the pins on inputs.
    writew(0x00FF, bank + OMAP_GPIO_DIRECTION);
    writew(0x0F0F, bank + OMAP_GPIO_DATAOUT);
    // The low byte is inputs and shows the pins, 0xF0; the high byte is outputs and shows the
    // latch, 0x0F. Together they read 0x0FF0.
    gpioBanks_setPins(3, 0x00F0, true);
    EXPECT_EQ(readw(bank + OMAP_GPIO_DATAIN), 0x0FF0);
    // Clearing 0x0100 takes the latch from 0x0F0F to 0x0E0F; bit 0 was already set, so setting it
    // changes nothing.
    writew(0x0100, bank + OMAP_GPIO_CLEAR_DATAOUT);
    writew(0x0001, bank + OMAP_GPIO_SET_DATAOUT);
    EXPECT_EQ(gpioBanks_bank(3).dataOut, 0x0E0F);
    std::string shown = control("gpio bank 3");
    EXPECT_NE(shown.find("irqenable1 0x1000\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("dataout 0x0e0f\n"), std::string::npos);
    // MPUIO: GPIO_INT clears when read.
    auto* mpuio = static_cast<volatile uint8_t*>(ioremap(kOmapMpuioBase, kOmapMpuioSize));
    ASSERT_NE(mpuio, nullptr);
    EXPECT_EQ(readw(mpuio + OMAP_MPUIO_GPIO_MASKIT), 0xFFFF);
    readw(mpuio + OMAP_MPUIO_GPIO_INT);
    EXPECT_EQ(gpioBanks_mpuio().gpioIntReads, 1u);
    EXPECT_EQ(control("gpio bank 5").rfind("error:", 0), 0u);
}

unsigned long g_raised[256];
// Only counts and does not acknowledge the bank, so a latched edge stays latched until the test
// writes IRQSTATUS1 itself.
void countIrq(int irq, void*, pt_regs*) { ++g_raised[irq]; }

TEST_F(PowerModels, PinEdgesRaiseTheirOwnLinesAndTheKeyboardRaisesThirtyThreeForAKeyOnADrivenColumn) {
    for (unsigned int irq : {kIrqKeyboard, omapGpioIrq(3, 12), omapMpuioIrq(12)}) {
        // The counters are global and outlive a test, so each line used here starts again from 0.
        g_raised[irq] = 0;
        ASSERT_EQ(request_irq(irq, countIrq, 0, "test", g_raised), 0);
    }
    auto* bank = static_cast<volatile uint8_t*>(ioremap(kOmapGpio3Base, kOmapGpioBankSize));
    auto* mpuio = static_cast<volatile uint8_t*>(ioremap(kOmapMpuioBase, kOmapMpuioSize));
    // The headset line: high without a headset; both edges selected, enabled.
    EXPECT_EQ(readw(bank + OMAP_GPIO_DATAIN) & 0x1000, 0x1000);
    EXPECT_EQ(control("headset in"), "ok\n");  // no edge selected yet: nothing latched
    EXPECT_EQ(gpioBanks_bank(3).irqStatus1, 0);
    // Two bits per pin from pin 8 up: pin 12 has bits 8 and 9, one for each edge.
    writew(0x0300, bank + OMAP_GPIO_EDGE_CTRL2);
    writew(0x1000, bank + OMAP_GPIO_SET_IRQENABLE1);
    EXPECT_EQ(control("headset out"), "ok\n");
    EXPECT_EQ(g_raised[204], 1u);
    EXPECT_EQ(control("headset in"), "ok\n");  // still latched: the line stays raised, no new raise
    EXPECT_EQ(g_raised[204], 1u);
    // Without this acknowledge the line would stay raised and the next edge would add no count.
    writew(0x1000, bank + OMAP_GPIO_IRQSTATUS1);
    // Out at once, in again after 10 ms, out for good after 10 more; one clock tick is 10 ms, so
    // each advance below plays one bounce.
    EXPECT_EQ(control("headset out 10 10"), "ok\n");
    EXPECT_EQ(g_raised[204], 2u);
    writew(0x1000, bank + OMAP_GPIO_IRQSTATUS1);
    kapi_clock_advance(1);  // bounced in
    EXPECT_EQ(readw(bank + OMAP_GPIO_DATAIN) & 0x1000, 0);
    EXPECT_EQ(g_raised[204], 3u);
    writew(0x1000, bank + OMAP_GPIO_IRQSTATUS1);
    kapi_clock_advance(1);  // out for good
    EXPECT_EQ(readw(bank + OMAP_GPIO_DATAIN) & 0x1000, 0x1000);
    EXPECT_EQ(g_raised[204], 4u);
    // The button: a rising edge on an unmasked pin; a masked one keeps its edge until unmasked.
    writew(0x1000, mpuio + OMAP_MPUIO_GPIO_INT_EDGE);
    EXPECT_EQ(control("hsbutton down"), "ok\n");
    EXPECT_EQ(g_raised[236], 0u);
    // Clears the mask of pin 12 only. The press made while it was masked is delivered now, without
    // a new edge.
    writew(0xEFFF, mpuio + OMAP_MPUIO_GPIO_MASKIT);
    EXPECT_EQ(g_raised[236], 1u);
    EXPECT_EQ(control("hsbutton up"), "ok\n");  // a falling edge is not selected
    EXPECT_EQ(control("hsbutton down"), "ok\n");
    EXPECT_EQ(g_raised[236], 2u);
    // The keyboard: rows read low only for keys on driven columns.
    EXPECT_EQ(control("key 4 4 down"), "ok\n");
    EXPECT_EQ(readw(mpuio + OMAP_MPUIO_KBR_LATCH), 0x1F);  // no column driven at reset
    // A column is driven by a 0 bit, so 0xEF drives column 4 alone. The key there pulls row 4 low
    // and the rows go from 0x1F to 0x0F.
    writew(static_cast<uint16_t>(~(1u << 4) & 0xFF), mpuio + OMAP_MPUIO_KBC);
    EXPECT_EQ(readw(mpuio + OMAP_MPUIO_KBR_LATCH), 0x0F);
    EXPECT_EQ(g_raised[kIrqKeyboard], 0u);  // masked at reset
    // The key is already down, so lifting the mask raises the interrupt at once.
    writew(0, mpuio + OMAP_MPUIO_KBD_MASKIT);
    EXPECT_EQ(g_raised[kIrqKeyboard], 1u);
    EXPECT_EQ(control("key 4 4 up"), "ok\n");
    EXPECT_EQ(control("key 0 2 down"), "ok\n");  // column 0 is not driven
    EXPECT_EQ(g_raised[kIrqKeyboard], 1u);
    // Driving all columns makes the held key on column 0 visible, which raises the second
    // interrupt with no key moving.
    writew(0, mpuio + OMAP_MPUIO_KBC);
    EXPECT_EQ(g_raised[kIrqKeyboard], 2u);
    EXPECT_EQ(gpioBanks_mpuio().keys, 1u << 2);
    // Released with the same pointer they were requested with, which is how free_irq finds the
    // handler.
    for (unsigned int irq : {kIrqKeyboard, omapGpioIrq(3, 12), omapMpuioIrq(12)})
        free_irq(irq, g_raised);
}

TEST_F(PowerModels, InputCommandsRefuseWhatTheBoardDoesNotHave) {
    for (const char* bad : {"key 2 4 down", "key 6 0 down", "key 1 1 pressed", "key 1", "headset on",
                            "hsbutton down 0", "hsbutton down 10 x", "key 1 1 down 70000"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(control(bad).rfind("error:", 0), 0u);
    }
    // A refused command must not press a key on the way to its error.
    EXPECT_EQ(gpioBanks_mpuio().keys, 0u);
}

}  // namespace

namespace {

// The USB gadget nodes take every ioctl, answer 0 and keep each with its time, in order.
TEST(UsbGadgetModel, RecordsEachIoctlWithItsNodeAndTime) {
    // There is no fixture here, so the test switches the virtual clock on and off itself.
    kapi_clock_use_virtual(true);
    ASSERT_EQ(usbGadget_attach(), 0);
    EXPECT_EQ(usbGadget_attach(), -EBUSY);
    struct Call {
        const char* node;
        unsigned int code;
    };
    for (Call c : {Call{"/dev/g_ether", 513}, Call{"/dev/omap_udc", 515}}) {
        kapi_open_file* f = nullptr;
        ASSERT_EQ(kapi_open(c.node, 2, &f), 0) << c.node;
        EXPECT_EQ(kapi_ioctl(f, c.code, 0), 0);
        kapi_release(f);
        kapi_clock_advance(6);
    }
    std::vector<UsbGadgetCall> calls = usbGadget_calls();
    // Stops the test on a wrong count, as the lines below index both entries.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].node, "/dev/g_ether");
    EXPECT_EQ(calls[1].code, 515u);
    // 6 ticks of 10 ms passed between the two calls: 60 ms, or 60000 us.
    EXPECT_EQ(calls[1].us - calls[0].us, 60000u);
    EXPECT_EQ(usbGadget_command(""), "ioctls 2\n" + std::to_string(calls[0].us) + " /dev/g_ether 513\n" +
                                         std::to_string(calls[1].us) + " /dev/omap_udc 515\n");
    EXPECT_EQ(usbGadget_command(" now"), "error: usb-gadget takes no arguments\n");
    usbGadget_detach();
    kapi_open_file* f = nullptr;
    EXPECT_EQ(kapi_open("/dev/g_ether", 2, &f), -ENOENT);
    kapi_clock_use_virtual(false);
}

}  // namespace
