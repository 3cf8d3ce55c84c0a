// The audio client of the platform library: each call posts one AudioEvent to
// the media server's System V queue "/var/tmp/audioEventQ" (key ftok(path, 0),
// created by the media server). While that queue is absent a call logs and
// fails at once. Calls that want an answer make a private queue for it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define AUD_EVENT_QUEUE "/var/tmp/audioEventQ"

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

// Codes the calls below post.
enum AudioEventCode : uint32_t {
    AUD_EV_RING_STOP = 18,
    AUD_EV_MUTE = 22,
    AUD_EV_KEY_TONE = 23,
    AUD_EV_MT_START = 28,
    AUD_EV_MT_STOP = 29,
    AUD_EV_SET_LOCAL_IP = 31,
    AUD_EV_STREAM_STATS = 42,
    AUD_EV_TONE_OFF = 48,
    AUD_EV_SET_STATE = 83,
};

// Client ids (the type word): the sender's program.
enum { AUD_CLIENT_SCCP = 2, AUD_CLIENT_OTHER = 7 };

// Results: 0 posted; -1 with a log line when the queue is absent or full.
int AUD_MT_SetLocalIPAddr(uint32_t address);  // the address word as held in memory
int AUD_MT_Stop(void);
int AUD_MT_StopTone(void);
int AUD_Ring_Stop(void);
int AUD_MT_SetState(uint32_t state);
int AUD_MT_Init(void);
int AUD_MT_Mute(uint32_t on);
// The local key tone of a key (DTMF of the key, a burst of burstMs; w0 1, w1 key, w2 burst).
int AUD_KeyPadTone_Start(uint32_t key, uint32_t burstMs);

// Calls with an answer. The event carries the answer's body size in w0 and the id of a private
// queue in w1; the media server sends the answer there (type word = the code) and the caller
// waits at most AUD_REPLY_WAIT_MS for it; the queue is removed after. Results: 0 answered
// (reply holds replySize bytes), AUD_ERR_NOQUEUE at once while the media server's queue is
// absent, AUD_ERR_NOTSENT, AUD_ERR_NOANSWER (none in time, or a short one).
enum { AUD_ERR_NOQUEUE = -1, AUD_ERR_NOTSENT = -2, AUD_ERR_NOANSWER = -3 };
constexpr uint32_t AUD_REPLY_WAIT_MS = 1000;
int AUD_postEventForReply(uint32_t code, uint32_t w2, uint32_t w3, void* reply, uint32_t replySize);
// The statistics of a stream (-1: the last opened): `size` bytes as the target counts them, the
// 4-byte type word included, so the record gets size - 4 bytes of the media server's statistics
// record; all zero when it did not answer.
int AUD_MT_GetJitterPegs(int32_t stream, uint32_t size, void* record);
// Tests: the clock of the wait (milliseconds of a monotonic clock, and a sleep); NULL restores
// the host's.
struct AudReplyClock {
    uint64_t (*nowMs)(void);
    void (*sleepMs)(uint32_t ms);
};
void AUD_setReplyClock(const AudReplyClock* clock);

// Posts any code with up to four argument words (the calls above use it).
int AUD_postEvent(uint32_t code, const uint32_t* words, uint32_t count);
// Sets the client id that later posts of this process carry (default AUD_CLIENT_OTHER).
void AUD_setClientId(long id);
