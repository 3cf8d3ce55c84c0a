// The radio model's two edges: library records and control lines. The input
// is a sequence of chunks {selector, length, bytes}: selector bit 7 set sends
// the bytes as a control line, else as a record on connection selector & 3.
#include <syslog.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "airlinkd_core.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refusals are logged; keep them off the host's log.
    setlogmask(LOG_MASK(LOG_EMERG));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    AlModel* m = alModel_create();
    size_t i = 0;
    while (i + 2 <= size) {
        uint8_t sel = data[i];
        size_t len = data[i + 1];
        if (sel & 0x40)  // room for the profile record
            len *= 8;
        i += 2;
        if (len > size - i)
            len = size - i;
        if (sel & 0x80)
            alModel_control(m, std::string(reinterpret_cast<const char*>(data + i), len));
        else
            alModel_feedRecord(m, sel & 3u, data + i, len);
        i += len;
    }
    alModel_destroy(m);
    return 0;
}
