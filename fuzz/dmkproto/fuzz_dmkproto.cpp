// The kit stand-in's reader of server lines: a byte stream cut into lines (in
// chunks whose sizes the first byte picks), each line parsed, and every decoded
// text encoded and decoded again to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dmk_proto.h"

namespace {

void onLine(const char* line, size_t len, bool tooLong, void*) {
    if (tooLong) {
        if (len != 0)
            abort();
        return;
    }
    if (len >= DMK_LINE_MAX || memchr(line, '\n', len))
        abort();
    DmkServerLine m{};
    const int rc = dmkProto_parse(line, len, &m);
    if (rc < 0 || rc >= DMK_PE_COUNT || !dmkProto_errorText(rc)[0])
        abort();
    if (rc != DMK_PE_OK) {
        if (m.text[0])
            abort();
        return;
    }
    const size_t textLen = strnlen(m.text, sizeof m.text);
    if (textLen == sizeof m.text)
        abort();
    static char enc[3 * DMK_TEXT_MAX + 1];
    static char dec[DMK_TEXT_MAX];
    const int n = dmkProto_encode(m.text, enc, sizeof enc);
    if (n < 0 || dmkProto_decode(enc, static_cast<size_t>(n), dec, sizeof dec) != static_cast<int>(textLen) ||
        memcmp(dec, m.text, textLen) != 0)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t chunk = 1 + data[0] % 64;
    ++data;
    --size;
    DmkLineBuf b{};
    for (size_t i = 0; i < size; i += chunk)
        dmkProto_feed(&b, reinterpret_cast<const char*>(data) + i, size - i < chunk ? size - i : chunk, onLine,
                      nullptr);
    return 0;
}
