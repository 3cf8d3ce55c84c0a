#include "sec_rng.h"

#include <cerrno>
#include <cstdio>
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
    if (slash != std::string::npos && slash > 0)
        mkdir(path.substr(0, slash).c_str(), 0755);
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "RSA: Continuous RNG Test Failed (cannot append to %s, errno %d)",
               path.c_str(), errno);
        return;
    }
    const size_t len = strlen(text);
    if (write(fd, text, len) != static_cast<ssize_t>(len))
        syslog(LOG_ERR, "RSA: Continuous RNG Test Failed (short write to %s)", path.c_str());
    fsync(fd);
    close(fd);
}

}  // namespace

int A_SHARandomGenerateBytes(void* /*generator: the saved output is shared*/,
                             unsigned char* output, unsigned int length) {
    if (!output && length)
        return 1;
    if (length == 0)
        return 0;
    RngState& s = state();
    std::unique_lock<std::mutex> g(s.lock);
    unsigned char block[kSecRngBlockMin];
    struct BlockGuard {
        unsigned char* b;
        ~BlockGuard() { secKit_cleanse(b, kSecRngBlockMin); }
    } blockGuard{block};
    const bool fromBlock = length < kSecRngBlockMin;
    unsigned char* drawn = fromBlock ? block : output;
    const unsigned drawnLen = fromBlock ? kSecRngBlockMin : length;
    const int status = s.source(drawn, drawnLen);
    if (status != 0)
        return status;
    if (fromBlock)
        memcpy(output, block, length);
    if (s.savedLen != 0 && drawnLen == s.savedLen && memcmp(drawn, s.saved, drawnLen) == 0) {
        syslog(LOG_ERR, "RSA: Continuous RNG Test Failed");
        recordFailure(s.errorFile, s.savedLen);
        const SecRngRestart restart = s.restart;
        g.unlock();
        restart();
        g.lock();
    }
    if (drawnLen <= kSecRngSavedMax) {
        memcpy(s.saved, drawn, drawnLen);
        s.savedLen = drawnLen;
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

void secRng_forget() {
    std::lock_guard<std::mutex> g(state().lock);
    secKit_cleanse(state().saved, sizeof state().saved);
    state().savedLen = 0;
}
