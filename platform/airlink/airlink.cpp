// libairlink: the client side of the radio model. One request connection per
// process (the registration; requests are answered in order under a lock)
// and one event connection read by the library's event thread.
#include "airlink.h"
#include "radioadapter.h"

#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "airlink_profile.h"
#include "airlink_wire.h"

namespace alw {

bool socketPath(const char* name, char* out, size_t size) {
    const char* dir = std::getenv("AIRLINK_DIR");
    if (!dir || !*dir)
        dir = kDefaultDir;
    int n = std::snprintf(out, size, "%s/%s", dir, name);
    return n > 0 && static_cast<size_t>(n) < size && static_cast<size_t>(n) < sizeof(sockaddr_un::sun_path);
}

}  // namespace alw

namespace {

using namespace alw;

constexpr int kReplyTimeoutMs = 3000;
constexpr int kConnectWaitMs = 2000;  // the model may still be starting

struct AlState {
    std::mutex reqLock;  // one request at a time on reqFd
    std::atomic<int> reqFd{-1};
    std::atomic<int> evtFd{-1};
    std::atomic<bool> registered{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> threadRunning{false};
    std::atomic<pid_t> owner{0};
    // Shut down by wlanAPI_deinit but left open (another thread may still
    // hold them); closed by the next wlanAPI_init.
    std::atomic<int> retiredReq{-1};
    std::atomic<int> retiredEvt{-1};
    pthread_t thread{};
    uint32_t session = 0;
    char name[kNameSize] = {};

    std::mutex subLock;
    WlanSubscription sub{};
    bool subscribed = false;
};

AlState g;

void sleepMs(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

int connectModel(int waitMs) {
    char path[sizeof(sockaddr_un::sun_path)];
    if (!socketPath(kLibSocketName, path, sizeof path))
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path) + 1);
    for (int waited = 0;; waited += 20) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            return fd;
        int err = errno;
        close(fd);
        if ((err != ENOENT && err != ECONNREFUSED) || waited >= waitMs) {
            errno = err;
            return -1;
        }
        sleepMs(20);
    }
}

enum { TX_OK = 0, TX_REFUSED = 1, TX_BROKEN = -1 };

// Sends one request on `fd` and waits for its reply; `out` gets the reply body.
// TX_BROKEN: the connection can no longer be trusted to pair replies.
int transact(int fd, uint32_t type, const void* body, size_t len, void* out, size_t outLen) {
    uint8_t buf[kMaxMessage];
    if (sizeof(MsgHeader) + len > sizeof buf)
        return TX_REFUSED;
    MsgHeader hdr{type, static_cast<uint32_t>(len)};
    std::memcpy(buf, &hdr, sizeof hdr);
    if (len)
        std::memcpy(buf + sizeof hdr, body, len);
    if (send(fd, buf, sizeof hdr + len, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof hdr + len))
        return TX_BROKEN;
    pollfd p{fd, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, kReplyTimeoutMs)) < 0 && errno == EINTR) {
    }
    if (r <= 0)
        return TX_BROKEN;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    Reply rep;
    if (n < static_cast<ssize_t>(sizeof rep))
        return TX_BROKEN;
    std::memcpy(&rep, buf, sizeof rep);
    if (rep.hdr.type != type)
        return TX_BROKEN;
    if (rep.status != 0)
        return TX_REFUSED;
    if (n != static_cast<ssize_t>(sizeof(Reply) + outLen) || rep.hdr.length != sizeof(int32_t) + outLen)
        return TX_BROKEN;
    if (outLen)
        std::memcpy(out, buf + sizeof rep, outLen);
    return TX_OK;
}

// The fd is closed only by whoever takes it out of the slot.
void dropReqFd(int fd) {
    int expected = fd;
    if (g.reqFd.compare_exchange_strong(expected, -1))
        close(fd);
}

