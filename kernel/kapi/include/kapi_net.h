// kapi_net: the kernel's socket layer, device layer and 802.2/SNAP client
// registration, as a protocol-family module uses them. On the build host the
// devices are the board's (or a unit test's fake devices); on the target the
// kernel serves these calls.
//
// Locking: every list here (families, devices, packet handlers, clients,
// notifiers, receive queues) is guarded by the interrupt mask, as the network
// bottom half and the kernel's spin locks guard them; a receive handler runs
// with the mask held. The routing-netlink lock (rtnl_lock) is a sleeping
// lock of its own that serialises membership changes against device events.
#pragma once

#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cstdint>

#include "kapi.h"

struct sock;
struct net_device;

// ---- buffers -------------------------------------------------------------
struct sk_buff {
    sk_buff* next = nullptr;  // queue link, owned by the queue holding it
    sock* sk = nullptr;       // the socket it is accounted to
    net_device* dev = nullptr;
    timeval stamp{};
    unsigned char* head = nullptr;  // [head, end) is the block
    unsigned char* data = nullptr;  // [data, tail) is the payload
    unsigned char* tail = nullptr;
    unsigned char* end = nullptr;
    unsigned char* mac = nullptr;  // the link header of a received frame
    unsigned int len = 0;
    unsigned int truesize = 0;  // what the frame costs its socket's buffer
    uint16_t protocol = 0;      // network byte order
    uint8_t pkt_type = 0;       // PACKET_HOST .. PACKET_LOOPBACK
    uint32_t priority = 0;
    alignas(8) unsigned char cb[48] = {};  // the owning layer's control area
    void (*destructor)(sk_buff*) = nullptr;
};

// nullptr when no memory (kmalloc's failure injection reaches it).
sk_buff* alloc_skb(unsigned int size, int gfp);
void kfree_skb(sk_buff* skb);
// A buffer of its own with the same bytes, offsets and fields (not owned).
sk_buff* skb_clone(const sk_buff* skb, int gfp);
void skb_reserve(sk_buff* skb, unsigned int len);
unsigned char* skb_put(sk_buff* skb, unsigned int len);
unsigned char* skb_push(sk_buff* skb, unsigned int len);
unsigned char* skb_pull(sk_buff* skb, unsigned int len);  // nullptr when shorter
unsigned int skb_headroom(const sk_buff* skb);

// Copies `len` bytes from a vector of user buffers (advancing it, as the
// kernel's does); 0 or -EFAULT.
int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len);
// Copies `len` bytes of the frame from `offset` into a user vector.
int skb_copy_datagram_iovec(const sk_buff* skb, int offset, iovec* to, int len);

struct sk_buff_head {
    sk_buff* first = nullptr;
    sk_buff* last = nullptr;
    uint32_t qlen = 0;
};
// These take the interrupt mask themselves.
void skb_queue_head_init(sk_buff_head* q);
void skb_queue_tail(sk_buff_head* q, sk_buff* skb);
sk_buff* skb_dequeue(sk_buff_head* q);
void skb_queue_purge(sk_buff_head* q);
// The first buffer, left on the queue; the caller holds the mask.
sk_buff* skb_peek(sk_buff_head* q);

// ---- devices -------------------------------------------------------------
inline constexpr unsigned int IFF_UP_K = 0x1;
inline constexpr int NET_XMIT_SUCCESS = 0;
inline constexpr int NET_XMIT_DROP = 1;
inline constexpr int NET_XMIT_CN = 2;

struct dev_mc_list {
    dev_mc_list* next;
    unsigned char addr[8];
    unsigned char addrlen;
    int users;
};

struct net_device {
    char name[16] = {};
    int ifindex = 0;
    unsigned short type = ARPHRD_ETHER;
    unsigned int mtu = 1500;
    unsigned short hard_header_len = 14;
    unsigned char addr_len = 6;
    unsigned char dev_addr[8] = {};
    unsigned char broadcast[8] = {};
    unsigned int flags = 0;  // IFF_UP_K
    int promiscuity = 0;
    int allmulti = 0;
    dev_mc_list* mc_list = nullptr;
    int mc_count = 0;
    // Builds the link header in front of the payload toward `daddr`
    // (nullptr: the broadcast address); the header length, or negative.
    int (*hard_header)(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
                       unsigned int len) = nullptr;
    // The source address of a received frame; its length.
    int (*hard_header_parse)(const sk_buff* skb, unsigned char* haddr) = nullptr;
    // Takes the buffer in every case: NET_XMIT_SUCCESS, _DROP or _CN, or another positive refusal.
    int (*hard_start_xmit)(sk_buff* skb, net_device* dev) = nullptr;
    // Called (mask held) after the multicast list, promiscuity or all-multicast count changed.
    void (*set_multicast_list)(net_device* dev) = nullptr;
    void* priv = nullptr;
    int kapi_refs = 0;  // owned by kapi
};

