// The MT command layer of the media server: the request buffer, the server
// side (`_MTDispatch` over the 59 commands, which runs in the caller's thread:
// the door is in-process), the client calls with their power and counting
// rules, the media server's own queue "/tmp/mqMT", the asynchronous-event
// queue, the semaphore helpers and the headset-button interrupt.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "vx_impl.h"

// ---- request ---------------------------------------------------------------

// One buffer, request and reply in place: word 0 the client's type, 1 reply
// length (payload + 16), 2 result, 3 errno, 4 the command index and then the
// reply payload, 5.. the arguments.
enum : uint32_t { MT_HEAD_WORDS = 4, MT_PAYLOAD_WORDS = 128, MT_REQUEST_WORDS = MT_HEAD_WORDS + MT_PAYLOAD_WORDS };
struct MTRequest {
    uint32_t w[MT_REQUEST_WORDS];
};
static_assert(sizeof(MTRequest) == 4 * MT_REQUEST_WORDS);

enum MTCommand : uint32_t {
    MT_SIGNON = 0, MT_TEST_ADD = 1, MT_TEST_ADD_OUT = 2, MT_TEST_VECTOR_ADD = 3, MT_TEST_SLEEP = 4,
    MT_START = 5, MT_STOP = 6, MT_GET_VERSION = 7, MT_SET_LOCAL_IP = 8, MT_GET_LAST_ERROR = 9,
    MT_EG_QUERY = 10, MT_OPEN_EG = 11, MT_CLOSE_EG = 12, MT_IN_QUERY = 13, MT_OPEN_IN = 14,
    MT_CLOSE_IN = 15, MT_CAP_COUNT = 16, MT_GET_CAP = 17, MT_DSP_STATUS = 18, MT_STREAM_STATS = 19,
    MT_START_RINGER = 20, MT_STOP_RINGER = 21, MT_NOP = 22, MT_START_TONE = 23, MT_CUSTOM_TONE = 24,
    MT_STOP_TONE = 25, MT_UPDATE_TONES = 26, MT_DTMF_ON = 27, MT_DTMF_OFF = 28, MT_VOLUME_STEPS = 29,
    MT_SET_VOLUME = 30, MT_VOLUME_DEFAULT = 31, MT_MUTE = 32, MT_SIDE_TONE = 33, MT_AUDIO_PATH = 34,
    MT_MIX_ON = 35, MT_MIX_OFF = 36, MT_TRACE_MASK = 37, MT_OPEN_HNH_EG = 38, MT_CLOSE_HNH_EG = 39,
    MT_OPEN_HNH_IN = 40, MT_CLOSE_HNH_IN = 41, MT_CONST_A = 42, MT_CONST_B = 43, MT_GET_VOLUME_DEFAULT = 44,
    MT_DTMF_BURST = 45, MT_RING_OUTPUT = 46, MT_GET_VERSIONS = 47, MT_TEST_BUFFER = 48, MT_RESERVE = 49,
    MT_RELEASE = 50, MT_EVENT_VOLUME = 51, MT_LOCAL_PORTS = 52, MT_DEEP_SLEEP = 53, MT_RESTART = 54,
    MT_SLEEP = 55, MT_WAKEUP = 56, MT_BATTERY = 57, MT_SET_TIMER = 58,
    MT_COMMANDS = 59,
    // Client-layer requests that are no command of their own.
    MT_DEEP_SLEEP_REQUEST = 100,  // audio event 82
    MT_POWER_DOWN = 101,          // audio event 76
    MT_SET_STATE = 102,           // audio event 83: MTSetState (a1)
    MT_RING_AGAIN = 103,          // audio event 43: the saved ring now (mtRingAgain)
    MT_VIB_STOP = 104,            // audio event 44: the vibration ends (mtVibStop)
};

// MT error numbers, set in errno.
enum : int {
    MT_ERR_TIMEOUT = 1004, MT_ERR_NOT_CONNECTED = 1005, MT_ERR_SOCKET = 1007, MT_ERR_QUEUE = 1008,
    MT_ERR_NO_QUEUE = 1009, MT_ERR_RANGE = 1021, MT_ERR_NOT_SERVED = 1023,
};

// Argument words of the opens, from a1 (request word 5). Key and salt are 16 bytes each.
enum : uint32_t {
    MT_EG_ARGS = 22, MT_EG_LOCAL_ADDR = 7, MT_EG_ALGORITHM = 8, MT_EG_KEY = 11, MT_EG_SALT = 15,
    MT_IN_ARGS = 24, MT_IN_REMOTE_ADDR = 4, MT_IN_KEY = 13, MT_IN_SALT = 17,
    MT_HNH_ARGS = 8, MT_HNH_ADDR = 5, MT_HNH_PORT = 6,
    MT_TEST_BUFFER_MAX = 399,
    MT_STREAM_STATS_BYTES = 256,  // the whole statistics record
};

