// The personal directory's store: one file, read whole under a shared lock and written aside
// under an exclusive one, so a reader never sees half a change. Version 2 holds the phone
// book's whole records; a version-1 file is read as the same contacts and written as version 2
// at the next change.
#include "mosk_pdir.h"

#include "mosk_pathslot.h"
#include "mosk_pdir_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace pdir {
namespace {

// The version-1 file exactly as it lies on disk. load() reads it in one piece and compares the
// file size with this structure, so a changed member, order or array size would make old files
// unreadable.
struct StoreV1 {
    uint32_t magic;
    uint32_t version;
    uint32_t nextId;
    uint32_t reserved;
    DirRecord record[PDIR_RECORDS];
    SpeedDialEntry speed[PDIR_SPEED_DIALS];
};

// Everything hangs on this path: the lock, the temporary file and the loading marker are named by
// adding a suffix to it.
constinit MoskPathSlot gPath{MOSK_PDIR_PATH};

// Takes the array by reference so that its size is known. Texts from a file must pass this before
// any string function may read them, as an unterminated one would be read past its end.
template <size_t N>
bool ended(const char (&t)[N]) {
    return memchr(t, 0, N) != nullptr;
}

bool endedTexts(const PerDirRecord& r) {
    bool ok = ended(r.uid) && ended(r.firstName) && ended(r.lastName) && ended(r.nickname) &&
              ended(r.company) && ended(r.street) && ended(r.city) && ended(r.state) &&
              ended(r.postalCode) && ended(r.country) && ended(r.email) && ended(r.im);
    for (const auto& p : r.phone)
        ok = ok && ended(p);
    return ok;
}

// Checks what the rest of the code takes for granted: texts end inside their fields, and the
// records are packed. With a count of 3, slots 0 to 2 must have an id and every later slot must
// have none. The speed dial table is not checked here, so its readers check their entries
// themselves.
bool sound(const Store& s) {
    if (s.magic != kMagic || s.version != kVersion2 || s.count > PERDIR_MAX_ENTRIES)
        return false;
    for (uint32_t i = 0; i < PERDIR_MAX_ENTRIES; i++) {
        const PerDirRecord& r = s.record[i];
        if ((i < s.count) != (r.itemId != 0) || !endedTexts(r) ||
            r.defaultPhone >= PDIR_NUMBER_TYPES)
            return false;
    }
    return true;
}

// Covers the texts only. Free slots, ids and speed dials are sorted out by fromV1().
bool soundV1(const StoreV1& s) {
    for (const DirRecord& r : s.record) {
        if (!ended(r.firstName) || !ended(r.lastName) || !ended(r.company) || !ended(r.nickname))
            return false;
        for (const auto& n : r.number)
            if (!ended(n))
                return false;
    }
    return true;
}

void empty(Store& s) {
    memset(&s, 0, sizeof s);
    s.magic = kMagic;
    s.version = kVersion2;
    // Ids start at 1, because an id of 0 marks a free slot and an unused speed dial.
    s.nextId = 1;
}

// The same contacts, their ids and speed dials kept.
void fromV1(const StoreV1& v1, Store& s) {
    empty(s);
    s.nextId = v1.nextId ? v1.nextId : 1;
    for (const DirRecord& d : v1.record) {
        // Version 1 may have free slots between its contacts. Skipping them packs the records, as
        // version 2 requires.
        if (d.id == 0 || s.count >= PERDIR_MAX_ENTRIES)
            continue;
        PerDirRecord& r = s.record[s.count++];
        r.itemId = d.id;
        // Version 1 has no uid, so one is made from the id, which stays the same at each reading:
        // contact 12 gets "v1-12".
        snprintf(r.uid, sizeof r.uid, "v1-%u", d.id);
        setText(r.firstName, d.firstName);
        setText(r.lastName, d.lastName);
        setText(r.company, d.company);
        setText(r.nickname, d.nickname);
        for (int i = 0; i < PDIR_NUMBER_TYPES; i++)
            setText(r.phone[i], d.number[i]);
        // Keeps the next id above every id taken over: with a stored next id of 5 and contacts 3
        // and 9 it ends at 10.
        s.nextId = std::max(s.nextId, d.id + 1);
    }
    // Numbers 0 and 1 are never assignable, so they are not carried over. This loop must follow
    // the records, since an entry is kept only if its contact was.
    for (uint32_t n = 2; n < PDIR_SPEED_DIALS; n++) {
        const SpeedDialEntry& e = v1.speed[n];
        if (e.recordId && e.numberType < PDIR_NUMBER_TYPES && findRecord(s, e.recordId))
            s.speed[n] = e;
    }
}

void lowerName(const PerDirRecord& r, char* out, size_t size) {
    sortName(r, out, size);
    // tolower() is defined only for unsigned char values and EOF, so a negative char has to be
    // cast first.
    for (char* p = out; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
}

// Brings a changed store back into the form that sound() accepts and readers expect: records
// packed and sorted by name, and both views of the speed dials in agreement. A change may
// therefore leave gaps or append out of order, as update() calls this before writing.
void settle(Store& s) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < PERDIR_MAX_ENTRIES; i++)
        if (s.record[i].itemId != 0) {
            // n never runs ahead of i, so moving a record down overwrites only a slot that has
            // already been handled. Slots A, free, C become A, C.
            if (i != n)
                s.record[n] = s.record[i];
            n++;
        }
    // Clears the slots whose records moved down; otherwise the same contact would stay in the
    // store twice.
    for (uint32_t i = n; i < PERDIR_MAX_ENTRIES; i++)
        memset(&s.record[i], 0, sizeof s.record[i]);
    s.count = n;
    // Sorting works on these small keys instead of the large records. slot remembers where the
    // record stood before the sort.
    struct Key {
        char name[160];
        uint32_t id;
        uint32_t slot;
    };
    auto keys = std::make_unique<Key[]>(n);
    for (uint32_t i = 0; i < n; i++) {
        lowerName(s.record[i], keys[i].name, sizeof keys[i].name);
        keys[i].id = s.record[i].itemId;
        keys[i].slot = i;
    }
    // Equal names are ordered by id. std::sort does not keep the order of equal elements, so
    // without this two contacts of the same name could swap places between changes.
    std::sort(keys.get(), keys.get() + n, [](const Key& a, const Key& b) {
        const int c = strcmp(a.name, b.name);
        return c != 0 ? c < 0 : a.id < b.id;
    });
    // The sorted records are gathered in a second array, because writing them straight back would
    // overwrite slots that are still to be read.
    auto sorted = std::make_unique<PerDirRecord[]>(n);
    for (uint32_t i = 0; i < n; i++)
        sorted[i] = s.record[keys[i].slot];
    for (uint32_t i = 0; i < n; i++) {
        s.record[i] = sorted[i];
        memset(s.record[i].speedDial, 0, sizeof s.record[i].speedDial);
    }
    // The table is the truth; each record shows its phones' numbers.
    for (uint32_t k = 0; k < PDIR_SPEED_DIALS; k++) {
        SpeedDialEntry& e = s.speed[k];
        PerDirRecord* r = e.recordId ? findRecord(s, e.recordId) : nullptr;
        // Drops entries for numbers 0 and 1, for contacts that no longer exist and for an unknown
        // phone type. The lookup relies on s.count having been set above.
        if (k < 2 || !r || e.numberType >= PDIR_NUMBER_TYPES) {
            e = SpeedDialEntry{};
            continue;
        }
        // A 0 in speedDial means no number, which is unambiguous because assignable numbers start
        // at 2.
        r->speedDial[e.numberType] = static_cast<uint8_t>(k);
    }
}

