// WAV ring files: which formats convert, what the raw file holds, and the
// tone file and WAV parsers on malformed input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vx_audio.h"

namespace {

// The cast to char keeps the low byte, so the shifts give the least significant byte first as RIFF
// needs: 16 becomes 10 00 00 00 in hex.
std::string le32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string le16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }

// Builds a WAV image in memory with each header field free to be wrong. The fmt fields add up to
// the 16 bytes declared (2+2+4+4+2+2), the RIFF size counts from "WAVE" on, and a trailer must
// bring its own chunk header.
std::string wav(uint16_t tag, uint16_t channels, uint32_t rate, uint32_t bytesPerSec, uint16_t bits,
                const std::string& data, const std::string& trailer = "", bool extraChunk = false) {
    std::string fmt = "fmt " + le32(16) + le16(tag) + le16(channels) + le32(rate) + le32(bytesPerSec) + le16(1) +
                      le16(bits);
    std::string body = "WAVE" + fmt;
    // Placed between fmt and data, it forces the parser to walk the chunks: the size says 3, but 4
    // bytes must be skipped to reach "data".
    if (extraChunk)
        body += "LIST" + le32(3) + "abc" + std::string(1, '\0');  // an odd chunk with its pad byte
    body += "data" + le32(static_cast<uint32_t>(data.size())) + data + trailer;
    return "RIFF" + le32(static_cast<uint32_t>(body.size())) + body;
}

class Wav : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tones-wav.XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string put(const std::string& name, const std::string& bytes) {
        const std::string p = dir_ + "/" + name;
        // The stream is a temporary, closed at the end of the statement, so the bytes are in the
        // file before its path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // A file that cannot be opened reads as an empty string.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
};

TEST_F(Wav, MuLawFilesConvertOnceToTheirRawNameAndOnlyTheDataChunkIsCopied) {
    const std::string samples = "\x01\x02\x03\x04\x05";
    const std::string p = put("Ring.WAV", wav(7, 1, 8000, 8000, 8, samples, "LIST" + le32(4) + "junk", true));
    char path[256];
    // wavToRaw rewrites the path in place, so each call needs a fresh copy in a writable buffer.
    snprintf(path, sizeof path, "%s", p.c_str());
    ASSERT_EQ(wavToRaw(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir_ + "/Ring.raw");
    EXPECT_EQ(read(path), samples) << "the chunk after the data is not audio";
    // A second request plays the raw file as it is, without converting again.
    std::filesystem::remove(p);
    snprintf(path, sizeof path, "%s", p.c_str());
    ASSERT_EQ(wavToRaw(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), dir_ + "/Ring.raw");
    // Other extensions play as raw audio.
    char raw[] = "/audio/ring.raw";
    EXPECT_EQ(wavToRaw(raw, sizeof raw), 0);
    EXPECT_STREQ(raw, "/audio/ring.raw");
}

TEST_F(Wav, EightBitLinearBecomesMuLaw) {
    // 8-bit WAV samples are unsigned around 128 and scale as (s - 128) * 256: 128 is silence, 255
    // gives 32512, 0 gives -32768 and 192 gives 16384.
    const std::string samples{char(128), char(255), char(0), char(192)};
    char path[256];
    snprintf(path, sizeof path, "%s", put("lin.wav", wav(1, 1, 8000, 8000, 8, samples)).c_str());
    ASSERT_EQ(wavToRaw(path, sizeof path), 0);
    const std::string out = read(path);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), audioMuLaw(0));
    EXPECT_EQ(static_cast<uint8_t>(out[1]), audioMuLaw(127 * 256));
    EXPECT_EQ(static_cast<uint8_t>(out[2]), audioMuLaw(-128 * 256));
    EXPECT_EQ(static_cast<uint8_t>(out[3]), audioMuLaw(64 * 256));
    EXPECT_EQ(audioMuLaw(0), 0xFF);
}

TEST_F(Wav, OtherFormatsAndBrokenFilesAreRefusedWithTheirCodes) {
    struct Case {
        const char* what;
        std::string bytes;
        int rv;
    } const cases[] = {
        {"16-bit", wav(1, 1, 8000, 16000, 16, "ab"), -2},
        {"stereo", wav(7, 2, 8000, 8000, 8, "ab"), -2},
        {"16 kHz", wav(7, 1, 16000, 16000, 8, "ab"), -2},
        {"A-law", wav(6, 1, 8000, 8000, 8, "ab"), -2},
        {"not WAVE", "RIFF" + le32(4) + "AVI ", -1},
        {"no data chunk", "RIFF" + le32(28) + "WAVE" + "fmt " + le32(16) + le16(7) + le16(1) + le32(8000) +
                              le32(8000) + le16(1) + le16(8), -4},
        {"a chunk size past the end", "RIFF" + le32(12) + "WAVEJUNK" + le32(0xFFFFFFF0u), -4},
        {"a short format chunk", "RIFF" + le32(12) + "WAVEfmt " + le32(4) + "abcd", -2},
        {"empty", "", -4},
    };
    // A readable header with an unsuitable format gives -2, a missing data chunk -4. The empty
    // file also ends as -4, not as "not WAVE".
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char path[256];
        snprintf(path, sizeof path, "%s", put("x.wav", c.bytes).c_str());
        EXPECT_EQ(wavToRaw(path, sizeof path), c.rv);
        // A refused file must leave no raw file behind: a later request would find it and play it
        // without converting, and the next case here would wrongly succeed.
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/x.raw"));
    }
    char missing[256];
    snprintf(missing, sizeof missing, "%s/none.wav", dir_.c_str());
    EXPECT_EQ(wavToRaw(missing, sizeof missing), -1);
}

}  // namespace
