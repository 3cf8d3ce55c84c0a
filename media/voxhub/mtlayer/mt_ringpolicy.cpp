// The ring policy of the client layer: whether a ring request vibrates, rings
// or does both, from the user's mode settings and the dock, and the vibrator's
// timers. The requests run on the audio-event thread; the timers on the
// platform library's timer thread.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "cfg_record.h"
#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_gpio.h"
#include "mosk_ktm.h"
#include "mosk_power.h"
#include "mosk_status.h"
#include "tps65010.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// These names are the link between starting a timer and its expiry: the platform finds the timer
// by name, and mtRingerTimer compares the same text.
constexpr const char* kVibRing = "VibRingTimer";
constexpr const char* kVibOnOff = "VibOnOffTimer";
constexpr const char* kHeadset = "checkHeadsetTimer";
constexpr const char* kSleepTimer = "dspSleepTimer";
// With these times the vibrator goes on at 0 ms, off at 500, on at 1500 and off at 2500, until it
// is stopped.
constexpr uint32_t kVibFirstMs = 500, kVibNextMs = 1000, kVibBeforeRingMs = 8000, kSleepMs = 10000;
constexpr int kHeadsetPath = 1;

const MtRingPlatform* gRingPlat = &kMtRingPlatformReal;  // set before the threads start
const MtRingPlatform& R() { return *gRingPlat; }

// The vibrator's state: MT_VIB_STOPPED, 0 off or 1 on. The audio-event thread (requests) and
// the timer thread (the toggle) both change it, and switch the vibrator, under gVibLock.
std::mutex gVibLock;
// 1 makes the next toggle switch off, 0 makes it switch on, and MT_VIB_STOPPED ends the cycle.
int gVibState = 0;

// The caller must hold gVibLock. Setting 1 also lifts an earlier MT_VIB_STOPPED, so a new request
// can vibrate after a stop.
void vibStartLocked() {
    R().vibrator(1);
    gVibState = 1;
}

void vibrateFirst() {
    {
        std::lock_guard<std::mutex> g(gVibLock);
        vibStartLocked();
    }
    R().startTimer(kVibOnOff, kVibFirstMs);
}

// Away from the headset path the setting has no effect and the output is 24. On it, setting 2
// gives 28, the sum of the outputs for 0 and 1. An unknown setting clears send, and ringNow then
// leaves the output command out.
uint32_t ringOutputFor(int path, uint8_t ringOutput, bool* send) {
    *send = true;
    if (path != kHeadsetPath)
        return 24;
    switch (ringOutput) {
        case 0: return 24;
        case 1: return 4;
        case 2: return 28;
        default: *send = false; return 0;
    }
}

// Packs the command word, the arguments and the data one after another; the length counts all
// three. Five arguments and the path "abc" with its zero give 4 + 20 + 4 = 28 bytes. Callers must
// keep the sum within MTRequest, as no bound is tested here.
int mtDoor(uint32_t cmd, const uint32_t* args, uint32_t count, const void* data, uint32_t len) {
    MTRequest r{};
    r.w[MT_HEAD_WORDS] = cmd;
    if (count)
        memcpy(&r.w[MT_HEAD_WORDS + 1], args, 4 * count);
    if (len)
        memcpy(&r.w[MT_HEAD_WORDS + 1 + count], data, len);
    return doorCall(&r, 4 + 4 * count + len);
}

// The ring itself with the saved parameters.
int ringNow(const GlobalModeSettings& g) {
    MtClientState& s = mtClientState();
    // The DSP must be up before any ring command. If the restart fails, the ring flags stay as
    // they were and nothing is sent.
    const int ready = MTReStart();
    if (ready < 0)
        return ready;
    s.ringOn = 1;
    s.ringStopped = 0;
    bool send = false;
    const uint32_t output = ringOutputFor(mtClientAudioPath(), g.ringOutput, &send);
    if (send)
        mtDoor(MT_RING_OUTPUT, &output, 1, nullptr, 0);
    const VxRingRequest& q = s.lastRing;
    const uint32_t w[5] = {q.mode, q.once, q.kind, q.format, q.user};
    // The length includes the closing zero, so an empty path still sends 1 byte.
    const int rc = mtDoor(MT_START_RINGER, w, 5, q.path, static_cast<uint32_t>(strnlen(q.path, sizeof q.path - 1) + 1));
    mtClientRestartTimer(kSleepTimer, kSleepMs);
    return rc;
}

bool readSettings(GlobalModeSettings* g) {
    *g = GlobalModeSettings{};
    return R().globalMode(g) != 0;
}

void vibOnOffTimer() {
    int state;
    {
        std::lock_guard<std::mutex> g(gVibLock);
        state = gVibState;
        // Without a dock state the switch-on is skipped, but the state still flips, so the rhythm
        // goes on and a later turn can vibrate.
        if (state == 0) {
            if (R().dockState() != 0)
                R().vibrator(1);
        } else if (state == 1) {
            R().vibrator(0);
        }
        if (state == 0 || state == 1)
            gVibState = state ^ 1;
    }
    if (state != 0 && state != 1) {
        vxLog(LOG_INFO, "vibOnOff Timer is stopped ...\n");
        return;
    }
    // Armed outside the lock, so a stop may slip in just before. The extra expiry then finds
    // MT_VIB_STOPPED and does not arm the timer again.
    R().startTimer(kVibOnOff, kVibNextMs);
}

