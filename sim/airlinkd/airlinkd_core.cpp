#include "airlinkd_core.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "airlink.h"
#include "airlink_profile.h"
#include "airlink_wire.h"

namespace {

using namespace alw;

constexpr size_t kMaxCtlLine = 256;
constexpr size_t kRequestLog = 64;
constexpr size_t kMaxConns = 64;

struct Classifier {
    bool used = false;
    uint32_t dstAddr = 0, srcAddr = 0, dstPort = 0, srcPort = 0;
    int32_t protocol = 0, priority = 0;
};

struct Reg {
    uint32_t session = 0;
    pid_t pid = 0;
    char name[kNameSize] = {};
    int reqFd = -1;
    int evtFd = -1;
    bool subscribed = false, hasEvent = false, hasAdmission = false;
    uint32_t callStatus[CS_COUNT] = {};
    bool active = false;
    Classifier rx[WLAN_CLASSIFIER_IDS], tx[WLAN_CLASSIFIER_IDS];
    std::vector<std::array<uint8_t, 6>> mcast;
    uint32_t admitted = 0, packetSize = 0;
    bool pending = false;
    uint32_t pendPacket = 0, pendBandwidth = 0;
};

enum class ConnKind { LIB, EVT, CTL };

struct Conn {
    int fd = -1;
    ConnKind kind = ConnKind::LIB;
    pid_t pid = 0;
    uint32_t session = 0;  // LIB: its registration; EVT: the one it serves
    std::string in;        // CTL: unfinished line
    bool dead = false;
};

enum class Policy { GRANT, REFUSE, IGNORE, HOLD };
const char* const kPolicyNames[] = {"grant", "refuse", "ignore", "hold"};

struct RequestEntry {
    pid_t pid;
    char name[kNameSize];
    uint32_t packetSize, bandwidth;
    const char* answer;
};

struct Model {
    std::vector<Conn> conns;
    std::vector<Reg> regs;
    uint32_t nextSession = 1;
    bool up = true;
    Policy policy = Policy::GRANT;
    ProfileImage profiles[WLAN_PROFILES] = {};
    bool profileSet[WLAN_PROFILES] = {};
    uint32_t stats[90] = {};
    float txPower = 16.0f;
    // The radio adapter kit's view of the link and its counters.
    uint8_t bssid[6] = {0x02, 0x4D, 0x4B, 0x00, 0x0A, 0x01};
    int channel = 1, rssi = -50, utilisation = 0;
    uint32_t radioCounters[kRadioCounters] = {};
    std::deque<RequestEntry> requests;
};

Reg* findReg(Model& m, uint32_t session) {
    for (auto& r : m.regs)
        if (r.session == session)
            return &r;
    return nullptr;
}

Conn* findConn(Model& m, int fd) {
    for (auto& c : m.conns)
        if (c.fd == fd && !c.dead)
            return &c;
    return nullptr;
}

void killConn(Model& m, int fd) {
    if (Conn* c = findConn(m, fd))
        c->dead = true;
}

void dropReg(Model& m, uint32_t session, const char* why) {
    for (size_t i = 0; i < m.regs.size(); ++i) {
        Reg& r = m.regs[i];
        if (r.session != session)
            continue;
        syslog(LOG_INFO, "%s (pid %d) %s", r.name, static_cast<int>(r.pid), why);
        killConn(m, r.reqFd);
        if (r.evtFd >= 0)
            killConn(m, r.evtFd);
        m.regs.erase(m.regs.begin() + static_cast<long>(i));
        return;
    }
}

// Events never block the model: a process that stops reading loses them.
bool sendEvent(Reg& r, uint32_t type, const void* body, size_t len) {
    if (r.evtFd < 0)
        return false;
    uint8_t buf[sizeof(MsgHeader) + 16];
    MsgHeader hdr{type, static_cast<uint32_t>(len)};
    std::memcpy(buf, &hdr, sizeof hdr);
    std::memcpy(buf + sizeof hdr, body, len);
    if (send(r.evtFd, buf, sizeof hdr + len, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        syslog(LOG_WARNING, "event %u to %s (pid %d) lost: %m", type, r.name, static_cast<int>(r.pid));
        return false;
    }
    return true;
}

bool sendState(Reg& r, int state, int reason) {
    StateEvt e{state, reason};
    return sendEvent(r, AL_EVT_STATE, &e, sizeof e);
}

bool sendAdmission(Reg& r, bool granted, uint32_t packetSize, uint32_t bandwidth) {
    if (!r.hasAdmission)
        return false;
    if (granted)
        r.admitted = bandwidth;
    AdmissionEvt e{granted ? 1u : 0u, packetSize, bandwidth};
    return sendEvent(r, AL_EVT_ADMISSION, &e, sizeof e);
}

void logRequest(Model& m, const Reg& r, uint32_t packetSize, uint32_t bandwidth, const char* answer) {
    RequestEntry e{r.pid, {}, packetSize, bandwidth, answer};
    std::memcpy(e.name, r.name, sizeof e.name);
    m.requests.push_back(e);
    if (m.requests.size() > kRequestLog)
        m.requests.pop_front();
}

// ---- library requests -------------------------------------------------------

struct LibCtx {
    Model& m;
    Conn& conn;
    Reg* reg;            // null before AL_REGISTER / on an event connection
    const uint8_t* body; // at least kMaxMessage bytes readable
    uint8_t out[sizeof(StatsRep)];
    size_t outLen = 0;
    bool closeAfter = false;
    // Admission answers go out after the reply, so that the caller has its
    // result before the callback can run.
    bool answer = false, granted = false;
    uint32_t ansPacket = 0, ansBandwidth = 0;
};

template <typename T>
T bodyAs(const LibCtx& c) {
    T t;
    std::memcpy(&t, c.body, sizeof t);
    return t;
}

int lib_register(LibCtx& c) {
    if (c.reg || c.conn.session != 0)
        return -1;
    auto req = bodyAs<RegisterReq>(c);
    req.name[kNameSize - 1] = '\0';
    Reg r;
    r.session = c.m.nextSession++;
    r.pid = c.conn.pid;
    std::memcpy(r.name, req.name, sizeof r.name);
    r.reqFd = c.conn.fd;
    c.m.regs.push_back(r);
    c.conn.session = r.session;
    RegisterRep rep{r.session};
    std::memcpy(c.out, &rep, sizeof rep);
    c.outLen = sizeof rep;
    syslog(LOG_INFO, "%s (pid %d) registered", r.name, static_cast<int>(r.pid));
    return 0;
}

int lib_deinit(LibCtx& c) {
    c.closeAfter = true;
    return 0;
}

int lib_subscribe(LibCtx& c) {
    auto s = bodyAs<SubscribeReq>(c);
    c.reg->subscribed = true;
    c.reg->hasEvent = s.hasEvent != 0;
    c.reg->hasAdmission = s.hasAdmission != 0;
    return 0;
}

// The event connection of a registration: only the registered process itself
// may attach to it.
int lib_attach(LibCtx& c) {
    if (c.reg || c.conn.session != 0)
        return -1;
    auto a = bodyAs<AttachReq>(c);
    Reg* r = findReg(c.m, a.session);
    if (!r || r->pid != c.conn.pid) {
        syslog(LOG_WARNING, "pid %d may not attach to session %u", static_cast<int>(c.conn.pid), a.session);
        return -1;
    }
    if (r->evtFd >= 0)
        killConn(c.m, r->evtFd);
    r->evtFd = c.conn.fd;
    c.conn.kind = ConnKind::EVT;
    c.conn.session = r->session;
    return 0;
}

int lib_bandwidth(LibCtx& c) {
    auto b = bodyAs<BandwidthReq>(c);
    Reg& r = *c.reg;
    if (b.bandwidth == 0) {
        r.admitted = 0;
        r.packetSize = b.packetSize;
        r.pending = false;
        logRequest(c.m, r, b.packetSize, 0, "release");
        return 0;
    }
    if (b.bandwidth == r.admitted && !r.pending) {
        r.packetSize = b.packetSize;
        logRequest(c.m, r, b.packetSize, b.bandwidth, "unchanged");
        return 0;
    }
    r.packetSize = b.packetSize;
    switch (c.m.policy) {
    case Policy::GRANT:
    case Policy::REFUSE:
        r.pending = false;
        c.answer = true;
        c.granted = c.m.policy == Policy::GRANT;
        c.ansPacket = b.packetSize;
        c.ansBandwidth = b.bandwidth;
        logRequest(c.m, r, b.packetSize, b.bandwidth, c.granted ? "granted" : "refused");
        break;
    case Policy::IGNORE:
        r.pending = false;
        logRequest(c.m, r, b.packetSize, b.bandwidth, "ignored");
        break;
    case Policy::HOLD:
        r.pending = true;
        r.pendPacket = b.packetSize;
        r.pendBandwidth = b.bandwidth;
        logRequest(c.m, r, b.packetSize, b.bandwidth, "held");
        break;
    }
    return 0;
}

int lib_callStatus(LibCtx& c) {
    auto s = bodyAs<CallStatusReq>(c);
    if (s.which >= CS_COUNT)
        return -1;
    c.reg->callStatus[s.which] = s.open ? 1 : 0;
    return 0;
}

bool validId(int32_t id) { return id >= 0 && id < WLAN_CLASSIFIER_IDS; }

int lib_addRx(LibCtx& c) {
    auto q = bodyAs<RxClassifierReq>(c);
    if (!validId(q.id) || q.dstPort > 0xFFFF || q.srcPort > 0xFFFF || q.priority < 0 || q.priority > 7)
        return -1;
    Classifier& k = c.reg->rx[q.id];
    k = Classifier{true, q.dstAddr, q.srcAddr, q.dstPort, q.srcPort, q.protocol, q.priority};
    return 0;
}

int lib_addTx(LibCtx& c) {
    auto q = bodyAs<TxClassifierReq>(c);
    if (!validId(q.id) || q.dstPort > 0xFFFF || q.priority < 0 || q.priority > 7)
        return -1;
    c.reg->tx[q.id] = Classifier{true, q.dstAddr, 0, q.dstPort, 0, 0, q.priority};
    return 0;
}

int delClassifier(LibCtx& c, Classifier* table) {
    auto q = bodyAs<DelClassifierReq>(c);
    if (!validId(q.id))
        return -1;
    table[q.id] = Classifier{};
    return 0;
}

int lib_delRx(LibCtx& c) { return delClassifier(c, c.reg->rx); }
int lib_delTx(LibCtx& c) { return delClassifier(c, c.reg->tx); }

int lib_addMcast(LibCtx& c) {
    auto q = bodyAs<McastReq>(c);
    if (!(q.mac[0] & 1))
        return -1;
    std::array<uint8_t, 6> mac;
    std::memcpy(mac.data(), q.mac, 6);
    for (const auto& f : c.reg->mcast)
        if (f == mac)
            return 0;
    if (c.reg->mcast.size() >= static_cast<size_t>(WLAN_MULTICAST_FILTERS))
        return -1;
    c.reg->mcast.push_back(mac);
    return 0;
}

int lib_delMcast(LibCtx& c) {
    auto q = bodyAs<McastReq>(c);
    std::array<uint8_t, 6> mac;
    std::memcpy(mac.data(), q.mac, 6);
    auto& v = c.reg->mcast;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == mac) {
            v.erase(v.begin() + static_cast<long>(i));
            return 0;
        }
    return -1;
}

int lib_active(LibCtx& c) {
    c.reg->active = bodyAs<ActiveReq>(c).active != 0;
    return 0;
}

int lib_profile(LibCtx& c) {
    ProfileImage p;
    std::memcpy(&p, c.body, sizeof p);
    if (p.index >= static_cast<uint32_t>(WLAN_PROFILES)) {
        explicit_bzero(&p, sizeof p);
        return -1;
    }
    p.ssid[sizeof p.ssid - 1] = '\0';
    c.m.profiles[p.index] = p;
    c.m.profileSet[p.index] = true;
    explicit_bzero(&p, sizeof p);
    return 0;
}

int lib_stats(LibCtx& c) {
    std::memcpy(c.out, c.m.stats, sizeof c.m.stats);
    c.outLen = sizeof c.m.stats;
    return 0;
}

int lib_txPower(LibCtx& c) {
    TxPowerRep rep{c.m.txPower};
    std::memcpy(c.out, &rep, sizeof rep);
    c.outLen = sizeof rep;
    return 0;
}

// While the link is down there is no access point to describe.
int lib_link(LibCtx& c) {
    if (!c.m.up)
        return -1;
    LinkRep rep{};
    std::memcpy(rep.bssid, c.m.bssid, sizeof rep.bssid);
    rep.channel = c.m.channel;
    rep.rssi = c.m.rssi;
    rep.utilisation = c.m.utilisation;
    std::memcpy(c.out, &rep, sizeof rep);
    c.outLen = sizeof rep;
    return 0;
}

int lib_counters(LibCtx& c) {
    CountersReq req;
    std::memcpy(&req, c.body, sizeof req);
    if (strncmp(req.ifname, "tiwlan0", sizeof req.ifname) != 0)
        return -1;
    CountersRep rep{};
    std::memcpy(rep.counter, c.m.radioCounters, sizeof rep.counter);
    std::memcpy(c.out, &rep, sizeof rep);
    c.outLen = sizeof rep;
    return 0;
}

struct LibHandler {
    int (*fn)(LibCtx&);
    size_t bodySize;
    bool needsReg;
};

const LibHandler kLibHandlers[AL_REQUEST_COUNT] = {
    /* 0 */ {nullptr, 0, false},
    /* AL_REGISTER */ {lib_register, sizeof(RegisterReq), false},
    /* AL_DEINIT */ {lib_deinit, 0, true},
    /* AL_SUBSCRIBE */ {lib_subscribe, sizeof(SubscribeReq), true},
    /* AL_ATTACH_EVENTS */ {lib_attach, sizeof(AttachReq), false},
    /* AL_BANDWIDTH */ {lib_bandwidth, sizeof(BandwidthReq), true},
    /* AL_CALL_STATUS */ {lib_callStatus, sizeof(CallStatusReq), true},
    /* AL_ADD_RX_CLASSIFIER */ {lib_addRx, sizeof(RxClassifierReq), true},
    /* AL_ADD_TX_CLASSIFIER */ {lib_addTx, sizeof(TxClassifierReq), true},
    /* AL_DEL_RX_CLASSIFIER */ {lib_delRx, sizeof(DelClassifierReq), true},
    /* AL_DEL_TX_CLASSIFIER */ {lib_delTx, sizeof(DelClassifierReq), true},
    /* AL_ADD_MCAST */ {lib_addMcast, sizeof(McastReq), true},
    /* AL_DEL_MCAST */ {lib_delMcast, sizeof(McastReq), true},
    /* AL_ACTIVE */ {lib_active, sizeof(ActiveReq), true},
    /* AL_UPDATE_PROFILE */ {lib_profile, sizeof(ProfileReq), true},
    /* AL_GET_STATS */ {lib_stats, 0, true},
    /* AL_GET_TXPOWER */ {lib_txPower, 0, true},
    /* AL_GET_LINK */ {lib_link, 0, false},
    /* AL_GET_COUNTERS */ {lib_counters, sizeof(CountersReq), false},
};

void handleLibRecord(Model& m, Conn& conn, const uint8_t* buf, ssize_t n);

void serveLib(Model& m, Conn& conn) {
    uint8_t buf[kMaxMessage];
    ssize_t n = recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        if (conn.kind == ConnKind::EVT) {
            if (Reg* r = findReg(m, conn.session); r && r->evtFd == conn.fd)
                r->evtFd = -1;
            conn.dead = true;
        } else if (conn.session) {
            dropReg(m, conn.session, "exited");
        } else {
            conn.dead = true;
        }
        return;
    }
    handleLibRecord(m, conn, buf, n);
}

