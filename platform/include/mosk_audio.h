// The audio client of the platform library: each call posts one AudioEvent to
// the media server's System V queue "/var/tmp/audioEventQ" (key ftok(path, 0),
// created by the media server). While that queue is absent a call logs and
// fails at once. Calls that want an answer make a private queue for it.
#pragma once

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#define AUD_EVENT_QUEUE "/var/tmp/audioEventQ"
#define AUD_TONE_QUEUE "/var/tmp/audioToneEventQ"

enum { AUD_EVENT_ARG_BYTES = 1996 };

// The body after the message's type word (the type word, a C long, is the
// sender's client id: handset_abi.h); the body keeps its own layout: code,
// then the argument area.
struct AudioEvent {
    uint32_t code;
    union {
        uint32_t w[AUD_EVENT_ARG_BYTES / 4];
        char text[AUD_EVENT_ARG_BYTES];
    } arg;
};
static_assert(sizeof(AudioEvent) == 2000, "AudioEvent is 2000 bytes after the type word");
static_assert(offsetof(AudioEvent, arg) == 4, "AudioEvent layout");

// The media server's event codes (its own names; what each does is the media
// server's, media/voxhub/README.md). Codes not listed do nothing there.
enum AudioEventCode : uint32_t {
    AUD_EV_PATH_SPEAKER = 1,
    AUD_EV_PATH_HANDSET = 2,
    AUD_EV_PATH_HEADSET = 3,
    AUD_EV_PATH_DOCK_SPEAKER = 4,
    AUD_EV_RING_VOLUME = 5,
    AUD_EV_SPEAKER_VOLUME = 6,
    AUD_EV_HANDSET_VOLUME = 7,
    AUD_EV_HEADSET_VOLUME = 8,
    AUD_EV_DOCK_RING_VOLUME = 9,
    AUD_EV_DOCK_SPEAKER_VOLUME = 10,
    AUD_EV_STEPS_RING = 11,
    AUD_EV_STEPS_SPEAKER = 12,
    AUD_EV_STEPS_HANDSET = 13,
    AUD_EV_STEPS_HEADSET = 14,
    AUD_EV_STEPS_DOCK = 16,
    AUD_EV_RING_PLAY = 17,            // byte 0 mode, text at byte 1
    AUD_EV_RING_STOP = 18,
    AUD_EV_RING_PLAY_SAVED = 19,
    AUD_EV_RING_PLAY_SAVED_SHORT = 20,
    AUD_EV_MUTE = 22,
    AUD_EV_KEY_TONE = 23,
    AUD_EV_KEY_TONE_END = 24,
    AUD_EV_TONE_STOP = 26,
    AUD_EV_MT_START = 28,
    AUD_EV_MT_STOP = 29,
    AUD_EV_GET_VERSION = 30,          // answered: u32
    AUD_EV_SET_LOCAL_IP = 31,
    AUD_EV_LAST_ERROR = 32,
    AUD_EV_EG_QUERY = 33,
    AUD_EV_OPEN_EGRESS = 34,          // w0..w4; the rest from audio variable 3
    AUD_EV_CLOSE_EGRESS = 35,
    AUD_EV_IN_QUERY = 36,
    AUD_EV_OPEN_INGRESS = 37,         // 88 bytes of parameters
    AUD_EV_CLOSE_INGRESS = 38,
    AUD_EV_CAP_COUNT = 39,
    AUD_EV_CAPABILITY = 40,
    AUD_EV_DSP_STATUS = 41,
    AUD_EV_STREAM_STATS = 42,         // answered: 256 bytes
    AUD_EV_RING_AGAIN = 43,
    AUD_EV_LOCAL_RING_STOP = 44,
    AUD_EV_ASYNC_CALLBACK = 45,       // refused: a callback address of another process
    AUD_EV_TONE = 46,
    AUD_EV_CUSTOM_TONE = 47,          // w0..w8 (also on the tone queue)
    AUD_EV_TONE_OFF = 48,
    AUD_EV_UPDATE_TONE_TABLE = 49,    // w0 type, the nine-word entry inline from w1
    AUD_EV_DTMF_ON = 50,
    AUD_EV_DTMF_OFF = 51,
    AUD_EV_STEPS = 52,
    AUD_EV_SET_VOLUME = 53,
    AUD_EV_SET_VOLUME_DEFAULT = 54,
    AUD_EV_SIDE_TONE = 56,
    AUD_EV_SET_PATH = 57,
    AUD_EV_CHAN_MIX_ON = 58,
    AUD_EV_CHAN_MIX_OFF = 59,
    AUD_EV_OPEN_MC_EGRESS = 61,
    AUD_EV_CLOSE_MC_EGRESS = 62,
    AUD_EV_OPEN_MC_INGRESS = 63,
    AUD_EV_CLOSE_MC_INGRESS = 64,
    AUD_EV_CONST_QUERY_A = 65,
    AUD_EV_CONST_QUERY_B = 66,
    AUD_EV_GET_VOLUME_DEFAULT = 67,
    AUD_EV_DTMF_BURST = 68,
    AUD_EV_RING_OUTPUT = 69,
    AUD_EV_DSP_VERSION_OLD = 70,
    AUD_EV_TEST_BUFFER = 71,          // w0 length, the bytes inline from w1
    AUD_EV_RESERVE_CHANNEL = 72,
    AUD_EV_RELEASE_CHANNEL = 73,
    AUD_EV_EVENT_VOLUME = 74,
    AUD_EV_LOCAL_PORTS = 75,
    AUD_EV_POWER_DOWN = 76,
    AUD_EV_SLEEP = 78,
    AUD_EV_WAKEUP = 79,
    AUD_EV_BATTERY_TO_GUI = 80,
    AUD_EV_DSP_READY = 81,
    AUD_EV_DEEP_SLEEP_REQUEST = 82,
    AUD_EV_SET_STATE = 83,
    AUD_EV_DEBUG = 84,
    AUD_EV_TONE_STOP_B = 86,
    AUD_EV_RING_PLAY_PATH = 89,       // text: a name, or a path inside "/audio/"
    AUD_EV_RING_PLAY_VOLUME = 91,     // byte 0 volume, text at byte 1
    AUD_EV_STREAM_REPORT = 92,        // answered: 320 bytes
    AUD_EV_CHECK_DSP = 94,
    AUD_EV_CLOSE_ALL = 95,
    AUD_EV_TONE_6 = 96,
    AUD_EV_ASSIGN_PORT = 97,          // answered: u32
    AUD_EV_RING_REPLAY = 98,
    AUD_EV_BATTERY_CHECK = 99,
    AUD_EV_DTMF_EVENT = 100,
    AUD_EV_BATTERY_OFFSET = 101,
    AUD_EV_STREAM_SUMMARY = 102,
    AUD_EV_DTMF_EVENT_START = 103,
    AUD_EV_DTMF_EVENT_STOP = 104,
    AUD_EV_PATH_BT = 105,
    AUD_EV_BT_VOLUME = 106,
    AUD_EV_STEPS_BT = 107,
    AUD_EV_HEADSET_RING_VOLUME = 109,
    AUD_EV_NOTHING = 110,
    AUD_EV_RING_PLAY_ANSWER = 111,    // answered: 12 bytes (4 for a play request)
    AUD_EV_TONE_PAUSE = 112,
    AUD_EV_TONE_RESUME = 113,
    AUD_EV_TONE_END = 114,
    AUD_EV_FIPS_TEST = 115,           // text: the request file
    AUD_EV_LED = 255,
};

