// XNP frames: the neighbour-discovery announcement, built for sending and
// checked and decoded when received (a peer's frame is outside input).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t XNP_VERSION = 2;
inline constexpr uint8_t XNP_HOLD_TIME = 180;  // seconds
inline constexpr size_t XNP_MAX_FRAME = 2048;
inline constexpr size_t XNP_HEADER = 4;
inline constexpr size_t XNP_TLV_HEADER = 4;
inline constexpr uint32_t XNP_CAPABILITIES = 0x00000090;

// TLV types.
inline constexpr uint16_t XNP_TLV_DEVICE_ID = 1;
inline constexpr uint16_t XNP_TLV_ADDRESSES = 2;
inline constexpr uint16_t XNP_TLV_PORT_ID = 3;
inline constexpr uint16_t XNP_TLV_CAPABILITIES = 4;
inline constexpr uint16_t XNP_TLV_VERSION = 5;
inline constexpr uint16_t XNP_TLV_PLATFORM = 6;

inline constexpr size_t XNP_TEXT_MAX = 64;  // a decoded text, with its NUL

// What a frame announces.
struct XnpInfo {
    char deviceId[XNP_TEXT_MAX];  // "QDN" and the MAC address
    char portId[XNP_TEXT_MAX];
    uint32_t capabilities;
    char version[XNP_TEXT_MAX];   // at most 63 characters go out
    char platform[XNP_TEXT_MAX];
    bool hasAddress;
    uint32_t address;  // IPv4, network byte order
};

// "QDN" followed by the MAC as twelve upper-case hexadecimal digits.
void xnp_deviceId(const uint8_t mac[6], char out[XNP_TEXT_MAX]);

// The one's-complement sum of the frame (bytes 2-3 taken as they stand),
// words read little-endian, an odd last byte in the high half; what bytes
// 2-3 must hold (little-endian) is the complement over a frame with them 0.
uint16_t xnp_sum(const uint8_t* frame, size_t len);

// Builds the frame with its checksum into out; its length, or 0 when it
// does not fit in `cap` (or in XNP_MAX_FRAME).
size_t xnp_buildFrame(const XnpInfo& info, uint8_t* out, size_t cap);

enum XnpError {
    XNP_OK = 0,
    XNP_ERR_SHORT,      // shorter than the header
    XNP_ERR_LONG,       // longer than XNP_MAX_FRAME
    XNP_ERR_VERSION,
    XNP_ERR_CHECKSUM,
    XNP_ERR_TLV,        // a TLV whose header or length leaves the frame, or shorter than its header
    XNP_ERR_FIELD,      // a known TLV whose value has the wrong size or form
};

// A decoded frame: texts cut to XNP_TEXT_MAX - 1 and terminated (a text's
// own NULs end it), fields absent left empty. Unknown TLV types are skipped.
struct XnpParsed {
    uint8_t version;
    uint8_t ttl;
    uint16_t checksum;  // as stored, little-endian
    XnpInfo info;
    bool hasDeviceId, hasPortId, hasCapabilities, hasVersion, hasPlatform;
    unsigned tlvCount;
};

// Checks and decodes a received frame; XNP_OK or the first fault found.
XnpError xnp_parseFrame(const uint8_t* frame, size_t len, XnpParsed* out);
const char* xnp_errorText(XnpError e);
