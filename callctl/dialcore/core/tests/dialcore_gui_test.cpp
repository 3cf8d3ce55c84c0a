// The stand-in GUI's keys reach the dispatcher as kind 9, and its log keeps
// what dialcore posts.
#include "dialcore_test_util.h"

#include "gui_sim.h"
#include "mosk_gui.h"

#include <sys/wait.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Runs the GUI's command-line tool as a separate process and checks the records it leaves on the
// station's queue, then checks the files written by the message recorder. Key numbers and texts
// are followed from the command line through the queue to the guiEvent hook, whose captureless
// lambdas store what they get in variables that outlive the call.
struct GuiCall {
    uint32_t sub;
    uint32_t nargs;
};
std::vector<GuiCall> gGui;

using GuiKeys = DialcoreTest;

TEST_F(GuiKeys, FrontEndKeyArrivesAsKind9) {
    gGui.clear();
    gSkHooks.guiEvent = [](StationContext*, uint32_t sub, const uint32_t*, uint32_t n) {
        gGui.push_back({sub, n});
    };
    std::string cmd = std::string(GUICTL_PATH) + " key 0x2a 3";
    ASSERT_EQ(system(cmd.c_str()), 0);
    FifoRecord* r = nullptr;
    ASSERT_EQ(fifoRead(gSk.cpQueue, &r, 0), 0);
    EXPECT_EQ(r->kind & 0xFFFFu, 9u);
    // Arguments 0x2a and 3 give the kind word 0x032a0009: the second goes into the top byte, so
    // the hook sees sub 0x032a.
    EXPECT_EQ(r->kind, (3u << 24) | (0x2au << 16) | 9u);
    SK_DispatchRecord(st, r);
    evqMsgFree(r);
    ASSERT_EQ(gGui.size(), 1u);
    EXPECT_EQ(gGui[0].sub, 0x032au);
    // The record has 21 words, and the kind word is not counted as an argument.
    EXPECT_EQ(gGui[0].nargs, 20u);
}

// A key with a text carries it in data words 1..20, as the GUI sends it.
TEST_F(GuiKeys, FrontEndKeyCarriesItsText) {
    static std::string gText;
    gSkHooks.guiEvent = [](StationContext*, uint32_t, const uint32_t* a, uint32_t n) {
        char t[SK_GUI_TEXT_MAX + 1];
        SK_EventText(a, n, 1, t, sizeof t);
        gText = t;
    };
    std::string cmd = std::string(GUICTL_PATH) + " key 7 0 'http://10.0.0.1/menu x'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(drain(), 1);
    EXPECT_EQ(gText, "http://10.0.0.1/menu x");
}

TEST_F(GuiKeys, FrontEndRefusesBadInput) {
    // One character more than the 80 bytes that words 1 to 20 can hold.
    const std::string tooLong = " key 1 2 " + std::string(81, 't');
    for (const char* args : {" key", " key 256", " key x", " key 1 2 3 4", tooLong.c_str(), " bogus"}) {
        std::string cmd = std::string(GUICTL_PATH) + args + " 2>/dev/null";
        int rc = system(cmd.c_str());
        EXPECT_EQ(WEXITSTATUS(rc), 2) << args;
    }
    FifoRecord* r = nullptr;
    // A refused command must leave nothing behind on the queue either.
    EXPECT_EQ(fifoRead(gSk.cpQueue, &r, 0), FIFO_ERR_EMPTY);
}

TEST_F(GuiKeys, RecordKeepsEveryMessageAndTheLatestCard) {
    const char* log = "/var/tmp/gui-test.log";
    // The recorder appends, so a log left by an earlier run would shift the lines read below.
    unlink(log);
    auto m = std::make_unique<GuiQueueMessage>();
    std::string card(GUI_TEXT_MAX, 'c');
    card[10] = '\n';
    m->kind = GUIQ_DYNAMIC_CARD;
    m->hasText = 1;
    m->length = static_cast<uint32_t>(card.size());
    memcpy(m->text, card.c_str(), card.size() + 1);
    guiSim_record("XMLMSG", *m, log);
    m->kind = GUIQ_APP_STARTED;
    m->hasText = 0;
    m->length = 0;
    m->text[0] = '\0';
    guiSim_record("XMLMSG", *m, log);
    std::ifstream in(log);
    std::string first, second;
    std::getline(in, first);
    std::getline(in, second);
    // The newline inside the card takes two characters in the log, hence the + 1, and the message
    // stays on one line.
    EXPECT_EQ(first.size(), std::string("XMLMSG kind=53 text=").size() + GUI_TEXT_MAX + 1);
    EXPECT_EQ(second, "XMLMSG kind=56");
    std::ifstream c(GUI_SIM_CARD);
    std::stringstream kept;
    kept << c.rdbuf();
    // The card file, by contrast, keeps the text as it was, with its real newline.
    EXPECT_EQ(kept.str(), card);
}

}  // namespace
