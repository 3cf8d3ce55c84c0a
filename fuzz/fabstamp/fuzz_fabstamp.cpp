// The manufacturing-data tool on an arbitrary file image (its CRC made to
// match): opening checks, every show format, and replace and add. Nothing may read past the image,
// and whatever is built must be a record the checks accept.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cfg_crc32.h"
#include "fabstamp.h"

namespace {

FILE* sink() {
    static FILE* f = std::fopen("/dev/null", "w");
    return f;
}

void mustBeValid(const FabBuffer& buf) {
    uint32_t length = 0;
    if (cfgCheckMfgRecord(buf.data, buf.size, length) != MFG_OK || length != buf.size - kMfgHeadSize)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so any read past the end is caught.
    std::vector<uint8_t> image(data, data + size);
    // The CRC is sealed here, so that the items are what gets explored.
    if (size >= kMfgHeadSize) {
        uint32_t length = cfgMfgNumber(image.data() + 4, 4);
        if (length <= size - kMfgHeadSize) {
            uint32_t crc = computeCrc32(image.data() + kMfgHeadSize, length);
            for (int i = 0; i < 4; ++i)
                image[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        }
    }
    FabCtx ctx;
    ctx.err = sink();
    uint32_t length = 0;
    if (fabCheckRecord(ctx, image.data(), image.size(), length) != 0)
        return 0;
    for (const char* format : {static_cast<const char*>(nullptr), "b", "x", "d", "q"}) {
        fabShowRecord(ctx, sink(), image.data(), length, "all", format);
        for (const char* var : {"sn", "cfg", "wreg", "qorsn", "nvs", "xtra"})
            fabShowRecord(ctx, sink(), image.data(), length, var, format);
    }
    auto buf = std::make_unique<FabBuffer>();
    ctx.values[fabRowIndex("lcdadj")] = "7";
    ctx.values[fabRowIndex("sn")] = "FCH0000FUZZ";
    if (fabReplace(ctx, image.data(), length, *buf) == 0)
        mustBeValid(*buf);
    FabCtx add;
    add.err = sink();
    add.values[fabRowIndex("pl")] = "parts";
    add.values[fabRowIndex("hwmin")] = "0x10";
    if (fabAdd(add, image.data(), length, *buf) == 0)
        mustBeValid(*buf);
    return 0;
}
