/*
 * Runs a select() loop that serves registered sockets, one-shot timers and commands arriving on a
 * local datagram socket. Sockets and timers live in fixed tables whose entries move between a free
 * and a used list, and a generation number in each entry reveals that it was freed or reused while
 * callbacks ran. One recursive lock guards the tables; the loop holds it during callbacks and lets
 * go of it around select(). Other threads and signal handlers end a blocking select() by sending
 * the command socket a one-byte message. Call secLoop_init first, then register sockets, timers
 * and commands, then appLoop, and secLoop_cleanup at the end.
 */
#include "sec_apploop.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sec_log.h"
#include "sec_req.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_apploop/sec_apploop";

namespace {

// Includes the terminator, so descriptions are cut to 31 characters.
constexpr size_t kDescLen = 32;
constexpr size_t kCmdBufLen = 256;

// A used entry belongs to one descriptor and is found through byFd. fd is -1 while the entry is
// free.
struct SockEntry {
    SecListElem link;  // first: the list casts elements to entries
    // Equals the entry's place in the array; one byte limits kLoopMaxSockets to 256.
    uint8_t index;
    int fd;
    LoopSockCb rdCb;
    void* rdData;
    LoopSockCb wrCb;
    void* wrData;
    // One-shot request for a write callback: reqSockWr sets it and serveFds clears it just before
    // the call.
    uint8_t wrSched;
    // Separate from the callback, so setSockOpMode can pause reading without losing the
    // registration.
    uint32_t rdEn;
    uint32_t wrEn;
    int closeTimer;    // delayed close pending: its timer id
    uint32_t gen;      // changes whenever the entry is taken or freed
    char desc[kDescLen];
};

// Timers fire once. id is the fixed array index and is handed out again after the timer ends, so
// gen is what tells two uses apart.
struct TimerEntry {
    // Must stay first, because timerOf casts the list element straight to the entry.
    SecListElem link;
    int id;
    int active;
    LoopTimerCb cb;
    void* data;
    int periodMs;
    // Absolute time on the loop's clock, not the time left.
    int64_t dueMs;
    uint32_t gen;
    char desc[kDescLen];
};

struct CmdSlot {
    int id;
    char name[kDescLen];
    LoopCmdCb cb;
    void* data;
};

// Uses the monotonic clock, so setting the wall clock does not shift timers. Seconds are widened
// before the multiplication to avoid overflow where time_t has 32 bits.
int64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct LoopState {
    // Recursive because callbacks run with it held and call addSock, delSock or addTimer, which
    // lock it again.
    std::recursive_mutex lock;
    SockEntry socks[kLoopMaxSockets];
    SockEntry* byFd[kLoopMaxFds];
    SecList sockList;
    TimerEntry timers[kLoopMaxTimers];
    SecList timerList;
    CmdSlot cmds[kLoopMaxCmds];
    // Set once the tables have been built and kept through secLoop_cleanup, whereas initialised
    // says that appLoop may be entered.
    bool tablesReady = false;
    bool initialised = false;
    char cmdPath[108] = {};
    char passwd[kLoopCmdPasswdLen + 1] = {};
    bool havePasswd = false;
    LoopClock clock = monotonicMs;
};

// Static storage is zeroed before construction, so the generation counts that the table set-up
// reads on its first run start at 0.
LoopState& st() {
    static LoopState s;
    return s;
}

// Read by signal handlers: plain atomics, no lock.
std::atomic<int> gCmdFd{-1};
// 1 from just before the loop releases its lock until select() has returned; secLoop_wake sends
// nothing outside that span.
std::atomic<int> gInSelect{0};
std::atomic<int> gExitRequested{0};
std::atomic<uint32_t> gExitMode{LOOP_EXIT_NONE};

SockEntry* sockOf(SecListElem* e) { return reinterpret_cast<SockEntry*>(e); }
TimerEntry* timerOf(SecListElem* e) { return reinterpret_cast<TimerEntry*>(e); }

void copyDesc(char* out, const char* desc) {
    snprintf(out, kDescLen, "%s", desc && desc[0] ? desc : "unknown");
}

// Rebuilds the table without closing descriptors; secLoop_cleanup closes them first.
void initSockTable() {
    LoopState& s = st();
    secListInit(&s.sockList);
    for (int i = kLoopMaxSockets - 1; i >= 0; --i) {
        SockEntry& e = s.socks[i];
        // The count survives the reset and moves on, so a generation remembered from before no
        // longer matches.
        const uint32_t gen = e.gen + 1;
        e = SockEntry{};
        e.gen = gen;
        e.index = static_cast<uint8_t>(i);
        e.fd = -1;
        e.closeTimer = -1;
        secListAdd(&s.sockList, &e.link);
    }
    for (auto& p : s.byFd)
        p = nullptr;
}

void initTimerTable() {
    LoopState& s = st();
    secListInit(&s.timerList);
    for (int i = kLoopMaxTimers - 1; i >= 0; --i) {
        TimerEntry& t = s.timers[i];
        const uint32_t gen = t.gen + 1;
        t = TimerEntry{};
        t.gen = gen;
        t.id = i;
        secListAdd(&s.timerList, &t.link);
    }
}

void freeSockEntry(SockEntry* e) {
    LoopState& s = st();
    // The check on the owner keeps a map slot that already belongs to another entry from being
    // cleared.
    if (e->fd >= 0 && e->fd < kLoopMaxFds && s.byFd[e->fd] == e)
        s.byFd[e->fd] = nullptr;
    secListDel(&s.sockList, &e->link);
    // The link now chains the free list: it outlives the reset.
    const SecListElem link = e->link;
    const uint8_t index = e->index;
    // Raising the count tells serveFds, which may be in the middle of a pass, to skip this entry.
    const uint32_t gen = e->gen + 1;
    *e = SockEntry{};
    e->link = link;
    e->index = index;
    e->gen = gen;
    e->fd = -1;
    e->closeTimer = -1;
}

void freeTimerEntry(TimerEntry* t) {
    secListDel(&st().timerList, &t->link);
    t->active = 0;
    t->cb = nullptr;
    t->data = nullptr;
    ++t->gen;
}

// Timer callback for a delayed delSock. fireTimers frees the timer entry after this returns.
void delayedSockClose(void* data, int id) {
    auto* e = static_cast<SockEntry*>(data);
    // The socket may have been closed at once in the meantime and its entry reused; closeTimer is
    // then -1 or another id. A later delayed delSock also stores a new id, so the older timer does
    // nothing.
    if (!e || e->closeTimer != id || e->fd < 0)
        return;
    close(e->fd);
    freeSockEntry(e);
}

int cmdReadCb(int fd, void* /*data*/);

// Empty on purpose: the arrival of the datagram has already made select() return.
int wakeupCmd(const unsigned char*, size_t, void*) { return 0; }

// Goes through the full length even after a mismatch, so the running time does not show where the
// first difference lies.
bool sameBytes(const unsigned char* a, const char* b, size_t n) {
    unsigned char diff = 0;
    for (size_t i = 0; i < n; ++i)
        diff = static_cast<unsigned char>(diff | (a[i] ^ static_cast<unsigned char>(b[i])));
    return diff == 0;
}

// Handles one datagram per call. The first byte is the command id, followed by the passwd with its
// terminator, then the arguments. It returns 1 only when the read fails; refused commands are
// logged and return 0, so serveFds does not report them as a failed read.
int cmdReadCb(int fd, void*) {
    LoopState& s = st();
    unsigned char buf[kCmdBufLen] = {};
    sockaddr_un from{};
    // The last byte of the zeroed buffer is left out, so the message is always followed by a zero.
    // A longer datagram is cut at 255 bytes.
    iovec iov{buf, kCmdBufLen - 1};
    // Receives the sender's credentials, which the kernel attaches because initSecCmd sets
    // SO_PASSCRED; secPeerAllowed is given the header that carries them.
    alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    const ssize_t n = recvmsg(fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) {
        SEC_LOG(SEC_EROR, "failed, recvfrom(), errno %d", n < 0 ? errno : 0);
        return 1;
    }
    const size_t len = static_cast<size_t>(n);
    if (!secPeerAllowed(&mh)) {
        SEC_LOG(SEC_EROR, "cmd from a foreign user refused");
        return 0;
    }
    const unsigned id = buf[0];
    if (id >= static_cast<unsigned>(kLoopMaxCmds)) {
        SEC_LOG(SEC_EROR, "invalid cmd, cmd id %d", static_cast<int>(id));
        return 0;
    }
    CmdSlot& slot = s.cmds[id];
    if (!slot.cb) {
        SEC_LOG(SEC_WARN, "no cb, cmd id %d", static_cast<int>(id));
        return 0;
    }
    // Id 0 is the wake-up, a single byte without passwd, so it skips the length and passwd checks.
    if (id != 0) {
        if (len < kLoopCmdMinLen) {
            SEC_LOG(SEC_EROR, "bad sized cmd msg");
            return 0;
        }
        if (!s.havePasswd) {
            SEC_LOG(SEC_EROR, "no cmd passwd set, cmd id %d refused", static_cast<int>(id));
            return 0;
        }
        // Compares one byte more than the passwd length, so the message must carry the terminator
        // as well.
        if (!sameBytes(buf + 1, s.passwd, kLoopCmdPasswdLen + 1)) {
            SEC_LOG(SEC_EROR, "wrong passwd in cmd");
            return 0;
        }
    }
    // The callback runs with the loop lock held, and its result is not used.
    slot.cb(buf, len, slot.data);
    return 0;
}

// Builds the descriptor sets; false when there is nothing to watch.
bool setFds(fd_set* rd, fd_set* wr, int* width) {
    LoopState& s = st();
    FD_ZERO(rd);
    FD_ZERO(wr);
    *width = 0;
    // Both flags are read once, so one pass treats every socket by the same rule even if a signal
    // arrives halfway.
    const bool exiting = gExitRequested.load() != 0;
    const bool hard = gExitMode.load() == LOOP_EXIT_HARD;
    if (exiting) {
        if (hard)
            SEC_LOG(SEC_EROR, "AppLoopExit set (HARD) - stop rd's and wr's");
        else
            SEC_LOG(SEC_EROR, "AppLoopExit set (SOFT) - stop rd's, finish wr's");
    }
    int added = 0;
    for (SecListElem* le = s.sockList.usedHead; le; le = le->next) {
        SockEntry* e = sockOf(le);
        if (e->fd < 0)
            continue;
        // An exit request stops reading at once. As the command socket has no write callback, it
        // no longer keeps the loop alive either.
        if (!exiting && e->rdCb && e->rdEn) {
            FD_SET(e->fd, rd);
            ++added;
            *width = e->fd + 1 > *width ? e->fd + 1 : *width;
        }
        // A write needs a callback, the enable flag and a pending request. During an exit that is
        // not HARD, requested writes are still finished.
        if (e->wrCb && e->wrEn && e->wrSched && !(exiting && hard)) {
            FD_SET(e->fd, wr);
            ++added;
            *width = e->fd + 1 > *width ? e->fd + 1 : *width;
        }
    }
    if (exiting)
        SEC_LOG(SEC_WARN, "AppLoopExit set process will exit...");
    // This is how an exit ends the loop: when no read or write is left, appLoop counts the empty
    // passes and stops.
    if (added == 0) {
        SEC_LOG(SEC_WARN, "no fd's to monitor, process will exit...");
        return false;
    }
    return true;
}

// false: block without time-out.
bool setTimeOut(timeval* tv) {
    LoopState& s = st();
    // During an exit select() just polls every 20 ms, since pending timers no longer count.
    if (gExitRequested.load()) {
        tv->tv_sec = 0;
        tv->tv_usec = 20000;
        return true;
    }
    if (s.timerList.usedCount == 0)
        return false;
    const int64_t now = s.clock();
    // Starts beyond the longest timer the status report names, 3600 seconds, so a real timer
    // replaces it. Raising kLoopMaxTimerMs above 3602 seconds would make far timers invisible
    // here.
    int64_t earliest = now + 3602 * 1000;
    bool found = false;
    for (SecListElem* le = s.timerList.usedHead; le; le = le->next) {
        TimerEntry* t = timerOf(le);
        if (t->active && t->dueMs < earliest) {
            earliest = t->dueMs;
            found = true;
        }
    }
    if (!found)
        return false;
    // An overdue timer gives a wait of 0, so select() returns at once. A timer due in 1250 ms
    // gives 1 s and 250000 us.
    const int64_t wait = earliest > now ? earliest - now : 0;
    tv->tv_sec = static_cast<time_t>(wait / 1000);
    tv->tv_usec = static_cast<suseconds_t>((wait % 1000) * 1000);
    return true;
}

// Collects the due timers first and calls them afterwards, because callbacks may add or delete
// timers and so change the list. A timer added by a callback waits for a later pass.
void fireTimers() {
    LoopState& s = st();
    struct Due {
        TimerEntry* t;
        uint32_t gen;
    };
    Due due[kLoopMaxTimers];
    int n = 0;
    const int64_t now = s.clock();
    for (SecListElem* le = s.timerList.usedTail; le; le = le->prev) {
        TimerEntry* t = timerOf(le);
        if (t->active && t->dueMs <= now)
            due[n++] = {t, t->gen};
    }
    for (int i = 0; i < n; ++i) {
        TimerEntry* t = due[i].t;
        if (!t->active || t->gen != due[i].gen)
            continue;  // deleted by an earlier callback
        LoopTimerCb cb = t->cb;
        void* data = t->data;
        cb(data, t->id);
        // The entry stays active during its callback, so its id cannot be handed out meanwhile. If
        // the callback deleted its own timer, the generation has changed and a second free is
        // avoided.
        if (t->active && t->gen == due[i].gen)
            freeTimerEntry(t);
    }
}

// Works on a snapshot of the used list, since callbacks may add or remove sockets. Requested
// writes are served before any reads, and the generation is checked again for the reads because a
// write callback may have freed the entry.
void serveFds(const fd_set* rd, const fd_set* wr) {
    LoopState& s = st();
    struct Ready {
        SockEntry* e;
        uint32_t gen;
    };
    Ready list[kLoopMaxSockets];
    int n = 0;
    for (SecListElem* le = s.sockList.usedTail; le; le = le->prev)
        list[n++] = {sockOf(le), sockOf(le)->gen};
    for (int i = 0; i < n; ++i) {
        SockEntry* e = list[i].e;
        if (e->gen != list[i].gen || e->fd < 0)
            continue;
        if (FD_ISSET(e->fd, wr) && e->wrSched && e->wrEn) {
            // Cleared before the call, so a callback with more to send can ask again through
            // reqSockWr.
            e->wrSched = 0;
            if (!e->wrCb)
                SEC_LOG(SEC_EROR, "null wr cb, fd %d (%s)", e->fd, e->desc);
            else if (e->wrCb(e->fd, e->wrData) != 0 && e->gen == list[i].gen)
                SEC_LOG(SEC_EROR, "wr cb failed, fd %d (%s)", e->fd, e->desc);
        }
    }
    for (int i = 0; i < n; ++i) {
        SockEntry* e = list[i].e;
        if (e->gen != list[i].gen || e->fd < 0)
            continue;
        if (FD_ISSET(e->fd, rd) && e->rdEn) {
            if (!e->rdCb) {
                SEC_LOG(SEC_EROR, "null rd cb, fd %d (%s)", e->fd, e->desc);
                continue;
            }
            // fd and description are copied first, because the read callback may free the entry
            // that the error message would need.
            const int fd = e->fd;
            char desc[kDescLen];
            memcpy(desc, e->desc, kDescLen);
            if (e->rdCb(fd, e->rdData) != 0)
                SEC_LOG(SEC_EROR, "rd cb failed, fd %d (%s)", fd, desc);
        }
    }
}

using PassHook = void (*)();
PassHook gPassHook = nullptr;

}  // namespace