std::string pathOf() {
    char path[PATH_MAX];
    moskPath_get(gPath, path);
    return path;
}

}  // namespace

// Copies as much as fits, always terminates, and fills the rest with zeros so that no bytes of a
// longer earlier text stay in the store. A null text empties the field.
void setText(char* field, size_t size, const char* text) {
    if (size == 0)
        return;
    // For size 4 and "abé", bytes 61 62 C3 A9, n starts at 3. The byte there, A9, continues a
    // character, so n drops to 2 and the field becomes "ab" rather than ending in half a letter.
    size_t n = text ? strnlen(text, size - 1) : 0;
    // Never leave half a UTF-8 character at the cut.
    if (text && text[n] != 0)
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            n--;
    // memmove allows the text to lie within the field itself.
    if (n)
        memmove(field, text, n);
    memset(field + n, 0, size - n);
}

// Forces a caller's record into the shape that endedTexts() and sound() demand; without it one bad
// record would make the whole file count as damaged at the next load. A default phone out of range
// becomes phone 0.
void terminate(PerDirRecord& r) {
    auto t = [](auto& f) { f[sizeof f - 1] = 0; };
    t(r.uid), t(r.firstName), t(r.lastName), t(r.nickname), t(r.company), t(r.street);
    t(r.city), t(r.state), t(r.postalCode), t(r.country), t(r.email), t(r.im);
    for (auto& p : r.phone)
        t(p);
    if (r.defaultPhone >= PDIR_NUMBER_TYPES)
        r.defaultPhone = 0;
}

