// The TLS client proxy's outside bytes: a connect request's target for any
// type, any session-cache file read at start, and any socket-option request.
// A target is parsed within its field; a damaged cache file is deleted and the
// cache starts empty; nothing offers an entry a session could not hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sec_log.h"
#include "sec_req.h"
#include "sec_res.h"
#include "ssl_clnt_cache.h"
#include "ssl_clnt_proxy.h"

namespace {

void discard(int, const char*) {}

std::string gFile;

bool setUp() {
    secLog_setTestSink(discard);
    secSetSyslog(1);
    static char dir[] = "/tmp/fuzz_clntproxy.XXXXXX";
    const char* d = mkdtemp(dir) ? dir : "/tmp";
    secRes_setRoots(d, d);
    gFile = std::string(d) + "/clntSessCache";
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = setUp();
    (void)ready;
    if (size >= sizeof(ClntProxyConnReq)) {
        ClntProxyConnReq rq{};
        memcpy(&rq, data, sizeof rq);
        char target[kClntProxyTargetLen], name[64], ip[20];
        int port = 0;
        if (clpParseAddr(rq.target, rq.appType, target, name, ip, &port) == 0 &&
            (port == 0 || port > 65535 || strnlen(target, sizeof target) == sizeof target))
            abort();
    }
    if (FILE* f = fopen(gFile.c_str(), "wb")) {
        if (size)
            fwrite(data, 1, size, f);
        fclose(f);
    }
    clpCacheExit();
    clpCacheInit();
    for (int i = 0; i < kClpCacheEntries; ++i) {
        ClpCacheEntry e{};
        clpCache_entry(i, &e);
        if (e.port != -1 && (e.appType != CLNT_PROXY_APP_SCCP || e.sessionIdLength > 32 ||
                             e.masterKeyLength > 48 || e.host[sizeof e.host - 1] != '\0'))
            abort();
    }
    if (size >= sizeof(SecReqHdr) && size <= kSecReqMaxLen) {
        std::vector<unsigned char> req(data, data + size);
        std::vector<unsigned char> rep(kSecRepMaxLen, 0);
        SecReqCtx ctx{};
        ctx.req = req.data();
        ctx.reqLen = size;
        ctx.rep = rep.data();
        ctx.repLen = sizeof(SecRepHdr);
        if (req[0] & 1)
            handleGetSockOptReq(ctx);
        else
            handleSetSockOptReq(ctx);
    }
    return 0;
}