void secLoop_setPassHook(void (*hook)()) { gPassHook = hook; }

void secLoop_lock() { st().lock.lock(); }
void secLoop_unlock() { st().lock.unlock(); }

// Null brings back the monotonic clock. Due times are stored as absolute values, so switching with
// timers running changes when they fire.
void secLoop_setClock(LoopClock clock) {
    std::lock_guard<std::recursive_mutex> g(st().lock);
    st().clock = clock ? clock : monotonicMs;
}

// Call it before secLoop_init: the socket is bound to this path, and wake-ups read it without the
// lock.
void secLoop_setCmdPath(const char* path) {
    std::lock_guard<std::recursive_mutex> g(st().lock);
    snprintf(st().cmdPath, sizeof st().cmdPath, "%s", path ? path : kSecCmdSockPath);
}

const char* secLoop_getCmdPath() {
    LoopState& s = st();
    if (s.cmdPath[0] == '\0')
        snprintf(s.cmdPath, sizeof s.cmdPath, "%s", kSecCmdSockPath);
    return s.cmdPath;
}

// Clears the old passwd first, so a bad value leaves none set and commands stay refused. The
// length must match exactly and each character must be printable.
int secLoop_setCmdPasswd(const char* passwd) {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    memset(s.passwd, 0, sizeof s.passwd);
    s.havePasswd = false;
    if (!passwd || strlen(passwd) != kLoopCmdPasswdLen)
        return 1;
    for (size_t i = 0; i < kLoopCmdPasswdLen; ++i)
        if (!isprint(static_cast<unsigned char>(passwd[i])))
            return 1;
    memcpy(s.passwd, passwd, kLoopCmdPasswdLen);
    s.havePasswd = true;
    return 0;
}

