// The caller-id lists: one store file in /var/tmp read and written whole under flock, so every
// process sees whole changes, and a flash copy written aside and renamed, loaded by the first
// user of a new boot (whose /var is fresh).
#include "mosk_cid.h"

#include "mosk_pathslot.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kStoreMagic = 0x4c444943;   // "CIDL"
constexpr uint32_t kFlashMagic = 0x46444943;   // "CIDF"
// Shared by the store file and the flash file, so raising it makes both kinds of older file
// unacceptable.
constexpr uint32_t kVersion = 1;

struct StoredEntry {
    // Comes from one counter for all lists that starts at 1; cleared places hold 0.
    uint32_t serial;   // tells an entry from a later one in the same place
    CidRecord rec;
};
struct StoredList {
    uint32_t count;
    StoredEntry entry[CID_ENTRIES];   // oldest first
};
// Written to the file as raw memory, so any change to this struct or to CidRecord changes the
// file's size or meaning and calls for a new kVersion.
struct Store {
    uint32_t magic;
    uint32_t version;
    uint32_t nextSerial;
    uint32_t nextId;
    StoredList list[CID_LISTS];
};

// The flash file: this head, then each list's records, oldest first.
struct FlashHead {
    uint32_t magic;
    uint32_t version;
    // Lets a file written with another CidRecord size be refused instead of read at the wrong
    // offsets.
    uint32_t recordBytes;
    uint32_t count[CID_LISTS];
    uint32_t nextId;
    uint32_t crc;   // of every byte after the head
};

constinit MoskPathSlot gFlashPath{CID_FLASH_PATH};

// The common reflected CRC-32, one bit at a time. The term 0u - (c & 1u) is all ones when the low
// bit is set and zero otherwise, so the polynomial is mixed in without a branch. For no bytes the
// result is 0.
uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Both counters start at 1: an id of 0 means "not given yet" in SIG3GUI_addToCidList, and serial 0
// marks a cleared place.
void freshStore(Store& s) {
    memset(&s, 0, sizeof s);
    s.magic = kStoreMagic;
    s.version = kVersion;
    s.nextSerial = 1;
    s.nextId = 1;
}

