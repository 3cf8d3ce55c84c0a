// The link-access socket module in one process, on fake Ethernet devices
// whose transmit records the frames and whose receive goes through the
// kernel's classification and 802.2/SNAP demultiplexing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/if_ether.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kapi.h"
#include "kapi_net.h"
#include "lapsock.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kProto = 0x1D00;  // as the host passes it: 0x001D in network order
const uint8_t kSnapId[5] = {0x00, 0x00, 0x0C, 0x20, 0x00};
const uint8_t kDefaultDest[6] = {0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCC};

// A network device with a record of what it was told to send. setupDev stores this object's
// address in dev.priv, so it must stay where it is while the device is in use.
struct FakeDev {
    net_device dev;
    std::vector<Bytes> sent;
    // Returned by fakeXmit for each frame, so a case can have the device report congestion or a
    // drop.
    int xmitResult = NET_XMIT_SUCCESS;
    std::vector<sk_buff*> held;  // frames kept by a device that has not sent them yet
    bool hold = false;
};

// Copies the bytes before it lets go of the frame. The frame is consumed whatever xmitResult says,
// either freed here or kept in held for the case to free.
int fakeXmit(sk_buff* skb, net_device* dev) {
    auto* f = static_cast<FakeDev*>(dev->priv);
    f->sent.emplace_back(skb->data, skb->data + skb->len);
    if (f->hold)
        f->held.push_back(skb);
    else
        kfree_skb(skb);
    return f->xmitResult;
}

// ether_setup comes first and fills in the Ethernet defaults; the fields a case depends on are set
// over them. The last address byte tells the devices apart, and the device starts out up.
void setupDev(FakeDev& f, const char* name, int index, uint8_t last) {
    f.dev = net_device{};
    ether_setup(&f.dev);
    std::snprintf(f.dev.name, sizeof f.dev.name, "%s", name);
    f.dev.ifindex = index;
    const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, last};
    std::memcpy(f.dev.dev_addr, mac, 6);
    f.dev.hard_start_xmit = fakeXmit;
    f.dev.priv = &f;
    f.dev.flags = IFF_UP_K;
}

// An 802.3 frame with a SNAP header (or an Ethernet II frame of `ethertype`).
Bytes frame(const uint8_t* dst, const uint8_t* src, const Bytes& payload, const uint8_t* snapId, uint16_t ethertype = 0,
            size_t padTo = 0) {
    Bytes f(dst, dst + 6);
    f.insert(f.end(), src, src + 6);
    if (snapId) {
        // The 802.3 length covers the payload plus 3 bytes of 802.2 header and 5 of SNAP
        // identifier, so a payload of 6 gives 14.
        auto len = static_cast<uint16_t>(payload.size() + 8);
        f.push_back(static_cast<uint8_t>(len >> 8));
        f.push_back(static_cast<uint8_t>(len));
        f.insert(f.end(), {0xAA, 0xAA, 0x03});
        f.insert(f.end(), snapId, snapId + 5);
    } else {
        f.push_back(static_cast<uint8_t>(ethertype >> 8));
        f.push_back(static_cast<uint8_t>(ethertype));
    }
    f.insert(f.end(), payload.begin(), payload.end());
    // Padding is added after the length was written, so the length field does not count it, as on
    // a real short frame.
    if (f.size() < padTo)
        f.resize(padTo, 0);
    return f;
}

// Takes the path of a driver's receive: the Ethernet header is classified and stripped, then the
// frame is handed to the kernel, which owns it from there. A pktType of 0 or more replaces the
// classification, for kinds that would not come from the wire.
void deliver(FakeDev& d, const Bytes& bytes, int pktType = -1) {
    sk_buff* skb = alloc_skb(static_cast<unsigned int>(bytes.size()), GFP_ATOMIC);
    ASSERT_NE(skb, nullptr);
    std::memcpy(skb_put(skb, static_cast<unsigned int>(bytes.size())), bytes.data(), bytes.size());
    skb->protocol = eth_type_trans(skb, &d.dev);
    if (pktType >= 0)
        skb->pkt_type = static_cast<uint8_t>(pktType);
    netif_rx(skb);
}

// Without a MAC the hardware address stays zero, which is enough for binding, where only the index
// is used.
LapAddress addr(int ifindex, const uint8_t* mac = nullptr) {
    LapAddress a{};
    a.family = LAP_FAMILY;
    a.ifindex = ifindex;
    if (mac)
        std::memcpy(a.addr, mac, 6);
    return a;
}

LapClientOption snapOption() {
    LapClientOption o{};
    o.idLen = 5;
    o.protocol = kProto;
    std::memcpy(o.id, kSnapId, 5);
    return o;
}

