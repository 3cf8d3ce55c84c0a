// powerwise's core on a virtual clock against recording fakes of the power
// manager, the device-management calls, the status record and the board clock.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "mosk_dm.h"
#include "mosk_event.h"
#include "mosk_gpio.h"
#include "pw_core.h"

namespace {

// Stands behind the PwOps callbacks through ctx. The fakes that act on a device append a line to
// calls, in the order they ran, while the ones that just read (clocks, status, GPIO, /proc/pm
// text, counters) leave no trace there, so a test can compare the whole of calls with an expected
// list.
struct Fake {
    uint64_t nowMs = 5000;
    // Keeps the board clock away from 0, which PwStat.start reserves for a policy that is not
    // current.
    long boardBase = 100;  // board seconds at nowMs 0
    std::vector<std::string> calls;
    std::vector<std::string> logs;
    StatusInfo status{};
    // These defaults amount to no charger: tests that leave them alone reach big sleep 2 s after
    // the enable.
    int gpio[GPIO_STAT_WORDS] = {0, 2, 1, 0};
    // 0 succeeds, 16 means busy and is retried, and another value ends the attempt at once.
    int lcdResult = 0;  // what the display's power call answers
    std::string pm = "big sleep entered 0 times for 0 s\n";
    bool countersOk = true;
    int initStatus = -1;

    // The zeroed record would hold 0 here, so -1 is set for a start with the link down; tests
    // write 4 to bring it up.
    Fake() { status.wlanState = -1; }
    // Matches a fragment anywhere in a log line, so a test that looks for a message start-up may
    // also have logged has to clear logs first.
    bool logged(const std::string& text) const {
        for (const auto& l : logs)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Counts whole-string matches, arguments included: "lcm 0x100000b1 0" does not count a call
    // that ended in 1.
    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls)
            n += c == call;
        return n;
    }
};

Fake* fk(void* ctx) { return static_cast<Fake*>(ctx); }

