// The device-management client calls: registration with relayd's server,
// display, big-sleep and LED commands.
#include "mosk_dm.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "mosk_power.h"

namespace {

constexpr int kAnswerMs = 2000;
// Nonzero in the process that is the server; dm_led_ctrl then drives the LED itself instead of
// sending a message.
std::atomic<int> gInServer{0};

// Returns the address length up to and including the path's null byte, not the size of the whole
// struct.
socklen_t fill(sockaddr_un& a, const char* path) {
    a = sockaddr_un{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(a.sun_path) + 1);
}

// The tag becomes part of a folder name, so only 1 to 16 letters, digits, '-' and '_' pass; a '/'
// or '.' could lead elsewhere.
bool tagOk(const char* tag) {
    size_t n = tag ? std::strlen(tag) : 0;
    if (n == 0 || n > 16)
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = tag[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    }
    return true;
}

// A folder of root's only, not a link someone put in the way.
int ownFolder(const char* path) {
    if (mkdir(path, 0700) != 0 && errno != EEXIST)
        return -errno;
    struct stat st;
    // lstat does not follow a link, so a link fails the S_ISDIR test even when it points to a
    // folder.
    if (lstat(path, &st) != 0)
        return -errno;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return -EPERM;
    if ((st.st_mode & 0777) != 0700 && chmod(path, 0700) != 0)
        return -errno;
    return 0;
}

int bindAt(const char* path) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    // bind fails if the name exists, and a socket file outlives the process that made it.
    unlink(path);
    sockaddr_un a;
    socklen_t len = fill(a, path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    return fd;
}

// A message has at least two words, hence the minimum of 8 bytes.
int sendFrom(int fd, const void* words, size_t bytes) {
    if (bytes < 8 || bytes > DM_MAX_BYTES)
        return -EINVAL;
    sockaddr_un a;
    socklen_t len = fill(a, DM_SERVER_PATH);
    if (sendto(fd, words, bytes, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len) < 0)
        return -errno;
    return 0;
}

}  // namespace

extern "C" {

// Registers in two steps, because the final socket name contains the number the server hands out:
// a temporary socket sends the request and receives the acknowledgement, then the lasting one is
// bound. Returns 0 or a negative errno.
int dmClient_register(DmClient* c, uint32_t mask, const char* tag, int timeoutMs) {
    *c = DmClient{-1, 0, {}, {}};
    if (!tagOk(tag))
        return -EINVAL;
    int rc = ownFolder(DM_CLIENT_ROOT);
    if (rc < 0)
        return rc;
    std::snprintf(c->folder, sizeof c->folder, "%s/%d-%s", DM_CLIENT_ROOT, static_cast<int>(getpid()), tag);
    if ((rc = ownFolder(c->folder)) < 0)
        return rc;
    char temp[sizeof c->path];
    std::snprintf(temp, sizeof temp, "%s/temp_socket", c->folder);
    int fd = bindAt(temp);
    if (fd < 0) {
        rmdir(c->folder);
        return fd;
    }
    uint32_t reg[DM_MAX_WORDS] = {DM_REGISTER, 0, mask};
    rc = sendFrom(fd, reg, sizeof reg);
    int number = 0;
    // Other datagrams and numbers outside 1 to DM_MAX_CLIENTS are ignored. The timeout starts
    // again after each of them, so it limits the silence, not the whole wait.
    while (rc == 0 && number == 0) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r == 0) {
            rc = -ETIMEDOUT;
        } else if (r < 0) {
            if (errno != EINTR)
                rc = -errno;
        } else {
            uint32_t ack[DM_MAX_WORDS] = {};
            ssize_t n = recv(fd, ack, sizeof ack, 0);
            if (n >= 12 && ack[0] == DM_REGISTER_ACK && ack[2] >= 1 && ack[2] <= DM_MAX_CLIENTS)
                number = static_cast<int>(ack[2]);
        }
    }
    close(fd);
    unlink(temp);
    if (rc == 0) {
        std::snprintf(c->path, sizeof c->path, "%s/client%d_socket", c->folder, number);
        fd = bindAt(c->path);
        rc = fd < 0 ? fd : 0;
    }
    if (rc < 0) {
        // rmdir removes only an empty folder, so sockets of another registration under the same
        // name keep it in place.
        rmdir(c->folder);
        *c = DmClient{-1, 0, {}, {}};
        return rc;
    }
    c->fd = fd;
    c->number = number;
    return 0;
}

