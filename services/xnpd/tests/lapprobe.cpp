// lapprobe: link-access sockets through devio from the command line, for
// tests. The commands run in order on one socket; each prints one line with
// its result (0 or -errno), received frames with the sender's address and,
// when they are XNP frames, their fields.
//
//   lapprobe COMMAND... where COMMAND is one of
//     socket dgram|raw|N PROTO      (PROTO as the host passes it, e.g. 0x1D00)
//     bind INDEX [LEN] | bindif NAME
//     name | peer | inq | outq | timestamp | close
//     snap HEX10 [PROTO] | sap HEX2 [PROTO]
//     join|leave INDEX mc|promisc|allmulti [MAC]
//     send INDEX|- [MAC] HEX        (- : no address, the bound interface)
//     recv COUNT TIMEOUT_MS [BUFSIZE [peek|trunc]...]
//     hold MS
//     dropraw                       (gives up CAP_NET_RAW before the first device call)
#include <arpa/inet.h>
#include <linux/capability.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "devio.h"
#include "lapsock.h"
#include "xnp_frame.h"

namespace {

// The one socket that the commands share; -1 before "socket" and again after "close".
int g_fd = -1;

// Turns a call's failure into -errno. It has to run directly after the call, because another
// library call, even a printf, may change errno.
int result(int rc) { return rc < 0 ? -errno : rc; }

// Colons and dashes are dropped first, so "01:00-0c" and "01000c" both give three bytes. An odd
// number of digits or a pair that isn't hex gives false, and out may then hold the bytes read so
// far. An empty string succeeds with no bytes.
bool hex(const char* s, std::vector<uint8_t>& out) {
    out.clear();
    std::string t;
    for (const char* p = s; *p; ++p)
        if (*p != ':' && *p != '-')
            t += *p;
    if (t.size() % 2)
        return false;
    for (size_t i = 0; i < t.size(); i += 2) {
        char* end = nullptr;
        std::string byte = t.substr(i, 2);
        // end stops at the first character that isn't a hex digit, so "1g" leaves the 'g' and is
        // refused.
        unsigned long v = std::strtoul(byte.c_str(), &end, 16);
        if (*end)
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

std::string mac(const uint8_t* a, size_t n) {
    std::string s;
    // Room for a colon, two digits and the NUL.
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, i ? ":%02x" : "%02x", a[i]);
        s += b;
    }
    return s;
}

// Asks the kernel through a short-lived socket, since the ioctl needs some descriptor. An unknown
// name gives -1.
int ifIndex(const char* name) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r{};
    // r starts zeroed and the last byte isn't copied to, so a name that is too long is cut but
    // still ends in a NUL.
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    int rc = ioctl(s, SIOCGIFINDEX, &r);
    close(s);
    return rc == 0 ? r.ifr_ifindex : -1;
}

// Base 0 takes 0x1D00 as hex and a leading 0 as octal; text without a number gives 0.
long num(const char* s) { return std::strtol(s, nullptr, 0); }

void printXnp(const uint8_t* p, size_t n) {
    XnpParsed x;
    XnpError e = xnp_parseFrame(p, n, &x);
    if (e != XNP_OK) {
        std::printf("xnp error: %s\n", xnp_errorText(e));
        return;
    }
    // The dash stays in the output when the frame carries no address.
    char addr[INET_ADDRSTRLEN] = "-";
    if (x.info.hasAddress)
        inet_ntop(AF_INET, &x.info.address, addr, sizeof addr);
    std::printf("xnp version=%u ttl=%u deviceid=%s port=\"%s\" capabilities=0x%x software=\"%s\" platform=\"%s\" address=%s\n",
                x.version, x.ttl, x.info.deviceId, x.info.portId, x.info.capabilities, x.info.version,
                x.info.platform, addr);
}

