/*
 * Drives the power state machine: it defines the kernel's power points, classes and policies,
 * keeps copies of the handset's inputs and turns their changes into events. An event goes through
 * pw_feed to pw_step, whose table cell gives the policy, the action and the next state. The
 * outside world is reached mostly through d->ops, which must be filled in before pw_start. State,
 * input copies, statistics and the single alarm share d->lock, which is recursive because these
 * functions call each other while holding it. pw_start must run first, since it creates the
 * policies that pw_setPolicy selects by name.
 */
#include "pw_core.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "mosk_dm.h"
#include "mosk_event.h"
#include "mosk_gpio.h"

// One index ties the tables together: point i, class i, vector i and policy name i belong to each
// other. Entry 20, for example, pairs op_big_sleep with class_big_sleep and the vector starting
// 1500, 3. An entry added or moved in one table must be added or moved in all of them.
const char* const kPwPointNames[kPwPolicies] = {
    "op_standby",           "op_active_1_dsp",         "op_active_1_rtp_1_dsp",    "op_active_2_rtp_1_dsp",
    "op_active_2_rtp_2_dsp", "op_scanning",            "op_roam_1_dsp",            "op_roam_1_rtp_1_dsp",
    "op_roam_2_rtp_1_dsp",  "op_roam_2_rtp_2_dsp",     "op_standby_ui",            "op_active_1_dsp_ui",
    "op_active_1_rtp_1_dsp_ui", "op_active_2_rtp_1_dsp_ui", "op_active_2_rtp_2_dsp_ui", "op_scanning_ui",
    "op_roam_1_dsp_ui",     "op_roam_1_rtp_1_dsp_ui",  "op_roam_2_rtp_1_dsp_ui",   "op_roam_2_rtp_2_dsp_ui",
    "op_big_sleep",         "op_big_sleep_scanning",
};

const char* const kPwClassNames[kPwPolicies] = {
    "class_standby",           "class_active_1_dsp",         "class_active_1_rtp_1_dsp",
    "class_active_2_rtp_1_dsp", "class_active_2_rtp_2_dsp",  "class_scanning",
    "class_roam_1_dsp",        "class_roam_1_rtp_1_dsp",     "class_roam_2_rtp_1_dsp",
    "class_roam_2_rtp_2_dsp",  "class_standby_ui",           "class_active_1_dsp_ui",
    "class_active_1_rtp_1_dsp_ui", "class_active_2_rtp_1_dsp_ui", "class_active_2_rtp_2_dsp_ui",
    "class_scanning_ui",       "class_roam_1_dsp_ui",        "class_roam_1_rtp_1_dsp_ui",
    "class_roam_2_rtp_1_dsp_ui", "class_roam_2_rtp_2_dsp_ui", "class_big_sleep",
    "class_big_sleep_scanning",
};

