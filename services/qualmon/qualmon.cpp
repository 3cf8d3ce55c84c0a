// qualmon: while a call is up and its trace level is info or debug, logs one
// "MoskG_STAT;" line of the call's quality every 5 seconds.
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "airlink.h"
#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_init.h"
#include "mosk_sig3.h"
#include "qm_core.h"
#include "radioadapter.h"

namespace {

// Starts a detached collector thread beside the main one, which sets the log mask, subscribes to
// configuration events, prepares the collector's state and then only waits. The passes reach the
// system through two tables of captureless lambdas, and the adapter handle comes to them through
// the context pointer. A configuration event just changes the log mask; the collector reads that
// mask back through its source hook, so a new trace level needs no other signal between the
// threads.
constexpr int kTraceSlot = 17;
constexpr char kRadioIf[] = "tiwlan0";

// The log mask is the one state both threads share; glibc's setlogmask keeps it
// under its own lock (setlogmask(0) reads it).
void applyLogMask() {
    SyslogSettings s{};
    int level = 3;
    // If the settings cannot be read or the level is above 7, level 3 stays. Its mask is 15
    // (priorities 0 to 3), which leaves out info, so the passes write no line.
    if (getSyslogSettings(&s) && s.trace_level[kTraceSlot] <= 7)
        level = s.trace_level[kTraceSlot];
    setlogmask(qm_maskOfLevel(level));
}

int onEvent(const EventRecord* r) {
    // The count is tested before the first data word is read, so an event without data is ignored.
    if (r->eventClass == RELAYD_EVENT_CONFIG_MGR && r->count >= 1 && r->data[0] == CONFIG_SYSLOG_EVENT)
        applyLogMask();
    return 0;
}

// The collector's own: the adapter handle and the table.
struct Collector {
    RadioAdapter* radio = nullptr;
    QmTable table;
};

Collector& col(void* c) { return *static_cast<Collector*>(c); }

const QmSources kSources = {
    .ctx = nullptr,
    .callState = [](void*) { return getCurrentCallState(); },
    .logMask = [](void*) { return setlogmask(0); },
    .streamStats = [](void*, uint8_t r[kQmStreamReportBytes]) { return AUD_MT_GetStreamStats(0, r); },
    .wlanRx =
        [](void*, uint32_t rx[4]) {
            WlanStatistics st{};
            const int rc = wlanAPI_get_wlan_statistics(&st);
            // The counters are copied whatever the call returned, so the caller must test the
            // result before using them.
            std::memcpy(rx, st.counter, 4 * sizeof rx[0]);
            return rc;
        },
    .snmpPath = nullptr,
    .radioOpen =
        [](void* c) {
            if (!col(c).radio)
                col(c).radio = radioAdapter_open(kRadioIf);
            return col(c).radio != nullptr;
        },
    .radioRead =
        [](void* c, QmRadio* r) {
            RadioAdapter* a = col(c).radio;
            // Each value has its own flag, so one failed read does not discard the others.
            r->bssidOk = radioAdapter_getBssid(a, r->bssid) == 0;
            r->channelOk = radioAdapter_getChannel(a, &r->channel) == 0;
            r->rssiOk = radioAdapter_getRssi(a, &r->rssi) == 0;
            r->utilisationOk = radioAdapter_getUtilisation(a, &r->utilisation) == 0;
        },
    .txPower = [](void*, float* dBm) { return wlanAPI_get_tx_power(dBm); },
    .writeLine = [](void*, const char* line) { syslog(LOG_INFO, "%s\n", line); },
    .logError = [](void*, const char* text) { syslog(LOG_ERR, "%s", text); },
};

const QmClock kClock = {
    .ctx = nullptr,
    .nowMs =
        [](void*) {
            return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
        },
    .sleepMs = [](void*, uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); },
};

void collectorThread(Collector* c) {
    syslog(LOG_INFO, "qualmon thread enter %d\n", static_cast<int>(kQmPeriodMs));
    QmSources s = kSources;
    s.ctx = c;
    qm_collect(&c->table, s, kClock, 0);
}

}  // namespace

int main() {
    openlog("qualmon", LOG_PERROR | LOG_NDELAY, LOG_DAEMON);
    applyLogMask();
    wlanAPI_init("qualmon");
    const int rc = subscribeToEventManager(RELAYD_EVENT_CONFIG_MGR, onEvent);
    // A failed subscription does not end the process; the mask set at start-up stays in force.
    if (rc != 0)
        syslog(LOG_ERR, "Unable to subscribe to relayd. Error: %d\n", rc);

    // Static, because the detached thread uses it for the life of the process.
    static Collector collector;
    // The table must be ready before the thread starts, since from then on it belongs to the
    // collector.
    qm_init(&collector.table);
    collector.radio = radioAdapter_open(kRadioIf);
    // A thread that cannot start leaves no line and no log entry.
    pthread_t t;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_create(
            &t, &attr,
            [](void* c) -> void* {
                collectorThread(static_cast<Collector*>(c));
                return nullptr;
            },
            &collector);
        pthread_attr_destroy(&attr);
    }
    sendSignalToInit(SIGCONT);
    for (;;)
        pause();
}
