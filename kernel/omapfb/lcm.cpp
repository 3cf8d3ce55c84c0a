// The LCD module behind the controller: its serial link, supply (the power
// chip's LDO1), backlight, power sequences and the framebuffer's private
// ioctls. Waits sleep the calling process.
#include "omapfb_int.h"
#include "tps65010.h"

// Drives the LCD module for the framebuffer. Private ioctls enter at TX05D33_ioctl, which takes
// ioctl_busy and passes the command to dispatch. Display on and off take a second mark,
// pwr_seq_processing, and play step tables through the register writer that suits the panel type.
// The marks change under the interrupt mask but are held across sleeping waits, so a second caller
// gets -EBUSY instead of queueing. lcm_init_state must run before the waits are used, as it makes
// their queue.
int pwr_seq_init = 1;
int pwr_seq_processing = 0;
int ioctl_busy = 0;
int pwl_level_flag = 0;

namespace {

constexpr uint16_t kGpio1DataOut = 0x30, kGpioDir = 0x34;
constexpr unsigned long kGpio1 = 0xFFFBE400ul, kGpio3 = 0xFFFBB400ul;
constexpr int kAttempts = 3;
constexpr int kSpiLoops = 10000;

// One register write or a wait of n ticks.
struct LcmStep {
    int16_t reg;
    uint16_t value;
};
// Register -1 is what run() takes as the sign of a wait; the value then holds the ticks.
constexpr LcmStep W(int ticks) { return {-1, static_cast<uint16_t>(ticks)}; }

#include "lcm_seqs.inc"

// Nobody wakes it: the power sequences' waits (made at load).
wait_queue_head_t g_never;

// Sleeps n ticks; a signal does not cut a power sequence short.
void lcmWait(long n) {
    // The end is fixed once, so a sleep that returns early is followed by one for the remaining
    // ticks. The signed difference keeps the comparison right when jiffies wraps round.
    const unsigned long end = jiffies + static_cast<unsigned long>(n);
    while (static_cast<long>(end - jiffies) > 0)
        kapi_sleep_on(&g_never, static_cast<long>(end - jiffies), false);
}

// The select line is active low: on clears the bit, off sets it. The other pins of the bank keep
// their values through the read and write back.
void chipSelect(bool on) {
    uint16_t v = fbRead16(kGpio3 + kGpio1DataOut);
    fbWrite16(kGpio3 + kGpio1DataOut, static_cast<uint16_t>(on ? v & ~kLcmChipSelect : v | kLcmChipSelect));
}

// The three bytes go out within one select period, so the start byte and its data stay one frame.
void frame3(uint8_t start, uint8_t hi, uint8_t lo) {
    const uint8_t f[3] = {start, hi, lo};
    chipSelect(true);
    tispi_write(f);
    chipSelect(false);
}

// The Jemi protocol.
void lcd_op(uint8_t reg, uint16_t value) {
    // The register number goes first, then the value with its high byte leading: 0x1234 is sent as
    // 0x72, 0x12, 0x34.
    frame3(0x70, 0x00, reg);
    frame3(0x72, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value));
}

// The EDT and Wintek protocol.
void lcm_op(uint8_t reg, uint16_t value) {
    // Same two frames as lcd_op, with start bytes 0x74 and 0x76.
    frame3(0x74, 0x00, reg);
    frame3(0x76, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value));
}

void spiFrame(uint8_t b0, uint8_t b1) {
    chipSelect(true);
    fbWrite16(kSpiSet1, 0xCB);
    fbWrite16(kSpiSet2, 0x8000);
    // The first byte takes the high half: 0x70 and register 0x05 make 0x7005.
    fbWrite16(kSpiTx, static_cast<uint16_t>(b0 << 8 | b1));
    fbWrite16(kSpiCtrl, 0x3E);
    int n = 0;
    // The poll is bounded. If the done bit is seen in time n stays below kSpiLoops, so the test
    // after the loop tells a timeout from a finished frame.
    while (!(fbRead16(kSpiStatus) & kSpiStatusDone) && ++n < kSpiLoops) {
    }
    if (n >= kSpiLoops)
        printk("<3>omapfb: the SPI block did not send\n");
    fbWrite16(kSpiStatus, kSpiStatusDone);
    chipSelect(false);
}

// The Wistron protocol: two 2-byte frames a register.
void wistron_op(uint8_t reg, uint16_t value) {
    spiFrame(0x70, reg);
    // Only the low byte of the value is sent: 0x0123 goes out as 0x23.
    spiFrame(0x72, static_cast<uint8_t>(value));
}