// The name a contact is sorted under: first and last name together, else whichever of them is set,
// else the nickname, else the company.
void sortName(const PerDirRecord& r, char* out, size_t size) {
    if (r.firstName[0] && r.lastName[0])
        snprintf(out, size, "%s %s", r.firstName, r.lastName);
    else if (r.firstName[0] || r.lastName[0])
        snprintf(out, size, "%s", r.firstName[0] ? r.firstName : r.lastName);
    else
        snprintf(out, size, "%s", r.nickname[0] ? r.nickname : r.company);
}

// Id 0 is refused because it would match a slot just cleared by removeRecord(). The pointer leads
// into the store and may show another contact once settle() has moved the records.
PerDirRecord* findRecord(Store& s, uint32_t id) {
    if (id == 0)
        return nullptr;
    for (uint32_t i = 0; i < s.count; i++)
        if (s.record[i].itemId == id)
            return &s.record[i];
    return nullptr;
}

// Appends the record at the end; its place in the order comes from settle(). The caller's itemId
// and speed dials are ignored, since the id comes from the store and the numbers from its table.
bool addRecord(Store& s, const PerDirRecord& in, uint32_t* id) {
    if (s.count >= PERDIR_MAX_ENTRIES)
        return false;
    PerDirRecord& r = s.record[s.count++];
    r = in;
    terminate(r);
    memset(r.speedDial, 0, sizeof r.speedDial);
    r.itemId = s.nextId++;
    // After the highest 32-bit id the counter wraps to 0, which must not be given out.
    if (s.nextId == 0)
        s.nextId = 1;
    // A uid supplied by the caller is kept. Otherwise it is 16 random hex digits and the id; if no
    // random bytes are to be had, the digits are zeros, as in "0000000000000000-7", and the id
    // tells the contacts of this store apart.
    if (!r.uid[0]) {
        uint8_t b[8] = {};
        if (getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b))
            memset(b, 0, sizeof b);
        snprintf(r.uid, sizeof r.uid, "%02x%02x%02x%02x%02x%02x%02x%02x-%u", b[0], b[1], b[2],
                 b[3], b[4], b[5], b[6], b[7], r.itemId);
    }
    if (id)
        *id = r.itemId;
    return true;
}

// Clears the contact and every speed dial that leads to it. s.count still includes the emptied
// slot until settle() has run.
void removeRecord(Store& s, uint32_t id) {
    if (PerDirRecord* r = findRecord(s, id))
        memset(r, 0, sizeof *r);   // settle() closes the gap
    for (SpeedDialEntry& e : s.speed)
        if (e.recordId == id)
            e = SpeedDialEntry{};
}

// A phone has at most one number. If phone 1 of contact 7 is on 5 and is assigned to 9, number 5
// becomes free and whatever was on 9 is replaced. Callers check n and phone beforehand, as n is
// used as an index unchecked.
void assignSpeed(Store& s, uint32_t n, uint32_t id, int phone) {
    for (SpeedDialEntry& e : s.speed)
        if (e.recordId == id && e.numberType == phone)
            e = SpeedDialEntry{};
    s.speed[n] = SpeedDialEntry{id, static_cast<uint16_t>(phone), 0};
}

