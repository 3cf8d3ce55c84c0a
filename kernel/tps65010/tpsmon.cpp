// The monitor thread "tps65010t": follows the chip's status registers, runs
// the charger states, switches USB power and the taper current as sources
// come and go, reports each change on the line drivers' input device, and
// grants or refuses big sleep. Interrupt 167 wakes it; a flood of
// interrupts disables the line for ten rounds.
#include "gpio3.h"
#include "input_event.h"
#include "keypad.h"
#include "tps65010_int.h"

// Runs the status loop that drives charging, USB and AC handling, and decides on big sleep. Each
// monitorRound debounces the three status registers, compares them with the word stored in
// tps65010_mcb, applies the charger, USB and AC rules in turn, and then sleeps, either for a
// limited time or until it is woken. tps65010_isr masks the chip and wakes that sleep; the monitor
// unmasks the chip again just before it waits without a time limit. Sleep requests from the
// application and the drivers are only filed here for the monitor to act on. The shared state is
// guarded by the interrupt mask.
int iflood_thr = 3;
MODULE_PARM_INT(iflood_thr)
int usb_status = 0;

namespace {

// All of these are guarded by the interrupt mask.
void (*g_vbusHandler)(int) = nullptr;
// The application's last wish, kept even while a driver holds the board awake, so that the request
// can be filed once the last driver lets go.
int g_appSleep = 0;
unsigned long g_driverWakeup = 0;  // a bit per driver holding the board awake
unsigned long g_lckJif = 0;
int g_lckCnt = 0;
completion g_monStarted;

constexpr long kPollTicks = 100;
// Five matching readings 2 ticks apart mean that a steady status takes about 10 ticks to be
// accepted.
constexpr long kDebounceTicks = 2;
constexpr int kDebounceReads = 5;
constexpr int kMaxChargerResets = 10;
constexpr int kIrqOffRounds = 10;

// Saves and restores the previous mask state, so sections can nest: TpsSetBigSleepEnable may be
// called by a function that already holds the mask and leaves it held.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

// For the word 0x00301402 these three give 0x02, 0x14 and 0x30.
uint8_t chg(uint32_t w) { return static_cast<uint8_t>(w); }
uint8_t reg(uint32_t w) { return static_cast<uint8_t>(w >> 8); }
uint8_t gpio(uint32_t w) { return static_cast<uint8_t>(w >> 16); }

uint32_t readStatus() {
    // A failed read counts as 0. Its negative code would otherwise spread sign bits over the other
    // registers' bytes.
    int c = TpsReadReg(TPS_CHGSTATUS), r = TpsReadReg(TPS_REGSTATUS), g = TpsReadReg(TPS_DEFGPIO);
    return static_cast<uint32_t>(c < 0 ? 0 : c) | static_cast<uint32_t>(r < 0 ? 0 : r) << 8 |
           static_cast<uint32_t>(g < 0 ? 0 : g) << 16;
}

// Reads until `count` readings in a row matched their predecessor, `ticks`
// apart.
uint32_t TpsReadRegisters(long ticks, int count) {
    unsigned long start = jiffies;
    uint32_t prev = readStatus();
    int stable = 0, changes = 0;
    // A pending signal ends the loop early, so the result may not be debounced; the caller has to
    // check for the signal before it uses the value.
    while (stable < count && !signal_pending(kapi_current())) {
        interruptible_sleep_on_timeout(&tps65010_mcb.debWq, ticks);
        uint32_t now = readStatus();
        if (now == prev) {
            ++stable;
        } else {
            // A single differing reading starts the count again, as the readings must match in a
            // row.
            stable = 0;
            ++changes;
        }
        prev = now;
    }
    if (changes)
        TPS_DBG("debounce count = %d, elapsed_time = %d", changes, static_cast<int>(jiffies - start));
    return prev;
}

void report(unsigned type, unsigned code, int value, const char* text) {
    printk("<6>%s\n", text);
    gpio_input_event(type, code, value);
}

// The handler is called with interrupts masked.
void tellVbus(int on) {
    if (g_vbusHandler)
        g_vbusHandler(on);
}

// Step 2: the first rule that applies. True when it asks for polling.
bool chargerRules(uint32_t old, uint32_t now) {
    TpsMcb& m = tps65010_mcb;
    // This rule fires on the change from clear to set, so a time-out that stays set is reported
    // once. The event codes in this function equal the numeric value of the new chgMode, here 10.
    if (!(chg(old) & kTpsChgTimeout) && (chg(now) & kTpsChgTimeout)) {
        m.chgMode = TPS_CHG_ERROR;
        m.chgrResetCount = 0;
        report(kEvTypePower, 10, 1, "TPS_CHG_ERROR detected");
        return true;
    }
    // This rule looks at the level, not at a change. While the taper time-out persists, ten rounds
    // each reset the charger and count from 1 to 10; the next such round finds the count at 10 and
    // declares the battery full.
    if (m.chgMode == TPS_CHG_CHARGING && (chg(now) & kTpsTaperTimeout)) {
        if (m.chgrResetCount < kMaxChargerResets) {
            tps65010_charger_reset();
            ++m.chgrResetCount;
            printk("<6>TPS_FULL_CHARGE reset charger %d\n", m.chgrResetCount);
            return true;
        }
        if (m.chgrResetCount == kMaxChargerResets) {
            m.chgrResetCount = kMaxChargerResets + 1;
            m.chgMode = TPS_CHG_FULL;
            report(kEvTypePower, 2, 1, "TPS_FULL_CHARGE detected");
        }
        return false;
    }
    if (!(chg(old) & kTpsChgSuspend) && (chg(now) & kTpsChgSuspend)) {
        m.chgMode = TPS_CHG_SUSPENDED;
        m.chgrResetCount = 0;
        report(kEvTypePower, 8, 1, "TPS_CHG_SUSPEND detected");
        return false;
    }
    if (!(reg(old) & kTpsNoCharger) && (reg(now) & kTpsNoCharger)) {
        m.chgMode = TPS_CHG_NO_CHARGER;
        m.chgrResetCount = 0;
        report(kEvTypePower, 9, 1, "TPS_NO_CHGER detected");
        return false;
    }
    // Any other state starts charging once a charger is present and the three low status bits are
    // clear. FULL is excluded, so a full battery is not charged again until another rule has
    // replaced that state.
    if (m.chgMode != TPS_CHG_CHARGING && m.chgMode != TPS_CHG_FULL && !(reg(now) & kTpsNoCharger) &&
        !(chg(now) & 0x07)) {
        tps65010_charger_reset();
        m.chgMode = TPS_CHG_CHARGING;
        m.chgrResetCount = 0;
        report(kEvTypePower, 7, 1, "TPS_CHG_START detected");
        return true;
    }
    return false;
}

void usbRules(uint32_t old, uint32_t now) {
    if (!((chg(old) ^ chg(now)) & kTpsUsbPower))
        return;
    // The stored status is zero at load, so USB power that is already present shows up as newly
    // arrived in the first round.
    if (chg(now) & kTpsUsbPower) {
        if (!(chg(now) & kTpsAcPower))
            TpsTaperCurr(0);
        TpsUsbPwrCtrl(1);
        if (gpio(now) & kTpsGpio3Level) {
            mdelay(1);
            TpsUsbChgCur(1);
            printk("<6>set USB charge cuurent to 500mA\n");
        }
        // Set before the handler is told, and kept so that a handler installed later can be told
        // about power that is already there.
        usb_status = 1;
        tellVbus(1);
        report(kEvTypePower, 6, 1, "TPS_USB(1) detected");
    } else {
        printk("<6>Turn off USB\n");
        usb_status = 0;
        // The handler hears of the loss before the chip's USB power setting is changed.
        tellVbus(0);
        TpsUsbPwrCtrl(0);
        report(kEvTypePower, 6, 0, "TPS_USB(0) detected");
    }
}

void acRules(uint32_t old, uint32_t now) {
    TpsMcb& m = tps65010_mcb;
    if ((chg(old) ^ chg(now)) & kTpsAcPower) {
        if (chg(now) & kTpsAcPower) {
            TpsTaperCurr(1);
            if (gpio(now) & kTpsGpio4Level) {
                m.acStatus = TPS_AC_DOCK;
                report(kEvTypePower, 1, 1, "TPS_DOCKING(1) detected");
            } else {
                m.acStatus = TPS_AC_ADAPTER;
                report(kEvTypeAcAdapter, 7, 1, "TPS_AC(1) detected");
            }
            return;
        }
        if (chg(now) & kTpsUsbPower)
            TpsTaperCurr(0);
        // The stored acStatus, not the present GPIO4 level, selects the event to take back, so the
        // release matches what was reported on arrival. The combined state takes back both the
        // dock and the adapter.
        if (m.acStatus == TPS_AC_DOCK) {
            report(kEvTypePower, 1, 0, "TPS_DOCKING(0) detected");
        } else if (m.acStatus == TPS_AC_ADAPTER) {
            report(kEvTypeAcAdapter, 7, 0, "TPS_AC(0) detected");
        } else if (m.acStatus == TPS_AC_ADAPTER_DOCK) {
            printk("<6>TPS_DOCKING(0) detected\n");
            gpio_input_event(kEvTypePower, 1, 0);
            gpio_input_event(kEvTypeAcAdapter, 7, 0);
        }
        m.acStatus = TPS_AC_NONE;
        return;
    }
    // AC power has not changed here, so the old bit stands for both readings. Only a rising GPIO4
    // level, a dock joining an adapter, is left to report.
    if ((chg(old) & kTpsAcPower) && !(gpio(old) & kTpsGpio4Level) && (gpio(now) & kTpsGpio4Level)) {
        m.acStatus = TPS_AC_ADAPTER_DOCK;
        report(kEvTypePower, 1, 1, "TPS_AC(1)->TPS_DOCKING(1) detected");
    }
}

// One round; the mask is held but while asleep.
void monitorRound() {
    TpsMcb& m = tps65010_mcb;
    uint32_t old = m.status;
    uint32_t now = TpsReadRegisters(kDebounceTicks, kDebounceReads);
    // The reading may be cut short by the signal, so the round ends before any rule acts on it.
    if (signal_pending(kapi_current()))
        return;
    printk("<6>TPS regs: 0x%02x:0x%02x, 0x%02x:0x%02x 0x%02x:0x%02x\n", chg(old), chg(now), reg(old), reg(now),
           gpio(old), gpio(now));
    bool poll = chargerRules(old, now);
    usbRules(old, now);
    acRules(old, now);
    if (now != old)
        m.status = now;
    // After a flood the line stays disabled for ten rounds. Polling is forced meanwhile, because
    // an unlimited sleep could not be ended by an interrupt that is switched off.
    if (m.enableIrqDelay) {
        --m.enableIrqDelay;
        printk("<3>TPS Error: enable_irq_delay = %d\n", m.enableIrqDelay);
        if (!m.enableIrqDelay)
            enable_irq(kIrqTps65010);
        poll = true;
    }
    ++m.rounds;
    if (poll || (chg(now) & 0x01) || ((chg(now) & kTpsUsbPower) && (chg(now) & kTpsAcPower))) {
        TPS_DBG("Run polling loop");
        interruptible_sleep_on_timeout(&m.monWq, kPollTicks);
        return;
    }
    TPS_DBG("Run interrupt loop");
    int g = TpsReadReg(TPS_DEFGPIO);
    // The level is read once more before the unlimited sleep. If it has moved since the debounced
    // reading, a new round handles it instead of sleeping over the change.
    if (g >= 0 && ((g ^ gpio(m.status)) & kTpsGpio4Level)) {
        printk("<6>DEFGPIO_VAL4 out of synch\n");
        return;
    }
    // Requests are considered only on this path, never while polling, and wait while a driver
    // holds the board awake. Either answer goes through TpsSetBigSleepEnable, which also clears
    // the request.
    if (m.sleepReq && !g_driverWakeup) {
        if (reg(now) & kTpsNoCharger) {
            TpsSetBigSleepEnable(1);
        } else {
            printk("<6>Big sleep request ignored\n");
            TpsSetBigSleepEnable(0);
        }
    }
    // The processor's interrupt mask is still held, so an interrupt raised by this unmasking is
    // not handled until the thread is going to sleep, and its wake-up is not lost.
    tps65010_unmask_interrupts();
    interruptible_sleep_on(&m.monWq);
}

int monitorThread(void*) {
    kapi_block_signals_but_kill();
    kapi_set_comm("tps65010t");
    complete(&g_monStarted);
    task_struct* me = kapi_current();
    {
        Masked mk;
        while (!signal_pending(me))
            monitorRound();
        // With the thread ending, no round is left to answer the chip, so its interrupts are
        // masked on the way out.
        tps65010_mask_interrupts(0);
    }
    return 0;
}

}  // namespace