using LcmWrite = void (*)(uint8_t, uint16_t);

// Plays a table in order, sleeping on wait steps and passing the rest to the given writer. The
// array's own type gives the length, so a table needs no end mark. The optional pause follows
// register writes only, not wait steps.
template <size_t N>
void run(const LcmStep (&seq)[N], LcmWrite write, long waitAfterWrite = 0) {
    for (const LcmStep& s : seq) {
        if (s.reg < 0) {
            lcmWait(s.value);
            continue;
        }
        write(static_cast<uint8_t>(s.reg), s.value);
        if (waitAfterWrite)
            lcmWait(waitAfterWrite);
    }
}

void powerUpSequence() {
    switch (pendrel_lcm_type) {
    case LCM_WINTEK:
        run(kWintek, lcm_op, 2);
        // The first half of an lcm_op alone: register number 0x22 is sent and no value follows.
        frame3(0x74, 0x00, 0x22);
        break;
    case LCM_EDT:
        run(kEDT, lcm_op);
        break;
    case LCM_WISTRON:
        printk("<6>Using Wistron Power Up Sequences\r\n");
        run(kWistron, wistron_op);
        break;
    default:
        run(kJemi, lcd_op);
    }
}

void standbySequence() {
    if (pendrel_lcm_type == LCM_WISTRON)
        run(kStandbyWistron, wistron_op);
    else
        run(kStandbyJemi, lcd_op);
}

int TX05D33_LCM_BL(int on) {
    fbWrite16(kBlSwitch, on ? kBlOnValue : kBlOffValue);
    fbWrite16(kBlSwitch2, 0);
    const char* what = on ? "on" : "off";
    // Success is judged by reading the switch back, which is what lets tries() repeat the call.
    if (fbRead16(kBlSwitch) == (on ? kBlOnValue : kBlOffValue)) {
        LCM_DBG("<LCM> %s : Turn %s LCM backlight Success!!\n", __func__, what);
        return 0;
    }
    LCM_DBG("<LCM> %s : Turn %s LCM backlight Error!!\n", __func__, what);
    return -EIO;
}

int TX05D33_PWL_Level(int level) {
    static const struct {
        int low;
        uint16_t value;
    } kSteps[] = {{223, 0xFFFE}, {187, 0xFFFC}, {151, 0xFFF9}, {115, 0xFFF6},
                  {79, 0xFFF3},  {30, 0xFFEF},  {0, 0xFFEC}};
    uint16_t v = 0xFFEC;
    // The steps run from high to low and the first bound reached wins: level 200 misses 223,
    // reaches 187 and gives 0xFFFC, while level 29 gives 0xFFEC.
    for (const auto& s : kSteps)
        if (level >= s.low) {
            v = s.value;
            break;
        }
    // Stored before the write is checked, so it holds the level asked for even when -EIO is
    // returned.
    pwl_level_flag = level;
    fbWrite16(kBlLevel, v);
    fbWrite16(kBlLevel2, 0xFFFF);
    if (fbRead16(kBlLevel) == v) {
        LCM_DBG("<LCM> %s : Set LCM Backlight Level %d Success!!\n", __func__, level);
        return 0;
    }
    LCM_DBG("<LCM> %s : Set LCM Backlight Level %d Error!!\n", __func__, level);
    return -EIO;
}

int TX05D33_LCM_FREQ(int level) {
    static const uint32_t kDividers[] = {255, 14, 8, 7, 6, 5, 4, 3, 2};
    // The level must be 1 to 9, which dispatch ensures; there is no check here. Level 2 picks 14,
    // so 0x02F0000E is written.
    const uint32_t div = kDividers[level - 1];
    const uint32_t v = 0x02F00000u | div;
    fbWrite32(kLcdTiming2, v);
    printk("LCM : Freq level %d -> PCD=%u\n", level, div);
    return fbRead32(kLcdTiming2) == v ? 0 : -EIO;
}

int TX05D33_LCM_GAMMA(int level) {
    // Levels count from 1 but the registers from 0: level 3 writes 0x0200 to register 0x33 and 2
    // to register 0x37.
    lcd_op(0x33, static_cast<uint16_t>((level - 1) << 8));
    lcd_op(0x37, static_cast<uint16_t>(level - 1));
    return 0;
}

// Up to three attempts, two ticks apart.
template <class F>
bool tries(F f) {
    for (int i = 0; i < kAttempts; ++i) {
        // The wait comes only between attempts, so three failures cost four ticks of waiting, not
        // six.
        if (i)
            lcmWait(2);
        if (f() == 0)
            return true;
    }
    return false;
}

