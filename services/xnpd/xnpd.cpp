// xnpd: announces the handset to its LAN with XNP frames on a link-access
// socket with a SNAP client, every interval while enabled and up, and a
// burst of three when the WLAN link comes up.
//
//   xnpd [-i SECONDS]     (the interval, 60 by default; 5 to 179)
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "devio.h"
#include "lapsock.h"
#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_init.h"
#include "mosk_misc.h"
#include "mosk_status.h"
#include "xnp_frame.h"
#include "xnpd_core.h"

namespace {

constexpr char kIf[] = "tiwlan0";
constexpr uint16_t kProtocol = 0x1D00;  // as the host passes it: 0x001D in network order
constexpr uint16_t kSnapPid = 0x2000;
constexpr char kVersion[] = "1.0";
constexpr char kDefaultPlatform[] = "ZR-MoskG";
constexpr int kTraceSlot = 11;

// The daemon's state, shared by the main loop and the event thread: guarded by g_lock.
std::mutex g_lock;
// Signalled after each event and on stop, so that the main loop works out its next deadline again
// instead of sleeping through the change.
std::condition_variable g_wake;
XnpdCore g_core;
bool g_stop = false;
XnpInfo g_info{};  // the device id, load name and platform are fixed at start; the address follows the core

// The socket and the two byte arrays below are set up and used on the main thread, so they need no
// lock.
int g_sock = -1;
uint8_t g_dest[6] = {0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCC};
uint8_t g_oui[3] = {0x00, 0x00, 0x0C};

// A steady clock, so that setting the wall clock neither delays frames nor releases a run of them.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void applyLogMask(void*) {
    SyslogSettings s{};
    // Level 3 stands when the settings cannot be read or the slot holds more than 7.
    int level = 3;
    if (getSyslogSettings(&s) && s.trace_level[kTraceSlot] <= 7)
        level = s.trace_level[kTraceSlot];
    // Builds a mask of all priorities up to level: 3 gives 0x0F, which lets LOG_ERR and the more
    // severe ones through, and 7 gives 0xFF.
    setlogmask((1 << (level + 1)) - 1);
    syslog(LOG_DEBUG, "Setting my trace level to %d\n", level);
}

// A failed read counts as disabled, and so does any value but 1. When it fails during a misc
// event, the core switches announcements off.
int readEnabled(void*) {
    MiscSettings m{};
    if (!getMiscSettings(&m))
        return 0;
    syslog(LOG_DEBUG, "misc.xnp_enabled=%d", static_cast<int>(m.xnp_enabled));
    return m.xnp_enabled == 1 ? 1 : 0;
}

// A status that cannot be read counts as link down.
bool linkUp(void*) {
    StatusInfo st{};
    return getStatusInfo(&st) && st.wlanState != -1;
}

bool ipAddress(void*, uint32_t* addr) {
    NetworkSettings n{};
    // This getter returns 0 on success, the opposite sense to the two used above.
    if (getNetworkSettings(&n) != 0)
        return false;
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &n.my_ip_addr, text, sizeof text);
    syslog(LOG_DEBUG, "ip=%s", text);
    *addr = n.my_ip_addr;
    return true;
}

const XnpdReads kReads = {readEnabled, linkUp, ipAddress, applyLogMask, nullptr};

// Runs on the event thread. The core and the kReads callbacks it calls run with g_lock held, so
// those callbacks must not take it themselves.
int onEvent(const EventRecord* r) {
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // The record's own count is cut to the size of its data, because the core relies on it for
        // its bounds.
        uint32_t count = r->count > EVENT_MAX_DATA ? EVENT_MAX_DATA : r->count;
        xnpd_event(&g_core, r->eventClass, r->data, count, kReads, nowMs());
    }
    g_wake.notify_all();
    return 0;
}

// A product setting in hexadecimal of exactly n bytes; false leaves out as it was.
bool hexSetting(const char* name, uint8_t* out, size_t n) {
    char text[64];
    if (lib_getProductSetting(name, text, sizeof text) != 0 || std::strlen(text) != 2 * n)
        return false;
    // Room for 8 bytes, so n must not exceed that; the callers ask for 3 and 6.
    uint8_t v[8];
    for (size_t i = 0; i < n; ++i) {
        char byte[3] = {text[2 * i], text[2 * i + 1], 0};
        char* end = nullptr;
        v[i] = static_cast<uint8_t>(std::strtoul(byte, &end, 16));
        // strtoul alone would accept a space or sign in front, as in "+5", so the first character
        // is tested too. *end catches a bad second one, as in "5g".
        if (*end || !std::isxdigit(static_cast<unsigned char>(byte[0])))
            return false;
    }
    // Copied only once every byte has parsed, so a bad digit near the end cannot leave a
    // half-changed value.
    std::memcpy(out, v, n);
    return true;
}