// The kernel's machine-dependent vector of each point, passed as it stands.
const int kPwOpVectors[kPwPolicies][kPwOpParams] = {
    {1500, 4, 1, 1, 2, 2, 2, 2, 2},   {1500, 6, 1, 2, 2, 4, 2, 2, 4},   {1500, 12, 1, 2, 2, 4, 2, 2, 4},
    {1500, 12, 1, 1, 2, 4, 2, 2, 4},  {1500, 12, 1, 1, 2, 4, 1, 1, 4},  {1500, 6, 1, 1, 2, 2, 2, 2, 4},
    {1500, 6, 1, 2, 2, 4, 2, 2, 4},   {1500, 12, 1, 2, 2, 4, 2, 2, 4},  {1500, 12, 1, 1, 2, 4, 2, 2, 4},
    {1500, 12, 1, 1, 2, 4, 1, 1, 4},  {1500, 12, 1, 1, 4, 4, 4, 4, 4},  {1500, 12, 1, 1, 2, 4, 2, 2, 4},
    {1500, 12, 1, 1, 2, 4, 2, 2, 4},  {1500, 12, 1, 1, 2, 4, 2, 2, 4},  {1500, 12, 1, 1, 2, 4, 1, 1, 4},
    {1500, 12, 1, 1, 2, 4, 2, 2, 4},  {1500, 12, 1, 1, 2, 4, 2, 2, 4},  {1500, 12, 1, 1, 2, 4, 2, 2, 4},
    {1500, 12, 1, 1, 2, 4, 2, 2, 4},  {1500, 12, 1, 1, 2, 4, 1, 1, 4},  {1500, 3, 1, 1, 1, 1, 1, 1, 1},
    {1500, 3, 1, 1, 1, 1, 1, 1, 1},
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr uint32_t kLcdId = DM_DISPLAY_POWER;       // 0x100000b1
constexpr uint32_t kBacklightId = DM_POWER_RAIL_BACKLIGHT;  // 0x400036
// The only failure of the display call that is tried again; other nonzero results end the sequence
// at once.
constexpr int kLcdBusy = 16;
// Attempts in all, so at most two one-second waits fall between them.
constexpr int kLcdAttempts = 3;

// Reads the board clock in seconds. A failed read is logged and gives 0, which callers cannot tell
// from a real reading of 0.
long boardNow(PwDaemon* d) {
    int s = 0;
    if (d->ops.boardSeconds(d->ops.ctx, &s) != 0) {
        pw_log(d, LOG_ERR, "Unable to read velk timer\n");
        return 0;
    }
    return s;
}

// There is one alarm slot, so arming replaces whatever was pending, whatever its kind. The caller
// holds the lock, which keeps the due time and the kind in step, and the notification makes the
// timer thread work out its wait again.
void setAlarm(PwDaemon* d, uint64_t afterMs, int kind) {
    d->alarmDueMs = d->ops.nowMs(d->ops.ctx) + afterMs;
    // A due time of 0 means that no alarm is set, so a sum that lands on 0 is moved to 1.
    if (d->alarmDueMs == 0)
        d->alarmDueMs = 1;
    d->timerKind = kind;
    if (d->ops.alarmChanged)
        d->ops.alarmChanged(d->ops.ctx);
}

// Limits a count to 0 to 2: -1 gives 0 and 5 gives 2. The replay in pw_enable relies on 2 being
// the highest count.
int clampCount(int v) { return v < 0 ? 0 : v > 2 ? 2 : v; }

// One attempt sequence of the display's power call.
void lcdPower(PwDaemon* d, uint32_t on) {
    // pw_display calls this with the lock held, so events, the timer and dumps wait as well while
    // a busy display is retried.
    for (int attempt = 1;; ++attempt) {
        // Counts attempts, not successes: a switch-on that is busy twice and then works adds 3.
        ++(on ? d->displayOnAttempts : d->displayOffAttempts);
        int rc = d->ops.lcm(d->ops.ctx, kLcdId, on);
        if (rc == 0)
            return;
        if (rc != kLcdBusy) {
            pw_log(d, LOG_ERR, "Error while turning on display: %m");
            return;
        }
        if (attempt == kLcdAttempts) {
            pw_log(d, LOG_ERR, "Unable to set the LCD display");
            return;
        }
        d->ops.sleepSeconds(d->ops.ctx, 1);
    }
}

// Carries out the action letter of a table cell. The helpers do nothing when the display or big
// sleep is already as asked, so an action may repeat what already holds. Letters without a case do
// nothing.
void runAction(PwDaemon* d, char action) {
    switch (action) {
    case PW_X:
        pw_log(d, LOG_ERR, "Invalid event\n");
        break;
    case PW_S:
        pw_setBigSleep(d, 0);
        break;
    case PW_U:
        pw_setBigSleep(d, 0);
        pw_display(d, 1);
        break;
    case PW_D:
        pw_setBigSleep(d, 0);
        pw_display(d, 0);
        break;
    case PW_T:
        // Starts the countdown to big sleep. This must come after pw_step's own cancel, or the new
        // alarm would be dropped straight away.
        pw_armBigSleep(d);
        pw_display(d, 0);
        pw_setBigSleep(d, 0);
        break;
    case PW_B:
        pw_log(d, LOG_INFO, " Turning BIGSLEEP ON");
        pw_setBigSleep(d, 1);
        break;
    default:
        break;
    }
}

// A count input (RTP streams, DSP channels) that changed: one open or close event per step.
void countChanged(PwDaemon* d, int* copy, int now, int openEv, int closeEv) {
    // The copy takes its new value before any event is fed. Going from 0 to 2 feeds two open
    // events, going from 2 to 1 feeds one close event, and an equal value feeds none.
    now = clampCount(now);
    int old = *copy;
    *copy = now;
    for (int i = old; i < now; ++i)
        pw_feed(d, openEv);
    for (int i = now; i < old; ++i)
        pw_feed(d, closeEv);
}

}  // namespace

