// The audio client: one AudioEvent per call on the media server's queue. The
// queue is the media server's; the client never creates it.
#include "mosk_audio.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<long> gClientId{AUD_CLIENT_OTHER};

struct AudioWire {
    long mtype;
    AudioEvent ev;
};

// Only the code and the words used travel; the server reads the 2000-byte area.
constexpr size_t kSmallBody = 4 + 4 * 4;

}  // namespace

void AUD_setClientId(long id) { gClientId = id > 0 ? id : static_cast<long>(AUD_CLIENT_OTHER); }

int AUD_postEvent(uint32_t code, const uint32_t* words, uint32_t count) {
    if (count > 4 || (count && !words))
        return -1;
    key_t key = ftok(AUD_EVENT_QUEUE, 0);
    int id = key == -1 ? -1 : msgget(key, 0);
    if (id < 0) {
        syslog(LOG_WARNING, "audio event %u not sent: no queue %s", code, AUD_EVENT_QUEUE);
        return -1;
    }
    AudioWire w{};
    w.mtype = gClientId.load();
    w.ev.code = code;
    for (uint32_t i = 0; i < count; ++i)
        w.ev.arg.w[i] = words[i];
    while (msgsnd(id, &w, kSmallBody, IPC_NOWAIT) != 0) {
        if (errno == EINTR)
            continue;
        syslog(LOG_WARNING, "audio event %u not sent to %s: %m", code, AUD_EVENT_QUEUE);
        return -1;
    }
    return 0;
}

int AUD_MT_SetLocalIPAddr(uint32_t address) { return AUD_postEvent(AUD_EV_SET_LOCAL_IP, &address, 1); }
int AUD_MT_Stop(void) { return AUD_postEvent(AUD_EV_MT_STOP, nullptr, 0); }
int AUD_MT_StopTone(void) { return AUD_postEvent(AUD_EV_TONE_OFF, nullptr, 0); }
int AUD_Ring_Stop(void) { return AUD_postEvent(AUD_EV_RING_STOP, nullptr, 0); }
int AUD_MT_SetState(uint32_t state) { return AUD_postEvent(AUD_EV_SET_STATE, &state, 1); }
int AUD_MT_Init(void) { return AUD_postEvent(AUD_EV_MT_START, nullptr, 0); }
int AUD_MT_Mute(uint32_t on) { return AUD_postEvent(AUD_EV_MUTE, &on, 1); }
