/*
 * Decodes Base64 text to bytes, or just counts them when out is null. C_DecodeBase64() gathers
 * four 6-bit values from b64Value() into a group, and emit() turns a group into up to three bytes.
 * It returns -1 for a null in or outLen and -2 for malformed text or too little room, and sets
 * *outLen only on success.
 */
#include "sec_req_api.h"

namespace {

int b64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

int C_DecodeBase64(unsigned char* out, unsigned int* outLen, const unsigned char* in,
                   unsigned int inLen) {
    if (!in || !outLen)
        return -1;
    const unsigned int room = out ? *outLen : 0;
    unsigned int produced = 0;
    unsigned int group[4];
    unsigned int inGroup = 0;
    unsigned int pads = 0;
    auto emit = [&](unsigned int count) {
        // "TWFu" gives 19, 22, 5 and 46, packed into 0x4D616E and written from the top as 4D 61
        // 6E.
        const unsigned int v = (group[0] << 18) | (group[1] << 12) | (group[2] << 6) | group[3];
        for (unsigned int k = 0; k < count; ++k) {
            if (out) {
                if (produced >= room)
                    return false;
                out[produced] = static_cast<unsigned char>(v >> (16 - 8 * k));
            }
            ++produced;
        }
        return true;
    };
    for (unsigned int i = 0; i < inLen; ++i) {
        const unsigned char c = in[i];
        if (c == '\r' || c == '\n')
            continue;
        if (c == '=') {
            // "xx==" gives one byte, "xxx=" two; then the data ends.
            if (inGroup < 2)
                return -2;
            ++pads;
            if (inGroup + pads == 4)
                break;
            continue;
        }
        if (pads)
            return -2;
        const int v = b64Value(c);
        if (v < 0)
            return -2;
        group[inGroup++] = static_cast<unsigned int>(v);
        if (inGroup == 4) {
            if (!emit(3))
                return -2;
            inGroup = 0;
        }
    }
    // "TQ==" leaves two values and two pads, so one byte (4D) comes out; a bare "TQ" is refused
    // because 2 + 0 is not 4.
    if (inGroup != 0) {
        if (inGroup + pads != 4)
            return -2;
        for (unsigned int k = inGroup; k < 4; ++k)
            group[k] = 0;
        if (!emit(inGroup - 1))
            return -2;
    }
    *outLen = produced;
    return 0;
}
