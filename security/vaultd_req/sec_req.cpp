/*
 * Answers security requests by turning each into a call on the code that does the work. A table
 * indexed by request type leads to a handler, which copies the request out of the context, calls
 * the worker, and leaves a status, a reply length and often a body in the same context. The header
 * status and the body's result are separate: a check that ran and said no is usually an OK header
 * with an error class beside it, while FAILED means that the request itself could not be carried
 * out. Body copies start just past the reply header so that the header is not overwritten.
 */
#include <cstdio>
#include <cstring>

#include "sec_cert_info.h"
#include "sec_ctl.h"
#include "sec_err.h"
#include "sec_fileauth.h"
#include "sec_fips.h"
#include "sec_log.h"
#include "sec_req_handlers.h"
#include "sec_capf.h"
#include "sec_res.h"
#include "sec_kit.h"
#include "sec_rng.h"
#include "sec_ssl_srv.h"
#include "ssl_clnt_proxy.h"

static const char kSecLogModule[] = "vaultd_req/sec_req";

namespace {

// Sets only the result; the reply length stays the caller's job.
void setOk(SecReqCtx& ctx) { secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, ""); }

// Answers a request whose length does not fit its type. The reply is cut to the bare header, since
// no field of the request was read and there is nothing to echo in a body.
void badSize(SecReqCtx& ctx) {
    secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad req size");
    ctx.repLen = sizeof(SecRepHdr);
}

// Builds the table from an all-zero start, so a type with no line here keeps an empty slot. A new
// request type needs its own line, and its number must fit the array.
SecHandlerTable makeTable() {
    SecHandlerTable t{};
    t.handlers[SEC_REQ_SET_MODE] = handleModeReq;
    t.handlers[SEC_REQ_CTL_UPDATE] = handleCTLupdReq;
    t.handlers[SEC_REQ_CTL_DELETE] = handleCTLdelReq;
    t.handlers[SEC_REQ_LOOKUP_SRVR] = handleLkupSrvrReq;
    t.handlers[SEC_REQ_CTL_INFO] = handleCTLInfoReq;
    t.handlers[SEC_REQ_CTL_ITEM] = handleCTLItemReq;
    t.handlers[SEC_REQ_ADD_ENTITY] = handleAddEntityReq;
    t.handlers[SEC_REQ_DEL_ENTITY] = handleDelEntityReq;
    t.handlers[SEC_REQ_VERIFY_FILE] = handleVfyFileReq;
    t.handlers[SEC_REQ_CERT_INFO] = handleCertInfoReq;
    t.handlers[SEC_REQ_RAND_BYTES] = handleRandReq;
    t.handlers[SEC_REQ_FIPS_TEST] = handleSecFipsTest;
    t.handlers[SEC_REQ_MIDLET_VERIFY] = handleSecVerifyMidletReq;
    t.handlers[SEC_REQ_SERVER_SOCKET_LISTEN] = handleSecServerSocketListenReq;
    t.handlers[SEC_REQ_SET_SOCK_OPT] = handleSetSockOptReq;
    t.handlers[SEC_REQ_GET_SOCK_OPT] = handleGetSockOptReq;
    t.handlers[SEC_REQ_SERVER_SOCKET_CLOSE] = handleSecServerSocketCloseReq;
    t.handlers[SEC_REQ_CAPF_CLEAR] = handleCapfClearReq;
    t.handlers[SEC_REQ_CAPF_SET] = handleCapfSetReq;
    t.handlers[SEC_REQ_CAPF_GET] = handleCapfGetReq;
    t.handlers[SEC_REQ_CAPF_START] = handleCapfStartReq;
    t.handlers[SEC_REQ_CAPF_CANCEL] = handleCapfCancelReq;
    t.handlers[SEC_REQ_CAPF_STATUS] = handleCapfStatusReq;
    return t;
}

}  // namespace

const SecHandlerTable* secReq_defaultHandlers() {
    // Built on the first call and kept until the process ends, so callers may hold the pointer.
    // The language makes this first initialization happen once even when threads race for it.
    static const SecHandlerTable table = makeTable();
    return &table;
}

