// The manufacturing record parser on an arbitrary partition image: it must
// read nothing past the buffer, and a refusal must leave both blocks alone.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cfg_mfg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so any read past the end is caught.
    std::vector<uint8_t> buf(data, data + size);
    MfgInfo info;
    MfgVar var;
    std::memset(&info, 0x5A, sizeof info);
    std::memset(&var, 0, sizeof var);
    MfgInfo before = info;
    if (cfgParseMfgRecord(buf.data(), buf.size(), info, var) != MFG_OK) {
        if (std::memcmp(&before, &info, sizeof info) != 0 || var.valid != 0)
            std::abort();
    } else if (var.valid & ~0x1FFu) {
        std::abort();
    }
    return 0;
}
