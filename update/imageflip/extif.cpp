// The device state an update needs: init requests and the upgrade wait, the
// battery and call checks, the WLAN hint, the LEDs, settings, the FIPS flag
// and the syslog mask.
#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "airlink.h"
#include "cfg_record.h"
#include "devio.h"
#include "imageflip.h"
#include "mosk_cfg.h"
#include "mosk_gpio.h"
#include "mosk_gui.h"
#include "mosk_init.h"
#include "mosk_power.h"
#include "mosk_status.h"
#include "tps65010.h"

// Connects the updater to the device: it reads device state and sends requests to init. Charging,
// call, init, sleep and prompt calls go through the table at gPlat, which ext_setPlatform can
// replace, while LEDs, WLAN, settings and shared memory are reached directly. Init requests, the
// battery and call checks and the syslog mask act only when Cfg.osMode is 0. An upgrade request
// blocks its caller until the signal handler, which shares gSigcont with the waiting loop, sees
// SIGCONT from init's pid.
static const char* const kIflModule = "extif";

namespace {

// A status read that fails counts as no active call.
int platformCallActive() {
    StatusInfo st{};
    return getStatusInfo(&st) && (st.call_rtp_status & STATUS_CALL_ACTIVE) ? 1 : 0;
}

void platformSleep(unsigned s) { sleep(s); }

// The status line's area, flags, priority and style for imageflip's phrases.
constexpr int kArea = 5, kPriority = 0, kStyle = 0;
constexpr uint32_t kFlags = 0x80000;

// A single value travels with the phrase id. Id 7988 with 2, 5 and 40 becomes the text "Installing
// AOM(2/5)...40%". Other combinations show the phrase without its numbers.
int platformPrompt(int id, int duration, const int* v, int n) {
    const uint32_t phrase = static_cast<uint32_t>(id);
    if (n == 1)
        return SendStatusPromptIdToGui2(kArea, kFlags, kPriority, duration, kStyle, phrase, v[0]);
    // No phrase form carries two or three numbers: those texts are made here.
    char text[64];
    if (id == 7988 && n == 3)
        std::snprintf(text, sizeof text, "Installing AOM(%d/%d)...%d%%", v[0], v[1], v[2]);
    else if (id == 7989 && n >= 2)
        std::snprintf(text, sizeof text, "Downloading AOM(%d/%d)", v[0], v[1]);
    else
        return SendStatusPromptIdToGui(kArea, kFlags, kPriority, duration, kStyle, phrase);
    return SendStatusPromptMsgToGui(kArea, kFlags, kPriority, duration, kStyle, text);
}

// The initializers are positional, so their order must follow the members of ExtPlatform.
const ExtPlatform kPlatform = {getChargingStatus,      getBatteryLevel,        IsBatteryChargerConeccted,
                               platformCallActive,     SendUpgradeEventToInit, SendRestartEventToInit,
                               SendResetEventToInit,   SendShutdownEventToInit, platformSleep,
                               platformPrompt};
const ExtPlatform* gPlat = &kPlatform;

// Set by the SIGCONT handler, read by the waiting loop (one thread).
volatile sig_atomic_t gSigcont = 0;
// Atomic because the signal handler reads it; ext_setInitPid replaces the default of 1.
std::atomic<int> gInitPid{1};
bool gHandler = false;
uint32_t gLastRequest = 0;
// Starts at 0, so a first ext_setWlanActivity(0) makes no WLAN call.
int gWlanState = 0;

// cpulimit stops and continues its target, so only init's own SIGCONT is
// the grant.
void onSigcont(int, siginfo_t* si, void*) {
    if (si && si->si_pid == gInitPid.load())
        gSigcont = 1;
}

}  // namespace

// The pointer is kept, not the table's contents, so the table must outlive its use. Null brings
// back the built-in one.
void ext_setPlatform(const ExtPlatform* p) { gPlat = p ? p : &kPlatform; }
void ext_setInitPid(int pid) { gInitPid = pid; }

// Returns the send function's result, or 0 when nothing is sent. EXT_INIT_UPGRADING returns 0 only
// after init's SIGCONT has arrived.
int ext_initRequest(uint32_t action) {
    int rc = 0;
    if (Cfg.osMode == 0) {
        if (!gHandler) {
            struct sigaction sa{};
            sa.sa_sigaction = onSigcont;
            // SA_SIGINFO gives the handler the sender's pid, which it needs to recognise init.
            sa.sa_flags = SA_SIGINFO | SA_RESTART;
            sigemptyset(&sa.sa_mask);
            sigaction(SIGCONT, &sa, nullptr);
            gHandler = true;
        }
        switch (action) {
        case EXT_INIT_SHUTDOWN: rc = gPlat->sendShutdown(); break;
        case EXT_INIT_RESTART: rc = gPlat->sendRestart(); break;
        case EXT_INIT_RESET: rc = gPlat->sendReset(); break;
        case EXT_INIT_UPGRADING:
            // Must be cleared before the send: init may answer before the loop starts, and
            // clearing afterwards would lose that grant.
            gSigcont = 0;
            IFL_LOG(LOG_INFO, "Sending INIT_UPGRADING\n");
            rc = gPlat->sendUpgrade();
            if (rc != 0) {
                // Nothing will answer a request that was not sent.
                IFL_LOG(LOG_ERR, "INIT_UPGRADING not sent: %d\n", rc);
                break;
            }
            while (!gSigcont) {
                IFL_LOG(LOG_INFO, "Waiting for SIGCONT ...\n");
                // The signal cuts a running sleep() short. If it lands between the test and the
                // sleep, the loop notices it a second later.
                gPlat->sleepSec(1);
            }
            break;
        default: break;
        }
    }
    // Recorded even when osMode kept the request from being sent or the send failed.
    gLastRequest = action;
    return rc;
}

