// The DSP firmware model fed what the host may post: any mailbox message,
// any egress frame on any channel, ticks in between. Nothing it is given may
// make it read or write outside its buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dspfw_engine.h"

namespace {

struct Dsp {
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x28000);
    const uint8_t* ring = nullptr;
    size_t ringLeft = 0;
};
uint8_t* memAt(void* ctx, uint32_t addr, uint32_t len) {
    auto* d = static_cast<Dsp*>(ctx);
    return static_cast<size_t>(addr) + len <= d->mem.size() ? d->mem.data() + addr : nullptr;
}
int sendNothing(void*, const DspMsg&) { return 0; }
int takeIngress(void*, uint32_t, const DspFrameHeader&, const uint8_t*, size_t) { return 0; }
size_t ringRead(void* ctx, uint8_t* out, size_t max) {
    auto* d = static_cast<Dsp*>(ctx);
    size_t n = max < d->ringLeft ? max : d->ringLeft;
    std::memcpy(out, d->ring, n);
    d->ring += n;
    d->ringLeft -= n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Dsp dsp;
    DspFwIo io{.ctx = &dsp, .send = sendNothing, .mem = memAt, .ringRead = ringRead, .ringRestart = nullptr,
               .ingress = takeIngress, .idle = nullptr};
    DspEngine* e = dspEng_create(io);
    dspEng_started(*e);
    dspEng_tapTone(*e, 0, 1000, 8000);
    dspEng_captureStart(*e, 0, 1600);
    size_t at = 0;
    int ticks = 0;
    while (at < size && ticks < 200) {
        uint8_t op = data[at++];
        size_t left = size - at;
        if (op % 4 == 0) {  // a message: 96 bytes, with the magic unless the op says not
            DspMsg m{};
            std::memcpy(&m, data + at, left < sizeof m ? left : sizeof m);
            at += left < sizeof m ? left : sizeof m;
            if (op & 0x10)
                m.magic = kDspMsgMagic;
            dspEng_hostMessage(*e, m);
        } else if (op % 4 == 1 && left >= 2) {  // an egress frame: channel, length, bytes
            uint32_t ch = data[at] % 4;
            size_t n = data[at + 1] * 3u;
            at += 2;
            n = n < size - at ? n : size - at;
            dspEng_egressFrame(*e, ch, data + at, n);
            at += n;
        } else if (op % 4 == 2) {  // ring bytes for the next ticks
            size_t n = left < 640 ? left : 640;
            dsp.ring = data + at;
            dsp.ringLeft = n;
            at += n;
        } else {
            dspEng_tick(*e);
            ++ticks;
        }
    }
    dspEng_tick(*e);
    dspEng_destroy(e);
    return 0;
}