// Any datagram socket will do to carry an interface ioctl, so one is opened for the call and
// closed again.
bool ifreqOf(unsigned long req, ifreq& r) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        syslog(LOG_ERR, "Error opening socket for ioctl: %s\n", std::strerror(errno));
        return false;
    }
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.ifr_name, kIf, IFNAMSIZ - 1);
    bool ok = ioctl(s, req, &r) == 0;
    // close may overwrite errno, so the ioctl's value is kept and put back for the caller.
    int e = errno;
    close(s);
    errno = e;
    return ok;
}

// Must be called without g_lock, since it takes that lock itself and a std::mutex cannot be locked
// twice by one thread. The announcement is copied under the lock, then built and sent outside it,
// so a slow send does not hold up the event thread.
void sendFrame() {
    ifreq r;
    // Looked up for each frame, so a changed interface index is picked up.
    if (!ifreqOf(SIOCGIFINDEX, r)) {
        syslog(LOG_ERR, "Unable to get index for if %s\n", kIf);
        return;
    }
    int ifindex = r.ifr_ifindex;
    XnpInfo info;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        info = g_info;
        info.hasAddress = g_core.hasAddress;
        info.address = g_core.address;
    }
    uint8_t frame[XNP_MAX_FRAME];
    size_t n = xnp_buildFrame(info, frame, sizeof frame);
    if (n == 0)
        return;
    syslog(LOG_DEBUG, "Size of the packet=%d", static_cast<int>(n - XNP_HEADER));
    LapAddress to{};
    to.family = LAP_FAMILY;
    to.ifindex = ifindex;
    std::memcpy(to.addr, g_dest, sizeof g_dest);
    // A failed send is logged and not repeated: xnpd_due has already used up this slot, so the
    // next try comes with the next burst frame or interval. `sent` counts successes only.
    if (devio_sendto(g_sock, frame, n, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
        syslog(LOG_ERR, "Error sending v2 packet: %s\n", std::strerror(errno));
    } else {
        std::lock_guard<std::mutex> lk(g_lock);
        ++g_core.sent;
    }
    syslog(LOG_DEBUG, "Finished sending on interface %s, ifindex %d\n", kIf, ifindex);
}

