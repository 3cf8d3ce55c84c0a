// Named event queues over System V message queues. The queue's name is a
// file at the path (created by the reader, mode 0600) that holds the queue's
// id, so every process that can see the file finds the same queue. The
// reader makes the queue under the key ftok(path, 'Q') gives; when another
// queue already holds that key (two names whose files share the key's bits)
// it makes one without a key instead.
#include "mosk_fifo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>

struct FifoQueue {
    std::atomic<int> msqid;  // followed again by name when the queue is made anew
    char path[PATH_MAX];
};

namespace {

constexpr int kProjectId = 'Q';
constexpr long kRecordType = 1;

// What travels in the message queue: the type word, then the record's
// header and its valid data words only.
struct WireMsg {
    long mtype;
    uint32_t words[2 + FIFO_MAX_WORDS];
};

key_t keyOf(const struct stat& st) {
    // Same bits as glibc's ftok: project id, low byte of the device, low 16
    // bits of the inode.
    const auto dev = static_cast<uint32_t>(st.st_dev);
    const auto ino = static_cast<uint32_t>(st.st_ino);
    const uint32_t k = (static_cast<uint32_t>(kProjectId) << 24) | ((dev & 0xffu) << 16) |
                       (ino & 0xffffu);
    return static_cast<key_t>(k);
}

bool validPath(const char* path) {
    if (!path || !path[0])
        return false;
    return std::strlen(path) < PATH_MAX;
}

// What the name file holds once its reader has made the queue.
struct NameRecord {
    uint32_t magic;
    int32_t msqid;
};
static_assert(sizeof(NameRecord) == 8);
static_assert(offsetof(NameRecord, msqid) == 4);
constexpr uint32_t kNameMagic = 0x31444951;  // "QID1"

bool readName(int fd, int& msqid) {
    NameRecord r{};
    if (pread(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r) || r.magic != kNameMagic ||
        r.msqid < 0)
        return false;
    msqid = r.msqid;
    return true;
}

// The id still names the queue made for this file: one with the file's key,
// or one without a key. A file left from another IPC namespace may hold an
// id that names some other queue there.
bool stillOurs(int id, const struct stat& st) {
    struct msqid_ds ds {};
    if (msgctl(id, IPC_STAT, &ds) != 0)
        return false;
    return ds.msg_perm.__key == keyOf(st) || ds.msg_perm.__key == IPC_PRIVATE;
}

// The reader's side, with the name file locked: the queue the file names
// when it is still there, else a new one whose id the file then holds.
int makeQueue(int fd, const struct stat& st, const char* path) {
    int id = -1;
    if (readName(fd, id) && stillOurs(id, st))
        return id;
    const key_t key = keyOf(st);
    id = msgget(key, IPC_CREAT | IPC_EXCL | 0600);
    if (id < 0 && errno == EEXIST) {
        // The key is another name's: its queue is not this one.
        syslog(LOG_WARNING, "fifo %s: key 0x%x belongs to another queue; using one without a key",
               path, static_cast<unsigned>(key));
        id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    }
    if (id < 0)
        return FIFO_ERR_SYSTEM;
    const NameRecord r{kNameMagic, id};
    if (pwrite(fd, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        const int err = errno;
        msgctl(id, IPC_RMID, nullptr);
        errno = err;
        return FIFO_ERR_SYSTEM;
    }
    return id;
}

// Finds the queue named by path. create: make the name file and the queue
// when missing. Returns the queue id, or a FIFO_ERR_* value.
int resolve(const char* path, bool create) {
    if (!validPath(path)) {
        errno = EINVAL;
        return FIFO_ERR_INVALID;
    }
    // Never follow a link at the name; never wait on a pipe put there.
    const int flags = create ? (O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                             : (O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int fd = open(path, flags, 0600);
    if (fd < 0)
        return errno == ENOENT ? FIFO_ERR_NOQUEUE : FIFO_ERR_SYSTEM;
    struct stat st {};
    int id = FIFO_ERR_SYSTEM;
    if (fstat(fd, &st) < 0) {
        id = FIFO_ERR_SYSTEM;
    } else if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        id = FIFO_ERR_INVALID;
    } else if (create) {
        // One reader at a time makes the queue of a name.
        id = flock(fd, LOCK_EX) == 0 ? makeQueue(fd, st, path) : FIFO_ERR_SYSTEM;
    } else if (!readName(fd, id) || !stillOurs(id, st)) {
        errno = ENOENT;  // its reader has not made the queue (yet)
        id = FIFO_ERR_NOQUEUE;
    }
    const int savedErrno = errno;
    close(fd);
    errno = savedErrno;
    return id;
}

int checkRecord(uint32_t count, const uint32_t* data) {
    if (count > FIFO_MAX_WORDS) {
        errno = EMSGSIZE;
        return FIFO_ERR_TOO_BIG;
    }
    if (count > 0 && !data) {
        errno = EINVAL;
        return FIFO_ERR_INVALID;
    }
    return FIFO_OK;
}

// Queue removed under us (EIDRM), or the id no longer names a queue (EINVAL).
bool queueGone(int err) { return err == EIDRM || err == EINVAL; }

// Many callers do not test the result, so a full queue is also logged: the
// first time and then at every power of two, so a stuck reader cannot flood
// the log.
std::atomic<uint32_t> gFullCount{0};

void logFull(const char* path, uint32_t kind) {
    const uint32_t n = gFullCount.fetch_add(1) + 1;
    if ((n & (n - 1)) == 0)
        syslog(LOG_WARNING, "fifo %s full: record of kind 0x%x not queued (%u so far)", path, kind,
               n);
}

int sendTo(int msqid, const char* path, uint32_t kind, uint32_t count, const uint32_t* data,
           int wait) {
    WireMsg m;
    m.mtype = kRecordType;
    m.words[0] = kind;
    m.words[1] = count;
    if (count > 0)
        std::memcpy(&m.words[2], data, count * sizeof(uint32_t));
    const size_t bytes = (2 + count) * sizeof(uint32_t);
    for (;;) {
        if (msgsnd(msqid, &m, bytes, wait ? 0 : IPC_NOWAIT) == 0)
            return FIFO_OK;
        if (errno == EINTR && wait)
            continue;
        if (errno == EAGAIN) {
            logFull(path, kind);
            errno = EAGAIN;
            return FIFO_ERR_FULL;
        }
        return queueGone(errno) ? FIFO_ERR_NOQUEUE : FIFO_ERR_SYSTEM;
    }
}

}  // namespace

extern "C" {

FifoHandle fifoCreate(const char* path, int flags) {
    if (flags != 0) {
        errno = EINVAL;
        return nullptr;
    }
    const int id = resolve(path, true);
    if (id < 0)
        return nullptr;
    auto* q = new (std::nothrow) FifoQueue;
    if (!q) {
        errno = ENOMEM;
        return nullptr;
    }
    q->msqid = id;
    std::strncpy(q->path, path, sizeof q->path - 1);
    q->path[sizeof q->path - 1] = '\0';
    return q;
}

int fifoSend(FifoHandle queue, uint32_t kind, uint32_t count, const uint32_t* data, int wait) {
    if (!queue) {
        errno = EINVAL;
        return FIFO_ERR_INVALID;
    }
    const int chk = checkRecord(count, data);
    if (chk != FIFO_OK)
        return chk;
    int rc = sendTo(queue->msqid.load(), queue->path, kind, count, data, wait);
    if (rc == FIFO_ERR_NOQUEUE) {
        // The reader made the queue again (it was removed): follow the name.
        const int id = resolve(queue->path, false);
        if (id < 0)
            return id;
        queue->msqid = id;
        rc = sendTo(id, queue->path, kind, count, data, wait);
    }
    return rc;
}

int fifoNameSend(const char* path, uint32_t kind, uint32_t count, const uint32_t* data, int wait) {
    const int chk = checkRecord(count, data);
    if (chk != FIFO_OK)
        return chk;
    const int id = resolve(path, false);
    if (id < 0)
        return id;
    return sendTo(id, path, kind, count, data, wait);
}

int fifoRead(FifoHandle queue, FifoRecord** record, int block) {
    if (!queue || !record) {
        errno = EINVAL;
        return FIFO_ERR_INVALID;
    }
    *record = nullptr;
    WireMsg m;
    for (;;) {
        // MSG_NOERROR: an oversized foreign message is cut and then dropped
        // below, instead of blocking the queue for ever with E2BIG.
        const ssize_t n = msgrcv(queue->msqid.load(), &m, sizeof m.words, 0,
                                 MSG_NOERROR | (block ? 0 : IPC_NOWAIT));
        if (n < 0) {
            if (errno == EINTR && block)
                continue;
            if (errno == ENOMSG)
                return FIFO_ERR_EMPTY;
            return queueGone(errno) ? FIFO_ERR_NOQUEUE : FIFO_ERR_SYSTEM;
        }
        const auto bytes = static_cast<size_t>(n);
        const uint32_t count = bytes >= 8 ? m.words[1] : 0;
        if (bytes < 8 || count > FIFO_MAX_WORDS || bytes != (2 + count) * sizeof(uint32_t)) {
            syslog(LOG_WARNING, "fifo %s: dropped a malformed record of %zu bytes", queue->path,
                   bytes);
            continue;
        }
        auto* r = static_cast<FifoRecord*>(std::calloc(1, sizeof(FifoRecord)));
        if (!r) {
            // The record is already off the queue; say so rather than lose it quietly.
            syslog(LOG_ERR, "fifo %s: no memory for a record of kind %u", queue->path,
                   m.words[0]);
            errno = ENOMEM;
            return FIFO_ERR_SYSTEM;
        }
        r->kind = m.words[0];
        r->count = count;
        if (count > 0)
            std::memcpy(r->data, &m.words[2], count * sizeof(uint32_t));
        *record = r;
        return FIFO_OK;
    }
}

void evqMsgFree(FifoRecord* record) { std::free(record); }

void fifoClose(FifoHandle queue) { delete queue; }

int fifoDestroy(FifoHandle queue) {
    if (!queue) {
        errno = EINVAL;
        return FIFO_ERR_INVALID;
    }
    int rc = FIFO_OK;
    if (msgctl(queue->msqid.load(), IPC_RMID, nullptr) < 0)
        rc = queueGone(errno) ? FIFO_OK : FIFO_ERR_SYSTEM;
    unlink(queue->path);
    delete queue;
    return rc;
}

}  // extern "C"
