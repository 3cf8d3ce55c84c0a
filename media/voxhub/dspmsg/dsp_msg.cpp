// DSP state, command messages and transactions, the receive ring, dumps, the
// DSP's boot and the tone and ring VCDs.
#include <errno.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "dspdev.h"
#include "mosk_audio.h"
#include "vx_dsp.h"
#include "vx_dsppump.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// dspOpenAndMark, dspStartup and dspShutdown move this on; only toneRingDone sets DSP_ST_READY, so
// dspIsReady stays false until the tone and ring VCDs are open.
std::atomic<int> gState{0};
// While set, the DSP device is neither opened nor started, and dspSendPending answers commands
// itself through cannedAnswer.
std::atomic<bool> gNoDsp{false};

int realDspReady() { return mtClientState().dspReady != 0; }
void realClearDspReady() { mtClientState().dspReady = 0; }
const DspMsgEnv kRealEnv = {timedPendSignal, AUD_MT_Init, AUD_MT_StartDsp, AUD_Ring_Stop, realDspReady,
                            realClearDspReady};
DspMsgEnv gEnv = kRealEnv;

// Serialises whole transactions, whichever thread issues them.
std::mutex gDspCmd;

// The transaction record; tMutex guards every member.
struct Trans {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    // The id of the answer that a sender waits for; 0 means that nobody waits.
    uint16_t pendingId = 0;
    uint16_t nextId = 0;
    // True from transSend until the command has been posted or given up; out is meaningful only
    // while this is set.
    bool outPending = false;
    DspMsg out{};
    bool haveResp = false;
    DspMsg resp{};
    // "/tmp/tranAsemep": given when a response is matched, taken when its waiter
    // consumes it, so it holds 1 exactly while an answer waits (-1: none made).
    int sendSem = -1;
};
// Built on first use and never destroyed, so threads still running at process exit keep a valid
// mutex. The condition variable is tied to CLOCK_MONOTONIC because timedPendSignal computes its
// deadline on that clock; with differing clocks the waits would end at the wrong moment.
Trans& T() {
    static Trans* t = [] {
        auto* p = new Trans;
        pthread_mutex_init(&p->mutex, nullptr);
        pthread_condattr_t a;
        pthread_condattr_init(&a);
        pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
        pthread_cond_init(&p->cond, &a);
        pthread_condattr_destroy(&a);
        return p;
    }();
    return *t;
}

// With tMutex held.
void sendSemSet(Trans& t, int value) {
    if (t.sendSem >= 0)
        semctl(t.sendSem, 0, SETVAL, value);
}

// The receive ring: filled on the DSP thread, cleared by a reset from the MT
// side; gRingLock guards the slots and the index.
constexpr int kRingSlots = 32;
std::mutex gRingLock;
DspMsg gRing[kRingSlots];
unsigned gRingNext = 0;

std::atomic<uint32_t> gReceived{0}, gUnmatched{0}, gEvents{0}, gPostFailed{0}, gPostRetried{0};
std::atomic<void (*)(const DspMsg*)> gEventHandler{nullptr};

DspVcdHandles gVcd{};  // written at boot and reset, on the audio-event thread

bool debugging() { return vxDebug(VX_DBG_GENERAL); }

void niceBy(int inc) {
    if (nice(inc) == -1 && errno != 0)
        vxLog(LOG_DEBUG, "nice %d: %s\n", inc, strerror(errno));
}

