// The media sockets: opens and closes, the ports, TOS and classifiers, the
// multicast groups, and the RTP thread that waits on every receive socket.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "rtp_internal.h"
#include "vx_jitrec.h"
#include "vx_frame.h"
#include "vx_impl.h"
#include "vxlog.h"

namespace {
inline bool validChannel(int c) { return c >= 0 && c < kRtpChannels; }

// ---- port table (process lock) ---------------------------------------------
struct PortEntry {
    // Kept in host byte order. The value stays after a release, which lets RTPAssignPort pass over
    // recently used ports until portRegister reuses the slot.
    uint16_t port;
    // 1 from portRegister until portRelease. A slot with 0 here may still carry a known port
    // number.
    uint16_t inUse;
};
PortEntry gPorts[kPortTableSize];
int gNextPort = -1;  // outside 0..23: the table is cleared at first use
// Host byte order. A candidate is base plus (mask & offset). The mask 16382 has bit 0 clear, so
// the offsets are even and run from 0 to 16382, giving ports 16384 to 32766 and leaving the odd
// port above each one for RTCP.
uint32_t gPortBase = 16384, gPortMask = 16382;

// Clears the table lazily when the next index is out of range. The caller holds the process lock.
void portTableReady() {
    if (gNextPort < 0 || gNextPort >= kPortTableSize) {
        memset(gPorts, 0, sizeof gPorts);
        gNextPort = 0;
    }
}

// ---- select table (process lock; entries emptied only by the RTP thread) ----
struct SelectEntry {
    // Entry 0 is the control socket. Channel c has its RTP socket in entry 2c+1 and its RTCP
    // socket in entry 2c+2, so channel 3 uses entries 7 and 8.
    int socket;  // 0 unused
    // Set by selectRemove. The RTP thread empties the entry at the start of its next round,
    // because only that thread may touch gReadSet.
    int closing;
    int channel;
    RtpHandler handler;
    uint32_t ready;
    // The value of ready when the entry was last filled, so the difference between the two is the
    // activity of the current socket.
    uint32_t lastSession;
    uint32_t fills;
};
SelectEntry gSelect[kSelectEntries];
uint32_t gRounds, gSelectErrors, gSelectZero, gUnmatched, gLastSnapshot;
int gLastErrno, gHighest;
// Carried from round to round: bits are added for live entries and cleared for closing ones. After
// a select failure it is zeroed and rebuilt from gSelect.
fd_set gReadSet;  // RTP thread

// ---- RTP thread and its control socket -------------------------------------
std::string gControlPath = "/tmp/localsocketRTP_SOCKS";
int gControlRead = -1, gControlWrite = -1;  // set by the RTP thread before it serves
// Created once and kept across thread restarts. The read end is part of every select, so one byte
// written to the other end stops the thread.
int gStopPipe[2] = {-1, -1};
pthread_t gThread;
bool gThreadRunning;  // MT side
pthread_mutex_t gThreadLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gThreadCond = PTHREAD_COND_INITIALIZER;
int gThreadState;  // 0 starting, 1 serving, -1 failed (under gThreadLock)

// ---- counters and the DSCP watch -------------------------------------------
uint32_t gNoBuffer, gSendtoFails, gDscpCounter, gDscpReads;
// The gDscpCounter value last acted on. Setting it to -1 makes a counter still at 0 look changed,
// so the marking is read again.
int32_t gDscpActed = -1;
struct LastReadFailure {
    struct timeval when;
    uint32_t remote;
    uint32_t count;
} gLastFailure;  // RTP thread

// The content of the datagram is thrown away, since its arrival alone makes select return and the
// loop reread gSelect. One datagram is taken per call; if more are queued, the socket is simply
// ready again next round.
void controlHandler(int socket, int) {
    char buf[120];
    if (recv(socket, buf, sizeof buf, MSG_DONTWAIT) < 0 && errno != EAGAIN)
        vxLog(LOG_ERR, " RTPTHREAD- fd %x ***read command error %d\n", socket, errno);
}

// Returns 0 or an errno value. The reading socket is bound to the path and the writing socket
// connected to it; both are published together only once both work.
int openControl() {
    // A socket file left from an earlier run would make bind fail with EADDRINUSE.
    unlink(gControlPath.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The terminating zero must fit too, hence >= and the size() + 1 in the copy below.
    if (gControlPath.size() >= sizeof a.sun_path)
        return ENAMETOOLONG;
    memcpy(a.sun_path, gControlPath.c_str(), gControlPath.size() + 1);
    const int r = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (r < 0 || bind(r, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Saved before logging and close, either of which may change errno.
        const int e = errno;
        vxLog(LOG_ERR, " rtpthread-  bind error to %s***\n", gControlPath.c_str());
        if (r >= 0)
            close(r);
        return e;
    }
    int w = -1;
    for (int attempt = 0; attempt < 2 && w < 0; ++attempt) {
        w = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (w < 0) {
            vxLog(LOG_ERR, "socket open error: %d  %s path: %s \n", errno, strerror(errno), gControlPath.c_str());
            continue;
        }
        if (connect(w, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            vxLog(LOG_ERR, " rtpthread- RTP control socket %d %d connects error to %s***\n", r, w,
                  gControlPath.c_str());
            vxLog(LOG_ERR, " connect error %d:%s\n", errno, strerror(errno));
            close(w);
            w = -1;
        }
    }
    if (w < 0) {
        const int e = errno;
        close(r);
        // The result must not be 0 here, because rtpThread takes 0 as success.
        return e != 0 ? e : EIO;
    }
    mtLock();
    gControlRead = r;
    gControlWrite = w;
    // The control entry has no channel, hence -1. The fill count carries on from the previous use
    // of the entry.
    gSelect[0] = {r, 0, -1, controlHandler, 0, 0, gSelect[0].fills + 1};
    mtUnlock();
    return 0;
}

// The descriptors are withdrawn under the lock before they are closed, so an rtpWake that comes
// later reads -1 and returns without sending.
void closeControl() {
    mtLock();
    const int r = gControlRead, w = gControlWrite;
    gControlRead = gControlWrite = -1;
    gSelect[0] = {};
    mtUnlock();
    if (r >= 0 && close(r) != 0)
        vxLog(LOG_ERR, "close errno %d %s\n", errno, strerror(errno));
    if (w >= 0 && close(w) != 0)
        vxLog(LOG_ERR, "close errno %d %s\n", errno, strerror(errno));
    unlink(gControlPath.c_str());
}

// Wakes startThread, which waits on gThreadCond until the state leaves 0.
void setThreadState(int s) {
    pthread_mutex_lock(&gThreadLock);
    gThreadState = s;
    pthread_cond_broadcast(&gThreadCond);
    pthread_mutex_unlock(&gThreadLock);
}

void* rtpThread(void*) {
    // nice may return -1 as a valid new value, so only a nonzero errno tells a failure apart.
    errno = 0;
    if (nice(-2) == -1 && errno != 0)
        vxLog(LOG_DEBUG, "RTP thread: nice: %s\n", strerror(errno));
    vxLog(LOG_INFO, " RTP thread running, pid=%d, priority %d\n", static_cast<int>(getpid()),
          sched_get_priority_min(SCHED_FIFO));
    mtLock();
    // Only the counters restart; the sockets already in the table stay, so a restarted thread goes
    // on serving them. From all ones, the first ready event wraps the count to 0.
    for (SelectEntry& e : gSelect) {
        e.ready = static_cast<uint32_t>(-1);
        e.lastSession = static_cast<uint32_t>(-1);
    }
    mtUnlock();
    FD_ZERO(&gReadSet);
    const int rc = openControl();
    if (rc != 0) {
        setThreadState(-1);
        // The errno value becomes the thread's exit value; startThread learns of the failure
        // through the state set just before.
        return reinterpret_cast<void*>(static_cast<intptr_t>(rc));
    }
    setThreadState(1);
    const int stop = gStopPipe[0];
    for (;;) {
        int highest = stop, highestEntry = -1;
        // Handlers are picked from this copy, so the process lock is not held by the loop during
        // select or while a handler runs.
        SelectEntry copy[kSelectEntries];
        mtLock();
        // Closing entries first: a live entry may already hold a closed one's descriptor number.
        for (SelectEntry& e : gSelect)
            if (e.socket != 0 && e.closing) {
                if (e.socket > 0 && e.socket < FD_SETSIZE)
                    FD_CLR(e.socket, &gReadSet);
                // Frees the entry but keeps its three counters for the dump.
                e = {0, 0, 0, nullptr, e.ready, e.lastSession, e.fills};
            }
        for (int i = 0; i < kSelectEntries; ++i) {
            SelectEntry& e = gSelect[i];
            if (e.socket == 0)
                continue;
            // FD_SET is defined only for descriptors below FD_SETSIZE; a larger one is not
            // watched.
            if (e.socket > 0 && e.socket < FD_SETSIZE) {
                FD_SET(e.socket, &gReadSet);
                if (e.socket > highest)
                    highest = e.socket, highestEntry = i;
            }
        }
        memcpy(copy, gSelect, sizeof copy);
        mtUnlock();
        // Set again each round because the error paths below zero the whole set.
        FD_SET(stop, &gReadSet);
        gHighest = highest;
        // select overwrites the set it is given, so it works on a copy and gReadSet keeps the full
        // list of watched sockets.
        fd_set set = gReadSet;
        const int n = select(highest + 1, &set, nullptr, nullptr, nullptr);
        rtpCount(gRounds);
        // The ready sockets' first word, or the error with the top bit set.
        selectLogAdd(n < 0 ? 0x80000000u | static_cast<uint32_t>(errno) : static_cast<uint32_t>(set.fds_bits[0]));
        if (n < 0) {
            const uint32_t k = rtpCount(gSelectErrors);
            gLastErrno = errno;
            if (errno != EINTR) {
                // Logs three errors in each hundred: counts 1 to 3, then 101 to 103, and so on. A
                // select that fails continuously would otherwise flood the log.
                if (k % 100 >= 1 && k % 100 <= 3) {
                    vxLog(LOG_ERR, "***select/read error, errno %d:%s, readset %lx, max %d\n", gLastErrno,
                          strerror(gLastErrno), static_cast<unsigned long>(set.fds_bits[0]), highest);
                    rtpSelectDump(0);
                }
                // Gives up the watched socket with the highest number; the next round empties its
                // entry. With sockets 9, 12 and 15 the entry of 15 goes first, and if the error
                // persists 12 follows. The test > 0 spares the control socket in entry 0 and the
                // case of no entry, -1.
                if (highestEntry > 0) {
                    mtLock();
                    // The table may have changed while select was waiting, so the entry is marked
                    // only if it still holds the socket that was watched.
                    if (gSelect[highestEntry].socket == copy[highestEntry].socket)
                        gSelect[highestEntry].closing = 1;
                    mtUnlock();
                }
            }
            FD_ZERO(&gReadSet);
            continue;
        }
        // No timeout is passed, so a result of 0 is not a normal outcome and is counted and logged
        // like an error.
        if (n == 0) {
            const uint32_t k = rtpCount(gSelectZero);
            if (k % 100 >= 1 && k % 100 <= 3) {
                vxLog(LOG_ERR, "***select/read error, num = 0, total %d\n", k);
                rtpSelectDump(0);
            }
            FD_ZERO(&gReadSet);
            continue;
        }
        // Checked before the handlers, so datagrams that are ready in the same round stay unread
        // when a stop is requested.
        if (FD_ISSET(stop, &set)) {
            vxLog(LOG_INFO, "RTP thread stop requested\n");
            break;
        }
        // Counts down the descriptors select reported, which ends the scan as soon as all of them
        // are served.
        int left = n;
        for (int i = 0; i < kSelectEntries && left > 0; ++i) {
            const SelectEntry& e = copy[i];
            if (e.socket <= 0 || e.closing || !FD_ISSET(e.socket, &set))
                continue;
            mtLock();
            gSelect[i].ready++;
            mtUnlock();
            if (e.handler != nullptr)
                e.handler(e.socket, e.channel);
            // If two entries share a descriptor, only the first is called in this round.
            FD_CLR(e.socket, &set);
            --left;
        }
        // Some ready descriptor belongs to no entry in the copy. On every 400th such round the set
        // is zeroed, which drops stale bits; live sockets are set again at the top of the loop.
        if (left > 0) {
            const uint32_t k = rtpCount(gUnmatched);
            if (k % 400 == 0) {
                vxLog(LOG_ERR, "***select- Unable to find a file descriptor to match bits in readset, num %d\n", n);
                rtpSelectDump(0);
                FD_ZERO(&gReadSet);
            }
        }
    }
    closeControl();
    return nullptr;
}

// Returns 0 once the new thread is serving, or -1 if the stop pipe or the control socket could not
// be opened. It blocks until the thread has reported one or the other.
int startThread() {
    if (gStopPipe[0] < 0 && pipe2(gStopPipe, O_CLOEXEC) != 0)
        return -1;
    // Reset before the thread exists; otherwise the wait below could read the state left by an
    // earlier thread.
    setThreadState(0);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    sched_param sp{};
    sp.sched_priority = VX_FIFO_PRIORITY;
    // Without this the new thread inherits the caller's scheduling, and the policy and priority
    // set below are ignored.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    pthread_attr_setschedparam(&attr, &sp);
    int rc = pthread_create(&gThread, &attr, rtpThread, nullptr);
    // SCHED_FIFO needs a privilege the process may not have. The thread then runs with default
    // attributes rather than not at all.
    if (rc == EPERM) {
        vxLog(LOG_INFO, "RTP thread: FIFO scheduling refused, default policy\n");
        rc = pthread_create(&gThread, nullptr, rtpThread, nullptr);
    }
    pthread_attr_destroy(&attr);
    if (rc != 0)
        mtFatalExit(" RTPTHREAD- Failed to create dspthread\n");
    pthread_setname_np(gThread, "RTP");
    gThreadRunning = true;
    pthread_mutex_lock(&gThreadLock);
    // A loop, because pthread_cond_wait may return without a broadcast.
    while (gThreadState == 0)
        pthread_cond_wait(&gThreadCond, &gThreadLock);
    const int state = gThreadState;
    pthread_mutex_unlock(&gThreadLock);
    return state == 1 ? 0 : -1;
}

}  // namespace

// ---- sockets ---------------------------------------------------------------------

int udpOpenBind(uint32_t address, uint16_t port) {
    // Address and port are in network byte order. The result is a descriptor above 0, or -1;
    // descriptor 0 is refused because the stream records and gSelect use 0 for no socket.
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 1) {
        if (s == 0)
            close(s);
        return -1;
    }
    const int on = 1;
    // Must come before bind to have an effect on it.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = address;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        const int e = errno;
        vxLog(LOG_ERR, "MTTHREAD-bind error<%d:%s> host=%lx port=%d sock=%d\n", e, strerror(e),
              static_cast<unsigned long>(ntohl(address)), ntohs(port), s);
        close(s);  // not kept: nothing would ever close it
        errno = e;
        return -1;
    }
    vxLog(LOG_INFO, "RTP-UdpOpenBind- sockets=x%x localIP=(%x:%x)\n", s, ntohl(address), ntohs(port));
    const int fl = fcntl(s, F_GETFL);
    // Without O_NONBLOCK a read that finds no datagram would stall the RTP thread and with it
    // every channel. A failure here is logged and the socket is still returned.
    const int rc = fl < 0 ? -1 : fcntl(s, F_SETFL, fl | O_NONBLOCK);
    if (rc < 0)
        vxLog(LOG_ERR, "MTTHREAD-NONBLOCKING rc=%d error=%d:%s\n", rc, errno, strerror(errno));
    return s;
}

int setSocketTos(int s, int tos) {
    // A tos of 0 means the default, 184 (0xB8). The upper six bits are the DSCP, 184 >> 2 = 46.
    const int value = tos == 0 ? 184 : tos;
    vxLog(LOG_DEBUG, "RTPPIF-Set sock option %x\n", value);
    if (setsockopt(s, IPPROTO_IP, IP_TOS, &value, sizeof value) != 0) {
        vxLog(LOG_ERR, "MTTHREAD-Set option error %d:%s at socket %d\n", errno, strerror(errno), s);
        return -1;
    }
    return 0;
}

bool isMulticastHost(uint32_t a) { return a >= 0xE1000000u && a <= 0xEFFFFFFFu; }
bool isMulticast(uint32_t a) { return isMulticastHost(ntohl(a)); }

// The option is IP_ADD_MEMBERSHIP or IP_DROP_MEMBERSHIP, and the group is in network byte order.
// INADDR_ANY leaves the choice of interface to the system. A failure is only logged.
void rtppSendIGMP(int option, int s, uint32_t group) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = group;
    m.imr_interface.s_addr = htonl(INADDR_ANY);
    vxLog(LOG_INFO, "rtppSendIGMP- cmd %d, multicast host %x\n", option, ntohl(group));
    if (setsockopt(s, IPPROTO_IP, option, &m, sizeof m) != 0)
        vxLog(LOG_ERR, "rtppSendIGMP- cmd %d failed %d:%s\n", option, errno, strerror(errno));
}

