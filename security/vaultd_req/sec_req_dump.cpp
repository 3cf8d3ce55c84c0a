#include <cstdio>
#include <cstring>

#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"

namespace {

const char* const kTypeNames[] = {
    "UNKNOWN", "SET_MODE", "CTL_UPDATE", "CTL_DELETE", "LOOKUP_SRVR", "VERIFY_FILE",
    "CTL_INFO", "CERT_INFO", "ADD_ENTITY", "DEL_ENTITY", "CTL_ITEM", "CAPF_CLEAR", "CAPF_SET",
    "CAPF_GET", "CAPF_START", "CAPF_CANCEL", "CAPF_STATUS", "RAND_BYTES",
    "SERVER_SOCKET_LISTEN", "SEC_REQ_SERVER_SOCKET_CLOSE",
};

const char* const kResultNames[] = {
    "OK", "FAILED", "WAITING", "ABORTED", "FAILED_NO_CTL", "FAILED", "OK_INITIAL", "OK",
    "UPDATED", "SECURE", "NONSECURE", "NOT_FOUND", "VFY_SUCCESS", "VFY_FAILED",
    "VFY_DECR_SUCCESS", "FILE_NOT_ENCR", "PKEY_MISMATCH", "DECR_FAILED",
};

const char* modeText(uint32_t m) {
    switch (m) {
    case 0: return "NONE";
    case 1: return "AUTH";
    case 2: return "ENCR";
    default: return "unknown";
    }
}

const char* srvrText(uint32_t t) {
    switch (t) {
    case 1: return "TFTP";
    case 2: return "HVM";
    case 3: return "SRST";
    case 4: return "CAPF";
    case 5: return "HTTPS";
    default: return "unknown";
    }
}

// A text field printed only up to its end, even when it holds no NUL.
void field(char* out, size_t outSize, const unsigned char* p, size_t width) {
    const size_t n = strnlen(reinterpret_cast<const char*>(p), width);
    snprintf(out, outSize, "%.*s", static_cast<int>(n), reinterpret_cast<const char*>(p));
}

uint32_t u32At(const unsigned char* p, size_t off) {
    uint32_t v = 0;
    memcpy(&v, p + off, sizeof v);
    return v;
}

bool noBodyType(uint32_t t) {
    return t == 2 || t == 3 || t == 6 || t == 11 || t == 15 || t == 16;
}

}  // namespace

const char* secReqTypeName(uint32_t type) {
    if (type < sizeof kTypeNames / sizeof kTypeNames[0])
        return kTypeNames[type];
    if (type == SEC_REQ_MIDLET_VERIFY)
        return "MIDLET_VERIFY";
    return "UNKNOWN";
}

const char* secResultName(uint32_t result) {
    if (result < sizeof kResultNames / sizeof kResultNames[0])
        return kResultNames[result];
    return "???";
}

void dumpSecReq(const void* req, size_t length) {
    const auto* p = static_cast<const unsigned char*>(req);
    secPrintf("BEGIN SEC REQ:\n");
    if (!p || length < sizeof(SecReqHdr)) {
        secPrintf("   *** null/bad req ***\n");
        secPrintf("END SEC REQ\n");
        return;
    }
    SecReqHdr h{};
    memcpy(&h, p, sizeof h);
    secPrintf("   req-type     : %d (%s)\n", h.type, secReqTypeName(h.type));
    secPrintf("   req-id       : %d (pid:%d/seq:%d) \n", static_cast<int>(h.id),
              static_cast<int>(secReqIdPid(h.id)), static_cast<int>(secReqIdSeq(h.id)));
    secPrintf("   clnt-pid     : %d \n", static_cast<int>(h.pid));
    secPrintf("   max-sec      : %d (%s)\n", static_cast<int>(h.maxSec),
              h.maxSec ? "timeout" : "no timeout");
    bool hex = true;
    char text[300];
    switch (h.type) {
    case SEC_REQ_SET_MODE:
        if (length >= 20) {
            secPrintf("  SEC MODE REQ:\n");
            secPrintf("   requested mode : %d (%s)\n", static_cast<int>(u32At(p, 16)),
                      modeText(u32At(p, 16)));
        }
        break;
    case SEC_REQ_LOOKUP_SRVR:
        if (length >= sizeof(SecLookupReq)) {
            secPrintf("  LOOKUP REQ:\n");
            field(text, sizeof text, p + 20, kSecSrvrNameLen);
            secPrintf("   srvr name     : %s\n", text);
            secPrintf("   srvr type     : %d (%s)\n", static_cast<int>(u32At(p, 16)),
                      srvrText(u32At(p, 16)));
        }
        break;
    case SEC_REQ_CAPF_START:
        hex = false;  // the authentication string stays out of the log
        if (length >= 24) {
            secPrintf("  CAPF START REQ:\n");
            secPrintf("   auth mode   : %d\n", static_cast<int>(u32At(p, 16)));
            secPrintf("   init reason : %d\n", static_cast<int>(u32At(p, 20)));
            secPrintf("   (to avoid exposure, auth string is not printed)\n");
        }
        break;
    case SEC_REQ_RAND_BYTES:
        if (length >= sizeof(SecRandReq)) {
            secPrintf("  GET RAND BYTES REQ:\n");
            secPrintf("   num bytes : %d\n", static_cast<int>(u32At(p, 16)));
        }
        break;
    default:
        if (!noBodyType(h.type))
            secPrintf("   *** unknown req type *** \n");
        break;
    }
    if (hex) {
        secPrintf("  REQ DUMP (%d b):\n", static_cast<int>(length));
        secHexDump(p, length);
    }
    secPrintf("END SEC REQ\n");
}

