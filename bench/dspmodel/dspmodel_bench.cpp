// One 10 ms tick of one voice channel both ways through the DSP firmware
// model (an egress frame decoded, routed to the earpiece's tap, the
// microphone's tap encoded) for G.722 and G.729, beside libspandsp's and
// libbcg729's decoding and encoding of the same frames alone.
#include <benchmark/benchmark.h>
#include <spandsp.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "dsp_core.h"
#include "dspfw_codec.h"
#include "dspfw_engine.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace {

// DSP memory for the engine: the internal memory, nothing external.
struct Dsp {
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x28000);
    size_t ingress = 0;
};
// Turns a DSP address into a host pointer. With 0x28000 bytes, address 0x27FFF with length 1 is
// granted, but with length 2 it gives null.
uint8_t* memAt(void* ctx, uint32_t addr, uint32_t len) {
    auto* d = static_cast<Dsp*>(ctx);
    return addr + len <= d->mem.size() ? d->mem.data() + addr : nullptr;
}
int sendNothing(void*, const DspMsg&) { return 0; }
// Only counts the encoded frames, which gives the benchmark a result to hold on to.
int takeIngress(void* ctx, uint32_t, const DspFrameHeader&, const uint8_t*, size_t) {
    ++static_cast<Dsp*>(ctx)->ingress;
    return 0;
}

// Sends one host message, deriving its sizes from the words given: three words give w3 = 6 bytes
// and a length of 22, eight words give 16 and 32.
void command(DspEngine& e, uint16_t w0, std::initializer_list<uint16_t> words) {
    DspMsg m{};
    m.magic = kDspMsgMagic;
    m.w0 = w0;
    m.w1 = 1;
    m.w2 = kDspObjectDsp;
    size_t i = 0;
    for (uint16_t w : words)
        m.payload[i++] = w;
    m.w3 = static_cast<uint16_t>(2 * i);
    m.length = static_cast<uint16_t>(16 + m.w3);
    dspEng_hostMessage(e, m);
}

// At 16000 samples a second a 1 kHz period is 16 samples: sample 0 is 0 and sample 4 is the peak,
// 8000.
std::vector<int16_t> tone16k(size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 16000));
    return s;
}

// 100 frames of a 1 kHz tone in the codec, made by our own encoder.
std::vector<DspFwFrame> frames(uint8_t codec) {
    DspFwEncoderPtr enc = dspFwEnc_open(codec, false);
    std::vector<int16_t> pcm = tone16k(160 * 100);
    std::vector<DspFwFrame> out(100);
    // One encoder makes all the frames, so its state carries over and they must be played in
    // order. Each takes 160 samples, 10 whole periods, so going back from frame 99 to frame 0
    // causes no jump in the tone's phase.
    for (size_t i = 0; i < out.size(); ++i)
        dspFwEnc_frame(*enc, pcm.data() + 160 * i, out[i]);
    return out;
}

