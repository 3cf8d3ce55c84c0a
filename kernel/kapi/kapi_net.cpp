// The host's socket layer, device layer and 802.2/SNAP clients.
#include "kapi_net.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace {

// Guarded by the interrupt mask.
net_device* g_devs[64] = {};
packet_type* g_packs = nullptr;
// SNAP and 802.2 clients share this list and are told apart by type_len, 5 or 1.
datalink_proto* g_clients = nullptr;
notifier_block* g_notifiers = nullptr;
// Indexed by family number; sock_register refuses 0, so that entry stays null.
const net_proto_family* g_families[32] = {};

// The routing-netlink lock: the kernel's semaphore, held across device events and membership changes.
std::mutex& g_rtnl = *new std::mutex;

// Callers hold g_rtnl and the mask, so a callback must not take g_rtnl again: a std::mutex is not
// recursive. The newest notifier is called first.
void notify(unsigned long event, net_device* dev) {
    for (notifier_block* nb = g_notifiers; nb; nb = nb->next)
        nb->notifier_call(nb, event, dev);
}

// Puts the 14-byte Ethernet header in front of the data. A null daddr means broadcast and a null
// saddr the device's own address. Without enough headroom the buffer is left as it was.
int eth_header(sk_buff* skb, net_device* dev, unsigned short type, const void* daddr, const void* saddr,
               unsigned int len) {
    unsigned char* h = skb_push(skb, ETH_HLEN);
    if (!h)
        return -ENOSPC;
    std::memcpy(h, daddr ? daddr : dev->broadcast, ETH_ALEN);
    std::memcpy(h + ETH_ALEN, saddr ? saddr : dev->dev_addr, ETH_ALEN);
    // For ETH_P_802_3 the last field carries the length of what follows instead of a type: len 108
    // is stored as 0x006C.
    uint16_t field = htons(type == ETH_P_802_3 ? static_cast<uint16_t>(len) : type);
    std::memcpy(h + 2 * ETH_ALEN, &field, 2);
    return ETH_HLEN;
}

// Reads the sender's address, the second six bytes of the frame; returns 0 when no link header was
// recorded in mac.
int eth_header_parse(const sk_buff* skb, unsigned char* haddr) {
    if (!skb->mac)
        return 0;
    std::memcpy(haddr, skb->mac + ETH_ALEN, ETH_ALEN);
    return ETH_ALEN;
}

// 802.2 and SNAP: the header of a received 802.2 frame picks its client.
datalink_proto* findClient(const unsigned char* type, int len) {
    for (datalink_proto* d = g_clients; d; d = d->next)
        if (d->type_len == len && std::memcmp(d->type, type, static_cast<size_t>(len)) == 0)
            return d;
    return nullptr;
}

// These two are not on g_packs; they are only what llcDeliver passes as the packet_type argument
// of a client's rcvfunc.
packet_type g_llcType{htons(ETH_P_802_2), nullptr, nullptr, nullptr, nullptr};
packet_type g_snapType{htons(ETH_P_SNAP), nullptr, nullptr, nullptr, nullptr};

// Owns skb: it goes to one client or is freed. Three bytes are the shortest header, two service
// access points and a control byte.
void llcDeliver(sk_buff* skb, net_device* dev) {
    if (skb->len < 3) {
        kfree_skb(skb);
        return;
    }
    const unsigned char* llc = skb->data;
    if (llc[0] == 0xAA && llc[1] == 0xAA && llc[2] == 0x03) {
        // A SNAP header is those three bytes plus a five-byte identifier, hence 8. With no
        // matching client the frame is freed, without trying a one-byte client for 0xAA.
        datalink_proto* d = skb->len >= 8 ? findClient(llc + 3, 5) : nullptr;
        if (d) {
            skb_pull(skb, 8);
            d->rcvfunc(skb, dev, &g_snapType);
            return;
        }
    } else if (datalink_proto* d = findClient(llc, 1)) {
        // Only data moves past the header; skb->mac still points to the link header, so the client
        // can parse the sender from it.
        skb_pull(skb, 3);
        d->rcvfunc(skb, dev, &g_llcType);
        return;
    }
    kfree_skb(skb);
}

// Headers are pushed from the inside out: 802.2 first, then the device's own. Over Ethernet this
// takes 8 + 14 = 22 bytes of headroom with SNAP and 3 + 14 = 17 without.
void llcHeader(datalink_proto* dl, sk_buff* skb, const unsigned char* dest, bool snap) {
    unsigned char* h = skb_push(skb, snap ? 8 : 3);
    if (!h)
        return;
    if (snap) {
        h[0] = 0xAA;
        h[1] = 0xAA;
        h[2] = 0x03;
        std::memcpy(h + 3, dl->type, 5);
    } else {
        h[0] = dl->type[0];
        h[1] = dl->type[0];
        h[2] = 0x03;
    }
    // skb->dev must be set by now. The length passed on is taken before the link header is pushed,
    // so it covers the 802.2 header and payload: 100 bytes sent through SNAP give 108. The null
    // source selects the device's own address.
    net_device* dev = skb->dev;
    if (dev->hard_header)
        dev->hard_header(skb, dev, ETH_P_802_3, dest, nullptr, skb->len);
}

void snapHeader(datalink_proto* dl, sk_buff* skb, const unsigned char* dest) { llcHeader(dl, skb, dest, true); }
void p8022Header(datalink_proto* dl, sk_buff* skb, const unsigned char* dest) { llcHeader(dl, skb, dest, false); }

