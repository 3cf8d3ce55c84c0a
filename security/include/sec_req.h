// Security requests: the datagrams that the handset's programs send to
// vaultd's request socket and the replies they get back on a socket of their
// own. Both ends run on one handset, so integers are in host byte order.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char* kSecSrvrSockPath = "/tmp/secSrvrSock";
constexpr const char* kSecClntSockPrefix = "/tmp/secClnt";
constexpr const char* kSecCmdSockPath = "/tmp/secCmdSock";

constexpr size_t kSecReqMaxLen = 1024;
constexpr size_t kSecRepMaxLen = 1024;
constexpr unsigned kSecReqMaxActive = 8;
constexpr unsigned kSecRandMaxBytes = 256;

enum SecReqType : uint8_t {
    SEC_REQ_SET_MODE = 1,
    SEC_REQ_CTL_UPDATE = 2,
    SEC_REQ_CTL_DELETE = 3,
    SEC_REQ_LOOKUP_SRVR = 4,
    SEC_REQ_VERIFY_FILE = 5,
    SEC_REQ_CTL_INFO = 6,
    SEC_REQ_CERT_INFO = 7,
    SEC_REQ_ADD_ENTITY = 8,
    SEC_REQ_DEL_ENTITY = 9,
    SEC_REQ_CTL_ITEM = 10,
    SEC_REQ_CAPF_CLEAR = 11,
    SEC_REQ_CAPF_SET = 12,
    SEC_REQ_CAPF_GET = 13,
    SEC_REQ_CAPF_START = 14,
    SEC_REQ_CAPF_CANCEL = 15,
    SEC_REQ_CAPF_STATUS = 16,
    SEC_REQ_RAND_BYTES = 17,
    SEC_REQ_SERVER_SOCKET_LISTEN = 18,
    SEC_REQ_SERVER_SOCKET_CLOSE = 19,
    SEC_REQ_FIPS_TEST = 20,
    SEC_REQ_MIDLET_VERIFY = 21,
    SEC_REQ_SET_SOCK_OPT = 22,
    SEC_REQ_GET_SOCK_OPT = 23,
};
constexpr unsigned kSecReqTypeCount = 24;  // valid types are 1..23

// Status byte of a reply (0..3) and the result words of reply bodies.
enum SecResult : uint32_t {
    SEC_RES_OK = 0,
    SEC_RES_FAILED = 1,
    SEC_RES_WAITING = 2,
    SEC_RES_ABORTED = 3,
    SEC_RES_FAILED_NO_CTL = 4,
    SEC_RES_CTL_FAILED = 5,
    SEC_RES_OK_INITIAL = 6,
    SEC_RES_CTL_OK = 7,
    SEC_RES_UPDATED = 8,
    SEC_RES_SECURE = 9,
    SEC_RES_NONSECURE = 10,
    SEC_RES_NOT_FOUND = 11,
    SEC_RES_VFY_SUCCESS = 12,
    SEC_RES_VFY_FAILED = 13,
    SEC_RES_VFY_DECR_SUCCESS = 14,
    SEC_RES_FILE_NOT_ENCR = 15,
    SEC_RES_PKEY_MISMATCH = 16,
    SEC_RES_DECR_FAILED = 17,
};

enum SecSrvrType : uint32_t {
    SEC_SRVR_TFTP = 1,
    SEC_SRVR_HVM = 2,
    SEC_SRVR_SRST = 3,
    SEC_SRVR_CAPF = 4,
    SEC_SRVR_HTTPS = 5,
};

enum SecMode : int32_t {
    SEC_MODE_UNKNOWN = -1,
    SEC_MODE_NONE = 0,
    SEC_MODE_AUTH = 1,
    SEC_MODE_ENCR = 2,
};

struct SecReqHdr {
    uint8_t type;       // SecReqType
    uint8_t pad[3];
    uint32_t id;        // (client pid & 0xFFFF) << 14 | sequence 1..9999
    uint32_t pid;       // client pid
    uint32_t maxSec;    // 0: no limit
};
static_assert(sizeof(SecReqHdr) == 16);
static_assert(offsetof(SecReqHdr, id) == 4);
static_assert(offsetof(SecReqHdr, maxSec) == 12);

constexpr size_t kSecDescLen = 64;  // 63 characters and a NUL

struct SecRepHdr {
    uint8_t type;       // copied from the request
    uint8_t pad[3];
    uint32_t id;        // copied from the request
    uint8_t status;     // SecResult 0..3
    uint8_t pad2[3];
    uint32_t errClass;  // SecErr
    uint32_t subcode;
    char desc[kSecDescLen];
};
static_assert(sizeof(SecRepHdr) == 84);
static_assert(offsetof(SecRepHdr, status) == 8);
static_assert(offsetof(SecRepHdr, errClass) == 12);
static_assert(offsetof(SecRepHdr, subcode) == 16);
static_assert(offsetof(SecRepHdr, desc) == 20);