// Turns a power-manager call into text such as "dpm 8 policy_standby": the function number, then
// the name, the parameters and the bracketed names, leaving out whichever pointers are null. The
// start-up test compares these strings literally, so the format is part of its expectation.
int fDpm(void* ctx, int function, const DpmParam* p) {
    std::string c = "dpm " + std::to_string(function);
    if (p->name)
        c += std::string(" ") + p->name;
    if (p->params)
        for (int i = 0; i < kPwOpParams; ++i)
            c += " " + std::to_string(p->params[i]);
    if (p->names) {
        // A policy lists one class per task state, so its length is the constant; the other calls
        // that pass names give theirs in count.
        int n = function == DPM_CREATE_POLICY ? DPM_TASK_STATES : p->count;
        for (int i = 0; i < n; ++i)
            c += std::string(i ? "," : " [") + p->names[i];
        c += "]";
    }
    fk(ctx)->calls.push_back(c);
    return 0;
}
// Runs off the same virtual clock as the timers, in whole seconds: at nowMs 5000 it reads 100 + 5
// = 105.
int fBoard(void* ctx, int* s) {
    *s = static_cast<int>(fk(ctx)->boardBase + static_cast<long>(fk(ctx)->nowMs / 1000));
    return 0;
}
uint64_t fNow(void* ctx) { return fk(ctx)->nowMs; }
// Moves the virtual clock instead of blocking, so a 1 s retry pause costs 1000 ms of test time. It
// runs no alarm that falls due meanwhile; advance() does that.
void fSleep(void* ctx, unsigned s) {
    fk(ctx)->nowMs += 1000ULL * s;
    fk(ctx)->calls.push_back("sleep " + std::to_string(s));
}
// Wall time stands still, so it can date a statistics block but not measure one; durations come
// from the board clock.
time_t fWall(void*) { return 1700000000; }
// lcdResult answers just the display power call. The other device-management ids succeed, which
// keeps a simulated busy display from touching the rest of the sequence.
int fLcm(void* ctx, uint32_t id, uint32_t on) {
    char t[40];
    std::snprintf(t, sizeof t, "lcm %#x %u", id, on);
    fk(ctx)->calls.push_back(t);
    return id == DM_DISPLAY_POWER ? fk(ctx)->lcdResult : 0;
}
int fBigSleep(void* ctx, uint32_t id) {
    char t[40];
    std::snprintf(t, sizeof t, "bigsleep %#x", id);
    fk(ctx)->calls.push_back(t);
    return 0;
}
int fKeypad(void* ctx, int on) {
    fk(ctx)->calls.push_back("keypad " + std::to_string(on));
    return 0;
}
// Non-zero is success here, the reverse of the callbacks that return 0 for it.
int fStatus(void* ctx, StatusInfo* st) {
    *st = fk(ctx)->status;
    return 1;
}
int fGpio(void* ctx, int i) { return fk(ctx)->gpio[i]; }
void fInit(void* ctx, uint32_t v) {
    fk(ctx)->initStatus = static_cast<int>(v);
    fk(ctx)->calls.push_back("init " + std::to_string(v));
}
void fPac(void* ctx, uint32_t v) { fk(ctx)->calls.push_back("pac " + std::to_string(v)); }
void fMask(void* ctx) { fk(ctx)->calls.push_back("logmask"); }
int fSubscribe(void* ctx) {
    fk(ctx)->calls.push_back("subscribe");
    return 0;
}
void fWlan(void* ctx) { fk(ctx)->calls.push_back("wlan"); }
// snprintf returns the full length of the text even when it cuts it, so pm has to stay shorter
// than the caller's buffer for the result to be the length in buf.
int fPm(void* ctx, char* buf, size_t size) {
    int n = std::snprintf(buf, size, "%s", fk(ctx)->pm.c_str());
    return n;
}
// Fills the record word by word with 100 plus the word's index, so a printed value tells which
// word it came from: XmitOk at 116 is word 16. This relies on recvOk being the first field and on
// the record being made of 32-bit words.
int fCounters(void* ctx, PwWlanCounters* c) {
    if (!fk(ctx)->countersOk)
        return -1;
    uint32_t* w = &c->recvOk;
    for (uint32_t i = 0; i < sizeof *c / 4; ++i)
        w[i] = 100 + i;
    return 0;
}
void fLog(void* ctx, int, const char* text) { fk(ctx)->logs.push_back(text); }

// Gives each test a new Fake, a new daemon in its initial state and a private directory. No thread
// runs: time moves when a test calls advance() or when the code under test sleeps.
class PwCore : public ::testing::Test {
protected:
    Fake f;
    PwDaemon d;
    std::string dir;

