// The download watcher: while an archive arrives, a thread reports once a
// second how much of it is there (progress event 2), so the screen moves
// during a long transfer.
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>

#include <chrono>
#include <cstring>

#include "imageflip.h"

static const char* const kIflModule = "extif";

namespace {

uint64_t steadyNowMs(void*) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void steadyWaitUntil(void*, std::condition_variable* cv, std::unique_lock<std::mutex>* lk, uint64_t untilMs) {
    cv->wait_until(*lk, std::chrono::steady_clock::time_point(std::chrono::milliseconds(untilMs)));
}

const ExtWatchClock kSteady = {steadyNowMs, steadyWaitUntil, nullptr};
const ExtWatchClock* gClock = &kSteady;

// Under w->mu: reports the growth of the file since the last report.
void reportGrowth(ExtWatcher* w) {
    struct stat st{};
    if (stat(w->path, &st) != 0)
        return;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint32_t now = size > w->expSize ? w->expSize : static_cast<uint32_t>(size);
    if (now > w->reported) {
        ifl_progress(2, 0, now - w->reported);
        w->reported = now;
    }
}

void* watchMain(void* arg) {
    auto* w = static_cast<ExtWatcher*>(arg);
    std::unique_lock<std::mutex> lk(w->mu);
    uint64_t next = w->clock.nowMs(w->clock.ctx) + 1000;
    while (!w->stop) {
        w->clock.waitUntil(w->clock.ctx, &w->cv, &lk, next);
        if (w->stop || w->clock.nowMs(w->clock.ctx) < next)
            continue;
        next += 1000;
        reportGrowth(w);
    }
    return nullptr;
}

}  // namespace

void ext_setWatchClock(const ExtWatchClock* clock) { gClock = clock ? clock : &kSteady; }

int ext_watchStart(ExtWatcher* w, const char* path, uint32_t expSize) {
    if (std::strlen(path) >= sizeof w->path)
        return -1;
    std::strcpy(w->path, path);
    w->expSize = expSize;
    w->reported = 0;
    w->stop = false;
    w->running = false;
    w->clock = *gClock;
    // The thread inherits the mask: SIGINT and SIGTERM stay with the main
    // thread, whose handler records them for the flow.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    int rc = pthread_create(&w->thread, nullptr, watchMain, w);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        IFL_LOG(LOG_ERR, "download watcher not started: %s\n", std::strerror(rc));
        return -1;
    }
    w->running = true;
    return 0;
}

void ext_watchStop(ExtWatcher* w) {
    if (w->running) {
        {
            // Taken while no report is in progress; the thread ends at its next look.
            std::lock_guard<std::mutex> lk(w->mu);
            w->stop = true;
        }
        w->cv.notify_all();
        pthread_join(w->thread, nullptr);
        w->running = false;
    }
    std::lock_guard<std::mutex> lk(w->mu);
    if (w->expSize > w->reported) {
        ifl_progress(2, 0, w->expSize - w->reported);
        w->reported = w->expSize;
    }
}

int ext_fetchArchive(const char* prefix, const char* name, const char* localPath, uint32_t expSize, int* hdrLen) {
    if (Cfg.localMode)
        return ext_fetch(prefix, name, localPath, hdrLen);
    IFL_LOG(LOG_INFO, "TFTP %s(avail: %u, filesize %d)\n", localPath, Cfg.memAvail, static_cast<int>(expSize));
    ExtWatcher w;
    int started = ext_watchStart(&w, localPath, expSize);
    int rc = ext_fetch(prefix, name, localPath, hdrLen);
    if (started == 0)
        ext_watchStop(&w);
    return rc;
}
