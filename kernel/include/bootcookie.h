// The boot-loader cookie: five little-endian u32 words at the top of the
// internal SRAM that survive a restart. User space reaches them through
// "/proc/velk_cookie".
#pragma once

#include <cstdint>

inline constexpr unsigned long kBootCookieNoMount = 0xD0001FECul;     // velkr_no_mount
inline constexpr unsigned long kBootCookieAction = 0xD0001FF0ul;      // velk_action
inline constexpr unsigned long kBootCookieRetryCount = 0xD0001FF4ul;  // velk_retry_count
inline constexpr unsigned long kBootCookieMagic = 0xD0001FF8ul;
inline constexpr unsigned long kBootCookieBlAction = 0xD0001FFCul;    // bl_action
inline constexpr uint32_t kBootCookieMagicValue = 0xDEADBEEFu;

inline constexpr char kBootCookieNode[] = "/proc/velk_cookie";

// ioctls of the node: the 16 bytes from velk_action to bl_action.
inline constexpr unsigned int kBootCookieGet = 0x1000;
inline constexpr unsigned int kBootCookieSet = 0x1001;

struct BootCookie {
    uint32_t velkr_no_mount;
    uint32_t velk_action;
    uint32_t velk_retry_count;
    uint32_t magic;
    uint32_t bl_action;
};
static_assert(sizeof(BootCookie) == 20);
