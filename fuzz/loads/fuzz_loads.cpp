// The load description reader and the range tests on any text: the archives
// it keeps have plain names, the codes are the reader's, and releasing the
// list returns every allocation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cfg_record.h"
#include "imageflip.h"

namespace {

int elem(uint32_t element, uint32_t* v) {
    *v = element == MFGVAR_HWMAJ ? 0x8003 : 2;
    return 1;
}
int info(MfgInfo* mi) {
    std::memcpy(mi->sn, "SN0123456789", sizeof mi->sn);
    return 1;
}
int profile(int i, int* enabled, uint32_t* auth) {
    *enabled = i & 1;
    *auth = 6 + static_cast<uint32_t>(i / 2);
    return 1;
}
const ExtHwSource kHw = {elem, info, profile};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = std::fopen("/dev/null", "w");
    Cfg.out = sink;
    ext_setHwSource(&kHw);
    int base = ifl_allocCount();
    LoadInfo* li = jnl_newLoad("F.LOADS");
    FILE* fp = size ? fmemopen(const_cast<uint8_t*>(data), size, "r") : nullptr;
    uint64_t total = 0;
    int rc = fp ? upd_readDesc(fp, li, nullptr, &total) : 0;
    if (fp)
        std::fclose(fp);
    if (rc != 0 && rc != -1 && rc != -4 && rc != -7 && rc != -8 && rc != -9)
        std::abort();
    for (ArchiveInfo* ai = li->first; ai; ai = ai->next)
        if (!upd_plainName(ai->name))
            std::abort();
    jnl_freeLoad(li);
    if (ifl_allocCount() != base)
        std::abort();
    // The range arguments alone, as one token.
    std::string arg(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    if (arg.size() < 128) {
        if (ext_hwRevInRange(arg.c_str()) > 1 || ext_snInRange(arg.c_str()) > 1)
            std::abort();
        ext_parseSwCap(arg.c_str());
    }
    return 0;
}