// Formats into a fixed buffer, so text beyond 511 characters is cut. Callers using %m must log
// straight after the failing call, because %m prints errno as it is at that moment.
void pw_log(PwDaemon* d, int priority, const char* fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (d->ops.log)
        d->ops.log(d->ops.ctx, priority, text);
}

// Points come first, then classes, then policies, because each level names entries of the one
// before. A failed step is logged and the rest still run.
void pw_setupDpm(PwDaemon* d) {
    DpmParam p{};
    if (d->ops.dpm(d->ops.ctx, DPM_TERMINATE, &p) != 0)
        pw_log(d, LOG_ERR, "Could not terminate POWERWISE. Error: %m\n");
    if (d->ops.dpm(d->ops.ctx, DPM_INIT, &p) != 0)
        pw_log(d, LOG_ERR, "Could not initialize POWERWISE. Error: %m\n");
    for (int i = 0; i < kPwPolicies; ++i) {
        p = DpmParam{kPwPointNames[i], nullptr, 0, kPwOpVectors[i]};
        if (d->ops.dpm(d->ops.ctx, DPM_CREATE_OPT, &p) != 0)
            pw_log(d, LOG_ERR, "Could not create POWERWISE operating point %d. Error: %m\n", i);
    }
    for (int i = 0; i < kPwPolicies; ++i) {
        p = DpmParam{kPwClassNames[i], &kPwPointNames[i], 1, nullptr};
        if (d->ops.dpm(d->ops.ctx, DPM_CREATE_CLASS, &p) != 0)
            pw_log(d, LOG_ERR, "Could not create POWERWISE operating class %d. Error: %m\n", i);
    }
    for (int i = 0; i < kPwPolicies; ++i) {
        // Every task state gets the same class, so choosing policy i means point i whatever the
        // running task's state.
        const char* classes[DPM_TASK_STATES];
        for (auto& c : classes)
            c = kPwClassNames[i];
        p = DpmParam{kPwPolicyNames[i], classes, DPM_TASK_STATES, nullptr};
        if (d->ops.dpm(d->ops.ctx, DPM_CREATE_POLICY, &p) != 0)
            pw_log(d, LOG_ERR, "Could not create POWERWISE policy %d. Error: %m\n", i);
    }
    Lock l(d->lock);
    for (auto& s : d->stats)
        s = PwStat{};
    // With this flag off, the policy set below is only a starting value: the first pw_setPolicy
    // credits it with no time.
    d->statsRunning = false;
    d->policy = PW_POLICY_FULL;
}

// Selects a policy in the kernel and moves the time accounting over to it. An index out of range
// is ignored, which also keeps it away from the name and statistics arrays.
void pw_setPolicy(PwDaemon* d, int policy) {
    if (policy < 0 || policy >= kPwPolicies)
        return;
    Lock l(d->lock);
    pw_log(d, LOG_INFO, "Setting policy to :%s\n", kPwPolicyNames[policy]);
    DpmParam p{kPwPolicyNames[policy], nullptr, 0, nullptr};
    if (d->ops.dpm(d->ops.ctx, DPM_SET_POLICY, &p) != 0)
        pw_log(d, LOG_ERR, "Unable to set the POWERWISE policy : %s Error: %m\n", kPwPolicyNames[policy]);
    long now = boardNow(d);
    // Before the first selection no policy runs: its time since boot is no policy's.
    if (d->statsRunning) {
        // Closes the running interval: a policy started at 100 and left at 160 gains 60 seconds.
        PwStat& old = d->stats[d->policy];
        old.seconds += now - old.start;
        // Cleared before the new start is written below, because the same policy may be selected
        // again and both lines then touch one entry. Its interval is closed, a new one begins and
        // its count rises.
        old.start = 0;
    }
    d->statsRunning = true;
    d->policy = policy;
    d->stats[policy].count += 1;
    d->stats[policy].start = now;
}