// A null address leaves msg_name null, which makes the socket use its bound interface and default
// destination. tolen lets a case pass an address that is too short.
int sendTo(net_socket* s, const Bytes& payload, const LapAddress* to, socklen_t tolen = sizeof(LapAddress)) {
    iovec v{const_cast<uint8_t*>(payload.data()), payload.size()};
    msghdr m{};
    m.msg_name = const_cast<LapAddress*>(to);
    m.msg_namelen = to ? tolen : 0;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    return kapi_sock_sendmsg(s, &m, 0);
}

// What one receive call returned. The control buffer is aligned because the time stamp case reads
// it through a cmsghdr.
struct Received {
    int rc = 0;
    Bytes data;
    LapAddress from{};
    int msgFlags = 0;
    size_t controlLen = 0;
    alignas(cmsghdr) unsigned char control[64] = {};
};

// Does not wait unless the caller passes other flags, so an empty queue shows up as -EAGAIN.
Received recvFrom(net_socket* s, size_t cap, int flags = MSG_DONTWAIT) {
    Received r;
    r.data.resize(cap);
    iovec v{r.data.data(), cap};
    msghdr m{};
    m.msg_name = &r.from;
    m.msg_namelen = sizeof r.from;
    m.msg_iov = &v;
    m.msg_iovlen = 1;
    m.msg_control = r.control;
    m.msg_controllen = sizeof r.control;
    r.rc = kapi_sock_recvmsg(s, &m, flags);
    r.msgFlags = m.msg_flags;
    r.controlLen = m.msg_controllen;
    // With MSG_TRUNC the result can exceed the buffer: 40 returned for a 16-byte buffer must leave
    // 16 bytes of data. After an error the data keeps its full size and means nothing.
    if (r.rc >= 0)
        r.data.resize(std::min(cap, static_cast<size_t>(r.rc)));
    return r;
}

// Loads the module with two Ethernet devices, index 3 and index 7. TearDown then requires that all
// memory, client registrations and protocol handlers are gone, so each case is also a leak check.
class Lap : public ::testing::Test {
protected:
    void SetUp() override {
        // Counted before the module loads, so that the comparison in TearDown covers load, use and
        // unload.
        live_ = kapi_kmalloc_live();
        kapi_log_clear();
        ASSERT_EQ(kapi_module_load("lapsock", ""), 0);
        setupDev(eth_, "tiwlan0", 3, 0x01);
        setupDev(other_, "eth1", 7, 0x02);
        ASSERT_EQ(register_netdev(&eth_.dev), 0);
        ASSERT_EQ(register_netdev(&other_.dev), 0);
    }
    // Sockets go first, while their devices and the module are still there to take back
    // memberships and clients. Failure injection and the virtual clock are reset here too, in case
    // a case ended before doing so itself.
    void TearDown() override {
        for (net_socket* s : socks_)
            kapi_sock_release(s);
        socks_.clear();
        unregister_netdev(&eth_.dev);
        unregister_netdev(&other_.dev);
        kapi_module_unload("lapsock");
        kapi_kmalloc_fail(0, 0);
        kapi_clock_use_virtual(false);
        EXPECT_EQ(kapi_kmalloc_live(), live_);
        EXPECT_EQ(kapi_datalink_count(), 0);
        EXPECT_EQ(kapi_pack_count(kProto), 0);
    }
    // Index 0 binds to any interface, and a negative index skips the bind and leaves the socket at
    // -1. The socket is noted in socks_ so that TearDown releases it.
    net_socket* open(uint16_t proto = kProto, int ifindex = 0) {
        net_socket* s = nullptr;
        EXPECT_EQ(kapi_sock_create(LAP_FAMILY, SOCK_DGRAM, proto, &s), 0);
        if (!s)
            return nullptr;
        socks_.push_back(s);
        if (ifindex >= 0) {
            LapAddress a = addr(ifindex);
            EXPECT_EQ(kapi_sock_bind(s, &a, sizeof a), 0);
        }
        return s;
    }
    void close(net_socket* s) {
        // Forgotten before it is released, so that TearDown does not release it a second time.
        std::erase(socks_, s);
        kapi_sock_release(s);
    }
    int setopt(net_socket* s, int name, const void* v, int len) { return kapi_sock_setsockopt(s, SOL_LAP, name, v, len); }
    int snapClient(net_socket* s) {
        LapClientOption o = snapOption();
        return setopt(s, LAP_OPT_SNAP_CLIENT, &o, sizeof o);
    }