void timedStartRing() {
    vxLog(LOG_INFO, "libMT: TimedStartRing \n");
    bool stopped;
    {
        // Stopped first, so a toggle running now does not switch the vibrator on again.
        std::lock_guard<std::mutex> g(gVibLock);
        // The old state is read before it is overwritten: if mtVibStop came first, the ring was
        // cancelled during the vibration and must not be posted.
        stopped = gVibState == MT_VIB_STOPPED;
        gVibState = MT_VIB_STOPPED;
        R().vibrator(0);
    }
    R().stopTimer(kVibOnOff);
    if (!stopped)
        R().postStartRinger();
}

void checkHeadsetTimer() {
    if (R().dspActive() == 0 && R().headsetCount() > 0)
        R().postCheckHeadset();
}

}  // namespace

const MtRingPlatform kMtRingPlatformReal = {
    .globalMode = getGlobalModeSettings,
    .dockState = [] { return getGPIOStat(GPIO_STAT_DOCKING); },
    .vibrator = [](int on) { return devicePowerCtrl(TPS_IOCTL_VIB, on); },
    .startTimer = [](const char* name, uint32_t ms) {
        const int h = KTM_FindTimer(name);
        return h < 0 ? -1 : KTM_RestartTimer(h, ms);
    },
    .stopTimer = [](const char* name) {
        const int h = KTM_FindTimer(name);
        return h < 0 ? -1 : KTM_StopTimer(h);
    },
    .postStartRinger = AUD_MT_StartRinger,
    .postCheckHeadset = AUD_MT_CheckHeadset,
    .headsetCount = [] { return std::max(getGPIOStat(GPIO_STAT_HEADSET), 0); },
    .dspActive = [] { return static_cast<int>(getDSPActiveStatus()); },
};

// Null puts the real platform back.
void mtRingSetPlatform(const MtRingPlatform* p) { gRingPlat = p ? p : &kMtRingPlatformReal; }

int mtVibState() {
    std::lock_guard<std::mutex> g(gVibLock);
    return gVibState;
}

void mtVibReset() {
    std::lock_guard<std::mutex> g(gVibLock);
    gVibState = 0;
}

int MTStartRinger(const uint32_t* a, uint32_t count, const void* path, uint32_t len) {
    MtClientState& s = mtClientState();
    VxRingRequest& q = s.lastRing;
    // Words the caller did not pass count as 0, also when a is null.
    auto word = [&](uint32_t i) { return a && i < count ? a[i] : 0u; };
    q = VxRingRequest{word(0), word(1), word(2), word(3), word(4), {}};
    // The path was just zeroed and the copy leaves out its last byte, so it always ends in a zero,
    // even when cut.
    if (path && len)
        memcpy(q.path, path, std::min<size_t>(len, sizeof q.path - 1));
    // Recorded before the mode checks, so mtRingAgain can ring a request that was silenced or just
    // vibrated here.
    s.haveRing = 1;
    s.ringStopped = 0;

    GlobalModeSettings g{};
    readSettings(&g);
    vxLog(LOG_INFO, "MTStartRinger- AltPat=%d Vib=%d RingOut=%d\n", g.alertPattern, g.vibrateMode, g.ringOutput);
    const int dock = R().dockState();
    if (g.silentMode != 0 && dock == 1)
        return 0;
    // Any vibrate mode wins and gives vibration alone. Otherwise pattern 2 vibrates and rings 8
    // seconds later, 4 vibrates and rings at once, and other nonzero patterns do neither. A
    // request with once set, or with no dock state, skips all this and rings.
    if (q.once == 0 && dock != 0 && (g.alertPattern != 0 || g.vibrateMode != 0)) {
        if (g.vibrateMode != 0) {
            vibrateFirst();
            return 0;
        }
        if (g.alertPattern == 2) {
            vibrateFirst();
            R().startTimer(kVibRing, kVibBeforeRingMs);
            return 0;
        }
        if (g.alertPattern != 4)
            return 0;
        vibrateFirst();
    }
    return ringNow(g);
}

// Repeats the saved request with freshly read settings. It goes straight to ringNow, so the silent
// and vibrate modes are not applied again.
int mtRingAgain() {
    const MtClientState& s = mtClientState();
    if (!s.haveRing) {
        vxLog(LOG_INFO, "no ringer request to start again\n");
        return 0;
    }
    if (s.ringStopped) {
        vxLog(LOG_INFO, "libMT: ring again skipped: the ringer was stopped\n");
        return 0;
    }
    GlobalModeSettings g{};
    readSettings(&g);
    return ringNow(g);
}

void mtVibStop() {
    {
        // The state changes before the timers stop, so a callback already waiting for the lock
        // sees the stop and neither vibrates nor posts a ring.
        std::lock_guard<std::mutex> g(gVibLock);
        gVibState = MT_VIB_STOPPED;
        R().vibrator(0);
    }
    R().stopTimer(kVibOnOff);
    R().stopTimer(kVibRing);
}

int MTStopRinger() {
    MtClientState& s = mtClientState();
    // Set even when the DSP sleeps, so a later mtRingAgain does not bring back a ring that was
    // stopped.
    s.ringStopped = 1;
    mtVibStop();
    if (!s.dspReady) {
        vxLog(LOG_INFO, "libMT:do not send: DSP is at sleep mode\n");
        s.ringOn = 0;
        return 0;
    }
    const int rc = mtDoor(MT_STOP_RINGER, nullptr, 0, nullptr, 0);
    s.ringOn = 0;
    TimedStopDsp();
    return rc;
}

// The timer passes its own name as the argument; null and names not listed here are ignored.
void mtRingerTimer(void* which) {
    const char* name = static_cast<const char*>(which);
    if (!name)
        return;
    if (strcmp(name, kVibOnOff) == 0)
        vibOnOffTimer();
    else if (strcmp(name, kVibRing) == 0)
        timedStartRing();
    else if (strcmp(name, kHeadset) == 0)
        checkHeadsetTimer();
}
