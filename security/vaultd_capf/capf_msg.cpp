/*
 * Builds and reads CAPF messages: a header with protocol id, type, session id and body length,
 * then a body of IEs, each a tag, a 16-bit big-endian length and a value. For sending, the
 * capfIeAdd functions chain nodes into a list, capfMsgBuild flattens it into one buffer, and
 * capfIeFree releases the list. For reading, capfMsgParseHdr decodes the header and the capfIeGet
 * functions search the body through capfIeFind, which checks lengths as it walks. Memory comes
 * from capfAlloc, whose hooks replace malloc and free.
 */
#include "capf_msg.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

const char kCapfTextNoPrivKey[] = "No private key for the operation";
// The server matches these texts as they stand, misspelling included.
const char kCapfTextCertIncomplete[] = "Cert not comnplete";
const char kCapfTextCertKind[] = "Not support cert type";
const char kCapfTextMissingInfo[] = "Missing info. for the operation";
const char kCapfTextAddIe[] = "Add IE";
const char kCapfTextBuildMsg[] = "Build Msg.";
const char kCapfTextEncrypt[] = "Encrypt";
const char kCapfTextDecrypt[] = "Decrypt";
const char kCapfTextCertCheck[] = "Certificate check failed";
const char kCapfTextKeyGenBusy[] = "Generating Keys";
const char kCapfTextCryptoBusy[] = "Encryption/Decryption";

namespace {

// Indexed by the message type's number, so the order matters: AUTH_REQ is 1 and ABORT_RES is 21.
// Slot 0 is no type.
const char* const kTypeNames[kCapfMsgTypeCount] = {
    nullptr,
    "AUTH_REQ", "AUTH_RES", "KEY_GEN_REQ", "KEY_GEN_RES", "ENCRYPT_REQ", "ENCRYPT_RES",
    "DECRYPT_REQ", "DECRYPT_RES", "STORE_CERT_REQ", "STORE_CERT_RES", "FETCH_CERT_REQ",
    "FETCH_CERT_RES", "DEL_CERT_REQ", "DEL_CERT_RES", "END_SESSION", "RETRY_LATER",
    "REQ_IN_PROGRESS", "STATUS_ENQUIRY", "STATUS", "ABORT_REQ", "ABORT_RES",
};

// Set before sessions start (tests); atomic so a reader never sees half a change.
std::atomic<CapfAllocFn> gAlloc{nullptr};
// Null in a hook selects the C library's call.
std::atomic<CapfFreeFn> gFree{nullptr};

CapfIe* newNode(CapfIe* after, uint8_t tag) {
    auto* ie = static_cast<CapfIe*>(capfAlloc(sizeof(CapfIe)));
    if (!ie)
        return nullptr;
    ie->next = nullptr;
    ie->tag = tag;
    ie->length = 0;
    ie->value = nullptr;
    ie->flags = 0;
    // Inserts behind the given node and keeps what followed it; adding C after A in the list A, B
    // gives A, C, B. A null node starts a new list, so callers must check each result before
    // passing it on, or a failed add would silently begin another list.
    if (after) {
        ie->next = after->next;
        after->next = ie;
    }
    return ie;
}

CapfIe* addText(CapfIe* after, uint8_t tag, const char* text) {
    if (!text)
        return nullptr;
    // With its zero, and short enough for the IE's length field.
    size_t n = strnlen(text, 0xFFFF);
    // The longest text is 0xFFFE characters, which with its zero fills the 16-bit length exactly.
    // An empty text gives no IE.
    if (n == 0 || n >= 0xFFFF)
        return nullptr;
    return capfIeAddBytes(after, tag, text, n + 1, 1);
}

int getFixed(const uint8_t* body, size_t bodyLen, uint8_t tag, uint8_t* buf, size_t width) {
    uint16_t len = 0;
    // A value longer than the field comes back as TOO_SMALL and a shorter one as OK with another
    // length. For a two-byte field, lengths 3 and 1 thus both end as malformed.
    int r = capfIeFind(body, bodyLen, tag, CAPF_FIND_INTO, buf, width, nullptr, &len);
    if (r == CAPF_FIND_TOO_SMALL)
        return CAPF_FIND_MALFORMED;
    if (r == CAPF_FIND_OK && len != width)
        return CAPF_FIND_MALFORMED;
    return r;
}

int getText(const uint8_t* body, size_t bodyLen, uint8_t tag, const char** text) {
    const uint8_t* v = nullptr;
    uint16_t len = 0;
    int r = capfIeFind(body, bodyLen, tag, CAPF_FIND_REF, nullptr, 0, &v, &len);
    if (r != CAPF_FIND_OK)
        return r;
    // The sender's zero must lie inside the value, or string functions would read beyond it. An
    // empty value fails here too. The text returned points into the body and lives no longer than
    // it.
    if (!memchr(v, 0, len))
        return CAPF_FIND_MALFORMED;
    if (text)
        *text = reinterpret_cast<const char*>(v);
    return CAPF_FIND_OK;
}

}  // namespace

