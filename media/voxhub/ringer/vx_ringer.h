// The ringer: the built-in chirps and loaded ring files chained into ring
// patterns, handed block by block to the DSP driver and followed frame by
// frame (ringPump) until the pattern ends or a stop arrives.
//
// Threads and locks:
// - Starts, stops and the ring-file requests run on the audio-event thread;
//   ringPump runs on the DSP thread. gRingLock (ringer.cpp) guards the whole
//   ringer state. It is never held across a DSP transaction (the DSP thread
//   answers those), only across driver calls, which never wait on it.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct DspPumpPeers;

inline constexpr uint32_t kRingFrameBytes = 80;  // 10 ms of µ-law
inline constexpr uint32_t kChirp0Bytes = 480, kChirp1Bytes = 720;
inline constexpr uint16_t kRingerHandle = 0x500;
enum : uint16_t { RING_NODE_SOUND = 1, RING_NODE_FILE = 2, RING_NODE_SILENCE = 3 };
inline constexpr uint32_t kRingFormatLinear16 = 176, kRingFormatMulaw = 16;

// One node of a pattern: a block played `repeat` times.
struct RingNode {
    uint16_t kind;
    uint16_t repeat;
    const uint8_t* block;  // the chirp, the file, or the silence frame
    uint32_t size;
};
inline constexpr size_t kRingNodesMax = 6;
struct RingPattern {
    RingNode nodes[kRingNodesMax];
    size_t count;
    bool loop;
};
// The pattern of a mode for ring number 0, 1 or 2 (the file `pcm`), cut for
// "once". false for the modes that play nothing (0, 1, 5, above 11).
bool ringPatternBuild(uint32_t mode, uint32_t ringNumber, bool once, const uint8_t* pcm, uint32_t pcmSize,
                      RingPattern* out);
const uint8_t* ringChirp(uint32_t ringNumber);  // Chirp0 or Chirp1
const uint8_t* ringSilenceFrame();

// What the ringer reaches outside the DSP. A null member keeps the platform
// library's call.
struct RingerEnv {
    int (*playPcm)(uint32_t frameSize, uint32_t bytes, uint32_t result);  // AUD_MT_PlayPcm
    int (*stopRing)();                                                    // AUD_StopRing
    int (*ringDone)(uint32_t ringNumber, uint32_t user);  // the asynchronous ring-done event
};
void ringerSetEnv(const RingerEnv* env);  // nullptr: the defaults

// MT StartRinger: always 0.
int mtStartRinger(uint32_t mode, uint32_t once, uint32_t ringNumber, uint32_t format, uint32_t user,
                  const char* fileName);
int mtStopRinger();   // MT StopRinger: the pattern ends within two frames
int dspStopRinger();  // stops the ringer now (only once it is ending)
// A ring file for ring numbers above 1: the ring number it leaves (2 loaded, 0 Chirp0).
uint32_t dspLoadRingFile(uint32_t ringNumber, const char* fileName);
int dspPlayPcmFile(uint32_t format, uint32_t frameSize, uint32_t total, uint32_t result);
int dspPlayPcmSaved();  // audio event 98: the saved parameters again
int ringLoadAndSet(const char* fileName);  // the driver's answer, or -1
void ringPump();
void dspRingMtifKill();
int dspStartRingVd();
int ringerPause(int pause);  // 1 pause, 0 resume: the driver's answer
int mtSetRingOutput(uint32_t word);

// Files above the driver's bound are refused like a missing file.
uint32_t ringFileMax();

struct RingerStatus {
    uint32_t ringNumber, ringOutput, format, user, once;
    bool connected, ending, paused;
    long lastCounter;  // the DSP's ring-frame count the pump has followed to (-1: none)
    uint32_t node, repeatsLeft, bytesLeft;
    uint32_t frames, samples, repeatSteps, shortReads;
    uint32_t pcmSize;
};
RingerStatus ringerStatus();
void ringerReset();  // everything back to idle (tests, the message layer's reset)

// Fills the ringer's slots and its peer of the frame pumps.
void vxRingerFill();
void ringerPumpPeers(DspPumpPeers* peers);
