// The stream-open parameters the call control hands the media server: the
// egress open (audio event 34: five words in the event, the rest in audio
// variable 3 laid over the argument area from byte 20) and the ingress open
// (audio event 37, every parameter in the event). Little-endian, offsets from
// the start of the argument area.
#pragma once

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
    VX_SRTP_KEY_MAX = 16,
    VX_EGRESS_VAR_OFFSET = 20,  // where audio variable 3 lies over the event's area
    VX_EGRESS_VAR_TAKEN = 2,    // byte of the block: 1 written, 0 copied by the media server
    VX_LOOPBACK_MARKER = 0x7F00007F,  // 127.0.0.127 in network order as held in memory
};

#pragma pack(push, 1)
struct VxEgressOpen {
    uint32_t group, stream, chType, mediaType, period;
    uint16_t localPort;      // 20 (block 0)
    uint8_t taken;           // 22 (block 2): the hand-over mark
    uint8_t unused[5];
    uint32_t rxAddress;      // 28: multicast group or the loopback marker
    uint32_t algorithm;      // 32
    uint16_t keyLength;      // 36
    uint16_t saltLength;     // 38
    uint8_t key[16];         // 40
    uint8_t salt[16];        // 56
    uint32_t rfc2833Type;    // 72
    uint32_t mrMode;         // 76 (1 and 2 exchanged on the way in)
    uint32_t mrParty;        // 80
};
struct VxIngressOpen {
    uint32_t group, stream, chType;
    uint32_t remoteAddress;  // 12, network order
    uint32_t remotePort;     // 16: an i16 in a u32
    uint32_t mediaType;      // 20
    uint32_t period;         // 24
    uint32_t vad;            // 28
    uint32_t tos;            // 32
    uint32_t algorithm;      // 36
    uint16_t keyLength;      // 40
    uint16_t saltLength;     // 42
    uint8_t key[16];         // 44
    uint8_t salt[16];        // 60
    uint32_t rfc2833Type;    // 76
    uint32_t mrMode;         // 80
    uint32_t mrParty;        // 84
};
#pragma pack(pop)
static_assert(sizeof(VxEgressOpen) == 84);
static_assert(offsetof(VxEgressOpen, localPort) == 20);
static_assert(offsetof(VxEgressOpen, rxAddress) == 28);
static_assert(offsetof(VxEgressOpen, algorithm) == 32);
static_assert(offsetof(VxEgressOpen, keyLength) == 36);
static_assert(offsetof(VxEgressOpen, saltLength) == 38);
static_assert(offsetof(VxEgressOpen, key) == 40);
static_assert(offsetof(VxEgressOpen, salt) == 56);
static_assert(offsetof(VxEgressOpen, rfc2833Type) == 72);
static_assert(offsetof(VxEgressOpen, mrMode) == 76);
static_assert(offsetof(VxEgressOpen, mrParty) == 80);
static_assert(sizeof(VxIngressOpen) == 88);
static_assert(offsetof(VxIngressOpen, remoteAddress) == 12);
static_assert(offsetof(VxIngressOpen, remotePort) == 16);
static_assert(offsetof(VxIngressOpen, mediaType) == 20);
static_assert(offsetof(VxIngressOpen, tos) == 32);
static_assert(offsetof(VxIngressOpen, algorithm) == 36);
static_assert(offsetof(VxIngressOpen, keyLength) == 40);
static_assert(offsetof(VxIngressOpen, key) == 44);
static_assert(offsetof(VxIngressOpen, salt) == 60);
static_assert(offsetof(VxIngressOpen, rfc2833Type) == 76);
static_assert(offsetof(VxIngressOpen, mrMode) == 80);
static_assert(offsetof(VxIngressOpen, mrParty) == 84);

// The stream-statistics record: the reply to audio event 42 and MT GetStreamStats.
enum : uint32_t { VX_STREAM_STATS_WORDS = 64 };
struct VxStreamStats {
    uint32_t w[VX_STREAM_STATS_WORDS];
};
static_assert(sizeof(VxStreamStats) == 256);
