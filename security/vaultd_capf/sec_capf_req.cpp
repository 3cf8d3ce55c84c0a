// Requests 11, 12, 13 and 16: the CAPF server table and the CAPF status
// (14 and 15 are in capf_op.cpp).
#include <cstring>

#include "sec_capf.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_req_api.h"
#include "sec_srv.h"

static const char kSecLogModule[] = "vaultd_capf/sec_capf_req";

namespace {

// The request header is 112 - 96 = 16 bytes, so a get request is 20 bytes; the reply header is 184
// - 4 - 96 = 84.
constexpr size_t kHdr = sizeof(SecReqHdr);
constexpr size_t kRep = sizeof(SecRepHdr);
constexpr size_t kSetLen = kHdr + sizeof(SecCapfSrvrEntry);   // 112
constexpr size_t kGetLen = kHdr + 4;                          // the index
constexpr size_t kGetRepLen = kRep + 4 + sizeof(CapfInfo);    // 184
constexpr size_t kStatusRepLen = kRep + sizeof(SecCapfStatusRec);   // 112
// CapfInfo is copied to and from the messages as raw bytes in place of SecCapfSrvrEntry, so the
// sizes must agree.
static_assert(sizeof(CapfInfo) == sizeof(SecCapfSrvrEntry));
static_assert(kGetRepLen == 184 && kStatusRepLen == 112 && kSetLen == 112);

// The length must match exactly. On a mismatch the failure result is already set, and the handler
// has only to return with its header-only reply.
bool sizeOk(SecReqCtx& ctx, size_t want, const char* what) {
    if (ctx.reqLen == want)
        return true;
    SEC_LOG(SEC_EROR, "bad %s req (wrong size)", what);
    secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad req size");
    return false;
}

void fromErr(SecReqCtx& ctx, int rc, const SecErrOut& e) {
    secReq_setResult(ctx, rc == 0 ? SEC_RES_OK : SEC_RES_FAILED, e.errClass, e.subcode, e.desc);
}

}  // namespace

void handleCapfClearReq(SecReqCtx& ctx) {
    ctx.repLen = kRep;
    // A running operation is cancelled before its servers disappear; the table is cleared whatever
    // the cancel returns.
    if (capfOpRunning())
        cancelCapfOp();
    clearCapfTable();
    secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, "");
}

// The request's valid field has no effect, since addCapfEntry sets that of the stored entry
// itself.
void handleCapfSetReq(SecReqCtx& ctx) {
    ctx.repLen = kRep;
    if (!sizeOk(ctx, kSetLen, "CAPF set"))
        return;
    CapfInfo e{};
    memcpy(&e, ctx.req + kHdr, sizeof e);
    SecErrOut err{};
    const int rc = addCapfEntry(&e, &err);
    fromErr(ctx, rc, err);
}

// The index is echoed before the entry. An index outside the table still gets the full 184 bytes,
// with a zero entry and an OK result.
void handleCapfGetReq(SecReqCtx& ctx) {
    ctx.repLen = kRep;
    if (!sizeOk(ctx, kGetLen, "CAPF get"))
        return;
    int32_t index = 0;
    memcpy(&index, ctx.req + kHdr, sizeof index);
    CapfInfo e{};
    SecErrOut err{};
    const int rc = getCapfEntry(index, &e, &err);
    memcpy(ctx.rep + kRep, &index, sizeof index);
    memcpy(ctx.rep + kRep + 4, &e, sizeof e);
    ctx.repLen = kGetRepLen;
    fromErr(ctx, rc, err);
}

// Nothing is read from the request, so its length is not checked.
void handleCapfStatusReq(SecReqCtx& ctx) {
    memset(ctx.rep + kRep, 0, sizeof(SecCapfStatusRec));
    ctx.repLen = kStatusRepLen;
    const CapfStatus s = capfStatusGet();
    SecCapfStatusRec r{};
    memcpy(r.ip, s.ip, sizeof r.ip);
    r.status = s.status;
    r.reason = s.endReason;
    memcpy(ctx.rep + kRep, &r, sizeof r);
    secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, "");
}