datalink_proto* addClient(const unsigned char* type, int len, int (*rcv)(sk_buff*, net_device*, packet_type*),
                          void (*header)(datalink_proto*, sk_buff*, const unsigned char*)) {
    // Allocated before masking, since a GFP_KERNEL allocation may sleep. A type that is already
    // taken gives the memory back and returns null.
    void* mem = kmalloc(sizeof(datalink_proto), GFP_KERNEL);
    if (!mem)
        return nullptr;
    kapi_mask_guard g;
    if (findClient(type, len)) {
        kfree(mem);
        return nullptr;
    }
    auto* d = new (mem) datalink_proto{};
    // The type bytes are copied, so the caller's need not outlive the call; register_8022_client
    // passes the address of its own parameter.
    std::memcpy(d->type, type, static_cast<size_t>(len));
    d->type_len = len;
    d->rcvfunc = rcv;
    d->datalink_header = header;
    d->next = g_clients;
    g_clients = d;
    return d;
}

void removeClient(const unsigned char* type, int len) {
    datalink_proto* gone = nullptr;
    {
        kapi_mask_guard g;
        // p points at the link that leads to the entry, so the head of the list and later entries
        // are unlinked the same way.
        for (datalink_proto** p = &g_clients; *p; p = &(*p)->next)
            if ((*p)->type_len == len && std::memcmp((*p)->type, type, static_cast<size_t>(len)) == 0) {
                gone = *p;
                *p = gone->next;
                break;
            }
    }
    kfree(gone);
}

void skbDestructNone(sk_buff*) {}

// Undoes the charge of skb_set_owner_r. truesize is fixed at allocation, so pushes, pulls and
// trims in between do not upset the balance.
void rfree(sk_buff* skb) {
    if (skb->sk) {
        kapi_mask_guard g;
        skb->sk->rmem_alloc -= static_cast<int>(skb->truesize);
    }
}

void wfree(sk_buff* skb) {
    if (skb->sk) {
        kapi_mask_guard g;
        skb->sk->wmem_alloc -= static_cast<int>(skb->truesize);
    }
}

// Installed by sock_init_data; wakes the sleepers in skb_recv_datagram.
void defaultDataReady(sock* sk, int) { wake_up_interruptible(&sk->sleep); }

}  // namespace

// ---- buffers ---------------------------------------------------------------
sk_buff* alloc_skb(unsigned int size, int gfp) {
    if (size > KMALLOC_MAX - sizeof(sk_buff) - 16)
        return nullptr;
    void* mem = kmalloc(sizeof(sk_buff) + size, gfp);
    if (!mem)
        return nullptr;
    auto* skb = new (mem) sk_buff{};
    skb->head = reinterpret_cast<unsigned char*>(skb + 1);
    // All room starts behind the data. A caller that will push headers must call skb_reserve
    // first.
    skb->data = skb->tail = skb->head;
    skb->end = skb->head + size;
    // The struct is counted as well, so even an empty buffer costs its socket something.
    skb->truesize = static_cast<unsigned int>(size + sizeof(sk_buff));
    return skb;
}

void kfree_skb(sk_buff* skb) {
    if (!skb)
        return;
    // The destructor runs while the buffer is still whole, because rfree and wfree read sk and
    // truesize from it. The buffer must be off any queue by now, as nothing here unlinks it.
    if (skb->destructor)
        skb->destructor(skb);
    skb->~sk_buff();
    kfree(skb);
}

// A full copy of header fields and data, so either buffer can be changed without touching the
// other. The owner and destructor are not carried over: the copy is charged to no socket.
sk_buff* skb_clone(const sk_buff* skb, int gfp) {
    auto size = static_cast<unsigned int>(skb->end - skb->head);
    sk_buff* c = alloc_skb(size, gfp);
    if (!c)
        return nullptr;
    std::memcpy(c->head, skb->head, size);
    // Pointers are carried over as offsets from head: data 14 bytes into the old block is 14 bytes
    // into the new one.
    c->data = c->head + (skb->data - skb->head);
    c->tail = c->head + (skb->tail - skb->head);
    c->mac = skb->mac ? c->head + (skb->mac - skb->head) : nullptr;
    c->len = skb->len;
    c->dev = skb->dev;
    c->stamp = skb->stamp;
    c->protocol = skb->protocol;
    c->pkt_type = skb->pkt_type;
    c->priority = skb->priority;
    std::memcpy(c->cb, skb->cb, sizeof c->cb);
    return c;
}

// Turns room at the end into headroom, and is meant for a buffer that is still empty: after
// alloc_skb(128), reserving 22 leaves 22 bytes in front and 106 behind. A len that does not fit
// changes nothing.
void skb_reserve(sk_buff* skb, unsigned int len) {
    if (len > static_cast<unsigned int>(skb->end - skb->tail))
        return;
    skb->data += len;
    skb->tail += len;
}

// Returns the old tail, where the caller writes its len new bytes, or null with the buffer
// unchanged when the room behind is too small.
unsigned char* skb_put(sk_buff* skb, unsigned int len) {
    if (len > static_cast<unsigned int>(skb->end - skb->tail))
        return nullptr;
    unsigned char* p = skb->tail;
    skb->tail += len;
    skb->len += len;
    return p;
}

// Returns the new start of the data, where the header goes, or null with the buffer unchanged when
// the headroom is too small.
unsigned char* skb_push(sk_buff* skb, unsigned int len) {
    if (len > skb_headroom(skb))
        return nullptr;
    skb->data -= len;
    skb->len += len;
    return skb->data;
}

