// The voice-quality estimator: one event a decoded frame packed into 2-bit
// symbols, and once a second a fixed-point run over them (impairment A and
// burst factor B in Q15, window sums, scores in Q12 MOS, loss ratios in Q16).
#include <cstring>
#include <mutex>

#include "vx_vq.h"
#include "vxlog.h"

namespace {

enum : uint32_t { kTalking = 1, kLossRun = 2, kSilence = 3 };
// These values go in VqState::previous. B grows only when the frame before a loss was lost as
// well, so isolated losses leave it alone.
enum : uint32_t { kReceived = 1, kLost = 2 };
// Frame and lost symbols each advance the window by one frame; checkpoint and rollback are
// commands to estimate() and count as no frame.
enum : uint8_t { kSymFrame = 0, kSymLost = 1, kSymCheckpoint = 2, kSymRollback = 3 };

// Frames go through kfactorFrame() into symbols under symbolLock; kfactorCompute() moves them to
// input and runs estimate() under stateLock. With two locks, the thread delivering frames waits
// only for a short copy, not for a whole estimation. Where both are held, stateLock is taken
// first.
struct Channel {
    std::mutex symbolLock;  // mode .. symbols: the DSP thread and compute
    uint32_t mode = kSilence, decimation = 1, countdown = 0, lastEvent = 2;
    uint8_t bits = 0, acc = 0;
    uint16_t symbolCount = 0;
    uint8_t symbols[VQ_SYMBOL_BYTES]{};