// The no-DSP debug mode: the layer's own answer to a posted command.
void cannedAnswer(const DspMsg& m) {
    // Every answer copies the command's transaction id, or transResponse would not match it with
    // the waiting sender.
    DspMsg a{};
    switch (m.w0) {
    case 0x8103: dspMsgBuild(&a, 0, m.w1, m.w2, 4, 0, 0, 0, 0); break;
    // The high byte of the first payload word selects the status that DspInitToneRingVds expects:
    // 0x0500 >> 8 is 5 and gives 2, the other opens give 1. Payload words 2 and 3 are 0 and
    // 0x2000, so the ring buffer address becomes 0x2000.
    case 0x8107: dspMsgBuild(&a, 0, m.w1, m.w2, 8, m.payload[0] >> 8 == 5 ? 2 : 1, 0, 0, 0x2000); break;
    default: dspMsgBuild(&a, 0, m.w1, m.w2, 4, 0, 0, 0, 0); break;
    }
    // transResponse locks the transaction mutex, so this must run without it held.
    transResponse(&a);
}

}  // namespace

int dspState() { return gState.load(); }
int dspIsReady() { return gState.load() == DSP_ST_READY; }

// Starts from the real hooks each time, so a null member means the real function and not the one
// from an earlier call.
void dspMsgSetEnv(const DspMsgEnv* env) {
    gEnv = kRealEnv;
    if (!env)
        return;
    if (env->timedWait) gEnv.timedWait = env->timedWait;
    if (env->mtInit) gEnv.mtInit = env->mtInit;
    if (env->startDsp) gEnv.startDsp = env->startDsp;
    if (env->ringStop) gEnv.ringStop = env->ringStop;
    if (env->dspReady) gEnv.dspReady = env->dspReady;
    if (env->clearDspReady) gEnv.clearDspReady = env->clearDspReady;
}
const DspMsgEnv& dspMsgEnv() { return gEnv; }

void dspSetNoDsp(bool on) { gNoDsp = on; }
void dspSetEventHandler(void (*handler)(const DspMsg*)) { gEventHandler = handler; }

int dspOpenAndMark() {
    if (gNoDsp)
        return 0;
    const int fd = dspOpenDevice();
    gState = fd < 0 ? DSP_ST_OPEN_FAILED : DSP_ST_OPEN;
    return fd < 0 ? -1 : 0;
}

void dspShutdown() {
    // Power-off goes through the device, so it has to come before the descriptor is closed. In the
    // lower states only the close happens.
    if (gState.load() > 6) {
        dspPowerOff();
        gState = DSP_ST_OFF;
    }
    dspCloseDevice();
}

static int toneRingDone(int rc) {
    if (rc != 0) {
        vxLog(LOG_ERR, "DSP INIT-Tone/Ring DSP initialization failed\n");
        // Set after the log call, which could change errno itself.
        errno = VX_ERR_TONE_RING_INIT;
        return -1;
    }
    vxLog(LOG_INFO, "DSP INIT-Tone/Ring DSP Init OK\n");
    gState = DSP_ST_READY;
    return rc;
}

// Brings the DSP from an open device to DSP_ST_READY. In the no-DSP mode only the VCD opens run,
// served by the canned answers. If the VCDs fail after a good start, the state stays at
// DSP_ST_STARTED.
int dspStartup(uint32_t debug, uint32_t traceMask) {
    if (gNoDsp)
        return toneRingDone(DspInitToneRingVds());
    int flag = 0;
    if (debug == 1) {
        vxLog(LOG_NOTICE, "dsp JTAG debugger mode, download your image ...............\n");
        flag = 1;
    }
    // The start reads the mailbox itself to find the acknowledge. With the mailbox handler still
    // enabled, the DSP thread could take that message first.
    dspHandlerEnable(DSP_H_MAILBOX, DSP_EN_CLEAR);
    const int rv = _dspdvrStart(flag, traceMask);
    if (rv != 0) {
        vxLog(LOG_ERR, "_dspdvrStart fails, mask=x%lx errno=%x\n", static_cast<unsigned long>(traceMask), errno);
        return -1;
    }
    gState = DSP_ST_STARTED;
    vxLog(LOG_INFO, "_dspdvrStart ok, mask=x%lx rv=%d\n", static_cast<unsigned long>(traceMask), rv);
    // Must come before the VCD opens: each of them waits for an answer that arrives through the
    // mailbox handler.
    dspHandlerEnable(DSP_H_MAILBOX, DSP_EN_SET);
    const int rc = toneRingDone(DspInitToneRingVds());
    if (rc == 0) {
        // The audio paths own the equaliser; its result is theirs to log.
        const int saved = errno;
        vxImpl.initEqualiser();
        errno = saved;
    }
    return rc;
}

