// The order in which the handset tries TFTP servers, shared by dialcore and
// the TFTP daemon.
#include "tftp_client.h"

#include "mosk_status.h"

#include <cstring>

namespace {

// Zero and all ones both stand for an address that is not set.
bool isNone(uint32_t a) { return a == 0 || a == 0xFFFFFFFFu; }

uint32_t resolveField(const char (&field)[64], TftpNameResolver resolve, void* ctx,
                      int* unresolved) {
    // The field may fill all 64 bytes without a terminator, so it is copied into 65 and ended
    // there.
    char name[65];
    memcpy(name, field, sizeof field);
    name[64] = '\0';
    if (!name[0])
        return 0;
    const uint32_t a = resolve ? resolve(name, ctx) : 0;
    if (isNone(a)) {
        *unresolved = 1;
        return 0;
    }
    return a;
}

// The caller has already checked the first address; an unset second one becomes 0.
void takePair(const uint32_t (&pair)[2], TftpServerPair* out) {
    out->first = pair[0];
    out->second = isNone(pair[1]) ? 0 : pair[1];
}

}  // namespace

void tftpClient_getServers(const NetworkSettings& net, const StatusInfo& status,
                           TftpNameResolver resolve, void* ctx, TftpServerPair* out) {
    *out = {};
    if (!isNone(status.load_server)) {
        out->first = status.load_server;
        return;
    }
    if (!isNone(net.tftp_alt[0])) {
        takePair(net.tftp_alt, out);
        return;
    }
    // Tested after the alternate pair, so that pair still counts with the bit set; the later
    // sources are skipped and the result stays empty.
    if (net.status & (1u << 16))
        return;
    if (!isNone(net.tftp_addr[0])) {
        takePair(net.tftp_addr, out);
        return;
    }
    // A name that fails leaves its unresolved mark and the search goes on.
    if ((out->first = resolveField(net.tftp_name, resolve, ctx, &out->unresolved)) != 0)
        return;
    if (!isNone(net.tftp_siaddr)) {
        out->first = net.tftp_siaddr;
        return;
    }
    out->first = resolveField(net.tftp_siname, resolve, ctx, &out->unresolved);
}
