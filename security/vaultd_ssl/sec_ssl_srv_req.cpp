// Requests 18 and 19: listen and close, each success followed by a rewrite of
// the listen cache.
#include <cstring>
#include <syslog.h>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_ssl_srv.h"

static const char kSecLogModule[] = "vaultd_ssl/sec_ssl_srv_req";

namespace {

// Header of 16 bytes, three 4-byte fields, then the path: 16 + 12 + 128 = 156. The fixed offsets
// 16, 20, 24 and 28 in the listen handler rest on this layout.
constexpr size_t kListenLen = sizeof(SecReqHdr) + 12 + kSslSrvPathLen;  // 156
constexpr size_t kCloseLen = sizeof(SecReqHdr) + kSslSrvPathLen;        // 144

void ok(SecReqCtx& ctx) { secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, ""); }

void invalid(SecReqCtx& ctx) {
    secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                     "invalid arguments");
}

// The path field, ended within its 128 bytes.
void pathOf(const unsigned char* field, char (&path)[kSslSrvPathLen + 1]) {
    // The field may fill all 128 bytes without a terminator, so the buffer has one byte more and
    // the copy is ended there.
    memcpy(path, field, kSslSrvPathLen);
    path[kSslSrvPathLen] = '\0';
}

}  // namespace

void handleSecServerSocketListenReq(SecReqCtx& ctx) {
    // Set before any check, so refusals and successes alike reply with the bare header.
    ctx.repLen = sizeof(SecRepHdr);
    if (ctx.reqLen != kListenLen) {
        SEC_LOG(SEC_EROR, "bad aruments in  request");
        invalid(ctx);
        return;
    }
    uint32_t addr = 0;
    int32_t port = 0, backlog = 0;
    memcpy(&addr, ctx.req + 16, 4);
    memcpy(&port, ctx.req + 20, 4);
    memcpy(&backlog, ctx.req + 24, 4);
    char path[kSslSrvPathLen + 1];
    pathOf(ctx.req + 28, path);
    // Port and backlog are read as signed, so a field of 0xFFFFFFFF arrives as -1 and fails here
    // along with zero.
    if (port <= 0 || port > 0xFFFF || backlog <= 0 || !secSslSrv_validLocalPath(path)) {
        SEC_LOG(SEC_EROR, "bad aruments in  request");
        invalid(ctx);
        return;
    }
    secSyslogLine(LOG_INFO, "sec_server_socket_listen(%x,%x,%x,%s\n", addr,
                  static_cast<unsigned>(port), static_cast<unsigned>(backlog), path);
    const int r = sec_server_socket_listen(addr, static_cast<uint32_t>(port), backlog, path);
    if (r != 0) {
        SEC_LOG(SEC_EROR, "error sec_server_socket_listen");
        // The code travels unsigned: -1 (both slots in use) is sent as 0xFFFFFFFF, 10001
        // unchanged.
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, static_cast<uint32_t>(r),
                         "sec_server_socket_listen failed");
        return;
    }
    WriteToSSLServerListenCache();
    ok(ctx);
}

void handleSecServerSocketCloseReq(SecReqCtx& ctx) {
    ctx.repLen = sizeof(SecRepHdr);
    // The client library sends 156 bytes; the path is the first 128 of the body.
    if (ctx.reqLen != kCloseLen && ctx.reqLen != kListenLen) {
        SEC_LOG(SEC_EROR, "bad aruments in  request");
        invalid(ctx);
        return;
    }
    char path[kSslSrvPathLen + 1];
    // The path starts right after the header in both accepted sizes, not at 28 as in a listen
    // request; in the longer form the last 12 bytes are ignored.
    pathOf(ctx.req + 16, path);
    const int r = sec_server_socket_close(path);
    if (r != 0) {
        SEC_LOG(SEC_EROR, "error sec_server_socket_close");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, static_cast<uint32_t>(r),
                         "sec_server_socket_close failed");
        return;
    }
    WriteToSSLServerListenCache();
    ok(ctx);
}
