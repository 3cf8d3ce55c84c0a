// The audio client: one AudioEvent per call on the media server's queue. The
// queue is the media server's; the client never creates it.
#include "mosk_audio.h"

#include "mosk_audiopath.h"
#include "mosk_audiovar.h"
#include "mosk_sig3.h"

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

// Turns calls into events on the media server's System V queue, with postTo as the one place that
// sends them. Calls that need an answer make a private queue, put its id into the event and poll
// until a reply, a deadline or, for statistics, a reset. Opening an egress channel first leaves
// its parameters in a shared audio variable and then posts the event. The two waits share the
// replaceable clock in gReplyClock.
std::atomic<long> gClientId{AUD_CLIENT_OTHER};

// This is the layout msgsnd expects: the long type comes first and is not counted in the size
// passed to the call.
struct AudioWire {
    long mtype;
    AudioEvent ev;
};

// At least the code and four words travel (the media server reads the whole
// 2000-byte area, cleared, so what is not sent reads as 0).
constexpr size_t kMinArgBytes = 4 * 4;

// The monotonic clock keeps deadlines steady when the wall clock is set. For example, 2 s and
// 500000000 ns give 2500.
uint64_t hostNowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}
void hostSleepMs(uint32_t ms) { usleep(ms * 1000u); }

// Null stands for the host clock; both waiting loops make that substitution themselves.
std::atomic<const AudReplyClock*> gReplyClock{nullptr};
constexpr AudReplyClock kHostClock = {hostNowMs, hostSleepMs};
constexpr uint32_t kReplyPollMs = 5;

std::atomic<uint32_t> gStatsEpoch{0};  // AUD_MT_ResetStreamStat moves it on

// Without IPC_CREAT msgget only finds an existing queue, so a media server that has not made its
// queue shows up here as -1.
int queueOf(const char* path, uint32_t code) {
    key_t key = ftok(path, 0);
    int id = key == -1 ? -1 : msgget(key, 0);
    if (id < 0)
        syslog(LOG_WARNING, "audio event %u not sent: no queue %s", code, path);
    return id;
}

int mediaQueue(uint32_t code) { return queueOf(AUD_EVENT_QUEUE, code); }

int postTo(const char* path, uint32_t code, const void* data, size_t len) {
    if (len > AUD_EVENT_ARG_BYTES || (len && !data))
        return -1;
    int id = queueOf(path, code);
    if (id < 0)
        return -1;
    // make_unique clears the whole message, so padding sent beyond len reads as 0.
    auto w = std::make_unique<AudioWire>();
    w->mtype = gClientId.load();
    w->ev.code = code;
    if (len)
        memcpy(w->ev.arg.text, data, len);
    // The 4 is the event code. One word of data (len 4) still sends 4 + 16 = 20 bytes, while 40
    // bytes of data send 44.
    const size_t body = 4 + (len < kMinArgBytes ? kMinArgBytes : len);
    // IPC_NOWAIT makes a full queue an error instead of blocking the caller. Only an interrupted
    // call is tried again.
    while (msgsnd(id, w.get(), body, IPC_NOWAIT) != 0) {
        if (errno == EINTR)
            continue;
        syslog(LOG_WARNING, "audio event %u not sent to %s: %m", code, path);
        return -1;
    }
    return 0;
}

bool isStatsCode(uint32_t code) { return code == AUD_EV_STREAM_STATS || code == AUD_EV_STREAM_REPORT; }

}  // namespace

// The id becomes the message type, which msgsnd requires to be positive, so zero and negative ids
// fall back to AUD_CLIENT_OTHER.
void AUD_setClientId(long id) { gClientId = id > 0 ? id : static_cast<long>(AUD_CLIENT_OTHER); }

const AudioClientName audioClientList[8] = {
    {"", 0},
    {"gui", AUD_CLIENT_GUI},
    {"dialcore", AUD_CLIENT_SCCP},
    {"pagehost", AUD_CLIENT_WEB},
    {"qualmon", AUD_CLIENT_QUALMON},
    {"powerwise", AUD_CLIENT_POWER},
    {"voxhub", AUD_CLIENT_MEDIA},
    {"other", AUD_CLIENT_OTHER},
};

// Checking count before the multiplication keeps 4u * count from wrapping round to a small length.
int AUD_postEvent(uint32_t code, const uint32_t* words, uint32_t count) {
    if (count > AUD_EVENT_ARG_BYTES / 4 || (count && !words))
        return -1;
    return postTo(AUD_EVENT_QUEUE, code, words, 4u * count);
}

int AUD_postEventData(uint32_t code, const void* data, size_t len) {
    return postTo(AUD_EVENT_QUEUE, code, data, len);
}

