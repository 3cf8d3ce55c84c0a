/*
 * Checks the log's gates, line formats, output targets, length limits and per-thread headers. The
 * fixture installs a sink that collects lines in gLines and resets the process-wide switches
 * before each test. Syslog is off by default, so a test that reads gLines turns it on first, while
 * tests of standard output capture that stream instead.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <syslog.h>
#include <thread>
#include <vector>

#include "sec_log.h"

// Passed as the module; it shows up in the detailed format alone.
static const char kSecLogModule[] = "vaultd_req/sec_req";

namespace {

struct Line {
    int priority;
    std::string text;
};
// Needed by the test whose two threads reach the sink at the same time.
std::mutex gLinesLock;
std::vector<Line> gLines;
void sink(int priority, const char* line) {
    std::lock_guard<std::mutex> g(gLinesLock);
    gLines.push_back({priority, line});
}

class SecLogTest : public ::testing::Test {
protected:
    // The log's settings live in one static object and outlast a test, so each one is set again
    // here, whatever the previous test left behind.
    void SetUp() override {
        gLines.clear();
        secLog_setTestSink(sink);
        secSetProgName("vaultd");
        secSetLogFmt(0);
        secSetDebug(0);
        secSetVerbose(0);
        secSetInfo(0);
        secSetSyslog(0);
    }
    // gLines is no longer wanted after a test; a null sink sends later lines to the real syslog.
    void TearDown() override { secLog_setTestSink(nullptr); }
};

TEST_F(SecLogTest, GatedLevelsAreDroppedWhileTheirGateIsOff) {
    secSetSyslog(1);
    for (int level : {SEC_VERB, SEC_INFO, SEC_DBUG}) {
        secLogHdr(level, kSecLogModule, 1, "fn");
        secLogMsg("hidden");
    }
    EXPECT_TRUE(gLines.empty());
    // WARN has no gate, so it gets through with all three switches off. Together with the three
    // gated lines sent later it makes the 4 expected below.
    SEC_LOG(SEC_WARN, "shown %d", 1);
    ASSERT_EQ(gLines.size(), 1u);
    secSetVerbose(1);
    secSetInfo(1);
    secSetDebug(1);
    for (int level : {SEC_VERB, SEC_INFO, SEC_DBUG}) {
        secLogHdr(level, kSecLogModule, 1, "fn");
        secLogMsg("now shown");
    }
    EXPECT_EQ(gLines.size(), 4u);
    EXPECT_EQ(secGetVerbose(), 1);
    EXPECT_EQ(secGetDebug(), 1);
}

// The short format names the level just for WARN and EROR, so for the others the priority is what
// shows the level. Level 9 lies outside the table and must still be logged, at notice.
TEST_F(SecLogTest, SyslogLinesCarryTheLevelsPriorityAndShortOrDetailedFormat) {
    secSetSyslog(1);
    secSetInfo(1);
    secSetVerbose(1);
    secSetDebug(1);
    const struct {
        int level;
        int priority;
        const char* shortLine;
    } cases[] = {
        {SEC_GENR, LOG_NOTICE, "fn: m\n"},        {SEC_VERB, LOG_DEBUG, "fn: m\n"},
        {SEC_INFO, LOG_INFO, "fn: m\n"},          {SEC_DBUG, LOG_DEBUG, "fn: m\n"},
        {SEC_SYSL, LOG_NOTICE, "fn: m\n"},        {SEC_WARN, LOG_WARNING, "WARN:fn: m\n"},
        {SEC_EROR, LOG_ERR, "EROR:fn: m\n"},      {9, LOG_NOTICE, "fn: m\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        gLines.clear();
        secLogHdr(c.level, kSecLogModule, 42, "fn");
        secLogMsg("m");
        ASSERT_EQ(gLines.size(), 1u);
        EXPECT_EQ(gLines[0].priority, c.priority);
        EXPECT_EQ(gLines[0].text, c.shortLine);
    }
    secSetLogFmt(1);
    gLines.clear();
    secLogHdr(SEC_INFO, kSecLogModule, 42, "fn");
    secLogMsg("m");
    // Level 77 has no name; the detailed format is where its placeholder becomes visible.
    secLogHdr(77, kSecLogModule, 7, "fn");
    secLogMsg("odd");
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_EQ(gLines[0].text, "INFO:vaultd_req/sec_req[42]:fn: m\n");
    EXPECT_EQ(gLines[1].text, "<TYPE ?!>:vaultd_req/sec_req[7]:fn: odd\n");
}

TEST_F(SecLogTest, StandardOutputLinesStartWithTheProgramName) {
    testing::internal::CaptureStdout();
    secLogHdr(SEC_EROR, kSecLogModule, 3, "fn");
    secLogMsg("bad %s", "thing");
    secLogHdr(SEC_GENR, kSecLogModule, 3, "fn");
    secLogMsg("plain");
    secSetLogFmt(1);
    secLogHdr(SEC_GENR, kSecLogModule, 3, "fn");
    secLogMsg("long");
    // An empty name makes the next line start with the process id.
    secSetProgName("");
    secSetLogFmt(0);
    secLogHdr(SEC_GENR, kSecLogModule, 3, "fn");
    secLogMsg("anon");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string pid = "pid_" + std::to_string(getpid());
    EXPECT_EQ(out, "vaultd:EROR:fn: bad thing\n"
                   "vaultd:fn: plain\n"
                   "vaultd:GENR:vaultd_req/sec_req[3]:fn: long\n" +
                       pid + ":fn: anon\n");
    // With syslog off the sink must not be called at all.
    EXPECT_TRUE(gLines.empty());
}

// Each thread uses its own name as both function and message. A header shared between threads
// would sooner or later give a mixed line such as "alpha: beta".
TEST_F(SecLogTest, EachThreadsMessageKeepsItsOwnHeader) {
    secSetSyslog(1);
    auto worker = [](const char* func, int n) {
        for (int i = 0; i < n; ++i) {
            secLogHdr(SEC_GENR, kSecLogModule, i, func);
            // Gives up the processor between header and message, the very gap in which another
            // thread's header could slip in.
            std::this_thread::yield();
            secLogMsg("%s", func);
        }
    };
    std::thread a(worker, "alpha", 2000);
    std::thread b(worker, "beta", 2000);
    a.join();
    b.join();
    // 2 threads of 2000 messages each: none may be lost or doubled.
    ASSERT_EQ(gLines.size(), 4000u);
    for (const Line& l : gLines)
        EXPECT_TRUE(l.text == "alpha: alpha\n" || l.text == "beta: beta\n") << l.text;
}

TEST_F(SecLogTest, ProgramNameKeepsAtMost63Characters) {
    const std::string longName(80, 'n');
    secSetProgName(longName.c_str());
    // 63 characters and the terminator fill the 64-byte name buffer.
    EXPECT_EQ(std::string(secGetProgName()), std::string(63, 'n'));
}

TEST_F(SecLogTest, LongMessagesAreCutToTheirBuffer) {
    secSetSyslog(1);
    const std::string big(600, 'z');
    SEC_LOG(SEC_GENR, "%s", big.c_str());
    ASSERT_EQ(gLines.size(), 1u);
    EXPECT_LT(gLines[0].text.size(), kSecLogLineLen);
    // The two searches fix the cut exactly: a run of 255 is there and a run of 256 is not, so 600
    // characters were cut to 255 by the message buffer, before the line was put together.
    EXPECT_NE(gLines[0].text.find(std::string(255, 'z')), std::string::npos);
    EXPECT_EQ(gLines[0].text.find(std::string(256, 'z')), std::string::npos);
}

TEST_F(SecLogTest, HexDumpPrintsSixteenBytesALineWithTheirCharacters) {
    testing::internal::CaptureStdout();
    // 18 bytes make one full row and one of two. 0x00 and 0x7F are not printable and show as dots.
    const unsigned char bytes[18] = {'A', 'B', 0x00, 0x7F, 'c', 'd', 'e', 'f', 'g',
                                     'h', 'i', 'j',  'k',  'l', 'm', 'n', 'o', 'p'};
    secHexDump(bytes, sizeof bytes);
    // A zero length must add nothing to the output.
    secHexDump(bytes, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              " * 41 42 00 7F 63 64 65 66 67 68 69 6A 6B 6C 6D 6E  [AB..cdefghijklmn]\n"
              " * 6F 70" + std::string(14 * 3, ' ') + "  [op]\n");
}

TEST_F(SecLogTest, PlainPrintersGoToSyslogAtNotice) {
    secSetSyslog(1);
    secPrintf("x=%d\n", 5);
    secFaPrint("fa %s", "text");
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_EQ(gLines[0].priority, LOG_NOTICE);
    EXPECT_EQ(gLines[0].text, "x=5\n");
    // In syslog the text stands without the program name; the same call on standard output below
    // gets "vaultd:" in front. Neither adds a newline.
    EXPECT_EQ(gLines[1].text, "fa text");
    secSetSyslog(0);
    testing::internal::CaptureStdout();
    secFaPrint("fa %s", "text");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "vaultd:fa text");
}

}  // namespace