// Takes a mark under the mask; false when it was taken.
bool takeMark(int* mark) {
    // Test and set share one mask guard; apart, two callers could both find the mark free.
    kapi_mask_guard m;
    if (*mark)
        return false;
    *mark = 1;
    return true;
}

void dropMark(int* mark) {
    kapi_mask_guard m;
    *mark = 0;
}

int isOn() {
    kapi_mask_guard m;
    return pwr_seq_init;
}

void setOn(int on) {
    kapi_mask_guard m;
    pwr_seq_init = on;
}

int lcd_display_off() {
    if (!takeMark(&pwr_seq_processing)) {
        LCM_DBG("<LCM> %s : Fail : LCM power sequence is processing!!\n", __func__);
        return -EBUSY;
    }
    int rc = 0;
    // A module that is already off is only logged, and the call still returns 0.
    if (!isOn()) {
        LCM_DBG("<LCM> %s : Fail : LCM is in display_off mode!!\n", __func__);
    } else if (!tries([] { return TX05D33_LCM_BL(0); })) {
        LCM_DBG("<LCM> %s : Fail : Turn off LCM backlight timeout!!\n", __func__);
        rc = -EIO;
    } else {
        // Reached only with the backlight off. The module gets its standby steps while the
        // controller, clock and supply still run, and the supply goes last.
        standbySequence();
        omapfb_lcdc_off();
        ck_disable(kClkLcd);
        if (tries([] { return tps65010_driver_ldo1_control(0); })) {
            // The module counts as off only once LDO1 has been switched off.
            setOn(0);
            LCM_DBG("<LCM> %s : Display Off LCM Success!!\n", __func__);
        } else {
            LCM_DBG("<LCM> %s : Fail : Turn off ldo1 control timeout!!\n", __func__);
            rc = -EIO;
        }
    }
    // Every path after takeMark must come through here; an early return would leave later display
    // calls at -EBUSY.
    dropMark(&pwr_seq_processing);
    return rc;
}

void pinSetup() {
    // Clears bits 3 and 4 and sets bit 5; the remaining bits stay as they were.
    fbWrite16(kPinMux1C, static_cast<uint16_t>((fbRead16(kPinMux1C) & 0xFFE7) | 0x20));
    fbWrite16(kPinMux0C, 0xEAEF);
    fbWrite16(kPinPull110, static_cast<uint16_t>(fbRead16(kPinPull110) & 0xFFF3));
    fbWrite16(kPwlSetup28, 0xFFEB);
    fbWrite16(kPwlSetup2A, 0xFFFF);
    fbWrite16(kPwlSetup2C, 0xFFEB);
    fbWrite16(kPwlSetup2E, 0xFFFF);
}

void clearBits(unsigned long addr, uint16_t bits) { fbWrite16(addr, static_cast<uint16_t>(fbRead16(addr) & ~bits)); }

void resetLine(bool high) {
    uint16_t v = fbRead16(kGpio1 + kGpio1DataOut);
    fbWrite16(kGpio1 + kGpio1DataOut, static_cast<uint16_t>(high ? v | kLcmReset : v & ~kLcmReset));
}

int lcd_display_on() {
    pinSetup();
    if (!takeMark(&pwr_seq_processing)) {
        LCM_DBG("<LCM> %s : Fail : LCM power sequence is processing!!\n", __func__);
        return -EBUSY;
    }
    int rc = 0;
    if (isOn()) {
        LCM_DBG("<LCM> %s : Fail : LCM is in display_on mode!!\n", __func__);
    } else if (!tries([] { return tps65010_driver_ldo1_control(1); })) {
        LCM_DBG("<LCM> %s : Fail : Turn on ldo1 control timeout!!\n", __func__);
        rc = -EIO;
    } else {
        clearBits(kGpio1 + kGpioDir, 0xE000);
        // The rate, half that of the source clock, is set before the clock is enabled.
        ck_set_rate(kClkLcd, ck_get_rate(kClkLcdSource) / 2);
        ck_enable(kClkLcd);
        clearBits(kGpio1 + kGpioDir, kLcmReset);
        clearBits(kGpio3 + kGpioDir, kLcmChipSelect);
        // The reset pulse: high for 2 ticks, low for 4, then high for 4 more before the first
        // register is written.
        resetLine(true);
        lcmWait(2);
        resetLine(false);
        lcmWait(4);
        resetLine(true);
        lcmWait(4);
        powerUpSequence();
        // The controller starts once the module is programmed, and has six ticks to run before the
        // backlight comes on.
        omapfb_lcdc_on();
        lcmWait(6);
        if (tries([] { return TX05D33_LCM_BL(1); })) {
            setOn(1);
            LCM_DBG("<LCM> %s : Display On LCM Success!!\n", __func__);
        } else {
            LCM_DBG("<LCM> %s : Fail : Turn on LCM backlight timeout!!\n", __func__);
            tps65010_driver_ldo1_control(0);
            standbySequence();
            omapfb_lcdc_off();
            ck_disable(kClkLcd);
            // The on flag is still 0 here, so a later display on runs the sequence from the supply
            // onwards.
            rc = -EIO;
        }
    }
    dropMark(&pwr_seq_processing);
    return rc;
}

