#include "mosk_audio.h"
#include "mosk_audiopath.h"
#include "mosk_cfg.h"
#include "mosk_led.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include "mosk_testns.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

struct Wire {
    long type;
    AudioEvent ev;
};

// A virtual clock for the reply wait: a sleep moves it on at once, except while the fake media
// server has yet to answer (gHold), so the wait never runs out before it could.
std::atomic<uint64_t> gNow{0};
std::atomic<int> gSleeps{0};
std::atomic<bool> gHold{false};
const AudReplyClock kVirtual = {[] { return gNow.load(); },
                                [](uint32_t ms) {
                                    ++gSleeps;
                                    while (gHold.load()) std::this_thread::yield();
                                    gNow += ms;
                                }};

// Lets the clock run once the fake media server has answered (or given up).
struct Release {
    ~Release() { gHold = false; }
};

// The number of System V queues this IPC namespace holds.
int queues() {
    msginfo info{};
    return msgctl(0, MSG_INFO, reinterpret_cast<msqid_ds*>(&info)) >= 0 ? info.msgpool : -1;
}

class AudioClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gFolders = moskTest_privateVolatileFolders(); }
    void SetUp() override {
        ASSERT_TRUE(gFolders);
        gNow = 0;
        gSleeps = 0;
        gHold = false;
        AUD_setReplyClock(&kVirtual);
    }
    void TearDown() override {
        AUD_setReplyClock(nullptr);
        if (q >= 0) msgctl(q, IPC_RMID, nullptr);
    }
    // The media server's queue, where voxhub would make it.
    void mediaServer() {
        ASSERT_TRUE(moskTest_createFile(AUD_EVENT_QUEUE));
        q = msgget(ftok(AUD_EVENT_QUEUE, 0), IPC_CREAT | 0600);
        ASSERT_GE(q, 0);
    }
    int q = -1;
    static bool gFolders;
};
bool AudioClient::gFolders = false;

// The key tone carries the key and its burst length (code 23: w0 1, w1 key, w2 burst).
TEST_F(AudioClient, TheKeyToneCarriesItsKeyAndBurst) {
    mediaServer();
    ASSERT_EQ(AUD_KeyPadTone_Start(5, 50), 0);
    Wire w{};
    ASSERT_GT(msgrcv(q, &w, sizeof w.ev, 0, IPC_NOWAIT), 0);
    EXPECT_EQ(w.ev.code, AUD_EV_KEY_TONE);
    EXPECT_EQ(w.ev.arg.w[0], 1u);
    EXPECT_EQ(w.ev.arg.w[1], 5u);
    EXPECT_EQ(w.ev.arg.w[2], 50u);
}

// A statistics request names the stream in w3, the body size in w0 and a private queue in w1;
// the answer sent there is the record; the queue is gone after the call.
TEST_F(AudioClient, AStatisticsAnswerComesBackOnAPrivateQueue) {
    mediaServer();
    const int before = queues();
    gHold = true;
    std::thread voxhub([this] {
        Release release;
        Wire in{};
        if (msgrcv(q, &in, sizeof in.ev, 0, 0) < 0) return;
        struct {
            long type;
            uint32_t w[64];
        } out{};
        out.type = static_cast<long>(in.ev.code);
        for (uint32_t i = 0; i < 64; ++i) out.w[i] = in.ev.arg.w[3] * 100 + i;
        msgsnd(static_cast<int>(in.ev.arg.w[1]), &out, in.ev.arg.w[0], 0);
    });
    uint8_t record[260];
    memset(record, 0xEE, sizeof record);
    const int rc = AUD_MT_GetJitterPegs(7, sizeof record, record);
    voxhub.join();
    ASSERT_EQ(rc, 0);
    uint32_t w[65];
    memcpy(w, record, sizeof record);
    EXPECT_EQ(w[0], 700u);
    EXPECT_EQ(w[63], 763u);
    EXPECT_EQ(w[64], 0u) << "past the 256-byte body the record is zero";
    EXPECT_EQ(queues(), before) << "the reply queue was left";
}

