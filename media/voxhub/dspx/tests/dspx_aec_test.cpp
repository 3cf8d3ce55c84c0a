// DSPX requests answered here, and the requests refused before anything is copied or sent.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "voxhub.h"
#include "vx_audio.h"
#include "vx_dsp.h"
#include "vx_dspx.h"
#include "vx_jitrec.h"
#include "vx_mt.h"
#include "vxlog.h"

#include <fstream>
#include <unistd.h>

namespace {

struct Sent {
    long type;
    std::vector<uint8_t> body;
};
std::vector<Sent> gSent;
int sender(long type, const void* body, size_t size) {
    const auto* b = static_cast<const uint8_t*>(body);
    gSent.push_back({type, std::vector<uint8_t>(b, b + size)});
    return 0;
}
std::vector<std::string> gLines;
void sink(int, const char* text) { gLines.emplace_back(text); }
bool logged(const std::string& part) {
    for (const std::string& l : gLines)
        if (l.find(part) != std::string::npos)
            return true;
    return false;
}

class Dspx : public ::testing::Test {
protected:
    void SetUp() override {
        dspxReset();
        dspxSetSender(sender);
        gSent.clear();
        gLines.clear();
        vxLogSetSink(sink);
        memcpy(savedSend_, eqTable(EQ_SEND), sizeof savedSend_);
    }
    void TearDown() override {
        memcpy(eqTable(EQ_SEND), savedSend_, sizeof savedSend_);
        dspxSetSender(nullptr);
        vxLogSetSink(nullptr);
    }
    // A request of `dataBytes` data bytes whose length word says `length`.
    static std::vector<uint8_t> request(uint16_t dest, uint16_t cmd, uint32_t op1, uint32_t op2, uint32_t length,
                                        size_t dataBytes) {
        std::vector<uint8_t> b(DSPX_HEADER + dataBytes);
        DspxBody h{};
        h.destination = dest;
        h.application = 7;
        h.command = cmd;
        h.op1 = op1;
        h.op2 = op2;
        h.length = length;
        memcpy(b.data(), &h, DSPX_HEADER);
        for (size_t i = 0; i < dataBytes; ++i)
            b[DSPX_HEADER + i] = static_cast<uint8_t>(i + 1);
        return b;
    }
    static int send(long type, const std::vector<uint8_t>& b) {
        errno = 0;
        return AECprocess(type, b.data(), b.size());
    }
    int16_t savedSend_[20]{};
};

// Refused requests fail with 1021, count an error and get no reply.
TEST_F(Dspx, RefusedRequestsFailWith1021AndNoReply) {
    struct Case {
        const char* what;
        std::vector<uint8_t> body;
    } cases[] = {
        {"a command past the pass-through range", request(257, 0x8124, 0, 0, 0, 0)},
        {"81 data bytes to the DSP", request(257, 0x8103, 0, 0, 81, 81)},
        {"a length past the bytes received", request(1538, 0x8600, 0, 0, 40, 39)},
        {"a destination of neither", request(98, 0x8103, 0, 0, 0, 0)},
        {"a send table of 38 bytes", request(99, 0xDE01, 0, 0, 38, 38)},
        {"an unknown host command", request(99, 0xDE19, 0, 0, 0, 0)},
        {"a short header", std::vector<uint8_t>(DSPX_HEADER - 1)},
    };
    uint32_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(send(5, c.body), -1);
        EXPECT_EQ(errno, DSPX_ERR);
        EXPECT_EQ(dspxErrorCount(), ++errors);
    }
    EXPECT_TRUE(gSent.empty());
    EXPECT_TRUE(logged("DSPHOSTHANDLE does not know dspx command de19"));
    EXPECT_TRUE(logged("DSPX invalid dap 62, possible older version of aec? ; cmd 8103, aid 7"));
    EXPECT_EQ(memcmp(eqTable(EQ_SEND), savedSend_, sizeof savedSend_), 0);
}

