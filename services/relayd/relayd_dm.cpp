// relayd's device-management server: the socket, the client table and the
// command dispatcher.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "devio.h"
#include "mosk_event.h"
#include "mosk_fb.h"
#include "mosk_gpio.h"
#include "mosk_init.h"
#include "mosk_power.h"
#include "omapfb.h"
#include "relayd_dm.h"

namespace {

constexpr char kTemp[] = "temp_socket";
constexpr char kFbNode[] = "/dev/fb0";

int realFbOpen() { return devio_open(kFbNode, O_RDWR); }
// Failures come back as a negative errno, while positive results pass unchanged, because some
// requests answer through the return value and fbRun forwards those.
int realFbIoctl(int fd, unsigned int request, void* arg) {
    int rc = devio_ioctl(fd, request, arg);
    return rc < 0 ? -errno : rc;
}
void realFbClose(int fd) { devio_close(fd); }
void realGadgetIoctl(const char* node, unsigned int code) {
    int fd = devio_open(node, O_RDWR);
    if (fd < 0)
        return;  // results are not checked: the reset goes on
    // Gives the driver four zeroed words to read or write, whatever the code expects.
    uint32_t scratch[4] = {};
    devio_ioctl(fd, code, scratch);
    devio_close(fd);
}
int realEventOpen() { return devio_open("/dev/input/event0", O_RDONLY); }
ssize_t realEventRead(int fd, void* buf, size_t len) { return devio_read(fd, buf, len); }
void realEventClose(int fd) { devio_close(fd); }
int realPost(uint32_t c, uint32_t n, const uint32_t* d, uint32_t p) { return sendEventToRelayd(c, n, d, p); }

uint64_t steadyUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The real clock: sleeps end at their time or at an interrupt.
struct RealClock {
    std::mutex lock;
    std::condition_variable cv;
    // A count rather than a flag: each sleeper compares it with the value at its own start, so one
    // interrupt wakes all current sleepers and nobody has to reset it.
    uint64_t interrupts = 0;  // under lock
};
RealClock gRealClock;

uint64_t realNow(void*) { return steadyUs(); }
void realSleep(void* ctx, uint64_t us) {
    auto& c = *static_cast<RealClock*>(ctx);
    std::unique_lock<std::mutex> l(c.lock);
    uint64_t at = c.interrupts;
    // The condition also filters out spurious wake-ups; without it a sleep could end early for no
    // reason.
    c.cv.wait_for(l, std::chrono::microseconds(us), [&] { return c.interrupts != at; });
}
void realInterrupt(void* ctx) {
    auto& c = *static_cast<RealClock*>(ctx);
    {
        std::lock_guard<std::mutex> l(c.lock);
        ++c.interrupts;
    }
    c.cv.notify_all();
}

// The address starts zeroed and at most sizeof sun_path - 1 bytes are copied, so it stays
// terminated. The length includes that zero: "/tmp/a" gives 6 + 1 plus the offset of sun_path.
sockaddr_un unixAddr(const std::string& path, socklen_t* len) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(a.sun_path) + 1);
    return a;
}

// These errors mean that nobody is bound at the path. Others, such as a full socket, say nothing
// about the client being gone.
bool noListener(int err) { return err == ECONNREFUSED || err == ENOENT || err == ENOTDIR; }

// An entry whose socket is missing is gone once it had its socket, or had time to bind it.
bool goneLocked(DmServer& s, const DmClientEntry& e) {
    return e.reached || s.clock.nowUs(s.clock.ctx) - e.since >= DM_BIND_GRACE_US;
}

// One datagram to a client; false when nobody listens there any more. A full
// client socket loses this datagram: relayd never waits for a client.
bool sendToLocked(DmServer& s, const std::string& path, const void* bytes, size_t len) {
    socklen_t alen;
    sockaddr_un a = unixAddr(path, &alen);
    if (sendto(s.fd, bytes, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), alen) >= 0)
        return true;
    // A full socket gives EAGAIN, which counts as true here: the message is lost, but the client
    // stays registered.
    return !noListener(errno);
}

