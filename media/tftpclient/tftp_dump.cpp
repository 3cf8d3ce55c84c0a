// Small text helpers of the channel library: numbers as text, environment
// entries and hex dumps of buffers to the log.
#include "tftp_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <syslog.h>

char* numberToText(unsigned long value, char* buffer, unsigned base) {
    static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    if (!buffer)
        return nullptr;
    if (base < 2 || base > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    char rev[sizeof(unsigned long) * 8];
    size_t n = 0;
    do {
        rev[n++] = kDigits[value % base];
        value /= base;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i)
        buffer[i] = rev[n - 1 - i];
    buffer[n] = '\0';
    return buffer + n;
}

char* makeEnvEntry(const char* name, const char* value) {
    if (!name || !value)
        return nullptr;
    const size_t len = strlen(name) + 1 + strlen(value) + 1;
    char* s = static_cast<char*>(malloc(len));
    if (s)
        snprintf(s, len, "%s=%s", name, value);
    return s;
}

namespace {

// The unit at `index`, with the bytes past the end of the buffer as zero: a
// length that is not a whole number of units is rounded up without reading
// beyond what the caller owns.
template <typename Unit>
unsigned long unitAt(const unsigned char* p, size_t length, size_t index) {
    Unit u = 0;
    const size_t off = index * sizeof(Unit);
    memcpy(&u, p + off, length - off < sizeof(Unit) ? length - off : sizeof(Unit));
    return u;
}

template <typename Unit>
void dumpUnits(const void* buffer, int length, size_t perLine, const char* fmt) {
    if (!buffer || length <= 0)
        return;
    const auto* p = static_cast<const unsigned char*>(buffer);
    const size_t len = static_cast<size_t>(length);
    const size_t units = (len + sizeof(Unit) - 1) / sizeof(Unit);
    for (size_t i = 0; i < units; i += perLine) {
        std::string line;
        for (size_t j = i; j < units && j < i + perLine; ++j) {
            char one[24];
            snprintf(one, sizeof one, fmt, unitAt<Unit>(p, len, j));
            if (j > i)
                line += ", ";
            line += one;
        }
        syslog(LOG_DEBUG, "%s\n", line.c_str());
    }
}

}  // namespace

void dumpWordsHex(const void* buffer, int length) {
    dumpUnits<uint32_t>(buffer, length, 4, "%8lx");
}

void dumpHalfwordsHex(const void* buffer, int length) {
    dumpUnits<uint16_t>(buffer, length, 8, "%4lx");
}
