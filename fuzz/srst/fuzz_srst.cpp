// The SRST state cache file: the check of a file image, then every answer given from it.
#include "srst.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void quiet(int, const char*, va_list) {}
long sink(int, const void*, uint32_t length, int) { return length; }
void noHold(uint32_t) {}
uint32_t fixedClock() { return 1; }

}  // namespace

// Only an image that passes the check, which receives the cache's current state to fill, goes on
// to be asked for answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sccp_setLogger(quiet);
    auto cache = std::make_unique<SrstCache>();
    if (srstCheckImage(data, size, cache->current, nullptr, 0) != 0)
        return 0;
    cache->saved = cache->current;
    cache->allocated = true;
    SccpLink link;
    // Nothing goes out on this number, since sink stands in for sending and reports the full
    // length as sent.
    link.sockets[0] = 3;
    link.send = sink;
    link.wlanHold = noHold;
    link.clock = fixedClock;
    // Five requests with twelve indexes each, -1 included, make 60 answers per accepted image.
    for (uint32_t r : {SCCP_FORWARD_STAT_REQ, SCCP_SPEEDDIAL_STAT_REQ, SCCP_LINE_STAT_REQ,
                       SCCP_BUTTON_TEMPLATE_REQ, SCCP_SERVER_REQ})
        for (int i = -1; i <= 10; ++i)
            srstAnswer(*cache, link, r, i);
    return 0;
}
