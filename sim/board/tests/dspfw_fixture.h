// The DSP firmware model on the whole stack (dsp_stack.h), driven as the
// media server drives it: transactions through the device layer, VCD opens
// and connects with the media server's payloads, frames through the driver.
#pragma once

#include <cstring>
#include <vector>

#include "dsp_audio.h"
#include "dsp_stack.h"
#include "dspfw_codec.h"
#include "dspfw_model.h"

class DspFwTest : public DspStack {
public:
    void SetUp() override {
        DspStack::SetUp();
        ASSERT_EQ(dspFw_attach(), 0);
        start();
    }
    void TearDown() override {
        dspFw_detach();
        DspStack::TearDown();
    }

    // The payload length the media server gives n payload bytes.
    static uint16_t w3For(size_t n) { return static_cast<uint16_t>((n + 2) & ~size_t{2}); }

    // A transaction: posts the command with the next id and steps the clock
    // until the reply with that id comes; other messages are kept as events.
    DspMsg cmd(uint16_t w0, uint16_t w2, const std::vector<uint16_t>& payload, int bytes = -1) {
        DspMsg m;
        uint16_t id = nextId_++;
        size_t n = bytes < 0 ? 2 * payload.size() : static_cast<size_t>(bytes);
        dspMsgBuild(&m, w0, id, w2, w3For(n), 0, 0, 0, 0);
        for (size_t i = 0; i < payload.size() && i < 40; ++i)
            m.payload[i] = payload[i];
        EXPECT_EQ(_msgPutMsg(&m), 0);
        for (int t = 0; t < 5; ++t) {
            ticks(1);
            readIngress();
            for (const DspMsg& r : drain())
                if (r.w1 == id)
                    return r;
        }
        ADD_FAILURE() << "no reply to 0x" << std::hex << w0;
        return DspMsg{};
    }
    // A message that wants no reply.
    void post(uint16_t w0, uint16_t w2, const std::vector<uint16_t>& payload) {
        DspMsg m;
        dspMsgBuild(&m, w0, 0, w2, w3For(2 * payload.size()), 0, 0, 0, 0);
        for (size_t i = 0; i < payload.size(); ++i)
            m.payload[i] = payload[i];
        EXPECT_EQ(_msgPutMsg(&m), 0);
    }
    // Reads the mailbox dry; messages without an id are kept as events.
    std::vector<DspMsg> drain() {
        std::vector<DspMsg> got;
        DspMsg m;
        while (_msgGetMsg(&m) >= 0) {
            got.push_back(m);
            if (m.w1 == 0)
                events_.push_back(m);
        }
        return got;
    }
    static bool ok(const DspMsg& r) { return r.magic == kDspMsgMagic && r.w0 == 0 && r.payload[1] == 0; }

    // The VCDs the media server opens at start.
    void openToneRing() {
        ASSERT_TRUE(ok(cmd(0x8107, kDspObjectDsp, {0x0400}, 4)));
        ASSERT_TRUE(ok(cmd(0x8107, kDspObjectDsp, {0x0401}, 4)));
        DspMsg r = cmd(0x8107, kDspObjectDsp, {0x0500, 80, 16}, 6);
        ASSERT_TRUE(ok(r));
        ASSERT_EQ(frameBufferSet(DSP_FRAME_RING, 0, static_cast<uint32_t>(r.payload[2]) << 16 | r.payload[3]), 0);
        ASSERT_TRUE(ok(cmd(0x8107, kDspObjectDsp, {0x0601}, 4)));
        ASSERT_TRUE(ok(cmd(0x8107, kDspObjectDsp, {0x0602}, 4)));
    }
    // A decoder on the output, as dspOpenDecoder makes it.
    void openDecoder(uint32_t ch, uint8_t codec, uint16_t frameSize) {
        uint16_t h = static_cast<uint16_t>(0x200 | ch);
        DspMsg r = cmd(0x8107, kDspObjectDsp, {h, frameSize, codec}, 6);
        ASSERT_TRUE(ok(r)) << std::hex << r.payload[1];
        ASSERT_EQ(r.payload[0], 2);
        ASSERT_EQ(frameBufferSet(DSP_FRAME_EGRESS, ch, static_cast<uint32_t>(r.payload[2]) << 16 | r.payload[3]), 0);
        ASSERT_TRUE(ok(connect(h, 0x80FF)));
    }
    // An encoder fed by the input, as dspOpenEncoder makes it.
    void openEncoder(uint32_t ch, uint8_t codec, uint16_t vad) {
        uint16_t h = static_cast<uint16_t>(0x300 | ch);
        DspMsg r = cmd(0x8107, kDspObjectDsp, {h, dspFw_frameBytes(codec), codec, vad, 10}, 10);
        ASSERT_TRUE(ok(r)) << std::hex << r.payload[1];
        ASSERT_EQ(frameBufferSet(DSP_FRAME_INGRESS, ch, static_cast<uint32_t>(r.payload[2]) << 16 | r.payload[3]), 0);
        ASSERT_TRUE(ok(connect(0x81FF, h)));
    }
    DspMsg connect(uint16_t src, uint16_t dst) { return cmd(0x8108, kDspObjectDsp, {src, 1, dst, 0, 0, 0, 0, 0}, 16); }
    DspMsg disconnect(uint16_t src, uint16_t dst) { return cmd(0x8119, kDspObjectDsp, {src, 1, dst, 0, 0, 0, 0, 0}, 16); }

