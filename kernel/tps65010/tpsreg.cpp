// The TPS65013 access layer and the control operations on the chip and on
// the board's rails. Every sequence runs with the interrupts masked, so a
// write and its read-back are never split by the handler or another thread.
#include <cstring>

#include "bootcookie.h"
#include "omap_gpio.h"
#include "tps65010_int.h"

// Reads and writes the power chip's registers over I2C and switches the board's rails through
// memory-mapped GPIO pins. Chip operations funnel into TpsReadReg and TpsWriteReg, usually through
// updateReg, which changes only selected bits; pin operations funnel into setPin. The interrupt
// masks and the last core voltage are kept in memory beside the chip, so they can be restored or a
// repeated request skipped. tpsRails_map must have succeeded before a pin operation runs, since
// the bank pointers are null until then.
uint8_t tps_dmsg = 0;
// The wanted masks, kept apart from what the chip holds, so that masking everything for a while
// does not lose them.
uint8_t tps65010_int_mask[3] = {kTpsMaskStart[0], kTpsMaskStart[1], kTpsMaskStart[2]};
// Selection of the last successful TpsScaleVcoreVol call; the starting value differs from
// selections 1 and 2, so the first of those reaches the chip.
int LastVcore = 0xFF;

namespace {

constexpr int kWriteAttempts = 3;

// Saves the previous interrupt state rather than just enabling at the end, so guards nest: an
// inner one leaves interrupts masked for the outer one.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

// A bus access and its read-back: interrupts masked and preemption held off.
struct Atomic {
    // Being a member, it is constructed before preemption is disabled and destroyed after it is
    // enabled again, so the preemption count changes only with interrupts masked.
    Masked m;
    Atomic() { preempt_disable(); }
    ~Atomic() { preempt_enable(); }
};

// The OMAP pins of the board's rails.
volatile uint8_t* g_gpio1 = nullptr;
volatile uint8_t* g_gpio2 = nullptr;
volatile uint8_t* g_gpio3 = nullptr;
volatile uint8_t* g_mpuio = nullptr;
constexpr uint16_t kWlanPin = 1u << 2;         // GPIO3 bank data-out
constexpr uint16_t kSdramPin = 1u << 1;        // GPIO3 bank data-out
constexpr uint16_t kBusPin = 1u << 14;         // MPUIO output
constexpr uint16_t kWlanModePin = 1u << 15;    // GPIO1 bank data-out: 1 continuous
constexpr uint16_t kWlanLinePin = 1u << 0;     // GPIO2 bank data-out
constexpr uint16_t kAicPin = 1u << 5;         // GPIO3 bank data-out
constexpr uint16_t kUsbPin = 1u << 3;         // GPIO3 bank data-out
constexpr uint16_t kAicGpio1Pin = 1u << 11;   // cleared with the AIC rail off
constexpr uint16_t kAicGpio2Pin = 1u << 4;

// The MPUIO block has its output register at a different offset from the GPIO banks, so the bank
// pointer itself decides which one applies.
volatile void* dataOut(volatile uint8_t* bank) {
    return bank == g_mpuio ? bank + OMAP_MPUIO_OUTPUT : bank + OMAP_GPIO_DATAOUT;
}

// Sets or clears a data-out pin; -EIO when it does not read back so.
int setPin(volatile uint8_t* bank, uint16_t pin, bool on) {
    // A read-modify-write of a register shared by several pins, so the caller must already hold
    // the interrupt mask. With 0x0001 present, setting pin 0x0004 writes 0x0005.
    uint16_t v = readw(dataOut(bank));
    writew(static_cast<uint16_t>(on ? v | pin : v & ~pin), dataOut(bank));
    return ((readw(dataOut(bank)) & pin) != 0) == on ? 0 : -EIO;
}

// Read, change the bits of `mask` to `bits`, write back.
int updateReg(uint8_t reg, uint8_t mask, uint8_t bits) {
    // Held from the read to the end of the write; otherwise a change made in between by another
    // user of the register would be overwritten with the old bits.
    Masked m;
    int v = TpsReadReg(reg);
    if (v < 0)
        return -EIO;
    // Bits outside the mask survive: 0x5B with mask 0xF0 and bits 0xA0 becomes 0xAB. Stray bits
    // outside the mask are ignored.
    return TpsWriteReg(reg, static_cast<uint8_t>((v & ~mask) | (bits & mask)));
}

}  // namespace