// ---- commands ----------------------------------------------------------------

int wcTrans(DspMsg* m, uint16_t cmd, uint16_t object, uint16_t n, bool wait, bool check, DspMsg* resp) {
    if (n > sizeof m->payload) {
        vxLog(LOG_ERR, "wcTrans- payload of %u bytes refused\n", n);
        return -1;
    }
    m->magic = kDspMsgMagic;
    // Even byte counts go up to the next multiple of 4: 6 gives 8 & ~2 = 8 and a length of 24, 4
    // stays 4, and 0 stays 0 with a length of 16.
    m->w3 = static_cast<uint16_t>((n + 2) & ~2u);
    m->length = static_cast<uint16_t>(m->w3 + 16);
    m->reserved = 0;
    m->w0 = cmd;
    m->w2 = object;
    DspMsg local{};
    DspMsg* r = resp ? resp : &local;
    const int rc = transSend(m, r, wait);
    // A refused send and a timeout both reach the caller as -1.
    if (rc == kTransTimedOut || rc < 0) {
        vxLog(LOG_ERR, "send dsp command failed !!! \n");
        return -1;
    }
    // A bad answer is only logged. The function still returns 0, so a caller that cares must pass
    // resp and look at it.
    if (wait && check && (r->w0 != 0 || r->payload[1] != 0))
        vxLog(LOG_WARNING, "wcTrans- Invalid response %u to cmd %d\n", r->payload[1], cmd - 0x8100);
    return 0;
}

int wcTransNone(uint16_t cmd, uint16_t object, bool wait, bool check, DspMsg* resp) {
    DspMsg m{};
    return wcTrans(&m, cmd, object, 0, wait, check, resp);
}

// Sends 4 payload bytes; the second word is the zero from the initialiser.
int wcTrans1(uint16_t cmd, uint16_t object, uint16_t p0, bool wait, bool check, DspMsg* resp) {
    DspMsg m{};
    m.payload[0] = p0;
    return wcTrans(&m, cmd, object, 4, wait, check, resp);
}

int wcTrans2(uint16_t cmd, uint16_t object, uint16_t p0, uint16_t p1, bool wait, bool check, DspMsg* resp) {
    DspMsg m{};
    m.payload[0] = p0;
    m.payload[1] = p1;
    return wcTrans(&m, cmd, object, 4, wait, check, resp);
}

int wcTransData(uint16_t cmd, uint16_t object, const void* data, uint16_t n, bool wait, bool check,
                DspMsg* resp) {
    DspMsg m{};
    // Checked here as well as in wcTrans because the copy into the local message comes first.
    if (n > sizeof m.payload) {
        vxLog(LOG_ERR, "wcTrans- payload of %u bytes refused\n", n);
        return -1;
    }
    memcpy(m.payload, data, n);
    return wcTrans(&m, cmd, object, n, wait, check, resp);
}

// Returns the first payload word of the answer, or -1 if the transaction failed. The parameter
// goes only into the log line and is not sent.
int getDspStatus(uint32_t parameter) {
    DspMsg r{};
    int status = wcTransNone(0x8103, kDspObjectDsp, true, false, &r) == 0 ? r.payload[0] : -1;
    vxLog(LOG_INFO, " GET DSP STATUS (parm %d), status %d\n\r", static_cast<int>(parameter), status);
    return status;
}

// ---- transactions ------------------------------------------------------------