bool sameText(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

// An empty needle is contained in every text.
bool containsText(const char* hay, const char* needle) {
    if (!needle[0])
        return true;
    return strcasestr(hay, needle) != nullptr;
}

// Returns 1 with a usable store and 0 on failure, when s must not be used. A missing file is a
// new, empty directory and counts as success.
int load(Store& s) {
    const std::string path = pathOf();
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            empty(s);
            return 1;
        }
        syslog(LOG_ERR, "personal directory %s: %s\n", path.c_str(), strerror(errno));
        return 0;
    }
    while (flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    struct stat st {};
    // The first two words, magic and version, decide which layout to read. The file size must then
    // match that layout exactly, so a file cut short is caught before its contents are used.
    uint32_t head[2] = {};
    int ok = fstat(fd, &st) == 0 && pread(fd, head, sizeof head, 0) == sizeof head &&
             head[0] == kMagic;
    if (ok && head[1] == kVersion2 && st.st_size == static_cast<off_t>(sizeof s)) {
        ok = pread(fd, &s, sizeof s, 0) == static_cast<ssize_t>(sizeof s) && sound(s);
    } else if (ok && head[1] == kVersion1 && st.st_size == static_cast<off_t>(sizeof(StoreV1))) {
        auto v1 = std::make_unique<StoreV1>();
        ok = pread(fd, v1.get(), sizeof *v1, 0) == static_cast<ssize_t>(sizeof *v1) &&
             soundV1(*v1);
        if (ok) {
            fromV1(*v1, s);
            // The converted records are still in version-1 order and without speed dials of their
            // own. This changes only the copy in memory; the file stays version 1 until update()
            // writes.
            settle(s);
        }
    } else {
        // Another version or size is treated as damage, never as an empty directory. As update()
        // gives up when load() fails, such a file is not overwritten.
        ok = 0;
    }
    close(fd);
    if (!ok)
        syslog(LOG_ERR, "personal directory %s is damaged\n", path.c_str());
    return ok;
}

// Every change to the store runs through here: lock, load, change, settle, write aside, rename.
// Returns 0 once the new file is in place. If change returns false nothing is written and the
// result is -1, without a log entry.
int update(bool (*change)(Store& s, void* ctx), void* ctx) {
    const std::string path = pathOf();
    // The folder of a new store.
    const size_t slash = path.rfind('/');
    // Only the last folder of the path is created. A path without a slash, or directly below the
    // root, has none to create.
    if (slash != std::string::npos && slash != 0) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            syslog(LOG_ERR, "personal directory folder %s: %s\n", folder.c_str(), strerror(errno));
    }
    // The lock needs a file of its own, because the rename replaces the store file, and a lock
    // held on the old one would not stop a process that opens the new one.
    const std::string lockPath = path + ".lock";
    const int lk = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lk < 0) {
        syslog(LOG_ERR, "personal directory %s: %s\n", lockPath.c_str(), strerror(errno));
        return -1;
    }
    // Held from before the load until after the rename, so two processes changing the store at
    // once work one after the other and neither loses the other's change.
    while (flock(lk, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto s = std::make_unique<Store>();
    int rc = -1;
    if (load(*s) && change(*s, ctx)) {
        settle(*s);
        const std::string tmp = path + ".new";
        // Clears a temporary file left by an interrupted run; O_EXCL would otherwise make every
        // later update fail.
        unlink(tmp.c_str());
        const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            bool ok = write(fd, s.get(), sizeof *s) == static_cast<ssize_t>(sizeof *s);
            // The data must be on disk before the rename gives it the store's name. A reader that
            // has the old file open goes on reading the old one whole.
            ok = fsync(fd) == 0 && ok;
            close(fd);
            ok = ok && rename(tmp.c_str(), path.c_str()) == 0;
            if (!ok)
                unlink(tmp.c_str());
            rc = ok ? 0 : -1;
        }
        if (rc != 0)
            syslog(LOG_ERR, "personal directory %s not written\n", path.c_str());
    }
    close(lk);
    return rc;
}

}  // namespace pdir

using pdir::Store;