// Failing to open or bind is fatal to the caller, while failing to set non-blocking mode or to
// register the SNAP client is only logged.
bool openSocket() {
    g_sock = devio_socket(LAP_FAMILY, SOCK_DGRAM, kProtocol);
    if (g_sock < 0) {
        syslog(LOG_ERR, "socket: %s\n", std::strerror(errno));
        return false;
    }
    int fl = fcntl(g_sock, F_GETFL);
    if (fl < 0 || fcntl(g_sock, F_SETFL, fl | O_NONBLOCK) < 0)
        syslog(LOG_ERR, "Could not set xnp recv socket to O_NONBLOCK: %s\n", std::strerror(errno));
    LapClientOption o{};
    // The 5-byte id is the 3-byte OUI followed by the protocol id, high byte first.
    o.idLen = 5;
    o.protocol = kProtocol;
    std::memcpy(o.id, g_oui, 3);
    o.id[3] = static_cast<uint8_t>(kSnapPid >> 8);
    o.id[4] = static_cast<uint8_t>(kSnapPid);
    if (devio_setsockopt(g_sock, SOL_LAP, LAP_OPT_SNAP_CLIENT, &o, sizeof o) < 0)
        syslog(LOG_ERR, "Could not register for SNAP packets. Won't communicate with SNAP media neighbors.\n err reason: %s",
               std::strerror(errno));
    LapAddress a{};
    a.family = LAP_FAMILY;
    if (devio_bind(g_sock, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        syslog(LOG_ERR, "bind on xnp recv socket: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// Waits for one of the blocked signals and turns it into g_stop. The flag is set under g_lock, so
// it cannot slip in between the main loop's test and its wait and go unnoticed.
void stopOnSignal(sigset_t set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    {
        std::lock_guard<std::mutex> lk(g_lock);
        g_stop = true;
    }
    g_wake.notify_all();
}

}  // namespace

int main(int argc, char** argv) {
    long interval = kXnpdDefaultInterval;
    int opt;
    while ((opt = getopt(argc, argv, "i:")) != -1) {
        if (opt != 'i') {
            std::fprintf(stderr, "usage: xnpd [-i SECONDS]\n");
            return 2;
        }
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so an old value must go
        // first.
        errno = 0;
        interval = std::strtol(optarg, &end, 10);
        if (errno || !*optarg || *end)
            interval = 0;  // refused below
    }

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    // Blocked before any other thread is started here, because new threads inherit the mask. A
    // thread with the signals open could be ended by one before sigwait gets it.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);

    openlog("xnpd", LOG_NDELAY, LOG_DAEMON);
    applyLogMask(nullptr);
    // onEvent may run from here on, so g_core is now touched under the lock. A network-up event
    // that arrives before xnpd_start is not lost, as that call leaves netUp alone.
    if (subscribeToEventManager(RELAYD_EVENT_CONFIG_MGR | RELAYD_EVENT_NETWORK, onEvent) != 0)
        syslog(LOG_ERR, "cannot subscribe to the event manager");
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // Must precede xnpd_start, which sets the first deadline from it. A refused interval
        // leaves the default in place until the exit below.
        if (xnpd_intervalValid(interval))
            g_core.intervalMs = static_cast<uint64_t>(interval) * 1000;
        xnpd_start(&g_core, readEnabled(nullptr), nowMs());
    }
    sendSignalToInit(SIGCONT);
    syslog(LOG_NOTICE, "Varlo Discovery Protocol daemon %s starting\n", kVersion);
    if (!xnpd_intervalValid(interval)) {
        std::fprintf(stderr, "error: broadcast delay must be < holdtime and > %d\n", kXnpdMinInterval);
        unsubscribeFromEventManager(onEvent);
        return -1;
    }

    // Must come before openSocket, which puts g_oui into the SNAP registration. A setting that is
    // absent or malformed leaves the built-in bytes.
    hexSetting("xnpd.snapOui", g_oui, sizeof g_oui);
    hexSetting("xnpd.multicast", g_dest, sizeof g_dest);
    {
        std::lock_guard<std::mutex> lk(g_lock);
        // A failed call that still left some text keeps that text.
        if (getCurrentLoadInfo(g_info.version, sizeof g_info.version, 0) != 0 && !g_info.version[0])
            std::strcpy(g_info.version, "unknown");
        syslog(LOG_INFO, "phone load version=%s", g_info.version);
        ifreq r;
        // If the hardware address cannot be read, the id is "QDN" and twelve zeros.
        uint8_t mac[6] = {};
        if (ifreqOf(SIOCGIFHWADDR, r))
            std::memcpy(mac, r.ifr_hwaddr.sa_data, sizeof mac);
        xnp_deviceId(mac, g_info.deviceId);
        syslog(LOG_DEBUG, "device id=%s", g_info.deviceId);
        std::strcpy(g_info.portId, "Port 0");
        g_info.capabilities = XNP_CAPABILITIES;
        if (getProductID(g_info.platform, sizeof g_info.platform) != 0)
            std::strcpy(g_info.platform, kDefaultPlatform);
    }
    if (!openSocket()) {
        syslog(LOG_CRIT, "XNP socket setup failed, exiting.\n");
        unsubscribeFromEventManager(onEvent);
        return 1;
    }

    // Started after the last early return: leaving main with a std::thread still joinable would
    // end the process through std::terminate.
    std::thread sigThread(stopOnSignal, stops);
    std::unique_lock<std::mutex> lk(g_lock);
    while (!g_stop) {
        uint64_t next = 0;
        if (xnpd_due(&g_core, nowMs(), &next)) {
            lk.unlock();
            syslog(LOG_DEBUG, "Sending xnp packet now");
            sendFrame();
            lk.lock();
            // Asks again at once without waiting, as another frame may be due and events may have
            // changed the core while the lock was free.
            continue;
        }
        // The clock is read again because time has passed since xnpd_due. Without the test below,
        // an unsigned next - now could wrap into an enormous wait.
        uint64_t now = nowMs();
        if (next > now)
            g_wake.wait_for(lk, std::chrono::milliseconds(next - now));
    }
    // Released first, because an event callback still running needs the lock to finish.
    lk.unlock();
    sigThread.join();
    unsubscribeFromEventManager(onEvent);
    devio_close(g_sock);
    return 0;
}
