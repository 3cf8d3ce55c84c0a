// The system clock and the handset's date and time. The handset's time is an
// offset from the host's boot-time clock, kept in a small record file that
// every program of the handset reads; the host's clock is never set.
#include "mosk_clock.h"

#include "mosk_pathslot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kDefaultClockFile = "/var/tmp/handset_clock";
constexpr uint32_t kClockMagic = 0x4b4c4348;  // "HCLK"
constexpr uint32_t kClockVersion = 1;

// The record file: handset time = CLOCK_BOOTTIME + offsetUsec.
struct ClockRecord {
    uint32_t magic;
    uint32_t version;
    int64_t offsetUsec;
};
static_assert(sizeof(ClockRecord) == 16);
static_assert(offsetof(ClockRecord, offsetUsec) == 8);

constinit MoskPathSlot gPath{kDefaultClockFile};

int64_t nowUsec(clockid_t id) {
    struct timespec ts {};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool readOffset(int64_t& offset) {
    char path[PATH_MAX];
    moskPath_get(gPath, path);
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    ClockRecord r{};
    const ssize_t n = read(fd, &r, sizeof r);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof r) || r.magic != kClockMagic ||
        r.version != kClockVersion)
        return false;
    offset = r.offsetUsec;
    return true;
}

}  // namespace

extern "C" {

uint32_t lib_getSystemClock(void) {
    return static_cast<uint32_t>(nowUsec(CLOCK_MONOTONIC) / 1000000);
}

time_t lib_getCurrTimeAndDate(struct timeval* tv) {
    int64_t offset = 0;
    int64_t t = 0;
    if (readOffset(offset))
        t = nowUsec(CLOCK_BOOTTIME) + offset;
    if (t < 0)
        t = 0;
    if (tv) {
        tv->tv_sec = static_cast<time_t>(t / 1000000);
        tv->tv_usec = static_cast<suseconds_t>(t % 1000000);
    }
    return static_cast<time_t>(t / 1000000);
}

int lib_setCurrentTime(time_t seconds) {
    if (seconds <= 0 || seconds > INT64_MAX / 2000000) {
        errno = EINVAL;
        return -1;
    }
    const ClockRecord r{kClockMagic, kClockVersion,
                        static_cast<int64_t>(seconds) * 1000000 - nowUsec(CLOCK_BOOTTIME)};
    // Written beside the file and renamed over it, so a reader sees the old
    // record or the new one, never a part.
    char path[PATH_MAX];
    moskPath_get(gPath, path);
    char tmp[PATH_MAX + 8];
    std::snprintf(tmp, sizeof tmp, "%s.XXXXXX", path);
    const int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    const bool ok = fchmod(fd, 0644) == 0 && write(fd, &r, sizeof r) == sizeof r;
    const int savedErrno = errno;
    close(fd);
    if (!ok || rename(tmp, path) != 0) {
        const int err = ok ? errno : savedErrno;
        unlink(tmp);
        errno = err;
        return -1;
    }
    return 0;
}

int lib_userSetTimeAndDate(time_t seconds) {
    if (lib_setCurrentTime(seconds) != 0) {
        syslog(LOG_ERR, "lib_userSetTimeAndDate: %lld refused: %m", static_cast<long long>(seconds));
        return -1;
    }
    syslog(LOG_INFO, "lib_userSetTimeAndDate: the handset's time set to %lld",
           static_cast<long long>(seconds));
    return 0;
}

int lib_setClockFile(const char* path) { return moskPath_set(gPath, path); }

}  // extern "C"
