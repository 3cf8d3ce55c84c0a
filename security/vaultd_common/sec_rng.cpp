/*
 * Supplies random bytes and compares each successful draw with the previous one of the same
 * length, to notice a source that repeats itself. A_SHARandomGenerateBytes draws from the caller's
 * SHA-1 based generator if one is passed, otherwise from a replaceable source that defaults to the
 * crypto kit. A repeat is logged, appended to an error file and followed by the restart hook. One
 * mutex covers the draws, the shared saved output and the hooks; a caller's generator carries its
 * own saved output.
 */
#include "sec_rng.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "mosk_init.h"
#include "sec_kit.h"

namespace {

int kitSource(unsigned char* output, unsigned int length) {
    return secKit_randBytes(output, length);
}

struct RngState {
    std::mutex lock;
    // Called with the lock held, so a replacement source must not call back into the functions
    // here that take the lock.
    SecRngSource source = kitSource;
    SecRngRestart restart = SendRestartEventToInit;
    std::string errorFile = kSecRngErrorFile;
    unsigned savedLen = 0;  // 0: nothing saved yet
    unsigned char saved[kSecRngSavedMax] = {};
};

RngState& state() {
    static RngState s;
    return s;
}

// Appends the failure lines; the file is never truncated or read.
void recordFailure(const std::string& path, unsigned savedLen) {
    char stamp[64];
    const time_t now = time(nullptr);
    struct tm tmNow {};
    localtime_r(&now, &tmNow);
    strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmNow);
    char text[256];
    snprintf(text, sizeof text,
             "%s:0000 ZR-DruxG user.err RSA: Continuous RNG Test Failed\nLength=%u\n", stamp,
             savedLen);
    // The folder of errors kept across restarts may not be made yet.
    const size_t slash = path.rfind('/');
    // Makes just the last folder of the path. The result is ignored because the folder usually
    // exists; if it is really missing, the open below fails and reports it.
    if (slash != std::string::npos && slash > 0)
        mkdir(path.substr(0, slash).c_str(), 0755);
    // With O_NOFOLLOW the open fails if the last path component is a symbolic link, and the
    // failure then goes to syslog alone.
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "RSA: Continuous RNG Test Failed (cannot append to %s, errno %d)",
               path.c_str(), errno);
        return;
    }
    const size_t len = strlen(text);
    if (write(fd, text, len) != static_cast<ssize_t>(len))
        syslog(LOG_ERR, "RSA: Continuous RNG Test Failed (short write to %s)", path.c_str());
    // Pushes the record to storage before the caller goes on to request a restart.
    fsync(fd);
    close(fd);
}

// XKEY-sized big-endian sum a += b + carryIn, modulo 2^160.
void addBe(unsigned char* a, const unsigned char* b, unsigned carryIn) {
    unsigned carry = carryIn;
    // Runs from the last byte, the least significant. The carry is at most 1, as 255 + 255 + 1 =
    // 511 and 511 >> 8 = 1. Adding 00 01 to 00 FF gives 00 with carry 1, then 01: 01 00. A carry
    // out of the first byte is dropped.
    for (int i = static_cast<int>(kSecShaRngLen) - 1; i >= 0; --i) {
        const unsigned v = a[i] + b[i] + carry;
        a[i] = static_cast<unsigned char>(v);
        carry = v >> 8;
    }
}

// One output w of the FIPS 186 generator.
int shaRngStep(SecShaRng* g, unsigned char w[kSecShaRngLen]) {
    // The 20-byte sum fills the front of the 64-byte SHA-1 block and the rest stays zero; no
    // length padding is added.
    unsigned char block[64] = {};
    memcpy(block, g->xkey, kSecShaRngLen);
    addBe(block, g->xseed, 0);  // XVAL = XKEY + XSEED
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    const int rc = secKit_sha1Compress(h, block);
    secKit_cleanse(block, sizeof block);
    if (rc != 0)
        return rc;
    // Writes each word high byte first, whatever the machine's byte order.
    for (unsigned i = 0; i < 5; ++i)
        for (unsigned k = 0; k < 4; ++k)
            w[i * 4 + k] = static_cast<unsigned char>(h[i] >> (24 - 8 * k));
    secKit_cleanse(h, sizeof h);
    // XKEY = XKEY + w + 1, so the next step hashes a different value. A failed compression returns
    // earlier and leaves XKEY as it was.
    addBe(g->xkey, w, 1);
    return 0;
}

