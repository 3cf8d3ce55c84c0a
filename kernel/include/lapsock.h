// The link-access socket family (lapsock): datagram sockets that send and
// receive link-layer frames of one protocol, optionally framed by an 802.2
// or SNAP client. Host byte order except where a field says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int LAP_FAMILY = 29;
inline constexpr int SOL_LAP = 999;

// setsockopt options at SOL_LAP.
inline constexpr int LAP_OPT_SNAP_CLIENT = 1;     // LapClientOption
inline constexpr int LAP_OPT_8022_CLIENT = 2;     // LapClientOption
inline constexpr int LAP_OPT_RECEIVING_DEV = 3;   // no argument
inline constexpr int LAP_OPT_ADD_MEMBERSHIP = 4;  // LapMreq
inline constexpr int LAP_OPT_DROP_MEMBERSHIP = 5; // LapMreq

// LapMreq types.
inline constexpr uint16_t LAP_MR_MULTICAST = 1;
inline constexpr uint16_t LAP_MR_PROMISC = 2;
inline constexpr uint16_t LAP_MR_ALLMULTI = 3;

// ioctls: bytes queued for sending; length of the next datagram waiting.
inline constexpr unsigned int LAP_IOC_OUTQ = 0x5411;
inline constexpr unsigned int LAP_IOC_INQ = 0x541B;

// Client kinds.
inline constexpr int LAP_CLIENT_SNAP = 1;
inline constexpr int LAP_CLIENT_8022 = 2;

struct LapAddress {
    uint16_t family;    // LAP_FAMILY
    uint16_t protocol;  // network byte order
    int32_t ifindex;
    uint16_t hatype;
    uint8_t pkttype;  // PACKET_HOST, _BROADCAST, _MULTICAST, _OTHERHOST
    uint8_t halen;
    uint8_t addr[8];
};
static_assert(sizeof(LapAddress) == 20);
static_assert(offsetof(LapAddress, protocol) == 2);
static_assert(offsetof(LapAddress, ifindex) == 4);
static_assert(offsetof(LapAddress, hatype) == 8);
static_assert(offsetof(LapAddress, pkttype) == 10);
static_assert(offsetof(LapAddress, halen) == 11);
static_assert(offsetof(LapAddress, addr) == 12);

struct LapClientOption {
    uint32_t idLen;     // 5 for SNAP, 1 for 802.2
    uint16_t protocol;  // network byte order: what the client's frames are given
    uint8_t id[10];     // SNAP: organisation identifier and protocol id; 802.2: the SAP
};
static_assert(sizeof(LapClientOption) == 16);
static_assert(offsetof(LapClientOption, protocol) == 4);
static_assert(offsetof(LapClientOption, id) == 6);

struct LapMreq {
    int32_t ifindex;
    uint16_t alen;
    uint16_t type;  // LAP_MR_*
    uint8_t address[8];
};
static_assert(sizeof(LapMreq) == 16);
static_assert(offsetof(LapMreq, alen) == 4);
static_assert(offsetof(LapMreq, type) == 6);
static_assert(offsetof(LapMreq, address) == 8);
