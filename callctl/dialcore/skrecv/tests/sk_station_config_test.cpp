// The station messages that configure buttons and lines, show prompts and notifies, carry user
// data and ask for statistics, handled into the call model.
#include "dialcore_test_util.h"
#include "sk_test_msgs.h"

#include "sk_recv.h"
#include "sk_station_handlers.h"
#include "srst.h"

#include "mosk_audio.h"
#include "mosk_cid.h"
#include "mosk_gui.h"
#include "mosk_line.h"
#include "mosk_status.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The SRST cache saves at the first time and date after it changed: never to the host's /etc.
class PrivateSrstPath : public ::testing::Environment {
    void SetUp() override {
        snprintf(SK_SrstCache().path, sizeof SK_SrstCache().path, "%s", "/var/tmp/srststate.dat");
    }
};
[[maybe_unused]] const ::testing::Environment* const kSrstPath =
    ::testing::AddGlobalTestEnvironment(new PrivateSrstPath);

class StationConfig : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        gui = guiQueueCreate(GUI_QUEUE_XMLMSG);
        ASSERT_GE(gui, 0);
        snprintf(st->deviceName, sizeof st->deviceName, "QDN0011223344AA");
        SK_RegState().protocolVersion = 17;
        SK_RegState().unicode = 0;
        // Two lines, a speed dial, a service URL and a BLF speed dial.
        ASSERT_EQ(handle(st, buttonTemplate({{1, 9}, {2, 9}, {1, 2}, {1, 20}, {2, 21}})), 1);
        drain();
    }
    void TearDown() override {
        guiQueueDestroy(gui);
        DialcoreTest::TearDown();
    }
    std::vector<std::pair<uint32_t, std::string>> posted() {
        std::vector<std::pair<uint32_t, std::string>> out;
        auto m = std::make_unique<GuiQueueMessage>();
        while (guiQueueRead(gui, m.get(), 0) == GUI_OK)
            out.emplace_back(m->kind, std::string(m->text, m->length));
        return out;
    }
    std::vector<std::string> postedOf(uint32_t kind) {
        std::vector<std::string> out;
        for (auto& [k, t] : posted())
            if (k == kind) out.push_back(t);
        return out;
    }
    ButtonEntry& button(int i) { return st->calls.button[i]; }
    int gui = -1;
};

// Line status of both versions fills the line button and publishes the line data the GUI
// reads; the label's markup bytes are escaped; below protocol version 5 the display options
// read 9.
TEST_F(StationConfig, LineStatusFillsTheLineAndTheLineData) {
    ASSERT_EQ(handle(st, Msg(SCCP_LINE_STAT).u32(1).text("1001", 24).text("Ana Lopez", 40)
                             .text("Ana<&>", 40).u32(0x0F)), 1);
    ASSERT_EQ(handle(st, Msg(SCCP_LINE_STAT_V2).u32(2).u32(0x08).str("1002").str("Bo").str("Desk")), 1);
    EXPECT_STREQ(button(0).area.line.number, "1001");
    EXPECT_STREQ(button(0).area.line.name, "Ana Lopez");
    EXPECT_STREQ(button(0).area.line.label, "Ana\x1e\x1f\x1d");
    EXPECT_EQ(button(0).area.line.displayOptions, 0x0Fu);
    EXPECT_STREQ(button(1).area.line.label, "Desk");
    EXPECT_EQ(button(1).area.line.displayOptions, 0x08u);
    LineStateRecord r{};
    ASSERT_EQ(lineState_read(&r), 0);
    EXPECT_STREQ(r.primaryNumber, "1001");
    EXPECT_STREQ(r.primaryName, "Ana Lopez");
    EXPECT_STREQ(r.lineNumber[1], "1002");
    EXPECT_EQ(r.lineButtonDef[0], 9u);
    EXPECT_TRUE(SK_IsCallLine(st->calls, 1));
    SK_RegState().protocolVersion = 4;
    ASSERT_EQ(handle(st, Msg(SCCP_LINE_STAT).u32(2).text("1002", 24).text("Bo", 40).text("", 40).u32(0x0F)), 1);
    EXPECT_EQ(button(1).area.line.displayOptions, 9u);
    // A line that is not a button changes nothing.
    ASSERT_EQ(handle(st, Msg(SCCP_LINE_STAT).u32(5).text("9", 24).text("x", 40).text("x", 40).u32(0)), 1);
    ASSERT_EQ(lineState_read(&r), 0);
    EXPECT_STREQ(r.lineNumber[4], "");
}