// Puts the machine in its full state directly, without the table. The display and a pending alarm
// are left alone; a big sleep event that comes due later is dropped by pw_feed while disabled.
void pw_disable(PwDaemon* d) {
    Lock l(d->lock);
    if (!d->enabled)
        return;
    pw_log(d, LOG_INFO, "POWERWISE Disabled");
    pw_setPolicy(d, PW_POLICY_FULL);
    d->state = PW_STATE_FULL;
    pw_setBigSleep(d, 0);
    d->enabled = 0;
}

// Resumes from PW_STATE_FULL, where pw_disable left the machine, and replays the stored inputs as
// events so that the state catches up with what changed meanwhile.
void pw_enable(PwDaemon* d) {
    Lock l(d->lock);
    if (d->enabled)
        return;
    pw_log(d, LOG_INFO, "POWERWISE Enabled");
    d->enabled = 1;
    if (d->wlanConnected)
        pw_step(d, PW_EV_WLAN_CONNECTED);
    if (!d->uiActive)
        pw_step(d, PW_EV_UI_NOT_ACTIVE);
    // The replay counts down from two open channels and two open streams. With one DSP channel and
    // no RTP stream, it feeds one DSP close and then two RTP closes.
    for (int i = d->dspChannels; i < 2; ++i)
        pw_step(d, PW_EV_CLOSE_DSP);
    for (int i = d->rtpStreams; i < 2; ++i)
        pw_step(d, PW_EV_CLOSE_RTP);
}

// Applies one table cell in a fixed order: policy, alarm cancel, action, next state. An unknown
// event is logged and changes nothing; kPwNone in a cell leaves the policy or the state as it is.
void pw_step(PwDaemon* d, int event) {
    Lock l(d->lock);
    if (event < 0 || event >= kPwEvents) {
        pw_log(d, LOG_ERR, " Received unknown event: %d\n", event);
        return;
    }
    pw_log(d, LOG_DEBUG, "process_msg state: %s event: %s \n", kPwStateNames[d->state], kPwEventNames[event]);
    const PwCell& c = kPwTable[d->state][event];
    if (c.policy != kPwNone)
        pw_setPolicy(d, c.policy);
    // An event in either of these states ends a running big sleep countdown. The test uses the
    // state before the transition, and it precedes the action so that PW_T can start a fresh
    // countdown.
    if (d->state == PW_STATE_STANDBY || d->state == PW_STATE_SCANNING)
        pw_cancelBigSleep(d);
    runAction(d, c.action);
    if (c.next != kPwNone)
        d->state = c.next;
}

// Entry point for input changes. While disabled, only the two UI events act, and directly on the
// display; other events are dropped, but the callers have already stored the inputs for pw_enable
// to replay.
void pw_feed(PwDaemon* d, int event) {
    Lock l(d->lock);
    if (d->enabled)
        pw_step(d, event);
    else if (event == PW_EV_UI_ACTIVE)
        pw_display(d, 1);
    else if (event == PW_EV_UI_NOT_ACTIVE)
        pw_display(d, 0);
}

void pw_display(PwDaemon* d, int on) {
    Lock l(d->lock);
    on = on ? 1 : 0;
    if (on == d->displayOn)
        return;
    // Recorded before the hardware calls, so a repeated request for the same setting returns early
    // whatever those calls gave.
    d->displayOn = on;
    if (on) {
        pw_log(d, LOG_INFO, "Display turned on: %d %d", d->displayOnAttempts, d->displayOffAttempts);
        d->ops.keypadLight(d->ops.ctx, 1);
        // The panel goes on before the backlight, and when switching off the backlight goes first,
        // so the backlight is not lit ahead of the panel.
        lcdPower(d, 1);
        d->ops.lcm(d->ops.ctx, kBacklightId, 1);
    } else {
        pw_log(d, LOG_INFO, "Display turned off: %d %d", d->displayOnAttempts, d->displayOffAttempts);
        d->ops.keypadLight(d->ops.ctx, 0);
        d->ops.lcm(d->ops.ctx, kBacklightId, 0);
        lcdPower(d, 0);
    }
}

