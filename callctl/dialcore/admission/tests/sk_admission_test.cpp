// The admission: the stream arithmetic, the table loads, the one outstanding request and how
// its answer reaches the waiting entries, the 5-s expiry, and the replies to the calls.
#include "dialcore_test_util.h"
#include "sk_admission.h"

#include "sccp_msg.h"
#include "tm_engine.h"

#include "mosk_gui.h"
#include "mosk_misc.h"

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

bool DialcoreTest::gFolders = false;

namespace {

struct Request {
    uint32_t packet, bandwidth;
    bool operator==(const Request&) const = default;
};
struct Reply {
    uint32_t status, dirs, conference, stream;
    bool operator==(const Reply&) const = default;
};
std::vector<Request> gRequests;
std::vector<Reply> gReplies;
std::vector<int> gTimer;

int recordRequest(uint32_t p, uint32_t b) {
    gRequests.push_back({p, b});
    return 0;
}
void recordReply(uint32_t s, uint32_t d, uint32_t c, uint32_t str) { gReplies.push_back({s, d, c, str}); }
void recordTimer(int start) { gTimer.push_back(start); }

uint32_t word(const std::vector<uint8_t>& b, size_t i) {
    uint32_t w = 0;
    if (b.size() >= (i + 1) * 4) memcpy(&w, b.data() + i * 4, 4);
    return w;
}

// The admission with its outside calls recorded; replies stay in the test.
class Admit : public ::testing::Test {
protected:
    void SetUp() override {
        gRequests.clear();
        gReplies.clear();
        gTimer.clear();
        saved = gSkAdmitOps;
        gSkAdmitOps = {recordRequest, recordReply, recordTimer};
        SK_AdmitInit();
        gRequests.clear();
    }
    void TearDown() override { gSkAdmitOps = saved; }
    SkAdmitOps saved{};
};

TEST(AdmitArithmetic, StreamBandwidthFollowsTheRateTable) {
    // A stream's bandwidth and packet size come from its codec rate and packet time.
    struct Row {
        uint32_t cap, ms;
        bool enc;
        uint32_t bw, packet;
    } rows[] = {
        {4, 20, false, 83200, 208}, {4, 20, true, 87200, 218},  {2, 30, false, 76800, 288},
        {11, 30, false, 20800, 78}, {9, 30, false, 18100, 67},  {82, 20, false, 51200, 128},
        {25, 20, false, 83200, 208}, {86, 20, false, 83200, 208}, {4, 0, false, 83200, 208},
        {10, 10, true, 62400, 78},
    };
    for (const Row& r : rows) {
        uint32_t bw = 0, packet = 0;
        SK_StreamBandwidth(r.cap, r.ms, r.enc, &bw, &packet);
        EXPECT_EQ(bw, r.bw) << r.cap << "/" << r.ms << "/" << r.enc;
        EXPECT_EQ(packet, r.packet) << r.cap << "/" << r.ms << "/" << r.enc;
    }
}

TEST(AdmitArithmetic, TableLoadIsTheLargestConference) {
    // Streams of one conference add up; conferences and whole-call entries stand alone.
    struct Row {
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> entries;  // conf, stream, bw, pk
        uint32_t load, packet;
    } rows[] = {
        {{{7, 1, 90000, 200}, {7, 2, 70000, 180}}, 160000, 200},
        {{{7, 1, 90000, 200}, {8, 1, 70000, 240}}, 90000, 240},
        {{{7, 0, 83200, 208}, {7, 1, 50000, 100}}, 50000, 100},   // the whole call follows its stream
        {{{5, 0, 83200, 208}, {9, 1, 30000, 60}, {9, 2, 30000, 60}, {9, 3, 30000, 60}}, 90000, 208},
        {{}, 0, 0},
    };
    for (const Row& r : rows) {
        BandwidthTable t{};
        for (auto [c, s, b, p] : r.entries) ASSERT_GE(SK_TableRecord(t, c, s, b, p), 0);
        SK_TableLoad(t);
        EXPECT_EQ(t.load, r.load);
        EXPECT_EQ(t.packetSize, r.packet);
    }
}

TEST(AdmitArithmetic, EntriesStaySortedAndUpdateInPlace) {
    // Entries are kept by conference, then stream; a second record of one stream updates it.
    BandwidthTable t{};
    SK_TableRecord(t, 9, 2, 1, 1);
    SK_TableRecord(t, 3, 5, 2, 2);
    SK_TableRecord(t, 9, 1, 3, 3);
    t.entry[0].status = SK_BW_WAITING_ANSWER;
    EXPECT_EQ(SK_TableRecord(t, 3, 5, 4, 4), 0);
    ASSERT_EQ(t.count, 3u);
    EXPECT_EQ(t.entry[0].conference, 3u);
    EXPECT_EQ(t.entry[0].bandwidth, 4u);
    EXPECT_EQ(t.entry[0].status, static_cast<uint32_t>(SK_BW_WAITING_ANSWER));
    EXPECT_EQ(t.entry[1].stream, 1u);
    EXPECT_EQ(t.entry[2].stream, 2u);
    EXPECT_EQ(SK_TableRemove(t, 9, 1), 1);
    EXPECT_EQ(SK_TableRemove(t, 9, 1), 0);
    ASSERT_EQ(t.count, 2u);
    EXPECT_EQ(t.entry[1].stream, 2u);
}

// Single-threaded on purpose: the thread sanitizer reports the inversion it provokes.
TEST(AdmitLockOrder, CallTableUnderTheAdmissionLockIsCaught) {
    // Taking the call-table lock while holding the admission lock counts as a violation.
    const uint32_t before = SK_AdmitOrderViolations();
    { SkAdmitCallLock c; SkAdmitGuard a; }
    EXPECT_EQ(SK_AdmitOrderViolations(), before);
    { SkAdmitGuard a; SkAdmitCallLock c; }
    EXPECT_EQ(SK_AdmitOrderViolations(), before + 1);
}

TEST_F(Admit, FirstReservationAsksAndTheAnswerRepliesOncePerEntry) {
    // One request goes out; its answer reaches the entry of both tables with one reply.
    ASSERT_EQ(SK_ReserveBandwidth(41, 0, SK_BW_DEFAULT, SK_BW_DEFAULT_PACKET, SK_DIR_BOTH), 1);
    EXPECT_EQ(gRequests, (std::vector<Request>{{208, 83200}}));
    EXPECT_EQ(gTimer, (std::vector<int>{1}));
    EXPECT_TRUE(gReplies.empty());
    EXPECT_EQ(SK_AdmitState().outstanding, 1u);
    SK_TspecAnswer(1);
    EXPECT_EQ(gReplies, (std::vector<Reply>{{1, 3, 41, 0}}));
    EXPECT_EQ(SK_AdmitState().outstanding, 0u);
    EXPECT_EQ(gTimer.back(), 0);
}

TEST_F(Admit, UnchangedLoadWhileOutstandingGetsThatAnswer) {
    // A reservation that leaves the load as it is waits for the outstanding answer.
    SK_ReserveBandwidth(41, 0, SK_BW_DEFAULT, SK_BW_DEFAULT_PACKET, SK_DIR_BOTH);
    SK_ReserveBandwidth(42, 0, SK_BW_DEFAULT, SK_BW_DEFAULT_PACKET, SK_DIR_BOTH);
    EXPECT_EQ(gRequests.size(), 1u);
    EXPECT_TRUE(gReplies.empty());
    SK_TspecAnswer(0);
    EXPECT_EQ(gReplies, (std::vector<Reply>{{0, 3, 41, 0}, {0, 3, 42, 0}}));
    EXPECT_EQ(gRequests.size(), 1u);
    // Nothing outstanding: a new entry at the same load is answered at once with the last result.
    SK_ReserveBandwidth(43, 0, SK_BW_DEFAULT, SK_BW_DEFAULT_PACKET, SK_DIR_RX);
    EXPECT_EQ(gReplies.back(), (Reply{0, 2, 43, 0}));
    EXPECT_EQ(gRequests.size(), 1u);
}

TEST_F(Admit, ChangedLoadWhileOutstandingIsDelayedAndAskedAfterTheAnswer) {
    // A reservation that changes the load waits, then is asked for once the first is answered.
    SK_ReserveBandwidth(7, 1, 90000, 200, SK_DIR_RX);
    SK_ReserveBandwidth(7, 2, 70000, 180, SK_DIR_RX);
    EXPECT_EQ(gRequests, (std::vector<Request>{{200, 90000}}));
    EXPECT_EQ(SK_AdmitState().rx.entry[1].status, static_cast<uint32_t>(SK_BW_WAITING_DELAYED));
    SK_TspecAnswer(1);
    EXPECT_EQ(gReplies, (std::vector<Reply>{{1, 2, 7, 1}}));
    EXPECT_EQ(gRequests.back(), (Request{200, 160000}));
    EXPECT_EQ(SK_AdmitState().rx.entry[1].status, static_cast<uint32_t>(SK_BW_WAITING_ANSWER));
    SK_TspecAnswer(1);
    EXPECT_EQ(gReplies.back(), (Reply{1, 2, 7, 2}));
    EXPECT_EQ(gRequests.size(), 2u);
}

TEST_F(Admit, FullTableRefusesAtOnce) {
    // The 51st stream of a table is refused with an immediate failure reply.
    for (uint32_t i = 1; i <= SK_BW_ENTRIES; ++i) ASSERT_EQ(SK_ReserveBandwidth(i, 0, 1000, 10, SK_DIR_TX), 1);
    gReplies.clear();
    EXPECT_EQ(SK_ReserveBandwidth(99, 4, 1000, 10, SK_DIR_TX), 0);
    EXPECT_EQ(gReplies, (std::vector<Reply>{{0, 1, 99, 4}}));
    EXPECT_EQ(SK_AdmitState().tx.count, SK_BW_ENTRIES);
}

TEST_F(Admit, ReleaseBackToNothingAsksForNothing) {
    // Releasing the last entry asks the WLAN layer for (0, 0) and needs no answer.
    SK_ReserveBandwidth(41, 0, SK_BW_DEFAULT, SK_BW_DEFAULT_PACKET, SK_DIR_BOTH);
    SK_TspecAnswer(1);
    gTimer.clear();
    EXPECT_EQ(SK_ReleaseBandwidth(41, 0, SK_DIR_BOTH), 1);
    EXPECT_EQ(gRequests.back(), (Request{0, 0}));
    EXPECT_EQ(SK_AdmitState().outstanding, 0u);
    EXPECT_TRUE(gTimer.empty());
    EXPECT_EQ(SK_ReleaseBandwidth(41, 0, SK_DIR_BOTH), 0);
}

TEST_F(Admit, UnsolicitedRefusalResetsAndRepliesToEveryone) {
    // A refusal nobody waited for empties the tables and refuses every call (conference -1).
    SK_ReserveBandwidth(41, 0, SK_BW_DEFAULT, SK_BW_DEFAULT_PACKET, SK_DIR_BOTH);
    SK_TspecAnswer(1);
    gReplies.clear();
    SK_TspecAnswer(0);
    EXPECT_EQ(gReplies, (std::vector<Reply>{{0, 3, UINT32_MAX, UINT32_MAX}}));
    EXPECT_EQ(gRequests.back(), (Request{0, 0}));
    EXPECT_EQ(SK_AdmitState().rx.count + SK_AdmitState().tx.count, 0u);
}

// ---- on the station: the queue, the timer and the calls ----

uint64_t gNowMs = 1000000;
const SkTimeOps kClock = {[] { return gNowMs; }, [](uint32_t ms) { gNowMs += ms; }, nullptr, nullptr,
                          [] { return 0; }, nullptr, nullptr};
std::vector<std::string> gRings;

class AdmitCalls : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        sk_setTimeOps(&kClock);
        gui = guiQueueCreate(GUI_QUEUE_XMLMSG);
        ASSERT_GE(gui, 0);
        SK_InstallAdmission();
        gRings.clear();
        gSkHooks.ringerCommand = [](StationContext*, uint32_t ref, uint32_t line, uint32_t mode, uint32_t d) {
            gRings.push_back(std::to_string(ref) + "/" + std::to_string(line) + "/" + std::to_string(mode) +
                             "/" + std::to_string(d));
        };
        saved = gSkAdmitOps;
        gSkAdmitOps.updateBandwidth = recordRequest;
        gSkAdmitOps.requestTimer = recordTimer;
        SK_AdmitInit();
        gRequests.clear();
    }
    void TearDown() override {
        gSkAdmitOps = saved;
        guiQueueDestroy(gui);
        sk_setTimeOps(nullptr);
        DialcoreTest::TearDown();
    }
    std::vector<std::string> prompts() {
        std::vector<std::string> out;
        auto m = std::make_unique<GuiQueueMessage>();
        while (guiQueueRead(gui, m.get(), 0) == GUI_OK)
            if (m->kind == GUIQ_STATUS_PROMPT) out.emplace_back(m->text, m->length);
        return out;
    }
    // Dispatches the queue, noting GUI events to ourselves instead of running them.
    std::vector<uint32_t> drainGuiEvents() {
        std::vector<uint32_t> events;
        FifoRecord* r = nullptr;
        while (fifoRead(gSk.cpQueue, &r, 0) == 0) {
            if ((r->kind & 0xFFFFu & ~SK_OWN_POST) == SK_EV_GUI)
                events.push_back((r->kind >> 16) & 0xFFu);
            else
                SK_DispatchRecord(st, r);
            evqMsgFree(r);
        }
        return events;
    }
    const SentMsg* sent(uint32_t id) const {
        for (auto& m : sentLog())
            if (m.id == id) return &m;
        return nullptr;
    }
    int gui = -1;
    SkAdmitOps saved{};
};

