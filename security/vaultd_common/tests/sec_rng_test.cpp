/*
 * Runs A_SHARandomGenerateBytes on a scripted source and checks when its comparison of successive
 * outputs fires, what it then writes to the error file and that it asks for a restart. The fixture
 * installs the source, the restart hook and the error file through the secRng_ setters. SetUp and
 * TearDown both call secRng_forget, so an output saved in one test cannot match the first draw of
 * the next. Script, position and counters are globals because scripted and countRestart are plain
 * functions with no state of their own. A firing shows as a rise of gRestarts, while the draw
 * still returns 0.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>
#include <vector>

#include "mosk_init.h"
#include "mosk_testns.h"
#include "sec_rng.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The scripted generator: each draw takes the next output of the script.
std::vector<Bytes> gScript;
// Must go back to 0 whenever gScript is replaced, or the draws start in the middle of the new
// script.
size_t gNext = 0;
// A nonzero value makes scripted fail before it touches gNext or the buffer, so a failed draw uses
// up no script entry.
int gSourceStatus = 0;
int scripted(unsigned char* out, unsigned int len) {
    if (gSourceStatus != 0)
        return gSourceStatus;
    // at() throws when more is drawn than was scripted, so an unexpected extra draw fails the test
    // instead of reading past the end.
    const Bytes& b = gScript.at(gNext++);
    EXPECT_EQ(b.size(), len);
    memcpy(out, b.data(), len);
    return 0;
}

int gRestarts = 0;
int countRestart() {
    ++gRestarts;
    return 0;
}

// Byte i is seed + 13 * i modulo 256, so bytes(3, 1) is 1, 14, 27. A shorter run is the beginning
// of a longer one with the same seed, so the 16-then-20 case differs in length alone.
Bytes bytes(size_t n, unsigned char seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(seed + i * 13u);
    return b;
}

class SecRngTest : public ::testing::Test {
protected:
    std::string errFile;
    void SetUp() override {
        char tmpl[] = "/tmp/sec_rng_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        errFile = dir_ + "/rng_errors";
        secRng_setErrorFile(errFile.c_str());
        secRng_setSource(scripted);
        secRng_setRestart(countRestart);
        secRng_forget();
        gScript.clear();
        gNext = 0;
        gSourceStatus = 0;
        gRestarts = 0;
    }
    void TearDown() override {
        // The null hooks put the defaults back; two tests below rely on null meaning the built-in
        // source and the real restart request.
        secRng_setErrorFile(nullptr);
        secRng_setSource(nullptr);
        secRng_setRestart(nullptr);
        secRng_forget();
        const std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Draws each scripted output in turn; returns the draws after which the test fired.
    std::vector<size_t> drawAll() {
        // Needs countRestart to be installed, since a firing is seen by gRestarts rising during
        // the draw. Three equal outputs give {1, 2}: the first has nothing to be compared with.
        std::vector<size_t> fired;
        for (size_t i = 0; i < gScript.size(); ++i) {
            const int before = gRestarts;
            // Asks for exactly the scripted length, which works from 8 bytes up; a shorter request
            // would reach the source as a request for 8.
            Bytes out(gScript[i].size());
            EXPECT_EQ(A_SHARandomGenerateBytes(nullptr, out.data(),
                                               static_cast<unsigned>(out.size())),
                      0);
            EXPECT_EQ(out, gScript[i]) << "the output is handed on unchanged";
            if (gRestarts != before)
                fired.push_back(i);
        }
        return fired;
    }
    std::string errors() { return moskTest_readFile(errFile.c_str()); }

private:
    std::string dir_;
};

TEST_F(SecRngTest, WhenTheContinuousTestFires) {
    const struct {
        const char* what;
        std::vector<Bytes> script;
        std::vector<size_t> fired;
    } cases[] = {
        {"the first output is never compared", {bytes(20, 1)}, {}},
        {"two equal 20-byte outputs", {bytes(20, 1), bytes(20, 1)}, {1}},
        {"unequal outputs", {bytes(20, 1), bytes(20, 2), bytes(20, 3)}, {}},
        {"one byte differs", {bytes(20, 1), [] { Bytes b = bytes(20, 1); b[19] ^= 1; return b; }()},
         {}},
        {"16 then 20 bytes are not compared; the 20 replace the saved 16",
         {bytes(16, 1), bytes(20, 1), bytes(20, 1)}, {2}},
        {"a 129-byte output is not saved",
         {bytes(20, 4), bytes(129, 4), bytes(20, 4)}, {2}},
        {"two equal 129-byte outputs are never compared", {bytes(129, 5), bytes(129, 5)}, {}},
        {"128 bytes are still compared", {bytes(128, 6), bytes(128, 6)}, {1}},
        {"three equal outputs fire twice", {bytes(8, 7), bytes(8, 7), bytes(8, 7)}, {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the second case would fire at draw 0, as its first output equals the
        // bytes(20, 1) saved by the first case.
        secRng_forget();
        gScript = c.script;
        gNext = 0;
        EXPECT_EQ(drawAll(), c.fired);
    }
}

// A request below 8 bytes draws a whole 8-byte block, which is what gets compared and saved, and
// the caller receives its first bytes. So {1, a} and {1, b} both yield 0x33 and still pass, as the
// blocks differ from the second byte on.
TEST_F(SecRngTest, ShortOutputsComeFromABlockOfTheirOwnAndTheBlocksAreCompared) {
    // Below 8 bytes equal outputs come by chance (1 in 256 for one byte), equal blocks do not.
    struct Draw {
        unsigned length;  // asked for
        Bytes block;      // what the generator gives for it
    };
    const Bytes a = {0x33, 1, 2, 3, 4, 5, 6, 7};
    const Bytes b = {0x33, 9, 9, 9, 9, 9, 9, 9};
    const struct {
        const char* what;
        std::vector<Draw> draws;
        std::vector<size_t> fired;
    } cases[] = {
        {"a generator stuck on one-byte outputs is caught", {{1, a}, {1, a}}, {1}},
        {"equal one-byte outputs of other blocks pass", {{1, a}, {1, b}}, {}},
        {"seven bytes come from a block too", {{7, bytes(8, 2)}, {7, bytes(8, 2)}}, {1}},
        {"a short output's block is compared with a following 8-byte output",
         {{1, bytes(8, 3)}, {8, bytes(8, 3)}}, {1}},
        {"a short output's block replaces the saved output",
         {{20, bytes(20, 4)}, {1, bytes(8, 4)}, {20, bytes(20, 4)}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        secRng_forget();
        gScript.clear();
        for (const Draw& d : c.draws)
            gScript.push_back(d.block);
        gNext = 0;
        gRestarts = 0;
        std::vector<size_t> fired;
        for (size_t i = 0; i < c.draws.size(); ++i) {
            const Draw& d = c.draws[i];
            // The 0xEE filling makes bytes that the call left unwritten show up as a mismatch.
            Bytes out(d.length, 0xEE);
            ASSERT_EQ(A_SHARandomGenerateBytes(nullptr, out.data(), d.length), 0);
            EXPECT_EQ(out, Bytes(d.block.begin(), d.block.begin() + static_cast<std::ptrdiff_t>(d.length)))
                << "the output is the block's first bytes";
            // gRestarts was zeroed for this case and equals fired.size() until a draw fires;
            // adding the index brings the two level again.
            if (gRestarts != static_cast<int>(fired.size()))
                fired.push_back(i);
        }
        EXPECT_EQ(fired, c.fired);
        // Also shows that a firing does not make the code draw again.
        EXPECT_EQ(gNext, c.draws.size()) << "one block per draw";
    }
    EXPECT_NE(errors().find("Length=8\n"), std::string::npos) << "the block's length is recorded";
}

TEST_F(SecRngTest, FailureRecordIsAppendedAndCarriesNoGeneratorOutput) {
    moskTest_createFile(errFile.c_str());
    {
        // Puts a line in the file first, so the match below proves that records go behind existing
        // text.
        FILE* f = fopen(errFile.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs("earlier line\n", f);
        fclose(f);
    }
    // Reads as DEADBEEF in hex and then as the letters A to P in ASCII, so output leaking into the
    // record in either form is found by the searches below.
    const Bytes same = {0xDE, 0xAD, 0xBE, 0xEF, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46,
                        0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50};
    gScript = {same, same, bytes(20, 9), bytes(20, 9)};
    EXPECT_EQ(drawAll(), (std::vector<size_t>{1, 3}));
    EXPECT_EQ(gRestarts, 2);
    const std::string text = errors();
    const std::string record =
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}:0000 ZR-DruxG user.err RSA: "
        "Continuous RNG Test Failed\nLength=20\n";
    // regex_match must cover the whole text, so an additional line fails the test as well as a
    // missing one.
    EXPECT_TRUE(std::regex_match(text, std::regex("earlier line\n" + record + record))) << text;
    EXPECT_EQ(text.find("DEADBEEF"), std::string::npos);
    EXPECT_EQ(text.find("ABCDEFGHIJKLMNOP"), std::string::npos);
    EXPECT_EQ(text.find("deadbeef"), std::string::npos);
}

TEST_F(SecRngTest, SourceFailureIsReturnedAndSavesNothing) {
    gScript = {bytes(20, 1), bytes(20, 1)};
    Bytes out(20);
    gSourceStatus = 7;
    EXPECT_EQ(A_SHARandomGenerateBytes(nullptr, out.data(), 20), 7);
    gSourceStatus = 0;
    EXPECT_EQ(A_SHARandomGenerateBytes(nullptr, out.data(), 20), 0);
    EXPECT_EQ(gRestarts, 0) << "the failed draw saved nothing to compare with";
    // A null buffer is refused before the source is asked; a draw would have met the length check
    // in scripted.
    EXPECT_EQ(A_SHARandomGenerateBytes(nullptr, nullptr, 4), 1);
}

TEST_F(SecRngTest, TheCryptoKitIsTheDefaultSource) {
    secRng_setSource(nullptr);
    Bytes a(32), b(32);
    ASSERT_EQ(A_SHARandomGenerateBytes(nullptr, a.data(), 32), 0);
    ASSERT_EQ(A_SHARandomGenerateBytes(nullptr, b.data(), 32), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(gRestarts, 0);
    EXPECT_NE(access(errFile.c_str(), F_OK), 0) << "no record without a failure";
}

// The real restart request: inside this test's own PID namespace, marked as a
// sandbox, the request reaches init's queue and its process 1 (nswrap).
TEST_F(SecRngTest, FailureAsksInitForARestart) {
    ASSERT_TRUE(moskTest_privateVolatileFolders());
    ASSERT_NE(moskTest_signalLog(), nullptr) << "NSWRAP_SIGNAL_LOG is not set";
    ASSERT_TRUE(moskTest_createFile(moskTest_signalLog()));
    ASSERT_TRUE(moskTest_createFile(INIT_MSGQ_PATH));
    ASSERT_TRUE(moskTest_createFile(INIT_SANDBOX_MARK));
    // ftok needs an existing file, so INIT_MSGQ_PATH is created before this line. The queue has to
    // exist before the draws that send to it.
    const int queue = msgget(ftok(INIT_MSGQ_PATH, 0), IPC_CREAT | 0600);
    ASSERT_GE(queue, 0);
    secRng_setRestart(nullptr);

    gScript = {bytes(20, 1), bytes(20, 1)};
    drawAll();
    InitMsg m{};
    // IPC_NOWAIT makes a missing message fail at once instead of hanging the test, so the request
    // must already be queued when drawAll returns.
    ASSERT_EQ(msgrcv(queue, &m, INIT_MSG_BODY, 0, IPC_NOWAIT),
              static_cast<ssize_t>(INIT_MSG_BODY));
    EXPECT_EQ(m.action, INIT_SHUTDOWN);
    // The log is written by another process, so the test waits for the line instead of reading
    // once.
    EXPECT_TRUE(moskTest_waitForText(moskTest_signalLog(),
                                     "signal 10 from " + std::to_string(getpid()) + "\n"));
    EXPECT_NE(errors().find("Length=20\n"), std::string::npos);
    // System V queues outlive the process that made them and must be removed by hand.
    msgctl(queue, IPC_RMID, nullptr);
    unlink(INIT_SANDBOX_MARK);
}

}  // namespace