// The length excludes the terminator, hence the >= test: with a 2000-byte area, 1999 bytes of text
// fit and 2000 do not. The text itself need not be terminated, as the cleared area supplies the
// end.
int sendAudioEventMsgQueue(uint32_t code, size_t len, const char* text) {
    if (len >= AUD_EVENT_ARG_BYTES) {
        syslog(LOG_WARNING, "audio event %u not sent: a text of %zu bytes does not fit", code, len);
        return -1;
    }
    // The terminator travels too: the media server drops a text that has
    // no end within the bytes it received.
    char area[AUD_EVENT_ARG_BYTES] = {};
    if (len)
        memcpy(area, text, len);
    return postTo(AUD_EVENT_QUEUE, code, area, len + 1);
}

int AUD_postEventDataTo(const char* queuePath, uint32_t code, const void* data, size_t len) {
    if (!queuePath)
        return -1;
    return postTo(queuePath, code, data, len);
}

// Sends the prefix bytes, the text and its terminator back to back. The prefix is checked first so
// that the subtraction cannot wrap; with a one-byte prefix and a 2000-byte area, the longest text
// is 1998 characters.
int AUD_postEventText(uint32_t code, const uint8_t* prefix, size_t prefixLen, const char* text) {
    if (!text || (prefixLen && !prefix))
        return -1;
    const size_t n = strlen(text);
    if (prefixLen > AUD_EVENT_ARG_BYTES || n + 1 > AUD_EVENT_ARG_BYTES - prefixLen) {
        syslog(LOG_WARNING, "audio event %u not sent: a text of %zu bytes does not fit", code, n);
        return -1;
    }
    char area[AUD_EVENT_ARG_BYTES];
    if (prefixLen)
        memcpy(area, prefix, prefixLen);
    memcpy(area + prefixLen, text, n + 1);
    return postTo(AUD_EVENT_QUEUE, code, area, prefixLen + n + 1);
}

int AUD_MT_SetLocalIPAddr(uint32_t address) { return AUD_postEvent(AUD_EV_SET_LOCAL_IP, &address, 1); }
int AUD_MT_Stop(void) { return AUD_postEvent(AUD_EV_MT_STOP, nullptr, 0); }
int AUD_MT_StopTone(void) { return AUD_postEvent(AUD_EV_TONE_OFF, nullptr, 0); }
int AUD_Ring_Stop(void) { return AUD_postEvent(AUD_EV_RING_STOP, nullptr, 0); }
int AUD_StopRing(void) { return AUD_postEvent(AUD_EV_RING_STOP, nullptr, 0); }
int AUD_MT_SetState(uint32_t state) { return AUD_postEvent(AUD_EV_SET_STATE, &state, 1); }
int AUD_MT_Init(void) { return AUD_postEvent(AUD_EV_MT_START, nullptr, 0); }
int AUD_MT_Mute(uint32_t on) { return AUD_postEvent(AUD_EV_MUTE, &on, 1); }
int AUD_MT_StopDsp(void) { return AUD_postEvent(AUD_EV_DEEP_SLEEP_REQUEST, nullptr, 0); }
int AUD_MT_StartDsp(void) { return AUD_postEvent(AUD_EV_DSP_READY, nullptr, 0); }
int AUD_MT_StartRinger(void) { return AUD_postEvent(AUD_EV_RING_AGAIN, nullptr, 0); }
int AUD_MT_StopRinger(void) { return AUD_postEvent(AUD_EV_LOCAL_RING_STOP, nullptr, 0); }

// Only the low byte of mode travels, so 0x102 is sent as 2. A null file becomes an empty text,
// leaving two bytes: the mode and the terminator.
int AUD_Ring_Start(uint32_t mode, const char* file) {
    const uint8_t m = static_cast<uint8_t>(mode);
    return AUD_postEventText(AUD_EV_RING_PLAY, &m, 1, file ? file : "");
}

// The first non-empty choice wins: file, then remote. With neither, an empty text is still posted.
int AUD_Ring_Play(const char* file, const char* remote) {
    const char* text = file && file[0] ? file : remote ? remote : "";
    return AUD_postEventText(AUD_EV_RING_PLAY_PATH, nullptr, 0, text);
}
// Posts the same event as AUD_Ring_Play but refuses an empty path; the second argument is ignored.
int AUD_Play_Tone_File(const char* path, uint32_t) {
    if (!path || !path[0])
        return -1;
    return AUD_postEventText(AUD_EV_RING_PLAY_PATH, nullptr, 0, path);
}
int AUD_MT_CheckHeadset(void) { return AUD_postEvent(AUD_EV_CHECK_DSP, nullptr, 0); }
int AUD_MT_PrintBatteryLevel(void) { return AUD_postEvent(AUD_EV_BATTERY_CHECK, nullptr, 0); }

