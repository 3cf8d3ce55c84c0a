// The ringer's state, its patterns, the DSP messages and the frame pump.
#include "vx_ringer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "dspchan.h"
#include "dspdev.h"
#include "mosk_audio.h"
#include "voxhub.h"
#include "vx_audio.h"
#include "vx_dsp.h"
#include "vx_dsppump.h"
#include "vx_frame.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// ---- built-in blocks ------------------------------------------------------------------
// Rising sweeps with a raised-cosine edge, so a block repeated back to back clicks little.
struct Chirps {
    // At 8 kHz with one byte per sample, chirp 0 is 480 bytes or 60 ms, chirp 1 is 720 bytes or 90
    // ms, and the silence frame is 80 bytes or 10 ms.
    uint8_t c0[kChirp0Bytes], c1[kChirp1Bytes], silence[kRingFrameBytes];
    Chirps() {
        sweep(c0, kChirp0Bytes, 1200.0, 2400.0);
        sweep(c1, kChirp1Bytes, 700.0, 1400.0);
        // In µ-law 0x7F decodes to zero; a zero byte would be a full-scale sample, not silence.
        memset(silence, 0x7F, sizeof silence);
    }
    // The phase is summed sample by sample, so the rising frequency never makes the wave jump. The
    // edge factor is 0 on the first and last sample and reaches 1 after 40 samples (5 ms); at i =
    // 20 it is 0.5, giving a peak of 6000 instead of 12000.
    static void sweep(uint8_t* out, uint32_t n, double f0, double f1) {
        double phase = 0;
        for (uint32_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / n;
            phase += 2 * M_PI * (f0 + (f1 - f0) * t) / 8000.0;
            const double edge = std::min(1.0, std::min(i, n - 1 - i) / 40.0);
            out[i] = audioMuLaw(static_cast<int16_t>(12000.0 * edge * std::sin(phase)));
        }
    }
};
// Built on first use and kept for the life of the process, so pattern nodes can point into it
// without owning anything.
const Chirps& chirps() {
    static const Chirps c;
    return c;
}

// ---- the pattern table ----------------------------------------------------------------
struct Step {
    bool sound;
    // For a sound, how often its block is played; for a silence, how many 10 ms frames it lasts,
    // because a silence block is one frame long.
    uint16_t count;
};
// A definition with a count of 0 marks a mode that plays nothing; ringPatternBuild tests for it.
struct PatternDef {
    Step steps[kRingNodesMax];
    // The cut drops the closing pause: mode 3 has four steps, and "once" keeps the first three,
    // sound, gap, sound.
    uint8_t count, cut;  // steps kept for "once"
    bool alwaysOnce;
};
constexpr Step S(uint16_t n) { return {true, n}; }
constexpr Step Z(uint16_t n) { return {false, n}; }

// [mode][0 chirps, 1 file]
constexpr PatternDef kPatterns[12][2] = {
    {}, {},
    {{{S(17), Z(300)}, 2, 1, false}, {{S(1), Z(300)}, 2, 1, false}},
    {{{S(7), Z(20), S(7), Z(300)}, 4, 3, false}, {{S(1), Z(20), S(1), Z(300)}, 4, 3, false}},
    {{{S(4), Z(15), S(2), Z(15), S(6), Z(300)}, 6, 5, false}, {{S(4), Z(15), S(2), Z(15), S(6), Z(300)}, 6, 5, false}},
    {},
    {{{S(17), Z(36)}, 2, 1, false}, {{S(1), Z(36)}, 2, 1, false}},
    {{{S(33), Z(400)}, 2, 1, false}, {{S(1), Z(300)}, 2, 1, false}},
    {{{S(13), Z(40), S(13), Z(400)}, 4, 3, false}, {{S(1), Z(20), S(1), Z(300)}, 4, 3, false}},
    {{{S(7), Z(20), S(5), Z(20), S(13), Z(400)}, 6, 5, false},
     {{S(7), Z(20), S(5), Z(20), S(13), Z(400)}, 6, 5, false}},
    {{{S(5), Z(20), S(17), Z(20), S(5), Z(400)}, 6, 5, false},
     {{S(5), Z(20), S(17), Z(20), S(5), Z(400)}, 6, 5, false}},
    {{{S(8)}, 1, 1, true}, {{S(8)}, 1, 1, true}},
};