// The Ethernet framing: hard_header, hard_header_parse, lengths, broadcast.
void ether_setup(net_device* dev);
// Classifies a received Ethernet frame: its mac header, packet type and
// protocol (ETH_P_802_2 for a length field), the header pulled.
uint16_t eth_type_trans(sk_buff* skb, net_device* dev);

// For the board and tests: a device joins (its index given, > 0, unique) or
// leaves the kernel; the notifier hears NETDEV_REGISTER/UNREGISTER.
int register_netdev(net_device* dev);
void unregister_netdev(net_device* dev);
// Up and down: the notifier hears NETDEV_UP/NETDEV_DOWN.
int dev_open(net_device* dev);
int dev_close(net_device* dev);

// A counted reference (dev_put releases it); nullptr when no such device.
net_device* dev_get_by_index(int ifindex);
net_device* dev_get_by_name(const char* name);
void dev_put(net_device* dev);
// Hands a frame to its device; takes the buffer. The driver's result, or NET_XMIT_DROP
// when the device is down or has no transmit.
int dev_queue_xmit(sk_buff* skb);

int dev_mc_add(net_device* dev, const void* addr, int alen, int glbl);
int dev_mc_delete(net_device* dev, const void* addr, int alen, int glbl);
void dev_set_promiscuity(net_device* dev, int inc);
void dev_set_allmulti(net_device* dev, int inc);
// The device ioctls of an ordinary socket (SIOCGIFINDEX, SIOCGIFHWADDR,
// SIOCGIFMTU, SIOCGIFFLAGS, SIOCGIFNAME) on a user struct ifreq.
int dev_ioctl(unsigned int cmd, void* uarg);

void rtnl_lock();
void rtnl_unlock();

inline constexpr unsigned long NETDEV_UP = 1;
inline constexpr unsigned long NETDEV_DOWN = 2;
inline constexpr unsigned long NETDEV_REGISTER = 5;
inline constexpr unsigned long NETDEV_UNREGISTER = 6;
struct notifier_block {
    int (*notifier_call)(notifier_block* self, unsigned long event, void* dev);
    notifier_block* next;
    int priority;
};
// Device events come with the routing-netlink lock held.
int register_netdevice_notifier(notifier_block* nb);
int unregister_netdevice_notifier(notifier_block* nb);

// ---- receiving -----------------------------------------------------------
struct packet_type {
    uint16_t type;        // network byte order
    net_device* dev;      // nullptr: every device
    int (*func)(sk_buff* skb, net_device* dev, packet_type* pt);
    void* data;
    packet_type* next;    // owned by kapi
};
void dev_add_pack(packet_type* pt);
void dev_remove_pack(packet_type* pt);
// The number of packet handlers registered for `type` (network byte order), for tests.
int kapi_pack_count(uint16_t type);

// A driver hands a classified frame (eth_type_trans) to the stack: every
// handler of its protocol gets its own copy, 802.2 frames go to their SNAP or
// 802.2 client. Runs the handlers on the calling thread with the mask held.
void netif_rx(sk_buff* skb);

// 802.2 and SNAP clients.
struct datalink_proto {
    unsigned char type[8];  // the SAP, or the 5-byte SNAP identifier
    int type_len;
    int (*rcvfunc)(sk_buff* skb, net_device* dev, packet_type* pt);
    // Prepends the LLC (and SNAP) header and the link header toward `dest`.
    void (*datalink_header)(datalink_proto* dl, sk_buff* skb, const unsigned char* dest);
    datalink_proto* next;  // owned by kapi
};
// nullptr when the identifier is taken or no memory.
datalink_proto* register_snap_client(const unsigned char* desc, int (*rcvfunc)(sk_buff*, net_device*, packet_type*));
void unregister_snap_client(const unsigned char* desc);
datalink_proto* register_8022_client(unsigned char type, int (*rcvfunc)(sk_buff*, net_device*, packet_type*));
void unregister_8022_client(unsigned char type);
int kapi_datalink_count();  // registered clients, for tests

// ---- sockets ---------------------------------------------------------------
struct net_socket;
struct proto_ops;

struct sock {
    int family = 0;
    uint16_t num = 0;          // the protocol, network byte order
    int bound_dev_if = 0;
    sk_buff_head receive_queue;
    int rmem_alloc = 0;        // guarded by the mask
    int wmem_alloc = 0;
    int rcvbuf = 65535;
    int sndbuf = 65535;
    uint32_t priority = 0;
    bool rcvtstamp = false;    // SO_TIMESTAMP
    timeval stamp{};           // the last frame's arrival, when not sent as a message
    bool dead = false;
    int err = 0;
    wait_queue_head_t sleep;
    net_socket* socket = nullptr;
    void* protinfo = nullptr;  // the family's own record
    sock* next = nullptr;      // the family's list
    timer_list timer;
    void (*data_ready)(sock* sk, int len) = nullptr;
};