// Sends the start or cancel request only when the setting changes, so callers may ask for 0
// freely.
void pw_setBigSleep(PwDaemon* d, int on) {
    Lock l(d->lock);
    on = on ? 1 : 0;
    if (on == d->bigSleep)
        return;
    d->bigSleep = on;
    pw_log(d, LOG_INFO, on ? "Big Sleep On\n" : "Big Sleep Off\n");
    d->ops.bigSleep(d->ops.ctx, on ? DM_BIG_SLEEP_START : DM_BIG_SLEEP_CANCEL);
}

void pw_armBigSleep(PwDaemon* d) {
    Lock l(d->lock);
    setAlarm(d, kPwBigSleepMs, PW_TIMER_BIG_SLEEP);
}

void pw_cancelBigSleep(PwDaemon* d) {
    Lock l(d->lock);
    // The slot may hold the start-up timer instead, which must keep running.
    if (d->timerKind != PW_TIMER_BIG_SLEEP)
        return;
    d->timerKind = PW_TIMER_NONE;
    d->alarmDueMs = 0;
    if (d->ops.alarmChanged)
        d->ops.alarmChanged(d->ops.ctx);
}

// Takes the inputs as they stand without feeding events. If the status record cannot be read, the
// earlier copies stay; the two power inputs come from GPIO and are refreshed either way.
void pw_readInputs(PwDaemon* d) {
    Lock l(d->lock);
    pw_log(d, LOG_DEBUG, "read_powerwise_config enter\n");
    StatusInfo st{};
    if (d->ops.statusInfo(d->ops.ctx, &st)) {
        d->dspChannels = clampCount(static_cast<int>(st.dsp_channels));
        d->rtpStreams = clampCount(static_cast<int>(st.rtp_streams));
        d->wlanConnected = st.wlanState != -1;
        d->uiActive = st.ui_active != 0;
        d->dspActive = st.dsp_active != 0;
        d->disable = st.powerwise_disable != 0;
    }
    // The GPIO reading has its own coding: 3 is power present here, while in the USB event 2 sets
    // the flag and 3 clears it.
    d->usbPower = d->ops.gpioStat(d->ops.ctx, GPIO_STAT_USB) == 3;
    if (d->usbPower)
        pw_log(d, LOG_INFO, "USB_POWER_CONNECTED ....");
    d->dcPower = d->ops.gpioStat(d->ops.ctx, GPIO_STAT_AC) == 1;
    if (d->dcPower)
        pw_log(d, LOG_INFO, "DC_POWER_CONNECTED ....");
    pw_log(d, LOG_DEBUG, "read_powerwise_config exit\n");
}

// Brings the service up with the policy machine disabled. The lock is not held while registering
// with the WLAN library or subscribing, so a callback on another thread need not wait for those
// calls to finish.
void pw_start(PwDaemon* d) {
    d->ops.applyLogMask(d->ops.ctx);
    pw_log(d, LOG_INFO, "Able to set the log level");
    pw_setupDpm(d);
    pw_log(d, LOG_INFO, "Initialized POWERWISE");
    pw_log(d, LOG_INFO, "Setup signal handlers");
    d->ops.wlanRegister(d->ops.ctx);
    {
        Lock l(d->lock);
        d->ops.setInitStatus(d->ops.ctx, 1);
        // The display is taken to be on already, so no panel call is made; pw_display(d, 1) does
        // nothing until it has been switched off once.
        d->displayOn = 1;
        d->ops.keypadLight(d->ops.ctx, 1);
        d->displayOnAttempts = d->displayOffAttempts = 0;
        d->bigSleep = 0;
        // pw_disable returns at once unless the flag is set, so it is raised here to make the full
        // policy and state take effect. With bigSleep already 0, no cancel request is sent.
        d->enabled = 1;
        pw_disable(d);
    }
    int rc = d->ops.subscribe(d->ops.ctx);
    if (rc != 0)
        pw_log(d, LOG_ERR, "Unable to subscribe to relayd. Error: %d\n", rc);
    // Read after subscribing, so a change that follows the read can still arrive as an event.
    pw_readInputs(d);
    Lock l(d->lock);
    setAlarm(d, d->startupMs, PW_TIMER_STARTUP);
}

