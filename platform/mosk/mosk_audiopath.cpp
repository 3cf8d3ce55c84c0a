// The current audio path, shared by the programs through a small file.
#include "mosk_audiopath.h"

#include "mosk_audio.h"
#include "mosk_pathslot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Keeps the chosen path in an 8-byte file, guarded by flock, and tells the media server of each
// change. Setting writes the file first and then posts the event that belongs to the path. Reading
// falls back to the handset whenever the file is missing, short, or holds a wrong magic or path.
constexpr uint32_t kMagic = 0x48545041;  // "APTH"

struct PathFile {
    uint32_t magic;
    int32_t path;
};
static_assert(sizeof(PathFile) == 8);

constinit MoskPathSlot gFile{AUD_PATH_FILE};

// Also serves as the validity test for both reading and writing, so a new path must get a case
// here or it is refused.
int eventOfPath(int path) {
    switch (path) {
        case AUD_HANDSET: return 2;
        case AUD_HEADSET: return 3;
        case AUD_SPEAKER: return 1;
        case AUD_DOCK_SPEAKER: return 4;
        case AUD_BT_HEADSET: return 105;
        default: return -1;
    }
}

}  // namespace

int AUD_setAudioPathFile(const char* path) { return moskPath_set(gFile, path); }

int AUD_getAudioPath(void) {
    char name[PATH_MAX];
    moskPath_get(gFile, name);
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return AUD_HANDSET;
    PathFile f{};
    int path = AUD_HANDSET;
    if (flock(fd, LOCK_SH) == 0 && pread(fd, &f, sizeof f, 0) == static_cast<ssize_t>(sizeof f) &&
        f.magic == kMagic && eventOfPath(f.path) >= 0)
        path = f.path;
    close(fd);
    return path;
}

int AUD_setAudioPath(int path) {
    const int code = eventOfPath(path);
    if (code < 0) {
        syslog(LOG_ERR, "AUD_setAudioPath: no audio path %d\n", path);
        return -1;
    }
    char name[PATH_MAX];
    moskPath_get(gFile, name);
    int fd = open(name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    struct stat sb {};
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || flock(fd, LOCK_EX) != 0) {
        syslog(LOG_ERR, "AUD_setAudioPath: %s is not usable: %s\n", name, strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    PathFile f{kMagic, path};
    // The truncation drops whatever a longer old file held past the 8 bytes.
    const bool kept = pwrite(fd, &f, sizeof f, 0) == static_cast<ssize_t>(sizeof f) &&
                      ftruncate(fd, sizeof f) == 0;
    close(fd);
    if (!kept) {
        syslog(LOG_ERR, "AUD_setAudioPath: %s: write failed\n", name);
        return -1;
    }
    // By now the file holds the new path, so a program acting on the event can read it. A failed
    // post returns -1 but does not undo the file.
    return AUD_postEvent(static_cast<uint32_t>(code), nullptr, 0);
}
