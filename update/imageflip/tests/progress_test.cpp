// The progress callbacks: counters, percentages, lines and prompts, and what
// they ask of the screen.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imageflip.h"

namespace {

// Feeds numbered events to prog_main and prog_addon and checks the counters, log lines, screen
// calls and prompts that result. The fakes below stand in for the screen and the platform and
// append what they are asked to gCalls and gPrompts, so order can be compared as text. In these
// events 0 clears the counts, 1 to 3 carry the download's total, progress and end, and 4 to 7 the
// installation's total, start, progress and end. The progress state is global, so the fixture
// resets it before each test.
std::vector<std::string> gCalls;  // the test's thread only
// What fakeStart returns: 1 lets the drawing go on, -1 plays a screen that cannot be started.
int gStartRc = 1;
int fakeStart(int charger) {
    gCalls.push_back("start " + std::to_string(charger));
    return gStartRc;
}
void fakeDraw(int p) { gCalls.push_back("draw " + std::to_string(p)); }
void fakePower(int on) { gCalls.push_back("power " + std::to_string(on)); }
const ProgScreenOps kFake = {fakeStart, fakeDraw, fakePower};

// The prompts handed to the platform for the GUI: "ID (DURATION) V...".
std::vector<std::string> gPrompts;  // the test's thread only
// Returns 0 after storing the prompt as text, for example "7999 (255) 25" for one value.
int recordPrompt(int id, int duration, const int* values, int count) {
    std::string p = std::to_string(id) + " (" + std::to_string(duration) + ")";
    for (int i = 0; i < count; ++i)
        p += " " + std::to_string(values[i]);
    gPrompts.push_back(p);
    return 0;
}
int one() { return 1; }
int zero() { return 0; }
void noSleep(unsigned) {}
const ExtPlatform kPlat = {one, one, one, zero, zero, zero, zero, zero, noSleep, recordPrompt};
// Looks for the whole text, not a part of it, among the prompts since the last clear.
bool prompted(const std::string& p) {
    for (const std::string& s : gPrompts)
        if (s == p)
            return true;
    return false;
}

class Progress : public ::testing::Test {
protected:
    // The call lists are cleared last, so anything the reset or the two setters ask of the fakes
    // does not show up in a test.
    void SetUp() override {
        std::memset(&Cfg, 0, sizeof Cfg);
        out_ = open_memstream(&buf_, &len_);
        Cfg.out = out_;
        prog_reset();
        prog_setScreen(&kFake);
        ext_setPlatform(&kPlat);
        gCalls.clear();
        gPrompts.clear();
        gStartRc = 1;
    }
    void TearDown() override {
        prog_setScreen(nullptr);
        ext_setPlatform(nullptr);
        Cfg.out = nullptr;
        std::fclose(out_);
        std::free(buf_);
    }
    // Returns only what was logged since the previous call, so a test keeps the text in a variable
    // when it has several lines to look for.
    std::string log() {
        std::fflush(out_);
        std::string s(buf_ + taken_, len_ - taken_);
        taken_ = len_;
        return s;
    }
    FILE* out_ = nullptr;
    char* buf_ = nullptr;
    size_t len_ = 0, taken_ = 0;
};

TEST(ProgPercent, ZeroTotalIsAHundredAndNoneGoesAbove) {
    struct Case {
        // 1 of 3 gives 33, so the result is rounded down, and 9 of 3 is held at 100. In the last
        // case the total is exactly twice the count; multiplying by 100 needs more than 32 bits to
        // reach 50.
        uint64_t done, total;
        int want;
    } cases[] = {{0, 0, 100}, {5, 0, 100}, {0, 7, 0}, {1, 3, 33}, {3, 3, 100}, {9, 3, 100}, {0xFFFFFFFFull, 0x1FFFFFFFEull, 50}};
    for (const Case& c : cases)
        EXPECT_EQ(prog_percent(c.done, c.total), c.want) << c.done << "/" << c.total;
}

TEST_F(Progress, TheDownloadReportsItsPercentageAndPromptsOnlyWhileTheGuiRuns) {
    struct Case {
        uint32_t os;
        int local, noGui;
        bool prompt;
    } cases[] = {{0, 0, 0, true}, {0, 1, 0, false}, {0, 0, 1, false}, {1, 0, 0, false}};
    for (const Case& c : cases) {
        Cfg.osMode = c.os;
        Cfg.localMode = c.local;
        Cfg.noGui = c.noGui;
        prog_main(0, 0, 0);
        // Totals add up to 300 + 100 = 400, so 100 bytes received are 25 %. Event 3 then raises
        // the count to the full 400 without being given a size.
        prog_main(1, 0, 300);
        prog_main(1, 0, 100);
        prog_main(2, 0, 100);
        std::string l = log();
        EXPECT_NE(l.find("TFTP 25 %\n"), std::string::npos) << l;
        EXPECT_EQ(l.find("phrase 7999 (255): 25\n") != std::string::npos, c.prompt) << l;
        // The prompt reaches the GUI, not only the log.
        EXPECT_EQ(prompted("7999 (255) 25"), c.prompt);
        // Otherwise the 25 % prompt of the first case would also be found in the later ones, which
        // expect none.
        gPrompts.clear();
        prog_main(3, 0, 0);
        EXPECT_NE(log().find("TFTP 100 %\n"), std::string::npos);
        ProgCounters pc;
        prog_counters(&pc);
        EXPECT_EQ(pc.dlDone, 400u);
    }
    prog_main(0, 0, 0);
    prog_main(3, 0, 0);  // nothing to download: complete
    EXPECT_NE(log().find("TFTP 100 %\n"), std::string::npos);
}

TEST_F(Progress, TheInstallationCountsEntriesAndImagesByTypeAndDrivesTheScreen) {
    // The whole is 200 for the entries, 600 for the main image and 200 for the recovery image,
    // 1000 in all. The steps then give 100, 100 + 300, 100 + 600, 700 + 100 and 700 + 200, hence
    // 10, 40, 70, 80 and 90 %. It ends at 90 because the link's 100 is never reported as done, and
    // event 7 completes only the type it names.
    prog_main(4, FT_FILE, 100);
    prog_main(4, FT_LINK, 100);
    prog_main(4, FT_VELK, 600);
    prog_main(4, FT_VELK, 600);  // set, not added
    prog_main(4, FT_VELKR, 200);
    prog_main(5, 0, 1);
    prog_main(5, 0, 0);  // started once a run
    prog_main(6, FT_FILE, 100);
    prog_main(6, FT_VELK, 50);   // per cent of the main image
    prog_main(6, FT_VELK, 100);
    prog_main(6, FT_VELKR, 50);
    prog_main(7, FT_VELKR, 0);
    std::vector<std::string> want = {"start 1", "draw 0", "draw 0", "draw 10", "draw 40", "draw 70", "draw 80", "draw 90", "power 0"};
    EXPECT_EQ(gCalls, want);
    std::string l = log();
    EXPECT_NE(l.find("Starting Update ......\n"), std::string::npos);
    EXPECT_NE(l.find("......................... 40% complete\n"), std::string::npos);
    EXPECT_NE(l.find("......................... 90% complete\n"), std::string::npos);
    ProgCounters c;
    prog_counters(&c);
    EXPECT_EQ(c.entTotal, 200u);
    EXPECT_EQ(c.mainDone, 600u);
    EXPECT_EQ(c.recDone, 200u);
    EXPECT_EQ(c.screen, 1);
    prog_main(0, 0, 0);
    prog_counters(&c);
    EXPECT_EQ(c.entTotal + c.mainTotal + c.recDone, 0u);
}

// The second event 5 must not call start again after the failure, and no draw or power call may
// follow. With no totals given, the end reports 100 %.
TEST_F(Progress, AFailedScreenIsNeverRetriedAndTheLinesGoOn) {
    gStartRc = -1;
    prog_main(5, 0, 0);
    prog_main(5, 0, 0);
    prog_main(6, FT_FILE, 10);
    prog_main(7, FT_FILE, 0);
    EXPECT_EQ(gCalls, std::vector<std::string>{"start 0"});
    EXPECT_NE(log().find("......................... 100% complete\n"), std::string::npos);
    prog_setScreen(nullptr);  // no framebuffer at all
    prog_reset();
    prog_main(5, 0, 0);
    prog_main(7, FT_FILE, 0);
    // Still the one call from the first half: without a screen nothing more was asked of the fake.
    EXPECT_EQ(gCalls.size(), 1u);
}

// The add-on's total is 50 + 150 = 200, so 50 done is 25 %. Had the recovery image's 100 been
// counted, a 75 % line would appear. Event 7 reports 100 % from there, and again after event 0 has
// cleared the total, while the index 2/3 outlives that clearing. The screen is not called at all.
TEST_F(Progress, TheAddOnCallbackCountsItsOwnAndPromptsWithTheIndex) {
    prog_setAddon(2, 3);
    prog_addon(4, FT_FILE, 50);
    prog_addon(4, FT_VELK, 5000);  // images are not the add-on's
    prog_addon(4, FT_FILE, 150);
    prog_addon(6, FT_FILE, 50);
    prog_addon(6, FT_VELKR, 100);
    std::string l = log();
    EXPECT_NE(l.find("AOM(2/3)............... 25% complete\n"), std::string::npos) << l;
    EXPECT_NE(l.find("phrase 7988 (255): 2 3 25\n"), std::string::npos) << l;
    EXPECT_TRUE(prompted("7988 (255) 2 3 25"));
    EXPECT_EQ(l.find("AOM(2/3)............... 75%"), std::string::npos);
    prog_addon(7, FT_FILE, 0);
    EXPECT_NE(log().find("AOM(2/3)............... 100% complete\n"), std::string::npos);
    prog_addon(0, 0, 0);
    prog_addon(7, FT_FILE, 0);
    EXPECT_NE(log().find("AOM(2/3)............... 100% complete\n"), std::string::npos);  // total 0
    Cfg.noGui = 1;
    prog_addon(6, FT_FILE, 1);
    EXPECT_EQ(log().find("phrase"), std::string::npos);
    EXPECT_TRUE(gCalls.empty());
}

}  // namespace