// A speed dial shows its name, or its number when the name is empty.
TEST_F(StationConfig, SpeedDialLabelIsItsNameElseItsNumber) {
    ASSERT_EQ(handle(st, Msg(SCCP_SPEEDDIAL_STAT).u32(1).text("5551000", 24).text("Help & Desk", 40)), 1);
    EXPECT_STREQ(button(2).area.speedDial.label, "Help \x1f Desk");
    ASSERT_EQ(handle(st, Msg(SCCP_SPEEDDIAL_STAT_V2).u32(1).str("5551001").str("")), 1);
    EXPECT_STREQ(button(2).area.speedDial.label, "5551001");
    ASSERT_EQ(handle(st, Msg(SCCP_SPEEDDIAL_STAT).u32(7).text("1", 24).text("x", 40)), 1);   // no button
}

struct LampCase {
    uint32_t stimulus, instance, mode;
    uint32_t waiting;        // the phone's flag after
    uint32_t lineWaiting;    // line 2's flag after
};

// Only stimulus 15 with lamp mode 1 or 2 acts: instance 0 is the phone's indicator and its LED,
// another instance its line button.
TEST_F(StationConfig, MessageWaitingActsOnlyOnItsStimulusAndModes) {
    const LampCase cases[] = {
        {15, 0, 2, 1, 0}, {14, 0, 1, 1, 0}, {15, 0, 3, 1, 0}, {15, 2, 2, 1, 1},
        {15, 9, 1, 1, 1}, {15, 2, 1, 1, 0}, {15, 0, 1, 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(handle(st, Msg(SCCP_SET_LAMP).u32(c.stimulus).u32(c.instance).u32(c.mode)), 1);
        EXPECT_EQ(st->calls.messageWaiting, c.waiting) << c.stimulus << " " << c.instance << " " << c.mode;
        EXPECT_EQ(button(1).area.line.messageWaiting, c.lineWaiting);
        EXPECT_EQ(static_cast<uint32_t>(getMessageWaiting()), c.waiting);
        StatusInfo s{};
        ASSERT_TRUE(getStatusInfo(&s));
        EXPECT_EQ(s.led_status[SK_LED_MESSAGE_WAITING], c.waiting ? 3u : 0u);
        EXPECT_EQ(s.led_color[SK_LED_MESSAGE_WAITING], c.waiting ? 0u : 2u);
    }
}

// Forward status: the forward-all number reaches the status line and the status record.
TEST_F(StationConfig, ForwardAllReachesTheStatusLine) {
    ASSERT_EQ(handle(st, Msg(SCCP_FORWARD_STAT).u32(1).u32(1).u32(1).text("5559999", 24).u32(0)
                             .text("", 24).u32(0).text("", 24)), 1);
    EXPECT_STREQ(st->calls.cfwdNumber, "5559999");
    EXPECT_EQ(getCFwdAll(), 1u);
    ASSERT_EQ(handle(st, Msg(SCCP_FORWARD_STAT).u32(0).u32(1).u32(0).text("", 24).u32(0)
                             .text("", 24).u32(0).text("", 24)), 1);
    EXPECT_EQ(getCFwdAll(), 0u);
}

// Feature status names and sets a feature button; a type that is not a feature changes nothing.
TEST_F(StationConfig, FeatureStatusSetsTheFeatureButton) {
    ASSERT_EQ(handle(st, Msg(SCCP_FEATURE_STAT).u32(2).u32(21).text("Bo's line", 40).u32(2)), 1);
    EXPECT_STREQ(button(4).area.feature.text, "Bo's line");
    EXPECT_EQ(button(4).area.feature.status, 2u);
    ASSERT_EQ(handle(st, Msg(SCCP_FEATURE_STAT_V2).u32(2).u32(21).u32(1).str("Bo")), 1);
    EXPECT_STREQ(button(4).area.feature.text, "Bo");
    EXPECT_EQ(button(4).area.feature.status, 1u);
    ASSERT_EQ(handle(st, Msg(SCCP_FEATURE_STAT).u32(1).u32(9).text("x", 40).u32(5)), 1);
    EXPECT_STREQ(button(0).area.line.number, "");
}

struct UrlCase {
    const char* url;
    const char* stored;
};

// A service URL is stored with "cmxml:" for "http:", ";" for every "&" and the device name for
// "#DEVICENAME#"; V2's empty display name keeps the one before.
TEST_F(StationConfig, ServiceUrlsAreRewrittenAsStored) {
    const UrlCase cases[] = {
        {"http://cm/svc?a=1&b=#DEVICENAME#&c", "cmxml://cm/svc?a=1;b=QDN0011223344AA;c"},
        {"https://cm/x&y", "https://cm/x;y"},
        {"#DEVICENAME#", "QDN0011223344AA"},
        {"ftp://cm/", "ftp://cm/"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(handle(st, Msg(SCCP_SERVICE_URL_STAT).u32(1).text(c.url, 256).text("Services", 40)), 1);
        EXPECT_STREQ(button(3).area.serviceUrl.url, c.stored) << c.url;
    }
    EXPECT_STREQ(button(3).area.serviceUrl.displayName, "Services");
    ASSERT_EQ(handle(st, Msg(SCCP_SERVICE_URL_STAT_V2).u32(1).str("http://v2").str("")), 1);
    EXPECT_STREQ(button(3).area.serviceUrl.url, "cmxml://v2");
    EXPECT_STREQ(button(3).area.serviceUrl.displayName, "Services");
    // A long http URL keeps at most 250 bytes after the prefix, and the field ends in a NUL.
    const std::string longUrl = "http:" + std::string(251, 'u');
    ASSERT_EQ(handle(st, Msg(SCCP_SERVICE_URL_STAT).u32(1).text(longUrl, 256).text("", 40)), 1);
    EXPECT_EQ(strlen(button(3).area.serviceUrl.url), 255u);
    EXPECT_EQ(std::string(button(3).area.serviceUrl.url, 6), "cmxml:");
}

// A version-1 text in three pieces is posted once, whole, as an external card; a piece that
// would make the text reach 4,096 bytes is dropped and the rest still completes it.
TEST_F(StationConfig, UserDataInPiecesIsJoinedAndPostedOnce) {
    auto piece = [](uint32_t seq, const std::string& data) {
        Msg m(SCCP_USER_TO_DEVICE_DATA_V1);
        m.u32(7).u32(1).u32(0).u32(33).u32(static_cast<uint32_t>(data.size())).u32(seq).u32(0).u32(0).u32(0).u32(0);
        m.raw(data.data(), data.size());
        return m;
    };
    ASSERT_EQ(handle(st, piece(0, "<Text>one ")), 1);
    ASSERT_EQ(handle(st, piece(1, "two ")), 1);
    EXPECT_EQ(postedOf(GUIQ_EXT_CARD), std::vector<std::string>{});
    ASSERT_EQ(handle(st, piece(2, "three</Text>")), 1);
    EXPECT_EQ(postedOf(GUIQ_EXT_CARD), std::vector<std::string>{"<Text>one two three</Text>"});

    ASSERT_EQ(handle(st, piece(0, std::string(4000, 'a'))), 1);
    ASSERT_EQ(handle(st, piece(1, std::string(96, 'b'))), 1);   // 4,096: dropped
    ASSERT_EQ(handle(st, piece(2, std::string(95, 'c'))), 1);   // 4,095: kept
    const auto cards = postedOf(GUIQ_EXT_CARD);
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(cards[0], std::string(4000, 'a') + std::string(95, 'c'));

    // A last piece with no text being joined is handled alone; a middle one is dropped.
    ASSERT_EQ(handle(st, piece(1, "lost")), 1);
    ASSERT_EQ(handle(st, piece(2, "<alone/>")), 1);
    EXPECT_EQ(postedOf(GUIQ_EXT_CARD), std::vector<std::string>{"<alone/>"});
}

// A request for the device's capabilities is answered with the capabilities document in the
// device-to-user response of the server's protocol, carrying the request's ids.
TEST_F(StationConfig, DeviceCapabilitiesAreAnsweredNotShown) {
    Msg m(SCCP_USER_TO_DEVICE_DATA);
    const std::string xml = "<?xml version=\"1.0\"?> <getDeviceCaps/>";
    m.u32(5).u32(1).u32(0x44).u32(91).u32(static_cast<uint32_t>(xml.size()));
    m.raw(xml.data(), xml.size());
    ASSERT_EQ(handle(st, m), 1);
    EXPECT_EQ(postedOf(GUIQ_EXT_CARD), std::vector<std::string>{});
    ASSERT_EQ(countSent(SCCP_DEVICE_TO_USER_DATA_RES_V1, 100), 1u);
    const SentMsg& r = sentLog().back();
    uint32_t app, callRef, transaction;
    memcpy(&app, r.body.data(), 4);
    memcpy(&callRef, r.body.data() + 8, 4);
    memcpy(&transaction, r.body.data() + 12, 4);
    EXPECT_EQ(app, 5u);
    EXPECT_EQ(callRef, 0x44u);
    EXPECT_EQ(transaction, 91u);
    const std::string text(r.body.begin() + 40, r.body.end());
    EXPECT_NE(text.find("<deviceCaps version=\"1\">"), std::string::npos);
    EXPECT_EQ(st->calls.userDataSet, 0u);
}

// Notify and priority notify go to status areas 5 and 6 with their time-outs; a time-out of 0
// shows the text on the prompt line; the clears empty the areas.
TEST_F(StationConfig, NotifiesGoToTheirStatusAreas) {
    ASSERT_EQ(handle(st, Msg(SCCP_DISPLAY_NOTIFY).u32(10).text("Call forwarded", 32)), 1);
    ASSERT_EQ(handle(st, Msg(SCCP_DISPLAY_PRI_NOTIFY_V2).u32(3).u32(2).str("Emergency")), 1);
    ASSERT_EQ(handle(st, Msg(SCCP_DISPLAY_NOTIFY_V2).u32(0).str("Plain")), 1);
    ASSERT_EQ(handle(st, Msg(SCCP_CLEAR_NOTIFY)), 1);
    ASSERT_EQ(handle(st, Msg(SCCP_CLEAR_PRI_NOTIFY).u32(2)), 1);
    EXPECT_EQ(postedOf(GUIQ_STATUS_PROMPT),
              (std::vector<std::string>{
                  "area=5&flags=327681&priority=1&wait=10&style=0&text=Call forwarded",
                  "area=6&flags=327681&priority=1&wait=3&style=0&text=Emergency",
                  "area=1&flags=0&priority=0&wait=0&style=0&text=Plain",
                  "area=5&flags=327681&priority=0&wait=0&style=0&text=",
                  "area=6&flags=327681&priority=1&wait=0&style=0&text="}));
    EXPECT_EQ(st->calls.notifyTimeout, 0u);
}

// The station prompt reaches the prompt line while no call has focus and nothing is dialled; a
// call's prompt reaches it while the call has focus; a hidden call's prompt is dropped; the
// first prompts naming "HVX" switch the small-office mode on.
TEST_F(StationConfig, PromptsReachThePromptLineAndTheSmallOfficeMode) {
    ASSERT_EQ(handle(st, Msg(SCCP_DISPLAY_PROMPT).u32(0).text("Your current options", 32).u32(0).u32(0)), 1);
    EXPECT_STREQ(st->calls.stationPrompt, "Your current options");
    EXPECT_STREQ(st->calls.promptLine, "Your current options");
    putCall(4, 0x40, 1, SK_CS_CONNECTED, 1);
    putCall(5, 0x50, 1, SK_CS_HOLD);
    st->calls.slot[5].hidden = 1;
    ASSERT_EQ(handle(st, Msg(SCCP_DISPLAY_PROMPT_V2).u32(0).u32(1).u32(0x40).str("Connected HVX")), 1);
    EXPECT_STREQ(st->calls.slot[4].prompt, "Connected HVX");
    EXPECT_STREQ(st->calls.promptLine, "Connected HVX");
    EXPECT_EQ(st->calls.smallOffice, 1u);
    EXPECT_EQ(GUI_getUseHVX(), 1);
    ASSERT_EQ(handle(st, Msg(SCCP_DISPLAY_PROMPT).u32(0).text("hidden", 32).u32(1).u32(0x50)), 1);
    EXPECT_STREQ(st->calls.slot[5].prompt, "");
    ASSERT_EQ(handle(st, Msg(SCCP_DISPLAY_PROMPT).u32(0).text("Idle", 32).u32(0).u32(0)), 1);
    EXPECT_STREQ(st->calls.stationPrompt, "Idle");
    EXPECT_STREQ(st->calls.promptLine, "Connected HVX") << "a call has focus";
    ASSERT_EQ(handle(st, Msg(SCCP_CLEAR_PROMPT).u32(1).u32(0x40)), 1);
    EXPECT_STREQ(st->calls.slot[4].prompt, "");
    ASSERT_EQ(handle(st, Msg(SCCP_CLEAR_PROMPT).u32(0).u32(0)), 1);
    EXPECT_STREQ(st->calls.stationPrompt, "");
}

// Selected soft keys become the event bits of the codes the template gives the chosen set's
// masked positions: for no call the idle selection, for a call its slot.
TEST_F(StationConfig, SelectedSoftKeysBecomeEventBits) {
    SkRegState& reg = SK_RegState();
    reg.softKeySets = SccpSoftKeySetsRec{};
    reg.softKeySets.sets[2].templateIndex[0] = 1;
    reg.softKeySets.sets[2].templateIndex[1] = 2;
    reg.softKeySets.sets[2].templateIndex[2] = 3;
    gSk.softKeyEvents[0] = 3;
    gSk.softKeyEvents[1] = 9;
    gSk.softKeyEvents[2] = 40;   // not an event bit
    ASSERT_EQ(handle(st, Msg(SCCP_SELECT_SOFTKEYS).u32(0).u32(0).u32(2).u32(0x7)), 1);
    EXPECT_EQ(st->calls.idleSoftKeySet, 2);
    EXPECT_EQ(st->calls.idleSoftKeyEvents, (1u << 3) | (1u << 9));
    putCall(1, 0x11, 1, SK_CS_CONNECTED, 1);
    ASSERT_EQ(handle(st, Msg(SCCP_SELECT_SOFTKEYS).u32(1).u32(0x11).u32(2).u32(0x2)), 1);
    EXPECT_EQ(st->calls.slot[1].softKeyEvents, 1u << 9);
    EXPECT_EQ(st->calls.slot[1].softKeyMask, 0x2u);
    ASSERT_EQ(handle(st, Msg(SCCP_SELECT_SOFTKEYS).u32(1).u32(0x99).u32(2).u32(0x2)), 1);   // unknown call
    ASSERT_EQ(handle(st, Msg(SCCP_SELECT_SOFTKEYS).u32(0).u32(0).u32(40).u32(0x7)), 1);      // no such set
    EXPECT_EQ(st->calls.idleSoftKeySet, -1);
    EXPECT_EQ(st->calls.idleSoftKeyEvents, 0u);
}

// A presence answer with status 3 ends the entry's subscription and, with the sending cursor on
// its list, restarts the batches; a presence status marks the entry subscribed with its state.
TEST_F(StationConfig, PresenceAnswersChangeTheirCallerIdEntries) {
    SIG3GUI_clearCidList(CID_LIST_PLACED);
    const int64_t id = addCid(CID_LIST_PLACED, 0, "5551111");
    ASSERT_GT(id, 0);
    ASSERT_EQ(handle(st, Msg(SCCP_BLF_STATUS).u32(static_cast<uint32_t>(id)).u32(0).u32(2)), 1);
    CidRecord r{};
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &r, CID_NEWEST), 0);
    EXPECT_EQ(r.status, 2u);
    EXPECT_EQ(r.subscribed, 1u);
    ASSERT_EQ(TM_Create_Timer(&st->blfSendingTimer, "BLFSendingTimer", [](void*) {}, st, 500, 500, 0), TM_OK);
    st->blfCurrentList = CID_LIST_PLACED;
    st->blfListDone = 4;
    ASSERT_EQ(handle(st, Msg(SCCP_BLF_SUBSCRIBE_RES).u32(static_cast<uint32_t>(id)).u32(0).u32(0).u32(3)), 1);
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &r, CID_NEWEST), 0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.subscribed, 0u);
    EXPECT_EQ(st->blfListDone, static_cast<uint32_t>(CID_LIST_PLACED));
    TM_Delete_Timer(&st->blfSendingTimer);
    // Ids of no list (low bits above 3) are ignored.
    EXPECT_EQ(handle(st, Msg(SCCP_BLF_STATUS).u32(0x24).u32(0).u32(1)), 1);
}

