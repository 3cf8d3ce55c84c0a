// TCP port: the engine's connections on blocking sockets, run by the
// listener, the closer and the I/O workers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "airlink.h"
#include "mosk_status.h"
#include "pagehost.h"
#include "sec_req_api.h"

namespace {

// Upper limit of one receive; a longer request reaches the engine in several receives. It also
// keeps the received count within the 16 bits of length.
constexpr int kBufferSize = 512;

// The value decides something in StcpSendSy, which sends only in kConnected: a send still queued
// when StcpCloseConnection sets kClosing is refused.
enum State : int { kIdle = 0, kClosing = 1, kConnected = 2, kWaiting = 3 };

// One record per engine connection. Every field is guarded by m: the main
// thread, the listener, the closer and the workers all meet here. A socket a
// worker is using when the record drops it is closed by that worker (users,
// closeDeferred), so its number is never reused under a blocked call.
struct Record {
    std::mutex m;
    int socket = -1;
    int users = 0;
    bool closeDeferred = false;
    int deferredSocket = -1;
    uint32_t gen = 0;          // changes whenever the socket is dropped or replaced
    int requested = 0;         // operation the engine queued (4, 5), 0 none
    // A receive waits for the socket to be readable on the listener's poll
    // before it takes a worker, so a silent client holds none.
    bool awaitData = false;
    bool readable = false;
    char buffer[kBufferSize] = {};
    uint16_t length = 0;
    bool dataReady = false;
    // Points into the caller's memory, which is not copied: it has to stay valid and unchanged
    // until the worker has finished the send.
    const char* sendData = nullptr;
    uint16_t sendLength = 0;
    bool sendDone = false;
    bool waiting = false, connected = false, closed = false;
    State state = kIdle;
    RpErrorCode lastError = 0;
    sockaddr_in peer{};
    sockaddr_in local{};
    int listenSocket = -1;
    bool secure = false;
};

Record gRec[kRpConnections];

// Listening table: written by the main thread before the listener uses it,
// then the sockets by the listener (secure retries) with atomic stores.
struct Port {
    std::atomic<int> number{0};
    std::atomic<bool> secure{false};
    std::atomic<int> socket{-1};
    std::atomic<bool> wanted{false};     // opened by a passive open
};
Port gPorts[kRpMaxPorts];
std::atomic<int> gPortCount{0};
// The listener polls end 0 and phStcpWakeListener writes to end 1. -1 means not made yet;
// StcpStartUp makes the pipe once and keeps it over later starts.
int gWakePipe[2] = {-1, -1};

// Drops the record's socket (record locked): closed now, or by the worker
// that is still using it.
void dropSocket(Record& r, bool abortive) {
    if (r.socket < 0)
        return;
    if (abortive) {
        linger l{1, 0};
        setsockopt(r.socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    // Shut down first: a receive or send blocked on a worker returns.
    shutdown(r.socket, SHUT_RDWR);
    // Example: a worker sits in recv on socket 9, so users is 1. The number moves to
    // deferredSocket and the record shows -1 at once; when recv returns, giveSocket brings users
    // to 0 and closes 9.
    if (r.users > 0) {
        r.closeDeferred = true;
        r.deferredSocket = r.socket;
    } else {
        close(r.socket);
    }
    r.socket = -1;
    // An operation that was queued but not begun finds requested at 0 and does nothing. One
    // already running sees a changed gen and throws its result away.
    r.requested = 0;
    r.awaitData = false;
    r.readable = false;
    r.gen++;
}

// A worker takes the record's socket for one operation (record locked).
int takeSocket(Record& r) {
    // The count keeps dropSocket from closing the number while the lock is released for the
    // blocking call. Each call needs one giveSocket, also when the operation fails.
    r.users++;
    return r.socket;
}

// Called with the record locked. The last user to leave closes a socket that was dropped during
// its call; if the record still holds the socket, nothing is closed.
void giveSocket(Record& r) {
    if (--r.users == 0 && r.closeDeferred) {
        close(r.deferredSocket);
        r.deferredSocket = -1;
        r.closeDeferred = false;
    }
}

int openPlain(int c, int port) {
    // Non-blocking, because the listener accepts in a loop until accept reports EAGAIN; a blocking
    // socket would hold it there after the last client.
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        phLog(LOG_ERR, "StcpOpenPassive, Conn = %d, socket ERROR\n", c);
        return -1;
    }
    int on = 1;
    // Lets bind succeed after a restart while connections of the previous run are still in
    // TIME_WAIT on this port.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        phLog(LOG_ERR, "StcpOpenPassive, Conn = %d, bind ERROR, errno = %d\n", c, errno);
        close(s);
        return -1;
    }
    if (listen(s, 5) != 0) {
        phLog(LOG_ERR, "StcpOpenPassive, Conn = %d, listen ERROR, errno = %d\n", c, errno);
        close(s);
        return -1;
    }
    return s;
}

// Listener thread: the secure listens, first at once and then every 5 s
// while vaultd does not take them.
void openSecurePorts(uint64_t* nextTry, bool* reported) {
    // Runs at the head of each listener pass, so the poll timeout of one second sets how finely
    // the retry time is kept. nextTry starts at 0, which makes the first attempt immediate.
    const int count = gPortCount.load();
    for (int i = 0; i < count; i++) {
        Port& p = gPorts[i];
        if (!p.secure.load() || !p.wanted.load() || p.socket.load() >= 0)
            continue;
        const uint64_t now = phNowMs();
        if (now < nextTry[i])
            continue;
        const int s = sec_server_listen(p.number.load(), 0, 5);
        // The first failure of a series is logged and the repeats are silent; a success is logged
        // in any case and clears reported, so a later series is told again.
        if (s >= 0 || !reported[i])
            phLog(LOG_INFO, "Opening secure Passive Connection...port=%d,result=%d\n",
                  p.number.load(), s);
        if (s >= 0) {
            // Polled before each accept; a client gone meanwhile must not block the listener.
            fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK);
            p.socket.store(s);
            reported[i] = false;
        } else {
            if (!reported[i])
                phLog(LOG_ERR, "secure port %d not open, retried every %u s\n", p.number.load(),
                      kPhSecureRetryMs / 1000);
            reported[i] = true;
            nextTry[i] = now + kPhSecureRetryMs;
        }
    }
}

