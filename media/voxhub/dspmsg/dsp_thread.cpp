// The DSP thread (the DSP's five handlers), the DSP signal thread (the
// driver's events), the version records and the media server's DSP slots.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <string.h>
#include <sys/msg.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>

#include "dspdev.h"
#include "vx_dsp.h"
#include "vx_dsppump.h"
#include "vx_frame.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vxlog.h"

// Drives a table of handler slots with two threads. The signal thread waits for driver events and
// turns their bits into a semaphore post, a queue message or calls through the environment; the
// DSP thread sleeps on that semaphore and, on each wake, runs the slots whose count is not zero.
// Other threads change counts and handlers through atomics, then post the semaphore to have them
// seen. Starting a thread clears the shared stop flag, and stopping sets it before joining. The
// remaining functions inspect signal masks, fill version records and hand these operations to the
// media server as a table.
const DspMsgEnv& dspMsgEnv();

namespace {

// The count is a gate, not a number of runs owed: while it is above zero the handler runs once per
// wake. Only calls really made add to runs.
struct Slot {
    std::atomic<void (*)()> handler{nullptr};
    std::atomic<uint32_t> count{0}, runs{0};
};
Slot gSlots[DSP_H_SLOTS];

sem_t gSem;
// Guards the semaphore's lifetime: a wake asked for while this is false is dropped.
std::atomic<bool> gSemReady{false};
std::atomic<bool> gStop{false};
pthread_t gDspThread, gSignalThread;
std::atomic<bool> gDspRunning{false}, gSignalRunning{false};
// Set by the signal handler so that the DSP thread can tell SIGUSR2 from another interruption of
// its wait.
std::atomic<bool> gSigusr2{false};

void onSigusr2(int) { gSigusr2 = true; }

std::atomic<bool> gBreakpoint{false};  // armed by any thread, taken by the DSP thread

void* dspThreadMain(void*) {
    pthread_setname_np(pthread_self(), "DSP");
    // A return of -1 from nice can be a valid new value, so only errno, cleared beforehand, shows
    // a failure. The thread goes on either way.
    errno = 0;
    if (nice(-5) == -1 && errno != 0)
        vxLog(LOG_DEBUG, "DSPTHREAD- nice: %s\n", strerror(errno));
    vxLog(LOG_INFO, "DSPTHREAD-DSP thread running, pid=%d, priority %d\n\r", static_cast<int>(getpid()), -5);
    for (;;) {
        // An interrupted wait comes back non-zero and is repeated, unless SIGUSR2 was flagged,
        // which ends the thread.
        while (sem_wait(&gSem) != 0) {
            if (gSigusr2) {
                vxLog(LOG_NOTICE, "DSP SIGUSR2 received, signal %d\n", SIGUSR2);
                return nullptr;
            }
        }
        // Looked at only after a wake, so whoever sets the flag must also post the semaphore.
        if (gStop)
            return nullptr;
        // The exchange takes the request and clears it in one step, so one arming is logged once.
        if (gBreakpoint.exchange(false))
            vxLog(LOG_WARNING, "breakpoint 0 executes..\n\r");
        // Slots run in index order. A handler that enables a later slot gets it run in this pass;
        // an earlier slot needs another wake.
        for (Slot& s : gSlots) {
            if (s.count.load() == 0)
                continue;
            // The pointer is read once, so a concurrent dspHandlerSet cannot turn it null between
            // the test and the call.
            if (auto h = s.handler.load()) {
                h();
                ++s.runs;
            }
        }
    }
}

void* signalThreadMain(void*) {
    // A signal must not end the poll: the driver reports that as an MMU abort.
    sigset_t all;
    sigfillset(&all);
    // The mask covers this thread alone; a SIGUSR2 sent to the process goes to a thread that does
    // not block it.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Thread names hold 15 characters.
    pthread_setname_np(pthread_self(), "DSP Signal Thre");
    errno = 0;
    if (nice(-6) == -1 && errno != 0)
        vxLog(LOG_DEBUG, "dspSignalThread nice: %s\n", strerror(errno));
    // Without an open device the thread ends at once, though its start was reported as a success;
    // it can still be joined.
    if (dspDeviceFd() < 0)
        return nullptr;
    vxLog(LOG_INFO, "dspSignalThread created pid=%d, priority=%d \n", static_cast<int>(getpid()), -6);
    for (;;) {
        DspPollEvent ev{};
        if (dspWaitEvent(&ev) != 0) {
            vxLog(LOG_ERR, "dsp poll error %x \n", errno);
            if (gStop)
                break;
            // The pause keeps a lasting poll error from turning the loop into a busy one.
            usleep(10000);
            continue;
        }
        // The left side runs first, so an event that arrives during a stop is still handled before
        // the loop ends.
        if (dspSignalEvent(ev) != 0 || gStop)
            break;
    }
    vxLog(LOG_INFO, "dspSignalThread exit\n");
    return nullptr;
}

// Returns 0 or an error number, as pthread_create does; errno is not the place to look. Under
// SCHED_FIFO the nice values the threads set have no effect, so they matter only after the
// fallback.
int makeThread(pthread_t* t, void* (*fn)(void*)) {
    pthread_attr_t a;
    pthread_attr_init(&a);
    sched_param sp{};
    sp.sched_priority = 10;
    // Without this the new thread would inherit its creator's policy and the two settings below
    // would be ignored.
    pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&a, SCHED_FIFO);
    pthread_attr_setschedparam(&a, &sp);
    int rc = pthread_create(t, &a, fn, nullptr);
    pthread_attr_destroy(&a);
    if (rc == EPERM)
        rc = pthread_create(t, nullptr, fn, nullptr);  // no real-time rights: the default policy
    return rc;
}

}  // namespace

