// The SRST cache as dialcore calls it: the registration data ends with line 1 current and the
// ring list loaded; the configured slots become the cache's server list.
#include "dialcore_test_util.h"

#include "dialcore_hooks.h"
#include "sk_recv.h"
#include "sk_srst_glue.h"
#include "srst.h"

#include <arpa/inet.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

std::vector<std::string> gSteps;

using SrstGlue = DialcoreTest;

TEST_F(SrstGlue, RegistrationDataEndsWithLineOneCurrentAndTheRingListLoaded) {
    SK_InstallSrstHooks();
    gSkHooks.loadRingList = [](StationContext* s) {
        gSteps.push_back("ring list after " + std::to_string(sentLog().size()) + " requests, line " +
                         std::to_string(s->calls.button[0].selected));
    };
    SK_SetButton(st->calls, 0, 1, SK_BTN_LINE);
    SK_CopyText(st->calls.button[0].area.line.label, sizeof st->calls.button[0].area.line.label,
                "1001");
    SK_SetButton(st->calls, 1, 1, SK_BTN_SPEEDDIAL);

    gSkHooks.registrationData(st);

    // Soft-key template and sets, one line, one speed dial, available lines, date and time.
    ASSERT_EQ(sentLog().size(), 6u);
    EXPECT_EQ(sentLog().back().id, SCCP_TIMEDATE_REQ);
    EXPECT_EQ(gSteps, (std::vector<std::string>{"ring list after 6 requests, line 1"}));
    EXPECT_EQ(SK_SelectedLine(st->calls), 0);
}

TEST_F(SrstGlue, TheConfiguredSlotsBecomeTheCachesServerList) {
    snprintf(st->slots[0].name, sizeof st->slots[0].name, "cm-a");
    snprintf(st->slots[1].name, sizeof st->slots[1].name, "cm-b");
    st->slots[0].address = 0x0A000001;
    st->slots[1].address = 0x0A000002;
    st->slots[0].port = 2000;
    st->slots[1].port = 2001;
    SK_SrstKeepServerList(st);
    std::lock_guard<std::mutex> g(SK_SrstCache().lock);
    const SrstServerListMsg& list = SK_SrstCache().current.servers;
    EXPECT_STREQ(list.names[1], "cm-b");
    EXPECT_EQ(list.ports[1], 2001u);
    EXPECT_EQ(list.addresses[0], htonl(0x0A000001));
}

}  // namespace
