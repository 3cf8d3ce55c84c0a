// Seeding of the kit's generator in the certificate programs, from process
// and system data and the hardware generator.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/time.h>
#include <sys/times.h>
#include <unistd.h>

#include "gc_common.h"
#include "sec_kit.h"
#include "sec_rng.h"

// Connects a kit context to its random source and mixes seed material into it. GC_setupLibRandom
// selects the source, installs checkedDraw as the context's filter and then seeds through
// RSA_InitRandomLinux, whose data all passes through mix. The setters change process-wide state; a
// source set after GC_setupLibRandom has no effect until that runs again, while the mixer and
// device path are read at each use.
#define GC_SRCFILE "gc_init.c"

namespace {

std::string gHwRngPath = kGcHwRngPath;
GcRandomMixer gMixer = nullptr;
GcRandSource gRandSource = nullptr;

// The kit's generator behind the context being drawn for.
int kitDraw(unsigned char* out, unsigned int len) { return secKit_libRandomDraw(out, len); }

// Every draw of a context's generators (key generation's included) passes
// the continuous test.
int checkedDraw(unsigned char* out, size_t len) {
    // Requests go out in pieces of at most 4096 bytes: 10000 becomes 4096, 4096 and 1808. If a
    // piece fails the result is -1, though earlier pieces are already in out, so the caller must
    // not use the buffer.
    for (size_t done = 0; done < len;) {
        const size_t n = len - done < 4096 ? len - done : 4096;
        if (A_SHARandomGenerateBytes(nullptr, out + done, static_cast<unsigned int>(n)) != 0)
            return -1;
        done += n;
    }
    return 0;
}

int mix(SecKitLib* lib, const void* data, size_t len) {
    return gMixer ? gMixer(lib, data, len) : secKit_libMixRandom(lib, data, len);
}

// The four words of times(), each as 32 bits so both builds mix the same shape.
int mixTimes(SecKitLib* lib) {
    struct tms t{};
    times(&t);
    uint32_t w[4] = {(uint32_t)t.tms_utime, (uint32_t)t.tms_stime, (uint32_t)t.tms_cutime,
                     (uint32_t)t.tms_cstime};
    return mix(lib, w, sizeof w);
}

int mixEnv(SecKitLib* lib, const char* name) {
    const char* v = getenv(name);
    // An unset variable is not an error; it just contributes nothing.
    if (!v) return 0;
    return mix(lib, v, strlen(v));
}

int mixTimeOfDay(SecKitLib* lib) {
    struct timeval tv{};
    gettimeofday(&tv, nullptr);
    uint32_t sec = (uint32_t)tv.tv_sec;
    uint32_t usec = (uint32_t)tv.tv_usec;
    if (mix(lib, &sec, sizeof sec) != 0) return 1;
    return mix(lib, &usec, sizeof usec);
}

// One read; a missing or silent device adds nothing.
int mixHwRng(SecKitLib* lib) {
    int fd = open(gHwRngPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        GC_fmtMsg("RSA_InitRandomLinux: no hardware generator <%s>, errno <%d>",
                  gHwRngPath.c_str(), errno);
        GC_log(GC_SRCFILE, __LINE__, GC_DBUG, 0, nullptr);
        return 0;
    }
    unsigned char buf[kGcHwRngReadMax];
    ssize_t n;
    do {
        n = read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    close(fd);
    // Only the n bytes actually read are mixed, and a failed or empty read still returns 0. The
    // mixer's own failure is passed on, after the buffer is wiped.
    int rc = n > 0 ? mix(lib, buf, (size_t)n) : 0;
    secKit_cleanse(buf, sizeof buf);
    return rc;
}

// The first mixing failure stops the sequence and gives 1. Absent variables and an absent device
// do not count as failures, so success does not show that the hardware generator took part.
int mixCommon(SecKitLib* lib, bool withMac) {
    uint32_t now = (uint32_t)time(nullptr);
    if (mix(lib, &now, sizeof now) != 0) return 1;
    if (mixTimes(lib) != 0) return 1;
    if (withMac && mixEnv(lib, "mymacaddr") != 0) return 1;
    if (mixEnv(lib, "serialnum") != 0) return 1;
    if (mixTimeOfDay(lib) != 0) return 1;
    return mixHwRng(lib) != 0 ? 1 : 0;
}

}  // namespace

int RSA_UpdateRandomLinux(SecKitLib* lib) { return mixCommon(lib, false); }

int RSA_InitRandomLinux(SecKitLib* lib) {
    if (mixCommon(lib, true) != 0) {
        GC_LOG(GC_EROR, 1, "RSA_InitRandomLinux: mixing the seed failed");
        return 1;
    }
    // Mixes a second round, this time without mymacaddr, so the clocks and the device are sampled
    // again.
    return RSA_UpdateRandomLinux(lib);
}

void GC_setHwRngPath(const char* path) { gHwRngPath = path ? path : kGcHwRngPath; }
void GC_setRandomMixer(GcRandomMixer mixer) { gMixer = mixer; }

void GC_setRandomSource(GcRandSource source) { gRandSource = source; }

int GC_setupLibRandom(SecKitLib* lib) {
    secRng_setSource(gRandSource ? gRandSource : kitDraw);
    // If the filter cannot be installed, the context is not seeded and setup fails.
    if (secKit_libSetRandomFilter(lib, checkedDraw) != 0)
        return 1;
    return RSA_InitRandomLinux(lib) == 0 ? 0 : 1;
}
