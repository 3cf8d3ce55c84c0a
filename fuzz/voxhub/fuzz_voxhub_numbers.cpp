// The DSP parameter and coefficient number files as start-up parses them: any
// bytes give values or are skipped, and nothing is stored past the room given.
#include <cstdint>
#include <cstdlib>

#include "vx_dspx.h"
#include "vxlog.h"

namespace {
void quietLog(int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vxLogSetSink(quietLog);
    uint16_t out[DSPX_COEFS];
    const size_t n = paramParseNumbers(reinterpret_cast<const char*>(data), size, out, DSPX_COEFS);
    if (n > size)
        abort();
    return 0;
}