// No answer: the wait ends at its bound on the caller's clock, the record is zero and the queue
// is removed; a short answer counts as none.
TEST_F(AudioClient, WithoutAnAnswerTheWaitIsBoundedAndTheRecordZero) {
    mediaServer();
    const int before = queues();
    uint8_t record[260];
    memset(record, 0xEE, sizeof record);
    EXPECT_EQ(AUD_MT_GetJitterPegs(-1, sizeof record, record), AUD_ERR_NOANSWER);
    EXPECT_GE(gNow.load(), AUD_REPLY_WAIT_MS);
    EXPECT_LE(gNow.load(), AUD_REPLY_WAIT_MS + 10);
    EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record), std::vector<uint8_t>(sizeof record, 0));
    EXPECT_EQ(queues(), before);
    Wire in{};
    ASSERT_GT(msgrcv(q, &in, sizeof in.ev, 0, IPC_NOWAIT), 0);
    EXPECT_EQ(in.ev.arg.w[3], 0xFFFFFFFFu) << "stream -1: the last one opened";

    gHold = true;
    std::thread voxhub([this] {
        Release release;
        Wire r{};
        if (msgrcv(q, &r, sizeof r.ev, 0, 0) < 0) return;
        struct {
            long type;
            uint32_t w[4];
        } out{AUD_EV_STREAM_STATS, {1, 2, 3, 4}};
        msgsnd(static_cast<int>(r.ev.arg.w[1]), &out, sizeof out.w, 0);
    });
    EXPECT_EQ(AUD_MT_GetJitterPegs(3, sizeof record, record), AUD_ERR_NOANSWER);
    voxhub.join();
}

// While the media server's queue is absent the call fails at once, with no queue made.
TEST_F(AudioClient, WithoutTheMediaServerTheCallFailsAtOnce) {
    const int before = queues();
    uint8_t record[260];
    EXPECT_EQ(AUD_MT_GetJitterPegs(1, sizeof record, record), AUD_ERR_NOQUEUE);
    EXPECT_EQ(gSleeps.load(), 0);
    EXPECT_EQ(queues(), before);
}

// Each call of the call messages posts its code with its words as the media server reads them.
TEST_F(AudioClient, CallMessagesPostTheirCodesAndWords) {
    mediaServer();
    struct Case {
        int (*call)();
        uint32_t code;
        std::vector<uint32_t> w;
    } cases[] = {
        {[] { return AUD_MT_StartTone(28, 2); }, AUD_EV_TONE, {28, 2}},
        {[] { return AUD_MT_SendRFC2833Packet(7, 9, 11, 20); }, AUD_EV_DTMF_EVENT, {7, 9, 0x0B000014}},
        {[] { return AUD_MT_DtmfBurst(5, 1, 100); }, AUD_EV_DTMF_BURST, {5, 1, 100}},
        {[] { return AUD_MT_DtmfOff(); }, AUD_EV_DTMF_OFF, {0, 0, 0}},
        {[] { return AUD_MT_CloseEgressChannel(3, 4, 1); }, AUD_EV_CLOSE_EGRESS, {3, 4, 1}},
        {[] { return AUD_MT_CloseIngressChannel(3, 5, 1); }, AUD_EV_CLOSE_INGRESS, {3, 5, 1}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.call(), 0) << c.code;
        Wire w{};
        ASSERT_GT(msgrcv(q, &w, sizeof w.ev, 0, IPC_NOWAIT), 0) << c.code;
        EXPECT_EQ(w.ev.code, c.code);
        for (size_t i = 0; i < c.w.size(); ++i) EXPECT_EQ(w.ev.arg.w[i], c.w[i]) << c.code << " w" << i;
    }
}

// Auto-answer moves a call on the earpiece to the speaker and says so; on another path it
// changes nothing. The reset after the call goes back to the user's default path.
TEST_F(AudioClient, AutoAnswerSpeakerAndTheResetOfThePath) {
    ASSERT_EQ(AUD_setAudioPathFile("/var/tmp/audiopath.test"), 0);
    AUD_setAudioPath(AUD_HANDSET);
    EXPECT_EQ(AUD_autoEnableSpeaker(), 1);
    EXPECT_EQ(AUD_getAudioPath(), AUD_SPEAKER);
    EXPECT_EQ(AUD_autoEnableSpeaker(), 0);
    AUD_setAudioPath(AUD_HEADSET);
    EXPECT_EQ(AUD_autoEnableSpeaker(), 0);
    EXPECT_EQ(AUD_getAudioPath(), AUD_HEADSET);
    AUD_resetAudioPath();
    EXPECT_EQ(AUD_getAudioPath(), AUD_HANDSET) << "no default set: the handset";
    AUD_setAudioPathFile(nullptr);
}

// The message-waiting LED by its mask drives owner 1; other masks are refused.
TEST_F(AudioClient, TheMessageWaitingLedByItsMask) {
    ASSERT_EQ(LED_on(LED_MASK_MESSAGE_WAITING), 0);
    StatusInfo s{};
    ASSERT_TRUE(getStatusInfo(&s));
    EXPECT_EQ(s.led_status[1], 3u);
    ASSERT_EQ(LED_off(LED_MASK_MESSAGE_WAITING), 0);
    ASSERT_TRUE(getStatusInfo(&s));
    EXPECT_EQ(s.led_status[1], 0u);
    EXPECT_EQ(LED_on(64), -1);
}

}  // namespace
