// The MT command layer: the dispatcher's bounds, the client layer's stream
// counting, readiness and multicast filters against a recorded platform, the
// battery median, the media server's queue and the semaphore helpers. Runs in
// private IPC, PID and mount namespaces.
#include "vx_mt.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "voxhub.h"
#include "vx_impl.h"
#include "vxlog.h"

namespace {

std::vector<std::string> gCalls;  // what the recorded platform was asked, in order

std::string mac(const unsigned char m[6]) {
    char t[32];
    snprintf(t, sizeof t, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

const MtPlatform kRecorded = {
    .vcore = [](int) { return 0; },
    .devicePower = [](int, int) { return 0; },
    .chargerConnected = [] { return 1; },
    .setDspChannels = [](uint32_t) { return 1; },
    .setRtpStreams = [](uint32_t) { return 1; },
    .setDspActive = [](uint32_t) { return 1; },
    .setRtpIn = [](uint32_t) { return 1; },
    .setRtpOut = [](uint32_t) { return 1; },
    .setVad = [](uint32_t) { return 1; },
    .setMulticast = [](uint32_t on, uint32_t b4, uint32_t b3, uint32_t b2) {
        gCalls.push_back("status " + std::to_string(on) + " " + std::to_string(b4) + " " + std::to_string(b3) + " " +
                         std::to_string(b2));
        return 1;
    },
    .wlanRtpIn = [](int) { return 0; },
    .wlanRtpOut = [](int) { return 0; },
    .wlanMulticastRx = [](int) { return 0; },
    .wlanMulticastTx = [](int) { return 0; },
    .wlanAddFilter = [](const unsigned char m[6]) {
        gCalls.push_back("add " + mac(m));
        return 0;
    },
    .wlanRemoveFilter = [](const unsigned char m[6]) {
        gCalls.push_back("remove " + mac(m));
        return 0;
    },
    .audioPath = [] { return 0; },
    .setInitValues = [] { return 0; },
    .headsetInterrupt = [](int) { return 0; },
    .timersInit = [] { return 0; },
    .addTimer = [](const char*, uint32_t, void (*)(void*), void*) { return 1; },
    .restartTimer = [](const char*, uint32_t) { return 0; },
};

int gReadings[6];
int gReading = 0;

class MtLayer : public ::testing::Test {
protected:
    void SetUp() override {
        gCalls.clear();
        vxImplReset();
        mtClientReset();
        mtClientSetPlatform(&kRecorded);
        // The DSP side answers: every command of the channels and the DSP succeeds.
        VxImpl ok{};
        ok.mtReStart = [](uint32_t) { return 0; };
        ok.mtSleep = [] { return 0; };
        ok.mtDeepSleep = [] { return 0; };
        ok.openEgCh = [](const uint32_t*, uint32_t, uint32_t* port) {
            *port = 20000;
            return 0;
        };
        ok.closeEgCh = [](uint32_t, uint32_t, uint32_t) { return 0; };
        ok.openInCh = [](const uint32_t*, uint32_t) { return 0; };
        ok.closeInCh = [](uint32_t, uint32_t, uint32_t) { return 0; };
        ok.openHNHEgCh = [](const uint32_t*, uint32_t, uint32_t*) { return 0; };
        ok.closeHNHEgCh = [](uint32_t, uint32_t) { return 0; };
        ok.setAudioPath = [](uint32_t, int32_t) { return 0; };
        ok.stopRtcp = [](int32_t) { return 0; };
        ok.dspBatteryReading = [] { return gReadings[gReading++ % 6]; };
        vxImplFill(ok);
    }
    void TearDown() override {
        mtClientSetPlatform(nullptr);
        vxImplReset();
    }
    static void openEgress(uint32_t s1, uint32_t localNet) {
        uint32_t a[MT_EG_ARGS] = {};
        a[0] = 2;
        a[1] = s1;
        a[2] = s1 + 100;
        a[MT_EG_LOCAL_ADDR] = localNet;
        uint32_t port = 0;
        mtClientCall(MT_OPEN_EG, a, MT_EG_ARGS, nullptr, 0, &port, sizeof port);
    }
};

// An index of 59 or more is logged and answered 0 with no reply field set.
TEST_F(MtLayer, AnIndexPastTheTableSetsNothing) {
    for (uint32_t index : {59u, 60u, 0xFFFFFFFFu}) {
        MTRequest r;
        memset(&r, 0xAB, sizeof r);
        r.w[MT_HEAD_WORDS] = index;
        const MTRequest before = r;
        EXPECT_EQ(_MTDispatch(&r), 0) << index;
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << index;
    }
    MTRequest r{};
    r.w[MT_HEAD_WORDS] = MT_TEST_ADD_OUT;
    r.w[5] = 40;
    r.w[6] = 2;
    EXPECT_EQ(_MTDispatch(&r), 8 + 16) << "a served command: reply length = payload + 16";
    EXPECT_EQ(r.w[5], 42u);
    EXPECT_EQ(r.w[2], 0u);
}

// Commands whose module is missing fail with errno 1023; GetLastError with 1021.
TEST_F(MtLayer, MissingModulesAndGetLastErrorAreRefusals) {
    vxImplReset();
    struct Case {
        uint32_t cmd;
        uint32_t err;
    } cases[] = {{MT_START_TONE, VX_ERR_NOT_BUILT}, {MT_GET_VERSION, VX_ERR_NOT_BUILT},
                 {MT_GET_LAST_ERROR, MT_ERR_RANGE}};
    for (const Case& c : cases) {
        MTRequest r{};
        r.w[MT_HEAD_WORDS] = c.cmd;
        EXPECT_EQ(doorCall(&r, 4), -1) << c.cmd;
        EXPECT_EQ(r.w[3], c.err) << c.cmd;
        EXPECT_EQ(errno, static_cast<int>(c.err)) << c.cmd;
    }
}

// Turning the call state off is refused while a receive stream is open; callOn stays set.
TEST_F(MtLayer, SetStateOffIsRefusedWithAStreamOpen) {
    mtClientState().dspReady = 1;
    openEgress(1, inet_addr("10.0.0.2"));
    ASSERT_EQ(mtClientState().rtpRx, 1);
    ASSERT_EQ(mtClientState().callOn, 1u);
    EXPECT_EQ(MTSetState(0), -1);
    EXPECT_EQ(mtClientState().callOn, 1u);
    mtClientCall(MT_CLOSE_EG, std::vector<uint32_t>{1, 101, 0}.data(), 3, nullptr, 0, nullptr, 0);
    EXPECT_EQ(mtClientState().rtpRx, 0);
    EXPECT_EQ(mtClientState().callOn, 0u) << "the last close turns it off";
    mtClientCall(MT_CLOSE_EG, std::vector<uint32_t>{1, 101, 0}.data(), 3, nullptr, 0, nullptr, 0);
    EXPECT_EQ(mtClientState().rtpRx, 0) << "a close with the counters at 0 keeps them at 0";
}

// A third open stream sets #Ch to 2.
TEST_F(MtLayer, AThirdStreamSetsTwoChannels) {
    mtClientState().dspReady = 1;
    openEgress(1, inet_addr("10.0.0.2"));
    openEgress(2, inet_addr("10.0.0.2"));
    EXPECT_EQ(mtClientState().channels, 0u);
    openEgress(3, inet_addr("10.0.0.2"));
    EXPECT_EQ(mtClientState().channels, 2u);
}

// TestBuffer refuses 0 and 400 bytes with 1021 before any door call.
TEST_F(MtLayer, TestBufferBoundsComeBeforeTheDoor) {
    uint8_t bytes[400] = {};
    for (uint32_t n : {0u, 400u}) {
        const uint32_t calls = mtDoorCalls();
        errno = 0;
        EXPECT_EQ(MTTestBuffer(n, bytes), -1) << n;
        EXPECT_EQ(errno, MT_ERR_RANGE) << n;
        EXPECT_EQ(mtDoorCalls(), calls) << n;
    }
    EXPECT_EQ(MTTestBuffer(399, bytes), 16);
}

// The battery level is the mean of the middle two of six readings.
TEST_F(MtLayer, TheBatteryLevelIsTheMedianOfSix) {
    const int readings[6] = {60, 10, 50, 20, 40, 30};
    memcpy(gReadings, readings, sizeof readings);
    gReading = 0;
    mtClientState().dspReady = 1;
    EXPECT_EQ(MTBatteryLevel(), 35);
    EXPECT_EQ(gReading, 6);
    EXPECT_EQ(mtClientState().batteryOn, 0u);
}

// A multicast receive on 239.129.2.3 installs its MAC and the all-hosts MAC at the WLAN
// library; closing the last multicast receive removes both.
TEST_F(MtLayer, AMulticastReceiveInstallsAndTheLastCloseRemovesTheFilters) {
    mtClientState().dspReady = 1;
    uint32_t a[MT_HNH_ARGS] = {2, 7, 8, 0, 0, inet_addr("239.129.2.3"), 20480, 0};
    ASSERT_EQ(mtClientCall(MT_OPEN_HNH_EG, a, MT_HNH_ARGS, nullptr, 0, nullptr, 0), 0);
    const std::vector<std::string> opened = {"status 1 3 2 1", "add 01:00:5E:01:02:03", "add 01:00:5E:00:00:01"};
    EXPECT_EQ(gCalls, opened);
    gCalls.clear();
    const uint32_t pair[2] = {7, 8};
    ASSERT_EQ(mtClientCall(MT_CLOSE_HNH_EG, pair, 2, nullptr, 0, nullptr, 0), 0);
    const std::vector<std::string> closed = {"status 0 0 0 0", "remove 01:00:5E:01:02:03", "remove 01:00:5E:00:00:01"};
    EXPECT_EQ(gCalls, closed);
    EXPECT_EQ(mtClientState().hnhRx, 0);
}

// DSP readiness: a client call that needs the DSP restarts it once, then finds it ready.
TEST_F(MtLayer, ACallThatNeedsTheDspMakesItReadyOnce) {
    static std::atomic<int> restarts{0};
    restarts = 0;
    VxImpl mine{};
    mine.mtReStart = [](uint32_t) {
        ++restarts;
        return 0;
    };
    mine.startTone = [](uint32_t, uint32_t) { return 0; };
    vxImplFill(mine);
    const uint32_t tone[2] = {3, 1};
    EXPECT_EQ(mtClientCall(MT_START_TONE, tone, 2, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(mtClientCall(MT_START_TONE, tone, 2, nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(restarts.load(), 1);
    EXPECT_EQ(mtClientState().dspReady, 1u);
    EXPECT_EQ(mtClientState().channels, 2u);
    EXPECT_EQ(mtClientState().toneOn, 1u);
}

// Every way into the deep sleep stops all RTCP sessions and then forgets the RTCP members, so
// the far ends of the call before it are not counted in the next one.
TEST_F(MtLayer, DeepSleepStopsEveryRtcpSessionAndForgetsTheMembers) {
    VxImpl mine{};
    mine.stopRtcp = [](int32_t c) {
        gCalls.push_back("stopRtcp " + std::to_string(c));
        return 0;
    };
    mine.resetRtcpMembers = [] {
        gCalls.push_back("resetRtcpMembers");
        return 0;
    };
    vxImplFill(mine);
    for (uint32_t cmd : {uint32_t{MT_DEEP_SLEEP}, uint32_t{MT_DEEP_SLEEP_REQUEST}}) {
        gCalls.clear();
        mtClientState().dspReady = 1;
        mtClientCall(cmd, nullptr, 0, nullptr, 0, nullptr, 0);
        ASSERT_GE(gCalls.size(), 2u) << cmd;
        EXPECT_EQ(std::vector<std::string>(gCalls.end() - 2, gCalls.end()),
                  (std::vector<std::string>{"stopRtcp -1", "resetRtcpMembers"}))
            << cmd << ": the sessions stop, then the members are forgotten";
        EXPECT_EQ(mtClientState().dspReady, 0u) << cmd;
    }
    gCalls.clear();
    mtClientCall(MT_STOP_TONE, nullptr, 0, nullptr, 0, nullptr, 0);
    EXPECT_TRUE(gCalls.empty()) << "other commands keep the members";
}

// The media server's queue: type 2 to its handler, 3 to the DSP-extension requests, and a
// type above 100 is never taken.
TEST_F(MtLayer, TheQueueRoutesByTypeAndNeverTakesAbove100) {
    static std::vector<long> served;
    served.clear();
    VxImpl mine{};
    mine.aecProcess = [](long type, const void*, size_t) {
        served.push_back(type);
        return 0;
    };
    vxImplFill(mine);
    MtQueueSlot slots[VX_MTQ_SLOTS];
    MtQueue q{};
    ASSERT_GE(mtQueueOpen(-1, VX_MT_QUEUE, &q, slots, VX_MTQ_SLOTS), 0);
    ASSERT_EQ(mtQueueAddHandler(&q, 2, [](void*, const void*, size_t) {
        served.push_back(2);
        return 0;
    }, nullptr), 0);
    EXPECT_EQ(mtQueueAddHandler(&q, VX_MTQ_SLOTS, nullptr, nullptr), -1);
    EXPECT_EQ(errno, MT_ERR_RANGE);
    struct {
        long type;
        uint32_t w[2];
    } m{};
    for (long t : {101L, 3L, 2L}) {
        m.type = t;
        ASSERT_EQ(msgsnd(q.id, &m, sizeof m.w, 0), 0);
    }
    ASSERT_EQ(mtQueueServe(&q), 0);
    ASSERT_EQ(mtQueueServe(&q), 0);
    EXPECT_EQ(served, (std::vector<long>{2, 3}));
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(q.id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_qnum, 1u) << "type 101 stays";
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    msgctl(q.id, IPC_RMID, nullptr);
}

std::vector<std::string> gLines;
void keepLine(int, const char* text) { gLines.push_back(text); }

// A dumped open shows its other words but never the SRTP key or salt.
TEST_F(MtLayer, DumpsBlankTheKeyAndSalt) {
    vxLogSetSink(keepLine);
    gLines.clear();
    for (uint32_t cmd : {MT_OPEN_EG, MT_OPEN_IN}) {
        MTRequest r{};
        r.w[1] = 16 + 4 + 4 * 24;
        r.w[MT_HEAD_WORDS] = cmd;
        for (uint32_t i = 1; i <= 24; ++i)
            r.w[MT_HEAD_WORDS + i] = 0x1111 * (i % 9 + 1);
        const uint32_t key = cmd == MT_OPEN_EG ? MT_EG_KEY : MT_IN_KEY;
        const uint32_t salt = cmd == MT_OPEN_EG ? MT_EG_SALT : MT_IN_SALT;
        memset(&r.w[MT_HEAD_WORDS + 1 + key], 0xAB, 16);
        memset(&r.w[MT_HEAD_WORDS + 1 + salt], 0xCD, 16);
        doorDump("test", &r);
    }
    vxLogSetSink(nullptr);
    std::string all;
    for (const std::string& l : gLines)
        all += l;
    EXPECT_EQ(all.find("abab"), std::string::npos) << all;
    EXPECT_EQ(all.find("cdcd"), std::string::npos) << all;
    EXPECT_NE(all.find("2222"), std::string::npos) << "the other words are there";
}

void onUsr2(int) {}

// semTake goes on waiting across a signal and takes the unit given after it; only a negative id
// is refused.
TEST_F(MtLayer, SemTakeWaitsAcrossEintr) {
    struct sigaction sa {};
    sa.sa_handler = onUsr2;  // no SA_RESTART: semop returns EINTR
    ASSERT_EQ(sigaction(SIGUSR2, &sa, nullptr), 0);
    const int id = semCreate("/tmp/vx-sem-test");
    ASSERT_GE(id, 0) << "0 is a good id: the namespace's first semaphore";
    EXPECT_EQ(semTake(-1), -1);
    std::atomic<int> rc{-2};
    std::atomic<bool> entered{false};
    std::thread taker([&] {
        entered = true;
        rc = semTake(id);
    });
    while (!entered)
        std::this_thread::yield();
    // The taker is in (or about to enter) semop: interrupt it until it is surely inside.
    for (int i = 0; i < 50 && rc == -2; ++i) {
        pthread_kill(taker.native_handle(), SIGUSR2);
        usleep(2000);
    }
    EXPECT_EQ(rc.load(), -2) << "still waiting after the signals";
    ASSERT_EQ(semGive(id), 0);
    taker.join();
    EXPECT_EQ(rc.load(), 0);
    semctl(id, 0, IPC_RMID);
    signal(SIGUSR2, SIG_DFL);
}

}  // namespace