// Returns 0 only when a valid passwd was stored. The previous one is dropped at the start, so a
// failed reload does not keep it.
int secLoop_loadCmdPasswd(const char* path) {
    secLoop_setCmdPasswd(nullptr);
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SEC_LOG(SEC_WARN, "no cmd passwd file <%s>, errno %d: cmds refused", path, errno);
        return 1;
    }
    struct stat sb {};
    char text[64] = {};
    ssize_t n = -1;
    // Checked on the open descriptor, so it is the file that will be read: regular, owned by uid 0
    // and closed to group and others. Mode 0600 passes, 0640 does not.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_uid == 0 && (sb.st_mode & 077) == 0)
        n = read(fd, text, sizeof text - 1);
    else
        SEC_LOG(SEC_EROR, "cmd passwd file <%s> not root-only, ignored", path);
    close(fd);
    int rc = 1;
    if (n > 0) {
        size_t len = static_cast<size_t>(n);
        // Line ends left by an editor do not count towards the length; other trailing characters
        // do, spaces included.
        while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == '\r'))
            text[--len] = '\0';
        rc = secLoop_setCmdPasswd(text);
        if (rc != 0)
            SEC_LOG(SEC_EROR, "cmd passwd in <%s> is not %d printable chars, ignored", path,
                    static_cast<int>(kLoopCmdPasswdLen));
    }
    memset(text, 0, sizeof text);
    return rc;
}

