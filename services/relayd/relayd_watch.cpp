// relayd's power-input watcher: AC, headset, docking and USB lines from
// "/dev/input/event0", debounced for 100 ms on a thread of their own, and the
// charger's states as they come.
#include <signal.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "input_event.h"
#include "mosk_gpio.h"
#include "relayd_dm.h"
#include "tps65010.h"

namespace {

using Lock = std::unique_lock<std::mutex>;

// Bit i stands for input i both in `latched` and in the power chip's status word, so dmWatch_run
// can mask that word with 0xF and keep it as the latched state.
constexpr uint32_t kBit[DM_INPUTS] = {1, 2, 4, 8};
constexpr uint32_t kInputId[DM_INPUTS] = {DM_INPUT_AC, DM_INPUT_HEADSET, DM_INPUT_DOCKING, DM_INPUT_USB};
// With docking stamped T and picked after its sleep, rule a moves AC to T + 1000001. The next pass
// picks docking again, now old enough not to sleep, and rule a sets AC to T. The tie then goes to
// AC, the lower input, and rule b accepts the docking, all at T + 100 ms.
constexpr uint64_t kRuleAShift = 1000001;  // 1 s and 1 µs

uint32_t presentState(DmServer& s) {
    int v = 0;
    s.hw.tpsIoctl(TPS_IOCTL_INPUT_STATUS, &v);  // a failure reads as nothing present
    return static_cast<uint32_t>(v);
}

void dcPowerToInit(DmServer& s, int state) {
    syslog(LOG_DEBUG, "SendDCPowerStatusToInit(%d)\n", state);
    if (state) {
        s.hw.chargingUpdate(1);
        syslog(LOG_INFO, " DC Power connected\n");
        return;
    }
    syslog(LOG_DEBUG, "SendDCPowerStatusToInit DC_POWER_DISCONNECTED\n");
    if (s.hw.chargerConnected())
        return;  // another charger still feeds the handset
    s.hw.chargingUpdate(0);
    syslog(LOG_INFO, " DC Power disconnected\n");
}

// Reports one input or charger state in its four ways. Under the watcher's
// lock, so reports leave in the order the states were accepted.
void reportLocked(DmServer& s, uint32_t id, uint32_t state) {
    dmServer_notify(s, id, &state, 1);
    // While this is 1 it marks the input events as initial and holds back the updates to init
    // below; dmWatch_replay sends a single one instead.
    const uint32_t flag = static_cast<uint32_t>(s.watch.initialReport);
    const bool on = state != 0;
    bool power = false;
    uint32_t data[3];
    uint32_t cls = 0, n = 0;
    switch (id) {
    case DM_INPUT_AC:
        s.hw.setGpioStat(GPIO_STAT_AC, on ? 1 : 0);
        syslog(LOG_INFO, on ? "AC Connected\n" : "AC Disconnected\n");
        cls = 1, n = 2, data[0] = on ? 1 : 0, data[1] = flag, power = true;
        break;
    case DM_INPUT_USB:
        s.hw.setGpioStat(GPIO_STAT_USB, on ? 3 : 2);
        syslog(LOG_INFO, on ? "USB Connected\n" : "USB Disconnected\n");
        cls = 8, n = 2, data[0] = on ? 2 : 3, data[1] = flag, power = true;
        break;
    case DM_INPUT_DOCKING:
        s.hw.setGpioStat(GPIO_STAT_DOCKING, on ? 0 : 1);
        syslog(LOG_INFO, on ? "Docking Connected\n" : "Docking Disconnected\n");
        cls = 16, n = 2, data[0] = on ? 0 : 1, data[1] = flag, power = true;
        break;
    case DM_INPUT_HEADSET:
        s.hw.setGpioStat(GPIO_STAT_HEADSET, on ? 1 : 0);
        syslog(LOG_INFO, on ? "Headset Connected\n" : "Headset Disconnected\n");
        cls = 32, n = 3, data[0] = 0, data[1] = on ? 1 : 0, data[2] = flag;
        break;
    case DM_INPUT_FULL:
    case DM_INPUT_CHARGING:
    case DM_INPUT_SUSPENDED:
    case DM_INPUT_NO_CHARGER:
    case DM_INPUT_CHARGE_ERROR: {
        // Indexed by the distance from DM_INPUT_FULL, so the five ids must stay consecutive and in
        // this order: DM_INPUT_SUSPENDED is two past it and gives 1.
        static constexpr uint32_t kCharger[] = {5, 0, 1, 2, 3};
        cls = 4, n = 1, data[0] = kCharger[id - DM_INPUT_FULL];
        break;
    }
    default:
        break;  // the charger line: the notification only
    }
    if (cls)
        s.hw.postEvent(cls, n, data, 1);
    if (power && !flag)
        dcPowerToInit(s, on ? 1 : 0);
}

// A connected input is notified with its own bit, or with 1 when rule b or c accepted it. Docking
// goes out as 4 from a replay but as 1 after rule b; AC is 1 either way.
void reportInputLocked(DmServer& s, int i, bool connected, bool ruleAccepted = false) {
    reportLocked(s, kInputId[i], connected ? (ruleAccepted ? 1 : kBit[i]) : 0);
}

// The stamp keeps the time the line first left its latched state. Repeats of the same value leave
// it alone and a return to the latched value clears it, so a bounce leaves nothing to accept.
void recordChange(DmServer& s, int i, bool v) {
    DmWatch& w = s.watch;
    Lock l(w.lock);
    bool latched = w.latched & kBit[i];
    if (v != latched && w.stamp[i] == 0) {
        uint64_t now = s.clock.nowUs(s.clock.ctx);
        w.stamp[i] = now ? now : 1;  // 0 means nothing pending
    } else if (v == latched) {
        w.stamp[i] = 0;
    }
    // Counted even when no stamp changed. A busy debounce thread is not signalled, but it finds
    // `recorded` different from `seen` before its next wait and makes another pass.
    ++w.recorded;
    if (w.waiting == 0)
        w.changed.notify_one();
}

// The earliest pending stamp not after now (ties: the lower input); -1 none.
// `next` gets the earliest stamp still to come, 0 when none.
int pickLocked(const DmWatch& w, uint64_t now, uint64_t* next) {
    int pick = -1;
    *next = 0;
    for (int i = 0; i < DM_INPUTS; ++i) {
        uint64_t t = w.stamp[i];
        if (!t)
            continue;
        if (t > now) {
            if (!*next || t < *next)
                *next = t;
        } else if (pick < 0 || t < w.stamp[pick]) {
            pick = i;
        }
    }
    return pick;
}

// A pending USB change, plug or unplug, cancels a pending AC change, so a pair within one window
// is reported as USB alone.
void dropAcForUsbLocked(DmWatch& w) {
    if (w.stamp[DM_IN_USB])
        w.stamp[DM_IN_AC] = 0;
}

// The accepting rules for the picked input.
void applyRulesLocked(DmServer& s, int pick, uint32_t present, bool slept) {
    // The first rule that matches ends the call and rule d takes what is left. Rule a reports
    // nothing: it only moves the AC stamp and leaves the decision to the thread's next pass.
    DmWatch& w = s.watch;
    uint32_t& L = w.latched;
    const bool acLatched = L & kBit[DM_IN_AC];
    if (pick == DM_IN_DOCKING && !acLatched && !(L & kBit[DM_IN_DOCKING]) && w.stamp[DM_IN_AC]) {
        // a: AC and docking came together; rule b settles the pair as docking.
        w.stamp[DM_IN_AC] = w.stamp[DM_IN_DOCKING] + (slept ? kRuleAShift : 0);
        return;
    }
    if (pick == DM_IN_AC && w.stamp[DM_IN_DOCKING] && !acLatched) {
        // b
        reportInputLocked(s, DM_IN_DOCKING, true, true);
        L |= kBit[DM_IN_DOCKING];
        w.stamp[DM_IN_AC] = w.stamp[DM_IN_DOCKING] = 0;
        return;
    }
    if (pick == DM_IN_DOCKING && (L & kBit[DM_IN_DOCKING])) {
        // c: undocked; an adapter plugged straight in may remain.
        L &= ~kBit[DM_IN_DOCKING];
        // With latched 0x4 and status 0x1, docking is reported gone, then AC connected, and
        // latched ends as 0x1. With latched 0xD and status 0x9 the power is put down to USB, so AC
        // is reported gone too and 0x8 remains.
        reportInputLocked(s, DM_IN_DOCKING, false);
        w.stamp[DM_IN_DOCKING] = 0;
        const bool usb = (L & kBit[DM_IN_USB]) || (present & kBit[DM_IN_USB]);
        if (!acLatched && (present & kBit[DM_IN_AC]) && !usb) {
            L |= kBit[DM_IN_AC];
            reportInputLocked(s, DM_IN_AC, true, true);
            w.stamp[DM_IN_AC] = 0;
        } else if (acLatched && usb) {
            L &= ~kBit[DM_IN_AC];
            reportInputLocked(s, DM_IN_AC, false);
            w.stamp[DM_IN_AC] = 0;
        }
        return;
    }
    // d
    L ^= kBit[pick];
    // A stamp means the line left its latched state, so flipping the bit gives the new state
    // without reading the line again.
    reportInputLocked(s, pick, L & kBit[pick]);
    w.stamp[pick] = 0;
}

void* debounceThread(void* arg) {
    auto& s = *static_cast<DmServer*>(arg);
    DmWatch& w = s.watch;
    // Held throughout except in the wait and around the two sleeps, where the event thread can
    // record changes. Stamps read before a sleep must therefore be looked at again after it.
    Lock l(w.lock);
    for (;;) {
        w.waiting = 0;
        w.changed.wait(l, [&] { return w.stop || w.recorded != w.seen; });
        if (w.stop)
            return nullptr;
        w.seen = w.recorded;
        w.waiting = 1;
        for (;;) {
            uint64_t now = s.clock.nowUs(s.clock.ctx), next = 0;
            int pick = pickLocked(w, now, &next);
            if (pick < 0) {
                if (!next)
                    break;
                l.unlock();
                s.clock.sleepUs(s.clock.ctx, next - now);
                l.lock();
                if (w.stop)
                    return nullptr;
                continue;
            }
            const uint64_t picked = w.stamp[pick];
            // A change that aged while another was handled sleeps only for the rest. With AC
            // changed at T and the headset at T + 30 ms, AC is settled at T + 100 ms; the headset
            // is then 70 ms old and sleeps 30 ms more.
            const uint64_t age = now - picked;
            uint32_t present;
            bool slept = false;
            // A change of this very moment waits its whole 100 ms too.
            if (age < DM_DEBOUNCE_US) {
                l.unlock();
                s.clock.sleepUs(s.clock.ctx, DM_DEBOUNCE_US - age);
                l.lock();
                if (w.stop)
                    return nullptr;
                // Comes before the comparison below, so that an AC change overtaken by USB during
                // the sleep fails it and is not reported.
                dropAcForUsbLocked(w);
                // The stamp also identifies the change. For a change at T, back at T + 60 ms and
                // again at T + 80 ms, the stamp found at T + 100 ms is no longer T, and the new
                // window runs to T + 180 ms.
                if (w.stamp[pick] != picked)
                    continue;  // bounced back or changed again
                present = presentState(s);
                slept = true;
            } else {
                present = presentState(s);
                dropAcForUsbLocked(w);
            }
            applyRulesLocked(s, pick, present, slept);
        }
    }
}

// Takes the watcher's lock itself, so the caller must not hold it. Charger states are neither
// latched nor debounced, and their value is 0: the id alone tells the state.
void chargerLocked(DmServer& s, uint32_t id) {
    Lock l(s.watch.lock);
    reportLocked(s, id, 0);
}

bool sleepOrStop(DmServer& s, uint64_t us) {
    s.clock.sleepUs(s.clock.ctx, us);
    Lock l(s.watch.lock);
    return !s.watch.stop;
}

// The gadget link is reset at once on the watcher's thread; the debounce
// thread reports the unplug meanwhile.
void gadgetReset(DmServer& s) {
    struct Step {
        const char* node;
        unsigned int code;
    };
    static constexpr Step kSteps[] = {
        {"/dev/g_ether", 513}, {"/dev/omap_udc", 515}, {"/dev/omap_udc", 516}, {"/dev/g_ether", 514}};
    // The four steps, each followed by 60 ms, keep the event loop busy for 240 ms, and no event is
    // read meanwhile. A stop leaves the remaining steps undone.
    for (const Step& st : kSteps) {
        s.hw.gadgetIoctl(st.node, st.code);
        if (!sleepOrStop(s, DM_GADGET_STEP_US))
            return;
    }
}

}  // namespace

