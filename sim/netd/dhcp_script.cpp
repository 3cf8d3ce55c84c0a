// dhcpClient-script: the handset's DHCP client script ("/sbin/dhcpClient-script").
//
//   dhcpClient-script deconfig|bound|renew|leasefail|nak   (udhcpc, the lease in the environment)
//   dhcpClient-script                                      (reason and new_* in the environment)
//
// The first form puts a lease into effect (interface, resolv.conf, network
// record, netutil store, init) or takes it away. The second only sets the
// interface again: the lease has not changed, so the record, the store and
// init are left alone. Exit 0, or 1 with the reason logged.
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "netd_apply.h"
#include "netd_lease.h"

namespace {

const char* envGet(const char* name) { return std::getenv(name); }

void logNotes(const NetNotes& notes) {
    for (const std::string& n : notes)
        syslog(LOG_WARNING, "%s", n.c_str());
}

int leaseUp(const char* ifname, const NetEnv& env) {
    NetLease lease;
    NetNotes notes;
    int rc = netLease_fromUdhcpc(env, lease, notes);
    logNotes(notes);
    if (rc != 0) {
        syslog(LOG_ERR, "lease on %s not used", ifname);
        return 1;
    }
    return netApply_up(ifname, lease, NET_DHCP_BOUND) == 0 ? 0 : 1;
}

int leaseDown(const char* ifname, const NetEnv&) { return netApply_down(ifname) == 0 ? 0 : 1; }

struct ActionEntry {
    const char* name;
    int (*run)(const char* ifname, const NetEnv& env);
};
const ActionEntry kActions[] = {
    {"deconfig", leaseDown}, {"bound", leaseUp}, {"renew", leaseUp},
    {"leasefail", leaseDown}, {"nak", leaseDown},
};

int provfetchForm(const char* ifname, const NetEnv& env) {
    NetProvReason reason{};
    NetLease lease;
    NetNotes notes;
    int rc = netLease_fromProvfetch(env, reason, lease, notes);
    logNotes(notes);
    if (rc != 0)
        return 1;
    if (reason == NetProvReason::Deconfigure)
        return netIf_deconfigure(ifname) == 0 ? 0 : 1;
    int a = netIf_configure(ifname, lease);
    int b = netResolv_write(kNetResolvConf, lease);
    return a == 0 && b == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    openlog("dhcpClient-script", LOG_PID, LOG_DAEMON);
    NetEnv env = envGet;
    const char* ifname = env("interface");
    if (!netLease_validIfname(ifname)) {
        syslog(LOG_ERR, "no usable interface name in the environment");
        return 1;
    }
    if (argc == 1)
        return provfetchForm(ifname, env);
    if (argc == 2) {
        for (const ActionEntry& a : kActions) {
            if (!std::strcmp(argv[1], a.name)) {
                syslog(LOG_INFO, "%s on %s", a.name, ifname);
                return a.run(ifname, env);
            }
        }
        syslog(LOG_ERR, "unknown action %.32s", argv[1]);
        return 1;
    }
    syslog(LOG_ERR, "%d arguments; one action or none expected", argc - 1);
    return 1;
}