// ---- the ringer's state (gRingLock) --------------------------------------------------------
std::mutex gRingLock;
// One instance serves both the callers that start and stop rings and the pump on the DSP thread,
// so every access needs gRingLock. The mutex is not recursive: code that holds it must not call a
// function here that takes it again.
struct Ringer {
    uint16_t ringNumber = 0;
    uint16_t ringOutput = 24;
    uint16_t connected = 0;
    uint32_t user = 0;
    RingPattern pattern{};
    size_t node = 0;
    const uint8_t* block = nullptr;
    // Counted differently by node kind. A sound has size times repeat in bytesLeft and 1 in
    // repeatsLeft; a silence has one frame in bytesLeft and its number of frames in repeatsLeft.
    uint32_t bytesLeft = 0, repeatsLeft = 0;
    // Owned here: allocated with mtMalloc in dspLoadRingFile and released through freePcmLocked.
    // File nodes of the pattern borrow it.
    uint8_t* pcm = nullptr;
    uint32_t pcmSize = 0;
    uint32_t shortReads = 0;
    // Set by mtStopRinger or by the pump when a pattern runs out. It stays set until dspStopRinger
    // has torn the ring down or a new pattern starts.
    uint32_t ending = 0;
    uint32_t format = kRingFormatMulaw;
    uint16_t once = 0;
    uint32_t frames = 0, samples = 0, repeatSteps = 0;
    struct {
        // The parameters of the block last handed to the driver, kept so that connectRinger and
        // dspPlayPcmSaved can announce it to the DSP.
        uint32_t format, frameSize, total, result;
    } saved{kRingFormatMulaw, kRingFrameBytes, 0, 0};
    bool paused = false;    // disconnected by a pause: the pump counts no frames
    long lastCounter = -1;  // the DSP's ring-frame counter at the last pump
    bool stopAsked = false;  // the pattern ends because a stop asked it (no ring-done post)
};
Ringer gR;

RingerEnv gEnv{};  // guarded by gRingLock: the DSP thread's pump reads it
// Hands out a copy so the hooks run with the lock released; a hook may then call ringerStatus or
// another locking function without deadlock.
RingerEnv env() {
    std::lock_guard<std::mutex> lk(gRingLock);
    return gEnv;
}
int envPlayPcm(uint32_t f, uint32_t b, uint32_t r) {
    const RingerEnv e = env();
    return e.playPcm ? e.playPcm(f, b, r) : AUD_MT_PlayPcm(f, b, r);
}
int envStopRing() {
    const RingerEnv e = env();
    return e.stopRing ? e.stopRing() : AUD_StopRing();
}
int envRingDone(uint32_t n, uint32_t user) {
    const RingerEnv e = env();
    if (e.ringDone)
        return e.ringDone(n, user);
    // The eight payload bytes are the ring number followed by the user word, both in host byte
    // order.
    VxInternalEvent ev{};
    ev.event = 1;
    ev.length = 8;
    memcpy(ev.text, &n, 4);
    memcpy(ev.text + 4, &user, 4);
    return mtQueuePost(2, &ev, 8 + ev.length);
}

// Reads the shared state, so the caller holds gRingLock. The fallback keeps the step above zero;
// with a step of zero bytesLeft would never run down and the pattern would never move on.
uint32_t stepBytes() { return gR.saved.frameSize != 0 ? gR.saved.frameSize : kRingFrameBytes; }

