// The service object: one connection at a time to the server target, owned by
// the thread that runs the service; the hook thread writes to it under sendLock.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dmk_proto.h"
#include "dmkit.h"

namespace {

// Beyond this many unread messages onLine drops the new one and keeps those already queued.
constexpr size_t kHookQueueMax = 64;
constexpr int kConnectTimeoutMs = 5000;

struct Property {
    std::string name, value;
};

}  // namespace

// The code takes lock and sendLock one after the other and never nests them, so there is no lock
// order to keep. The fields in the first group have no lock, so set them before the run's thread
// starts.
struct DmkService {
    // Set before the run, read by it: initialised, target, callbacks.
    bool inited = false;
    std::string host, port;
    DmkPropertyFn propFn = nullptr;
    void* propCtx = nullptr;
    DmkSleepFn sleepFn = nullptr;
    void* sleepCtx = nullptr;

    std::mutex lock;  // guards props, hooks, ended, running, msgFn, msgCtx
    std::vector<Property> props;
    std::deque<DmkHookMsg> hooks;
    bool ended = false;    // the run returned: the hook channel fails from now on
    bool running = false;
    DmkMessageFn msgFn = nullptr;
    void* msgCtx = nullptr;

    std::atomic<bool> stop{false};
    // Nothing reads the byte back, so after one stop the pipe stays readable and later polls on it
    // return at once.
    int wake[2] = {-1, -1};  // a byte on wake[1] interrupts the run's waits

    std::mutex sendLock;  // guards fd's writes, and fd itself while it changes
    int fd = -1;          // the connection, owned by the run's thread
    DmkLineBuf in{};      // the run's thread only
};

