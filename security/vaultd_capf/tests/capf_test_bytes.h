// Bodies written by hand for the CAPF tests: tag, length, value.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes ie(uint8_t tag, const Bytes& value) {
    Bytes b{tag, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes text(const char* s) {
    return Bytes(s, s + strlen(s) + 1);
}

// One certificate-list entry: u16 L = 2 + data, u16 kind, data.
inline Bytes entry(uint16_t kind, const Bytes& data) {
    size_t l = data.size() + 2;
    Bytes b{static_cast<uint8_t>(l >> 8), static_cast<uint8_t>(l), static_cast<uint8_t>(kind >> 8),
            static_cast<uint8_t>(kind)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline Bytes u16(unsigned v) {
    return Bytes{static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
