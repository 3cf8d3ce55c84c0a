// FIPS mode and the network utilities.
#include "mosk_misc.h"

#include "cfg_record.h"
#include "devio.h"
#include "mosk_cfg.h"
#include "mosk_fifo.h"
#include "mosk_pathslot.h"
#include "mosk_status.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
constinit MoskPathSlot gLoadHistory{MOSK_LOAD_HISTORY_PATH};
constinit MoskPathSlot gProductFile{MOSK_PRODUCT_SETTINGS_PATH};
}  // namespace

// Settings that can't be read and any stored value other than 1 both count as FIPS mode off.
int getFipsMode(void) {
    SecuritySettings s{};
    if (getSecuritySettings(&s) == 0) return 0;
    return s.fipsMode == 1 ? 1 : 0;
}

// The kind goes out twice: as 0x8015 in the message's kind word, with the own-post bit, and as
// plain 21 in data word 0. Any non-zero result is sent as 1.
int PostTspecResponse(int result, uint32_t station) {
    // Call control's own posts carry bit 15 in the kind word and the station in data word 1.
    constexpr uint32_t kKind = 21, kOwnPost = 0x8000u, kWords = 21;
    uint32_t data[kWords] = {};
    data[0] = kKind;
    data[1] = station;
    data[2] = result ? 1u : 0u;
    return fifoNameSend(MOSK_CALLCTL_QUEUE, kKind | kOwnPost, kWords, data, 0) == 0 ? 0 : -1;
}

// Returns the whole TOS byte of the next waiting datagram, not shifted down to the six DSCP bits:
// a packet marked 46 gives 184. The result is -1 when nothing is waiting or no TOS came with it.
int getDSCPValue(int socket) {
    const int on = 1;
    if (setsockopt(socket, IPPROTO_IP, IP_RECVTOS, &on, sizeof on) != 0)
        return -1;
    char byte;
    iovec iov{&byte, 1};
    // The kernel writes cmsghdr structures into this buffer, so it needs their alignment, which a
    // plain char array does not promise.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // MSG_PEEK leaves the datagram for its real reader, so the one-byte buffer costs no data, and
    // MSG_DONTWAIT keeps an idle socket from blocking the caller.
    if (recvmsg(socket, &m, MSG_PEEK | MSG_DONTWAIT) < 0)
        return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1))
            return *reinterpret_cast<unsigned char*>(CMSG_DATA(c));
    return -1;
}

int checkNetworkStatus(void) {
    StatusInfo st{};
    NetworkSettings net{};
    // The two getters report success in opposite ways: non-zero here, zero for the network
    // settings.
    const bool haveStatus = getStatusInfo(&st) != 0;
    const bool haveNet = getNetworkSettings(&net) == 0;
    const bool wlanUp = haveStatus && st.wlanState != -1;
    const bool haveAddress = haveNet && net.my_ip_addr != 0;
    char text[INET_ADDRSTRLEN] = "none";
    if (haveAddress) inet_ntop(AF_INET, &net.my_ip_addr, text, sizeof text);
    syslog(LOG_INFO, "network check: wlan %s, address %s\n", wlanUp ? "up" : "down", text);
    return wlanUp && haveAddress ? 1 : 0;
}

int sendResetNetwork(void) {
    static std::atomic<unsigned> calls{0};
    const unsigned n = ++calls;
    // Logged the first time and then at every power of two, as a caller may ask each cycle.
    if ((n & (n - 1)) == 0)
        syslog(LOG_WARNING, "network reset requested (%u): no network manager on this board\n", n);
    return -1;
}

int WatchdogStop(void) {
    const int fd = devio_open(MOSK_WATCHDOG_DEVICE, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_WARNING, "WatchdogStop: no watchdog device %s (%s)\n", MOSK_WATCHDOG_DEVICE,
               strerror(errno));
        return -1;
    }
    // "V" is the Linux watchdog's magic close character. It must be written before the close, or
    // the driver may take the close for a crash and keep the timer running.
    const ssize_t n = devio_write(fd, "V", 1);
    // errno is saved here because closing the device may change it before the message is built.
    const int err = errno;
    devio_close(fd);
    if (n != 1) {
        syslog(LOG_WARNING, "WatchdogStop: %s not stopped (%s)\n", MOSK_WATCHDOG_DEVICE, strerror(err));
        return -1;
    }
    return 0;
}

