// The audio client: one AudioEvent per call on the media server's queue. The
// queue is the media server's; the client never creates it.
#include "mosk_audio.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

std::atomic<long> gClientId{AUD_CLIENT_OTHER};

struct AudioWire {
    long mtype;
    AudioEvent ev;
};

// Only the code and the words used travel; the server reads the 2000-byte area.
constexpr size_t kSmallBody = 4 + 4 * 4;

uint64_t hostNowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
void hostSleepMs(uint32_t ms) { usleep(ms * 1000u); }

std::atomic<const AudReplyClock*> gReplyClock{nullptr};
constexpr AudReplyClock kHostClock = {hostNowMs, hostSleepMs};
constexpr uint32_t kReplyPollMs = 5;

int mediaQueue(uint32_t code) {
    key_t key = ftok(AUD_EVENT_QUEUE, 0);
    int id = key == -1 ? -1 : msgget(key, 0);
    if (id < 0)
        syslog(LOG_WARNING, "audio event %u not sent: no queue %s", code, AUD_EVENT_QUEUE);
    return id;
}

}  // namespace

void AUD_setClientId(long id) { gClientId = id > 0 ? id : static_cast<long>(AUD_CLIENT_OTHER); }

int AUD_postEvent(uint32_t code, const uint32_t* words, uint32_t count) {
    if (count > 4 || (count && !words))
        return -1;
    int id = mediaQueue(code);
    if (id < 0)
        return -1;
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

int AUD_KeyPadTone_Start(uint32_t key, uint32_t burstMs) {
    const uint32_t w[3] = {1, key, burstMs};
    return AUD_postEvent(AUD_EV_KEY_TONE, w, 3);
}

void AUD_setReplyClock(const AudReplyClock* clock) { gReplyClock = clock; }

int AUD_postEventForReply(uint32_t code, uint32_t w2, uint32_t w3, void* reply, uint32_t replySize) {
    if (!reply || replySize == 0 || replySize > sizeof(AudioEvent))
        return AUD_ERR_NOTSENT;
    // Without the media server nothing would answer: fail before making a queue.
    if (mediaQueue(code) < 0)
        return AUD_ERR_NOQUEUE;
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (q < 0) {
        syslog(LOG_WARNING, "audio event %u: no reply queue: %m", code);
        return AUD_ERR_NOTSENT;
    }
    const uint32_t words[4] = {replySize, static_cast<uint32_t>(q), w2, w3};
    int rc = AUD_postEvent(code, words, 4) == 0 ? AUD_ERR_NOANSWER : AUD_ERR_NOTSENT;
    if (rc == AUD_ERR_NOANSWER) {
        const AudReplyClock* c = gReplyClock.load();
        if (!c)
            c = &kHostClock;
        struct Wire {
            long mtype;
            char body[sizeof(AudioEvent)];
        };
        auto w = std::make_unique<Wire>();
        const uint64_t until = c->nowMs() + AUD_REPLY_WAIT_MS;
        for (;;) {
            const ssize_t n = msgrcv(q, w.get(), replySize, static_cast<long>(code), IPC_NOWAIT | MSG_NOERROR);
            if (n >= 0) {
                if (static_cast<size_t>(n) == replySize) {
                    memcpy(reply, w->body, replySize);
                    rc = 0;
                } else {
                    syslog(LOG_WARNING, "audio event %u: a reply of %zd bytes, %u wanted", code, n, replySize);
                }
                break;
            }
            if (errno == EINTR)
                continue;
            if (errno != ENOMSG || c->nowMs() >= until) {
                if (errno == ENOMSG)
                    syslog(LOG_WARNING, "audio event %u: no reply within %u ms", code, AUD_REPLY_WAIT_MS);
                break;
            }
            c->sleepMs(kReplyPollMs);
        }
    }
    msgctl(q, IPC_RMID, nullptr);
    return rc;
}

int AUD_MT_GetJitterPegs(int32_t stream, uint32_t size, void* record) {
    if (!record || size <= 4)
        return AUD_ERR_NOTSENT;
    memset(record, 0, size);
    // The target's type word is 4 bytes of the size; the body follows it.
    const int rc = AUD_postEventForReply(AUD_EV_STREAM_STATS, 0, static_cast<uint32_t>(stream), record,
                                         size - 4);
    if (rc != 0)
        memset(record, 0, size);
    return rc;
}
