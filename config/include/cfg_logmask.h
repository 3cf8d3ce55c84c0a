// A daemon's log mask from its trace level: priorities 0 up to the level.
#pragma once

#include <cstdint>

#include "cfg_record.h"

// (1 << (level + 1)) - 1, every bit when level + 1 reaches 32.
inline constexpr int cfgLogMaskForLevel(unsigned level) {
    return level + 1 >= 32 ? -1 : static_cast<int>((1u << (level + 1)) - 1u);
}

inline unsigned cfgTraceLevel(const SyslogSettings& s, int slot) {
    return (slot >= 0 && slot < kCfgTraceSlots) ? s.trace_level[slot] : 0u;
}