    void SetUp() override {
        // Designated initializers have to follow the declaration order of PwOps. alarmChanged is
        // null because advance() polls alarmDueMs and nobody waits on it, so the core must accept
        // a null callback there.
        d.ops = PwOps{.ctx = &f,
                      .dpm = fDpm,
                      .boardSeconds = fBoard,
                      .nowMs = fNow,
                      .alarmChanged = nullptr,
                      .sleepSeconds = fSleep,
                      .wallTime = fWall,
                      .lcm = fLcm,
                      .bigSleep = fBigSleep,
                      .keypadLight = fKeypad,
                      .statusInfo = fStatus,
                      .gpioStat = fGpio,
                      .setInitStatus = fInit,
                      .setPacStatus = fPac,
                      .applyLogMask = fMask,
                      .subscribe = fSubscribe,
                      .wlanRegister = fWlan,
                      .readPm = fPm,
                      .wlanCounters = fCounters,
                      .log = fLog};
        // mkdtemp writes the chosen name over the X characters, so the template has to be a
        // writable array and not a literal.
        char t[] = "/tmp/pw_core_test.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Moves the virtual clock, running each alarm when it falls due.
    void advance(uint64_t ms) {
        uint64_t end = f.nowMs + ms;
        // alarmDueMs is read again on each turn because an alarm may arm the next one. With an
        // alarm due at 37000 that re-arms every 2000 ms, advance(6000) from 35000 runs it at
        // 37000, 39000 and 41000, as one due exactly at the end still runs.
        while (d.alarmDueMs && d.alarmDueMs <= end) {
            // The clock is put at the due time before the alarm runs, so a re-arm counts from
            // there and not from the end of the whole step.
            f.nowMs = d.alarmDueMs;
            pw_timerDue(&d, f.nowMs);
        }
        f.nowMs = end;
    }
    // Announces a change that the test has already made in f.status. The event names which item
    // changed and the core fetches the value through statusInfo, so setting the field after this
    // call would have no effect on it.
    void status(uint32_t sub) {
        uint32_t data[2] = {sub, 0};
        pw_onEvent(&d, RELAYD_EVENT_CONFIG_MGR, data, 2);
    }
    // Start-up with the link up, then the start-up timer's end enabling the machine.
    void startIdle() {
        // With the link up the enable walk ends in the standby state; with it down the idle state
        // would be the scanning one.
        f.status.wlanState = 4;
        // The disable flag stays set through start-up and is cleared afterwards, so the enable
        // comes from the status event at nowMs 35000. On return the machine is in standby with the
        // big-sleep timer due at 37000.
        f.status.powerwise_disable = 1;
        pw_start(&d);
        advance(kPwStartupMs);
        f.status.powerwise_disable = 0;
        status(CONFIG_POWERWISE_DISABLE_EVENT);
    }
    // A file that cannot be opened reads as an empty string.
    std::string read(const std::string& path) {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Start-up creates 22 points, classes and policies as named, then disables: policy 19, state 35.
TEST_F(PwCore, StartUpDefinesThePowerManagerAndLeavesItDisabledAtFullPower) {
    pw_start(&d);
    // The expected list is built in full and compared as a whole, so an extra, missing or
    // reordered call fails the test.
    std::vector<std::string> want = {"logmask", "dpm 1", "dpm 0"};
    // The order follows the references: classes name operating points and policies name classes,
    // so each kind has to exist before the next is created.
    for (int i = 0; i < kPwPolicies; ++i) {
        std::string c = std::string("dpm 4 ") + kPwPointNames[i];
        for (int v : kPwOpVectors[i])
            c += " " + std::to_string(v);
        want.push_back(c);
    }
    for (int i = 0; i < kPwPolicies; ++i)
        want.push_back(std::string("dpm 5 ") + kPwClassNames[i] + " [" + kPwPointNames[i] + "]");
    for (int i = 0; i < kPwPolicies; ++i) {
        std::string c = std::string("dpm 6 ") + kPwPolicyNames[i] + " [";
        for (int s = 0; s < DPM_TASK_STATES; ++s)
            c += std::string(s ? "," : "") + kPwClassNames[i];
        want.push_back(c + "]");
    }
    for (const char* c : {"wlan", "init 1", "keypad 1", "dpm 8 policy_roam_2_rtp_2_dsp_ui", "subscribe"})
        want.push_back(c);
    EXPECT_EQ(f.calls, want);
    // The list above comes from the same tables as the core's calls, so a wrong table entry would
    // match itself. These two literals pin the first and last point: three calls precede the
    // points, which puts the 22 of them at indexes 3 to 24.
    EXPECT_EQ(want[3], "dpm 4 op_standby 1500 4 1 1 2 2 2 2 2");
    EXPECT_EQ(want[24], "dpm 4 op_big_sleep_scanning 1500 3 1 1 1 1 1 1 1");
    EXPECT_TRUE(f.logged("POWERWISE Disabled"));
    EXPECT_TRUE(f.logged("Setting policy to :policy_roam_2_rtp_2_dsp_ui"));
    EXPECT_EQ(d.state, PW_STATE_FULL);
    EXPECT_EQ(d.policy, PW_POLICY_FULL);
    EXPECT_EQ(d.enabled, 0);
    EXPECT_EQ(d.stats[PW_POLICY_FULL].count, 1);
    EXPECT_EQ(d.timerKind, PW_TIMER_STARTUP);
    EXPECT_EQ(d.alarmDueMs, f.nowMs + kPwStartupMs);
    // Picks out five milestones by their prefix and ignores the log lines between them, so the
    // test fixes their order without fixing the rest of the log.
    std::vector<std::string> order;
    for (const auto& l : f.logs)
        for (const char* t : {"Able to set the log level", "Initialized POWERWISE", "Setup signal handlers",
                              "POWERWISE Disabled", "read_powerwise_config exit"})
            if (l.rfind(t, 0) == 0)
                order.push_back(t);
    EXPECT_EQ(order, (std::vector<std::string>{"Able to set the log level", "Initialized POWERWISE",
                                               "Setup signal handlers", "POWERWISE Disabled",
                                               "read_powerwise_config exit"}));
}

// The start-up timer ends the start; the enable walks from 35 to the idle state and big sleep follows 2 s later.
TEST_F(PwCore, EnableWalksToStandbyAndTheTimerSendsBigSleep) {
    f.gpio[GPIO_STAT_AC] = 1;
    f.gpio[GPIO_STAT_USB] = 3;
    f.status.wlanState = 4;
    f.status.powerwise_disable = 1;
    pw_start(&d);
    EXPECT_TRUE(f.logged("USB_POWER_CONNECTED ...."));
    EXPECT_TRUE(f.logged("DC_POWER_CONNECTED ...."));
    // Stops 1 ms short of the alarm at 35000 to show that the init status still reads 1; the next
    // millisecond runs the alarm and it drops to 0.
    advance(kPwStartupMs - 1);
    EXPECT_EQ(f.initStatus, 1);
    advance(1);
    EXPECT_TRUE(f.logged("Init timer expired\n"));
    EXPECT_EQ(f.initStatus, 0);
    // From here the counts cover the enable alone, without the calls of start-up.
    f.calls.clear();
    f.status.powerwise_disable = 0;
    status(CONFIG_POWERWISE_DISABLE_EVENT);
    EXPECT_TRUE(f.logged("POWERWISE Enabled"));
    EXPECT_EQ(d.state, PW_STATE_STANDBY);
    EXPECT_EQ(d.policy, 0);
    EXPECT_EQ(d.displayOn, 0);
    EXPECT_EQ(f.count("dpm 8 policy_standby"), 1);
    EXPECT_EQ(f.count("lcm 0x100000b1 0"), 1);
    EXPECT_EQ(f.count("lcm 0x400036 0"), 1);
    EXPECT_EQ(f.count("keypad 0"), 1);
    EXPECT_EQ(d.timerKind, PW_TIMER_BIG_SLEEP);
    // Both chargers keep it awake; the AC event and the USB event take them away.
    advance(6000);
    EXPECT_EQ(d.state, PW_STATE_STANDBY);
    // The GPIO words still say connected when these events arrive, so the change has to come from
    // the event data. The two encodings differ: 0 means gone in the AC event, while 3 does in the
    // USB event.
    uint32_t ac[2] = {0, 0}, usb[2] = {3, 0};
    pw_onEvent(&d, RELAYD_EVENT_AC, ac, 2);
    pw_onEvent(&d, RELAYD_EVENT_USB, usb, 2);
    // The timer re-armed at 37000, 39000 and 41000 while power was present, so it is next due at
    // 43000, exactly the end of this step.
    advance(2000);
    EXPECT_TRUE(f.logged(" Sending big sleep event\n"));
    EXPECT_EQ(d.state, PW_STATE_BIG_SLEEP);
    EXPECT_EQ(d.policy, PW_POLICY_BIG_SLEEP);
    EXPECT_EQ(f.count("bigsleep 0x10000090"), 1);
    EXPECT_EQ(d.timerKind, PW_TIMER_NONE);
}

// A big-sleep timer with a charger present re-arms every 2 s until the charger goes.
TEST_F(PwCore, ABigSleepTimerWithAChargerReArmsEveryTwoSeconds) {
    startIdle();
    uint32_t on[2] = {1, 0}, off[2] = {0, 0};
    pw_onEvent(&d, RELAYD_EVENT_AC, on, 2);
    // The first due time is 37000, so after turn i the alarm should stand at 37000 + 2000 * i, for
    // example 39000 after the first.
    uint64_t first = d.alarmDueMs;
    for (int i = 1; i <= 5; ++i) {
        advance(2000);
        EXPECT_EQ(d.alarmDueMs, first + 2000ULL * static_cast<unsigned>(i)) << i;
        EXPECT_EQ(d.timerKind, PW_TIMER_BIG_SLEEP);
        EXPECT_EQ(d.state, PW_STATE_STANDBY);
    }
    EXPECT_EQ(f.count("bigsleep 0x10000090"), 0);
    pw_onEvent(&d, RELAYD_EVENT_AC, off, 2);
    advance(2000);
    EXPECT_EQ(d.state, PW_STATE_BIG_SLEEP);
    EXPECT_EQ(f.count("bigsleep 0x10000090"), 1);
}

// A stream count going from 0 to 3 is clamped at 2 and feeds event 4 twice; the reverse closes two.
TEST_F(PwCore, RtpStreamsZeroToThreeAreClampedAndFeedTwoOpens) {
    startIdle();
    // Drops the events logged by the enable walk, so the count below sees just the ones this
    // change feeds.
    f.logs.clear();
    f.status.rtp_streams = 3;
    status(CONFIG_STATUS_RTP_STREAMS_EVENT);
    int opens = 0;
    for (const auto& l : f.logs)
        opens += l.find("event: powerwise_open_rtp_stream_event") != std::string::npos;
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(d.rtpStreams, 2);
    EXPECT_EQ(d.state, 4);  // state_active_2_rtp
    EXPECT_EQ(d.policy, 3);
    EXPECT_EQ(d.timerKind, PW_TIMER_NONE);  // the hook of state 0 cancelled the big-sleep timer
    // The closes are counted from the remembered, clamped 2 and not from the 3 reported before.
    // Two closes therefore reach idle again, which arms the big-sleep timer.
    f.status.rtp_streams = 0;
    status(CONFIG_STATUS_RTP_STREAMS_EVENT);
    EXPECT_EQ(d.state, PW_STATE_STANDBY);
    EXPECT_EQ(d.timerKind, PW_TIMER_BIG_SLEEP);
}

// The machine's named cases on the daemon: DSP open from 23, event 7 in 20, an invalid event 1 in 9.
TEST_F(PwCore, StepsRunPolicyHookActionAndNextState) {
    startIdle();
    // The state is forced without a matching policy, display or timer, so the checks below concern
    // what the step itself changes.
    d.state = 23;
    pw_step(&d, PW_EV_OPEN_DSP);
    EXPECT_EQ(d.state, 24);
    EXPECT_EQ(d.policy, 14);

    // The table's action for this cell is S, which ends big sleep and leaves the display alone, so
    // displayOn is set to 1 to show that losing the UI does not turn it off here.
    d.state = 20;
    d.displayOn = 1;
    f.calls.clear();
    pw_step(&d, PW_EV_UI_NOT_ACTIVE);
    EXPECT_EQ(d.state, 2);
    EXPECT_EQ(d.displayOn, 1);
    EXPECT_EQ(f.count("lcm 0x100000b1 0"), 0);

    d.state = PW_STATE_SCANNING;
    // Armed on purpose: an invalid event keeps state and policy, yet the step still cancels the
    // pending timer.
    pw_armBigSleep(&d);
    int policy = d.policy;
    f.logs.clear();
    pw_step(&d, PW_EV_WLAN_DISCONNECTED);
    EXPECT_TRUE(f.logged("Invalid event\n"));
    EXPECT_EQ(d.state, PW_STATE_SCANNING);
    EXPECT_EQ(d.policy, policy);
    EXPECT_EQ(d.timerKind, PW_TIMER_NONE);
    EXPECT_EQ(d.alarmDueMs, 0u);

    // This cell is 37/-1/B: it changes state and enters big sleep but names no policy, so the
    // earlier one must survive.
    pw_step(&d, PW_EV_BIG_SLEEP);
    EXPECT_EQ(d.state, PW_STATE_BIG_SLEEP_SCANNING);
    EXPECT_EQ(d.policy, policy);
    EXPECT_EQ(d.bigSleep, 1);

    f.logs.clear();
    // Events run from 0 to 8, so 9 would index past the table's row and has to be turned away
    // before the lookup.
    pw_step(&d, 9);
    EXPECT_TRUE(f.logged(" Received unknown event: 9\n"));
    EXPECT_EQ(d.state, PW_STATE_BIG_SLEEP_SCANNING);
}

// A key in big sleep (UI active) ends it and turns the display on; idle again, the display goes.
TEST_F(PwCore, UiActivityEndsBigSleepAndTurnsTheDisplayOn) {
    startIdle();
    advance(2000);
    ASSERT_EQ(d.state, PW_STATE_BIG_SLEEP);
    f.calls.clear();
    f.status.ui_active = 1;
    status(CONFIG_STATUS_UI_ACTIVE_EVENT);
    EXPECT_EQ(d.state, 18);
    EXPECT_EQ(d.policy, 10);
    // The order is part of the expectation: the policy first, then big sleep off, then the keypad
    // light and the two display calls. Turning the display off makes those two in the opposite
    // order.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"dpm 8 policy_standby_ui", "bigsleep 0x10000091", "keypad 1",
                                                 "lcm 0x100000b1 1", "lcm 0x400036 1"}));
    f.status.ui_active = 0;
    status(CONFIG_STATUS_UI_ACTIVE_EVENT);
    EXPECT_EQ(d.state, PW_STATE_STANDBY);
    EXPECT_EQ(d.displayOn, 0);
    EXPECT_EQ(d.timerKind, PW_TIMER_BIG_SLEEP);
}