void dumpSecRep(const void* rep, size_t length) {
    const auto* p = static_cast<const unsigned char*>(rep);
    secPrintf("BEGIN SEC REP:\n");
    if (!p || length < sizeof(SecRepHdr)) {
        secPrintf("   *** null/bad rep ***\n");
        secPrintf("END SEC REP\n");
        return;
    }
    SecRepHdr h{};
    memcpy(&h, p, sizeof h);
    char desc[kSecDescLen];
    field(desc, sizeof desc, reinterpret_cast<const unsigned char*>(h.desc), sizeof h.desc);
    secPrintf("   req-type     : %d (%s)\n", h.type, secReqTypeName(h.type));
    secPrintf("   req-id       : %d (pid:%d/seq:%d) \n", static_cast<int>(h.id),
              static_cast<int>(secReqIdPid(h.id)), static_cast<int>(secReqIdSeq(h.id)));
    secPrintf("   status       : %d (%s) \n", h.status, secResultName(h.status));
    secPrintf("   errcode      : %d (%s)\n", static_cast<int>(h.errClass),
              secErr_codeName(h.errClass));
    secPrintf("   sub-errcode  : %d (%s)\n", static_cast<int>(h.subcode),
              secErr_subcodeName(h.errClass, h.subcode));
    secPrintf("   err-desc     : <%s>\n", desc);
    bool hex = true;
    char text[300];
    if (length > sizeof(SecRepHdr)) {
        switch (h.type) {
        case SEC_REQ_LOOKUP_SRVR:
            if (length >= sizeof(SecLookupRep)) {
                secPrintf("  LOOKUP REP:\n");
                field(text, sizeof text, p + 88, kSecSrvrNameLen);
                secPrintf("   srvr name     : %s\n", text);
                secPrintf("   srvr type     : %d (%s)\n", static_cast<int>(u32At(p, 84)),
                          srvrText(u32At(p, 84)));
                secPrintf("   lookup result : %d (%s)\n", static_cast<int>(u32At(p, 152)),
                          secResultName(u32At(p, 152)));
            }
            break;
        case SEC_REQ_RAND_BYTES:
            hex = false;  // the random data stays out of the log
            if (length >= 88) {
                secPrintf("  GET RAND BYTES REP:\n");
                secPrintf("   num bytes : %d\n", static_cast<int>(u32At(p, 84)));
                secPrintf("   (to avoid exposure, rand data is not printed)\n");
            }
            break;
        case SEC_REQ_CTL_UPDATE:
            if (length >= 88) {
                secPrintf("  CTL UPDATE REP:\n");
                secPrintf("   update result  : %d (%s)\n", static_cast<int>(u32At(p, 84)),
                          secResultName(u32At(p, 84)));
            }
            break;
        default:
            secPrintf("   *** unknown rep type *** \n");
            break;
        }
    }
    if (hex) {
        secPrintf("  REP DUMP (%d b):\n", static_cast<int>(length));
        secHexDump(p, length);
    }
    secPrintf("END SEC REP\n");
}
