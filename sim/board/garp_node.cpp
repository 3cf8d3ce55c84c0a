// The gratuitous-ARP switch and the announcement it sends when switched on:
// an ARP request from tiwlan0's address for that same address, broadcast.
#include "garp_node.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "kapi.h"

namespace {

constexpr const char* kIface = "tiwlan0";

// The switch; the lock orders a switch and its announcement.
std::mutex g_lock;
// Starts on, so a first enable finds no change and announces nothing.
bool g_enabled = true;
proc_dir_entry* g_entry = nullptr;

// One gratuitous ARP on the interface: 0 sent, else a negative errno.
int announce() {
    // This socket carries no data; it gives the interface queries a descriptor.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -errno;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, kIface, IFNAMSIZ - 1);
    in_addr ip{};
    uint8_t mac[6];
    int index = 0;
    // The three queries share one ifreq whose results overlay each other, so each answer is copied
    // out before the next call. ok stops the chain at the first failure.
    bool ok = ioctl(s, SIOCGIFADDR, &ifr) == 0;
    if (ok)
        ip = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr)->sin_addr;
    ok = ok && ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
    if (ok)
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    ok = ok && ioctl(s, SIOCGIFINDEX, &ifr) == 0;
    if (ok)
        index = ifr.ifr_ifindex;
    close(s);
    if (!ok) {
        printk("<4>garp: %s has no IPv4 address, nothing announced\n", kIface);
        return -EADDRNOTAVAIL;
    }
    // A datagram packet socket lets the kernel build the Ethernet header from the address below,
    // so the buffer holds the ARP body alone.
    int p = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ARP));
    if (p < 0)
        return -errno;
    uint8_t arp[28] = {0, 1, 8, 0, 6, 4, 0, 1};   // Ethernet, IPv4, request
    // The sender's MAC goes at 8, its IP at 14 and the target IP at 24; the target MAC at 18 stays
    // zero.
    std::memcpy(arp + 8, mac, 6);
    std::memcpy(arp + 14, &ip, 4);
    std::memcpy(arp + 24, &ip, 4);                // the target is the sender: gratuitous
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = index;
    to.sll_halen = 6;
    std::memset(to.sll_addr, 0xff, 6);
    ssize_t n = sendto(p, arp, sizeof arp, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    // Taken before close, which could change errno.
    int err = n == static_cast<ssize_t>(sizeof arp) ? 0 : -errno;
    close(p);
    char text[16];
    inet_ntop(AF_INET, &ip, text, sizeof text);
    printk(err ? "<4>garp: announcing %s failed\n" : "<6>garp: announced %s\n", text);
    return err;
}

// Sets the switch; switching it on announces the address.
void setSwitch(bool on) {
    std::lock_guard<std::mutex> g(g_lock);
    bool was = g_enabled;
    g_enabled = on;
    // Only a change from off to on announces, still under the lock, so another switch cannot
    // overtake it. A failed announcement leaves the switch on.
    if (on && !was)
        announce();
}

ssize_t garp_read(file*, char* ubuf, size_t count, loff_t* pos) {
    bool on;
    {
        // The lock covers reading the switch and not the copy to user space.
        std::lock_guard<std::mutex> g(g_lock);
        on = g_enabled;
    }
    const char* text = on ? "enabled\n" : "disabled\n";
    size_t len = std::strlen(text);
    // A reader that asks again after the whole text gets 0, the end of the file.
    if (*pos < 0 || static_cast<size_t>(*pos) >= len)
        return 0;
    size_t n = std::min(count, len - static_cast<size_t>(*pos));
    if (copy_to_user(ubuf, text + *pos, n))
        return -EFAULT;
    *pos += static_cast<loff_t>(n);
    return static_cast<ssize_t>(n);
}

ssize_t garp_write(file*, const char* ubuf, size_t count, loff_t*) {
    char text[16] = {};
    // One write must carry the whole word; the limit leaves at least one zero byte, which strcmp
    // needs.
    if (count == 0 || count >= sizeof text)
        return -EINVAL;
    if (copy_from_user(text, ubuf, count))
        return -EFAULT;
    size_t len = count;
    while (len > 0 && (text[len - 1] == '\n' || text[len - 1] == ' '))
        text[--len] = '\0';
    if (std::strcmp(text, "enable") == 0)
        setSwitch(true);
    else if (std::strcmp(text, "disable") == 0)
        setSwitch(false);
    else
        return -EINVAL;
    // Counts the trimmed characters too: "enable" with a newline returns 7, so the writer does not
    // send the newline again.
    return static_cast<ssize_t>(count);
}

const file_operations kGarpFops = [] {
    file_operations f{};
    f.read = garp_read;
    f.write = garp_write;
    return f;
}();

}  // namespace

int garpNode_attach() {
    g_entry = create_proc_entry("net/varlogarp", 0644, nullptr);
    if (!g_entry)
        return -EEXIST;
    g_entry->proc_fops = &kGarpFops;
    return 0;
}

void garpNode_detach() {
    if (g_entry) {
        remove_proc_entry("net/varlogarp", nullptr);
        g_entry = nullptr;
    }
}

std::string garpNode_command(const std::string& rest) {
    if (rest.empty()) {
        std::lock_guard<std::mutex> g(g_lock);
        return g_enabled ? "enabled\n" : "disabled\n";
    }
    // The text keeps the space that follows the command word, so the match includes it.
    if (rest == " enable" || rest == " disable") {
        setSwitch(rest == " enable");
        return "ok\n";
    }
    return "error: garp [enable|disable]\n";
}