// While disabled only the UI events act, on the display; a display request equal to the flag makes no call.
TEST_F(PwCore, DisabledTheUiSwitchesOnlyTheDisplayAndEqualRequestsMakeNoCall) {
    pw_start(&d);
    f.calls.clear();
    // displayOn starts at 1, so this request already matches the flag.
    pw_display(&d, 1);
    EXPECT_TRUE(f.calls.empty());
    f.status.wlanState = 4;
    status(CONFIG_STATUS_SELECTED_PROFILE_EVENT);
    // Inputs are still recorded while disabled, though no step runs and the state stays at 35.
    EXPECT_EQ(d.wlanConnected, 1);
    EXPECT_EQ(d.state, PW_STATE_FULL);
    EXPECT_TRUE(f.calls.empty());
    f.status.ui_active = 1;
    status(CONFIG_STATUS_UI_ACTIVE_EVENT);  // already on
    EXPECT_TRUE(f.calls.empty());
    f.status.ui_active = 0;
    status(CONFIG_STATUS_UI_ACTIVE_EVENT);
    EXPECT_EQ(f.calls, (std::vector<std::string>{"keypad 0", "lcm 0x400036 0", "lcm 0x100000b1 0"}));
    EXPECT_EQ(d.state, PW_STATE_FULL);
    EXPECT_TRUE(f.logged("Display turned off: 0 0"));
}