// Handles one event-manager record. Power records carry their value in data[0]; configuration
// records only say what changed, and the value is fetched from the status record. Records without
// data are ignored, since data[0] would not be there to read.
void pw_onEvent(PwDaemon* d, uint32_t eventClass, const uint32_t* data, uint32_t count) {
    Lock l(d->lock);
    if (eventClass == RELAYD_EVENT_AC) {
        if (count < 1)
            return;
        pw_log(d, LOG_INFO, "Got POWER event. connect: %d\n", static_cast<int>(data[0]));
        // Other values leave the flag as it was. The AC and USB flags trigger no step; they are
        // looked at when the big sleep alarm comes due.
        if (data[0] == 1 || data[0] == 0)
            d->dcPower = static_cast<int>(data[0]);
        pw_log(d, LOG_INFO, "Got AC event. Status: %d\n", d->dcPower);
        return;
    }
    if (eventClass == RELAYD_EVENT_USB) {
        if (count < 1)
            return;
        pw_log(d, LOG_INFO, "Got POWER event. usbStatus: %d\n", static_cast<int>(data[0]));
        if (data[0] == 2)
            d->usbPower = 1;
        else if (data[0] == 3)
            d->usbPower = 0;
        pw_log(d, LOG_INFO, "Got USB event. Status: %d\n", d->usbPower);
        return;
    }
    if (eventClass != RELAYD_EVENT_CONFIG_MGR || count < 1)
        return;
    uint32_t sub = data[0];
    if (sub == CONFIG_SYSLOG_EVENT) {
        pw_log(d, LOG_INFO, "CONFIG_SYSLOG_EVENT\n");
        d->ops.applyLogMask(d->ops.ctx);
        return;
    }
    // Unrelated configuration events stop here, before the status record is read for nothing.
    if (sub != CONFIG_STATUS_SELECTED_PROFILE_EVENT && sub != CONFIG_STATUS_RTP_STREAMS_EVENT &&
        sub != CONFIG_STATUS_DSP_CHANNELS_EVENT && sub != CONFIG_STATUS_UI_ACTIVE_EVENT &&
        sub != CONFIG_STATUS_DSP_ACTIVE_EVENT && sub != CONFIG_POWERWISE_DISABLE_EVENT)
        return;
    StatusInfo st{};
    if (!d->ops.statusInfo(d->ops.ctx, &st)) {
        pw_log(d, LOG_ERR, "Unable to read the status record for event %u\n", sub);
        return;
    }
    switch (sub) {
    case CONFIG_STATUS_SELECTED_PROFILE_EVENT: {
        // A wlanState of -1 means not connected. Only a change feeds an event, so a repeated
        // notification does not step the machine twice.
        int now = st.wlanState != -1;
        pw_log(d, LOG_INFO, "CONFIG_STATUS_SELECTED_PROFILE_EVENT old: %d new: %d\n", d->wlanConnected, now);
        if (now && !d->wlanConnected) {
            d->wlanConnected = 1;
            pw_feed(d, PW_EV_WLAN_CONNECTED);
        } else if (!now && d->wlanConnected) {
            d->wlanConnected = 0;
            pw_feed(d, PW_EV_WLAN_DISCONNECTED);
        }
        break;
    }
    case CONFIG_STATUS_RTP_STREAMS_EVENT:
        pw_log(d, LOG_INFO, "CONFIG_STATUS_RTP_STREAMS_EVENT old: %d new: %u\n", d->rtpStreams, st.rtp_streams);
        // The raw count is compared with a copy limited to 2, so a count of 3 against a stored 2
        // still gets through, but countChanged then finds no difference and feeds nothing.
        // Limiting before the cast keeps a huge unsigned value from turning negative.
        if (static_cast<uint32_t>(d->rtpStreams) != st.rtp_streams)
            countChanged(d, &d->rtpStreams, st.rtp_streams > 2 ? 2 : static_cast<int>(st.rtp_streams),
                         PW_EV_OPEN_RTP, PW_EV_CLOSE_RTP);
        break;
    case CONFIG_STATUS_DSP_CHANNELS_EVENT:
        pw_log(d, LOG_INFO, "CONFIG_STATUS_DSP_CHANNELS_EVENT old: %d new: %u\n", d->dspChannels, st.dsp_channels);
        if (static_cast<uint32_t>(d->dspChannels) != st.dsp_channels)
            countChanged(d, &d->dspChannels, st.dsp_channels > 2 ? 2 : static_cast<int>(st.dsp_channels),
                         PW_EV_OPEN_DSP, PW_EV_CLOSE_DSP);
        break;
    case CONFIG_STATUS_UI_ACTIVE_EVENT: {
        int now = st.ui_active != 0;
        pw_log(d, LOG_INFO, "CONFIG_STATUS_UI_ACTIVE_EVENT old: %d new: %d\n", d->uiActive, now);
        int old = d->uiActive;
        d->uiActive = now;
        if (now && !old)
            pw_feed(d, PW_EV_UI_ACTIVE);
        else if (!now && old)
            pw_feed(d, PW_EV_UI_NOT_ACTIVE);
        break;
    }
    case CONFIG_STATUS_DSP_ACTIVE_EVENT:
        pw_log(d, LOG_INFO, "CONFIG_STATUS_DSP_ACTIVE_EVENT old: %d new: %d\n", d->dspActive, st.dsp_active != 0);
        // Only stored: it feeds no event, but holds off big sleep when the alarm comes due.
        d->dspActive = st.dsp_active != 0;
        break;
    case CONFIG_POWERWISE_DISABLE_EVENT: {
        int now = st.powerwise_disable != 0;
        pw_log(d, LOG_INFO, "CONFIG_POWERWISE_DISABLE_EVENT old: %d new: %d\n", d->disable, now);
        // Acts on a change of the setting only; a repeated value neither enables nor disables.
        if (now && !d->disable)
            pw_disable(d);
        else if (!now && d->disable)
            pw_enable(d);
        d->disable = now;
        break;
    }
    default:
        break;
    }
}