// Returns the register's 0 to 255 or -EIO, so callers must keep the result in an int and test the
// sign before narrowing it.
int TpsReadReg(uint8_t reg) {
    uint8_t v = 0;
    int rc;
    {
        Atomic a;
        rc = omap1610_i2c_read(kTpsI2cAddress, reg, &v);
    }
    if (rc < 0) {
        printk("<3>%s:%d: TpsReadReg 0x%x failed %d\n", __func__, __LINE__, reg, rc);
        return -EIO;
    }
    return v;
}

// Succeeds only when the register reads back exactly as written, so a value with bits that the
// chip reports differently uses up its attempts and returns -EIO.
int TpsWriteReg(uint8_t reg, uint8_t value) {
    Atomic a;
    // Counts 2, 1, 0, so the logged number is the attempts still left. The mask is held across all
    // of them.
    for (int left = kWriteAttempts - 1; left >= 0; --left) {
        uint8_t back = 0;
        int rc = omap1610_i2c_write(kTpsI2cAddress, reg, value);
        // After a failed write there is no read, and the log then shows 0 as the value read.
        if (rc == 0)
            rc = omap1610_i2c_read(kTpsI2cAddress, reg, &back);
        if (rc == 0 && back == value)
            return 0;
        // A failure is logged whatever the debug flag says.
        printk("<6>%s:%d: TpsWriteReg 0x%x failed writen %x read %x retry %d\n", __func__, __LINE__, reg, value,
               back, left);
    }
    return -EIO;
}

void tps65010_set_int_mask(uint8_t reg, uint8_t mask, uint8_t value) {
    // A register other than the three mask registers gives -1 and the call changes nothing.
    int i = reg == TPS_MASK1 ? 0 : reg == TPS_MASK2 ? 1 : reg == TPS_MASK3 ? 2 : -1;
    if (i < 0)
        return;
    Masked m;
    // Only bits selected by mask are taken from value: 0x0F with mask 0x30 and value 0x10 becomes
    // 0x1F. The memory copy keeps the change even if the chip write fails, so the next unmask
    // applies it for the first two registers.
    tps65010_int_mask[i] = static_cast<uint8_t>((tps65010_int_mask[i] & ~mask) | (value & mask));
    TpsWriteReg(reg, tps65010_int_mask[i]);
}

// Masks everything on the chip but leaves the wanted masks in memory alone, for
// tps65010_unmask_interrupts to put back; a nonzero reset first returns them to the starting set.
void tps65010_mask_interrupts(int reset) {
    Masked m;
    if (reset)
        std::memcpy(tps65010_int_mask, kTpsMaskStart, sizeof tps65010_int_mask);
    TpsWriteReg(TPS_MASK1, 0xFF);
    TpsWriteReg(TPS_MASK2, 0xFF);
    TpsWriteReg(TPS_MASK3, 0xFF);
}

void tps65010_unmask_interrupts() {
    Masked m;
    TpsWriteReg(TPS_MASK1, tps65010_int_mask[0]);
    TpsWriteReg(TPS_MASK2, tps65010_int_mask[1]);
    // The four low level bits are inverted and moved up: levels 0x05 give mask 0xA0. A failed read
    // counts as all high and gives 0x00. The third byte in memory is only logged here, not
    // written.
    int gpio = TpsReadReg(TPS_DEFGPIO);
    // MASK3 follows the chip's GPIO levels as they read now.
    uint8_t mask3 = static_cast<uint8_t>(((~(gpio < 0 ? 0xFF : gpio)) & 0x0F) << 4);
    TpsWriteReg(TPS_MASK3, mask3);
    TPS_DBG("mask1 = 0x%x, mask2 = 0x%x, mask3 = 0x%x,0x%x", tps65010_int_mask[0], tps65010_int_mask[1], mask3,
            tps65010_int_mask[2]);
}

// Pulses the reset bit, set and then cleared, leaving the other CHGCONFIG bits as they were.
// Failures are only logged.
void tps65010_charger_reset() {
    updateReg(TPS_CHGCONFIG, kTpsChgReset, kTpsChgReset);
    updateReg(TPS_CHGCONFIG, kTpsChgReset, 0);
}

