// The number files and the table substitution at start-up; the internal events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "voxhub.h"
#include "vx_audio.h"
#include "vx_dspx.h"
#include "vxlog.h"

namespace {

// Exercises the start-up substitution of the DSP parameter and equaliser tables from number files,
// and the internal event handler. Each test gets its own temporary directory, to which the fixture
// points the three input paths, and writes the record and number files it needs there. The tables
// are process-wide state, so the fixture copies them before a test and puts them back afterwards.
// Results are checked in the tables themselves and in the log lines a sink collects in gLog.
std::vector<std::string> gLog;
void sink(int, const char* text) { gLog.emplace_back(text); }
bool logged(const std::string& part) {
    for (const std::string& l : gLog)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

class Params : public ::testing::Test {
protected:
    // Only the paths are set here. The files don't exist until a test calls mfginfo() or
    // numbers(), so a test that skips one runs with that file missing.
    void SetUp() override {
        char tmpl[] = "/tmp/voiceq-dspx.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        paramSetPaths((dir_ + "/mfginfo").c_str(), (dir_ + "/dspParms.txt").c_str(), (dir_ + "/dspCoefs.txt").c_str());
        gLog.clear();
        vxLogSetSink(sink);
        for (int i = 0; i < 12; ++i)
            memcpy(savedAec_[i], aecTables()[i].words, sizeof savedAec_[i]);
        // Table lengths differ, so each copy takes its size from eqTableWords, times 2 for bytes.
        // A savedEq_ row holds 40 words, which is the limit for a table saved this way.
        for (int t = 0; t < EQ_TABLES; ++t)
            memcpy(savedEq_[t], eqTable(static_cast<AudioEqTable>(t)), eqTableWords(static_cast<AudioEqTable>(t)) * 2);
    }
    void TearDown() override {
        for (int i = 0; i < 12; ++i)
            memcpy(aecTables()[i].words, savedAec_[i], sizeof savedAec_[i]);
        for (int t = 0; t < EQ_TABLES; ++t)
            memcpy(eqTable(static_cast<AudioEqTable>(t)), savedEq_[t], eqTableWords(static_cast<AudioEqTable>(t)) * 2);
        vxLogSetSink(nullptr);
        // rmdir removes only an empty directory, so the files go first. Unlinking one that the
        // test never wrote just fails and is ignored.
        for (const char* f : {"/mfginfo", "/dspParms.txt", "/dspCoefs.txt"})
            unlink((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }
    // Writes a 160-byte record that is zero except for the 16-bit feature word at byte 38. The
    // value 2 sets the transducer bit alone, and 0xFFFD sets every bit but that one.
    void mfginfo(uint16_t bits) {
        uint8_t rec[160]{};
        memcpy(rec + 38, &bits, 2);
        std::ofstream(dir_ + "/mfginfo", std::ios::binary).write(reinterpret_cast<const char*>(rec), sizeof rec);
    }
    // `count` lines "value = first + i" after a comment and a blank line.
    void numbers(const char* name, int count, int first) {
        // The label "value = " must stay free of digits and signs, since the parser starts at the
        // first such character. The comment and the blank line add nothing to the count, so
        // `count` is exactly the number of valid entries.
        std::ofstream f(dir_ + name, std::ios::binary);
        f << "# generated table\r\n\r\n";
        for (int i = 0; i < count; ++i)
            f << "value = " << first + i << "\r\n";
    }
    std::string dir_;
    uint16_t savedAec_[12][kAecWords]{};
    int16_t savedEq_[EQ_TABLES][40]{};
};

// Each non-comment line with a digit or sign gives the integer at its first such character.
TEST_F(Params, NumberLinesGiveTheIntegerAtTheirFirstDigitOrSign) {
    // The text mixes CR LF and LF endings, and its last line has no line end at all, yet the 12
    // there must still be read.
    const std::string text =
        "! comment 1\r\n/ comment 2\r\n# comment 3\r\nFdsMode0Prms_1_HEADSET = 123\r\n  -45\r\n+7 trailing\r\n"
        "no value here\r\n\r\n99999\r\nx 65535\nlast 12";
    uint16_t out[8]{};
    const size_t n = paramParseNumbers(text.data(), text.size(), out, 8);
    // "FdsMode0Prms_1_HEADSET" holds a digit: its first digit starts the value.
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(out[0], 0u);
    // A negative number is stored as its 16-bit two's complement, so -45 reads back as 65491.
    EXPECT_EQ(out[1], static_cast<uint16_t>(-45));
    EXPECT_EQ(out[2], 7u);
    EXPECT_EQ(out[3], 65535u);
    EXPECT_EQ(out[4], 12u);
    // 99999 doesn't fit 16 bits, so it is logged and takes no slot: 65535 follows 7 directly in
    // the output.
    EXPECT_TRUE(logged("value out of range: 99999"));
    // More values than room: all are counted, only `max` stored.
    uint16_t two[2]{};
    EXPECT_EQ(paramParseNumbers(text.data(), text.size(), two, 2), 5u);
}

// With the transducer bit, full files replace the tables: the headset set holds the file's first 30 values.
TEST_F(Params, FullFilesReplaceTheTables) {
    mfginfo(2);
    numbers("/dspCoefs.txt", 100, 1000);
    numbers("/dspParms.txt", 450, 1);
    EXPECT_EQ(paramSubstitution(), 0);
    const uint16_t* headset = aecTable("FdsMode0Prms_1_HEADSET");
    for (int i = 0; i < kAecWords; ++i)
        EXPECT_EQ(headset[i], i + 1);
    // The parameter file holds 1 to 450. Twelve tables of 30 words use the first 360, so the last
    // word of the last table is 360 and the values 361 to 450 reach no table.
    EXPECT_EQ(aecTable("FdsMode4Prms_2")[kAecWords - 1], 360);
    // The coefficients run from 1000 to 1099 through the tables in sequence. The send table takes
    // 20 words, 1000 to 1019, so the default receive table starts at 1020, and the final word of
    // the speaker table is the file's last value.
    EXPECT_EQ(eqTable(EQ_SEND)[0], 1000);
    EXPECT_EQ(eqTable(EQ_RCV_DEFAULT)[0], 1020);
    EXPECT_EQ(eqTable(EQ_RCV_SPEAKER)[39], 1099);
    EXPECT_TRUE(logged("Parms Substitution- Tables have 450 entries; All entries updated."));
    EXPECT_TRUE(logged("Equalizer Coefs Substitution- Tables have 100 entries; All entries updated."));
}

// Short files, no transducer bit or a missing file change nothing.
TEST_F(Params, ShortFilesOrNoTransducerBitChangeNothing) {
    // The first two rows have the same input and differ only in the log line expected, one for
    // each short file. A `coefs` of -1 means that no coefficient file is written.
    struct Case {
        uint16_t bits;
        int coefs, parms;
        const char* line;
    } cases[] = {
        {2, 99, 449, "Tables require 100 entries; Only 99 valid entries."},
        {2, 99, 449, "Tables require 450 entries; Only 449 valid entries."},
        {0xFFFD, 100, 450, "No Parms Substitution- Feature bits fffd, Transducer bit 0"},
        {2, -1, 450, "Error file '"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        gLog.clear();
        mfginfo(c.bits);
        // The file from the row before would otherwise still be there, and the last row needs it
        // missing.
        unlink((dir_ + "/dspCoefs.txt").c_str());
        if (c.coefs >= 0)
            numbers("/dspCoefs.txt", c.coefs, 1000);
        numbers("/dspParms.txt", c.parms, 1);
        paramSubstitution();
        EXPECT_TRUE(logged(c.line));
        for (int i = 0; i < 12; ++i)
            EXPECT_EQ(memcmp(aecTables()[i].words, savedAec_[i], sizeof savedAec_[i]), 0) << i;
        for (int t = 0; t < EQ_TABLES; ++t)
            EXPECT_EQ(memcmp(eqTable(static_cast<AudioEqTable>(t)), savedEq_[t], eqTableWords(static_cast<AudioEqTable>(t)) * 2), 0);
    }
}

// Internal events: kinds 2, 3 and 6 and unknown kinds are taken without effect.
TEST_F(Params, InternalEventsOfOtherKindsAreTaken) {
    // Kind 0, a tone's end, is left out of this list. Of the four kinds here, only 77 is checked
    // for its log line.
    for (uint32_t kind : {2u, 3u, 6u, 77u}) {
        VxInternalEvent ev{};
        ev.event = kind;
        EXPECT_EQ(internalEvent(&ev, 12), 0);
    }
    EXPECT_TRUE(logged("internal event 77 ignored"));
}

}  // namespace
