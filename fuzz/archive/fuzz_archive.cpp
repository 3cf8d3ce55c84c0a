// The archive reader on any bytes: the first byte is the signed header's
// length. What it keeps has checked names and data inside the input, and
// releasing it returns every allocation.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imageflip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = std::fopen("/dev/null", "w");
    Cfg.out = sink;
    if (size < 1)
        return 0;
    int base = ifl_allocCount();
    LoadInfo* li = jnl_newLoad("L");
    ArchiveInfo* ai = jnl_addArchive(li, "fuzz.sbn");
    ai->hdrLen = data[0];
    if (size > 1 && data[1] & 1)
        std::memcpy(ai->hdr.loadId, "LOAD1", 6);
    int rc = upd_parseArchive(ai, data, size);
    if (rc != 0 && ai->files.count != 0)
        std::abort();
    for (FileInfo* fi = ai->files.first; fi; fi = fi->next) {
        if (!upd_nameOk(fi->name) || fi->dataOff > size || fi->size > size - fi->dataOff)
            std::abort();
        if (fi->type == FT_LINK && fi->action != 1 && (!fi->target || !*fi->target))
            std::abort();
    }
    jnl_freeLoad(li);
    if (ifl_allocCount() != base)
        std::abort();
    return 0;
}