// The address is in network order, the port in host order. With no send socket a new one is
// opened; a unicast receive replaces an existing send socket with one that does both; a multicast
// receive shares the send socket as it is. Returns 0, or -1 if no RTP socket results; a failed
// RTCP socket is only logged.
int RTPOpenRecvUdp(int c, uint32_t address, uint16_t port, int multicast) {
    if (!validChannel(c))
        return -1;
    StreamRecord& st = *rtpStream(c);
    RxChannelState& rx = *rtpRx(c);
    rx.dscpPrevious = rx.dscpCurrent = 0;
    __atomic_store_n(&gDscpActed, -1, __ATOMIC_RELAXED);
    const uint16_t np = htons(port);
    int s;
    if (st.txSocket <= 0) {
        s = udpOpenBind(address, np);
        if (s > 0)
            st.packetsSent = st.octetsSent = st.sendErrors = 0;
    } else if (multicast <= 0) {
        const uint8_t tos = st.tos[1];
        // The old socket goes first, which also releases its port. With 2 the RTCP session and the
        // send classifier stay, since sending continues on the new socket.
        RTPCloseXmitUdp(c, 2);
        s = udpOpenBind(address, np);
        if (s > 0) {
            // The one socket of the stream sends too, with the stream's marking.
            setSocketTos(s, tos);
            st.localAddr = address;
            st.localPort = np;
            __atomic_store_n(&st.txSocket, s, __ATOMIC_RELAXED);
        }
    } else {
        s = st.txSocket;
    }
    if (s <= 0) {
        vxLog(LOG_ERR, "MTTHREAD- Failed to open socket RTP, %d\n", errno);
        return -1;
    }
    mtLock();
    rx.lockedSource = 0;
    mtUnlock();
    // Stored before the select entry is filled, because rtpUnicastRead drops read failures
    // silently while rxSocket is not above 0.
    rtpStore(st.rxSocket, s);
    st.rxAddr = address;
    st.rxPort = np;
    rtpStore(st.multicastRecv, static_cast<uint8_t>(multicast > 0 ? 1 : 0));
    selectAdd(2 * c + 1, s, c, multicast > 0 ? rtpMulticastRead : rtpUnicastRead);
    // Multicast ports are not entered in the port table and get no receive classifier.
    if (multicast <= 0) {
        mtLock();
        portRegister(port);
        mtUnlock();
        vxLog(LOG_INFO, "Classify COS for RTP RX conn(%d): localIP=(%08x:%x)\n", c, ntohl(address), port);
        rtpEnvAddRxClassifier(address, 0, port, 0, 17, 6, c);
    }
    if (st.rtcpSocket <= 0) {
        // RTCP uses the port above RTP, for example 16384 and 16385. Port 0 is passed on as 0, not
        // as 1.
        const int r = rtcpBindSession(address, port != 0 ? htons(static_cast<uint16_t>(port + 1)) : 0, c);
        if (r < 0) {
            vxLog(LOG_ERR, "MTTHREAD- Failed to open socket RTCP(%d), %d:%s\n", c, errno, strerror(errno));
        } else {
            vxLog(LOG_INFO, "MTTHREAD- RTCP socket=x%x\n", r);
            st.rtcpSocket = r;
            selectAdd(2 * c + 2, r, c, rtcpReceive);
        }
    }
    // The RTP thread may be blocked in select on the old set; it sees the new entries only after
    // being woken.
    rtpWake();
    if (multicast > 0)
        rtppSendIGMP(IP_ADD_MEMBERSHIP, s, address);
    return 0;
}

