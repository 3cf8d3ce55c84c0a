/*
 * Computes a CRC-32, highest bit first, from a table built at compile time, for a whole buffer or
 * piece by piece with the register handed from one update to the next.
 */
#include "cfg_crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; ++b)
            c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = makeTable();

}  // namespace

// reg is the raw register: start it with crc32Begin and turn it into the CRC with crc32End.
uint32_t crc32Update(uint32_t reg, const void* data, size_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i)
        reg = (reg << 8) ^ kTable[((reg >> 24) ^ p[i]) & 0xFFu];
    return reg;
}

uint32_t computeCrc32(const void* data, size_t length) {
    return crc32End(crc32Update(crc32Begin(), data, length));
}