unsigned char* skb_pull(sk_buff* skb, unsigned int len) {
    if (len > skb->len)
        return nullptr;
    // The bytes are not erased; they become headroom, which keeps skb->mac valid after
    // eth_type_trans pulls the link header.
    skb->data += len;
    skb->len -= len;
    return skb->data;
}

unsigned int skb_headroom(const sk_buff* skb) { return static_cast<unsigned int>(skb->data - skb->head); }

// Uses up the iovecs as it copies, so a second call goes on where the first stopped. With pieces
// of 4 and 10 bytes, a len of 6 takes 4 and 2 and leaves 8 in the second. No piece count is
// passed: the pieces must hold at least len bytes together.
int memcpy_fromiovec(unsigned char* kdata, iovec* iov, int len) {
    while (len > 0) {
        if (iov->iov_len) {
            int n = static_cast<int>(std::min<size_t>(iov->iov_len, static_cast<size_t>(len)));
            if (copy_from_user(kdata, iov->iov_base, static_cast<unsigned long>(n)))
                return -EFAULT;
            kdata += n;
            len -= n;
            iov->iov_len -= static_cast<size_t>(n);
            iov->iov_base = static_cast<char*>(iov->iov_base) + n;
        }
        ++iov;
    }
    return 0;
}

// The mirror of memcpy_fromiovec: the iovecs are used up, the buffer is not, so offset counts from
// skb->data on each call. The pieces must have room for len bytes.
int skb_copy_datagram_iovec(const sk_buff* skb, int offset, iovec* to, int len) {
    if (offset < 0 || len < 0 || static_cast<unsigned int>(offset + len) > skb->len)
        return -EFAULT;
    const unsigned char* from = skb->data + offset;
    while (len > 0) {
        if (to->iov_len) {
            int n = static_cast<int>(std::min<size_t>(to->iov_len, static_cast<size_t>(len)));
            if (copy_to_user(to->iov_base, from, static_cast<unsigned long>(n)))
                return -EFAULT;
            from += n;
            len -= n;
            to->iov_len -= static_cast<size_t>(n);
            to->iov_base = static_cast<char*>(to->iov_base) + n;
        }
        ++to;
    }
    return 0;
}

// Forgets what the queue held without freeing it; skb_queue_purge is the call that frees.
void skb_queue_head_init(sk_buff_head* q) { *q = sk_buff_head{}; }

// The queue links through skb->next, so a buffer can be on one queue at a time.
void skb_queue_tail(sk_buff_head* q, sk_buff* skb) {
    kapi_mask_guard g;
    skb->next = nullptr;
    if (q->last)
        q->last->next = skb;
    else
        q->first = skb;
    q->last = skb;
    ++q->qlen;
}

sk_buff* skb_dequeue(sk_buff_head* q) {
    kapi_mask_guard g;
    sk_buff* skb = q->first;
    if (skb) {
        q->first = skb->next;
        // With the last buffer gone, last must be cleared too, or the next skb_queue_tail would
        // link behind a buffer that has left.
        if (!q->first)
            q->last = nullptr;
        --q->qlen;
        skb->next = nullptr;
    }
    return skb;
}

// Takes no mask itself. The buffer stays queued, so the caller must hold the mask for as long as
// it uses the result.
sk_buff* skb_peek(sk_buff_head* q) { return q->first; }

// Each buffer is freed after skb_dequeue has dropped its guard, and its destructor gives back the
// socket's charge.
void skb_queue_purge(sk_buff_head* q) {
    while (sk_buff* skb = skb_dequeue(q))
        kfree_skb(skb);
}

// ---- devices -----------------------------------------------------------------
void ether_setup(net_device* dev) {
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->mtu = ETH_DATA_LEN;
    std::memset(dev->broadcast, 0xFF, ETH_ALEN);
    dev->hard_header = eth_header;
    dev->hard_header_parse = eth_header_parse;
}

// Records and strips the link header, sorts the frame by destination and returns the protocol in
// network byte order, the form netif_rx compares. A frame shorter than the header gives 0.
uint16_t eth_type_trans(sk_buff* skb, net_device* dev) {
    skb->dev = dev;
    skb->mac = skb->data;
    if (!skb_pull(skb, ETH_HLEN))
        return 0;
    const unsigned char* dst = skb->mac;
    // The lowest bit of the first address byte marks a group address, and broadcast is the group
    // address of all ones.
    if (dst[0] & 1)
        skb->pkt_type = std::memcmp(dst, dev->broadcast, ETH_ALEN) == 0 ? PACKET_BROADCAST : PACKET_MULTICAST;
    else if (std::memcmp(dst, dev->dev_addr, ETH_ALEN) != 0)
        skb->pkt_type = PACKET_OTHERHOST;
    else
        skb->pkt_type = PACKET_HOST;
    uint16_t field;
    std::memcpy(&field, skb->mac + 2 * ETH_ALEN, 2);
    // From 1536 up the field is a type: 0x0800 is 2048 and is returned as it came. Smaller values
    // are taken as a length.
    if (ntohs(field) >= 1536)
        return field;
    // An 802.3 length: the frame ends there (padding after it is dropped). A
    // length past the frame's end gives protocol 0, which no handler takes.
    unsigned int len = ntohs(field);
    if (len > skb->len)
        return 0;
    // A short frame is padded on the wire: with 46 bytes after the header and a length field of
    // 38, the last 8 are cut here.
    skb->tail = skb->data + len;
    skb->len = len;
    return htons(ETH_P_802_2);
}

