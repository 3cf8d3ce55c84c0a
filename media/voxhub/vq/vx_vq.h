// The voice-quality estimator of the receive channels and the small timer
// service that runs it once a second.
//
// Threads: kfactorFrame runs on the DSP thread, kfactorCompute on the VQ timer
// thread, the opens, closes and reads on the audio-event and MT threads. Each
// channel record has two locks: `symbolLock` for the symbols being packed (DSP
// thread and compute), `stateLock` for the estimator state (compute, open,
// reads). The timer lists have one lock of their own (vq_timer.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

struct DspPumpPeers;

enum : int { VQ_CHANNELS = 6, VQ_SYMBOL_BYTES = 50, VQ_TABLE_SIZE = 81 };

// The estimator's state: copied whole to the checkpoint and back.
struct VqState {
    uint32_t cls;
    uint32_t frames, lost;
    uint32_t totalLost, totalFrames;
    uint32_t runLostSum, runFrameSum;
    uint16_t runs, severeThreshold;
    uint32_t previous;  // 1 received, 2 lost
    uint32_t cap;
    uint32_t windowSum;
    uint16_t windowLength, framesInWindow;
    uint32_t C;
    uint16_t B, A;
    uint16_t windowFull, windowIndex;
    uint16_t ring[8];
    uint32_t lossRuns, severeRuns;
    uint32_t ratio, maxRatio, overallRatio;
    uint32_t ratioSum, ratioCount;
    uint16_t last, minimum, maximum, mean;
    uint32_t scoreCount, scoreSum;
};

// The results as the stream statistics carry them (words 47..55).
struct VqResults {
    uint32_t lossRuns, severeRuns;             // concealed and severely concealed seconds
    uint32_t last, mean, minimum, maximum;     // Q12 MOS
    uint32_t overallRatio, ratio, maxRatio;    // Q16
};

// Every call takes a channel 0..5 and fails with -1 for any other.
int kfactorInit(uint32_t ch);
int kfactorSetup(uint32_t ch, uint32_t mediaType, uint32_t period);
int kfactorFrame(uint32_t ch, uint32_t event);  // 0 decoded, 1 lost, 2 silence
int kfactorCompute(uint32_t ch);
uint16_t kfactorScore(uint32_t d, uint32_t cls);
extern const uint16_t kfactorTables[5][VQ_TABLE_SIZE];

// A channel's open (init, setup, its repeating one-second timer) and close.
int kfactorOpen(uint32_t ch, uint32_t mediaType, uint32_t period);
int kfactorClose(uint32_t ch);
int kfactorResults(uint32_t ch, VqResults* out);
// The state and the waiting symbol count (tests, diagnostics).
int kfactorState(uint32_t ch, VqState* out);
int kfactorPending(uint32_t ch);
// The frame length and decimation a media type and period give.
uint32_t kfactorFrameLength(uint32_t mediaType, uint32_t period);

// ---- the timer service ---------------------------------------------------------------
enum : int { VQ_TIMERS = 6 };
typedef void (*VqCallback)(void* arg);
// Injectable: the clock in 10-ms ticks, and the platform timer that wakes the
// thread (arm after `ms`, stop). Null members keep the defaults (the monotonic
// clock and the platform timer "VqTimer").
struct VqTimerOps {
    uint32_t (*ticks)();
    void (*arm)(uint32_t ms);
    void (*stop)();
};
void vqTimerSetOps(const VqTimerOps* ops);  // nullptr: the defaults
void vqTimerReset();                        // every entry back to the pool (tests)
int vqTimerThreadStart();                   // 0, or -1
void vqTimerThreadStop();                   // joins the thread (tests, process end)
// An entry (0..5), or -1 when the pool is empty or the callback is null.
int vqTimerStart(uint32_t seconds, uint32_t micros, int oneShot, VqCallback callback, void* arg);
// 1 when the entry was active and returned to the pool, else 0. After it returns,
// the entry's callback does not run again.
int vqTimerCancel(int entry);
// Runs every entry that is due and arms the timer for the next (the thread's step).
void vqTimerExpire();
// The expiries of the active list, in its order (tests).
int vqTimerActive(uint32_t* expiries, int max);
// Wakes the thread once (the platform timer's callback).
void vqTimerPost();

// The media server's slots and the pumps' estimate peer.
void vxVqFill();
void vqPumpPeers(DspPumpPeers* peers);
