// What the DSP hands the frame pumps: ingress frames (header and data as a
// read brings them, any type, length and time), unsolicited messages and RFC
// 2833 steps, one record after another. No frame may reach the send path
// longer than a read brings, no event packet longer than its 4 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "dspdev.h"
#include "vx_dsp.h"
#include "vx_dsppump.h"
#include "vxlog.h"

namespace {

void quietLog(int, const char*) {}

uint8_t g_packet[1600];
int g_rfc = -1;

bool sendOpen(uint32_t) { return true; }
uint8_t* start(uint32_t) { return g_packet; }
uint8_t* addFrame(uint32_t, uint32_t, int, uint32_t bytes, int) {
    if (bytes > kDspIngressReadData)
        abort();
    return g_packet;
}
uint8_t* addPacket(uint32_t, bool, bool, uint32_t, uint32_t bytes, int, int) {
    if (bytes > 4)
        abort();
    return g_packet;
}
int rfc(uint32_t, uint32_t, DspRfcPacket* p) {
    *p = {{1, 2, 3, 4}, 0, 101, true};
    return g_rfc;
}
int setVad(uint32_t) { return 0; }
int post(const void*, size_t size) {
    if (size > 8 + sizeof(DspMsg))
        abort();
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        vxLogSetSink(quietLog);
        static const DspPumpPeers peers = {nullptr, nullptr,   nullptr, nullptr, sendOpen, nullptr, start,
                                           addFrame, addPacket, rfc,     setVad,  post,     nullptr};
        dspPumpSetPeers(&peers);
        return true;
    }();
    (void)once;
    dspPumpReset();
    while (size >= 2) {
        const uint8_t kind = data[0] % 3, ch = data[1];
        data += 2;
        size -= 2;
        if (kind == 0) {
            DspFrameHeader h{};
            const size_t hn = size < sizeof h ? size : sizeof h;
            memcpy(&h, data, hn);
            data += hn;
            size -= hn;
            alignas(4) uint8_t frame[kDspIngressReadData] = {};
            const size_t dn = size < sizeof frame ? size : sizeof frame;
            memcpy(frame, data, dn);
            data += dn;
            size -= dn;
            ingressFramePump(ch % kDspFrameChannels, &h, frame);
        } else if (kind == 1) {
            DspMsg m{};
            const size_t n = size < sizeof m ? size : sizeof m;
            memcpy(&m, data, n);
            data += n;
            size -= n;
            dspWildcardEvent(&m);
        } else {
            g_rfc = static_cast<int>(ch % 5) - 1;
            dspClockIngressChannel(ch % kDspPumpChannels);
        }
    }
    return 0;
}