bool dmWatch_event(DmServer& s, const uint8_t* rec, size_t len) {
    if (len < sizeof(InputEventRecord)) {
        syslog(LOG_WARNING, "input watcher: %zu-byte event record ignored\n", len);
        return true;
    }
    InputEventRecord e;
    std::memcpy(&e, rec, sizeof e);
    if (e.type == kEvTypeDeviceGone)
        return false;
    if (e.type == kEvAcAdapter.type && e.code == kEvAcAdapter.code) {
        recordChange(s, DM_IN_AC, e.value != 0);
    } else if (e.type == kEvHeadsetLine.type && e.code == kEvHeadsetLine.code) {
        recordChange(s, DM_IN_HEADSET, e.value == 0);  // the line is low with a headset in
    } else if (e.type == kEvTypePower) {
        switch (e.code) {
        case 1: recordChange(s, DM_IN_DOCKING, e.value != 0); break;
        case 6:
            // Recorded before the reset, so the 100 ms window starts at the unplug and not 240 ms
            // later.
            recordChange(s, DM_IN_USB, e.value != 0);
            if (e.value == 0)
                gadgetReset(s);
            break;
        case 2: chargerLocked(s, DM_INPUT_FULL); break;
        case 7: chargerLocked(s, DM_INPUT_CHARGING); break;
        case 8: chargerLocked(s, DM_INPUT_SUSPENDED); break;
        case 9: chargerLocked(s, DM_INPUT_NO_CHARGER); break;
        case 10: chargerLocked(s, DM_INPUT_CHARGE_ERROR); break;
        case 12: chargerLocked(s, DM_INPUT_CHARGER_LINE); break;
        default: break;
        }
    }
    return true;
}

