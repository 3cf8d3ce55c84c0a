// The DSP layers of the media server above the device (dspdev): the DSP state,
// command messages and their transactions, the DSP thread that runs the DSP's
// handlers, the DSP signal thread that turns the driver's events into work,
// the tone and ring VCDs opened at boot, and the version records.
//
// Threads and locks:
// - Transactions come from any thread. kDspCommandLock (gDspCmd) serialises
//   whole transactions; the transaction mutex guards the pending id, the
//   response, the outgoing message and its condition.
// - The DSP thread is the only runner of the handlers (posting, receiving); the
//   receive ring and the counters of the receive side are its own (counters
//   are atomics, read by dumps).
// - The handler enable counts are atomics, changed from any thread.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "dspchan.h"

// ---- DSP state -------------------------------------------------------------
enum : int { DSP_ST_OPEN_FAILED = 2, DSP_ST_OPEN = 3, DSP_ST_STARTED = 5, DSP_ST_READY = 8, DSP_ST_OFF = 9 };
enum : int { VX_ERR_TONE_RING_INIT = 1014 };
int dspState();
int dspIsReady();  // 1 in state 8

// Hooks of the layer: waits and the platform's restart requests. A null
// member keeps the real one (the monotonic clock, the platform library).
struct DspMsgEnv {
    // Waits on `cond` (mutex held) at most `us`: 0 signalled, 110 timed out.
    int (*timedWait)(pthread_mutex_t* mutex, pthread_cond_t* cond, unsigned long us);
    int (*mtInit)();      // AUD_MT_Init
    int (*startDsp)();    // AUD_MT_StartDsp
    int (*ringStop)();    // AUD_Ring_Stop
    int (*dspReady)();    // the MT client layer's DSP-ready flag
    void (*clearDspReady)();
};
void dspMsgSetEnv(const DspMsgEnv* env);  // before threads start; nullptr: the real ones

// The no-DSP debug flag: the layer answers commands itself.
void dspSetNoDsp(bool on);

int dspOpenAndMark();
int dspStartup(uint32_t debug, uint32_t traceMask);
void dspShutdown();

// ---- commands and transactions ---------------------------------------------
inline constexpr int kTransWaits = 20;
inline constexpr unsigned long kTransWaitUs = 5000000;
inline constexpr int kTransTimedOut = 110;

// Fills the header of `m` (w3 = (n + 2) with bit 1 cleared, length w3 + 16) and
// runs the transaction; the payload is the caller's. 0, or -1.
int wcTrans(DspMsg* m, uint16_t cmd, uint16_t object, uint16_t n, bool wait, bool check, DspMsg* resp);
int wcTransNone(uint16_t cmd, uint16_t object, bool wait, bool check, DspMsg* resp);
int wcTrans1(uint16_t cmd, uint16_t object, uint16_t p0, bool wait, bool check, DspMsg* resp);
int wcTrans2(uint16_t cmd, uint16_t object, uint16_t p0, uint16_t p1, bool wait, bool check, DspMsg* resp);
int wcTransData(uint16_t cmd, uint16_t object, const void* data, uint16_t n, bool wait, bool check,
                DspMsg* resp);
int getDspStatus(uint32_t parameter);

int transSend(DspMsg* m, DspMsg* resp, bool wait);  // 0, -1 or 110
int transResponse(const DspMsg* m);                 // 0 matched, -1 not
int transNextOutMsg(DspMsg* out);                   // the pending message's length, or 0
int timedPendSignal(pthread_mutex_t* mutex, pthread_cond_t* cond, unsigned long us);  // 0 or 110
void dspSendPending();  // DSP thread: posts the waiting command
void wcMsgReceive();    // DSP thread: reads the mailbox dry
int dspMsgLayerReset();
// Makes the transaction layer's "send" semaphore (the DSP thread's start).
inline constexpr const char* kDspSendSemPath = "/tmp/tranAsemep";
void dspTransInit();
int dspSendSemValue();  // 1 while a matched answer waits for its caller, -1 without the semaphore
void dspMsgDump(bool response, const DspMsg* m);

// The mailbox's own answer when full: the command stays pending and goes out at
// the next wake.
struct DspMsgCounters {
    uint32_t received, unmatched, events, postFailed, postRetried;
};
DspMsgCounters dspMsgCounters();

// An unsolicited message (w1 0) of the DSP; the frame pumps' handler takes them.
void dspSetEventHandler(void (*handler)(const DspMsg* m));

// ---- tone and ring VCDs ------------------------------------------------------
struct DspVcdHandles {
    uint16_t tone, dtmf, ringer, aec1, aec2;
    uint32_t ringBuffer;  // the ringer's DSP buffer address
    uint32_t chirp1, chirp2;
    uint8_t silence[80];
};
int DspInitToneRingVds();  // 0 or -1
const DspVcdHandles& dspVcdHandles();

// ---- DSP thread and DSP signal thread ---------------------------------------
enum : int { DSP_H_EGRESS, DSP_H_RING, DSP_H_INGRESS, DSP_H_SEND, DSP_H_MAILBOX, DSP_H_SLOTS };
enum : int { DSP_EN_CLEAR, DSP_EN_SET, DSP_EN_DEC, DSP_EN_INC };
void dspHandlerEnable(int slot, int op);
uint32_t dspHandlerCount(int slot);
uint32_t dspHandlerRuns(int slot);
// A slot's handler (the pumps fill 0..2; 3 and 4 are this layer's).
void dspHandlerSet(int slot, void (*handler)());

int dspThreadStart();        // -1 when the thread cannot be made
int dspSignalThreadStart();  // -1 when the thread cannot be made
void dspThreadWake();
// Diagnostic breakpoint 0: the DSP thread logs it at its next wake and clears it.
void dspBreakpointArm();
void dspThreadSend();
// Stops and joins both threads (tests; the daemon's run for its life).
void dspThreadsStop();

// What the signal thread does with one poll's event word: 1 ends the thread.
int dspSignalEvent(const DspPollEvent& ev);

// ---- signal-mask helpers of the diagnostics ------------------------------------
// A failing system call ends the process (mtFatalExit): the mask is unknown then.
int dspSigioPending();          // 1 when SIGIO waits (tested under the process lock), else 0
void dspSignalMaskReset();      // the calling thread's mask emptied
uint32_t dspSignalMaskPrint();  // logs and returns the blocked signals 1..32 (bit n-1: signal n)

// ---- version records ----------------------------------------------------------
struct DspVersionRecord {
    uint32_t magic;  // 0xDEADBEEF
    char text[48];
    uint32_t time;
};
static_assert(sizeof(DspVersionRecord) == 56);
void getVersions(uint32_t* a, uint32_t* b, uint32_t* c, DspVersionRecord* fw, DspVersionRecord* host,
                 const char* programPath = "/sbin/voxhub");

// Fills the media server's DSP slots (boot, threads, message layer, status, versions).
void vxDspFill();
