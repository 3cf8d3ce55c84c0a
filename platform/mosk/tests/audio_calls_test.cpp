// The audio client's calls that the media server itself and the programs of
// the other subsystems make, its bodies of words, texts and records, the
// stored audio values, the audio variables, the named timers and the charger
// word. Runs in private IPC and mount namespaces (/var/tmp a private tmpfs).
#include "mosk_audio.h"
#include "mosk_audiovar.h"
#include "mosk_cfg.h"
#include "mosk_gpio.h"
#include "mosk_ktm.h"
#include "mosk_testns.h"
#include "tm_engine.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cfg_record.h"

namespace {

struct Wire {
    long type;
    AudioEvent ev;
};

class AudioCalls : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gFolders = moskTest_privateVolatileFolders(); }
    void SetUp() override { ASSERT_TRUE(gFolders); }
    void TearDown() override {
        for (int id : queues)
            msgctl(id, IPC_RMID, nullptr);
        AUD_setClientId(AUD_CLIENT_OTHER);
    }
    int makeQueue(const char* path) {
        EXPECT_TRUE(moskTest_createFile(path));
        const int id = msgget(ftok(path, 0), IPC_CREAT | 0600);
        EXPECT_GE(id, 0);
        queues.push_back(id);
        return id;
    }
    // The next message on q: its size after the type word, and the message.
    ssize_t take(int q, Wire& w) {
        memset(&w, 0, sizeof w);
        return msgrcv(q, &w, sizeof w.ev, 0, IPC_NOWAIT);
    }
    std::vector<int> queues;
    static bool gFolders;
};
bool AudioCalls::gFolders = false;

// Each call the media server or another program makes posts its code with its words.
TEST_F(AudioCalls, EachCallPostsItsCodeAndWords) {
    const int q = makeQueue(AUD_EVENT_QUEUE);
    const uint32_t entry[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    struct Case {
        const char* call;
        std::function<int()> post;
        uint32_t code;
        std::vector<uint32_t> words;
    };
    const Case cases[] = {
        {"AUD_MT_StopDsp", [] { return AUD_MT_StopDsp(); }, 82, {0, 0, 0, 0}},
        {"AUD_MT_StartDsp", [] { return AUD_MT_StartDsp(); }, 81, {0, 0, 0, 0}},
        {"AUD_MT_StartRinger", [] { return AUD_MT_StartRinger(); }, 43, {0, 0, 0, 0}},
        {"AUD_MT_CheckHeadset", [] { return AUD_MT_CheckHeadset(); }, 94, {0, 0, 0, 0}},
        {"AUD_MT_PrintBatteryLevel", [] { return AUD_MT_PrintBatteryLevel(); }, 99, {0, 0, 0, 0}},
        {"AUD_StopRing", [] { return AUD_StopRing(); }, 18, {0, 0, 0, 0}},
        {"AUD_MT_StopRinger", [] { return AUD_MT_StopRinger(); }, 44, {0, 0, 0, 0}},
        {"AUD_MT_PlayPcm", [] { return AUD_MT_PlayPcm(80, 4000, 0x1234); }, 98, {80, 4000, 0x1234, 0}},
        {"AUD_MT_StartCustomToneDsp", [&] { return AUD_MT_StartCustomToneDsp(entry, 1); }, 47,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 1}},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(c.post(), 0) << c.call;
        Wire w;
        const ssize_t n = take(q, w);
        ASSERT_EQ(n, static_cast<ssize_t>(4 + 4 * c.words.size())) << c.call;
        EXPECT_EQ(w.ev.code, c.code) << c.call;
        EXPECT_EQ(std::vector<uint32_t>(w.ev.arg.w, w.ev.arg.w + c.words.size()), c.words) << c.call;
    }
}

