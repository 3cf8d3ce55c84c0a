// Any frame received by an interface, through the kernel's classification
// and its 802.2 and SNAP demultiplexing, to the link-access sockets of
// several protocols, clients and bindings: every datagram a socket reads
// lies inside the frame, its sender's address is well formed, and the XNP
// frames a SNAP client takes are parsed. The first input byte is the packet
// type the driver gave.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "kapi.h"
#include "kapi_net.h"
#include "lapsock.h"
#include "xnp_frame.h"

namespace {

// Already in network byte order: it is used as it stands where the other protocols go through
// htons, and wrapping it would swap it.
constexpr uint16_t kXnp = 0x1D00;
const uint8_t kSnapId[5] = {0x00, 0x00, 0x0C, 0x20, 0x00};

net_device g_dev;
net_socket* g_socks[5];

// The transmit hook owns the buffer it is given, so it must free it even though nothing is sent.
int dropXmit(sk_buff* skb, net_device*) {
    kfree_skb(skb);
    return NET_XMIT_SUCCESS;
}

// A negative ifindex skips the bind, which leaves g_socks[4] unbound; 2 is the index given to
// g_dev.
net_socket* open(uint16_t proto, int ifindex) {
    net_socket* s = nullptr;
    if (kapi_sock_create(LAP_FAMILY, SOCK_DGRAM, proto, &s) != 0)
        std::abort();
    LapAddress a{};
    a.family = LAP_FAMILY;
    a.ifindex = ifindex;
    if (ifindex >= 0 && kapi_sock_bind(s, &a, sizeof a) != 0)
        std::abort();
    return s;
}

// Undoes up() in reverse: the sockets go before the device, and the module that serves them goes
// last. It is registered only at the end of up(), when all five sockets exist.
void down() {
    for (net_socket* s : g_socks)
        kapi_sock_release(s);
    unregister_netdev(&g_dev);
    kapi_module_unload("lapsock");
}

bool up() {
    if (kapi_module_load("lapsock", "") != 0)
        return false;
    // Fills in the Ethernet defaults, so it comes before the fields set by hand. The index 2 must
    // match the binds below and the sender check in drain().
    ether_setup(&g_dev);
    std::strcpy(g_dev.name, "tiwlan0");
    g_dev.ifindex = 2;
    const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
    std::memcpy(g_dev.dev_addr, mac, 6);
    g_dev.hard_start_xmit = dropXmit;
    g_dev.flags = IFF_UP_K;
    if (register_netdev(&g_dev) != 0)
        return false;
    LapClientOption snap{};
    snap.idLen = 5;
    snap.protocol = kXnp;
    std::memcpy(snap.id, kSnapId, 5);
    LapClientOption sap{};
    sap.idLen = 1;
    sap.protocol = htons(0x0042);
    sap.id[0] = 0x42;
    g_socks[0] = open(kXnp, 0);
    g_socks[1] = open(kXnp, 2);
    g_socks[2] = open(htons(0x0042), 2);
    g_socks[3] = open(htons(0x88B5), 0);
    g_socks[4] = open(kXnp, -1);
    // The three XNP sockets become SNAP clients, g_socks[2] an 802.2 client, and g_socks[3] stays
    // without either.
    for (int i : {0, 1, 4})
        if (kapi_sock_setsockopt(g_socks[i], SOL_LAP, LAP_OPT_SNAP_CLIENT, &snap, sizeof snap) != 0)
            std::abort();
    if (kapi_sock_setsockopt(g_socks[2], SOL_LAP, LAP_OPT_8022_CLIENT, &sap, sizeof sap) != 0)
        std::abort();
    // Far below the largest input of 1600 bytes, so the receive limit comes into play on this
    // socket.
    int small = 600;
    kapi_sock_setsockopt(g_socks[1], KAPI_SOL_SOCKET, KAPI_SO_RCVBUF, &small, sizeof small);
    std::atexit(down);
    return true;
}

void drain(net_socket* s, size_t frameLen, bool xnp) {
    for (int round = 0; round < 8; ++round) {
        uint8_t buf[2100];
        LapAddress from{};
        // Even rounds offer more room than any accepted frame needs; odd rounds offer 7 bytes with
        // MSG_TRUNC, where the return value may be the datagram's full length.
        iovec v{buf, round & 1 ? 7u : sizeof buf};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        int rc = kapi_sock_recvmsg(s, &m, MSG_DONTWAIT | (round & 1 ? MSG_TRUNC : 0));
        if (rc == -EAGAIN)
            return;
        if (rc < 0 || static_cast<size_t>(rc) > frameLen || m.msg_namelen != sizeof from ||
            from.family != LAP_FAMILY || from.ifindex != 2 || from.halen > 8 || from.pkttype > PACKET_OTHERHOST)
            std::abort();
        // Odd rounds are not parsed, because rc can then exceed the 7 bytes that buf really
        // received.
        if (xnp && !(round & 1)) {
            XnpParsed p;
            xnp_parseFrame(buf, static_cast<size_t>(rc), &p);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = up();
    if (!ready)
        std::abort();
    if (size < 1 || size > 1600)
        return 0;
    sk_buff* skb = alloc_skb(static_cast<unsigned int>(size), GFP_ATOMIC);
    if (!skb)
        std::abort();
    // The first input byte is not part of the frame, so an input of one byte makes an empty frame.
    std::memcpy(skb_put(skb, static_cast<unsigned int>(size - 1)), data + 1, size - 1);
    skb->protocol = eth_type_trans(skb, &g_dev);
    // Must follow eth_type_trans, which sets pkt_type itself from the destination address. The
    // values run from 0 to 5: a first byte of 10 gives 4, which is above PACKET_OTHERHOST, so
    // drain() aborts if a socket reports it.
    skb->pkt_type = static_cast<uint8_t>(data[0] % 6);
    // Hands the buffer over to the receive path; skb must not be touched after this.
    netif_rx(skb);
    for (int i = 0; i < 5; ++i)
        drain(g_socks[i], size, i != 2 && i != 3);
    return 0;
}