// Unlike display off, this leaves LDO1, the controller and the LCD clock alone and works on the
// backlight and the module's registers.
void standbyEnter() {
    TX05D33_LCM_BL(0);
    run(kSleepIn, lcd_op);
    setOn(0);
    run(kSleepInTail, lcd_op);
}

void standbyExit() {
    run(kSleepOut, lcd_op);
    run(kJemi, lcd_op);
    TX05D33_LCM_BL(1);
}

int dispatch(unsigned int cmd, unsigned long arg) {
    switch (cmd) {
    case OMAPFB_BACKLIGHT_OFF:
        LCM_DBG("<LCM> ioctl : Turn off LCM backlight!!\n");
        return TX05D33_LCM_BL(0);
    case OMAPFB_BACKLIGHT_ON:
        LCM_DBG("<LCM> ioctl : Turn on LCM backlight!!\n");
        return TX05D33_LCM_BL(1);
    case OMAPFB_STANDBY_ENTER:
        LCM_DBG("<LCM> ioctl : LCM Enter Standby Mode!!\n");
        standbyEnter();
        return OMAPFB_STANDBY_RESULT;
    case OMAPFB_STANDBY_EXIT:
        LCM_DBG("<LCM> ioctl : LCM Exit Standby Mode!!\n");
        standbyExit();
        return OMAPFB_STANDBY_RESULT;
    case OMAPFB_BACKLIGHT_LEVEL: {
        LCM_DBG("<LCM> ioctl : LCM Backlight Level Control!!\n");
        uint8_t level = 0;
        // One byte is taken from the caller, so the level passed on lies between 0 and 255.
        if (copy_from_user(&level, reinterpret_cast<const void*>(arg), 1))
            return -EFAULT;
        return TX05D33_PWL_Level(level);
    }
    case OMAPFB_DISPLAY_OFF:
        LCM_DBG("<LCM> ioctl : LCM Display Off!!\n");
        return lcd_display_off();
    case OMAPFB_DISPLAY_ON:
        LCM_DBG("<LCM> ioctl : LCM Display On!!\n");
        return lcd_display_on();
    default:
        // The range test also keeps the divider lookup in bounds: the first command gives level 1
        // and the last level 9.
        if (cmd >= OMAPFB_FREQ_1 && cmd <= OMAPFB_FREQ_9) {
            LCM_DBG("<LCM> ioctl : LCM Frequency Control %u!!\n", cmd - OMAPFB_FREQ_1 + 1);
            return TX05D33_LCM_FREQ(static_cast<int>(cmd - OMAPFB_FREQ_1 + 1));
        }
        if (cmd >= OMAPFB_GAMMA_1 && cmd <= OMAPFB_GAMMA_8) {
            LCM_DBG("<LCM> ioctl : LCM GAMMA Control %u!!\n", cmd - OMAPFB_GAMMA_1 + 1);
            return TX05D33_LCM_GAMMA(static_cast<int>(cmd - OMAPFB_GAMMA_1 + 1));
        }
        return -EINVAL;
    }
}

}  // namespace

void lcm_init_state() {
    // The queue is made only when it does not exist yet; the state below is reset on every call.
    if (!g_never.q)
        init_waitqueue_head(&g_never);
    kapi_mask_guard m;
    // The module is taken to be on at load, so a display on that comes first does nothing and
    // returns 0.
    pwr_seq_init = 1;
    pwr_seq_processing = 0;
    ioctl_busy = 0;
    pwl_level_flag = 0;
}

int TX05D33_ioctl(inode*, file*, unsigned int cmd, unsigned long arg, int, fb_info*) {
    // The mark covers the whole command, sleeps included, so private ioctls do not overlap.
    if (!takeMark(&ioctl_busy))
        return -EBUSY;
    int rc = dispatch(cmd, arg);
    dropMark(&ioctl_busy);
    return rc;
}