// The remote address is in network order, the remote port and the hint in host order. If the
// receive side is open its socket is shared; otherwise a new one is bound and its port registered.
// Finally the marking, the classifier and the RTCP session are set up.
int RTPOpenXmitUdp(int c, uint32_t remoteAddress, uint16_t remotePort, int multicast, int tos, uint16_t hint) {
    if (!validChannel(c))
        return -1;
    StreamRecord& st = *rtpStream(c);
    st.remoteAddr = remoteAddress;
    st.remotePort = htons(remotePort);
    st.remote = {};
    st.remote.sin_family = AF_INET;
    st.remote.sin_port = st.remotePort;
    st.remote.sin_addr.s_addr = remoteAddress;
    int s;
    if (st.rxSocket <= 0) {
        int port;
        uint32_t local;
        if (multicast > 0) {
            // A multicast sender binds to the group address and, when given, the group's own port.
            port = remotePort != 0 ? remotePort : RTPAssignPort();
            local = remoteAddress;
        } else {
            port = portOrAssign(hint);
            local = rtpLocalAddress();
        }
        if (port < 0) {
            errno = EADDRINUSE;
            vxLog(LOG_ERR, "MTTHREAD- no free local port for channel %d\n", c);
            return -1;
        }
        s = udpOpenBind(local, htons(static_cast<uint16_t>(port)));
        if (s < 0)
            return -1;
        st.localAddr = local;
        st.localPort = htons(static_cast<uint16_t>(port));
        // RTPCloseXmitUdp makes the same test before it releases the port, so the two must stay in
        // step.
        if (!isMulticast(local)) {
            mtLock();
            portRegister(static_cast<uint16_t>(port));
            mtUnlock();
        }
    } else {
        s = st.rxSocket;
        st.localAddr = st.rxAddr;
        st.localPort = st.rxPort;
    }
    __atomic_store_n(&st.txSocket, s, __ATOMIC_RELAXED);
    rtpStore(st.multicastSend, static_cast<uint8_t>(multicast > 0 ? 1 : 0));
    setSocketTos(s, tos);
    // The second element is what RTPOpenRecvUdp applies when it replaces this socket.
    st.tos[0] = st.tos[1] = static_cast<uint8_t>(tos == 0 ? 184 : tos);
    vxLog(LOG_INFO, "Classify COS for RTP TX conn(%d): remoteIP=(%08x:%x) localIP=(%08x:%x)\n", c,
          ntohl(remoteAddress), remotePort, ntohl(st.localAddr), ntohs(st.localPort));
    rtpEnvAddTxClassifier(remoteAddress, remotePort, 6, c);
    // The send side's local address and port are the receive side's when it has one.
    rtcpStart(remoteAddress, htons(static_cast<uint16_t>(remotePort + 1)), st.localAddr,
              htons(static_cast<uint16_t>(ntohs(st.localPort) + 1)), c);
    return 0;
}