// Client ids (the type word): the sender's program, named in the media
// server's log by audioClientList.
enum {
    AUD_CLIENT_GUI = 1,
    AUD_CLIENT_SCCP = 2,
    AUD_CLIENT_WEB = 3,
    AUD_CLIENT_QUALMON = 4,
    AUD_CLIENT_POWER = 5,
    AUD_CLIENT_MEDIA = 6,
    AUD_CLIENT_OTHER = 7,
};
struct AudioClientName {
    const char* name;
    uint32_t id;
};
// Entries 1..7 (index 0 is unused): the programs of the ids above, entry 7
// for any other sender.
extern const AudioClientName audioClientList[8];

// Results: 0 posted; -1 with a log line when the queue is absent or full.
int AUD_MT_SetLocalIPAddr(uint32_t address);  // the address word as held in memory
int AUD_MT_Stop(void);
int AUD_MT_StopTone(void);
int AUD_Ring_Stop(void);
int AUD_StopRing(void);  // the ringer's own "ring done" stop: the same ring-stop event (18)
int AUD_MT_SetState(uint32_t state);
int AUD_MT_Init(void);
int AUD_MT_Mute(uint32_t on);
// The local key tone of a key (DTMF of the key, a burst of burstMs; w0 1, w1 key, w2 burst).
int AUD_KeyPadTone_Start(uint32_t key, uint32_t burstMs);
int AUD_MT_StopDsp(void);          // the deep-sleep request (82)
int AUD_MT_StartDsp(void);         // make the DSP ready (81)
int AUD_MT_StartRinger(void);      // start the ringer again as last asked (43)
// The ringer stop of the MT side (44): the media server stops a ring it started for a call.
int AUD_MT_StopRinger(void);
// A ring file played in a loop with the ringer's mode (17: byte 0 the mode, then the name; the
// media server fetches a missing file and falls back to "ring.raw").
int AUD_Ring_Start(uint32_t mode, const char* file);
// A ring file played once (89: the text is `file`, a name under "/audio/" or a path; `remote`,
// the name the file is fetched by, is sent instead only when `file` is empty: the media server
// fetches a missing file by its own name). -1 for a text that does not fit.
int AUD_Ring_Play(const char* file, const char* remote);
// A tone file played once (89 with the path: a name under "/audio/" or a path inside it). The
// mode is the caller's ring mode; the media server plays a file of event 89 once whatever it is.
// -1 for a null or empty path or one that does not fit.
int AUD_Play_Tone_File(const char* path, uint32_t mode);
int AUD_MT_CheckHeadset(void);     // the DSP check of a headset (94)
int AUD_MT_PrintBatteryLevel(void);  // the battery check on the console (99)
// Replays the ring block the ringer handed to the DSP driver (98: w0 frame size,
// w1 bytes, w2 the driver's ring-file result).
int AUD_MT_PlayPcm(uint32_t frameSize, uint32_t bytes, uint32_t ringFileResult);
// A custom tone (47) with the nine words of its tone-table entry; `flag` travels as w9.
int AUD_MT_StartCustomToneDsp(const uint32_t entry[9], uint32_t flag);