// Returns the number of bytes received, 0 on timeout or a negative errno. *out is cleared first,
// so the words a short message does not carry read as 0.
int dmClient_recv(DmClient* c, DmCommand* out, int timeoutMs) {
    for (;;) {
        pollfd p{c->fd, POLLIN, 0};
        int r = poll(&p, 1, timeoutMs);
        if (r == 0)
            return 0;
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        *out = DmCommand{};
        ssize_t n = recv(c->fd, out, sizeof *out, 0);
        return n < 0 ? -errno : static_cast<int>(n);
    }
}

int dmClient_send(DmClient* c, const void* words, size_t bytes) { return sendFrom(c->fd, words, bytes); }

// The socket file has to go before the folder, since rmdir needs it empty. Resetting *c makes a
// second call do nothing.
void dmClient_close(DmClient* c) {
    if (c->fd >= 0)
        close(c->fd);
    if (c->path[0])
        unlink(c->path);
    if (c->folder[0])
        rmdir(c->folder);
    *c = DmClient{-1, 0, {}, {}};
}

// The socket has no name of its own, so the server cannot answer; for commands without a reply.
int dmSend(const void* words, size_t bytes) {
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -errno;
    int rc = sendFrom(fd, words, bytes);
    close(fd);
    return rc;
}

// 0 means the command was sent, not that the display has changed.
int lcmPowerCtrl(uint32_t id, uint32_t on) {
    uint32_t w[4] = {DM_DISPLAY, 0, id, on};
    int rc = dmSend(w, sizeof w);
    if (rc < 0)
        syslog(LOG_WARNING, "lcmPowerCtrl %#x %u: %s", id, on, std::strerror(-rc));
    return rc < 0 ? -1 : 0;
}

int putEnvVariable(uint32_t id) {
    if (id != DM_BIG_SLEEP_START && id != DM_BIG_SLEEP_CANCEL)
        return -1;
    // One registration per process, kept: a client registering again from
    // its folder keeps its entry in the server.
    static std::mutex lock;
    static DmClient client{-1, 0, {}, {}};
    // Held through the wait for the answer, so threads take turns and cannot pick up each other's
    // replies.
    std::lock_guard<std::mutex> l(lock);
    if (client.fd < 0 && dmClient_register(&client, dmCategory(DM_BIG_SLEEP_START), "bigsleep", kAnswerMs) < 0)
        return -1;
    uint32_t w[2] = {id, 0};
    if (dmClient_send(&client, w, sizeof w) < 0) {
        // Drops the registration so that the next call makes a new one, for instance after the
        // server restarted.
        dmClient_close(&client);
        return -1;
    }
    for (;;) {
        DmCommand a;
        int n = dmClient_recv(&client, &a, kAnswerMs);
        if (n <= 0) {
            syslog(LOG_WARNING, "putEnvVariable %#x: no answer", id);
            return -1;
        }
        // Other commands arriving on this socket are skipped; the first argument of the answer is
        // the result.
        if (n >= 12 && a.id == id)
            return static_cast<int32_t>(a.arg[0]);
    }
}

int dm_led_ctrl(uint32_t id, uint32_t led, uint32_t onMs, uint32_t offMs) {
    if (id != DM_LED_OFF && id != DM_LED_BLINK)
        return -1;
    if (gInServer.load()) {
        // On time in 10 ms units, period in 100 ms units, 7 bits each.
        uint32_t on = onMs / 10, period = (onMs + offMs) / 100;
        // 250 ms on and 750 ms off give an on time of 25 and a period of 10. Values above 127 are
        // capped, which is reached at 1270 ms on or a period of 12700 ms.
        TpsLedCmd c{led, id == DM_LED_BLINK ? 3u : 0u, on > 127 ? 127 : on, period > 127 ? 127 : period};
        if (id == DM_LED_OFF)
            c.onTime = c.period = static_cast<uint32_t>(-1);
        return tps_ioctl(TPS_IOCTL_LED, &c);
    }
    uint32_t w[5] = {id, 0, led, onMs, offMs};
    return dmSend(w, sizeof w) < 0 ? -1 : 0;
}

void dm_setInServer(int on) { gInServer.store(on); }

}  // extern "C"
