// The station's side of the call model: the published call state, the deferred reset, the
// status line and the defaults of each connection cycle.
#include "dialcore_test_util.h"

#include "mosk_gui.h"
#include "mosk_lasterror.h"
#include "mosk_status.h"

#include <memory>
#include <vector>

namespace {

struct Slot {
    int index;
    uint32_t state;
    uint32_t hidden = 0;
};

class Calls : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        gui = guiQueueCreate(GUI_QUEUE_XMLMSG);
        ASSERT_GE(gui, 0);
        gSk.initRequestSent = 0;
        gSkHooks.needColdStart = [] {};
    }
    void TearDown() override {
        guiQueueDestroy(gui);
        DialcoreTest::TearDown();
    }
    std::vector<uint32_t> kinds() {
        std::vector<uint32_t> out;
        auto m = std::make_unique<GuiQueueMessage>();
        while (guiQueueRead(gui, m.get(), 0) == GUI_OK)
            out.push_back(m->kind);
        return out;
    }
    int gui = -1;
};

struct PublishCase {
    const char* what;
    std::vector<Slot> slots;
    uint32_t published;
    std::vector<uint32_t> posted;
};

// The published state is the first off-hook, set-up or talking call, else the last of the other
// kept states; with no call it is on hook and the GUI hears that all calls are idle.
TEST_F(Calls, TheCurrentCallStateIsPublishedFromTheSlots) {
    const PublishCase cases[] = {
        {"one ringing and one connected: connected, wherever it stands", {{2, SK_CS_RINGIN}, {5, SK_CS_CONNECTED}},
         SK_CS_CONNECTED, {}},
        {"off hook goes first and tells the GUI", {{1, SK_CS_HOLD}, {3, SK_CS_OFFHOOK}}, SK_CS_OFFHOOK,
         {GUIQ_OFF_HOOK}},
        {"the last of the other kept states", {{0, SK_CS_RINGIN}, {4, SK_CS_HOLD}}, SK_CS_HOLD, {}},
        {"a hidden call is passed over", {{0, SK_CS_CONNECTED, 1}, {1, SK_CS_CALLWAITING}},
         SK_CS_CALLWAITING, {}},
        {"a remote-in-use call alone leaves the handset idle", {{6, SK_CS_REMOTE_MULTILINE}},
         SK_CS_ONHOOK, {GUIQ_ALL_IDLE}},
        {"no call at all", {}, SK_CS_ONHOOK, {GUIQ_ALL_IDLE}},
    };
    for (const auto& c : cases) {
        SK_InitCallModel(st->calls);
        for (const auto& s : c.slots) {
            putCall(s.index, 0x100u + static_cast<uint32_t>(s.index), 1, s.state);
            st->calls.slot[s.index].hidden = s.hidden;
        }
        kinds();
        SK_UpdateCurrentCallState(st);
        EXPECT_EQ(getCurrentCallState(), c.published) << c.what;
        EXPECT_EQ(kinds(), c.posted) << c.what;
    }
}

// A reset asked while a call is up waits; when the last call is cleared and the published state
// finds every call idle, the reset goes on: the unregister, the last error, the restart request.
TEST_F(Calls, AResetWaitsForTheLastCallAndThenGoesOn) {
    SIG3_setRegisterOk(1);
    putCall(7, 0x77, 1, SK_CS_CONNECTED, 1);
    putCall(9, 0x99, 1, SK_CS_REMOTE_MULTILINE);
    st->resetRequested = 1;
    checkreset(0);
    EXPECT_EQ(st->resetRequested, 1u) << "acted during a call";
    EXPECT_EQ(countSent(SCCP_UNREGISTER), 0u);
    EXPECT_EQ(gSk.initRequestSent.load(), 0u);

    SK_ClearSlot(st->calls, 7);
    SK_UpdateCurrentCallState(st);
    EXPECT_EQ(st->resetRequested, 0u);
    EXPECT_EQ(countSent(SCCP_UNREGISTER, 100), 1u);
    EXPECT_EQ(SIG3_LastError(1, 0), 540u);
    EXPECT_EQ(gSk.initRequestSent.load(), 1u);
}

// A hold word postpones a pending restart even when idle; clearing the last one lets it go on.
TEST_F(Calls, AResetHoldPostponesAPendingRestart) {
    SIG3_setRegisterOk(1);
    st->restartRequested = 1;
    SK_SetResetHold(1, 1);
    SK_SetResetHold(0, 1);
    checkreset(0);
    SK_SetResetHold(1, 0);
    EXPECT_EQ(st->restartRequested, 1u);
    EXPECT_EQ(gSk.initRequestSent.load(), 0u);
    SK_SetResetHold(0, 0);
    EXPECT_EQ(st->restartRequested, 0u);
    EXPECT_EQ(countSent(SCCP_UNREGISTER, 100), 1u);
    EXPECT_EQ(gSk.initRequestSent.load(), 1u);
}

// Without a primary connection the handset counts as idle, whatever its slots hold.
TEST_F(Calls, WithoutAPrimaryConnectionAResetGoesOnAtOnce) {
    st->link.sockets[0] = -1;
    putCall(0, 0x10, 1, SK_CS_CONNECTED, 1);
    st->resetRequested = 1;
    checkreset(0);
    EXPECT_EQ(st->resetRequested, 0u);
    EXPECT_EQ(gSk.initRequestSent.load(), 1u);
}

// The call-forward number shows on the status line and sets the status record's flag; an empty
// one clears both. A missed call counts.
TEST_F(Calls, TheStatusLineKeepsTheForwardNumberAndTheMissedCalls) {
    SK_SetCallForward(st, "5551234");
    EXPECT_STREQ(st->calls.cfwdNumber, "5551234");
    EXPECT_EQ(getCFwdAll(), 1u);
    SK_SetCallForward(st, "");
    EXPECT_STREQ(st->calls.cfwdNumber, "");
    EXPECT_EQ(getCFwdAll(), 0u);
    SK_CountMissedCall(st);
    SK_CountMissedCall(st);
    EXPECT_EQ(st->calls.missedCalls, 2u);
    EXPECT_EQ(drain(), 4);   // a status-line refresh each
}

// The defaults of a connection cycle put the per-line words back to 20, zero the counters and
// switch the small-office mode off.
TEST_F(Calls, EachCycleStartsWithTheCallModelsDefaults) {
    st->calls.lineStatusWords[3] = 1;
    st->calls.rxOpened = 4;
    SK_SetSmallOffice(st, 1);
    EXPECT_EQ(GUI_getUseHVX(), 1);
    SK_StationDefaults(st);
    EXPECT_EQ(st->calls.lineStatusWords[3], 20u);
    EXPECT_EQ(st->calls.rxOpened, 0u);
    EXPECT_EQ(st->calls.smallOffice, 0u);
    EXPECT_EQ(GUI_getUseHVX(), 0);
}

}  // namespace