// Returns the lowest connection number whose record waits for a client, or -1. Each record is
// locked just for its own test.
int lowestWaiting() {
    for (int c = 0; c < kRpConnections; c++) {
        std::lock_guard<std::mutex> lock(gRec[c].m);
        if (gRec[c].waiting)
            return c;
    }
    return -1;
}

// Accepts one connection of port i into a waiting record; false when the
// socket has nothing more for this pass.
bool acceptOne(int i, int ls) {
    // Looked up before accept, so that no client is accepted without a record to hold it. With
    // none waiting, the client stays in the queue of the listening socket.
    const int c = lowestWaiting();
    if (c < 0)
        return false;
    const bool secure = gPorts[i].secure.load();
    // For a plain connection local stays zero here; phConnectionAddresses and StcpQueryConnection
    // ask getsockname for it when secure is false.
    sockaddr_in peer{}, local{};
    int s;
    if (secure) {
        phLog(LOG_DEBUG, "Accepting secure connection:%d\n", c);
        s = sec_server_accept(ls, &peer, &local);
        if (s >= 0)
            phLog(LOG_DEBUG, "Accepted connection from %x:%x to %x:%x\n", peer.sin_addr.s_addr,
                  peer.sin_port, local.sin_addr.s_addr, local.sin_port);
    } else {
        socklen_t len = sizeof peer;
        // On Linux the new socket does not inherit O_NONBLOCK from the listening one, so the
        // workers' recv and send block as they need to.
        s = accept4(ls, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    }
    if (s < 0) {
        // EAGAIN is the normal end of the accept loop, or a client that left between poll and
        // accept, and is not logged.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            phLog(LOG_ERR, "TcpListenerTask, accept ERROR, errno = %d\n", errno);
        return false;
    }
    if (!secure) {
        int on = 1;
        // Turns off the delay that holds small segments back until earlier ones are acknowledged.
        // On failure this client is dropped, the record goes on waiting, and true lets the loop
        // try the next client.
        if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            phLog(LOG_ERR, "TcpListenerTask, setsockopt ERROR, errno = %d\n", errno);
            shutdown(s, SHUT_RDWR);
            close(s);
            return true;
        }
    }
    phLog(LOG_DEBUG, "Conn = %d, socket = %x\n", c, s);
    {
        Record& r = gRec[c];
        std::lock_guard<std::mutex> lock(r.m);
        r.socket = s;
        // A new generation for the new socket: a poll result or a worker's result from the
        // record's earlier socket no longer matches.
        r.gen++;
        r.state = kConnected;
        r.waiting = false;
        r.connected = true;
        r.closed = false;
        r.lastError = 0;
        r.peer = peer;
        r.local = local;
        r.listenSocket = ls;
        r.secure = secure;
    }
    phLog(LOG_DEBUG, "TcpListener sending msg/connection: %d to %d\n", c, kPhMailboxEngine);
    incrWlanActiveTimeStatus(60000);
    phWakeConnection(c);
    return true;
}