// Returns true only for all n bytes; reaching the end of the file early counts as failure. pread
// leaves the file position alone.
bool readAt(int fd, void* buf, size_t n, size_t at) {
    auto* p = static_cast<uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, p + done, n - done, static_cast<off_t>(at + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

// Writes from offset 0 and does not truncate; it overwrites the content in place.
bool writeAll(int fd, const void* buf, size_t n) {
    const auto* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    while (done < n) {
        ssize_t w = pwrite(fd, p + done, n - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

// The flash copy into s; a file that is not one whole, undamaged copy leaves s empty.
void loadFlash(Store& s) {
    char path[PATH_MAX];
    moskPath_get(gFlashPath, path);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    // A missing file is normal before the first save and is not logged.
    if (fd < 0) {
        if (errno != ENOENT) syslog(LOG_ERR, "cid lists: %s: %s: starting empty", path, strerror(errno));
        return;
    }
    const char* why = nullptr;
    struct stat sb {};
    FlashHead h{};
    std::vector<uint8_t> body;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        why = "not a regular file";
    } else if (sb.st_size < static_cast<off_t>(sizeof h) || !readAt(fd, &h, sizeof h, 0)) {
        why = "too short";
    } else if (h.magic != kFlashMagic || h.version != kVersion || h.recordBytes != sizeof(CidRecord)) {
        why = "not a caller-id file";
    } else {
        size_t records = 0;
        // Each count is checked against CID_ENTRIES because it later serves as the loop limit for
        // a fixed array.
        for (uint32_t c : h.count) {
            if (c > CID_ENTRIES) why = "a list too long";
            records += c;
        }
        // The size has to match exactly. With counts 2, 0, 1 and 0 the file is the head plus 3
        // records; a longer or shorter one is refused.
        if (!why && static_cast<size_t>(sb.st_size) != sizeof h + records * sizeof(CidRecord))
            why = "a size that does not match its lists";
        if (!why) {
            body.resize(records * sizeof(CidRecord));
            // With no records nothing is read, and the checksum of an empty body still has to
            // match the head.
            if (!body.empty() && !readAt(fd, body.data(), body.size(), sizeof h)) why = "unreadable";
            else if (crc32(body.data(), body.size()) != h.crc) why = "damaged (checksum)";
        }
    }
    close(fd);
    if (why) {
        syslog(LOG_ERR, "cid lists: %s %s: starting empty", path, why);
        return;
    }
    size_t at = 0;
    for (uint32_t l = 0; l < CID_LISTS; ++l) {
        StoredList& sl = s.list[l];
        sl.count = h.count[l];
        for (uint32_t i = 0; i < sl.count; ++i, at += sizeof(CidRecord)) {
            memcpy(&sl.entry[i].rec, body.data() + at, sizeof(CidRecord));
            sl.entry[i].rec.number[sizeof sl.entry[i].rec.number - 1] = '\0';
            sl.entry[i].rec.name[sizeof sl.entry[i].rec.name - 1] = '\0';
            // Serials are not kept in flash; they are given anew, list by list, oldest first.
            sl.entry[i].serial = s.nextSerial++;
        }
    }
    // Carried over from the saved copy so that new entries do not repeat ids given before the
    // restart. Zero is replaced because an id of 0 means none.
    s.nextId = h.nextId ? h.nextId : 1;
    syslog(LOG_INFO, "cid lists: loaded %u, %u, %u, %u entries from %s", h.count[0], h.count[1],
           h.count[2], h.count[3], path);
}

// Runs f on the store under the lock; f returns true when it changed the store, which is then
// written back. False when the store cannot be used.
template <typename F>
bool withStore(F f) {
    int fd = open(CID_LISTS_PATH, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        syslog(LOG_ERR, "cid lists %s: %s", CID_LISTS_PATH, strerror(errno));
        return false;
    }
    struct stat sb {};
    // Waits for as long as another process holds the lock; an interrupting signal only restarts
    // the wait.
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            close(fd);
            return false;
        }
    }
    // Read only after the lock is held, so the data cannot be half of someone else's write.
    auto s = std::make_unique<Store>();
    bool write = false;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        syslog(LOG_ERR, "cid lists %s is not usable", CID_LISTS_PATH);
        close(fd);
        return false;
    }
    // An empty file has just been created, by this open or by a process that did not get to write
    // it. The lock ensures that one user loads the flash copy while the others wait.
    if (sb.st_size == 0) {
        // The first user of this boot.
        freshStore(*s);
        loadFlash(*s);
        // Written back even if f changes nothing, so the next user finds a filled store and does
        // not load flash again.
        write = true;
    } else if (sb.st_size != static_cast<off_t>(sizeof(Store)) || !readAt(fd, s.get(), sizeof(Store), 0) ||
               s->magic != kStoreMagic || s->version != kVersion) {
        syslog(LOG_ERR, "cid lists %s was damaged: made afresh", CID_LISTS_PATH);
        freshStore(*s);
        write = true;
    }
    // The counts index fixed arrays in f, so one read from the file is brought into range first.
    for (auto& l : s->list)
        if (l.count > CID_ENTRIES) l.count = CID_ENTRIES;
    if (f(*s)) write = true;
    bool ok = true;
    if (write && !(ok = writeAll(fd, s.get(), sizeof(Store))))
        syslog(LOG_ERR, "cid lists %s: not written: %s", CID_LISTS_PATH, strerror(errno));
    // Closing drops the lock, so it has to come after the write.
    close(fd);
    return ok;
}

// Position in the oldest-first array of entry `index` of the newest-first order, or -1.
int position(const StoredList& l, uint32_t index) {
    if (index == CID_NEWEST) index = 0;
    if (index >= l.count) return -1;
    return static_cast<int>(l.count - 1 - index);
}

bool validList(uint32_t list) { return list < CID_LISTS; }

// Callers' records may fill their text fields to the last byte; this makes each end in a null byte
// before it is stored.
void terminate(CidRecord& r) {
    r.number[sizeof r.number - 1] = '\0';
    r.name[sizeof r.name - 1] = '\0';
    r.calledNumber[sizeof r.calledNumber - 1] = '\0';
}

}  // namespace