// A tone of the media server's table played `count` times (code 46: w0 tone, w1 count).
int AUD_MT_StartTone(uint32_t tone, uint32_t count);
// An RFC 2833 event on a stream (code 100: w0 conference, w1 stream, w2 the event in its top
// byte and the duration in ms in its low 16 bits).
int AUD_MT_SendRFC2833Packet(uint32_t conferenceId, uint32_t stream, uint32_t event,
                             uint32_t durationMs);
// An in-band DTMF burst (code 68: digit, connection mode, duration ms) and its end (code 51).
int AUD_MT_DtmfBurst(uint32_t digit, uint32_t mode, uint32_t durationMs);
int AUD_MT_DtmfOff(void);
// Closes the receive (egress, code 35) or send (ingress, code 38) channel of a conference and
// pass-through id; w2 as the caller gives it (1).
int AUD_MT_CloseEgressChannel(uint32_t conferenceId, uint32_t passThruId, uint32_t flag);
int AUD_MT_CloseIngressChannel(uint32_t conferenceId, uint32_t passThruId, uint32_t flag);
// Opens the receive (egress) channel of a stream: the parameters go into audio variable 3 (the
// local port, the receive address, the SRTP parameters with key and salt cut to 16 bytes, the RFC
// 2833 type and the two group words), marked written; then code 34 carries conference, pass-through,
// flag, payload capability and packet milliseconds. A block the media server has not taken yet is
// waited for (at most AUD_VAR_TAKE_WAIT_MS), so that one open never gets another's port or key.
constexpr uint32_t AUD_VAR_TAKE_WAIT_MS = 500;
int AUD_MT_OpenEgressChannel(uint32_t conferenceId, uint32_t passThruId, uint32_t flag, uint32_t payloadCapability,
                             uint32_t packetMs, const uint16_t* localPort, uint32_t rxAddress, uint32_t algorithm,
                             uint16_t keyLength, uint16_t saltLength, const uint8_t* key, const uint8_t* salt,
                             uint32_t rfc2833Type, uint32_t mrMode, uint32_t mrParty);
// Opens the send (ingress) channel: code 37 with every parameter inline (remote address as held
// in memory, the remote port as a signed 16-bit value, key and salt cut to 16 bytes).
int AUD_MT_OpenIngressChannel(uint32_t conferenceId, uint32_t passThruId, uint32_t flag, uint32_t remoteAddress,
                              int16_t remotePort, uint32_t payloadCapability, uint32_t packetMs,
                              uint32_t silenceSuppression, uint32_t precedence, uint32_t algorithm,
                              uint16_t keyLength, uint16_t saltLength, const uint8_t* key, const uint8_t* salt,
                              uint32_t rfc2833Type, uint32_t mrMode, uint32_t mrParty);
// A free local RTP port from the media server (code 97 and its 4-byte answer); 0 when there is
// none or no answer.
uint32_t AUD_MT_RTPGetPortNumber(void);
// The low-bit-rate codecs (G.729, wideband, G.722, iLBC): 0 unless a product setting turns them on.
extern std::atomic<uint32_t> gLbrCodec;

