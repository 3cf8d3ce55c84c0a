// The "/proc/dsp" command parser on any text, as the node's write hands it
// over (at most 255 bytes): it stays inside the text, and the debug levels
// stay between 0 and 7.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dspchan_int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t n = size < 255 ? size : 255;
    char* text = static_cast<char*>(std::malloc(n + 1));  // exact size: a read past it is caught
    std::memcpy(text, data, n);
    text[n] = '\0';
    dspDbgDefaults();
    dspProcCommand(text);
    std::free(text);
    for (const DspDbgLevel& l : dspDbgLevel)
        if (l.level < 0 || l.level > 7)
            std::abort();
    char out[512];
    if (dspProcText(out, sizeof out) >= sizeof out)
        std::abort();
    kapi_log_clear();
    return 0;
}