TEST_F(AdmitCalls, RingWaitsForTheGrant) {
    // A ring-in asks 83,200 bps and 208 bytes; the ringer command runs only at the grant.
    putCall(0, 41, 1, SK_CS_RINGIN);
    gSkHooks.admitRing(st, 0);
    EXPECT_EQ(gRequests, (std::vector<Request>{{208, 83200}}));
    {
        SkCallLock g(SK_CallTableLock());
        CallSlot& s = st->calls.slot[0];
        EXPECT_EQ(s.userFlags & SK_UF_ADMISSION_MASK, 0x60u);
        s.userFlags |= SK_UF_RING_WAITS_ADMIT;   // a set ringer came meanwhile
        s.ringMode = 2;
        s.ringDuration = 1;
    }
    drain();
    EXPECT_TRUE(gRings.empty());
    ASSERT_EQ(PostTspecResponse(1, 0), 0);
    drain();   // the answer, then its reply
    EXPECT_EQ(gRings, (std::vector<std::string>{"41/1/2/1"}));
    EXPECT_EQ(st->calls.slot[0].userFlags & SK_UF_ADMISSION_MASK, 0u);
    gSkHooks.releaseBandwidth(st, 0);
    EXPECT_EQ(gRequests.back(), (Request{0, 0}));
    EXPECT_EQ(st->calls.slot[0].userFlags & SK_UF_ADMISSION_MASK, 0u);
}