// Takes g_rtnl and then the mask, the order used throughout, so it must not be called between
// rtnl_lock and rtnl_unlock.
int register_netdev(net_device* dev) {
    std::lock_guard<std::mutex> rt(g_rtnl);
    {
        kapi_mask_guard g;
        if (dev->ifindex <= 0)
            return -EINVAL;
        // The table size stands for no free entry. The scan runs to the end even after one is
        // found, because a later entry may hold the same name or index.
        size_t free = sizeof g_devs / sizeof g_devs[0];
        for (size_t i = 0; i < sizeof g_devs / sizeof g_devs[0]; ++i) {
            if (g_devs[i] && (g_devs[i]->ifindex == dev->ifindex || std::strcmp(g_devs[i]->name, dev->name) == 0))
                return -EEXIST;
            if (!g_devs[i] && free == sizeof g_devs / sizeof g_devs[0])
                free = i;
        }
        if (free == sizeof g_devs / sizeof g_devs[0])
            return -ENOBUFS;
        dev->kapi_refs = 0;
        g_devs[free] = dev;
        // The device is in the table before anyone is told, so a notifier can look it up. One that
        // is already up is announced as up right after.
        notify(NETDEV_REGISTER, dev);
        if (dev->flags & IFF_UP_K)
            notify(NETDEV_UP, dev);
    }
    return 0;
}

void unregister_netdev(net_device* dev) {
    {
        std::lock_guard<std::mutex> rt(g_rtnl);
        kapi_mask_guard g;
        auto* it = std::find(std::begin(g_devs), std::end(g_devs), dev);
        if (it == std::end(g_devs))
            return;
        // Notifiers hear of down before unregister and while the device is still in the table.
        // Once the entry is cleared, lookups can hand out no new references.
        if (dev->flags & IFF_UP_K) {
            dev->flags &= ~IFF_UP_K;
            notify(NETDEV_DOWN, dev);
        }
        notify(NETDEV_UNREGISTER, dev);
        *it = nullptr;
    }
    // A sender may still hold a reference for the length of one transmit.
    for (;;) {
        {
            kapi_mask_guard g;
            if (dev->kapi_refs == 0)
                break;
        }
        // Waits with neither lock held, since dev_put needs the mask to drop the last reference. A
        // caller that holds a reference of its own would wait here forever.
        std::this_thread::yield();
    }
    // Entries go whatever their user counts; with no references left and the device out of the
    // table, its memberships end with it.
    while (dev_mc_list* m = dev->mc_list) {
        dev->mc_list = m->next;
        delete m;
    }
    dev->mc_count = 0;
}

int dev_open(net_device* dev) {
    std::lock_guard<std::mutex> rt(g_rtnl);
    kapi_mask_guard g;
    // Only a real change is announced, so opening a device twice sends one NETDEV_UP. The flag is
    // set first, and notifiers see the new state.
    if (!(dev->flags & IFF_UP_K)) {
        dev->flags |= IFF_UP_K;
        notify(NETDEV_UP, dev);
    }
    return 0;
}

int dev_close(net_device* dev) {
    std::lock_guard<std::mutex> rt(g_rtnl);
    kapi_mask_guard g;
    if (dev->flags & IFF_UP_K) {
        dev->flags &= ~IFF_UP_K;
        notify(NETDEV_DOWN, dev);
    }
    return 0;
}

net_device* dev_get_by_index(int ifindex) {
    kapi_mask_guard g;
    for (net_device* d : g_devs)
        if (d && d->ifindex == ifindex) {
            // The reference is taken in the same masked section as the lookup, so
            // unregister_netdev cannot finish in between. The caller owes a dev_put.
            ++d->kapi_refs;
            return d;
        }
    return nullptr;
}

net_device* dev_get_by_name(const char* name) {
    kapi_mask_guard g;
    for (net_device* d : g_devs)
        if (d && std::strncmp(d->name, name, sizeof d->name) == 0) {
            ++d->kapi_refs;
            return d;
        }
    return nullptr;
}

// Dropping the last reference lets a waiting unregister_netdev return, so the caller must not
// touch dev afterwards.
void dev_put(net_device* dev) {
    kapi_mask_guard g;
    --dev->kapi_refs;
}

// Gives up skb in every case: it is freed when the device is missing, down or cannot send, and
// otherwise handed to the driver.
int dev_queue_xmit(sk_buff* skb) {
    net_device* dev = skb->dev;
    if (!dev || !(dev->flags & IFF_UP_K) || !dev->hard_start_xmit) {
        kfree_skb(skb);
        return NET_XMIT_DROP;
    }
    return dev->hard_start_xmit(skb, dev);
}

// Memberships are counted per address. Two adds of one address give one entry with users 2 and one
// call to the driver, which is told only when the list changes.
int dev_mc_add(net_device* dev, const void* addr, int alen, int) {
    if (alen <= 0 || alen > 8)
        return -EINVAL;
    kapi_mask_guard g;
    for (dev_mc_list* m = dev->mc_list; m; m = m->next)
        if (m->addrlen == alen && std::memcmp(m->addr, addr, static_cast<size_t>(alen)) == 0) {
            ++m->users;
            return 0;
        }
    auto* m = new (std::nothrow) dev_mc_list{};
    if (!m)
        return -ENOMEM;
    std::memcpy(m->addr, addr, static_cast<size_t>(alen));
    m->addrlen = static_cast<unsigned char>(alen);
    m->users = 1;
    m->next = dev->mc_list;
    dev->mc_list = m;
    ++dev->mc_count;
    if (dev->set_multicast_list)
        dev->set_multicast_list(dev);
    return 0;
}

