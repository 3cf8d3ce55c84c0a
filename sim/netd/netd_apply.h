// Puts a checked lease into effect on the handset: the interface, resolv.conf
// in the /etc layer, the network record, the netutil store and init.
#pragma once

#include <cstdint>

#include "netd_lease.h"

inline constexpr const char* kNetResolvConf = "/etc/resolv.conf";

// netutil store places of the network state.
inline constexpr uint32_t kNetutilIpConnect = 4;    // byte: IP connectivity
inline constexpr uint32_t kNetutilTftp = 16;        // word: first option-150 server
inline constexpr uint32_t kNetutilAltTftp = 20;     // word: second option-150 server

// The interface: address, mask and the default route through the first
// router (none without one). 0, or -1 (logged).
int netIf_configure(const char* ifname, const NetLease& lease);
// Address and routes removed. 0, or -1 (logged).
int netIf_deconfigure(const char* ifname);

// resolv.conf rewritten (aside, then renamed) when the lease names servers.
int netResolv_write(const char* path, const NetLease& lease);

// A lease in effect: interface, resolv.conf, the record (state), the store,
// then network-up to init. The selected profile gives the alternate TFTP pair.
int netApply_up(const char* ifname, const NetLease& lease, uint32_t state);
// The lease gone: interface deconfigured, the record's lease fields and the
// store cleared, network-down to init.
int netApply_down(const char* ifname);
