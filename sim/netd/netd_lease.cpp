/*
 * Turns lease data from three sources, the udhcpc environment, the provfetch environment and a
 * static profile, into one checked NetLease, and turns that into the network record and the
 * resolv.conf text. The readers start from an empty lease and need a usable address; most other
 * bad values are dropped or replaced, with a note for the caller to log. Environment access goes
 * through the env callback, so nothing here reads the process environment itself. Addresses are
 * kept in network order and converted only for arithmetic on masks and classes.
 */
#include "netd_lease.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Indexed by the state number, so the order must match the NET_DHCP_ values.
// netLease_fromProvfetch also searches it for the reasons it accepts.
const char* const kStateNames[NET_DHCP_STATES] = {
    "DISABLED", "INIT", "INIT_REBOOT", "REQUESTING", "BOUND", "RENEWING", "REBINDING", "RESYNCH",
};

std::string noteOf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A note longer than 255 characters is cut, since vsnprintf stops at the buffer's size and
// terminates the text.
std::string noteOf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Accepts only a full dotted quad, and leaves out untouched on failure.
bool parseAddr(const char* text, uint32_t& out) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return false;
    out = a.s_addr;
    return true;
}

// One address, or none when absent; a malformed one is noted and left out.
uint32_t addrVar(const NetEnv& env, const char* name, NetNotes& notes) {
    const char* v = env(name);
    uint32_t a = 0;
    if (v && *v && !parseAddr(v, a)) {
        notes.push_back(noteOf("%s is not an address; left out", name));
        return 0;
    }
    return a;
}

// A blank-separated list of addresses into at most max slots.
int addrList(const NetEnv& env, const char* name, uint32_t* out, int max, NetNotes& notes) {
    const char* v = env(name);
    if (!v)
        return 0;
    int n = 0;
    // Counts only the valid addresses beyond max; malformed words get their own notes and take no
    // slot.
    long seen = 0;
    std::string s(v);
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ')
            ++i;
        size_t j = s.find(' ', i);
        if (j == std::string::npos)
            j = s.size();
        // Trailing blanks leave an empty word here, which is skipped. Moving i to j then ends the
        // loop or goes on to the next blank.
        if (j > i) {
            std::string word = s.substr(i, j - i);
            uint32_t a = 0;
            if (!parseAddr(word.c_str(), a))
                notes.push_back(noteOf("%s holds a word that is no address; left out", name));
            else if (n < max)
                out[n++] = a;
            else
                ++seen;
        }
        i = j;
    }
    if (seen)
        notes.push_back(noteOf("%s holds %ld addresses more than the record keeps; cut", name, seen));
    return n;
}