// Takes the receive side down in a fixed order: mark the stream closed, remove the select entry,
// wake the RTP thread, leave the group, then close the descriptor unless the send side still uses
// it.
void RTPCloseRecvUdp(int c) {
    if (!validChannel(c))
        return;
    StreamRecord& st = *rtpStream(c);
    if (st.rxSocket > 0) {
        const int s = st.rxSocket;
        if (!st.multicastSend) {
            mtLock();
            portRelease(ntohs(st.rxPort));
            mtUnlock();
        }
        // Set first, so that a read failing on the RTP thread from now on is ignored instead of
        // counted as an error.
        rtpStore(st.rxSocket, -1);
        selectRemove(2 * c + 1);
        rtpWake();
        // Leaving the group needs the descriptor, so this precedes the close.
        if (st.multicastRecv)
            rtppSendIGMP(IP_DROP_MEMBERSHIP, s, st.rxAddr);
        // A shared socket stays open for sending; RTPCloseXmitUdp closes it later, when it finds
        // no receive socket.
        if (rtpRead(st.txSocket) != s)
            close(s);
    }
    if (st.rtcpSocket > 0) {
        st.rtcpSocket = -1;
        selectRemove(2 * c + 2);
        rtpWake();
        // A send side that stays open keeps reporting; its close ends the session.
        if (rtpRead(st.txSocket) <= 0)
            rtcpStop(c);
    }
    rtpStore(st.rxSocket, 0);
    st.rtcpSocket = 0;
    rtpStore(st.multicastRecv, static_cast<uint8_t>(0));
    if (!st.multicastSend) {
        vxLog(LOG_INFO, "Remove Classifier of RX channel %d\n", c);
        rtpEnvRemoveRxClassifier(c);
    }
}