    std::mutex stateLock;  // state, checkpoint, input, timer: compute, open, close, reads
    VqState state{}, checkpoint{};
    uint16_t inputCount = 0;
    uint8_t input[VQ_SYMBOL_BYTES]{};
    int timer = -1;
};

Channel gChannels[VQ_CHANNELS];

// The comparison is unsigned, so a negative channel converted to uint32_t is refused too.
Channel* channel(uint32_t ch) { return ch < static_cast<uint32_t>(VQ_CHANNELS) ? &gChannels[ch] : nullptr; }

// Frame bytes of one packet period at 8 kHz (1 ms = 8 samples), periods 0..40 ms.
uint32_t periodSamples(uint32_t period) { return period <= 40 ? period * 8 : 0; }

// Picks the row of kfactorTables. Unlisted media get class 2, and no result exceeds 4, the highest
// class kfactorScore() accepts.
uint32_t classOf(uint32_t media) {
    switch (media) {
        case 6: case 7: case 8: return 3;
        case 11: case 15: return 0;
        case 12: case 16: return 1;
        case 39: case 40: return 4;
        default: return 2;
    }
}

// Caller holds symbolLock.
void push(Channel& c, uint8_t sym) {
    // The oldest symbol ends up in the top two bits: 0, 2, 1, 1 packs to 0x25. One to three
    // leftover symbols stay in acc until later ones complete the byte.
    c.acc = static_cast<uint8_t>((c.acc << 2) | (sym & 3));
    if (++c.bits < 4)
        return;
    // A full buffer drops the new byte but still clears acc and bits, so later bytes stay aligned
    // on four symbols.
    if (c.symbolCount < VQ_SYMBOL_BYTES)
        c.symbols[c.symbolCount++] = c.acc;
    c.bits = 0;
    c.acc = 0;
}

// Closes a window: its impairment enters a ring of eight, and once eight exist their mean becomes
// a score. B restarts at 1 for the next window while A carries over in estimate().
void windowDone(VqState& s) {
    int32_t t = static_cast<int32_t>(s.C * 1311u);
    // The product can pass 2^31 after heavy loss and turn negative as a signed value; it is then
    // held at the largest positive one.
    if (t < 0)
        t = 0x7FFFFFFF;
    const uint32_t v = (static_cast<uint32_t>(t) * 2u) >> 16;
    const uint16_t old = s.windowIndex;
    s.windowIndex = static_cast<uint16_t>(old + 1);
    s.windowSum += v;
    const uint32_t displaced = s.ring[old & 7];
    s.ring[old & 7] = static_cast<uint16_t>(v);
    if (s.windowIndex > 7) {
        s.windowIndex = 0;
        if (!s.windowFull) {
            // Starts at the top of the range so that the first score, computed further down in
            // this same call, replaces it. Until then minimum reads 0.
            s.minimum = 20480;
            s.windowFull = 1;
        }
    }
    s.framesInWindow = 0;
    s.C = 0;
    s.B = 1;
    if (!s.windowFull)
        return;
    // Removes the window that was overwritten, leaving the sum of the latest eight. The first time
    // round the displaced slot is still 0.
    s.windowSum -= displaced;
    // Multiplying by 8192 and shifting by 16 divides by 8, giving the mean of the ring.
    uint64_t m = (static_cast<uint64_t>(s.windowSum) * 8192u) >> 16;
    if (m > s.cap)
        m = s.cap;
    const uint32_t d = s.cap - static_cast<uint32_t>(m);
    uint16_t score = kfactorScore(d, s.cls);
    // A score above the range also becomes 8192, the bottom, rather than being clipped to 20480.
    if (score < 8192 || score > 20480)
        score = 8192;
    if (score < s.minimum)
        s.minimum = score;
    if (score > s.maximum)
        s.maximum = score;
    s.last = score;
    s.scoreSum += score;
    ++s.scoreCount;
    s.mean = static_cast<uint16_t>(s.scoreSum / s.scoreCount);
    // The limit is 40960 below 2^32, so another score of at most 20480 always fits. The history is
    // then folded into 65535 scores at the current mean, which keeps the mean and stops the count
    // growing.
    if (s.scoreSum >= 0xFFFF6000u) {
        s.scoreCount = 65535;
        s.scoreSum = static_cast<uint32_t>(s.mean) * 65535u;
    }
}

// The estimator over c.input; caller holds stateLock.
void estimate(Channel& c) {
    VqState& s = c.state;
    s.frames = s.lost = 0;
    uint16_t A = s.A, B = s.B;
    uint32_t C = s.C;
    for (uint16_t n = 0; n < c.inputCount; ++n) {
        for (int k = 3; k >= 0; --k) {
            const uint8_t sym = (c.input[n] >> (2 * k)) & 3;
            if (sym == kSymCheckpoint) {
                // A, B and C live in locals during the loop, so they must be written back before
                // the state is copied.
                s.A = A, s.B = B, s.C = C;
                c.checkpoint = s;
                continue;
            }
            if (sym == kSymRollback) {
                // Restores everything, counters and windows included. This also works when the
                // checkpoint came from an earlier compute: the restored totals do not yet contain
                // the restored frames, which are added again at the end.
                s = c.checkpoint;
                A = s.A, B = s.B, C = s.C;
                continue;
            }
            ++s.framesInWindow;
            ++s.frames;
            // Decays A by about 5% a frame, before any loss is added. For 0, 1, 1 from a fresh
            // state, A goes 0, 655, then 622 + 655 + 13 = 1290.
            A = static_cast<uint16_t>((A * 62258u) >> 16);
            if (sym == kSymLost) {
                ++s.lost;
                if (s.previous == kLost) {
                    B = static_cast<uint16_t>(B + ((B * 1312u) >> 16) + 656u);
                    B = B < 656 ? 656 : B > 9830 ? 9830 : B;
                }
                s.previous = kLost;
                A = static_cast<uint16_t>(A + 655u + ((B * 655u) >> 15));
            } else {
                s.previous = kReceived;
                if (B > 1) {
                    B = static_cast<uint16_t>(((B * 32113u) >> 15) - 656u);
                    // The subtraction may wrap, and the upper test catches that: B = 657 gives 643
                    // - 656, which is 65523 in 16 bits, so B returns to 1.
                    if (B < 656 || B > 10000)
                        B = 1;
                }
            }
            C += A;
            if (s.framesInWindow >= s.windowLength) {
                s.C = C;
                windowDone(s);
                // windowDone() has reset C and B in the state; stale locals would carry the old
                // window into the new one.
                C = s.C;
                B = s.B;
            }
        }
    }
    c.inputCount = 0;
    // Counts computes that saw a loss, however many separate bursts they held.
    if (s.lost > 0)
        ++s.lossRuns;
    if (s.lost >= s.severeThreshold)
        ++s.severeRuns;
    s.totalFrames += s.frames;
    s.totalLost += s.lost;
    s.A = A, s.B = B, s.C = C;
    if (s.frames > 0) {
        ++s.runs;
        s.runLostSum += s.lost;
        s.runFrameSum += s.frames;
    }
    // Ratios are renewed on every third run that had frames. Three lost in 300 frames gives (3 <<
    // 16) / 300 = 655.
    if (s.runs > 2) {
        s.ratio = s.runFrameSum ? static_cast<uint32_t>((static_cast<uint64_t>(s.runLostSum) << 16) / s.runFrameSum) : 0;
        if (s.ratio > s.maxRatio)
            s.maxRatio = s.ratio;
        s.ratioSum += s.ratio;
        ++s.ratioCount;
        if (s.totalLost <= 65534)
            s.overallRatio = s.totalFrames ? static_cast<uint32_t>((static_cast<uint64_t>(s.totalLost) << 16) / s.totalFrames) : 0;
        else
            s.overallRatio = s.ratioSum / s.ratioCount;
        s.runs = 0;
        s.runLostSum = s.runFrameSum = 0;
    }
}

}  // namespace

