// "Ringlist.xml" as fetched: any bytes up to the fetch size give at most 50
// entries, every name terminated within its 40 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dc_ringlist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kRingListFetchMax)
        size = kRingListFetchMax;
    // Exactly the bytes fetched: a read past them is the sanitiser's to catch.
    std::vector<char> text(data, data + size);
    RingList list;
    const int n = ringListParse(text.data(), text.size(), &list);
    if (n < 0 || static_cast<size_t>(n) > kRingListEntries || n != list.count)
        abort();
    for (int i = 0; i < n; ++i)
        if (!memchr(list.displayName[i], '\0', kRingNameBytes) || !memchr(list.fileName[i], '\0', kRingNameBytes) ||
            list.fileName[i][0] == '\0')
            abort();
    return 0;
}
