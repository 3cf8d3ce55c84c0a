// The MT commands of the process frame, the status file, the exits and the
// helpers.
#include "vx_frame.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "airlink.h"
#include "cfg_record.h"
#include "dspdev.h"
#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_ktm.h"
#include "mosk_power.h"
#include "vx_audev.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "voxhub.h"
#include "vxlog.h"

namespace {

// Carries out the start, stop, sleep and restart commands of the media server and keeps the DSP's
// running state in a status file. vxFrameFill puts the command functions into the vxImpl table,
// and they in turn reach the audio, RTP and DSP code through that table. The status file must be
// opened before a command can record its result there; the descriptor is shared by all writers
// until mtShutdown takes it away. Exits by command and fatal exits both pass through mtExit, which
// shuts down first. The remaining functions are helpers for locking, dumps, thread creation and
// log settings.
std::atomic<int> gStatusFd{0};          // written at start-up, read by the writers
std::atomic<uint32_t> gDspRunning{0};
// Each flag is set only when its start call returned 0, so a thread that failed to start is tried
// again at the next mtStart.
std::atomic<bool> gDspThreads{false}, gRtpThread{false}, gVqThread{false};
std::mutex gProcessLock;

void stopDspTimer(void*) { AUD_MT_StopDsp(); }

struct TimerReq {
    pthread_t thread;
    int sem;
    uint32_t delayMs;
    uint32_t arg;
    void (*callback)(uint32_t);
};
TimerReq gTimerReq{};  // filled before its thread starts

// Serves one request slot: each successful take of the semaphore leads to one sleep of delayMs and
// then one callback with arg. Requests therefore run one after another, and a slow callback holds
// up the next.
void* timerReqThread(void*) {
    if (nice(-4) == -1 && errno != 0)
        vxLog(LOG_WARNING, "TIMERREQTHREAD- nice: %s\n", strerror(errno));
    vxLog(LOG_INFO, "TIMERREQTHREAD-TimerReq thread running, pid=%d, priority %d\n\r", static_cast<int>(getpid()),
          getpriority(PRIO_PROCESS, 0));
    for (;;) {
        if (semTake(gTimerReq.sem) != 0)
            continue;
        // Milliseconds become microseconds, so 250 gives 250000. The product is 32 bits wide,
        // which holds delays up to 4294967 ms.
        usleep(gTimerReq.delayMs * 1000u);
        if (gTimerReq.callback)
            gTimerReq.callback(gTimerReq.arg);
    }
}

}  // namespace

// O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_CLOEXEC
// keeps the descriptor out of programs started later. The descriptor has to be stored before
// vxWriteDspStatus runs, because that function reads it from gStatusFd. A failed first write also
// returns -1.
int vxOpenDspStatusFile(const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd < 0) {
        vxLog(LOG_ERR, "DSPSTARTFILE-  create file failed %s\n\r", path);
        return -1;
    }
    gStatusFd = fd;
    return vxWriteDspStatus(0);
}

// The state in memory changes even when no file is open and -1 is returned, so vxDspRunning still
// follows the commands. pwrite at offset 0 replaces the same record each time and leaves no file
// position for concurrent writers to disturb.
int vxWriteDspStatus(uint32_t running) {
    gDspRunning = running;
    const int fd = gStatusFd.load();
    if (fd <= 0)
        return -1;
    const VxDspStartRecord r{static_cast<uint32_t>(getpid()), running};
    return pwrite(fd, &r, sizeof r, 0) == static_cast<ssize_t>(sizeof r) ? 0 : -1;
}

uint32_t vxDspRunning() { return gDspRunning.load(); }

// Prepares the devices, starts the threads still missing, resets the stream, RTP and message
// state, and only then boots the DSP. A thread that fails to start doesn't stop the boot, and the
// result is that of dspBoot alone. When the boot fails, the status record keeps its former value.
int mtStart(uint32_t debug) {
    vxLog(LOG_INFO, "mtStart begins...\n");
    vxImpl.audioDevicesPrepare();
    // Each thread of the DSP side starts once per process, however often Start comes.
    if (!gDspThreads) {
        vxLog(LOG_INFO, "mtStart- start dspThread task..\n");
        vxLog(LOG_INFO, "mtStart- start dspSignalThread task..\n");
        gDspThreads = vxImpl.dspStartThreads() == 0;
    }
    if (!gRtpThread) {
        vxLog(LOG_INFO, "mtStart- start rtpThread task..\n");
        gRtpThread = vxImpl.startRtpThread() == 0;
    }
    if (!gVqThread) {
        vxLog(LOG_INFO, "mtStart- start vqTimerThread task..\n");
        gVqThread = vxImpl.startVqThread() == 0;
    }
    vxImpl.resetStreamTables();
    vxImpl.rtpReset();
    vxImpl.dspMsgLayerReset();
    usleep(2000);
    vxLog(LOG_INFO, "mtStart- KTM_init() done ..\n");
    // mtShutdown looks this timer up by the same name to delete it, so the two strings must match.
    const int timer = KTM_AddTimer("dspSleepTimer", 10000, 0, stopDspTimer, nullptr, 0);
    vxLog(LOG_INFO, "libMT: add dsp sleep timer %lx %x\n", static_cast<unsigned long>(timer), 10000u);
    vxLog(LOG_INFO, "mtStart- reset/start dsp driver..\n");
    const int rc = vxImpl.dspBoot(debug);
    if (rc == 0) {
        vxWriteDspStatus(1);
        vxImpl.ledRefresh();
    } else {
        vxLastError = errno;
    }
    return rc;
}