// For the first group the result equals the period in milliseconds up to 40, and 0 beyond; the
// other media ignore the period. kfactorSetup() looks for the value 5.
uint32_t kfactorFrameLength(uint32_t media, uint32_t period) {
    switch (media) {
        case 2: case 4: case 6: case 7: case 8: return periodSamples(period) / 8;
        case 39: return 38;
        case 40: return 50;
        default: return 10;
    }
}

int kfactorInit(uint32_t ch) {
    Channel* c = channel(ch);
    if (c == nullptr)
        return -1;
    {
        std::lock_guard<std::mutex> g(c->symbolLock);
        c->mode = kSilence;
        c->decimation = 1;
        c->countdown = 0;
        c->lastEvent = 2;
        c->bits = c->acc = 0;
        c->symbolCount = 0;
        memset(c->symbols, 0, sizeof c->symbols);
    }
    {
        std::lock_guard<std::mutex> g(c->stateLock);
        c->state = VqState{};
        c->state.B = 1;
        c->state.previous = kReceived;
        c->checkpoint = c->state;
        c->inputCount = 0;
    }
    return kfactorSetup(ch, 4, 20);
}

int kfactorSetup(uint32_t ch, uint32_t media, uint32_t period) {
    Channel* c = channel(ch);
    if (c == nullptr)
        return -1;
    {
        std::lock_guard<std::mutex> g(c->symbolLock);
        c->lastEvent = 2;
        c->decimation = kfactorFrameLength(media, period) == 5 ? 2 : 1;
    }
    std::lock_guard<std::mutex> g(c->stateLock);
    c->state.cap = 15975;
    c->state.windowLength = 100;
    c->state.severeThreshold = 5;
    c->state.cls = classOf(media);
    return 0;
}

int kfactorFrame(uint32_t ch, uint32_t event) {
    Channel* c = channel(ch);
    if (c == nullptr)
        return -1;
    std::lock_guard<std::mutex> g(c->symbolLock);
    if (c->decimation == 2) {
        // Two 5-ms frames make one event: silence wins unless the second was decoded.
        if (c->countdown > 0) {
            --c->countdown;
            c->lastEvent = event;
            return 0;
        }
        c->countdown = 1;
        // The pair (2, 1) becomes silence, (2, 0) a decoded frame and (0, 1) a loss. The very
        // first frame has no partner and is merged with the initial silence.
        if (event == 2 || (c->lastEvent == 2 && event != 0))
            event = 2;
    }
    switch (c->mode) {
        case kTalking:
            if (event == 0)
                push(*c, kSymFrame);
            else if (event == 1) {
                c->mode = kLossRun;
                // The checkpoint must precede the first lost symbol, so that a rollback removes
                // the whole run.
                push(*c, kSymCheckpoint);
                push(*c, kSymLost);
            } else if (event == 2)
                c->mode = kSilence;
            break;
        case kLossRun:
            if (event == 1)
                push(*c, kSymLost);
            else if (event == 0) {
                c->mode = kTalking;
                push(*c, kSymFrame);
            } else if (event == 2) {
                // Concealment that ends in silence was no loss: undo the run.
                push(*c, kSymRollback);
                c->mode = kSilence;
            }
            break;
        default:
            // Losses during silence push nothing; only a decoded frame starts talking again.
            if (event == 0) {
                c->mode = kTalking;
                push(*c, kSymFrame);
            }
            break;
    }
    return 0;
}