void tps65010_isr(int, void*, pt_regs*) {
    TPS_DBG("TPS isr enter!!!");
    // An interrupt ends big sleep and also drops a request that has not been answered yet.
    TpsSetBigSleepEnable(0);
    tps65010_mask_interrupts(0);
    // Reading the status acknowledges the chip.
    TpsReadReg(TPS_CHGSTATUS);
    TpsReadReg(TPS_REGSTATUS);
    unsigned long now = jiffies;
    // With the threshold at 3, the first interrupt in a tick sets the count to 0, the next three
    // raise it to 3, and the fifth makes it 4 and disables the line.
    if (iflood_thr && now != g_lckJif) {
        g_lckCnt = 0;
        g_lckJif = now;
    } else if (++g_lckCnt > iflood_thr) {
        printk("<3>TPS Error: interrupt flooding\n");
        disable_irq(kIrqTps65010);
        g_lckCnt = 0;
        tps65010_mcb.enableIrqDelay = kIrqOffRounds;
        ++tps65010_mcb.intFloodCnt;
    }
    wake_up_interruptible(&tps65010_mcb.monWq);
}


void TpsSetBigSleepEnable(int on) {
    printk("<6>Enter big sleep mode %d\n", on);
    Masked m;
    TpsMaskVmainVcore(on);
    big_sleep_enabled = on;
    // Granted, refused or cancelled, the request is used up.
    tps65010_mcb.sleepReq = 0;
}