const char* capfMsgTypeName(int type) {
    if (type <= 0 || type >= kCapfMsgTypeCount)
        return nullptr;
    return kTypeNames[type];
}

// ---- memory -------------------------------------------------------------------

void capfSetAllocHooks(CapfAllocFn alloc, CapfFreeFn release) {
    // The two hooks are stored separately, and a block is released by whichever hook is set at
    // that time. Change them while no block is outstanding.
    gAlloc.store(alloc);
    gFree.store(release);
}

void* capfAlloc(size_t size) {
    CapfAllocFn a = gAlloc.load();
    // malloc gets at least one byte, so null means failure even for size 0, as when capfIeFind
    // copies an empty value. A hook receives the size unchanged.
    return a ? a(size) : malloc(size ? size : 1);
}

void capfFree(void* ptr) {
    if (!ptr)
        return;
    CapfFreeFn f = gFree.load();
    if (f)
        f(ptr);
    else
        free(ptr);
}

void capfFreeSecret(void* ptr, size_t size) {
    if (!ptr)
        return;
    // explicit_bzero is used because a compiler may drop a plain memset just before a free. The
    // size must cover the whole secret, as nothing here knows the block's real length.
    explicit_bzero(ptr, size);
    capfFree(ptr);
}

// ---- big-endian helpers -------------------------------------------------------

uint16_t capfGetU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