// Runs the command of word 4 on the request; returns word 1. An index above 58 logs and
// returns 0 with nothing set.
int _MTDispatch(MTRequest* r);
// The in-process door: the dispatcher on the request, its result word back. payloadLen is
// the index word and the arguments in bytes.
int doorCall(MTRequest* r, uint32_t payloadLen);
void doorSend(MTRequest* r);
// Logs the request's head and payload as u16 hex lines; SRTP key and salt are blanked.
void doorDump(const char* label, const MTRequest* r);

// `debugFlags` of the process (audio event 84 changes it); tests set it directly.
extern uint32_t debugFlags;  // written by the audio-event thread only
enum : uint32_t {
    VX_DBG_GENERAL = 7, VX_DBG_DUMP_REQUESTS = 0x100007, VX_DBG_DUMP_REPLIES = 0x200007,
    VX_DBG_NO_DSP = 0x800007, VX_DBG_SIGNON_ZERO = 0x4000007,
};
inline bool vxDebug(uint32_t mask) { return (debugFlags & mask) != 0; }

// The MT trace mask (command 37).
uint32_t mtTraceMask();
// Operation 0 sets the mask, 1 adds the bits, 2 clears them, others keep it; the new mask.
uint32_t mtTraceMaskSet(uint32_t operation, uint32_t mask);
// Door calls made since the process started (tests).
uint32_t mtDoorCalls();

// errno of the last failed DSP boot (audio event 32 reads it).
extern int vxLastError;  // written on the audio-event thread

// ---- client layer ------------------------------------------------------------

// What the client calls reach outside the media server; tests record them.
struct MtPlatform {
    int (*vcore)(int level);  // power-chip request 33
    int (*devicePower)(int code, int on);
    int (*chargerConnected)();
    int (*setDspChannels)(uint32_t);
    int (*setRtpStreams)(uint32_t);
    int (*setDspActive)(uint32_t);
    int (*setRtpIn)(uint32_t);
    int (*setRtpOut)(uint32_t);
    int (*setVad)(uint32_t);
    int (*setMulticast)(uint32_t on, uint32_t byte4, uint32_t byte3, uint32_t byte2);
    int (*wlanRtpIn)(int);
    int (*wlanRtpOut)(int);
    int (*wlanMulticastRx)(int);
    int (*wlanMulticastTx)(int);
    int (*wlanAddFilter)(const unsigned char mac[6]);
    int (*wlanRemoveFilter)(const unsigned char mac[6]);
    int (*audioPath)();
    int (*setInitValues)();
    int (*headsetInterrupt)(int on);  // gpio3Ioctl (1, on)
    int (*timersInit)();              // KTM_Init
    int (*addTimer)(const char* name, uint32_t ms, void (*callback)(void*), void* arg);
    int (*restartTimer)(const char* name, uint32_t ms);
};
// The platform's own calls.
extern const MtPlatform kMtPlatformReal;
// nullptr restores kMtPlatformReal. Set before the threads start.
void mtClientSetPlatform(const MtPlatform* p);

// Client-layer state. Its owner is the audio-event thread, where every client call runs;
// tests read it between calls.
enum : uint32_t { MT_STREAM_SLOTS = 16 };
struct MtStream {
    uint32_t s1, s2;
    uint8_t used, egress, multicast;
};
struct MtClientState {
    uint32_t toneOn, ringOn, callOn, dspReady, batteryOn;
    int32_t rtpRx, rtpTx, hnhRx, hnhTx;
    uint32_t channels;  // #Ch: 2 while the DSP is up, 0 after deep sleep
    uint32_t vad;
    uint8_t mcFilter[6];  // the last multicast receive's MAC; byte 0 doubles as the in-use mark
    uint32_t deepSleepPending;
    uint32_t haveRing;
    VxRingRequest lastRing;  // the last StartRinger, for audio event 43
    uint32_t ringStopped;    // a StopRinger came after it: a timed ring no longer starts
    MtStream streams[MT_STREAM_SLOTS];
    uint32_t startedOnce;  // the DSP-side threads started (once per process)
};
MtClientState& mtClientState();
void mtClientReset();  // tests: everything 0

// One client call: the command's arguments (a1..), then `len` bytes of data after them (a
// text or a buffer), the reply payload (from word 4) copied to `reply`. The result of the
// command, negative on failure. Commands that need the DSP make it ready first; the opens
// and closes count their streams. `cmd` may also be MT_DEEP_SLEEP_REQUEST or MT_POWER_DOWN.
int mtClientCall(uint32_t cmd, const uint32_t* args, uint32_t count, const void* data, uint32_t len,
                 void* reply, uint32_t replySize);