// The repeated block of a sound node in one piece for the driver (it copies it).
long handSoundLocked(const RingNode& n) {
    std::vector<uint8_t> all;
    const uint32_t total = std::min<uint32_t>(n.size * n.repeat, kDspRingFileMax);
    all.reserve(total);
    // The last copy is trimmed to fit when the driver's limit is not a multiple of the block. The
    // loop relies on a block size above zero, which ringPatternBuild ensures by using a file only
    // when pcmSize is positive.
    while (all.size() < total)
        all.insert(all.end(), n.block, n.block + std::min<size_t>(n.size, total - all.size()));
    return dspSetRingFile(total, all.data(), gR.format);
}

void freePcmLocked() {
    if (gR.pcm)
        mtFree(gR.pcm);
    // Cleared along with the size, so a second call does nothing and ringPatternBuild falls back
    // to the chirp.
    gR.pcm = nullptr;
    gR.pcmSize = 0;
}

int connectRinger(bool on, bool play = true) {
    uint16_t p[8] = {kRingerHandle};
    int rv;
    if (on) {
        uint32_t f, fs, total, result;
        {
            // The values are copied and the lock dropped before any DSP transaction, since a
            // transaction waits for an answer and the pump needs this lock on the DSP thread.
            std::lock_guard<std::mutex> lk(gRingLock);
            f = gR.saved.format, fs = gR.saved.frameSize, total = gR.saved.total, result = gR.saved.result;
            p[7] = gR.ringOutput;
        }
        // A resumed ring plays on where it was: no block address, so the DSP restarts nothing.
        dspPlayPcmFile(f, fs, total, play ? result : total);
        p[1] = 1;
        p[2] = 0x80FF;
        rv = wcTransData(0x8108, kDspObjectDsp, p, 16, true, true, nullptr);
    } else {
        rv = wcTransData(0x8119, kDspObjectDsp, p, 16, true, true, nullptr);
    }
    // Only the connect or disconnect decides the return value; a failed play message has been
    // logged by dspPlayPcmFile and does not stop the routing.
    if (rv != 0) {
        vxLog(LOG_ERR, "Ringer- Connect fails: %4x\n", rv);
        return -1;
    }
    vxLog(LOG_DEBUG, "Ringer- %sConnect (handle=x%4x) %x->%x\n", on ? "" : "Dis", kRingerHandle, kRingerHandle,
          on ? 0x80FF : 0);
    return 0;
}

uint32_t ringOutputFlag() {
    std::lock_guard<std::mutex> lk(gRingLock);
    return gR.ringOutput != 0 ? 1 : 0;
}

// Step 2 of the stop: the VCD off, the driver's ring stopped, disconnected, the output released.
void stopVcd() {
    {
        // Clearing connected first makes the pump ignore the frames still played during the
        // teardown. A counter of -1 means there is no reference point.
        std::lock_guard<std::mutex> lk(gRingLock);
        gR.connected = 0;
        gR.lastCounter = -1;
    }
    dspHandlerEnable(DSP_H_RING, DSP_EN_CLEAR);
    dspStopRing();
    const int rv = connectRinger(false);
    vxLog(LOG_DEBUG, "DSP RING Disconnect, rv=%d\n", rv);
    ringOutputRemove(static_cast<int>(ringOutputFlag()));
}

int dspRingStart(uint32_t mode) {
    if (mode == 1) {
        bool wasConnected;
        {
            // The flag is read into a local so the lock is free again before stopVcd, which takes
            // it itself.
            std::lock_guard<std::mutex> lk(gRingLock);
            wasConnected = gR.connected != 0;
        }
        if (wasConnected)
            stopVcd();
        return 0;
    }
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        // Built in a local first: a mode without a pattern returns here and leaves the current
        // pattern and position as they were.
        RingPattern p{};
        if (!ringPatternBuild(mode, gR.ringNumber, gR.once != 0, gR.pcm, gR.pcmSize, &p))
            return 0;
        gR.pattern = p;
        gR.node = 0;
        const RingNode& n = gR.pattern.nodes[0];
        gR.block = n.block;
        // For mode 2 with chirp 0 this is 480 * 17 = 8160 bytes, which the pump counts down in 102
        // frames of 80 bytes, about 1.02 s.
        gR.bytesLeft = n.size * n.repeat;
        gR.repeatsLeft = 1;  // the first node is handed whole, its repeats included
        gR.saved.frameSize = gR.format == kRingFormatLinear16 ? 320 : kRingFrameBytes;
        gR.saved.total = gR.bytesLeft;
        const long r = handSoundLocked(n);
        // A negative driver result is an error and is stored as 0, because the saved word is
        // unsigned.
        gR.saved.result = r < 0 ? 0 : static_cast<uint32_t>(r);
        gR.ending = 0;
        gR.stopAsked = false;
        // The DSP is not ringing yet: its count now is where this ring starts, so the first pump
        // counts every frame played while the start's messages were still on their way.
        gR.lastCounter = _frameGetRingRequest();
    }
    // Called after the block above has released the lock, because the start takes it again and
    // waits for the DSP.
    return dspStartRingVd();
}

}  // namespace

