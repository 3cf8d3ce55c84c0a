// The two queue threads: the main audio-event queue and the tone queue that
// paces custom tones.
#include "vx_audev.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include "mosk_audio.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// Two threads block on System V message queues: one hands its events to AudioEventDispatch, the
// other plays custom tones one after another. Each takes a queue id from its argument or opens the
// queue by path. The tone thread is steered by gPacing, which other code changes through
// audPacingSet, with gPaceCond to wake it. EventWire is the layout msgrcv fills: the long type
// must come first and carries the client id in its low byte, and the event begins with its code.
struct EventWire {
    long type;
    AudioEvent ev;
};

// Custom-tone pacing, shared by the two threads: state under the mutex, waits on the condition.
std::mutex gPaceLock;
std::condition_variable gPaceCond;
// 1 plays the next tone and then waits, 2 holds the tone thread, and 3 drops the tone in hand and
// empties the queue. With another value just the received tone is dropped.
int gPacing = 1;  // guarded by gPaceLock

int myPriority() { return getpriority(PRIO_PROCESS, 0); }

}  // namespace

int audPacing() {
    std::lock_guard<std::mutex> g(gPaceLock);
    return gPacing;
}

// Without signal, a tone thread already waiting sees the new state only at its next wake. The lock
// is released before the notify so the woken thread can take it at once.
void audPacingSet(int state, bool signal) {
    {
        std::lock_guard<std::mutex> g(gPaceLock);
        gPacing = state;
    }
    if (signal)
        gPaceCond.notify_all();
}

// Ends the timed wait after a tone early; a thread held by state 2 wakes, finds it unchanged and
// waits again.
void audPacingWake() { gPaceCond.notify_all(); }

// Only the low bytes are compared, and entry 7 names clients not found in 1 to 6.
const char* audClientName(uint32_t clientId) {
    for (int i = 1; i <= 6; ++i)
        if ((audioClientList[i].id & 0xFF) == (clientId & 0xFF))
            return audioClientList[i].name;
    return audioClientList[7].name;
}

// The file exists only to give ftok a key, so its descriptor is closed at once. Senders need the
// same path and project id 0 to reach this queue.
int audOpenQueue(const char* path) {
    const int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        vxLog(LOG_ERR, "AudRspQueue_init, failed to create file %s: %d \n", path, errno);
        return -1;
    }
    close(fd);
    vxLog(LOG_INFO, "%s file created\n", path);
    const key_t key = ftok(path, 0);
    if (key == -1) {
        vxLog(LOG_ERR, "audioEventThread failed to create msg key errno: %d %s\n", errno, strerror(errno));
        return -1;
    }
    const int q = msgget(key, IPC_CREAT | 0600);
    if (q < 0) {
        vxLog(LOG_ERR, "failed to create msg queue errno: %d %s\n", errno, strerror(errno));
        return -1;
    }
    // A queue made earlier by another program keeps its owner and mode: take it back.
    struct msqid_ds ds {};
    if (msgctl(q, IPC_STAT, &ds) == 0 && (ds.msg_perm.uid != geteuid() || (ds.msg_perm.mode & 0777) != 0600)) {
        ds.msg_perm.uid = geteuid();
        ds.msg_perm.gid = getegid();
        ds.msg_perm.mode = 0600;
        if (msgctl(q, IPC_SET, &ds) != 0)
            vxLog(LOG_ERR, "queue %s keeps the mode of another owner: %s\n", path, strerror(errno));
    }
    return q;
}

int audReceiveOne(int queue) {
    // make_unique zeroes the buffer, so the words logged after a short event are zeros.
    auto w = std::make_unique<EventWire>();
    const ssize_t n = msgrcv(queue, w.get(), sizeof w->ev, 0, 0);
    if (n < 0 && errno == EINTR)
        return -1;  // a signal for the signal thread: no receive error
    if (n <= 0) {
        vxLog(LOG_ERR, "AudioServer Event Rcv Error \n");
        return -1;
    }
    if (n < 4) {
        vxLog(LOG_WARNING, "audio event of %zd bytes has no code: dropped\n", n);
        return 0;
    }
    const uint32_t client = static_cast<uint32_t>(w->type) & 0xFF;
    const uint32_t code = w->ev.code;
    // The length passed on excludes the 4-byte code: a 20-byte event has 16 argument bytes.
    const size_t len = static_cast<size_t>(n) - 4;
    if (code != AUD_EV_BATTERY_TO_GUI && code != AUD_EV_LED)
        vxLog(LOG_DEBUG, "AudioServer Event from %s(%2d): %4d %4d %4d %4d\n", audClientName(client),
              static_cast<int>(client), static_cast<int>(code), static_cast<int>(w->ev.arg.w[0]),
              static_cast<int>(w->ev.arg.w[1]), static_cast<int>(w->ev.arg.w[2]));
    AudioEventDispatch(client, code, reinterpret_cast<const uint8_t*>(w->ev.arg.text), len);
    return 0;
}

