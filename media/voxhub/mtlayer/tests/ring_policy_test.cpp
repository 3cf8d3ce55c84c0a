// The client layer's ring policy against a recorded platform: what a ring
// request does by the mode settings, the dock and the once flag, the ring
// output by path, the vibrator's timers, the timed ring and the stops, and
// the toggle timer racing the requests from another thread.
#include "vx_mt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfg_record.h"
#include "vx_impl.h"
#include "vxlog.h"

namespace {

std::mutex gRecLock;                // the toggle thread records too
std::vector<std::string> gRec;      // platform calls and DSP-side commands, in order
std::mutex gLogLock;                // the toggle thread logs too
std::vector<std::string> gLog;
GlobalModeSettings gMode{};
int gDock = 1, gPath = 0, gHeadsets = 0, gDspActive = 1;

void rec(const std::string& s) {
    std::lock_guard<std::mutex> g(gRecLock);
    gRec.push_back(s);
}
std::vector<std::string> taken() {
    std::lock_guard<std::mutex> g(gRecLock);
    std::vector<std::string> r;
    r.swap(gRec);
    return r;
}

const MtRingPlatform kRecordedRing = {
    .globalMode = [](GlobalModeSettings* out) {
        *out = gMode;
        return 1;
    },
    .dockState = [] { return gDock; },
    .vibrator = [](int on) {
        rec("vib " + std::to_string(on));
        return 0;
    },
    .startTimer = [](const char* name, uint32_t ms) {
        rec(std::string(name) + " " + std::to_string(ms));
        return 0;
    },
    .stopTimer = [](const char* name) {
        rec(std::string(name) + " stop");
        return 0;
    },
    .postStartRinger = [] {
        rec("post 43");
        return 0;
    },
    .postCheckHeadset = [] {
        rec("post 94");
        return 0;
    },
    .headsetCount = [] { return gHeadsets; },
    .dspActive = [] { return gDspActive; },
};

const MtPlatform kQuiet = {
    .vcore = [](int) { return 0; },
    .devicePower = [](int, int) { return 0; },
    .chargerConnected = [] { return 1; },
    .setDspChannels = [](uint32_t) { return 1; },
    .setRtpStreams = [](uint32_t) { return 1; },
    .setDspActive = [](uint32_t) { return 1; },
    .setRtpIn = [](uint32_t) { return 1; },
    .setRtpOut = [](uint32_t) { return 1; },
    .setVad = [](uint32_t) { return 1; },
    .setMulticast = [](uint32_t, uint32_t, uint32_t, uint32_t) { return 1; },
    .wlanRtpIn = [](int) { return 0; },
    .wlanRtpOut = [](int) { return 0; },
    .wlanMulticastRx = [](int) { return 0; },
    .wlanMulticastTx = [](int) { return 0; },
    .wlanAddFilter = [](const unsigned char*) { return 0; },
    .wlanRemoveFilter = [](const unsigned char*) { return 0; },
    .audioPath = [] { return gPath; },
    .setInitValues = [] { return 0; },
    .headsetInterrupt = [](int) { return 0; },
    .timersInit = [] { return 0; },
    .addTimer = [](const char*, uint32_t, void (*)(void*), void*) { return 1; },
    .restartTimer = [](const char*, uint32_t) { return 0; },  // dspSleepTimer: not recorded
};

class RingPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        taken();
        gMode = GlobalModeSettings{};
        gDock = 1;
        gPath = 0;
        gHeadsets = 0;
        gDspActive = 1;
        vxImplReset();
        mtClientReset();
        mtVibReset();
        mtClientSetPlatform(&kQuiet);
        mtRingSetPlatform(&kRecordedRing);
        {
            std::lock_guard<std::mutex> g(gLogLock);
            gLog.clear();
        }
        vxLogSetSink([](int, const char* text) {
            std::lock_guard<std::mutex> g(gLogLock);
            gLog.emplace_back(text);
        });
        VxImpl dsp{};
        dsp.mtReStart = [](uint32_t) { return 0; };
        dsp.setAudioPath = [](uint32_t, int32_t) { return 0; };
        dsp.startRinger = [](const VxRingRequest* q) {
            rec("StartRinger " + std::to_string(q->mode) + " " + std::to_string(q->once) + " " + q->path);
            return 0;
        };
        dsp.stopRinger = [] {
            rec("StopRinger");
            return 0;
        };
        dsp.setRingOutput = [](uint32_t output) {
            rec("RingOutput " + std::to_string(output));
            return 0;
        };
        vxImplFill(dsp);
    }
    void TearDown() override {
        vxLogSetSink(nullptr);
        mtRingSetPlatform(nullptr);
        mtClientSetPlatform(nullptr);
        vxImplReset();
    }
    static int start(uint32_t mode, uint32_t once, const char* path = "/audio/chime.raw") {
        const uint32_t w[5] = {mode, once, 2, 16, 0};
        return mtClientCall(MT_START_RINGER, w, 5, path, static_cast<uint32_t>(strlen(path) + 1), nullptr, 0);
    }
    static bool logged(const std::string& line) {
        std::lock_guard<std::mutex> g(gLogLock);
        for (const std::string& l : gLog)
            if (l == line)
                return true;
        return false;
    }
};

