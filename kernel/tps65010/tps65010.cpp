// tps65010: the TPS65013 power chip's driver. The device "/dev/TPS" (major
// 253, ioctl only), the node "/proc/tps65010", the vibrator thread, and the
// chip's interrupt 167.
#include <array>

#include "gpio3.h"
#include "keypad.h"
#include "tps65010_int.h"

// Serves the device's ioctls through a table of handlers, and loads and unloads the driver.
// tps_ioctl admits one call at a time through the busy bit of tps65010_mcb, then runs the handler,
// which does its own copying from and to user space. Status that the monitor thread writes is read
// under the interrupt mask. Loading resets the control block, maps the rails, sets up the chip and
// starts the threads before it registers the device, the node and the interrupt, because the
// interrupt handler wakes the monitor's queue.
TpsMcb tps65010_mcb;
int d1 = 20;
int d2 = 20;
int d3 = 20;
MODULE_PARM_INT(d1)
MODULE_PARM_INT(d2)
MODULE_PARM_INT(d3)

namespace {

// copy_from_user returns the number of bytes it could not copy, so a nonzero result becomes
// -EFAULT.
int getInt(unsigned long arg, int* v) {
    return copy_from_user(v, reinterpret_cast<const void*>(arg), sizeof *v) ? -EFAULT : 0;
}

// One int argument: its low byte is the value.
template <int (*Op)(int)>
int byteArg(unsigned long arg) {
    int v = 0;
    int rc = getInt(arg, &v);
    // A failed copy returns before Op runs. The mask drops the upper bits, so an argument of -1
    // reaches Op as 255 and Op never sees a negative value.
    return rc ? rc : Op(v & 0xFF);
}

int ioVib(unsigned long arg) {
    TpsVibCmd c{};
    if (copy_from_user(&c, reinterpret_cast<const void*>(arg), sizeof c))
        return -EFAULT;
    return TpsVibCtrl(static_cast<int>(c.on & 0xFF), static_cast<int>(c.onMs), static_cast<int>(c.offMs));
}

int ioLed(unsigned long arg) {
    TpsLedCmd c{};
    if (copy_from_user(&c, reinterpret_cast<const void*>(arg), sizeof c))
        return -EFAULT;
    // The on time is a 16-bit value: 0xFFFF keeps the register as -1 does.
    int on = static_cast<int16_t>(c.onTime & 0xFFFF);
    return TpsLedCtrl(static_cast<int>(c.led & 0xFF), static_cast<int>(c.mode & 0xFF), on, static_cast<int>(c.period));
}

int putInt(unsigned long arg, int v) {
    return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof v) ? -EFAULT : 0;
}

// Only the low byte decides, so 0x100 counts as a cancel. A start is merely filed for the monitor
// thread, which grants or refuses it later; a result of 0 does not mean that big sleep is on.
int ioBigSleep(unsigned long arg) {
    int v = 0;
    if (getInt(arg, &v))
        return -EFAULT;
    if (v & 0xFF)
        printk("<6>Big sleep start req received\n");
    else
        printk("<6>Big sleep cancel req received\n");
    wmSleepReqByApp((v & 0xFF) ? 1 : 0);
    return 0;
}

int ioBigSleepState(unsigned long arg) { return putInt(arg, TpsGetBigSleepEnable()); }

int ioInputStatus(unsigned long arg) {
    uint32_t st;
    uint16_t line;
    {
        // The status word and the line value are taken in one masked section so that they belong
        // to the same moment.
        kapi_mask_guard m;
        st = tps65010_mcb.status;
        line = gpio3_preval;
    }
    auto c = static_cast<uint8_t>(st), g = static_cast<uint8_t>(st >> 16);
    // USB power alone, with the line nonzero and the GPIO4 level low, sets 1 and 8 and yields 9.
    int bits = 0;
    if (c & (kTpsAcPower | kTpsUsbPower))
        bits |= 1;
    if (line == 0)
        bits |= 2;
    if (g & kTpsGpio4Level)
        bits |= 4;
    if (c & kTpsUsbPower)
        bits |= 8;
    return putInt(arg, bits);
}

int ioChargerState(unsigned long arg) {
    int mode;
    {
        kapi_mask_guard m;
        mode = tps65010_mcb.chgMode;
    }
    // Mode 0 means that no charger state has been found yet and is handed out as -1.
    return putInt(arg, mode ? mode : -1);
}