// Whether anyone listens at a client's path, without sending it anything.
bool listening(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Without a probe socket nothing can be learned, so the answer is yes and no client loses its
    // slot over it.
    if (fd < 0)
        return true;
    socklen_t alen;
    sockaddr_un a = unixAddr(path, &alen);
    // Connecting a datagram socket only sets its peer address, but it still fails when nobody is
    // bound there.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), alen) == 0 || !noListener(errno);
    close(fd);
    return ok;
}

// Goes to each client whose mask covers DM_RESULT's category, not just to the one that sent the
// command.
void sendResult(DmServer& s, uint32_t code) { dmServer_notify(s, DM_RESULT, &code, 1); }

// A client registers from a temporary socket whose path ends in kTemp. The part before it becomes
// the prefix of its lasting path: "/tmp/app_temp_socket" in the first slot gives
// "/tmp/app_client1_socket". The acknowledgement carries the same number, so the client knows
// which path to bind.
void registerClient(DmServer& s, const uint32_t* w, size_t len, const char* from) {
    std::string temp = from ? from : "";
    size_t at = temp.rfind(kTemp);
    // Twelve bytes are needed because the third word, the event mask, is read below. The suffix
    // must end the path, not just occur in it.
    if (len < 12 || at == std::string::npos || at + sizeof kTemp - 1 != temp.size()) {
        syslog(LOG_WARNING, "Device Management Server : registration from \"%s\" (%zu bytes) refused\n",
               temp.c_str(), len);
        return;
    }
    std::string prefix = temp.substr(0, at);
    std::lock_guard<std::mutex> l(s.clientsLock);
    int slot = -1;
    for (uint32_t i = 0; i < DM_MAX_CLIENTS && slot < 0; ++i)
        if (s.clients[i].used && s.clients[i].prefix == prefix)
            slot = static_cast<int>(i);  // a client registering again keeps its number
    // The first pass looks for a free slot and, if there is none, clears entries whose client is
    // gone; the second pass looks once more and then gives up.
    for (int pass = 0; pass < 2 && slot < 0; ++pass) {
        for (uint32_t i = 0; i < DM_MAX_CLIENTS && slot < 0; ++i)
            if (!s.clients[i].used)
                slot = static_cast<int>(i);
        if (slot >= 0 || pass)
            break;
        // Full: entries whose process is gone make room.
        for (DmClientEntry& e : s.clients)
            if (e.used && !listening(e.path) && goneLocked(s, e)) {
                syslog(LOG_INFO, "Device Management Server : client %s gone\n", e.path.c_str());
                e = DmClientEntry{};
            }
    }
    if (slot < 0) {
        syslog(LOG_WARNING, "Device Management Server : %u clients registered; \"%s\" refused\n",
               DM_MAX_CLIENTS, temp.c_str());
        return;
    }
    char path[128];
    std::snprintf(path, sizeof path, "%sclient%d_socket", prefix.c_str(), slot + 1);
    // snprintf may cut the text at 127 characters, but this test refuses such a path as well,
    // since it must fit sun_path with its terminator.
    if (std::strlen(path) >= sizeof(sockaddr_un::sun_path)) {
        syslog(LOG_WARNING, "Device Management Server : client path too long; \"%s\" refused\n", temp.c_str());
        return;
    }
    // A repeated registration also starts afresh: new mask, new grace time, and reached false
    // until a message gets through.
    s.clients[slot] = DmClientEntry{true, false, s.clock.nowUs(s.clock.ctx), w[2], prefix, path};
    uint32_t ack[3] = {DM_REGISTER_ACK, 0, static_cast<uint32_t>(slot + 1)};
    // Sent to the temporary path, because the client cannot bind its numbered one before it knows
    // the number.
    sendToLocked(s, temp, ack, sizeof ack);
}

// ---- the dispatcher ---------------------------------------------------------

// Power-chip ioctl of each rail 0x400030 + i; 0 for the backlight.
constexpr int kRailIoctl[] = {26, 25, 30, 27, 28, 23, 0, 24, 29};

