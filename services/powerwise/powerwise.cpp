// powerwise: the handset's power policy. It defines the power manager's
// points, classes and policies, follows the handset's activity from the
// event manager, steps the power state machine and keeps the statistics.
//
//   powerwise [-t SECONDS]     (the start-up timer, 30 by default)
//
// Timers run on a thread of their own and the signals are taken by the main
// thread with sigwait, so the dumps and the state machine never run inside a
// signal handler; all of them hold the state machine's lock.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "airlink.h"
#include "devio.h"
#include "mosk_cfg.h"
#include "mosk_clock.h"
#include "mosk_dm.h"
#include "mosk_event.h"
#include "mosk_gpio.h"
#include "mosk_power.h"
#include "mosk_status.h"
#include "pw_core.h"
#include "radioadapter.h"

namespace {

constexpr int kTraceSlot = 13;
constexpr char kStatsPath[] = "/etc/powerwise.stats";

PwDaemon g_d;
int g_todFd = -1;  // the board clock, opened at start and kept; written once before any thread
std::condition_variable_any g_alarmWake;  // waits on g_d.lock
bool g_stop = false;  // guarded by g_d.lock

uint64_t steadyMs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

int opDpm(void*, int function, const DpmParam* p) { return devio_dpm(function, p); }

int opBoardSeconds(void*, int* seconds) {
    if (g_todFd < 0) {
        errno = ENODEV;
        return -1;
    }
    return devio_ioctl(g_todFd, 0, seconds) < 0 ? -1 : 0;
}

uint64_t opNowMs(void*) { return steadyMs(); }
void opAlarmChanged(void*) { g_alarmWake.notify_all(); }
void opSleep(void*, unsigned s) { std::this_thread::sleep_for(std::chrono::seconds(s)); }
time_t opWallTime(void*) {
    timeval tv{};
    time_t s = lib_getCurrTimeAndDate(&tv);
    return s > 0 ? static_cast<time_t>(s) : time(nullptr);
}
int opLcm(void*, uint32_t id, uint32_t on) { return lcmPowerCtrl(id, on); }
int opBigSleep(void*, uint32_t id) { return putEnvVariable(id); }
int opKeypadLight(void*, int on) { return devicePowerCtrl(24, on); }
int opStatus(void*, StatusInfo* st) { return getStatusInfo(st); }
int opGpio(void*, int index) { return getGPIOStat(index); }
void opSetInit(void*, uint32_t v) { setPowerwiseInitStatus(v); }
void opSetPac(void*, uint32_t v) { setPowerwisePACProvisionStatus(v); }

void opLogMask(void*) {
    SyslogSettings s{};
    int level = 3;
    if (getSyslogSettings(&s) && s.trace_level[kTraceSlot] <= 7)
        level = s.trace_level[kTraceSlot];
    setlogmask((1 << (level + 1)) - 1);
}

int onEvent(const EventRecord* r) {
    uint32_t count = r->count > EVENT_MAX_DATA ? EVENT_MAX_DATA : r->count;
    pw_onEvent(&g_d, r->eventClass, r->data, count);
    return 0;
}

int opSubscribe(void*) { return subscribeToEventManagerWithAck(kPwEventMask, onEvent); }

void onWlan(int state, int, const void*) { pw_onWlanEvent(&g_d, state); }

void opWlanRegister(void*) {
    wlanAPI_init("powerwise");
    WlanSubscription sub{};
    sub.onEvent = onWlan;
    if (wlanAPI_SubscribeEvents(&sub, 0) != 0 || wlanAPI_StartEventThread() != 0)
        syslog(LOG_ERR, "Unable to register with the WLAN library\n");
}

int opReadPm(void*, char* buf, size_t size) {
    int fd = devio_open("/proc/pm", O_RDONLY);
    if (fd < 0)
        return -1;
    size_t n = 0;
    while (n + 1 < size) {
        ssize_t r = devio_read(fd, buf + n, size - 1 - n);
        if (r <= 0)
            break;
        n += static_cast<size_t>(r);
    }
    devio_close(fd);
    buf[n] = 0;
    return static_cast<int>(n);
}

// The radio adapter on tiwlan0, opened at the first dump and again at each until it opens.
// Only the main thread (the dumps) uses it.
RadioAdapter* g_radio = nullptr;

int opCounters(void*, PwWlanCounters* out) {
    if (!g_radio)
        g_radio = radioAdapter_open("tiwlan0");
    return g_radio ? radioAdapter_getCounters(g_radio, out) : -1;
}

void opLog(void*, int priority, const char* text) { syslog(priority, "%s", text); }

void timerThread() {
    std::unique_lock<std::recursive_mutex> lk(g_d.lock);
    while (!g_stop) {
        uint64_t due = g_d.alarmDueMs;
        if (due == 0) {
            g_alarmWake.wait(lk);
            continue;
        }
        uint64_t now = steadyMs();
        if (now < due) {
            g_alarmWake.wait_for(lk, std::chrono::milliseconds(due - now));
            continue;
        }
        pw_timerDue(&g_d, now);
    }
}

}  // namespace

int main(int argc, char** argv) {
    long startup = kPwStartupMs / 1000;
    int opt;
    while ((opt = getopt(argc, argv, "t:")) != -1) {
        char* end = nullptr;
        errno = 0;
        if (opt == 't')
            startup = std::strtol(optarg, &end, 10);
        if (opt != 't' || errno || !*optarg || *end || startup < 1 || startup > 3600) {
            std::fprintf(stderr, "usage: powerwise [-t SECONDS]   (start-up timer, 1 to 3600, 30 by default)\n");
            return 2;
        }
    }

    sigset_t sigs;
    sigemptyset(&sigs);
    sigaddset(&sigs, SIGUSR1);
    sigaddset(&sigs, SIGTERM);
    sigaddset(&sigs, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

    openlog("powerwise", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_DAEMON);
    g_todFd = devio_open("/proc/velk_tod", O_RDONLY);

    g_d.startupMs = static_cast<uint64_t>(startup) * 1000;
    g_d.ops = PwOps{.ctx = nullptr,
                    .dpm = opDpm,
                    .boardSeconds = opBoardSeconds,
                    .nowMs = opNowMs,
                    .alarmChanged = opAlarmChanged,
                    .sleepSeconds = opSleep,
                    .wallTime = opWallTime,
                    .lcm = opLcm,
                    .bigSleep = opBigSleep,
                    .keypadLight = opKeypadLight,
                    .statusInfo = opStatus,
                    .gpioStat = opGpio,
                    .setInitStatus = opSetInit,
                    .setPacStatus = opSetPac,
                    .applyLogMask = opLogMask,
                    .subscribe = opSubscribe,
                    .wlanRegister = opWlanRegister,
                    .readPm = opReadPm,
                    .wlanCounters = opCounters,
                    .log = opLog};
    std::thread timers(timerThread);
    pw_start(&g_d);

    int sig = 0;
    for (;;) {
        if (sigwait(&sigs, &sig) != 0)
            continue;
        if (sig == SIGUSR1) {
            pw_dump(&g_d, kStatsPath);
        } else if (sig == SIGTERM) {
            pw_dump(&g_d, kStatsPath);
            break;
        }
    }
    unsubscribeFromEventManager(onEvent);
    {
        std::lock_guard<std::recursive_mutex> lk(g_d.lock);
        g_stop = true;
    }
    g_alarmWake.notify_all();
    timers.join();
    wlanAPI_deinit();
    radioAdapter_close(g_radio);
    return 0;
}