// Auto-answer: on the handset's own earpiece (path 0) the call goes to the speaker
// (AUD_setAudioPath(2)) and 1 is returned; on any other path nothing changes and 0 is returned.
int AUD_autoEnableSpeaker(void);
// Back to the user's default path after a call (GUI_getDefaultAudioPath; the handset while
// none is set) through AUD_setAudioPath; its result.
int AUD_resetAudioPath(void);

// Set while a ring or call-waiting tone was started for a call; the call control clears it
// when the last call ends. One word any thread of the process reads and writes.
extern std::atomic<uint32_t> globalRingFlag;

// Calls with an answer. The event carries the answer's body size in w0 and the id of a private
// queue in w1; the media server sends the answer there (type word = the code) and the caller
// waits at most AUD_REPLY_WAIT_MS for it; the queue is removed after. Results: 0 answered
// (reply holds replySize bytes), AUD_ERR_NOQUEUE at once while the media server's queue is
// absent, AUD_ERR_NOTSENT, AUD_ERR_NOANSWER (none in time, or a short one), AUD_ERR_CANCELLED
// (a statistics request abandoned by AUD_MT_ResetStreamStat).
enum { AUD_ERR_NOQUEUE = -1, AUD_ERR_NOTSENT = -2, AUD_ERR_NOANSWER = -3, AUD_ERR_CANCELLED = -4 };
constexpr uint32_t AUD_REPLY_WAIT_MS = 1000;
int AUD_postEventForReply(uint32_t code, uint32_t w2, uint32_t w3, void* reply, uint32_t replySize);
// The same with any argument area of `len` bytes (at least 8, at most AUD_EVENT_ARG_BYTES):
// its first two words are replaced by the body size and the queue id.
int AUD_postEventDataForReply(uint32_t code, const void* data, size_t len, void* reply,
                              uint32_t replySize);
// The statistics of a stream (-1: the last opened): `size` bytes as the target counts them, the
// 4-byte type word included, so the record gets size - 4 bytes of the media server's statistics
// record; all zero when it did not answer.
int AUD_MT_GetJitterPegs(int32_t stream, uint32_t size, void* record);
// The 320-byte statistics report of stream 0 or 1 (the media server's channel of that number);
// all zero when it did not answer.
enum { AUD_STREAM_REPORT_BYTES = 320 };
int AUD_MT_GetStreamStats(int32_t stream, void* record);
// Abandons the statistics requests (AUD_MT_GetStreamStats, AUD_MT_GetJitterPegs) that wait now
// in any thread of this process: they return AUD_ERR_CANCELLED.
int AUD_MT_ResetStreamStat(void);
// Tests: the clock of the wait (milliseconds of a monotonic clock, and a sleep); NULL restores
// the host's.
struct AudReplyClock {
    uint64_t (*nowMs)(void);
    void (*sleepMs)(uint32_t ms);
};
void AUD_setReplyClock(const AudReplyClock* clock);

// Posts any code with up to AUD_EVENT_ARG_BYTES / 4 argument words.
int AUD_postEvent(uint32_t code, const uint32_t* words, uint32_t count);
// Posts any argument area: `len` bytes (0..AUD_EVENT_ARG_BYTES) of words, texts or records.
int AUD_postEventData(uint32_t code, const void* data, size_t len);
// Posts a text event: `prefix` bytes first (a mode or volume byte; 0 for none), then the
// text and its NUL. -1 when they do not fit.
int AUD_postEventText(uint32_t code, const uint8_t* prefix, size_t prefixLen, const char* text);
// Posts a code whose body is `len` bytes of text; the area's rest is zero, so the text is always
// NUL-terminated: -1 when len is not below AUD_EVENT_ARG_BYTES.
int sendAudioEventMsgQueue(uint32_t code, size_t len, const char* text);
// As AUD_postEventData, to another queue of the media server (AUD_TONE_QUEUE).
int AUD_postEventDataTo(const char* queuePath, uint32_t code, const void* data, size_t len);
// Sets the client id that later posts of this process carry (default AUD_CLIENT_OTHER).
void AUD_setClientId(long id);

// The user's stored audio values, by index: 19 speaker volume, 20 handset volume, 21 ring
// volume, 22 headset ring volume, 23 headset volume, 24 dock speaker volume, 25 dock ring
// volume, 26 BT headset volume (kept as the headset's: the settings hold no BT volume). Read
// from the global mode settings; while they cannot be read, the values AUD_setInitValues last
// took (the settings' defaults before). -1 for another index.
enum { AUD_VALUE_FIRST = 19, AUD_VALUE_LAST = 26 };
int AUD_getValue(int index);
// Takes the stored values as they are now (the media server calls it when it starts); 0, or
// -1 when the settings cannot be read (the earlier values are kept).
int AUD_setInitValues(void);
