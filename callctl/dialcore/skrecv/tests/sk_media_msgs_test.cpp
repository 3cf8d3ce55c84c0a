// The media channel messages against the audio client and the tables: the media server's
// queue is read and its port answers given from the wait of the reply, so each handler runs
// through to its acknowledge.
#include "dialcore_test_util.h"
#include "sk_test_msgs.h"

#include "sk_recv.h"
#include "sk_station_handlers.h"

#include "mosk_audio.h"
#include "mosk_audiovar.h"
#include "mosk_gui.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <deque>
#include <string>
#include <vector>

namespace {

struct Event {
    uint32_t code;
    std::vector<uint32_t> w;
    std::vector<uint8_t> block;  // audio variable 3 as code 34 found it
};

int gMedia = -1;
uint64_t gNow = 5000;
std::deque<uint32_t> gPorts;  // the next answers to code 97
std::vector<Event> gEvents;

// What the media server would do while a client waits: take its events, answer the port
// requests, copy audio variable 3 and mark it taken.
void serveMedia() {
    struct {
        long type;
        AudioEvent ev;
    } w{};
    while (msgrcv(gMedia, &w, sizeof w.ev, 0, IPC_NOWAIT) > 0) {
        Event e{w.ev.code, std::vector<uint32_t>(w.ev.arg.w, w.ev.arg.w + 24), {}};
        if (w.ev.code == AUD_EV_ASSIGN_PORT) {
            struct {
                long type;
                uint32_t port;
            } r{AUD_EV_ASSIGN_PORT, gPorts.empty() ? 0u : gPorts.front()};
            if (!gPorts.empty()) gPorts.pop_front();
            msgsnd(static_cast<int>(w.ev.arg.w[1]), &r, sizeof r.port, IPC_NOWAIT);
        } else if (w.ev.code == AUD_EV_OPEN_EGRESS) {
            e.block.resize(64);
            getGAudioVarVal(AUD_VAR_EGRESS_OPEN, 64, e.block.data());
            uint8_t head[4];
            memcpy(head, e.block.data(), 4);
            head[2] = 0;
            setGAudioVarVal(AUD_VAR_EGRESS_OPEN, 4, head);
        }
        gEvents.push_back(e);
    }
}
const uint8_t kZeros[64] = {};
const AudReplyClock kClock = {[] { return gNow; },
                              [](uint32_t ms) {
                                  gNow += ms;
                                  serveMedia();
                              }};

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

class MediaMsgs : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        AUD_setReplyClock(&kClock);
        ASSERT_TRUE(moskTest_createFile(AUD_EVENT_QUEUE));
        gMedia = msgget(ftok(AUD_EVENT_QUEUE, 0), IPC_CREAT | 0600);
        ASSERT_GE(gMedia, 0);
        gui = guiQueueCreate(GUI_QUEUE_XMLMSG);
        ASSERT_GE(gui, 0);
        gPorts.clear();
        gEvents.clear();
        gLbrCodec = 0;
        SK_RegState().protocolVersion = 17;
        putCall(0, 41, 1, SK_CS_CONNECTED, 1);
    }
    void TearDown() override {
        gLbrCodec = 0;
        msgctl(gMedia, IPC_RMID, nullptr);
        guiQueueDestroy(gui);
        AUD_setReplyClock(nullptr);
        DialcoreTest::TearDown();
    }
    // An open receive channel: conference, pass-through, 20 ms, the capability, the reference,
    // the key and salt lengths (the key bytes are 0xA0 + i), RFC 2833 type 101.
    int openRx(uint32_t conf, uint32_t pass, uint32_t cap, uint32_t ref, uint16_t keyLen = 0, uint16_t saltLen = 0) {
        Msg m(SCCP_OPEN_RX_CHANNEL);
        m.u32(conf).u32(pass).u32(20).u32(cap).u32(0).u32(0).u32(ref).u32(keyLen ? 1 : 0).raw(&keyLen, 2).raw(&saltLen, 2);
        for (int i = 0; i < 32; ++i) {
            const uint8_t b = static_cast<uint8_t>(0xA0 + i);
            m.raw(&b, 1);
        }
        m.raw(kZeros, 16).u32(101).u32(8).u32(9).u32(10);
        const int rc = handle(st, m);
        serveMedia();
        return rc;
    }
    int startTx(uint32_t conf, uint32_t pass, uint32_t cap, uint32_t ref, uint32_t id = SCCP_START_MEDIA_TX) {
        Msg m(id);
        m.u32(conf).u32(pass).u32(0x0100007F).u32(30000).u32(20).u32(cap).u32(0xB8).u32(0).u32(1).u32(0).u32(ref);
        m.u32(0).u32(0).raw(kZeros, 48).u32(101).u32(3).u32(0).u32(0);
        const int rc = handle(st, m);
        serveMedia();
        return rc;
    }
    std::vector<const Event*> events(uint32_t code) {
        std::vector<const Event*> out;
        for (const Event& e : gEvents)
            if (e.code == code) out.push_back(&e);
        return out;
    }
    std::vector<uint32_t> postedKinds() {
        std::vector<uint32_t> out;
        auto m = std::make_unique<GuiQueueMessage>();
        while (guiQueueRead(gui, m.get(), 0) == GUI_OK) out.push_back(m->kind);
        return out;
    }
    const SentMsg* lastSent(uint32_t id) {
        const SentMsg* found = nullptr;
        for (auto& m : sentLog())
            if (m.id == id) found = &m;
        return found;
    }
    int gui = -1;
};