// With the open flag set an unknown host command is taken silently.
TEST_F(Dspx, TheOpenFlagTakesUnknownCommandsSilently) {
    EXPECT_EQ(send(5, request(99, 0xDE07, 15, 1, 0, 0)), 0);
    gLines.clear();
    EXPECT_EQ(send(5, request(99, 0xDE19, 0, 0, 0, 0)), 0);
    EXPECT_FALSE(logged("does not know"));
    EXPECT_EQ(send(5, request(99, 0xDE07, 15, 0, 0, 0)), 0);
    EXPECT_EQ(send(5, request(99, 0xDE19, 0, 0, 0, 0)), -1);
    EXPECT_EQ(send(5, request(99, 0xDE07, 3, 0, 0, 0)), -1);
    EXPECT_TRUE(logged("DSPX DIAG- invlaid command parameter 3"));
    EXPECT_TRUE(gSent.empty());
}

// A host query is answered to the requester's type + 100 from destination 97.
TEST_F(Dspx, HostQueriesAreAnsweredToTheRequester) {
    EXPECT_EQ(send(42, request(99, 0xDE08, 5, 9, 0, 0)), 0);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].type, 142);
    ASSERT_EQ(gSent[0].body.size(), 24u);
    DspxBody r{};
    memcpy(&r, gSent[0].body.data(), 24);
    EXPECT_EQ(r.destination, DSPX_DEST_REPLY);
    EXPECT_EQ(r.command, 0xDE08);
    EXPECT_EQ(r.op2, 0u);
}

// A send-table download takes its 20 words from the request; extra bytes are not read.
TEST_F(Dspx, ATableDownloadTakesItsWordsFromTheRequest) {
    EXPECT_EQ(send(5, request(99, 0xDE01, 0, 0, 44, 44)), 0);
    int16_t want[20];
    std::vector<uint8_t> b = request(99, 0xDE01, 0, 0, 44, 44);
    memcpy(want, b.data() + DSPX_HEADER, sizeof want);
    EXPECT_EQ(memcmp(eqTable(EQ_SEND), want, sizeof want), 0);
    EXPECT_TRUE(logged("Download EQ Send Coef Table- word count 20"));
    EXPECT_TRUE(gSent.empty());
}

// The jitter recorder through DSPX: memory, enable, abort, capture and conversion, each a request.
TEST_F(Dspx, TheJitterRecorderRunsFromRequests) {
    jitterReset();
    char t[] = "/tmp/voiceq2-dxXXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    const std::string dir = t;
    jitterSetPath((dir + "/jitter").c_str());
    EXPECT_EQ(send(5, request(99, 0xDE12, 1, 0, 0, 0)), 0);  // no memory: stays dormant
    EXPECT_EQ(jitterState(), JT_DORMANT);
    EXPECT_EQ(send(5, request(99, 0xDE0F, 8, 0, 0, 0)), 0);
    EXPECT_EQ(send(5, request(99, 0xDE10, JT_QUE_NORMAL, 100, 0, 0)), 0);
    EXPECT_EQ(send(5, request(99, 0xDE11, JT_CLOSE_PORT, 0, 0, 0)), 0);
    EXPECT_EQ(send(5, request(99, 0xDE12, 1, 0, 0, 0)), 0);
    EXPECT_EQ(jitterState(), JT_ENABLED);
    jitterEvent(JT_QUE_NORMAL, 0, 40, 7);
    jitterEvent(JT_OUT_NORMAL, 0, 40);
    EXPECT_EQ(send(5, request(99, 0xDE0F, 16, 0, 0, 0)), -1);  // recording
    EXPECT_EQ(errno, DSPX_ERR);
    jitterEvent(JT_CLOSE_PORT, 0, 0);
    EXPECT_EQ(jitterState(), JT_STOPPED);
    EXPECT_EQ(send(5, request(99, 0xDE14, 0, 0, 0, 0)), 0);  // not dormant: nothing converted
    EXPECT_EQ(send(5, request(99, 0xDE13, 0, 0, 0, 0)), 0);
    EXPECT_EQ(jitterState(), JT_DORMANT);
    EXPECT_EQ(send(5, request(99, 0xDE14, 0, 0, 0, 0)), 0);
    std::ifstream txt(dir + "/jitter.txt");
    std::string first;
    std::getline(txt, first);
    EXPECT_EQ(first.rfind("OUE NORMAL", 0), 0u);
    EXPECT_TRUE(logged(" jtFILE- Capture Done 3 lines"));
    EXPECT_TRUE(logged("jtREADER Done 3 lines"));
    EXPECT_TRUE(gSent.empty());
    jitterReset();
    unlink((dir + "/jitter.bny").c_str());
    unlink((dir + "/jitter.txt").c_str());
    rmdir(dir.c_str());
}