// A text into a field of kNetNameMax bytes, cut and terminated.
void textVar(const NetEnv& env, const char* name, char (&out)[kNetNameMax], NetNotes& notes) {
    std::memset(out, 0, sizeof out);
    const char* v = env(name);
    if (!v)
        return;
    size_t n = std::strlen(v);
    // The field was zeroed above, so copying at most its size less one leaves the terminator in
    // place.
    if (n >= sizeof out) {
        notes.push_back(noteOf("%s is %zu characters long; cut to 63", name, n));
        n = sizeof out - 1;
    }
    std::memcpy(out, v, n);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Option 150 as udhcpc hands over an option it does not know: its bytes in
// hexadecimal. A list that is not a whole number of addresses is left out whole.
void tftpList(const NetEnv& env, NetLease& out, NetNotes& notes) {
    const char* v = env("opt150");
    if (!v || !*v)
        return;
    size_t len = std::strlen(v);
    // An address takes eight digits: 16 characters hold two addresses, while 12 are refused.
    if (len % 8 != 0) {
        notes.push_back(noteOf("opt150 (%s) is not a whole number of addresses; left out", v));
        return;
    }
    // All digits are checked before any address is stored, so a bad one near the end cannot leave
    // a partial list, and hexDigit's -1 never enters the arithmetic below.
    for (size_t i = 0; i < len; ++i) {
        if (hexDigit(v[i]) < 0) {
            notes.push_back(noteOf("opt150 (%s) is not hexadecimal; left out", v));
            return;
        }
    }
    size_t count = len / 8;
    if (count > static_cast<size_t>(kNetMaxTftp))
        notes.push_back(noteOf("opt150 holds %zu addresses; the first two are kept", count));
    for (size_t k = 0; k < count && k < static_cast<size_t>(kNetMaxTftp); ++k) {
        uint8_t b[4];
        // Two digits make one byte: C0A80105 becomes 192, 168, 1, 5.
        for (size_t j = 0; j < 4; ++j)
            b[j] = static_cast<uint8_t>(hexDigit(v[k * 8 + 2 * j]) * 16 + hexDigit(v[k * 8 + 2 * j + 1]));
        std::memcpy(&out.tftp[k], b, 4);  // the wire's order is network order
        ++out.tftpCount;
    }
}

// The classful mask the kernel gives an address set without one.
uint32_t defaultMask(uint32_t ip) {
    uint8_t first = static_cast<uint8_t>(ntohl(ip) >> 24);
    return htonl(first < 128 ? 0xFF000000u : first < 192 ? 0xFFFF0000u : 0xFFFFFF00u);
}

bool addressUsable(const NetEnv& env, const char* name, uint32_t& ip, NetNotes& notes) {
    const char* v = env(name);
    if (!v || !*v) {
        notes.push_back(noteOf("the lease has no address (%s)", name));
        return false;
    }
    if (!parseAddr(v, ip) || ip == 0 || ip == 0xFFFFFFFFu) {
        notes.push_back(noteOf("%s is not a usable address", name));
        return false;
    }
    return true;
}

// out.ip must be set already, because the fallback mask is derived from it. The result is never
// zero.
void maskOf(const NetEnv& env, const char* name, NetLease& out, NetNotes& notes) {
    out.mask = addrVar(env, name, notes);
    uint32_t h = ntohl(out.mask);
    if (out.mask != 0 && (~h & (~h + 1)) != 0) {
        notes.push_back(noteOf("%s is not a contiguous mask; left out", name));
        out.mask = 0;
    }
    if (out.mask == 0) {
        out.mask = defaultMask(out.ip);
        notes.push_back(noteOf("no subnet mask (%s); the address's class gives one", name));
    }
}

// Blanks, line breaks and the empty string fail, so a domain that passes cannot add a line of its
// own to resolv.conf.
bool plainName(const char* s) {
    if (!*s)
        return false;
    for (; *s; ++s) {
        char c = *s;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_'))
            return false;
    }
    return true;
}

}  // namespace

// Returns null for a number outside the table, so callers must check before printing it.
const char* netLease_stateName(uint32_t state) {
    return state < NET_DHCP_STATES ? kStateNames[state] : nullptr;
}

int netLease_fromUdhcpc(const NetEnv& env, NetLease& out, NetNotes& notes) {
    out = NetLease{};
    if (!addressUsable(env, "ip", out.ip, notes))
        return -1;
    maskOf(env, "subnet", out, notes);
    out.routerCount = addrList(env, "router", out.routers, kNetMaxRouters, notes);
    if (out.routerCount == 0)
        notes.push_back("the lease names no router; no default route");
    out.dnsCount = addrList(env, "dns", out.dns, kNetMaxDns, notes);
    textVar(env, "domain", out.domain, notes);
    out.serverId = addrVar(env, "serverid", notes);
    out.siaddr = addrVar(env, "siaddr", notes);
    textVar(env, "sname", out.siName, notes);
    textVar(env, "tftp", out.tftpName, notes);
    tftpList(env, out, notes);
    return 0;
}

// A DECONFIGURE succeeds with an empty lease. Any of the state names counts as Configure and then
// needs an address; reason is set before that check, so it may be written even when the result is
// -1. With a missing or unknown reason it keeps the caller's value.
int netLease_fromProvfetch(const NetEnv& env, NetProvReason& reason, NetLease& out, NetNotes& notes) {
    out = NetLease{};
    const char* r = env("reason");
    if (!r) {
        notes.push_back("no reason in the environment");
        return -1;
    }
    if (!std::strcmp(r, "DECONFIGURE")) {
        reason = NetProvReason::Deconfigure;
        return 0;
    }
    bool known = false;
    for (const char* name : kStateNames)
        known = known || !std::strcmp(r, name);
    if (!known) {
        notes.push_back(noteOf("unknown reason %s", r));
        return -1;
    }
    reason = NetProvReason::Configure;
    if (!addressUsable(env, "new_ip_address", out.ip, notes))
        return -1;
    maskOf(env, "new_subnet_mask", out, notes);
    out.routerCount = addrList(env, "new_routers", out.routers, kNetMaxRouters, notes);
    out.dnsCount = addrList(env, "new_domain_name_servers", out.dns, kNetMaxDns, notes);
    textVar(env, "new_domain_name", out.domain, notes);
    return 0;
}