void modelTick(benchmark::State& st, uint8_t codec) {
    Dsp dsp;
    DspFwIo io{.ctx = &dsp, .send = sendNothing, .mem = memAt, .ringRead = nullptr, .ringRestart = nullptr,
               .ingress = takeIngress, .idle = nullptr};
    DspEngine* e = dspEng_create(io);
    dspEng_started(*e);
    // The two 0x8107 commands introduce 0x0200 and 0x0300 before the 0x8108 commands refer to
    // them.
    command(*e, 0x8107, {0x0200, dspFw_frameBytes(codec), codec});
    command(*e, 0x8107, {0x0300, dspFw_frameBytes(codec), codec, 0, 10});
    command(*e, 0x8108, {0x0200, 1, 0x80FF, 0, 0, 0, 0, 0});
    command(*e, 0x8108, {0x81FF, 1, 0x0300, 0, 0, 0, 0, 0});
    // Uses the same 1000 and 8000 as tone16k, so the model's encoder works on a signal like the
    // reference's.
    dspEng_tapTone(*e, dspFw_tapIndex(2), 1000, 8000);
    std::vector<DspFwFrame> in = frames(codec);
    uint8_t frame[kDspFrameHeaderSize + 320];
    size_t i = 0;
    for (auto _ : st) {
        // The test sees i before it is incremented, so the capture restarts at ticks 0, 1000, 2000
        // and so on, just when 1000 ticks of 160 samples have filled it.
        if (i % 1000 == 0)
            dspEng_captureStart(*e, dspFw_tapIndex(2), 160 * 1000);  // the earpiece's tap, recorded
        const DspFwFrame& f = in[i++ % in.size()];
        DspFrameHeader h{};
        h.type = f.type;
        h.length = f.length;
        std::memcpy(frame, &h, sizeof h);
        std::memcpy(frame + sizeof h, f.data, f.length);
        // The frame is handed over before the tick, so that this tick has it to decode. Only the
        // header and the f.length bytes in use are passed.
        dspEng_egressFrame(*e, 0, frame, sizeof h + f.length);
        dspEng_tick(*e);
    }
    benchmark::DoNotOptimize(dsp.ingress);
    // The engine holds a pointer to the local dsp through io.ctx, so it is destroyed while dsp
    // still exists.
    dspEng_destroy(e);
}

void BM_modelTickG722(benchmark::State& st) { modelTick(st, DSPFW_G722_64); }
void BM_modelTickG729(benchmark::State& st) { modelTick(st, DSPFW_G729); }

void BM_spandspG722Reference(benchmark::State& st) {
    std::vector<DspFwFrame> in = frames(DSPFW_G722_64);
    std::vector<int16_t> pcm = tone16k(160);
    // Given a null state, spandsp allocates one itself, which the free calls below release. At 64
    // kbit/s a 10 ms frame is 80 bytes for 160 samples.
    g722_decode_state_t* dec = g722_decode_init(nullptr, 64000, 0);
    g722_encode_state_t* enc = g722_encode_init(nullptr, 64000, 0);
    int16_t out[160];
    uint8_t bits[80];
    size_t i = 0;
    for (auto _ : st) {
        const DspFwFrame& f = in[i++ % in.size()];
        g722_decode(dec, out, f.data, f.length);
        g722_encode(enc, bits, pcm.data(), 160);
        benchmark::DoNotOptimize(out[0] + bits[0]);
    }
    g722_decode_free(dec);
    g722_encode_free(enc);
}

void BM_bcg729Reference(benchmark::State& st) {
    std::vector<DspFwFrame> in = frames(DSPFW_G729);
    std::vector<int16_t> pcm(80);
    // G.729 works at 8 kHz, so 10 ms is 80 samples and the same tone has 8 samples to a period.
    for (size_t k = 0; k < pcm.size(); ++k)
        pcm[k] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(k) / 8000));
    bcg729DecoderChannelContextStruct* dec = initBcg729DecoderChannel();
    bcg729EncoderChannelContextStruct* enc = initBcg729EncoderChannel(0);
    int16_t out[80];
    uint8_t bits[10], len = 0;
    size_t i = 0;
    for (auto _ : st) {
        const DspFwFrame& f = in[i++ % in.size()];
        // The three zeros tell the decoder that the frame is not lost, not a SID frame and not an
        // RFC 3389 payload.
        bcg729Decoder(dec, f.data, static_cast<uint8_t>(f.length), 0, 0, 0, out);
        bcg729Encoder(enc, pcm.data(), bits, &len);
        benchmark::DoNotOptimize(out[0] + bits[0] + len);
    }
    closeBcg729DecoderChannel(dec);
    closeBcg729EncoderChannel(enc);
}

}  // namespace

BENCHMARK(BM_modelTickG722);
BENCHMARK(BM_spandspG722Reference);
BENCHMARK(BM_modelTickG729);
BENCHMARK(BM_bcg729Reference);
