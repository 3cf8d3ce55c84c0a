// The DSP firmware model's voice coding at the DSP's own rate, 16 kHz: a
// decoder turns one 10 ms frame into 160 samples, an encoder 160 samples
// into one frame. G.711 is our own code, G.722 libspandsp's, G.729 (with
// Annex B) libbcg729's; 8 kHz codecs are resampled at the edge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

inline constexpr uint32_t kDspFwRate = 16000;
inline constexpr size_t kDspFwBlock = 160;  // samples in a 10 ms tick

// DSP codec codes, as a VCD open names them.
enum DspFwCodec : uint8_t {
    DSPFW_MULAW = 0x10,
    DSPFW_ALAW = 0x11,
    DSPFW_G722_64 = 0x20,
    DSPFW_G722_56 = 0x21,
    DSPFW_G722_48 = 0x22,
    DSPFW_ILBC = 0x40,
    DSPFW_G729 = 0x92,
    DSPFW_G729B = 0x93,
    DSPFW_L16 = 0xB0,
};

// DSP frame types, as frame headers carry them.
enum DspFwFrameType : uint16_t {
    DSPFT_MULAW = 0x10,
    DSPFT_ALAW = 0x11,
    DSPFT_G722 = 0x20,
    DSPFT_G729 = 0x90,
    DSPFT_L16 = 0xB0,
    DSPFT_CN = 0xD0,
    DSPFT_NULL = 0x100,
};

// G.711 (ITU-T G.711 segment law).
uint8_t g711_linearToUlaw(int16_t s);
int16_t g711_ulawToLinear(uint8_t u);
uint8_t g711_linearToAlaw(int16_t s);
int16_t g711_alawToLinear(uint8_t a);

// The frame of a codec and what one 10 ms frame of it holds.
bool dspFw_codecSupported(uint8_t codec);
uint16_t dspFw_frameType(uint8_t codec);
uint16_t dspFw_frameBytes(uint8_t codec);

// A half-band filter between 8 and 16 kHz, with its history.
struct DspFwResampler {
    int16_t hist[32];
};
void dspFw_upsample(DspFwResampler& r, const int16_t* in, size_t n, int16_t* out);    // n in, 2n out
void dspFw_downsample(DspFwResampler& r, const int16_t* in, size_t n, int16_t* out);  // n in, n/2 out

struct DspFwDecoder;
struct DspFwEncoder;
struct DspFwDecoderDel {
    void operator()(DspFwDecoder* d) const;
};
struct DspFwEncoderDel {
    void operator()(DspFwEncoder* e) const;
};
using DspFwDecoderPtr = std::unique_ptr<DspFwDecoder, DspFwDecoderDel>;
using DspFwEncoderPtr = std::unique_ptr<DspFwEncoder, DspFwEncoderDel>;

DspFwDecoderPtr dspFwDec_open(uint8_t codec);  // null: no coder for it here
// What a decoded block was.
enum DspFwDecoded { DSPFW_DEC_VOICE, DSPFW_DEC_SILENCE, DSPFW_DEC_CONCEALED, DSPFW_DEC_FOREIGN };
// One frame (type, payload) into 160 samples. `data` null: no frame came
// this period (concealed). Comfort noise, SIDs and null frames keep the
// noise of the last comfort-noise frame until voice comes again.
DspFwDecoded dspFwDec_frame(DspFwDecoder& d, uint16_t type, const uint8_t* data, size_t len, int16_t* out);

// An encoded frame as the DSP hands it to the host.
struct DspFwFrame {
    uint16_t type;
    uint16_t length;  // 0: silence suppressed
    uint8_t data[320];
};

// With `vad`, silence is suppressed: G.729 Annex B (codec 0x93) sends its
// own 2-byte SIDs and zero-length frames; every other codec sends one
// comfort-noise frame, then zero-length frames until voice comes back.
DspFwEncoderPtr dspFwEnc_open(uint8_t codec, bool vad);
void dspFwEnc_frame(DspFwEncoder& e, const int16_t* in, DspFwFrame& out);

// Noise level of a block in -dBov (RFC 3389's level byte, 0 to 127).
uint8_t dspFw_noiseLevel(const int16_t* in, size_t n);