int dev_mc_delete(net_device* dev, const void* addr, int alen, int) {
    kapi_mask_guard g;
    for (dev_mc_list** p = &dev->mc_list; *p; p = &(*p)->next) {
        dev_mc_list* m = *p;
        if (m->addrlen == alen && std::memcmp(m->addr, addr, static_cast<size_t>(alen)) == 0) {
            // Earlier deletes only lower the count; the last one unlinks the entry and has the
            // driver reload its filter.
            if (--m->users == 0) {
                *p = m->next;
                delete m;
                --dev->mc_count;
                if (dev->set_multicast_list)
                    dev->set_multicast_list(dev);
            }
            return 0;
        }
    }
    return -ENOENT;
}

// A counter, so that several users can ask independently. The driver hears only of changes to or
// from zero: going 0, 1, 2, 1, 0 calls it at the first and the last step. The count stops at zero.
void dev_set_promiscuity(net_device* dev, int inc) {
    kapi_mask_guard g;
    int was = dev->promiscuity;
    dev->promiscuity = std::max(0, dev->promiscuity + inc);
    if ((was == 0) != (dev->promiscuity == 0) && dev->set_multicast_list)
        dev->set_multicast_list(dev);
}

// Counts like dev_set_promiscuity, for the reception of all multicast frames.
void dev_set_allmulti(net_device* dev, int inc) {
    kapi_mask_guard g;
    int was = dev->allmulti;
    dev->allmulti = std::max(0, dev->allmulti + inc);
    if ((was == 0) != (dev->allmulti == 0) && dev->set_multicast_list)
        dev->set_multicast_list(dev);
}

int dev_ioctl(unsigned int cmd, void* uarg) {
    ifreq ifr{};
    if (copy_from_user(&ifr, uarg, sizeof ifr))
        return -EFAULT;
    ifr.ifr_name[IFNAMSIZ - 1] = '\0';
    net_device* dev = nullptr;
    // SIOCGIFNAME looks up by index; the others go by name, whose last byte was just forced to
    // zero so that it ends.
    if (cmd == SIOCGIFNAME)
        dev = dev_get_by_index(ifr.ifr_ifindex);
    else
        dev = dev_get_by_name(ifr.ifr_name);
    // The lookup has already been done, so a refused command must give its reference back.
    // Unsupported commands get -EINVAL whether or not the device exists.
    if (cmd != SIOCGIFINDEX && cmd != SIOCGIFHWADDR && cmd != SIOCGIFMTU && cmd != SIOCGIFFLAGS && cmd != SIOCGIFNAME) {
        if (dev)
            dev_put(dev);
        return -EINVAL;
    }
    if (!dev)
        return -ENODEV;
    switch (cmd) {
    case SIOCGIFINDEX:
        ifr.ifr_ifindex = dev->ifindex;
        break;
    case SIOCGIFHWADDR:
        ifr.ifr_hwaddr.sa_family = dev->type;
        // Bounded by both sides: the device's address length and the room in sa_data.
        std::memcpy(ifr.ifr_hwaddr.sa_data, dev->dev_addr, std::min<size_t>(dev->addr_len, sizeof ifr.ifr_hwaddr.sa_data));
        break;
    case SIOCGIFMTU:
        ifr.ifr_mtu = static_cast<int>(dev->mtu);
        break;
    case SIOCGIFFLAGS:
        ifr.ifr_flags = static_cast<short>(dev->flags);
        break;
    case SIOCGIFNAME:
        std::memcpy(ifr.ifr_name, dev->name, std::min(sizeof ifr.ifr_name, sizeof dev->name));
        ifr.ifr_name[IFNAMSIZ - 1] = '\0';
        break;
    }
    // ifr holds the whole answer by now, so the reference can go before the copy out.
    dev_put(dev);
    return copy_to_user(uarg, &ifr, sizeof ifr) ? -EFAULT : 0;
}

// Not recursive. While holding it, a caller must not use the functions here that take it
// themselves, such as dev_open, dev_close or register_netdev.
void rtnl_lock() { g_rtnl.lock(); }
void rtnl_unlock() { g_rtnl.unlock(); }

// Links the caller's own block, which must stay valid until it is unregistered. Devices that are
// already registered are not announced to it.
int register_netdevice_notifier(notifier_block* nb) {
    std::lock_guard<std::mutex> rt(g_rtnl);
    kapi_mask_guard g;
    nb->next = g_notifiers;
    g_notifiers = nb;
    return 0;
}

int unregister_netdevice_notifier(notifier_block* nb) {
    // Device events are sent with g_rtnl held, so no notification is under way once this returns.
    // For the same reason a notifier cannot unregister from inside its callback.
    std::lock_guard<std::mutex> rt(g_rtnl);
    kapi_mask_guard g;
    for (notifier_block** p = &g_notifiers; *p; p = &(*p)->next)
        if (*p == nb) {
            *p = nb->next;
            return 0;
        }
    return -ENOENT;
}

// ---- receiving -----------------------------------------------------------------
void dev_add_pack(packet_type* pt) {
    kapi_mask_guard g;
    pt->next = g_packs;
    g_packs = pt;
}

void dev_remove_pack(packet_type* pt) {
    kapi_mask_guard g;
    for (packet_type** p = &g_packs; *p; p = &(*p)->next)
        if (*p == pt) {
            *p = pt->next;
            return;
        }
}

// The type is compared as stored, so it is given in network byte order.
int kapi_pack_count(uint16_t type) {
    kapi_mask_guard g;
    int n = 0;
    for (packet_type* p = g_packs; p; p = p->next)
        n += p->type == type;
    return n;
}

