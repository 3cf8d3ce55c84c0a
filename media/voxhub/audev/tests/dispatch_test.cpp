// The audio-event dispatcher against a recorded MT layer and platform: the MT
// calls each event makes in its call state and path, the ignored codes, the
// clamped replies, the refused ring names, the battery offset rules and the
// LED scan. Runs in private IPC and mount namespaces.
#include "vx_audev.h"

#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cfg_record.h"
#include "mosk_audio.h"
#include "mosk_status.h"
#include "tps65010.h"
#include "vx_impl.h"
#include "vx_mt.h"

namespace {

// ---- the recorded world ----------------------------------------------------------
std::vector<std::string> gMt;       // MT calls: "Name(a1,a2,...)"
std::vector<std::string> gOther;    // GUI posts, replies, LED commands, execs
uint32_t gCallState = 0;
int gPath = 0;
int gBattery = 0;
int32_t gStored = 0;
int gMfgFound = 1;
uint64_t gNow = 1000;

const std::map<uint32_t, const char*> kNames = {
    {MT_START, "Start"}, {MT_STOP, "Stop"}, {MT_AUDIO_PATH, "SetAudioPath"}, {MT_SET_VOLUME, "SetVolume"},
    {MT_SIDE_TONE, "SideTone"}, {MT_MUTE, "Mute"}, {MT_STOP_RINGER, "StopRinger"},
    {MT_START_RINGER, "StartRinger"}, {MT_STOP_TONE, "StopTone"}, {MT_START_TONE, "StartTone"},
    {MT_DTMF_ON, "DtmfOn"}, {MT_DTMF_OFF, "DtmfOff"}, {MT_DTMF_BURST, "DtmfBurst"},
    {MT_VOLUME_STEPS, "GetVolumeSteps"}, {MT_BATTERY, "BatteryLevel"}, {MT_POWER_DOWN, "PowerDown"},
    {MT_DEEP_SLEEP_REQUEST, "DeepSleepRequest"}, {MT_SET_STATE, "SetState"}, {MT_RESTART, "ReStart"},
    {MT_GET_VERSION, "GetVersion"}, {MT_TEST_BUFFER, "TestBuffer"}, {MT_UPDATE_TONES, "UpdateToneTable"},
    {MT_CUSTOM_TONE, "StartCustomTone"}, {MT_STREAM_STATS, "GetStreamStats"}, {MT_OPEN_EG, "OpenEgCh"},
};

int recordMt(uint32_t cmd, const uint32_t* a, uint32_t n, const void* data, uint32_t len, void*, uint32_t) {
    auto it = kNames.find(cmd);
    std::string s = it != kNames.end() ? it->second : "MT" + std::to_string(cmd);
    s += "(";
    for (uint32_t i = 0; i < n; ++i)
        s += (i ? "," : "") + std::to_string(static_cast<int32_t>(a[i]));
    if (len && cmd == MT_START_RINGER)
        s += std::string(",") + static_cast<const char*>(data);
    s += ")";
    gMt.push_back(s);
    return cmd == MT_BATTERY ? gBattery : 0;
}

std::string gAudioDir;

const AudEnv kRecordedEnv = {
    .mt = recordMt,
    .callState = [] { return gCallState; },
    .audioPath = [] { return gPath; },
    .value = [](int index) { return index == 22 ? 2 : 3; },
    .gpioStat = [](int) { return 1; },
    .globalMode = [](GlobalModeSettings* g) {
        *g = GlobalModeSettings{};
        return 1;
    },
    .guiPost = [](uint32_t kind, const char* text) {
        gOther.push_back("gui " + std::to_string(kind) + (text ? std::string(" ") + text : ""));
        return 0;
    },
    .ledCommand = [](const TpsLedCmd* c) {
        gOther.push_back("led " + std::to_string(c->led) + " " + std::to_string(c->mode) + " " +
                         std::to_string(c->onTime) + " " + std::to_string(c->period));
        return 0;
    },
    .setLedStatus = [](uint32_t, uint32_t, uint32_t) { return 1; },
    .statusRecord = [](StatusInfo* s) {
        *s = StatusInfo{};
        return 1;
    },
    .dspReady = [] { return 0; },
    .ringOn = [] { return 0; },
    .clearRingOn = [] { return 0; },
    .callOn = [] { return 0; },
    .fetch = [](const char* remote, const char*) {
        gOther.push_back(std::string("fetch ") + remote);
        return -1;
    },
    .mfgElem = [](uint32_t, void* v) {
        memcpy(v, &gStored, sizeof gStored);
        return gMfgFound;
    },
    .execFabstamp = [](int offset) { gOther.push_back("fabstamp " + std::to_string(offset)); },
    .audioVar = [](uint32_t, uint32_t size, void* place) {
        memset(place, 0, size);
        return 0;
    },
    .savedRingName = [](char* name, size_t) {
        name[0] = 0;
        return 0;
    },
    .sleepMs = [](uint32_t ms) { gNow += ms; },
    .nowMs = [] { return gNow; },
    .restartTimer = [](const char*, uint32_t) { return 0; },
    .sendReply = [](int queue, long type, const void*, size_t size) {
        gOther.push_back("reply " + std::to_string(queue) + " " + std::to_string(type) + " " + std::to_string(size));
        return 0;
    },
    .mtqSend = [](long, const void*, size_t) { return 0; },
    .console = [](const char*) { return 0; },
    .localAddress = [](uint32_t* a) {
        *a = 0;
        return -1;
    },
};

class Dispatch : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vx-audio.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        gAudioDir = std::string(tmpl) + "/";
        audSetAudioDir(gAudioDir.c_str());
        audSetEnv(&kRecordedEnv);
        vxImplReset();
        VxImpl mine{};
        mine.ringFilePlayable = [](const char*) { return 1; };
        vxImplFill(mine);
        audReset();
        audLedReset();
        mtClientReset();
        gMt.clear();
        gOther.clear();
        gCallState = 0;
        gPath = 0;
        gStored = 0;
        gMfgFound = 1;
    }
    void TearDown() override {
        audSetEnv(nullptr);
        audSetAudioDir(nullptr);
        vxImplReset();
        std::string rm = "rm -rf " + gAudioDir;
        ASSERT_EQ(system(rm.c_str()), 0);
    }
    static void post(uint32_t code, std::vector<uint32_t> words, size_t len = 16) {
        uint8_t area[AUD_EVENT_ARG_BYTES] = {};
        if (!words.empty())
            memcpy(area, words.data(), std::min(words.size() * 4, sizeof area));
        AudioEventDispatch(2, code, area, std::max(len, words.size() * 4));
    }
    static void postText(uint32_t code, const std::string& prefix, const std::string& text) {
        uint8_t area[AUD_EVENT_ARG_BYTES] = {};
        const std::string all = prefix + text;
        memcpy(area, all.c_str(), all.size() + 1);
        AudioEventDispatch(2, code, area, std::max<size_t>(16, all.size() + 1));
    }
    static void touch(const std::string& name) {
        FILE* f = fopen((gAudioDir + name).c_str(), "w");
        ASSERT_TRUE(f);
        fputs("RIFF", f);
        fclose(f);
    }
};