// Sets the security mode and answers with the bare header on every path, which is why the length
// is set first. Unlike most handlers here it accepts a request longer than its structure and
// ignores the extra bytes.
void handleModeReq(SecReqCtx& ctx) {
    ctx.repLen = sizeof(SecRepHdr);
    if (ctx.reqLen < sizeof(SecModeReq)) {
        SEC_LOG(SEC_EROR, "bad sec mode req (wrong size)");
        badSize(ctx);
        return;
    }
    SecModeReq rq{};
    // Copied rather than cast, so the request buffer needs no particular alignment.
    memcpy(&rq, ctx.req, sizeof rq);
    if (rq.mode > SEC_MODE_ENCR) {
        SEC_LOG(SEC_EROR, "invalid sec mode specified, can't set");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "invalid mode");
        return;
    }
    if (setSecMode(static_cast<int>(rq.mode)) != 0) {
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_UNKNOWN_ERR,
                         "error in setting sec mode");
        return;
    }
    setOk(ctx);
}

// Finds out whether a named server is secure, nonsecure or not known. The reply repeats the name
// and type that were asked for, even when the request is refused, so the caller can match the
// answer to its question.
void handleLkupSrvrReq(SecReqCtx& ctx) {
    if (ctx.reqLen != sizeof(SecLookupReq)) {
        SEC_LOG(SEC_EROR, "bad srvr lookup req (wrong size)");
        badSize(ctx);
        return;
    }
    SecLookupReq rq{};
    memcpy(&rq, ctx.req, sizeof rq);
    // The client may have filled the field to its last byte. Ending it here bounds each later use
    // of the name as a string, and the echoed copy gets the same end mark.
    rq.name[sizeof rq.name - 1] = '\0';
    SecLookupRep rep{};
    rep.srvrType = rq.srvrType;
    memcpy(rep.name, rq.name, sizeof rep.name);
    rep.result = SEC_RES_NOT_FOUND;
    ctx.repLen = sizeof(SecLookupRep);
    // Copies the body as it stands at the moment of the call, so it must run after the last change
    // to rep. The skipped part is rep's own zeroed header, which would otherwise wipe the result
    // already set.
    auto finish = [&]() {
        memcpy(ctx.rep + sizeof(SecRepHdr), reinterpret_cast<const unsigned char*>(&rep) +
               sizeof(SecRepHdr), sizeof rep - sizeof(SecRepHdr));
    };
    if (rq.srvrType < SEC_SRVR_TFTP || rq.srvrType > SEC_SRVR_CAPF || rq.name[0] == '\0') {
        SEC_LOG(SEC_EROR, "bad srvr name or type");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "bad name or type");
        finish();
        return;
    }
    // The two sources report errors in different records. The flag remembers which source was
    // asked last, so the failure branch reads the record that was filled.
    SecErrOut listErr{};
    CtlErr ctlErr{};
    bool fromList = false;
    int result = SEC_RES_NOT_FOUND;
    if (rq.srvrType == SEC_SRVR_SRST) {
        result = lookupSRST(rq.name, &listErr);
        fromList = true;
    } else {
        result = lookupCTL(rq.name, rq.srvrType, &ctlErr);
        // Only a TFTP name that the CTL does not hold gets a second lookup. Any other CTL outcome,
        // an error included, is final and is not hidden by a later success.
        if (result == SEC_RES_NOT_FOUND && rq.srvrType == SEC_SRVR_TFTP) {
            result = lookupTFTP(rq.name, &listErr);
            fromList = true;
        }
    }
    // Not finding the server is a valid answer and gets an OK header; only other values count as a
    // failed lookup.
    if (result == SEC_RES_SECURE || result == SEC_RES_NONSECURE || result == SEC_RES_NOT_FOUND) {
        setOk(ctx);
        rep.result = static_cast<uint32_t>(result);
    } else {
        SEC_LOG(SEC_EROR, "srvr lookup FAILURE");
        if (fromList)
            secReq_setResult(ctx, SEC_RES_FAILED, listErr.errClass, listErr.subcode,
                             listErr.desc);
        else
            secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_CTL, ctlErr.code, ctlErr.desc);
        // The body still carries a defined result when the lookup fails, so a raw error code does
        // not reach the client there.
        rep.result = SEC_RES_NOT_FOUND;
    }
    finish();
}

