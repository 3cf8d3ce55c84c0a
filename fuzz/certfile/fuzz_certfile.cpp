// An uploaded certificate file of any bytes: the format check, the summary
// (with its one-line names) and the DER check read it without reading past
// its bytes or the summary's fields.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "keysmith.h"

namespace {

void discard(int, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static char path[64];
    if (!path[0]) {
        keysmith_setLogSink(discard);
        snprintf(path, sizeof path, "/tmp/fuzz_certfile.%d", static_cast<int>(getpid()));
    }
    FILE* f = fopen(path, "wb");
    if (!f)
        return 0;
    const bool written = size == 0 || fwrite(data, 1, size, f) == size;
    fclose(f);
    if (!written)
        return 0;
    CheckForCertFileFormat(path);
    CertData d;
    memset(&d, 0xA5, sizeof d);
    if (obtainCredDataByFileName(path, &d) == 0) {
        // Both names end inside their fields.
        if (!memchr(d.subject, 0, sizeof d.subject) || !memchr(d.issuer, 0, sizeof d.issuer))
            __builtin_trap();
    }
    IsBERCert(path);
    unlink(path);
    return 0;
}
