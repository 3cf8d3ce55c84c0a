// The TLS server proxy's outside bytes: any listen cache file read at start,
// and any listen or close request, are refused or taken without reading past
// their end; no listener opens, since the run's folder holds no socket.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_ssl_srv.h"

namespace {

void discard(int, const char*) {}

std::string gCache;

bool setUp() {
    secLog_setTestSink(discard);
    secSetSyslog(1);
    static char dir[] = "/tmp/fuzz_sslsrv.XXXXXX";
    const char* d = mkdtemp(dir) ? dir : "/tmp";
    secSslSrv_setVarDir(d);
    gCache = std::string(d) + "/.sslsrvlisencache";
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (FILE* f = fopen(gCache.c_str(), "wb")) {
        if (size)
            fwrite(data, 1, size, f);
        fclose(f);
    }
    LoadSSLServerListenCache();
    std::vector<SslSrvCacheRec> recs(4);
    secSslSrv_parseCache(data, size, recs.data(), static_cast<int>(recs.size()));
    if (size >= sizeof(SecReqHdr) && size <= kSecReqMaxLen) {
        // Exactly the datagram's bytes, so a read past its end is caught.
        std::vector<unsigned char> req(data, data + size);
        std::vector<unsigned char> rep(kSecRepMaxLen, 0);
        SecReqCtx ctx{};
        ctx.req = req.data();
        ctx.reqLen = size;
        ctx.rep = rep.data();
        ctx.repLen = sizeof(SecRepHdr);
        if (req[0] & 1)
            handleSecServerSocketCloseReq(ctx);
        else
            handleSecServerSocketListenReq(ctx);
    }
    if (secSslSrv_numListeners() != 0)
        abort();
    return 0;
}