// The voxhub side of the reply path, on the queue voxhub would own: it answers one statistics
// request with a record whose word n holds 1000 + n.
class FakeVoxhub {
public:
    FakeVoxhub() {
        moskTest_createFile(AUD_EVENT_QUEUE);
        q_ = msgget(ftok(AUD_EVENT_QUEUE, 0), IPC_CREAT | 0600);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakeVoxhub() {
        thread_.join();
        msgctl(q_, IPC_RMID, nullptr);
    }
    uint32_t stream = 0, size = 0;

private:
    void serve() {
        struct {
            long type;
            AudioEvent ev;
        } in{};
        if (msgrcv(q_, &in, sizeof in.ev, 0, 0) < 0 || in.ev.code != AUD_EV_STREAM_STATS) return;
        size = in.ev.arg.w[0];
        stream = in.ev.arg.w[3];
        struct {
            long type;
            uint32_t w[64];
        } out{};
        out.type = AUD_EV_STREAM_STATS;
        for (uint32_t n = 0; n < 64; ++n) out.w[n] = 1000 + n;
        msgsnd(static_cast<int>(in.ev.arg.w[1]), &out, size, IPC_NOWAIT);
    }
    int q_ = -1;
    std::thread thread_;
};

uint32_t word(const SentMsg& m, size_t at) {
    uint32_t v;
    memcpy(&v, m.body.data() + at, 4);
    return v;
}

// The connection statistics of a call's stream come from the media server's answer: packets
// sent, octets sent, packets received, octets received, lost, jitter and latency from its
// record's bytes 8, 132, 4, 136, 24, 12 and 60.
TEST_F(StationConfig, ConnectionStatisticsComeFromTheMediaServersRecord) {
    putCall(3, 0x33, 1, SK_CS_CONNECTED, 1);
    st->calls.slot[3].mediaActive = 1;
    st->calls.slot[3].passThruId = 77;
    uint32_t stream = 0, size = 0;
    {
        FakeVoxhub voxhub;
        Msg m(SCCP_CONN_STATS_REQ);
        m.text("1001", 24).u32(0x33).u32(0);
        ASSERT_EQ(handle(st, m), 1);
        stream = voxhub.stream;
        size = voxhub.size;
    }
    EXPECT_EQ(stream, 77u);
    EXPECT_EQ(size, 256u);
    ASSERT_EQ(countSent(SCCP_CONN_STATS_RES, 100), 1u);
    const SentMsg& r = sentLog().back();
    const uint32_t want[] = {1000 + 8 / 4, 1000 + 132 / 4, 1000 + 4 / 4, 1000 + 136 / 4,
                             1000 + 24 / 4, 1000 + 12 / 4, 1000 + 60 / 4};
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(word(r, 32 + 4 * i), want[i]) << "counter " << i;
    EXPECT_EQ(word(r, 24), 0x33u);
    EXPECT_TRUE(st->calls.slot[3].userFlags & SK_UF_STATS_TAKEN);
}

// Without the media server's queue the request is answered at once with zero counters.
TEST_F(StationConfig, WithoutTheMediaServerTheCountersAreZero) {
    Msg m(SCCP_CONN_STATS_REQ);
    m.text("1001", 24).u32(0x99).u32(1);
    ASSERT_EQ(handle(st, m), 1);
    ASSERT_EQ(countSent(SCCP_CONN_STATS_RES, 100), 1u);
    const SentMsg& r = sentLog().back();
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(word(r, 32 + 4 * i), 0u) << "counter " << i;
}

}  // namespace