// Registering a known descriptor again replaces its callbacks in the same entry, enables them and
// drops a pending write request. After a failure the descriptor still belongs to the caller, who
// has to close it.
int addSock(int fd, LoopSockCb rdCb, void* rdData, LoopSockCb wrCb, void* wrData,
            const char* desc) {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (fd < 0 || fd >= kLoopMaxFds) {
        SEC_LOG(SEC_EROR, "invalid sock");
        return 1;
    }
    if (!rdCb && !wrCb) {
        SEC_LOG(SEC_EROR, "no cb func(s)");
        return 1;
    }
    if (!s.tablesReady) {
        SEC_LOG(SEC_EROR, "SockTbl not initialized");
        return 1;
    }
    SockEntry* e = s.byFd[fd];
    if (!e) {
        SecListElem* le = secListGet(&s.sockList);
        if (!le) {
            SEC_LOG(SEC_EROR, "SockTbl full");
            return 1;
        }
        e = sockOf(le);
        ++e->gen;
        e->fd = fd;
        e->closeTimer = -1;
        s.byFd[fd] = e;
    }
    e->rdCb = rdCb;
    e->rdData = rdData;
    e->wrCb = wrCb;
    e->wrData = wrData;
    e->rdEn = rdCb ? 1 : 0;
    e->wrEn = wrCb ? 1 : 0;
    e->wrSched = 0;
    copyDesc(e->desc, desc);
    // A loop blocked in select() still uses the old descriptor sets; waking it makes it build new
    // ones.
    secLoop_wake();
    return 0;
}