struct net_socket {
    short type = 0;
    const proto_ops* ops = nullptr;
    sock* sk = nullptr;
    file* filp = nullptr;
};

struct scm_cookie;
struct proto_ops {
    int family;
    int (*release)(net_socket* s);
    int (*bind)(net_socket* s, sockaddr* addr, int len);
    int (*getname)(net_socket* s, sockaddr* addr, int* len, int peer);
    unsigned int (*poll)(file* f, net_socket* s, poll_table* wait);
    int (*ioctl)(net_socket* s, unsigned int cmd, unsigned long arg);
    // optval is a user pointer.
    int (*setsockopt)(net_socket* s, int level, int optname, char* optval, int optlen);
    int (*getsockopt)(net_socket* s, int level, int optname, char* optval, int* optlen);
    // The vector's bases and msg_control are user pointers; the name and the
    // vector itself are kernel copies.
    int (*sendmsg)(net_socket* s, msghdr* m, int len, scm_cookie* scm);
    int (*recvmsg)(net_socket* s, msghdr* m, int size, int flags, scm_cookie* scm);
};

struct net_proto_family {
    int family;
    int (*create)(net_socket* s, int protocol);
};
int sock_register(const net_proto_family* ops);  // -EEXIST when taken
int sock_unregister(int family);

sock* sk_alloc(int family, int gfp, int zero);
void sk_free(sock* sk);
void sock_init_data(net_socket* s, sock* sk);
// Detaches the socket from its user side: nobody waits on it any more.
void sock_orphan(sock* sk);
void skb_set_owner_r(sk_buff* skb, sock* sk);
void skb_set_owner_w(sk_buff* skb, sock* sk);
// The next datagram (left queued with MSG_PEEK); waits unless noblock. nullptr with *err set.
sk_buff* skb_recv_datagram(sock* sk, unsigned int flags, int noblock, int* err);
void skb_free_datagram(sock* sk, sk_buff* skb);
unsigned int datagram_poll(file* f, net_socket* s, poll_table* wait);
// Appends a control message to the user's msg_control (MSG_CTRUNC when it does not fit).
int put_cmsg(msghdr* m, int level, int type, int len, const void* data);
void sock_recv_timestamp(msghdr* m, sock* sk, const sk_buff* skb);

// The kernel's own values of the socket-level options, whatever the C library's.
inline constexpr int KAPI_SOL_SOCKET = 1;
inline constexpr int KAPI_SO_PRIORITY = 12;
inline constexpr int KAPI_SO_RCVBUF = 8;
inline constexpr int KAPI_SO_SNDBUF = 7;
inline constexpr int KAPI_SO_TYPE = 3;
inline constexpr int KAPI_SO_TIMESTAMP = 29;

// A capability of the calling task (CAP_NET_RAW ...).
bool capable(int cap);
inline constexpr int CAP_NET_ADMIN_K = 12;
inline constexpr int CAP_NET_RAW_K = 13;

// The system calls as the board serves them for platform/devio (and as a
// unit test makes them). Negative errors; the user pointers are the caller's.
int kapi_sock_create(int family, int type, int protocol, net_socket** out);
int kapi_sock_release(net_socket* s);
int kapi_sock_bind(net_socket* s, const void* uaddr, int len);
int kapi_sock_getname(net_socket* s, void* uaddr, int* len, int peer);
// `m`: a kernel copy of the header and of its vector; the name, the vector's
// bases and msg_control are user pointers. Returns the bytes or an error;
// recvmsg updates m->msg_namelen, m->msg_controllen and m->msg_flags.
int kapi_sock_sendmsg(net_socket* s, msghdr* m, int flags);
int kapi_sock_recvmsg(net_socket* s, msghdr* m, int flags);
int kapi_sock_setsockopt(net_socket* s, int level, int name, const void* uval, int len);
int kapi_sock_getsockopt(net_socket* s, int level, int name, void* uval, int* len);
int kapi_sock_ioctl(net_socket* s, unsigned int cmd, unsigned long arg);
// Readiness as the family's poll reports it (POLLIN_K | POLLOUT_K).
unsigned int kapi_sock_poll(net_socket* s);
// Calls fn(arg) whenever the socket's readiness may have changed.
void kapi_sock_poll_notify(net_socket* s, void (*fn)(void*), void* arg);
