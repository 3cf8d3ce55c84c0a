// The DHCP client script's environment in either form: one "name=value" a line.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "netd_lease.h"

// Splits the input into lines to build a map of variables, then hands one lookup over that map to
// both lease readers and the interface name check. When a later line repeats a name, its value
// replaces the earlier one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, std::string> vars;
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        // Only the first '=' splits, so "a=b=c" gives the name "a" and the value "b=c".
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            vars[line.substr(0, eq)] = line.substr(eq + 1).c_str();  // as far as a NUL, as getenv
        at = end + 1;
    }
    // The pointers returned point into vars, which must stay unchanged while env is in use.
    NetEnv env = [&vars](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
    NetLease lease;
    NetNotes notes;
    NetworkSettings rec{};
    NetworkProfile profile{};
    profile.useStaticTftp = 1;
    if (netLease_fromUdhcpc(env, lease, notes) == 0) {
        netLease_toRecord(lease, NET_DHCP_BOUND, &profile, rec);
        (void)netLease_resolvConf(lease);
        netLease_clearRecord(rec);
    }
    NetProvReason reason{};
    if (netLease_fromProvfetch(env, reason, lease, notes) == 0)
        (void)netLease_resolvConf(lease);
    (void)netLease_validIfname(env("interface"));
    return 0;
}