// ---- patterns -------------------------------------------------------------------------------

const uint8_t* ringChirp(uint32_t n) { return n == 1 ? chirps().c1 : chirps().c0; }
const uint8_t* ringSilenceFrame() { return chirps().silence; }
uint32_t ringFileMax() { return kDspRingFileMax; }

bool ringPatternBuild(uint32_t mode, uint32_t ringNumber, bool once, const uint8_t* pcm, uint32_t pcmSize,
                      RingPattern* out) {
    // Modes 0, 1 and 5 have empty entries and modes from 12 up lie outside the table. Testing the
    // chirp column is enough, as both columns are empty for the same modes. Nothing has been
    // written to the output at this point.
    if (mode >= 12 || kPatterns[mode][0].count == 0)
        return false;
    const bool file = ringNumber >= 2 && pcm && pcmSize > 0;
    const PatternDef& d = kPatterns[mode][file ? 1 : 0];
    *out = RingPattern{};
    // Mode 11 is cut even when "once" is not asked for: its single step of 8 blocks plays and the
    // pattern does not loop.
    const bool cut = once || d.alwaysOnce;
    out->count = cut ? d.cut : d.count;
    out->loop = !cut;
    for (size_t i = 0; i < out->count; ++i) {
        RingNode& n = out->nodes[i];
        n.repeat = d.steps[i].count;
        if (!d.steps[i].sound) {
            // One shared 80-byte frame repeated: a count of 300 gives 300 * 10 ms = 3 s.
            n = {RING_NODE_SILENCE, d.steps[i].count, chirps().silence, kRingFrameBytes};
        } else if (file) {
            // The node borrows the caller's buffer, which has to stay allocated for as long as the
            // pattern is played.
            n = {RING_NODE_FILE, d.steps[i].count, pcm, pcmSize};
        } else {
            n = {RING_NODE_SOUND, d.steps[i].count, ringChirp(ringNumber),
                 ringNumber == 1 ? kChirp1Bytes : kChirp0Bytes};
        }
    }
    return true;
}

// ---- the environment --------------------------------------------------------------------

void ringerSetEnv(const RingerEnv* e) {
    std::lock_guard<std::mutex> lk(gRingLock);
    // Null brings back an empty table, with which each env wrapper uses the real audio layer or
    // queue.
    gEnv = e ? *e : RingerEnv{};
}

// ---- loading --------------------------------------------------------------------------------

