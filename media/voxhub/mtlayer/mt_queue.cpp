// The media server's own queue "/tmp/mqMT", its keys, the System V semaphore
// helpers, the asynchronous-event queue and the headset-button interrupt.
#include "vx_mt.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "devio.h"
#include "mosk_status.h"
#include "voxhub.h"
#include "vxlog.h"

namespace {

struct KeyLetter {
    const char* path;
    char letter;
};
constexpr KeyLetter kLetters[] = {
    {VX_AEVENT_QUEUE, 'a'}, {VX_MT_QUEUE, 'm'}, {"/tmp/mqVieo", 'v'},
    {"/tmp/dhcp_get_msg_que", 'd'}, {"/tmp/inetd_msg_que", 'b'},
};

// Paths outside the table share the letter 'x'. ftok also mixes in the file's inode and device, so
// two such paths normally still get different keys.
char letterOf(const char* path) {
    for (const KeyLetter& k : kLetters)
        if (strcmp(k.path, path) == 0)
            return k.letter;
    return 'x';
}

std::atomic<int> gSemOk{0}, gSemBad{0};
std::atomic<int> gAsyncQueue{-1};  // the asynchronous-event queue once opened

// The MTAsyncEvent: the MTRequest head, 32 bytes after the type word.
struct AsyncWire {
    // System V messages begin with a long type that the size argument leaves out, so one event
    // counts as 8 words of 4 bytes, 32 in all.
    long type;
    uint32_t w[8];
};

}  // namespace