    size_t live_ = 0;
    FakeDev eth_, other_;
    std::vector<net_socket*> socks_;
    const uint8_t peer_[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
};

// The type is checked before the right: a raw socket is refused even for the test's own caller.
// The same user id is then tried without capabilities and with just the raw network one, so the
// capability alone makes the difference.
TEST_F(Lap, CreationTakesOnlyDatagramsFromCallersWithRawAccess) {
    net_socket* s = nullptr;
    EXPECT_EQ(kapi_sock_create(LAP_FAMILY, SOCK_RAW, kProto, &s), -ESOCKTNOSUPPORT);
    EXPECT_EQ(s, nullptr);

    task_struct* t = kapi_task_enter_caps(getpid(), 1000, 0);
    EXPECT_EQ(kapi_sock_create(LAP_FAMILY, SOCK_DGRAM, kProto, &s), -EPERM);
    kapi_task_leave(t);
    t = kapi_task_enter_caps(getpid(), 1000, 1ull << CAP_NET_RAW_K);
    EXPECT_EQ(kapi_sock_create(LAP_FAMILY, SOCK_DGRAM, kProto, &s), 0);
    kapi_task_leave(t);
    ASSERT_NE(s, nullptr);
    // Made without open(), so it has to be put on the list for TearDown by hand.
    socks_.push_back(s);
}

TEST_F(Lap, LoadingRegistersTheFamilyAndSaysSo) {
    char log[4096];
    size_t n = kapi_log_read(log, sizeof log);
    EXPECT_NE(std::string(log, n).find("<5>NET4: Link Access Protocols for Linux/NET4\n"), std::string::npos);
    EXPECT_EQ(kapi_module_load("lapsock", ""), -EEXIST);
}

TEST_F(Lap, LastSocketOfAProtocolRemovesItsHandlerAndTheNextAddsItAgain) {
    net_socket* a = open();
    net_socket* b = open();
    // The byte-swapped 0x001D is kProto. Two sockets share one handler, which stays until the
    // second closes.
    EXPECT_EQ(kapi_pack_count(htons(0x001D)), 1);
    close(a);
    EXPECT_EQ(kapi_pack_count(htons(0x001D)), 1);
    close(b);
    EXPECT_EQ(kapi_pack_count(htons(0x001D)), 0);
    open();
    EXPECT_EQ(kapi_pack_count(htons(0x001D)), 1);
}

TEST_F(Lap, BindAndNamesFollowTheirRules) {
    net_socket* s = open(kProto, -1);
    LapAddress a = addr(3);
    // The address structure has 20 bytes, as the length returned below shows, so 16 is too short.
    EXPECT_EQ(kapi_sock_bind(s, &a, 16), -EINVAL);
    a.ifindex = 42;
    EXPECT_EQ(kapi_sock_bind(s, &a, sizeof a), -ENODEV);

    LapAddress got{};
    int len = sizeof got;
    ASSERT_EQ(kapi_sock_getname(s, &got, &len, 0), 0);
    EXPECT_EQ(got.ifindex, -1);  // never bound
    // With no device to describe, the address length stays 0.
    EXPECT_EQ(got.halen, 0);

    a.ifindex = 3;
    ASSERT_EQ(kapi_sock_bind(s, &a, sizeof a), 0);
    len = sizeof got;
    ASSERT_EQ(kapi_sock_getname(s, &got, &len, 0), 0);
    EXPECT_EQ(len, 20);
    EXPECT_EQ(got.family, LAP_FAMILY);
    EXPECT_EQ(got.protocol, kProto);
    EXPECT_EQ(got.ifindex, 3);
    EXPECT_EQ(got.hatype, ARPHRD_ETHER);
    EXPECT_EQ(got.halen, 6);
    EXPECT_EQ(0, std::memcmp(got.addr, eth_.dev.dev_addr, 6));
    EXPECT_EQ(kapi_sock_getname(s, &got, &len, 1), -EOPNOTSUPP);
}

TEST_F(Lap, SendFramesWithTheClientsSnapHeaderOrTheDevicesOwn) {
    net_socket* s = open();
    Bytes payload = {0x02, 0xB4, 0x12, 0x34, 0x00, 0x01};
    EXPECT_EQ(sendTo(s, payload, nullptr), -ENXIO);  // bound to index 0: no interface to send on

    LapAddress to = addr(3, kDefaultDest);
    ASSERT_EQ(sendTo(s, payload, &to), 6);  // no client: an Ethernet II frame of the socket's protocol
    ASSERT_EQ(eth_.sent.size(), 1u);
    // Without a client the Ethernet type field carries the protocol, 0x001D, and no 802.2 header
    // is added.
    EXPECT_EQ(eth_.sent[0], frame(kDefaultDest, eth_.dev.dev_addr, payload, nullptr, 0x001D));

    ASSERT_EQ(snapClient(s), 0);
    const uint8_t unicast[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
    to = addr(3, unicast);
    ASSERT_EQ(sendTo(s, payload, &to), 6);
    ASSERT_EQ(eth_.sent.size(), 2u);
    // The same payload now follows a SNAP header, and the type field holds the length, 6 + 8 = 14.
    EXPECT_EQ(eth_.sent[1], frame(unicast, eth_.dev.dev_addr, payload, kSnapId));

    net_socket* bound = open(kProto, 3);
    ASSERT_EQ(snapClient(bound), 0);
    ASSERT_EQ(sendTo(bound, payload, nullptr), 6);  // the default destination on the bound interface
    EXPECT_EQ(eth_.sent.back(), frame(kDefaultDest, eth_.dev.dev_addr, payload, kSnapId));
}

TEST_F(Lap, SendErrorsAreThoseOfTheFamily) {
    net_socket* s = open(kProto, 3);
    Bytes small(10, 0x5A);
    LapAddress to = addr(3, kDefaultDest);
    // One byte less than the address structure.
    EXPECT_EQ(sendTo(s, small, &to, 19), -EINVAL);
    LapAddress nowhere = addr(99, kDefaultDest);
    EXPECT_EQ(sendTo(s, small, &nowhere), -ENXIO);
    // The two sends test the edge of the Ethernet MTU: 1501 bytes are refused and 1500 go out
    // whole.
    EXPECT_EQ(sendTo(s, Bytes(1501, 1), &to), -EMSGSIZE);
    EXPECT_EQ(sendTo(s, Bytes(1500, 1), &to), 1500);

    eth_.xmitResult = NET_XMIT_CN;  // congestion still counts as sent
    EXPECT_EQ(sendTo(s, small, &to), 10);
    eth_.xmitResult = NET_XMIT_DROP;
    EXPECT_EQ(sendTo(s, small, &to), -ENOBUFS);
    eth_.xmitResult = NET_XMIT_SUCCESS;

    // Makes the next allocation fail, once. The family answers with the same error as for an
    // oversized frame.
    kapi_kmalloc_fail(0, 1);
    EXPECT_EQ(sendTo(s, small, &to), -EMSGSIZE);  // no buffer
    kapi_kmalloc_fail(0, 0);

    // An address the process cannot read, so copying the payload fails after the buffer was
    // allocated. TearDown's memory check then shows that the buffer was freed.
    iovec bad{reinterpret_cast<void*>(16), 10};
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &bad;
    m.msg_iovlen = 1;
    EXPECT_EQ(kapi_sock_sendmsg(s, &m, 0), -EFAULT);

    dev_close(&eth_.dev);
    // The device is still found by its index, but a frame is not handed to it while it is down.
    EXPECT_EQ(sendTo(s, small, &to), -ENETDOWN);
    dev_open(&eth_.dev);
    EXPECT_EQ(sendTo(s, small, &to), 10);
}

TEST_F(Lap, SnapFramesReachEverySocketOfTheClientsProtocolWithTheSendersAddress) {
    net_socket* a = open(kProto, 3);
    net_socket* b = open(kProto, 3);
    net_socket* any = open(kProto, 0);
    net_socket* elsewhere = open(kProto, 7);
    net_socket* unbound = open(kProto, -1);
    // They share the client and the protocol, so only the interface each is bound to decides who
    // gets the frame.
    for (net_socket* s : {a, b, any, elsewhere, unbound})
        ASSERT_EQ(snapClient(s), 0);

    Bytes payload = {0x02, 0xB4, 0xAB, 0xCD, 0x00, 0x01, 0x00, 0x07, 'Q', 'D', 'N'};
    // The frame has 14 + 8 + 11 = 33 bytes and is padded to 60. Its length field says 19, which
    // tells the receiver where the payload ends.
    deliver(eth_, frame(kDefaultDest, peer_, payload, kSnapId, 0, 60));  // padded to the minimum frame

    for (net_socket* s : {a, b, any}) {
        Received r = recvFrom(s, 100);
        ASSERT_EQ(r.rc, static_cast<int>(payload.size()));
        EXPECT_EQ(r.data, payload);  // the padding after the 802.3 length is not part of it
        EXPECT_EQ(r.from.family, LAP_FAMILY);
        EXPECT_EQ(r.from.protocol, kProto);
        EXPECT_EQ(r.from.ifindex, 3);
        EXPECT_EQ(r.from.hatype, ARPHRD_ETHER);
        // The default destination has the multicast bit set in its first byte.
        EXPECT_EQ(r.from.pkttype, PACKET_MULTICAST);
        EXPECT_EQ(r.from.halen, 6);
        EXPECT_EQ(0, std::memcmp(r.from.addr, peer_, 6));
    }
    // These two are bound to index 7 and to -1, and the frame came in on index 3.
    EXPECT_EQ(recvFrom(elsewhere, 100).rc, -EAGAIN);
    EXPECT_EQ(recvFrom(unbound, 100).rc, -EAGAIN);
}

TEST_F(Lap, FramesThatAreNotTheSocketsAreNotReceived) {
    net_socket* s = open(kProto, 0);
    ASSERT_EQ(snapClient(s), 0);
    constexpr uint16_t kOwn = 0xB588;  // ethertype 0x88B5, in network order
    net_socket* plain = open(kOwn, 0);  // no client: takes its protocol's Ethernet II frames only
    Bytes payload = {1, 2, 3, 4};
    const uint8_t otherId[5] = {0x00, 0x00, 0x0C, 0x20, 0x04};
    struct Case {
        const char* what;
        Bytes bytes;
        int pktType;
    } cases[] = {
        {"looped back", frame(kDefaultDest, peer_, payload, kSnapId), PACKET_LOOPBACK},
        {"outgoing", frame(kDefaultDest, peer_, payload, kSnapId), PACKET_OUTGOING},
        {"another SNAP protocol", frame(kDefaultDest, peer_, payload, otherId), -1},
        {"another ethertype", frame(kDefaultDest, peer_, payload, nullptr, 0x88CC), -1},
        {"an 802.3 length past the frame", [&] {
             Bytes f = frame(kDefaultDest, peer_, payload, kSnapId);
             // The low byte of the length field: the header now promises 240 bytes where 12
             // follow.
             f[13] = 0xF0;
             return f;
         }(), -1},
        {"a truncated SNAP header", Bytes{0x01, 0, 0x0C, 0xCC, 0xCC, 0xCC, 2, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0, 5,
                                          0xAA, 0xAA, 0x03, 0, 0}, -1},
    };
    // Each frame must miss both sockets, the one with the client and the one without. The text in
    // what tells which case failed.
    for (const Case& c : cases) {
        deliver(eth_, c.bytes, c.pktType);
        EXPECT_EQ(recvFrom(s, 100).rc, -EAGAIN) << c.what;
        EXPECT_EQ(recvFrom(plain, 100).rc, -EAGAIN) << c.what;
    }
    // The control for the cases above: the plain socket does receive its own type, and the SNAP
    // client's socket does not.
    deliver(eth_, frame(kDefaultDest, peer_, payload, nullptr, 0x88B5));
    EXPECT_EQ(recvFrom(plain, 100).rc, 4);
    EXPECT_EQ(recvFrom(s, 100).rc, -EAGAIN);
}

TEST_F(Lap, ReceiveFlagsPeekTruncateAndTimeStamp) {
    net_socket* s = open(kProto, 3);
    ASSERT_EQ(snapClient(s), 0);
    int avail = -1;
    ASSERT_EQ(kapi_sock_ioctl(s, LAP_IOC_INQ, reinterpret_cast<unsigned long>(&avail)), 0);
    EXPECT_EQ(avail, 0);
    EXPECT_EQ(kapi_sock_poll(s) & POLLIN_K, 0u);

    Bytes payload(40);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i);
    deliver(eth_, frame(kDefaultDest, peer_, payload, kSnapId));
    // A second, shorter frame waits behind the first. The queue length asked for below is still
    // 40, since only the first frame is measured.
    deliver(eth_, frame(kDefaultDest, peer_, Bytes(7, 9), kSnapId));
    EXPECT_NE(kapi_sock_poll(s) & POLLIN_K, 0u);
    ASSERT_EQ(kapi_sock_ioctl(s, LAP_IOC_INQ, reinterpret_cast<unsigned long>(&avail)), 0);
    EXPECT_EQ(avail, 40);
    // An unsupported flag is refused before the queue is looked at, so both frames are still
    // there.
    EXPECT_EQ(recvFrom(s, 100, MSG_DONTWAIT | MSG_OOB).rc, -EINVAL);

    // Peeking returns the frame and leaves it queued, which is why the next read gets the same 40
    // bytes.
    Received peek = recvFrom(s, 100, MSG_PEEK | MSG_DONTWAIT);
    EXPECT_EQ(peek.rc, 40);
    EXPECT_EQ(peek.controlLen, 0u);  // no time stamp asked for

    int on = 1;
    ASSERT_EQ(kapi_sock_setsockopt(s, KAPI_SOL_SOCKET, KAPI_SO_TIMESTAMP, &on, sizeof on), 0);
    timeval before{};
    gettimeofday(&before, nullptr);
    Received cut = recvFrom(s, 16, MSG_TRUNC | MSG_DONTWAIT);
    EXPECT_EQ(cut.rc, 40);  // the full length with MSG_TRUNC
    EXPECT_EQ(cut.data, Bytes(payload.begin(), payload.begin() + 16));
    EXPECT_TRUE(cut.msgFlags & MSG_TRUNC);
    ASSERT_EQ(cut.controlLen, CMSG_SPACE(sizeof(timeval)));
    auto* c = reinterpret_cast<cmsghdr*>(cut.control);
    EXPECT_EQ(c->cmsg_level, 1);
    EXPECT_EQ(c->cmsg_type, 29);
    EXPECT_EQ(c->cmsg_len, CMSG_LEN(sizeof(timeval)));
    timeval stamp;
    std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    // The clock may move between the arrival and this reading, so a few seconds either way are
    // accepted.
    EXPECT_LE(std::abs(stamp.tv_sec - before.tv_sec), 5);

    // The second frame has 7 bytes. The 3 that do not fit are lost with it, and the queue is empty
    // afterwards.
    Received cut2 = recvFrom(s, 4);
    EXPECT_EQ(cut2.rc, 4);  // without MSG_TRUNC: the bytes copied
    EXPECT_TRUE(cut2.msgFlags & MSG_TRUNC);
    EXPECT_EQ(recvFrom(s, 100).rc, -EAGAIN);
}

TEST_F(Lap, AFullReceiveBufferDropsTheFrame) {
    net_socket* s = open(kProto, 3);
    ASSERT_EQ(snapClient(s), 0);
    int small = 1000;  // doubled by the kernel
    ASSERT_EQ(kapi_sock_setsockopt(s, KAPI_SOL_SOCKET, KAPI_SO_RCVBUF, &small, sizeof small), 0);
    // Ten payloads of 300 bytes are 3000, more than the 2000 the buffer may hold, so some must be
    // dropped even before overhead is counted.
    for (int i = 0; i < 10; ++i)
        deliver(eth_, frame(kDefaultDest, peer_, Bytes(300, static_cast<uint8_t>(i)), kSnapId));
    int got = 0;
    // The exact number that fits depends on the buffer overhead, so the checks ask only for at
    // least one and fewer than ten.
    while (recvFrom(s, 400).rc == 300)
        ++got;
    EXPECT_GE(got, 1);
    EXPECT_LT(got, 10);
    deliver(eth_, frame(kDefaultDest, peer_, Bytes(300, 1), kSnapId));
    EXPECT_EQ(recvFrom(s, 400).rc, 300);  // room again once read
}

TEST_F(Lap, ABlockedReaderWakesOnTheFrame) {
    net_socket* s = open(kProto, 3);
    ASSERT_EQ(snapClient(s), 0);
    Received r;
    size_t sleepers = kapi_sleeping_tasks();
    std::thread reader([&] { r = recvFrom(s, 100, 0); });
    // The frame is sent only once one more task sleeps than before. The reader is then really
    // blocked, and the arrival has to wake it.
    while (kapi_sleeping_tasks() == sleepers)
        std::this_thread::yield();
    deliver(eth_, frame(kDefaultDest, peer_, Bytes{7, 7, 7}, kSnapId));
    reader.join();
    EXPECT_EQ(r.rc, 3);
}

TEST_F(Lap, AClientSharedByTwoSocketsIsRegisteredOnceAndGoesWithTheSecond) {
    net_socket* a = open();
    net_socket* b = open();
    ASSERT_EQ(snapClient(a), 0);
    ASSERT_EQ(snapClient(b), 0);
    // Both sockets set the same kind and identifier, so the second shares the first one's
    // registration and the count stays 1.
    EXPECT_EQ(kapi_datalink_count(), 1);
    close(a);
    EXPECT_EQ(kapi_datalink_count(), 1);
    close(b);
    EXPECT_EQ(kapi_datalink_count(), 0);
}

TEST_F(Lap, SettingAClientAgainReleasesTheEarlierOne) {
    net_socket* s = open();
    ASSERT_EQ(snapClient(s), 0);
    // The same client again must neither register twice nor drop the socket's only use of it.
    ASSERT_EQ(snapClient(s), 0);
    EXPECT_EQ(kapi_datalink_count(), 1);
    LapClientOption o = snapOption();
    // A different last byte makes a different identifier, so the old registration is exchanged for
    // a new one.
    o.id[4] = 0x04;
    ASSERT_EQ(setopt(s, LAP_OPT_SNAP_CLIENT, &o, sizeof o), 0);
    EXPECT_EQ(kapi_datalink_count(), 1);  // only the new one
    LapClientOption sap{};
    sap.idLen = 1;
    sap.protocol = kProto;
    sap.id[0] = 0x42;
    // The two kinds take the same place in the socket, so an 802.2 client also replaces a SNAP
    // one.
    ASSERT_EQ(setopt(s, LAP_OPT_8022_CLIENT, &sap, sizeof sap), 0);
    EXPECT_EQ(kapi_datalink_count(), 1);
}

TEST_F(Lap, An8022ClientClaimsFramesOfItsSap) {
    net_socket* s = open(kProto, 3);
    LapClientOption sap{};
    sap.idLen = 1;
    sap.protocol = kProto;
    sap.id[0] = 0x42;
    ASSERT_EQ(setopt(s, LAP_OPT_8022_CLIENT, &sap, sizeof sap), 0);
    Bytes f(kDefaultDest, kDefaultDest + 6);
    f.insert(f.end(), peer_, peer_ + 6);
    // The length 6 covers the two SAP bytes, the control byte and three bytes of payload. Only
    // those last three are to reach the reader.
    f.insert(f.end(), {0x00, 0x06, 0x42, 0x42, 0x03, 'a', 'b', 'c'});
    deliver(eth_, f);
    Received r = recvFrom(s, 10);
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.data, (Bytes{'a', 'b', 'c'}));