int TpsAcChgRate(int n) {
    TPS_DBG("AC charge current %d", n);
    // Just the two low bits count, so 5 selects the same rate as 1.
    return updateReg(TPS_CHGCONFIG, kTpsChgAcCurrentMask, static_cast<uint8_t>((n & 3) << kTpsChgAcCurrentShift));
}

int tpsRails_map() {
    g_gpio1 = static_cast<volatile uint8_t*>(ioremap(kOmapGpio1Base, kOmapGpioBankSize));
    g_gpio2 = static_cast<volatile uint8_t*>(ioremap(kOmapGpio2Base, kOmapGpioBankSize));
    g_gpio3 = static_cast<volatile uint8_t*>(ioremap(kOmapGpio3Base, kOmapGpioBankSize));
    g_mpuio = static_cast<volatile uint8_t*>(ioremap(kOmapMpuioBase, kOmapMpuioSize));
    // One missing mapping fails the whole call, because the rail functions do not check their bank
    // pointer.
    return g_gpio1 && g_gpio2 && g_gpio3 && g_mpuio ? 0 : -ENOMEM;
}

int TpsDspPwrCtrl(int on) {
    Masked m;
    int v = TpsReadReg(TPS_DEFGPIO);
    if (v < 0)
        return -EIO;
    // GPIO1 an output; driven low the supply is on.
    uint8_t nv = static_cast<uint8_t>(v | kTpsGpio1Out);
    // Direction and level go out in the same register write, so the pin never becomes an output
    // still carrying the opposite level.
    nv = static_cast<uint8_t>(on ? nv & ~kTpsGpio1Level : nv | kTpsGpio1Level);
    if (on)
        TPS_DBG("turn on DSP power");
    else
        TPS_DBG("turn off DSP power");
    return TpsWriteReg(TPS_DEFGPIO, nv);
}

// For onTime and period, -1 keeps the time the chip holds now; led 0 is the first LED and any
// other value the second.
int TpsLedCtrl(int led, int mode, int onTime, int period) {
    uint8_t regOn = led == 0 ? TPS_LED1_ON : TPS_LED2_ON;
    uint8_t regPer = static_cast<uint8_t>(regOn + 1);
    Masked m;
    int curOn = 0, curPer = 0;
    // The registers are read only for a time that is to be kept. Either read failing returns
    // before anything has been written.
    if ((onTime == -1 && (curOn = TpsReadReg(regOn)) < 0) || (period == -1 && (curPer = TpsReadReg(regPer)) < 0))
        return -EIO;
    // Bit 7 is stripped even from a kept value, because mode decides it afresh: mode 3 with times
    // 0x10 and 0x20 writes 0x90 and 0xA0.
    auto on = static_cast<uint8_t>((onTime == -1 ? curOn : onTime) & 0x7F);
    auto per = static_cast<uint8_t>((period == -1 ? curPer : period) & 0x7F);
    if (mode & 2)
        on |= 0x80;
    if (mode & 1)
        per |= 0x80;
    TPS_DBG("reg1=%x,val1=%x", regOn, on);
    int rc1 = TpsWriteReg(regOn, on);
    TPS_DBG("reg2=%x,val2=%x", regPer, per);
    // Attempted even when the first write failed; the result is -EIO if either did.
    int rc2 = TpsWriteReg(regPer, per);
    return rc1 || rc2 ? -EIO : 0;
}

int TpsScaleVcoreVol(int v) {
    // The vibrator thread toggles bit 1 of this same register, so the read and the write must not
    // be separated.
    Masked m;
    // A repeated selection returns without touching the bus.
    if (v == LastVcore)
        return 0;
    int cur = TpsReadReg(TPS_VDCDC2);
    if (cur < 0)
        return -EIO;
    uint8_t nv;
    if (v == 1) {
        // Clears bits 2 to 6 and keeps bit 1, so a running vibration is not disturbed: 0x62
        // becomes 0x12.
        nv = static_cast<uint8_t>((cur & 0x83) | 0x10);
        TPS_DBG("set VCORE to 1V1 %x", nv);
    } else if (v == 2) {
        nv = static_cast<uint8_t>((cur & 0x83) | 0x30);
        TPS_DBG("set VCORE to 1V2 %x", nv);
    } else {
        // Any selection other than 1 or 2 lands here. Unlike the other two it also keeps bits 2
        // and 3: 0x62 becomes 0x42.
        nv = static_cast<uint8_t>((cur & 0x8F) | 0x40);
        TPS_DBG("set VCORE to 1V3 %x ", nv);
    }
    int rc = TpsWriteReg(TPS_VDCDC2, nv);
    // A failed write leaves the selection open, so the same value is tried again.
    if (rc == 0)
        LastVcore = v;
    return rc;
}