// Under reqLock: (re)connects and registers when the model went away.
int ensureRegistered() {
    int fd = g.reqFd.load();
    if (fd >= 0)
        return fd;
    if (!g.registered.load() || g.stopping.load())
        return -1;
    fd = connectModel(0);
    if (fd < 0)
        return -1;
    RegisterReq reg{};
    std::memcpy(reg.name, g.name, sizeof reg.name);
    RegisterRep rep{};
    if (transact(fd, AL_REGISTER, &reg, sizeof reg, &rep, sizeof rep) != 0) {
        close(fd);
        return -1;
    }
    SubscribeReq s{};
    bool subscribed;
    {
        std::lock_guard<std::mutex> l(g.subLock);
        subscribed = g.subscribed;
        s.hasEvent = g.sub.onEvent != nullptr;
        s.hasAdmission = g.sub.onAdmission != nullptr;
    }
    if (subscribed && transact(fd, AL_SUBSCRIBE, &s, sizeof s, nullptr, 0) != 0) {
        close(fd);
        return -1;
    }
    g.session = rep.session;
    g.reqFd.store(fd);
    return fd;
}

bool ownedHere() { return g.owner.load() == getpid() && g.registered.load(); }

int request(uint32_t type, const void* body, size_t len, void* out = nullptr, size_t outLen = 0) {
    if (!ownedHere())
        return -1;
    std::lock_guard<std::mutex> l(g.reqLock);
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ensureRegistered();
        if (fd < 0)
            return -1;
        int r = transact(fd, type, body, len, out, outLen);
        if (r != TX_BROKEN)
            return r == TX_OK ? 0 : -1;
        // A lost connection (the model restarted) is registered again once.
        dropReqFd(fd);
    }
    return -1;
}

void dispatchEvent(const uint8_t* buf, ssize_t n) {
    MsgHeader hdr;
    if (n < static_cast<ssize_t>(sizeof hdr))
        return;
    std::memcpy(&hdr, buf, sizeof hdr);
    WlanSubscription sub;
    {
        std::lock_guard<std::mutex> l(g.subLock);
        sub = g.sub;
    }
    size_t body = static_cast<size_t>(n) - sizeof hdr;
    if (hdr.type == AL_EVT_STATE && body == sizeof(StateEvt) && hdr.length == body) {
        StateEvt e;
        std::memcpy(&e, buf + sizeof hdr, sizeof e);
        if (sub.onEvent)
            sub.onEvent(e.state, e.reason, nullptr);
    } else if (hdr.type == AL_EVT_ADMISSION && body == sizeof(AdmissionEvt) && hdr.length == body) {
        AdmissionEvt e;
        std::memcpy(&e, buf + sizeof hdr, sizeof e);
        WlanAdmissionResult res{e.packetSize, e.bandwidth};
        if (sub.onAdmission)
            sub.onAdmission(e.granted ? &res : nullptr);
    } else {
        syslog(LOG_WARNING, "airlink: unknown event %u of %zu bytes", hdr.type, body);
    }
}

