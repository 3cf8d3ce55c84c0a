// The start list of a device sandbox, and the journal's quoting of its words.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "init_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<siminit::StartEntry> entries;
    std::vector<siminit::StartListError> errors;
    siminit::initStart_parse(text, entries, errors);
    for (const siminit::StartEntry& e : entries) {
        (void)siminit::initJournal_quote(e.program);
        for (const std::string& a : e.args)
            (void)siminit::initJournal_quote(a);
    }
    return 0;
}