// Asks for one write callback once the socket is writable. If writing is disabled, the request
// stays pending until setSockOpMode enables it.
int reqSockWr(int fd) {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (fd < 0 || fd >= kLoopMaxFds) {
        SEC_LOG(SEC_EROR, "invalid sock");
        return 1;
    }
    SockEntry* e = s.byFd[fd];
    if (!e) {
        SEC_LOG(SEC_EROR, "sock not found, fd %d", fd);
        return 1;
    }
    if (!e->wrCb) {
        SEC_LOG(SEC_EROR, "no sock wr cb, fd %d (%s)", fd, e->desc);
        return 1;
    }
    e->wrSched = 1;
    secLoop_wake();
    return 0;
}

// direction is 0 for reading and 1 for writing. Enabling writes does not cause a callback by
// itself; reqSockWr must have asked for one.
int setSockOpMode(int fd, int direction, int enable, const char* reason) {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (direction < 0 || direction > 1 || enable < 0 || enable > 1 || fd < 0 ||
        fd >= kLoopMaxFds) {
        SEC_LOG(SEC_EROR, "invalid arg(s)");
        return 1;
    }
    SockEntry* e = s.byFd[fd];
    if (!e) {
        SEC_LOG(SEC_EROR, "sock not found, fd %d", fd);
        return 1;
    }
    if (direction == 0)
        e->rdEn = static_cast<uint32_t>(enable);
    else
        e->wrEn = static_cast<uint32_t>(enable);
    SEC_LOG(SEC_VERB, "sock %s %s, fd %d (%s), %s", direction ? "wr" : "rd",
            enable ? "enbld" : "dsbld", fd, e->desc, reason ? reason : "why?!");
    secLoop_wake();
    return 0;
}

// Returns 1 only for a descriptor out of range. One that is not in the table is still closed when
// doClose is set, so the caller must not close it again.
int delSock(int fd, int doClose, int delayMs) {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (fd < 0 || fd >= kLoopMaxFds) {
        SEC_LOG(SEC_WARN, "invalid sock %d", fd);
        return 1;
    }
    delayMs = delayMs < 0 ? 0 : (delayMs > kLoopMaxCloseDelayMs ? kLoopMaxCloseDelayMs : delayMs);
    SockEntry* e = s.byFd[fd];
    if (!e) {
        if (doClose) {
            SEC_LOG(SEC_WARN, "sock not in tbl, closing, fd %d", fd);
            close(fd);
        } else {
            SEC_LOG(SEC_WARN, "sock not in tbl, not closing ('no-close'), fd %d", fd);
        }
        return 0;
    }
    if (doClose && delayMs > 0) {
        char desc[kDescLen + 8];
        snprintf(desc, sizeof desc, "%s close", e->desc);
        // The entry keeps its place and descriptor during the delay, but with both directions off
        // setFds leaves it out.
        e->rdEn = 0;
        e->wrEn = 0;
        SEC_LOG(SEC_VERB, "sock rd/wr dsbld, fd %d (%s), closing", fd, e->desc);
        // Timer table full means no delayed close: the socket is then closed and freed right away.
        const int id = addTimer(0, delayMs, delayedSockClose, e, desc);
        if (id >= 0) {
            e->closeTimer = id;
            return 0;
        }
        const int index = e->index;
        char d[kDescLen];
        memcpy(d, e->desc, kDescLen);
        close(fd);
        freeSockEntry(e);
        SEC_LOG(SEC_WARN, "no tmr, closed sock, idx %d, fd %d (%s), %d left", index, fd, d,
                static_cast<int>(s.sockList.usedCount));
        return 0;
    }
    // The kernel may give this number to another thread at once, but its addSock waits for the
    // lock and finds the map slot already cleared.
    if (doClose)
        close(fd);
    freeSockEntry(e);
    secLoop_wake();
    return 0;
}

int setSockNonBlocking(int fd) {
    if (fd < 0) {
        SEC_LOG(SEC_EROR, "invalid sock fd %d", fd);
        return 1;
    }
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        SEC_LOG(SEC_EROR, "fcntl() F_GETFL failed on sock fd %d", fd);
        return 1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        SEC_LOG(SEC_EROR, "failed to set non-blocking on sock fd %d", fd);
        return 1;
    }
    return 0;
}