// Runs a CTL update and reports its outcome in the body. Known failures keep an OK header, because
// the request was processed; the reason is in the error class and subcode. A client must therefore
// read the result and not just the status.
void handleCTLupdReq(SecReqCtx& ctx) {
    if (ctx.reqLen != sizeof(SecCtlReq)) {
        SEC_LOG(SEC_EROR, "bad ctl update req (wrong size)");
        badSize(ctx);
        return;
    }
    CtlErr err{};
    int r = updateCTL(&err);
    SecCtlUpdRep rep{};
    switch (r) {
    case SEC_RES_OK_INITIAL:
    case SEC_RES_CTL_OK:
    case SEC_RES_UPDATED:
        setOk(ctx);
        break;
    case SEC_RES_FAILED_NO_CTL:
    case SEC_RES_CTL_FAILED:
        // A failed download reports its TFTP status.
        if (err.code == SEC_CTL_INVALID_ERR)
            secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_TFTP, err.tftpErr, err.desc);
        else
            secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_CTL, err.code, err.desc);
        break;
    default:
        SEC_LOG(SEC_EROR, "** unknown FAILURE in ctl update processing**");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_CTL, SEC_CTL_UNKNOWN_ERR,
                         "ctl processing failure");
        // A value outside the known set is replaced, so the body holds one of the five results
        // listed above.
        r = SEC_RES_CTL_FAILED;
        break;
    }
    rep.result = static_cast<uint32_t>(r);
    ctx.repLen = sizeof(SecCtlUpdRep);
    // Copies the one result word directly behind the header, which relies on it being the first
    // member after the header in SecCtlUpdRep.
    memcpy(ctx.rep + sizeof(SecRepHdr), &rep.result, sizeof rep.result);
}

void handleCTLdelReq(SecReqCtx& ctx) {
    ctx.repLen = sizeof(SecRepHdr);
    if (ctx.reqLen != sizeof(SecCtlReq)) {
        SEC_LOG(SEC_EROR, "bad ctl delete req (wrong size)");
        badSize(ctx);
        return;
    }
    CtlErr err{};
    if (deleteCTL(&err) != 0) {
        SEC_LOG(SEC_EROR, "ctl delete FAILURE");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_CTL, err.code, err.desc);
        return;
    }
    setOk(ctx);
}

// Returns a summary of the CTL. The full-size reply is sent on failure too, with whatever the call
// filled in and zeros elsewhere, so the status must be read before the body.
void handleCTLInfoReq(SecReqCtx& ctx) {
    if (ctx.reqLen != sizeof(SecCtlReq)) {
        SEC_LOG(SEC_EROR, "bad CTL info req (wrong size)");
        badSize(ctx);
        return;
    }
    CtlInfo info{};
    CtlErr err{};
    // An error the summary met (a file it could not read) is reported too.
    if (getCTLInfo(&info, &err) != 0 || err.code != 0) {
        SEC_LOG(SEC_EROR, "CTL info FAILURE");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_CTL, err.code, err.desc);
    } else {
        setOk(ctx);
    }
    ctx.repLen = sizeof(SecCtlInfoRep);
    // The structure is copied whole, so the reply type must be the header followed by exactly this
    // layout.
    memcpy(ctx.rep + sizeof(SecRepHdr), &info, sizeof info);
}

void handleCTLItemReq(SecReqCtx& ctx) {
    if (ctx.reqLen != sizeof(SecCtlItemReq)) {
        SEC_LOG(SEC_EROR, "bad CTL item req (wrong size)");
        badSize(ctx);
        return;
    }
    SecCtlItemReq rq{};
    memcpy(&rq, ctx.req, sizeof rq);
    CtlItem item{};
    // The item is both input and output: the index selects the entry, and the same structure
    // returns as the body.
    item.index = rq.index;
    CtlErr err{};
    // A bad index leaves an error without failing the call: it is reported.
    if (getCTLItem(&item, &err) != 0 || err.code != 0) {
        SEC_LOG(SEC_EROR, "CTL item FAILURE");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_CTL, err.code, err.desc);
    } else {
        setOk(ctx);
    }
    ctx.repLen = sizeof(SecCtlItemRep);
    memcpy(ctx.rep + sizeof(SecRepHdr), &item, sizeof item);
}

