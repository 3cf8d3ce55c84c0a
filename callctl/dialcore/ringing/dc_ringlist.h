// The phone's list of downloadable rings, parsed from "Ringlist.xml".
#pragma once

#include <stddef.h>
#include <stdint.h>

inline constexpr size_t kRingListEntries = 50;
inline constexpr size_t kRingNameBytes = 40;  // 39 characters and the NUL
inline constexpr size_t kRingListFetchMax = 8192;
inline constexpr size_t kRingBufferBytes = 16384;

// The display names, the file names, the entry count.
struct RingList {
    char displayName[kRingListEntries][kRingNameBytes];
    char fileName[kRingListEntries][kRingNameBytes];
    uint8_t count;
};
static_assert(sizeof(RingList) == 2 * kRingListEntries * kRingNameBytes + 1);

// Parses `size` bytes of text (no NUL needed; a NUL inside ends it) into `list`, which is
// emptied first. Entries are <Ring><DisplayName>..<FileName>..</Ring>; the parse stops at
// the 50th entry, at an entry missing either tag or its value, or where no "</Ring>" follows.
// The entry count.
int ringListParse(const char* text, size_t size, RingList* list);
