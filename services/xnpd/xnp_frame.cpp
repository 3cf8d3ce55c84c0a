// XNP frames: build with checksum, check and decode.
#include "xnp_frame.h"

#include <cstdio>
#include <cstring>

namespace {

// TLV types and lengths go high byte first, unlike the checksum, which is stored low byte first.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

uint32_t get32(const uint8_t* p) {
    // Each byte is widened before its shift: as a plain int, a first byte of 0x80 or more shifted
    // by 24 would reach the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Appends to a fixed buffer. The first piece that does not fit clears ok, and every later take
// then fails too, so xnp_buildFrame can write all its fields and test ok once at the end.
struct Writer {
    uint8_t* out;
    size_t cap;
    size_t at = 0;
    bool ok = true;

    uint8_t* take(size_t n) {
        // `at` grows only by amounts that passed this test, so it stays at or below cap and the
        // subtraction cannot wrap.
        if (!ok || n > cap - at) {
            ok = false;
            return nullptr;
        }
        uint8_t* p = out + at;
        at += n;
        return p;
    }
    void tlv(uint16_t type, const void* value, size_t n) {
        uint8_t* p = take(XNP_TLV_HEADER + n);
        if (!p)
            return;
        put16(p, type);
        // The stored length counts the TLV's own header: a 4-byte value is stored as 8.
        put16(p + 2, static_cast<uint16_t>(XNP_TLV_HEADER + n));
        if (n)
            std::memcpy(p + XNP_TLV_HEADER, value, n);
    }
    // At most 63 characters go out and the NUL is not sent; the receiver's copyText adds its own.
    void text(uint16_t type, const char* s) { tlv(type, s, strnlen(s, XNP_TEXT_MAX - 1)); }
};

// Stops at the end of the value, at 63 characters or at a NUL, whichever comes first, so the
// terminator has room. An empty value gives an empty string.
void copyText(char* to, const uint8_t* from, size_t n) {
    size_t k = 0;
    while (k < n && k < XNP_TEXT_MAX - 1 && from[k])
        ++k;
    std::memcpy(to, from, k);
    to[k] = '\0';
}

// The first IPv4 entry of an Addresses value; false when an entry leaves the value.
bool parseAddresses(const uint8_t* v, size_t n, XnpInfo* info) {
    if (n < 4)
        return false;
    uint32_t count = get32(v);
    size_t at = 4;
    // The count comes from the peer but does not need a limit of its own: an entry takes at least
    // 4 bytes, so a count too large soon fails a length check. Each check keeps `at` within n, so
    // n - at does not wrap.
    for (uint32_t i = 0; i < count; ++i) {
        if (n - at < 2)
            return false;
        uint8_t ptype = v[at];
        uint8_t plen = v[at + 1];
        at += 2;
        // The 2 extra bytes are the address length read right after the protocol.
        if (n - at < static_cast<size_t>(plen) + 2)
            return false;
        const uint8_t* proto = v + at;
        at += plen;
        uint16_t alen = get16(v + at);
        at += 2;
        if (n - at < alen)
            return false;
        // Later matches, also those in a second Addresses TLV, leave the first one in place. The
        // bytes are copied as they stand, which keeps network order.
        if (!info->hasAddress && ptype == 1 && plen == 1 && proto[0] == 0xCC && alen == 4) {
            std::memcpy(&info->address, v + at, 4);
            info->hasAddress = true;
        }
        at += alen;
    }
    return true;
}

}  // namespace

void xnp_deviceId(const uint8_t mac[6], char out[XNP_TEXT_MAX]) {
    std::snprintf(out, XNP_TEXT_MAX, "QDN%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

uint16_t xnp_sum(const uint8_t* frame, size_t len) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < len; i += 2)
        sum += static_cast<uint32_t>(frame[i] | frame[i + 1] << 8);
    // Bytes 01 02 03 give 0x0201 + 0x0300 = 0x0501.
    if (len & 1)
        sum += static_cast<uint32_t>(frame[len - 1]) << 8;
    // Adding the carry back can carry again, hence a loop: 0x1FFFF becomes 0x10000, then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

size_t xnp_buildFrame(const XnpInfo& info, uint8_t* out, size_t cap) {
    Writer w{out, cap < XNP_MAX_FRAME ? cap : XNP_MAX_FRAME};
    uint8_t* h = w.take(XNP_HEADER);
    if (!h)
        return 0;
    h[0] = XNP_VERSION;
    h[1] = XNP_HOLD_TIME;
    // The checksum is taken with its own bytes at 0, so they must be cleared before xnp_sum runs.
    h[2] = h[3] = 0;
    w.text(XNP_TLV_DEVICE_ID, info.deviceId);
    w.text(XNP_TLV_PORT_ID, info.portId);
    uint8_t caps[4] = {static_cast<uint8_t>(info.capabilities >> 24), static_cast<uint8_t>(info.capabilities >> 16),
                       static_cast<uint8_t>(info.capabilities >> 8), static_cast<uint8_t>(info.capabilities)};
    w.tlv(XNP_TLV_CAPABILITIES, caps, sizeof caps);
    w.text(XNP_TLV_VERSION, info.version);
    w.text(XNP_TLV_PLATFORM, info.platform);
    if (info.hasAddress) {
        // One entry in the form parseAddresses looks for: count 1, protocol type 1 of length 1,
        // 0xCC, address length 4. The last 4 bytes, from offset 9, are the address.
        uint8_t a[13] = {0, 0, 0, 1, 1, 1, 0xCC, 0, 4};
        std::memcpy(a + 9, &info.address, 4);
        w.tlv(XNP_TLV_ADDRESSES, a, sizeof a);
    }
    if (!w.ok)
        return 0;
    // With the complement stored, the whole frame sums to 0xFFFF: a sum of 0x1234 stores 0xEDCB.
    // The parser tests for exactly that.
    uint16_t c = static_cast<uint16_t>(~xnp_sum(out, w.at));
    out[2] = static_cast<uint8_t>(c);
    out[3] = static_cast<uint8_t>(c >> 8);
    return w.at;
}

XnpError xnp_parseFrame(const uint8_t* frame, size_t len, XnpParsed* out) {
    *out = XnpParsed{};
    if (len < XNP_HEADER)
        return XNP_ERR_SHORT;
    if (len > XNP_MAX_FRAME)
        return XNP_ERR_LONG;
    // These three are filled before any check that follows, so a caller can still show them for a
    // frame refused for its version or checksum.
    out->version = frame[0];
    out->ttl = frame[1];
    out->checksum = static_cast<uint16_t>(frame[2] | frame[3] << 8);
    if (out->version != XNP_VERSION)
        return XNP_ERR_VERSION;
    if (static_cast<uint16_t>(~xnp_sum(frame, len)) != 0)
        return XNP_ERR_CHECKSUM;
    XnpInfo& info = out->info;
    size_t at = XNP_HEADER;
    while (at < len) {
        if (len - at < XNP_TLV_HEADER)
            return XNP_ERR_TLV;
        uint16_t type = get16(frame + at);
        uint16_t tlen = get16(frame + at + 2);
        // A length below 4 would make n wrap, and a length of 0 would keep the loop in place for
        // good.
        if (tlen < XNP_TLV_HEADER || tlen > len - at)
            return XNP_ERR_TLV;
        const uint8_t* v = frame + at + XNP_TLV_HEADER;
        size_t n = tlen - XNP_TLV_HEADER;
        switch (type) {
        // When a text or capabilities TLV is repeated, the last one stays, whereas for addresses
        // it is the first.
        case XNP_TLV_DEVICE_ID:
            copyText(info.deviceId, v, n);
            out->hasDeviceId = true;
            break;
        case XNP_TLV_PORT_ID:
            copyText(info.portId, v, n);
            out->hasPortId = true;
            break;
        case XNP_TLV_CAPABILITIES:
            if (n != 4)
                return XNP_ERR_FIELD;
            info.capabilities = get32(v);
            out->hasCapabilities = true;
            break;
        case XNP_TLV_VERSION:
            copyText(info.version, v, n);
            out->hasVersion = true;
            break;
        case XNP_TLV_PLATFORM:
            copyText(info.platform, v, n);
            out->hasPlatform = true;
            break;
        case XNP_TLV_ADDRESSES:
            if (!parseAddresses(v, n, &info))
                return XNP_ERR_FIELD;
            break;
        // Unknown types are still counted in tlvCount.
        default:
            break;
        }
        ++out->tlvCount;
        at += tlen;
    }
    return XNP_OK;
}

const char* xnp_errorText(XnpError e) {
    switch (e) {
    case XNP_OK: return "ok";
    case XNP_ERR_SHORT: return "frame shorter than its header";
    case XNP_ERR_LONG: return "frame longer than 2048 bytes";
    case XNP_ERR_VERSION: return "not version 2";
    case XNP_ERR_CHECKSUM: return "bad checksum";
    case XNP_ERR_TLV: return "a field leaves the frame";
    case XNP_ERR_FIELD: return "a field of the wrong size or form";
    }
    return "unknown error";
}
