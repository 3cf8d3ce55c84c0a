// CRC-32/BZIP2: the checksum of the configuration image, the XML configuration
// wrapper and the manufacturing record.
#pragma once

#include <cstddef>
#include <cstdint>

// Polynomial 0x04C11DB7, most significant bit first, start 0xFFFFFFFF, result
// complemented, no reflection. An empty range gives 0.
uint32_t computeCrc32(const void* data, size_t length);

// Incremental form for data that arrives in pieces: start with crc32Begin(),
// feed every piece to crc32Update(), finish with crc32End().
inline constexpr uint32_t crc32Begin() { return 0xFFFFFFFFu; }
uint32_t crc32Update(uint32_t reg, const void* data, size_t length);
inline constexpr uint32_t crc32End(uint32_t reg) { return ~reg; }
