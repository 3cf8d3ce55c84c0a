// lapsock: the link-access socket family. Datagram sockets of one link-layer
// protocol, on one interface or any, with optional 802.2 or SNAP clients
// that frame what they send and claim what they receive, and counted
// multicast, promiscuous and all-multicast memberships.
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "kapi.h"
#include "kapi_net.h"
#include "lapsock.h"

namespace {

// One registered link-layer identifier, shared by the sockets that set the same kind and id. users
// counts those sockets, and the last one to let go unregisters and frees it. The protocol is the
// one given by the socket that created the entry. Entries are found through the sockets on
// lap_sockets, so they are used with the mask held.
struct LapClient {
    int kind;  // LAP_CLIENT_SNAP or LAP_CLIENT_8022
    int users;
    int idLen;
    uint16_t protocol;  // network byte order
    unsigned char id[8];
    datalink_proto* dl;  // nullptr when the kernel refused the registration
};

// One distinct membership of a socket: interface, type and address. count holds how often the
// socket joined it, while the device is told once, on the first join, and once more on the last
// leave.
struct LapMembership {
    LapMembership* next;
    int ifindex;
    uint16_t type;
    uint16_t alen;
    int count;
    unsigned char addr[8];
};

struct LapPriv {
    LapClient* client;      // guarded by the mask
    LapMembership* mlist;   // guarded by the routing-netlink lock
    bool realDev;
};

// One packet handler per protocol number, however many sockets use it. The packet_type lies inside
// the entry, so it must be taken off the kernel's list before the entry is freed.
struct LapProto {
    packet_type pt;
    int users;
    LapProto* next;
};

// The receive control area: the device the driver names (none on the host),
// how the frame arrived, and the sender's address given to the reader.
struct LapCb {
    // Used by lap_rcv together with LapPriv::realDev: this device replaces the one the frame came
    // in on when both are set.
    net_device* realDev;
    int via;  // 0, or the kind of client the frame came through
    LapAddress addr;
};
// The area is laid over skb->cb, so a field too many stops the build here and does not run over
// the rest of the buffer header.
static_assert(sizeof(LapCb) <= sizeof(sk_buff::cb));

// Both lists are guarded by the interrupt mask (the kernel's spin locks with
// the bottom half held off): lap_rcv walks them with it held.
sock* lap_sockets = nullptr;
LapProto* lap_pts = nullptr;

const unsigned char default_lap_multicast_addr[6] = {0x01, 0x00, 0x0C, 0xCC, 0xCC, 0xCC};

constexpr unsigned long kReleaseRetry = 1000;  // ticks between tries of a socket's final free

// The sockets on lap_sockets have this record: lap_create sets it before linking a socket, and
// lap_release unlinks the socket before freeing it. The list walkers therefore use the result
// without a null check.
LapPriv* priv(const sock* sk) { return static_cast<LapPriv*>(sk->protinfo); }
LapCb* cb(sk_buff* skb) { return reinterpret_cast<LapCb*>(skb->cb); }

int lap_rcv(sk_buff* skb, net_device* dev, packet_type* pt);

// ---- the protocol list -----------------------------------------------------
int protoGet(uint16_t num) {
    // Allocated before the mask is taken, because a GFP_KERNEL allocation may sleep. If the
    // protocol is already in the list the memory is not needed and goes back.
    void* mem = kmalloc(sizeof(LapProto), GFP_KERNEL);
    kapi_mask_guard g;
    for (LapProto* p = lap_pts; p; p = p->next)
        if (p->pt.type == num) {
            ++p->users;
            kfree(mem);
            return 0;
        }
    // A failed allocation matters only here. A socket of a protocol already in the list is served
    // without new memory.
    if (!mem)
        return -ENOMEM;
    auto* p = new (mem) LapProto{};
    p->pt.type = num;
    p->pt.func = lap_rcv;
    p->users = 1;
    p->next = lap_pts;
    lap_pts = p;
    // The entry is complete and linked before the kernel learns of it, since frames may reach
    // lap_rcv from this call on.
    dev_add_pack(&p->pt);
    return 0;
}

// Drops one use of a protocol. The last use unlinks the entry and removes its handler under the
// mask, and the memory is freed after the mask is released. A number that is not in the list
// changes nothing.
void protoPut(uint16_t num) {
    LapProto* gone = nullptr;
    {
        kapi_mask_guard g;
        for (LapProto** p = &lap_pts; *p; p = &(*p)->next)
            if ((*p)->pt.type == num) {
                if (--(*p)->users == 0) {
                    gone = *p;
                    *p = gone->next;
                    dev_remove_pack(&gone->pt);
                }
                break;
            }
    }
    kfree(gone);
}

// ---- clients -----------------------------------------------------------------
int lap_client_rcv(sk_buff* skb, net_device* dev, packet_type* pt, int kind) {
    // Marks the way the frame came before the common receive path sees it. The registration
    // callbacks carry no kind, which is why there is one small entry function for each.
    cb(skb)->via = kind;
    return lap_rcv(skb, dev, pt);
}
int lap_snap_rcv(sk_buff* skb, net_device* dev, packet_type* pt) { return lap_client_rcv(skb, dev, pt, LAP_CLIENT_SNAP); }
int lap_8022_rcv(sk_buff* skb, net_device* dev, packet_type* pt) { return lap_client_rcv(skb, dev, pt, LAP_CLIENT_8022); }

// Called with the mask held.
void clientPut(LapClient* c) {
    // A socket without a client passes null. While other sockets still use the client, only the
    // count goes down.
    if (!c || --c->users > 0)
        return;
    // A registration the kernel refused has nothing to undo, but the record itself still has to be
    // freed.
    if (c->dl) {
        if (c->kind == LAP_CLIENT_SNAP)
            unregister_snap_client(c->id);
        else
            unregister_8022_client(c->id[0]);
    }
    kfree(c);
}

// Does the frame carry the client's identifier in front of its payload? A
// SNAP client's five bytes sit just before it; an 802.2 client's SAP is the
// destination SAP, three bytes before.
bool clientClaims(const LapClient* c, const sk_buff* skb) {
    // The identifier is read from in front of the data pointer, so the headroom is checked first:
    // with too few bytes there, the frame is not the client's and nothing before the buffer is
    // touched.
    size_t room = skb_headroom(skb);
    if (c->kind == LAP_CLIENT_SNAP) {
        auto n = static_cast<size_t>(c->idLen);
        return n <= room && std::memcmp(skb->data - n, c->id, n) == 0;
    }
    return room >= 3 && skb->data[-3] == c->id[0];
}

// ---- memberships ---------------------------------------------------------------
void mcApply(net_device* dev, const LapMembership* m, int what) {
    switch (m->type) {
    case LAP_MR_MULTICAST:
        if (what > 0)
            dev_mc_add(dev, m->addr, m->alen, 0);
        else
            dev_mc_delete(dev, m->addr, m->alen, 0);
        break;
    case LAP_MR_PROMISC:
        dev_set_promiscuity(dev, what);
        break;
    case LAP_MR_ALLMULTI:
        dev_set_allmulti(dev, what);
        break;
    default:
        break;
    }
}

// The lengths are compared before the bytes. Stored entries have at most 8 address bytes, so equal
// lengths also bound the comparison. With a length of 0, as for a promiscuous request without an
// address, interface and type alone decide.
bool sameEntry(const LapMembership* m, const LapMreq& r) {
    return m->ifindex == r.ifindex && m->type == r.type && m->alen == r.alen &&
           std::memcmp(m->addr, r.address, r.alen) == 0;
}

// Called with the routing-netlink lock held, which guards the list. The device reference taken
// here is held until the membership has been applied and is given back on each path below.
int mcJoin(sock* sk, const LapMreq& r) {
    net_device* dev = dev_get_by_index(r.ifindex);
    if (!dev)
        return -ENODEV;
    int rc = 0;
    // The address must fit both the device and the entry's 8 bytes: a length of 7 is refused on an
    // Ethernet device, whose addresses have 6.
    if (r.alen > dev->addr_len || r.alen > sizeof r.address) {
        rc = -EINVAL;
    } else if (auto* fresh = static_cast<LapMembership*>(kmalloc(sizeof(LapMembership), GFP_KERNEL)); !fresh) {
        rc = -ENOBUFS;
    } else {
        LapPriv* p = priv(sk);
        LapMembership* m = p->mlist;
        while (m && !sameEntry(m, r))
            m = m->next;
        if (m) {
            // Joining again only counts, so the device is not told twice and the spare entry is
            // freed.
            ++m->count;
            kfree(fresh);
        } else {
            m = new (fresh) LapMembership{};
            m->ifindex = r.ifindex;
            m->type = r.type;
            m->alen = r.alen;
            m->count = 1;
            std::memcpy(m->addr, r.address, r.alen);
            m->next = p->mlist;
            p->mlist = m;
            mcApply(dev, m, 1);
        }
    }
    dev_put(dev);
    return rc;
}

int mcLeave(sock* sk, const LapMreq& r) {
    // Checked before the comparison, as no stored entry can be longer. The answer is the same as
    // for a membership the socket does not have.
    if (r.alen > sizeof r.address)
        return -EADDRNOTAVAIL;
    for (LapMembership** pm = &priv(sk)->mlist; *pm; pm = &(*pm)->next) {
        LapMembership* m = *pm;
        if (!sameEntry(m, r))
            continue;
        if (--m->count == 0) {
            *pm = m->next;
            // The interface may have gone since the join. The entry is then freed without telling
            // a device.
            if (net_device* dev = dev_get_by_index(m->ifindex)) {
                mcApply(dev, m, -1);
                dev_put(dev);
            }
            kfree(m);
        }
        // mcJoin keeps no two equal entries in a list, so the first match is the only one.
        return 0;
    }
    return -EADDRNOTAVAIL;
}

// ---- receive --------------------------------------------------------------------
// Called with the mask held, for every frame of a registered protocol.
int lap_rcv(sk_buff* skb, net_device* dev, packet_type*) {
    // This function owns the frame and frees it on each way out. Frames the host sent itself are
    // dropped here, before any socket is looked at.
    if (skb->pkt_type == PACKET_LOOPBACK || skb->pkt_type == PACKET_OUTGOING || !lap_sockets) {
        kfree_skb(skb);
        return 0;
    }
    kapi_mask_guard g;
    LapCb* c = cb(skb);
    for (sock* sk = lap_sockets; sk; sk = sk->next) {
        LapPriv* p = priv(sk);
        net_device* at = p->realDev && c->realDev ? c->realDev : dev;
        uint16_t proto = skb->protocol;
        // A frame that came through a client's registration and carries that client's identifier
        // counts as the client's protocol for this socket. Other sockets still compare the frame's
        // own protocol.
        if (p->client && c->via == p->client->kind && clientClaims(p->client, skb))
            proto = p->client->protocol;
        // Index 0 accepts a frame from any interface. The -1 of a socket that was never bound, or
        // whose device has gone, equals no device's index, so such a socket gets nothing.
        if (proto != sk->num || (sk->bound_dev_if != 0 && sk->bound_dev_if != at->ifindex))
            continue;
        // Each matching socket queues its own clone. When memory runs out the walk ends, and the
        // sockets further down the list miss this frame.
        sk_buff* copy = skb_clone(skb, GFP_ATOMIC);
        if (!copy)
            break;
        // The sender's address goes into the clone's control area, where lap_recvmsg finds it. The
        // original's mark of how it arrived stays as it was for the next socket.
        LapAddress& a = cb(copy)->addr;
        a = LapAddress{};
        a.family = LAP_FAMILY;
        a.protocol = proto;
        a.ifindex = at->ifindex;
        a.hatype = at->type;
        a.pkttype = skb->pkt_type;
        a.halen = at->hard_header_parse ? static_cast<uint8_t>(at->hard_header_parse(copy, a.addr)) : 0;
        // The sum must stay below the limit: with 1600 bytes charged and a limit of 2000, a frame
        // of 400 is dropped and one of 399 is queued.
        if (sk->rmem_alloc + static_cast<int>(copy->truesize) < sk->rcvbuf) {
            skb_set_owner_r(copy, sk);
            skb_queue_tail(&sk->receive_queue, copy);
            if (!sk->dead)
                sk->data_ready(sk, static_cast<int>(copy->len));
        } else {
            kfree_skb(copy);
        }
    }
    kfree_skb(skb);
    return 0;
}

// ---- socket calls -----------------------------------------------------------------
void lap_destroy_timer(unsigned long data);

// Frees the socket once no buffer is charged to it and it is marked dead. Otherwise the timer
// calls this function again after kReleaseRetry ticks, as often as needed. The caller must not use
// sk afterwards.
void lapTryFree(sock* sk) {
    bool busy;
    {
        kapi_mask_guard g;
        busy = sk->rmem_alloc > 0 || sk->wmem_alloc > 0 || !sk->dead;
    }
    if (busy) {
        sk->timer.data = reinterpret_cast<unsigned long>(sk);
        sk->timer.function = lap_destroy_timer;
        sk->timer.expires = jiffies + kReleaseRetry;
        add_timer(&sk->timer);
        return;
    }
    sk_free(sk);
}

void lap_destroy_timer(unsigned long data) { lapTryFree(reinterpret_cast<sock*>(data)); }

// Takes the socket apart in a fixed order: out of the list first, so that neither lap_rcv nor
// lap_notifier can reach it, then memberships, client and private record, then the protocol
// handler. A second call finds s->sk null and returns 0.
int lap_release(net_socket* s) {
    sock* sk = s->sk;
    if (!sk)
        return 0;
    {
        kapi_mask_guard g;
        for (sock** p = &lap_sockets; *p; p = &(*p)->next)
            if (*p == sk) {
                *p = sk->next;
                break;
            }
    }
    LapPriv* p = priv(sk);
    rtnl_lock();
    // Each entry is withdrawn from its device once, whatever its count, because mcJoin applied it
    // once.
    while (LapMembership* m = p->mlist) {
        p->mlist = m->next;
        if (net_device* dev = dev_get_by_index(m->ifindex)) {
            mcApply(dev, m, -1);
            dev_put(dev);
        }
        kfree(m);
    }
    rtnl_unlock();
    {
        kapi_mask_guard g;
        clientPut(p->client);
        p->client = nullptr;
    }
    kfree(p);
    sk->protinfo = nullptr;
    protoPut(sk->num);
    // Orphaning marks the socket dead, which lapTryFree waits for. The purge below gives back the
    // receive charge, so what can still delay the free is a sent frame that a device holds.
    sock_orphan(sk);
    s->sk = nullptr;
    skb_queue_purge(&sk->receive_queue);
    lapTryFree(sk);
    return 0;
}

int lap_bind(net_socket* s, sockaddr* addr, int len) {
    if (len < static_cast<int>(sizeof(LapAddress)))
        return -EINVAL;
    LapAddress a;
    std::memcpy(&a, addr, sizeof a);
    // Index 0 means any interface and needs no device. Any other index must exist now, but only
    // the number is kept, so the reference is dropped at once; lap_notifier resets the number when
    // the device goes.
    if (a.ifindex != 0) {
        net_device* dev = dev_get_by_index(a.ifindex);
        if (!dev)
            return -ENODEV;
        dev_put(dev);
    }
    kapi_mask_guard g;
    s->sk->bound_dev_if = a.ifindex;
    return 0;
}

int lap_getname(net_socket* s, sockaddr* addr, int* len, int peer) {
    if (peer)
        return -EOPNOTSUPP;
    sock* sk = s->sk;
    LapAddress a{};
    a.family = LAP_FAMILY;
    a.protocol = sk->num;
    a.ifindex = sk->bound_dev_if;
    // Without a device, as with index 0 or -1, the hardware type, length and address stay zero.
    if (net_device* dev = dev_get_by_index(a.ifindex)) {
        a.hatype = dev->type;
        a.halen = dev->addr_len;
        std::memcpy(a.addr, dev->dev_addr, sizeof a.addr);
        dev_put(dev);
    }
    std::memcpy(addr, &a, sizeof a);
    *len = sizeof a;
    return 0;
}

unsigned int lap_poll(file* f, net_socket* s, poll_table* wait) { return datagram_poll(f, s, wait); }

// Reports the bytes charged for unsent frames, or the length of the first waiting frame, which is
// 0 when none waits. The charge includes buffer overhead, so it exceeds the payload. Any other
// command goes to the device layer.
int lap_ioctl(net_socket* s, unsigned int cmd, unsigned long arg) {
    sock* sk = s->sk;
    int v = 0;
    if (cmd == LAP_IOC_OUTQ) {
        kapi_mask_guard g;
        v = sk->wmem_alloc;
    } else if (cmd == LAP_IOC_INQ) {
        kapi_mask_guard g;
        if (sk_buff* skb = skb_peek(&sk->receive_queue))
            v = static_cast<int>(skb->len);
    } else {
        return dev_ioctl(cmd, reinterpret_cast<void*>(arg));
    }
    // The value is copied out after the mask is released, since writing to user memory may fault.
    return copy_to_user(reinterpret_cast<void*>(arg), &v, sizeof v) ? -EFAULT : 0;
}

int setClient(sock* sk, int kind, const LapClientOption& o) {
    // The length is checked while still unsigned, before it is stored as an int or used to copy
    // into the 8-byte id.
    if (o.idLen < 1 || o.idLen > sizeof(LapClient::id) || (kind == LAP_CLIENT_SNAP && o.idLen != 5) ||
        (kind == LAP_CLIENT_8022 && o.idLen != 1))
        return -EINVAL;
    // Allocated ahead of the mask, as in protoGet. A lack of memory is an error only if no socket
    // already has this client.
    void* mem = kmalloc(sizeof(LapClient), GFP_KERNEL);
    kapi_mask_guard g;
    LapClient* found = nullptr;
    for (sock* s = lap_sockets; s && !found; s = s->next) {
        LapClient* c = priv(s)->client;
        if (c && c->kind == kind && c->idLen == static_cast<int>(o.idLen) && std::memcmp(c->id, o.id, o.idLen) == 0)
            found = c;
    }
    if (found) {
        kfree(mem);
        ++found->users;
    } else {
        if (!mem)
            return -ENOMEM;
        found = new (mem) LapClient{};
        found->kind = kind;
        found->users = 1;
        found->idLen = static_cast<int>(o.idLen);
        found->protocol = o.protocol;
        std::memcpy(found->id, o.id, o.idLen);
        found->dl = kind == LAP_CLIENT_SNAP ? register_snap_client(found->id, lap_snap_rcv)
                                            : register_8022_client(found->id[0], lap_8022_rcv);
    }
    // The client set before, if any, is released: it would stay registered for ever.
    LapPriv* p = priv(sk);
    // The socket holds one use of its client. Setting the same client again raised users from 1 to
    // 2 above, and the else branch takes it back to 1. A different client replaces the old one,
    // whose use is put back.
    if (p->client != found)
        clientPut(p->client);
    else
        --found->users;
    p->client = found;
    return 0;
}

int lap_setsockopt(net_socket* s, int level, int optname, char* optval, int optlen) {
    // This range check is what lets the default branch below treat whatever remains as adding or
    // dropping a membership.
    if (level != SOL_LAP || optname < LAP_OPT_SNAP_CLIENT || optname > LAP_OPT_DROP_MEMBERSHIP)
        return -ENOPROTOOPT;
    sock* sk = s->sk;
    switch (optname) {
    case LAP_OPT_SNAP_CLIENT:
    case LAP_OPT_8022_CLIENT: {
        LapClientOption o;
        if (optlen < static_cast<int>(sizeof o))
            return -EINVAL;
        if (copy_from_user(&o, optval, sizeof o))
            return -EFAULT;
        return setClient(sk, optname == LAP_OPT_SNAP_CLIENT ? LAP_CLIENT_SNAP : LAP_CLIENT_8022, o);
    }
    case LAP_OPT_RECEIVING_DEV: {
        kapi_mask_guard g;
        // The option can only turn the use of the driver's device off. Its argument is not read,
        // so a null pointer is accepted.
        priv(sk)->realDev = false;
        return 0;
    }
    default: {
        LapMreq r;
        if (optlen < static_cast<int>(sizeof r))
            return -EINVAL;
        if (copy_from_user(&r, optval, sizeof r))
            return -EFAULT;
        // The request is copied in before the lock is taken, so a fault on user memory does not
        // happen while the lock is held.
        rtnl_lock();
        int rc = optname == LAP_OPT_ADD_MEMBERSHIP ? mcJoin(sk, r) : mcLeave(sk, r);
        rtnl_unlock();
        return rc;
    }
    }
}

int lap_sendmsg(net_socket* s, msghdr* m, int len, scm_cookie*) {
    sock* sk = s->sk;
    int ifindex;
    unsigned char daddr[8] = {};
    if (m->msg_name) {
        if (m->msg_namelen < sizeof(LapAddress))
            return -EINVAL;
        LapAddress a;
        std::memcpy(&a, m->msg_name, sizeof a);
        ifindex = a.ifindex;
        std::memcpy(daddr, a.addr, sizeof daddr);
    } else {
        // Without an address the frame goes to the default multicast group on the bound interface.
        // An index of 0 or -1 names no device and ends in -ENXIO below.
        kapi_mask_guard g;
        ifindex = sk->bound_dev_if;
        std::memcpy(daddr, default_lap_multicast_addr, sizeof default_lap_multicast_addr);
    }
    net_device* dev = dev_get_by_index(ifindex);
    if (!dev)
        return -ENXIO;
    // The result for a frame longer than the device's MTU, and also when no buffer can be had.
    int rc = -EMSGSIZE;
    if (len < 0 || static_cast<unsigned int>(len) > dev->mtu) {
        dev_put(dev);
        return rc;
    }
    // The headers are written in front of the payload later, so room is reserved now. On Ethernet
    // that is 14 + 8 = 22 bytes: a SNAP client needs 3 bytes of 802.2 header and 5 of identifier.
    unsigned int room = dev->hard_header_len + 8u;
    sk_buff* skb = alloc_skb(static_cast<unsigned int>(len) + room, GFP_KERNEL);
    if (!skb) {
        dev_put(dev);
        return rc;
    }
    skb_reserve(skb, room);
    rc = memcpy_fromiovec(skb_put(skb, static_cast<unsigned int>(len)), m->msg_iov, len);
    if (rc < 0) {
        kfree_skb(skb);
        dev_put(dev);
        return rc;
    }
    skb->dev = dev;
    skb->protocol = sk->num;
    skb->priority = sk->priority;
    // The frame counts against the socket until it is freed, and that charge is what makes
    // lapTryFree wait.
    skb_set_owner_w(skb, sk);
    datalink_proto* dl = nullptr;
    {
        kapi_mask_guard g;
        if (LapClient* c = priv(sk)->client)
            dl = c->dl;
    }
    // The client's header is used where there is a registration, except on PPP and HDLC devices.
    // Those, and sockets without a client, get the device's own header with the socket's protocol.
    if (dl && dev->type != ARPHRD_PPP && dev->type != ARPHRD_HDLC)
        dl->datalink_header(dl, skb, daddr);
    else if (dev->hard_header)
        dev->hard_header(skb, dev, ntohs(sk->num), daddr, nullptr, static_cast<unsigned int>(len));
    if (!(dev->flags & IFF_UP_K)) {
        kfree_skb(skb);
        dev_put(dev);
        return -ENETDOWN;
    }
    // The frame belongs to the queue from here on, whatever the result, so it is not freed below.
    // A congestion notice still counts as sent.
    int x = dev_queue_xmit(skb);
    dev_put(dev);
    if (x > 0 && x != NET_XMIT_CN)
        return -ENOBUFS;
    return len;
}

int lap_recvmsg(net_socket* s, msghdr* m, int size, int flags, scm_cookie*) {
    if (flags & ~(MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT))
        return -EINVAL;
    sock* sk = s->sk;
    int err = 0;
    sk_buff* skb = skb_recv_datagram(sk, static_cast<unsigned int>(flags), flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    // A frame longer than the reader's buffer is cut and flagged. A 40-byte frame read into 16
    // bytes returns 16, or 40 if the caller passed MSG_TRUNC.
    int copied = static_cast<int>(skb->len);
    if (copied > size) {
        copied = size;
        m->msg_flags |= MSG_TRUNC;
    }
    int rc = skb_copy_datagram_iovec(skb, 0, m->msg_iov, copied);
    if (rc == 0) {
        sock_recv_timestamp(m, sk, skb);
        if (m->msg_name) {
            std::memcpy(m->msg_name, &cb(skb)->addr, sizeof(LapAddress));
            m->msg_namelen = sizeof(LapAddress);
        }
        rc = (flags & MSG_TRUNC) ? static_cast<int>(skb->len) : copied;
    }
    skb_free_datagram(sk, skb);
    return rc;
}

// The entries are positional and must keep the order of the fields in proto_ops.
const proto_ops lap_ops = {
    LAP_FAMILY, lap_release, lap_bind, lap_getname, lap_poll, lap_ioctl, lap_setsockopt, nullptr, lap_sendmsg,
    lap_recvmsg,
};

int lap_create(net_socket* s, int protocol) {
    if (s->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    // Raw link-layer frames, as the kernel's packet sockets: only with CAP_NET_RAW.
    if (!capable(CAP_NET_RAW_K))
        return -EPERM;
    sock* sk = sk_alloc(LAP_FAMILY, GFP_KERNEL, 1);
    if (!sk)
        return -ENOMEM;
    s->ops = &lap_ops;
    sock_init_data(s, sk);
    sk->num = static_cast<uint16_t>(protocol);
    // Until it is bound the socket receives nothing and has no default interface to send on,
    // unlike index 0, which receives from all.
    sk->bound_dev_if = -1;
    auto* p = static_cast<LapPriv*>(kmalloc(sizeof(LapPriv), GFP_KERNEL));
    if (!p) {
        sk_free(sk);
        s->sk = nullptr;
        return -ENOMEM;
    }
    *p = LapPriv{nullptr, nullptr, true};
    sk->protinfo = p;
    // A failure undoes the steps before it and clears s->sk, so that a later release finds no
    // socket.
    if (protoGet(sk->num) < 0) {
        kfree(p);
        sk_free(sk);
        s->sk = nullptr;
        return -ENOMEM;
    }
    // Linked last: from here on lap_rcv and lap_notifier may use the socket, and its private
    // record must be in place.
    kapi_mask_guard g;
    sk->next = lap_sockets;
    lap_sockets = sk;
    return 0;
}

const net_proto_family lap_family = {LAP_FAMILY, lap_create};

// Keeps sockets in step with devices. A removed device unbinds its sockets, so that a later device
// with the same index does not feed them. Going down withdraws each membership once and coming up
// applies it once, without touching the counts.
int lap_notifier(notifier_block*, unsigned long event, void* ptr) {
    auto* dev = static_cast<net_device*>(ptr);
    kapi_mask_guard g;
    for (sock* sk = lap_sockets; sk; sk = sk->next) {
        if (event == NETDEV_UNREGISTER && sk->bound_dev_if == dev->ifindex)
            sk->bound_dev_if = -1;
        // A device is taken down before it goes: its memberships were withdrawn then.
        bool withdraw = event == NETDEV_DOWN || (event == NETDEV_UNREGISTER && (dev->flags & IFF_UP_K));
        if (event != NETDEV_UP && !withdraw)
            continue;
        for (LapMembership* m = priv(sk)->mlist; m; m = m->next)
            if (m->ifindex == dev->ifindex)
                mcApply(dev, m, event == NETDEV_UP ? 1 : -1);
    }
    return 0;
}

notifier_block lap_nb = {lap_notifier, nullptr, 0};

int lap_init() {
    int rc = sock_register(&lap_family);
    if (rc < 0)
        return rc;
    register_netdevice_notifier(&lap_nb);
    printk("<5>NET4: Link Access Protocols for Linux/NET4\n");
    return 0;
}

// Undoes lap_init in reverse order.
void lap_exit() {
    unregister_netdevice_notifier(&lap_nb);
    sock_unregister(LAP_FAMILY);
}

}  // namespace

module_init(lap_init);
module_exit(lap_exit);
MODULE_LICENSE("GPL");