// Passes the value on without the lock, as it touches none of the guarded state.
void pw_onWlanEvent(PwDaemon* d, int value) {
    pw_log(d, LOG_NOTICE, "set powerwise_callback(%d)\n", value);
    d->ops.setPacStatus(d->ops.ctx, static_cast<uint32_t>(value));
}

// Called by the timer thread. It checks the due time itself under the lock, so an early call or
// one with no alarm set returns false; a time equal to the due time fires. True means that the
// alarm was consumed, even if it was set again.
bool pw_timerDue(PwDaemon* d, uint64_t nowMs) {
    Lock l(d->lock);
    if (d->alarmDueMs == 0 || nowMs < d->alarmDueMs)
        return false;
    // Cleared before the alarm is acted on, because the work below may set a new one that a later
    // clear would wipe out.
    d->alarmDueMs = 0;
    int kind = d->timerKind;
    if (kind == PW_TIMER_BIG_SLEEP) {
        // Active DSP or either power source puts big sleep off for another full period, after
        // which all three are tested again.
        if (!d->dspActive && !d->dcPower && !d->usbPower) {
            pw_log(d, LOG_INFO, " Sending big sleep event\n");
            // Cleared before the event is fed, so that the cancel in pw_step finds no big sleep
            // timer to act on.
            d->timerKind = PW_TIMER_NONE;
            pw_feed(d, PW_EV_BIG_SLEEP);
        } else {
            setAlarm(d, kPwBigSleepMs, PW_TIMER_BIG_SLEEP);
        }
    } else if (kind == PW_TIMER_STARTUP) {
        d->timerKind = PW_TIMER_NONE;
        pw_log(d, LOG_INFO, "Init timer expired\n");
        // Ends the start-up period that pw_start marked by setting this status to 1.
        d->ops.setInitStatus(d->ops.ctx, 0);
    }
    return true;
}

