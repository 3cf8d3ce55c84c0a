// keypad: the keypad driver. Scans the 27-key matrix on the MPUIO keyboard
// interface from a thread of its own, woken by the keyboard interrupt 33,
// and posts the keys on the input device "TIWIPP/OMAP1510 Keypad". It lends
// that device to the headset-button driver and holds the board out of big
// sleep while a key is down.
#include "keypad.h"

#include <signal.h>

#include "gpio3.h"
#include "input_event.h"
#include "kapi.h"
#include "omap_gpio.h"

// Turns key presses on a matrix into input events through an interrupt and a scanning thread. The
// interrupt masks itself, calls this hook with awake 1 if one is set, and wakes the thread. The
// thread then reads the matrix once a tick until no key is down, posting reports and releases, and
// afterwards opens the interrupt again, calls the hook with 0 and sleeps. A flag guarded by the
// interrupt mask carries the kick between them. Loading starts the thread before it requests the
// interrupt; unloading frees the interrupt before it stops the thread.
void (*keypadWakeup)(int driver, int awake) = nullptr;

namespace {
int keypad_debug_level = 0;  // declared for the loader; it changes nothing
}
MODULE_PARM_INT(keypad_debug_level)

#define KEYPAD_DBG(fmt, ...)                                                             \
    do {                                                                                 \
        if (keypad_dmsg)                                                                 \
            printk("<6>%s:%d: " fmt "\n", __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

namespace {

// Ticks a key must stay down before it is first reported; one let go sooner posts nothing.
constexpr int kFirstReportTicks = 5;
constexpr int kRepeatTicksSlow = 75;  // after the first and second reports
constexpr int kRepeatTicksFast = 25;
constexpr int kKeys = 27;

volatile uint8_t* g_mpuio = nullptr;
volatile uint8_t* g_dummy = nullptr;
input_dev g_dev;
wait_queue_head_t g_wq;       // the scanning thread sleeps here between scans
completion g_started;
int g_thread = 0;
bool g_kicked = false;        // the interrupt came; guarded by the interrupt mask

// Holds the interrupt mask for the enclosing scope and restores the former state on every way out.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

void kbdMask(bool masked) { writew(masked ? 1 : 0, g_mpuio + OMAP_MPUIO_KBD_MASKIT); }

void driveColumns(uint16_t kbc) {
    writew(kbc, g_mpuio + OMAP_MPUIO_KBC);
    // Gives the lines time to settle before the rows are read.
    udelay(5);
}

uint16_t latchRows() {
    uint16_t rows = readw(g_mpuio + OMAP_MPUIO_KBR_LATCH);
    (void)readw(g_dummy);
    return rows;
}

// Drives one column low at a time; a key that is down pulls its row low, so a clear row bit means
// pressed. The fifth row is read in a second pass, for columns 3 and up only.
uint32_t tiwipp_keypad_read() {
    uint32_t keys = 0;
    driveColumns(0xFF);
    for (int c = 0; c < kKeypadColumns; ++c) {
        // Column 2, for example, gives 0xFB: its own bit low and the others high.
        driveColumns(static_cast<uint16_t>(~(1u << c) & 0xFF));
        uint16_t rows = latchRows();
        for (int r = 0; r < 4; ++r)
            if (!(rows & (1u << r)))
                keys |= keypadKeyBit(c, r);
    }
    for (int c = 3; c < kKeypadColumns; ++c) {
        driveColumns(static_cast<uint16_t>(~(1u << c) & 0xFF));
        if (!(latchRows() & (1u << 4)))
            keys |= keypadKeyBit(c, 4);
    }
    driveColumns(0);  // every column low: any key raises the interrupt
    return keys;
}

// The state of one scan, from the first key down to the last one up. `down` holds the keys to
// report, `first` those whose wait `countdown` is timing, and `extra` the ticks another key still
// needs when that countdown ends. `repeat` counts the reports sent.
struct Scan {
    uint32_t current = 0, previous = 0, down = 0, first = 0;
    int repeat = 0;
    int extra[kKeys] = {};
    int countdown = 0;
};

void post(unsigned int type, unsigned int code, int value) { input_event(&g_dev, type, code, value); }

// The keys down with the least time still to wait take over the first report.
void ResetFirstKey(Scan& s) {
    int least = kFirstReportTicks;
    for (int k = 0; k < kKeys; ++k)
        if ((s.down & (1u << k)) && s.extra[k] < least)
            least = s.extra[k];
    s.first = 0;
    for (int k = 0; k < kKeys; ++k)
        if ((s.down & (1u << k)) && s.extra[k] == least)
            s.first |= 1u << k;
    // If B goes down with countdown 2, its extra is 3. If A, the first key, goes up at countdown
    // 1, B takes over with extra 0 and countdown 4, so B too waits five ticks in all.
    for (int k = 0; k < kKeys; ++k)
        if (s.down & (1u << k))
            s.extra[k] -= least;
    s.countdown += least;
    KEYPAD_DBG("reset first key to 0x%x ( remain_time+=(%d/HZ) ) ", s.first, least);
}

// Compares a new reading with the last one. Before the first report keys may join or leave `down`;
// after it the set only shrinks, and each release is posted.
void setUnsetKey(Scan& s) {
    s.current = tiwipp_keypad_read();
    const uint32_t pressed = s.current & ~s.previous;
    const uint32_t released = s.previous & ~s.current;
    if (s.repeat == 0) {
        for (int k = 0; k < kKeys; ++k) {
            if (pressed & (1u << k))
                s.extra[k] = kFirstReportTicks - s.countdown;
            if (released & (1u << k))
                s.extra[k] = 0;
        }
        s.down = (s.down | pressed) & ~released;
        if (s.down && !(s.down & s.first))
            ResetFirstKey(s);
    } else if (uint32_t gone = released & s.down) {
        // The key bits fit in 27, so the sign is free to mark a release: keys 0x5 let go after the
        // third report post code 3 and value -5.
        post(kEvTypeKeys, static_cast<unsigned int>(s.repeat), -static_cast<int>(gone));
        for (int k = 0; k < kKeys; ++k)
            if (gone & (1u << k))
                s.extra[k] = 0;
        s.down &= ~gone;
    }
}

void tiwipp_keypad_scan() {
    Scan s;
    s.current = tiwipp_keypad_read();
    if (!s.current) {
        printk("<4>%s:%d: Warring!! Interrupt but no any key be detected.\n", __func__, __LINE__);
        return;
    }
    // The keys found first count as already seen, so setUnsetKey does not take them for new
    // presses; they share the opening countdown.
    s.previous = s.down = s.first = s.current;
    s.countdown = kFirstReportTicks;
    for (;;) {
        setUnsetKey(s);
        s.previous = s.current;
        if (s.countdown == 0 && s.down) {
            ++s.repeat;
            post(kEvTypeKeys, static_cast<unsigned int>(s.repeat), static_cast<int>(s.down & s.current));
            // The count has already gone up, so the gaps are 75 ticks after reports one and two
            // and 25 from the third on.
            s.countdown = s.repeat <= 2 ? kRepeatTicksSlow : kRepeatTicksFast;
        }
        if (!s.down) {
            s.repeat = 0;
            s.countdown = kFirstReportTicks;
        }
        // The end depends on the matrix, not on `down`: a key that never joined the report keeps
        // the scan going until it is let go.
        if (!s.current)
            return;
        schedule_timeout(1);
        --s.countdown;
        // Lets stopThread end the scan even while a key is held.
        if (signal_pending(kapi_current()))
            return;
    }
}

int keypadThread(void*) {
    kapi_block_signals_but_kill();
    kapi_set_comm("keypadt");
    set_user_nice(kapi_current(), -10);
    complete(&g_started);
    for (;;) {
        bool stop = false;
        {
            // The flag is tested under the mask, so the interrupt handler cannot set it between
            // the test and the start of the sleep.
            Masked m;
            kbdMask(false);
            if (keypadWakeup)
                keypadWakeup(0, 0);
            // A wake-up with neither a kick nor a signal goes back to sleep.
            while (!g_kicked && !signal_pending(kapi_current()))
                kapi_sleep_on(&g_wq, 0, true);
            g_kicked = false;
            stop = signal_pending(kapi_current());
        }
        if (stop)
            break;
        // Runs outside the masked block, since a scan sleeps a tick at a time and may last as long
        // as a key is held.
        tiwipp_keypad_scan();
    }
    kbdMask(true);
    return 0;
}

void keypad_isr(int, void*, pt_regs*) {
    // Stays masked until the thread has finished its scan, so a held key does not interrupt again
    // and again.
    kbdMask(true);
    if (keypadWakeup)
        keypadWakeup(0, 1);
    g_kicked = true;
    wake_up_interruptible(&g_wq);
}

// The kill signal is the one the thread leaves unblocked, and it ends both the wait and a running
// scan. After the join nothing in the thread touches the queue.
void stopThread() {
    send_sig(SIGKILL, kapi_thread_task(g_thread), 1);
    wake_up_interruptible(&g_wq);
    kapi_thread_join(g_thread);
    g_thread = 0;
}

// Call it only once the thread is gone, because the thread sleeps on this queue.
void undo() {
    input_unregister_device(&g_dev);
    kapi_waitqueue_destroy(&g_wq);
    kapi_completion_destroy(&g_started);
}

int keypad_init() {
    g_mpuio = static_cast<volatile uint8_t*>(ioremap(kOmapMpuioBase, kOmapMpuioSize));
    g_dummy = static_cast<volatile uint8_t*>(ioremap(kOmapKeypadDummyRead, kOmapKeypadDummySize));
    if (!g_mpuio || !g_dummy) {
        printk("<0>%s:%d: keyboard registers not mapped\n", __func__, __LINE__);
        // Returns without undo(), as the queue, the completion and the device are not set up yet.
        return -ENOMEM;
    }
    g_kicked = false;
    init_waitqueue_head(&g_wq);
    init_completion(&g_started);
    kbdMask(true);
    g_dev = input_dev{};
    g_dev.name = kInputKeypadName;
    set_bit(kEvTypeHeadsetButton, g_dev.evbit);
    set_bit(kEvTypeKeys, g_dev.evbit);
    set_bit(kEvTypeDeviceGone, g_dev.evbit);
    writew(0xFF, g_mpuio + OMAP_MPUIO_GPIO_DEBOUNCING);
    writew(0, g_mpuio + OMAP_MPUIO_KBC);
    if (input_register_device(&g_dev) < 0) {
        printk("<0>%s:%d: Registering input device fail\n", __func__, __LINE__);
        undo();
        return -1;
    }
    g_thread = kernel_thread(keypadThread, nullptr, 0);
    if (g_thread <= 0) {
        printk("<0>%s:%d: Creating thread fail\n", __func__, __LINE__);
        undo();
        return -1;
    }
    // The thread has blocked its signals and set its name and priority before the interrupt is
    // requested.
    wait_for_completion(&g_started);
    if (request_irq(kIrqKeyboard, keypad_isr, SA_INTERRUPT, "keypad", &g_dev) < 0) {
        printk("<0>%s:%d: Requesting IRQ fail\n", __func__, __LINE__);
        kbdMask(true);
        stopThread();
        // The thread opens the interrupt on each round, so the earlier mask may have been undone
        // until the join.
        kbdMask(true);
        undo();
        return -EINVAL;
    }
    printk("<0>Keypad Driver has been installed.\t\t%s (%s)\n", "$Revision: 1.1 $", "$Date: 2008/08/04 07:24:27 $");
    return 0;
}

void keypad_exit() {
    kbdMask(true);
    // Posted while the device is still registered, so its readers can get the notice before undo()
    // takes it away.
    post(kEvKeypadGone.type, kEvKeypadGone.code, 0);
    // Freed before the thread stops and the queue is destroyed, so the handler cannot wake a queue
    // that is gone.
    free_irq(kIrqKeyboard, &g_dev);
    stopThread();
    kbdMask(true);
    undo();
    printk("<0>Keypad Driver has been uninstalled\n");
}

}  // namespace

void mpuio_input_event(unsigned int type, unsigned int code, int value) { input_event(&g_dev, type, code, value); }

module_init(keypad_init);
module_exit(keypad_exit)
