/*
 * Keeps one process-wide record of the latest error and turns its numeric class and subcode into
 * names for the log. Writers replace the record and readers copy it, both under one mutex, so a
 * reader gets the three fields of a single error. What a subcode means depends on its class, so
 * naming picks the table by class first. Dumping leaves the record in place until it is cleared or
 * overwritten.
 */
#include "sec_err.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "sec_log.h"

static const char kSecLogModule[] = "vaultd_common/sec_err";

namespace {

std::mutex gErrLock;
SecErrRecord gLastErr = {};

// N is deduced from the array, so the bound follows a table as it grows. kClassNames has 12
// entries: 11 gives "UNKNOWN_ERR" and 12 already "INVALID_ERR".
template <size_t N>
const char* nameOf(const char* const (&table)[N], uint32_t value) {
    return value < N ? table[value] : "INVALID_ERR";
}

// In this table and the ones down to kCapfNames the position is the code, so inserting or
// reordering a name changes what the later codes print.
const char* const kClassNames[] = {
    "NONE", "INTERNAL", "SYS", "CERT", "SSL_HANDSHAKE", "SSL_ALERT",
    "SSL_LIB", "CTL", "VERIFY", "TFTP", "CAPF", "UNKNOWN_ERR",
};

const char* const kInternalNames[] = {
    "NONE", "BAD_ARG", "RESOURCE_BUSY", "ERR_INIT", "BAD_REQ", "BAD_REP",
    "WRONG_REP", "TIMEOUT", "TOO_SMALL", "TOO_BIG", "BAD_ADDR", "UNSUPPORTED",
    "ERR_EXIT", "NO_SERVICE", "NOT_ALLOWED", "NO_RESOURCE", "UNKNOWN_ERR",
};

const char* const kCtlNames[] = {
    "NONE", "NOT_FOUND", "RESOURCE_BUSY", "TIMESTAMP_MISMATCH", "CORRUPT", "NO_MEMORY",
    "HASH_FAILED", "INVALID_ARG", "BAD_SIGNER", "BAD_TIMESTAMP", "VALIDATION_FAILED",
    "UPDATE_FAILED", "FILE_TOO_SMALL", "SOCK_ERR", "FILE_UPDATE_ERR", "VERIFY_ERR",
    "FILE_IO_ERR", "PATH_TOO_LONG", "PARSE_ERR", "NAME_TOO_LONG", "UNKNOWN_ERR",
};

const char* const kVerifyNames[] = {
    "NONE", "NO_CTL", "CTL_BUSY", "RESOURCE_BUSY", "INVALID_PARAM", "BUFFER_TOO_SMALL",
    "FILE_NOT_FOUND", "FILE_IO_ERR", "FILE_TOO_SMALL", "FILE_FMT_ERR", "FILE_DATA_ERR",
    "BAD_SIGNER", "BAD_DGST_ALG", "BAD_SIGN_ALG", "BAD_MOD_LEN", "SIGNATURE_FAILED",
    "TIMESTAMP_FAILED", "BAD_FILENAME", "MISC_ERR", "SIGNER_NOT_IN_CTL", "BAD_ENC_ALG",
    "BAD_ENC_PADLEN", "BAD_ENC_KEY_USAGE", "BAD_ENC_KEY_SIZE", "BAD_ENC_KEY_SOURCE",
    "BAD_ENC_KEY", "BAD_ENC_IV", "BAD_CONTENT_HASH", "PUBKEY_MISMATCH", "DECR_FAILURE",
    "UNKNOWN_ERR",
};

const char* const kCertNames[] = {
    "NONE", "NO_CLNT_CERT", "BAD_CLNT_CERT_PKEY", "NO_SRVR_CERT", "CHAIN_TOO_LONG",
    "NO_CTL", "NOT_IN_CTL", "BAD_SRVR_CERT", "NO_PRIVILEGE", "UNKNOWN_CERT",
    "PUBKEY_FAILED", "SIGNATURE_FAILED", "HASHCHECK_FAILED", "VERIFY_FAILED", "UNKNOWN_ERR",
};

const char* const kCapfNames[] = {
    "NONE", "NO_CTL", "NOT_IN_CTL", "NO_CAPF_CERT", "BAD_AUTH_MODE", "BAD_AUTH_STR",
    "RESOURCE_BUSY", "TABLE_FULL", "NO_MEMORY", "NO_CAPF", "BAD_INIT_REASON", "UNKNOWN_ERR",
};

struct Alert {
    uint32_t value;
    const char* name;
};
// Alert numbers have gaps, so each is stored with its name and searched for instead of used as an
// index: 42 gives "BAD_CERT", while 11 is not listed and ends as "UNKNOWN_ERR".
const Alert kAlerts[] = {
    {0, "CLOSE_NOTIFY"},       {10, "UNEXPECTED_MSG"},       {20, "BAD_MAC"},
    {21, "DECRYPTION_FAILED"}, {22, "RECORD_OVERFLOW"},      {30, "DECOMPRESS_FAIL"},
    {40, "HANDSHAKE_FAIL"},    {41, "NO_CERT"},              {42, "BAD_CERT"},
    {43, "UNSUPPORTED_CERT"},  {44, "REVOKED_CERT"},         {45, "EXPIRED_CERT"},
    {46, "UNKNOWN_CERT"},      {47, "ILLEGAL_PARAM"},        {48, "UNKNOWN_CA"},
    {49, "ACCESS_DENIED"},     {50, "DECODE_ERROR"},         {51, "DECRYPT_ERROR"},
    {60, "EXPORT_RESTRICTION"}, {70, "PROTOCOL_VERSION"},    {71, "INSUFFICIENT_SECURITY"},
    {80, "INTERNAL_ERROR"},    {90, "USER_CANCELED"},        {100, "NO_RENEGOTIATION"},
};

}  // namespace