// Changes the gate only and wakes nobody. A slot out of range or an unknown operation is ignored.
void dspHandlerEnable(int slot, int op) {
    if (slot < 0 || slot >= DSP_H_SLOTS)
        return;
    std::atomic<uint32_t>& c = gSlots[slot].count;
    switch (op) {
    case DSP_EN_CLEAR: c = 0; break;
    case DSP_EN_SET: c = 1; break;
    case DSP_EN_DEC: {
        uint32_t v = c.load();
        // Stops at zero instead of wrapping: a count of 2 after three decrements goes 1, 0, 0. A
        // failed exchange reloads v, so the test for zero is made again.
        while (v > 0 && !c.compare_exchange_weak(v, v - 1)) {
        }
        break;
    }
    case DSP_EN_INC: ++c; break;
    default: break;
    }
}
uint32_t dspHandlerCount(int slot) { return slot >= 0 && slot < DSP_H_SLOTS ? gSlots[slot].count.load() : 0; }
uint32_t dspHandlerRuns(int slot) { return slot >= 0 && slot < DSP_H_SLOTS ? gSlots[slot].runs.load() : 0; }
// A null handler leaves the slot skipped even when its count is set.
void dspHandlerSet(int slot, void (*handler)()) {
    if (slot >= 0 && slot < DSP_H_SLOTS)
        gSlots[slot].handler = handler;
}

void dspBreakpointArm() { gBreakpoint = true; }

// Posts add up: each one gives the DSP thread a further pass over the slots.
void dspThreadWake() {
    if (gSemReady)
        sem_post(&gSem);
}
void dspThreadSend() {
    // Enabled before the wake; the other way round the thread could pass over the slot and sleep
    // again. Setting to 1 rather than counting up keeps repeated requests from piling up.
    dspHandlerEnable(DSP_H_SEND, DSP_EN_SET);
    dspThreadWake();
}