// Opens and closes the device for each request. A failure always sends a code; success sends
// okResult if it is non-zero, else a positive driver result if answerPositive is set, else
// nothing.
void fbRun(DmServer& s, unsigned int request, void* arg, uint32_t okResult, bool answerPositive) {
    int fd = s.hw.fbOpen();
    if (fd < 0) {
        syslog(LOG_INFO, "\nDevice Management Server : Can't open %s", kFbNode);
        sendResult(s, DM_FB_NO_DEVICE);
        return;
    }
    int rc = s.hw.fbIoctl(fd, request, arg);
    s.hw.fbClose(fd);
    if (rc < 0) {
        syslog(LOG_INFO, "\nDevice Management Server : Call ioctl() failed");
        sendResult(s, DM_FB_IOCTL_FAILED);
    } else if (okResult) {
        sendResult(s, okResult);
    } else if (answerPositive && rc > 0) {
        sendResult(s, static_cast<uint32_t>(rc));
    }
}

void opRail(DmServer& s, uint32_t id, const uint32_t* a, size_t) {
    // The backlight has no power-chip ioctl, only a 0 in kRailIoctl, so it must branch off before
    // the table is used.
    if (id == DM_POWER_RAIL_BACKLIGHT) {
        uint32_t zero = 0;
        fbRun(s, a[0] ? OMAPFB_BACKLIGHT_ON : OMAPFB_BACKLIGHT_OFF, &zero, id, false);
        return;
    }
    int v = a[0] != 0;
    // The id picks the table entry by its distance from the first rail: two above it is entry 2,
    // ioctl 30. Any non-zero argument was turned into 1 above.
    s.hw.tpsIoctl(kRailIoctl[id - DM_POWER_RAIL_FIRST], &v);
    sendResult(s, id);  // whatever the power chip answered
}

// Only the display driver's private codes go out: a standard framebuffer
// request would write its whole record into a 4-byte word.
bool fbPrivateCode(unsigned int r) {
    return r == OMAPFB_BACKLIGHT_OFF || r == OMAPFB_BACKLIGHT_ON || r == OMAPFB_STANDBY_ENTER ||
           r == OMAPFB_STANDBY_EXIT || (r >= OMAPFB_FREQ_1 && r <= OMAPFB_FREQ_9) ||
           (r >= OMAPFB_GAMMA_1 && r <= OMAPFB_GAMMA_8) || r == OMAPFB_BACKLIGHT_LEVEL ||
           r == OMAPFB_DISPLAY_OFF || r == OMAPFB_DISPLAY_ON;
}

void opFbIoctl(DmServer& s, uint32_t, const uint32_t* a, size_t n) {
    // Only the low 20 bits are kept, so 0x12345678 becomes 0x45678 before it is checked.
    unsigned int request = a[0] & 0xFFFFF;
    bool level = request == OMAPFB_BACKLIGHT_LEVEL;
    // kOps promises just one argument for this command, so the second word, the level, must be
    // checked here before it is read.
    if (!fbPrivateCode(request) || (level && (n < 2 || a[1] > 255))) {
        syslog(LOG_WARNING, "Device Management Server : framebuffer request %#x refused\n", request);
        sendResult(s, DM_FB_IOCTL_FAILED);
        return;
    }
    if (level) {
        // The level request gets a pointer to a single byte, the other private codes one to a
        // 4-byte word.
        uint8_t b = static_cast<uint8_t>(a[1]);
        fbRun(s, request, &b, 0, true);
    } else {
        uint32_t scratch = 0;
        fbRun(s, request, &scratch, 0, true);
    }
}

void opVibrator(DmServer& s, uint32_t, const uint32_t* a, size_t) {
    TpsVibCmd c{a[0], a[1], a[2]};
    s.hw.tpsIoctl(TPS_IOCTL_VIB, &c);
}

void opLed(DmServer& s, uint32_t id, const uint32_t* a, size_t) { s.hw.ledCtrl(id, a[0], a[1], a[2]); }