uint32_t capfGetU32(const uint8_t* p) {
    // Each byte is widened before the shift; 0x80 or more shifted by 24 as an int would not fit.
    // Bytes 12 34 56 78 (hex) give 0x12345678.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void capfPutU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void capfPutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// ---- building -----------------------------------------------------------------

CapfIe* capfIeAddU8(CapfIe* after, uint8_t tag, uint8_t value) {
    // Copied, since the parameter is gone when the function returns.
    return capfIeAddBytes(after, tag, &value, 1, 1);
}

CapfIe* capfIeAddU16(CapfIe* after, uint8_t tag, uint16_t value) {
    uint8_t be[2];
    capfPutU16(be, value);
    return capfIeAddBytes(after, tag, be, 2, 1);
}

CapfIe* capfIeAddBytes(CapfIe* after, uint8_t tag, const void* value, size_t length, int copy) {
    // Zero lengths are refused here because capfMsgBuild rejects a list that contains an empty IE.
    if (!value || length == 0 || length > 0xFFFF)
        return nullptr;
    uint8_t* v = nullptr;
    // Without a copy the node borrows the caller's bytes: they must stay valid until the message
    // is built, and capfIeFree leaves them alone.
    if (copy) {
        v = static_cast<uint8_t*>(capfAlloc(length));
        if (!v)
            return nullptr;
        memcpy(v, value, length);
    }
    CapfIe* ie = newNode(after, tag);
    if (!ie) {
        // A null v, the borrowed case, is accepted by capfFree.
        capfFree(v);
        return nullptr;
    }
    ie->length = static_cast<uint16_t>(length);
    if (copy) {
        ie->value = v;
        ie->flags = CAPF_IE_OWNED;
    } else {
        ie->value = static_cast<uint8_t*>(const_cast<void*>(value));
    }
    return ie;
}

CapfIe* capfIeAddReason(CapfIe* after, uint8_t reason) {
    return capfIeAddU8(after, CAPF_IE_REASON, reason);
}

CapfIe* capfIeAddReasonText(CapfIe* after, const char* text) {
    return addText(after, CAPF_IE_REASON_TEXT, text);
}

CapfIe* capfIeAddData(CapfIe* after, const void* data, size_t length) {
    return capfIeAddBytes(after, CAPF_IE_DATA, data, length, 1);
}

CapfIe* capfIeAddVersion(CapfIe* after, uint8_t version) {
    return capfIeAddU8(after, CAPF_IE_VERSION, version);
}

CapfIe* capfIeAddPubKey(CapfIe* after, const void* der, size_t length) {
    return capfIeAddBytes(after, CAPF_IE_PUBKEY, der, length, 1);
}

CapfIe* capfIeAddAuthStr(CapfIe* after, const char* text) {
    return addText(after, CAPF_IE_AUTH_STR, text);
}

CapfIe* capfIeAddDeviceName(CapfIe* after, const char* text) {
    return addText(after, CAPF_IE_DEVICE_NAME, text);
}

CapfIe* capfIeAddCert(CapfIe* after, uint8_t kind, const void* der, size_t length) {
    // The entry's length field counts the kind and the data.
    if (!der || length == 0 || length + 2 > 0xFFFF || 1 + kCapfCertEntryHdrLen + length > 0xFFFF)
        return nullptr;
    // The value is a count byte followed by entries, each a two-byte length, a two-byte kind and
    // the DER.
    size_t total = 1 + kCapfCertEntryHdrLen + length;
    auto* v = static_cast<uint8_t*>(capfAlloc(total));
    if (!v)
        return nullptr;
    v[0] = 1;
    // For a 600-byte certificate the length field holds 602 (0x025A), as the two kind bytes count
    // and the field itself does not.
    capfPutU16(v + 1, static_cast<uint16_t>(length + 2));
    capfPutU16(v + 3, kind);
    memcpy(v + 5, der, length);
    CapfIe* ie = newNode(after, CAPF_IE_CERT);
    if (!ie) {
        capfFree(v);
        return nullptr;
    }
    ie->length = static_cast<uint16_t>(total);
    ie->value = v;
    ie->flags = CAPF_IE_OWNED;
    return ie;
}

int capfIeAddMoreCert(CapfIe* cert, uint8_t kind, const void* der, size_t length) {
    // Works on an owned certificate IE alone, because the value is replaced and the old one freed.
    if (!cert || cert->tag != CAPF_IE_CERT || !(cert->flags & CAPF_IE_OWNED) || !cert->value ||
        cert->length == 0 || !der || length == 0)
        return 1;
    size_t total = size_t{cert->length} + kCapfCertEntryHdrLen + length;
    // The count is a single byte, so a 256th certificate would wrap it to 0.
    if (cert->value[0] == 0xFF || length + 2 > 0xFFFF || total > 0xFFFF)
        return 1;
    auto* v = static_cast<uint8_t*>(capfAlloc(total));
    if (!v)
        return 1;
    // The larger value is complete before the old one is released, so any failure leaves the IE as
    // it was.
    memcpy(v, cert->value, cert->length);
    v[0] = static_cast<uint8_t>(v[0] + 1);
    uint8_t* e = v + cert->length;
    capfPutU16(e, static_cast<uint16_t>(length + 2));
    capfPutU16(e + 2, kind);
    memcpy(e + 4, der, length);
    capfFree(cert->value);
    cert->value = v;
    cert->length = static_cast<uint16_t>(total);
    return 0;
}

void capfIeFree(CapfIe* list) {
    while (list) {
        // Read before the node is freed. Owned values are wiped whatever their tag, since they may
        // hold an authentication string or key-operation data.
        CapfIe* next = list->next;
        if (list->flags & CAPF_IE_OWNED)
            capfFreeSecret(list->value, list->length);
        capfFree(list);
        list = next;
    }
}

int capfMsgBuild(uint8_t type, uint32_t sessionId, const CapfIe* list, uint8_t** msg,
                 size_t* length) {
    // Both outputs are cleared first, so after any error the caller holds null and 0.
    if (msg)
        *msg = nullptr;
    if (length)
        *length = 0;
    // The first pass checks and adds up the sizes, testing the limit at each IE so that the sum
    // cannot run away; the second pass then writes without further checks. A null list gives a
    // message with a header and no body.
    size_t body = 0;
    for (const CapfIe* ie = list; ie; ie = ie->next) {
        if (ie->length == 0 || !ie->value)
            return CAPF_BUILD_EMPTY_IE;
        body += kCapfIeHdrLen + ie->length;
        if (body > kCapfMaxBody)
            return CAPF_BUILD_TOO_BIG;
    }
    size_t total = kCapfHdrLen + body;
    auto* out = static_cast<uint8_t*>(capfAlloc(total));
    if (!out)
        return CAPF_BUILD_NO_MEMORY;
    out[0] = kCapfProtocolId;
    out[1] = type;
    capfPutU32(out + 2, sessionId);
    capfPutU16(out + 6, static_cast<uint16_t>(body));
    uint8_t* p = out + kCapfHdrLen;
    for (const CapfIe* ie = list; ie; ie = ie->next) {
        p[0] = ie->tag;
        capfPutU16(p + 1, ie->length);
        memcpy(p + kCapfIeHdrLen, ie->value, ie->length);
        p += kCapfIeHdrLen + ie->length;
    }
    // Without a place for the message the buffer is freed again, and the call serves to check the
    // list and learn its size. Otherwise the caller owns the buffer and releases it with capfFree.
    if (msg)
        *msg = out;
    else
        capfFree(out);
    if (length)
        *length = total;
    return CAPF_BUILD_OK;
}

// ---- reading ------------------------------------------------------------------

int capfMsgParseHdr(const uint8_t* bytes, CapfHdr* hdr) {
    CapfHdr h{};
    // Reads the whole header without a length to check against: the caller must have kCapfHdrLen
    // bytes, and must compare the body length with what was received.
    h.protoId = bytes[0];
    h.msgType = bytes[1];
    h.sessionId = capfGetU32(bytes + 2);
    h.bodyLen = capfGetU16(bytes + 6);
    // Filled in before the checks, so the fields can be looked at even when the header is
    // rejected.
    if (hdr)
        *hdr = h;
    if (h.protoId != kCapfProtocolId)
        return CAPF_HDR_BAD_PROTO;
    if (h.bodyLen > kCapfMaxBody)
        return CAPF_HDR_TOO_BIG;
    return CAPF_HDR_OK;
}

int capfIeFind(const uint8_t* body, size_t bodyLen, uint8_t tag, int how, uint8_t* buf,
               size_t bufLen, const uint8_t** value, uint16_t* length) {
    if (value)
        *value = nullptr;
    if (length)
        *length = 0;
    if (!body)
        return CAPF_FIND_ABSENT;
    size_t pos = 0;
    while (pos < bodyLen) {
        // pos is below bodyLen here, and the header is known to fit before its size is subtracted
        // below, so neither subtraction can wrap around.
        if (bodyLen - pos < kCapfIeHdrLen)
            return CAPF_FIND_MALFORMED;
        uint8_t t = body[pos];
        uint16_t len = capfGetU16(body + pos + 1);
        const uint8_t* v = body + pos + kCapfIeHdrLen;
        if (len > bodyLen - pos - kCapfIeHdrLen)
            return CAPF_FIND_MALFORMED;
        // The first match wins. Later IEs are not looked at, so a duplicate is ignored and damage
        // behind the match goes unnoticed.
        if (t == tag) {
            const uint8_t* out = v;
            // A copy belongs to the caller, who releases it with capfFree. In the plain reference
            // mode the result points into the body.
            if (how == CAPF_FIND_COPY) {
                auto* c = static_cast<uint8_t*>(capfAlloc(len));
                if (!c)
                    return CAPF_FIND_NO_MEMORY;
                memcpy(c, v, len);
                out = c;
            } else if (how == CAPF_FIND_INTO) {
                if (!buf || bufLen < len)
                    return CAPF_FIND_TOO_SMALL;
                memcpy(buf, v, len);
                out = buf;
            }
            // A copy made for a caller without a value pointer is freed at once, or it would leak.
            if (value)
                *value = out;
            else if (how == CAPF_FIND_COPY)
                capfFree(const_cast<uint8_t*>(out));
            if (length)
                *length = len;
            return CAPF_FIND_OK;
        }
        pos += kCapfIeHdrLen + len;
    }
    return CAPF_FIND_ABSENT;
}

int capfIeGetReason(const uint8_t* body, size_t bodyLen, uint8_t* reason) {
    uint8_t v = 0;
    int r = getFixed(body, bodyLen, CAPF_IE_REASON, &v, 1);
    if (r == CAPF_FIND_OK && reason)
        *reason = v;
    return r;
}

int capfIeGetReasonText(const uint8_t* body, size_t bodyLen, const char** text) {
    return getText(body, bodyLen, CAPF_IE_REASON_TEXT, text);
}

int capfIeGetOption(const uint8_t* body, size_t bodyLen, uint8_t* value) {
    uint8_t v = 0;
    int r = getFixed(body, bodyLen, CAPF_IE_OPTION, &v, 1);
    if (r == CAPF_FIND_OK && value)
        *value = v;
    return r;
}

int capfIeGetStrings(const uint8_t* body, size_t bodyLen, const uint8_t** first,
                     uint16_t* firstLen, const uint8_t** second, uint16_t* secondLen) {
    const uint8_t* v = nullptr;
    uint16_t len = 0;
    int r = capfIeFind(body, bodyLen, CAPF_IE_STRINGS, CAPF_FIND_REF, nullptr, 0, &v, &len);
    if (r != CAPF_FIND_OK)
        return r;
    const uint8_t* s[2];
    uint16_t n[2];
    size_t pos = 0;
    for (int i = 0; i < 2; i++) {
        // Each round ends with pos at most len, because the string was checked to fit. The
        // unsigned difference therefore cannot wrap in the next round.
        if (len - pos < 2)
            return CAPF_FIND_MALFORMED;
        n[i] = capfGetU16(v + pos);
        if (n[i] < kCapfStringMin || n[i] > kCapfStringMax || n[i] > len - pos - 2)
            return CAPF_FIND_MALFORMED;
        s[i] = v + pos + 2;
        pos += 2 + size_t{n[i]};
    }
    // Written after both strings passed, so a malformed second string leaves the caller's
    // variables untouched. Bytes behind the second string are ignored.
    if (first)
        *first = s[0];
    if (firstLen)
        *firstLen = n[0];
    if (second)
        *second = s[1];
    if (secondLen)
        *secondLen = n[1];
    return CAPF_FIND_OK;
}

int capfIeGetData(const uint8_t* body, size_t bodyLen, const uint8_t** data, uint16_t* length) {
    return capfIeFind(body, bodyLen, CAPF_IE_DATA, CAPF_FIND_REF, nullptr, 0, data, length);
}

int capfIeGetVersion(const uint8_t* body, size_t bodyLen, uint8_t* version) {
    uint8_t v = 0;
    int r = getFixed(body, bodyLen, CAPF_IE_VERSION, &v, 1);
    if (r == CAPF_FIND_OK && version)
        *version = v;
    return r;
}

int capfIeGetAuthType(const uint8_t* body, size_t bodyLen, uint8_t* value) {
    uint8_t v = 0;
    int r = getFixed(body, bodyLen, CAPF_IE_AUTH_TYPE, &v, 1);
    if (r == CAPF_FIND_OK && value)
        *value = v;
    return r;
}

int capfIeGetPubKey(const uint8_t* body, size_t bodyLen, const uint8_t** der, uint16_t* length) {
    return capfIeFind(body, bodyLen, CAPF_IE_PUBKEY, CAPF_FIND_REF, nullptr, 0, der, length);
}

int capfIeGetKeySize(const uint8_t* body, size_t bodyLen, uint16_t* bits) {
    uint8_t be[2];
    int r = getFixed(body, bodyLen, CAPF_IE_KEY_SIZE, be, 2);
    if (r == CAPF_FIND_OK && bits)
        *bits = capfGetU16(be);
    return r;
}

int capfIeGetAuthStr(const uint8_t* body, size_t bodyLen, const char** text) {
    return getText(body, bodyLen, CAPF_IE_AUTH_STR, text);
}

int capfIeGetWait(const uint8_t* body, size_t bodyLen, uint16_t* seconds) {
    uint8_t be[2];
    int r = getFixed(body, bodyLen, CAPF_IE_WAIT, be, 2);
    if (r == CAPF_FIND_OK && seconds)
        *seconds = capfGetU16(be);
    return r;
}

int capfIeGetDeviceName(const uint8_t* body, size_t bodyLen, const char** text) {
    return getText(body, bodyLen, CAPF_IE_DEVICE_NAME, text);
}

int capfIeGetCertCount(const uint8_t* body, size_t bodyLen, uint8_t* count) {
    const uint8_t* v = nullptr;
    uint16_t len = 0;
    int r = capfIeFind(body, bodyLen, CAPF_IE_CERT, CAPF_FIND_REF, nullptr, 0, &v, &len);
    if (r != CAPF_FIND_OK)
        return r;
    if (len == 0)
        return CAPF_FIND_MALFORMED;
    // This is the sender's claim; the entries themselves are checked in capfIeGetCert while it
    // walks to them.
    if (count)
        *count = v[0];
    return CAPF_FIND_OK;
}

int capfIeGetCert(const uint8_t* body, size_t bodyLen, unsigned n, uint8_t* kind,
                  const uint8_t** der, uint16_t* length) {
    const uint8_t* v = nullptr;
    uint16_t len = 0;
    int r = capfIeFind(body, bodyLen, CAPF_IE_CERT, CAPF_FIND_REF, nullptr, 0, &v, &len);
    if (r != CAPF_FIND_OK)
        return r;
    // n counts from 0, so a count of 2 allows 0 and 1, and a count of 0 allows none.
    if (len == 0 || n >= v[0])
        return CAPF_FIND_MALFORMED;
    size_t pos = 1;
    // No end condition is needed: each round either returns or moves pos on by at least five
    // bytes, so the walk reaches entry n or runs out of value.
    for (unsigned i = 0;; i++) {
        if (len - pos < 2)
            return CAPF_FIND_MALFORMED;
        uint16_t el = capfGetU16(v + pos);
        // The smallest entry has its two kind bytes and one byte of DER. An entry length of 602 at
        // position 1 puts the next entry at 605.
        if (el < 3 || el > len - pos - 2)
            return CAPF_FIND_MALFORMED;
        if (i == n) {
            // The kind is sent as 16 bits, but the low byte alone is returned.
            if (kind)
                *kind = v[pos + 3];
            if (der)
                *der = v + pos + kCapfCertEntryHdrLen;
            if (length)
                *length = static_cast<uint16_t>(el - 2);
            return CAPF_FIND_OK;
        }
        pos += 2 + size_t{el};
    }
}

uint16_t capfKeySizeOf(const uint8_t* body, size_t bodyLen) {
    uint16_t bits = 0;
    // An absent or malformed size gives the default, while a well-formed one passes unchecked;
    // capf_clnt_generate_keys refuses sizes out of its range.
    if (capfIeGetKeySize(body, bodyLen, &bits) != CAPF_FIND_OK)
        return kCapfDefaultKeyBits;
    return bits;
}

uint16_t capfWaitOf(const uint8_t* body, size_t bodyLen) {
    uint16_t s = 0;
    // A wait outside the limits is replaced by the default, not moved to the nearest limit.
    if (capfIeGetWait(body, bodyLen, &s) != CAPF_FIND_OK || s < kCapfWaitMin || s > kCapfWaitMax)
        return kCapfWaitDefault;
    return s;
}