int netLease_fromProfile(const NetworkProfile& p, NetLease& out, NetNotes& notes) {
    out = NetLease{};
    if (p.ipAddr == 0 || p.ipAddr == 0xFFFFFFFFu) {
        notes.push_back("the static profile has no address");
        return -1;
    }
    out.ip = p.ipAddr;
    uint32_t h = ntohl(p.subnetMask);
    // The same contiguity test as in maskOf. The fallback is never zero or broken, so a difference
    // from the profile's mask below means that it was replaced.
    out.mask = p.subnetMask != 0 && (~h & (~h + 1)) == 0 ? p.subnetMask : defaultMask(p.ipAddr);
    if (out.mask != p.subnetMask)
        notes.push_back("the static profile has no usable subnet mask; the address's class gives one");
    for (uint32_t g : p.gateways)
        if (g != 0 && out.routerCount < kNetMaxRouters)
            out.routers[out.routerCount++] = g;
    for (uint32_t d : p.dnsServers)
        if (d != 0 && out.dnsCount < kNetMaxDns)
            out.dns[out.dnsCount++] = d;
    // strnlen stops at the field's end, so a domain name without a terminator is not read past it.
    size_t n = strnlen(p.domainName, sizeof p.domainName);
    if (n >= sizeof out.domain)
        n = sizeof out.domain - 1;
    std::memcpy(out.domain, p.domainName, n);
    return 0;
}

void netLease_toRecord(const NetLease& lease, uint32_t state, const NetworkProfile* profile,
                       NetworkSettings& out) {
    out = NetworkSettings{};
    out.state = state;
    out.my_ip_addr = lease.ip;
    out.subnet_mask = lease.mask;
    out.defaultgw = lease.routerCount > 0 ? lease.routers[0] : 0;
    // The first router is the default gateway, so the backups shift by one: routers[1] goes to
    // gw_backup[0].
    for (int i = 1; i < lease.routerCount; ++i)
        out.gw_backup[i - 1] = lease.routers[i];
    for (int i = 0; i < lease.dnsCount; ++i)
        out.dns_addr[i] = lease.dns[i];
    for (int i = 0; i < lease.tftpCount; ++i)
        out.tftp_addr[i] = lease.tftp[i];
    out.tftp_siaddr = lease.siaddr;
    out.dhcp_server = lease.serverId;
    std::memcpy(out.domain_name, lease.domain, sizeof out.domain_name);
    std::memcpy(out.tftp_name, lease.tftpName, sizeof out.tftp_name);
    std::memcpy(out.tftp_siname, lease.siName, sizeof out.tftp_siname);
    // Set only when the lease gave none of the three: no option-150 address, no TFTP name and no
    // siaddr. A server name in siName alone does not prevent it.
    if (lease.tftpCount == 0 && !lease.tftpName[0] && lease.siaddr == 0)
        out.status |= kNetNoDhcpTftp;
    if (profile && profile->useStaticTftp) {
        out.tftp_alt[0] = profile->tftpServers[0];
        out.tftp_alt[1] = profile->tftpServers[1];
    }
}

// Builds a fresh record and carries over just the alternate TFTP pair and my_name, so a field
// added to the record later is cleared by default. The last byte of my_name is forced to zero in
// case the stored text had no terminator.
void netLease_clearRecord(NetworkSettings& rec) {
    NetworkSettings kept{};
    kept.tftp_alt[0] = rec.tftp_alt[0];
    kept.tftp_alt[1] = rec.tftp_alt[1];
    std::memcpy(kept.my_name, rec.my_name, sizeof kept.my_name);
    kept.my_name[sizeof kept.my_name - 1] = '\0';
    rec = kept;
}

std::string netLease_resolvConf(const NetLease& lease) {
    std::string s = "# written by the handset's DHCP client script\n";
    // An empty or unsuitable domain just drops the search line; the name servers are still
    // written.
    if (plainName(lease.domain))
        s += std::string("search ") + lease.domain + "\n";
    for (int i = 0; i < lease.dnsCount; ++i) {
        char text[INET_ADDRSTRLEN] = {};
        in_addr a{lease.dns[i]};
        inet_ntop(AF_INET, &a, text, sizeof text);
        s += std::string("nameserver ") + text + "\n";
    }
    return s;
}

bool netLease_validIfname(const char* name) {
    if (!name)
        return false;
    size_t n = std::strlen(name);
    // The limit of 15 characters leaves room for the terminator in the kernel's 16-byte name
    // field. The two dot names consist of allowed characters, so they have to be refused
    // separately.
    return n > 0 && n < 16 && plainName(name) && std::strcmp(name, ".") && std::strcmp(name, "..");
}
