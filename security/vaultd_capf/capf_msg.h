// The CAPF message codec: the 8-byte header, the information elements (IEs)
// of the enrolment exchange, building a message from an IE list and finding
// IEs in a received body. All multi-byte integers on the wire are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- header -------------------------------------------------------------------
constexpr uint8_t kCapfProtocolId = 85;
constexpr size_t kCapfHdrLen = 8;
constexpr size_t kCapfMaxBody = 4096;

struct CapfMsg {
    uint8_t protoId;         // always kCapfProtocolId
    uint8_t msgType;         // CapfMsgType
    uint8_t sessionId[4];    // 0 until the server's AUTH_REQ, then the server's choice
    uint8_t bodyLen[2];      // 0..kCapfMaxBody
    // the IEs follow: u8 tag, u16 length, value
};
static_assert(sizeof(CapfMsg) == kCapfHdrLen);
static_assert(offsetof(CapfMsg, msgType) == 1);
static_assert(offsetof(CapfMsg, sessionId) == 2);
static_assert(offsetof(CapfMsg, bodyLen) == 6);

// The phone sends the even answers and 15, 17, 19, 21; the server the odd
// requests and 15, 16, 18, 20.
enum CapfMsgType : uint8_t {
    CAPF_MSG_AUTH_REQ = 1,
    CAPF_MSG_AUTH_RES = 2,
    CAPF_MSG_KEY_GEN_REQ = 3,
    CAPF_MSG_KEY_GEN_RES = 4,
    CAPF_MSG_ENCRYPT_REQ = 5,
    CAPF_MSG_ENCRYPT_RES = 6,
    CAPF_MSG_DECRYPT_REQ = 7,
    CAPF_MSG_DECRYPT_RES = 8,
    CAPF_MSG_STORE_CERT_REQ = 9,
    CAPF_MSG_STORE_CERT_RES = 10,
    CAPF_MSG_FETCH_CERT_REQ = 11,
    CAPF_MSG_FETCH_CERT_RES = 12,
    CAPF_MSG_DEL_CERT_REQ = 13,
    CAPF_MSG_DEL_CERT_RES = 14,
    CAPF_MSG_END_SESSION = 15,
    CAPF_MSG_RETRY_LATER = 16,
    CAPF_MSG_REQ_IN_PROGRESS = 17,
    CAPF_MSG_STATUS_ENQUIRY = 18,
    CAPF_MSG_STATUS = 19,
    CAPF_MSG_ABORT_REQ = 20,
    CAPF_MSG_ABORT_RES = 21,
};
constexpr int kCapfMsgTypeCount = 22;   // 1..21 used

// "AUTH_REQ" .. "ABORT_RES"; nullptr for a type outside 1..21.
const char* capfMsgTypeName(int type);

// ---- information elements -----------------------------------------------------
enum CapfIeTag : uint8_t {
    CAPF_IE_REASON = 1,        // u8 CapfReason
    CAPF_IE_REASON_TEXT = 2,   // text with its terminating zero
    CAPF_IE_OPTION = 3,        // u8
    CAPF_IE_CERT = 4,          // certificate list (below)
    CAPF_IE_STRINGS = 5,       // two strings, each u16 length (2..512) and bytes
    CAPF_IE_DATA = 6,          // bytes: a signature, the input or result of a key operation
    CAPF_IE_VERSION = 7,       // u8: the phone sends 2; a server's (default 1) is recorded
    CAPF_IE_AUTH_TYPE = 8,     // u8
    CAPF_IE_PUBKEY = 9,        // bytes: the new public key (DER, PKCS#1)
    CAPF_IE_KEY_SIZE = 10,     // u16 bits (1024 when absent)
    CAPF_IE_AUTH_STR = 11,     // text with its terminating zero
    CAPF_IE_WAIT = 12,         // u16 seconds before connecting again
    CAPF_IE_DEVICE_NAME = 13,  // text with its terminating zero
};
constexpr size_t kCapfIeHdrLen = 3;

// Certificate list: u8 count, then count entries of u16 L (2 + data length),
// u16 kind, L - 2 data bytes.
enum CapfCertKind : uint8_t { CAPF_CERT_LSC = 1, CAPF_CERT_MIC = 2 };
constexpr size_t kCapfCertEntryHdrLen = 4;

constexpr uint8_t kCapfPhoneVersion = 2;      // IE 7 the phone sends
constexpr uint8_t kCapfServerVersionDefault = 1;
constexpr uint16_t kCapfDefaultKeyBits = 1024;
constexpr uint16_t kCapfWaitDefault = 10;     // seconds, also for a value outside the range
constexpr uint16_t kCapfWaitMin = 5;
constexpr uint16_t kCapfWaitMax = 60;
constexpr uint16_t kCapfStringMin = 2;        // each string of IE 5
constexpr uint16_t kCapfStringMax = 512;

