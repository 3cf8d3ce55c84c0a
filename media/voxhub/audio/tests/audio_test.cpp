// Audio paths, volumes, mute, side tone, the equaliser and the battery reading
// against the DSP firmware model in one process: each request's DSP messages
// and the model's state, and the audio events that reach them.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dsp_layers_fixture.h"
#include "mosk_audio.h"
#include "mosk_gui.h"
#include "vx_audev.h"
#include "vx_audio.h"
#include "vx_impl.h"
#include "vx_mt.h"

namespace {

// The manufacturing elements the handset table is built from.
struct Mfg {
    // A false flag makes fakeMfg report that element as absent and leave the caller's value
    // untouched, whatever e32 or e64 holds.
    bool have32, have64;
    uint32_t e32, e64;
};
// Elements 1 and 3 select the table with 132 at step 9, which the handset gains expected below
// rely on.
Mfg g_mfg{true, true, 1, 3};
// Returns 1 with the value written when the element is present and 0 otherwise. It reads g_mfg at
// the time of the call, so a test changes the answer by assigning g_mfg and building the table
// again.
int fakeMfg(uint32_t element, uint32_t* value) {
    if (element == 32 && g_mfg.have32)
        return *value = g_mfg.e32, 1;
    if (element == 64 && g_mfg.have64)
        return *value = g_mfg.e64, 1;
    return 0;
}

class AudioPaths : public DspLayers {
public:
    // The order matters: g_mfg is restored and the reader installed before the handset table is
    // built from them, and the mark comes after the boot so that the boot's own messages don't
    // count as a test's.
    void SetUp() override {
        DspLayers::SetUp();
        g_mfg = {true, true, 1, 3};
        audioSetMfgReader(fakeMfg);
        vxAudioFill();
        buildHandsetVolumeTable();
        boot();
        mark();
    }
    // audSetEnv comes first because eventsOn hands out the address of env_, a member of this
    // fixture, which must not stay installed once the fixture is destroyed.
    void TearDown() override {
        audSetEnv(nullptr);
        vxImplReset();
        audioSetMfgReader(nullptr);
        DspLayers::TearDown();
    }
    // Remembers how many host messages exist now; sent() returns those beyond this count. Nothing
    // is erased, so marking again simply moves the start.
    void mark() { seen_ = dspCore_hostMessages().size(); }
    // What the host sent since the mark, with the model's answer taken.
    std::vector<DspMsg> sent() {
        // Works on a copy of the list. The std::min keeps the start iterator inside the vector if
        // the list is shorter than it was at the mark, in which case the result is empty.
        std::vector<DspMsg> all = dspCore_hostMessages();
        return std::vector<DspMsg>(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    }
    static std::vector<uint16_t> ids(const std::vector<DspMsg>& ms) {
        std::vector<uint16_t> out;
        for (const DspMsg& m : ms)
            out.push_back(m.w0);
        return out;
    }
    // nth counts matches from zero and falls only on a matching id, because && skips the decrement
    // otherwise; nth = 1 gives the second match. The pointer leads into ms, so the caller must
    // keep that vector alive and not pass a temporary.
    static const DspMsg* find(const std::vector<DspMsg>& ms, uint16_t id, int nth = 0) {
        for (const DspMsg& m : ms)
            if (m.w0 == id && nth-- == 0)
                return &m;
        return nullptr;
    }
    size_t seen_ = 0;
    // The dispatcher on the real MT client layer, its platform faked.
    void eventsOn();
    // The words are padded with zeros to 16, so the dispatcher gets 64 bytes for each event, even
    // when a test passes no words.
    static void event(uint32_t code, std::vector<uint32_t> words = {}) {
        words.resize(16);
        AudioEventDispatch(AUD_CLIENT_GUI, code, reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size());
    }
    AudEnv env_{};
};

// A path change is a fixed sequence: mute, path, two AEC sets, send and receive coefficients,
// perhaps a gain, then the requested mute state. The id list is compared as a whole, so an extra,
// missing or reordered message fails.
TEST_F(AudioPaths, EachAudioTypeSelectsItsPathWithItsParameterSetsAndEqualiser) {
    struct Case {
        // A step from 0 to 15 sends no gain with the path. A step outside that range (-1, 16 and
        // 20 here) makes the change send the gain of the type's stored step: type 0 at step 10
        // gives 176.
        int type, step;
        int path;
        uint16_t mic, speaker;
        const char *aec1, *aec2;
        AudioEqTable eqSend, eqRcv;
        int gain;  // the 0x8600 word, or -1 for none
    } const cases[] = {
        {0, 5, 1, 2, 2, "FdsMode0Prms_1_HANDSET", "FdsMode0Prms_2", EQ_SEND, EQ_RCV_HANDSET, -1},
        {0, -1, 1, 2, 2, "FdsMode0Prms_1_HANDSET", "FdsMode0Prms_2", EQ_SEND, EQ_RCV_HANDSET, 176},
        {1, 16, 0, 4, 4, "FdsMode0Prms_1_HEADSET", "FdsMode0Prms_2", EQ_SEND, EQ_RCV_DEFAULT, 169},
        {2, -1, 2, 8, 8, "FdsMode1Prms_1", "FdsMode1Prms_2", EQ_SEND, EQ_RCV_DEFAULT, 3194},
        {4, 3, 3, 24, 8, "FdsMode2Prms_1", "FdsMode2Prms_2", EQ_SEND, EQ_RCV_DEFAULT, -1},
        {5, 3, 4, 8, 16, "FdsMode3Prms_1", "FdsMode3Prms_2", EQ_SEND, EQ_RCV_DEFAULT, -1},
        {6, -1, 5, 16, 16, "FdsMode4Prms_1", "FdsMode4Prms_2", EQ_SEND_EXT, EQ_RCV_DEFAULT, 703},
        {7, 20, 7, 64, 64, "FdsMode0Prms_1_BTHEADSET", "FdsMode4Prms_2", EQ_SEND, EQ_RCV_DEFAULT, 128},
    };
    // The coefficient messages 0x8610 and 0x8611 are expected in each row, and they go out only
    // while this state is 1.
    ASSERT_EQ(audioEqState(), 1) << "the boot switched the equaliser on";
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " step " << c.step);
        mark();
        ASSERT_EQ(mtSetAudioPath(c.type, c.step), 0);
        const std::vector<DspMsg> ms = sent();
        std::vector<uint16_t> want = {0x8601, 0x810A, 0x8609, 0x860D, 0x8610, 0x8611};
        // The gain goes after the coefficients and before the closing 0x8601, so it changes while
        // the model is still muted.
        if (c.gain >= 0)
            want.push_back(0x8600);
        want.push_back(0x8601);
        EXPECT_EQ(ids(ms), want);
        const DspMsg* mute = find(ms, 0x8601);
        ASSERT_NE(mute, nullptr);
        EXPECT_EQ(mute->payload[0], 1) << "muted while the path changes";
        const DspMsg* p = find(ms, 0x810A);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->w2, kDspObjectDsp);
        EXPECT_EQ(p->payload[0], c.mic);
        EXPECT_EQ(p->payload[1], c.speaker);
        const DspMsg* a1 = find(ms, 0x8609);
        const DspMsg* a2 = find(ms, 0x860D);
        ASSERT_TRUE(a1 && a2);
        EXPECT_EQ(a1->w2, kDspObjectAec);
        // The lengths are in bytes: 60 for either AEC set, 40 for the 20 words of the send
        // equaliser and 80 for the 40 words of the receive equaliser.
        EXPECT_EQ(memcmp(a1->payload, aecTable(c.aec1), 60), 0);
        EXPECT_EQ(memcmp(a2->payload, aecTable(c.aec2), 60), 0);
        EXPECT_EQ(memcmp(find(ms, 0x8610)->payload, eqTable(c.eqSend), 40), 0);
        EXPECT_EQ(memcmp(find(ms, 0x8611)->payload, eqTable(c.eqRcv), 80), 0);
        if (c.gain >= 0) {
            EXPECT_EQ(find(ms, 0x8600)->payload[0], c.gain);
        }
        // The second 0x8601 carries the remembered mute request, not a fixed 0; it is 0 here
        // because no mute was requested.
        EXPECT_EQ(find(ms, 0x8601, 1)->payload[0], 0) << "the requested mute (off) closes the change";
        const DspFwState s = dspFw_state();
        EXPECT_EQ(s.mic, c.mic);
        EXPECT_EQ(s.speaker, c.speaker);
        EXPECT_FALSE(s.muted);
        EXPECT_EQ(currentAudioPath(), c.path);
    }
    // Two rows use type 0, and each logs the line once, with or without a gain.
    EXPECT_EQ(logCount("SetAudPath- type=0 path=1:Handset\n"), 2u);
}