// A ring request vibrates, rings, vibrates and rings, waits for the timed ring or does nothing,
// by the vibrate mode, the alert pattern, silent mode, the dock and the once flag.
TEST_F(RingPolicy, TheModeSettingsTheDockAndOnceDecide) {
    const std::string ring = "StartRinger 3 ", file = " /audio/chime.raw";
    const std::vector<std::string> vibrate = {"vib 1", "VibOnOffTimer 500"};
    struct Case {
        const char* what;
        uint16_t alertPattern, vibrateMode, silentMode;
        int dock;
        uint32_t once;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"plain ring", 0, 0, 0, 1, 0, {"RingOutput 24", ring + "0" + file}},
        {"silent, undocked: nothing, even once", 0, 0, 1, 1, 1, {}},
        {"silent, undocked, vibrate: nothing", 0, 1, 1, 1, 0, {}},
        {"silent but docked rings", 0, 1, 1, 0, 0, {"RingOutput 24", ring + "0" + file}},
        {"vibrate only", 0, 1, 0, 1, 0, vibrate},
        {"vibrate wins over pattern 4", 4, 1, 0, 1, 0, vibrate},
        {"vibrate, then ring in 8 s", 2, 0, 0, 1, 0, {"vib 1", "VibOnOffTimer 500", "VibRingTimer 8000"}},
        {"vibrate and ring", 4, 0, 0, 1, 0, {"vib 1", "VibOnOffTimer 500", "RingOutput 24", ring + "0" + file}},
        {"another pattern: neither", 1, 0, 0, 1, 0, {}},
        {"once rings without vibrating", 2, 1, 0, 1, 1, {"RingOutput 24", ring + "1" + file}},
        {"docked rings without vibrating", 2, 1, 0, 0, 0, {"RingOutput 24", ring + "0" + file}},
    };
    for (const Case& c : cases) {
        SetUp();
        gMode.alertPattern = c.alertPattern;
        gMode.vibrateMode = c.vibrateMode;
        gMode.silentMode = c.silentMode;
        gDock = c.dock;
        EXPECT_EQ(start(3, c.once), 0) << c.what;
        EXPECT_EQ(taken(), c.calls) << c.what;
        const bool rang = !c.calls.empty() && c.calls.back().rfind("StartRinger", 0) == 0;
        EXPECT_EQ(mtClientState().ringOn, rang ? 1u : 0u) << c.what;
        EXPECT_EQ(mtClientState().haveRing, 1u) << c.what << ": the request is saved whatever happens";
        EXPECT_STREQ(mtClientState().lastRing.path, "/audio/chime.raw") << c.what;
        EXPECT_TRUE(logged("MTStartRinger- AltPat=" + std::to_string(c.alertPattern) + " Vib=" +
                           std::to_string(c.vibrateMode) + " RingOut=0\n"))
            << c.what;
    }
}