uint32_t dspLoadRingFile(uint32_t ringNumber, const char* fileName) {
    // Numbers 0 and 1 are the built-in chirps, so no file is opened. A file loaded earlier may
    // stay in memory; ringPatternBuild does not use it for these numbers.
    if (ringNumber <= 1) {
        std::lock_guard<std::mutex> lk(gRingLock);
        gR.ringNumber = static_cast<uint16_t>(ringNumber);
        return ringNumber;
    }
    const char* name = fileName ? fileName : "";
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Only a regular file from 1 byte up to the driver's limit is loaded. Anything else, a missing
    // file included, ends in the warning below and chirp 0.
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<unsigned long long>(st.st_size) <= kDspRingFileMax) {
        const uint32_t size = static_cast<uint32_t>(st.st_size);
        uint8_t* buf = static_cast<uint8_t*>(mtMalloc(size));
        uint32_t got = 0, shortReads = 0;
        // Reading happens without the lock, so slow storage does not hold up the pump. A failed
        // allocation skips the loop and is dealt with after the close.
        while (buf && got < size) {
            const ssize_t n = read(fd, buf + got, std::min<uint32_t>(kRingFrameBytes, size - got));
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or a read error stops the loop, and the bytes read so far are still used
            // as the ring.
            if (n <= 0)
                break;
            // A final piece below a full frame counts too: a 100-byte file is read as 80 + 20 and
            // adds one short read.
            if (static_cast<uint32_t>(n) < kRingFrameBytes)
                ++shortReads;
            got += static_cast<uint32_t>(n);
        }
        close(fd);
        std::lock_guard<std::mutex> lk(gRingLock);
        freePcmLocked();
        if (!buf || got == 0) {
            if (buf)
                mtFree(buf);
            gR.ringNumber = 0;
            return 0;
        }
        // From here the state owns the buffer.
        gR.pcm = buf;
        gR.pcmSize = got;
        gR.shortReads += shortReads;
        // Every loaded file is recorded as number 2, whatever higher number was asked for;
        // ringLoadAndSet recognises success by this value.
        gR.ringNumber = 2;
        return 2;
    }
    if (fd >= 0)
        close(fd);
    vxLog(LOG_WARNING, " Ringer- Bad File Name %s! Default to Chirp0.\n", name);
    std::lock_guard<std::mutex> lk(gRingLock);
    gR.ringNumber = 0;
    return 0;
}

// ---- the DSP side -----------------------------------------------------------------------------

int dspPlayPcmFile(uint32_t format, uint32_t frameSize, uint32_t total, uint32_t result) {
    vxLog(LOG_DEBUG, "dspPlayPcmFile %x %x %x %x\n", format, frameSize, total, result);
    // Seven 16-bit words, matching the 14 bytes sent. The result is split with its high half
    // first: 0x00012345 goes out as 0x0001, 0x2345.
    uint16_t p[7] = {static_cast<uint16_t>(format), 1, static_cast<uint16_t>(frameSize), 0, 0,
                     static_cast<uint16_t>(result >> 16), static_cast<uint16_t>(result & 0xFFFF)};
    const int rv = wcTransData(0x8505, kRingerHandle, p, 14, true, true, nullptr);
    if (rv != 0)
        vxLog(LOG_ERR, " PlayPcmFile- failed: %4x\n", rv);
    return rv;
}

int dspPlayPcmSaved() {
    uint32_t f, fs, t, r;
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        // Without a connected ring there is nothing to replay, and that counts as success.
        if (!gR.connected)
            return 0;
        f = gR.saved.format, fs = gR.saved.frameSize, t = gR.saved.total, r = gR.saved.result;
    }
    return dspPlayPcmFile(f, fs, t, r);
}

int dspStartRingVd() {
    if (dspVcdHandles().ringer == 0)
        return -1;
    const uint32_t flag = ringOutputFlag();
    ringOutputAdd(static_cast<int>(flag));
    const AudioRingVolumes v = audioRingVolumes();
    // The volumes are sent before the ringer is connected, so the first frames already sound at
    // the set level.
    const int rv = wcTrans2(0x8503, kRingerHandle, v.ring, v.headsetRing, true, true, nullptr);
    if (rv != 0) {
        vxLog(LOG_ERR, "dspStartRingVd - commandW1ParmSend failed %d\n", rv);
        return -1;
    }
    if (connectRinger(true) == 0) {
        {
            std::lock_guard<std::mutex> lk(gRingLock);
            // Set only once the route is confirmed, because the pump starts following the pattern
            // on this flag. Frames played before this moment are not lost: dspRingStart noted the
            // counter beforehand, and the first pump takes the difference.
            gR.connected = 1;
        }
        // The DSP thread follows the ring-frame counter from now on.
        dspHandlerEnable(DSP_H_RING, DSP_EN_SET);
    }
    vxLog(LOG_DEBUG, "DSP RING- Set Regs: ringPath %d volume=%d hdset ring volume =%d\n", static_cast<int>(flag ? 12 : 4),
          v.ring, v.headsetRing);
    return 0;
}