int timedPendSignal(pthread_mutex_t* mutex, pthread_cond_t* cond, unsigned long us) {
    // Called with the mutex held. Only a timeout is reported as such; an early wake also returns
    // 0, so callers have to test their condition again.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec at = now;
    at.tv_sec += static_cast<time_t>(us / 1000000);
    at.tv_nsec += static_cast<long>(us % 1000000) * 1000;
    // Keeps tv_nsec below one second, as pthread_cond_timedwait requires. For 1,500,000 us from a
    // tv_nsec of 700,000,000, the sum of 1,200,000,000 becomes 200,000,000 and the seconds rise by
    // 2 in all.
    if (at.tv_nsec >= 1000000000) {
        at.tv_nsec -= 1000000000;
        ++at.tv_sec;
    }
    const int rc = pthread_cond_timedwait(cond, mutex, &at);
    if (rc == ETIMEDOUT) {
        vxLog(LOG_DEBUG, "timedPendSignal timedout sec: %d usec %d \n", static_cast<int>(at.tv_sec),
              static_cast<int>(at.tv_nsec / 1000));
        return kTransTimedOut;
    }
    vxLog(LOG_DEBUG, "timedPendSignal in time sec: %d usec %d  %d\n", static_cast<int>(at.tv_sec),
          static_cast<int>(at.tv_nsec / 1000), rc);
    return 0;
}

int transSend(DspMsg* m, DspMsg* resp, bool wait) {
    if (!gEnv.dspReady()) {
        vxLog(LOG_ERR, "DSP at powered-off state, no command is going to be sent to dsp !!!\n");
        return -1;
    }
    // One transaction at a time, from whichever thread: the second waits for
    // the first's answer instead of making the first one's waiter time out.
    std::lock_guard<std::mutex> cmd(gDspCmd);
    // The command lock is always taken before this record's mutex. Posting and answering take only
    // the mutex, which the waits below release, so the DSP thread can work while a sender still
    // holds the command lock.
    Trans& t = T();
    pthread_mutex_lock(&t.mutex);
    m->w1 = 0;
    if (wait) {
        // Id 0 marks messages without a transaction, so the 16-bit counter skips it: 0xFFFF is
        // followed by 1.
        if (++t.nextId == 0)
            ++t.nextId;
        m->w1 = t.nextId;
    }
    if (debugging())
        dspMsgDump(false, m);
    if (t.pendingId != 0) {
        // Only a transaction left by a waiter that gave up can be here.
        vxLog(LOG_ERR, "mtTransId:%x  has not been cleared \n", t.pendingId);
        t.pendingId = 0;
    }
    // A command still waiting for room in the mailbox goes out first.
    for (int timeouts = 0; t.outPending && timeouts < kTransWaits;)
        if (gEnv.timedWait(&t.mutex, &t.cond, kTransWaitUs) == kTransTimedOut)
            ++timeouts;
    // After kTransWaits timeouts the old command is given up and overwritten. Wakes that are not
    // timeouts do not count towards the limit.
    if (t.outPending)
        vxLog(LOG_ERR, "dsp command %x was never posted\n", t.out.w0);
    t.out = *m;
    t.outPending = true;
    // This is 0 for a command without waiting, so no later message can match it.
    t.pendingId = m->w1;
    if (t.haveResp)
        vxLog(LOG_WARNING, "transSend conflic: ptrans->pResp %x has not been consumed\n", t.resp.w1);
    t.haveResp = false;
    sendSemSet(t, 0);
    // The priority is raised until the command is through; each return below undoes it with
    // niceBy(10).
    niceBy(-10);
    if (!wait) {
        pthread_mutex_unlock(&t.mutex);
        dspThreadSend();
        niceBy(10);
        return 0;
    }
    vxLog(LOG_DEBUG, "Pending on transSend->id: %d\n", m->w1);
    dspThreadSend();
    // transResponse sets haveResp under the mutex and broadcasts. Testing the flag before the
    // first wait means an answer that is already there is not missed.
    for (int timeouts = 0; !t.haveResp && timeouts < kTransWaits;)
        if (gEnv.timedWait(&t.mutex, &t.cond, kTransWaitUs) == kTransTimedOut)
            ++timeouts;
    if (!t.haveResp) {
        dspMsgDump(false, m);
        vxLog(LOG_ERR, "dsp does not respond - Kill and reStart DSP !!!\n");
        // With the id cleared, a late answer is counted as unmatched and not handed to a later
        // sender. Clearing outPending keeps the abandoned command from being posted after all.
        t.pendingId = 0;
        t.outPending = false;
        gEnv.mtInit();
        gEnv.clearDspReady();
        pthread_mutex_unlock(&t.mutex);
        niceBy(10);
        return kTransTimedOut;
    }
    if (resp)
        *resp = t.resp;
    if (debugging())
        dspMsgDump(true, &t.resp);
    // The answer has been copied to the caller, so the record and the semaphore return to empty
    // before the next transaction.
    t.haveResp = false;
    sendSemSet(t, 0);
    pthread_mutex_unlock(&t.mutex);
    niceBy(10);
    return 0;
}