int MTStart();
int MTStop();
int MTReStart();  // DSP readiness
int MTDeepSleep();
int MTSleep();
int MTWakeup();
int MTSetState(uint32_t on);
int TimedStopDsp();
int MTDeepSleepRequest();
int MTPowerDown();
int MTBatteryLevel();  // the mean of the middle two of six readings
int MTTestBuffer(uint32_t length, const void* bytes);
// The user's audio path and the named timers, through the client layer's platform.
int mtClientAudioPath();
int mtClientRestartTimer(const char* name, uint32_t ms);

// ---- the ring policy: vibrate, ring, or both ------------------------------------

// What the policy reaches outside the media server; tests record it. The timer callbacks run
// on the platform's timer thread, so these must be safe there.
struct GlobalModeSettings;
struct MtRingPlatform {
    int (*globalMode)(GlobalModeSettings* out);  // non-zero when read
    int (*dockState)();                          // 0 docked, 1 not
    int (*vibrator)(int on);
    int (*startTimer)(const char* name, uint32_t ms);
    int (*stopTimer)(const char* name);
    int (*postStartRinger)();   // audio event 43
    int (*postCheckHeadset)();  // audio event 94
    int (*headsetCount)();      // headsets plugged in
    int (*dspActive)();         // the status record's active-DSP count (safe off the audio thread)
};
extern const MtRingPlatform kMtRingPlatformReal;
// nullptr restores kMtRingPlatformReal. Set before the threads start.
void mtRingSetPlatform(const MtRingPlatform* p);

// The vibrator state: MT_VIB_STOPPED after a stop, else 0 off or 1 on. Its lock (inside) is
// taken by the requests and the toggle timer alike.
enum : int { MT_VIB_STOPPED = -1 };
int mtVibState();
void mtVibReset();  // tests: 0

// StartRinger's client call (args mode, once, kind, format, user word; the file name after
// them): saves the request, then vibrates, rings, or vibrates and rings later, by the mode
// settings and the dock. 0, or the ring's result.
int MTStartRinger(const uint32_t* args, uint32_t count, const void* path, uint32_t len);
// Ends the vibration and its timers, and stops the ringer while the DSP is up.
int MTStopRinger();
// The saved request rung now (audio event 43), unless a stop came after it.
int mtRingAgain();
// The vibration and both vibrator timers end (state MT_VIB_STOPPED, vibrator off).
void mtVibStop();
// The callback of "VibRingTimer", "VibOnOffTimer" and "checkHeadsetTimer" (its name as `which`).
void mtRingerTimer(void* which);
// The multicast filter of an IPv4 address in network order (a unicast one clears it).
void setMulticastFilter(uint32_t address);

// ---- "/tmp/mqMT" and the other System V helpers --------------------------------

using MtQueueHandler = int (*)(void* arg, const void* message, size_t size);
struct MtQueueSlot {
    long type;
    MtQueueHandler handler;
    void* arg;
};
struct MtQueue {
    int id;
    MtQueueSlot* slots;
    uint32_t count;
};
// Clears the table; a negative `existing` opens the queue of `path` (0600, created). The id,
// or -1 with errno MT_ERR_QUEUE.
int mtQueueOpen(int existing, const char* path, MtQueue* q, MtQueueSlot* table, uint32_t count);
int mtQueueAddHandler(MtQueue* q, long type, MtQueueHandler handler, void* arg);  // -1: MT_ERR_RANGE
// One blocking receive of the lowest type up to 100; type below the table size to its slot,
// any other to the DSP-extension requests. 0 served, -1 when the receive failed.
int mtQueueServe(MtQueue* q);
// Hands one received message to its handler (what mtQueueServe does after the receive).
int mtQueueDeliver(MtQueue* q, long type, const void* body, size_t size);
// Checks a received internal event (type 2): its length word within the body. 0 and the
// event copied with its text terminated, or -1 for a body that is too short or too long.
struct VxInternalEvent;
int mtParseInternalEvent(const void* body, size_t size, VxInternalEvent* out);

// Sends one message of `type` to "/tmp/mqMT" without waiting (the body cut to
// VX_MTQ_BODY_MAX): msgsnd's result, or -1 when the queue is not there.
int mtQueuePost(long type, const void* body, size_t size);

// ftok with the project letter of the path; creates a missing key file once.
int mtFtok(const char* path);

int semCreate(const char* path);  // the id, or -1
int semTake(int id);              // 0, or -1 (EINTR retried)
int semGive(int id);
uint32_t msElapsed();

// The network driver's statistics through the binary sysctl names {3, 2, 0, 7} and {3, 2, 0, 1}:
// that interface is gone from this kernel, so both log and return -1 (ENOSYS).
int ethStatsLog();
int ethStatsRead();
// The status record read (the egress open's probe): 1600.
int statusProbe();

// "/dev/GPIO3" request with a pointer to the value: 0, or -1 when the device cannot be opened.
int gpio3Ioctl(int request, int value);

// The asynchronous-event queue towards an MT client: opened by asyncDspStarted, events sent
// with IPC_NOWAIT while it is open.
int doorAsync(uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3);
void asyncDspStarted();