namespace {

// Call control's view of a contact.
void toDirRecord(const PerDirRecord& r, DirRecord* d) {
    memset(d, 0, sizeof *d);
    d->id = r.itemId;
    pdir::setText(d->firstName, r.firstName);
    pdir::setText(d->lastName, r.lastName);
    pdir::setText(d->company, r.company);
    pdir::setText(d->nickname, r.nickname);
    for (int i = 0; i < PDIR_NUMBER_TYPES; i++)
        pdir::setText(d->number[i], r.phone[i]);
}

// Runs f on the contact with this id: 0, or -1 when there is none or it is not written.
template <typename F>
int onRecord(uint32_t itemId, F f) {
    // f edits the record in place, and settle() then sorts it anew. A changed name may therefore
    // move the contact to another position, while its itemId stays.
    auto change = [&](Store& s) {
        PerDirRecord* r = pdir::findRecord(s, itemId);
        if (!r)
            return false;
        f(*r);
        return true;
    };
    return pdir::update(change);
}

// Null means leave the field as it is, while an empty text clears it. The update functions below
// all pass this rule on to their callers.
void setIf(char* field, size_t size, const char* text) {
    if (text)
        pdir::setText(field, size, text);
}

}  // namespace

// Returns 1 if the store can't be loaded. Otherwise the mere presence of the marker file set by
// gDir_set_loading() decides between loading and ready, so other processes see the state too.
int gDir_get_status(void) {
    auto s = std::make_unique<Store>();
    if (!pdir::load(*s))
        return 1;
    const std::string marker = pdir::pathOf() + ".loading";
    struct stat st {};
    return lstat(marker.c_str(), &st) == 0 ? PDIR_LOADING : PDIR_READY;
}

int gDir_set_loading(int loading) {
    const std::string marker = pdir::pathOf() + ".loading";
    // Clearing a marker that isn't there counts as success.
    if (!loading)
        return unlink(marker.c_str()) == 0 || errno == ENOENT ? 0 : -1;
    const size_t slash = marker.rfind('/');
    // Loading may be announced before the first contact is ever stored, when update() has not yet
    // made the folder.
    if (slash != std::string::npos && slash != 0)
        mkdir(marker.substr(0, slash).c_str(), 0700);
    const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    close(fd);
    return 0;
}

// Returns 1 if the number leads to an existing contact. Either output may be null, and on 0
// neither is written.
int spddial_get_entry(uint32_t index, SpeedDialEntry* entry, DirRecord* record) {
    if (index >= PDIR_SPEED_DIALS)
        return 0;
    auto s = std::make_unique<Store>();
    if (!pdir::load(*s))
        return 0;
    const SpeedDialEntry& e = s->speed[index];
    // The type comes from the file, where sound() does not check it, so it is checked before the
    // entry is handed out.
    if (e.recordId == 0 || e.numberType >= PDIR_NUMBER_TYPES)
        return 0;
    const PerDirRecord* r = pdir::findRecord(*s, e.recordId);
    if (!r)
        return 0;
    if (entry)
        *entry = e;
    if (record)
        toDirRecord(*r, record);
    return 1;
}

int64_t gDir_add_record(const DirRecord* record) {
    if (!record)
        return -1;
    auto r = std::make_unique<PerDirRecord>();
    memset(r.get(), 0, sizeof *r);
    // The texts are terminated in a copy, as the caller's record is const and may hold
    // unterminated fields.
    DirRecord d = *record;
    d.firstName[sizeof d.firstName - 1] = d.lastName[sizeof d.lastName - 1] = 0;
    d.company[sizeof d.company - 1] = d.nickname[sizeof d.nickname - 1] = 0;
    pdir::setText(r->firstName, d.firstName);
    pdir::setText(r->lastName, d.lastName);
    pdir::setText(r->company, d.company);
    pdir::setText(r->nickname, d.nickname);
    for (int i = 0; i < PDIR_NUMBER_TYPES; i++) {
        d.number[i][PDIR_NUMBER_MAX - 1] = 0;
        pdir::setText(r->phone[i], d.number[i]);
    }
    const uint32_t id = perdir_add_entry(r.get());
    // The 64-bit result leaves room for every 32-bit id beside -1: id 4294967295 stays a positive
    // number.
    return id ? static_cast<int64_t>(id) : -1;
}

int spddial_set_entry(uint32_t index, uint32_t recordId, uint16_t numberType) {
    if (index < 2 || index >= PDIR_SPEED_DIALS || numberType >= PDIR_NUMBER_TYPES || recordId == 0)
        return -1;
    return spddial_add_entry(index, recordId, numberType);
}