TEST_F(AdmitCalls, RefusedRingEndsTheCallHere) {
    // A refused ring shows "Network Busy" and ends the call locally, kept for a missed entry.
    putCall(0, 41, 1, SK_CS_RINGIN, 1);
    gSkHooks.admitRing(st, 0);
    PostTspecResponse(0, 0);
    drain();
    EXPECT_TRUE(gRings.empty());
    EXPECT_EQ(st->calls.slot[0].callRef, 0u);
    EXPECT_EQ(st->calls.lastLocalEndRef, 41u);
    auto p = prompts();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_NE(p[0].find("area=6&flags=327684&priority=0&wait=5&style=9"), std::string::npos) << p[0];
    EXPECT_NE(p[0].find("5820"), std::string::npos) << p[0];
}

TEST_F(AdmitCalls, GrantedReceiveChannelIsAcknowledged) {
    // A granted unicast receive channel gets its acknowledge with status 0, pass-through and port.
    putCall(0, 41, 1, SK_CS_CONNECTED, 1);
    st->calls.slot[0].localRtpPort = 16384;
    EXPECT_EQ(SK_AdmitReceive(st, 0, 500, 77, 4, 20, 0), 1);
    EXPECT_EQ(gRequests, (std::vector<Request>{{208, 83200}}));
    EXPECT_EQ(SK_AdmitTransmit(st, 0, 500, 77, 4, 20, 1), 1);
    EXPECT_EQ(gRequests.size(), 1u);   // outstanding: the changed load waits
    PostTspecResponse(1, 0);
    drain();
    const SentMsg* ack = sent(SCCP_OPEN_RX_CHANNEL_ACK);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(word(ack->body, 0), 0u);
    std::vector<uint32_t> words;
    for (size_t i = 0; i < ack->body.size() / 4; ++i) words.push_back(word(ack->body, i));
    EXPECT_NE(std::find(words.begin(), words.end(), 77u), words.end());
    EXPECT_NE(std::find(words.begin(), words.end(), 16384u), words.end());
    EXPECT_EQ(gRequests.back(), (Request{218, 87200}));   // the transmit side asked after the answer
}