TEST_F(MediaMsgs, AnOpenReceiveChannelOpensTheEgressSideAndAcknowledgesItsPort) {
    // The port comes from the media server, the egress open carries it with the key cut to 16 in
    // audio variable 3, the acknowledge gives status 0 and the port, and the GUI hears of it.
    gPorts = {16500};
    ASSERT_EQ(openRx(500, 77, 4, 41, 300, 14), 1);
    const SentMsg* ack = lastSent(SCCP_OPEN_RX_CHANNEL_ACK);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(u32(ack->body, 0), 0u);
    EXPECT_EQ(u32(ack->body, 8), 16500u);
    EXPECT_EQ(u32(ack->body, 12), 77u);
    auto opens = events(AUD_EV_OPEN_EGRESS);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]->w[0], 500u);
    EXPECT_EQ(opens[0]->w[1], 77u);
    EXPECT_EQ(opens[0]->w[2], 1u);
    EXPECT_EQ(opens[0]->w[3], 4u);
    EXPECT_EQ(opens[0]->w[4], 20u);
    const std::vector<uint8_t>& b = opens[0]->block;
    EXPECT_EQ(b[0] | (b[1] << 8), 16500);
    EXPECT_EQ(b[16] | (b[17] << 8), 16);  // key length cut
    EXPECT_EQ(b[18] | (b[19] << 8), 14);
    EXPECT_EQ(b[20], 0xA0);
    EXPECT_EQ(b[35], 0xAF);
    EXPECT_EQ(u32(b, 52), 101u);
    // The order of the media server calls: the port, the stop of tones, the open.
    std::vector<uint32_t> codes;
    for (const Event& e : gEvents) codes.push_back(e.code);
    EXPECT_EQ(codes, (std::vector<uint32_t>{AUD_EV_ASSIGN_PORT, AUD_EV_TONE_OFF, AUD_EV_OPEN_EGRESS}));
    EXPECT_EQ(st->calls.rxCount, 1u);
    EXPECT_EQ(st->calls.rx[0].rtpPort, 16500u);
    EXPECT_STREQ(st->calls.rxCodec, "G.711u");
    EXPECT_EQ(st->calls.slot[0].localRtpPort, 16500);
    EXPECT_EQ(st->calls.slot[0].rxExtra[0], 101u);
    EXPECT_NE(st->calls.slot[0].userFlags & SK_UF_UNICAST, 0u);
    auto kinds = postedKinds();
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), uint32_t{GUIQ_CALL_ACTIVITY}), kinds.end());
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), uint32_t{GUIQ_MEDIA_INFO}), kinds.end());

    // Its close closes the egress side and empties the table.
    gEvents.clear();
    ASSERT_EQ(handle(st, Msg(SCCP_CLOSE_RX_CHANNEL).u32(500).u32(77)), 1);
    serveMedia();
    EXPECT_EQ(events(AUD_EV_CLOSE_EGRESS).size(), 1u);
    EXPECT_EQ(st->calls.rxCount, 0u);
}

