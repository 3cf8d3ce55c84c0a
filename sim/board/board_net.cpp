// The board's network devices: each Ethernet interface of the sandbox is a
// kernel device with the interface's own index, name, address and MTU. An
// AF_PACKET socket bound to it carries the frames both ways: one receiver
// thread per interface hands each frame to the kernel with the packet type
// the host gave it, and memberships become packet memberships of that
// socket. Link events of the host's routing netlink register, raise, lower
// and unregister the devices.
#include "board_net.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kapi.h"
#include "kapi_net.h"

namespace {

// Joins a kernel device to its host socket and receiver thread. dev.priv points back at this
// object and the thread holds its address, so it must not move; the map therefore holds it by
// pointer.
struct BoardDev {
    net_device dev;
    int fd = -1;    // the AF_PACKET socket
    int stop = -1;  // eventfd that ends the receiver
    std::thread rx;
    // What the packet socket holds now; guarded by the interrupt mask (set_multicast_list runs under it).
    std::set<std::vector<uint8_t>> groups;
    bool promisc = false;
    bool allmulti = false;
};

// The devices by index; guarded by g_devLock (the link thread and attach/detach change it).
std::mutex& g_devLock = *new std::mutex;
// Allocated and never freed, so no static destructor runs on the map or its lock at exit.
std::map<int, std::unique_ptr<BoardDev>>& g_devs = *new std::map<int, std::unique_ptr<BoardDev>>;
// -1 means not attached; boardNet_detach tests it.
int g_nl = -1;
int g_nlStop = -1;
std::thread g_linkThread;

// Consumes the buffer whether or not the frame went out. MSG_DONTWAIT turns a full socket queue
// into a drop instead of blocking the caller, and a short send counts as a drop as well.
int boardXmit(sk_buff* skb, net_device* dev) {
    auto* b = static_cast<BoardDev*>(dev->priv);
    ssize_t n = send(b->fd, skb->data, skb->len, MSG_DONTWAIT);
    bool ok = n == static_cast<ssize_t>(skb->len);
    kfree_skb(skb);
    return ok ? NET_XMIT_SUCCESS : NET_XMIT_DROP;
}

// A nonzero add joins and zero leaves. The promiscuous and all-multicast types carry no address,
// so they pass a null pointer with length 0.
void membership(BoardDev& b, int add, unsigned short type, const uint8_t* addr, size_t alen) {
    packet_mreq mr{};
    mr.mr_ifindex = b.dev.ifindex;
    mr.mr_type = type;
    mr.mr_alen = static_cast<unsigned short>(alen);
    if (alen)
        std::memcpy(mr.mr_address, addr, std::min(alen, sizeof mr.mr_address));
    setsockopt(b.fd, SOL_PACKET, add ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP, &mr, sizeof mr);
}

// Called with the mask held: the packet socket's memberships follow the device's lists.
void boardSync(net_device* dev) {
    auto* b = static_cast<BoardDev*>(dev->priv);
    // A set, so an address listed twice is joined once. If the socket holds A and B and the device
    // now lists B and C, A is dropped, C is added and B is left alone.
    std::set<std::vector<uint8_t>> want;
    for (dev_mc_list* m = dev->mc_list; m; m = m->next)
        want.insert(std::vector<uint8_t>(m->addr, m->addr + m->addrlen));
    for (const auto& g : b->groups)
        if (!want.count(g))
            membership(*b, 0, PACKET_MR_MULTICAST, g.data(), g.size());
    for (const auto& g : want)
        if (!b->groups.count(g))
            membership(*b, 1, PACKET_MR_MULTICAST, g.data(), g.size());
    b->groups = std::move(want);
    // promiscuity is a count, but the socket needs only on or off. Going from 1 to 2 sends
    // nothing; going from 2 to 0 sends one drop. allmulti below works the same way.
    if ((dev->promiscuity > 0) != b->promisc) {
        b->promisc = dev->promiscuity > 0;
        membership(*b, b->promisc, PACKET_MR_PROMISC, nullptr, 0);
    }
    if ((dev->allmulti > 0) != b->allmulti) {
        b->allmulti = dev->allmulti > 0;
        membership(*b, b->allmulti, PACKET_MR_ALLMULTI, nullptr, 0);
    }
}

// Waits until fd is readable (true) or stop is signalled or poll fails (false).
bool readable(int fd, int stop) {
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // Tested before the data, so a busy interface cannot hold off a stop.
        if (p[1].revents)
            return false;
        if (p[0].revents & POLLIN)
            return true;
    }
}