// With how 0 the port and socket are given up only if the receive side is closed. Above 0 the port
// is released in either case, and 2 means the receive open is about to replace the socket. A
// descriptor shared with the receive side is never closed here.
void RTPCloseXmitUdp(int c, int how) {
    if (!validChannel(c))
        return;
    StreamRecord& st = *rtpStream(c);
    const int tx = rtpRead(st.txSocket);
    vxLog(LOG_INFO, "RTPCloseXmitUdp RxSocket %d TxSocket %d RtcpSocket %d", st.rxSocket, tx, st.rtcpSocket);
    // A send side that the receive open replaces (how 2) keeps its session: the receive side
    // takes it over.
    if (st.rxSocket <= 0 && how != 2)
        rtcpStop(c);
    if ((how > 0 || st.rxSocket <= 0) && tx > 0) {
        if (!isMulticast(st.localAddr)) {
            mtLock();
            portRelease(ntohs(st.localPort));
            mtUnlock();
        }
        if (st.rxSocket != tx)
            close(tx);
    }
    __atomic_store_n(&st.txSocket, -1, __ATOMIC_RELAXED);
    st.localAddr = 0;
    st.localPort = 0;
    rtpStore(st.multicastSend, static_cast<uint8_t>(0));
    // For a replacement the classifier stays, because the stream goes on sending to the same
    // remote.
    if (how != 2) {
        vxLog(LOG_INFO, "Remove Classifier of TX channel %d\n", c);
        rtpEnvRemoveTxClassifier(c);
    }
}

// ---- ports ---------------------------------------------------------------------