TEST_F(AdmitCalls, ReceiveAskedAgainWhileWaitingIsReservedAfterTheAnswer) {
    // A second receive admission before the answer is reserved again once the answer comes.
    putCall(0, 41, 1, SK_CS_CONNECTED, 1);
    EXPECT_EQ(SK_AdmitReceive(st, 0, 500, 77, 4, 20, 0), 1);
    EXPECT_EQ(SK_AdmitReceive(st, 0, 500, 77, 4, 20, 1), 1);   // now encrypted
    EXPECT_EQ(gRequests.size(), 1u);
    EXPECT_EQ(st->calls.slot[0].userFlags & (SK_UF_RX_ADMIT_ASKED | SK_UF_RX_ADMIT_AGAIN),
              static_cast<uint32_t>(SK_UF_RX_ADMIT_ASKED | SK_UF_RX_ADMIT_AGAIN));
    PostTspecResponse(1, 0);
    drain();
    EXPECT_EQ(gRequests.back(), (Request{218, 87200}));
    EXPECT_EQ(st->calls.slot[0].userFlags & SK_UF_RX_ADMIT_AGAIN, 0u);
    EXPECT_EQ(sent(SCCP_OPEN_RX_CHANNEL_ACK), nullptr);   // the acknowledge waits for that answer
    PostTspecResponse(1, 0);
    drain();
    ASSERT_NE(sent(SCCP_OPEN_RX_CHANNEL_ACK), nullptr);
    // The end of the call releases both of its reservations.
    gSkHooks.releaseBandwidth(st, 0);
    EXPECT_EQ(gRequests.back(), (Request{0, 0}));
    EXPECT_EQ(SK_AdmitState().rx.count + SK_AdmitState().tx.count, 0u);
}