// Each call replaces the previous error, so a caller that still needs the earlier one must read it
// first. A null desc is stored as empty text, and a long one is cut to fit the field.
void secErr_set(uint32_t errClass, uint32_t subcode, const char* desc) {
    std::lock_guard<std::mutex> g(gErrLock);
    gLastErr.errClass = errClass;
    gLastErr.subcode = subcode;
    snprintf(gLastErr.desc, sizeof gLastErr.desc, "%s", desc ? desc : "");
}

// Must not be called with gErrLock held, because secErr_set takes that non-recursive mutex itself.
void secErr_clear() { secErr_set(SEC_ERR_NONE, 0, ""); }

SecErrRecord secErr_getLast() {
    std::lock_guard<std::mutex> g(gErrLock);
    return gLastErr;
}

const char* secErr_codeName(uint32_t errClass) { return nameOf(kClassNames, errClass); }

const char* secErr_alertName(uint32_t alert) {
    for (const Alert& a : kAlerts)
        if (a.value == alert)
            return a.name;
    return "UNKNOWN_ERR";
}

const char* secErr_subcodeName(uint32_t errClass, uint32_t subcode) {
    switch (errClass) {
    case SEC_ERR_INTERNAL: return nameOf(kInternalNames, subcode);
    case SEC_ERR_CERT: return nameOf(kCertNames, subcode);
    case SEC_ERR_CTL: return nameOf(kCtlNames, subcode);
    case SEC_ERR_VERIFY: return nameOf(kVerifyNames, subcode);
    case SEC_ERR_CAPF: return nameOf(kCapfNames, subcode);
    case SEC_ERR_SYS: return strerror(static_cast<int>(subcode));
    // These two classes carry either a TLS alert number or a packed library code;
    // kSecSubcodeLibErr is where the second range begins.
    case SEC_ERR_SSL_HANDSHAKE:
    case SEC_ERR_SSL_ALERT:
        return subcode < kSecSubcodeLibErr ? secErr_alertName(subcode) : "SSL_LIB_ERR";
    case SEC_ERR_SSL_LIB: return "SSL_LIB_ERR";
    default: return "N/A";
    }
}

void secErr_dumpLast(const char* funcName) {
    // Working on a copy keeps the lock free during logging, and all lines below describe the same
    // error even if another thread records a new one meanwhile.
    const SecErrRecord e = secErr_getLast();
    if (e.errClass == SEC_ERR_NONE)
        return;
    const char* fn = funcName ? funcName : "secErr_dumpLast";
    secLogHdr(SEC_EROR, kSecLogModule, __LINE__, fn);
    secLogMsg("** SEC-ERR: code:%d(%s) subcode:%d(%s)", static_cast<int>(e.errClass),
              secErr_codeName(e.errClass), static_cast<int>(e.subcode),
              secErr_subcodeName(e.errClass, e.subcode));
    // A library code packs three numbers: 8 bits of lib, 12 of func and 12 of reason. For
    // 0x14090086 the shifts and masks give lib 20, func 144 and reason 134.
    if (e.subcode >= kSecSubcodeLibErr) {
        secLogHdr(SEC_EROR, kSecLogModule, __LINE__, fn);
        secLogMsg("** SSL-LIB-ERR: lib:%d/func:%d/reason:%d", static_cast<int>(e.subcode >> 24),
                  static_cast<int>((e.subcode >> 12) & 0xFFFu),
                  static_cast<int>(e.subcode & 0xFFFu));
    }
    secLogHdr(SEC_EROR, kSecLogModule, __LINE__, fn);
    secLogMsg("** SEC-ERR: desc <%s>", e.desc);
}