// Takes over skb, whose dev and protocol must be set. Each matching handler gets a copy of its own
// to free; the original goes to the 802.2 clients or is freed here.
void netif_rx(sk_buff* skb) {
    // A time set by the driver is kept; zero seconds means none was set.
    if (!skb->stamp.tv_sec)
        gettimeofday(&skb->stamp, nullptr);
    kapi_mask_guard g;
    net_device* dev = skb->dev;
    for (packet_type* p = g_packs; p; p = p->next) {
        if (p->type != skb->protocol || (p->dev && p->dev != dev))
            continue;
        // The mask is held, so the allocation may not sleep. If it fails, this handler misses the
        // frame and the others still get theirs. p->next is read after func returns, so p must
        // still be valid then.
        if (sk_buff* c = skb_clone(skb, GFP_ATOMIC))
            p->func(c, dev, p);
    }
    if (skb->protocol == htons(ETH_P_802_2))
        llcDeliver(skb, dev);
    else
        kfree_skb(skb);
}

// The identifier is five bytes long. Returns null when it is already taken or memory is short.
datalink_proto* register_snap_client(const unsigned char* desc, int (*rcvfunc)(sk_buff*, net_device*, packet_type*)) {
    return addClient(desc, 5, rcvfunc, snapHeader);
}

void unregister_snap_client(const unsigned char* desc) { removeClient(desc, 5); }

datalink_proto* register_8022_client(unsigned char type, int (*rcvfunc)(sk_buff*, net_device*, packet_type*)) {
    return addClient(&type, 1, rcvfunc, p8022Header);
}

void unregister_8022_client(unsigned char type) { removeClient(&type, 1); }

int kapi_datalink_count() {
    kapi_mask_guard g;
    int n = 0;
    for (datalink_proto* d = g_clients; d; d = d->next)
        ++n;
    return n;
}

// ---- sockets ---------------------------------------------------------------------
int sock_register(const net_proto_family* ops) {
    if (ops->family <= 0 || ops->family >= 32)
        return -EINVAL;
    kapi_mask_guard g;
    if (g_families[ops->family])
        return -EEXIST;
    g_families[ops->family] = ops;
    return 0;
}

int sock_unregister(int family) {
    if (family <= 0 || family >= 32)
        return -EINVAL;
    kapi_mask_guard g;
    g_families[family] = nullptr;
    return 0;
}

// The result is not ready for use until sock_init_data has set up its queue, wait queue and timer.
sock* sk_alloc(int family, int gfp, int) {
    void* mem = kmalloc(sizeof(sock), gfp);
    if (!mem)
        return nullptr;
    auto* sk = new (mem) sock{};
    sk->family = family;
    return sk;
}

void sk_free(sock* sk) {
    if (!sk)
        return;
    // Must come first: freeing a queued buffer lowers rmem_alloc in this sock. Buffers held
    // elsewhere that are still charged to it must be gone before the call.
    skb_queue_purge(&sk->receive_queue);
    kapi_waitqueue_destroy(&sk->sleep);
    sk->~sock();
    kfree(sk);
}

// Ties the socket and the sock together in both directions; s may be null for a sock without a
// socket. A protocol that wants its own data_ready must set it after this call.
void sock_init_data(net_socket* s, sock* sk) {
    skb_queue_head_init(&sk->receive_queue);
    init_waitqueue_head(&sk->sleep);
    init_timer(&sk->timer);
    sk->socket = s;
    sk->data_ready = defaultDataReady;
    if (s)
        s->sk = sk;
}

// Cuts the sock from its socket while the protocol still holds it. dead makes a reader that wakes
// in skb_recv_datagram give up with -EBADF.
void sock_orphan(sock* sk) {
    kapi_mask_guard g;
    sk->dead = true;
    sk->socket = nullptr;
}

// Charges the buffer to the receive side until it is freed. The old destructor is overwritten
// without being run, so the buffer must not be charged already.
void skb_set_owner_r(sk_buff* skb, sock* sk) {
    kapi_mask_guard g;
    skb->sk = sk;
    skb->destructor = rfree;
    sk->rmem_alloc += static_cast<int>(skb->truesize);
}

// The same for the send side, given back by wfree.
void skb_set_owner_w(sk_buff* skb, sock* sk) {
    kapi_mask_guard g;
    skb->sk = sk;
    skb->destructor = wfree;
    sk->wmem_alloc += static_cast<int>(skb->truesize);
}

// Returns a buffer the caller must free, or null with the reason in err. Queued data comes before
// a pending error, and the error is cleared once it is reported.
sk_buff* skb_recv_datagram(sock* sk, unsigned int flags, int noblock, int* err) {
    for (;;) {
        {
            kapi_mask_guard g;
            if (sk_buff* skb = skb_peek(&sk->receive_queue)) {
                if (flags & MSG_PEEK) {
                    // Peeking hands out a copy and leaves the original queued. The copy was never
                    // charged, so its destructor must take nothing off the socket.
                    sk_buff* c = skb_clone(skb, GFP_ATOMIC);
                    if (!c)
                        *err = -ENOMEM;
                    else
                        c->destructor = skbDestructNone;
                    return c;
                }
                // Looking and taking happen under one guard, so two readers cannot get the same
                // buffer.
                return skb_dequeue(&sk->receive_queue);
            }
            if (sk->err) {
                *err = -sk->err;
                sk->err = 0;
                return nullptr;
            }
        }
        if (noblock) {
            *err = -EAGAIN;
            return nullptr;
        }
        // Being woken promises nothing, as another reader may have emptied the queue; the loop
        // then looks again and may go back to sleep.
        if (wait_event_interruptible(sk->sleep, sk->receive_queue.qlen > 0 || sk->dead) != 0) {
            *err = -EINTR;
            return nullptr;
        }
        if (sk->dead) {
            *err = -EBADF;
            return nullptr;
        }
    }
}

