// gpio3: the headset-line driver. The device "/dev/GPIO3" (major 251, ioctl
// only) through which the media server switches the headset-line interrupt
// and the headset-button reports, the line's interrupt 204 and its thread,
// which posts the settled line on the input device "QOR GPIO3", and the
// exports the other line drivers read.
#include "gpio3.h"

#include <signal.h>

#include <initializer_list>

#include "input_event.h"
#include "kapi.h"
#include "omap_gpio.h"

// Turns edges on one GPIO line into settled headset events. An interrupt or an enabling ioctl sets
// a flag and wakes the line thread, which samples the level until it holds steady and posts it if
// it differs from gpio3_preval, the last level reported: 0x1000 without a headset, 0 with one. The
// ioctl, the interrupt and the thread share the registers and these variables, so once the driver
// runs they change them with interrupts masked. Loading starts the thread before the device and
// the interrupt can wake it.
uint16_t gpio3_preval = 0x1000;
// While this is 0 the thread neither opens the line again nor posts what it has sampled.
uint8_t gpio3_enable_interrupt = 0;
uint8_t gpio3_dmsg = 0;
uint8_t keypad_dmsg = 0;
uint8_t mpuio_dmsg = 0;
uint8_t lcm_dmsg = 0;
uint8_t rndis_dmsg = 0;