void dmWatch_replay(DmServer& s) {
    DmWatch& w = s.watch;
    Lock l(w.lock);
    for (int i = 0; i < DM_INPUTS; ++i)
        reportInputLocked(s, i, w.latched & kBit[i]);
    // The flag is cleared only after the reports above and the single update, all under one lock,
    // so no report of the debounce thread can fall in between.
    if (w.initialReport) {
        dcPowerToInit(s, s.hw.chargerConnected() ? 1 : 0);
        w.initialReport = 0;
    }
}

bool dmWatch_debounceIdle(DmServer& s) {
    Lock l(s.watch.lock);
    return s.watch.debounceStarted && s.watch.waiting == 0 && s.watch.recorded == s.watch.seen;
}

void dmWatch_stop(DmServer& s) {
    {
        // Set under the lock so that the debounce thread cannot test the flag, miss the signal and
        // then wait. The interrupt below is for threads in a clock sleep, which the condition
        // variable does not reach.
        Lock l(s.watch.lock);
        s.watch.stop = true;
    }
    s.watch.changed.notify_all();
    s.clock.interrupt(s.clock.ctx);
}

int dmWatch_run(DmServer& s) {
    DmWatch& w = s.watch;
    int fd = s.hw.eventOpen();
    if (fd < 0)
        syslog(LOG_ERR, "input watcher: cannot open /dev/input/event0: %m; trying again every second\n");
    {
        Lock l(w.lock);
        w.waiting = 1;
    }
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits the signal mask, so signals sent to the process are left to other
    // threads.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&w.debounce, nullptr, debounceThread, &s);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        uint32_t code = DM_WATCHER_FAILED;
        dmServer_notify(s, DM_RESULT, &code, 1);
        if (fd >= 0)
            s.hw.eventClose(fd);
        return 1;
    }
    {
        Lock l(w.lock);
        w.debounceStarted = true;
        // Latched before the first event is read, because recordChange compares against it. Status
        // 0x5, power and docking, is kept as 0x4.
        w.latched = presentState(s) & 0xF;
        if (w.latched & (kBit[DM_IN_DOCKING] | kBit[DM_IN_USB]))
            w.latched &= ~kBit[DM_IN_AC];  // bit 0 is any power, not the adapter
    }
    dmWatch_replay(s);
    // Keeps the log to one line per outage: it stays true from a failed open or read until a read
    // succeeds, so reopening the node alone does not bring the message back.
    bool failing = fd < 0;
    for (;;) {
        {
            Lock l(w.lock);
            if (w.stop)
                break;
        }
        if (fd < 0) {
            if (!sleepOrStop(s, DM_RETRY_US))
                break;
            fd = s.hw.eventOpen();
            if (fd >= 0)
                syslog(LOG_INFO, "input watcher: /dev/input/event0 open\n");
            continue;
        }
        uint8_t rec[sizeof(InputEventRecord)];
        ssize_t n = s.hw.eventRead(fd, rec, sizeof rec);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (!failing)
                syslog(LOG_ERR, "input watcher: read: %s; trying again every second\n",
                       n < 0 ? std::strerror(errno) : "end of file");
            failing = true;
            s.hw.eventClose(fd);
            fd = -1;
            continue;
        }
        failing = false;
        if (!dmWatch_event(s, rec, static_cast<size_t>(n)))
            break;
    }
    if (fd >= 0)
        s.hw.eventClose(fd);
    // Also needed after an event of type 31, which leaves the loop without setting the flag: the
    // debounce thread returns only on `stop`, and the join would otherwise wait forever.
    dmWatch_stop(s);
    pthread_join(w.debounce, nullptr);
    {
        Lock l(w.lock);
        w.debounceStarted = false;
    }
    return 0;
}