// May be called again: the semaphore is created once and only its value is reset. Without one,
// transactions still work, because the waiting uses the condition variable.
void dspTransInit() {
    Trans& t = T();
    pthread_mutex_lock(&t.mutex);
    if (t.sendSem < 0) {
        t.sendSem = semCreate(kDspSendSemPath);
        if (t.sendSem < 0)
            vxLog(LOG_WARNING, "semCreate(%s) failed, errno %d\n", kDspSendSemPath, errno);
    }
    sendSemSet(t, 0);
    pthread_mutex_unlock(&t.mutex);
}

int dspSendSemValue() {
    Trans& t = T();
    pthread_mutex_lock(&t.mutex);
    const int v = t.sendSem >= 0 ? semctl(t.sendSem, 0, GETVAL) : -1;
    pthread_mutex_unlock(&t.mutex);
    return v;
}

// Hands an answer to the waiting sender. Returns 0 if it was taken, and -1 for a wrong id or when
// nobody waits.
int transResponse(const DspMsg* m) {
    Trans& t = T();
    pthread_mutex_lock(&t.mutex);
    if (t.pendingId != 0 && m->w1 != t.pendingId) {
        vxLog(LOG_WARNING, "Mismatched TransId: got: %x, wait for: %x, semGive rv:%d  \n", m->w1, t.pendingId, 0);
        pthread_mutex_unlock(&t.mutex);
        return -1;
    }
    if (m->w1 == 0 || t.pendingId == 0) {
        pthread_mutex_unlock(&t.mutex);
        return -1;
    }
    t.resp = *m;
    t.haveResp = true;
    // Clearing the id makes a second answer with the same id fail, so it cannot overwrite the
    // first.
    t.pendingId = 0;
    sendSemSet(t, 1);
    vxLog(LOG_DEBUG, "Got dsp transSend->id: %d\n", m->w1);
    pthread_cond_broadcast(&t.cond);
    pthread_mutex_unlock(&t.mutex);
    return 0;
}

// Copies the pending command out under the lock and returns its length, or 0 if there is none. The
// command stays pending until clearOut, so a failed post loses nothing.
int transNextOutMsg(DspMsg* out) {
    Trans& t = T();
    pthread_mutex_lock(&t.mutex);
    int len = 0;
    if (t.outPending) {
        *out = t.out;
        len = t.out.length;
    }
    pthread_mutex_unlock(&t.mutex);
    if (len == 0)
        vxLog(LOG_DEBUG, "transGetNextOutMsg is NULL\n");
    return len;
}

static void clearOut(const DspMsg& posted) {
    Trans& t = T();
    pthread_mutex_lock(&t.mutex);
    // The mutex was free during the post, so transSend may have put another command here
    // meanwhile. Comparing id and command word keeps that one pending. The broadcast wakes a
    // sender waiting for the slot.
    if (t.outPending && t.out.w1 == posted.w1 && t.out.w0 == posted.w0) {
        t.outPending = false;
        pthread_cond_broadcast(&t.cond);
    }
    pthread_mutex_unlock(&t.mutex);
}