// Never returns, since mtExit ends the process. The int result only fits the signature of the
// command table.
int mtStop() {
    vxLog(LOG_INFO, "mtStop begins...(process exits by command)\n");
    mtExit(VX_EXIT_STOP);
}

int mtDeepSleep() {
    vxLog(LOG_INFO, "mtDeepSleep - take out DSP power\n");
    dspPowerOff();
    return vxWriteDspStatus(0);
}

// Boots again without touching the threads, the stream tables or the sleep timer that mtStart set
// up. The tables and the cleared start reply must be ready before dspBoot. A failed boot returns
// early with the status record unchanged.
int mtReStart(uint32_t debug) {
    vxLog(LOG_INFO, "mtReStart begins...\n");
    vxImpl.dspMsgLayerReset();
    // The restarted DSP gets the tables of the number files as they are now.
    vxImpl.paramPrepare();
    vxImpl.dspClearStartReply();
    const int rc = vxImpl.dspBoot(debug);
    if (rc != 0) {
        vxLastError = errno;
        return rc;
    }
    vxWriteDspStatus(1);
    return 0;
}

// The result of dspSleep is only logged: the caller gets 0 and the status record says not running
// either way.
int mtSleep() {
    const int rv = dspSleep();
    vxWriteDspStatus(0);
    vxLog(LOG_INFO, "mtSleep - take out DSP Clocks - rv = %d\n", rv);
    return 0;
}

int mtWakeup() {
    vxLog(LOG_INFO, "mtWakeup - activate DSP \n");
    const int rc = dspWakeup();
    vxWriteDspStatus(1);
    return rc;
}

int mtSetTimer(uint32_t op, uint32_t timer, uint32_t value) {
    vxLog(LOG_INFO, "mtSetTimer ... %lx \n", static_cast<unsigned long>(op));
    switch (op) {
        case 0: {
            uint32_t handle = 0;
            return dspAddTimer(&handle);
        }
        case 1: return dspDelTimer(timer);
        case 2: return dspSetTimer(timer, value);
        // An unknown op does nothing and counts as success.
        default: return 0;
    }
}

void vxFrameFill() {
    VxImpl mine{};
    mine.mtStart = mtStart;
    mine.mtStop = mtStop;
    mine.mtDeepSleep = mtDeepSleep;
    mine.mtReStart = mtReStart;
    mine.mtSleep = mtSleep;
    mine.mtWakeup = mtWakeup;
    mine.mtSetTimer = mtSetTimer;
    mine.ledRefresh = ledRefreshFromStatus;
    vxImplFill(mine);
}

void mtShutdown(int* dspKilled, int* driverClosed) {
    gpio3Ioctl(1, 0);
    mtSleep();
    const int timer = KTM_FindTimer("dspSleepTimer");
    if (timer > 0)
        KTM_DelTimer(timer);
    int killed = 0;
    if (dspDeviceFd() >= 0) {
        if (gDspRunning)
            killed = dspPowerOff();
        dspCloseDevice();
    }
    int closed = -1;
    // Swapping in 0 hands the descriptor to one caller only, so a second shutdown can't close it
    // again and later status writes return -1. mtSleep writes its final status above, while the
    // descriptor is still in place. With no file open, driverClosed reports -1.
    const int fd = gStatusFd.exchange(0);
    if (fd > 0) {
        closed = close(fd);
        unlink(VX_DSPSTART_FILE);
    }
    vxImpl.closeRtpSockets();
    unlink("/tmp/localsocketRTP_SOCKS");
    setWlanPowerMode(0);
    if (dspKilled)
        *dspKilled = killed;
    if (driverClosed)
        *driverClosed = closed;
}

// _exit skips atexit handlers and static destructors, so threads still running don't see global
// objects destroyed under them.
void mtExit(int status) {
    mtShutdown(nullptr, nullptr);
    vxLog(LOG_NOTICE, "AUDIT thread running, pid=%d, priority %d\n", static_cast<int>(getpid()),
          getpriority(PRIO_PROCESS, 0));
    _exit(status);
}

void mtFatalExit(const char* text) {
    // The text goes through "%s", so a percent sign in it is printed and not taken as a format.
    vxLog(LOG_ERR, "%s", text);
    mtExit(VX_EXIT_FATAL);
}