TEST_F(MediaMsgs, ReceiveChannelFailuresAnswerStatusOneWithPortZero) {
    // A seventh receive channel, and a media server that keeps answering an open channel's port
    // (8 times) or none, are refused with status 1 and port 0 and open nothing.
    struct Case {
        const char* what;
        std::deque<uint32_t> answers;
        uint32_t open;  // receive channels open before
    };
    const Case cases[] = {
        {"seventh", {}, 6},
        {"repeats", {16400, 16400, 16400, 16400, 16400, 16400, 16400, 16400, 16402}, 1},
        {"none", {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        st->calls.rxCount = 0;
        for (uint32_t i = 0; i < c.open; ++i) st->calls.rx[st->calls.rxCount++] = {16400 + 2 * i, 900 + i, 900 + i};
        sentLog().clear();
        gEvents.clear();
        gPorts = c.answers;
        ASSERT_EQ(openRx(500, 77, 4, 41), 1);
        const SentMsg* ack = lastSent(SCCP_OPEN_RX_CHANNEL_ACK);
        ASSERT_NE(ack, nullptr);
        EXPECT_EQ(u32(ack->body, 0), 1u);
        EXPECT_EQ(u32(ack->body, 8), 0u);
        EXPECT_TRUE(events(AUD_EV_OPEN_EGRESS).empty());
        EXPECT_EQ(st->calls.rxCount, c.open);
        EXPECT_EQ(events(AUD_EV_ASSIGN_PORT).size(), c.open == 6 ? 0u : std::min<size_t>(c.answers.size(), 8));
    }
}

TEST_F(MediaMsgs, AnUnknownReferenceMakesAHiddenSlotThatTheCloseFrees) {
    // The media of a call the phone does not know gets a hidden remote-in-use slot; the close
    // with the same ids clears it.
    gPorts = {16600};
    ASSERT_EQ(openRx(600, 88, 4, 0x999), 1);
    const int slot = SK_FindCallByRef(st->calls, 0x999);
    ASSERT_GE(slot, 0);
    const CallSlot& s = st->calls.slot[slot];
    EXPECT_EQ(s.state, static_cast<uint32_t>(SK_CS_REMOTE_MULTILINE));
    EXPECT_EQ(s.hidden, 1u);
    EXPECT_EQ(s.userFlags & (SK_UF_MEDIA_OF_UNKNOWN | SK_UF_UNICAST),
              static_cast<uint32_t>(SK_UF_MEDIA_OF_UNKNOWN | SK_UF_UNICAST));
    ASSERT_NE(lastSent(SCCP_OPEN_RX_CHANNEL_ACK), nullptr);
    EXPECT_EQ(u32(lastSent(SCCP_OPEN_RX_CHANNEL_ACK)->body, 0), 0u);
    ASSERT_EQ(handle(st, Msg(SCCP_CLOSE_RX_CHANNEL).u32(600).u32(88)), 1);
    EXPECT_LT(SK_FindCallByRef(st->calls, 0x999), 0);
    EXPECT_GE(SK_FindCallByRef(st->calls, 41), 0);  // the known call stays
}

TEST_F(MediaMsgs, StartMediaTransmissionOpensTheIngressSideForSupportedCodecsOnly) {
    // A supported capability opens the ingress side with the remote, precedence and key; 86 without
    // the low-bit-rate codecs opens nothing (codec "None"); with them it opens as "iLBC"; a seventh
    // transmit channel sends no answer and opens nothing.
    ASSERT_EQ(startTx(500, 77, 4, 41), 1);
    auto opens = events(AUD_EV_OPEN_INGRESS);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]->w[3], 0x0100007Fu);
    EXPECT_EQ(opens[0]->w[4], 30000u);
    EXPECT_EQ(opens[0]->w[5], 4u);
    EXPECT_EQ(opens[0]->w[8], 0xB8u);
    EXPECT_EQ(opens[0]->w[19], 101u);
    EXPECT_STREQ(st->calls.txCodec, "G.711u");
    EXPECT_EQ(st->calls.mediaTransmitting, 1u);
    StatusInfo info{};
    ASSERT_NE(getStatusInfo(&info), 0);
    EXPECT_EQ(info.tos_value, 0xB8u >> 2);  // the precedence's DSCP
    // The kept start message has no key.
    EXPECT_EQ(st->calls.lastMediaStart.present, 1u);
    for (size_t i = 4 + 52; i < 4 + 84; ++i) EXPECT_EQ(st->calls.lastMediaStart.bytes[i], 0) << i;
    EXPECT_EQ(u32(std::vector<uint8_t>(st->calls.lastMediaStart.bytes, st->calls.lastMediaStart.bytes + 120), 12),
              0x0100007Fu);

    gEvents.clear();
    ASSERT_EQ(startTx(500, 78, 86, 41), 1);
    EXPECT_TRUE(events(AUD_EV_OPEN_INGRESS).empty());
    EXPECT_STREQ(st->calls.txCodec, "None");
    EXPECT_EQ(st->calls.txCount, 1u);
    gLbrCodec = 1;
    ASSERT_EQ(startTx(500, 78, 86, 41), 1);
    EXPECT_EQ(events(AUD_EV_OPEN_INGRESS).size(), 1u);
    EXPECT_STREQ(st->calls.txCodec, "iLBC");

    for (uint32_t p = 79; st->calls.txCount < SK_MEDIA_CHANNELS; ++p) ASSERT_EQ(startTx(500, p, 4, 41), 1);
    gEvents.clear();
    sentLog().clear();
    ASSERT_EQ(startTx(500, 99, 4, 41), 1);
    EXPECT_TRUE(events(AUD_EV_OPEN_INGRESS).empty());
    EXPECT_TRUE(sentLog().empty());

    ASSERT_EQ(handle(st, Msg(SCCP_STOP_MEDIA_TX).u32(500).u32(77)), 1);
    serveMedia();
    EXPECT_EQ(events(AUD_EV_CLOSE_INGRESS).size(), 1u);
    EXPECT_EQ(st->calls.mediaTransmitting, 0u);
    EXPECT_EQ(st->calls.txCount, SK_MEDIA_CHANNELS - 1u);
}

