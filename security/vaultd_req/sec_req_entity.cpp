// ADD_ENTITY and DEL_ENTITY: servers of the SRST and TFTP lists.
#include <cstdio>
#include <cstring>

#include "sec_ctl.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req_api.h"
#include "sec_req_handlers.h"

// Serves the requests that add or remove servers on the SRST and TFTP lists. A handler first has
// takeType() check the size and read the entity type, then copies the text fields out of the fixed
// layout, calls the list function for that type and leaves the outcome in the context through
// secReq_setResult(). The HTTPS types are known by name but answered as unsupported; other numbers
// count as a bad argument.
static const char kSecLogModule[] = "vaultd_req/sec_req_entity";

namespace {

// The type sits at 16, the address at 20 (20 bytes), the host name at 40 (64) and the certificate
// path at 104 (128), which ends at 232. The client fills the last 24 bytes with a hash flag, a
// 16-byte hash and a persist flag.
constexpr size_t kAddEntityLen = 256;
constexpr size_t kDelEntityLen = 40;

const char* typeName(uint32_t t) {
    switch (t) {
    case SEC_ENTITY_SRST: return "SRST";
    case SEC_ENTITY_HTTPS_ROOT: return "HTTPS_ROOT";
    case SEC_ENTITY_HTTPS_SRVR: return "HTTPS_SRVR";
    case SEC_ENTITY_HTTPS_CLNT: return "HTTPS_CLNT";
    case SEC_ENTITY_TFTP: return "TFTP";
    default: return "unknown";
    }
}

// A text field of the request, always ended within its width.
void field(char* out, const unsigned char* req, size_t off, size_t width) {
    // The terminator lands at out[width], so the buffer needs width + 1 bytes: 21 for the 20-byte
    // address, which may fill its field without a NUL.
    memcpy(out, req + off, width);
    out[width] = '\0';
}

const char* orNa(const char* t) { return t[0] ? t : "n/a"; }

// The list's own error, or the handler's when the list left none.
void failed(SecReqCtx& ctx, const SecErrOut& err, const char* fallback) {
    if (err.errClass != SEC_ERR_NONE)
        secReq_setResult(ctx, SEC_RES_FAILED, err.errClass, err.subcode, err.desc);
    else
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_UNKNOWN_ERR,
                         fallback);
}

// The request's size, then its entity type.
bool takeType(SecReqCtx& ctx, size_t want, const char* what, uint32_t* type) {
    ctx.repLen = sizeof(SecRepHdr);
    // The length must match exactly before the body is read; this keeps the fixed offsets used by
    // the handlers inside the request.
    if (ctx.reqLen != want) {
        SEC_LOG(SEC_EROR, "bad %s entity req (wrong size)", what);
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ,
                         "bad req size");
        return false;
    }
    memcpy(type, ctx.req + 16, sizeof *type);
    return true;
}

void unsupported(SecReqCtx& ctx, const char* verb, uint32_t type) {
    char desc[kSecDescLen];
    snprintf(desc, sizeof desc, "%s %s unsupported", verb, typeName(type));
    secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_UNSUPPORTED, desc);
}

}  // namespace

void handleAddEntityReq(SecReqCtx& ctx) {
    uint32_t type = 0;
    if (!takeType(ctx, kAddEntityLen, "add", &type))
        return;
    char ip[21], dns[65], cert[129];
    field(ip, ctx.req, 20, 20);
    field(dns, ctx.req, 40, 64);
    field(cert, ctx.req, 104, 128);
    SecErrOut err{};
    int rc = 1;
    switch (type) {
    case SEC_ENTITY_SRST: rc = addSRST(ip, cert, &err); break;
    case SEC_ENTITY_TFTP: rc = addTFTP(ip, cert, &err); break;
    case SEC_ENTITY_HTTPS_ROOT:
    case SEC_ENTITY_HTTPS_SRVR:
    case SEC_ENTITY_HTTPS_CLNT: unsupported(ctx, "add", type); return;
    default:
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "unknown entity type");
        return;
    }
    if (rc == 0) {
        secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, "");
        return;
    }
    // The host name serves just this log line; the list functions get the address and the
    // certificate path.
    SEC_LOG(SEC_EROR, "add entity FAILED, %s ip<%s> dns<%s> certFile<%s>", typeName(type),
            orNa(ip), orNa(dns), orNa(cert));
    failed(ctx, err, "failed to add entity");
}

void handleDelEntityReq(SecReqCtx& ctx) {
    uint32_t type = 0;
    if (!takeType(ctx, kDelEntityLen, "del", &type))
        return;
    char ip[21];
    field(ip, ctx.req, 20, 20);
    SecErrOut err{};
    int rc = 1;
    switch (type) {
    // An empty address field clears the whole list instead of removing one entry. The clear
    // functions take no err to fill in.
    case SEC_ENTITY_SRST: rc = ip[0] ? delSRST(ip, &err) : clearSRSTList(); break;
    case SEC_ENTITY_TFTP: rc = ip[0] ? delTFTP(ip, &err) : clearTFTPList(); break;
    case SEC_ENTITY_HTTPS_ROOT:
    case SEC_ENTITY_HTTPS_SRVR:
    case SEC_ENTITY_HTTPS_CLNT: unsupported(ctx, "del", type); return;
    default:
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
                         "unknown entity type");
        return;
    }
    if (rc == 0)
        secReq_setResult(ctx, SEC_RES_OK, SEC_ERR_NONE, 0, "");
    else
        failed(ctx, err, "failed to del entity");
}