TEST_F(AdmitCalls, TwoReceiveChannelsOfOneCallEachGetTheirOwnAcknowledge) {
    // Two receive channels of one call opened back to back: whether the first answer comes
    // before or after the second open, each channel is acknowledged once, with its own port.
    struct Case {
        const char* name;
        bool answerBetween;
    };
    for (const Case c : {Case{"answer after both opens", false}, Case{"answer between the opens", true}}) {
        SCOPED_TRACE(c.name);
        sentLog().clear();
        SK_AdmitInit();
        gRequests.clear();
        putCall(0, 41, 1, SK_CS_CONNECTED, 1);
        auto open = [&](uint16_t port, uint32_t stream) {
            {
                SkCallLock g(SK_CallTableLock());
                SkCallModel& m = st->calls;
                m.rx[m.rxCount++] = SkRxChannel{port, 500, stream, 0};
                m.slot[0].localRtpPort = port;   // as the open records it before the admission
                m.slot[0].passThruId = stream;
            }
            if (SK_AdmitReceive(st, 0, 500, stream, 4, 20, 0) != 1)
                ADD_FAILURE() << "stream " << stream << " did not wait for the admission";
        };
        // Answers every request the admission made until it asks nothing more.
        auto answerAll = [&] {
            for (size_t asked = 0; asked < gRequests.size() && asked < 8; ++asked) {
                PostTspecResponse(1, 0);
                drain();
            }
            drain();
        };
        open(16384, 77);
        if (c.answerBetween) answerAll();
        open(16386, 78);
        answerAll();
        std::vector<std::pair<uint32_t, uint32_t>> acks;   // pass-through, port
        for (auto& m : sentLog())
            if (m.id == SCCP_OPEN_RX_CHANNEL_ACK) {
                EXPECT_EQ(word(m.body, 0), 0u);
                acks.emplace_back(word(m.body, 3), word(m.body, 2));
            }
        std::sort(acks.begin(), acks.end());
        EXPECT_EQ(acks, (std::vector<std::pair<uint32_t, uint32_t>>{{77, 16384}, {78, 16386}}));
        gSkHooks.releaseBandwidth(st, 0);
        SkCallLock g(SK_CallTableLock());
        st->calls.rxCount = 0;
        st->calls.rx[0] = st->calls.rx[1] = SkRxChannel{};
        st->calls.slot[0] = CallSlot{};
    }
}