// Reasons of IE 1 that the phone sends or interprets.
enum CapfReason : uint8_t {
    CAPF_REASON_SUCCESS = 1,
    CAPF_REASON_FAILURE = 2,
    CAPF_REASON_NO_MEMORY = 3,          // for a pending operation
    CAPF_REASON_MISSING_INFO = 4,
    CAPF_REASON_KEY_GEN_FAILED = 5,
    CAPF_REASON_AUTH_REJECTED = 7,
    CAPF_REASON_USER_END = 14,
    CAPF_REASON_TIMEOUT = 15,
    CAPF_REASON_CERT_KIND = 16,         // certificate kind not supported
    CAPF_REASON_NO_CERT = 17,           // no certificate to return
    CAPF_REASON_KEY_GEN_BUSY = 18,      // key generation in progress
    CAPF_REASON_CRYPTO_BUSY = 19,       // encryption or decryption in progress
    CAPF_REASON_CONNECT_FAILED = 21,
    CAPF_REASON_PKEY_MISMATCH = 26,     // started because of a public-key mismatch
    CAPF_REASON_DECR_FAILURE = 27,      // started because of a decryption failure
};

// Reason texts the phone sends in IE 2, exactly as the server sees them.
extern const char kCapfTextNoPrivKey[];     // "No private key for the operation"
extern const char kCapfTextCertIncomplete[];
extern const char kCapfTextCertKind[];
extern const char kCapfTextMissingInfo[];
extern const char kCapfTextAddIe[];
extern const char kCapfTextBuildMsg[];
extern const char kCapfTextEncrypt[];
extern const char kCapfTextDecrypt[];
extern const char kCapfTextCertCheck[];
extern const char kCapfTextKeyGenBusy[];    // "Generating Keys"
extern const char kCapfTextCryptoBusy[];    // "Encryption/Decryption"

// ---- memory -------------------------------------------------------------------
// Every buffer of the codec and the client machine comes from these (malloc
// and free by default). Set them before a session starts, never during one.
using CapfAllocFn = void* (*)(size_t size);
using CapfFreeFn = void (*)(void* ptr);
void capfSetAllocHooks(CapfAllocFn alloc, CapfFreeFn release);   // nullptr: the defaults
void* capfAlloc(size_t size);
void capfFree(void* ptr);
void capfFreeSecret(void* ptr, size_t size);   // cleared first (keys, signatures)

// ---- big-endian helpers -------------------------------------------------------
uint16_t capfGetU16(const uint8_t* p);
uint32_t capfGetU32(const uint8_t* p);
void capfPutU16(uint8_t* p, uint16_t v);
void capfPutU32(uint8_t* p, uint32_t v);

// ---- building -----------------------------------------------------------------
constexpr uint32_t CAPF_IE_OWNED = 1u << 0;   // the node copied its value and frees it

struct CapfIe {                 // one IE while building or searching
    CapfIe* next;
    uint8_t tag;
    uint16_t length;
    uint8_t* value;
    uint32_t flags;             // CAPF_IE_OWNED
};

// Each adder creates a node, links it behind `after` (nullptr: a new list
// head) and returns it; nullptr when memory runs out or the value is empty.
// The one- and two-byte forms always own their value; the byte form copies
// it when `copy` is set and otherwise refers to the caller's bytes, which
// must outlive the list.
CapfIe* capfIeAddU8(CapfIe* after, uint8_t tag, uint8_t value);
CapfIe* capfIeAddU16(CapfIe* after, uint8_t tag, uint16_t value);
CapfIe* capfIeAddBytes(CapfIe* after, uint8_t tag, const void* value, size_t length, int copy);

// Typed forms for the tags the phone sends. Texts go with their zero.
CapfIe* capfIeAddReason(CapfIe* after, uint8_t reason);
CapfIe* capfIeAddReasonText(CapfIe* after, const char* text);
CapfIe* capfIeAddData(CapfIe* after, const void* data, size_t length);
CapfIe* capfIeAddVersion(CapfIe* after, uint8_t version);
CapfIe* capfIeAddPubKey(CapfIe* after, const void* der, size_t length);
CapfIe* capfIeAddAuthStr(CapfIe* after, const char* text);
CapfIe* capfIeAddDeviceName(CapfIe* after, const char* text);
// A certificate list holding its first certificate.
CapfIe* capfIeAddCert(CapfIe* after, uint8_t kind, const void* der, size_t length);
// One more certificate in the list `cert` made by capfIeAddCert: 0, or 1 when
// memory runs out, the data are empty or the list would outgrow its counts.
int capfIeAddMoreCert(CapfIe* cert, uint8_t kind, const void* der, size_t length);