    Bytes payload = {9, 9};
    LapAddress to = addr(3, peer_);
    ASSERT_EQ(sendTo(s, payload, &to), 2);
    Bytes want(peer_, peer_ + 6);
    want.insert(want.end(), eth_.dev.dev_addr, eth_.dev.dev_addr + 6);
    // On sending, the client's SAP is used as both destination and source, and the length is 3 + 2
    // = 5.
    want.insert(want.end(), {0x00, 0x05, 0x42, 0x42, 0x03, 9, 9});
    EXPECT_EQ(eth_.sent.back(), want);
}

TEST_F(Lap, OptionArgumentsAreChecked) {
    net_socket* s = open();
    LapClientOption o = snapOption();
    // The level is wrong here. The two calls after it have the right level but option numbers
    // below and above the accepted range.
    EXPECT_EQ(kapi_sock_setsockopt(s, 998, LAP_OPT_SNAP_CLIENT, &o, sizeof o), -ENOPROTOOPT);
    EXPECT_EQ(setopt(s, 0, &o, sizeof o), -ENOPROTOOPT);
    EXPECT_EQ(setopt(s, 6, &o, sizeof o), -ENOPROTOOPT);
    // One byte too short, while the next call has the full size but points at memory that cannot
    // be read.
    EXPECT_EQ(setopt(s, LAP_OPT_SNAP_CLIENT, &o, 15), -EINVAL);
    EXPECT_EQ(setopt(s, LAP_OPT_SNAP_CLIENT, reinterpret_cast<void*>(16), 16), -EFAULT);
    // Stored as an int this would be -1, so the module has to check the length while it is
    // unsigned.
    o.idLen = 0xFFFFFFFF;
    EXPECT_EQ(setopt(s, LAP_OPT_SNAP_CLIENT, &o, sizeof o), -EINVAL);
    EXPECT_EQ(setopt(s, LAP_OPT_RECEIVING_DEV, nullptr, 0), 0);
    LapMreq r{};
    EXPECT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &r, 15), -EINVAL);
    r.ifindex = 42;
    EXPECT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &r, sizeof r), -ENODEV);
    r.ifindex = 3;
    r.type = LAP_MR_MULTICAST;
    // It would fit the 8 address bytes of the request, but an Ethernet address has 6.
    r.alen = 7;
    EXPECT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &r, sizeof r), -EINVAL);
    // Far longer than the request's address field. The call must fail before any bytes are
    // compared.
    r.alen = 0xFFFF;
    EXPECT_EQ(setopt(s, LAP_OPT_DROP_MEMBERSHIP, &r, sizeof r), -EADDRNOTAVAIL);
    int len = 4;
    int v;
    EXPECT_EQ(kapi_sock_getsockopt(s, SOL_LAP, 1, &v, &len), -EOPNOTSUPP);
}