// Serves both kinds of result: a dequeued buffer gives back its charge, a peeked copy has none.
void skb_free_datagram(sock*, sk_buff* skb) { kfree_skb(skb); }

unsigned int datagram_poll(file* f, net_socket* s, poll_table* wait) {
    sock* sk = s->sk;
    // Joins the wait queue before looking at the receive queue, so data that arrives in between is
    // not missed. Sending is always reported as possible.
    poll_wait(f, &sk->sleep, wait);
    kapi_mask_guard g;
    unsigned int mask = POLLOUT_K;
    if (sk->receive_queue.qlen > 0)
        mask |= POLLIN_K | POLLRDNORM_K;
    return mask;
}

int put_cmsg(msghdr* m, int level, int type, int len, const void* data) {
    if (!m->msg_control || len < 0)
        return 0;
    // An item that does not fit whole is left out and flagged with MSG_CTRUNC, which still counts
    // as success.
    size_t need = CMSG_LEN(static_cast<size_t>(len));
    if (m->msg_controllen < sizeof(cmsghdr) || m->msg_controllen < need) {
        m->msg_flags |= MSG_CTRUNC;
        return 0;
    }
    cmsghdr h{};
    h.cmsg_level = level;
    h.cmsg_type = type;
    h.cmsg_len = need;
    if (copy_to_user(m->msg_control, &h, sizeof h) ||
        copy_to_user(static_cast<char*>(m->msg_control) + CMSG_LEN(0), data, static_cast<unsigned long>(len)))
        return -EFAULT;
    // Moves on by the padded size, but not past the end. On a 64-bit system 4 bytes of data need
    // 20 and pad to 24; with exactly 20 left, the step is 20. kapi_sock_recvmsg reads the total
    // written from this movement.
    size_t step = std::min(static_cast<size_t>(CMSG_SPACE(static_cast<size_t>(len))), static_cast<size_t>(m->msg_controllen));
    m->msg_control = static_cast<char*>(m->msg_control) + step;
    m->msg_controllen -= step;
    return 0;
}

// The time goes out with the message if the socket asked for it, and is otherwise kept in the
// sock.
void sock_recv_timestamp(msghdr* m, sock* sk, const sk_buff* skb) {
    if (sk->rcvtstamp)
        put_cmsg(m, KAPI_SOL_SOCKET, KAPI_SO_TIMESTAMP, sizeof skb->stamp, &skb->stamp);
    else
        sk->stamp = skb->stamp;
}

bool capable(int cap) { return kapi_task_capable(kapi_current(), cap); }

// ---- system calls ----------------------------------------------------------------
int kapi_sock_create(int family, int type, int protocol, net_socket** out) {
    *out = nullptr;
    if (family <= 0 || family >= 32)
        return -EAFNOSUPPORT;
    const net_proto_family* fam;
    {
        kapi_mask_guard g;
        // Only the table lookup is masked; create runs after the guard is gone.
        fam = g_families[family];
    }
    if (!fam)
        return -EAFNOSUPPORT;
    auto* s = new (std::nothrow) net_socket{};
    if (!s)
        return -ENOMEM;
    s->type = static_cast<short>(type);
    int rc = fam->create(s, protocol);
    if (rc < 0) {
        // Only the net_socket is freed here, so a failing create must already have released
        // whatever it attached.
        delete s;
        return rc;
    }
    *out = s;
    return 0;
}

int kapi_sock_release(net_socket* s) {
    if (!s)
        return -EBADF;
    int rc = s->ops ? s->ops->release(s) : 0;
    // The socket is gone even if release reports an error, so s must not be used again whatever is
    // returned.
    delete s;
    return rc;
}

int kapi_sock_bind(net_socket* s, const void* uaddr, int len) {
    // Zeroed, so a protocol that reads past a short address finds zeros. It is still handed the
    // caller's len to check.
    sockaddr_storage a{};
    if (len < 0 || static_cast<size_t>(len) > sizeof a)
        return -EINVAL;
    if (copy_from_user(&a, uaddr, static_cast<unsigned long>(len)))
        return -EFAULT;
    return s->ops->bind(s, reinterpret_cast<sockaddr*>(&a), len);
}

int kapi_sock_getname(net_socket* s, void* uaddr, int* len, int peer) {
    sockaddr_storage a{};
    int n = static_cast<int>(sizeof a);
    int rc = s->ops->getname(s, reinterpret_cast<sockaddr*>(&a), &n, peer);
    if (rc < 0)
        return rc;
    // Copies what fits but reports the full length: a 16-byte address into 8 bytes of room copies
    // 8 and sets len to 16, which shows the cut.
    int copy = std::min(n, *len);
    if (copy > 0 && copy_to_user(uaddr, &a, static_cast<unsigned long>(copy)))
        return -EFAULT;
    *len = n;
    return 0;
}