// Runs on the device's own thread until removeDevice signals stop.
void receiver(BoardDev* b) {
    std::vector<uint8_t> buf(65536);
    while (readable(b->fd, b->stop)) {
        sockaddr_ll from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(b->fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        // Covers both a failed receive (-1) and a frame without a full Ethernet header, which
        // eth_type_trans needs.
        if (n < ETH_HLEN)
            continue;
        sk_buff* skb = alloc_skb(static_cast<unsigned int>(n), GFP_ATOMIC);
        if (!skb)
            continue;
        std::memcpy(skb_put(skb, static_cast<unsigned int>(n)), buf.data(), static_cast<size_t>(n));
        skb->protocol = eth_type_trans(skb, &b->dev);
        // Set after eth_type_trans so that the host's packet type is the one that stands.
        skb->pkt_type = from.sll_pkttype;
        // The buffer is handed over here and must not be touched afterwards.
        netif_rx(skb);
    }
}

// One ifreq serves all the queries and each ioctl overwrites its union, so every value is copied
// out before the next call. After the first failure the remaining ioctls are skipped, and the
// outputs mean something only when the result is true.
bool readLink(const char* name, int& index, uint8_t mac[6], unsigned int& mtu, unsigned int& up, unsigned short& type) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    ifreq r{};
    std::strncpy(r.ifr_name, name, IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFINDEX, &r) == 0;
    index = r.ifr_ifindex;
    ok = ok && ioctl(s, SIOCGIFHWADDR, &r) == 0;
    type = r.ifr_hwaddr.sa_family;
    std::memcpy(mac, r.ifr_hwaddr.sa_data, 6);
    ok = ok && ioctl(s, SIOCGIFMTU, &r) == 0;
    mtu = static_cast<unsigned int>(r.ifr_mtu);
    ok = ok && ioctl(s, SIOCGIFFLAGS, &r) == 0;
    up = (r.ifr_flags & IFF_UP) ? 1u : 0u;
    close(s);
    return ok;
}