int mtStartRinger(uint32_t mode, uint32_t once, uint32_t ringNumber, uint32_t format, uint32_t user,
                  const char* fileName) {
    bool ending;
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        ending = gR.ending != 0;
    }
    // A ring that has ended but is not yet torn down must be finished before the new file is
    // loaded. dspStopRinger frees the PCM buffer, so running it after the load would throw away
    // the new ring.
    if (ending)
        dspStopRinger();
    const char* name = fileName ? fileName : "";
    vxLog(LOG_INFO, "mtStartRinger- Mode=%d Once=%d Ring#=%d udata=%lx fileName[%d]%s\n", static_cast<int>(mode),
          static_cast<int>(once), static_cast<int>(ringNumber), static_cast<unsigned long>(user),
          static_cast<int>(strlen(name)), name);
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        gR.user = user;
        // A "once" ring is left to play out, while a looping ring can be replaced at any time.
        // Mode 1 passes, so a stop is never refused here.
        if (gR.connected && gR.once == 1 && mode != 1) {
            vxLog(LOG_INFO, "DSP RING- Busy - request ignored\n");
            return 0;
        }
        gR.format = format == kRingFormatLinear16 ? kRingFormatLinear16 : kRingFormatMulaw;
        gR.saved.format = gR.format;
    }
    // Mode 1 stops: it loads nothing.
    if (mode != 1)
        dspLoadRingFile(ringNumber, name);
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        // Checked again because the lock was released while the file was loading. The test looks
        // at the old once value, that of the ring still connected, so the new value is stored
        // after it.
        if (gR.connected && gR.once == 1 && mode != 1) {
            vxLog(LOG_INFO, "DSP RING- Busy - request ignored\n");
            return 0;
        }
        gR.once = static_cast<uint16_t>(once ? 1 : 0);
    }
    dspRingStart(mode);
    return 0;
}

int mtStopRinger() {
    std::lock_guard<std::mutex> lk(gRingLock);
    // A second stop, or one without a connected ring, changes nothing, so the countdown below is
    // not restarted.
    if (gR.ending || !gR.connected)
        return 0;
    gR.stopAsked = true;
    gR.ending = 1;
    // Sends nothing to the DSP; the pump ends the pattern. In µ-law two frames are 160 bytes: the
    // next frame leaves 80, the one after leaves 0, and with ending set the pattern is done
    // instead of going to its next node.
    gR.bytesLeft = 2 * stepBytes();
    gR.repeatsLeft = 0;
    return 0;
}

int dspStopRinger() {
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        // Does nothing to a ring that is still playing normally; mtStopRinger or the end of the
        // pattern has to set ending first.
        if (!gR.ending)
            return 0;
    }
    vxLog(LOG_INFO, " dspDeselectRinger- PCM file ends, ringOn = %d\n", static_cast<int>(mtClientState().ringOn));
    mtClientState().ringOn = 0;
    TimedStopDsp();
    stopVcd();
    std::lock_guard<std::mutex> lk(gRingLock);
    // Freed after stopVcd has cleared connected, so the pump no longer walks a pattern that points
    // into this buffer.
    freePcmLocked();
    gR.ending = 0;
    vxLog(LOG_INFO, "dspStopRinger\n");
    return 0;
}

