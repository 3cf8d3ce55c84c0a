// Requests 22 and 23: a socket option of a proxied connection, named by the
// client's socket number and the requesting process.
#include <cstring>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_srv.h"
#include "ssl_clnt_proxy.h"

static const char kSecLogModule[] = "vaultd_ssl/ssl_clnt_proxy_req";

namespace {

// With the 16-byte header that the handlers' offsets imply, this gives 16 + 12 = 28 bytes.
constexpr size_t kSetLen = sizeof(SecReqHdr) + 12;  // number, option, value
constexpr size_t kGetLen = sizeof(SecReqHdr) + 8;   // number, option
constexpr size_t kRepLen = sizeof(SecRepHdr) + 4;   // the option call's result

// Writes the result into the body on success and on failure alike, so a refused caller still gets
// the number; ok alone decides what the header says.
void reply(SecReqCtx& ctx, int32_t result, bool ok) {
    memcpy(ctx.rep + sizeof(SecRepHdr), &result, sizeof result);
    ctx.repLen = kRepLen;
    if (ok)
        secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, "");
    else
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "sock opt failed");
}

}  // namespace

void handleSetSockOptReq(SecReqCtx& ctx) {
    // The length must match exactly, which keeps the three reads below inside the request.
    if (ctx.reqLen != kSetLen) {
        SEC_LOG(SEC_EROR, "bad set sock opt req (wrong size)");
        reply(ctx, -5, false);
        return;
    }
    int32_t n = 0, option = 0, value = 0;
    // memcpy copes with a byte buffer that need not be aligned for int32_t.
    memcpy(&n, ctx.req + 16, 4);
    memcpy(&option, ctx.req + 20, 4);
    memcpy(&value, ctx.req + 24, 4);
    const int r = clpSetSockOpt(n, option, value, ctx.senderPid);
    reply(ctx, r, r == 0);
}

void handleGetSockOptReq(SecReqCtx& ctx) {
    if (ctx.reqLen != kGetLen) {
        SEC_LOG(SEC_EROR, "bad get sock opt req (wrong size)");
        reply(ctx, -2, false);
        return;
    }
    int32_t n = 0, option = 0;
    memcpy(&n, ctx.req + 16, 4);
    memcpy(&option, ctx.req + 20, 4);
    const int r = clpGetSockOpt(n, option, ctx.senderPid);
    // A get may return any option value from 0 up, so only a negative result is a failure, whereas
    // a set succeeds with 0 alone.
    reply(ctx, r, r >= 0);
}
