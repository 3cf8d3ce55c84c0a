// vaultd's request parsing: any datagram is dumped and, when its type has a
// handler that touches no file, handled, without reading past the datagram or
// writing past the reply.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <stdlib.h>

#include "sec_log.h"
#include "sec_rng.h"
#include "sec_req_handlers.h"

namespace {

void discard(int, const char*) {}

int noRestart() { return -1; }

bool setUp() {
    secLog_setTestSink(discard);
    // Draws go through the real random wrapper: its error record and restart
    // request stay inside the fuzz run, never on the machine's /etc or init.
    static char dir[] = "/tmp/fuzz_secreq.XXXXXX";
    static std::string errFile = std::string(mkdtemp(dir) ? dir : "/tmp") + "/rng_errors";
    secRng_setErrorFile(errFile.c_str());
    secRng_setRestart(noRestart);
    secSetSyslog(1);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    dumpSecReq(data, size);
    dumpSecRep(data, size);
    if (size < sizeof(SecReqHdr) || size > kSecReqMaxLen)
        return 0;
    // Exactly the datagram's bytes, so a read past its end is caught.
    std::vector<unsigned char> req(data, data + size);
    std::vector<unsigned char> rep(kSecRepMaxLen, 0);
    SecReqCtx ctx{};
    ctx.req = req.data();
    ctx.reqLen = size;
    ctx.rep = rep.data();
    ctx.repLen = sizeof(SecRepHdr);
    const unsigned type = req[0];
    if (type == SEC_REQ_LOOKUP_SRVR)
        handleLkupSrvrReq(ctx);
    else if (type == SEC_REQ_RAND_BYTES)
        handleRandReq(ctx);
    else if (type == SEC_REQ_CERT_INFO)
        handleCertInfoReq(ctx);  // no identity is loaded: the summaries stay empty
    if (ctx.repLen > kSecRepMaxLen)
        __builtin_trap();
    dumpSecRep(rep.data(), ctx.repLen);
    return 0;
}