void dspSendPending() {
    DspMsg m{};
    if (transNextOutMsg(&m) == 0) {
        dspHandlerEnable(DSP_H_SEND, DSP_EN_CLEAR);
        return;
    }
    // The slot is cleared before the answer is given, the same order as with a real DSP, where the
    // answer follows the post.
    if (gNoDsp) {
        clearOut(m);
        dspHandlerEnable(DSP_H_SEND, DSP_EN_CLEAR);
        cannedAnswer(m);
        return;
    }
    // On failure the send handler is left enabled, which is what brings this function back to the
    // same command.
    if (_msgPutMsg(&m) != 0) {
        // A full mailbox: the command stays pending and goes out at the next wake.
        ++gPostFailed;
        ++gPostRetried;
        return;
    }
    clearOut(m);
    dspHandlerEnable(DSP_H_SEND, DSP_EN_CLEAR);
}

// Empties the mailbox: 1 from _msgGetMsg means another message waits, 0 means this is the last
// one, and a negative value means there was none. A nonzero w1 marks an answer to a transaction;
// zero marks an event.
void wcMsgReceive() {
    for (;;) {
        DspMsg m{};
        const int rc = _msgGetMsg(&m);
        if (rc < 0)
            return;
        {
            std::lock_guard<std::mutex> lk(gRingLock);
            gRing[gRingNext] = m;
            gRingNext = (gRingNext + 1) % kRingSlots;
        }
        const uint32_t total = ++gReceived;
        if (m.w1 != 0) {
            if (transResponse(&m) != 0) {
                const uint32_t un = ++gUnmatched;
                // Limits the log to the first five of each hundred, that is 1 to 5, 101 to 105 and
                // so on.
                if (un % 100 >= 1 && un % 100 <= 5) {
                    vxLog(LOG_WARNING, "wcMsgReceive - Total %u, Unmatched ***%u, Event %u\n\r", total, un,
                          gEvents.load());
                    dspMsgDump(true, &m);
                }
            }
        } else {
            const uint32_t ev = ++gEvents;
            if (debugging())
                dspMsgDump(true, &m);
            // The pointer is loaded once, so a handler removed at this moment cannot turn null
            // between the test and the call. It runs with neither the ring lock nor the
            // transaction mutex held.
            if (auto h = gEventHandler.load())
                h(&m);
            if (ev % 100 >= 1 && ev % 100 <= 3)
                vxLog(LOG_DEBUG, "wcMsgReceive - total %u = Unmatched %u, Event %u\n\r", total, gUnmatched.load(),
                      ev);
        }
        if (rc == 0)
            return;
    }
}

DspMsgCounters dspMsgCounters() {
    return {gReceived.load(), gUnmatched.load(), gEvents.load(), gPostFailed.load(), gPostRetried.load()};
}

int dspMsgLayerReset() {
    Trans& t = T();
    pthread_mutex_lock(&t.mutex);
    // nextId is left alone, so a late answer from before the reset does not carry the id of the
    // next transaction.
    t.pendingId = 0;
    t.outPending = false;
    t.haveResp = false;
    sendSemSet(t, 0);
    pthread_mutex_unlock(&t.mutex);
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        memset(gRing, 0, sizeof gRing);
        gRingNext = 0;
    }
    gReceived = gUnmatched = gEvents = gPostFailed = gPostRetried = 0;
    // The handles go back to 0 before the chirp and silence values are filled in, and stay so
    // until DspInitToneRingVds opens the VCDs again.
    gVcd = DspVcdHandles{};
    gVcd.chirp1 = 480;
    gVcd.chirp2 = 720;
    memset(gVcd.silence, 0x7F, sizeof gVcd.silence);
    dspPumpReset();
    return 0;
}