int ioReadReg(unsigned long arg) {
    int r = 0;
    if (getInt(arg, &r))
        return -EFAULT;
    // A bus failure travels as the value: the caller finds -EIO in its int while the ioctl itself
    // returns 0.
    int v = TpsReadReg(static_cast<uint8_t>(r & 0xFF));
    return putInt(arg, v);
}

int ioWriteReg(unsigned long arg) {
    TpsRegWrite w{};
    if (copy_from_user(&w, reinterpret_cast<const void*>(arg), sizeof w))
        return -EFAULT;
    TpsWriteReg(static_cast<uint8_t>(w.reg & 0xFF), static_cast<uint8_t>(w.value & 0xFF));
    return 0;
}

int ioPowerOff(unsigned long) { return TpsPwrOff(); }

// byteArg takes an operation with a single int, so this wrapper fixes the second argument and
// turns a nonzero byte into 1.
int lcdSupply(int on) { return TpsLcmPwrCtrl(on ? 1 : 0, 0); }
int keypadBacklight(int on) { return TpsKpBlCtrl(on ? 1 : 0, 2); }
int maskVmainVcore(int on) { return TpsMaskVmainVcore(on ? 1 : 0); }

using TpsIoctlFn = int (*)(unsigned long arg);
// The table ends at this code. A higher code needs a larger size here, since operator[] on
// std::array does not check its index.
constexpr size_t kIoctlCodes = TPS_IOCTL_WLAN_SUPPLY_MODE + 1;
const std::array<TpsIoctlFn, kIoctlCodes> kIoctls = [] {
    std::array<TpsIoctlFn, kIoctlCodes> t{};
    t[TPS_IOCTL_BIG_SLEEP] = ioBigSleep;
    t[TPS_IOCTL_BIG_SLEEP_STATE] = ioBigSleepState;
    t[TPS_IOCTL_INPUT_STATUS] = ioInputStatus;
    t[TPS_IOCTL_CHARGER_STATE] = ioChargerState;
    t[TPS_IOCTL_READ_REG] = ioReadReg;
    t[TPS_IOCTL_WRITE_REG] = ioWriteReg;
    t[TPS_IOCTL_LCD_SUPPLY] = byteArg<lcdSupply>;
    t[TPS_IOCTL_KEYPAD_BACKLIGHT] = byteArg<keypadBacklight>;
    t[TPS_IOCTL_BUS] = byteArg<TpsBusPwrCtrl>;
    t[TPS_IOCTL_SDRAM] = byteArg<TpsSdramPwrCtrl>;
    t[TPS_IOCTL_WLAN_RAIL] = byteArg<TpsWlanPwrCtrl>;
    t[TPS_IOCTL_AC_CURRENT] = byteArg<TpsAcChgRate>;
    t[TPS_IOCTL_CHARGE_ENABLE] = byteArg<TpsChgEnable>;
    t[TPS_IOCTL_LOW_POWER] = byteArg<TpsEnableLp>;
    t[TPS_IOCTL_MASK_VMAIN_VCORE] = byteArg<maskVmainVcore>;
    t[TPS_IOCTL_CHARGE_MODE] = byteArg<TpsChgMode>;
    t[TPS_IOCTL_INPUT_SOURCE] = byteArg<TpsSetInputSource>;
    t[TPS_IOCTL_WLAN_SUPPLY_MODE] = byteArg<TpsContinuousMode>;
    t[TPS_IOCTL_POWER_OFF] = ioPowerOff;
    t[TPS_IOCTL_VIB] = ioVib;
    t[TPS_IOCTL_LED] = ioLed;
    t[TPS_IOCTL_DSP_SUPPLY] = byteArg<TpsDspPwrCtrl>;
    t[TPS_IOCTL_DSP_SUPPLY2] = byteArg<TpsDspPwrCtrl>;
    t[TPS_IOCTL_AIC] = byteArg<TpsAicPwrCtrl>;
    t[TPS_IOCTL_VCORE] = byteArg<TpsScaleVcoreVol>;
    return t;
}();

