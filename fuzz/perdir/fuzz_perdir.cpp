// The phone book's importers: an uploaded XML or CSV file, parsed into checked records (nothing
// is applied, so no store is written).
#include "mosk_pdir.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    perdir_import_from_bytes(reinterpret_cast<const char*>(data), size, PERDIR_IMPORT_MERGE,
                             PERDIR_MATCH_UID, 0);
    return 0;
}