int AUD_MT_PlayPcm(uint32_t frameSize, uint32_t bytes, uint32_t ringFileResult) {
    const uint32_t w[3] = {frameSize, bytes, ringFileResult};
    return AUD_postEvent(AUD_EV_RING_REPLAY, w, 3);
}

// The caller must supply nine readable words; the flag goes after them as the tenth.
int AUD_MT_StartCustomToneDsp(const uint32_t entry[9], uint32_t flag) {
    if (!entry)
        return -1;
    uint32_t w[10];
    memcpy(w, entry, 9 * sizeof(uint32_t));
    w[9] = flag;
    return AUD_postEvent(AUD_EV_CUSTOM_TONE, w, 10);
}

int AUD_KeyPadTone_Start(uint32_t key, uint32_t burstMs) {
    const uint32_t w[3] = {1, key, burstMs};
    return AUD_postEvent(AUD_EV_KEY_TONE, w, 3);
}

int AUD_MT_StartTone(uint32_t tone, uint32_t count) {
    const uint32_t w[2] = {tone, count};
    return AUD_postEvent(AUD_EV_TONE, w, 2);
}

int AUD_MT_SendRFC2833Packet(uint32_t conferenceId, uint32_t stream, uint32_t event,
                             uint32_t durationMs) {
    // The event takes the top 8 bits and the duration the low 16: event 5 for 160 ms gives
    // 0x050000A0. Longer durations lose their upper bits, so 65536 becomes 0.
    const uint32_t w[3] = {conferenceId, stream, (event << 24) | (durationMs & 0xFFFFu)};
    return AUD_postEvent(AUD_EV_DTMF_EVENT, w, 3);
}

int AUD_MT_DtmfBurst(uint32_t digit, uint32_t mode, uint32_t durationMs) {
    const uint32_t w[3] = {digit, mode, durationMs};
    return AUD_postEvent(AUD_EV_DTMF_BURST, w, 3);
}

int AUD_MT_DtmfOff(void) { return AUD_postEvent(AUD_EV_DTMF_OFF, nullptr, 0); }

int AUD_MT_CloseEgressChannel(uint32_t conferenceId, uint32_t passThruId, uint32_t flag) {
    const uint32_t w[3] = {conferenceId, passThruId, flag};
    return AUD_postEvent(AUD_EV_CLOSE_EGRESS, w, 3);
}

int AUD_MT_CloseIngressChannel(uint32_t conferenceId, uint32_t passThruId, uint32_t flag) {
    const uint32_t w[3] = {conferenceId, passThruId, flag};
    return AUD_postEvent(AUD_EV_CLOSE_INGRESS, w, 3);
}

// Leaves every path but the handset alone. A result of 1 means the switch was asked for, not that
// it succeeded.
int AUD_autoEnableSpeaker(void) {
    if (AUD_getAudioPath() != AUD_HANDSET)
        return 0;
    AUD_setAudioPath(AUD_SPEAKER);
    return 1;
}

// A default outside the four listed paths, an unknown number included, selects the handset.
int AUD_resetAudioPath(void) {
    const int path = GUI_getDefaultAudioPath();
    const bool known = path == AUD_HEADSET || path == AUD_SPEAKER || path == AUD_DOCK_SPEAKER ||
                       path == AUD_BT_HEADSET;
    return AUD_setAudioPath(known ? path : AUD_HANDSET);
}

std::atomic<uint32_t> globalRingFlag{0};

// Only the pointer is kept, so the clock must outlive its use. Null brings back the host clock.
void AUD_setReplyClock(const AudReplyClock* clock) { gReplyClock = clock; }