bool validConn(stcpConnection c) { return c >= 0 && c < kRpConnections; }

}  // namespace

// Gives 0 and both addresses, or -1 with the outputs untouched for a bad number or a record
// without socket. Addresses and ports are in network byte order.
int phConnectionAddresses(stcpConnection c, sockaddr_in* peer, sockaddr_in* local) {
    if (!validConn(c))
        return -1;
    Record& r = gRec[c];
    std::lock_guard<std::mutex> lock(r.m);
    if (r.socket < 0)
        return -1;
    *peer = r.peer;
    *local = r.local;
    if (!r.secure) {
        socklen_t len = sizeof *local;
        getsockname(r.socket, reinterpret_cast<sockaddr*>(local), &len);
    }
    return 0;
}

int phListenSocket(int index) {
    return (index >= 0 && index < kRpMaxPorts) ? gPorts[index].socket.load() : -1;
}

// The byte carries no meaning, it just ends the listener's poll. The write never blocks; if the
// pipe is full, the unread bytes already wake the listener, so the result can be ignored.
void phStcpWakeListener() {
    if (gWakePipe[1] >= 0) {
        const char b = 1;
        ssize_t n = write(gWakePipe[1], &b, 1);
        (void)n;
    }
}

// The listener polls the listening sockets and the sockets of receives that
// wait for data; a readable one wakes its connection, whose poll then gives
// the receive to a worker.
void* TcpListenerTask(void*) {
    phLog(LOG_INFO, "The TCP listener is running.\n");
    uint64_t nextTry[kRpMaxPorts] = {};
    bool reported[kRpMaxPorts] = {};
    // Room for the wake pipe, all ports and all connections at once, so the filling below needs no
    // bounds check. Entry 0 is the pipe and has no portOf; the loops over results start at 1.
    pollfd fds[1 + kRpMaxPorts + kRpConnections];
    int portOf[1 + kRpMaxPorts + kRpConnections];    // port index, or -1 - connection
    uint32_t genOf[1 + kRpMaxPorts + kRpConnections];
    while (!phStopping()) {
        // Done before the poll set is built, so a secure port that opens now is polled in this
        // same pass.
        openSecurePorts(nextTry, reported);
        nfds_t n = 0;
        fds[n++] = {gWakePipe[0], POLLIN, 0};
        const int count = gPortCount.load();
        for (int i = 0; i < count; i++) {
            const int s = gPorts[i].socket.load();
            if (s >= 0) {
                portOf[n] = i;
                fds[n++] = {s, POLLIN, 0};
            }
        }
        for (int c = 0; c < kRpConnections; c++) {
            Record& r = gRec[c];
            std::lock_guard<std::mutex> lock(r.m);
            if (r.awaitData && r.socket >= 0) {
                // Ports count from 0 upwards and connections from -1 downwards: connection 3 is
                // stored as -4, and -1 - (-4) gives 3 again below.
                portOf[n] = -1 - c;
                genOf[n] = r.gen;
                // POLLRDHUP also reports a client that has closed its sending side, so the receive
                // gets its worker and finds the end of the stream.
                fds[n++] = {r.socket, POLLIN | POLLRDHUP, 0};
            }
        }
        // The timeout bounds how long a stop request or a due secure retry goes unseen when no
        // socket has anything to report.
        const int ready = poll(fds, n, 1000);
        if (ready < 0) {
            if (errno != EINTR)
                phLog(LOG_ERR, "TcpListenerTask, select ERROR, errno = %d\n", errno);
            continue;
        }
        if (fds[0].revents & POLLIN) {
            char drain[64];
            // Emptied completely, since one byte left over would end the next poll at once. The
            // read end is non-blocking, so the loop stops when the pipe is empty.
            while (read(gWakePipe[0], drain, sizeof drain) > 0) {
            }
        }
        if (ready == 0 || phStopping())
            continue;
        for (nfds_t k = 1; k < n; k++) {
            // Hang-up and error count as readable too: the worker's recv then returns the end or
            // the error, which is how the engine learns of it.
            if (portOf[k] >= 0 || !(fds[k].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)))
                continue;
            const int c = -1 - portOf[k];
            bool wake = false;
            {
                Record& r = gRec[c];
                std::lock_guard<std::mutex> lock(r.m);
                // The lock was not held during poll, so the socket may have been dropped or
                // replaced. If gen was 7 when the set was built and is 8 now, the event belongs to
                // the old socket and is ignored.
                if (r.gen == genOf[k] && r.awaitData) {
                    // Takes the socket out of the next poll set. Left in, the unread data would
                    // end every poll at once until a worker has read it.
                    r.awaitData = false;
                    r.readable = true;
                    wake = true;
                }
            }
            if (wake)
                phWakeConnection(c);
        }
        for (nfds_t k = 1; k < n; k++) {
            if (portOf[k] < 0 || !(fds[k].revents & POLLIN))
                continue;
            const int i = portOf[k];
            // Plain listening sockets do not block; a secure one is read once a pass.
            while (acceptOne(i, fds[k].fd) && !gPorts[i].secure.load()) {
            }
        }
    }
    return nullptr;
}