int TpsGetBigSleepEnable() {
    Masked m;
    return big_sleep_enabled;
}

void wmSleepReqByApp(int on) {
    Masked m;
    g_appSleep = on;
    if (!on) {
        TpsSetBigSleepEnable(0);
        return;
    }
    // While a driver holds the board awake, only the wish is remembered; wmWakeupByDriver files
    // the request later.
    if (!g_driverWakeup) {
        tps65010_mcb.sleepReq = 1;
        wake_up_interruptible(&tps65010_mcb.monWq);
    }
}

void wmWakeupByDriver(int driver, int awake) {
    // A shift by the width of the type or more is undefined, so the driver number must fit the
    // bits of the word.
    if (driver < 0 || driver >= static_cast<int>(8 * sizeof g_driverWakeup))
        return;
    Masked m;
    unsigned long bit = 1ul << driver;
    if (awake) {
        if (!g_driverWakeup && g_appSleep)
            TpsSetBigSleepEnable(0);
        g_driverWakeup |= bit;
        return;
    }
    g_driverWakeup &= ~bit;
    // With drivers 0 and 3 awake the word is 9. Releasing 0 leaves 8 and does nothing; releasing 3
    // leaves 0 and files the application's request.
    if (!g_driverWakeup && g_appSleep) {
        tps65010_mcb.sleepReq = 1;
        wake_up_interruptible(&tps65010_mcb.monWq);
    }
}