int RTPAssignPort() {
    const uint32_t clock = static_cast<uint32_t>(rtpEnvPortClock()) & 0xFFFF;
    mtLock();
    portTableReady();
    int found = -1;
    // Bounded: a full table or a range of one port must not hold the caller for ever.
    for (int k = 0; k < kPortTries && found < 0; ++k) {
        // With the default base and mask and a clock of 5, the first try is 16384 + (16382 & 5) =
        // 16388 and the second 16384 + (16382 & 7) = 16390.
        const uint32_t port = gPortBase + (gPortMask & (clock + 2u * static_cast<uint32_t>(k)));
        // A sum beyond the 16-bit range counts as taken. The loop below also rejects released
        // ports whose number is still in the table.
        bool known = port > 65535;
        for (int i = 0; i < kPortTableSize && !known; ++i)
            known = gPorts[i].port == port;
        vxLog(LOG_DEBUG, "RTPAssignPort- port=x%x conflict=%d\n", port, known ? 1 : 0);
        if (!known)
            found = static_cast<int>(port);
    }
    mtUnlock();
    if (found < 0)
        errno = EADDRINUSE;
    return found;
}

// The four below run under the process lock (mtLock) held by their caller.
void portRegister(uint16_t port) {
    // Takes the first slot not in use, starting after the last one filled, so released numbers are
    // overwritten late rather than at once. If every slot is in use the port goes unrecorded.
    portTableReady();
    for (int k = 0; k < kPortTableSize; ++k) {
        const int i = (gNextPort + k) % kPortTableSize;
        if (!gPorts[i].inUse) {
            gPorts[i] = {port, 1};
            gNextPort = (i + 1) % kPortTableSize;
            return;
        }
    }
}

// Frees one matching slot only, so a port registered twice needs two releases. The number is left
// in place.
void portRelease(uint16_t port) {
    portTableReady();
    for (PortEntry& e : gPorts)
        if (e.inUse && e.port == port) {
            e.inUse = 0;
            return;
        }
}

bool portInUse(uint16_t port) {
    portTableReady();
    for (const PortEntry& e : gPorts)
        if (e.inUse && e.port == port)
            return true;
    return false;
}

// Unlike portInUse, this also finds released ports still in the table. Port 0 is excluded because
// cleared slots hold 0.
bool portKnown(uint16_t port) {
    portTableReady();
    for (const PortEntry& e : gPorts)
        if (port != 0 && e.port == port)
            return true;
    return false;
}

// The hint is refused only while in use, so a stream may reopen a port just released, which
// RTPAssignPort would skip. The result is -1 if no port is found.
int portOrAssign(uint16_t hint) {
    mtLock();
    const bool taken = hint == 0 || portInUse(hint);
    // Released here because RTPAssignPort takes the lock itself.
    mtUnlock();
    return taken ? RTPAssignPort() : hint;
}

int mtSetLocalIPPorts(uint32_t start, uint32_t range) {
    if (start >= 1 && range > 0) {
        mtLock();
        gPortBase = start;
        // A start of 20000 with range 1024 gives mask 1022, so RTP ports run from 20000 to 21022
        // and RTCP reaches 21023. The value is used as a bit mask: with a range that is not a
        // power of two, only offsets made of bits in range - 2 come up. A range of 1 leaves the
        // start port alone.
        gPortMask = range >= 2 ? range - 2 : 0;
        mtUnlock();
    }
    return 0;
}

void rtpPortTableClear() {
    mtLock();
    // An index out of range is what makes portTableReady clear the table.
    gNextPort = -1;
    portTableReady();
    gPortBase = 16384;
    gPortMask = 16382;
    mtUnlock();
}

// ---- RTP thread ------------------------------------------------------------------

void rtpSetControlPath(const char* path) { gControlPath = path != nullptr ? path : "/tmp/localsocketRTP_SOCKS"; }

int rtpThreadStart() {
    if (gThreadRunning)
        return 0;
    return startThread();
}

// Waits for the thread to end, so it must be called from another thread. Sockets in gSelect are
// left open and registered.
void rtpThreadStop() {
    if (!gThreadRunning)
        return;
    const char b = 1;
    if (write(gStopPipe[1], &b, 1) != 1)
        vxLog(LOG_ERR, "RTP thread: stop request failed: %s\n", strerror(errno));
    pthread_join(gThread, nullptr);
    gThreadRunning = false;
    char drain[16];
    // Takes out any stop byte left over, which would end the next thread in its first round.
    // Non-blocking mode lets the loop finish on an empty pipe.
    fcntl(gStopPipe[0], F_SETFL, O_NONBLOCK);
    while (read(gStopPipe[0], drain, sizeof drain) > 0) {
    }
}

// Makes the RTP thread reread gSelect, and is called after entries change. With no control socket
// there is nothing to wake; the entries wait in the table until a thread starts.
void rtpWake() {
    mtLock();
    const int w = gControlWrite;
    mtUnlock();
    if (w < 0)
        return;
    const uint32_t word = 1;
    for (int k = 0; k < 3; ++k) {
        if (send(w, &word, sizeof word, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof word))
            return;
        if (k == 0) {
            vxLog(LOG_ERR, " MTTHREAD- fd %x *** rtpthreadMTWriteIPC error %d:%s\n", w, errno, strerror(errno));
            vxLog(LOG_ERR, " MTTHREAD- \tretry 3 times\n");
        }
    }
    vxLog(LOG_ERR, " MTTHREAD- rtp pthread_kill \n");
    // After three failed sends the thread is replaced. The new one opens a fresh control socket
    // and takes up the entries still in gSelect.
    rtpThreadStop();
    startThread();
}

