/*
 * Keeps the newest register writes in one queue in call order and copies them out by address
 * range, with the interrupt mask held around each access.
 */
#include "reg_log.h"

#include <deque>

#include "kapi.h"

namespace {

constexpr size_t kKeep = 4096;
std::deque<RegWrite>& log() {
    static std::deque<RegWrite> l;  // guarded by the interrupt mask
    return l;
}

}  // namespace

void regLog_write(unsigned long addr, int width, uint32_t value) {
    kapi_mask_guard m;
    auto& l = log();
    // Dropping the oldest before the push keeps the size at 4096 or less.
    if (l.size() == kKeep)
        l.pop_front();
    l.push_back({addr, width, value});
}

std::vector<RegWrite> regLog_writes(unsigned long lo, unsigned long hi) {
    kapi_mask_guard m;
    std::vector<RegWrite> out;
    for (const RegWrite& w : log())
        if (w.addr >= lo && w.addr < hi)
            out.push_back(w);
    return out;
}

void regLog_clear() {
    kapi_mask_guard m;
    log().clear();
}
