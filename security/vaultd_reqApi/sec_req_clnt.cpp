/*
 * Carries one request at a time from a client program to vaultd over Unix datagram sockets and
 * waits for the matching reply. A caller takes the single slot with allocSecReq, fills in the body
 * and length, runs sendSecReq and then recvSecRep (secReqApi_exchange does both), reads the reply
 * and gives the slot back with freeSecReq. The first send opens the socket, which stays open until
 * secReq_closeClient. A failure on the client side is written into the slot as a reply header, so
 * its status can be read like one from vaultd.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "sec_req_api_priv.h"

static const char kSecLogModule[] = "vaultd_reqApi/sec_req_clnt";

namespace {

// Only the threshold for a warning: a longer limit is still sent unchanged.
constexpr int kNormalMaxSec = 120;

struct ClntState {
    // -1 while no socket is open; secReq_initClient returns at once for any other value.
    int sock = -1;
    uint32_t pid = 0;
    std::string path;
    sockaddr_un srvr{};
    dev_t srvrDev = 0;  // the server socket a request went to: a new one means vaultd restarted
    ino_t srvrIno = 0;
    uint32_t seq = 0;
    // The compare-exchange on this flag in allocSecReq is what grants the slot; slot.busy only
    // mirrors it.
    std::atomic<int> slotTaken{0};
    SecReqSlot slot{};
};

// A function-local static is built on first use, so it is ready even for a caller that runs during
// static initialisation.
ClntState& st() {
    static ClntState s;
    return s;
}

std::atomic<SecClntSleep> gSleep{nullptr};

bool srvrSockExists() {
    struct stat sb {};
    return stat(kSecSrvrSockPath, &sb) == 0;
}

// Whether the server socket is still the one the request went to. A vaultd that exits leaves a
// request it took unanswered, and one with no time limit would otherwise wait for ever.
bool srvrSockSame(const ClntState& s) {
    struct stat sb {};
    return stat(kSecSrvrSockPath, &sb) == 0 && sb.st_dev == s.srvrDev && sb.st_ino == s.srvrIno;
}

// Records the error and also forges a reply header with the request's own type and id.
// secReqApi_status then reads SEC_RES_FAILED, and since repLen is just the header's size,
// secReqApi_repHas refuses to read a body.
int fail(SecReqSlot* s, uint32_t cls, uint32_t sub, const char* desc) {
    secErr_set(cls, sub, desc);
    SecRepHdr h{};
    h.type = s->reqType;
    h.id = s->reqId;
    h.status = SEC_RES_FAILED;
    h.errClass = cls;
    h.subcode = sub;
    snprintf(h.desc, sizeof h.desc, "%s", desc);
    memcpy(s->rep, &h, sizeof h);
    s->repLen = static_cast<int>(sizeof h);
    return 1;
}

}  // namespace

void secReq_setSleepHook(SecClntSleep hook) { gSleep = hook; }

// nanosleep writes the unslept rest back into ts, so a signal does not shorten the wait. 1500 ms
// becomes 1 s and 500000000 ns.
void secClnt_sleepMs(unsigned ms) {
    if (SecClntSleep hook = gSleep.load()) {
        hook(ms);
        return;
    }
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

namespace {

// Waits up to ms for the reply socket to turn readable. A blind sleep made every request whose
// reply was not there at the first read cost the whole slice (50 ms a request at start-up); the
// test's sleep hook, when set, still stands for the wait.
void awaitReply(int sock, unsigned ms) {
    if (gSleep.load()) {
        secClnt_sleepMs(ms);
        return;
    }
    pollfd p{sock, POLLIN, 0};
    // After a poll error the plain sleep keeps the caller's loop from spinning; after EINTR the
    // caller simply reads again.
    if (poll(&p, 1, static_cast<int>(ms)) < 0 && errno != EINTR)
        secClnt_sleepMs(ms);
}

}  // namespace

// Does nothing while the socket is open, so sendSecReq can call it for each request. Returns 0
// when ready, 1 with the error recorded.
int secReq_initClient() {
    ClntState& s = st();
    if (s.sock >= 0)
        return 0;
    const pid_t pid = getpid();
    if (pid <= 0) {
        SEC_LOG(SEC_EROR, "getpid() failed, errno %d", errno);
        secErr_set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "getpid() failed");
        return 1;
    }
    s.pid = static_cast<uint32_t>(pid);
    const char* prog = secGetProgName();
    if (!prog) {
        SEC_LOG(SEC_EROR, "NULL prog name");
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_INIT, "NULL prog name");
        return 1;
    }
    char name[kSecProgNameLen];
    if (prog[0])
        snprintf(name, sizeof name, "%s", prog);
    else
        snprintf(name, sizeof name, "pid_%d", static_cast<int>(pid));
    // A path still set here comes from an init that failed after choosing its name.
    if (!s.path.empty())
        unlink(s.path.c_str());
    s.path = std::string(kSecClntSockPrefix) + "_" + name;
    // bind() refuses a name that already exists, so a file left by an earlier run has to go first.
    unlink(s.path.c_str());
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SEC_LOG(SEC_EROR, "** clnt socket() failed, errno %d", errno);
        secErr_set(SEC_ERR_SYS, static_cast<uint32_t>(errno), "clnt socket() failed");
        return 1;
    }
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", s.path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        // Saved before logging, which may change errno.
        const int e = errno;
        SEC_LOG(SEC_EROR, "** clnt bind() failed, errno %d", e);
        secErr_set(SEC_ERR_SYS, static_cast<uint32_t>(e), "clnt bind() failed");
        close(fd);
        unlink(s.path.c_str());
        return 1;
    }
    s.srvr = {};
    s.srvr.sun_family = AF_UNIX;
    snprintf(s.srvr.sun_path, sizeof s.srvr.sun_path, "%s", kSecSrvrSockPath);
    int size = static_cast<int>(kSecReqMaxLen);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    size = static_cast<int>(kSecRepMaxLen);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    // Set last, so a non-negative sock means a socket that is already bound.
    s.sock = fd;
    // The slot is left alone: the first sendSecReq opens the socket while
    // its request holds the slot.
    return 0;
}

// Closing a Unix socket leaves its file behind, hence the unlink. Calling this twice is harmless,
// and the next send opens a new socket; the sequence number carries on.
void secReq_closeClient() {
    ClntState& s = st();
    if (s.sock >= 0)
        close(s.sock);
    s.sock = -1;
    if (!s.path.empty()) {
        unlink(s.path.c_str());
        s.path.clear();
    }
}

// Tries 201 times with 200 pauses of 100 ms between, so a slot that stays busy gives nullptr after
// 20 s. A slot that is returned must go back through freeSecReq.
SecReqSlot* allocSecReq() {
    ClntState& s = st();
    for (int i = 0; i < 201; ++i) {
        // Reset on each pass, because a failed compare-exchange overwrites it with the value it
        // found.
        int expected = 0;
        if (s.slotTaken.compare_exchange_strong(expected, 1)) {
            SecReqSlot& slot = s.slot;
            // Wipes the last user's data. The zeroed reply area also matters to
            // secReqApi_exchange, which tests the reply status before any reply has arrived.
            memset(&slot, 0, sizeof slot);
            slot.busy = 1;
            return &slot;
        }
        if (i < 200)
            secClnt_sleepMs(100);
    }
    return nullptr;
}

void freeSecReq(SecReqSlot* slot) {
    if (!slot) {
        SEC_LOG(SEC_EROR, "null req arg");
        return;
    }
    // Cleared before slotTaken: once that is 0, another thread may own the slot.
    slot->busy = 0;
    st().slotTaken = 0;
}

// Expects the body and reqLen to be filled in already and writes the header itself. Returns 0 once
// the datagram is sent, otherwise 1 with the error both recorded and left in the slot.
int sendSecReq(SecReqSlot* slot, int type, int maxSec) {
    if (!slot) {
        SEC_LOG(SEC_EROR, "null req arg");
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "null req arg");
        return 1;
    }
    // Set before the first check that can fail, because fail() copies it into the reply header.
    slot->reqType = static_cast<uint8_t>(type);
    bool found = false;
    // Eight looks with seven pauses of 200 ms give a starting vaultd 1.4 s to create its socket.
    for (int i = 0; i < 8 && !found; ++i) {
        found = srvrSockExists();
        if (!found && i < 7)
            secClnt_sleepMs(200);
    }
    if (!found) {
        SEC_LOG(SEC_EROR, "** vaultd not running ?! no srvr sock <%s>", kSecSrvrSockPath);
        return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_SERVICE, "vaultd not running");
    }
    if (slot->reqLen <= 0 || slot->reqLen > static_cast<int>(kSecReqMaxLen)) {
        SEC_LOG(SEC_EROR, "invalid req");
        return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "invalid req");
    }
    if (secReq_initClient() != 0) {
        SEC_LOG(SEC_EROR, "secReq_initClient failed");
        return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_INIT, "initialization err");
    }
    // 0 stands for no limit in recvSecRep, so a negative limit means the same.
    if (maxSec < 0)
        maxSec = 0;
    if (maxSec > kNormalMaxSec)
        SEC_LOG(SEC_WARN, "requested timeout %d (> normal max %d)", maxSec, kNormalMaxSec);
    ClntState& s = st();
    // Numbers run from 1 to 9999 and start again at 1; 0 is not sent.
    if (s.seq >= 9999)
        s.seq = 0;
    ++s.seq;
    // The low 14 bits hold the sequence number (9999 fits below 16384), the 16 above them the low
    // half of the pid. Pid 70000 gives 4464, so with sequence 3 the id is 4464 * 16384 + 3 =
    // 73138179.
    const uint32_t id = ((s.pid & 0xFFFFu) << 14) + (s.seq & 0x3FFFu);
    slot->reqId = id;
    slot->maxSec = maxSec;
    SecReqHdr h{};
    h.type = static_cast<uint8_t>(type);
    h.id = id;
    h.pid = s.pid;
    h.maxSec = static_cast<uint32_t>(maxSec);
    // Overwrites the start of the request, so body fields have to lie behind the header.
    memcpy(slot->req, &h, sizeof h);
    // The hex part only under verbose: debug shows the decoded fields.
    if (secGetDebug() || secGetVerbose())
        dumpSecReq(slot->req, static_cast<size_t>(slot->reqLen), secGetVerbose() != 0);
    // On a datagram socket this only fixes the peer. Repeating it for each request finds the
    // socket that a restarted vaultd has bound under the same name.
    if (connect(s.sock, reinterpret_cast<sockaddr*>(&s.srvr), sizeof s.srvr) < 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "** failed to connect() to vaultd, errno %d\n", e);
        // The socket file was there at the look above but has gone since.
        if (e == ENOENT)
            return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_SERVICE, "srvr not running?!");
        return fail(slot, SEC_ERR_SYS, static_cast<uint32_t>(e), "connect to vaultd failed");
    }
    struct stat sb {};
    // Remembered for srvrSockSame, which recvSecRep asks while it waits.
    if (stat(kSecSrvrSockPath, &sb) == 0) {
        s.srvrDev = sb.st_dev;
        s.srvrIno = sb.st_ino;
    }
    for (int tries = 1;; ++tries) {
        // MSG_NOSIGNAL turns a broken connection into an error code instead of a SIGPIPE that
        // could end the program.
        const ssize_t n = send(s.sock, slot->req, static_cast<size_t>(slot->reqLen), MSG_NOSIGNAL);
        if (n == slot->reqLen)
            return 0;
        // A datagram goes out whole or not at all, so a short count is treated as a size error and
        // not continued.
        const int e = n < 0 ? errno : EMSGSIZE;
        if ((e == EINTR || e == EAGAIN) && tries < 10) {
            SEC_LOG(SEC_EROR, "send() to vaultd got %s, will retry", strerror(e));
            secClnt_sleepMs(10);
            continue;
        }
        SEC_LOG(SEC_EROR, "** failed to send() to vaultd, errno %d", e);
        return fail(slot, SEC_ERR_SYS, static_cast<uint32_t>(e), "send to vaultd failed");
    }
}

// Returns the status of the matching reply, or 1 for a failure of its own; ownFailure tells the
// two apart.
int recvSecRep(SecReqSlot* slot) {
    if (!slot) {
        SEC_LOG(SEC_EROR, "null req arg");
        secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "null req arg");
        return 1;
    }
    // Set before anything can fail, and cleared only once a matching reply is in.
    slot->ownFailure = 1;
    ClntState& s = st();
    if (s.sock < 0) {
        SEC_LOG(SEC_EROR, "bad clnt sock fd %d\n", s.sock);
        return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_INIT, "bad client sock");
    }
    // The loop below keeps its own time, so recvfrom must return at once when nothing is there.
    const int flags = fcntl(s.sock, F_GETFL);
    const bool wasBlocking = flags >= 0 && !(flags & O_NONBLOCK);
    if (wasBlocking && fcntl(s.sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int e = errno;
        SEC_LOG(SEC_EROR, "failed to set tmp non-blocking on clnt sock fd %d", s.sock);
        return fail(slot, SEC_ERR_SYS, static_cast<uint32_t>(e), "failed sock non-blocking");
    }
    // The destructor puts the old flags back on whichever return is taken.
    struct Restore {
        int fd, flags;
        bool on;
        ~Restore() {
            if (on && fcntl(fd, F_SETFL, flags) < 0)
                SEC_LOG(SEC_EROR, "** failed to restore blocking on clnt sock fd %d", fd);
        }
    } restore{s.sock, flags, wasBlocking};

    if (!srvrSockExists()) {
        SEC_LOG(SEC_EROR, "** vaultd not running ?! no srvr sock <%s>", kSecSrvrSockPath);
        return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_SERVICE, "vaultd exited?!");
    }
    // Two seconds more than the limit sent to vaultd, so its own time-out answer can still arrive:
    // a limit of 20 waits 22000 ms.
    const long budgetMs = (static_cast<long>(slot->maxSec) + 2) * 1000;
    long leftMs = budgetMs;
    int wrong = 0;
    int eintr = 0;
    for (;;) {
        const ssize_t n = recvfrom(s.sock, slot->rep, sizeof slot->rep, 0, nullptr, nullptr);
        if (n < 0) {
            const int e = errno;
            // The eleventh interruption falls through to the general error below.
            if (e == EINTR && eintr < 10) {
                ++eintr;
                SEC_LOG(SEC_WARN, "recvfrom() got EINTR, will retry");
                secClnt_sleepMs(20);
                continue;
            }
            if (e == EAGAIN || e == EWOULDBLOCK) {
                // With no limit leftMs keeps falling below zero, but is not looked at here.
                if (slot->maxSec != 0 && leftMs <= 0)
                    return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT,
                                "req to vaultd timeout");
                // Once a second: the vaultd that took the request is still there.
                if ((budgetMs - leftMs) % 1000 == 950 && !srvrSockSame(s)) {
                    SEC_LOG(SEC_EROR, "** vaultd exited with the request unanswered");
                    return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_EXIT, "vaultd exited?!");
                }
                awaitReply(s.sock, 50);
                // Charged in full even when the wait ends early. Steps of 50 bring the time spent
                // to 950, 1950 and so on, the values at which the server socket is checked above.
                leftMs -= 50;
                continue;
            }
            SEC_LOG(SEC_EROR, "failed to recvfrom() vaultd, errno %d", e);
            if (!srvrSockExists())
                return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_ERR_EXIT, "vaultd exited?!");
            return fail(slot, SEC_ERR_SYS, static_cast<uint32_t>(e), "recvfrom vaultd failed");
        }
        // Too short to hold an id and a type, so it cannot be matched or skipped as stale.
        if (n < static_cast<ssize_t>(sizeof(SecRepHdr))) {
            SEC_LOG(SEC_EROR, "rcvd bad sized reply");
            return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REP, "bad reply size");
        }
        slot->repLen = static_cast<int>(n);
        if (secGetDebug() || secGetVerbose())
            dumpSecRep(slot->rep, static_cast<size_t>(n), secGetVerbose() != 0);
        SecRepHdr h{};
        memcpy(&h, slot->rep, sizeof h);
        // A late reply to a request that has timed out carries an older id and is passed over
        // here.
        if (h.id == slot->reqId && h.type == slot->reqType) {
            h.desc[sizeof h.desc - 1] = '\0';
            // Done for a success too, so the last error describes the latest reply.
            secErr_set(h.errClass, h.subcode, h.desc);
            slot->ownFailure = 0;
            return h.status;
        }
        SEC_LOG(SEC_WARN, "rcvd req_id %d (need %d) req_type %d (need %d)",
                static_cast<int>(h.id), static_cast<int>(slot->reqId), h.type, slot->reqType);
        // Three wrong replies are skipped; the fourth ends the request.
        if (++wrong >= 4) {
            SEC_LOG(SEC_EROR, "rcvd 3 wrong replies");
            return fail(slot, SEC_ERR_INTERNAL, SEC_INTERNAL_WRONG_REP, "wrong reply");
        }
        SEC_LOG(SEC_WARN, "wrong reply, ignoring and trying again...");
        // The full budget starts again after a skipped reply.
        leftMs = budgetMs;
    }
}

// len is the whole request, header included: 20 for a 16-byte header and one 32-bit word. A vaultd
// failure comes back as its status, a failed send as -1, so callers must handle both.
int secReqApi_exchange(SecReqSlot* s, int type, int maxSec, int len) {
    s->reqLen = len;
    if (sendSecReq(s, type, maxSec) != 0 || secReqApi_status(s) != 0)
        return -1;
    return recvSecRep(s);
}

// end counts from the start of the reply, so a 4-byte body behind the 84-byte header needs 88.
bool secReqApi_repHas(const SecReqSlot* s, size_t end) {
    if (s->repLen >= static_cast<int>(end))
        return true;
    SEC_LOG(SEC_EROR, "rcvd bad sized reply");
    secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REP, "bad reply size");
    return false;
}

void secLog_setProgName(const char* name) {
    if (name)
        secSetProgName(name);
}
// Only exactly 1 switches the setting on; 2 or -1 switches it off. The two setters below do the
// same.
void secLog_setDebug(int v) { secSetDebug(v == 1 ? 1 : 0); }
void secLog_setVerbose(int v) { secSetVerbose(v == 1 ? 1 : 0); }
void secLog_setSyslog(int v) { secSetSyslog(v == 1 ? 1 : 0); }