// A busy display is tried three times, 1 s apart, then "Unable to set the LCD display"; other errors stop at once.
TEST_F(PwCore, BusyDisplayIsTriedThreeTimes) {
    f.lcdResult = 16;
    pw_display(&d, 0);
    // Three tries need two pauses, with none after the last. The keypad and 0x400036 calls are
    // made once and are not part of the retry.
    EXPECT_EQ(f.calls, (std::vector<std::string>{"keypad 0", "lcm 0x400036 0", "lcm 0x100000b1 0", "sleep 1",
                                                 "lcm 0x100000b1 0", "sleep 1", "lcm 0x100000b1 0"}));
    EXPECT_EQ(d.displayOffAttempts, 3);
    EXPECT_TRUE(f.logged("Unable to set the LCD display"));
    f.calls.clear();
    f.lcdResult = 5;
    // The display call is made even though the switch-off failed, so the flag follows the request
    // and not the device's answer; otherwise this would count as an equal request.
    pw_display(&d, 1);
    EXPECT_EQ(f.count("lcm 0x100000b1 1"), 1);
    EXPECT_EQ(d.displayOnAttempts, 1);
    EXPECT_TRUE(f.logged("Error while turning on display: "));
    EXPECT_TRUE(f.logged("Display turned on: 0 3"));
}

