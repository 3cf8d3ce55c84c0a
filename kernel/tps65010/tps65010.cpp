// tps65010: the TPS65013 power chip's driver. The device "/dev/TPS" (major
// 253, ioctl only), the node "/proc/tps65010", the vibrator thread, and the
// chip's interrupt 167.
#include <array>

#include "tps65010_int.h"

TpsMcb tps65010_mcb;

namespace {

int getInt(unsigned long arg, int* v) {
    return copy_from_user(v, reinterpret_cast<const void*>(arg), sizeof *v) ? -EFAULT : 0;
}

// One int argument: its low byte is the value.
template <int (*Op)(int)>
int byteArg(unsigned long arg) {
    int v = 0;
    int rc = getInt(arg, &v);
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

using TpsIoctlFn = int (*)(unsigned long arg);
constexpr size_t kIoctlCodes = TPS_IOCTL_WLAN_SUPPLY_MODE + 1;
const std::array<TpsIoctlFn, kIoctlCodes> kIoctls = [] {
    std::array<TpsIoctlFn, kIoctlCodes> t{};
    t[TPS_IOCTL_VIB] = ioVib;
    t[TPS_IOCTL_LED] = ioLed;
    t[TPS_IOCTL_DSP_SUPPLY] = byteArg<TpsDspPwrCtrl>;
    t[TPS_IOCTL_DSP_SUPPLY2] = byteArg<TpsDspPwrCtrl>;
    t[TPS_IOCTL_AIC] = byteArg<TpsAicPwrCtrl>;
    t[TPS_IOCTL_VCORE] = byteArg<TpsScaleVcoreVol>;
    return t;
}();

int tps_ioctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    if (test_and_set_bit(0, &tps65010_mcb.busy))
        return -EBUSY;
    int rc = cmd < kIoctls.size() && kIoctls[cmd] ? kIoctls[cmd](arg) : -ENOIOCTLCMD;
    clear_bit(0, &tps65010_mcb.busy);
    return rc;
}

const file_operations kFops = [] {
    file_operations f{};
    f.ioctl = tps_ioctl;
    return f;
}();

// Acknowledges the chip by reading its status; the chip's interrupts stay
// masked until the monitor unmasks them.
void tps65010_isr(int, void*, pt_regs*) {
    TPS_DBG("TPS isr enter!!!");
    tps65010_mask_interrupts(0);
    TpsReadReg(TPS_CHGSTATUS);
    TpsReadReg(TPS_REGSTATUS);
}

void chipSetUp() {
    TpsAcChgRate(3);
    int v = TpsReadReg(TPS_CHGCONFIG);
    if (v >= 0) {
        TPS_DBG("unset CHGCONFIG_CTRL_FAST_CHARGE_TIMER");
        TpsWriteReg(TPS_CHGCONFIG, static_cast<uint8_t>(v & ~kTpsChgFastTimer));
    }
    tps65010_mask_interrupts(1);
}

int tps65010_init_module() {
    tps65010_mcb = TpsMcb{};
    init_waitqueue_head(&tps65010_mcb.wlanWq);
    LastVcore = 0xFF;
    if (tpsRails_map() < 0) {
        printk("<0>%s:%d: board rails not mapped\n", __func__, __LINE__);
        kapi_waitqueue_destroy(&tps65010_mcb.wlanWq);
        return -ENOMEM;
    }
    chipSetUp();
    int rc = tpsVib_start();
    if (rc < 0) {
        printk("<0>%s:%d: vibrator thread not started\n", __func__, __LINE__);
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
    if (rc < 0) {
        tpsVib_stop();
        kapi_waitqueue_destroy(&tps65010_mcb.wlanWq);
        return rc;
    }
    return 0;
}

void tps65010_cleanup_module() {
    tpsVib_stop();
    wake_up_interruptible(&tps65010_mcb.wlanWq);
    tpsProc_remove();
    free_irq(kIrqTps65010, &tps65010_mcb);
    unregister_chrdev(kTpsMajor, kTpsDeviceName);
    kapi_waitqueue_destroy(&tps65010_mcb.wlanWq);
    printk("<0> tps65010 module unloaded\n");
}

}  // namespace

module_init(tps65010_init_module);
module_exit(tps65010_cleanup_module)