// Bodies of texts and records travel whole up to the 1,996-byte argument area; a longer one
// is refused and nothing is queued.
TEST_F(AudioCalls, TextsAndRecordsTravelWholeUpToTheArgumentArea) {
    const int q = makeQueue(AUD_EVENT_QUEUE);
    AUD_setClientId(AUD_CLIENT_SCCP);
    const uint8_t mode = 2;
    ASSERT_EQ(AUD_postEventText(AUD_EV_RING_PLAY, &mode, 1, "chime.raw"), 0);
    Wire w;
    ASSERT_EQ(take(q, w), 4 + 16) << "short bodies are padded to four words";
    EXPECT_EQ(w.type, AUD_CLIENT_SCCP);
    EXPECT_EQ(w.ev.arg.text[0], 2);
    EXPECT_STREQ(w.ev.arg.text + 1, "chime.raw");

    std::string longest(AUD_EVENT_ARG_BYTES - 2, 'x');
    ASSERT_EQ(AUD_postEventText(AUD_EV_RING_PLAY, &mode, 1, longest.c_str()), 0);
    ASSERT_EQ(take(q, w), 2000);
    EXPECT_EQ(std::string(w.ev.arg.text + 1), longest);
    longest += 'x';
    EXPECT_EQ(AUD_postEventText(AUD_EV_RING_PLAY, &mode, 1, longest.c_str()), -1);

    std::vector<uint8_t> record(AUD_EVENT_ARG_BYTES);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(AUD_postEventData(AUD_EV_OPEN_INGRESS, record.data(), record.size()), 0);
    ASSERT_EQ(take(q, w), 2000);
    EXPECT_EQ(memcmp(w.ev.arg.text, record.data(), record.size()), 0);
    EXPECT_EQ(AUD_postEventData(AUD_EV_OPEN_INGRESS, record.data(), record.size() + 1), -1);
    std::vector<uint32_t> words(AUD_EVENT_ARG_BYTES / 4 + 1, 5);
    EXPECT_EQ(AUD_postEvent(AUD_EV_TEST_BUFFER, words.data(), static_cast<uint32_t>(words.size())), -1);
    EXPECT_EQ(take(q, w), -1) << "nothing was queued for the refused bodies";
}

// The ring plays of call control: a looping ring carries its mode byte before the name, a ring
// played once its name alone (the fetch name only stands in for an empty one); a name that does
// not fit is refused.
TEST_F(AudioCalls, RingPlaysCarryTheModeAndTheName) {
    const int q = makeQueue(AUD_EVENT_QUEUE);
    Wire w;
    ASSERT_EQ(AUD_Ring_Start(3, "chime.raw"), 0);
    ASSERT_EQ(take(q, w), 4 + 16);
    EXPECT_EQ(w.ev.code, static_cast<uint32_t>(AUD_EV_RING_PLAY));
    EXPECT_EQ(w.ev.arg.text[0], 3);
    EXPECT_STREQ(w.ev.arg.text + 1, "chime.raw");

    struct Case {
        const char* file;
        const char* remote;
        const char* sent;
    };
    const Case plays[] = {
        {"chime.raw", "chime.raw", "chime.raw"},
        {"/audio/x.raw", "other.raw", "/audio/x.raw"},
        {"", "fetched.raw", "fetched.raw"},
        {nullptr, nullptr, ""},
    };
    for (const Case& c : plays) {
        ASSERT_EQ(AUD_Ring_Play(c.file, c.remote), 0) << c.sent;
        ASSERT_GT(take(q, w), 0) << c.sent;
        EXPECT_EQ(w.ev.code, static_cast<uint32_t>(AUD_EV_RING_PLAY_PATH)) << c.sent;
        EXPECT_STREQ(w.ev.arg.text, c.sent);
    }
    ASSERT_EQ(AUD_Play_Tone_File("/audio/MsgTone.raw", 4), 0);
    ASSERT_GT(take(q, w), 0);
    EXPECT_EQ(w.ev.code, static_cast<uint32_t>(AUD_EV_RING_PLAY_PATH)) << "a tone file is played once";
    EXPECT_STREQ(w.ev.arg.text, "/audio/MsgTone.raw");
    const std::string tooLong(AUD_EVENT_ARG_BYTES, 'r');
    EXPECT_EQ(AUD_Play_Tone_File(tooLong.c_str(), 4), -1);
    EXPECT_EQ(AUD_Play_Tone_File("", 4), -1);
    EXPECT_EQ(AUD_Play_Tone_File(nullptr, 4), -1);
    EXPECT_EQ(AUD_Ring_Play(tooLong.c_str(), "x"), -1);
    EXPECT_EQ(AUD_Ring_Start(2, tooLong.c_str()), -1);
    EXPECT_EQ(take(q, w), -1) << "nothing was queued for the refused names";
}

// The tone queue of the media server takes the same bodies.
TEST_F(AudioCalls, TheToneQueueTakesTheSameBodies) {
    const int q = makeQueue(AUD_TONE_QUEUE);
    const uint32_t entry[9] = {9, 8, 7, 6, 5, 4, 3, 2, 1};
    ASSERT_EQ(AUD_postEventDataTo(AUD_TONE_QUEUE, AUD_EV_CUSTOM_TONE, entry, sizeof entry), 0);
    Wire w;
    ASSERT_EQ(take(q, w), 4 + 36);
    EXPECT_EQ(w.ev.code, AUD_EV_CUSTOM_TONE);
    EXPECT_EQ(w.ev.arg.w[8], 1u);
}