int gDir_setStorePath(const char* path) { return moskPath_set(pdir::gPath, path); }

// Only kind 0 is counted. A store that can't be loaded gives 0 as well, the same as an empty one.
int perdir_get_count_sorted_item(int kind) {
    if (kind != 0)
        return 0;
    auto s = std::make_unique<Store>();
    return pdir::load(*s) ? static_cast<int>(s->count) : 0;
}

int perdir_get_info_by_item_id(uint32_t itemId, PerDirRecord* record) {
    // Cleared before anything can fail, so the caller finds an empty record on a result of 0. A
    // null record just asks whether the contact exists.
    if (record)
        memset(record, 0, sizeof *record);
    auto s = std::make_unique<Store>();
    if (itemId == 0 || !pdir::load(*s))
        return 0;
    const PerDirRecord* r = pdir::findRecord(*s, itemId);
    if (!r)
        return 0;
    if (record)
        *record = *r;
    return 1;
}

// Returns the number of all matches, whatever part of them is collected. With 5 matches and a
// startIndex of 2 the collector gets matches 2, 3 and 4, and the result is 5. The record it is
// given lives only until this function returns, so it must copy what it keeps.
int perdir_search_multi_fields(const char* text, int startIndex, PerDirCollector collect,
                               void* ctx) {
    auto s = std::make_unique<Store>();
    if (!pdir::load(*s))
        return 0;
    char needle[64];
    pdir::setText(needle, text ? text : "");
    int total = 0;
    bool collecting = collect != nullptr;
    for (uint32_t i = 0; i < s->count; i++) {
        const PerDirRecord& r = s->record[i];
        uint8_t match[PERDIR_MATCH_FLAGS] = {};
        // An empty search text lists every contact, with no match flag set.
        if (needle[0]) {
            char both[160];
            snprintf(both, sizeof both, "%s %s", r.firstName, r.lastName);
            match[PERDIR_MATCH_FIRST] = pdir::containsText(r.firstName, needle);
            match[PERDIR_MATCH_LAST] = pdir::containsText(r.lastName, needle);
            match[PERDIR_MATCH_NICK] = pdir::containsText(r.nickname, needle);
            match[PERDIR_MATCH_COMPANY] = pdir::containsText(r.company, needle);
            // "Ann Lee" finds first and last name together.
            if (r.firstName[0] && r.lastName[0] && !match[PERDIR_MATCH_FIRST] &&
                !match[PERDIR_MATCH_LAST] && pdir::containsText(both, needle))
                match[PERDIR_MATCH_FIRST] = match[PERDIR_MATCH_LAST] = 1;
            if (!match[0] && !match[1] && !match[2] && !match[3])
                continue;
        }
        // A non-zero answer from the collector ends the collecting but not the loop, because the
        // total still has to be complete.
        if (collecting && total >= startIndex && collect(ctx, total, &r, match) != 0)
            collecting = false;
        total++;
    }
    return total;
}

uint32_t perdir_add_entry(const PerDirRecord* record) {
    if (!record)
        return 0;
    uint32_t id = 0;
    auto change = [&](Store& s) { return pdir::addRecord(s, *record, &id); };
    // The id is assigned before the file is written, so it is passed on only if the write
    // succeeded.
    return pdir::update(change) == 0 ? id : 0;
}

int perdir_delete_entry(uint32_t itemId) {
    auto change = [&](Store& s) {
        // Without this test an unknown id would rewrite the file unchanged and report success.
        if (!pdir::findRecord(s, itemId))
            return false;
        pdir::removeRecord(s, itemId);
        return true;
    };
    return pdir::update(change);
}

int perdir_update_personal_name(uint32_t itemId, const char* first, const char* last,
                                const char* nickname, const char* company) {
    return onRecord(itemId, [&](PerDirRecord& r) {
        setIf(r.firstName, sizeof r.firstName, first);
        setIf(r.lastName, sizeof r.lastName, last);
        setIf(r.nickname, sizeof r.nickname, nickname);
        setIf(r.company, sizeof r.company, company);
    });
}