inline uint32_t secReqIdPid(uint32_t id) { return (id & 0x3FFFC000u) >> 14; }
inline uint32_t secReqIdSeq(uint32_t id) { return id & 0x3FFFu; }

// ---- bodies ------------------------------------------------------------------

struct SecModeReq {          // SET_MODE
    SecReqHdr hdr;
    uint32_t mode;           // SecMode 0..2
};
static_assert(sizeof(SecModeReq) == 20);

constexpr size_t kSecSrvrNameLen = 64;

struct SecLookupReq {        // LOOKUP_SRVR, exactly 84 bytes
    SecReqHdr hdr;
    uint32_t srvrType;       // SecSrvrType
    char name[kSecSrvrNameLen];
};
static_assert(sizeof(SecLookupReq) == 84);
static_assert(offsetof(SecLookupReq, name) == 20);

struct SecLookupRep {
    SecRepHdr hdr;
    uint32_t srvrType;
    char name[kSecSrvrNameLen];
    uint32_t result;         // SECURE, NONSECURE or NOT_FOUND
};
static_assert(sizeof(SecLookupRep) == 156);
static_assert(offsetof(SecLookupRep, name) == 88);
static_assert(offsetof(SecLookupRep, result) == 152);

constexpr size_t kSecFilePathLen = 128;

struct SecVerifyReq {        // VERIFY_FILE, exactly 276 bytes
    SecReqHdr hdr;
    char path[kSecFilePathLen];          // the signed file
    char expectedName[kSecFilePathLen];  // the name it was fetched under
    uint32_t encrypted;                  // 1: the file is expected to be encrypted
};
static_assert(sizeof(SecVerifyReq) == 276);
static_assert(offsetof(SecVerifyReq, expectedName) == 144);
static_assert(offsetof(SecVerifyReq, encrypted) == 272);

struct SecVerifyRep {
    SecRepHdr hdr;
    char path[kSecFilePathLen];
    char expectedName[kSecFilePathLen];
    uint32_t result;                     // VFY_SUCCESS .. DECR_FAILED (12..17)
};
static_assert(sizeof(SecVerifyRep) == 344);
static_assert(offsetof(SecVerifyRep, expectedName) == 212);
static_assert(offsetof(SecVerifyRep, result) == 340);

struct SecFipsTestReq {      // FIPS_TEST
    SecReqHdr hdr;
    char path[256];          // the test-vector file
};
static_assert(sizeof(SecFipsTestReq) == 272);

constexpr size_t kSecMidletSigLen = 512;

struct SecMidletReq {        // MIDLET_VERIFY, exactly 660 bytes
    SecReqHdr hdr;
    char path[kSecFilePathLen];
    char signature[kSecMidletSigLen];    // Base64 text, sigLen characters
    uint32_t sigLen;
};
static_assert(sizeof(SecMidletReq) == 660);
static_assert(offsetof(SecMidletReq, signature) == 144);
static_assert(offsetof(SecMidletReq, sigLen) == 656);

struct SecMidletRep {
    SecRepHdr hdr;
    char path[kSecFilePathLen];
    char signature[kSecMidletSigLen];
    uint32_t sigLen;
    uint32_t result;                     // VFY_SUCCESS or VFY_FAILED
};
static_assert(sizeof(SecMidletRep) == 732);
static_assert(offsetof(SecMidletRep, signature) == 212);
static_assert(offsetof(SecMidletRep, result) == 728);

struct SecRandReq {          // RAND_BYTES
    SecReqHdr hdr;
    int32_t count;
};
static_assert(sizeof(SecRandReq) == 20);

struct SecRandRep {
    SecRepHdr hdr;
    uint32_t count;          // bytes delivered
    uint8_t data[kSecRandMaxBytes];
};
static_assert(sizeof(SecRandRep) == 344);
static_assert(offsetof(SecRandRep, data) == 88);

constexpr size_t kSecNameFieldLen = 80;   // 79 characters and a NUL
constexpr size_t kSecSerialMax = 32;

// The summary of the phone's own certificate (MIC or LSC): the body of a
// CERT_INFO reply. Every field but certType starts at 0.
struct CertInfo {
    uint32_t certType;             // 0 MIC, 1 LSC (as asked)
    uint32_t hasCert;              // 1: the certificate exists
    uint32_t isValid;              // 1: certificate and private key both usable
    uint8_t fingerprint[20];       // MD5 of the certificate's DER (16 bytes used)
    uint32_t fingerprintLength;    // 16, or 0
    char subject[kSecNameFieldLen];  // one line ("/CN=x/OU=y/O=z"), cut to 79 characters
    uint32_t subjectLength;        // its length plus 1
    char issuer[kSecNameFieldLen];
    uint32_t issuerLength;
    uint8_t serial[kSecSerialMax]; // the serial number's bytes, big-endian
    uint32_t serialLength;         // 1..32, or 0 when longer or missing
    uint32_t notBefore;            // seconds since the epoch (UTC)
    uint32_t notAfter;
};
static_assert(sizeof(CertInfo) == 248);
static_assert(offsetof(CertInfo, hasCert) == 4);
static_assert(offsetof(CertInfo, isValid) == 8);
static_assert(offsetof(CertInfo, fingerprint) == 12);
static_assert(offsetof(CertInfo, fingerprintLength) == 32);
static_assert(offsetof(CertInfo, subject) == 36);
static_assert(offsetof(CertInfo, subjectLength) == 116);
static_assert(offsetof(CertInfo, issuer) == 120);
static_assert(offsetof(CertInfo, issuerLength) == 200);
static_assert(offsetof(CertInfo, serial) == 204);
static_assert(offsetof(CertInfo, serialLength) == 236);
static_assert(offsetof(CertInfo, notBefore) == 240);
static_assert(offsetof(CertInfo, notAfter) == 244);