// A record asked with an answer keeps its own bytes after the size and queue words, and the
// 320-byte statistics report comes back whole.
TEST_F(AudioCalls, AnAnsweredRecordKeepsItsBytesAfterTheReplyWords) {
    const int q = makeQueue(AUD_EVENT_QUEUE);
    std::thread voxhub([q] {
        Wire in{};
        if (msgrcv(q, &in, sizeof in.ev, 0, 0) < 0) return;
        struct {
            long type;
            uint8_t body[AUD_STREAM_REPORT_BYTES];
        } out{};
        out.type = static_cast<long>(in.ev.code);
        memcpy(out.body, in.ev.arg.text, sizeof out.body);
        msgsnd(static_cast<int>(in.ev.arg.w[1]), &out, in.ev.arg.w[0], 0);
    });
    uint8_t area[40] = {};
    for (size_t i = 8; i < sizeof area; ++i) area[i] = static_cast<uint8_t>(i);
    uint8_t reply[12] = {};
    ASSERT_EQ(AUD_postEventDataForReply(AUD_EV_RING_PLAY_ANSWER, area, sizeof area, reply, sizeof reply), 0);
    voxhub.join();
    uint32_t head[2];
    memcpy(head, reply, sizeof head);
    EXPECT_EQ(head[0], 12u) << "w0: the body size";
    EXPECT_EQ(reply[8], 8) << "the bytes from w2 on are the caller's";
    EXPECT_EQ(reply[11], 11);
}

// The statistics report asks for 320 bytes of stream s (w3); AUD_MT_ResetStreamStat abandons a
// request that waits, which then answers AUD_ERR_CANCELLED with a zero record.
TEST_F(AudioCalls, ResetStreamStatAbandonsAWaitingReport) {
    const int q = makeQueue(AUD_EVENT_QUEUE);
    uint8_t record[AUD_STREAM_REPORT_BYTES];
    memset(record, 0xEE, sizeof record);
    std::atomic<int> rc{1};
    std::thread web([&] { rc = AUD_MT_GetStreamStats(1, record); });
    Wire in{};
    ASSERT_GT(msgrcv(q, &in, sizeof in.ev, 0, 0), 0);
    EXPECT_EQ(in.ev.code, AUD_EV_STREAM_REPORT);
    EXPECT_EQ(in.ev.arg.w[0], 320u);
    EXPECT_EQ(in.ev.arg.w[3], 1u);
    EXPECT_EQ(AUD_MT_ResetStreamStat(), 0);
    web.join();
    EXPECT_EQ(rc.load(), AUD_ERR_CANCELLED);
    EXPECT_EQ(std::vector<uint8_t>(record, record + sizeof record), std::vector<uint8_t>(sizeof record, 0));
}

// The configuration record as prefsd makes it (segment and semaphores), with its global mode
// settings given.
struct Record {
    int shmid = -1, semid = -1;
    PhoneConfig* rec = nullptr;
    void create() {
        shmid = shmget(ftok("/tmp", 'y'), sizeof(PhoneConfig), IPC_CREAT | 0600);
        semid = semget(ftok("/tmp", 'x'), 16, IPC_CREAT | 0600);
        ASSERT_GE(shmid, 0);
        ASSERT_GE(semid, 0);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(semctl(semid, i, SETVAL, 1), 0);
        rec = static_cast<PhoneConfig*>(shmat(shmid, nullptr, 0));
        ASSERT_NE(rec, reinterpret_cast<PhoneConfig*>(-1));
        memset(rec, 0, sizeof *rec);
    }
    void remove() {
        if (rec) shmdt(rec);
        if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
        if (semid >= 0) semctl(semid, 0, IPC_RMID);
        *this = Record{};
    }
};

// Stored values come from the global mode settings by index (26, BT, reads the headset's);
// while the settings are gone the values last taken by AUD_setInitValues stand in.
TEST_F(AudioCalls, StoredValuesComeFromTheGlobalModeSettings) {
    EXPECT_EQ(AUD_getValue(21), 3) << "before any reading: the settings' defaults";
    EXPECT_EQ(AUD_getValue(22), 2);
    EXPECT_EQ(AUD_setInitValues(), -1);
    Record r;
    r.create();
    GlobalModeSettings& g = r.rec->globalMode;
    g.speakerVolume = 1;
    g.handsetVolume = 2;
    g.ringVolume = 4;
    g.headsetRingVolume = 5;
    g.headsetVolume = 6;
    g.docSpeakerVolume = 8;
    g.docRingVolume = 9;
    const int want[] = {1, 2, 4, 5, 6, 8, 9, 6};
    for (int i = AUD_VALUE_FIRST; i <= AUD_VALUE_LAST; ++i)
        EXPECT_EQ(AUD_getValue(i), want[i - AUD_VALUE_FIRST]) << i;
    EXPECT_EQ(AUD_getValue(18), -1);
    EXPECT_EQ(AUD_getValue(27), -1);
    EXPECT_EQ(AUD_setInitValues(), 0);
    r.remove();
    EXPECT_EQ(AUD_getValue(24), 8) << "the kept reading";
}