// Called with g_devLock held.
void addDevice(const char* name) {
    int index = 0;
    uint8_t mac[6];
    unsigned int mtu = 0, up = 0;
    unsigned short type = 0;
    // Skips loopback and other non-Ethernet links. The index test matters because boardNet_attach
    // may find a link in its listing that is also waiting as a netlink event.
    if (!readLink(name, index, mac, mtu, up, type) || type != ARPHRD_ETHER || g_devs.count(index))
        return;
    auto b = std::make_unique<BoardDev>();
    b->fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (b->fd < 0) {
        printk("<3>board: no packet socket for %s: %s\n", name, std::strerror(errno));
        return;
    }
    sockaddr_ll sa{};
    sa.sll_family = AF_PACKET;
    sa.sll_protocol = htons(ETH_P_ALL);
    sa.sll_ifindex = index;
    if (bind(b->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        close(b->fd);
        return;
    }
    b->stop = eventfd(0, EFD_CLOEXEC);
    net_device& d = b->dev;
    // Comes first, so that the interface's own address, MTU and flags replace the Ethernet
    // defaults and not the other way round.
    ether_setup(&d);
    std::strncpy(d.name, name, sizeof d.name - 1);
    d.ifindex = index;
    std::memcpy(d.dev_addr, mac, 6);
    d.mtu = mtu;
    d.flags = up ? IFF_UP_K : 0;
    d.hard_start_xmit = boardXmit;
    d.set_multicast_list = boardSync;
    d.priv = b.get();
    // The socket, the callbacks and priv are all in place by now, since boardXmit and boardSync
    // depend on them once the device is registered.
    if (register_netdev(&d) < 0) {
        close(b->fd);
        close(b->stop);
        return;
    }
    // Started only after registration, so no frame arrives for a device the kernel does not know.
    // Moving the unique_ptr into the map below leaves the object at the address given to the
    // thread.
    b->rx = std::thread(receiver, b.get());
    printk("<6>board: network device %s, index %d\n", name, index);
    g_devs[index] = std::move(b);
}

// Called with g_devLock held.
void removeDevice(int index) {
    auto it = g_devs.find(index);
    if (it == g_devs.end())
        return;
    BoardDev* b = it->second.get();
    // The device leaves the kernel first, then the receiver is stopped and joined, and only then
    // are its descriptors closed, so the thread never polls a closed one. The erase comes last
    // because it frees b.
    unregister_netdev(&b->dev);
    uint64_t one = 1;
    if (write(b->stop, &one, sizeof one) < 0) {
    }
    b->rx.join();
    close(b->fd);
    close(b->stop);
    printk("<6>board: network device %s gone\n", b->dev.name);
    g_devs.erase(it);
}

// RTM_NEWLINK announces changes as well as new links, so the index decides: an unknown one is
// added, a known one is opened or closed by its IFF_UP flag.
void linkEvent(const nlmsghdr* h) {
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    std::lock_guard<std::mutex> lk(g_devLock);
    if (h->nlmsg_type == RTM_DELLINK) {
        removeDevice(ifi->ifi_index);
        return;
    }
    auto it = g_devs.find(ifi->ifi_index);
    if (it == g_devs.end()) {
        char name[IF_NAMESIZE] = {};
        // The lookup fails if the link has vanished since the event was sent; then there is
        // nothing to add.
        if (if_indextoname(static_cast<unsigned int>(ifi->ifi_index), name))
            addDevice(name);
        return;
    }
    net_device* d = &it->second->dev;
    if (ifi->ifi_flags & IFF_UP)
        dev_open(d);
    else
        dev_close(d);
}

void linkThread() {
    std::vector<char> buf(16384);
    while (readable(g_nl, g_nlStop)) {
        ssize_t n = recv(g_nl, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n <= 0)
            continue;
        size_t at = 0;
        auto got = static_cast<size_t>(n);
        // One receive can hold several messages, each starting with its own length.
        while (got - at >= sizeof(nlmsghdr)) {
            auto* h = reinterpret_cast<nlmsghdr*>(buf.data() + at);
            // A length below the header's size could leave the walk stuck in place, and one beyond
            // the received bytes would read stale data.
            if (h->nlmsg_len < sizeof(nlmsghdr) || h->nlmsg_len > got - at)
                break;
            if ((h->nlmsg_type == RTM_NEWLINK || h->nlmsg_type == RTM_DELLINK) &&
                h->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)))
                linkEvent(h);
            at += NLMSG_ALIGN(h->nlmsg_len);
        }
    }
}

}  // namespace

// Subscribes to link events before listing the interfaces, so a link that appears in between is
// queued and not missed. Returns the number of devices, or -errno if the netlink socket cannot be
// set up.
int boardNet_attach() {
    g_nl = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (g_nl < 0)
        return -errno;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_LINK;
    if (bind(g_nl, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        int e = errno;
        close(g_nl);
        g_nl = -1;
        return -e;
    }
    g_nlStop = eventfd(0, EFD_CLOEXEC);
    {
        std::lock_guard<std::mutex> lk(g_devLock);
        if (struct if_nameindex* names = if_nameindex()) {
            // The array ends with an entry whose index is 0.
            for (struct if_nameindex* n = names; n->if_index; ++n)
                addDevice(n->if_name);
            if_freenameindex(names);
        }
    }
    g_linkThread = std::thread(linkThread);
    return static_cast<int>(g_devs.size());
}

void boardNet_detach() {
    if (g_nl < 0)
        return;
    uint64_t one = 1;
    if (write(g_nlStop, &one, sizeof one) < 0) {
    }
    // Joined before g_devLock is taken: linkEvent needs that lock, so waiting with it held could
    // deadlock. Once the thread is gone, nothing can add a device behind the loop below.
    g_linkThread.join();
    close(g_nl);
    close(g_nlStop);
    g_nl = g_nlStop = -1;
    std::lock_guard<std::mutex> lk(g_devLock);
    // removeDevice erases the entry, so the first one is looked up afresh each time.
    while (!g_devs.empty())
        removeDevice(g_devs.begin()->first);
}
