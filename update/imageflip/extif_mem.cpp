// How much of a download fits in RAM: the memory check against the RAM file
// systems, and the per-archive choice between RAM and flash.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "imageflip.h"

// Works out how much RAM downloads may use and keeps that balance in Cfg.memAvail. The memory
// check must come first, because it sets the balance from free and cached memory, less the files
// in the RAM file systems and a reserve. ext_useAltDir then compares each archive's size with it,
// and ext_archiveArrived subtracts the archives that went to RAM. Local mode bypasses both of
// these steps.
static const char* const kIflModule = "extif";

namespace {

constexpr uint64_t kReserve = 4u << 20;  // kept free for the system

// Bytes of the regular files below the folder open at fd (closed here);
// links are not followed.
uint64_t treeBytes(int fd, int depth) {
    // On success the stream owns fd and closedir closes it; only the failure path closes it
    // directly.
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return 0;
    }
    uint64_t sum = 0;
    while (dirent* e = readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, ".."))
            continue;
        // An entry that vanished since readdir is skipped, as these folders can change during the
        // walk.
        struct stat st{};
        if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode)) {
            sum += static_cast<uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode) && depth < 64) {
            // Opened relative to the parent with O_NOFOLLOW, so a folder replaced by a link since
            // the fstatat is not entered. The depth limit bounds the folders held open at once.
            int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0)
                sum += treeBytes(sub, depth + 1);
        }
    }
    closedir(d);
    return sum;
}

}  // namespace

// Accepts two layouts and gives bytes for both. Success needs either the "Mem:" line or both kB
// lines; MemFree of 1024 kB becomes 1048576.
int ext_readMemInfo(const char* path, uint64_t* memFree, uint64_t* cached) {
    FILE* fp = std::fopen(path, "r");
    if (!fp)
        return -1;
    char line[256];
    int haveFree = 0, haveCached = 0, mem = 0;
    while (std::fgets(line, sizeof line, fp)) {
        unsigned long long v[6];
        if (!std::strncmp(line, "Mem:", 4)) {
            // The old form: one line of byte counts.
            if (std::sscanf(line + 4, "%llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6) {
                *memFree = v[2];
                *cached = v[5];
                mem = 1;
                // Stops here so that kB lines further down cannot replace these values.
                break;
            }
        } else if (std::sscanf(line, "MemFree: %llu kB", &v[0]) == 1) {
            *memFree = v[0] * 1024;
            haveFree = 1;
        } else if (std::sscanf(line, "Cached: %llu kB", &v[0]) == 1) {
            *cached = v[0] * 1024;
            // The match starts at the beginning of the line, so "SwapCached:" is not taken for
            // "Cached:".
            haveCached = 1;
        }
    }
    std::fclose(fp);
    return mem || (haveFree && haveCached) ? 0 : -1;
}

// The list ends with a null pointer. A folder that cannot be opened adds 0, as does one that is
// itself a link, so its target is not counted twice.
uint64_t ext_ramFsBytes(const char* const* dirs) {
    uint64_t sum = 0;
    for (; *dirs; ++dirs) {
        int fd = open(*dirs, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            sum += treeBytes(fd, 0);
    }
    return sum;
}

int ext_memCheckFrom(uint64_t total, const char* meminfo, const char* uptimePath, const char* const* ramDirs) {
    // up stays 0 when the uptime cannot be read, which keeps a nonzero memchkUptime limit from
    // being reached.
    unsigned long long up = 0, upFrac, idle, idleFrac;
    if (FILE* fp = std::fopen(uptimePath, "r")) {
        if (std::fscanf(fp, "%llu.%llu %llu.%llu", &up, &upFrac, &idle, &idleFrac) < 1)
            up = 0;
        std::fclose(fp);
    }
    uint64_t ramfs = ext_ramFsBytes(ramDirs);
    uint64_t memFree = 0, cached = 0;
    if (ext_readMemInfo(meminfo, &memFree, &cached) < 0) {
        IFL_LOG(LOG_ERR, "get_mem_info() fail\n");
        return -1;
    }
    // The values are unsigned, so without this test the subtraction below would wrap to a huge
    // amount.
    if (memFree + cached < ramfs) {
        IFL_LOG(LOG_ERR, "Mem calc error: mem_free=%" PRIu64 ", mem_cache=%" PRIu64 ", mem_ramfs=%" PRIu64 "\n",
                memFree, cached, ramfs);
        return -1;
    }
    // Linux counts tmpfs files as cached although dropping the cache cannot free them, hence the
    // subtraction. With 10 MiB free, 20 cached and 6 in RAM files, 24 remain and memAvail becomes
    // 20 MiB.
    uint64_t avail = memFree + cached - ramfs;
    if (avail >= kReserve) {
        uint64_t a = avail - kReserve;
        // memAvail has 32 bits; a larger amount is capped instead of losing its high bits.
        Cfg.memAvail = a > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(a);
        IFL_LOG(LOG_ERR,
                "Memory info(uptime = %llu, Cfg.mem_avail = %u, total_tftp_size = %" PRIu64 ", mem_free = %" PRIu64
                ", mem_cache = %" PRIu64 ", mem_ramfs = %" PRIu64 ")\n",
                up, Cfg.memAvail, total, memFree, cached, ramfs);
        return 0;
    }
    // Low memory stops the update only after enough uptime: with a limit of 600, uptime 900 fails
    // and 300 continues. A limit of 0 never refuses. The total is only logged.
    if (Cfg.memchkUptime && up >= Cfg.memchkUptime) {
        IFL_LOG(LOG_ERR,
                "Memory low(uptime = %llu, mem_avail = %" PRIu64 ", total_tftp_size = %" PRIu64 ", mem_free = %" PRIu64
                ", mem_cache = %" PRIu64 ", mem_ramfs = %" PRIu64 ")\n",
                up, avail, total, memFree, cached, ramfs);
        return -1;
    }
    IFL_LOG(LOG_WARNING,
            "Work space not enough but force to continue (uptime = %llu, mem_avail = %" PRIu64
            ", total_tftp_size = %" PRIu64 ", mem_free = %" PRIu64 ", mem_cache = %" PRIu64 ", mem_ramfs = %" PRIu64 ")\n",
            up, avail, total, memFree, cached, ramfs);
    // With a balance of 0, ext_useAltDir sends every non-empty archive to the other folder, unless
    // local mode is on.
    Cfg.memAvail = 0;
    return 0;
}

int ext_memCheck(uint64_t total) {
    static const char* const kRamDirs[] = {"/var", "/tmp", "/usr/tmp", nullptr};
    return ext_memCheckFrom(total, "/proc/meminfo", "/proc/uptime", kRamDirs);
}

// An archive exactly as large as the balance still goes to RAM.
int ext_useAltDir(const ArchiveInfo* ai) {
    return !Cfg.localMode && ai->expSize > Cfg.memAvail;
}

// Call once per archive, or its size is subtracted twice. From 20 MiB, an 8 MiB archive leaves 12,
// so a following one of 15 no longer fits. The balance stops at 0 instead of wrapping.
void ext_archiveArrived(const ArchiveInfo* ai) {
    if (!Cfg.localMode && !ai->alt)
        Cfg.memAvail = ai->expSize > Cfg.memAvail ? 0 : Cfg.memAvail - ai->expSize;
}
