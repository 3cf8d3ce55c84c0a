// The RTCP sessions of the channels: their sockets on the RTP port + 1, the
// compound reports with the SDES items, the BYE at the stop, the receive
// handler, and the "RTCP" thread that sleeps until the next session is due.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <algorithm>
#include <mutex>
#include <string>

#include "mosk_line.h"
#include "mosk_status.h"
#include "rtp_internal.h"
#include "vx_frame.h"
#include "vxlog.h"

namespace {

inline constexpr size_t kReportBuffer = 2048;
inline constexpr int kSlice = 30000;
inline constexpr size_t kItemMax = 254;  // an SDES item stays below 255 bytes  // the thread logs the summaries at least this often

struct RtcpSession {
    uint8_t area[kRtcpReceiveArea];  // the receive area (recvmsg's buffer)
    sockaddr_in local;
    int socket;  // 0 none
    sockaddr_in remote;
    uint16_t remotePort;  // host order
    msghdr message;
    iovec vector;
    int32_t nextMs;  // until the next report
    uint32_t packetsAtReport;
    bool active;
    bool keyed;  // the send side had SRTP keys: never send this session's RTCP in the clear
    RtcpSessionStats stats;
};

// What was expected and received of a channel's receive source at the last report.
struct BlockPrior {
    uint32_t ssrc, expected, received;
};

// Everything below is under the process lock (mtLock), but gEnv (set before the thread starts)
// and the thread's own control words (gControl).
RtcpSession gSessions[kRtcpSessions];
BlockPrior gPrior[kRtpChannels];
bool gSdesBuilt;
char gCname[255], gName[255];
RtcpSessionEnv gEnv;

struct Control {
    std::mutex lock;  // a leaf: the words below
    std::condition_variable wake;
    int posts = 0;  // the wake-up semaphore
    bool stop = false;
    bool running = false;
    pthread_t thread{};
};
// Never destroyed: the thread may still wait on it while the process exits.
Control& gControl = *new Control;

inline bool validSession(int c) { return c >= 0 && c < kRtcpSessions; }

void post() {
    std::lock_guard<std::mutex> g(gControl.lock);
    ++gControl.posts;
    gControl.wake.notify_all();
}

bool stopRequested() {
    std::lock_guard<std::mutex> g(gControl.lock);
    return gControl.stop;
}

// Waits for a post; false when the thread is to stop.
bool waitPost() {
    std::unique_lock<std::mutex> g(gControl.lock);
    gControl.wake.wait(g, [] { return gControl.posts > 0 || gControl.stop; });
    if (gControl.stop)
        return false;
    --gControl.posts;
    return true;
}

void sleepMs(int ms) {
    if (gEnv.sleepMs != nullptr) {
        gEnv.sleepMs(ms);
        return;
    }
    std::unique_lock<std::mutex> g(gControl.lock);
    gControl.wake.wait_for(g, std::chrono::milliseconds(ms), [] { return gControl.stop; });
}

void summary(int c) {
    if (gEnv.summary != nullptr)
        gEnv.summary(c);
    else if (c < kRtpChannels)
        rtpCountersLog(c);
}

uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// CNAME "<primary line number>@<address>" below 255 bytes (empty when not even the number
// fits); NAME and TOOL from the environment's "model".
void buildSdes() {
    char line[256] = "";
    if (gEnv.lineNumber != nullptr)
        gEnv.lineNumber(line, sizeof line);
    else
        getPrimaryLineNumber(line, sizeof line);
    uint32_t address = 0;
    if (gEnv.address != nullptr) {
        address = gEnv.address();
    } else {
        NetworkSettings n{};
        if (getNetworkSettings(&n) == 0)
            address = n.my_ip_addr;
    }
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    const size_t ln = strlen(line), an = strlen(text);
    gCname[0] = 0;
    if (ln <= kItemMax) {
        std::string cname = std::string(line, ln) + "@" + std::string(text, an);
        cname.resize(std::min(cname.size(), kItemMax));
        memcpy(gCname, cname.c_str(), cname.size() + 1);
    }
    const char* model = getenv("model");
    const size_t mn = model != nullptr ? std::min(strlen(model), kItemMax) : 0;
    if (mn > 0)
        memcpy(gName, model, mn);
    gName[mn] = 0;
    gSdesBuilt = true;
}

// sendto with the EINTR retries; false with "sendto had error" logged.
bool sendRetried(int s, const uint8_t* p, int n, const sockaddr_in& to) {
    ssize_t r = -1;
    for (int k = 0; k < 5; ++k) {
        r = sendto(s, p, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (r >= 0 || errno != EINTR)
            break;
    }
    if (r < 0) {
        vxLog(LOG_ERR, "sendto had error %x", errno);
        return false;
    }
    return true;
}

bool hootOpen() {
    for (int c = 0; c < kRtpChannels; ++c) {
        const StreamRecord& s = *rtpStream(c);
        if (rtpRead(s.multicastRecv) || rtpRead(s.multicastSend))
            return true;
    }
    return false;
}

// The report blocks of every channel with a receive source that expected more packets since
// the last report (process lock held).
int reportBlocks(RtcpBlock* out, uint64_t now) {
    int n = 0;
    for (int k = 0; k < kRtpChannels && n < kRtcpMaxBlocks; ++k) {
        const RxSequenceState& seq = *rtpSeq(k);
        const uint32_t ssrc = rtpRead(seq.ssrc);
        if (ssrc == 0)
            continue;
        BlockPrior& prior = gPrior[k];
        if (prior.ssrc != ssrc)
            prior = BlockPrior{ssrc, 0, 0};
        const uint32_t expected = rtpRead(seq.cycles) + rtpRead(seq.highest) - rtpRead(seq.first) + 1u;
        const uint32_t received = rtpRead(seq.received);
        if (rtpRead(seq.received) == 0 || static_cast<int32_t>(expected - prior.expected) <= 0)
            continue;
        const int32_t expectedInterval = static_cast<int32_t>(expected - prior.expected);
        const int32_t lostInterval = expectedInterval - static_cast<int32_t>(received - prior.received);
        RtcpBlock& b = out[n++];
        b = RtcpBlock{};
        b.ssrc = ssrc;
        b.fractionLost =
            static_cast<uint8_t>(lostInterval <= 0 ? 0 : (static_cast<int64_t>(lostInterval) << 8) / expectedInterval);
        int64_t lost = static_cast<int64_t>(expected) - received - rtpRead(rtpRx(k)->nonVoice);
        if (lost > 0x7FFFFF)
            lost = 0x7FFFFF;
        if (lost < -0x800000)
            lost = -0x800000;
        b.cumulativeLost = static_cast<int32_t>(lost);
        b.highestSequence = rtpRead(seq.cycles) + rtpRead(seq.highest);
        b.jitter = rtpRead(rtpRx(k)->rfcJitter);
        const RtcpPeerView peer = rtcpPeer(k);
        b.lsr = peer.lsr;
        b.dlsr = peer.lsr == 0 ? 0 : static_cast<uint32_t>(((now - peer.lsrArrivalMs) << 16) / 1000u);
        prior.expected = expected;
        prior.received = received;
    }
    return n;
}

// The media clock of the send side now: the last packet's timestamp moved on by the time since.
uint32_t mediaClock(const StreamRecord& s, uint64_t now) {
    const uint32_t rate = s.payloadType == 25 ? 16 : 8;  // units a ms
    return rtpRead(s.lastTimestamp) + (static_cast<uint32_t>(now) - rtpRead(s.lastSendMs)) * rate;
}

// SRTCP with the send side's keys (process lock held). Once a session was keyed, a packet
// whose keys are gone (the send side closed before the receive side) fails instead of
// leaving in the clear.
int protectLocked(RtcpSession& r, StreamRecord* st, uint8_t* buf, int* n, size_t capacity) {
    if (st == nullptr)
        return 0;
    if (srtpIfAlgorithm(&st->txCrypto) != 0)
        r.keyed = true;
    return r.keyed ? srtpIfProtectRtcpKeyed(&st->txCrypto, buf, n, capacity)
                   : srtpIfProtectRtcp(&st->txCrypto, buf, n, capacity);
}

// A report of session c (process lock held).
void sendReportLocked(int c) {
    RtcpSession& r = gSessions[c];
    if (r.socket <= 0) {
        vxLog(LOG_INFO, "stop send a RTCP packet, socket closed\n");
        return;
    }
    StreamRecord* st = c < kRtpChannels ? rtpStream(c) : nullptr;
    RtcpReport rep{};
    const uint64_t now = rtcpNowMs();
    const uint32_t packets = st != nullptr ? rtpRead(st->packetsSent) : 0;
    rep.ssrc = st != nullptr ? st->ssrc : 0;
    rep.sender = packets != r.packetsAtReport;
    if (rep.sender) {
        rtcpNtpNow(&rep.ntpSeconds, &rep.ntpFraction);
        rep.rtpTimestamp = mediaClock(*st, now);
        rep.packets = packets;
        rep.octets = rtpRead(st->octetsSent);
        rtcpNoteWeSent();
    }
    r.packetsAtReport = packets;
    rep.blocks = reportBlocks(rep.block, now);
    rep.cname = gCname;
    rep.name = gName;
    rep.tool = gName;
    uint8_t buf[kReportBuffer];
    int n = static_cast<int>(rtcpBuildReport(rep, buf, sizeof buf - kSrtpTrailerRoom));
    r.nextMs = rtcpInterval(n + 28);
    const bool protectedOk = n > 0 && protectLocked(r, st, buf, &n, sizeof buf) == 0;
    if (!protectedOk) {
        vxLog(LOG_WARNING, "rtcp drop 1, channel %d\n", c);
        return;
    }
    r.stats.reportsSent++;
    r.stats.lastReportMs = static_cast<uint32_t>(now);
    sendRetried(r.socket, buf, n, r.remote);
}

// The next session due: sleeps until it (in slices) and reports; false when the thread is to stop.
bool serveOnce() {
    mtLock();
    int chosen = -1;
    for (int c = 0; c < kRtcpSessions; ++c)
        if (gSessions[c].active && gSessions[c].nextMs > 0 &&
            (chosen < 0 || gSessions[c].nextMs < gSessions[chosen].nextMs))
            chosen = c;
    if (chosen < 0) {
        mtUnlock();
        return waitPost();
    }
    const int32_t t = gSessions[chosen].nextMs;
    bool summaries[kRtcpSessions];
    for (int c = 0; c < kRtcpSessions; ++c) {
        RtcpSession& r = gSessions[c];
        summaries[c] = r.active;
        if (r.active)
            r.nextMs = r.nextMs > t ? r.nextMs - t : 0;
    }
    mtUnlock();
    vxLog(LOG_DEBUG, ">>>RTCP[%d] sleep time=%d\n", chosen, t);
    // The summaries at each 30-s slice and at the wake-up.
    int left = t;
    for (;;) {
        const int slice = left > kSlice ? kSlice : left;
        sleepMs(slice);
        if (stopRequested())
            return false;
        for (int c = 0; c < kRtcpSessions; ++c)
            if (summaries[c])
                summary(c);
        left -= slice;
        if (left <= 0)
            break;
    }
    mtLock();
    // Every session that came due reports (not only the chosen one: a tie would never be
    // chosen again); with a hoot-n-holler channel open none does, but each is rescheduled.
    int hoot = -1;
    for (int c = 0; c < kRtcpSessions; ++c) {
        RtcpSession& r = gSessions[c];
        if (!r.active || r.nextMs > 0)
            continue;
        if (hoot < 0)
            hoot = hootOpen() ? 1 : 0;
        if (hoot == 1)
            r.nextMs = rtcpInterval(rtcpValues().averageSize);
        else
            sendReportLocked(c);
    }
    mtUnlock();
    return true;
}

void* rtcpThread(void*) {
    errno = 0;
    if (nice(-2) == -1 && errno != 0)
        vxLog(LOG_DEBUG, "RTCP thread: nice: %s\n", strerror(errno));
    vxLog(LOG_INFO, "RTCP thread starts pid=%d, priority=%d\n", static_cast<int>(getpid()), 0);
    while (serveOnce()) {
    }
    return nullptr;
}

// The thread, made by the first start (process lock held).
void threadNeeded() {
    std::lock_guard<std::mutex> g(gControl.lock);
    if (gControl.running)
        return;
    gControl.stop = false;
    gControl.posts = 0;
    if (pthread_create(&gControl.thread, nullptr, rtcpThread, nullptr) != 0) {
        vxLog(LOG_ERR, "RTCP start thread failed\n");
        return;
    }
    pthread_setname_np(gControl.thread, "RTCP");
    gControl.running = true;
}

// A stop of session c (process lock held): the BYE, the socket closed. The socket closed, or 0.
int stopLocked(int c) {
    RtcpSession& r = gSessions[c];
    const int s = r.socket;
    if (s > 0) {
        StreamRecord* st = c < kRtpChannels ? rtpStream(c) : nullptr;
        uint8_t buf[8 + kSrtpTrailerRoom];
        int n = static_cast<int>(rtcpBuildBye(st != nullptr ? st->ssrc : 0, buf, sizeof buf));
        if (r.remote.sin_addr.s_addr == 0) {
            // a receive-only session: no far end to say it to
        } else if (protectLocked(r, st, buf, &n, sizeof buf) != 0) {
            vxLog(LOG_WARNING, "rtcp drop bye packet, channel %d\n", c);
        } else if (sendRetried(s, buf, n, r.remote)) {
            r.stats.byesSent++;
        }
        if (c < kRtpChannels) {
            const uint32_t source = rtpRead(rtpSeq(c)->ssrc);
            if (source != 0)
                rtcpForgetSource(source);
        }
        close(s);
        const RtcpSessionStats kept = r.stats;
        memset(&r, 0, sizeof r);
        r.stats = kept;
        r.stats.active = false;
        for (const RtcpSession& o : gSessions)
            if (o.socket > 0) {
                rtcpSetChanged();
                break;
            }
    }
    r.active = false;
    rtcpPeerClear(c);
    return s;
}

}  // namespace

void rtcpSetSessionEnv(const RtcpSessionEnv* env) { gEnv = env != nullptr ? *env : RtcpSessionEnv{}; }

int rtcpOpenSocket(uint32_t address, uint16_t port, int c) {
    if (!validSession(c))
        return -1;
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    const int ttl = 16;
    if (setsockopt(s, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) {
        close(s);
        return -2;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = port;
    a.sin_addr.s_addr = address;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -4;
    }
    const int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) {
        close(s);
        return -5;
    }
    rtcpValuesRestartIfChanged();
    mtLock();
    RtcpSession& r = gSessions[c];
    if (r.socket > 0)
        close(r.socket);
    r.socket = s;
    r.local = a;
    mtUnlock();
    return s;
}

int rtcpBindSession(uint32_t address, uint16_t port, int c) {
    if (!validSession(c))
        return -1;
    mtLock();
    const RtcpSession& r = gSessions[c];
    const int s = r.socket > 0 && r.local.sin_addr.s_addr == address && r.local.sin_port == port ? r.socket : 0;
    mtUnlock();
    return s > 0 ? s : rtcpOpenSocket(address, port, c);
}

void rtcpStart(uint32_t remoteAddress, uint16_t remotePort, uint32_t localAddress, uint16_t localPort, int c) {
    if (!validSession(c))
        return;
    mtLock();
    if (!gSdesBuilt)
        buildSdes();
    RtcpSession& r = gSessions[c];
    r.remote = sockaddr_in{};
    r.remote.sin_family = AF_INET;
    r.remote.sin_addr.s_addr = remoteAddress;
    r.remote.sin_port = remotePort;
    r.remotePort = ntohs(remotePort);
    r.keyed = c < kRtpChannels && srtpIfAlgorithm(&rtpStream(c)->txCrypto) != 0;
    const bool haveSocket = r.socket > 0;
    mtUnlock();
    if (!haveSocket && rtcpOpenSocket(localAddress, localPort, c) < 0)
        vxLog(LOG_ERR, "MTTHREAD- Failed to open socket RTCP(%d), %d:%s\n", c, errno, strerror(errno));
    mtLock();
    const bool joining = !r.active;
    mtUnlock();
    if (joining)
        rtcpSetChanged();  // the set of sessions changed: the first interval has the short minimum
    const int first = rtcpInterval(128);
    mtLock();
    const bool wasActive = r.active;
    int before = 0;
    for (const RtcpSession& o : gSessions)
        before += o.active ? 1 : 0;
    r.nextMs = first;
    r.active = true;
    r.stats.active = true;
    threadNeeded();
    mtUnlock();
    if (!wasActive && before == 0)
        post();
}

void rtcpStop(int c) {
    if (c == -1) {
        for (int k = 0; k < kRtcpSessions; ++k)
            rtcpStop(k);
        return;
    }
    if (!validSession(c))
        return;
    mtLock();
    const int s = stopLocked(c);
    const bool listed = s > 0 && c < kRtpChannels && rtpStream(c)->rtcpSocket == s;
    if (listed)
        rtpStream(c)->rtcpSocket = 0;
    mtUnlock();
    if (listed) {
        selectRemove(2 * c + 2);
        rtpWake();
    }
}

void rtcpReceive(int s, int c) {
    if (!validSession(c))
        return;
    mtLock();
    RtcpSession& r = gSessions[c];
    if (r.socket != s || s <= 0) {  // a stale select entry: its removal is on the way
        mtUnlock();
        return;
    }
    sockaddr_in from{};
    r.vector = {r.area, sizeof r.area};
    r.message = msghdr{};
    r.message.msg_name = &from;
    r.message.msg_namelen = sizeof from;
    r.message.msg_iov = &r.vector;
    r.message.msg_iovlen = 1;
    const ssize_t got = recvmsg(s, &r.message, MSG_DONTWAIT);
    if (got <= 0) {
        mtUnlock();
        return;
    }
    StreamRecord* st = c < kRtpChannels ? rtpStream(c) : nullptr;
    // Once the far end is known, its RTCP only: another sender must not add members, stretch
    // the interval or skew the round trip.
    if (st != nullptr && st->remoteAddr != 0 && from.sin_addr.s_addr != st->remoteAddr) {
        r.stats.dropped++;
        mtUnlock();
        vxLog(LOG_DEBUG, "RTCP[%d]: datagram from %x refused\n", c, ntohl(from.sin_addr.s_addr));
        return;
    }
    int n = static_cast<int>(got);
    if (st != nullptr) {
        if (n >= 8)
            srtpIfInitRxSession(&st->rxCrypto, be32(r.area + 4));
        if (srtpIfUnprotectRtcp(&st->rxCrypto, r.area, &n) != 0) {
            r.stats.dropped++;
            mtUnlock();
            return;
        }
    }
    RtcpChannelView view{};
    if (st != nullptr) {
        view.ourSsrc = st->ssrc;
        view.sourceSsrc = rtpRead(rtpSeq(c)->ssrc);
    }
    if (rtcpProcess(c, r.area, static_cast<size_t>(n), view) == 0)
        r.stats.received++;
    else
        r.stats.dropped++;
    mtUnlock();
}

void rtcpSendReport(int c) {
    if (!validSession(c))
        return;
    mtLock();
    if (!gSdesBuilt)
        buildSdes();
    sendReportLocked(c);
    mtUnlock();
}

int rtcpActiveCount() {
    mtLock();
    int n = 0;
    for (const RtcpSession& r : gSessions)
        n += r.active ? 1 : 0;
    mtUnlock();
    return n;
}

RtcpSessionStats rtcpSessionStats(int c) {
    if (!validSession(c))
        return RtcpSessionStats{};
    mtLock();
    RtcpSessionStats s = gSessions[c].stats;
    s.nextMs = gSessions[c].nextMs;
    s.active = gSessions[c].active;
    mtUnlock();
    s.roundTripMs = rtcpPeer(c).roundTripMs;
    return s;
}

void rtcpSdesForget() {
    mtLock();
    gSdesBuilt = false;
    memset(gPrior, 0, sizeof gPrior);
    for (RtcpSession& r : gSessions)
        r.stats = RtcpSessionStats{};
    mtUnlock();
}

void rtcpThreadStop() {
    pthread_t t;
    {
        std::lock_guard<std::mutex> g(gControl.lock);
        if (!gControl.running)
            return;
        gControl.stop = true;
        gControl.wake.notify_all();
        t = gControl.thread;
    }
    pthread_join(t, nullptr);
    std::lock_guard<std::mutex> g(gControl.lock);
    gControl.running = false;
    gControl.stop = false;
    gControl.posts = 0;
}