// Checks a downloaded file against the name it should carry. The path and expected name are
// echoed, and the result starts as failed, so each early return already holds a refusal.
void handleVfyFileReq(SecReqCtx& ctx) {
    if (ctx.reqLen != sizeof(SecVerifyReq)) {
        SEC_LOG(SEC_EROR, "bad file verify req (wrong size)");
        badSize(ctx);
        return;
    }
    SecVerifyReq rq{};
    memcpy(&rq, ctx.req, sizeof rq);
    rq.path[sizeof rq.path - 1] = '\0';
    rq.expectedName[sizeof rq.expectedName - 1] = '\0';
    SecVerifyRep rep{};
    memcpy(rep.path, rq.path, sizeof rep.path);
    memcpy(rep.expectedName, rq.expectedName, sizeof rep.expectedName);
    rep.result = SEC_RES_VFY_FAILED;
    ctx.repLen = sizeof(SecVerifyRep);
    auto finish = [&]() {
        memcpy(ctx.rep + sizeof(SecRepHdr), reinterpret_cast<const unsigned char*>(&rep) +
               sizeof(SecRepHdr), sizeof rep - sizeof(SecRepHdr));
    };
    if (rq.path[0] == '\0') {
        SEC_LOG(SEC_EROR, "bad verify file path");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "bad file path");
        finish();
        return;
    }
    if (rq.expectedName[0] == '\0') {
        SEC_LOG(SEC_EROR, "bad verify file's expected name");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "bad expected filename");
        finish();
        return;
    }
    // The check rewrites the file: only a plain file in a temporary folder.
    if (!vfyPathAllowed(rq.path)) {
        // The client gets the same text as for an empty path; only the log tells the two apart.
        SEC_LOG(SEC_EROR, "refused verify file path <%s>", rq.path);
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "bad file path");
        finish();
        return;
    }
    SecErrRecord err{};
    // Any nonzero flag becomes 1, so the worker sees just two values.
    const int r = verifyFile(rq.path, rq.expectedName, rq.encrypted ? 1 : 0, &err);
    rep.result = static_cast<uint32_t>(r);
    switch (r) {
    case SEC_RES_VFY_SUCCESS:
    case SEC_RES_VFY_DECR_SUCCESS:
        setOk(ctx);
        break;
    case SEC_RES_VFY_FAILED:
    case SEC_RES_FILE_NOT_ENCR:
    case SEC_RES_PKEY_MISMATCH:
    case SEC_RES_DECR_FAILED:
        // The worker's own reason is passed on only when both class and subcode are set. A class
        // with subcode 0, for instance, is replaced by the general verify error, so a failure is
        // not sent without a cause.
        if (err.errClass != 0 && err.subcode != 0)
            secReq_setResult(ctx, SEC_RES_OK, err.errClass, err.subcode, err.desc);
        else
            secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_VERIFY, SEC_VERIFY_UNKNOWN_ERR,
                             "unknown verify err");
        break;
    default:
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_VERIFY, SEC_VERIFY_UNKNOWN_ERR,
                         "unknown verify err");
        // The unexpected number was already stored in the reply above, so it has to be overwritten
        // before the copy.
        rep.result = SEC_RES_VFY_FAILED;
        break;
    }
    finish();
}

void handleCertInfoReq(SecReqCtx& ctx) {
    if (ctx.reqLen != sizeof(SecCertInfoReq)) {
        SEC_LOG(SEC_EROR, "bad Cert info req (wrong size)");
        badSize(ctx);
        return;
    }
    SecCertInfoReq rq{};
    memcpy(&rq, ctx.req, sizeof rq);
    CertInfo info{};
    // The requested type goes in through the structure that comes back as the reply body.
    info.certType = rq.certType;
    if (obtainCredInfo(&info) != 0) {
        SEC_LOG(SEC_EROR, "cert info FAILURE");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_CERT, SEC_CERT_UNKNOWN_ERR,
                         "cert info failed");
    } else {
        setOk(ctx);
    }
    ctx.repLen = sizeof(SecCertInfoRep);
    memcpy(ctx.rep + sizeof(SecRepHdr), &info, sizeof info);
}