TEST_F(AdmitCalls, RevokeFailsMediaAndEndsCallsButHeldOnes) {
    // An unsolicited refusal: open media fails, EndCall goes out, a held call stays.
    putCall(0, 41, 1, SK_CS_CONNECTED, 1);
    putCall(1, 42, 2, SK_CS_HOLD);
    st->calls.slot[0].localRtpPort = 16384;
    SK_AdmitReceive(st, 0, 500, 77, 4, 20, 0);
    PostTspecResponse(1, 0);
    drain();
    sentLog().clear();
    st->calls.slot[0].userFlags |= SK_UF_UNICAST;   // the channel is open again
    PostTspecResponse(0, 0);
    drain();
    prompts();
    const SentMsg* ack = sent(SCCP_OPEN_RX_CHANNEL_ACK);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(word(ack->body, 0), 1u);
    const SentMsg* end = sent(SCCP_SOFTKEY_EVENT);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(word(end->body, 0), 9u);
    EXPECT_EQ(word(end->body, 1), 1u);
    EXPECT_EQ(word(end->body, 2), 41u);
    EXPECT_EQ(countSent(SCCP_SOFTKEY_EVENT), 1u);
    EXPECT_EQ(st->calls.slot[1].callRef, 42u);
}

TEST_F(AdmitCalls, PendingActionRunsAtTheGrantOrIsRefused) {
    // An off-hook admission without a call keeps the user's action until it is answered.
    struct Row {
        uint32_t result, code, argument;
        uint32_t id, w0, w1;   // message sent, its first words (id 0: none)
        uint32_t guiEvent;
    } rows[] = {
        {1, 5, 7, SCCP_STIMULUS, 2, 7, 0},  {1, 6, 0, SCCP_STIMULUS, 15, 0, 0},
        {1, 4, 2, SCCP_SOFTKEY_EVENT, 2, 2, 0}, {1, 10, 3, SCCP_STIMULUS, 21, 3, 0},
        {1, 11, 4, SCCP_STIMULUS, 23, 4, 0}, {1, 2, 1, SCCP_OFFHOOK, 1, 0, 0},
        {0, 5, 7, 0, 0, 0, SK_GUI_PENDING_REFUSED},
    };
    for (const Row& r : rows) {
        SK_AdmitInit();
        sentLog().clear();
        prompts();
        SK_AdmitOffHook(st, 0);
        SK_SetPendingAction(SK_AdmitState().pending.directions, r.code, r.argument, 0, "");
        PostTspecResponse(static_cast<int>(r.result), 0);
        const auto events = drainGuiEvents();
        EXPECT_EQ(SK_PendingAction().directions, 0u) << r.code;
        if (r.id) {
            const SentMsg* m = sent(r.id);
            ASSERT_NE(m, nullptr) << r.code;
            if (r.id == SCCP_OFFHOOK) {
                // No call yet: the short form, the argument the user's last key.
                EXPECT_TRUE(m->body.empty()) << r.code;
                EXPECT_EQ(st->calls.lastKey, r.argument);
            } else {
                EXPECT_EQ(word(m->body, 0), r.w0) << r.code;
                EXPECT_EQ(word(m->body, 1), r.w1) << r.code;
            }
            EXPECT_TRUE(events.empty());
        } else {
            EXPECT_TRUE(sentLog().empty());
            EXPECT_EQ(events, (std::vector<uint32_t>{r.guiEvent}));
            EXPECT_EQ(prompts().size(), 1u);
            EXPECT_EQ(gRequests.back(), (Request{0, 0}));
        }
    }
}

TEST_F(AdmitCalls, SilentAccessPointCountsAsGrantAfterFiveSeconds) {
    // No answer within 5 s: TSPECReqTimer posts a grant to ourselves and the ring goes on.
    gSkAdmitOps.requestTimer = SK_DefaultAdmitOps().requestTimer;
    TmEngine engine;
    tmEngine_initManual(engine);
    tmEngine_useForProcess(&engine);
    SK_CreateTimers(st);
    putCall(0, 41, 1, SK_CS_RINGIN);
    gSkHooks.admitRing(st, 0);
    st->calls.slot[0].userFlags |= SK_UF_RING_WAITS_ADMIT;
    ASSERT_TRUE(tmEngine_isRunning(engine, &st->tspecReqTimer));
    tmEngine_advanceTo(engine, 4999 * 1000ull);
    EXPECT_EQ(drain(), 0);
    tmEngine_advanceTo(engine, 5000 * 1000ull);
    EXPECT_FALSE(tmEngine_isRunning(engine, &st->tspecReqTimer));
    drain();
    EXPECT_EQ(gRings.size(), 1u);
    EXPECT_EQ(SK_AdmitState().outstanding, 0u);
    tmEngine_useForProcess(nullptr);
}

}  // namespace