// Carries out the closes that StcpCloseConnection posts, one word at a time, until the stop word
// arrives. The operation is in the upper 16 bits of a word and the connection in the lower 16.
void* TcpCloserTask(void*) {
    phLog(LOG_DEBUG, "TcpCloserTask started\n");
    for (;;) {
        if (!phWaitMailbox(kPhMailboxCloser))
            continue;
        const uint32_t word = ReadFromMailbox(kPhMailboxCloser);
        if (word == kPhStopWord) {
            phLog(LOG_DEBUG, "Closer task shutdown\n");
            return nullptr;
        }
        if (word == kPhEmptyWord || (word >> 16) != kPhOpClose)
            continue;
        const int c = static_cast<int>(word & 0xFFFF);
        if (!validConn(c))
            continue;
        Record& r = gRec[c];
        {
            std::lock_guard<std::mutex> lock(r.m);
            if (r.socket >= 0) {
                phLog(LOG_DEBUG, "Close connection %d\n", c);
                // What the client sent and nobody read would turn the close into
                // a reset that can cut the reply it has not read yet.
                char drain[kBufferSize];
                while (recv(r.socket, drain, sizeof drain, MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
                }
                // ENOTCONN means the connection was already gone, which is no failure for a close.
                if (shutdown(r.socket, SHUT_RDWR) != 0 && errno != ENOTCONN)
                    phLog(LOG_ERR, "TcpCloserTask, Conn = %d, shutdown ERROR, errno = %d\n", c,
                          errno);
                dropSocket(r, false);
            }
            // Set also when the socket had already been dropped, for example by an abort:
            // StcpPollClose waits for closed and would otherwise not finish.
            r.lastError = 0;
            r.closed = true;
            r.connected = false;
            r.state = kIdle;
        }
        phWakeConnection(c);
    }
}

// Resets ports and records, then calls InitTasks. gen is left to count on, so it does not return
// to values used before. The port count goes to 0, so StcpSetPorts has to be called after this.
RpErrorCode StcpStartUp(void) {
    if (gWakePipe[0] < 0 && pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return eStcpAlloc;
    for (int i = 0; i < kRpMaxPorts; i++) {
        gPorts[i].socket.store(-1);
        gPorts[i].wanted.store(false);
    }
    gPortCount.store(0);
    for (Record& r : gRec) {
        std::lock_guard<std::mutex> lock(r.m);
        r.socket = -1;
        r.state = kIdle;
        r.waiting = r.connected = r.closed = false;
        r.dataReady = r.sendDone = false;
        r.requested = 0;
        r.lastError = 0;
    }
    if (InitTasks() != 0) {
        phLog(LOG_ERR, "InitTasks error\n");
        return eStcpInitTasks;
    }
    return eRpNoError;
}

RpErrorCode StcpSetPorts(int count, const uint16_t* ports, const uint8_t* secure) {
    if (count > kRpMaxPorts)
        return eStcpTooManyPorts;
    // Null arrays are accepted with a count of 0, which leaves the table without ports.
    if (count < 0 || (count > 0 && (!ports || !secure)))
        return eRpBadArgument;
    for (int i = 0; i < count; i++) {
        gPorts[i].number.store(ports[i]);
        gPorts[i].secure.store(secure[i] != 0);
        gPorts[i].socket.store(-1);
    }
    // Stored last: the listener reads this count first and so does not reach an entry that is
    // still being filled.
    gPortCount.store(count);
    return eRpNoError;
}

// Makes record c ready for a client from any port. In addition the first call for a c below the
// port count opens port c: with two ports, connections 0 and 1 open one each and connection 2 just
// waits.
RpErrorCode StcpOpenPassive(stcpConnection c) {
    if (!validConn(c))
        return eRpBadConnection;
    {
        Record& r = gRec[c];
        std::lock_guard<std::mutex> lock(r.m);
        r.state = kWaiting;
        r.waiting = true;
        r.connected = false;
        r.closed = false;
        r.dataReady = false;
        r.sendDone = false;
    }
    phLog(LOG_DEBUG, "StcpOpenPassive %d\n", c);
    // wanted is tested besides the socket because a secure port can be asked for and not open yet;
    // port c is then left to the listener.
    if (c >= gPortCount.load() || gPorts[c].socket.load() >= 0 || gPorts[c].wanted.load())
        return eRpNoError;
    gPorts[c].wanted.store(true);
    if (gPorts[c].secure.load()) {
        // The listener opens it: vaultd may not be up yet, and port 80 serves
        // meanwhile.
        phStcpWakeListener();
        return eRpNoError;
    }
    const int s = openPlain(c, gPorts[c].number.load());
    if (s < 0) {
        // Taken back so that the next passive open of this connection tries the port again.
        gPorts[c].wanted.store(false);
        return eStcpListenFailed;
    }
    gPorts[c].socket.store(s);
    // The listener may be in a poll whose set lacks the new socket; waking it makes it build the
    // set anew.
    phStcpWakeListener();
    return eRpNoError;
}

// Polled until a client has been accepted. The address outputs are written only when done is 1;
// the two IPs are in network byte order, the port in host order.
RpErrorCode StcpQueryConnection(stcpConnection c, int* done, uint32_t* remoteIp,
                                uint32_t* localIp, uint16_t* localPort) {
    if (!validConn(c))
        return eRpBadConnection;
    Record& r = gRec[c];
    std::lock_guard<std::mutex> lock(r.m);
    *done = (!r.waiting && r.socket >= 0) ? 1 : 0;
    if (!*done)
        return eRpNoError;
    sockaddr_in local = r.local;
    if (!r.secure) {
        // The listening socket is bound to INADDR_ANY, so the address the client really reached
        // has to come from the connected socket.
        socklen_t len = sizeof local;
        getsockname(r.socket, reinterpret_cast<sockaddr*>(&local), &len);
    }
    *remoteIp = r.peer.sin_addr.s_addr;
    *localIp = local.sin_addr.s_addr;
    *localPort = ntohs(local.sin_port);
    return eRpNoError;
}

// Starts a receive without reading: the listener waits for data, then StcpPollReceive gives the
// work to a worker and later collects the result.
RpErrorCode StcpReceive(stcpConnection c) {
    if (!validConn(c))
        return eRpBadConnection;
    {
        Record& r = gRec[c];
        std::lock_guard<std::mutex> lock(r.m);
        if (r.socket < 0) {
            phLog(LOG_ERR, "StcpReceive, Conn = %d, no connection!\n", c);
            return eStcpNotConnected;
        }
        r.dataReady = false;
        r.lastError = 0;
        r.requested = kPhOpReceive;
        r.awaitData = true;
        r.readable = false;
    }
    // Without this the socket would enter the poll set only after the current poll ends, up to a
    // second later.
    phStcpWakeListener();
    return eRpNoError;
}

// Moves the receive on by one step per call: result present, still waiting for data, or data seen
// and a worker due. The data handed out is the record's own buffer, so it has to be used before
// the next receive on this connection overwrites it.
RpErrorCode StcpPollReceive(stcpConnection c, int* done, const char** data, uint16_t* length) {
    if (!validConn(c))
        return eRpBadConnection;
    *done = 0;
    bool dispatch = false;
    {
        Record& r = gRec[c];
        std::lock_guard<std::mutex> lock(r.m);
        if (r.socket < 0)
            return eStcpNoSocketReceive;
        // An error finishes the receive as well. When the client has closed, the caller gets done
        // 1, length 0 and eStcpPeerClosed.
        if (r.lastError != 0 || r.dataReady) {
            *done = 1;
            *data = r.buffer;
            *length = r.dataReady ? r.length : 0;
            return r.lastError;
        }
        if (r.awaitData)
            return eRpNoError;
        // Read and cleared under one lock, so one readable event leads to one dispatch; the work
        // is handed over after the lock is released.
        dispatch = r.readable;
        r.readable = false;
    }
    if (dispatch)
        DispatchToWorker(kPhOpReceive, c);
    else
        RetryIfIdle(kPhOpReceive, c);
    return eRpNoError;
}

// Unlike a receive, a send goes to a worker at once, without a wait on the listener's poll.
// StcpPollSend tells when it is over.
RpErrorCode StcpQueueSend(stcpConnection c, const char* data, uint16_t length) {
    if (!validConn(c))
        return eRpBadConnection;
    {
        Record& r = gRec[c];
        std::lock_guard<std::mutex> lock(r.m);
        if (r.socket < 0)
            return eStcpNotConnected;
        r.sendData = data;
        r.sendLength = length;
        r.lastError = 0;
        r.sendDone = false;
        // Has to be set before the dispatch, because StcpSendSy returns without sending when it
        // does not find this operation requested.
        r.requested = kPhOpSend;
    }
    DispatchToWorker(kPhOpSend, c);
    return eRpNoError;
}

RpErrorCode StcpPollSend(stcpConnection c, int* done) {
    if (!validConn(c))
        return eRpBadConnection;
    *done = 0;
    {
        Record& r = gRec[c];
        std::lock_guard<std::mutex> lock(r.m);
        if (r.socket < 0)
            return eStcpNotConnected;
        // Tested before sendDone, since a failed send sets both; in the other order it would be
        // reported as a success. Whatever the stored error, the caller gets eStcpSendFailed.
        if (r.lastError != 0) {
            *done = 1;
            return eStcpSendFailed;
        }
        if (r.sendDone) {
            *done = 1;
            return eRpNoError;
        }
    }
    RetryIfIdle(kPhOpSend, c);
    return eRpNoError;
}

// Only marks the record and posts the word; the socket stays open until the closer takes it.
// closed is cleared so that StcpPollClose waits for this close and not an earlier one.
RpErrorCode StcpCloseConnection(stcpConnection c) {
    if (!validConn(c))
        return eRpBadConnection;
    phLog(LOG_DEBUG, "StcpCloseConnection, Conn = %d\n", c);
    {
        Record& r = gRec[c];
        std::lock_guard<std::mutex> lock(r.m);
        if (r.socket < 0)
            return eStcpNoSocket;
        r.state = kClosing;
        r.closed = false;
    }
    PostToMailbox(kPhMailboxCloser, (static_cast<uint32_t>(kPhOpClose) << 16) |
                                        static_cast<uint32_t>(c));
    return eRpNoError;
}

RpErrorCode StcpPollClose(stcpConnection c, int* done) {
    if (!validConn(c))
        return eRpBadConnection;
    Record& r = gRec[c];
    std::lock_guard<std::mutex> lock(r.m);
    *done = 0;
    if (r.lastError != 0 && !r.closed)
        return eStcpCloseFailed;
    *done = r.closed ? 1 : 0;
    return eRpNoError;
}

// Drops the connection in the calling thread, without the closer. It also ends a passive open:
// with waiting cleared the listener gives this record no client.
RpErrorCode StcpAbortConnection(stcpConnection c) {
    if (!validConn(c))
        return eRpBadConnection;
    RpErrorCode rc = eRpNoError;
    {
        Record& r = gRec[c];
        std::lock_guard<std::mutex> lock(r.m);
        if (r.socket < 0) {
            phLog(LOG_DEBUG, "StcpAbortConnection, Conn = %d, already closed\n", c);
            rc = eStcpNoSocket;
        } else {
            phLog(LOG_DEBUG, "StcpAbortConnection, Conn = %d, socket = %x\n", c, r.socket);
            // Linger on with a time of 0 makes close discard unsent data and reset the connection.
            // It has to be set before dropSocket, which may close the socket and takes it out of
            // the record.
            linger l{1, 0};
            if (setsockopt(r.socket, SOL_SOCKET, SO_LINGER, &l, sizeof l) != 0)
                phLog(LOG_ERR, "StcpAbortConnection, Conn = %d, setsockopt ERROR, errno = %d\n",
                      c, errno);
            dropSocket(r, false);
        }
        // Set even if there was no socket, so a StcpPollClose after an abort finds the close done.
        r.closed = true;
        r.connected = false;
        r.waiting = false;
        r.state = kIdle;
    }
    // An operation still on its worker releases itself when it returns.
    if (phWorkerOf(c) == 0)
        ReleaseWorker(c);
    phLog(LOG_DEBUG, "StcpAbortConnection done \n");
    return rc;
}

// Drops the connections first: the shutdown in dropSocket makes a blocked recv or send return, so
// no worker is left waiting for a client when StopIoTasks is called.
RpErrorCode StcpShutDown(void) {
    for (Record& r : gRec) {
        std::lock_guard<std::mutex> lock(r.m);
        dropSocket(r, false);
        r.waiting = r.connected = false;
        r.state = kIdle;
    }
    const int count = gPortCount.load();
    for (int i = 0; i < count; i++) {
        // The exchange takes the number out of the table in one step, so nobody reads it there
        // once it is being closed.
        const int s = gPorts[i].socket.exchange(-1);
        gPorts[i].wanted.store(false);
        if (s < 0)
            continue;
        if (gPorts[i].secure.load())
            sec_server_close(s);
        else
            close(s);
    }
    StopIoTasks();
    gPortCount.store(0);
    return eRpNoError;
}

// Worker side of a receive: claims the request under the lock, reads without it, and stores the
// result under it again. The lock is free in between so that an abort can end a blocked recv.
void StcpReceiveSy(stcpConnection c) {
    if (!validConn(c))
        return;
    Record& r = gRec[c];
    int s;
    uint32_t gen;
    {
        std::lock_guard<std::mutex> lock(r.m);
        if (!r.connected || r.socket < 0 || r.requested != kPhOpReceive)
            return;
        // Clearing the request claims it: if the same operation is dispatched twice, the second
        // run returns above and does not read further data.
        r.requested = 0;
        r.dataReady = false;
        r.length = 0;
        s = takeSocket(r);
        gen = r.gen;
    }
    // A local buffer, because recv runs without the lock and the record may by then belong to
    // another client.
    char buf[kBufferSize];
    ssize_t n;
    do {
        n = recv(s, buf, sizeof buf, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // Saved at once, since the close in giveSocket may change errno before it is logged.
    const int err = errno;
    std::lock_guard<std::mutex> lock(r.m);
    // Comes before the gen test: a dropped operation must give the socket back too, or its
    // deferred close would not happen.
    giveSocket(r);
    if (r.gen != gen)
        return;   // dropped meanwhile: the result belongs to nobody
    if (n < 0) {
        phLog(LOG_ERR, "StcpReceiveSy, Conn = %d, recv ERROR, errno = %d\n", c, err);
        if (r.connected)
            r.lastError = eStcpNotConnected;
    } else if (n == 0) {
        phLog(LOG_DEBUG, "StcpReceiveSy, Conn = %d, Received 0 bytes - connection was reset\n", c);
        r.length = 0;
        r.dataReady = true;
        if (r.connected)
            r.lastError = eStcpPeerClosed;
    } else {
        std::memcpy(r.buffer, buf, static_cast<size_t>(n));
        r.length = static_cast<uint16_t>(n);
        r.dataReady = true;
    }
}

// Worker side of a send, with the same claim, unlocked call and gen test as StcpReceiveSy.
void StcpSendSy(stcpConnection c) {
    if (!validConn(c))
        return;
    Record& r = gRec[c];
    int s;
    uint32_t gen;
    const char* data;
    size_t length;
    {
        std::lock_guard<std::mutex> lock(r.m);
        if (r.requested != kPhOpSend)
            return;
        r.requested = 0;
        if (r.socket < 0 || r.state != kConnected) {
            // Error and sendDone are both set, so the engine's next StcpPollSend ends with a
            // failure and does not wait for a send that will not run.
            r.lastError = eStcpNotConnected;
            r.sendDone = true;
            return;
        }
        phLog(LOG_DEBUG, "StcpSendSy, Conne = %d, Length: %ld\n", c, static_cast<long>(r.sendLength));
        s = takeSocket(r);
        gen = r.gen;
        data = r.sendData;
        length = r.sendLength;
    }
    // A slow reader takes the reply in pieces: every byte goes out, or an error.
    size_t sent = 0;
    int err = 0;
    // Example: of 1000 bytes the first send takes 600, and the next starts at offset 600 with 400
    // left. A length of 0 skips the loop and counts as done.
    while (sent < length) {
        const ssize_t n = send(s, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // A send that returns 0 sets no errno, so EPIPE stands in for the log. MSG_NOSIGNAL
            // above turns a closed connection into an error return instead of SIGPIPE.
            err = n < 0 ? errno : EPIPE;
            break;
        }
    }
    std::lock_guard<std::mutex> lock(r.m);
    giveSocket(r);
    if (r.gen != gen)
        return;
    if (sent < length) {
        phLog(LOG_ERR, "StcpSendSy, Conn = %d, send ERROR, errno = %d\n", c, err);
        r.lastError = eStcpSendFailed;
    }
    // Set after success and failure alike, meaning that the worker is finished; lastError tells
    // the two apart.
    r.sendDone = true;
}