int dspThreadStart() {
    for (Slot& s : gSlots) {
        s.count = 0;
        s.runs = 0;
    }
    gSlots[DSP_H_EGRESS].handler = wcFrameEgress;
    gSlots[DSP_H_RING].handler = dspRingRequest;
    gSlots[DSP_H_INGRESS].handler = wcFrameIngress;
    gSlots[DSP_H_SEND].handler = dspSendPending;
    gSlots[DSP_H_MAILBOX].handler = wcMsgReceive;
    dspTransInit();
    dspMsgLayerReset();
    dspSetEventHandler(dspWildcardEvent);
    // Left over from an earlier stop, this would end the new thread at its first wake.
    gStop = false;
    gSigusr2 = false;
    if (sem_init(&gSem, 0, 0) != 0) {
        vxLog(LOG_ERR, "semDspThread sem_init failed, rv=%d \n", -1);
        return -1;
    }
    // Raised only once the semaphore exists. If creating the thread fails below, it stays up and
    // dspThreadsStop destroys the semaphore.
    gSemReady = true;
    struct sigaction sa{};
    // The zeroed flags leave out SA_RESTART, so SIGUSR2 breaks into sem_wait instead of having it
    // resumed.
    sa.sa_handler = onSigusr2;
    sigaction(SIGUSR2, &sa, nullptr);
    const int rc = makeThread(&gDspThread, dspThreadMain);
    if (rc != 0) {
        vxLog(LOG_CRIT, "DSPTHREAD- Failed to create dspthread, errno %d\n\r", rc);
        return -1;
    }
    gDspRunning = true;
    return 0;
}

int dspSignalThreadStart() {
    dspSetInterruptSeen(false);
    gStop = false;
    const int rc = makeThread(&gSignalThread, signalThreadMain);
    if (rc != 0) {
        vxLog(LOG_CRIT, "DSPTHREAD- Failed to create dspthread, errno %d\n\r", rc);
        return -1;
    }
    gSignalRunning = true;
    return 0;
}

// The flag goes up before the post, so the woken thread sees it. The semaphore is destroyed after
// both joins, because the signal thread can still post it. The exchanges let a second call skip
// the joins.
void dspThreadsStop() {
    gStop = true;
    if (gDspRunning.exchange(false)) {
        sem_post(&gSem);
        pthread_join(gDspThread, nullptr);
    }
    if (gSignalRunning.exchange(false))
        pthread_join(gSignalThread, nullptr);  // the caller ends its poll first
    if (gSemReady.exchange(false))
        sem_destroy(&gSem);
    signal(SIGUSR2, SIG_DFL);
}

// One word can carry several bits, taken in the order below. For example 24 is 8 + 16: the restart
// calls are made first, then 1 is returned to end the signal thread.
int dspSignalEvent(const DspPollEvent& ev) {
    const uint32_t bits = ev.event;
    int done = 0;
    if (bits & 1)
        dspThreadWake();
    if (bits & 2) {
        vxLog(LOG_INFO, "dspTimer %x Timeout! qid: %x \n", ev.timer, ev.queue);
        struct {
            long type;
            uint32_t words[4];
        } msg{1, {ev.timer, ev.queue, ev.msgWord, 0}};
        // The size leaves out the leading type, as msgsnd requires: four words, 16 bytes. With
        // IPC_NOWAIT a full queue loses the message rather than stalling the event loop.
        msgsnd(static_cast<int>(ev.queue), &msg, sizeof msg.words, IPC_NOWAIT);
    }
    if (bits & 0x400) {
        vxLog(LOG_INFO, "dspRingDone \n");
        dspMsgEnv().ringStop();
    }
    if (bits & 8) {
        vxLog(LOG_ERR, "DSP MMU Abort happened !");
        dspMsgEnv().mtInit();
        dspMsgEnv().startDsp();
    }
    if (bits & 16) {
        vxLog(LOG_NOTICE, "Dsp Signal Thread Exit !!!");
        done = 1;
    }
    dspSetInterruptSeen(true);
    return done;
}

// ---- signal-mask helpers ---------------------------------------------------------

int dspSigioPending() {
    sigset_t pending;
    sigemptyset(&pending);
    mtLock();
    // A signal shows up here only while it is blocked; otherwise it would already have been
    // delivered.
    const int rc = sigpending(&pending);
    mtUnlock();
    if (rc != 0)
        mtFatalExit("pending (SIGIO) error");
    return sigismember(&pending, SIGIO) == 1 ? 1 : 0;
}

void dspSignalMaskReset() {
    vxLog(LOG_NOTICE, "AUDIT- Reset process mask to 0\n\r");
    sigset_t none;
    sigemptyset(&none);
    // Affects the calling thread's mask only, and signals held pending by it are delivered as soon
    // as it is emptied.
    if (pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0)
        mtFatalExit("AUDIT sigprocmask SETMASK error\n\r");
}

