/*
 * Puts a lease on a network interface and publishes it, or takes both back. The up and down calls
 * run the whole sequence: interface, network record, netutil store, then the notices to init and
 * the event manager, with resolv.conf rewritten on the way up only. A failed step is logged and
 * the following ones still run, so a result of -1 can mean a partly applied lease. Interface work
 * is done by ioctl on a short-lived datagram socket, and addresses stay in network byte order
 * throughout.
 */
#include "netd_apply.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "mosk_cfg.h"
#include "mosk_event.h"
#include "mosk_init.h"
#include "mosk_sig3.h"

namespace {

// Owns the socket that the interface ioctls need; the destructor closes it on each return path.
// Copying is deleted because two owners would close the same descriptor.
class Sock {
public:
    Sock() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Sock() {
        if (fd_ >= 0)
            close(fd_);
    }
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Builds a sockaddr_in and copies its bytes, which avoids writing through a cast pointer of
// another type. addr must already be in network order.
void setSin(sockaddr* sa, uint32_t addr) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = addr;
    std::memcpy(sa, &sin, sizeof sin);
}

// One helper serves address, mask and broadcast because those members of ifreq share a union, so
// filling ifr_addr fills whichever one req reads.
bool ifreqAddr(int fd, const char* ifname, unsigned long req, uint32_t addr, const char* what) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    setSin(&ifr.ifr_addr, addr);
    if (ioctl(fd, req, &ifr) < 0) {
        syslog(LOG_ERR, "%s of %s: %m", what, ifname);
        return false;
    }
    return true;
}

bool linkUp(int fd, const char* ifname) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
        syslog(LOG_ERR, "flags of %s: %m", ifname);
        return false;
    }
    if (ifr.ifr_flags & IFF_UP)
        return true;
    // The flags just read are written back with IFF_UP added, so the interface's other flags
    // survive.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) {
        syslog(LOG_ERR, "bring up %s: %m", ifname);
        return false;
    }
    return true;
}

// Every default route through the interface.
void dropDefaultRoutes(int fd, const char* ifname) {
    char dev[IFNAMSIZ] = {};
    std::strncpy(dev, ifname, IFNAMSIZ - 1);
    // Each SIOCDELRT removes one matching route, so the call repeats until it fails, normally
    // because none is left. The count of 16 bounds the loop.
    for (int i = 0; i < 16; ++i) {
        rtentry rt{};
        setSin(&rt.rt_dst, 0);
        setSin(&rt.rt_genmask, 0);
        rt.rt_dev = dev;
        if (ioctl(fd, SIOCDELRT, &rt) < 0)
            return;
    }
}

std::string dotted(uint32_t a) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{a};
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

void setStore(uint8_t up, uint32_t tftp, uint32_t alt) {
    // The first failed write ends the chain, so the places after it keep their old values.
    if (setGNetutilVarVal(1, kNetutilIpConnect, &up) != 0 ||
        setGNetutilVarVal(3, kNetutilTftp, &tftp) != 0 || setGNetutilVarVal(3, kNetutilAltTftp, &alt) != 0)
        syslog(LOG_ERR, "the netutil store could not be written");
}

// The network's state for the event manager's class-256 subscribers: {2, 1}
// once a lease is in the record, {2, 0} when it is gone.
void postNetwork(uint32_t up) {
    const uint32_t data[2] = {2, up};
    if (sendEventToRelayd(RELAYD_EVENT_NETWORK, 2, data, RELAYD_PRIORITY_NORMAL) != 0)
        syslog(LOG_ERR, "network %s not posted", up ? "up" : "down");
}

}  // namespace

int netIf_configure(const char* ifname, const NetLease& lease) {
    Sock s;
    if (s.fd() < 0) {
        syslog(LOG_ERR, "socket: %m");
        return -1;
    }
    if (!linkUp(s.fd(), ifname) || !ifreqAddr(s.fd(), ifname, SIOCSIFADDR, lease.ip, "address") ||
        !ifreqAddr(s.fd(), ifname, SIOCSIFNETMASK, lease.mask, "mask") ||
        !ifreqAddr(s.fd(), ifname, SIOCSIFBRDADDR, lease.ip | ~lease.mask, "broadcast"))
        return -1;
    // Old default routes go before the new one is added, so a changed router does not leave its
    // predecessor behind. This also happens when the lease names no router.
    dropDefaultRoutes(s.fd(), ifname);
    if (lease.routerCount == 0)
        return 0;
    char dev[IFNAMSIZ] = {};
    std::strncpy(dev, ifname, IFNAMSIZ - 1);
    rtentry rt{};
    setSin(&rt.rt_dst, 0);
    setSin(&rt.rt_genmask, 0);
    setSin(&rt.rt_gateway, lease.routers[0]);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    rt.rt_dev = dev;
    if (ioctl(s.fd(), SIOCADDRT, &rt) < 0) {
        // A router off the subnet cannot be reached; the address stays.
        syslog(LOG_ERR, "default route through %s on %s: %m", dotted(lease.routers[0]).c_str(), ifname);
        return -1;
    }
    return 0;
}