namespace {

// Writes one line whole; false when the connection failed.
bool sendLineLocked(DmkService* s, const std::string& line) {
    if (s->fd < 0)
        return false;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error here, instead of a SIGPIPE that would by
        // default end the process. send may take just part of the bytes, hence the loop.
        const ssize_t n = send(s->fd, p, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool sendLine(DmkService* s, const std::string& line) {
    std::lock_guard<std::mutex> g(s->sendLock);
    return sendLineLocked(s, line);
}

std::string encoded(const std::string& text) {
    // Three bytes for each input byte plus the NUL is the worst case, so encoding can't run out of
    // room: "a b" gets 10 bytes and uses 6.
    std::vector<char> out(text.size() * 3 + 1);
    dmkProto_encode(text.c_str(), out.data(), out.size());
    return out.data();
}

// The glue sets the properties, then they go out as one report ended by READY.
bool report(DmkService* s) {
    // Called without lock held, because dmk_setProperty takes it and would deadlock.
    if (s->propFn)
        s->propFn(s, s->propCtx);
    // Working on a copy keeps lock free during the send, so a slow connection doesn't hold up
    // dmk_setProperty or dmk_hookNext.
    std::vector<Property> props;
    {
        std::lock_guard<std::mutex> g(s->lock);
        props = s->props;
    }
    std::string lines;
    for (const Property& p : props)
        lines += "PROP " + encoded(p.name) + " " + encoded(p.value) + "\n";
    lines += "READY " + std::to_string(props.size()) + "\n";
    // One send for the whole report keeps other threads' lines out of the middle of it. Two
    // properties give two PROP lines and "READY 2".
    return sendLine(s, lines);
}

// Waits ms on the wake pipe; true when a stop came.
bool waitStop(DmkService* s, uint32_t ms) {
    // With a sleep function the pipe isn't watched, so a stop is noticed once that function
    // returns.
    if (s->sleepFn) {
        s->sleepFn(ms, s->sleepCtx);
        return s->stop.load();
    }
    pollfd p{s->wake[0], POLLIN, 0};
    while (!s->stop.load()) {
        const int r = poll(&p, 1, static_cast<int>(ms));
        // A signal starts the full wait again; a timeout, a wake byte or another error ends it.
        if (r < 0 && errno == EINTR)
            continue;
        break;
    }
    return s->stop.load();
}

// Tries the resolved addresses in turn until one connects, and returns a blocking socket that the
// caller must close, or -1. A stop doesn't cut the name lookup short.
int connectTarget(DmkService* s) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(s->host.c_str(), s->port.c_str(), &hints, &res) != 0 || !res)
        return -1;
    int fd = -1;
    for (addrinfo* a = res; a && fd < 0; a = a->ai_next) {
        // Non-blocking, so connect returns at once and the poll below can also watch the time
        // limit and the wake pipe.
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        if (errno == EINPROGRESS) {
            pollfd p[2] = {{fd, POLLOUT, 0}, {s->wake[0], POLLIN, 0}};
            int err = 0;
            socklen_t len = sizeof err;
            // Writable just means the attempt is over; SO_ERROR tells whether it worked. A stop
            // alone leaves p[0].revents at 0, so this socket is closed and the next ones are given
            // up as quickly.
            if (poll(p, 2, kConnectTimeoutMs) > 0 && (p[0].revents & (POLLOUT | POLLERR | POLLHUP)) &&
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
                break;
        }
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    // sendLineLocked takes EAGAIN for a failed connection, so the socket has to block from here
    // on.
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

struct LineCtx {
    DmkService* s;
    bool bye;
};

// A refusal doesn't end the connection. The send result is ignored because serve notices a dead
// connection through its own recv.
void refuse(DmkService* s, int error) {
    syslog(LOG_WARNING, "dmkit: server line refused: %d %s", error, dmkProto_errorText(error));
    sendLine(s, "ERROR " + std::to_string(error) + " " + dmkProto_errorText(error) + "\n");
}

void onLine(const char* line, size_t len, bool tooLong, void* ctx) {
    LineCtx* c = static_cast<LineCtx*>(ctx);
    // One recv can bring more lines after BYE; they are dropped.
    if (c->bye)
        return;
    DmkServerLine m{};
    const int rc = tooLong ? static_cast<int>(DMK_PE_TOO_LONG) : dmkProto_parse(line, len, &m);
    if (rc != DMK_PE_OK) {
        refuse(c->s, rc);
        return;
    }
    if (m.kind == DMK_SRV_BYE) {
        c->bye = true;
        return;
    }
    DmkHookMsg h{};
    h.result = dmkProto_hookResult(m.kind);
    snprintf(h.text, sizeof h.text, "%s", m.text);
    // Decided under lock but answered after its release, since refuse can block in send while
    // dmk_hookNext waits for lock.
    bool full;
    {
        std::lock_guard<std::mutex> g(c->s->lock);
        full = c->s->hooks.size() >= kHookQueueMax;
        if (!full)
            c->s->hooks.push_back(h);
    }
    if (full)
        refuse(c->s, DMK_PE_BUSY);
}

// Holding sendLock means no thread is inside send on this descriptor, whose number the system may
// hand out again at once. With fd at -1, later sends fail and a second close does nothing.
void closeConnection(DmkService* s) {
    std::lock_guard<std::mutex> g(s->sendLock);
    if (s->fd >= 0)
        close(s->fd);
    s->fd = -1;
}

// One connection: the greeting and report, then the server's lines until it goes,
// says BYE or a stop comes. true for BYE.
bool serve(DmkService* s, int fd) {
    {
        std::lock_guard<std::mutex> g(s->sendLock);
        s->fd = fd;
    }
    // Drops a half line or a skipping state left by the previous connection, which would otherwise
    // spoil the first line of this one.
    s->in = DmkLineBuf{};
    LineCtx c{s, false};
    bool ok = sendLine(s, std::string("HELLO ") + DMK_VERSION_TEXT + "\n") && report(s);
    while (ok && !c.bye && !s->stop.load()) {
        pollfd p[2] = {{fd, POLLIN, 0}, {s->wake[0], POLLIN, 0}};
        const int r = poll(p, 2, -1);
        if (r < 0) {
            // A signal goes back through the loop condition; another poll error ends the
            // connection.
            ok = errno == EINTR;
            continue;
        }
        // Just the wake pipe fired, so go back and let the loop test stop.
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        char buf[2048];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        dmkProto_feed(&s->in, buf, static_cast<size_t>(n), onLine, &c);
    }
    closeConnection(s);
    return c.bye;
}

}  // namespace

DmkService* dmk_serviceCreate(void) {
    DmkService* s = new DmkService;
    // The non-blocking write end keeps repeated stops from hanging on a full pipe.
    if (pipe2(s->wake, O_CLOEXEC | O_NONBLOCK) < 0) {
        delete s;
        return nullptr;
    }
    return s;
}

// The run and the hook thread must be finished with s before this, as no lock covers the object
// while it is freed.
void dmk_serviceDestroy(DmkService* s) {
    if (!s)
        return;
    closeConnection(s);
    close(s->wake[0]);
    close(s->wake[1]);
    delete s;
}

// Checks the arguments and keeps nothing of them. Until it succeeds, dmk_serviceRun answers
// DMK_ERR_STATE.
int dmk_serviceInit(DmkService* s, int argc, char** argv) {
    if (!s || argc < 1 || !argv || !argv[0])
        return DMK_ERR_INVALID;
    s->inited = true;
    return DMK_OK;
}

int dmk_serviceSetServer(DmkService* s, const char* target) {
    if (!s || !target)
        return DMK_ERR_INVALID;
    // Splitting at the last colon lets the host hold colons itself: "::1:8080" gives "::1" and
    // 8080. Five digits at most keep the sum below within 99999, so it can't overflow.
    const char* colon = strrchr(target, ':');
    if (!colon || colon == target || !colon[1] || strlen(colon + 1) > 5)
        return DMK_ERR_INVALID;
    long port = 0;
    for (const char* p = colon + 1; *p; ++p) {
        if (*p < '0' || *p > '9')
            return DMK_ERR_INVALID;
        port = port * 10 + (*p - '0');
    }
    if (port < 1 || port > 65535)
        return DMK_ERR_INVALID;
    s->host.assign(target, static_cast<size_t>(colon - target));
    // Rebuilt from the number, so "00080" is stored as "80". A refused target leaves the earlier
    // host and port in place.
    s->port = std::to_string(port);
    return DMK_OK;
}

void dmk_serviceSetPropertyCallback(DmkService* s, DmkPropertyFn fn, void* ctx) {
    if (!s)
        return;
    s->propFn = fn;
    s->propCtx = ctx;
}

void dmk_serviceSetSleep(DmkService* s, DmkSleepFn fn, void* ctx) {
    if (!s)
        return;
    s->sleepFn = fn;
    s->sleepCtx = ctx;
}

// Blocks until BYE or a stop and returns DMK_OK for both; a lost connection is tried again. A
// service runs once, because ended stays set.
int dmk_serviceRun(DmkService* s) {
    if (!s)
        return DMK_ERR_INVALID;
    {
        std::lock_guard<std::mutex> g(s->lock);
        if (!s->inited || s->host.empty() || s->running || s->ended)
            return DMK_ERR_STATE;
        s->running = true;
    }
    const std::string target = s->host + ":" + s->port;
    syslog(LOG_INFO, "dmkit: serving %s", target.c_str());
    bool away = false;
    bool bye = false;
    while (!s->stop.load() && !bye) {
        const int fd = connectTarget(s);
        if (fd < 0) {
            // Logs just the first failure of an outage, not each retry.
            if (!away)
                syslog(LOG_WARNING, "dmkit: server %s not reached, trying every %d ms", target.c_str(),
                       DMK_RECONNECT_MS);
            away = true;
            waitStop(s, DMK_RECONNECT_MS);
            continue;
        }
        away = false;
        syslog(LOG_INFO, "dmkit: connected to %s", target.c_str());
        bye = serve(s, fd);
        if (bye)
            syslog(LOG_INFO, "dmkit: the server ended the session");
        else if (!s->stop.load()) {
            syslog(LOG_WARNING, "dmkit: connection to %s lost", target.c_str());
            // The pause also covers a server that accepts and drops at once, which would otherwise
            // make this loop spin.
            waitStop(s, DMK_RECONNECT_MS);
        }
    }
    std::lock_guard<std::mutex> g(s->lock);
    s->running = false;
    s->ended = true;
    return DMK_OK;
}

void dmk_serviceStop(DmkService* s) {
    if (!s)
        return;
    // The flag goes first: a wait woken by the byte must already find stop set. If the pipe is
    // full the write fails, but the pipe is readable anyway.
    s->stop.store(true);
    const char b = 1;
    [[maybe_unused]] ssize_t n = write(s->wake[1], &b, 1);
}

int dmk_setProperty(DmkService* s, const char* name, const char* value) {
    if (!s || !name || !name[0])
        return DMK_ERR_INVALID;
    // Names are cut before the lookup, so two long names that agree in their first DMK_NAME_MAX -
    // 1 bytes are the same property. A null value is stored as empty.
    Property p{std::string(name, strnlen(name, DMK_NAME_MAX - 1)),
               value ? std::string(value, strnlen(value, DMK_VALUE_MAX - 1)) : std::string()};
    std::lock_guard<std::mutex> g(s->lock);
    for (Property& q : s->props)
        if (q.name == p.name) {
            q.value = p.value;
            return DMK_OK;
        }
    // The limit applies to new names; existing ones can still be updated when the table is full.
    if (s->props.size() >= DMK_PROPS_MAX)
        return DMK_ERR_FULL;
    s->props.push_back(p);
    return DMK_OK;
}

const char* dmk_versionText(void) { return DMK_VERSION_TEXT; }

int dmk_hookNext(DmkService* s, DmkHookMsg* out) {
    if (!s || !out)
        return AVA_HOOK_RESULT_FAIL;
    std::lock_guard<std::mutex> g(s->lock);
    // Queued messages are handed out even after a stop or the end of the run; AVA_HOOK_RESULT_FAIL
    // comes once the queue is empty.
    if (!s->hooks.empty()) {
        *out = s->hooks.front();
        s->hooks.pop_front();
        return out->result;
    }
    out->result = s->ended || s->stop.load() ? AVA_HOOK_RESULT_FAIL : AVA_HOOK_RESULT_NONE;
    out->text[0] = 0;
    return out->result;
}

int dmk_runUpdate(DmkService* s, const char* server, int override) {
    if (!s || !server)
        return DMK_ERR_INVALID;
    {
        // Tells "not connected" apart from a failed send. The connection may still go after this
        // check, so sendLineLocked tests fd again.
        std::lock_guard<std::mutex> g(s->sendLock);
        if (s->fd < 0)
            return DMK_ERR_STATE;
    }
    // The update only reports again: nothing is fetched or run.
    if (!sendLine(s, "UPDATE " + encoded(server) + (override ? " OVERRIDE\n" : " NORMAL\n")) || !report(s))
        return DMK_ERR_IO;
    return DMK_OK;
}

void dmk_setMessageHandler(DmkService* s, DmkMessageFn fn, void* ctx) {
    if (!s)
        return;
    std::lock_guard<std::mutex> g(s->lock);
    s->msgFn = fn;
    s->msgCtx = ctx;
}

int dmk_hasMessageHandler(DmkService* s) {
    if (!s)
        return 0;
    std::lock_guard<std::mutex> g(s->lock);
    return s->msgFn != nullptr;
}

void dmk_passMessage(DmkService* s, const char* text) {
    if (!s || !text)
        return;
    // The pair is copied under lock and called without it, so the handler may itself call
    // dmk_setMessageHandler. A replaced ctx must outlive a call already under way.
    DmkMessageFn fn;
    void* ctx;
    {
        std::lock_guard<std::mutex> g(s->lock);
        fn = s->msgFn;
        ctx = s->msgCtx;
    }
    if (fn)
        fn(text, ctx);
}

// handle must be null beforehand, so zero a new DmkThread; ctx must stay valid while the thread
// uses it.
int dmk_threadStart(DmkThread* t, void (*run)(void* ctx), void* ctx) {
    if (!t || !run || t->handle)
        return DMK_ERR_INVALID;
    t->handle = new std::thread(run, ctx);
    return DMK_OK;
}

void dmk_threadJoin(DmkThread* t) {
    if (!t || !t->handle)
        return;
    std::thread* th = static_cast<std::thread*>(t->handle);
    if (th->joinable())
        th->join();
    delete th;
    // Makes a second join do nothing and lets t be started again.
    t->handle = nullptr;
}
