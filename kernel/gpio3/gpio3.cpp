// gpio3: the headset-line driver. The device "/dev/GPIO3" (major 251, ioctl
// only) through which the media server switches the headset-line interrupt
// and the headset-button reports, the line's interrupt 204, and the exports
// the other line drivers read.
#include "gpio3.h"

#include "kapi.h"
#include "omap_gpio.h"

uint16_t gpio3_preval = 0x1000;
uint8_t gpio3_enable_interrupt = 0;
uint8_t gpio3_dmsg = 0;
uint8_t keypad_dmsg = 0;
uint8_t mpuio_dmsg = 0;
uint8_t lcm_dmsg = 0;
uint8_t rndis_dmsg = 0;

#define GPIO3_DBG(fmt, ...)                                                             \
    do {                                                                                \
        if (gpio3_dmsg)                                                                 \
            printk("<6>%s:%d: " fmt "\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

namespace {

volatile uint8_t* g_bank = nullptr;   // OMAP GPIO bank 3
volatile uint8_t* g_mpuio = nullptr;
unsigned long g_busy = 0;             // bit 0: an ioctl is running
wait_queue_head_t g_lineWq;           // the line thread's; woken to sample the line again

struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

void bankWrite(unsigned long off, uint16_t v) { writew(v, g_bank + off); }
uint16_t bankRead(unsigned long off) { return readw(g_bank + off); }

void lineOff() {
    bankWrite(OMAP_GPIO_CLEAR_IRQENABLE1, kGpio3LineMask);
    bankWrite(OMAP_GPIO_CLEAR_IRQENABLE2, kGpio3LineMask);
    bankWrite(OMAP_GPIO_CLEAR_WAKEUPENA, kGpio3LineMask);
}

void buttonMask(bool masked) {
    uint16_t v = readw(g_mpuio + OMAP_MPUIO_GPIO_MASKIT);
    writew(static_cast<uint16_t>(masked ? v | kGpio3ButtonMask : v & ~kGpio3ButtonMask),
           g_mpuio + OMAP_MPUIO_GPIO_MASKIT);
}

void enableReports() {
    Masked m;
    gpio3_enable_interrupt = 1;
    bankWrite(OMAP_GPIO_IRQSTATUS1, kGpio3LineMask);
    bankWrite(OMAP_GPIO_IRQSTATUS2, kGpio3LineMask);
    bankWrite(OMAP_GPIO_SET_IRQENABLE1, kGpio3LineMask);
    bankWrite(OMAP_GPIO_SET_IRQENABLE2, kGpio3LineMask);
    bankWrite(OMAP_GPIO_SET_WAKEUPENA, kGpio3LineMask);
    if (gpio3_preval == 0) {
        GPIO3_DBG("unmask mpuio interrrupt");
        readw(g_mpuio + OMAP_MPUIO_GPIO_INT);  // a press from before is not a press now
        buttonMask(false);
    }
    wake_up_interruptible(&g_lineWq);
}

void disableReports() {
    Masked m;
    gpio3_enable_interrupt = 0;
    lineOff();
    GPIO3_DBG("mask mpuio interrrupt");
    buttonMask(true);
}

int gpio3_ioctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    if (test_and_set_bit(0, &g_busy))
        return -EBUSY;
    int rc = 0;
    if (cmd != kGpio3IoctlInterruptEnable) {
        printk("<0>%s:%d: No such ioctl comment!\n", __func__, __LINE__);
        rc = -ENOTTY;
    } else {
        int v = 0;
        if (copy_from_user(&v, reinterpret_cast<const void*>(arg), sizeof v)) {
            printk("<0>%s:%d: Copy data from user space failed!!\n", __func__, __LINE__);
            rc = -EFAULT;
        } else {
            int on = v & 0xFF;
            GPIO3_DBG("IOCTL INTERRUPT_ENABLE=%d", on);
            if (on == 1)
                enableReports();
            else
                disableReports();
        }
    }
    clear_bit(0, &g_busy);
    return rc;
}

const file_operations kFops = [] {
    file_operations f{};
    f.ioctl = gpio3_ioctl;
    return f;
}();

void gpio3_isr(int, void*, pt_regs*) {
    lineOff();
    GPIO3_DBG("Interrupt");
    wake_up_interruptible(&g_lineWq);
}

int gpio3_init() {
    g_bank = static_cast<volatile uint8_t*>(ioremap(kOmapGpio3Base, kOmapGpioBankSize));
    g_mpuio = static_cast<volatile uint8_t*>(ioremap(kOmapMpuioBase, kOmapMpuioSize));
    if (!g_bank || !g_mpuio) {
        printk("<0>%s:%d: GPIO registers not mapped\n", __func__, __LINE__);
        return -ENOMEM;
    }
    g_busy = 0;
    gpio3_preval = 0x1000;
    gpio3_enable_interrupt = 0;
    init_waitqueue_head(&g_lineWq);
    {
        Masked m;
        lineOff();
        bankWrite(OMAP_GPIO_DIRECTION, static_cast<uint16_t>(bankRead(OMAP_GPIO_DIRECTION) | kGpio3LineMask));
        // Both edges: bits 9-8 of EDGE_CTRL2 for bit 12.
        bankWrite(OMAP_GPIO_EDGE_CTRL2, static_cast<uint16_t>(bankRead(OMAP_GPIO_EDGE_CTRL2) | 0x0300));
    }
    if (register_chrdev(kGpio3Major, kGpio3DeviceName, &kFops) < 0) {
        printk("<0>%s:%d: OOPs,can't get major number\n", __func__, __LINE__);
        kapi_waitqueue_destroy(&g_lineWq);
        return -EINVAL;
    }
    if (request_irq(kIrqGpio3Line, gpio3_isr, SA_INTERRUPT, "gpio", &g_lineWq) < 0) {
        printk("<0>%s:%d: Requesting IRQ fail\n", __func__, __LINE__);
        unregister_chrdev(kGpio3Major, kGpio3DeviceName);
        kapi_waitqueue_destroy(&g_lineWq);
        return -EINVAL;
    }
    {
        // The media server enables the line when it wants reports.
        Masked m;
        lineOff();
    }
    printk("<0>GPIO3 Driver have been installed.               Ver:1.0 (May 8 2006)\n");
    return 0;
}

void gpio3_exit() {
    {
        Masked m;
        lineOff();
    }
    free_irq(kIrqGpio3Line, &g_lineWq);
    unregister_chrdev(kGpio3Major, kGpio3DeviceName);
    kapi_waitqueue_destroy(&g_lineWq);
    printk("<0>GPIO3 Driver has been uninstalled.\n");
}

}  // namespace

module_init(gpio3_init);
module_exit(gpio3_exit)