// The collector runs on a private copy with the lock released, so it may take its time and may
// call the other list functions. Changes it makes to status and subscribed are merged back
// afterwards; changes to other fields are dropped.
int SIG3GUI_iterateCidList(CidCollector collector, void* context, uint32_t list, uint32_t) {
    if (!collector || !validList(list)) return -1;
    auto copy = std::make_unique<StoredList>();
    if (!withStore([&](Store& s) {
            *copy = s.list[list];
            return false;
        }))
        return -1;
    // Kept for comparison, to see whether the collector changed anything.
    auto before = std::make_unique<StoredList>(*copy);
    // Goes from newest to oldest and stops when the collector returns 0.
    for (uint32_t i = 0; i < copy->count; ++i)
        if (!collector(context, &copy->entry[copy->count - 1 - i].rec)) break;
    bool changed = false;
    for (uint32_t i = 0; i < copy->count && !changed; ++i)
        changed = copy->entry[i].rec.status != before->entry[i].rec.status ||
                  copy->entry[i].rec.subscribed != before->entry[i].rec.subscribed;
    // Spares a second lock and write in the usual case of a pass that only reads.
    if (!changed) return 0;
    withStore([&](Store& s) {
        bool any = false;
        for (uint32_t i = 0; i < copy->count; ++i) {
            const StoredEntry& c = copy->entry[i];
            for (uint32_t j = 0; j < s.list[list].count; ++j) {
                StoredEntry& e = s.list[list].entry[j];
                // Entries added meanwhile are left alone, and entries removed meanwhile find no
                // match.
                if (e.serial != c.serial) continue;   // matched by serial: the list may have moved
                e.rec.status = c.rec.status;
                e.rec.subscribed = c.rec.subscribed;
                any = true;
            }
        }
        return any;
    });
    return 0;
}

// Returns 0 with *out filled, or -1 with *out untouched when the list has no such entry.
int SIG3GUI_getCidFromCidList(uint32_t list, CidRecord* out, uint32_t index) {
    if (!out || !validList(list)) return -1;
    int rc = -1;
    withStore([&](Store& s) {
        const int p = position(s.list[list], index);
        if (p >= 0) {
            *out = s.list[list].entry[p].rec;
            rc = 0;
        }
        return false;
    });
    return rc;
}

// out may be null when the removed record is not wanted.
int SIG3GUI_removeFromCidList(uint32_t list, CidRecord* out, uint32_t index) {
    if (!validList(list)) return -1;
    int rc = -1;
    withStore([&](Store& s) {
        StoredList& l = s.list[list];
        const int p = position(l, index);
        if (p < 0) return false;
        if (out) *out = l.entry[p].rec;
        // Closes the gap by moving the newer entries down one place. With 5 entries and p = 1,
        // three entries move; for the newest entry the length is 0.
        memmove(&l.entry[p], &l.entry[p + 1], (l.count - static_cast<uint32_t>(p) - 1) * sizeof(StoredEntry));
        --l.count;
        l.entry[l.count] = StoredEntry{};
        rc = 0;
        return true;
    });
    return rc;
}

// Returns the id of the stored entry, or -1.
int64_t SIG3GUI_addToCidList(uint32_t list, const CidRecord* entry) {
    if (!entry || !validList(list)) return -1;
    int64_t rc = -1;
    withStore([&](Store& s) {
        StoredList& l = s.list[list];
        // A full list loses its oldest entry, at place 0, to make room at the end.
        if (l.count == CID_ENTRIES) {
            memmove(&l.entry[0], &l.entry[1], (CID_ENTRIES - 1) * sizeof(StoredEntry));
            --l.count;
        }
        StoredEntry& e = l.entry[l.count++];
        e.rec = *entry;
        terminate(e.rec);
        e.serial = s.nextSerial++;
        if (e.rec.id == 0) {
            // The low 4 bits carry the list and the rest the counter: counter 5 in list 2 gives 5
            // * 16 + 2 = 82.
            e.rec.id = (s.nextId << 4) | list;
            // The counter keeps to 28 bits so that the shift by 4 loses nothing. After 0x0FFFFFFF
            // it wraps to 0, which is skipped so that list 0 never gets the id 0.
            s.nextId = (s.nextId + 1) & 0x0FFFFFFFu;
            if (s.nextId == 0) s.nextId = 1;
        }
        rc = e.rec.id;
        return true;
    });
    return rc;
}