int kfactorCompute(uint32_t ch) {
    Channel* c = channel(ch);
    if (c == nullptr)
        return -1;
    std::lock_guard<std::mutex> s(c->stateLock);
    {
        std::lock_guard<std::mutex> g(c->symbolLock);
        memcpy(c->input, c->symbols, c->symbolCount);
        c->inputCount = c->symbolCount;
        c->symbolCount = 0;
    }
    if (c->inputCount == 0)
        return 0;
    estimate(*c);
    return 0;
}

uint16_t kfactorScore(uint32_t d, uint32_t cls) {
    // A d below 2048 wraps to a large x and is refused by the range test.
    const uint16_t x = static_cast<uint16_t>(d - 2048);
    if (x > 16384 || cls > 4)
        return 8192;
    const uint32_t i = x / 205u, r = x - 205u * i;
    const uint32_t a = kfactorTables[cls][i], b = kfactorTables[cls][i + 1];
    if (b < a)
        return a >= d ? static_cast<uint16_t>(a) : 8192;
    // Interpolates between table rows 205 apart. For d = 15975 and class 2, x = 13927, i = 67, r =
    // 192: 17707 + 936 * 775 / 1000 = 18432.
    return static_cast<uint16_t>(a + ((1000u * r / 205u) * (b - a) / 1000u));
}

int kfactorOpen(uint32_t ch, uint32_t media, uint32_t period) {
    Channel* c = channel(ch);
    if (c == nullptr) {
        vxLog(LOG_ERR, "MT:ERROR VQGetStreamStats NULL for channel %d\n", static_cast<int>(ch));
        return -1;
    }
    // kfactorInit() does not touch the timer, so the old one must be cancelled first or its id
    // would be lost.
    kfactorClose(ch);
    kfactorInit(ch);
    kfactorSetup(ch, media, period);
    const int t = vqTimerStart(1, 0, 0, [](void* a) { kfactorCompute(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a))); },
                               reinterpret_cast<void*>(static_cast<uintptr_t>(ch)));
    std::lock_guard<std::mutex> g(c->stateLock);
    c->timer = t;
    return t >= 0 ? 0 : -1;
}

int kfactorClose(uint32_t ch) {
    Channel* c = channel(ch);
    if (c == nullptr)
        return -1;
    int t;
    {
        std::lock_guard<std::mutex> g(c->stateLock);
        t = c->timer;
        c->timer = -1;
    }
    // Cancelled after stateLock is released, because the timer's callback takes that lock. The
    // results stay readable until the next init.
    if (t >= 0)
        vqTimerCancel(t);
    return 0;
}

int kfactorResults(uint32_t ch, VqResults* out) {
    Channel* c = channel(ch);
    if (c == nullptr)
        return -1;
    // Compute holds this lock for its whole run, so a reader never sees a half-updated state.
    // Scores read 0 until eight windows are complete.
    std::lock_guard<std::mutex> g(c->stateLock);
    const VqState& s = c->state;
    *out = VqResults{s.lossRuns, s.severeRuns, s.last, s.mean, s.minimum, s.maximum, s.overallRatio, s.ratio, s.maxRatio};
    return 0;
}

int kfactorState(uint32_t ch, VqState* out) {
    Channel* c = channel(ch);
    if (c == nullptr)
        return -1;
    std::lock_guard<std::mutex> g(c->stateLock);
    *out = c->state;
    return 0;
}

int kfactorPending(uint32_t ch) {
    Channel* c = channel(ch);
    if (c == nullptr)
        return -1;
    std::lock_guard<std::mutex> g(c->symbolLock);
    // Counts full bytes of four symbols; those still in acc are not included.
    return c->symbolCount;
}