int TpsAicPwrCtrl(int on) {
    if (on < 0 || on > 1)
        return -EINVAL;
    Masked m;
    int rc = setPin(g_gpio3, kAicPin, on);
    if (on) {
        TPS_DBG("turn on AIC");
        return rc;
    }
    // Switching off also drops two pins on other banks; the returned result covers the rail pin
    // alone.
    setPin(g_gpio1, kAicGpio1Pin, false);
    setPin(g_gpio2, kAicGpio2Pin, false);
    TPS_DBG("turn off AIC, USB is: %d", (readw(dataOut(g_gpio3)) & kUsbPin) ? 1 : 0);
    return rc;
}

int TpsChgEnable(int on) {
    if (on)
        TPS_DBG("charging enable");
    else
        TPS_DBG("charging disable");
    return updateReg(TPS_CHGCONFIG, kTpsChgEnable, on ? kTpsChgEnable : 0);
}

int TpsUsbChgCur(int on) {
    TPS_DBG("USB charge current %s", on ? "500mA" : "100mA");
    return updateReg(TPS_CHGCONFIG, kTpsChgUsb500mA, on ? kTpsChgUsb500mA : 0);
}

// Drives GPIO2 as an output at the given level. When it is already so, no write is made and 0 is
// returned.
int TpsTaperCurr(int on) {
    Masked m;
    int v = TpsReadReg(TPS_DEFGPIO);
    if (v < 0)
        return -EIO;
    auto nv = static_cast<uint8_t>((v | kTpsGpio2Out) & ~kTpsGpio2Level);
    if (on)
        nv |= kTpsGpio2Level;
    // Levels of input pins read as the pins' own: compare the latch's bits only.
    if ((v & (kTpsGpio2Out | kTpsGpio2Level)) == (nv & (kTpsGpio2Out | kTpsGpio2Level)))
        return 0;
    TPS_DBG("taper current %d", on);
    return TpsWriteReg(TPS_DEFGPIO, nv);
}

int TpsUsbPwrCtrl(int on) {
    if (on < 0 || on > 1)
        return -EINVAL;
    Masked m;
    if (on)
        TPS_DBG("turn on USB");
    else
        TPS_DBG("turn off USB");
    return setPin(g_gpio3, kUsbPin, on);
}

int TpsMaskVmainVcore(int on) {
    if (on)
        TPS_DBG("mask vmain vcore");
    else
        TPS_DBG("unmask vmain vcore");
    // Goes through the mask kept in memory, so the choice outlasts a later mask and unmask of
    // everything. The outcome of the chip write is not passed on.
    tps65010_set_int_mask(TPS_MASK2, kTpsMask2VmainVcore, on ? kTpsMask2VmainVcore : 0);
    return 0;
}

namespace {

// A 0/1 rail on one pin: -EINVAL above 1, -EIO when it does not read back.
int railSwitch(volatile uint8_t* bank, uint16_t pin, int on) {
    // Negative values are refused as well, before any pin is touched.
    if (on < 0 || on > 1)
        return -EINVAL;
    Masked m;
    return setPin(bank, pin, on);
}

}  // namespace

int TpsBusPwrCtrl(int on) { return railSwitch(g_mpuio, kBusPin, on); }
int TpsSdramPwrCtrl(int on) { return railSwitch(g_gpio3, kSdramPin, on); }
int TpsWlanPwrCtrl(int on) { return railSwitch(g_gpio3, kWlanPin, on); }

int TpsEnableLp(int on) {
    TPS_DBG("enter LP mode");
    return updateReg(TPS_VDCDC1, kTpsLowPower, on ? kTpsLowPower : 0);
}

// Uses the low half of VREGS1: bit 3 is the switch, bits 0 to 2 the level. TpsKpBlCtrl owns the
// high half, so the masks must stay disjoint.
int TpsLcmPwrCtrl(int on, int level) {
    uint8_t mask = 0x08, bits = on ? 0x08 : 0;
    if (level != -1) {
        mask |= 0x07;
        // Level -1 leaves the present level alone; others wrap to three bits, so 9 acts as 1.
        bits = static_cast<uint8_t>(bits | (level & 0x07));
    }
    TPS_DBG("LCM power %d level %d", on, level);
    return updateReg(TPS_VREGS1, mask, bits);
}