void opBigSleep(DmServer& s, uint32_t id, const uint32_t*, size_t) {
    int v = id == DM_BIG_SLEEP_START ? 1 : 0;
    int rc = s.hw.tpsIoctl(TPS_IOCTL_BIG_SLEEP, &v);
    // Any failure is reported as -99, which travels as 0xFFFFFF9D, whatever the driver's own code
    // was.
    uint32_t status = rc < 0 ? static_cast<uint32_t>(-99) : 0;
    dmServer_notify(s, id, &status, 1);
}

void opQuery(DmServer& s, uint32_t id, const uint32_t* a, size_t) {
    if (a[0] != DM_BIG_SLEEP_QUERY_ARG)
        return;
    // This value goes out as the state if the driver succeeds without filling in v.
    int v = 99;
    int rc = s.hw.tpsIoctl(TPS_IOCTL_BIG_SLEEP_STATE, &v);
    // A negative driver result takes the place of the state, sent as its unsigned bit pattern.
    uint32_t w[2] = {DM_BIG_SLEEP_QUERY_ARG, static_cast<uint32_t>(rc < 0 ? rc : v)};
    dmServer_notify(s, id, w, 2);
}

void opDisplay(DmServer& s, uint32_t, const uint32_t* a, size_t) {
    uint32_t sub = a[0], value = a[1];
    if (sub == DM_POWER_RAIL_BACKLIGHT || sub == DM_DISPLAY_POWER) {
        bool bl = sub == DM_POWER_RAIL_BACKLIGHT;
        if (value == 1)
            s.hw.fbPrivate(bl ? OMAPFB_BACKLIGHT_ON : OMAPFB_DISPLAY_ON, nullptr);
        else if (value == 0)
            s.hw.fbPrivate(bl ? OMAPFB_BACKLIGHT_OFF : OMAPFB_DISPLAY_OFF, nullptr);
        // Values other than 0 and 1 end here without any action or log entry.
        return;
    }
    // A level above 255 would not fit the byte; it falls through to the warning, as an unknown
    // sub-command does.
    if (sub == DM_DISPLAY_LEVEL && value <= 255) {
        uint8_t b = static_cast<uint8_t>(value);
        s.hw.fbPrivate(OMAPFB_BACKLIGHT_LEVEL, &b);
        return;
    }
    syslog(LOG_WARNING, "Device Management Server : display sub-command %#x %u refused\n", sub, value);
}

void opReread(DmServer& s, uint32_t, const uint32_t*, size_t) { dmWatch_replay(s); }

// The id range includes both ends. args leaves out the first two words of the message, and
// dmServer_handle checks it before run is called, so handlers may read that many words unchecked.
// The first row that holds the id is used.
struct DmOp {
    uint32_t first, last;
    size_t args;  // argument words the command needs
    void (*run)(DmServer& s, uint32_t id, const uint32_t* args, size_t n);
};
const DmOp kOps[] = {
    {DM_REREAD_INPUTS, DM_REREAD_INPUTS, 0, opReread},
    {DM_POWER_RAIL_FIRST, DM_POWER_RAIL_LAST, 1, opRail},
    {DM_VIBRATOR, DM_VIBRATOR, 3, opVibrator},
    {DM_LED_OFF, DM_LED_BLINK, 3, opLed},
    {DM_FB_IOCTL, DM_FB_IOCTL2, 1, opFbIoctl},
    {DM_BIG_SLEEP_START, DM_BIG_SLEEP_CANCEL, 0, opBigSleep},
    {DM_BIG_SLEEP_QUERY, DM_BIG_SLEEP_QUERY, 1, opQuery},
    {DM_DISPLAY, DM_DISPLAY, 2, opDisplay},
};