int perdir_update_phone_number(uint32_t itemId, const char* number, int index) {
    if (index < 0 || index >= PDIR_NUMBER_TYPES)
        return -1;
    // Speed dials refer to the contact and phone index, not to the digits, so they follow the new
    // number by themselves.
    return onRecord(itemId, [&](PerDirRecord& r) { setIf(r.phone[index], PDIR_NUMBER_MAX, number); });
}

int perdir_update_default_phone_item(uint32_t itemId, int index) {
    // An index out of range must not reach the store, as sound() would reject the whole file for
    // it at the next load.
    if (index < 0 || index >= PDIR_NUMBER_TYPES)
        return -1;
    return onRecord(itemId, [&](PerDirRecord& r) { r.defaultPhone = static_cast<uint16_t>(index); });
}

int perdir_update_email_addr(uint32_t itemId, const char* email) {
    return onRecord(itemId, [&](PerDirRecord& r) { setIf(r.email, sizeof r.email, email); });
}

int perdir_update_im_addr(uint32_t itemId, const char* im) {
    return onRecord(itemId, [&](PerDirRecord& r) { setIf(r.im, sizeof r.im, im); });
}

int perdir_update_street_addr(uint32_t itemId, const char* street, const char* city,
                              const char* state, const char* postalCode, const char* country) {
    return onRecord(itemId, [&](PerDirRecord& r) {
        setIf(r.street, sizeof r.street, street);
        setIf(r.city, sizeof r.city, city);
        setIf(r.state, sizeof r.state, state);
        setIf(r.postalCode, sizeof r.postalCode, postalCode);
        setIf(r.country, sizeof r.country, country);
    });
}

int gDir_delete_all(int) {
    auto change = [](Store& s) {
        // The id counter survives the wipe, so an id that someone still holds from before doesn't
        // at once lead to a new contact.
        const uint32_t next = s.nextId;
        memset(s.record, 0, sizeof s.record);
        memset(s.speed, 0, sizeof s.speed);
        s.count = 0;
        s.nextId = next;
        return true;
    };
    return pdir::update(change);
}

// Refuses numbers 0 and 1, which settle() would drop again, and contacts that don't exist. A
// number already in use is taken over.
int spddial_add_entry(uint32_t number, uint32_t itemId, int phoneIndex) {
    if (number < 2 || number >= PDIR_SPEED_DIALS || phoneIndex < 0 ||
        phoneIndex >= PDIR_NUMBER_TYPES)
        return -1;
    auto change = [&](Store& s) {
        if (!pdir::findRecord(s, itemId))
            return false;
        pdir::assignSpeed(s, number, itemId, phoneIndex);
        return true;
    };
    return pdir::update(change);
}

int spddial_delete_entry(uint32_t number) {
    if (number < 2 || number >= PDIR_SPEED_DIALS)
        return -1;
    auto change = [&](Store& s) {
        // Deleting an unused number gives -1 and leaves the file untouched.
        if (s.speed[number].recordId == 0)
            return false;
        s.speed[number] = SpeedDialEntry{};
        return true;
    };
    return pdir::update(change);
}

// Reports used numbers in ascending order, at most budget of them. With 3 and 7 in use, a start at
// 0 and a budget of 2 report 1 and 3, so the next call can start at 4. The result includes the
// report at which the callback asked to stop.
int spddial_walk_list(uint32_t firstNumber, int budget, SpdDialReport report, void* ctx) {
    auto s = std::make_unique<Store>();
    if (!report || budget <= 0 || !pdir::load(*s))
        return 0;
    int reports = 0;
    for (uint32_t n = std::max<uint32_t>(firstNumber, 1); n < PDIR_SPEED_DIALS && reports < budget;
         n++) {
        // Number 1 is reported even though it never has a contact: the callback gets a null record
        // and PERDIR_NO_PHONE, and must expect both.
        if (n == 1) {
            reports++;
            if (report(ctx, 1, nullptr, PERDIR_NO_PHONE) != 0)
                break;
            continue;
        }
        const SpeedDialEntry& e = s->speed[n];
        if (e.recordId == 0)
            continue;
        const PerDirRecord* r = pdir::findRecord(*s, e.recordId);
        reports++;
        if (report(ctx, n, r, r ? static_cast<uint8_t>(e.numberType) : uint8_t{PERDIR_NO_PHONE}) != 0)
            break;
    }
    return reports;
}
