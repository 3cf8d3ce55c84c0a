// The registration data as dialcore runs it: the requests from the station's buttons, then
// line 1 made the current line and the ring list loaded.
#include "dialcore_test_util.h"

#include "dialcore_hooks.h"
#include "sk_recv.h"
#include "srst_hooks.h"

#include <string>
#include <vector>

bool DialcoreTest::gFolders = false;

namespace {

std::vector<std::string> gSteps;

class RegistrationDataHook : public DialcoreTest {};

TEST_F(RegistrationDataHook, EndsWithLineOneCurrentAndTheRingListLoaded) {
    SK_InstallSrstHooks();
    gSkHooks.selectLine = [](StationContext*, uint32_t line) {
        gSteps.push_back("line " + std::to_string(line) + " after " +
                         std::to_string(sentLog().size()) + " requests");
    };
    gSkHooks.loadRingList = [](StationContext*) { gSteps.push_back("ring list"); };
    SkRegState& reg = SK_RegState();
    for (auto& b : reg.buttons)
        b = SccpButtonDef{0, 0};
    reg.buttons[0] = SccpButtonDef{1, 9};   // a line
    reg.buttons[1] = SccpButtonDef{1, 2};   // a speed dial

    gSkHooks.registrationData(st);

    // Soft-key template and sets, one line, one speed dial, available lines, date and time.
    ASSERT_EQ(sentLog().size(), 6u);
    EXPECT_EQ(sentLog().back().id, SCCP_TIMEDATE_REQ);
    EXPECT_EQ(gSteps, (std::vector<std::string>{"line 1 after 6 requests", "ring list"}));
}

}  // namespace