TEST_F(MediaMsgs, MulticastReceptionOpensEvenAnUnsupportedCodecAndAcknowledges) {
    // Start multicast media reception opens the egress side on the group with the message's port,
    // an unsupported capability named "None"; the stop closes it.
    Msg m(SCCP_START_MCAST_RX);
    m.u32(700).u32(55).u32(0x030201EF).u32(20480).u32(20).u32(99);
    ASSERT_EQ(handle(st, m), 1);
    serveMedia();
    auto opens = events(AUD_EV_OPEN_EGRESS);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0]->w[3], 99u);
    EXPECT_EQ(opens[0]->block[0] | (opens[0]->block[1] << 8), 20480);
    EXPECT_EQ(u32(opens[0]->block, 8), 0x030201EFu);
    EXPECT_EQ(u32(opens[0]->block, 12), 0u);
    EXPECT_STREQ(st->calls.rxCodec, "None");
    const SentMsg* ack = lastSent(SCCP_MCAST_RX_ACK);
    ASSERT_NE(ack, nullptr);
    EXPECT_EQ(u32(ack->body, 0), 0u);
    ASSERT_EQ(handle(st, Msg(SCCP_STOP_MCAST_RX).u32(700).u32(55)), 1);
    serveMedia();
    EXPECT_EQ(events(AUD_EV_CLOSE_EGRESS).size(), 1u);
    EXPECT_EQ(st->calls.rxCount, 0u);
}

TEST_F(MediaMsgs, AnEgressOpenWaitsForTheMediaServerToTakeTheLastParameters) {
    // Two opens back to back: the second waits until the first block is taken, so each event
    // finds its own port; with nobody taking the block the wait ends after its bound.
    gPorts = {16700, 16702};
    ASSERT_EQ(openRx(500, 1, 4, 41), 1);
    ASSERT_EQ(openRx(500, 2, 4, 41), 1);
    auto opens = events(AUD_EV_OPEN_EGRESS);
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0]->block[0] | (opens[0]->block[1] << 8), 16700);
    EXPECT_EQ(opens[1]->block[0] | (opens[1]->block[1] << 8), 16702);
    const uint16_t port = 1;
    const uint64_t before = gNow;
    AUD_setReplyClock(nullptr);
    const AudReplyClock still = {[] { return gNow; }, [](uint32_t ms) { gNow += ms; }};
    AUD_setReplyClock(&still);
    ASSERT_EQ(AUD_MT_OpenEgressChannel(1, 1, 1, 4, 20, &port, 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0), 0);
    ASSERT_EQ(AUD_MT_OpenEgressChannel(1, 2, 1, 4, 20, &port, 0, 0, 0, 0, nullptr, nullptr, 0, 0, 0), 0);
    EXPECT_GE(gNow - before, AUD_VAR_TAKE_WAIT_MS);
    EXPECT_LT(gNow - before, 2 * AUD_VAR_TAKE_WAIT_MS);
}

}  // namespace