// Releases the owned values and the nodes of a list.
void capfIeFree(CapfIe* list);

enum CapfBuildResult : int {
    CAPF_BUILD_OK = 0,
    CAPF_BUILD_NO_MEMORY = 1,
    CAPF_BUILD_EMPTY_IE = 2,    // an IE of length 0
    CAPF_BUILD_TOO_BIG = 3,     // the body would exceed kCapfMaxBody
};

// A new buffer (capfFree) with the header and the IEs in list order.
int capfMsgBuild(uint8_t type, uint32_t sessionId, const CapfIe* list, uint8_t** msg,
                 size_t* length);

// ---- reading ------------------------------------------------------------------
enum CapfHdrResult : int {
    CAPF_HDR_OK = 0,
    CAPF_HDR_BAD_PROTO = 1,     // protocol id other than 85
    CAPF_HDR_TOO_BIG = 2,       // body length above kCapfMaxBody
};

struct CapfHdr {
    uint8_t protoId;
    uint8_t msgType;
    uint32_t sessionId;
    uint16_t bodyLen;
};

// Decodes and checks 8 header bytes; the fields are filled either way.
int capfMsgParseHdr(const uint8_t* bytes, CapfHdr* hdr);

enum CapfFindResult : int {
    CAPF_FIND_OK = 0,
    CAPF_FIND_ABSENT = 1,       // no IE with the tag
    CAPF_FIND_MALFORMED = 2,    // an IE before it runs past the body, or its value is wrong
    CAPF_FIND_TOO_SMALL = 3,    // the caller's buffer cannot hold the value
    CAPF_FIND_NO_MEMORY = 4,
};

enum CapfFindHow : int {
    CAPF_FIND_REF = 0,          // *value points into the body
    CAPF_FIND_COPY = 1,         // *value is a new buffer (capfFree)
    CAPF_FIND_INTO = 2,         // copied into buf of bufLen bytes; *value = buf
};

// Finds the first IE `tag` in a received body. Every IE before it must have
// its 3 header bytes and its whole value inside the body, else the search
// fails. value and length may be nullptr when only the presence matters.
int capfIeFind(const uint8_t* body, size_t bodyLen, uint8_t tag, int how, uint8_t* buf,
               size_t bufLen, const uint8_t** value, uint16_t* length);

// Typed getters. A fixed-width IE must have exactly its width; a text (2, 11,
// 13) counts only when a zero lies inside its value, and comes back as a
// pointer into the body.
int capfIeGetReason(const uint8_t* body, size_t bodyLen, uint8_t* reason);
int capfIeGetReasonText(const uint8_t* body, size_t bodyLen, const char** text);
int capfIeGetOption(const uint8_t* body, size_t bodyLen, uint8_t* value);
int capfIeGetStrings(const uint8_t* body, size_t bodyLen, const uint8_t** first,
                     uint16_t* firstLen, const uint8_t** second, uint16_t* secondLen);
int capfIeGetData(const uint8_t* body, size_t bodyLen, const uint8_t** data, uint16_t* length);
int capfIeGetVersion(const uint8_t* body, size_t bodyLen, uint8_t* version);
int capfIeGetAuthType(const uint8_t* body, size_t bodyLen, uint8_t* value);
int capfIeGetPubKey(const uint8_t* body, size_t bodyLen, const uint8_t** der, uint16_t* length);
int capfIeGetKeySize(const uint8_t* body, size_t bodyLen, uint16_t* bits);
int capfIeGetAuthStr(const uint8_t* body, size_t bodyLen, const char** text);
int capfIeGetWait(const uint8_t* body, size_t bodyLen, uint16_t* seconds);
int capfIeGetDeviceName(const uint8_t* body, size_t bodyLen, const char** text);
// The certificate list's count, and its entry n (below the count): the entry
// needs a length of at least 3 and must lie inside the IE; kind is the low
// byte of its kind field.
int capfIeGetCertCount(const uint8_t* body, size_t bodyLen, uint8_t* count);
int capfIeGetCert(const uint8_t* body, size_t bodyLen, unsigned n, uint8_t* kind,
                  const uint8_t** der, uint16_t* length);

// What a received message asks for, with the defaults of absent IEs: the key
// size (1024 bits) and the wait of RETRY_LATER (10 s, also for a value
// outside 5..60).
uint16_t capfKeySizeOf(const uint8_t* body, size_t bodyLen);
uint16_t capfWaitOf(const uint8_t* body, size_t bodyLen);