// One record from a library connection: checked against its type's size,
// dispatched, answered.
void handleLibRecord(Model& m, Conn& conn, const uint8_t* buf, ssize_t n) {
    MsgHeader hdr{};
    if (n >= static_cast<ssize_t>(sizeof hdr))
        std::memcpy(&hdr, buf, sizeof hdr);
    size_t body = n >= static_cast<ssize_t>(sizeof hdr) ? static_cast<size_t>(n) - sizeof hdr : 0;
    Reg* reg = conn.kind == ConnKind::LIB && conn.session ? findReg(m, conn.session) : nullptr;
    LibCtx c{m, conn, reg, buf + sizeof hdr};
    int status = -1;
    const LibHandler* h =
        hdr.type < AL_REQUEST_COUNT && kLibHandlers[hdr.type].fn ? &kLibHandlers[hdr.type] : nullptr;
    if (n < static_cast<ssize_t>(sizeof hdr) || !h || hdr.length != body || body != h->bodySize ||
        conn.kind == ConnKind::EVT || (h->needsReg && !reg)) {
        syslog(LOG_WARNING, "bad request %u (%zd bytes) from pid %d", hdr.type, n, static_cast<int>(conn.pid));
    } else {
        status = h->fn(c);
    }
    uint8_t rep[sizeof(Reply) + sizeof(StatsRep)];
    Reply r{{hdr.type, static_cast<uint32_t>(sizeof(int32_t) + (status == 0 ? c.outLen : 0))}, status};
    std::memcpy(rep, &r, sizeof r);
    size_t len = sizeof r;
    if (status == 0 && c.outLen) {
        std::memcpy(rep + sizeof r, c.out, c.outLen);
        len += c.outLen;
    }
    send(conn.fd, rep, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (c.answer) {
        if (Reg* ar = findReg(m, conn.session))
            sendAdmission(*ar, c.granted, c.ansPacket, c.ansBandwidth);
    }
    if (c.closeAfter && conn.session)
        dropReg(m, conn.session, "deregistered");
    else if (conn.kind == ConnKind::EVT && status == 0) {
        if (Reg* er = findReg(m, conn.session); er && !m.up)
            sendState(*er, WLAN_STATE_DOWN, WLAN_REASON_LINK);
    }
}

// ---- control commands ---------------------------------------------------------

using Args = std::vector<std::string>;

void addLine(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void addLine(std::string& out, const char* fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    out += line;
    out += '\n';
}

std::string ipText(uint32_t netOrder) {
    char buf[INET_ADDRSTRLEN];
    in_addr a{netOrder};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

bool parseInt(const std::string& s, long lo, long hi, long& v) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    v = std::strtol(s.c_str(), &end, 0);
    return errno == 0 && *end == '\0' && v >= lo && v <= hi;
}

// Texts shown to tests carry no control characters and no blanks.
std::string printable(const char* s, size_t max) {
    std::string r;
    for (size_t i = 0; i < max && s[i]; ++i) {
        unsigned char ch = static_cast<unsigned char>(s[i]);
        r += (ch > 0x20 && ch < 0x7F) ? static_cast<char>(ch) : '?';
    }
    return r;
}

const char* ctl_status(Model& m, const Args&, std::string& out) {
    addLine(out, "wlan=%s state=%d admission=%s txpower=%.1f processes=%zu", m.up ? "up" : "down",
            m.up ? WLAN_STATE_UP : WLAN_STATE_DOWN, kPolicyNames[static_cast<int>(m.policy)],
            static_cast<double>(m.txPower), m.regs.size());
    return nullptr;
}

size_t notifyAll(Model& m, int state, int reason) {
    size_t n = 0;
    for (auto& r : m.regs)
        if (r.hasEvent && sendState(r, state, reason))
            ++n;
    return n;
}

const char* ctl_down(Model& m, const Args&, std::string& out) {
    m.up = false;
    addLine(out, "notified %zu", notifyAll(m, WLAN_STATE_DOWN, WLAN_REASON_LINK));
    return nullptr;
}

const char* ctl_up(Model& m, const Args&, std::string& out) {
    m.up = true;
    addLine(out, "notified %zu", notifyAll(m, WLAN_STATE_UP, WLAN_REASON_LINK));
    return nullptr;
}

const char* ctl_event(Model& m, const Args& a, std::string& out) {
    long state, reason;
    if (!parseInt(a[1], -1, 0x7FFFFFFF, state) || !parseInt(a[2], 0, 0x7FFFFFFF, reason))
        return "usage: event STATE REASON";
    m.up = state >= 0;
    addLine(out, "notified %zu", notifyAll(m, static_cast<int>(state), static_cast<int>(reason)));
    return nullptr;
}

const char* ctl_admission(Model& m, const Args& a, std::string&) {
    for (int i = 0; i < 4; ++i)
        if (a[1] == kPolicyNames[i]) {
            m.policy = static_cast<Policy>(i);
            return nullptr;
        }
    return "usage: admission grant|refuse|ignore|hold";
}

const char* ctl_answer(Model& m, const Args& a, std::string& out) {
    if (a[1] != "grant" && a[1] != "refuse")
        return "usage: answer grant|refuse";
    bool grant = a[1] == "grant";
    size_t n = 0;
    for (auto& r : m.regs) {
        if (!r.pending)
            continue;
        r.pending = false;
        if (sendAdmission(r, grant, r.pendPacket, r.pendBandwidth))
            ++n;
    }
    addLine(out, "answered %zu", n);
    return nullptr;
}

const char* ctl_revoke(Model& m, const Args&, std::string& out) {
    size_t n = 0;
    for (auto& r : m.regs) {
        if (r.admitted == 0)
            continue;
        uint32_t bw = r.admitted;
        r.admitted = 0;
        if (sendAdmission(r, false, r.packetSize, bw))
            ++n;
    }
    addLine(out, "revoked %zu", n);
    return nullptr;
}

const char* ctl_list(Model& m, const Args&, std::string& out) {
    for (const auto& r : m.regs) {
        char pend[32] = "none";
        if (r.pending)
            std::snprintf(pend, sizeof pend, "%u/%u", r.pendPacket, r.pendBandwidth);
        addLine(out,
                "proc pid=%d name=%s events=%d admission=%d thread=%d active=%d rtpIn=%u rtpOut=%u "
                "rxMcast=%u txMcast=%u bandwidth=%u packet=%u pending=%s",
                static_cast<int>(r.pid), printable(r.name, sizeof r.name).c_str(), r.hasEvent,
                r.hasAdmission, r.evtFd >= 0, r.active, r.callStatus[CS_RTP_IN],
                r.callStatus[CS_RTP_OUT], r.callStatus[CS_RX_MCAST], r.callStatus[CS_TX_MCAST],
                r.admitted, r.packetSize, pend);
    }
    return nullptr;
}

const char* ctl_classifiers(Model& m, const Args&, std::string& out) {
    for (const auto& r : m.regs) {
        std::string name = printable(r.name, sizeof r.name);
        for (int id = 0; id < WLAN_CLASSIFIER_IDS; ++id) {
            const Classifier& k = r.rx[id];
            if (k.used)
                addLine(out, "rx pid=%d name=%s id=%d dst=%s:%u src=%s:%u proto=%d priority=%d",
                        static_cast<int>(r.pid), name.c_str(), id, ipText(k.dstAddr).c_str(),
                        k.dstPort, ipText(k.srcAddr).c_str(), k.srcPort, k.protocol, k.priority);
        }
        for (int id = 0; id < WLAN_CLASSIFIER_IDS; ++id) {
            const Classifier& k = r.tx[id];
            if (k.used)
                addLine(out, "tx pid=%d name=%s id=%d dst=%s:%u priority=%d", static_cast<int>(r.pid),
                        name.c_str(), id, ipText(k.dstAddr).c_str(), k.dstPort, k.priority);
        }
    }
    return nullptr;
}

const char* ctl_filters(Model& m, const Args&, std::string& out) {
    for (const auto& r : m.regs)
        for (const auto& f : r.mcast)
            addLine(out, "mcast pid=%d name=%s mac=%02X:%02X:%02X:%02X:%02X:%02X", static_cast<int>(r.pid),
                    printable(r.name, sizeof r.name).c_str(), f[0], f[1], f[2], f[3], f[4], f[5]);
    return nullptr;
}

const char* ctl_requests(Model& m, const Args&, std::string& out) {
    for (const auto& e : m.requests)
        addLine(out, "request pid=%d name=%s packet=%u bandwidth=%u answer=%s", static_cast<int>(e.pid),
                printable(e.name, sizeof e.name).c_str(), e.packetSize, e.bandwidth, e.answer);
    return nullptr;
}

// Never shows a credential.
const char* ctl_profiles(Model& m, const Args&, std::string& out) {
    for (int i = 0; i < WLAN_PROFILES; ++i) {
        if (!m.profileSet[i])
            continue;
        const ProfileImage& p = m.profiles[i];
        addLine(out, "profile index=%d enabled=%u mode=%u auth=%u ssid=%s", i, p.enabled, p.wlanMode,
                p.authMode, printable(p.ssid, sizeof p.ssid).c_str());
    }
    return nullptr;
}

const char* ctl_stat(Model& m, const Args& a, std::string&) {
    long word, value;
    if (!parseInt(a[1], 0, 89, word) || !parseInt(a[2], 0, 0xFFFFFFFFL, value))
        return "usage: stat WORD(0..89) VALUE";
    m.stats[word] = static_cast<uint32_t>(value);
    return nullptr;
}

const char* ctl_txpower(Model& m, const Args& a, std::string&) {
    char* end = nullptr;
    double v = std::strtod(a[1].c_str(), &end);
    if (a[1].empty() || *end || !(v >= -30.0 && v <= 30.0))
        return "usage: txpower DBM(-30..30)";
    m.txPower = static_cast<float>(v);
    return nullptr;
}

const char* ctl_bss(Model& m, const Args& a, std::string&) {
    unsigned b[6];
    char tail;
    long channel, rssi;
    if (std::sscanf(a[1].c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6 ||
        a[1].size() != 17 || !parseInt(a[2], 1, 196, channel) || !parseInt(a[3], -128, 0, rssi))
        return "usage: bss BSSID(aa:bb:cc:dd:ee:ff) CHANNEL(1..196) RSSI(-128..0)";
    for (int i = 0; i < 6; ++i)
        m.bssid[i] = static_cast<uint8_t>(b[i]);
    m.channel = static_cast<int>(channel);
    m.rssi = static_cast<int>(rssi);
    return nullptr;
}

const char* ctl_util(Model& m, const Args& a, std::string&) {
    long v;
    if (!parseInt(a[1], 0, 100, v))
        return "usage: util PERCENT(0..100)";
    m.utilisation = static_cast<int>(v);
    return nullptr;
}

// counters: the 21 values in the kit's order, or none to show them.
const char* ctl_counters(Model& m, const Args& a, std::string& out) {
    if (a.size() == 1) {
        std::string line = "counters";
        for (uint32_t v : m.radioCounters)
            line += " " + std::to_string(v);
        addLine(out, "%s", line.c_str());
        return nullptr;
    }
    if (a.size() != 1 + kRadioCounters)
        return "usage: counters [21 VALUES: RecvOk .. AuthTimeouts, two transmit sets]";
    uint32_t v[kRadioCounters];
    for (size_t i = 0; i < kRadioCounters; ++i) {
        long x;
        if (!parseInt(a[1 + i], 0, 0xFFFFFFFFL, x))
            return "usage: counters [21 VALUES: RecvOk .. AuthTimeouts, two transmit sets]";
        v[i] = static_cast<uint32_t>(x);
    }
    std::memcpy(m.radioCounters, v, sizeof v);
    return nullptr;
}

const char* ctl_radio(Model& m, const Args&, std::string& out) {
    addLine(out, "bss=%02x:%02x:%02x:%02x:%02x:%02x channel=%d rssi=%d util=%d", m.bssid[0], m.bssid[1], m.bssid[2],
            m.bssid[3], m.bssid[4], m.bssid[5], m.channel, m.rssi, m.utilisation);
    return nullptr;
}

constexpr size_t kVariadic = static_cast<size_t>(-1);  // the command checks its own words

struct CtlCommand {
    const char* name;
    size_t args;  // words after the name
    const char* (*fn)(Model&, const Args&, std::string&);
};

const CtlCommand kCtlCommands[] = {
    {"status", 0, ctl_status},       {"down", 0, ctl_down},
    {"up", 0, ctl_up},               {"event", 2, ctl_event},
    {"admission", 1, ctl_admission}, {"answer", 1, ctl_answer},
    {"revoke", 0, ctl_revoke},       {"list", 0, ctl_list},
    {"classifiers", 0, ctl_classifiers}, {"filters", 0, ctl_filters},
    {"requests", 0, ctl_requests},   {"profiles", 0, ctl_profiles},
    {"stat", 2, ctl_stat},           {"txpower", 1, ctl_txpower},
    {"bss", 3, ctl_bss},             {"util", 1, ctl_util},
    {"counters", kVariadic, ctl_counters}, {"radio", 0, ctl_radio},
};

std::string runCtl(Model& m, const std::string& line) {
    Args a;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r')
            ++j;
        if (j > i)
            a.push_back(line.substr(i, j - i));
        i = j;
    }
    if (a.empty())
        return "ERR empty command\n";
    for (const auto& c : kCtlCommands) {
        if (a[0] != c.name)
            continue;
        if (c.args != kVariadic && a.size() != c.args + 1)
            return std::string("ERR wrong number of arguments for ") + c.name + "\n";
        std::string out;
        if (const char* err = c.fn(m, a, out))
            return std::string("ERR ") + err + "\n";
        syslog(LOG_DEBUG, "control: %s", a[0].c_str());
        return out + "OK\n";
    }
    return "ERR unknown command\n";
}

void serveCtl(Model& m, Conn& conn) {
    char buf[512];
    ssize_t n = recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        conn.dead = true;
        return;
    }
    conn.in.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = conn.in.find('\n')) != std::string::npos) {
        std::string line = conn.in.substr(0, nl);
        conn.in.erase(0, nl + 1);
        std::string reply = line.size() > kMaxCtlLine ? "ERR line too long\n" : runCtl(m, line);
        // A client that does not read its answers is dropped: the model
        // serves every handset's programs and never waits for one client.
        if (send(conn.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
            static_cast<ssize_t>(reply.size())) {
            syslog(LOG_WARNING, "control client (pid %d) does not read its answers: dropped",
                   static_cast<int>(conn.pid));
            conn.dead = true;
            return;
        }
    }
    if (conn.in.size() > kMaxCtlLine) {
        const char* msg = "ERR line too long\n";
        send(conn.fd, msg, std::strlen(msg), MSG_NOSIGNAL | MSG_DONTWAIT);
        conn.dead = true;
    }
}