int tps_ioctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    // The bit is tested and set in one atomic step, and a second caller gets -EBUSY at once
    // instead of waiting. Handler failures also come back through here, so the bit is cleared
    // after them too.
    if (test_and_set_bit(0, &tps65010_mcb.busy))
        return -EBUSY;
    // The range test must come before the index. A null entry is a code without a handler and gets
    // the same error as a code past the end.
    int rc = cmd < kIoctls.size() && kIoctls[cmd] ? kIoctls[cmd](arg) : -ENOIOCTLCMD;
    clear_bit(0, &tps65010_mcb.busy);
    return rc;
}

const file_operations kFops = [] {
    file_operations f{};
    f.ioctl = tps_ioctl;
    return f;
}();

void chipSetUp() {
    TpsAcChgRate(3);
    int v = TpsReadReg(TPS_CHGCONFIG);
    // A negative result is an error code and must not be written back as if it were the register's
    // byte.
    if (v >= 0) {
        TPS_DBG("unset CHGCONFIG_CTRL_FAST_CHARGE_TIMER");
        TpsWriteReg(TPS_CHGCONFIG, static_cast<uint8_t>(v & ~kTpsChgFastTimer));
    }
    tps65010_mask_interrupts(1);
}

// The keypad's thread calls the hook under the interrupt mask.
void setKeypadHook(void (*hook)(int, int)) {
    kapi_mask_guard m;
    keypadWakeup = hook;
}

void stopThreads() {
    tpsVib_stop();
    tpsMon_stop();
}

int tps65010_init_module() {
    tps65010_mcb = TpsMcb{};
    init_waitqueue_head(&tps65010_mcb.wlanWq);
    setKeypadHook(wmWakeupByDriver);
    LastVcore = 0xFF;
    // No thread is running yet at this point, so only the hook and the queue have to be undone.
    if (tpsRails_map() < 0) {
        printk("<0>%s:%d: board rails not mapped\n", __func__, __LINE__);
        setKeypadHook(nullptr);
        kapi_waitqueue_destroy(&tps65010_mcb.wlanWq);
        return -ENOMEM;
    }
    chipSetUp();
    // The load goes on without its monitor: the device and the node still serve.
    if (tpsMon_start() < 0)
        printk("<0>%s:%d: monitor thread not started\n", __func__, __LINE__);
    int rc = tpsVib_start();
    if (rc < 0) {
        printk("<0>%s:%d: vibrator thread not started\n", __func__, __LINE__);
        stopThreads();
        setKeypadHook(nullptr);
        kapi_waitqueue_destroy(&tps65010_mcb.wlanWq);
        return rc;
    }
    // A failed step undoes the ones before it: no thread or node outlives a
    // refused load.
    if (register_chrdev(kTpsMajor, kTpsDeviceName, &kFops) < 0) {
        printk("%s:%d: OOPs,can't get major number\n", __func__, __LINE__);
        rc = -1;
    } else if (tpsProc_create() < 0) {
        unregister_chrdev(kTpsMajor, kTpsDeviceName);
        rc = -ENOMEM;
    } else if (request_irq(kIrqTps65010, tps65010_isr, SA_INTERRUPT, "tps65010", &tps65010_mcb) < 0) {
        printk("%s:%d: tps65010 - unable to get irq\n", __func__, __LINE__);
        tpsProc_remove();
        unregister_chrdev(kTpsMajor, kTpsDeviceName);
        rc = -EINVAL;
    }
    // The branches above undo the device and the node; the threads, the hook and the queue are
    // common to all three failures and are undone here.
    if (rc < 0) {
        stopThreads();
        setKeypadHook(nullptr);
        kapi_waitqueue_destroy(&tps65010_mcb.wlanWq);
        return rc;
    }
    return 0;
}

void tps65010_cleanup_module() {
    // The hook goes first because wmWakeupByDriver can wake the monitor's queue, which stopThreads
    // destroys.
    setKeypadHook(nullptr);
    stopThreads();
    // Ends any sleep of the wlan sequence before its queue is destroyed below.
    wake_up_interruptible(&tps65010_mcb.wlanWq);
    tpsProc_remove();
    free_irq(kIrqTps65010, &tps65010_mcb);
    unregister_chrdev(kTpsMajor, kTpsDeviceName);
    kapi_waitqueue_destroy(&tps65010_mcb.wlanWq);
    // Parameters start from their defaults at the next load.
    d1 = d2 = d3 = 20;
    printk("<0> tps65010 module unloaded\n");
}

}  // namespace

module_init(tps65010_init_module);
module_exit(tps65010_cleanup_module)