// Fills the table only; the caller follows with rtpWake so that the socket is watched without
// delay. An entry out of range is ignored.
void selectAdd(int entry, int s, int channel, RtpHandler handler) {
    if (entry < 0 || entry >= kSelectEntries)
        return;
    mtLock();
    SelectEntry& e = gSelect[entry];
    e.socket = s;
    e.closing = 0;
    e.channel = channel;
    e.handler = handler;
    e.lastSession = e.ready;
    e.fills++;
    mtUnlock();
}

// Only marks the entry; the RTP thread empties it and clears its bit. Removing an unused entry
// does nothing.
void selectRemove(int entry) {
    if (entry < 0 || entry >= kSelectEntries)
        return;
    mtLock();
    if (gSelect[entry].socket != 0)
        gSelect[entry].closing = 1;
    mtUnlock();
}

uint32_t rtpSelectRounds() { return rtpRead(gRounds); }

void rtpSelectDump(int shortDump) {
    const uint32_t rounds = rtpRead(gRounds);
    vxLog(LOG_DEBUG, "select - total select returned = %d, last snapshot = %d \n", rounds, gLastSnapshot);
    gLastSnapshot = rounds;
    if (shortDump)
        return;
    vxLog(LOG_DEBUG, "select errors %u, zero %u, unmatched %u, last errno %d, highest %d\n", rtpRead(gSelectErrors),
          rtpRead(gSelectZero), rtpRead(gUnmatched), gLastErrno, gHighest);
    mtLock();
    SelectEntry copy[kSelectEntries];
    // Copied so that the lock is not held while every entry is logged.
    memcpy(copy, gSelect, sizeof copy);
    mtUnlock();
    for (int i = 0; i < kSelectEntries; ++i)
        vxLog(LOG_DEBUG, "select- element [%d]- fd %d, count %d, countLastsession %d\n", i, copy[i].socket,
              static_cast<int>(copy[i].ready), static_cast<int>(copy[i].lastSession));
    vxLog(LOG_DEBUG, "log events of select -- look above, as it is outputed via fprinf\n");
}

// ---- reads and sends -------------------------------------------------------------

void rtpDscpChanged() { rtpCount(gDscpCounter); }

namespace {
// Returns null when no buffer is free, and logs the 1st, 201st and so on. The datagram then stays
// in the socket, so select reports it again.
RtpPacketBuffer* readBuffer() {
    RtpPacketBuffer* p = rtpPacketAlloc();
    if (p == nullptr) {
        const uint32_t n = rtpCount(gNoBuffer);
        if (n % 200 == 1)
            vxLog(LOG_ERR, "*** No buffer*** to read UDP packets\n");
    }
    return p;
}

// Reads one datagram into p: its length, or -1 (errno kept). A datagram that does not fit is
// refused as a bad packet size.
int readDatagram(int s, RtpPacketBuffer* p, int channel, int multicast) {
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    // With MSG_TRUNC the result is the datagram's real length even when it exceeds the buffer,
    // which is how an oversized one is noticed below.
    const ssize_t n = rtpEnvRecvFrom(s, p->packet, kRtpMaxDatagram, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fl);
    if (n < 0)
        return -1;
    p->channel = static_cast<uint16_t>(channel);
    p->multicast = static_cast<uint16_t>(multicast);
    p->source = from.sin_addr.s_addr;
    p->data = p->packet;
    if (n > static_cast<ssize_t>(kRtpMaxDatagram)) {
        rtpRefuse(channel, RTP_BAD_PACKET_SIZE);
        p->length = 0;
        return -2;
    }
    p->length = static_cast<uint16_t>(n);
    return static_cast<int>(n);
}
}  // namespace

// Reads one datagram and hands it to RTPReceive, which takes over the buffer; on every failure the
// buffer is freed here. From time to time it also samples the marking of the incoming stream.
void rtpUnicastRead(int s, int c) {
    if (!validChannel(c))
        return;
    RtpPacketBuffer* p = readBuffer();
    if (p == nullptr)
        return;
    RxChannelState& rx = *rtpRx(c);
    const uint32_t counter = rtpRead(gDscpCounter);
    // The marking is read only after the change counter has moved, and then on one read in 256,
    // which spares a call per packet. gDscpReads advances only while a change is pending.
    if (static_cast<int32_t>(counter) != __atomic_load_n(&gDscpActed, __ATOMIC_RELAXED) &&
        rtpCount(gDscpReads) % 256 == 1) {
        __atomic_store_n(&gDscpActed, static_cast<int32_t>(counter), __ATOMIC_RELAXED);
        const int tos = rtpEnvGetDscp(s);
        // The DSCP is the upper six bits of the TOS byte, so 184 gives 46. The previous value is
        // kept only when it really changes.
        if (tos >= 0 && static_cast<uint8_t>(tos >> 2) != rx.dscpCurrent) {
            rx.dscpPrevious = rx.dscpCurrent;
            rx.dscpCurrent = static_cast<uint8_t>(tos >> 2);
        }
    }
    const int got = readDatagram(s, p, c, 0);
    if (got >= 0) {
        RTPReceive(p);
        return;
    }
    // Saved before the buffer is freed, since later calls may change errno.
    const int e = errno;
    if (got == -2) {
        rtpPacketFree(p);
        return;
    }
    rtpPacketFree(p);
    // The receive side was closed while this read was on its way, so the failure is expected and
    // not counted.
    if (rtpRead(rtpStream(c)->rxSocket) <= 0)
        return;
    if (e == EAGAIN || e == EWOULDBLOCK) {
        rtpEmptyRead(c);
        if (rtpRead(rx.emptyReads) <= 2)
            vxLog(LOG_ERR, "MT:ERROR*** RTPTHREAD- Read error -  no data while select/readset completes\n");
    } else if (e == EINTR) {
    } else if (e == EBADF) {
        rtpBadDescriptor(c);
        if (rtpRead(rx.badDescriptors) <= 2)
            vxLog(LOG_ERR, "MT:ERROR*** RTPTHREAD- Read error - EBADF\n");
    } else {
        const int n = rtpReadError(c);
        if (n < 0)
            rtpEnvAsyncEvent(3, rtpStream(c)->streamId, 0, 0);
        const uint32_t total = rtpRead(rx.readErrors);
        // Logs totals 10, 210, 410 and so on, so a few stray errors stay quiet.
        if (total % 200 == 10)
            vxLog(LOG_ERR, "read UDP error, total %d, errno %d:%s\n", total, e, strerror(e));
    }
}

