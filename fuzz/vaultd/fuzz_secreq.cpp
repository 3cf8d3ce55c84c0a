// vaultd's request parsing: any datagram is dumped and, when its type has a
// handler that touches no file (or only the run's own, the trust-list ones included), handled, without reading past the datagram or
// writing past the reply.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <cstdio>
#include <stdlib.h>
#include <sys/stat.h>

#include "ctl_util.h"
#include "product_settings.h"
#include "sec_fips.h"
#include "sec_log.h"
#include "sec_rng.h"
#include "sec_req_handlers.h"
#include "sec_res.h"

namespace {

void discard(int, const char*) {}

int noRestart() { return -1; }
void noPause(unsigned) {}
const char* gMidlet = nullptr;

bool setUp() {
    secLog_setTestSink(discard);
    // Draws go through the real random wrapper: its error record and restart
    // request stay inside the fuzz run, never on the machine's /etc or init.
    static char dir[] = "/tmp/fuzz_secreq.XXXXXX";
    static std::string errFile = std::string(mkdtemp(dir) ? dir : "/tmp") + "/rng_errors";
    secRng_setErrorFile(errFile.c_str());
    secRng_setRestart(noRestart);
    secSetSyslog(1);
    // Midlet checks read one small file of the run's own, against a key of
    // its own, without pausing.
    static std::string midlet = std::string(dir) + "/app.jar";
    if (FILE* f = fopen(midlet.c_str(), "w")) {
        fputs("midlet", f);
        fclose(f);
    }
    static std::string conf = std::string(dir) + "/product.conf";
    if (FILE* f = fopen(conf.c_str(), "w")) {
        for (int i = 1; i <= 4; ++i)
            fprintf(f, "%s%d=%s\n", kSecMidletKeyN, i, std::string(128, i == 1 ? 'c' : '5').c_str());
        fprintf(f, "%s=010001\n", kSecMidletKeyE);
        fclose(f);
        chmod(conf.c_str(), 0600);
    }
    prodSet_setPath(conf.c_str());
    secFips_setHashPause(noPause);
    gMidlet = midlet.c_str();
    // The trust-list requests install, delete and read only the run's own
    // folders: nothing is ever downloaded there, so an update always fails.
    static std::string flash = std::string(dir) + "/flash0sec", var = std::string(dir) + "/varsec";
    secRes_setRoots(flash.c_str(), var.c_str());
    secRes_createDirTree();
    static std::string dl = std::string(dir) + "/CTLFile.tlv";
    ctlSetDownloadPath(dl.c_str());
    fileAuth_setChunkPauseMs(0);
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
    else if (type == SEC_REQ_MIDLET_VERIFY) {
        // Any path but an empty one becomes the run's own file.
        if (size == sizeof(SecMidletReq) && req[offsetof(SecMidletReq, path)] != 0)
            snprintf(reinterpret_cast<char*>(&req[offsetof(SecMidletReq, path)]), kSecFilePathLen,
                     "%s", gMidlet);
        handleSecVerifyMidletReq(ctx);
    } else if (type == SEC_REQ_CERT_INFO)
        handleCertInfoReq(ctx);  // no identity is loaded: the summaries stay empty
    else if (type == SEC_REQ_CTL_UPDATE)
        handleCTLupdReq(ctx);
    else if (type == SEC_REQ_CTL_DELETE)
        handleCTLdelReq(ctx);
    else if (type == SEC_REQ_CTL_INFO)
        handleCTLInfoReq(ctx);
    else if (type == SEC_REQ_CTL_ITEM)
        handleCTLItemReq(ctx);
    else if (type == SEC_REQ_ADD_ENTITY)
        handleAddEntityReq(ctx);   // certificate files only in the run's own misc folder
    else if (type == SEC_REQ_DEL_ENTITY)
        handleDelEntityReq(ctx);
    if (ctx.repLen > kSecRepMaxLen)
        __builtin_trap();
    dumpSecRep(rep.data(), ctx.repLen);
    return 0;
}
