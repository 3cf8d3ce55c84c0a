// The history reader on any text: the head and sections as a load's history,
// then the same bytes as the add-on history added to that load. Releasing
// the load returns every allocation.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "imageflip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = std::fopen("/dev/null", "w");
    static char path[64];
    if (!path[0])
        std::snprintf(path, sizeof path, "/tmp/fuzz_history.%d", static_cast<int>(getpid()));
    Cfg.out = sink;
    std::snprintf(Cfg.version, sizeof Cfg.version, "1.2.3");
    FILE* fp = std::fopen(path, "w");
    if (!fp)
        return 0;
    std::fwrite(data, 1, size, fp);
    std::fclose(fp);
    int base = ifl_allocCount();
    Cfg.noAuth = size & 1;
    LoadInfo* li = parse_load_info(path, nullptr, 0);
    if (!li)
        std::abort();
    if (parse_load_info(path, li, 1) != li)
        std::abort();
    for (ArchiveInfo* ai = li->first; ai; ai = ai->next)
        for (FileInfo* fi = ai->files.first; fi; fi = fi->next)
            if (fi->type == FT_LINK && !fi->target && ai->status != -1)
                std::abort();
    jnl_freeLoad(li);
    unlink(path);
    if (ifl_allocCount() != base)
        std::abort();
    return 0;
}
