// The transition table against the meaning of its names: each state name
// says whether the link is up, how many DSP channels and RTP streams are
// open, whether the UI is active and whether the handset sleeps; the
// expected cell of every (state, event) pair follows from that and the rules
// of the actions, and must be the table's.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pw_table.h"

namespace {

struct Activity {
    bool link;
    int dsp;
    int rtp;
    bool ui;
    bool sleep;
    bool operator==(const Activity&) const = default;
};

int countBefore(const std::string& name, const char* what) {
    auto at = name.find(std::string("_") + what);
    if (at == std::string::npos || at < 1)
        return 0;
    return name[at - 1] - '0';
}

Activity meaning(const std::string& name) {
    Activity a{};
    a.link = name.find("active") != std::string::npos || name.find("standby") != std::string::npos ||
             name == "state_big_sleep";
    a.dsp = countBefore(name, "dsp");
    a.rtp = countBefore(name, "rtp");
    a.ui = name.size() > 3 && name.compare(name.size() - 3, 3, "_ui") == 0;
    a.sleep = name.find("big_sleep") != std::string::npos;
    return a;
}

int stateOf(const Activity& a) {
    for (int s = 0; s < kPwStates; ++s)
        if (meaning(kPwStateNames[s]) == a)
            return s;
    return -2;
}

// The policy of an activity: the points name what draws most (two DSP
// channels, else two streams, else one stream with its channel, else one channel).
int policyOf(const Activity& a) {
    if (a.sleep)
        return a.link ? PW_POLICY_BIG_SLEEP : kPwNone;  // the scanning sleep keeps its policy
    std::string n = "policy_";
    const char* load = a.dsp == 2 ? "2_rtp_2_dsp" : a.rtp == 2 ? "2_rtp_1_dsp" : a.rtp == 1 ? "1_rtp_1_dsp"
                                                                        : a.dsp == 1 ? "1_dsp" : "";
    if (!*load)
        n += a.link ? "standby" : "scanning";
    else
        n += std::string(a.link ? "active_" : "roam_") + load;
    if (a.ui)
        n += "_ui";
    for (int p = 0; p < kPwPolicies; ++p)
        if (n == kPwPolicyNames[p])
            return p;
    return -2;
}

bool idle(const Activity& a) { return a.dsp == 0 && a.rtp == 0; }

PwCell expected(int state, int event) {
    const PwCell invalid{kPwNone, kPwNone, PW_X};
    Activity a = meaning(kPwStateNames[state]);
    Activity b = a;
    b.sleep = false;
    switch (event) {
    case PW_EV_WLAN_CONNECTED:
    case PW_EV_WLAN_DISCONNECTED:
        if (a.link == (event == PW_EV_WLAN_CONNECTED))
            return invalid;
        b.link = !a.link;
        break;
    case PW_EV_OPEN_DSP:
    case PW_EV_CLOSE_DSP:
        b.dsp += event == PW_EV_OPEN_DSP ? 1 : -1;
        if (b.dsp < 0 || b.dsp > 2)
            return invalid;
        break;
    case PW_EV_OPEN_RTP:
    case PW_EV_CLOSE_RTP:
        b.rtp += event == PW_EV_OPEN_RTP ? 1 : -1;
        if (b.rtp < 0 || b.rtp > 2)
            return invalid;
        break;
    case PW_EV_UI_ACTIVE:
    case PW_EV_UI_NOT_ACTIVE:
        if (a.ui == (event == PW_EV_UI_ACTIVE))
            return invalid;
        b.ui = !a.ui;
        break;
    case PW_EV_BIG_SLEEP:
        // Only an idle handset without UI sleeps, and only once.
        if (a.sleep || a.ui || !idle(a))
            return invalid;
        b.sleep = true;
        break;
    }
    char action;
    if (event == PW_EV_BIG_SLEEP)
        action = PW_B;
    else if (event == PW_EV_UI_ACTIVE)
        action = PW_U;
    else if (!b.ui && idle(b))
        action = PW_T;  // nothing left to do: the display goes and big sleep is due
    else if (event == PW_EV_UI_NOT_ACTIVE)
        action = b.link && b.dsp == 0 ? PW_S : PW_D;  // streams alone on a link keep the display
    else
        action = PW_S;
    return PwCell{static_cast<int8_t>(stateOf(b)), static_cast<int8_t>(policyOf(b)), action};
}

std::string show(const PwCell& c) {
    return std::to_string(c.next) + "/" + std::to_string(c.policy) + "/" + c.action;
}

}  // namespace

// Every name of a state means a distinct activity, so the derivation can find each state.
TEST(PwTable, EachStateNameIsADistinctActivity) {
    for (int s = 0; s < kPwStates; ++s)
        EXPECT_EQ(stateOf(meaning(kPwStateNames[s])), s) << kPwStateNames[s];
    EXPECT_EQ(std::strcmp(kPwStateNames[PW_STATE_FULL], "state_roam_2_rtp_2_dsp_ui"), 0);
    EXPECT_EQ(std::strcmp(kPwPolicyNames[PW_POLICY_FULL], "policy_roam_2_rtp_2_dsp_ui"), 0);
}

// All 342 cells are what the activity of the state and the event make of them.
TEST(PwTable, EveryCellFollowsFromTheStateNamesAndTheActionRules) {
    int cells = 0;
    for (int s = 0; s < kPwStates; ++s)
        for (int e = 0; e < kPwEvents; ++e, ++cells) {
            PwCell want = expected(s, e);
            const PwCell& got = kPwTable[s][e];
            EXPECT_EQ(show(got), show(want)) << kPwStateNames[s] << " " << kPwEventNames[e];
        }
    EXPECT_EQ(cells, 342);
}

// The cases named for the machine, read straight from the table.
TEST(PwTable, NamedCases) {
    EXPECT_EQ(show(kPwTable[0][8]), "36/20/B");
    EXPECT_EQ(show(kPwTable[9][8]), "37/-1/B");  // no policy: 21 is never selected
    EXPECT_EQ(show(kPwTable[23][PW_EV_OPEN_DSP]), "24/14/S");
    EXPECT_EQ(kPwTable[20][PW_EV_UI_NOT_ACTIVE].action, PW_S);
    EXPECT_EQ(kPwTable[22][PW_EV_UI_NOT_ACTIVE].action, PW_S);
    EXPECT_EQ(show(kPwTable[9][PW_EV_WLAN_DISCONNECTED]), "-1/-1/X");
    for (int s = 0; s < kPwStates; ++s)
        for (int e = 0; e < kPwEvents; ++e)
            EXPECT_NE(kPwTable[s][e].policy, 21) << s << " " << e;
}