// Returns the timer id, or -1 for bad arguments or a full table. The timer fires once and need not
// be deleted afterwards.
int addTimer(int seconds, int milliseconds, LoopTimerCb cb, void* data, const char* desc) {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // Both parts are added in 64 bits, so 1 s and 5 ms make 1005 and a large number of seconds
    // cannot overflow.
    const int64_t period = static_cast<int64_t>(seconds) * 1000 + milliseconds;
    if (!cb || period <= 0) {
        SEC_LOG(SEC_EROR, "invalid arg(s)");
        return -1;
    }
    if (!s.tablesReady) {
        SEC_LOG(SEC_EROR, "TimerTbl not initialized");
        return -1;
    }
    SecListElem* le = secListGet(&s.timerList);
    if (!le) {
        SEC_LOG(SEC_EROR, "TimerTbl full");
        return -1;
    }
    TimerEntry* t = timerOf(le);
    // Positive values outside the limits are moved to the nearest one instead of being refused.
    const int64_t clamped = period < kLoopMinTimerMs ? kLoopMinTimerMs
                            : period > kLoopMaxTimerMs ? kLoopMaxTimerMs
                                                       : period;
    ++t->gen;
    t->active = 1;
    t->cb = cb;
    t->data = data;
    t->periodMs = static_cast<int>(clamped);
    t->dueMs = s.clock() + clamped;
    copyDesc(t->desc, desc);
    // The loop may be sleeping with a time-out that ends later than this timer.
    secLoop_wake();
    return t->id;
}

int delTimer(int id) {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (s.timerList.usedCount == 0) {
        SEC_LOG(SEC_EROR, "no active timers");
        return 1;
    }
    if (id < 0 || id >= kLoopMaxTimers) {
        SEC_LOG(SEC_EROR, "invalid tmr id");
        return 1;
    }
    TimerEntry* t = &s.timers[id];
    if (!t->active) {
        SEC_LOG(SEC_WARN, "ignored tmr (inactive), id %d", id);
        return 1;
    }
    freeTimerEntry(t);
    secLoop_wake();
    return 0;
}

// For holders of an id whose timer may have fired already: the id can belong to someone else by
// now, so callback and data must match before it is deleted. A mismatch returns 1 without a log
// line.
int delTimerIf(int id, LoopTimerCb cb, void* data) {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (id < 0 || id >= kLoopMaxTimers)
        return 1;
    TimerEntry* t = &s.timers[id];
    if (!t->active || t->cb != cb || t->data != data)
        return 1;
    return delTimer(id);
}

int secLoop_timerPeriodMs(int id) {
    std::lock_guard<std::recursive_mutex> g(st().lock);
    if (id < 0 || id >= kLoopMaxTimers || !st().timers[id].active)
        return -1;
    return st().timers[id].periodMs;
}

// Gives a time on the loop's clock, or -1 if the timer is not active.
int64_t secLoop_timerDueMs(int id) {
    std::lock_guard<std::recursive_mutex> g(st().lock);
    if (id < 0 || id >= kLoopMaxTimers || !st().timers[id].active)
        return -1;
    return st().timers[id].dueMs;
}

int secLoop_numSocks() {
    std::lock_guard<std::recursive_mutex> g(st().lock);
    return static_cast<int>(st().sockList.usedCount);
}

int secLoop_numTimers() {
    std::lock_guard<std::recursive_mutex> g(st().lock);
    return static_cast<int>(st().timerList.usedCount);
}

// Creates the command socket and clears the command slots. With a socket already open it returns
// at once and keeps both.
int initSecCmd() {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (gCmdFd.load() >= 0)
        return 0;
    for (auto& c : s.cmds) {
        c = CmdSlot{};
        c.id = -1;
        snprintf(c.name, sizeof c.name, "<none>");
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SEC_LOG(SEC_EROR, "socket() err, errno %d", errno);
        return 1;
    }
    const char* path = secLoop_getCmdPath();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    // A path left by an earlier run would make bind() fail with EADDRINUSE.
    unlink(path);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    // Root-only from the moment it exists.
    const mode_t old = umask(077);
    const int rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int bindErr = errno;
    umask(old);
    if (rc != 0) {
        SEC_LOG(SEC_EROR, "bind() err, errno %d", bindErr);
        close(fd);
        return 1;
    }
    // Under the umask above, bind() creates the socket with at most mode 0700; this takes the
    // execute bit away.
    chmod(path, 0600);
    if (addSock(fd, cmdReadCb, nullptr, nullptr, nullptr, "cmd") != 0) {
        SEC_LOG(SEC_EROR, "addSock failed, cmd so");
        close(fd);
        unlink(path);
        return 1;
    }
    // Published after bind and addSock have succeeded, since a valid number here is what allows
    // secLoop_wake to send.
    gCmdFd = fd;
    addSecCmd(0, "wakeup", wakeupCmd, nullptr);
    s.initialised = true;
    return 0;
}

