// The audio client of the platform library: each call posts one AudioEvent to
// the media server's System V queue "/var/tmp/audioEventQ" (key ftok(path, 0),
// created by the media server). While that queue is absent a call logs and
// fails; nothing waits.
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
    AUD_EV_MT_START = 28,
    AUD_EV_MT_STOP = 29,
    AUD_EV_SET_LOCAL_IP = 31,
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

// Posts any code with up to four argument words (the calls above use it).
int AUD_postEvent(uint32_t code, const uint32_t* words, uint32_t count);
// Sets the client id that later posts of this process carry (default AUD_CLIENT_OTHER).
void AUD_setClientId(long id);
