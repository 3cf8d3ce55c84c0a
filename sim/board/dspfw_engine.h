// The DSP firmware model: it answers the host's mailbox messages, keeps the
// VCDs (decoders, encoders, tone and DTMF generators, ringer, echo
// cancellers) and the routes between them, and each 10 ms tick decodes the
// egress frames, renders tones and ring blocks, mixes at 16 kHz into the
// speakers' output taps and the encoders, and hands the encoded frames to
// the host. Microphones are input taps a test feeds; speakers are output
// taps a test records.
//
// It knows the DSP around it only through DspFwIo. It has no lock of its
// own: its owner serialises every call (the board: the interrupt mask).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "dspchan.h"

// Answers a refusing reply carries in payload word 1.
enum DspFwError : uint16_t {
    DSPFW_ERR_UNKNOWN_COMMAND = 1,
    DSPFW_ERR_BAD_PAYLOAD = 2,
    DSPFW_ERR_NO_VCD = 3,       // an object or handle that is not open
    DSPFW_ERR_UNSUPPORTED = 4,  // a codec, format or frame duration we have no coder for
};

// Event codes the DSP sends on its own (w1 0).
inline constexpr uint16_t kDspFwEventToneDone = 1026;
// Replies with data: the battery reading.
inline constexpr uint16_t kDspFwBatteryAnswer = 0x0116;
// The ringer's frame-control block: u32 at byte 4 counts its 10 ms frames.
inline constexpr uint32_t kDspFwRingCtrl = 0x12200;
inline constexpr size_t kDspFwRingCtrlSize = 16;
// Gains: 0x8600 words are linear with 256 = 0 dB, ring volumes with 4096.
inline constexpr double kDspFwGainUnity = 256.0, kDspFwRingUnity = 4096.0;
// An AEC set (0x8609, 0x860D) is 30 words.
inline constexpr size_t kDspFwAecWords = 30;

// Microphone and speaker bits of the path words, and the taps they name.
inline constexpr uint16_t kDspFwTapBits[] = {2, 4, 8, 16, 64};
inline constexpr size_t kDspFwTaps = 5;
int dspFw_tapIndex(uint16_t bit);  // -1 for a word that is not one tap bit

struct DspFwIo {
    void* ctx;
    int (*send)(void* ctx, const DspMsg& m);                  // into the host's mailbox
    uint8_t* (*mem)(void* ctx, uint32_t addr, uint32_t len);  // DSP memory, or nullptr
    size_t (*ringRead)(void* ctx, uint8_t* out, size_t max);  // the next ring bytes
    void (*ringRestart)(void* ctx, uint32_t block);
    // 0, or negative when the host has not read the ring (the frame is lost)
    int (*ingress)(void* ctx, uint32_t ch, const DspFrameHeader& h, const uint8_t* data, size_t len);
    void (*idle)(void* ctx);  // the idle message: the DSP reports idle
};

struct DspFwKnobs {
    bool startAck = true;
    bool replies = true;
    uint16_t errorWord = 0;     // non-zero: replies refuse with it
    uint16_t errorCommand = 0;  // 0: every command, else only this one
    uint16_t battery = 56000;   // the raw battery reading 0x811D answers
};

struct DspEngine;
DspEngine* dspEng_create(const DspFwIo& io);
void dspEng_destroy(DspEngine* e);
DspFwKnobs& dspEng_knobs(DspEngine& e);

void dspEng_started(DspEngine& e);  // a fresh start: reset, then the start acknowledge
void dspEng_hostMessage(DspEngine& e, const DspMsg& m);
void dspEng_egressFrame(DspEngine& e, uint32_t ch, const uint8_t* frame, size_t len);  // header + payload
void dspEng_tick(DspEngine& e);

// Input taps: a tone, samples (16 kHz), or nothing.
void dspEng_tapTone(DspEngine& e, int tap, double hz, double amplitude);
void dspEng_tapSamples(DspEngine& e, int tap, std::vector<int16_t> samples, bool loop);
void dspEng_tapOff(DspEngine& e, int tap);
// Output taps: records the next `samples` of a speaker; done once they came.
void dspEng_captureStart(DspEngine& e, int tap, size_t samples);
bool dspEng_captureDone(DspEngine& e, int tap);
std::vector<int16_t> dspEng_captureTake(DspEngine& e, int tap);

// What the model holds, for tests and boardctl.
struct DspFwVcdInfo {
    uint16_t handle;
    uint8_t codec;       // decoders and encoders
    uint16_t frameSize;  // decoders, encoders, ringer
    uint16_t vad;        // encoders
    uint32_t frames;     // frames decoded or encoded, ring frames played
    uint32_t concealed;  // decoders: periods with no frame
    uint32_t foreign;    // decoders: frames of another codec
    bool active;         // tone generators: playing; ringer: playing
    uint16_t seq;        // tone generators
};
struct DspFwRoute {
    uint16_t src, dst;
};
struct DspFwState {
    uint32_t samples;  // the 16 kHz sample counter
    std::vector<DspFwVcdInfo> vcds;
    std::vector<DspFwRoute> routes;
    uint16_t mic, speaker;
    bool gainSet;
    uint16_t gain;
    bool muted;
    int16_t sideTone;
    uint16_t ringVolume, headsetRingVolume, ringOutput, ringFormat;
    uint32_t aecSets[2];                  // sets received
    uint16_t aecLast[2][kDspFwAecWords];  // the last set's words
    uint32_t eqSend, eqReceive;
    int eqOn;  // -1 never set
    uint32_t refused, badMessages, lostIngress;
};
DspFwState dspEng_state(const DspEngine& e);
std::string dspEng_stateText(const DspEngine& e);
