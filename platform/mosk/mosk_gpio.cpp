// GPIO status words in a small file under /var/tmp, mapped shared by every
// process: /var is fresh at each boot of the handset, so the words are too.
#include "mosk_gpio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

constexpr uint32_t kMagic = 0x4f495047;  // "GPIO"

struct GpioStatFile {
    uint32_t magic;
    uint32_t words;
    int32_t value[GPIO_STAT_WORDS];
};
static_assert(sizeof(GpioStatFile) == 8 + 4 * GPIO_STAT_WORDS);

std::mutex gMapLock;
GpioStatFile* gMap = nullptr;
ino_t gMapIno = 0;
dev_t gMapDev = 0;

GpioStatFile defaults() {
    GpioStatFile f{};
    f.magic = kMagic;
    f.words = GPIO_STAT_WORDS;
    f.value[GPIO_STAT_USB] = 2;
    f.value[GPIO_STAT_DOCKING] = 1;
    return f;
}

// Puts a file with the default words at the path: beside an existing good
// file (replace false) the first creator wins; replace true swaps out a
// broken one.
bool createFile(bool replace) {
    char tmp[] = GPIO_STAT_PATH ".XXXXXX";
    int fd = mkstemp(tmp);
    if (fd < 0)
        return false;
    GpioStatFile f = defaults();
    bool ok = write(fd, &f, sizeof f) == static_cast<ssize_t>(sizeof f) && fchmod(fd, 0644) == 0;
    close(fd);
    if (ok) {
        if (replace)
            ok = rename(tmp, GPIO_STAT_PATH) == 0;
        else
            ok = link(tmp, GPIO_STAT_PATH) == 0 || errno == EEXIST;
    }
    unlink(tmp);
    return ok;
}

// Maps the file; nullptr when it is missing or not ours.
GpioStatFile* mapFile(struct stat& st) {
    int fd = open(GPIO_STAT_PATH, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    void* p = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == sizeof(GpioStatFile))
        p = mmap(nullptr, sizeof(GpioStatFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return nullptr;
    auto* f = static_cast<GpioStatFile*>(p);
    if (f->magic != kMagic || f->words != GPIO_STAT_WORDS) {
        munmap(p, sizeof(GpioStatFile));
        return nullptr;
    }
    return f;
}

// The mapping of the current file, made again when the file was replaced.
// The caller holds gMapLock for as long as it uses the words: another thread
// may unmap them once the lock is free.
GpioStatFile* wordsLocked() {
    struct stat now {};
    if (gMap && lstat(GPIO_STAT_PATH, &now) == 0 && now.st_ino == gMapIno && now.st_dev == gMapDev)
        return gMap;
    if (gMap) {
        munmap(gMap, sizeof(GpioStatFile));
        gMap = nullptr;
    }
    struct stat st {};
    GpioStatFile* f = mapFile(st);
    if (!f) {
        struct stat cur {};
        if (lstat(GPIO_STAT_PATH, &cur) != 0) {
            if (createFile(false))
                f = mapFile(st);
        } else {
            syslog(LOG_ERR, "GPIO status words: %s is not usable, made afresh\n", GPIO_STAT_PATH);
            if (createFile(true))
                f = mapFile(st);
        }
    }
    if (!f)
        return nullptr;
    gMap = f;
    gMapIno = st.st_ino;
    gMapDev = st.st_dev;
    return gMap;
}

// Runs use on word index of the current mapping, under the lock; -1 for a
// bad index or no words.
template <typename Use>
int withWord(int index, Use use) {
    if (index < 0 || index >= GPIO_STAT_WORDS)
        return -1;
    std::lock_guard<std::mutex> lock(gMapLock);
    GpioStatFile* f = wordsLocked();
    if (!f)
        return -1;
    return use(std::atomic_ref<int32_t>(f->value[index]));
}

}  // namespace

extern "C" {

int setGPIOStat(int index, int value) {
    return withWord(index, [value](std::atomic_ref<int32_t> word) {
        word.store(value);
        return 0;
    });
}

int getGPIOStat(int index) {
    return withWord(index, [](std::atomic_ref<int32_t> word) { return static_cast<int>(word.load()); });
}

}  // extern "C"