// Looks for a 6-byte address in the device's own multicast list, so the cases check what reached
// the device and not the socket's records.
bool hasGroup(const net_device& d, const uint8_t* mac) {
    for (dev_mc_list* m = d.mc_list; m; m = m->next)
        if (m->addrlen == 6 && std::memcmp(m->addr, mac, 6) == 0)
            return true;
    return false;
}

TEST_F(Lap, MembershipsAreCountedAndGoWithTheSocket) {
    net_socket* s = open();
    LapMreq r{};
    r.ifindex = 3;
    r.type = LAP_MR_MULTICAST;
    r.alen = 6;
    std::memcpy(r.address, kDefaultDest, 6);
    ASSERT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &r, sizeof r), 0);
    ASSERT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &r, sizeof r), 0);
    // Two joins and one leave keep one use, so the device must still have the group. The second
    // leave removes it, and a third finds nothing.
    ASSERT_EQ(setopt(s, LAP_OPT_DROP_MEMBERSHIP, &r, sizeof r), 0);
    EXPECT_TRUE(hasGroup(eth_.dev, kDefaultDest));
    ASSERT_EQ(setopt(s, LAP_OPT_DROP_MEMBERSHIP, &r, sizeof r), 0);
    EXPECT_FALSE(hasGroup(eth_.dev, kDefaultDest));
    EXPECT_EQ(setopt(s, LAP_OPT_DROP_MEMBERSHIP, &r, sizeof r), -EADDRNOTAVAIL);

    LapMreq promisc{};
    promisc.ifindex = 3;
    promisc.type = LAP_MR_PROMISC;
    LapMreq allmulti = promisc;
    allmulti.type = LAP_MR_ALLMULTI;
    // Joined twice again, and left that way, so that closing the socket has an entry with a count
    // of 2 to withdraw.
    ASSERT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &r, sizeof r), 0);
    ASSERT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &r, sizeof r), 0);
    ASSERT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &promisc, sizeof promisc), 0);
    ASSERT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &promisc, sizeof promisc), 0);
    ASSERT_EQ(setopt(s, LAP_OPT_ADD_MEMBERSHIP, &allmulti, sizeof allmulti), 0);
    // Both counters would be 2 here if a repeated join were passed on to the device.
    EXPECT_EQ(eth_.dev.promiscuity, 1);  // one entry, counted twice, applied once
    EXPECT_EQ(eth_.dev.allmulti, 1);

    dev_close(&eth_.dev);  // down: withdrawn
    EXPECT_FALSE(hasGroup(eth_.dev, kDefaultDest));
    EXPECT_EQ(eth_.dev.promiscuity, 0);
    dev_open(&eth_.dev);  // up: applied again
    EXPECT_TRUE(hasGroup(eth_.dev, kDefaultDest));
    EXPECT_EQ(eth_.dev.promiscuity, 1);

    close(s);  // each entry withdrawn once, whatever its count
    EXPECT_FALSE(hasGroup(eth_.dev, kDefaultDest));
    EXPECT_EQ(eth_.dev.promiscuity, 0);
    EXPECT_EQ(eth_.dev.allmulti, 0);
    EXPECT_EQ(eth_.dev.mc_count, 0);
}