int lib_setLoadHistoryFile(const char* path) { return moskPath_set(gLoadHistory, path); }

// Returns 0 with the load's name, or -1 with "unknown" in the buffer. A name too long for the
// buffer is cut and still returns 0.
int getCurrentLoadInfo(char* buffer, int size, int) {
    if (!buffer || size <= 0) return -1;
    char path[PATH_MAX];
    moskPath_get(gLoadHistory, path);
    // The head line is "[NAME]"; a load name is at most 128 characters.
    char head[160] = {};
    ssize_t n = -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        n = read(fd, head, sizeof head - 1);
        close(fd);
    }
    const char* name = "unknown";
    size_t len = strlen(name);
    int rc = -1;
    if (n > 0) {
        head[n] = '\0';
        // Stopping at the first "]" or line end keeps a bracket on a later line from closing the
        // name. For "[LOAD7]" the bracket is at 6 and the name starts at 1, giving length 5; "[]"
        // is refused as empty.
        const char* close = strpbrk(head, "]\n");
        if (head[0] == '[' && close && *close == ']' && close > head + 1) {
            name = head + 1;
            len = static_cast<size_t>(close - name);
            rc = 0;
        }
    }
    if (len > static_cast<size_t>(size) - 1) len = static_cast<size_t>(size) - 1;
    memcpy(buffer, name, len);
    buffer[len] = '\0';
    return rc;
}

int lib_setProductFile(const char* path) { return moskPath_set(gProductFile, path); }

// Looks for a line "name=value" with no blanks around the "=". The first line with the name
// decides; a value that doesn't fit with its terminator gives -1 and leaves out untouched.
int lib_getProductSetting(const char* name, char* out, int size) {
    if (!name || !*name || !out || size <= 0)
        return -1;
    char path[PATH_MAX];
    moskPath_get(gProductFile, path);
    FILE* f = std::fopen(path, "re");
    if (!f)
        return -1;
    size_t nameLen = std::strlen(name);
    char line[512];
    int rc = -1;
    while (std::fgets(line, sizeof line, f)) {
        size_t n = std::strcspn(line, "\r\n");
        // The line is complete if a line end was found in the buffer, or if the file ended without
        // one.
        bool whole = line[n] != '\0' || std::feof(f);
        line[n] = '\0';
        if (!whole) {
            // A line longer than any setting: skip the rest of it.
            int c;
            while ((c = std::fgetc(f)) != EOF && c != '\n') {
            }
            continue;
        }
        // The "=" test keeps a name from matching a longer one that starts with it. line[nameLen]
        // is within the line, as the comparison just matched that many characters.
        if (std::strncmp(line, name, nameLen) != 0 || line[nameLen] != '=')
            continue;
        const char* value = line + nameLen + 1;
        size_t len = std::strlen(value);
        if (len < static_cast<size_t>(size)) {
            std::memcpy(out, value, len + 1);
            rc = 0;
        }
        break;
    }
    std::fclose(f);
    return rc;
}

int getProductID(char* text, int size) { return lib_getProductSetting("product.id", text, size); }

int getBootLoaderInfo(char* buffer, int size) {
    if (!buffer || size <= 0)
        return -1;
    char value[256];
    // An empty value is treated like a missing one: the caller gets "Unknown" and -1.
    if (lib_getProductSetting("product.bootLoader", value, sizeof value) != 0 || !value[0]) {
        snprintf(buffer, static_cast<size_t>(size), "%s", "Unknown");
        return -1;
    }
    snprintf(buffer, static_cast<size_t>(size), "%s", value);
    return 0;
}

// Resident memory in kB from /proc. The result is 0 for a pid that is not positive, a process that
// is gone, or a status without a VmRSS line, as kernel threads have.
int getMemUsageByPid(int pid) {
    if (pid <= 0)
        return 0;
    char path[40];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = fopen(path, "r");
    if (!f)
        return 0;
    char line[256];
    int kb = 0;
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmRSS: %d kB", &kb) == 1)
            break;
    fclose(f);
    return kb;
}