// The ring output is 24 on every path but the headset's, where the ringOutput setting picks 24,
// 4 or 28 and any other value sends none.
TEST_F(RingPolicy, TheRingOutputFollowsThePathAndTheSetting) {
    struct Case {
        int path;
        uint8_t ringOutput;
        const char* output;  // nullptr: none sent
    };
    const Case cases[] = {
        {0, 1, "RingOutput 24"}, {2, 2, "RingOutput 24"}, {1, 0, "RingOutput 24"},
        {1, 1, "RingOutput 4"},  {1, 2, "RingOutput 28"}, {1, 3, nullptr},
    };
    for (const Case& c : cases) {
        SetUp();
        gPath = c.path;
        gMode.ringOutput = c.ringOutput;
        start(2, 1);
        const std::vector<std::string> calls = taken();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.back(), "StartRinger 2 1 /audio/chime.raw");
        if (c.output)
            EXPECT_EQ(calls, (std::vector<std::string>{c.output, calls.back()})) << c.path << " " << int(c.ringOutput);
        else
            EXPECT_EQ(calls.size(), 1u) << "no output sent for setting " << int(c.ringOutput);
    }
}

// The toggle timer turns the vibrator off after the first 500 ms and then flips every 1,000 ms;
// docked it does not switch it on; after a stop it logs and ends without a restart.
TEST_F(RingPolicy, TheToggleFlipsEverySecondAndEndsAfterAStop) {
    gMode.vibrateMode = 1;
    start(2, 0);
    EXPECT_EQ(taken(), (std::vector<std::string>{"vib 1", "VibOnOffTimer 500"}));
    char onOff[] = "VibOnOffTimer";
    mtRingerTimer(onOff);
    EXPECT_EQ(taken(), (std::vector<std::string>{"vib 0", "VibOnOffTimer 1000"}));
    mtRingerTimer(onOff);
    EXPECT_EQ(taken(), (std::vector<std::string>{"vib 1", "VibOnOffTimer 1000"}));
    mtRingerTimer(onOff);
    EXPECT_EQ(taken(), (std::vector<std::string>{"vib 0", "VibOnOffTimer 1000"}));
    gDock = 0;
    mtRingerTimer(onOff);
    EXPECT_EQ(taken(), (std::vector<std::string>{"VibOnOffTimer 1000"})) << "docked: not switched on";
    EXPECT_EQ(mtVibState(), 1);

    mtClientState().dspReady = 1;
    EXPECT_EQ(mtClientCall(MT_STOP_RINGER, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(taken(), (std::vector<std::string>{"vib 0", "VibOnOffTimer stop", "VibRingTimer stop", "StopRinger"}));
    EXPECT_EQ(mtVibState(), MT_VIB_STOPPED);
    mtRingerTimer(onOff);
    EXPECT_TRUE(taken().empty());
    EXPECT_TRUE(logged("vibOnOff Timer is stopped ...\n"));
}

// The timed ring ends the vibration and posts audio event 43, which rings the saved request
// without vibrating again; once the ringer was stopped neither the post nor the ring happen.
TEST_F(RingPolicy, TheTimedRingRingsTheSavedRequestUnlessStopped) {
    gMode.alertPattern = 2;
    start(6, 0, "/audio/line2.raw");
    taken();
    char vibRing[] = "VibRingTimer";
    mtRingerTimer(vibRing);
    EXPECT_EQ(taken(), (std::vector<std::string>{"vib 0", "VibOnOffTimer stop", "post 43"}));
    EXPECT_TRUE(logged("libMT: TimedStartRing \n"));
    EXPECT_EQ(mtClientCall(MT_RING_AGAIN, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(taken(), (std::vector<std::string>{"RingOutput 24", "StartRinger 6 0 /audio/line2.raw"}));
    EXPECT_EQ(mtClientState().ringOn, 1u);

    // Stopped while the vibration still ran (the DSP asleep: no StopRinger sent).
    SetUp();
    gMode.alertPattern = 2;
    start(6, 0);
    mtClientState().dspReady = 0;
    EXPECT_EQ(MTStopRinger(), 0);
    EXPECT_TRUE(logged("libMT:do not send: DSP is at sleep mode\n"));
    taken();
    mtRingerTimer(vibRing);
    EXPECT_EQ(taken(), (std::vector<std::string>{"vib 0", "VibOnOffTimer stop"}));
    EXPECT_EQ(mtClientCall(MT_RING_AGAIN, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_TRUE(taken().empty()) << "a ring posted before the stop does not start after it";

    // The local ring stop (audio event 44) ends a waiting vibration too.
    SetUp();
    gMode.alertPattern = 2;
    start(6, 0);
    taken();
    EXPECT_EQ(mtClientCall(MT_VIB_STOP, nullptr, 0, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(taken(), (std::vector<std::string>{"vib 0", "VibOnOffTimer stop", "VibRingTimer stop"}));
}

// The power-down policy ends a vibration, both its timers and a ring waiting behind it, and
// stops the DSP's ringer, whatever the pattern had started.
TEST_F(RingPolicy, PowerDownEndsTheVibrationAndTheRing) {
    struct Case {
        const char* what;
        uint16_t alertPattern, vibrateMode;
    };
    const std::vector<std::string> stops = {"vib 0", "VibOnOffTimer stop", "VibRingTimer stop", "StopRinger"};
    char vibRing[] = "VibRingTimer", onOff[] = "VibOnOffTimer";
    for (const Case c : {Case{"vibrate only", 0, 1}, Case{"vibrate, then ring in 8 s", 2, 0},
                         Case{"vibrate and ring", 4, 0}}) {
        SetUp();
        gMode.alertPattern = c.alertPattern;
        gMode.vibrateMode = c.vibrateMode;
        mtClientState().dspReady = 1;
        start(6, 0);
        ASSERT_EQ(mtVibState(), 1) << c.what;
        taken();
        mtClientCall(MT_POWER_DOWN, nullptr, 0, nullptr, 0, nullptr, 0);
        std::vector<std::string> calls = taken();
        ASSERT_GE(calls.size(), stops.size()) << c.what;
        calls.resize(stops.size());
        EXPECT_EQ(calls, stops) << c.what;
        EXPECT_EQ(mtVibState(), MT_VIB_STOPPED) << c.what;
        EXPECT_EQ(mtClientState().ringOn, 0u) << c.what;
        // A timer already on its way, or a ring posted just before, starts nothing.
        mtRingerTimer(onOff);
        mtRingerTimer(vibRing);
        EXPECT_EQ(mtClientCall(MT_RING_AGAIN, nullptr, 0, nullptr, 0, nullptr, 0), 0);
        for (const std::string& s : taken())
            EXPECT_TRUE(s.rfind("vib 1", 0) != 0 && s.rfind("StartRinger", 0) != 0) << c.what << ": " << s;
    }
}

// The headset check asks the DSP only while it sleeps and a headset is plugged in.
TEST_F(RingPolicy, TheHeadsetCheckAsksOnlyWhileTheDspSleeps) {
    struct Case {
        int dspActive, headsets;
        bool posts;
    };
    char headset[] = "checkHeadsetTimer";
    for (const Case c : {Case{0, 1, true}, Case{1, 1, false}, Case{0, 0, false}}) {
        gDspActive = c.dspActive;
        gHeadsets = c.headsets;
        mtRingerTimer(headset);
        EXPECT_EQ(taken(), c.posts ? std::vector<std::string>{"post 94"} : std::vector<std::string>{})
            << c.dspActive << " " << c.headsets;
    }
}

// The toggle on the timer thread and the requests on the audio-event thread share the vibrator:
// after the last stop the vibrator stays off, whatever the toggle was doing.
TEST_F(RingPolicy, TheToggleRacingTheRequestsLeavesTheVibratorOffAfterAStop) {
    gMode.vibrateMode = 1;
    mtClientState().dspReady = 1;
    std::atomic<bool> run{true};
    std::thread timer([&] {
        char onOff[] = "VibOnOffTimer";
        while (run.load())
            mtRingerTimer(onOff);
    });
    for (int i = 0; i < 200; ++i) {
        start(2, 0);
        MTStopRinger();
    }
    // The toggle may still be past its check: let it run a while after the last stop.
    for (int i = 0; i < 1000 && run.load(); ++i)
        std::this_thread::yield();
    run = false;
    timer.join();
    std::string lastVib;
    for (const std::string& s : taken())
        if (s.rfind("vib ", 0) == 0)
            lastVib = s;
    EXPECT_EQ(lastVib, "vib 0");
    EXPECT_EQ(mtVibState(), MT_VIB_STOPPED);
}

}  // namespace