void dspMsgDump(bool response, const DspMsg* m) {
    vxLog(LOG_DEBUG, response ? " dsp response -- header/body/data\n" : " dsp command - header/body/data\n");
    uint16_t h[8];
    memcpy(h, m, sizeof h);
    vxLog(LOG_DEBUG, "%4x, %4x, %4x, %4x\n", h[0], h[1], h[2], h[3]);
    vxLog(LOG_DEBUG, "%4x, %4x, %4x, %4x\n", h[4], h[5], h[6], h[7]);
    // Caps the dump at 80 bytes, or 40 words. With eight words to a line, a payload of 20 bytes
    // gives 10 words, printed as one line of eight and one of two.
    unsigned bytes = m->w3 > 80 ? 80u : m->w3;
    unsigned words = (bytes + 1) / 2;
    for (unsigned at = 0; at < words; at += 8) {
        char line[80];
        size_t used = 0;
        for (unsigned i = at; i < words && i < at + 8; ++i)
            used += static_cast<size_t>(snprintf(line + used, sizeof line - used, i + 1 < words && i + 1 < at + 8 ? "%4x, " : "%4x\n",
                                                 m->payload[i]));
        vxLog(LOG_DEBUG, "%s", line);
    }
}

// ---- tone and ring VCDs ------------------------------------------------------

const DspVcdHandles& dspVcdHandles() { return gVcd; }

// Opens the five VCDs in table order and stops at the first failure; handles stored before that
// remain in gVcd. Each entry holds the request words, their byte count and the status the DSP must
// answer with.
int DspInitToneRingVds() {
    struct Open {
        uint16_t p[3];
        uint16_t n, status;
        const char *sendFail, *statusFail;
        uint16_t* handle;
    } const opens[] = {
        {{0x0400}, 4, 1, "DSP INIT-Open Tone VCD Handle: x%x\n", "***DSP INIT-Open Tone VCD Error: %x, p->status= %x, handle %x\n", &gVcd.tone},
        {{0x0401}, 4, 1, "DSP INIT-Open DTMF VCD Handle: x%x\n", "***DSP INIT-Open DTMF VCD fails, handle=x%x", &gVcd.dtmf},
        {{0x0500, 80, 16}, 6, 2, "DSP INIT-Open Ringer VCD Handle: x%x\n", "***DSP INIT-Open PCM VCD fails, Ringer Handle=x%x", &gVcd.ringer},
        {{0x0601}, 4, 1, "DSP INIT-Open AEC Handle 1 failed: %x\n", "***DSP INIT-Open AEC VCD #2 fails", &gVcd.aec1},
        {{0x0602}, 4, 1, "DSP INIT-Open AEC Handle failed: %x\n", "***DSP INIT-Open AEC VCD fails, no buffer", &gVcd.aec2},
    };
    for (const Open& o : opens) {
        DspMsg r{};
        if (wcTransData(0x8107, kDspObjectDsp, o.p, o.n, true, false, &r) != 0) {
            vxLog(LOG_ERR, o.sendFail, o.p[0]);
            return -1;
        }
        // The send was made without wcTrans checking the answer, so the status is compared here.
        if (r.payload[0] != o.status) {
            vxLog(LOG_ERR, o.statusFail, r.payload[1], r.payload[0], o.p[0]);
            return -1;
        }
        *o.handle = o.p[0];
        if (o.p[0] == 0x0500) {
            // The DSP returns the address in two words, high one first: 0x0001 and 0x2000 make
            // 0x00012000. Ring frames can only be written once it is registered.
            gVcd.ringBuffer = static_cast<uint32_t>(r.payload[2]) << 16 | r.payload[3];
            frameBufferSet(DSP_FRAME_RING, 0, gVcd.ringBuffer);
        }
    }
    vxLog(LOG_INFO, "DspInitToneRingVds- Handles: Tone=x%x Ringer=x%x DTMF=x%x AEC=x%x x%x\n", gVcd.tone,
          gVcd.ringer, gVcd.dtmf, gVcd.aec1, gVcd.aec2);
    return 0;
}