void* receiver(void* arg) {
    auto& s = *static_cast<DmServer*>(arg);
    for (;;) {
        // The wake-up pipe is written only by dmServer_stop, so its byte is never read: the stop
        // test below ends the thread.
        pollfd p[2] = {{s.fd, POLLIN, 0}, {s.wake[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            syslog(LOG_ERR, "Device Management Server : poll: %m\n");
            return nullptr;
        }
        if (s.stop)
            return nullptr;
        if (!(p[0].revents & POLLIN))
            continue;
        uint8_t buf[DM_MAX_BYTES];
        sockaddr_un from{};
        alignas(cmsghdr) char ctl[CMSG_SPACE(sizeof(ucred))];
        iovec iov{buf, sizeof buf};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        // If the datagram is gone by now, the read fails instead of blocking, and the loop polls
        // again. Bytes beyond DM_MAX_BYTES are cut off.
        ssize_t n = recvmsg(s.fd, &m, MSG_DONTWAIT);
        if (n < 0)
            continue;
        const ucred* cred = nullptr;
        // The kernel attaches the sender's credentials because dmServer_setUp turned on
        // SO_PASSCRED. Without them the uid passed on is -1.
        for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS)
                cred = reinterpret_cast<const ucred*>(CMSG_DATA(c));
        // One byte longer than sun_path, as the kernel may fill that field completely without a
        // terminator. A sender with no bound address leaves the path empty, and registerClient
        // refuses that.
        char path[sizeof from.sun_path + 1] = {};
        if (m.msg_namelen > offsetof(sockaddr_un, sun_path))
            std::memcpy(path, from.sun_path, std::min<size_t>(m.msg_namelen - offsetof(sockaddr_un, sun_path),
                                                             sizeof from.sun_path));
        dmServer_handle(s, buf, static_cast<size_t>(n), path, cred ? cred->uid : static_cast<uid_t>(-1));
    }
}

}  // namespace

DmHw dm_realHw() {
    // The values are matched by position, so their order must follow the fields of DmHw.
    return DmHw{tps_ioctl,     realFbOpen,      realFbIoctl,    realFbClose,
                fb_ioctl,      realGadgetIoctl, realEventOpen,  realEventRead,
                realEventClose, setGPIOStat,    realPost,       SendBatteryChargingUpdateEventToInit,
                IsBatteryChargerConeccted, dm_led_ctrl};
}

DmClock dm_realClock() { return DmClock{&gRealClock, realNow, realSleep, realInterrupt}; }

void dmServer_handle(DmServer& s, const uint8_t* bytes, size_t len, const char* from, uid_t uid) {
    // Tested before the contents are looked at, so other users can neither register nor send
    // commands.
    if (uid != s.allowedUid) {
        syslog(LOG_WARNING, "Device Management Server : datagram from uid %d dropped\n", static_cast<int>(uid));
        return;
    }
    if (len < 8) {
        syslog(LOG_WARNING, "Device Management Server : %zu-byte datagram dropped\n", len);
        return;
    }
    // Zeroed, so words the sender left out read as 0; the copy also avoids reading words from an
    // unaligned byte buffer.
    uint32_t w[DM_MAX_WORDS] = {};
    len = std::min(len, DM_MAX_BYTES);
    std::memcpy(w, bytes, len);
    if (w[0] == DM_REGISTER) {
        registerClient(s, w, len, from);
        return;
    }
    // The first two words are not arguments, and an incomplete last word is ignored: 20 bytes give
    // 3 arguments, 11 bytes give none.
    size_t args = (len - 8) / 4;
    for (const DmOp& op : kOps) {
        if (w[0] < op.first || w[0] > op.last)
            continue;
        if (args < op.args) {
            syslog(LOG_WARNING, "Device Management Server : command %#x: %zu bytes, too short\n", w[0], len);
            return;
        }
        op.run(s, w[0], w + 2, args);
        return;
    }
    syslog(LOG_WARNING, "Device Management Server : unknown command %#x dropped\n", w[0]);
}