TEST_F(Lap, ASocketBoundToADeviceThatGoesReceivesNothing) {
    // A local device, so it has to be unregistered before the case returns and the object goes
    // away.
    FakeDev extra;
    setupDev(extra, "test0", 12, 0x09);
    ASSERT_EQ(register_netdev(&extra.dev), 0);
    net_socket* s = open(kProto, 12);
    ASSERT_EQ(snapClient(s), 0);
    deliver(extra, frame(kDefaultDest, peer_, Bytes{1, 2}, kSnapId));
    EXPECT_EQ(recvFrom(s, 10).rc, 2);
    unregister_netdev(&extra.dev);
    LapAddress got{};
    int len = sizeof got;
    ASSERT_EQ(kapi_sock_getname(s, &got, &len, 0), 0);
    // Removing the device reset the binding. Without that, the device registered next with index
    // 12 would feed the old socket.
    EXPECT_EQ(got.ifindex, -1);
    ASSERT_EQ(register_netdev(&extra.dev), 0);  // the same index comes back
    deliver(extra, frame(kDefaultDest, peer_, Bytes{1, 2}, kSnapId));
    EXPECT_EQ(recvFrom(s, 10).rc, -EAGAIN);
    unregister_netdev(&extra.dev);
}

TEST_F(Lap, ShortageOfMemoryFailsCreationCleanly) {
    // Lets 0, 1 or 2 allocations succeed and fails the next one: in turn the sock, its private
    // record and the protocol handler's entry.
    for (unsigned long after = 0; after < 3; ++after) {
        kapi_kmalloc_fail(after, 1);
        net_socket* s = nullptr;
        EXPECT_EQ(kapi_sock_create(LAP_FAMILY, SOCK_DGRAM, kProto, &s), -ENOMEM) << after;
        kapi_kmalloc_fail(0, 0);
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(kapi_pack_count(htons(0x001D)), 0);
}

TEST_F(Lap, ASocketWhoseFrameTheDeviceStillHoldsIsFreedByTheRetryTimer) {
    // Switched on before the socket closes, so that the retry timer is set and run on the virtual
    // clock.
    kapi_clock_use_virtual(true);
    net_socket* s = open(kProto, 3);
    // The device keeps the frame, so its bytes stay charged to the socket after the close.
    eth_.hold = true;
    LapAddress to = addr(3, kDefaultDest);
    ASSERT_EQ(sendTo(s, Bytes(20, 1), &to), 20);
    int queued = 0;
    ASSERT_EQ(kapi_sock_ioctl(s, LAP_IOC_OUTQ, reinterpret_cast<unsigned long>(&queued)), 0);
    // The whole buffer is charged, not just the 20 bytes of payload.
    EXPECT_GT(queued, 20);
    size_t before = kapi_kmalloc_live();
    close(s);
    EXPECT_EQ(kapi_kmalloc_live(), before - 2);  // its private record and the protocol's handler; the sock waits
    // Freeing the frames takes the charge off the socket, but nothing frees the socket itself
    // until the timer runs.
    for (sk_buff* skb : eth_.held)
        kfree_skb(skb);
    eth_.held.clear();
    size_t waiting = kapi_kmalloc_live();
    // The timer was set for 1000 ticks after the close. One tick short of that nothing may change,
    // and the next tick frees the sock, one allocation.
    kapi_clock_advance(999);
    EXPECT_EQ(kapi_kmalloc_live(), waiting);
    kapi_clock_advance(1);
    EXPECT_EQ(kapi_kmalloc_live(), waiting - 1);
    kapi_clock_use_virtual(false);
}

}  // namespace