struct SecCertInfoReq {      // CERT_INFO, exactly 20 bytes
    SecReqHdr hdr;
    uint32_t certType;       // 0 MIC, 1 LSC
};
static_assert(sizeof(SecCertInfoReq) == 20);

struct SecCertInfoRep {      // 332 bytes, whatever the status
    SecRepHdr hdr;
    CertInfo info;
};
static_assert(sizeof(SecCertInfoRep) == 332);
static_assert(offsetof(SecCertInfoRep, info) == 84);

// The installed trust list's summary: the body of a CTL_INFO reply.
struct CtlInfo {
    uint32_t hasCtl;               // 1: the trust-list file exists
    uint32_t valid;                // 1: it is installed
    uint32_t entries;              // table entries
    uint8_t hash[20];              // MD5 of the whole file (16 bytes used)
    uint32_t hashLength;           // 16, or 0
    char signerName[80];           // the header's signer; last byte always 0
    uint32_t signerNameLength;     // at most 80
    char signerIssuer[64];         // last byte always 0
    uint32_t signerIssuerLength;   // at most 64
    uint8_t signerSerial[32];
    uint32_t signerSerialLength;   // at most 32
    uint32_t timestamp;            // the header's, seconds
};
static_assert(sizeof(CtlInfo) == 228);
static_assert(offsetof(CtlInfo, hash) == 12);
static_assert(offsetof(CtlInfo, hashLength) == 32);
static_assert(offsetof(CtlInfo, signerName) == 36);
static_assert(offsetof(CtlInfo, signerNameLength) == 116);
static_assert(offsetof(CtlInfo, signerIssuer) == 120);
static_assert(offsetof(CtlInfo, signerIssuerLength) == 184);
static_assert(offsetof(CtlInfo, signerSerial) == 188);
static_assert(offsetof(CtlInfo, signerSerialLength) == 220);
static_assert(offsetof(CtlInfo, timestamp) == 224);

// One record of the installed trust list: the body of a CTL_ITEM reply.
struct CtlItem {
    int32_t index;                 // asked for, from 0
    uint32_t found;                // 1: the record exists
    int32_t role;                  // CtlRole, -1 when not found
    char ip[32];                   // dotted address, empty when none
    char dnsName[64];              // empty when none
    uint32_t hasCert;              // 1: a certificate (a value over 32 bytes)
    char subject[256];             // empty when none
};
static_assert(sizeof(CtlItem) == 368);
static_assert(offsetof(CtlItem, role) == 8);
static_assert(offsetof(CtlItem, ip) == 12);
static_assert(offsetof(CtlItem, dnsName) == 44);
static_assert(offsetof(CtlItem, hasCert) == 108);
static_assert(offsetof(CtlItem, subject) == 112);

struct SecCtlReq {           // CTL_UPDATE, CTL_DELETE and CTL_INFO: the header alone
    SecReqHdr hdr;
};
static_assert(sizeof(SecCtlReq) == 16);

struct SecCtlUpdRep {        // CTL_UPDATE
    SecRepHdr hdr;
    uint32_t result;         // FAILED_NO_CTL .. UPDATED (4..8)
};
static_assert(sizeof(SecCtlUpdRep) == 88);

struct SecCtlInfoRep {       // 312 bytes, whatever the status
    SecRepHdr hdr;
    CtlInfo info;
};
static_assert(sizeof(SecCtlInfoRep) == 312);

struct SecCtlItemReq {       // CTL_ITEM, exactly 20 bytes
    SecReqHdr hdr;
    int32_t index;
};
static_assert(sizeof(SecCtlItemReq) == 20);

struct SecCtlItemRep {       // 452 bytes, whatever the status
    SecRepHdr hdr;
    CtlItem item;
};
static_assert(sizeof(SecCtlItemRep) == 452);

// ---- names and dumps (shared by vaultd and the client library) --------------

const char* secReqTypeName(uint32_t type);     // "UNKNOWN" for others
const char* secResultName(uint32_t result);    // "???" for others
// Print through the plain printer; the hex part of a CAPF_START request and
// of a RAND_BYTES reply is never printed (authentication string, random data),
// and no hex part at all when withHex is false.
void dumpSecReq(const void* req, size_t length, bool withHex = true);
void dumpSecRep(const void* rep, size_t length, bool withHex = true);
