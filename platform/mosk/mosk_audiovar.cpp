// The audio variables: one small file of fixed blocks, read and written under
// flock so that a reader never sees half of a writer's block.
#include "mosk_audiovar.h"

#include "mosk_pathslot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Stores AUD_VARS blocks of AUD_VAR_BYTES each behind an 8-byte head of magic and version. Readers
// take a shared lock and refuse a file whose size or head is wrong; writers take an exclusive lock
// and rebuild such a file before storing their block.
constexpr uint32_t kMagic = 0x52415641;  // "AVAR"
constexpr uint32_t kVersion = 1;
constexpr off_t kHead = 8;
// Block i starts at kHead + i * AUD_VAR_BYTES, so block 0 is at byte 8. The exact total is part of
// the validity test, so changing either constant makes existing files count as damaged.
constexpr off_t kFileBytes = kHead + static_cast<off_t>(AUD_VARS) * AUD_VAR_BYTES;

constinit MoskPathSlot gFile{AUD_VAR_FILE};

// A size below AUD_VAR_BYTES is allowed and touches only the front of the block.
bool goodArgs(uint32_t index, uint32_t size, const void* p) {
    return index < AUD_VARS && size <= AUD_VAR_BYTES && (size == 0 || p);
}

// A file that is not ours (wrong size or magic) is made afresh.
bool ready(int fd, const char* path) {
    struct stat sb {};
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode))
        return false;
    uint32_t head[2] = {};
    if (sb.st_size == kFileBytes && pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
        head[0] == kMagic && head[1] == kVersion)
        return true;
    if (sb.st_size != 0)
        syslog(LOG_ERR, "audio variables %s were damaged, made afresh\n", path);
    // The caller must hold the exclusive lock. Cutting the file to 0 before growing it makes every
    // block read as zeros, with nothing left of the old contents.
    const uint32_t fresh[2] = {kMagic, kVersion};
    return ftruncate(fd, 0) == 0 && ftruncate(fd, kFileBytes) == 0 &&
           pwrite(fd, fresh, sizeof fresh, 0) == static_cast<ssize_t>(sizeof fresh);
}

}  // namespace

int AUD_setAudioVarFile(const char* path) { return moskPath_set(gFile, path); }

// With valid arguments, place is either filled completely or left all zero on failure, even after
// a partial read. Rejected arguments leave it untouched.
int getGAudioVarVal(uint32_t index, uint32_t size, void* place) {
    if (!goodArgs(index, size, place))
        return -1;
    memset(place, 0, size);
    char path[PATH_MAX];
    moskPath_get(gFile, path);
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = -1;
    struct stat sb {};
    uint32_t head[2] = {};
    if (flock(fd, LOCK_SH) == 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size == kFileBytes &&
        pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && head[0] == kMagic &&
        head[1] == kVersion &&
        pread(fd, place, size, kHead + static_cast<off_t>(index) * AUD_VAR_BYTES) == static_cast<ssize_t>(size))
        rc = 0;
    close(fd);
    if (rc != 0)
        memset(place, 0, size);
    return rc;
}

int setGAudioVarVal(uint32_t index, uint32_t size, const void* value) {
    if (!goodArgs(index, size, value))
        return -1;
    char path[PATH_MAX];
    moskPath_get(gFile, path);
    // There is no O_TRUNC, because that would empty the file before the lock is held and under a
    // reader's eyes.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        syslog(LOG_ERR, "audio variables %s: %s\n", path, strerror(errno));
        return -1;
    }
    int rc = -1;
    if (flock(fd, LOCK_EX) == 0 && ready(fd, path) &&
        pwrite(fd, value, size, kHead + static_cast<off_t>(index) * AUD_VAR_BYTES) == static_cast<ssize_t>(size))
        rc = 0;
    else
        syslog(LOG_ERR, "audio variables %s: variable %u not written\n", path, index);
    // Closing the descriptor also releases the lock.
    close(fd);
    return rc;
}