int mtFtok(const char* path) {
    const char letter = letterOf(path);
    key_t key = ftok(path, letter);
    vxLog(LOG_DEBUG, "ftok(%s,%c)=%x\n", path, letter, static_cast<unsigned>(key));
    // ftok needs an existing file, so a missing one is created empty and the key computed again.
    // With any other error the key stays -1. O_NOFOLLOW refuses a symbolic link as the last part
    // of the path.
    if (key == -1 && errno == ENOENT) {
        const int fd = open(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        vxLog(LOG_DEBUG, "open(%s)=%d, errno=%d\n", path, fd, fd < 0 ? errno : 0);
        if (fd >= 0)
            close(fd);
        key = ftok(path, letter);
        vxLog(LOG_DEBUG, "second try, ftok(%s,%c)=%x\n", path, letter, static_cast<unsigned>(key));
    }
    return static_cast<int>(key);
}

int mtQueuePost(long type, const void* body, size_t size) {
    const int key = mtFtok(VX_MT_QUEUE);
    // Without IPC_CREAT a post does not make the queue: until someone has opened it, the result is
    // -1.
    const int q = key == -1 ? -1 : msgget(key, 0);
    if (q < 0)
        return -1;
    auto m = std::make_unique<VxMtqMessage>();
    m->type = type;
    size = size < sizeof m->body ? size : sizeof m->body;
    memcpy(m->body, body, size);
    // IPC_NOWAIT makes a full queue an error for the poster instead of a wait.
    return msgsnd(q, m.get(), size, IPC_NOWAIT);
}

// The table stays the caller's and must outlive q, which keeps just the pointer. Opening clears
// it, so handlers are added afterwards. An existing id of 0 or more is used as it is; with a
// negative one the path's queue is found or created.
int mtQueueOpen(int existing, const char* path, MtQueue* q, MtQueueSlot* table, uint32_t count) {
    memset(table, 0, sizeof(MtQueueSlot) * count);
    q->slots = table;
    q->count = count;
    q->id = existing;
    if (existing >= 0)
        return existing;
    const key_t key = mtFtok(path);
    const int id = key == -1 ? -1 : msgget(key, IPC_CREAT | 0600);
    if (id < 0) {
        vxLog(LOG_ERR, "msgget(%s,IPC_CREAT)=%d, errno=%d, MSGMNI=%d\n", path, id, errno, 16);
        vxLog(LOG_ERR, "message queue with demux: Couldn't open queue %s, quiting\r\n", path);
        errno = MT_ERR_QUEUE;
        return -1;
    }
    q->id = id;
    return id;
}

// The type is itself the slot index: with a count of 3, types 0 to 2 fit and type 3 is refused.
// Adding a type again replaces its handler.
int mtQueueAddHandler(MtQueue* q, long type, MtQueueHandler handler, void* arg) {
    if (type < 0 || static_cast<unsigned long>(type) >= q->count) {
        errno = MT_ERR_RANGE;
        return -1;
    }
    q->slots[type] = MtQueueSlot{type, handler, arg};
    return 0;
}

// A type inside the table is settled there: if its slot has no handler, the message is dropped
// with 0. Types outside the table go to aecProcess.
int mtQueueDeliver(MtQueue* q, long type, const void* body, size_t size) {
    if (type >= 0 && static_cast<unsigned long>(type) < q->count) {
        const MtQueueSlot& s = q->slots[type];
        return s.handler ? s.handler(s.arg, body, size) : 0;
    }
    return vxImpl.aecProcess(type, body, size);
}

int mtParseInternalEvent(const void* body, size_t size, VxInternalEvent* out) {
    memset(out, 0, sizeof *out);
    if (!body || size < 8 || size > sizeof *out)
        return -1;
    memcpy(out, body, size);
    // The length word must agree with the bytes received after the 8-byte head and leave room for
    // the closing zero: 20 bytes received allow a length of 12 at most. A refused event is zeroed
    // again, so the caller sees no half-parsed data.
    if (out->length > size - 8 || out->length >= sizeof out->text) {
        memset(out, 0, sizeof *out);
        return -1;
    }
    out->text[out->length] = 0;
    return 0;
}

int mtQueueServe(MtQueue* q) {
    auto m = std::make_unique<VxMtqMessage>();
    // A negative type asks for the lowest type up to that limit, so a 2 is served before a 3 that
    // was sent earlier, and higher types stay queued. The call blocks while nothing matches.
    const ssize_t n = msgrcv(q->id, m.get(), sizeof m->body, -static_cast<long>(VX_MTQ_TYPE_MAX), 0);
    if (n < 0)
        return -1;
    mtQueueDeliver(q, m->type, m->body, static_cast<size_t>(n));
    return 0;
}

int semCreate(const char* path) {
    const key_t key = mtFtok(path);
    const int id = key == -1 ? -1 : semget(key, 1, IPC_CREAT | 0600);
    // SETVAL also runs on a semaphore that already existed: units given before are dropped, and
    // the next semTake waits for a new semGive.
    if (id < 0 || semctl(id, 0, SETVAL, 0) != 0)
        return -1;
    return id;
}

// Id 0 is a good semaphore (the first of a fresh IPC namespace): only a negative id is refused.
int semTake(int id) {
    if (id < 0) {
        errno = EINVAL;
        return -1;
    }
    struct sembuf op {0, -1, 0};
    int rc;
    while ((rc = semop(id, &op, 1)) != 0 && errno == EINTR) {
    }
    if (rc == 0) {
        ++gSemOk;
        return 0;
    }
    // The logging and the semctl probe below can change errno, so the value from semop is kept and
    // put back for the caller.
    const int err = errno;
    ++gSemBad;
    if (err == 38 || err == 116)
        vxLog(LOG_ERR, "***DSP- waitevent:id %8x, status %d, errno %d, totoal bad %d, total OK %d\n\r",
              static_cast<unsigned>(id), rc, err, gSemBad.load(), gSemOk.load());
    if (semctl(id, 0, GETVAL) < 0)
        vxLog(LOG_ERR, "semTake:sem id=%d, semval=%d\n", id, -1);
    errno = err;
    return -1;
}

int semGive(int id) {
    if (id < 0) {
        errno = EINVAL;
        return -1;
    }
    struct sembuf op {0, 1, IPC_NOWAIT};
    const int rc = semop(id, &op, 1);
    if (rc != 0 && semctl(id, 0, GETVAL) < 0)
        vxLog(LOG_ERR, "semGive:sem id=%d, semval=%d\n", id, -1);
    return rc;
}

uint32_t msElapsed() {
    using Clock = std::chrono::steady_clock;
    // The first call sets the origin. The 32-bit result wraps after 2^32 ms, about 49.7 days, so
    // intervals need unsigned subtraction.
    static const Clock::time_point start = Clock::now();
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int ethStatsLog() {
    errno = ENOSYS;
    vxLog(LOG_DEBUG, " ETHSTAT-  sysctl {3, 2, 0, 7}: %s\n", strerror(errno));
    return -1;
}

int ethStatsRead() {
    errno = ENOSYS;
    vxLog(LOG_DEBUG, " ETHSTAT-  sysctl {3, 2, 0, 1}: %s\n", strerror(errno));
    return -1;
}

int statusProbe() {
    StatusInfo s{};
    getStatusInfo(&s);
    return static_cast<int>(kStatusMulticastJitter);
}

int gpio3Ioctl(int request, int value) {
    const int fd = devio_open("/dev/GPIO3", O_RDONLY | O_NONBLOCK | O_ASYNC);
    if (fd < 0) {
        vxLog(LOG_ERR, "open GPIO3 device error ---> %d %s\n", errno, strerror(errno));
        return -1;
    }
    vxLog(LOG_NOTICE, "GPIO3 Interupt = %d\n", value);
    devio_ioctl(fd, static_cast<unsigned long>(request), &value);
    devio_close(fd);
    return 0;
}

// Sends one event whose queue type is also its first word, so kind must be above 0 for msgsnd to
// accept it. Words not set here stay 0. The result is -1 until asyncDspStarted has opened the
// queue, and also when the queue is full.
int doorAsync(uint32_t kind, uint32_t v1, uint32_t v2, uint32_t v3) {
    const int q = gAsyncQueue.load();
    if (q < 0)
        return -1;
    AsyncWire w{};
    w.type = static_cast<long>(kind);
    w.w[0] = kind;
    w.w[1] = 32;
    w.w[4] = v1;
    w.w[5] = v2;
    w.w[6] = v3;
    if (vxDebug(VX_DBG_DUMP_REQUESTS))
        vxLog(LOG_DEBUG, "LIBMT/MT- \tasync event %u: %u %u %u\n", kind, v1, v2, v3);
    return msgsnd(q, &w, sizeof w.w, IPC_NOWAIT);
}

void asyncDspStarted() {
    // The id is kept after the first successful open and later calls reuse it. If the open fails,
    // no event is sent and the next call tries again.
    if (gAsyncQueue.load() < 0) {
        const key_t key = mtFtok(VX_AEVENT_QUEUE);
        const int id = key == -1 ? -1 : msgget(key, IPC_CREAT | 0600);
        if (id < 0)
            return;
        gAsyncQueue = id;
    }
    vxLog(LOG_INFO, "MediaTermination: Send an asynchonous event DSP_STARTED\n\r");
    doorAsync(4, 0, 0, 0);
}