// Under reqLock no request is in flight, so anything readable on the request
// connection is its end.
bool requestConnectionLost(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

// Under reqLock: opens the event connection and ties it to the registration.
int attachEvents() {
    int old = g.reqFd.load();
    if (old >= 0 && requestConnectionLost(old))
        dropReqFd(old);
    int req = ensureRegistered();
    if (req < 0)
        return -1;
    int fd = connectModel(0);
    if (fd < 0)
        return -1;
    AttachReq a{g.session};
    if (transact(fd, AL_ATTACH_EVENTS, &a, sizeof a, nullptr, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void* eventThread(void*) {
    uint8_t buf[kMaxMessage];
    while (!g.stopping.load()) {
        int fd = g.evtFd.load();
        if (fd < 0) {
            {
                std::lock_guard<std::mutex> l(g.reqLock);
                if (!g.stopping.load())
                    fd = attachEvents();
            }
            if (fd < 0) {
                sleepMs(200);
                continue;
            }
            int expected = -1;
            if (!g.evtFd.compare_exchange_strong(expected, fd)) {
                close(fd);
                break;
            }
            if (g.stopping.load()) {
                // Published already: whoever takes it out of the slot closes
                // it (teardown may have retired it by now).
                int mine = fd;
                if (g.evtFd.compare_exchange_strong(mine, -1))
                    close(fd);
                break;
            }
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            dispatchEvent(buf, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // The model went away or deinit shut the connection: whoever takes
        // the descriptor out of the slot closes it.
        int expected = fd;
        if (g.evtFd.compare_exchange_strong(expected, -1))
            close(fd);
        if (!g.stopping.load())
            sleepMs(200);
    }
    g.threadRunning.store(false);
    return nullptr;
}

// Lock-free: may run in a termination handler while another thread holds reqLock.
void teardown(bool announce) {
    g.stopping.store(true);
    g.registered.store(false);
    // Taken out first: the model ends the event connection as soon as it has
    // the deinit, and the descriptor is ours to retire, not the thread's to
    // close, whichever comes first.
    int efd = g.evtFd.exchange(-1);
    int fd = g.reqFd.exchange(-1);
    if (fd >= 0) {
        if (announce) {
            MsgHeader hdr{AL_DEINIT, 0};
            if (send(fd, &hdr, sizeof hdr, MSG_NOSIGNAL) == sizeof hdr) {
                // Wait for the model's acknowledgement so that the registration
                // is gone when we return; a thread of ours may read it instead,
                // so the connection's end counts as well.
                uint8_t buf[kMaxMessage];
                for (int i = 0; i < 8; ++i) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 250) <= 0)
                        break;
                    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
                    if (n == 0)
                        break;
                    MsgHeader h;
                    if (n >= static_cast<ssize_t>(sizeof h)) {
                        std::memcpy(&h, buf, sizeof h);
                        if (h.type == AL_DEINIT)
                            break;
                    }
                }
            }
            shutdown(fd, SHUT_RDWR);
        }
        // Left open: a request in flight on another thread may still hold it.
        int old = g.retiredReq.exchange(fd);
        if (old >= 0)
            close(old);
    }
    if (efd >= 0) {
        if (announce)
            shutdown(efd, SHUT_RDWR);
        int old = g.retiredEvt.exchange(efd);
        if (old >= 0)
            close(old);
    }
    if (g.threadRunning.load() && !pthread_equal(pthread_self(), g.thread)) {
        for (int i = 0; i < 100 && g.threadRunning.load(); ++i)
            sleepMs(10);
    }
}

void closeRetired() {
    int fd = g.retiredReq.exchange(-1);
    if (fd >= 0)
        close(fd);
    // The event thread may still be in its last callback, reading that one.
    if (!g.threadRunning.load()) {
        fd = g.retiredEvt.exchange(-1);
        if (fd >= 0)
            close(fd);
    }
}

}  // namespace

int wlanAPI_init(const char* programName) {
    if (!programName)
        return -1;
    if (g.owner.load() != getpid()) {
        // Inherited from a parent across fork: its connections are not ours,
        // and shutting them down would end the parent's registration.
        for (auto* slot : {&g.reqFd, &g.evtFd, &g.retiredReq, &g.retiredEvt}) {
            int fd = slot->exchange(-1);
            if (fd >= 0)
                close(fd);
        }
        g.threadRunning.store(false);
        g.registered.store(false);
    } else if (g.registered.load()) {
        teardown(true);
    }
    closeRetired();
    std::lock_guard<std::mutex> l(g.reqLock);
    g.stopping.store(false);
    {
        std::lock_guard<std::mutex> sl(g.subLock);
        g.sub = WlanSubscription{};
        g.subscribed = false;
    }
    std::memset(g.name, 0, sizeof g.name);
    std::strncpy(g.name, programName, sizeof g.name - 1);
    g.owner.store(getpid());
    // Without the model the registration stays pending: the next call that
    // reaches the model registers the process.
    g.registered.store(true);
    int fd = connectModel(kConnectWaitMs);
    if (fd < 0) {
        syslog(LOG_ERR, "airlink: %s: cannot reach the WLAN model: %m", g.name);
        return -1;
    }
    RegisterReq reg{};
    std::memcpy(reg.name, g.name, sizeof reg.name);
    RegisterRep rep{};
    if (transact(fd, AL_REGISTER, &reg, sizeof reg, &rep, sizeof rep) != 0) {
        syslog(LOG_ERR, "airlink: %s: registration refused", g.name);
        close(fd);
        g.registered.store(false);
        return -1;
    }
    g.session = rep.session;
    g.reqFd.store(fd);
    return 0;
}

int wlanAPI_deinit(void) {
    if (!ownedHere())
        return -1;
    teardown(true);
    return 0;
}

int wlanAPI_SubscribeEvents(const WlanSubscription* subscription, int flags) {
    if (!subscription || !ownedHere())
        return -1;
    SubscribeReq s{};
    {
        std::lock_guard<std::mutex> l(g.subLock);
        g.sub = *subscription;
        g.subscribed = true;
        s.hasEvent = g.sub.onEvent != nullptr;
        s.hasAdmission = g.sub.onAdmission != nullptr;
    }
    s.flags = static_cast<uint32_t>(flags);
    return request(AL_SUBSCRIBE, &s, sizeof s);
}

int wlanAPI_StartEventThread(void) {
    if (!ownedHere())
        return -1;
    if (g.threadRunning.load())
        return 0;
    int fd;
    {
        std::lock_guard<std::mutex> l(g.reqLock);
        fd = attachEvents();
    }
    // Without the model the thread starts all the same and attaches once
    // the model is there.
    if (fd >= 0)
        g.evtFd.store(fd);
    g.threadRunning.store(true);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The program's signals go to the program's own threads, never to ours.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int r = pthread_create(&g.thread, &attr, eventThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        g.threadRunning.store(false);
        int efd = g.evtFd.exchange(-1);
        if (efd >= 0)
            close(efd);
        return -1;
    }
    return 0;
}

int wlanAPI_update_call_bandwidth(uint32_t packetSize, uint32_t bandwidth) {
    BandwidthReq b{packetSize, bandwidth};
    return request(AL_BANDWIDTH, &b, sizeof b);
}

static int callStatus(uint32_t which, int open) {
    CallStatusReq c{which, open ? 1u : 0u};
    return request(AL_CALL_STATUS, &c, sizeof c);
}

int wlanAPI_update_call_status_rtpIn(int open) { return callStatus(CS_RTP_IN, open); }
int wlanAPI_update_call_status_rtpOut(int open) { return callStatus(CS_RTP_OUT, open); }
int wlanAPI_update_call_status_rx_multicast(int open) { return callStatus(CS_RX_MCAST, open); }
int wlanAPI_update_call_status_tx_multicast(int open) { return callStatus(CS_TX_MCAST, open); }

int wlanAPI_add_rx_classifier(uint32_t dstAddr, uint32_t srcAddr, uint32_t dstPort,
                              uint32_t srcPort, int protocol, int priority, int id) {
    RxClassifierReq c{dstAddr, srcAddr, dstPort, srcPort, protocol, priority, id};
    return request(AL_ADD_RX_CLASSIFIER, &c, sizeof c);
}

int wlanAPI_add_tx_classifier(uint32_t dstAddr, uint32_t dstPort, int priority, int id) {
    TxClassifierReq c{dstAddr, dstPort, priority, id};
    return request(AL_ADD_TX_CLASSIFIER, &c, sizeof c);
}

int wlanAPI_remove_rx_classifier(int id) {
    DelClassifierReq c{id};
    return request(AL_DEL_RX_CLASSIFIER, &c, sizeof c);
}

int wlanAPI_remove_tx_classifier(int id) {
    DelClassifierReq c{id};
    return request(AL_DEL_TX_CLASSIFIER, &c, sizeof c);
}

static int mcast(uint32_t type, const unsigned char mac[6]) {
    if (!mac)
        return -1;
    McastReq m{};
    std::memcpy(m.mac, mac, sizeof m.mac);
    return request(type, &m, sizeof m);
}

int wlanAPI_add_multicast_address_filter(const unsigned char mac[6]) { return mcast(AL_ADD_MCAST, mac); }
int wlanAPI_remove_multicast_address_filter(const unsigned char mac[6]) { return mcast(AL_DEL_MCAST, mac); }

int wlanAPI_make_wlan_active(void) {
    ActiveReq a{1};
    return request(AL_ACTIVE, &a, sizeof a);
}

int wlanAPI_make_wlan_not_active(void) {
    ActiveReq a{0};
    return request(AL_ACTIVE, &a, sizeof a);
}

// Works without a registration: the configuration service fills defaults at
// boot whether or not the radio model is up.
int wlanAPI_default_profile(WlanProfile* profile, int index) {
    if (!profile || index < 0 || index >= WLAN_PROFILES)
        return -1;
    ProfileImage p;
    profileDefaults(p, static_cast<uint32_t>(index));
    std::memcpy(static_cast<void*>(profile), &p, sizeof p);
    return 0;
}

int wlanAPI_update_profile(const WlanProfile* profile) {
    if (!profile)
        return -1;
    ProfileReq r;
    std::memcpy(r.image, static_cast<const void*>(profile), sizeof r.image);
    int rc = request(AL_UPDATE_PROFILE, &r, sizeof r);
    // The copy held secrets.
    explicit_bzero(&r, sizeof r);
    return rc;
}

int wlanAPI_get_wlan_statistics(WlanStatistics* stats) {
    if (!stats)
        return -1;
    StatsRep rep{};
    if (request(AL_GET_STATS, nullptr, 0, &rep, sizeof rep) != 0)
        return -1;
    std::memcpy(stats->counter, rep.counter, sizeof rep.counter);
    return 0;
}

int wlanAPI_get_tx_power(float* dBm) {
    if (!dBm)
        return -1;
    TxPowerRep rep{};
    if (request(AL_GET_TXPOWER, nullptr, 0, &rep, sizeof rep) != 0)
        return -1;
    *dBm = rep.dBm;
    return 0;
}

int wlanAPI_get_mac_address(unsigned char mac[6]) {
    if (!mac)
        return -1;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        ifreq ifr{};
        std::strncpy(ifr.ifr_name, "tiwlan0", sizeof ifr.ifr_name - 1);
        int r = ioctl(fd, SIOCGIFHWADDR, &ifr);
        close(fd);
        if (r == 0) {
            std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
            return 0;
        }
    }
    std::memcpy(mac, WLAN_FALLBACK_MAC, 6);
    return 0;
}

// ---- the radio adapter kit ---------------------------------------------------------

struct RadioAdapter {
    std::mutex lock;  // pairs each request with its reply on fd
    int fd = -1;
    char ifname[kIfNameSize] = {};
};

namespace {

int adapterRequest(RadioAdapter* a, uint32_t type, const void* body, size_t len, void* out, size_t outLen) {
    if (!a)
        return -1;
    std::lock_guard<std::mutex> l(a->lock);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (a->fd < 0 && (a->fd = connectModel(0)) < 0)
            return -1;
        int r = transact(a->fd, type, body, len, out, outLen);
        if (r != TX_BROKEN)
            return r == TX_OK ? 0 : -1;
        close(a->fd);  // the model restarted: one new connection
        a->fd = -1;
    }
    return -1;
}

int linkInfo(RadioAdapter* a, LinkRep* rep) { return adapterRequest(a, AL_GET_LINK, nullptr, 0, rep, sizeof *rep); }

}  // namespace