// A null argument or a negative id opens the queue by path. The int must stay valid until the
// thread has read it.
static int queueOf(void* arg, const char* path) {
    const int given = arg ? *static_cast<const int*>(arg) : -1;
    return given >= 0 ? given : audOpenQueue(path);
}

void* AudioEventThread(void* arg) {
    const int q = queueOf(arg, AUD_EVENT_QUEUE);
    if (q < 0)
        return nullptr;
    vxLog(LOG_INFO, "create g_AudEventQueue-  msgGet qid = : %x \n", static_cast<unsigned>(q));
    if (nice(-1) == -1 && errno != 0)
        vxLog(LOG_WARNING, "audioEvent thread: nice: %s\n", strerror(errno));
    vxLog(LOG_INFO, "audioEvent thread created pid=%d, priority=%d \n", static_cast<int>(getpid()), myPriority());
    // The reset must come first, because it would wipe the path and lastToneMs set below.
    audReset();
    audEnv().mt(MT_START, nullptr, 0, nullptr, 0, nullptr, 0);
    audState().path = audEnv().audioPath();
    vxImpl.rtpReceiveInit();
    audState().lastToneMs = audEnv().nowMs();
    vxImpl.dtmfDefaults();
    for (;;) {
        if (audReceiveOne(q) != 0 && (errno == EIDRM || errno == EINVAL)) {
            vxLog(LOG_ERR, "audio event queue gone: the thread ends\n");
            return nullptr;
        }
    }
}

void* AudioTestEventThread(void* arg) {
    const int q = queueOf(arg, AUD_TONE_QUEUE);
    if (q < 0)
        return nullptr;
    if (nice(-1) == -1 && errno != 0)
        vxLog(LOG_WARNING, "audioToneEvent thread: nice: %s\n", strerror(errno));
    vxLog(LOG_INFO, "audioToneEvent thread created pid=%d, priority=%d \n", static_cast<int>(getpid()), myPriority());
    auto w = std::make_unique<EventWire>();
    for (;;) {
        const ssize_t n = msgrcv(q, w.get(), sizeof w->ev, 0, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 4) {
            vxLog(LOG_ERR, "AudioServer Event Rcv Error \n");
            if (n < 0 && (errno == EIDRM || errno == EINVAL))
                return nullptr;
            continue;
        }
        vxLog(LOG_DEBUG, "AudioServer Event: (%4d) %4d %4d %4d %4d\n", static_cast<int>(w->ev.code),
              static_cast<int>(w->ev.arg.w[0]), static_cast<int>(w->ev.arg.w[1]), static_cast<int>(w->ev.arg.w[2]),
              static_cast<int>(w->ev.arg.w[3]));
        if (w->ev.code != AUD_EV_CUSTOM_TONE)
            continue;
        std::unique_lock<std::mutex> g(gPaceLock);
        gPaceCond.wait(g, [] { return gPacing != 2; });
        if (gPacing == 1) {
            // The lock is dropped during the DSP call so that audPacingSet is not blocked
            // meanwhile.
            g.unlock();
            AUD_MT_StartCustomToneDsp(w->ev.arg.w, 1);
            g.lock();
            // A notify ends this wait; without one the next tone may start after 5 seconds.
            gPaceCond.wait_for(g, std::chrono::seconds(5));
        }
        // State 3 can be set before the tone or during the wait, so it is tested after both.
        // IPC_NOWAIT ends the loop once the queue is empty, and the state stays 3 until changed
        // elsewhere.
        if (gPacing == 3) {
            g.unlock();
            while (msgrcv(q, w.get(), sizeof w->ev, 0, IPC_NOWAIT) >= 0) {
            }
        }
    }
}
