// Received RTCP on arbitrary datagrams: bytes 0..7 are the channel's own and
// talker SSRCs, the rest the compound. Nothing read outside the datagram, and
// the member and sender counts never go negative.
#include <cstdint>
#include <cstdlib>

#include "vx_rtcp.h"
#include "vxlog.h"

namespace {
void quietLog(int, const char*) {}
uint32_t be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        vxLogSetSink(quietLog);
        return true;
    }();
    (void)quiet;
    if (size < 8)
        return 0;
    const RtcpChannelView view{be32(data), be32(data + 4)};
    rtcpProcess(static_cast<int>(data[0] % kRtcpSessions), data + 8, size - 8, view);
    const RtcpValues v = rtcpValues();
    if (v.members < 0 || v.senders < 0)
        std::abort();
    if (v.members > 1000)
        rtcpValuesReset();
    return 0;
}
