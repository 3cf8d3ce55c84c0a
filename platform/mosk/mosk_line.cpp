// The line-state record: read and written whole under an exclusive lock on
// its file, so every process sees complete updates.
#include "mosk_line.h"

#include "mosk_pathslot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kMagic = 0x54534e4c;  // "LNST"
constexpr uint32_t kVersion = 1;

constinit MoskPathSlot gPath{LINE_STATE_PATH};

LineStateRecord freshRecord() {
    LineStateRecord r{};
    r.magic = kMagic;
    r.version = kVersion;
    return r;
}

// Cuts src to size - 1 bytes and zeroes the rest, so a shorter text leaves nothing of the old one
// behind. Null stores an empty text; size must be at least 1.
void copyText(char* dst, size_t size, const char* src) {
    if (!src) src = "";
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
}

// Opens and locks the record; `change` edits it in place (nullptr only reads). A record of the
// wrong size or magic is replaced by a fresh one.
template <typename F>
int withRecord(bool write, LineStateRecord* out, F change) {
    char path[PATH_MAX];
    moskPath_get(gPath, path);
    // Opened for writing even by readers, because a missing or damaged record is replaced on the
    // spot; the exclusive lock below is needed for the same reason.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "line state %s: %s\n", path, strerror(errno));
        return -1;
    }
    struct stat sb {};
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || flock(fd, LOCK_EX) != 0) {
        syslog(LOG_ERR, "line state %s is not usable\n", path);
        close(fd);
        return -1;
    }
    LineStateRecord r{};
    ssize_t got = pread(fd, &r, sizeof r, 0);
    bool fresh = false;
    // Another version is also replaced. A file just created gives got == 0 and is filled without a
    // log line.
    if (got != static_cast<ssize_t>(sizeof r) || r.magic != kMagic || r.version != kVersion) {
        if (got > 0) syslog(LOG_ERR, "line state %s was damaged, made afresh\n", path);
        r = freshRecord();
        fresh = true;
    }
    // The texts come from a file, so their last bytes are forced to zero before anyone treats them
    // as strings.
    for (auto& line : r.lineNumber) line[sizeof line - 1] = 0;
    r.primaryNumber[sizeof r.primaryNumber - 1] = 0;
    r.primaryName[sizeof r.primaryName - 1] = 0;
    // Runs with the lock held, so change must not call a function that comes back here: the second
    // open would wait for this lock forever.
    change(r);
    int rc = 0;
    if (write || fresh) {
        if (pwrite(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r) ||
            ftruncate(fd, sizeof r) != 0) {
            syslog(LOG_ERR, "line state %s: write failed: %s\n", path, strerror(errno));
            rc = -1;
        }
    }
    // Filled even when the write failed, so the caller has to go by the return value.
    if (out) *out = r;
    close(fd);  // releases the lock
    return rc;
}

}  // namespace

int lineState_setPath(const char* path) { return moskPath_set(gPath, path); }

int lineState_read(LineStateRecord* out) {
    if (!out) return -1;
    return withRecord(false, out, [](LineStateRecord&) {});
}

int setMessageWaiting(uint32_t on) {
    return withRecord(true, nullptr, [on](LineStateRecord& r) { r.messageWaiting = on ? 1 : 0; });
}

// A failed read gives 0, the same as no message waiting.
int getMessageWaiting(void) {
    LineStateRecord r{};
    if (lineState_read(&r) != 0) return 0;
    return static_cast<int>(r.messageWaiting);
}

// Both texts change under one lock, so no reader sees a new number beside the old name.
int setPrimaryLineNumber(const char* number, const char* name) {
    return withRecord(true, nullptr, [number, name](LineStateRecord& r) {
        copyText(r.primaryNumber, sizeof r.primaryNumber, number);
        copyText(r.primaryName, sizeof r.primaryName, name);
    });
}

// The text is emptied first, so a failed read leaves an empty string. A number longer than the
// buffer is cut and 0 is still returned.
int getPrimaryLineNumber(char* text, size_t size) {
    if (!text || size == 0) return -1;
    text[0] = '\0';
    LineStateRecord r{};
    if (lineState_read(&r) != 0) return -1;
    size_t n = strnlen(r.primaryNumber, sizeof r.primaryNumber);
    if (n > size - 1) n = size - 1;
    memcpy(text, r.primaryNumber, n);
    text[n] = '\0';
    return 0;
}

// A null number clears the entry, through copyText.
int setMultiLineNumber(uint32_t index, const char* number) {
    if (index >= LINE_STATE_LINES) return -1;
    return withRecord(true, nullptr, [index, number](LineStateRecord& r) {
        copyText(r.lineNumber[index], sizeof r.lineNumber[index], number);
    });
}

int setMultiLineButtonDef(uint32_t index, uint32_t type) {
    if (index >= LINE_STATE_LINES) return -1;
    return withRecord(true, nullptr, [index, type](LineStateRecord& r) { r.lineButtonDef[index] = type; });
}

// Clears the numbers, the name and the button types; messageWaiting and ringType keep their
// values.
int cleanAllLineNumber(void) {
    return withRecord(true, nullptr, [](LineStateRecord& r) {
        memset(r.primaryNumber, 0, sizeof r.primaryNumber);
        memset(r.primaryName, 0, sizeof r.primaryName);
        memset(r.lineNumber, 0, sizeof r.lineNumber);
        memset(r.lineButtonDef, 0, sizeof r.lineButtonDef);
    });
}

// Changes nothing in a good record; its effect is that withRecord creates or replaces one that is
// missing or damaged.
int LD_reInit(int mode) {
    (void)mode;
    return withRecord(false, nullptr, [](LineStateRecord&) {});
}

// A failed read returns 0, which cannot be told from a stored ring type of 0.
int LD_getRingType(void) {
    LineStateRecord r{};
    if (lineState_read(&r) != 0) return 0;
    return r.ringType;
}

int LD_setRingType(int ringType) {
    return withRecord(true, nullptr, [ringType](LineStateRecord& r) { r.ringType = ringType; });
}