// Builds the message as the id, a zero word and the data, and sends it to each client whose mask
// shares a bit with the id's category. It takes clientsLock itself, so callers must not hold it.
void dmServer_notify(DmServer& s, uint32_t id, const uint32_t* words, size_t n) {
    uint32_t msg[DM_MAX_WORDS] = {id, 0};
    // Extra words are cut off so that the copy stays within msg, whose first two words are taken.
    n = std::min(n, DM_MAX_WORDS - 2);
    std::memcpy(msg + 2, words, 4 * n);
    uint32_t category = dmCategory(id);
    std::lock_guard<std::mutex> l(s.clientsLock);
    if (s.fd < 0)
        return;
    for (DmClientEntry& e : s.clients) {
        if (!e.used || !(e.mask & category))
            continue;
        if (sendToLocked(s, e.path, msg, 4 * (n + 2))) {
            e.reached = true;
        } else if (goneLocked(s, e)) {
            syslog(LOG_INFO, "Device Management Server : client %s gone\n", e.path.c_str());
            e = DmClientEntry{};
        }
    }
}

int dmServer_clientCount(DmServer& s) {
    std::lock_guard<std::mutex> l(s.clientsLock);
    int n = 0;
    for (const DmClientEntry& e : s.clients)
        n += e.used;
    return n;
}

int dmServer_setUp(DmServer& s) {
    unlink(s.path.c_str());
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        syslog(LOG_INFO, "ipc_init socket() Failed\n");
        return -1;
    }
    socklen_t alen;
    sockaddr_un a = unixAddr(s.path, &alen);
    int one = 1;
    // The path is limited to its owner, and credentials are switched on, before the receiver
    // thread reads its first datagram.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), alen) != 0 || chmod(s.path.c_str(), 0600) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof one) != 0) {
        syslog(LOG_INFO, "ipc_init bind() Failed\n");
        close(fd);
        return -1;
    }
    if (pipe2(s.wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        perror("ipc thread create Failed!");
        close(fd);
        return -1;
    }
    {
        std::lock_guard<std::mutex> l(s.clientsLock);
        // Set under the lock, because dmServer_notify reads it there and takes a negative value as
        // no server.
        s.fd = fd;
    }
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&s.receiver, nullptr, receiver, &s);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        errno = rc;
        perror("ipc thread create Failed!");
        // receiverStarted is still false, so this only closes the descriptors and removes the
        // socket file, without a join.
        dmServer_stop(s);
        return -1;
    }
    s.receiverStarted = true;
    return 0;
}

void dmServer_stop(DmServer& s) {
    s.stop = true;
    if (s.receiverStarted) {
        char one = 1;
        ssize_t w = write(s.wake[1], &one, 1);
        (void)w;
        // Joined before the descriptors are closed, since the receiver polls them, and before
        // clientsLock is taken, since a command in progress may need that lock to finish.
        pthread_join(s.receiver, nullptr);
        s.receiverStarted = false;
    }
    std::lock_guard<std::mutex> l(s.clientsLock);
    if (s.fd >= 0) {
        close(s.fd);
        unlink(s.path.c_str());
        s.fd = -1;
    }
    for (int& fd : s.wake) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

namespace {

void* serverThread(void*) {
    // Static, because the receiver thread and later notifications keep using it, and it would be
    // too large a risk to tie it to this thread's stack.
    static DmServer server;  // lives as long as relayd
    syslog(LOG_INFO, ">> dm_server  <<\n");
    if (dmServer_setUp(server) != 0) {
        syslog(LOG_INFO, "\nDevice Management Server : ipc_init fail");
        sleep(2);
        return nullptr;
    }
    dm_setInServer(1);
    // A failed watcher ends the whole relayd process, not just this thread; a result of 0 ends
    // only the thread.
    if (dmWatch_run(server) != 0)
        std::exit(1);
    syslog(LOG_INFO, "Device Management Server : input watcher ended\n");
    return nullptr;
}

}  // namespace

// Success means only that the thread was created. Set-up runs later on that thread, so its
// failures show up in the log and not in this result.
int dm_startServerThread() {
    pthread_t t;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int rc = pthread_create(&t, nullptr, serverThread, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0)
        return -1;
    // Nobody joins this thread, so detaching lets the system free its resources when it ends.
    pthread_detach(t);
    return 0;
}