// Waits for the descriptor to be readable and reads; a readiness that was
// already stale (another read took the datagram) waits again.
int recvOne(size_t cap, int flags, int timeoutMs) {
    // One deadline covers all the rounds below, so a run of stale wakeups can't stretch the wait
    // beyond timeoutMs.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{g_fd, POLLIN, 0};
        // The rest is in whole milliseconds, so less than one left already counts as over. A poll
        // error takes the same way out as a timeout.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            std::printf("recv timeout\n");
            return -ETIMEDOUT;
        }
        int n = -1;
        // Readable alone isn't enough: the device must also report a positive count. Otherwise the
        // loop pauses 5 ms, so that a readiness that stays set doesn't make it spin.
        if (devio_ioctl(g_fd, LAP_IOC_INQ, &n) == 0 && n > 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<uint8_t> buf(cap);
    LapAddress from{};
    alignas(cmsghdr) char control[64];
    iovec v{buf.data(), cap};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    // MSG_DONTWAIT matters if another reader takes the frame after the check above: the call then
    // returns an error instead of blocking past the deadline.
    int rc = result(static_cast<int>(devio_recvmsg(g_fd, &m, flags | MSG_DONTWAIT)));
    if (rc < 0) {
        std::printf("recv %d\n", rc);
        return rc;
    }
    std::string stamp = "-";
    // The length check comes before the copy, so a control message too short for a timeval is
    // passed over and stamp stays "-".
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMP && c->cmsg_len >= CMSG_LEN(sizeof(timeval))) {
            timeval tv;
            // Copied rather than read through a cast pointer, because CMSG_DATA isn't guaranteed
            // to be aligned for a timeval.
            std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
            stamp = std::to_string(static_cast<long long>(tv.tv_sec)) + "." + std::to_string(static_cast<long>(tv.tv_usec));
        }
    // halen is printed as it came, but at most 8 address bytes are shown, so a larger value can't
    // lead mac further.
    std::printf("recv len=%d trunc=%d namelen=%u family=%u protocol=0x%04x ifindex=%d pkttype=%u hatype=%u halen=%u addr=%s stamp=%s\n",
                rc, (m.msg_flags & MSG_TRUNC) ? 1 : 0, static_cast<unsigned>(m.msg_namelen), from.family, from.protocol,
                from.ifindex, from.pkttype, from.hatype, from.halen, mac(from.addr, from.halen > 8 ? 8 : from.halen).c_str(),
                stamp.c_str());
    // With MSG_TRUNC the result can be the frame's full length rather than the bytes stored. For a
    // 100-byte frame and a cap of 20 the parser must get 20, or it would read past buf.
    printXnp(buf.data(), std::min(static_cast<size_t>(rc), cap));
    return rc;
}

int usage() {
    std::fprintf(stderr, "usage: lapprobe COMMAND... (see the source's head)\n");
    return 2;
}

}  // namespace

