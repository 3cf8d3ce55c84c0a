// "Ringlist.xml": searched only inside the bytes fetched, so a file that fills
// the fetch buffer is parsed as far as it goes and never read past.
#include "dc_ringlist.h"

#include <cstring>
#include <string_view>

namespace {

// The value after `tag` up to the next "<", from `at`; npos when either is missing.
size_t valueAfter(std::string_view text, size_t at, std::string_view tag, size_t limit, std::string_view* value) {
    const size_t t = text.find(tag, at);
    if (t == std::string_view::npos || t >= limit)
        return std::string_view::npos;
    const size_t from = t + tag.size();
    const size_t end = text.find('<', from);
    if (end == std::string_view::npos)
        return std::string_view::npos;
    *value = text.substr(from, end - from);
    return end;
}

void store(char* out, std::string_view v) {
    const size_t n = v.size() < kRingNameBytes - 1 ? v.size() : kRingNameBytes - 1;
    memcpy(out, v.data(), n);
    out[n] = '\0';
}

}  // namespace

int ringListParse(const char* text, size_t size, RingList* list) {
    memset(list, 0, sizeof *list);
    if (!text)
        return 0;
    const void* nul = memchr(text, '\0', size);
    std::string_view all(text, nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size);
    size_t at = 0;
    while (list->count < kRingListEntries) {
        const size_t ring = all.find("<Ring>", at);
        if (ring == std::string_view::npos)
            break;
        const size_t body = ring + 6;
        const size_t close = all.find("</Ring>", body);
        if (close == std::string_view::npos)
            break;
        std::string_view name, file;
        // Both tags inside this entry; a missing value ends the parse.
        if (valueAfter(all, body, "<DisplayName>", close, &name) == std::string_view::npos ||
            valueAfter(all, body, "<FileName>", close, &file) == std::string_view::npos || name.empty() ||
            file.empty())
            break;
        store(list->displayName[list->count], name);
        store(list->fileName[list->count], file);
        ++list->count;
        at = close + 7;
    }
    return list->count;
}