RadioAdapter* radioAdapter_open(const char* ifname) {
    if (!ifname || std::strlen(ifname) >= kIfNameSize)
        return nullptr;
    auto* a = new RadioAdapter;
    std::memcpy(a->ifname, ifname, std::strlen(ifname));
    RadioCounters probe{};
    if (radioAdapter_getCounters(a, &probe) != 0) {
        radioAdapter_close(a);
        return nullptr;
    }
    return a;
}

void radioAdapter_close(RadioAdapter* a) {
    if (!a)
        return;
    if (a->fd >= 0)
        close(a->fd);
    delete a;
}

int radioAdapter_getBssid(RadioAdapter* a, uint8_t bssid[6]) {
    LinkRep rep{};
    if (!bssid || linkInfo(a, &rep) != 0)
        return -1;
    std::memcpy(bssid, rep.bssid, 6);
    return 0;
}

int radioAdapter_getChannel(RadioAdapter* a, int* channel) {
    LinkRep rep{};
    if (!channel || linkInfo(a, &rep) != 0)
        return -1;
    *channel = rep.channel;
    return 0;
}

int radioAdapter_getRssi(RadioAdapter* a, int* dBm) {
    LinkRep rep{};
    if (!dBm || linkInfo(a, &rep) != 0)
        return -1;
    *dBm = rep.rssi;
    return 0;
}

int radioAdapter_getUtilisation(RadioAdapter* a, int* percent) {
    LinkRep rep{};
    if (!percent || linkInfo(a, &rep) != 0)
        return -1;
    *percent = rep.utilisation;
    return 0;
}

int radioAdapter_getCounters(RadioAdapter* a, RadioCounters* out) {
    if (!a || !out)
        return -1;
    CountersReq req{};
    std::memcpy(req.ifname, a->ifname, sizeof req.ifname);
    CountersRep rep{};
    if (adapterRequest(a, AL_GET_COUNTERS, &req, sizeof req, &rep, sizeof rep) != 0)
        return -1;
    static_assert(sizeof rep.counter == sizeof *out);
    std::memcpy(static_cast<void*>(out), rep.counter, sizeof *out);
    return 0;
}
