// ARP probe of an address on one interface, through a packet socket.
#include "mosk_dupaddr.h"

#include <arpa/inet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

// Mirrors an ARP body for IPv4 over Ethernet byte for byte: 2+2+1+1+2+6+4+6+4 = 28. Multi-byte
// fields hold network order, so each read or write goes through ntohs or htons.
struct ArpPacket {
    uint16_t htype, ptype;
    uint8_t hlen, plen;
    uint16_t op;
    uint8_t sha[6];
    uint8_t spa[4];
    uint8_t tha[6];
    uint8_t tpa[4];
} __attribute__((packed));
static_assert(sizeof(ArpPacket) == 28);

int64_t nowMs() {
    // A monotonic clock, so setting the wall clock during a probe neither stretches nor cuts the
    // wait.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Another station claims the address: it answers for it, or probes or
// announces it with a hardware address other than ours.
bool claims(const ArpPacket& p, size_t length, const uint8_t* target, const uint8_t* ourMac) {
    // The length test comes first: fields a short packet did not fill would otherwise be compared
    // as zeros.
    if (length < sizeof p || ntohs(p.htype) != ARPHRD_ETHER || ntohs(p.ptype) != ETH_P_IP ||
        p.hlen != 6 || p.plen != 4)
        return false;
    // Our own hardware address is ruled out before the sender address is compared, so our own ARP
    // traffic does not count as a conflict.
    if (std::memcmp(p.sha, ourMac, 6) == 0)
        return false;
    if (std::memcmp(p.spa, target, 4) == 0)
        return true;
    // An all-zero sender address in a request marks a probe: that station is testing the same
    // target and has not taken it yet, so only tpa names the address.
    static const uint8_t zero[4] = {};
    return ntohs(p.op) == ARPOP_REQUEST && std::memcmp(p.spa, zero, 4) == 0 &&
           std::memcmp(p.tpa, target, 4) == 0;
}

}  // namespace

// Returns 1 when another station claims the address, 0 when none did within MOSK_DUPADDR_WAIT_MS,
// and -1 when the probe could not be made. The caller is blocked for up to that wait.
int isThisAddressDuplicate(const char* interfaceName, const char* address) {
    in_addr target{};
    if (!interfaceName || !address || inet_pton(AF_INET, address, &target) != 1) {
        syslog(LOG_ERR, "isThisAddressDuplicate: not an address: %s", address ? address : "");
        return -1;
    }
    const unsigned index = if_nametoindex(interfaceName);
    if (index == 0) {
        syslog(LOG_ERR, "isThisAddressDuplicate: no interface %s", interfaceName);
        return -1;
    }
    // With SOCK_DGRAM the kernel adds and strips the Ethernet header, so ArpPacket is the whole
    // payload in both directions.
    const int fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (fd < 0) {
        syslog(LOG_ERR, "isThisAddressDuplicate: packet socket: %m");
        return -1;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, interfaceName, sizeof ifr.ifr_name - 1);
    sockaddr_ll ll{};
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(ETH_P_ARP);
    ll.sll_ifindex = static_cast<int>(index);
    // The bind comes before the send, so an answer that arrives at once is already queued when the
    // loop starts reading.
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof ll) != 0) {
        syslog(LOG_ERR, "isThisAddressDuplicate: %s: %m", interfaceName);
        close(fd);
        return -1;
    }
    uint8_t mac[6];
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);

    // The sender address spa stays zero, so the request asks about the target without claiming it,
    // and neighbours have no new mapping to store.
    ArpPacket probe{};
    probe.htype = htons(ARPHRD_ETHER);
    probe.ptype = htons(ETH_P_IP);
    probe.hlen = 6;
    probe.plen = 4;
    probe.op = htons(ARPOP_REQUEST);
    std::memcpy(probe.sha, mac, 6);
    std::memcpy(probe.tpa, &target, 4);
    sockaddr_ll to = ll;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xFF, 6);
    if (sendto(fd, &probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(sizeof probe)) {
        syslog(LOG_ERR, "isThisAddressDuplicate: probe on %s: %m", interfaceName);
        close(fd);
        return -1;
    }
    // The deadline is fixed once, so unrelated ARP traffic cannot prolong the wait: if 120 ms
    // remain after such a packet, the next poll gets 120. An interrupted poll likewise resumes
    // with what is left.
    const int64_t deadline = nowMs() + MOSK_DUPADDR_WAIT_MS;
    int found = 0;
    for (int64_t left; !found && (left = deadline - nowMs()) > 0;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        ArpPacket in{};
        const ssize_t n = recv(fd, &in, sizeof in, MSG_DONTWAIT);
        if (n > 0 && claims(in, static_cast<size_t>(n), probe.tpa, mac))
            found = 1;
    }
    close(fd);
    return found;
}