// A second registration of an id replaces the first with a warning. A null callback leaves the
// slot refusing its command.
int addSecCmd(int id, const char* name, LoopCmdCb cb, void* data) {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (id < 0 || id >= kLoopMaxCmds) {
        SEC_LOG(SEC_EROR, "invalid cmd id");
        return 1;
    }
    CmdSlot& c = s.cmds[id];
    if (c.id >= 0)
        SEC_LOG(SEC_WARN, "replacing existing cmd, id %d (%s)", id, c.name);
    c.id = id;
    snprintf(c.name, sizeof c.name, "%s", name ? name : "");
    c.cb = cb;
    c.data = data;
    return 0;
}

// Sends from the command socket to its own path, so cmdReadCb treats it like any other message:
// ids other than 0 need the passwd in place.
int sendCmdSelf(const void* msg, size_t length) {
    const int fd = gCmdFd.load();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is fixed before the socket exists; no lock in a signal handler.
    const char* path = st().cmdPath[0] ? st().cmdPath : kSecCmdSockPath;
    size_t i = 0;
    for (; path[i] && i < sizeof addr.sun_path - 1; ++i)
        addr.sun_path[i] = path[i];
    const ssize_t n = fd < 0 ? -1
                             : sendto(fd, msg, length, MSG_NOSIGNAL | MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (n != static_cast<ssize_t>(length)) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "failed, send cmd, errno %d", e);
        return 1;
    }
    return 0;
}

// Called from signal handlers too, so it takes no lock, copies the path by hand and does not log.
void secLoop_wake() {
    // A thread that changes a table under the lock needs no message while this is 0, because the
    // loop builds its sets again before it next sleeps. The descriptor test also keeps early
    // signals away from st() before the socket exists.
    if (gInSelect.load() != 1 || gCmdFd.load() < 0)
        return;
    const unsigned char wake = 0;
    const int fd = gCmdFd.load();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const char* path = st().cmdPath[0] ? st().cmdPath : kSecCmdSockPath;
    for (size_t i = 0; path[i] && i < sizeof addr.sun_path - 1; ++i)
        addr.sun_path[i] = path[i];
    // A full queue already holds a wake-up; nothing to report.
    const int saved = errno;
    // If this arrives after gInSelect was set but before select() starts, the datagram waits in
    // the socket and select() returns at once.
    sendto(fd, &wake, 1, MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr),
           sizeof addr);
    // A signal handler must not change the errno that the interrupted code is about to read.
    errno = saved;
}

// Set the exit mode first; the loop applies it as soon as it sees this request.
void secLoop_requestExit() {
    int expected = 0;
    gExitRequested.compare_exchange_strong(expected, 1);
    secLoop_wake();
}

int secLoop_exitRequested() { return gExitRequested.load(); }
void secLoop_setExitMode(uint32_t mode) { gExitMode = mode; }
uint32_t secLoop_getExitMode() { return gExitMode.load(); }

int secLoop_init() {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    // With the command socket still open, the tables are left alone and existing registrations
    // survive; only the exit request is cleared.
    if (!s.tablesReady || gCmdFd.load() < 0) {
        initSockTable();
        initTimerTable();
        s.tablesReady = true;
    }
    gExitRequested = 0;
    return initSecCmd();
}

// Returns 0 after an exit or when nothing is left to watch, and 1 if it was not initialised or
// select() kept failing. To run it again, secLoop_cleanup and secLoop_init must come first.
int appLoop() {
    LoopState& s = st();
    std::unique_lock<std::recursive_mutex> g(s.lock);
    if (!s.initialised) {
        SEC_LOG(SEC_EROR, "appLoop not initialized");
        return 1;
    }
    int noFds = 0;
    int selErrors = 0;
    int result = 0;
    for (;;) {
        if (gPassHook)
            gPassHook();
        fd_set rd, wr;
        int width = 0;
        if (!setFds(&rd, &wr, &width)) {
            SEC_LOG(SEC_EROR, "no fd's to monitor, will terminate...");
            secLoop_dumpSockTbl();
            // The loop ends on the fourth pass in a row without descriptors. These passes do not
            // sleep, but each still runs the pass hook, so a terminating signal gets logged.
            if (++noFds >= 4) {
                result = 0;
                break;
            }
            SEC_LOG(SEC_EROR, ".............setFds failed try again...");
            continue;
        }
        noFds = 0;
        timeval tv{};
        const bool limited = setTimeOut(&tv);
        // Set while the lock is still held, so a thread that gets the lock after the release sees
        // that it has to send a wake-up.
        gInSelect = 1;
        g.unlock();
        const int n = select(width, &rd, &wr, nullptr, limited ? &tv : nullptr);
        // Saved at once, since the later lock and callbacks may overwrite errno.
        const int selErrno = errno;
        gInSelect = 0;
        g.lock();
        // Timers go before sockets and run even if select() failed; once an exit is requested they
        // no longer fire.
        if (!gExitRequested.load() && s.timerList.usedCount > 0)
            fireTimers();
        // EINTR is normal and leads to the next pass, where the hook sees the signal. Other errors
        // sleep 20 ms with the lock free, and the sixth in a row ends the loop with 1.
        if (n < 0 && selErrno != EINTR) {
            ++selErrors;
            g.unlock();
            usleep(20000);
            g.lock();
            if (selErrors >= 6) {
                SEC_LOG(SEC_EROR, "** too many select() errors, giving up **");
                result = 1;
                break;
            }
            SEC_LOG(SEC_WARN, "select() errno %d, trying to recover **", selErrno);
            continue;
        }
        selErrors = 0;
        // After an error or a time-out there is nothing to serve, and after an error the sets are
        // not valid.
        if (n > 0)
            serveFds(&rd, &wr);
    }
    s.initialised = false;
    return result;
}