uint32_t ext_lastInitRequest() { return gLastRequest; }

// Returns 0 when the level suffices or osMode is not 0, 1 when only the charger allows the update,
// and -1 when it must not start.
int ext_batteryCheck() {
    if (Cfg.osMode != 0)
        return 0;
    int chg = gPlat->chargingStatus();
    int level = gPlat->batteryLevel();
    IFL_LOG(LOG_INFO, "chgstatus = %d, blevel = %d\n", chg, level);
    // Both conditions are needed: status 7 with level 1 falls through to the charger test.
    if ((chg == 2 || chg == 7 || chg == 9) && level > 1) {
        IFL_LOG(LOG_INFO, "Battery level(%d) is enough.\n", level);
        return 0;
    }
    if (gPlat->chargerConnected()) {
        IFL_LOG(LOG_INFO, "Battery charger is connected.\n");
        return 1;
    }
    IFL_LOG(LOG_WARNING, "Battery low(%d) for firmware update\n", level);
    return -1;
}

int ext_callActive() { return Cfg.osMode == 0 ? gPlat->callActive() : 0; }

// Only a change of state reaches the WLAN calls. Any value other than 1 selects the not-active
// call.
void ext_setWlanActivity(int state) {
    if (state == gWlanState)
        return;
    if (state == 1)
        wlanAPI_make_wlan_active();
    else
        wlanAPI_make_wlan_not_active();
    gWlanState = state;
}

void ext_updateLeds() {
    int fd = devio_open("/dev/TPS", O_RDWR);
    if (fd < 0)
        return;
    TpsLedCmd led0{0, 2, 0, 0};
    TpsLedCmd led1{1, 2, 0, 0};
    uint8_t backlight[16] = {};
    devio_ioctl(fd, TPS_IOCTL_LED, &led0);
    devio_ioctl(fd, TPS_IOCTL_LED, &led1);
    devio_ioctl(fd, 24, backlight);
    devio_close(fd);
}

uint32_t ext_bgCheckSetting() {
    SCCPSettings s{};
    if (!getSCCPSettings(&s)) {
        IFL_LOG(LOG_ERR, "failed to getSCCPSettings()\n");
        return 0;
    }
    IFL_LOG(LOG_DEBUG, "fileSystemVerification is %s\n", s.fileSystemVerificationEnable ? "enabled" : "disabled");
    return s.fileSystemVerificationEnable;
}

int ext_targetLoadSetting(char* buf, size_t size) {
    SCCPSettings s{};
    if (!getSCCPSettings(&s))
        return -1;
    // The precision limits the read to the field, so loadInformation needs no terminating zero.
    // The result is cut to fit size.
    std::snprintf(buf, size, "%.*s", static_cast<int>(sizeof s.loadInformation), s.loadInformation);
    return 0;
}

int fw_setFIPSModeStatus(uint8_t status) {
    // The key comes from the file /tmp and the letter 'k', so a process that derives it with ftok
    // needs the same pair.
    key_t key = ftok("/tmp", 'k');
    // Only root writes the flag: the segment is 0600, also one found open.
    int id = key == -1 ? -1 : shmget(key, 4, IPC_CREAT | 0600);
    void* p = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
        IFL_LOG(LOG_ERR, "%s: FIPS Shared Memory Write Failed. Returning Error.\n", "fw_setFIPSModeStatus");
        return -1;
    }
    // shmget applies its mode only to a segment it creates, so an existing one gets its mode
    // corrected here, before the status is written.
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) == 0 && (ds.shm_perm.mode & 0777) != 0600) {
        ds.shm_perm.mode = 0600;
        shmctl(id, IPC_SET, &ds);
    }
    *static_cast<volatile uint8_t*>(p) = status;
    // Detaching leaves the segment and its byte in the system for other processes.
    shmdt(p);
    return 0;
}

void ext_setSyslogMask() {
    if (Cfg.osMode == 0)
        applyTraceSlotLogMask(15);
}

void ext_sleepSec(unsigned s) { gPlat->sleepSec(s); }

// Null values force the count to 0; otherwise it is clamped to 0..3, so values must hold at least
// that many entries.
void ext_showPrompt(int id, int duration, const int* values, int count) {
    count = values ? std::clamp(count, 0, 3) : 0;
    // Three of the longest ints take 13 + 12 + 12 = 37 characters, which fits. The values 2, 5 and
    // 40 are logged as ": 2 5 40".
    char args[48] = "";
    size_t at = 0;
    for (int i = 0; i < count && at < sizeof args; ++i) {
        int n = std::snprintf(args + at, sizeof args - at, i ? " %d" : ": %d", values[i]);
        if (n < 0)
            break;
        at += static_cast<size_t>(n);
    }
    IFL_LOG(LOG_INFO, "phrase %d (%d)%s\n", id, duration, args);
    // A replacement table may leave prompt null; the other entries are called without such a test.
    if (gPlat->prompt)
        gPlat->prompt(id, duration, values, count);
}

void ext_showPhrase(int id, int duration) { ext_showPrompt(id, duration, nullptr, 0); }