int listenOn(const char* name, int type) {
    char path[sizeof(sockaddr_un::sun_path)];
    if (!socketPath(name, path, sizeof path)) {
        syslog(LOG_ERR, "socket path for %s too long", name);
        return -1;
    }
    int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || chmod(path, 0600) < 0 ||
        listen(fd, 16) < 0) {
        syslog(LOG_ERR, "cannot serve %s: %m", path);
        close(fd);
        return -1;
    }
    return fd;
}

void acceptOn(Model& m, int listenFd, ConnKind kind) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
        return;
    if (m.conns.size() >= kMaxConns) {
        syslog(LOG_WARNING, "too many connections");
        close(fd);
        return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) {
        close(fd);
        return;
    }
    Conn c;
    c.fd = fd;
    c.kind = kind;
    c.pid = cred.pid;
    m.conns.push_back(std::move(c));
}

void sweepDead(Model& m) {
    for (size_t i = 0; i < m.conns.size();) {
        if (m.conns[i].dead) {
            close(m.conns[i].fd);
            m.conns.erase(m.conns.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void unlinkSockets() {
    char path[sizeof(sockaddr_un::sun_path)];
    if (socketPath(kLibSocketName, path, sizeof path))
        unlink(path);
    if (socketPath(kCtlSocketName, path, sizeof path))
        unlink(path);
}

}  // namespace

int alSrv_run(int stopFd, void (*onReady)()) {
    int libFd = listenOn(kLibSocketName, SOCK_SEQPACKET);
    int ctlFd = listenOn(kCtlSocketName, SOCK_STREAM);
    if (libFd < 0 || ctlFd < 0) {
        if (libFd >= 0)
            close(libFd);
        if (ctlFd >= 0)
            close(ctlFd);
        unlinkSockets();
        return -1;
    }
    syslog(LOG_INFO, "WLAN model up");
    if (onReady)
        onReady();
    Model m;
    std::vector<pollfd> pfds;
    for (;;) {
        pfds.clear();
        pfds.push_back({stopFd, POLLIN, 0});
        pfds.push_back({libFd, POLLIN, 0});
        pfds.push_back({ctlFd, POLLIN, 0});
        for (const auto& c : m.conns)
            pfds.push_back({c.fd, POLLIN, 0});
        if (poll(pfds.data(), pfds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (pfds[0].revents)
            break;
        // Serve the connections polled, by descriptor: handlers may add or
        // retire connections as they go.
        for (size_t i = 3; i < pfds.size(); ++i) {
            if (!pfds[i].revents)
                continue;
            Conn* c = findConn(m, pfds[i].fd);
            if (!c)
                continue;
            if (c->kind == ConnKind::CTL)
                serveCtl(m, *c);
            else
                serveLib(m, *c);
        }
        if (pfds[1].revents)
            acceptOn(m, libFd, ConnKind::LIB);
        if (pfds[2].revents)
            acceptOn(m, ctlFd, ConnKind::CTL);
        sweepDead(m);
    }
    for (auto& c : m.conns)
        close(c.fd);
    for (auto& p : m.profiles)
        explicit_bzero(&p, sizeof p);
    close(libFd);
    close(ctlFd);
    unlinkSockets();
    syslog(LOG_INFO, "WLAN model stopped");
    return 0;
}

int alCtl_command(const std::string& line, std::string& reply) {
    reply.clear();
    char path[sizeof(sockaddr_un::sun_path)];
    if (!socketPath(kCtlSocketName, path, sizeof path))
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        close(fd);
        return -1;
    }
    std::string msg = line + "\n";
    if (send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(msg.size())) {
        close(fd);
        return -1;
    }
    std::string in;
    char buf[1024];
    int rc = -1;
    for (;;) {
        size_t start = 0, nl;
        bool done = false;
        while ((nl = in.find('\n', start)) != std::string::npos) {
            std::string l = in.substr(start, nl - start);
            start = nl + 1;
            if (l == "OK") {
                rc = 0;
                done = true;
                break;
            }
            if (l.rfind("ERR", 0) == 0) {
                reply = l.size() > 4 ? l.substr(4) : l;
                rc = 1;
                done = true;
                break;
            }
            reply += l + "\n";
        }
        in.erase(0, start);
        if (done)
            break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0)
            break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return rc;
}

// ---- the model without its sockets, for fuzzing ------------------------------

struct AlModel {
    Model m;
};

AlModel* alModel_create() { return new AlModel; }

void alModel_destroy(AlModel* am) {
    for (auto& c : am->m.conns)
        close(c.fd);
    delete am;
}

void alModel_feedRecord(AlModel* am, unsigned conn, const uint8_t* data, size_t len) {
    Model& m = am->m;
    // Connections are socket pairs whose far end is closed: replies and
    // events fail to send, as to a process that went away.
    while (m.conns.size() <= conn % 4) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return;
        close(sv[1]);
        Conn c;
        c.fd = sv[0];
        c.pid = static_cast<pid_t>(100 + m.conns.size());
        m.conns.push_back(std::move(c));
    }
    Conn& c = m.conns[conn % 4];
    uint8_t buf[kMaxMessage] = {};
    size_t n = len < sizeof buf ? len : sizeof buf;
    std::memcpy(buf, data, n);
    if (n == 0) {
        if (c.session)
            dropReg(m, c.session, "exited");
    } else {
        handleLibRecord(m, c, buf, static_cast<ssize_t>(n));
    }
    sweepDead(m);
}

std::string alModel_control(AlModel* am, const std::string& line) {
    return line.size() > kMaxCtlLine ? "ERR line too long\n" : runCtl(am->m, line);
}
