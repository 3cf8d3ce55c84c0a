// The media server's audio events: the two queue threads, the dispatcher of
// every code, the replies, the LED state table, the volume tables, ring-file
// play and the statistics report.
//
// The dispatcher runs on the audio-event thread, which owns its state; the
// tone thread shares only the custom-tone pacing state, under its own mutex.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "voxhub.h"

struct GlobalModeSettings;
struct StatusInfo;
struct TpsLedCmd;

// What the dispatcher reaches: the MT client layer and the platform. Tests record the calls.
struct AudEnv {
    // The MT client layer (mtClientCall).
    int (*mt)(uint32_t cmd, const uint32_t* args, uint32_t count, const void* data, uint32_t len, void* reply,
              uint32_t replySize);
    uint32_t (*callState)();
    int (*audioPath)();
    int (*value)(int index);  // AUD_getValue
    int (*gpioStat)(int index);
    int (*globalMode)(GlobalModeSettings* out);  // 1 read
    int (*guiPost)(uint32_t kind, const char* text);
    int (*ledCommand)(const TpsLedCmd* command);
    int (*setLedStatus)(uint32_t index, uint32_t state, uint32_t colour);
    int (*statusRecord)(StatusInfo* out);  // 1 read
    int (*dspReady)();
    int (*ringOn)();  // the client layer's ring-on flag
    int (*clearRingOn)();
    int (*callOn)();
    int (*fetch)(const char* remoteName, const char* localPath);  // 0 fetched
    int (*mfgElem)(uint32_t element, void* value);                // 1 found
    void (*execFabstamp)(int offset);                             // returns only on failure
    int (*audioVar)(uint32_t index, uint32_t size, void* place);  // 0 read
    int (*audioVarSet)(uint32_t index, uint32_t size, const void* value);  // 0 written
    int (*savedRingName)(char* name, size_t size);                // 0 read
    void (*sleepMs)(uint32_t ms);
    uint64_t (*nowMs)();
    int (*restartTimer)(const char* name, uint32_t ms);
    int (*sendReply)(int queue, long type, const void* body, size_t size);
    int (*mtqSend)(long type, const void* body, size_t size);  // to "/tmp/mqMT"
    int (*console)(const char* text);
    int (*localAddress)(uint32_t* addressNet);  // 0 found
};
extern const AudEnv kAudEnvReal;
// nullptr restores kAudEnvReal. Set before the threads start.
void audSetEnv(const AudEnv* env);
const AudEnv& audEnv();

// The ring files' folder (tests point it elsewhere; ends with "/").
void audSetAudioDir(const char* dir);
const char* audAudioDir();
// "/var/tmp/chkbat.dat" (tests point it elsewhere).
void audSetBatteryFile(const char* path);

// Runs one event: `area` holds `len` bytes of the argument area (at most AUD_EVENT_ARG_BYTES).
// An event shorter than its code reads, or a text without its end, is logged and dropped.
void AudioEventDispatch(uint32_t clientId, uint32_t code, const uint8_t* area, size_t len);

// Both queue threads; `arg` points to the id of the thread's queue, or to -1 (or is null)
// for a thread that opens its queue itself.
void* AudioEventThread(void* arg);
void* AudioTestEventThread(void* arg);
// Opens (creating) a queue of the media server: the file, its key and the queue, owned by root
// with mode 0600. The id, or -1 (logged).
int audOpenQueue(const char* path);
// One receive from the main queue and its dispatch: 0, or -1 when the receive failed.
int audReceiveOne(int queue);
// The sender's name in the log: entries 1..6 of audioClientList by id byte, else entry 7.
const char* audClientName(uint32_t clientId);

// Dispatcher state (the audio-event thread's); tests read and reset it.
struct AudState {
    int32_t path;
    uint32_t keyToneMode;
    uint32_t toneOn;
    uint32_t ringPlaying;
    uint64_t lastToneMs;
    char ringPath[256];
    int32_t egOpens, inOpens, mcOpens;
    int32_t lastChannel;
    uint32_t saved[7][57];  // the saved StreamStats record of each channel
};
AudState& audState();
void audReset();  // start-of-thread values

// Pacing of custom tones (1 play, 2 paused, 3 drain), shared with the tone thread.
int audPacing();
void audPacingSet(int state, bool signal);
// Wakes the tone thread's wait for a tone's end (the state stays).
void audPacingWake();

// Audio event 84: the debug request (w2 sub-command, w3 address or operation, w4 length or value).
void audDebugRequest(const uint8_t* area, size_t len);

// LEDs.
void setLedSlot(uint32_t owner, uint32_t state, uint32_t colour, uint32_t reset);
void LED_Display_Curr_Setting();
int ledRefreshFromStatus();
void audLedReset();  // tests: the table uninitialised

// Volume tables (index clamped; negative takes entry 0).
enum AudVolumeTable { AUD_VOL_VOICE, AUD_VOL_RING, AUD_VOL_HSRING, AUD_VOL_DOCK_RING, AUD_VOL_DOCK_SPEAKER };
uint32_t audVolume(AudVolumeTable table, int index);

// Posts {kind (low byte), value, value} to "/var/tmp/audevrspque"; 0, or -1 (logged).
int sendAudioEventRspQueue(uint32_t kind, uint32_t value1, uint32_t value2);

// The code-92 report of a channel (w3; -1 the last opened); all zero outside 0..6.
void streamReport(int32_t channel, VxStreamReport* report);
const char* codec_name(int payloadType, int subType);

// A ring name from an event: a plain name (no "/", no leading ".", at most 63 bytes) under the
// ring folder, or for code 89 a path inside it. 0 and the path, or -1 (logged).
int audRingPath(const char* text, bool absoluteAllowed, char* path, size_t size);
