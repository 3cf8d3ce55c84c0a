// The jitter recorder's states, triggers, capture file and text form; the select log.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vx_jitrec.h"
#include "vxlog.h"

namespace {

std::vector<std::string> gLines;
void sink(int, const char* text) { gLines.emplace_back(text); }
bool logged(const std::string& part) {
    for (const std::string& l : gLines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

class Jitter : public ::testing::Test {
protected:
    void SetUp() override {
        jitterReset();
        gLines.clear();
        vxLogSetSink(sink);
        char t[] = "/tmp/voiceq2-jtXXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir_ = t;
        jitterSetPath((dir_ + "/jitter").c_str());
    }
    void TearDown() override {
        jitterReset();
        vxLogSetSink(nullptr);
        unlink((dir_ + "/jitter.bny").c_str());
        unlink((dir_ + "/jitter.txt").c_str());
        rmdir(dir_.c_str());
    }
    std::vector<JitterRecord> captured(uint16_t* configured = nullptr) {
        std::ifstream f(dir_ + "/jitter.bny", std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_GE(all.size(), JT_HEADER);
        uint16_t head[6];
        memcpy(head, all.data(), sizeof head);
        EXPECT_EQ(head[2], JT_RECORD);
        EXPECT_EQ(head[4], JT_TAGS);
        if (configured)
            *configured = head[3];
        std::vector<JitterRecord> out((all.size() - JT_HEADER) / JT_RECORD);
        memcpy(out.data(), all.data() + JT_HEADER, out.size() * JT_RECORD);
        return out;
    }
    std::string text() {
        std::ifstream f(dir_ + "/jitter.txt");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir_;
};

// A buffer that wrapped is captured oldest record first, and the capture leaves the recorder DORMANT.
TEST_F(Jitter, AWrappedBufferIsCapturedOldestFirst) {
    ASSERT_EQ(jitterSetMemory(4), 0);
    ASSERT_EQ(jitterEnable(true), 0);  // start tag 0: recording at once
    EXPECT_EQ(jitterState(), JT_RECORDING);
    for (uint32_t i = 1; i <= 6; ++i)
        jitterEvent(JT_OUT_NORMAL, 1, i);
    EXPECT_EQ(jitterCapture(), -1);  // still recording
    ASSERT_EQ(jitterEnable(false), 0);
    EXPECT_EQ(jitterState(), JT_ABORTED);
    EXPECT_EQ(jitterCapture(), 4);
    EXPECT_EQ(jitterState(), JT_DORMANT);
    uint16_t configured = 0;
    const std::vector<JitterRecord> r = captured(&configured);
    EXPECT_EQ(configured, 4);
    ASSERT_EQ(r.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(r[i].w[0], i + 3);
    EXPECT_TRUE(logged(" jtFILE- Capture Done 4 lines"));
}

// A buffer that did not wrap holds just the records written, in order.
TEST_F(Jitter, AnUnwrappedBufferHoldsTheRecordsWritten) {
    ASSERT_EQ(jitterSetMemory(8), 0);
    ASSERT_EQ(jitterEnable(true), 0);
    jitterEvent(JT_M_BIT, 2, 10, 20);
    jitterEvent(JT_IN_JITTER, 2, 11, 21);
    jitterEnable(false);
    ASSERT_EQ(jitterCapture(), 2);
    const std::vector<JitterRecord> r = captured();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].tag, JT_M_BIT);
    EXPECT_EQ(r[1].w[1], 21u);
    EXPECT_EQ(r[1].channel, 2);
}

// Recording starts at the start tag with a value within the threshold and stops at the stop tag's value.
TEST_F(Jitter, TriggersStartAndStopTheRecording) {
    ASSERT_EQ(jitterSetMemory(16), 0);
    jitterSetStart(JT_QUE_NORMAL, 5);
    jitterSetStop(JT_OUT_EMPTY_FIFO, 0);
    ASSERT_EQ(jitterEnable(true), 0);
    EXPECT_EQ(jitterState(), JT_ENABLED);
    jitterEvent(JT_OUT_NORMAL, 0, 1);   // not the start tag
    jitterEvent(JT_QUE_NORMAL, 0, 6);   // above the threshold
    EXPECT_EQ(jitterState(), JT_ENABLED);
    jitterEvent(JT_QUE_NORMAL, 0, 5);   // starts, recorded
    EXPECT_EQ(jitterState(), JT_RECORDING);
    EXPECT_EQ(jitterSetMemory(32), -1);
    EXPECT_TRUE(logged("JITTER- Can not change memory size. Recording ....\n"));
    jitterEvent(JT_OUT_EMPTY_FIFO, 0, 3);  // not the stop value
    jitterEvent(JT_OUT_EMPTY_FIFO, 0, 0);  // stops, recorded
    EXPECT_EQ(jitterState(), JT_STOPPED);
    jitterEvent(JT_OUT_NORMAL, 0, 9);   // after the stop
    ASSERT_EQ(jitterCapture(), 3);
    const std::vector<JitterRecord> r = captured();
    EXPECT_EQ(r[0].tag, JT_QUE_NORMAL);
    EXPECT_EQ(r[2].tag, JT_OUT_EMPTY_FIFO);

    // Stop on at least: a value past the stop value stops too.
    jitterSetStart(0, 0);
    jitterSetStop(JT_IN_JITTER, 100);
    ASSERT_EQ(jitterEnable(true), 0);
    jitterStopOnAtLeast(JT_IN_JITTER, 99);
    EXPECT_EQ(jitterState(), JT_RECORDING);
    jitterStopOn(JT_IN_JITTER, 101);
    EXPECT_EQ(jitterState(), JT_RECORDING);
    jitterStopOnAtLeast(JT_IN_JITTER, 101);
    EXPECT_EQ(jitterState(), JT_STOPPED);
}

// Enabling needs memory and a resting state; memory is bounded.
TEST_F(Jitter, EnablingNeedsMemoryAndARestingState) {
    EXPECT_EQ(jitterEnable(true), -1);
    EXPECT_EQ(jitterSetMemory(JT_MAX_RECORDS + 1), -1);
    ASSERT_EQ(jitterSetMemory(2), 0);
    jitterSetStart(JT_M_BIT, 0);
    ASSERT_EQ(jitterEnable(true), 0);
    EXPECT_EQ(jitterEnable(true), -1);  // already enabled
    EXPECT_EQ(jitterConvert(), -1);     // not dormant
}

// The text form starts each run of a tag with the tag's title line, and lists every record.
TEST_F(Jitter, TheTextFormTitlesEachRunOfATag) {
    ASSERT_EQ(jitterSetMemory(8), 0);
    ASSERT_EQ(jitterEnable(true), 0);
    jitterEvent(JT_QUE_NORMAL, 1, 0x10, 0xabc);
    jitterEvent(JT_QUE_NORMAL, 1, 0x11);
    jitterEvent(JT_OUT_NORMAL, 1, 0x12);
    jitterEvent(JT_QUE_NORMAL, 1, 0x13);
    jitterEnable(false);
    ASSERT_EQ(jitterCapture(), 4);
    ASSERT_EQ(jitterConvert(), 4);
    const std::string blanks(12, ' ');
    const std::string want = std::string(
        "OUE NORMAL   Chan Depth    Seq      Ts       ReadTs   WriteTs  Frames   -       \n") +
        blanks + " 0001 00000010 00000abc 00000000 00000000 00000000 00000000 00000000\n" +
        blanks + " 0001 00000011 00000000 00000000 00000000 00000000 00000000 00000000\n" +
        "OUT NORMAL   Chan Depth    ReadTs   WriteTs  Type     Length   Advance  -       \n" +
        blanks + " 0001 00000012 00000000 00000000 00000000 00000000 00000000 00000000\n" +
        "OUE NORMAL   Chan Depth    Seq      Ts       ReadTs   WriteTs  Frames   -       \n" +
        blanks + " 0001 00000013 00000000 00000000 00000000 00000000 00000000 00000000\n";
    EXPECT_EQ(text(), want);
    EXPECT_TRUE(logged("jtREADER Done 4 lines"));
}

// A capture file with a record of an unknown tag ends the conversion there; a missing one is reported.
TEST_F(Jitter, TheConverterStopsAtAnIllegalTag) {
    EXPECT_EQ(jitterConvert(), -1);
    EXPECT_TRUE(logged("jtREADER-  open file <" + dir_ + "/jitter.bny> failed"));
    std::string file(JT_HEADER, '\0');
    JitterRecord r[3] = {{JT_M_BIT, 0, {1}}, {16, 0, {2}}, {JT_M_BIT, 0, {3}}};
    file.append(reinterpret_cast<const char*>(r), sizeof r);
    std::ofstream(dir_ + "/jitter.bny", std::ios::binary) << file;
    EXPECT_EQ(jitterConvert(), 1);
    EXPECT_TRUE(logged("jtREADER- *** Illegal Tag *** 16"));
    // A torn last record is a read error.
    std::ofstream(dir_ + "/jitter.bny", std::ios::binary) << file.substr(0, JT_HEADER + JT_RECORD + 5);
    EXPECT_EQ(jitterConvert(), -1);
    EXPECT_TRUE(logged("jtREADER- Read error 1***"));
}

// The select log prints from the ring's start, count + 8 words in whole lines, each word followed by the marker.
TEST(SelectLog, PrintsTheRingWithItsMarker) {
    gLines.clear();
    vxLogSetSink(sink);
    selectLogInit();
    selectLogAdd(0xa);
    selectLogAdd(0xb);
    selectLogPrint();
    ASSERT_EQ(gLines.size(), 3u);
    EXPECT_EQ(gLines[0], "select log start\n");
    EXPECT_EQ(gLines[1], "0- a b 21212121 0 0 0 0 0\n");
    EXPECT_EQ(gLines[2], "\n");
    for (uint32_t i = 0; i < 70; ++i)
        selectLogAdd(i);
    gLines.clear();
    selectLogPrint();
    EXPECT_EQ(gLines.size(), 10u);  // 64 words: eight lines
    EXPECT_EQ(gLines[1], "0- 3e 3f 40 41 42 43 44 45\n");
    EXPECT_EQ(gLines[2], "8- 21212121 7 8 9 a b c d\n");
    vxLogSetSink(nullptr);
}

}  // namespace