// Two dumps append two dated blocks whose seconds add up to the time since start; a full file starts afresh.
TEST_F(PwCore, DumpsAppendDatedBlocksAndAFullFileStartsAfresh) {
    // Timeline: full power from 5000 to 35000, standby to 37000, big sleep to 44000, which gives
    // 30 + 2 + 7 = 39 s.
    startIdle();
    advance(2000);  // big sleep
    advance(7000);
    std::string path = dir + "/powerwise.stats";
    ASSERT_EQ(pw_dump(&d, path.c_str()), 0);
    // With the counters failing, the second block must keep its WLAN heading and follow it with an
    // empty line.
    f.countersOk = false;
    ASSERT_EQ(pw_dump(&d, path.c_str()), 0);
    std::string text = read(path);
    size_t first = text.find("Date/Time: ");
    ASSERT_EQ(first, 0u);
    size_t second = text.find("Date/Time: ", 1);
    ASSERT_NE(second, std::string::npos);
    std::string block = text.substr(0, second);
    EXPECT_NE(block.find("  Time(Sec)   Count     Policy\n"), std::string::npos);
    EXPECT_NE(block.find("      30          1   policy_roam_2_rtp_2_dsp_ui\n"), std::string::npos) << block;
    // Big sleep is still the current policy, so its 7 s are not yet in the accumulated seconds;
    // the dump has to add the running time.
    EXPECT_NE(block.find("       7          1   policy_big_sleep\n"), std::string::npos) << block;
    EXPECT_NE(block.find("POWERWISE big sleep stats\nbig sleep entered 0 times for 0 s\n\nWLAN Statistics:\n"
                         "RecvOk: 100 RecvError: 101 DirectedFramesRecv: 102 MulticastFramesRecv: 103 \n"),
              std::string::npos)
        << block;
    EXPECT_NE(block.find("\nXmitOk: 116 XmitError: 117 DirectedFramesXmit: 118\n"
                         "MulticastFramesXmit: 119 BroadcastFramesXmit: 120\n\n\n"),
              std::string::npos)
        << block;
    long total = 0;
    std::istringstream lines(block);
    std::string line;
    int policies = 0;
    while (std::getline(lines, line)) {
        long secs;
        int count;
        char name[64];
        // Three parsed fields and the "policy_" prefix keep the date, headings and counter lines
        // out of the sum. The width 63 leaves room for the terminator in name.
        if (std::sscanf(line.c_str(), "%ld %d %63s", &secs, &count, name) == 3 && std::string(name).rfind("policy_", 0) == 0) {
            total += secs;
            ++policies;
        }
    }
    // Policies that were not selected get a row too, with zero seconds.
    EXPECT_EQ(policies, kPwPolicies);
    EXPECT_EQ(total, static_cast<long>((f.nowMs - 5000) / 1000));
    EXPECT_NE(text.substr(second).find("WLAN Statistics:\n\n"), std::string::npos);

    // Pads the file to exactly 10240 bytes, the smallest size that triggers a rewrite. The two
    // blocks together must be shorter than that, or the unsigned subtraction would wrap.
    std::string pad(kPwStatsLimit - text.size(), 'x');
    {
        std::ofstream out(path, std::ios::app);
        out << pad;
    }
    ASSERT_EQ(read(path).size(), static_cast<size_t>(kPwStatsLimit));
    ASSERT_EQ(pw_dump(&d, path.c_str()), 0);
    std::string fresh = read(path);
    EXPECT_EQ(fresh.find("Date/Time: "), 0u);
    EXPECT_EQ(fresh.find("Date/Time: ", 1), std::string::npos);
}

// The WLAN library's value goes to the PAC-provisioning status.
TEST_F(PwCore, WlanCallbackRelaysThePacStatus) {
    pw_onWlanEvent(&d, 3);
    EXPECT_TRUE(f.logged("set powerwise_callback(3)\n"));
    EXPECT_EQ(f.count("pac 3"), 1);
}

}  // namespace
