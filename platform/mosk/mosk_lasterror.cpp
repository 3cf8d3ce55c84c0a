// The bridge's last-error code, shared through a small file.
#include "mosk_lasterror.h"

#include "mosk_pathslot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>


namespace {

constexpr uint32_t kMagic = 0x5252454c;  // "LERR"

struct CodeFile {
    uint32_t magic;
    uint32_t code;
};
// Readers accept only a full record of this size, so a change of layout would make existing files
// read as 0.
static_assert(sizeof(CodeFile) == 8);

constinit MoskPathSlot gFile{SIG3_LASTERROR_FILE};

}  // namespace

int SIG3_setLastErrorFile(const char* path) { return moskPath_set(gFile, path); }

// A non-zero get reads and ignores code; a file that is missing, short or without the magic reads
// as 0. Otherwise code is stored and returned, or 0 if that failed.
uint32_t SIG3_LastError(uint32_t get, uint32_t code) {
    char name[PATH_MAX];
    moskPath_get(gFile, name);
    if (get) {
        int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return 0;
        CodeFile f{};
        uint32_t kept = 0;
        if (flock(fd, LOCK_SH) == 0 && pread(fd, &f, sizeof f, 0) == static_cast<ssize_t>(sizeof f) &&
            f.magic == kMagic)
            kept = f.code;
        close(fd);
        return kept;
    }
    // O_TRUNC is left out because it would empty the file before the lock is held; ftruncate trims
    // it afterwards, under the lock.
    int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat sb {};
    bool ok = fd >= 0 && fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && flock(fd, LOCK_EX) == 0;
    CodeFile f{kMagic, code};
    ok = ok && pwrite(fd, &f, sizeof f, 0) == static_cast<ssize_t>(sizeof f) && ftruncate(fd, sizeof f) == 0;
    if (fd >= 0) close(fd);
    if (!ok) {
        syslog(LOG_ERR, "SIG3_LastError: %s: code %u not kept\n", name, code);
        return 0;
    }
    return code;
}
