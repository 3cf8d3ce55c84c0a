// The RTP receive path on arbitrary datagrams: each record is {codec choice,
// source, clock step, length, bytes}, received on a channel of that codec and
// followed by a FIFO read. A frame handed to the DSP lies inside the channel's
// FIFO and a refused packet never stops the stream.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "rtp_internal.h"
#include "vxlog.h"

namespace {

void quietLog(int, const char*) {}
uint32_t gCounter;
const uint32_t kCodecs[] = {4, 2, 6, 11, 25, 39, 40};

void checkRead(int c) {
    uint16_t type = 0, length = 0, advance = 0;
    int resync = 0;
    const uint8_t* d = RTPFifo(c, &type, &length, &advance, &resync, 0);
    const RtpFifoStore* f = rtpFifoStore(c);
    if (d != nullptr && (d < f->data || d + length > f->data + sizeof f->data))
        std::abort();
    if (resync < 0 || resync > 2 || advance == 0 || advance > 240)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        vxLogSetSink(quietLog);
        RtpEnv e{};
        e.sampleCounter = [] { return static_cast<long>(gCounter); };
        e.egressFrames = [](int) { return 0; };
        e.now = [](struct timeval* tv) { *tv = {static_cast<time_t>(gCounter / 16000), 0}; };
        rtpSetEnv(&e);
        return true;
    }();
    (void)ready;
    rtpSocketsReset();
    for (int c = 0; c < kRtpChannels; ++c)
        if (rtpInitReceive(c, kCodecs[c % 7], 20) != 0)
            std::abort();
    rtpSetTalkerSlot(4, true);
    rtpSetTalkerSlot(5, true);
    rtpSetRxDspChannel(5, 1);
    size_t at = 0;
    while (at + 5 <= size) {
        const uint8_t choice = data[at], who = data[at + 1], step = data[at + 2];
        const size_t n = static_cast<size_t>(data[at + 3]) << 8 | data[at + 4];
        at += 5;
        const size_t len = n < size - at ? n : size - at;
        const int c = choice % kRtpChannels;
        RtpPacketBuffer* p = rtpPacketAlloc();
        if (p == nullptr)
            return 0;
        const size_t copy = len < kRtpMaxDatagram ? len : kRtpMaxDatagram;
        memcpy(p->packet, data + at, copy);
        p->length = static_cast<uint16_t>(copy);
        p->channel = static_cast<uint16_t>(c);
        p->multicast = (choice & 0x80) ? 1 : 0;
        p->source = htonl(0x0A000000u + (who & 3));
        at += len;
        gCounter += 16u * step;
        RTPReceive(p);
        checkRead(c);
        checkRead(c);
    }
    for (int c = 0; c < kRtpChannels; ++c)
        if (!(rtpRx(c)->flags & RX_ENABLED))
            std::abort();
    return 0;
}