// Overwrites the newest entry and leaves its serial, so a merge in SIG3GUI_iterateCidList still
// treats it as the same entry. The old id stays unless the new record brings its own. An empty
// list gives -1.
int SIG3GUI_replaceLastInCidList(uint32_t list, const CidRecord* entry) {
    if (!entry || !validList(list)) return -1;
    int rc = -1;
    withStore([&](Store& s) {
        StoredList& l = s.list[list];
        if (l.count == 0) return false;
        StoredEntry& e = l.entry[l.count - 1];
        const uint32_t id = e.rec.id;
        e.rec = *entry;
        terminate(e.rec);
        if (e.rec.id == 0) e.rec.id = id;
        rc = 0;
        return true;
    });
    return rc;
}

int SIG3GUI_clearCidList(uint32_t list) {
    if (!validList(list)) return -1;
    return withStore([&](Store& s) {
               s.list[list] = StoredList{};
               return true;
           })
               ? 0
               : -1;
}

// Sets subscribed to value in each entry of the list. An empty list counts as success and causes
// no write.
int SIG3GUI_resetBlfStale(uint32_t list, uint32_t value) {
    if (!validList(list)) return -1;
    return withStore([&](Store& s) {
               for (uint32_t i = 0; i < s.list[list].count; ++i) s.list[list].entry[i].rec.subscribed = value;
               return s.list[list].count > 0;
           })
               ? 0
               : -1;
}

// 0 stands for an empty list as well as for a bad list number or an unusable store.
uint32_t SIG3GUI_cidListCount(uint32_t list) {
    if (!validList(list)) return 0;
    uint32_t n = 0;
    withStore([&](Store& s) {
        n = s.list[list].count;
        return false;
    });
    return n;
}

// The image is built in memory under the lock and written after it is released, so slow flash does
// not hold up other users of the lists.
int SIG3GUI_updateCidListToFlash(void) {
    char path[PATH_MAX];
    moskPath_get(gFlashPath, path);
    std::vector<uint8_t> image;
    if (!withStore([&](Store& s) {
            FlashHead h{};
            h.magic = kFlashMagic;
            h.version = kVersion;
            h.recordBytes = sizeof(CidRecord);
            h.nextId = s.nextId;
            std::vector<uint8_t> body;
            for (uint32_t l = 0; l < CID_LISTS; ++l) {
                h.count[l] = s.list[l].count;
                for (uint32_t i = 0; i < s.list[l].count; ++i) {
                    const auto* p = reinterpret_cast<const uint8_t*>(&s.list[l].entry[i].rec);
                    body.insert(body.end(), p, p + sizeof(CidRecord));
                }
            }
            h.crc = crc32(body.data(), body.size());
            const auto* hp = reinterpret_cast<const uint8_t*>(&h);
            image.assign(hp, hp + sizeof h);
            image.insert(image.end(), body.begin(), body.end());
            return false;
        }))
        return -1;
    char folder[PATH_MAX];
    // dirname may change the string it is given, so it works on a copy and path stays whole for
    // the rename.
    memcpy(folder, path, sizeof folder);
    const char* dir = dirname(folder);
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        syslog(LOG_ERR, "cid lists: %s: %s", dir, strerror(errno));
        return -1;
    }
    char tmp[PATH_MAX + 8];
    snprintf(tmp, sizeof tmp, "%s.new", path);
    // Clears away what an interrupted save left behind; O_EXCL would otherwise refuse to create
    // the file.
    unlink(tmp);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        size_t done = 0;
        while (ok && done < image.size()) {
            ssize_t w = write(fd, image.data() + done, image.size() - done);
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += static_cast<size_t>(w);
        }
        // The data has to be on the medium before the rename, or a power loss could leave the
        // final name on an incomplete file.
        ok = ok && fsync(fd) == 0;
        // close stands first so that it runs even after a failed write, and its own error counts
        // too.
        ok = close(fd) == 0 && ok;
    }
    // Replaces the old copy in one step: a reader finds either the old file or the new one. On
    // failure the old copy stays.
    ok = ok && rename(tmp, path) == 0;
    if (!ok) {
        syslog(LOG_ERR, "cid lists: %s not written: %s", path, strerror(errno));
        unlink(tmp);
        return -1;
    }
    // Syncing the folder makes the rename itself last through a power loss. A failure here does
    // not change the result.
    int d = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return 0;
}

int SIG3GUI_setCidFlashPath(const char* path) { return moskPath_set(gFlashPath, path); }
