// A stream statistics report as the media server fills it
// (AUD_MT_GetStreamStats): its fields are read by their byte offset, as
// they are not aligned for a struct of the host's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "mosk_audio.h"
#include "status_cgi.h"

struct StreamReport {
    static constexpr size_t kTextBytes = 12;   // a text field, NUL-terminated when shorter
    uint8_t bytes[AUD_STREAM_REPORT_BYTES];

    uint32_t word(size_t at) const {
        uint32_t v;
        std::memcpy(&v, bytes + at, 4);
        return v;
    }
    int32_t signedWord(size_t at) const {
        int32_t v;
        std::memcpy(&v, bytes + at, 4);
        return v;
    }
    uint16_t half(size_t at) const {
        uint16_t v;
        std::memcpy(&v, bytes + at, 2);
        return v;
    }
    // The text field at `at` as stored, for a page (the engine escapes it).
    std::string text(size_t at) const {
        const char* field = reinterpret_cast<const char*>(bytes + at);
        return std::string(field, strnlen(field, kTextBytes));
    }
    // The same field for a feed's XML element.
    std::string xmlText(size_t at) const {
        return cgiXmlText(reinterpret_cast<const char*>(bytes + at), kTextBytes);
    }
};
