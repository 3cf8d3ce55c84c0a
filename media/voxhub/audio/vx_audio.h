// The handset's acoustic set-up as the DSP sees it: audio paths, echo-canceller
// and equaliser sets, volumes, mute, side tone, the battery reading; the tone
// and DTMF generators with their tables and the tone file; the RFC 2833
// telephone-event machines of the send channels; WAV ring files.
//
// Threads and locks:
// - Paths, volumes, tones and DTMF run on the thread of the MT command (the
//   audio-event thread, or main for the diagnostics). Their tables and state
//   are that thread's; gAudioLock (audio_paths.cpp) guards them where another
//   thread reads: ToneDone (main thread, internal events) and the ringer's
//   reads of the ring volumes.
// - The RFC 2833 machines are shared by the audio-event thread (starts and
//   stops) and the DSP thread (the steps): every field is read and written
//   under the process lock (mtLock). Done-notifications are posted after it is
//   released.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_dsppump.h"

inline constexpr uint16_t kDspObjectAec = 0x0602;
enum : int { AUDIO_ERR_RANGE = 1021, AUDIO_ERR_QUEUE_FULL = 1015 };

// ---- paths and volumes ----------------------------------------------------------
inline constexpr int kAudioTypes = 9;   // 0..8 (8: only unmutes)
inline constexpr int kAudioPaths = 8;
inline constexpr int kVolumeSteps = 16;
inline constexpr int kAecWords = 30;

// The twelve echo-canceller parameter sets, by name, 30 words each.
struct AecTable {
    const char* name;
    uint16_t* words;
};
const AecTable* aecTables();  // twelve entries
uint16_t* aecTable(const char* name);

// Equaliser coefficient tables (replaceable by the diagnostics).
enum AudioEqTable { EQ_SEND, EQ_SEND_EXT, EQ_RCV_DEFAULT, EQ_RCV_HANDSET, EQ_RCV_SPEAKER, EQ_TABLES };
int16_t* eqTable(AudioEqTable t);
size_t eqTableWords(AudioEqTable t);

struct AudioPath {
    uint16_t mic, speaker;
    uint16_t devA, devB;
    const char* aec1;
    const char* aec2;
    AudioEqTable eqSend, eqRcv;
};
const AudioPath& audioPathEntry(int path);
int audioPathOfType(int type);  // -1 none (the ringer), 8 for type 8

int mtSetAudioPath(int type, int step);
int mtSetVolume(int type, int step, int headsetStep);
int mtSetVolumeDefault(int type);
int mtGetVolumeDefault(int type);
int mtGetVolumeSteps(int type);
int mtMute(int on);
int dspcallMute(int on);
int mtSetSideTone(int value);
int readBatteryLevel();
int dspcallEQ(int on);
int dspcallInitEQ();
int setAecParameters(int path);
int setEqCoefficients(int path);
void buildHandsetVolumeTable();
void audioVolumeReset();
int speakerButtonSet(int enabled, int type);
void eqTableDownload(uint32_t command, const int16_t* data);
void eqTablePrint(uint32_t command);
int currentAudioPath();
bool audioTypeIsHandset();
int audioCurrentType();
int audioVolumeStep(int type);
int16_t audioGain(int type, int step);  // the gain table word; 0 outside
int audioRequestedMute();
int audioEqState();

struct AudioRingVolumes {
    uint16_t ring, headsetRing;
};
AudioRingVolumes audioRingVolumes();

// The device layer: hooks that only log.
int audioDeviceInit();
int audioDeviceAddRemove(uint16_t a, uint16_t b);
int audioDeviceAddSpeaker(uint16_t word);
int audioDeviceRemoveSpeaker(uint16_t word);
void ringOutputAdd(int flag);
void ringOutputRemove(int flag);

// The manufacturing elements (32 and 64): 1 found. Null: the platform library.
using MfgElemReader = int (*)(uint32_t element, uint32_t* value);
void audioSetMfgReader(MfgElemReader reader);

// ---- tones and DTMF ----------------------------------------------------------------
inline constexpr int kToneEntries = 32;
inline constexpr int kDtmfEntries = 13;
inline constexpr int kCustomTone = 30;
inline constexpr uint16_t kToneGenerator = 0x400, kDtmfGenerator = 0x401;
inline constexpr uint16_t kToneEndless = 0xFFFF;
inline constexpr size_t kTonePayloadWords = 23;