uint32_t dspSignalMaskPrint() {
    sigset_t cur;
    sigemptyset(&cur);
    // With a null set the call changes nothing and just reports the current mask.
    if (pthread_sigmask(SIG_BLOCK, nullptr, &cur) != 0)
        mtFatalExit("DSPTHREAD- sigprocmask BLOCK error\n");
    uint32_t mask = 0;
    for (int sig = 1; sig <= 32; ++sig)
        if (sigismember(&cur, sig) == 1)
            mask |= 1u << (sig - 1);
    vxLog(LOG_INFO, "Current Mask = 0x%x, sigIO = 0x%x\n", mask, sigismember(&cur, SIGIO) == 1 ? 1u : 0u);
    return mask;
}

// ---- version records -------------------------------------------------------------

static void builtIn(DspVersionRecord* r, const char* text) {
    memset(r, 0, sizeof *r);
    r->magic = 0xDEADBEEF;
    snprintf(r->text, sizeof r->text, "%s", text);
}

// The firmware record is built in on each call; only the host record can come from the start of
// the file at programPath.
void getVersions(uint32_t* a, uint32_t* b, uint32_t* c, DspVersionRecord* fw, DspVersionRecord* host,
                 const char* programPath) {
    *a = *b = *c = 0;
    builtIn(fw, "0.0(0.0) dsp fw");
    // Fails for a symbolic link as the last path component and, on Linux, for a program being
    // executed; the built-in host record is then used.
    const int fd = open(programPath, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    // A short read counts as a failure, and builtIn then overwrites whatever part arrived.
    bool ok = fd >= 0 && read(fd, host, sizeof *host) == static_cast<ssize_t>(sizeof *host);
    if (!ok) {
        vxLog(LOG_WARNING, "*** File Open/Read error, %s, %x\n\r", programPath, errno);
        builtIn(host, "0.0(0.0) dsp host");
    }
    if (fd >= 0)
        close(fd);
    fw->text[47] = 0;
    // Text read from the file need not be terminated, and the log call below prints it as a
    // string.
    host->text[47] = 0;
    vxLog(LOG_INFO, "DSP version %s, host version %s\n", fw->text, host->text);
}

// ---- the media server's slots ------------------------------------------------------

namespace {

int slotStartThreads() {
    if (dspThreadStart() != 0)
        return -1;
    return dspSignalThreadStart();
}

int slotBoot(uint32_t debug) {
    dspSetNoDsp(vxDebug(VX_DBG_NO_DSP));
    // The device is opened only if it is not open yet, so a repeated boot reuses the descriptor.
    if (dspDeviceFd() < 0 && dspOpenAndMark() != 0)
        return -1;
    return dspStartup(debug, 0) < 0 ? -1 : 0;
}

int slotVersions(void* records, size_t size) {
    // Too small a buffer is refused before anything is written; otherwise the firmware record
    // comes first and the host record follows directly.
    if (size < 2 * sizeof(DspVersionRecord))
        return -1;
    uint32_t a, b, c;
    DspVersionRecord fw, host;
    getVersions(&a, &b, &c, &fw, &host);
    memcpy(records, &fw, sizeof fw);
    memcpy(static_cast<char*>(records) + sizeof fw, &host, sizeof host);
    return 0;
}

int slotTrace(uint32_t level) { return dspSetTrace(level); }
int slotStatus(uint32_t parameter) { return getDspStatus(parameter); }
int slotClearStartReply() { return 0; }
int slotChanMix(int on, uint32_t channel, uint32_t type, uint32_t mask) {
    // The on flag moves from first argument to last.
    return ChannelMixOnOff(channel, type, mask, on);
}

}  // namespace

void vxDspFill() {
    VxImpl mine{};
    mine.dspStartThreads = slotStartThreads;
    mine.dspMsgLayerReset = dspMsgLayerReset;
    mine.dspBoot = slotBoot;
    mine.dspStatus = slotStatus;
    mine.dspVersions = slotVersions;
    mine.dspTrace = slotTrace;
    mine.dspClearStartReply = slotClearStartReply;
    mine.chanMix = slotChanMix;
    vxImplFill(mine);
}
