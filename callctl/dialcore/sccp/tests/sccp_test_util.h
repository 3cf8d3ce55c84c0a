// Small helpers of the codec's tests: byte composers and hex dumps.
#pragma once

#include "sccp.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace sccptest {

struct Bytes {
    std::vector<uint8_t> v;
    Bytes& u8(uint8_t x) { v.push_back(x); return *this; }
    Bytes& u16(uint16_t x) { return raw(&x, 2); }
    Bytes& u32(uint32_t x) { return raw(&x, 4); }
    Bytes& raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        v.insert(v.end(), b, b + n);
        return *this;
    }
    Bytes& zeros(size_t n) { v.insert(v.end(), n, 0); return *this; }
    // a fixed text field: the text, NUL-padded to `size`
    Bytes& text(const char* s, size_t size) {
        size_t n = strlen(s);
        if (n > size) n = size;
        raw(s, n);
        return zeros(size - n);
    }
    // a NUL-terminated string
    Bytes& str(const char* s) { return raw(s, strlen(s) + 1); }
    Bytes& add(const Bytes& o) { return raw(o.v.data(), o.v.size()); }
    size_t size() const { return v.size(); }
    const uint8_t* data() const { return v.data(); }
};

inline std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02x%s", p[i], (i % 4 == 3) ? " " : "");
        s += b;
    }
    return s;
}

// A link whose WLAN hold goes nowhere: the platform's status record is not touched.
inline void noHold(uint32_t) {}
struct TestLink : SccpLink {
    TestLink() { wlanHold = noHold; }
};

struct NamedMsg {
    std::string name;
    std::vector<uint8_t> bytes;   // id and body
};

// Every message of the builders' table (sccp_build_test.cpp).
std::vector<NamedMsg> allBuiltMessages();

}  // namespace sccptest
