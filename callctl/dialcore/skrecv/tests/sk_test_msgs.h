// Received messages for the handlers' tests, built field by field, and their dispatch.
#pragma once

#include "sk_recv.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// A received message built field by field: words, fixed texts and NUL-ended strings.
struct Msg {
    std::vector<uint8_t> b;
    explicit Msg(uint32_t id) { u32(id); }
    // Copies the word in host byte order, which matches the little-endian wire only on a
    // little-endian host. Returning the message lets fields be chained.
    Msg& u32(uint32_t v) { return raw(&v, 4); }
    // Pads a short text with zeros and cuts a long one; a text of exactly size characters gets no
    // NUL.
    Msg& text(const std::string& t, size_t size) {
        const size_t at = b.size();
        b.resize(at + size, 0);
        memcpy(b.data() + at, t.data(), std::min(t.size(), size));
        return *this;
    }
    Msg& str(const std::string& t) { return raw(t.c_str(), t.size() + 1); }
    // The source must not lie inside b, since the resize may move the buffer.
    Msg& raw(const void* p, size_t n) {
        const size_t at = b.size();
        b.resize(at + n);
        memcpy(b.data() + at, p, n);
        return *this;
    }
};

inline int handle(StationContext* st, const Msg& m, int channel = 0) {
    return SccpHandleSocketEvent(st, channel, m.b.data(), static_cast<uint32_t>(m.b.size()));
}

// Takes at most 42 pairs, the room in the 84 bytes. {{1, 9}, {0, 2}} gives count and total 2 and
// the bytes 1, 9, 0, 2.
inline Msg buttonTemplate(std::initializer_list<std::pair<uint8_t, uint8_t>> defs) {
    Msg m(SCCP_BUTTON_TEMPLATE);
    m.u32(0).u32(static_cast<uint32_t>(defs.size())).u32(static_cast<uint32_t>(defs.size()));
    std::vector<uint8_t> area(84, 0);
    size_t i = 0;
    for (auto [instance, type] : defs) {
        area[2 * i] = instance;
        area[2 * i + 1] = type;
        ++i;
    }
    m.raw(area.data(), area.size());
    return m;
}
