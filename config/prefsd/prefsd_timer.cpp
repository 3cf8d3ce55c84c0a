// The validity timer: keeps "/voice/validity_time" at the current date.
#include <fcntl.h>
#include <signal.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "mosk_clock.h"
#include "prefsd.h"

namespace {

// A clock that reads earlier counts as not set.
constexpr time_t kValidTimeMin = 946684801;  // one second into 2000, UTC
// Four hours, the time between firings after the first.
constexpr unsigned kValidityPeriodSeconds = 14400;

timer_t gTimer;
bool gTimerSet = false;
// Borrowed from PrefsdState, whose string must outlive the timer.
const char* gValidityFile = nullptr;

// Written beside the file and renamed over it: a reader (or a restart in the
// middle of the write) sees the old time or the new one, never a cut one.
int writeTimeFile(const char* path, const char* text, size_t len) {
    // Same folder as the target, since rename cannot cross file systems.
    std::string tmp = std::string(path) + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to open %s: %m", path);
        return -1;
    }
    ssize_t n = write(fd, text, len);
    // Synced before the rename, so the new name does not lead to unwritten data.
    bool ok = n == static_cast<ssize_t>(len) && fsync(fd) == 0;
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

void onTimer(sigval) { RTC_timer_callback_run(gValidityFile); }

}  // namespace

// Takes the clock of lib_getCurrTimeAndDate, else that of time(). If both read earlier than
// kValidTimeMin, the old file stays. Twelve digits are written: 3 February 2021, 14:05 gives
// 020314052021.
void RTC_timer_callback_run(const char* validityFile) {
    syslog(LOG_DEBUG, "RTC_timer_callback");
    char text[32] = {};
    time_t t = lib_getCurrTimeAndDate(nullptr);
    bool have = false;
    tm lt{};
    if (t >= kValidTimeMin && localtime_r(&t, &lt)) {
        strftime(text, sizeof text, "%m%d%H%M%Y", &lt);
        syslog(LOG_INFO, "Saving HVQX time into file: %s", text);
        have = true;
    } else {
        t = time(nullptr);
        if (t != static_cast<time_t>(-1) && t >= kValidTimeMin && localtime_r(&t, &lt)) {
            strftime(text, sizeof text, "%m%d%H%M%Y", &lt);
            syslog(LOG_INFO, "Saving Linux time into file: %s", text);
            have = true;
        }
    }
    if (have && writeTimeFile(validityFile, text, std::strlen(text)) != 0)
        syslog(LOG_ERR, "Unable to write %s", validityFile);
    t = time(nullptr);
    if (t != static_cast<time_t>(-1) && localtime_r(&t, &lt)) {
        char now[32];
        strftime(now, sizeof now, "%m-%d-%Y %H:%M:%S", &lt);
        syslog(LOG_INFO, "Phone date/time: %s", now);
    }
}

int prefsd_startValidityTimer(PrefsdState& st, unsigned firstExpirySeconds) {
    // Set before the timer exists, as the callback runs in a thread of its own and reads it.
    gValidityFile = st.validityFile;
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD;
    ev.sigev_notify_function = onTimer;
    if (timer_create(CLOCK_REALTIME, &ev, &gTimer) < 0) {
        syslog(LOG_ERR, "Unable to create the validity timer: %m");
        return PREFSD_FAIL;
    }
    // Set before arming, so that after a failed timer_settime prefsd_stopValidityTimer still
    // deletes the timer.
    gTimerSet = true;
    itimerspec its{};
    // A first expiry of 0 would disarm the timer, so 0 becomes 1 second.
    its.it_value.tv_sec = static_cast<time_t>(firstExpirySeconds ? firstExpirySeconds : 1);
    its.it_interval.tv_sec = kValidityPeriodSeconds;
    if (timer_settime(gTimer, 0, &its, nullptr) < 0) {
        syslog(LOG_ERR, "Unable to start the validity timer: %m");
        return PREFSD_FAIL;
    }
    return PREFSD_OK;
}

void prefsd_stopValidityTimer() {
    if (gTimerSet)
        timer_delete(gTimer);
    // A second stop then deletes nothing.
    gTimerSet = false;
}