// As for unicast, but without marking samples or per-channel error counts: a read failure is only
// logged.
void rtpMulticastRead(int s, int c) {
    if (!validChannel(c))
        return;
    RtpPacketBuffer* p = readBuffer();
    if (p == nullptr)
        return;
    const int got = readDatagram(s, p, c, 1);
    if (got >= 0) {
        RTPReceive(p);
        return;
    }
    if (got != -2)
        vxLog(LOG_ERR, "read UDP error, error %d:%s\n", errno, strerror(errno));
    rtpPacketFree(p);
}

// Takes ownership of p and frees it whether or not the send succeeds. Returns the bytes sent or
// -1.
int rtpSendto(int s, RtpPacketBuffer* p, const sockaddr_in* to) {
    if (p == nullptr)
        return -1;
    ssize_t n = -1;
    // Only an interrupted call is repeated, at most five times in all; any other error ends the
    // attempts.
    for (int k = 0; k < 5; ++k) {
        n = sendto(s, p->data, p->length, 0, reinterpret_cast<const sockaddr*>(to), sizeof *to);
        if (n >= 0 || errno != EINTR)
            break;
    }
    if (n < 0) {
        const int e = errno;
        const uint32_t k = rtpCount(gSendtoFails);
        // Logs two failures in each fifty, for example 1, 2, 51 and 52.
        if (k % 50 == 1 || k % 50 == 2)
            vxLog(LOG_ERR, "Sendto- remoteIP(%8x:%4x) socket=%d size=%d error=%d:%s\n", ntohl(to->sin_addr.s_addr),
                  ntohs(to->sin_port), s, p->length, e, strerror(e));
    }
    rtpPacketFree(p);
    return n < 0 ? -1 : static_cast<int>(n);
}

void rtpNoteLastError(int c, const struct timeval* when) {
    gLastFailure.when = *when;
    gLastFailure.remote = rtpStream(c)->remoteAddr;
    gLastFailure.count++;
}

// Releases the send buffer and both crypto sessions before the memset wipes the only references
// the record holds to them. The sockets are not closed here, so that has to happen first.
void rtpStreamClear(int c) {
    StreamRecord& st = *rtpStream(c);
    rtpPacketFree(st.sendBuffer);
    srtpIfCloseTxSession(&st.txCrypto);
    srtpIfCloseRxSession(&st.rxCrypto);
    memset(&st, 0, sizeof st);
}

void rtpSocketsReset() {
    rtcpStop(-1);
    for (int c = 0; c < kRtpChannels; ++c) {
        // Receive goes first: a shared socket is left open by that close and then closed with the
        // send side.
        if (rtpStream(c)->rxSocket > 0)
            RTPCloseRecvUdp(c);
        if (rtpRead(rtpStream(c)->txSocket) > 0)
            RTPCloseXmitUdp(c, 1);
    }
    rtpRxResetAll();
    // Must follow the closes, which still release their ports in the table. The default port range
    // is restored as well.
    rtpPortTableClear();
    __atomic_store_n(&gDscpActed, -1, __ATOMIC_RELAXED);
}

namespace {
// Stops sending and receiving on each channel before its sockets go, and unlike rtpSocketsReset
// keeps the port table and range.
int closeAll() {
    for (int c = 0; c < kRtpChannels; ++c) {
        RTPStopSend(c);
        RTPStopReceive(c);
        if (rtpStream(c)->rxSocket > 0)
            RTPCloseRecvUdp(c);
        if (rtpRead(rtpStream(c)->txSocket) > 0)
            RTPCloseXmitUdp(c, 1);
    }
    return 0;
}
}  // namespace

// Fills a VxImpl with this module's entry points and passes it to vxImplFill. The lambdas adapt
// functions that return nothing to entries that return an int.
void vxRtpFill() {
    VxImpl mine{};
    mine.startRtpThread = rtpThreadStart;
    mine.rtpReset = [] {
        rtpSocketsReset();
        return 0;
    };
    mine.setLocalIPPorts = mtSetLocalIPPorts;
    // Audio event 97 answers 0 when no port is free.
    mine.assignLocalPort = [] {
        const int p = RTPAssignPort();
        return p < 0 ? 0 : p;
    };
    mine.closeRtpSockets = closeAll;
    mine.stopRtcp = [](int32_t c) {
        rtcpStop(c);
        return 0;
    };
    mine.resetRtcpMembers = [] {
        rtcpMembersReset();
        return 0;
    };
    vxImplFill(mine);
}