// The first 8 bytes of data are room for a header: the reply size and the reply queue's id
// overwrite them, which is why len must be at least 8. The function returns 0 only when a full
// reply was copied out; on any error reply is left untouched.
int AUD_postEventDataForReply(uint32_t code, const void* data, size_t len, void* reply,
                              uint32_t replySize) {
    if (!reply || replySize == 0 || replySize > sizeof(AudioEvent) || !data || len < 8 ||
        len > AUD_EVENT_ARG_BYTES)
        return AUD_ERR_NOTSENT;
    // Without the media server nothing would answer: fail before making a queue.
    if (mediaQueue(code) < 0)
        return AUD_ERR_NOQUEUE;
    // Read before the event goes out, so a reset at any moment from here on cancels a statistics
    // request.
    const uint32_t epoch = gStatsEpoch.load();
    const int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    if (q < 0) {
        syslog(LOG_WARNING, "audio event %u: no reply queue: %m", code);
        return AUD_ERR_NOTSENT;
    }
    // The header is written into a copy, which leaves the caller's data unchanged.
    auto area = std::make_unique<uint8_t[]>(len);
    memcpy(area.get(), data, len);
    const uint32_t head[2] = {replySize, static_cast<uint32_t>(q)};
    memcpy(area.get(), head, sizeof head);
    // Starting from AUD_ERR_NOANSWER lets the short reply, the timeout and a failed msgrcv simply
    // break out of the loop below.
    int rc = AUD_postEventData(code, area.get(), len) == 0 ? AUD_ERR_NOANSWER : AUD_ERR_NOTSENT;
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
            // Only messages whose type equals the event code are taken. MSG_NOERROR cuts a longer
            // reply to replySize and it then counts as complete, while a shorter one is refused
            // below.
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
            // Looked at only after an empty receive, so a reply already in the queue wins over a
            // reset.
            if (isStatsCode(code) && gStatsEpoch.load() != epoch) {
                syslog(LOG_INFO, "audio event %u: statistics request abandoned", code);
                rc = AUD_ERR_CANCELLED;
                break;
            }
            // The deadline comes after the receive, so the queue is tried at least once. Any error
            // other than an empty queue ends the wait at once.
            if (errno != ENOMSG || c->nowMs() >= until) {
                if (errno == ENOMSG)
                    syslog(LOG_WARNING, "audio event %u: no reply within %u ms", code, AUD_REPLY_WAIT_MS);
                break;
            }
            c->sleepMs(kReplyPollMs);
        }
    }
    // A System V queue outlives its process, so every path after its creation must come through
    // this removal.
    msgctl(q, IPC_RMID, nullptr);
    return rc;
}

// The two leading zeros are placeholders for the header that AUD_postEventDataForReply fills in;
// w2 and w3 follow it.
int AUD_postEventForReply(uint32_t code, uint32_t w2, uint32_t w3, void* reply, uint32_t replySize) {
    const uint32_t words[4] = {0, 0, w2, w3};
    return AUD_postEventDataForReply(code, words, sizeof words, reply, replySize);
}

// The reply is written from the start of record, so with size 100 it fills 96 bytes and the last 4
// stay zero. Any failure after the argument check leaves the record all zero.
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

// The caller's record must hold AUD_STREAM_REPORT_BYTES, since no size is passed. It is cleared
// again on failure.
int AUD_MT_GetStreamStats(int32_t stream, void* record) {
    if (!record)
        return AUD_ERR_NOTSENT;
    memset(record, 0, AUD_STREAM_REPORT_BYTES);
    const int rc = AUD_postEventForReply(AUD_EV_STREAM_REPORT, 0, static_cast<uint32_t>(stream), record,
                                         AUD_STREAM_REPORT_BYTES);
    if (rc != 0)
        memset(record, 0, AUD_STREAM_REPORT_BYTES);
    return rc;
}

// Sends nothing to the media server. Moving the epoch makes statistics requests waiting in this
// process give up at their next poll, with AUD_ERR_CANCELLED.
int AUD_MT_ResetStreamStat(void) {
    ++gStatsEpoch;
    return 0;
}

// ---- stream opens ------------------------------------------------------------------

std::atomic<uint32_t> gLbrCodec{0};

namespace {

// Both open blocks reserve 16 bytes each for key and salt, so a longer length would run into the
// next field.
uint16_t cutKey(uint16_t length, const char* what) {
    if (length <= 16)
        return length;
    syslog(LOG_WARNING, "AUD_MT_Open%sChannel: key or salt length %u cut to 16", what, length);
    return 16;
}

// memcpy stores the value in the host's byte order and works at any offset, aligned or not.
void put32(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }
void put16(uint8_t* at, uint16_t v) { memcpy(at, &v, 2); }

// Byte 2 of the block: 1 written, 0 once the media server copied it.
constexpr size_t kTakenByte = 2;

// A block that cannot be read counts as taken, as when the variable file does not exist yet. False
// means the mark was still set at the deadline.
bool waitBlockTaken() {
    const AudReplyClock* c = gReplyClock.load();
    if (!c)
        c = &kHostClock;
    const uint64_t until = c->nowMs() + AUD_VAR_TAKE_WAIT_MS;
    for (;;) {
        uint8_t head[4] = {};
        if (getGAudioVarVal(AUD_VAR_EGRESS_OPEN, sizeof head, head) != 0 || head[kTakenByte] == 0)
            return true;
        if (c->nowMs() >= until)
            return false;
        c->sleepMs(kReplyPollMs);
    }
}

}  // namespace