// A refused type returns -1 with errno set and sends nothing at all, not even the opening mute.
// Type 8 is accepted but sends just the opening and closing 0x8601, with no path or parameter
// message between them.
TEST_F(AudioPaths, TheRingerTypeAndTypesPastEightAreRefusedAndTypeEightOnlyUnmutes) {
    struct Case {
        int type;
        int rv, err;
        std::vector<uint16_t> ids;
    } const cases[] = {
        {3, -1, AUDIO_ERR_RANGE, {}},
        {9, -1, AUDIO_ERR_RANGE, {}},
        {-1, -1, AUDIO_ERR_RANGE, {}},
        {8, 0, 0, {0x8601, 0x8601}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        mark();
        // Cleared for each row, so that an error left by the row before can't pass for this one's.
        errno = 0;
        EXPECT_EQ(mtSetAudioPath(c.type, 2), c.rv);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(ids(sent()), c.ids);
    }
    EXPECT_EQ(logCount("***DSP AUDIOPATH- Invalid Audio Type 3\n"), 1u);
    // Headset with step 0 arms the diagnostic breakpoint once.
    mtSetAudioPath(1, 0);
    EXPECT_EQ(logCount("breakpoint 0 triggered..\n\r"), 1u);
    // The triggered line is there as soon as the call returns, while the executes line is waited
    // for, since it may come later.
    EXPECT_TRUE(dspstack::eventually([] { return logCount("breakpoint 0 executes..\n\r") == 1; }));
    mtSetAudioPath(1, 3);
    mtSetAudioPath(1, 3);
    EXPECT_EQ(logCount("breakpoint 0 executes..\n\r"), 1u) << "taken once";
}

// Steps run from 0 to 15, and type 3 also takes -1, which gives ring volume 0. Type 3 sends 0x8503
// with the ring and headset ring volumes; the other accepted types send 0x8600 with one gain.
TEST_F(AudioPaths, VolumesMapStepsThroughTheirTablesAndTheRingerTakesBothRingVolumes) {
    struct Case {
        int type, step, headset;
        int rv, err;
        uint16_t id, object;
        uint16_t p0, p1;
    } const cases[] = {
        {1, 16, 0, -1, AUDIO_ERR_RANGE, 0, 0, 0, 0},
        {1, -2, 0, -1, AUDIO_ERR_RANGE, 0, 0, 0, 0},
        {3, 15, 0, 0, 0, 0x8503, 0x500, 20529, 0},
        {3, 10, 8, 0, 0, 0x8503, 0x500, 6492, 4096},
        {3, -1, 5, 0, 0, 0x8503, 0x500, 0, 0},
        {3, 16, 0, -1, AUDIO_ERR_RANGE, 0, 0, 0, 0},
        {0, 11, 0, 0, 0, 0x8600, 0x602, 235, 0},
        {2, 0, 0, 0, 0, 0x8600, 0x602, 180, 0},
        {5, 15, 0, 0, 0, 0x8600, 0x602, 13468, 0},
        {6, 1, 0, 0, 0, 0x8600, 0x602, 53, 0},
        {7, 4, 0, 0, 0, 0x8600, 0x602, 128, 0},
        {8, 1, 0, -1, 0, 0, 0, 0, 0},
        {10, 1, 0, -1, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " step " << c.step);
        mark();
        errno = 0;
        EXPECT_EQ(mtSetVolume(c.type, c.step, c.headset), c.rv);
        // A zero err means errno isn't checked, which matters for types 8 and 10: they return -1,
        // and the row makes no claim about errno.
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
        const std::vector<DspMsg> ms = sent();
        // Refused rows have id 0 and must send nothing; the later checks would index an empty
        // vector.
        if (c.id == 0) {
            EXPECT_TRUE(ms.empty());
            continue;
        }
        ASSERT_EQ(ms.size(), 1u);
        EXPECT_EQ(ms[0].w0, c.id);
        EXPECT_EQ(ms[0].w2, c.object);
        EXPECT_EQ(ms[0].payload[0], c.p0);
        // Ring volumes are kept as the DSP words themselves, while the other types keep the step
        // number. Step 10 with headset 8 stores 6492 and 4096.
        if (c.id == 0x8503) {
            EXPECT_EQ(ms[0].payload[1], c.p1);
            EXPECT_EQ(audioRingVolumes().ring, c.p0);
            EXPECT_EQ(audioRingVolumes().headsetRing, c.p1);
            EXPECT_EQ(dspFw_state().ringVolume, c.p0);
        } else {
            EXPECT_EQ(audioVolumeStep(c.type), c.step);
            EXPECT_EQ(dspFw_state().gain, c.p0);
        }
    }
    EXPECT_EQ(mtGetVolumeSteps(0), 16);
    EXPECT_EQ(mtGetVolumeDefault(3), 8);
    EXPECT_EQ(mtGetVolumeDefault(1), 10);
    // The path change takes the stored step again.
    mark();
    mtSetAudioPath(0, -1);
    const std::vector<DspMsg> ms = sent();
    ASSERT_NE(find(ms, 0x8600), nullptr);
    // The type 0 row above stored step 11, whose gain is 235; the default step 10 would have given
    // 176.
    EXPECT_EQ(find(ms, 0x8600)->payload[0], 235);
}

// With the handles gone, both setters still return 0, so the return value doesn't tell whether the
// DSP was reached. They differ in what they keep: the new volume step is dropped and 12 stays,
// while the mute request is stored.
TEST_F(AudioPaths, BeforeTheRingerVcdOpensVolumesAndMutesAreKeptButNotSent) {
    mtSetVolume(0, 12, 0);
    dspMsgLayerReset();  // the handles are gone, as before a boot
    mark();
    EXPECT_EQ(mtSetVolume(0, 3, 0), 0);
    EXPECT_EQ(audioVolumeStep(0), 12) << "the stored step stays";
    EXPECT_EQ(mtMute(1), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(audioRequestedMute(), 1);
    // The next path change after the boot applies the remembered mute.
    boot();
    mark();
    ASSERT_EQ(mtSetAudioPath(0, 5), 0);
    const std::vector<DspMsg> ms = sent();
    ASSERT_FALSE(ms.empty());
    EXPECT_EQ(ms.back().w0, 0x8601);
    // The closing message now carries 1, so the path change ends muted instead of undoing its
    // opening mute.
    EXPECT_EQ(ms.back().payload[0], 1);
    EXPECT_TRUE(dspFw_state().muted);
}

TEST_F(AudioPaths, TheHandsetTableComesFromManufacturingElementsThirtyTwoAndSixtyFour) {
    // The number in the name is the gain at step 9, and the other steps follow from it at 2.5 dB
    // apiece: 132 * 10^(2.5/20) is about 176 for step 10, and six steps up give 742.
    const std::vector<int16_t> t132 = {10, 13, 18, 23, 31, 42, 56, 74, 99, 132, 176, 235, 313, 417, 557, 742};
    const std::vector<int16_t> t74 = {6, 7, 10, 13, 18, 23, 31, 42, 55, 74, 99, 132, 175, 234, 312, 416};
    // Elements 1 and 3 together give the 132 table, and a change in either gives the 74 table. A
    // missing element 32 also ends in the 132 table, but with its own log line.
    struct Case {
        Mfg mfg;
        const std::vector<int16_t>* table;
        const char* line;
    } const cases[] = {
        {{true, true, 1, 3}, &t132, "handset volume offset 132\n"},
        {{true, true, 2, 3}, &t74, "handset volume offset 74 \n"},
        {{true, true, 1, 4}, &t74, "handset volume offset 74 \n"},
        {{false, true, 0, 0}, &t132, "handset volume offset rest\n"},
    };
    for (const Case& c : cases) {
        g_mfg = c.mfg;
        // SetUp and earlier rows may already have logged the same line, so the check is for one
        // more than before, not for a total.
        const size_t before = logCount(c.line);
        buildHandsetVolumeTable();
        EXPECT_EQ(logCount(c.line), before + 1);
        for (int s = 0; s < 16; ++s)
            EXPECT_EQ(audioGain(0, s), (*c.table)[static_cast<size_t>(s)]) << "step " << s;
    }
    // Neighbouring steps differ by 2.5 dB.
    const double db = 20 * std::log10(static_cast<double>(audioGain(0, 15)) / audioGain(0, 9));
    EXPECT_NEAR(db, 6 * 2.5, 0.1);
}

// The call returns 0 even when it does nothing, so the messages are what tells the cases apart.
// Switching on with type 2 gives microphone and speaker 8, the same pair as a path change to type
// 2.
TEST_F(AudioPaths, TheSpeakerButtonSelectsTheSpeakerOnlyForTypesAboveOne) {
    mark();
    EXPECT_EQ(speakerButtonSet(1, 1), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(speakerButtonSet(0, 2), 0);
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(speakerButtonSet(1, 2), 0);
    const std::vector<DspMsg> ms = sent();
    const DspMsg* p = find(ms, 0x810A);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->payload[0], 8);
    EXPECT_EQ(p->payload[1], 8);
    EXPECT_EQ(logCount("EXTE- Spk-btn Enabled=1, Spk-btn AudioType=2\n"), 1u);
}

TEST_F(AudioPaths, CoefficientsGoOutOnlyWhileTheEqualiserIsOn) {
    struct Case {
        int state;  // -2: leave the boot's; -1: reset; 0 off; 1 on
        bool coefficients;
    } const cases[] = {{-1, false}, {0, false}, {1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        if (c.state == -1)
            audioVolumeReset();
        else
            dspcallEQ(c.state);
        EXPECT_EQ(audioEqState(), c.state);
        EXPECT_EQ(dspFw_state().eqOn, c.state == -1 ? 1 : c.state);
        mark();
        mtSetAudioPath(2, 3);
        const std::vector<DspMsg> ms = sent();
        EXPECT_EQ(find(ms, 0x8610) != nullptr, c.coefficients);
        EXPECT_EQ(find(ms, 0x8611) != nullptr, c.coefficients);
    }
    // After a boot the equaliser goes on only when nobody set it.
    dspcallEQ(0);
    mark();
    // State 0 is an explicit choice and is left alone with a log line; -1 is the state that counts
    // as not set.
    dspcallInitEQ();
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(logCount("dspcallInitEQ- Equalizer disabled\n"), 1u);
}

// The reset turns the explicit 0 into -1, and that is why the next boot switches the equaliser on;
// a 0 that survived would keep it off. The audio type goes back to 0 as well, but the volume steps
// survive.
TEST_F(AudioPaths, TheDspResetOfARestartSwitchesTheEqualiserOnAgainAtTheNextBoot) {
    dspcallEQ(0);
    mtSetVolume(2, 4, 0);
    ASSERT_EQ(vxImpl.dspMsgLayerReset(), 0);
    EXPECT_EQ(audioEqState(), -1);
    EXPECT_EQ(audioCurrentType(), 0);
    EXPECT_EQ(audioVolumeStep(2), 4) << "the volume steps are kept";
    boot();
    EXPECT_EQ(audioEqState(), 1);
    EXPECT_EQ(dspFw_state().eqOn, 1);
}

TEST_F(AudioPaths, TheDiagnosticsLoadAndPrintTheThreeNamedEqualiserTables) {
    int16_t words[40];
    // Each word is 100 plus its index, so a table's last word shows how far the copy went: 139 for
    // the 40 receive words and 119 for the 20 send words.
    for (int i = 0; i < 40; ++i)
        words[i] = static_cast<int16_t>(100 + i);
    eqTableDownload(0xDE02, words);
    EXPECT_EQ(eqTable(EQ_RCV_DEFAULT)[39], 139);
    EXPECT_EQ(logCount("Download EQ Rcv-Default Coef Table- word count 40, [0]= 100, [1] = 101, ...[39]= 139\n\r"), 1u);
    eqTableDownload(0xDE01, words);
    EXPECT_EQ(eqTable(EQ_SEND)[19], 119);
    EXPECT_EQ(eqTable(EQ_SEND_EXT)[0], 32767) << "the external-speaker table is not one of the three";
    eqTableDownload(0xDE07, words);
    EXPECT_EQ(logCount("Dowload fails\n\r"), 1u);
    // Printing takes other ids than loading: 0xDE05 prints the table that 0xDE02 loads, and
    // 0xDE01, valid for loading, is refused here.
    eqTablePrint(0xDE05);
    EXPECT_EQ(logCount("Get EQ Rcv-Default Coef Table - \n\r"), 1u);
    EXPECT_EQ(logCount("\n139\n"), 1u);
    eqTablePrint(0xDE01);
    EXPECT_EQ(logCount("Get tbl de01 fails\n\r"), 1u);
    // The path sends the table as loaded.
    mark();
    mtSetAudioPath(2, 3);
    const std::vector<DspMsg> ms = sent();
    ASSERT_NE(find(ms, 0x8611), nullptr);
    EXPECT_EQ(find(ms, 0x8611)->payload[39], 139);
    // The initialiser sets the first word and zeroes the other 39. Both loaded tables get this
    // content, so the test values don't stay in them.
    int16_t pass[40] = {32767};
    eqTableDownload(0xDE02, pass);
    eqTableDownload(0xDE01, pass);
}

TEST_F(AudioPaths, MuteSideToneAndTheBatteryReadingReachTheDsp) {
    mark();
    EXPECT_EQ(mtMute(1), 0);
    EXPECT_TRUE(dspFw_state().muted);
    EXPECT_EQ(mtMute(0), 0);
    EXPECT_FALSE(dspFw_state().muted);
    // A negative side tone must arrive with its sign.
    EXPECT_EQ(mtSetSideTone(-300), 0);
    EXPECT_EQ(dspFw_state().sideTone, -300);
    const std::vector<DspMsg> ms = sent();
    EXPECT_EQ(ids(ms), (std::vector<uint16_t>{0x8601, 0x8601, 0x810B}));
    // The knobs are read, changed and written back, so the model's other settings stay as they
    // were.
    DspFwKnobs k = dspFw_knobs();
    k.battery = 54321;
    dspFw_setKnobs(k);
    // 54321 is above 32767, so a reading passed through a signed 16-bit value would come back
    // negative and fail.
    EXPECT_EQ(readBatteryLevel(), 54321);
    // The ring outputs only log their hooks.
    ringOutputAdd(1);
    ringOutputRemove(1);
    EXPECT_EQ(logCount("|->MT:HAL _audevAddSpeaker\n"), 1u);
    EXPECT_EQ(logCount("|->MT:HAL _audevRemoveSpeaker\n"), 1u);
}

// ---- audio events through the dispatcher and the MT client layer ----------------

std::vector<std::pair<uint32_t, std::string>> g_gui;  // the test thread's
int recordGui(uint32_t kind, const char* text) {
    g_gui.emplace_back(kind, text);
    return 0;
}
// Supplies element 16 as a zero battery offset, so the level posted to the GUI equals the model's.
// Like fakeMfg, it returns 1 for found and 0 for absent.
int mfgOffset(uint32_t element, void* value) {
    if (element != 16)
        return 0;
    *static_cast<int32_t*>(value) = 0;
    return 1;
}
// These fixed answers take time out of the event tests: the clock stays at 0, sleeps return at
// once and no timer is started.
uint32_t idle() { return 0; }
int handsetPath() { return 0; }
int tenSteps(int) { return 10; }
int dspUp() { return 1; }
void noSleep(uint32_t) {}
uint64_t zeroMs() { return 0; }
int noTimer(const char*, uint32_t) { return 0; }

// Starts from the real environment and replaces the listed hooks, so any other member keeps its
// real function. Tests call it after SetUp has booted the model. g_gui is global and is cleared
// here, so posts from an earlier test don't count.
void AudioPaths::eventsOn() {
    env_ = kAudEnvReal;
    env_.guiPost = recordGui;
    env_.mfgElem = mfgOffset;
    env_.callState = idle;
    env_.audioPath = handsetPath;
    env_.value = tenSteps;
    env_.dspReady = dspUp;
    env_.sleepMs = noSleep;
    env_.nowMs = zeroMs;
    env_.restartTimer = noTimer;
    audSetEnv(&env_);
    audReset();
    mtClientState().dspReady = 1;
    g_gui.clear();
}

TEST_F(AudioPaths, BatteryEventsPostTheModelsLevelAndRefuseAnOffsetOfAThousand) {
    eventsOn();
    DspFwKnobs k = dspFw_knobs();
    k.battery = 55000;
    dspFw_setKnobs(k);
    event(AUD_EV_BATTERY_TO_GUI);
    ASSERT_EQ(g_gui.size(), 1u);
    EXPECT_EQ(g_gui[0].first, 67u);
    EXPECT_EQ(g_gui[0].second, "55000");
    // 56375 - 55375 = 1000: past the offset's range.
    k.battery = 55375;
    dspFw_setKnobs(k);
    event(AUD_EV_BATTERY_OFFSET);
    EXPECT_EQ(logCount("battery offset is out of range: 1000\n"), 1u);
    // The list isn't cleared between the two events, so a size still at 1 means the refused offset
    // posted nothing.
    EXPECT_EQ(g_gui.size(), 1u);
}

// A plain mtSetAudioPath sends no 0x810B, so the side tone seen here comes from the event
// handling: 0 for the speaker and 1 for the handset.
TEST_F(AudioPaths, PathEventsSetTheSpeakerAndTheHandsetWithTheirSideTone) {
    eventsOn();
    event(AUD_EV_PATH_SPEAKER);
    DspFwState s = dspFw_state();
    EXPECT_EQ(s.speaker, 8);
    EXPECT_EQ(s.sideTone, 0);
    EXPECT_EQ(audioCurrentType(), 2);
    event(AUD_EV_PATH_HANDSET);
    // The state is a copy, so it has to be fetched again after the second event.
    s = dspFw_state();
    EXPECT_EQ(s.speaker, 2);
    EXPECT_EQ(s.sideTone, 1);
}

}  // namespace