// An audio variable reads back what was written; nothing set reads as an error and zeros; a
// bad index or size is refused; a damaged file is made afresh.
TEST_F(AudioCalls, AudioVariablesReadBackWhatWasWritten) {
    uint8_t out[AUD_VAR_BYTES];
    memset(out, 0xEE, sizeof out);
    EXPECT_EQ(getGAudioVarVal(3, sizeof out, out), -1);
    EXPECT_EQ(out[0], 0);
    std::vector<uint8_t> in(AUD_VAR_BYTES);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(setGAudioVarVal(3, AUD_VAR_BYTES, in.data()), 0);
    ASSERT_EQ(getGAudioVarVal(3, sizeof out, out), 0);
    EXPECT_EQ(memcmp(out, in.data(), sizeof out), 0);
    ASSERT_EQ(getGAudioVarVal(2, 4, out), 0);
    EXPECT_EQ(out[0], 0) << "another variable is untouched";
    EXPECT_EQ(setGAudioVarVal(4, 4, in.data()), -1);
    EXPECT_EQ(setGAudioVarVal(0, AUD_VAR_BYTES + 1, in.data()), -1);
    EXPECT_EQ(getGAudioVarVal(0, AUD_VAR_BYTES + 1, out), -1);

    int fd = open(AUD_VAR_FILE, O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "junk", 4), 4);
    close(fd);
    EXPECT_EQ(getGAudioVarVal(3, 4, out), -1);
    ASSERT_EQ(setGAudioVarVal(1, 4, in.data()), 0);
    ASSERT_EQ(getGAudioVarVal(3, 4, out), 0);
    EXPECT_EQ(out[0], 0) << "the damaged file was made afresh";
}

// The charger word is 1 for AC or USB power and 0 otherwise.
TEST_F(AudioCalls, TheChargerIsConnectedWithAcOrUsbPower) {
    struct Case {
        int ac, usb, want;
    };
    for (const Case& c : {Case{0, 2, 0}, Case{1, 2, 1}, Case{0, 3, 1}, Case{1, 3, 1}}) {
        ASSERT_EQ(setGPIOStat(GPIO_STAT_AC, c.ac), 0);
        ASSERT_EQ(setGPIOStat(GPIO_STAT_USB, c.usb), 0);
        EXPECT_EQ(IsBatteryChargerConeccted(), c.want) << c.ac << " " << c.usb;
    }
}

// Named timers on a manual clock: a one-shot fires once at its time, a restart moves it, a
// stop keeps it from firing, a name added again keeps its handle, a deleted one is gone.
TEST(NamedTimers, FireStopAndRestartByName) {
    TmEngine e;
    tmEngine_initManual(e);
    tmEngine_useForProcess(&e);
    std::atomic<int> fired{0};
    auto count = [](void* p) { ++*static_cast<std::atomic<int>*>(p); };
    ASSERT_EQ(KTM_Init(), 0);
    const int h = KTM_AddTimer("dspSleepTimer", 10000, 0, count, &fired, 1);
    ASSERT_GT(h, 0);
    EXPECT_EQ(KTM_FindTimer("dspSleepTimer"), h);
    EXPECT_EQ(KTM_IsRunning(h), 1);
    tmEngine_advanceTo(e, 9999 * 1000ull);
    EXPECT_EQ(fired.load(), 0);
    EXPECT_EQ(KTM_RestartTimer(h, 120), 0);
    tmEngine_advanceTo(e, (9999 + 120) * 1000ull);
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(KTM_IsRunning(h), 0) << "one-shot";
    EXPECT_EQ(KTM_RestartTimer(h, 0), 0);
    EXPECT_EQ(KTM_StopTimer(h), 0);
    tmEngine_advanceTo(e, 60000 * 1000ull);
    EXPECT_EQ(fired.load(), 1);

    const int v = KTM_AddTimer("VibOnOffTimer", 0, 0, count, &fired, 0);
    EXPECT_NE(v, h);
    EXPECT_EQ(KTM_AddTimer("VibOnOffTimer", 500, 0, count, &fired, 0), v);
    EXPECT_EQ(KTM_IsRunning(v), 0);
    EXPECT_EQ(KTM_AddTimer("a-name-far-too-long", 1, 0, count, &fired, 0), -1);
    EXPECT_EQ(KTM_AddTimer("noCallback", 1, 0, nullptr, nullptr, 0), -1);
    EXPECT_EQ(KTM_DelTimer(v), 0);
    EXPECT_EQ(KTM_FindTimer("VibOnOffTimer"), -1);
    EXPECT_EQ(KTM_RestartTimer(v, 1), -1);
    EXPECT_EQ(KTM_DelTimer(h), 0);
    tmEngine_useForProcess(nullptr);
}

}  // namespace