// Closes the sockets still registered, so their owners should have finished with them. The pause
// runs with the lock free, giving other threads time to finish.
void secLoop_cleanup(int pauseMs) {
    LoopState& s = st();
    std::unique_lock<std::recursive_mutex> g(s.lock);
    // Taken away first, so that a wake-up from here on, including the one in delSock, does
    // nothing.
    const int cmdFd = gCmdFd.exchange(-1);
    const char* path = secLoop_getCmdPath();
    if (cmdFd >= 0) {
        if (s.tablesReady)
            delSock(cmdFd, 1, 0);
        else
            close(cmdFd);
    }
    if (unlink(path) != 0 && cmdFd >= 0)
        SEC_LOG(SEC_WARN, "not found, cmd so path <%s>", path);
    if (s.tablesReady) {
        for (SecListElem* le = s.sockList.usedHead; le;) {
            SockEntry* e = sockOf(le);
            le = le->next;
            if (e->fd >= 0)
                close(e->fd);
        }
        // Resets the whole table in one go, which is why the loop above closes descriptors without
        // freeing entries.
        initSockTable();
    }
    s.initialised = false;
    g.unlock();
    if (pauseMs > 0)
        usleep(static_cast<useconds_t>(pauseMs) * 1000);
    g.lock();
    // Done after the pause, so other threads can still delete their timers during it. Timers left
    // over are dropped without a callback.
    initTimerTable();
}

void secLoop_dumpSockTbl() {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    secPrintf(" * BEGIN socket table info\n");
    secPrintf("   max allowed sockets: %d\n", kLoopMaxSockets);
    secPrintf("   num active sockets : %d\n", static_cast<int>(s.sockList.usedCount));
    for (SecListElem* le = s.sockList.usedTail; le; le = le->prev) {
        SockEntry* e = sockOf(le);
        secPrintf("    sock-tbl [%d]\n", e->index);
        secPrintf("      id: %d,  desc: <%s>\n", e->index, e->desc);
        secPrintf("      sock-fd: %d\n", e->fd);
        // Pointers are shortened to their low 32 bits for printing, so on a 64-bit build these are
        // not full addresses.
        secPrintf("      RD  cbfunc: 0x%08x,  cbdata: 0x%08x,  %s\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->rdCb)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->rdData)),
                  e->rdEn ? "enabled" : "disabled");
        secPrintf("      WR  cbfunc: 0x%08x,  cbdata: 0x%08x,  %s%s\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->wrCb)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(e->wrData)),
                  e->wrEn ? "enabled" : "disabled", e->wrSched ? " (& scheduled)" : "");
    }
    secPrintf(" * END   socket table info\n");
    fflush(stdout);
}

void secLoop_dumpTimerTbl() {
    LoopState& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    secPrintf(" * BEGIN timer table info\n");
    secPrintf("   max allowed timers : %d\n", kLoopMaxTimers);
    secPrintf("   num active timers  : %d\n", static_cast<int>(s.timerList.usedCount));
    const int64_t now = s.clock();
    for (SecListElem* le = s.timerList.usedTail; le; le = le->prev) {
        TimerEntry* t = timerOf(le);
        // An overdue timer shows 0 left instead of a negative time.
        const int64_t left = t->dueMs > now ? t->dueMs - now : 0;
        secPrintf("    timer-tbl [%d]\n", t->id);
        secPrintf("      id: %d,  desc: <%s>\n", t->id, t->desc);
        secPrintf("      cbfunc: 0x%08x,  cbdata: 0x%08x,  %s\n",
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(t->cb)),
                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(t->data)),
                  t->active ? "active" : "inactive");
        // Milliseconds are padded to three digits: 1050 prints as 1.050. The value shown is the
        // period after clamping, not the one asked for.
        secPrintf("      timer value: %d.%03d sec\n", t->periodMs / 1000, t->periodMs % 1000);
        secPrintf("      remaining  : %d.%03d sec\n", static_cast<int>(left / 1000),
                  static_cast<int>(left % 1000));
    }
    secPrintf(" * END   timer table info\n");
    fflush(stdout);
}