// The block must be written before the event is posted, so that the parameters are in place when
// the event arrives. There is one block for all egress opens, hence the wait for the previous one
// to be taken. Key and salt sit at 20 and 36, 16 bytes each, and the last word at 60 ends the 64
// bytes exactly.
int AUD_MT_OpenEgressChannel(uint32_t conferenceId, uint32_t passThruId, uint32_t flag, uint32_t payloadCapability,
                             uint32_t packetMs, const uint16_t* localPort, uint32_t rxAddress, uint32_t algorithm,
                             uint16_t keyLength, uint16_t saltLength, const uint8_t* key, const uint8_t* salt,
                             uint32_t rfc2833Type, uint32_t mrMode, uint32_t mrParty) {
    uint8_t block[64] = {};
    put16(block + 0, localPort ? *localPort : 0);
    block[kTakenByte] = 1;
    put32(block + 8, rxAddress);
    put32(block + 12, algorithm);
    keyLength = cutKey(keyLength, "Egress");
    saltLength = cutKey(saltLength, "Egress");
    put16(block + 16, keyLength);
    put16(block + 18, saltLength);
    if (key)
        memcpy(block + 20, key, keyLength);
    if (salt)
        memcpy(block + 36, salt, saltLength);
    put32(block + 52, rfc2833Type);
    put32(block + 56, mrMode);
    put32(block + 60, mrParty);
    // A timeout is only logged; the new parameters then replace the old ones.
    if (!waitBlockTaken())
        syslog(LOG_WARNING, "AUD_MT_OpenEgressChannel: the last open's parameters were not taken in %u ms",
               AUD_VAR_TAKE_WAIT_MS);
    const int rc = setGAudioVarVal(AUD_VAR_EGRESS_OPEN, sizeof block, block);
    // Wipes the key and salt from the stack before either return. Unlike a plain memset,
    // explicit_bzero is not optimized away.
    explicit_bzero(block, sizeof block);
    if (rc != 0)
        return -1;
    const uint32_t w[5] = {conferenceId, passThruId, flag, payloadCapability, packetMs};
    return AUD_postEvent(AUD_EV_OPEN_EGRESS, w, 5);
}

// Unlike the egress open, everything travels inside the event, so no shared block or wait is
// needed. The key is at 44, the salt at 60, and the fields fill all 88 bytes.
int AUD_MT_OpenIngressChannel(uint32_t conferenceId, uint32_t passThruId, uint32_t flag, uint32_t remoteAddress,
                              int16_t remotePort, uint32_t payloadCapability, uint32_t packetMs,
                              uint32_t silenceSuppression, uint32_t precedence, uint32_t algorithm,
                              uint16_t keyLength, uint16_t saltLength, const uint8_t* key, const uint8_t* salt,
                              uint32_t rfc2833Type, uint32_t mrMode, uint32_t mrParty) {
    uint8_t area[88] = {};
    put32(area + 0, conferenceId);
    put32(area + 4, passThruId);
    put32(area + 8, flag);
    put32(area + 12, remoteAddress);
    // The port is sign-extended to a full word: 40000 arrives as the int16_t -25536 and is stored
    // as 0xFFFF9C40, whose low 16 bits are still 40000.
    put32(area + 16, static_cast<uint32_t>(static_cast<int32_t>(remotePort)));
    put32(area + 20, payloadCapability);
    put32(area + 24, packetMs);
    put32(area + 28, silenceSuppression);
    put32(area + 32, precedence);
    put32(area + 36, algorithm);
    keyLength = cutKey(keyLength, "Ingress");
    saltLength = cutKey(saltLength, "Ingress");
    put16(area + 40, keyLength);
    put16(area + 42, saltLength);
    if (key)
        memcpy(area + 44, key, keyLength);
    if (salt)
        memcpy(area + 60, salt, saltLength);
    put32(area + 76, rfc2833Type);
    put32(area + 80, mrMode);
    put32(area + 84, mrParty);
    const int rc = AUD_postEventData(AUD_EV_OPEN_INGRESS, area, sizeof area);
    explicit_bzero(area, sizeof area);
    return rc;
}

// Waits for the media server's answer and returns its low 16 bits; 0 means that no port was
// obtained.
uint32_t AUD_MT_RTPGetPortNumber(void) {
    uint32_t port = 0;
    if (AUD_postEventForReply(AUD_EV_ASSIGN_PORT, 0, 0, &port, sizeof port) != 0)
        return 0;
    return port & 0xFFFF;
}