// Each step yields 20 bytes; a draw of 50 takes three steps and drops the last 10 bytes of the
// third.
int shaRngDraw(SecShaRng* g, unsigned char* out, unsigned len) {
    unsigned char w[kSecShaRngLen];
    int rc = 0;
    for (unsigned done = 0; done < len && rc == 0; done += kSecShaRngLen) {
        rc = shaRngStep(g, w);
        const unsigned n = len - done < kSecShaRngLen ? len - done : kSecShaRngLen;
        memcpy(out + done, w, n);
    }
    secKit_cleanse(w, sizeof w);
    return rc;
}

}  // namespace

void secShaRng_init(SecShaRng* g, const unsigned char xkey[kSecShaRngLen],
                    const unsigned char xseed[kSecShaRngLen]) {
    if (!g)
        return;
    // Clearing covers the whole struct, saved output included, so it must come before the copies
    // or it would wipe them.
    secShaRng_clear(g);
    if (xkey)
        memcpy(g->xkey, xkey, kSecShaRngLen);
    if (xseed)
        memcpy(g->xseed, xseed, kSecShaRngLen);
}

void secShaRng_clear(SecShaRng* g) {
    if (g)
        secKit_cleanse(g, sizeof *g);
}

int A_SHARandomGenerateBytes(SecShaRng* generator, unsigned char* output, unsigned int length) {
    if (!output && length)
        return 1;
    if (length == 0)
        return 0;
    RngState& s = state();
    std::unique_lock<std::mutex> g(s.lock);
    unsigned char block[kSecRngBlockMin];
    // Wipes the local block on every way out, the early error return included.
    struct BlockGuard {
        unsigned char* b;
        ~BlockGuard() { secKit_cleanse(b, kSecRngBlockMin); }
    } blockGuard{block};
    // A short request still draws a full minimum block and hands out its front. Comparing just one
    // or two bytes would report repeats that are mere chance.
    const bool fromBlock = length < kSecRngBlockMin;
    unsigned char* drawn = fromBlock ? block : output;
    const unsigned drawnLen = fromBlock ? kSecRngBlockMin : length;
    const int status = generator ? shaRngDraw(generator, drawn, drawnLen) : s.source(drawn, drawnLen);
    if (status != 0)
        return status;
    if (fromBlock)
        memcpy(output, block, length);
    // The shared saved output is the lock's; a generator's is its owner's.
    unsigned& savedLen = generator ? generator->savedLen : s.savedLen;
    unsigned char* saved = generator ? generator->saved : s.saved;
    if (savedLen != 0 && drawnLen == savedLen && memcmp(drawn, saved, drawnLen) == 0) {
        syslog(LOG_ERR, "RSA: Continuous RNG Test Failed");
        recordFailure(s.errorFile, savedLen);
        const SecRngRestart restart = s.restart;
        // The mutex is not recursive, so a restart hook that draws bytes or changes a setting
        // would deadlock if it were still held. It is taken again because the saved output is
        // written below.
        g.unlock();
        restart();
        g.lock();
    }
    // A draw too long for the buffer is not saved, and the older saved output stays for later
    // draws.
    if (drawnLen <= kSecRngSavedMax) {
        memcpy(saved, drawn, drawnLen);
        savedLen = drawnLen;
    }
    return status;
}

void secRng_setSource(SecRngSource source) {
    std::lock_guard<std::mutex> g(state().lock);
    state().source = source ? source : kitSource;
}

void secRng_setErrorFile(const char* path) {
    std::lock_guard<std::mutex> g(state().lock);
    state().errorFile = path ? path : kSecRngErrorFile;
}

void secRng_setRestart(SecRngRestart restart) {
    std::lock_guard<std::mutex> g(state().lock);
    state().restart = restart ? restart : SendRestartEventToInit;
}

// Affects the shared output alone. With length 0 the next draw has nothing to be compared with.
void secRng_forget() {
    std::lock_guard<std::mutex> g(state().lock);
    secKit_cleanse(state().saved, sizeof state().saved);
    state().savedLen = 0;
}