void handleRandReq(SecReqCtx& ctx) {
    ctx.repLen = sizeof(SecRepHdr);
    if (ctx.reqLen < sizeof(SecRandReq)) {
        SEC_LOG(SEC_EROR, "bad rand bytes req (wrong size)");
        badSize(ctx);
        return;
    }
    SecRandReq rq{};
    memcpy(&rq, ctx.req, sizeof rq);
    // Tested while the count is still signed. After the cast below, -1 would be 4294967295 and
    // would be cut to the maximum instead of refused.
    if (rq.count <= 0) {
        SEC_LOG(SEC_EROR, "bad number (%d) of rand bytes requested", rq.count);
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "invalid len");
        return;
    }
    // A request above the limit is shortened, not rejected, so the client must use the count in
    // the reply and not the one it asked for.
    const unsigned want =
        static_cast<unsigned>(rq.count) > kSecRandMaxBytes ? kSecRandMaxBytes
                                                           : static_cast<unsigned>(rq.count);
    SecRandRep rep{};
    // The kit's generator seeds itself; the wrapper runs the continuous test.
    if (A_SHARandomGenerateBytes(nullptr, rep.data, want) != 0) {
        SEC_LOG(SEC_EROR, "error getting rand bytes, needed %d bytes", static_cast<int>(want));
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_UNKNOWN_ERR,
                         "get rand bytes fail");
        rep.count = 0;
    } else {
        rep.count = want;
        setOk(ctx);
    }
    ctx.repLen = sizeof(SecRandRep);
    memcpy(ctx.rep + sizeof(SecRepHdr),
           reinterpret_cast<const unsigned char*>(&rep) + sizeof(SecRepHdr),
           sizeof rep - sizeof(SecRepHdr));
    // Wipes the random bytes from the stack once they are in the reply buffer. The failure path
    // passes here as well.
    secKit_cleanse(&rep, sizeof rep);
}

void handleSecFipsTest(SecReqCtx& ctx) {
    ctx.repLen = sizeof(SecRepHdr);
    SecFipsTestReq rq{};
    // Copies at most the structure's size. A shorter request leaves the remaining bytes zero, and
    // a longer one is cut.
    memcpy(&rq, ctx.req, ctx.reqLen < sizeof rq ? ctx.reqLen : sizeof rq);
    rq.path[sizeof rq.path - 1] = '\0';
    SecFipsErr err{};
    if (secFips_runTestFile(rq.path, &err) != 0)
        secReq_setResult(ctx, SEC_RES_FAILED, err.errClass, err.subcode, err.desc);
    else
        setOk(ctx);
}

// Checks a midlet's signature and echoes the path, signature and length in a full-size reply. Only
// a request of the wrong size gets the bare header.
void handleSecVerifyMidletReq(SecReqCtx& ctx) {
    if (ctx.reqLen != sizeof(SecMidletReq)) {
        SEC_LOG(SEC_EROR, "bad file verify req (wrong size)");
        badSize(ctx);
        return;
    }
    SecMidletReq rq{};
    memcpy(&rq, ctx.req, sizeof rq);
    rq.path[sizeof rq.path - 1] = '\0';
    SecMidletRep rep{};
    memcpy(rep.path, rq.path, sizeof rep.path);
    memcpy(rep.signature, rq.signature, sizeof rep.signature);
    rep.sigLen = rq.sigLen;
    rep.result = SEC_RES_VFY_FAILED;
    ctx.repLen = sizeof(SecMidletRep);
    // The signature is handed on with its length and gets no end mark here, so the length has to
    // lie between 1 and the limit before the call.
    if (rq.sigLen == 0 || rq.sigLen > kSecMidletSigLen) {
        SEC_LOG(SEC_EROR, "bad signature length");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "bad signature length");
    } else if (rq.path[0] == '\0') {
        SEC_LOG(SEC_EROR, "bad verify file path");
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "bad file path");
    } else {
        const int result = verifyMidletSignature(rq.path, rq.signature, rq.sigLen);
        if (result == SEC_RES_VFY_SUCCESS) {
            setOk(ctx);
        } else if (result == SEC_RES_VFY_FAILED) {
            // The check keeps no error record of its own.
            secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_VERIFY, SEC_VERIFY_UNKNOWN_ERR,
                             "unknown verify err");
        } else {
            secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_VERIFY, SEC_VERIFY_UNKNOWN_ERR,
                             "unknown verify err");
        }
        // Whatever the check returned, the client sees success or failure only, and anything but
        // success counts as failure.
        rep.result = result == SEC_RES_VFY_SUCCESS ? SEC_RES_VFY_SUCCESS : SEC_RES_VFY_FAILED;
    }
    memcpy(ctx.rep + sizeof(SecRepHdr),
           reinterpret_cast<const unsigned char*>(&rep) + sizeof(SecRepHdr),
           sizeof rep - sizeof(SecRepHdr));
}
