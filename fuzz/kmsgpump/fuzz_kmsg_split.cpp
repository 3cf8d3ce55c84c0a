// kmsgpump's splitter on kernel log reads cut anywhere: the first byte picks
// where the read is cut in two.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kmsg_core.h"

namespace {

void onLine(int pri, const char* line, void*) {
    if (pri < 0 || pri >= 1024 || std::strlen(line) > kKmCarryMax)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    size_t cut = data[0] % size;
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t n = size - 1;
    if (cut > n)
        cut = n;
    KmSplitter s;
    km_feed(s, p, cut, onLine, nullptr);
    km_feed(s, p + cut, n - cut, onLine, nullptr);
    if (s.carry.size() >= kKmCarryMax)
        std::abort();
    return 0;
}