// The arguments are evaluated only while gpio3_dmsg is set, so they must have no side effects.
#define GPIO3_DBG(fmt, ...)                                                             \
    do {                                                                                \
        if (gpio3_dmsg)                                                                 \
            printk("<6>%s:%d: " fmt "\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

namespace {

// Counts matches with the sample before. A changed level resets the count at tick 0 and matches at
// 2, 4, 6, 8 and 10, so it settles after 10 ticks; an unchanged one matches from tick 0 and
// settles after 8.
constexpr int kSettledSamples = 5;
constexpr long kSampleTicks = 2;

volatile uint8_t* g_bank = nullptr;   // OMAP GPIO bank 3
volatile uint8_t* g_mpuio = nullptr;
unsigned long g_busy = 0;             // bit 0: an ioctl is running
wait_queue_head_t g_lineWq;           // the line thread's; woken to sample the line again
bool g_lineKick = false;              // sample again; guarded by the interrupt mask
input_dev g_dev;
completion g_started;
int g_thread = 0;
unsigned int g_reports = 0;           // the line thread's own

// Restores the saved state instead of just enabling interrupts, so it also works where they were
// already off. It needs a named variable, as a temporary would end the masking at once.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

void bankWrite(unsigned long off, uint16_t v) { writew(v, g_bank + off); }
uint16_t bankRead(unsigned long off) { return readw(g_bank + off); }

// The clear registers drop only the bits written as 1, so the bank's other lines keep their
// settings. gpio3_enable_interrupt is left alone, which lets the thread open the line again.
void lineOff() {
    bankWrite(OMAP_GPIO_CLEAR_IRQENABLE1, kGpio3LineMask);
    bankWrite(OMAP_GPIO_CLEAR_IRQENABLE2, kGpio3LineMask);
    bankWrite(OMAP_GPIO_CLEAR_WAKEUPENA, kGpio3LineMask);
}

// Reads, changes and writes back a register that holds other lines' bits too, so callers keep
// interrupts masked.
void buttonMask(bool masked) {
    uint16_t v = readw(g_mpuio + OMAP_MPUIO_GPIO_MASKIT);
    writew(static_cast<uint16_t>(masked ? v | kGpio3ButtonMask : v & ~kGpio3ButtonMask),
           g_mpuio + OMAP_MPUIO_GPIO_MASKIT);
}

// The flag outlasts the wake-up: a kick that comes while the thread is sampling makes its next
// wait return at once.
void kickLine() {
    g_lineKick = true;
    wake_up_interruptible(&g_lineWq);
}

void enableReports() {
    Masked m;
    gpio3_enable_interrupt = 1;
    // Acknowledged before enabling, or an edge latched while the line was off would interrupt at
    // once.
    bankWrite(OMAP_GPIO_IRQSTATUS1, kGpio3LineMask);
    bankWrite(OMAP_GPIO_IRQSTATUS2, kGpio3LineMask);
    bankWrite(OMAP_GPIO_SET_IRQENABLE1, kGpio3LineMask);
    bankWrite(OMAP_GPIO_SET_IRQENABLE2, kGpio3LineMask);
    bankWrite(OMAP_GPIO_SET_WAKEUPENA, kGpio3LineMask);
    // The button is opened only if the last report was a headset plugged in.
    if (gpio3_preval == 0) {
        GPIO3_DBG("unmask mpuio interrrupt");
        readw(g_mpuio + OMAP_MPUIO_GPIO_INT);  // a press from before is not a press now
        buttonMask(false);
    }
    // Changes made while the line was off raised no interrupt, so the level is sampled now.
    kickLine();
}

// gpio3_preval keeps the last reported level, so a change missed while reports are off still shows
// as a difference after the next enable.
void disableReports() {
    Masked m;
    gpio3_enable_interrupt = 0;
    lineOff();
    GPIO3_DBG("mask mpuio interrrupt");
    buttonMask(true);
}

int gpio3_ioctl(inode*, file*, unsigned int cmd, unsigned long arg) {
    // A second caller is turned away, not queued. Every path below has to reach the clear_bit, or
    // the device would stay busy.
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
            // Only the low byte counts and only 1 enables: 0x101 switches reports on, while 0x100
            // and 2 switch them off.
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

// Closes the line so that bounces raise no further interrupts; waitForLine opens it again once the
// level has settled.
void gpio3_isr(int, void*, pt_regs*) {
    lineOff();
    GPIO3_DBG("Interrupt");
    kickLine();
}

// Sleeps until the line is to be sampled; false on a signal.
bool waitForLine() {
    // Masked from opening the line to testing the flag, so a kick cannot slip in between the test
    // and the call that sleeps.
    Masked m;
    if (gpio3_enable_interrupt) {
        bankWrite(OMAP_GPIO_IRQSTATUS1, kGpio3LineMask);
        bankWrite(OMAP_GPIO_IRQSTATUS2, kGpio3LineMask);
        bankWrite(OMAP_GPIO_SET_IRQENABLE1, kGpio3LineMask);
        bankWrite(OMAP_GPIO_SET_IRQENABLE2, kGpio3LineMask);
        bankWrite(OMAP_GPIO_SET_WAKEUPENA, kGpio3LineMask);
    }
    GPIO3_DBG("sleep");
    while (!g_lineKick && !signal_pending(kapi_current()))
        kapi_sleep_on(&g_lineWq, 0, true);
    // Several kicks during one sampling run end up as a single new run.
    g_lineKick = false;
    return !signal_pending(kapi_current());
}

int gpio3Thread(void*) {
    kapi_block_signals_but_kill();
    kapi_set_comm("gpio3t");
    complete(&g_started);
    // Starts at the level without a headset, which matches the initial gpio3_preval.
    uint16_t last = kGpio3LineMask;  // kept between wake-ups
    while (waitForLine()) {
        GPIO3_DBG("wake up");
        int equal = 0;
        bool stop = false;
        for (;;) {
            auto level = static_cast<uint16_t>(bankRead(OMAP_GPIO_DATAIN) & kGpio3LineMask);
            if (level == last) {
                ++equal;
            } else {
                GPIO3_DBG("new=%d, old=%d, gpio3_preval=%d", level, last, gpio3_preval);
                equal = 0;
            }
            last = level;
            if (equal == kSettledSamples)
                break;
            schedule_timeout(kSampleTicks);
            if ((stop = signal_pending(kapi_current())))
                break;
        }
        if (stop)
            break;
        // Keeps an ioctl from switching reports off between the check and the event.
        Masked m;
        if (last != gpio3_preval && gpio3_enable_interrupt) {
            input_event(&g_dev, kEvHeadsetLine.type, kEvHeadsetLine.code, last);
            printk("<0>Report Event: gpio3_preval=%d value=%x times %u\n", gpio3_preval, last, ++g_reports);
            if (last == kGpio3LineMask) {
                GPIO3_DBG("mask mpuio interrrupt");
                buttonMask(true);
            } else {
                GPIO3_DBG("unmask mpuio interrrupt");
                buttonMask(false);
            }
            // Updated only together with a posted event, so a level settled while reports are off
            // is not taken as reported.
            gpio3_preval = last;
        }
    }
    Masked m;
    // waitForLine may have opened the line again after gpio3_exit closed it.
    lineOff();
    return 0;
}

// SIGKILL is the one signal the thread leaves unblocked, and it ends both the wait and the
// sampling. The join has to come before undo, which destroys the wait queue the thread sleeps on.
void stopThread() {
    send_sig(SIGKILL, kapi_thread_task(g_thread), 1);
    wake_up_interruptible(&g_lineWq);
    kapi_thread_join(g_thread);
    g_thread = 0;
}

void undo() {
    input_unregister_device(&g_dev);
    kapi_waitqueue_destroy(&g_lineWq);
    kapi_completion_destroy(&g_started);
}

int gpio3_init() {
    g_bank = static_cast<volatile uint8_t*>(ioremap(kOmapGpio3Base, kOmapGpioBankSize));
    g_mpuio = static_cast<volatile uint8_t*>(ioremap(kOmapMpuioBase, kOmapMpuioSize));
    if (!g_bank || !g_mpuio) {
        printk("<0>%s:%d: GPIO registers not mapped\n", __func__, __LINE__);
        return -ENOMEM;
    }
    // Set by hand because a second load in the same process, as in the tests, does not run the
    // initializers again.
    g_busy = 0;
    gpio3_preval = 0x1000;
    gpio3_enable_interrupt = 0;
    gpio3_dmsg = keypad_dmsg = mpuio_dmsg = lcm_dmsg = rndis_dmsg = 0;
    g_lineKick = false;
    g_reports = 0;
    init_waitqueue_head(&g_lineWq);
    init_completion(&g_started);
    {
        Masked m;
        lineOff();
        bankWrite(OMAP_GPIO_DIRECTION, static_cast<uint16_t>(bankRead(OMAP_GPIO_DIRECTION) | kGpio3LineMask));
        // Both edges: bits 9-8 of EDGE_CTRL2 for bit 12.
        bankWrite(OMAP_GPIO_EDGE_CTRL2, static_cast<uint16_t>(bankRead(OMAP_GPIO_EDGE_CTRL2) | 0x0300));
    }
    g_dev = input_dev{};
    g_dev.name = kInputGpio3Name;
    for (int type : {kEvTypeAcAdapter, kEvTypeHeadsetLine, kEvTypePower, kEvTypeDeviceGone})
        set_bit(type, g_dev.evbit);
    if (input_register_device(&g_dev) < 0) {
        printk("<0>%s:%d: Registering input device fail\n", __func__, __LINE__);
        undo();
        return -1;
    }
    g_thread = kernel_thread(gpio3Thread, nullptr, 0);
    if (g_thread <= 0) {
        printk("<0>%s:%d: Creating thread fail\n", __func__, __LINE__);
        undo();
        return -1;
    }
    wait_for_completion(&g_started);
    bool ok = register_chrdev(kGpio3Major, kGpio3DeviceName, &kFops) == 0;
    if (!ok) {
        printk("<0>%s:%d: OOPs,can't get major number\n", __func__, __LINE__);
    } else if (request_irq(kIrqGpio3Line, gpio3_isr, SA_INTERRUPT, "gpio", &g_lineWq) < 0) {
        printk("<0>%s:%d: Requesting IRQ fail\n", __func__, __LINE__);
        unregister_chrdev(kGpio3Major, kGpio3DeviceName);
        ok = false;
    }
    if (!ok) {
        // The thread is already running at this point, so it must end before its wait queue and
        // input device go.
        stopThread();
        undo();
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
    // The handler goes first so that it cannot wake a queue being torn down; undo comes last
    // because the thread and the ioctl use that queue too.
    free_irq(kIrqGpio3Line, &g_lineWq);
    stopThread();
    unregister_chrdev(kGpio3Major, kGpio3DeviceName);
    undo();
    printk("<0>GPIO3 Driver has been uninstalled.\n");
}

}  // namespace

// Lets other drivers post on this input device; the types it takes are those set in evbit at load.
void gpio_input_event(unsigned int type, unsigned int code, int value) { input_event(&g_dev, type, code, value); }

module_init(gpio3_init);
module_exit(gpio3_exit)