// 0xDE0C sets, adds and clears the MT trace mask; 0xDE07 with operand 1 = 0 switches its bits 0x100047.
TEST_F(Dspx, TraceMaskRequests) {
    EXPECT_EQ(send(5, request(99, 0xDE0C, 0, 0x10, 0, 0)), 0);
    EXPECT_EQ(mtTraceMask(), 0x10u);
    EXPECT_EQ(send(5, request(99, 0xDE0C, 1, 0x3, 0, 0)), 0);
    EXPECT_EQ(mtTraceMask(), 0x13u);
    EXPECT_TRUE(logged("DSPX TRAC- subop 1, masks 3 --> tracemask 13"));
    EXPECT_EQ(send(5, request(99, 0xDE07, 0, 1, 0, 0)), 0);
    EXPECT_EQ(mtTraceMask(), 0x100057u);
    EXPECT_EQ(send(5, request(99, 0xDE07, 0, 0, 0, 0)), 0);
    EXPECT_EQ(mtTraceMask(), 0x10u);
    EXPECT_EQ(send(5, request(99, 0xDE0C, 0, 0, 0, 0)), 0);
}

// An unsolicited DSP message goes to the last requester as a reply from 97; without a requester nowhere.
TEST_F(Dspx, AnUnsolicitedDspMessageAnswersTheRequester) {
    auto event = [] {
        DspMsg m{};
        m.w0 = 1537;
        m.w3 = 2;
        m.payload[0] = 0x55;
        VxInternalEvent ev{};
        ev.event = 2;
        ev.length = sizeof m;
        memcpy(ev.text, &m, sizeof m);
        return internalEvent(&ev, 8 + sizeof m);
    };
    EXPECT_EQ(event(), 0);
    EXPECT_TRUE(gSent.empty());
    EXPECT_EQ(send(33, request(99, 0xDE0A, 0, 0, 0, 0)), 0);  // remembers 33
    EXPECT_EQ(event(), 0);
    ASSERT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gSent[0].type, 133);
    ASSERT_EQ(gSent[0].body.size(), 28u);
    DspxBody r{};
    memcpy(&r, gSent[0].body.data(), 28);
    EXPECT_EQ(r.destination, DSPX_DEST_REPLY);
    EXPECT_EQ(r.command, 1537);
    EXPECT_EQ(r.op1, 0x55u);
}

int gPosted = 0;
int refuseFull(long, const void*, size_t) {
    ++gPosted;
    errno = EAGAIN;
    return -1;
}

// A posted internal event that finds the queue full is logged and reported; "now" runs the handler at once.
TEST_F(Dspx, PostedInternalEvents) {
    dspxSetEventSender(refuseFull);
    EXPECT_EQ(postInternalEvent(3, 9), -1);
    EXPECT_EQ(gPosted, 1);
    EXPECT_TRUE(logged("***msgsnd message queue full at x3!! "));
    dspxSetEventSender(nullptr);
    EXPECT_EQ(postInternalEventNow(6, 0), 0);
}

void noPause(unsigned) {}

// The exec test actions that send the microphone or stall the main thread are refused in this build;
// the counter actions and the pause-taking signal check run, unknown hooks fail.
TEST_F(Dspx, ExecHooks) {
    dspxSetPause(noPause);
    struct Case {
        uint32_t hook, operand;
        int rc;
    } cases[] = {
        {5, 1, -1}, {5, static_cast<uint32_t>(-3), -1}, {5, 4, 0}, {5, 5, 0}, {6, 3, 0},
        {7, 0, 0},  {99, 0, 0}, {13, 0, -1}, {9, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hook " << c.hook << " operand " << static_cast<int32_t>(c.operand));
        EXPECT_EQ(send(5, request(99, 0xDE0D, c.hook, c.operand, 0, 0)), c.rc);
        if (c.rc != 0) {
            EXPECT_EQ(errno, DSPX_ERR);
        }
    }
    EXPECT_EQ(dspxTestCount(), 41);
    EXPECT_TRUE(logged("exec - semaphore up. count = 41. "));
    EXPECT_TRUE(logged("exec-> Dump DSP memory, 3"));
    EXPECT_FALSE(logged("exec force libmt to select time out"));
    EXPECT_TRUE(gSent.empty());
    dspxSetPause(nullptr);
}

}  // namespace