// This lock isn't recursive and is also taken by mtMalloc and mtFree. A thread between mtLock and
// mtUnlock must call neither, or it would block on itself.
void mtLock() { gProcessLock.lock(); }
void mtUnlock() { gProcessLock.unlock(); }
void* mtMalloc(size_t size) {
    std::lock_guard<std::mutex> g(gProcessLock);
    return malloc(size);
}
void mtFree(void* p) {
    std::lock_guard<std::mutex> g(gProcessLock);
    free(p);
}

// Prints up to four 32-bit words a line in the machine's byte order, with `label` as the address
// shown for the first byte. Only whole words appear: 22 bytes give four words, then one, and the
// last 2 bytes are left out.
void dumpWords(const void* address, size_t byteCount, unsigned long label) {
    const auto* p = static_cast<const uint8_t*>(address);
    for (size_t off = 0; off < byteCount; off += 16, label += 16) {
        char line[128];
        int n = snprintf(line, sizeof line, "%8lx- ", label);
        for (size_t i = 0; i < 16 && off + i + 4 <= byteCount; i += 4) {
            uint32_t w = 0;
            // memcpy allows an address that isn't aligned for a 32-bit read.
            memcpy(&w, p + off + i, 4);
            n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%lx ", static_cast<unsigned long>(w));
        }
        vxLog(LOG_DEBUG, "%s\n", line);
    }
}

// Prints one signed 16-bit value a line; an odd last byte is dropped, so 5 bytes give two lines.
void dumpShorts(const void* address, size_t byteCount) {
    const auto* p = static_cast<const uint8_t*>(address);
    for (size_t off = 0; off + 2 <= byteCount; off += 2) {
        int16_t v = 0;
        memcpy(&v, p + off, 2);
        vxLog(LOG_DEBUG, "%d\n", v);
    }
}

// Returns 0 or the error number from pthread_create, not -1 with errno. The thread is detached and
// can't be joined, and its routine gets a null argument.
int startDetachedThread(pthread_t* thread, void* (*routine)(void*), const char* name) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Without explicit scheduling the new thread would inherit its creator's policy, and the FIFO
    // settings below would be ignored.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    struct sched_param sp {};
    sp.sched_priority = VX_FIFO_PRIORITY;
    pthread_attr_setschedparam(&attr, &sp);
    int rc = pthread_create(thread, &attr, routine, nullptr);
    // EPERM means the process may not use real-time scheduling. The second attempt inherits the
    // creator's policy, so the thread still runs, only without FIFO priority.
    if (rc == EPERM) {
        vxLog(LOG_WARNING, "%s: FIFO scheduling refused, the default policy\n", name);
        pthread_attr_setinheritsched(&attr, PTHREAD_INHERIT_SCHED);
        rc = pthread_create(thread, &attr, routine, nullptr);
    }
    pthread_attr_destroy(&attr);
    if (rc == 0)
        pthread_setname_np(*thread, name);
    return rc;
}

int timerReqStart() {
    gTimerReq = TimerReq{};
    // The semaphore must be in the slot before the thread exists, as the thread takes it straight
    // away.
    gTimerReq.sem = semCreate(VX_TIMERREQ_SEM);
    if (pthread_create(&gTimerReq.thread, nullptr, timerReqThread, nullptr) != 0) {
        char text[128];
        snprintf(text, sizeof text, "TIMERREQTHREAD- Failed to create timerReqthread, errno %d\n\r", errno);
        mtFatalExit(text);
    }
    pthread_setname_np(gTimerReq.thread, "timerReq");
    vxLog(LOG_INFO, "TIMERREQTHREAD-Timer Req thread created\n\r");
    return 0;
}

int setKernelTrace(int level) {
    if (level < 0 || level > 3)
        return -1;
    // The binary sysctl interface is gone from this kernel: the call fails and logs.
    errno = ENOSYS;
    vxLog(LOG_ERR, " TTRACE- error %d:%s\n\r", errno, strerror(errno));
    return -1;
}

// Sets bits 0 to `level`: level 3 gives (1 << 4) - 1 = 0xF. From 31 on the shift would be as wide
// as the type, which C++ leaves undefined, so -1 supplies all the bits instead.
int vxLogMaskOf(unsigned level) { return level + 1 >= 32 ? -1 : static_cast<int>((1u << (level + 1)) - 1); }

int applySyslogSettings() {
    SyslogSettings s{};
    // If the settings can't be read, the current log mask stays in force.
    if (!getSyslogSettings(&s))
        return -1;
    const unsigned level = s.trace_level[TRACE_SLOT_AUDIO];
    setlogmask(vxLogMaskOf(level));
    vxLog(LOG_NOTICE, "log levels 0..%u\n", level);
    return 0;
}

int onEventManagerEvent(const EventRecord* r) {
    // The null test has to come first, and a count of at least 1 is needed before data[0] may be
    // read. Events that don't match are accepted with 0 as well.
    if (!r || r->eventClass != RELAYD_EVENT_CONFIG_MGR || r->count < 1)
        return 0;
    if (r->data[0] == CONFIG_SYSLOG_EVENT)
        applySyslogSettings();
    else if (r->data[0] == CONFIG_TONES_EVENT)
        vxImpl.loadToneFile();
    return 0;
}