int kapi_sock_sendmsg(net_socket* s, msghdr* m, int flags) {
    sockaddr_storage name{};
    // The header is copied but the iovec array is shared, so pieces used up by memcpy_fromiovec
    // are used up in the caller's array as well.
    msghdr k = *m;
    if (m->msg_name) {
        if (m->msg_namelen > sizeof name)
            return -EINVAL;
        if (copy_from_user(&name, m->msg_name, m->msg_namelen))
            return -EFAULT;
        k.msg_name = &name;
    }
    size_t total = 0;
    for (size_t i = 0; i < m->msg_iovlen; ++i) {
        total += m->msg_iov[i].iov_len;
        // The protocol takes the length as an int, so larger totals are refused.
        if (total > 0x7FFFFFFF)
            return -EINVAL;
    }
    k.msg_flags = flags;
    return s->ops->sendmsg(s, &k, static_cast<int>(total), nullptr);
}

int kapi_sock_recvmsg(net_socket* s, msghdr* m, int flags) {
    sockaddr_storage name{};
    msghdr k = *m;
    // The protocol writes the address into name, and only what fits goes to the user below.
    k.msg_name = m->msg_name ? &name : nullptr;
    k.msg_namelen = m->msg_name ? static_cast<socklen_t>(sizeof name) : 0;
    k.msg_flags = 0;
    size_t total = 0;
    for (size_t i = 0; i < m->msg_iovlen; ++i) {
        total += m->msg_iov[i].iov_len;
        if (total > 0x7FFFFFFF)
            return -EINVAL;
    }
    int rc = s->ops->recvmsg(s, &k, static_cast<int>(total), flags, nullptr);
    if (rc < 0)
        return rc;
    if (m->msg_name) {
        // As in kapi_sock_getname, the address is cut to the caller's room while the full length
        // is reported.
        socklen_t n = std::min(k.msg_namelen, m->msg_namelen);
        if (n && copy_to_user(m->msg_name, &name, n))
            return -EFAULT;
        m->msg_namelen = k.msg_namelen;
    }
    // put_cmsg moves k.msg_control forward as it writes, so the distance from the start is the
    // number of control bytes delivered: 0 if there were none.
    m->msg_controllen = static_cast<size_t>(static_cast<char*>(k.msg_control) - static_cast<char*>(m->msg_control));
    m->msg_flags = k.msg_flags;
    return rc;
}

int kapi_sock_setsockopt(net_socket* s, int level, int name, const void* uval, int len) {
    if (level != KAPI_SOL_SOCKET)
        return s->ops->setsockopt(s, level, name, static_cast<char*>(const_cast<void*>(uval)), len);
    int v = 0;
    if (len < static_cast<int>(sizeof v))
        return -EINVAL;
    if (copy_from_user(&v, uval, sizeof v))
        return -EFAULT;
    sock* sk = s->sk;
    kapi_mask_guard g;
    switch (name) {
    case KAPI_SO_TIMESTAMP:
        sk->rcvtstamp = v != 0;
        return 0;
    case KAPI_SO_RCVBUF:
        // Stores twice the request with a floor of 256: 4096 becomes 8192, and 100 becomes 256
        // because 200 is below the floor. The cap at half the int range keeps a large request from
        // overflowing when doubled.
        sk->rcvbuf = std::max(256, std::min(v, 0x7FFFFFFF / 2) * 2);
        return 0;
    case KAPI_SO_SNDBUF:
        sk->sndbuf = std::max(2048, std::min(v, 0x7FFFFFFF / 2) * 2);
        return 0;
    case KAPI_SO_PRIORITY:
        // Priorities 0 to 6 are open to everyone; others need the capability.
        if ((v < 0 || v > 6) && !capable(CAP_NET_ADMIN_K))
            return -EPERM;
        sk->priority = static_cast<uint32_t>(v);
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int kapi_sock_getsockopt(net_socket* s, int level, int name, void* uval, int* len) {
    if (level != KAPI_SOL_SOCKET) {
        if (!s->ops->getsockopt)
            return -EOPNOTSUPP;
        return s->ops->getsockopt(s, level, name, static_cast<char*>(uval), len);
    }
    sock* sk = s->sk;
    int v;
    {
        // The value is fetched under the mask and copied out after it. Buffer sizes read back as
        // stored, so a request of 4096 returns 8192.
        kapi_mask_guard g;
        switch (name) {
        case KAPI_SO_TYPE: v = s->type; break;
        case KAPI_SO_TIMESTAMP: v = sk->rcvtstamp; break;
        case KAPI_SO_RCVBUF: v = sk->rcvbuf; break;
        case KAPI_SO_SNDBUF: v = sk->sndbuf; break;
        case KAPI_SO_PRIORITY: v = static_cast<int>(sk->priority); break;
        default: return -ENOPROTOOPT;
        }
    }
    if (*len < 0)
        return -EINVAL;
    // A shorter buffer gets only the first bytes of the int, and len reports how many were copied.
    int n = std::min(*len, static_cast<int>(sizeof v));
    if (copy_to_user(uval, &v, static_cast<unsigned long>(n)))
        return -EFAULT;
    *len = n;
    return 0;
}

int kapi_sock_ioctl(net_socket* s, unsigned int cmd, unsigned long arg) { return s->ops->ioctl(s, cmd, arg); }

// With no file or poll table it asks only for the present state.
unsigned int kapi_sock_poll(net_socket* s) { return s->ops->poll(nullptr, s, nullptr); }

void kapi_sock_poll_notify(net_socket* s, void (*fn)(void*), void* arg) {
    // Hooks fn to the wait queue that defaultDataReady wakes. A socket without a sock has no such
    // queue, and nothing is registered.
    if (s->sk)
        kapi_waitqueue_notify(&s->sk->sleep, fn, arg);
}