// Each event makes its MT calls, as its call state and the current path choose them.
TEST_F(Dispatch, EventsBecomeTheirMtCalls) {
    struct Case {
        uint32_t code;
        std::vector<uint32_t> words;
        uint32_t callState;
        int path;  // the current path before the event
        std::vector<std::string> mt;
    };
    const uint32_t m3 = static_cast<uint32_t>(-3);
    const Case cases[] = {
        {1, {}, 0, 0, {"SetAudioPath(2,-1)", "SetVolume(2,9,0)", "SideTone(0)"}},
        {2, {}, 0, 2, {"SetAudioPath(0,-1)", "SetVolume(0,9,0)", "SideTone(1)"}},
        {3, {}, 4, 0, {}},
        {4, {}, 4, 0, {}},
        {105, {}, 0, 0, {"SetAudioPath(7,-1)", "SetVolume(7,9,0)", "SideTone(0)"}},
        {5, {4}, 0, 0, {"SetVolume(3,11,3)"}},
        {5, {99}, 0, 0, {"SetVolume(3,15,3)"}},
        {6, {2}, 0, 1, {"SetVolume(1,7,0)"}},
        {6, {2}, 0, 2, {"SetVolume(2,7,0)"}},
        {7, {static_cast<uint32_t>(-1)}, 0, 0, {"SetVolume(0,2,0)"}},
        {10, {3}, 0, 0, {"SetVolume(6,6,0)"}},
        {12, {}, 0, 1, {"GetVolumeSteps(1)"}},
        {12, {}, 0, 2, {"GetVolumeSteps(2)"}},
        {53, {1, 2, 3}, 0, 0, {"SetVolume(1,7,9)"}},
        {22, {1}, 0, 0, {"Mute(1)"}},
        {28, {}, 0, 0, {"Start()"}},
        {29, {}, 0, 0, {"Stop()"}},
        {76, {}, 0, 0, {"PowerDown()"}},
        {82, {}, 0, 0, {"DeepSleepRequest()"}},
        {83, {1}, 0, 0, {"SetState(1)"}},
        {81, {}, 0, 0, {"ReStart()"}},
        // Key tone: the first waits for the ringer that may still play; key 14 is tone 10.
        {23, {1, 14, 0}, 0, 0, {"StopRinger()", "DtmfOn(10,1)", "SideTone(1)"}},
        {23, {1, 5, 80}, 0, 2, {"StopRinger()", "DtmfBurst(12,1,80)", "SideTone(0)"}},
        {23, {1, 5, 0}, 3, 0, {}},
        {23, {1, 5, 0}, 4, 0, {}},
        {46, {0, 1}, 0, 0, {}},
        {46, {m3, 1}, 0, 0, {}},
        {46, {5, 1}, 0, 0, {"StartTone(5,1)"}},
        {48, {}, 0, 0, {"StopTone()"}},
        {26, {}, 4, 0, {}},
        {18, {}, 0, 0, {"SetVolume(3,0,0)", "StopRinger()"}},
        {45, {1, 0x1234}, 0, 0, {}},
        {70, {}, 0, 0, {}},
        {110, {}, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        gCallState = c.callState;
        audState().path = c.path;
        post(c.code, c.words);
        EXPECT_EQ(gMt, c.mt) << "code " << c.code << " state " << c.callState << " path " << c.path;
        TearDown();
    }
}

// Code 46 with -3 plays tone 3 only while a tone is on.
TEST_F(Dispatch, ANegativeToneNeedsAToneOn) {
    post(46, {static_cast<uint32_t>(-3), 1});
    EXPECT_TRUE(gMt.empty());
    post(96, {});
    post(46, {static_cast<uint32_t>(-3), 1});
    EXPECT_EQ(gMt, (std::vector<std::string>{"StartTone(6,1)", "StartTone(3,1)"}));
}

// Codes without an entry do nothing at all.
TEST_F(Dispatch, UnlistedCodesDoNothing) {
    std::vector<uint32_t> codes = {0, 15, 21, 25, 27, 55, 60, 77, 85, 87, 88, 90, 93, 108, 256, 1000};
    for (uint32_t c = 116; c <= 254; ++c)
        codes.push_back(c);
    for (uint32_t c : codes)
        post(c, {1, 7, 3, 4});
    EXPECT_TRUE(gMt.empty());
    EXPECT_TRUE(gOther.empty());
}

// An event shorter than its code reads, or a text without its end, is dropped.
TEST_F(Dispatch, ShortEventsAndEndlessTextsAreDropped) {
    post(53, {1, 2}, 8);
    uint8_t area[AUD_EVENT_ARG_BYTES];
    memset(area, 'x', sizeof area);
    AudioEventDispatch(2, 17, area, sizeof area);
    AudioEventDispatch(2, 89, area, sizeof area);
    EXPECT_TRUE(gMt.empty());
    EXPECT_TRUE(gOther.empty());
}

// Replies go to the queue of w1 with at most the code's body, whatever w0 asks.
TEST_F(Dispatch, RepliesAreClampedToTheBody) {
    struct Case {
        uint32_t code;
        uint32_t asked;
        std::vector<uint32_t> more;
        std::string reply;
    } cases[] = {
        {92, 5000, {0, 9}, "reply 7 92 320"},
        {92, 100, {0, 9}, "reply 7 92 100"},
        {30, 5000, {}, "reply 7 30 4"},
        {42, 5000, {0, 9}, "reply 7 42 256"},
        {97, 64, {}, "reply 7 97 4"},
        {111, 50, {2}, "reply 7 111 12"},
    };
    for (const Case& c : cases) {
        gOther.clear();
        std::vector<uint32_t> w = {c.asked, 7};
        w.insert(w.end(), c.more.begin(), c.more.end());
        post(c.code, w, 20);
        ASSERT_FALSE(gOther.empty()) << c.code;
        EXPECT_EQ(gOther.back(), c.reply) << c.code;
    }
}

// The report of a channel outside 0..6 is all zero.
TEST_F(Dispatch, AReportOutsideTheChannelsIsZero) {
    VxStreamReport r;
    memset(&r, 0xEE, sizeof r);
    streamReport(9, &r);
    const std::vector<uint8_t> zero(sizeof r, 0);
    EXPECT_EQ(memcmp(&r, zero.data(), sizeof r), 0);
    streamReport(0, &r);
    EXPECT_STREQ(r.vqVersion, "0.95");
}

// Ring play 1 takes ring.l16 when it is there, else the name, fetched when missing and falling
// back to ring.raw; a name that is no plain name is refused and nothing is made.
TEST_F(Dispatch, RingPlayFallsBackAndRefusesPaths) {
    touch("ring.raw");
    postText(17, std::string(1, '\1'), "chime.raw");
    EXPECT_EQ(gOther, (std::vector<std::string>{"fetch chime.raw"}));
    EXPECT_EQ(gMt, (std::vector<std::string>{"StopRinger()", "SetVolume(3,9,3)",
                                             "StartRinger(1,0,2,16,0," + gAudioDir + "ring.raw)", "SideTone(1)"}))
        << "the ringer that may still play is stopped first";

    gMt.clear();
    gOther.clear();
    postText(17, std::string(1, '\1'), "../etc/passwd");
    postText(89, "", "/etc/passwd");
    postText(89, "", "/" + gAudioDir.substr(1) + "../x");
    EXPECT_TRUE(gMt.empty());
    EXPECT_TRUE(gOther.empty());
    struct stat sb {};
    EXPECT_NE(stat((gAudioDir + "../etc/passwd.tmp").c_str(), &sb), 0);

    touch("ring.l16");
    gMt.clear();
    postText(17, std::string(1, '\2'), "");
    EXPECT_EQ(gMt, (std::vector<std::string>{"SetVolume(3,9,3)",
                                             "StartRinger(2,0,2,176,0," + gAudioDir + "ring.l16)", "SideTone(1)"}));
    EXPECT_EQ(audState().ringPath, gAudioDir + "ring.l16");
}

// Code 111 command 2 plays the named file with the format after the reply words and answers
// {status, 1, status}; in call state 4 it only answers.
TEST_F(Dispatch, RingPlayWithAnswerPlaysTheNamedFile) {
    touch("ring.raw");
    uint8_t area[AUD_EVENT_ARG_BYTES] = {};
    const uint32_t head[3] = {12, 7, 2};
    memcpy(area, head, sizeof head);
    const uint16_t format = 16;
    memcpy(area + 14, &format, 2);
    strcpy(reinterpret_cast<char*>(area + 16), "ring.raw");
    AudioEventDispatch(2, 111, area, 40);
    EXPECT_EQ(gMt, (std::vector<std::string>{"StartRinger(2,1,2,16,0," + gAudioDir + "ring.raw)"}));
    EXPECT_EQ(gOther, (std::vector<std::string>{"reply 7 111 12"}));
    gMt.clear();
    gCallState = 4;
    AudioEventDispatch(2, 111, area, 40);
    EXPECT_TRUE(gMt.empty());
}

// The battery check appends its line to a 0644 file and follows no link there.
TEST_F(Dispatch, TheBatteryCheckAppendsWithoutFollowingLinks) {
    const std::string file = gAudioDir + "chkbat.dat";
    audSetBatteryFile(file.c_str());
    gBattery = 56000;
    post(99, {});
    post(99, {});
    FILE* f = fopen(file.c_str(), "r");
    ASSERT_TRUE(f);
    char text[128] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(text, n), "BAT=56000, offset=300\nBAT=56000, offset=300\n");
    struct stat sb {};
    ASSERT_EQ(stat(file.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0644u);

    const std::string link = gAudioDir + "link.dat", target = gAudioDir + "target";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    audSetBatteryFile(link.c_str());
    post(99, {});
    EXPECT_NE(stat(target.c_str(), &sb), 0) << "nothing written through the link";
    audSetBatteryFile(nullptr);
}

// A queue of the media server that another program made for everyone is taken back for root.
TEST_F(Dispatch, AnOpenQueueIsForItsOwnerAlone) {
    const std::string path = gAudioDir + "queue";
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    const int early = msgget(ftok(path.c_str(), 0), IPC_CREAT | 0666);
    ASSERT_GE(early, 0);
    const int q = audOpenQueue(path.c_str());
    EXPECT_EQ(q, early);
    struct msqid_ds ds {};
    ASSERT_EQ(msgctl(q, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    msgctl(q, IPC_RMID, nullptr);
}

// The battery offset: 150 away from the stored one writes nothing, 1,000 is out of range, a
// good one goes to the GUI and to fabstamp.
TEST_F(Dispatch, BatteryOffsetRules) {
    struct Case {
        int level;
        int32_t stored;
        int found;
        std::vector<std::string> other;
    } cases[] = {
        {56075, 150, 1, {}},                               // new 300, stored 150 away
        {55375, 0, 1, {}},                                 // new 1000: out of range
        {56075, 0, 0, {}},                                 // no element
        {56075, 0, 1, {"gui 82 300", "fabstamp 300"}},     // written
        {56375, 500, 1, {"gui 82 1", "fabstamp 1"}},       // 0 becomes 1
    };
    for (const Case& c : cases) {
        gOther.clear();
        gBattery = c.level;
        gStored = c.stored;
        gMfgFound = c.found;
        post(101, {});
        EXPECT_EQ(gOther, c.other) << c.level << " " << c.stored;
    }
}

// The LED scan: the first lit slot gives command and colour; a later blinking slot marks the
// secondary blink and lends its colour to an amber one; amber alone shows as colour 0.
TEST_F(Dispatch, LedScanGivesTheTwoLedCommands) {
    struct Slot {
        uint32_t owner, state, colour;
    };
    struct Case {
        std::vector<Slot> slots;
        std::vector<std::string> commands;  // the last two sent
    } cases[] = {
        {{{0, 2, 1}}, {"led 0 2 0 0", "led 1 1 10 20"}},
        {{{0, 3, 2}, {1, 1, 0}}, {"led 1 2 0 0", "led 0 1 70 33"}},
        {{{2, 6, 2}}, {"led 1 2 0 0", "led 0 1 1 1"}},
        {{{0, 0, 0}}, {"led 1 2 0 0", "led 0 2 0 0"}},
        {{{1, 4, 1}, {3, 1, 0}}, {"led 0 2 0 0", "led 1 1 1 18"}},
    };
    for (const Case& c : cases) {
        audLedReset();
        gOther.clear();
        for (const Slot& s : c.slots)
            post(255, {s.owner, s.state, s.colour, 0});
        ASSERT_GE(gOther.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(gOther.end() - 2, gOther.end()), c.commands);
    }
    gOther.clear();
    post(255, {4, 1, 0, 0});
    post(255, {0, 7, 0, 0});
    post(255, {0, 1, 3, 0});
    EXPECT_TRUE(gOther.empty()) << "out of range: ignored";
}

// Code 34 lays audio variable 3 over the event from byte 20 and swaps the direction word;
// the key stays out of every log, and 71 refuses a length past its event.
TEST_F(Dispatch, EgressOpenTakesTheAudioVariable) {
    post(34, {1, 2, 3, 4, 5}, 20);
    ASSERT_EQ(gMt.size(), 1u);
    EXPECT_EQ(gMt[0].rfind("OpenEgCh(2,1,2,3,4,5,0,0,0,0,0,", 0), 0u) << gMt[0];
    gMt.clear();
    post(71, {500}, 16);
    EXPECT_TRUE(gMt.empty());
    post(71, {8, 1, 2}, 16);
    EXPECT_EQ(gMt, (std::vector<std::string>{"TestBuffer(8)"}));
}

}  // namespace