int netIf_deconfigure(const char* ifname) {
    Sock s;
    if (s.fd() < 0) {
        syslog(LOG_ERR, "socket: %m");
        return -1;
    }
    dropDefaultRoutes(s.fd(), ifname);
    // Address 0 removes the interface's address, and the routes through it go too.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    // An interface without an address answers EADDRNOTAVAIL, which counts as success, so
    // deconfiguring twice does no harm.
    if (ioctl(s.fd(), SIOCGIFADDR, &ifr) < 0)
        return errno == EADDRNOTAVAIL ? 0 : (syslog(LOG_ERR, "address of %s: %m", ifname), -1);
    return ifreqAddr(s.fd(), ifname, SIOCSIFADDR, 0, "remove the address") ? 0 : -1;
}

int netResolv_write(const char* path, const NetLease& lease) {
    // Without name servers the existing file is left as it is.
    if (lease.dnsCount == 0)
        return 0;
    std::string text = netLease_resolvConf(lease);
    // The temporary file lies in the same directory, so rename can replace the target in one step
    // and readers see either the old or the new text.
    std::string tmp = std::string(path) + ".dhcp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        syslog(LOG_ERR, "%s: %m", tmp.c_str());
        return -1;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close stands first in the condition so that it runs even after a failed write.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path) < 0) {
        syslog(LOG_ERR, "%s not written: %m", path);
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int netApply_up(const char* ifname, const NetLease& lease, uint32_t state) {
    int rc = netIf_configure(ifname, lease);
    if (netResolv_write(kNetResolvConf, lease) != 0)
        rc = -1;
    NetworkProfile profile{};
    bool haveProfile = getSelectedNetworkProfile(&profile) != 0;
    NetworkSettings rec{};
    // This resets the whole record, so my_name has to be copied back from the stored one
    // afterwards.
    netLease_toRecord(lease, state, haveProfile ? &profile : nullptr, rec);
    NetworkSettings old{};
    if (getNetworkSettings(&old) == 0)
        std::memcpy(rec.my_name, old.my_name, sizeof rec.my_name);
    if (setNetworkSettings(&rec) != 0) {
        syslog(LOG_ERR, "the network record could not be written");
        rc = -1;
    }
    setStore(1, lease.tftp[0], lease.tftp[1]);
    syslog(LOG_INFO, "%s up: %s/%s router %s, %d DNS, %d option-150 servers", ifname, dotted(lease.ip).c_str(),
           dotted(lease.mask).c_str(), lease.routerCount ? dotted(lease.routers[0]).c_str() : "none",
           lease.dnsCount, lease.tftpCount);
    // Init and the subscribers are told after the record and store writes were tried. A failure to
    // tell them, or to write the store, is logged but does not change rc.
    int r = SendNetworkEventToInit(ifname, 1);
    if (r != 0)
        syslog(LOG_ERR, "network-up not sent to init (%d)", r);
    postNetwork(1);
    return rc;
}

int netApply_down(const char* ifname) {
    int rc = netIf_deconfigure(ifname);
    NetworkSettings rec{};
    // An unreadable record is replaced by an empty one, so the clearing below never works on
    // half-read data.
    if (getNetworkSettings(&rec) != 0)
        rec = NetworkSettings{};
    netLease_clearRecord(rec);
    if (setNetworkSettings(&rec) != 0) {
        syslog(LOG_ERR, "the network record could not be written");
        rc = -1;
    }
    setStore(0, 0, 0);
    syslog(LOG_INFO, "%s down", ifname);
    int r = SendNetworkEventToInit(ifname, 0);
    if (r != 0)
        syslog(LOG_ERR, "network-down not sent to init (%d)", r);
    postNetwork(0);
    return rc;
}