// Each command is parsed and run before the next is looked at. A mistake late in the line
// therefore returns 2 only after the earlier commands have taken effect and printed.
int main(int argc, char** argv) {
    // Line buffering lets a test that reads through a pipe see each result while later commands
    // still run; a pipe would otherwise be fully buffered.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    int i = 1;
    // True if n words are left from i on, which already stands behind the command's name. With
    // argc 4 and i 2, more(2) holds and more(3) doesn't. A command that is short of words fails
    // its condition and falls through to usage.
    auto more = [&](int n) { return i + n <= argc; };
    while (i < argc) {
        std::string c = argv[i++];
        if (c == "socket" && more(2)) {
            std::string t = argv[i++];
            // Other words go through num, so a test can also ask for a type that has no name here.
            int type = t == "dgram" ? SOCK_DGRAM : t == "raw" ? SOCK_RAW : static_cast<int>(num(t.c_str()));
            g_fd = devio_socket(LAP_FAMILY, type, static_cast<int>(num(argv[i++])));
            std::printf("socket %d\n", g_fd < 0 ? -errno : 0);
        } else if ((c == "bind" || c == "bindif") && more(1)) {
            LapAddress a{};
            a.family = LAP_FAMILY;
            a.ifindex = c == "bind" ? static_cast<int32_t>(num(argv[i++])) : ifIndex(argv[i++]);
            socklen_t len = sizeof a;
            // The optional length is taken only if the next word starts with a digit. Command
            // names start with letters, so in "bind 3 recv 1 100" the word recv stays a command.
            if (c == "bind" && i < argc && std::isdigit(static_cast<unsigned char>(argv[i][0])))
                len = static_cast<socklen_t>(num(argv[i++]));
            std::printf("bind %d\n", result(devio_bind(g_fd, reinterpret_cast<sockaddr*>(&a), len)));
        } else if (c == "name" || c == "peer") {
            LapAddress a{};
            socklen_t len = sizeof a;
            int rc = result(c == "name" ? devio_getsockname(g_fd, reinterpret_cast<sockaddr*>(&a), &len)
                                        : devio_getpeername(g_fd, reinterpret_cast<sockaddr*>(&a), &len));
            if (rc < 0 || c == "peer")
                std::printf("%s %d\n", c.c_str(), rc);
            else
                std::printf("name 0 len=%u family=%u protocol=0x%04x ifindex=%d hatype=%u halen=%u addr=%s\n",
                            static_cast<unsigned>(len), a.family, a.protocol, a.ifindex, a.hatype, a.halen,
                            mac(a.addr, a.halen > 8 ? 8 : a.halen).c_str());
        } else if (c == "inq" || c == "outq") {
            int v = -1;
            int rc = result(devio_ioctl(g_fd, c == "inq" ? LAP_IOC_INQ : LAP_IOC_OUTQ, &v));
            std::printf("%s %d %d\n", c.c_str(), rc, v);
        } else if (c == "timestamp") {
            int on = 1;
            std::printf("timestamp %d\n", result(devio_setsockopt(g_fd, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on)));
        } else if (c == "close") {
            std::printf("close %d\n", result(devio_close(g_fd)));
            // Reset even when the close failed, so later commands don't use the old number.
            g_fd = -1;
        } else if ((c == "snap" || c == "sap") && more(1)) {
            LapClientOption o{};
            std::vector<uint8_t> id;
            // The size check protects the memcpy into the fixed o.id below.
            if (!hex(argv[i++], id) || id.size() > sizeof o.id)
                return usage();
            o.idLen = static_cast<uint32_t>(id.size());
            std::memcpy(o.id, id.data(), id.size());
            // Used unless a word starting with a digit follows.
            o.protocol = 0x1D00;
            if (i < argc && std::isdigit(static_cast<unsigned char>(argv[i][0])))
                o.protocol = static_cast<uint16_t>(num(argv[i++]));
            int opt = c == "snap" ? LAP_OPT_SNAP_CLIENT : LAP_OPT_8022_CLIENT;
            std::printf("%s %d\n", c.c_str(), result(devio_setsockopt(g_fd, SOL_LAP, opt, &o, sizeof o)));
        } else if ((c == "join" || c == "leave") && more(2)) {
            LapMreq r{};
            r.ifindex = static_cast<int32_t>(num(argv[i++]));
            std::string t = argv[i++];
            // Words other than mc and promisc select allmulti. Only mc reads a MAC, so a MAC after
            // the other two would be taken as the next command.
            r.type = t == "mc" ? LAP_MR_MULTICAST : t == "promisc" ? LAP_MR_PROMISC : LAP_MR_ALLMULTI;
            if (r.type == LAP_MR_MULTICAST) {
                std::vector<uint8_t> a;
                if (!more(1) || !hex(argv[i++], a) || a.size() > sizeof r.address)
                    return usage();
                r.alen = static_cast<uint16_t>(a.size());
                std::memcpy(r.address, a.data(), a.size());
            }
            int opt = c == "join" ? LAP_OPT_ADD_MEMBERSHIP : LAP_OPT_DROP_MEMBERSHIP;
            std::printf("%s %d\n", c.c_str(), result(devio_setsockopt(g_fd, SOL_LAP, opt, &r, sizeof r)));
        } else if (c == "send" && more(2)) {
            // more(2) covers the shortest form, "-" and the payload. With an index there must
            // still be two words after it, the MAC and the payload, so the count is checked again
            // below.
            std::string where = argv[i++];
            LapAddress to{};
            to.family = LAP_FAMILY;
            std::vector<uint8_t> a, payload;
            if (where != "-") {
                to.ifindex = static_cast<int32_t>(num(where.c_str()));
                if (!more(2) || !hex(argv[i++], a) || a.size() > sizeof to.addr)
                    return usage();
                std::memcpy(to.addr, a.data(), a.size());
                to.halen = static_cast<uint8_t>(a.size());
            }
            // An empty string is valid hex, so a payload of no bytes can be sent.
            if (!hex(argv[i++], payload))
                return usage();
            ssize_t n = devio_sendto(g_fd, payload.data(), payload.size(), 0,
                                     where == "-" ? nullptr : reinterpret_cast<sockaddr*>(&to), sizeof to);
            std::printf("send %d\n", result(static_cast<int>(n)));
        } else if (c == "recv" && more(2)) {
            long count = num(argv[i++]);
            int timeoutMs = static_cast<int>(num(argv[i++]));
            size_t cap = 2048;
            int flags = 0;
            if (i < argc && std::isdigit(static_cast<unsigned char>(argv[i][0])))
                cap = static_cast<size_t>(num(argv[i++]));
            // Both flags may follow in either order, and the first other word is left as the next
            // command.
            while (i < argc && (std::strcmp(argv[i], "peek") == 0 || std::strcmp(argv[i], "trunc") == 0))
                flags |= std::strcmp(argv[i++], "peek") == 0 ? MSG_PEEK : MSG_TRUNC;
            // Only a timeout ends the series; another error is printed and uses up one round. With
            // peek the frame stays queued, so the next round can show it again.
            for (long k = 0; k < count; ++k)
                if (recvOne(cap, flags, timeoutMs) == -ETIMEDOUT)
                    break;
        } else if (c == "dropraw") {
            // Version 3 spreads the capability bits over two 32-bit words, so the kernel fills two
            // structs; CAP_NET_RAW is bit 13 and lies in d[0]. The pid 0 means the calling thread.
            __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct d[2] = {};
            int rc = static_cast<int>(syscall(SYS_capget, &h, d));
            // The sets are read first so that the other capabilities stay as they were. Clearing
            // the permitted bit too keeps the thread from raising the effective one again.
            d[0].effective &= ~(1u << CAP_NET_RAW);
            d[0].permitted &= ~(1u << CAP_NET_RAW);
            d[0].inheritable &= ~(1u << CAP_NET_RAW);
            if (rc == 0)
                rc = static_cast<int>(syscall(SYS_capset, &h, d));
            std::printf("dropraw %d\n", result(rc));
        } else if (c == "hold" && more(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(num(argv[i++])));
            std::printf("hold 0\n");
        } else {
            return usage();
        }
    }
    return 0;
}
