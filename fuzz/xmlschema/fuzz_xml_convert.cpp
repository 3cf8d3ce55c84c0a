// provfetch's conversions on arbitrary bytes (the first byte picks the file:
// 'r' ring list, 'k' kate, 't' tones, else the dictionary). A refused file
// gives an all-zero image; an accepted one keeps the image's padding bytes
// zero, so a written file holds nothing but parsed values and zeros.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "provfetch.h"
#include "voxhub_tones.h"
#include "xml_locale.h"

namespace {

void zero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            abort();
}

void checkPadding(char which, const std::vector<uint8_t>& img) {
    if (which == 'r') {
        for (size_t e = 0; e < kXmlRingCount; ++e)
            zero(img.data() + e * 52 + 50, 2);
    } else if (which == 't') {
        for (size_t e = 0; e < kTonesRecordCount; ++e) {
            const uint8_t* r = img.data() + e * sizeof(ToneRecord);
            zero(r + 15, 1);
            zero(r + 34, 2);
            zero(r + 102, 2);
            for (size_t k = 0; k < kTonePartCount; ++k)
                zero(r + 36 + k * 8 + 6, 2);
        }
    } else if (which == 'k') {
        for (size_t e = 0; e < kXmlSelectListCount; ++e) {
            const uint8_t* l = img.data() + e * sizeof(XmlSelectList);
            zero(l + 10, 2);
            for (size_t k = 0; k < kXmlSelectItemCount; ++k)
                zero(l + 12 + k * 44 + 43, 1);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    char which = static_cast<char>(data[0]);
    const char* text = reinterpret_cast<const char*>(data + 1);
    size_t len = size - 1;
    size_t imageSize = which == 'r' ? kPfRingListSize : which == 'k' ? kPfKateSize
                       : which == 't' ? kPfTonesSize : kPfDictionarySize;
    std::vector<uint8_t> img(imageSize, 0xA5);
    char why[256];
    uint32_t enc = 0;
    int rc = which == 'r' ? pfConvertRingList(text, len, img.data(), why, sizeof why)
             : which == 'k' ? pfConvertKate(text, len, img.data(), why, sizeof why)
             : which == 't' ? pfConvertTones(text, len, img.data(), why, sizeof why)
                            : pfConvertDictionary(text, len, img.data(), &enc, why, sizeof why);
    if (rc != 0) {
        zero(img.data(), img.size());
        if (why[0] == '\0')
            abort();
    } else {
        checkPadding(which, img);
        if (pfDictEncodingFor(enc) > 1)
            abort();
    }
    return 0;
}