void tps65010_set_vbus_handler(void (*handler)(int)) {
    Masked m;
    // A handler being removed is told that power is gone while it is still installed. One
    // installed while USB power is present is told 1 at once, as no change would announce it.
    if (usb_status && !handler)
        tellVbus(0);
    g_vbusHandler = handler;
    if (usb_status && handler)
        handler(1);
}

int tpsMon_start() {
    {
        Masked m;
        usb_status = 0;
        g_vbusHandler = nullptr;
        g_appSleep = 0;
        g_driverWakeup = 0;
        g_lckJif = 0;
        g_lckCnt = 0;
        big_sleep_enabled = 0;
    }
    // The queues and the completion must be ready before the thread starts, since it uses them
    // straight away.
    init_waitqueue_head(&tps65010_mcb.monWq);
    init_waitqueue_head(&tps65010_mcb.debWq);
    init_completion(&g_monStarted);
    tps65010_mcb.monThread = kernel_thread(monitorThread, nullptr, 0);
    if (tps65010_mcb.monThread <= 0) {
        tps65010_mcb.monThread = 0;
        return -ENOMEM;
    }
    // Returns only after the thread has set up its signals, so a later SIGKILL finds it prepared.
    wait_for_completion(&g_monStarted);
    return 0;
}

void tpsMon_stop() {
    if (!tps65010_mcb.monThread)
        return;
    send_sig(SIGKILL, kapi_thread_task(tps65010_mcb.monThread), 1);
    // The thread may be asleep in either queue, so both are woken after the signal is sent. The
    // join must come before the queues are destroyed, because the thread uses them until it ends.
    wake_up_interruptible(&tps65010_mcb.monWq);
    wake_up_interruptible(&tps65010_mcb.debWq);
    kapi_thread_join(tps65010_mcb.monThread);
    tps65010_mcb.monThread = 0;
    {
        Masked m;
        big_sleep_enabled = 0;
        usb_status = 0;
        g_vbusHandler = nullptr;
    }
    iflood_thr = 3;
    kapi_waitqueue_destroy(&tps65010_mcb.monWq);
    kapi_waitqueue_destroy(&tps65010_mcb.debWq);
    kapi_completion_destroy(&g_monStarted);
}
