// The network side of the handset as its DHCP client script sees it: the
// environment of either calling form checked into one record, and that
// record turned into the platform library's network record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cfg_record.h"
#include "mosk_status.h"

inline constexpr int kNetMaxRouters = 8;   // defaultgw and gw_backup[7]
inline constexpr int kNetMaxDns = 8;
inline constexpr int kNetMaxTftp = 2;
inline constexpr int kNetNameMax = 64;     // the record's text fields, with their NUL
inline constexpr uint32_t kNetNoDhcpTftp = 1u << 16;  // status bit: the lease names no TFTP server

// DHCP client states, as the record's `state` holds them.
enum NetDhcpState : uint32_t {
    NET_DHCP_DISABLED = 0, NET_DHCP_INIT, NET_DHCP_INIT_REBOOT, NET_DHCP_REQUESTING,
    NET_DHCP_BOUND, NET_DHCP_RENEWING, NET_DHCP_REBINDING, NET_DHCP_RESYNCH, NET_DHCP_STATES
};
// "DISABLED" ... "RESYNCH"; nullptr past the last.
const char* netLease_stateName(uint32_t state);

// A lease (or a static profile), every field checked; addresses in network order.
struct NetLease {
    uint32_t ip = 0;
    uint32_t mask = 0;
    uint32_t routers[kNetMaxRouters] = {};
    int routerCount = 0;
    uint32_t dns[kNetMaxDns] = {};
    int dnsCount = 0;
    char domain[kNetNameMax] = {};
    uint32_t serverId = 0;
    uint32_t siaddr = 0;
    uint32_t tftp[kNetMaxTftp] = {};   // option 150
    int tftpCount = 0;
    char tftpName[kNetNameMax] = {};   // option 66
    char siName[kNetNameMax] = {};     // the server host name field
};

// Reads one variable of the environment; nullptr when it is not set.
using NetEnv = std::function<const char*(const char* name)>;
// What was wrong with the input and was mended or left out, one text each.
using NetNotes = std::vector<std::string>;

// udhcpc's form (the action is the argument): ip, subnet, router, dns, domain,
// serverid, siaddr, sname, tftp (option 66), opt150 (option 150 in hex).
// 0, or -1 when the lease has no usable address (noted).
int netLease_fromUdhcpc(const NetEnv& env, NetLease& out, NetNotes& notes);

// The form in which provfetch re-runs the script (no argument): reason
// "DECONFIGURE" or a state name with new_ip_address, new_subnet_mask,
// new_routers, new_domain_name_servers and new_domain_name.
enum class NetProvReason { Deconfigure, Configure };
// 0, or -1 when the reason is missing or unknown, or a state name comes
// without a usable address (noted).
int netLease_fromProvfetch(const NetEnv& env, NetProvReason& reason, NetLease& out, NetNotes& notes);

// The addresses of a static NetworkProfile; -1 when it has no address.
int netLease_fromProfile(const NetworkProfile& p, NetLease& out, NetNotes& notes);

// The network record of a lease: `state`, the lease's fields, bit 16 of
// `status` when the lease names no TFTP server (no option 150 or 66, no
// siaddr), and the alternate pair from `profile` when its useStaticTftp is set.
void netLease_toRecord(const NetLease& lease, uint32_t state, const NetworkProfile* profile,
                       NetworkSettings& out);

// The record with every field that came from a lease cleared (state
// DISABLED); what came from the profile (tftp_alt) and my_name are kept.
void netLease_clearRecord(NetworkSettings& rec);

// resolv.conf of a lease: "search" (only a plain domain name) and one
// "nameserver" line per server.
std::string netLease_resolvConf(const NetLease& lease);

// A plain interface name (1..15 letters, digits, '.', '-', '_').
bool netLease_validIfname(const char* name);