struct ToneEntry {
    uint16_t pattern, reserved0;
    uint16_t cadence[8];  // on0, off0 .. on3, off3
    uint16_t repeat, reserved1;
};
struct ToneCoef {
    int16_t gain;
    uint16_t freq;
};
const ToneEntry& toneEntry(int index);
const ToneCoef* toneCoefs(int index);  // four pairs
uint16_t toneFreqWord(double hz);      // round(cos(2 pi f / 8000) x 32768)
void toneTableReset();                 // the built-in defaults, no update yet

int loadToneFile(const char* path = nullptr);  // number of records handed on
// The file loadToneFile reads without a path (tests; nullptr: "/etc/Tarn-tones.bin").
void audioSetToneFilePath(const char* path);
// entry: 18 u16 (8 cadence, 8 coefficient words gain/freq of pairs 1..4, repeat, pattern)
int mtUpdateToneTable(uint32_t type, const uint16_t entry[18]);
int mtStartTone(uint32_t index, uint32_t mode);
int mtStartCustomTone(const uint16_t entry[18], uint32_t mode);
int mtDtmfOn(uint32_t digit, uint32_t mode);
int mtDtmfBurst(uint32_t digit, uint32_t mode, uint32_t duration);
int mtDtmfOff();
int toneConnect(uint16_t generator, bool disconnect, uint32_t mode);
void ToneDone();
void QueueMuteOff();
int toneCurrentIndex();
uint16_t toneOnWord();
bool toneMuteOffPending();
void toneStateReset();  // generator state and counters (the audio-event thread's start)

int mtDtmfAdd(uint8_t command, uint8_t digit, uint16_t direction, uint32_t duration);
int mtDtmfRemove();
int toneExecute(uint8_t command, uint8_t digit, uint16_t direction, uint32_t duration);
void dtmfQueueReset();
int dtmfQueueCount();

// WAV ring files: 0 play `path` (maybe rewritten to ".raw"), -1 cannot open
// or not WAVE, -2 unsupported format, -3 cannot write, -4 no data chunk.
int wavToRaw(char* path, size_t size);
uint8_t audioMuLaw(int16_t sample);  // G.711 µ-law

// ---- RFC 2833 ---------------------------------------------------------------------------
inline constexpr uint32_t kDspFrameMs = 10;  // the encoder's frame, one machine step
enum : uint32_t { RFC_IDLE = 0, RFC_START = 1, RFC_CONTINUE = 2, RFC_ENDING = 3, RFC_STOP = 4 };
inline constexpr uint32_t kRfcChannels = 6;

struct Rfc2833State {
    uint32_t channel;
    uint32_t payloadType;
    uint32_t state;
    uint32_t eventTimestamp;
    uint8_t event;
    int32_t targetDuration;
    uint32_t startTime, stopTime;
    uint16_t tick;
    uint16_t delayedStop;
    uint32_t timeInState;
    uint16_t elapsed;
    uint16_t finalElapsed;
    uint16_t durationShift;
    uint16_t updateInterval;
};

struct RfcPacket {
    uint8_t payload[4];
    uint32_t timestamp;
    bool marker;
};

// Hooks: the process clock in ms and the done-notification's post. Null: gettimeofday, "/tmp/mqMT".
struct RfcEnv {
    uint32_t (*nowMs)();
    int (*postInternal)(const void* body, size_t size);
};
void rfc2833SetEnv(const RfcEnv* env);

int rfc2833Event(uint32_t kind, uint32_t digit, int32_t duration);
// periodMs: the send packet period; tickMs: the encoder frame; wide: 16 kHz timestamps.
int rfc2833SetPayloadType(uint32_t channel, uint32_t payloadType, uint32_t periodMs, uint32_t tickMs, bool wide);
int rfc2833Reset(uint32_t channel);
int rfc2833SetReceivePayloadType(uint32_t channel, uint32_t payloadType);
uint32_t rfc2833ReceivePayloadType(uint32_t channel);
int rfc2833StateMachine(Rfc2833State& s, uint32_t timestamp, RfcPacket* out);
// The DSP clock's step of a channel (the pumps' peer).
int rfc2833Step(uint32_t channel, uint32_t rtpTime, DspRfcPacket* out);
int rfc2833SetEventVolume(uint32_t volume);
Rfc2833State rfc2833Snapshot(uint32_t channel);
int rfc2833ActiveCount();
void rfc2833ClearActive();
void rfc2833ResetAll();

// ---- the media server's slots -----------------------------------------------------------
void vxAudioFill();
void audioPumpPeers(DspPumpPeers* peers);  // fills rfc2833Step
