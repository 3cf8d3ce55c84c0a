// The personal directory's store: one file, read whole under a shared lock and written aside
// under an exclusive one, so a reader never sees half a change.
#include "mosk_pdir.h"

#include "mosk_pathslot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr uint32_t kMagic = 0x52494450;   // "PDIR"
constexpr uint32_t kVersion = 1;

struct Store {
    uint32_t magic;
    uint32_t version;
    uint32_t nextId;
    uint32_t reserved;
    DirRecord record[PDIR_RECORDS];
    SpeedDialEntry speed[PDIR_SPEED_DIALS];
};

constinit MoskPathSlot gPath{MOSK_PDIR_PATH};

bool sound(const Store& s) {
    if (s.magic != kMagic || s.version != kVersion)
        return false;
    for (const DirRecord& r : s.record) {
        if (memchr(r.firstName, 0, sizeof r.firstName) == nullptr ||
            memchr(r.lastName, 0, sizeof r.lastName) == nullptr ||
            memchr(r.company, 0, sizeof r.company) == nullptr ||
            memchr(r.nickname, 0, sizeof r.nickname) == nullptr)
            return false;
        for (const auto& n : r.number)
            if (memchr(n, 0, sizeof n) == nullptr)
                return false;
    }
    return true;
}

void empty(Store& s) {
    memset(&s, 0, sizeof s);
    s.magic = kMagic;
    s.version = kVersion;
    s.nextId = 1;
}

// 1 read (an absent file reads as an empty directory), 0 damaged or unreadable.
int load(Store& s) {
    char path[PATH_MAX];
    moskPath_get(gPath, path);
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            empty(s);
            return 1;
        }
        syslog(LOG_ERR, "personal directory %s: %s\n", path, strerror(errno));
        return 0;
    }
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    const ssize_t n = pread(fd, &s, sizeof s, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof s) || !sound(s)) {
        syslog(LOG_ERR, "personal directory %s is damaged\n", path);
        return 0;
    }
    return 1;
}

// Runs change on the store under the exclusive lock and writes it aside: 0, or -1.
template <typename F>
int update(F change) {
    char path[PATH_MAX];
    moskPath_get(gPath, path);
    // The folder of a new store.
    char folder[PATH_MAX];
    snprintf(folder, sizeof folder, "%s", path);
    if (char* slash = strrchr(folder, '/'); slash && slash != folder) {
        *slash = 0;
        if (mkdir(folder, 0700) != 0 && errno != EEXIST)
            syslog(LOG_ERR, "personal directory folder %s: %s\n", folder, strerror(errno));
    }
    char lockPath[PATH_MAX + 8];
    snprintf(lockPath, sizeof lockPath, "%s.lock", path);
    const int lk = open(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lk < 0) {
        syslog(LOG_ERR, "personal directory %s: %s\n", lockPath, strerror(errno));
        return -1;
    }
    while (flock(lk, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto s = std::make_unique<Store>();
    int rc = -1;
    if (load(*s) && change(*s)) {
        char tmp[PATH_MAX + 8];
        snprintf(tmp, sizeof tmp, "%s.new", path);
        unlink(tmp);
        const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            bool ok = write(fd, s.get(), sizeof *s) == static_cast<ssize_t>(sizeof *s);
            ok = fsync(fd) == 0 && ok;
            close(fd);
            ok = ok && rename(tmp, path) == 0;
            if (!ok)
                unlink(tmp);
            rc = ok ? 0 : -1;
        }
        if (rc != 0)
            syslog(LOG_ERR, "personal directory %s not written\n", path);
    }
    close(lk);
    return rc;
}

}  // namespace

int gDir_get_status(void) {
    auto s = std::make_unique<Store>();
    return load(*s) ? PDIR_READY : 1;
}

int spddial_get_entry(uint32_t index, SpeedDialEntry* entry, DirRecord* record) {
    if (index >= PDIR_SPEED_DIALS)
        return 0;
    auto s = std::make_unique<Store>();
    if (!load(*s))
        return 0;
    const SpeedDialEntry& e = s->speed[index];
    if (e.recordId == 0 || e.numberType >= PDIR_NUMBER_TYPES)
        return 0;
    for (const DirRecord& r : s->record) {
        if (r.id != e.recordId)
            continue;
        if (entry)
            *entry = e;
        if (record)
            *record = r;
        return 1;
    }
    return 0;
}

int64_t gDir_add_record(const DirRecord* record) {
    if (!record)
        return -1;
    int64_t id = -1;
    const int rc = update([&](Store& s) {
        for (DirRecord& r : s.record) {
            if (r.id != 0)
                continue;
            r = *record;
            r.firstName[sizeof r.firstName - 1] = r.lastName[sizeof r.lastName - 1] = 0;
            r.company[sizeof r.company - 1] = r.nickname[sizeof r.nickname - 1] = 0;
            for (auto& n : r.number)
                n[sizeof n - 1] = 0;
            r.id = s.nextId++;
            id = r.id;
            return true;
        }
        return false;
    });
    return rc == 0 ? id : -1;
}

int spddial_set_entry(uint32_t index, uint32_t recordId, uint16_t numberType) {
    if (index < 2 || index >= PDIR_SPEED_DIALS || numberType >= PDIR_NUMBER_TYPES || recordId == 0)
        return -1;
    return update([&](Store& s) {
        for (const DirRecord& r : s.record)
            if (r.id == recordId) {
                s.speed[index] = SpeedDialEntry{recordId, numberType, 0};
                return true;
            }
        return false;
    });
}

int gDir_setStorePath(const char* path) { return moskPath_set(gPath, path); }