void dspRingMtifKill() {
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        gR.connected = 0;
        gR.lastCounter = -1;
    }
    dspHandlerEnable(DSP_H_RING, DSP_EN_CLEAR);
    connectRinger(false);
    vxLog(LOG_DEBUG, "DSP RING- dspStopRingVdAsync Disonnect\n");
    ringOutputRemove(static_cast<int>(ringOutputFlag()));
    uint32_t n, user, frames, samples, steps;
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        // Copied out under the lock because envRingDone takes the lock itself. The frame, sample
        // and repeat counts are totals since the last ringerReset, not those of this ring alone.
        n = gR.ringNumber, user = gR.user, frames = gR.frames, samples = gR.samples, steps = gR.repeatSteps;
        freePcmLocked();
    }
    envRingDone(n, user);
    vxLog(LOG_INFO, "dspRingMtifKill: RING STAT- frames %d, 8K samples %ld, repeat steps %d\n", static_cast<int>(frames),
          static_cast<long>(samples), static_cast<int>(steps));
}

int ringLoadAndSet(const char* fileName) {
    // Any result other than 2 means the load fell back to chirp 0, which is not handed to the
    // driver here.
    if (dspLoadRingFile(2, fileName) != 2)
        return -1;
    std::lock_guard<std::mutex> lk(gRingLock);
    const long r = dspSetRingFile(gR.pcmSize, gR.pcm, gR.format);
    if (r >= 0)
        gR.bytesLeft += gR.pcmSize;
    return static_cast<int>(r);
}

// The driver holds its blocks and the ringer leaves the output, so the sound stops at once and
// the pattern's position stays; the resume plays on from there.
int ringerPause(int pause) {
    bool act;
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        // True only for a real change on a connected ring, so a repeated pause or resume does not
        // disconnect or connect twice.
        act = gR.connected && gR.paused != (pause != 0);
        if (act)
            gR.paused = pause != 0;
        // A resume plays on from the count the pause left.
        gR.lastCounter = _frameGetRingRequest();
    }
    if (pause) {
        const int rv = dspPauseRing();
        // Only the route goes; connected stays set and the pump stands still on the paused flag,
        // which keeps node, bytesLeft and repeatsLeft for the resume.
        if (act)
            connectRinger(false);
        return rv;
    }
    const int rv = dspResumeRing();
    if (act)
        connectRinger(true, false);
    return rv;
}

int mtSetRingOutput(uint32_t word) {
    std::lock_guard<std::mutex> lk(gRingLock);
    // Takes effect with the next connect, when connectRinger puts it in the message.
    gR.ringOutput = static_cast<uint16_t>(word);
    return 0;
}

// ---- the frame pump (DSP thread) ------------------------------------------------------------

namespace {
// One frame; true when the pattern is done now.
bool advanceLocked(bool* handed, uint32_t* handedBytes, long* handedResult) {
    const RingNode* n = &gR.pattern.nodes[gR.node];
    if (n->kind < RING_NODE_SOUND || n->kind > RING_NODE_SILENCE) {
        vxLog(LOG_ERR, "ringPump- bad node kind %d\n", n->kind);
        return false;
    }
    // A silence always advances by 80 bytes, the size of its block, even when the sound nodes are
    // linear and step by 320.
    const uint32_t step = n->kind == RING_NODE_SILENCE ? kRingFrameBytes : stepBytes();
    ++gR.frames;
    gR.samples += kRingFrameBytes;
    gR.block += step;
    // Stops at zero so that a block which is not a multiple of the step cannot wrap round: 100
    // bytes go to 20 and then to 0.
    gR.bytesLeft = gR.bytesLeft > step ? gR.bytesLeft - step : 0;
    if (gR.bytesLeft != 0)
        return false;
    if (gR.repeatsLeft > 0)
        --gR.repeatsLeft;
    // In practice this repeats silences, as a sound starts with repeatsLeft at 1. A pause of 300
    // reloads its frame 299 times and moves on after frame 300. An ending ring skips the remaining
    // repeats.
    if (gR.repeatsLeft > 0 && !gR.ending) {
        ++gR.repeatSteps;
        gR.block = n->block;
        gR.bytesLeft = n->size;
        return false;
    }
    size_t next = gR.node + 1;
    if (next >= gR.pattern.count && gR.pattern.loop)
        next = 0;
    // Reached when a "once" pattern has played its last node, or at whatever node a requested stop
    // ran down. Clearing connected silences the pump, while ending stays set for dspStopRinger.
    if (next >= gR.pattern.count || gR.ending) {
        gR.ending = 1;
        gR.connected = 0;
        return true;
    }
    gR.node = next;
    n = &gR.pattern.nodes[next];
    gR.block = n->block;
    if (n->kind == RING_NODE_SILENCE) {
        gR.bytesLeft = n->size;
        gR.repeatsLeft = n->repeat;
    } else {
        // A sound node goes to the driver whole: its repeats are counted as one block.
        gR.bytesLeft = n->size * n->repeat;
        gR.repeatsLeft = 1;
        const long r = handSoundLocked(*n);
        *handed = true;
        *handedBytes = gR.bytesLeft;
        *handedResult = r < 0 ? 0 : r;
        // Kept up to date so that a later connect or replay announces this block and not the first
        // one of the pattern.
        gR.saved.total = gR.bytesLeft;
        gR.saved.result = static_cast<uint32_t>(*handedResult);
    }
    return false;
}
}  // namespace