    // Egress frames made of `pcm` (8 kHz) with the G.711 law of `type`.
    static std::vector<std::vector<uint8_t>> g711Frames(const std::vector<int16_t>& pcm, uint16_t type) {
        std::vector<std::vector<uint8_t>> frames;
        for (size_t at = 0; at + 80 <= pcm.size(); at += 80) {
            std::vector<uint8_t> f(80);
            for (size_t i = 0; i < 80; ++i)
                f[i] = type == DSPFT_ALAW ? g711_linearToAlaw(pcm[at + i]) : g711_linearToUlaw(pcm[at + i]);
            frames.push_back(f);
        }
        return frames;
    }
    // Plays frames on a channel's decoder tick by tick, keeping the driver's
    // ring fed, and reads what the encoders give on `readCh` meanwhile.
    void play(uint32_t ch, const std::vector<std::vector<uint8_t>>& frames, uint16_t type, size_t extraTicks = 4) {
        size_t next = 0;
        for (size_t t = 0; t < frames.size() + extraTicks; ++t) {
            while (next < frames.size() && _frameGetEgressFrameBuffer(ch) < 2) {
                DspFrameHeader h{};
                h.type = type;
                h.length = static_cast<uint16_t>(frames[next].size());
                h.duration = 10;
                h.time = static_cast<uint32_t>(80 * next);
                alignas(4) uint8_t data[kDspFramePayloadMax] = {};
                std::memcpy(data, frames[next].data(), frames[next].size());
                ASSERT_EQ(_framePutEgressFrame(ch, &h, data), 0);
                ++next;
            }
            ticks(1);
            readIngress();
        }
    }
    struct Ingress {
        DspFrameHeader h;
        std::vector<uint8_t> data;
    };
    // Takes every ingress frame that waits, per channel.
    void readIngress() {
        for (uint32_t ch = 0; ch < kDspChannels; ++ch) {
            if (!frameBufferAddress(DSP_FRAME_INGRESS, ch))
                continue;
            for (;;) {
                DspFrameHeader h{};
                alignas(4) uint8_t data[kDspIngressReadData];
                int rc = _frameGetIngressFrame(ch, &h, data);
                if (rc < 0)
                    break;
                ingress_[ch].push_back({h, std::vector<uint8_t>(data, data + std::min<size_t>(h.length, sizeof data))});
                if (rc == 0)
                    break;
            }
        }
    }
    // Runs n ticks, reading ingress frames as the media server would.
    void run(size_t n) {
        for (size_t i = 0; i < n; ++i) {
            ticks(1);
            readIngress();
        }
    }
    // Records a speaker for `ms` while the clock runs.
    std::vector<int16_t> record(uint16_t speakerBit, size_t ms) {
        EXPECT_EQ(dspFw_captureStart(speakerBit, ms * 16), 0);
        run(ms / 10 + 1);
        EXPECT_TRUE(dspFw_captureDone(speakerBit));
        return dspFw_captureTake(speakerBit);
    }
    // The PCM (8 kHz) of G.711 ingress frames.
    static std::vector<int16_t> g711Pcm(const std::vector<Ingress>& frames, size_t skip = 0) {
        std::vector<int16_t> pcm;
        for (size_t i = skip; i < frames.size(); ++i)
            for (uint8_t b : frames[i].data)
                pcm.push_back(frames[i].h.type == DSPFT_ALAW ? g711_alawToLinear(b) : g711_ulawToLinear(b));
        return pcm;
    }

    uint16_t nextId_ = 1;
    std::vector<DspMsg> events_;
    std::vector<Ingress> ingress_[kDspChannels];
};