// Writes one report from a copy taken under the lock. Formatting and file output run without it,
// so slow output does not hold up the state machine.
void pw_writeStats(PwDaemon* d, FILE* f) {
    PwStat stats[kPwPolicies];
    int current;
    bool running;
    long now;
    {
        Lock l(d->lock);
        std::memcpy(stats, d->stats, sizeof stats);
        current = d->policy;
        running = d->statsRunning;
        // Read under the same lock as the copy, so that the time matches the policy running at
        // that moment.
        now = boardNow(d);
    }
    time_t t = d->ops.wallTime(d->ops.ctx);
    struct tm tm {};
    char date[32] = "";
    if (localtime_r(&t, &tm))
        strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
    std::fprintf(f, "Date/Time: %s\n", date);
    std::fprintf(f, "POWERWISE Policy Statistics\n");
    std::fprintf(f, "  Time(Sec)   Count     Policy\n");
    for (int i = 0; i < kPwPolicies; ++i) {
        long secs = stats[i].seconds;
        // The running policy's open interval is not in its total yet: 40 stored seconds, a start
        // of 100 and a clock of 130 print as 70. The stored figures are not changed.
        if (running && i == current)
            secs += now - stats[i].start;
        std::fprintf(f, "%8ld   %8d   %s\n", secs, stats[i].count, kPwPolicyNames[i]);
    }
    std::fprintf(f, "POWERWISE big sleep stats\n");
    char pm[4096];
    int n = d->ops.readPm(d->ops.ctx, pm, sizeof pm);
    // Without this text the report carries on; likewise, if the counters cannot be read, the WLAN
    // heading stands alone.
    if (n < 0)
        pw_log(d, LOG_ERR, "Unable to open /proc/pm\n");
    else
        std::fwrite(pm, 1, static_cast<size_t>(n), f);
    std::fprintf(f, "\nWLAN Statistics:\n");
    PwWlanCounters c{};
    if (d->ops.wlanCounters(d->ops.ctx, &c) == 0) {
        std::fprintf(f, "RecvOk: %u RecvError: %u DirectedFramesRecv: %u MulticastFramesRecv: %u \n", c.recvOk,
                     c.recvError, c.directedFramesRecv, c.multicastFramesRecv);
        std::fprintf(f, "BroadcastFramesRecv: %u FcsErrors: %u BeaconsRecv: %u AssocRejects: %u \n",
                     c.broadcastFramesRecv, c.fcsErrors, c.beaconsRecv, c.assocRejects);
        std::fprintf(f, "AssocTimeouts: %u AuthRejects: %u AuthTimeouts: %u\n", c.assocTimeouts, c.authRejects,
                     c.authTimeouts);
        for (const auto& x : c.xmit) {
            std::fprintf(f, "\n");
            std::fprintf(f, "XmitOk: %u XmitError: %u DirectedFramesXmit: %u\n", x.ok, x.error, x.directed);
            std::fprintf(f, "MulticastFramesXmit: %u BroadcastFramesXmit: %u\n", x.multicast, x.broadcast);
        }
        std::fprintf(f, "\n");
    }
    std::fprintf(f, "\n");
}

// Adds a report to the file, or starts the file afresh once it has reached the limit. Returns 0 on
// success and -1 on failure.
int pw_dump(PwDaemon* d, const char* path) {
    struct stat sb {};
    // The size is tested before writing, so a file just under the limit still grows by one whole
    // report. A missing file fails lstat and takes the truncating path, where O_CREAT makes it.
    bool append = lstat(path, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size < kPwStatsLimit;
    // lstat looks at a link itself and O_NOFOLLOW makes open fail on one, so a symbolic link at
    // this path is not written through.
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) {
        pw_log(d, LOG_ERR, "Unable to open %s: %m\n", path);
        return -1;
    }
    FILE* f = fdopen(fd, append ? "a" : "w");
    if (!f) {
        // Without a stream nothing else owns the descriptor, so it is closed here; otherwise
        // fclose closes it.
        close(fd);
        return -1;
    }
    pw_writeStats(d, f);
    // Output is buffered, so a write error such as a full disk may show up only when fclose
    // flushes it.
    return std::fclose(f) == 0 ? 0 : -1;
}