void ringPump() {
    bool done = false, handed = false, post = false;
    uint32_t handedBytes = 0, frameSize = 0;
    long handedResult = 0;
    {
        std::lock_guard<std::mutex> lk(gRingLock);
        // A paused or disconnected ring leaves lastCounter alone; ringerPause sets it afresh
        // before the pump counts again.
        if (!gR.connected || gR.paused || gR.pattern.count == 0)
            return;
        const long counter = _frameGetRingRequest();
        if (counter < 0)
            return;
        // Frames the DSP played since the last pump (one when the pump keeps up).
        long frames = gR.lastCounter < 0 ? 1 : counter - gR.lastCounter;
        // Stored even when the difference is zero or negative, so a counter that has started over
        // gives a new reference and no frames are counted for the jump.
        gR.lastCounter = counter;
        if (frames <= 0)
            return;
        // A late pump catches up: with the counter gone from 100 to 103 it advances three frames,
        // stopping early if the pattern ends. If several sounds were handed over on the way, the
        // last one is reported.
        while (frames-- > 0 && !done)
            done = advanceLocked(&handed, &handedBytes, &handedResult);
        frameSize = stepBytes();
        post = done && !gR.stopAsked;
    }
    // Posted after the lock is released, because the env wrappers take it themselves.
    if (handed)
        envPlayPcm(frameSize, handedBytes, static_cast<uint32_t>(handedResult));
    // Only a pattern that ended by itself: a requested stop is already on its way.
    if (post) {
        envStopRing();
        vxLog(LOG_INFO, "Ring play done, send AUD_StopRinger %d\n", 1);
    }
}

// ---- queries and reset ---------------------------------------------------------------------

RingerStatus ringerStatus() {
    // All fields are copied under one lock, so they describe the same moment between two pumps.
    std::lock_guard<std::mutex> lk(gRingLock);
    RingerStatus s{};
    s.ringNumber = gR.ringNumber;
    s.ringOutput = gR.ringOutput;
    s.format = gR.format;
    s.user = gR.user;
    s.once = gR.once;
    s.connected = gR.connected != 0;
    s.ending = gR.ending != 0;
    s.paused = gR.paused;
    s.lastCounter = gR.lastCounter;
    s.node = static_cast<uint32_t>(gR.node);
    s.repeatsLeft = gR.repeatsLeft;
    s.bytesLeft = gR.bytesLeft;
    s.frames = gR.frames;
    s.samples = gR.samples;
    s.repeatSteps = gR.repeatSteps;
    s.shortReads = gR.shortReads;
    s.pcmSize = gR.pcmSize;
    return s;
}

void ringerReset() {
    std::lock_guard<std::mutex> lk(gRingLock);
    // The buffer has to go first, since the assignment below overwrites the only owning pointer.
    // The DSP is sent nothing and the hooks in gEnv stay, so a playing ring should be stopped
    // beforehand.
    freePcmLocked();
    gR = Ringer{};
}