int TpsKpBlCtrl(int on, int level) {
    uint8_t mask = 0x80, bits = on ? 0x80 : 0;
    if (level != -1) {
        mask |= 0x70;
        bits = static_cast<uint8_t>(bits | (level & 0x07) << 4);
    }
    TPS_DBG("keypad backlight %d level %d", on, level);
    return updateReg(TPS_VREGS1, mask, bits);
}

int tps65010_driver_ldo1_control(int on) { return TpsLcmPwrCtrl(on, 0); }

// Three steps, each a separate masked update: taper level, USB current, AC current. A failure
// stops there and leaves the earlier steps in effect.
int TpsChgMode(int full) {
    uint32_t st;
    {
        Masked m;
        st = tps65010_mcb.status;
    }
    // The taper pin follows whether the last recorded status shows AC power.
    if (TpsTaperCurr((st & kTpsAcPower) ? 1 : 0) < 0)
        return -EIO;
    if (full) {
        TPS_DBG("Full charge mode: Set maxmun AC charge current to 1A and USB to 500mA");
        if (TpsUsbChgCur(1) < 0)
            return -EIO;
        return TpsAcChgRate(3);
    }
    TPS_DBG("Half charge mode: Set maxmun AC charge current to 500mA and USB to 100mA");
    if (TpsUsbChgCur(0) < 0)
        return -EIO;
    return TpsAcChgRate(1);
}

int TpsSetInputSource(int battery) {
    Masked m;
    int v = TpsReadReg(TPS_DEFGPIO);
    if (v < 0)
        return -EIO;
    auto nv = static_cast<uint8_t>((v | kTpsGpio3Out) & ~kTpsGpio3Level);
    if (battery) {
        nv |= kTpsGpio3Level;
        TPS_DBG("Set input source to battery");
    } else {
        TPS_DBG("Set input source to AC/USB");
    }
    return TpsWriteReg(TPS_DEFGPIO, nv);
}

int TpsContinuousMode(int mode) {
    Masked m;
    // Both sides are reduced to true or false, so any nonzero mode matches a pin that is already
    // set and no write follows.
    bool cur = (readw(dataOut(g_gpio1)) & kWlanModePin) != 0;
    if (cur == (mode != 0)) {
        TPS_DBG("same wlan power mode, no change[%d]", mode);
        return 0;
    }
    if (mode)
        TPS_DBG("switch wlan power to continuous mode");
    else
        TPS_DBG("switch wlan power to burst mode");
    return setPin(g_gpio1, kWlanModePin, mode != 0);
}

int TpsWlanCtrlLine(int on) {
    Masked m;
    return setPin(g_gpio2, kWlanLinePin, on != 0);
}

void tpsRails_gpioStatus() {
    static const struct {
        const char* name;
        unsigned off;
    } kRegs[] = {
        {"GPIO_IRQENABLE1_REG", 0x1C}, {"GPIO_IRQENABLE2_REG", 0x24}, {"GPIO_DATAIN_REG", 0x2C},
        {"GPIO_DIRECTION_REG", 0x34},  {"GPIO_EDGE_CTRL1_REG", 0x38}, {"GPIO_EDGE_CTRL2_REG", 0x3C},
    };
    for (const auto& r : kRegs)
        printk("<6>%s = %x\n", r.name, static_cast<unsigned>(readw(g_gpio1 + r.off)));
}

int TpsPwrOff() {
    printk("<6>power off\n");
    // The boot loader reads the cookie at the next start: power off, not a restart.
    auto* cookie = static_cast<volatile uint8_t*>(ioremap(kBootCookieMagic, 8));
    // The 8 mapped bytes start at the magic word and have to reach the action word too. A failed
    // mapping is logged and the shutdown goes on without the cookie.
    if (cookie) {
        writel(kBootCookieMagicValue, cookie);
        writel(2, cookie + (kBootCookieBlAction - kBootCookieMagic));
        iounmap(const_cast<uint8_t*>(cookie));
    } else {
        printk("<3>%s:%d: cookie SRAM not mapped\n", __func__, __LINE__);
    }
    // Only signals init, so the call returns 0 while the system is still running.
    kill_proc(1, SIGINT, 1);
    return 0;
}
