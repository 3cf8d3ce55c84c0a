// powerwise's core: the power-manager set-up, the policy statistics, the
// state machine's step with its actions, enable and disable, the event
// handling, the two timers and the statistics dump. Every device and clock
// is reached through PwOps, so tests run it on a virtual clock with fakes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "devio.h"
#include "mosk_status.h"
#include "pw_table.h"
#include "radioadapter.h"

inline constexpr int kPwOpParams = 9;
extern const char* const kPwPointNames[kPwPolicies];
extern const char* const kPwClassNames[kPwPolicies];
extern const int kPwOpVectors[kPwPolicies][kPwOpParams];

inline constexpr uint64_t kPwStartupMs = 30000;
inline constexpr uint64_t kPwBigSleepMs = 2000;
inline constexpr long kPwStatsLimit = 10240;  // a file this long is rewritten
inline constexpr uint32_t kPwEventMask = 73;  // AC, USB and configuration events

enum PwTimerKind : int { PW_TIMER_NONE = 0, PW_TIMER_STARTUP = 1, PW_TIMER_BIG_SLEEP = 2 };

// The radio counters of the statistics file, as the radio adapter kit gives them.
using PwWlanCounters = RadioCounters;

struct PwOps {
    void* ctx;
    // The kernel's dynamic power manager: 0, or non-zero with errno set.
    int (*dpm)(void* ctx, int function, const DpmParam* param);
    // The board clock's seconds counter: 0, or -1 with errno set.
    int (*boardSeconds)(void* ctx, int* seconds);
    // The timers' clock (monotonic ms) and the wake of whoever waits on the due time.
    uint64_t (*nowMs)(void* ctx);
    void (*alarmChanged)(void* ctx);
    void (*sleepSeconds)(void* ctx, unsigned seconds);
    time_t (*wallTime)(void* ctx);
    int (*lcm)(void* ctx, uint32_t id, uint32_t on);  // 0, 16 busy, other failures
    int (*bigSleep)(void* ctx, uint32_t id);
    int (*keypadLight)(void* ctx, int on);
    int (*statusInfo)(void* ctx, StatusInfo* out);  // non-zero on success
    int (*gpioStat)(void* ctx, int index);
    void (*setInitStatus)(void* ctx, uint32_t value);
    void (*setPacStatus)(void* ctx, uint32_t value);
    void (*applyLogMask)(void* ctx);
    int (*subscribe)(void* ctx);       // the event manager, mask 73: 0 or an error
    void (*wlanRegister)(void* ctx);   // the WLAN library and its event thread
    // "/proc/pm" into buf (NUL-terminated): its length, or -1.
    int (*readPm)(void* ctx, char* buf, size_t size);
    int (*wlanCounters)(void* ctx, PwWlanCounters* out);  // 0, or -1
    void (*log)(void* ctx, int priority, const char* text);
};

struct PwStat {
    long start;    // board seconds when selected, 0 while not current
    long seconds;  // accumulated while not current
    int count;
};

struct PwDaemon {
    PwOps ops{};
    uint64_t startupMs = kPwStartupMs;

    // Every field below is guarded by lock. It is recursive because enable
    // feeds steps while holding it and an action's display call may log.
    std::recursive_mutex lock;
    PwStat stats[kPwPolicies]{};
    bool statsRunning = false;  // a policy has been selected since the statistics were cleared
    int policy = PW_POLICY_FULL;
    int state = PW_STATE_FULL;
    int enabled = 0;
    int displayOn = 1;
    int bigSleep = 0;
    int displayOnAttempts = 0;
    int displayOffAttempts = 0;
    // The activity inputs as last seen.
    int wlanConnected = 0, dspChannels = 0, rtpStreams = 0, uiActive = 0;
    int dspActive = 0, disable = 0, dcPower = 0, usbPower = 0;
    int timerKind = PW_TIMER_NONE;
    uint64_t alarmDueMs = 0;  // 0: no alarm pending
};

void pw_log(PwDaemon* d, int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Start-up as a whole (log mask, power-manager set-up, signals already taken
// by the caller, WLAN library, disable, subscription, inputs, start-up timer).
void pw_start(PwDaemon* d);
void pw_setupDpm(PwDaemon* d);
void pw_setPolicy(PwDaemon* d, int policy);
void pw_disable(PwDaemon* d);
void pw_enable(PwDaemon* d);
// One step of the state machine (an event above 8 is logged and ignored).
void pw_step(PwDaemon* d, int event);
// An event from the daemon's inputs: a step while enabled, else the display for 6 and 7.
void pw_feed(PwDaemon* d, int event);
void pw_display(PwDaemon* d, int on);
void pw_setBigSleep(PwDaemon* d, int on);
void pw_armBigSleep(PwDaemon* d);
void pw_cancelBigSleep(PwDaemon* d);
void pw_readInputs(PwDaemon* d);

// The event manager's and the WLAN library's callbacks.
void pw_onEvent(PwDaemon* d, uint32_t eventClass, const uint32_t* data, uint32_t count);
void pw_onWlanEvent(PwDaemon* d, int value);

// Runs the pending alarm when it is due at now; true when one ran.
bool pw_timerDue(PwDaemon* d, uint64_t nowMs);

// Writes one statistics block to f.
void pw_writeStats(PwDaemon* d, FILE* f);
// Appends a block to path (rewritten once it reaches kPwStatsLimit bytes); 0, or -1.
int pw_dump(PwDaemon* d, const char* path);
