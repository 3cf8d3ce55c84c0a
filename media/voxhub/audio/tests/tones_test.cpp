// Tones, DTMF and the tone file against the DSP firmware model in one process:
// the messages each request sends, the generator state, and what the model's
// speaker and encoder taps carry (cadence, frequencies, volume steps, mute,
// the far party's audio moving with the path).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audio_internal.h"
#include "dsp_layers_fixture.h"
#include "dspfw_codec.h"
#include "mosk_audio.h"
#include "mosk_event.h"
#include "voxhub.h"
#include "voxhub_tones.h"
#include "vx_audev.h"
#include "vx_audio.h"
#include "vx_frame.h"
#include "vx_impl.h"
#include "vx_mt.h"

namespace {

// ---- signal measures (16 kHz samples) --------------------------------------------
double power(const int16_t* s, size_t n, double hz) {
    // A Goertzel filter: a two-pole resonator tuned to hz runs over the block, and only its last
    // two outputs (a newest, b the one before) are needed for the power. The 16000 here fixes the
    // sample rate, so 8 kHz samples would be measured at the wrong frequency.
    const double w = 2 * M_PI * hz / 16000.0, c = 2 * std::cos(w);
    double a = 0, b = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = s[i] + c * a - b;
        b = a;
        a = x;
    }
    const double dn = static_cast<double>(n);
    // Dividing by n squared makes blocks of different length comparable. A sine of amplitude A
    // with whole cycles in the block gives A*A/4, so amplitude 8000 gives 16,000,000.
    return (a * a + b * b - c * a * b) / (dn * dn);
}
// The block must not be empty, since the sum is divided by n.
double rms(const int16_t* s, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    return std::sqrt(sum / static_cast<double>(n));
}
// Runs of 10-ms blocks above / below a level, in ms; the first and last runs
// are cut by the capture and dropped.
std::vector<std::pair<bool, int>> runs(const std::vector<int16_t>& s, double level) {
    std::vector<std::pair<bool, int>> out;
    // A block is 160 samples, 10 ms at 16 kHz, so 500 ms of tone counts as 50 blocks. Samples
    // after the last whole block are ignored.
    for (size_t at = 0; at + 160 <= s.size(); at += 160) {
        const bool on = rms(&s[at], 160) > level;
        if (out.empty() || out.back().first != on)
            out.emplace_back(on, 0);
        out.back().second += 10;
    }
    // With two runs both are cut ones and the result is empty; a signal that never crosses the
    // level keeps its single run.
    if (out.size() >= 2) {
        out.erase(out.begin());
        out.pop_back();
    }
    return out;
}

// ---- the pumps' peers: internal events straight to the handler, a PCMU far
// party in the FIFO, and the ingress frames recorded (the DSP thread's, under g_lock)
std::mutex g_lock;
std::vector<uint8_t> g_ingress;  // the payload bytes of the recent ingress frames
// The sample counter runs on from one far-party frame to the next, so the sine has no jump at a
// frame edge that would spread its energy to other frequencies.
uint32_t g_phase = 0;
uint8_t g_far[80];
uint8_t g_send[1600];
std::atomic<int> g_wakes{0};

// Calls the internal-event handler directly in the posting thread, so an event such as the end of
// a tone is handled without a message queue between.
int deliverInternal(const void* body, size_t size) { return vxImpl.internalEvent(body, size); }
// Supplies 80 samples, 10 ms at 8 kHz, on each read, so the far party never runs dry. At 1 kHz a
// cycle is 8 samples and a frame holds ten whole cycles. Payload type 0 is PCMU in RTP.
const uint8_t* farParty(uint32_t, uint16_t* type, uint16_t* length, uint16_t* advance, int* resync, int) {
    std::lock_guard<std::mutex> lk(g_lock);
    for (size_t i = 0; i < sizeof g_far; ++i, ++g_phase)
        g_far[i] = g711_linearToUlaw(static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * g_phase / 8000.0)));
    *type = 0, *length = sizeof g_far, *advance = 80, *resync = 0;
    return g_far;
}
bool alwaysOpen(uint32_t) { return true; }
uint8_t* sendStart(uint32_t) { return g_send; }
// The DSP side fills the one buffer that sendStart handed out, and this copies it before returning
// the same buffer for the next frame. The copy is limited to the buffer's size.
uint8_t* recordFrame(uint32_t, uint32_t, int, uint32_t bytes, int) {
    std::lock_guard<std::mutex> lk(g_lock);
    g_ingress.insert(g_ingress.end(), g_send, g_send + std::min<uint32_t>(bytes, sizeof g_send));
    // Keeps the newest 4000 bytes, which is 500 ms of PCMU, so a long test does not grow the
    // record without bound.
    if (g_ingress.size() > 4000)
        g_ingress.erase(g_ingress.begin(), g_ingress.end() - 4000);
    return g_send;
}
void countWake() { ++g_wakes; }

// Runs the tone code against the firmware model with the peers above in place of the network side.
// Tests call mark(), issue a request and compare sent(), or listen to a speaker tap with
// capture().
class Tones : public DspLayers {
public:
    void SetUp() override {
        DspLayers::SetUp();
        char tmpl[] = "/tmp/tones-test.XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so the template has to be a writable array.
        dir_ = mkdtemp(tmpl);
        DspPumpPeers peers{};
        peers.postInternal = deliverInternal;
        peers.fifoRead = farParty;
        peers.sendOpen = alwaysOpen;
        peers.receiveOpen = alwaysOpen;
        peers.initSend = sendStart;
        peers.addFrame = recordFrame;
        dspPumpSetPeers(&peers);
        gAudioPacingWake = countWake;
        g_wakes = 0;
        vxAudioFill();
        buildHandsetVolumeTable();
        // The table and the generator state outlive a single test, so counters such as the number
        // of tone starts must be cleared here for the exact payload checks to hold.
        toneStateReset();
        boot();
        ASSERT_EQ(mtSetAudioPath(0, -1), 0);
        // Set after the path change, so that the messages of booting and of choosing the handset
        // path are not counted as a test's own.
        mark();
    }
    void TearDown() override {
        // The hooks that point into this file are withdrawn before the layers are taken down; the
        // null tone file path brings back the default file.
        dspPumpSetPeers(nullptr);
        gAudioPacingWake = audPacingWake;
        audioSetToneFilePath(nullptr);
        vxImplReset();
        DspLayers::TearDown();
        std::filesystem::remove_all(dir_);
    }
    void mark() { seen_ = dspCore_hostMessages().size(); }
    std::vector<DspMsg> sent() {
        // The mark is limited to the present length, so a message list that has become shorter
        // gives an empty result and not an iterator past the end.
        std::vector<DspMsg> all = dspCore_hostMessages();
        return std::vector<DspMsg>(all.begin() + static_cast<long>(std::min(seen_, all.size())), all.end());
    }
    static std::vector<std::pair<uint16_t, uint16_t>> idsAndObjects(const std::vector<DspMsg>& ms) {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        for (const DspMsg& m : ms)
            out.emplace_back(m.w0, m.w2);
        return out;
    }
    // Records the given number of 16 kHz samples from a speaker tap and waits until they are
    // there, so 16000 samples stand for one second of sound. Tests also use it to let a change
    // settle, throwing the result away.
    static std::vector<int16_t> capture(uint16_t speaker, size_t samples) {
        EXPECT_EQ(dspFw_captureStart(speaker, samples), 0);
        EXPECT_TRUE(dspstack::eventually([&] { return dspFw_captureDone(speaker); }));
        return dspFw_captureTake(speaker);
    }
    // Writes the records back to back as raw structures, as the loader reads them. The cut removes
    // bytes from the end to make a short last record and must not exceed the total size.
    std::string file(const std::string& name, const std::vector<ToneRecord>& records, size_t cut = 0) {
        const std::string path = dir_ + "/" + name;
        std::string bytes(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(ToneRecord));
        bytes.resize(bytes.size() - cut);
        // O_TRUNC lets a test write the same name again with fewer records and leave no tail of
        // the earlier content.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        return path;
    }
    std::string dir_;
    size_t seen_ = 0;
};

ToneRecord record(const char* name, std::vector<std::pair<const char*, uint16_t>> parts, int hz1, int hz2,
                  uint16_t repeat = 0xFFFF) {
    // Zeroing the record keeps the unused parts and the second frequency at 0, and ends the name
    // with a NUL because at most size - 1 characters are copied.
    ToneRecord r{};
    strncpy(r.name, name, sizeof r.name - 1);
    // The pattern follows the number of frequencies: 2 for a pair, 1 for a single tone, in which
    // case hz2 is passed as 0.
    r.pattern = hz2 ? 2 : 1;
    r.freq1 = toneFreqWord(hz1);
    r.gain1 = static_cast<uint16_t>(-1500);
    if (hz2) {
        r.freq2 = toneFreqWord(hz2);
        r.gain2 = static_cast<uint16_t>(-1500);
    }
    // Parts beyond the eighth are left out, as the record has room for eight tag and duration
    // pairs.
    for (size_t i = 0; i < parts.size() && i < 8; ++i) {
        strncpy(r.part[i].tag, parts[i].first, 3);
        r.part[i].duration = parts[i].second;
    }
    r.repeat = repeat;
    return r;
}

TEST_F(Tones, TheBuiltInFrequencyWordsAreTheCosinesOfTheirFrequencies) {
    const struct {
        int hz;
        uint16_t word;
    } table[] = {{350, 0x7B32}, {440, 0x786F}, {450, 0x7817}, {480, 0x7703},  {500, 0x7642},  {548, 0x7454},
                 {600, 0x720D}, {620, 0x711F}, {697, 0x6D4C}, {770, 0x694C},  {852, 0x6465},  {941, 0x5E9B},
                 {1000, 0x5A82}, {1004, 0x5A3A}, {1209, 0x4A81}, {1336, 0x3FC5}, {1400, 0x3A1C}, {1477, 0x331D}};
    // Each word is checked against a literal and against the formula. For 1000 Hz the cosine of 45
    // degrees times 32768 is 23170.47, which rounds to 23170 or 0x5A82.
    for (const auto& t : table) {
        EXPECT_EQ(toneFreqWord(t.hz), t.word) << t.hz;
        EXPECT_EQ(toneFreqWord(t.hz), std::lround(std::cos(2 * M_PI * t.hz / 8000.0) * 32768.0));
    }
    // Tone 2 is 480 + 620 Hz with the gains of the frequency table.
    EXPECT_EQ(toneCoefs(2)[0].freq, 0x7703);
    EXPECT_EQ(toneCoefs(2)[0].gain, -1104);
    EXPECT_EQ(toneCoefs(2)[1].freq, 0x711F);
    EXPECT_EQ(toneCoefs(2)[1].gain, -1404);
    EXPECT_EQ(toneCoefs(2)[2].freq, 0);
    EXPECT_EQ(toneEntry(14).pattern, 0x1111);
    // The second cadence word is off0, so tone 5 pauses for 4000 ms between rings.
    EXPECT_EQ(toneEntry(5).cadence[1], 4000);
}

TEST_F(Tones, TheToneFileFillsTheTableRecordByRecord) {
    const ToneRecord reorder = record("reorder", {{"on", 250}, {"off", 250}}, 480, 620);
    // The single 425 Hz frequency differs from the built-in 480 + 620 Hz pair, so a loaded busy
    // tone can be told from the default one.
    const ToneRecord busy = record("busy", {{"on", 200}, {"off", 200}}, 425, 0);
    const ToneRecord capital = record("Busy", {{"on", 300}, {"off", 300}}, 440, 0);
    const ToneRecord fiveOn =
        record("odial", {{"on", 1}, {"on", 2}, {"off", 3}, {"on", 4}, {"on", 5}, {"on", 6}}, 350, 440);
    const ToneRecord ringing = record("ringing", {{"on", 2000}, {"off", 4000}}, 440, 480);
    struct Case {
        const char* what;
        std::vector<ToneRecord> records;
        size_t cut;
        int handed;
    } const cases[] = {
        {"520 bytes: five records", {reorder, busy, fiveOn, ringing, reorder}, 0, 5},
        {"500 bytes: the short last record is dropped", {reorder, busy, fiveOn, ringing, reorder}, 20, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from the built-in table, so nothing loaded by the case before can hide
        // a record that was not taken.
        toneTableReset();
        // A record is 104 bytes. The full file has 520 / 104 = 5 records; with 20 bytes cut, 500
        // bytes hold four whole ones and 84 bytes that are not used.
        EXPECT_EQ(loadToneFile(file("t.bin", c.records, c.cut).c_str()), c.handed);
    }
    EXPECT_EQ(logCount("Update Tone Table from " + dir_ + "/t.bin\n"), 2u);
    // "Busy" is no name: it takes the type of the record before it (busy, 2).
    toneTableReset();
    EXPECT_EQ(loadToneFile(file("b.bin", {busy, capital}).c_str()), 2);
    // Both records were written to entry 2, the later one last, so its 300 ms and 440 Hz replace
    // the 200 ms and 425 Hz of the first.
    EXPECT_EQ(toneEntry(2).cadence[0], 300);
    EXPECT_EQ(toneCoefs(2)[0].freq, toneFreqWord(440));
    // Five "on" items: the first four fill the on slots, the fifth is dropped.
    toneTableReset();
    loadToneFile(file("o.bin", {fiveOn}).c_str());
    const ToneEntry& o = toneEntry(3);
    // On and off items fill their own slots in order, whatever their mix in the record. The on
    // values 1, 2, 4, 5 go to slots 0, 2, 4, 6, the single off value 3 goes to slot 1, and the
    // last on value 6 has no place.
    EXPECT_EQ(std::vector<uint16_t>(o.cadence, o.cadence + 8), (std::vector<uint16_t>{1, 3, 2, 0, 4, 0, 5, 0}));
    // A record with repeat count 0 is refused; the others still load.
    toneTableReset();
    const ToneRecord zero = record("busy", {{"on", 100}}, 600, 0, 0);
    // The return value counts the records handed on, not those accepted: the refused one is
    // included, which makes it 2.
    EXPECT_EQ(loadToneFile(file("z.bin", {zero, ringing}).c_str()), 2);
    EXPECT_EQ(toneEntry(2).cadence[0], 500) << "busy kept its default";
    EXPECT_EQ(toneEntry(5).cadence[0], 2000);
    EXPECT_EQ(logCount(" mtUpdateToneTable- Data Error repeatCnt=0 toneType=2\n"), 1u);
    // A missing or empty file keeps the table without a word.
    EXPECT_EQ(loadToneFile((dir_ + "/none.bin").c_str()), 0);
    EXPECT_EQ(loadToneFile(file("e.bin", {}).c_str()), 0);
}

TEST_F(Tones, StartsSendStopDisconnectConnectAndTheToneWithItsSequence) {
    struct Case {
        uint32_t index, mode;
        int rv, err;
        std::vector<std::pair<uint16_t, uint16_t>> msgs;
    } const cases[] = {
        {32, 1, -1, AUDIO_ERR_RANGE, {}},
        {0, 1, 0, 0, {{0x8402, 0x400}, {0x8119, 0x101}}},
        {31, 1, 0, 0, {{0x8402, 0x400}, {0x8119, 0x101}}},
        {2, 1, 0, 0, {{0x8402, 0x400}, {0x8119, 0x101}, {0x8108, 0x101}, {0x8401, 0x400}}},
        {6, 3, 0, 0, {{0x8402, 0x401}, {0x8119, 0x101}, {0x8108, 0x101}, {0x8401, 0x401}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        // Marking inside the loop limits sent() to this request, including the case that must send
        // nothing.
        mark();
        // Cleared first because a call that succeeds need not reset errno, and the value of the
        // refused index would carry over.
        errno = 0;
        EXPECT_EQ(mtStartTone(c.index, c.mode), c.rv);
        EXPECT_EQ(errno, c.err);
        // An index out of range sends nothing, and 0 and 31 send only the stop and the disconnect.
        // An audible tone adds the connect and the start. Tone 6 uses generator 0x401, the others
        // 0x400.
        EXPECT_EQ(idsAndObjects(sent()), c.msgs);
    }
    // The last mark was set in the loop, so these are the four messages of the last case, tone 6
    // with mode 3: stop, disconnect, connect, start.
    const std::vector<DspMsg> ms = sent();
    const DspMsg& connect = ms[2];
    EXPECT_EQ(connect.payload[0], 0x401);
    EXPECT_EQ(connect.payload[2], 0x80FF) << "mode bit 0: the local playout";
    EXPECT_EQ(connect.payload[3], 0x0300) << "mode bit 1: into the encoder";
    const DspMsg& on = ms[3];
    // 46 bytes are 23 words, so the highest index read below, 22, is still inside the payload.
    EXPECT_GE(on.w3, 46);
    // The counter moves only for tones that really start: tone 2 was the first, while indices 0,
    // 31 and the refused 32 did not count.
    EXPECT_EQ(on.payload[0], 2) << "the second tone start";
    EXPECT_EQ(on.payload[1], toneFreqWord(440));
    EXPECT_EQ(on.payload[3], static_cast<uint16_t>(-2032));
    EXPECT_EQ(on.payload[13], 400);
    EXPECT_EQ(on.payload[21], 1);
    EXPECT_EQ(on.payload[22], 1);
    EXPECT_EQ(toneCurrentIndex(), 6);
    EXPECT_EQ(toneOnWord(), 1);
    // The notice appears once although several tones were started from the default table.
    EXPECT_EQ(logCount("mtStartTone- Default Tone Table is used before Update!!\n"), 1u);
}

TEST_F(Tones, AToneOfRepeatCountZeroPlaysOnceAndCountsAsOnUntilItsEnd) {
    ASSERT_EQ(mtStartTone(25, 1), 0);  // 500/500 ms once
    EXPECT_EQ(toneOnWord(), 1);
    // The tone ends only when the model reports its end, which comes back through deliverInternal
    // on another thread, so the test has to poll for it.
    ASSERT_TRUE(dspstack::eventually([] { return toneOnWord() == 0; })) << log();
    EXPECT_EQ(logCount("ToneDone- tone is already off\n"), 0u);
    EXPECT_EQ(logCount("ToneDone- play next queued tone\n"), 1u);
    EXPECT_EQ(g_wakes.load(), 1) << "the custom-tone pacing is released";
    // An endless tone is never ended by an event.
    ASSERT_EQ(mtStartTone(24, 1), 0);
    // Called by hand in place of an event from the model. The on word must stay at 0xFFFF, the
    // endless mark, which a counted tone would not do.
    ToneDone();
    EXPECT_EQ(toneOnWord(), 0xFFFF);
    mtStartTone(0, 1);
    // Tone 0 has just switched the generator off, so this call is the one that meets a silent
    // generator and logs it.
    ToneDone();
    EXPECT_EQ(logCount("ToneDone- tone is already off\n"), 1u);
}

TEST_F(Tones, DtmfPlaysTheDigitOnTheHandsetAndTheKeyToneElsewhere) {
    struct Case {
        int type;
        uint32_t digit, duration;
        uint16_t f1, f2, pattern, on0, repeat;
    } const cases[] = {
        {0, 5, 0, toneFreqWord(770), toneFreqWord(1336), 2, 0xFFFF, 0xFFFF},
        {0, 1, 120, toneFreqWord(697), toneFreqWord(1209), 2, 120, 1},
        {2, 5, 0, toneFreqWord(500), 0, 1, 0xFFFF, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " digit " << c.digit);
        // Type 0 is the handset and sends the digit's own pair, such as 770 + 1336 Hz for 5. Type
        // 2 gives a single 500 Hz key tone for the same digit.
        ASSERT_EQ(mtSetAudioPath(c.type, -1), 0);
        // Set after the path change, so its messages stay out of the four expected below.
        mark();
        // Duration 0 in the table stands for a held key, with on time and repeat both 0xFFFF. A
        // burst of 120 ms is sent as on time 120 and repeat 1.
        ASSERT_EQ(c.duration ? mtDtmfBurst(c.digit, 1, c.duration) : mtDtmfOn(c.digit, 1), 0);
        const std::vector<DspMsg> ms = sent();
        ASSERT_EQ(ms.size(), 4u);
        const DspMsg& on = ms[3];
        EXPECT_EQ(on.w0, 0x8401);
        EXPECT_EQ(on.w2, 0x401);
        EXPECT_EQ(on.payload[1], c.f1);
        EXPECT_EQ(on.payload[4], c.f2);
        EXPECT_EQ(on.payload[13], c.on0);
        EXPECT_EQ(on.payload[21], c.repeat);
        EXPECT_EQ(on.payload[22], c.pattern);
        EXPECT_EQ(mtDtmfOff(), 0);
        EXPECT_EQ(toneOnWord(), 0);
    }
    errno = 0;
    // There are 13 digit entries, 0 to 12, so 13 is the first value to be refused.
    EXPECT_EQ(mtDtmfOn(13, 1), -1);
    EXPECT_EQ(errno, AUDIO_ERR_RANGE);
}

TEST_F(Tones, ToneTwoPlaysItsCadenceOnTheEarpieceAndTheLoadedBusyToneAfterSubIdFourteen) {
    ASSERT_EQ(mtStartTone(2, 1), 0);
    // Three seconds contain six 500 ms phases, so at least four whole runs remain after the two
    // cut ones are dropped.
    std::vector<int16_t> s = capture(2, 16000 * 3);
    auto r = runs(s, 200);
    ASSERT_GE(r.size(), 4u) << dspFw_stateText() << rms(s.data(), s.size());
    for (const auto& run : r)
        EXPECT_NEAR(run.second, 500, 20) << (run.first ? "on" : "off");
    // The on blocks hold 480 and 620 Hz and nothing at 425.
    size_t at = 0;
    // Finds the first loud block. The search ends inside the capture because the runs checked
    // above prove that there is one.
    while (rms(&s[at], 160) < 200)
        at += 160;
    // Skips 50 ms after the first loud block to keep clear of the edge. The 3200 samples measured
    // are 200 ms, which resolves 5 Hz and holds whole cycles of 480, 620 and 425 Hz.
    const int16_t* on = &s[at + 800];
    EXPECT_GT(power(on, 3200, 480), 50 * power(on, 3200, 425));
    EXPECT_GT(power(on, 3200, 620), 50 * power(on, 3200, 425));

    // A provisioned busy tone of 425 Hz, 200/200 ms, loaded through the tones event.
    const std::string path =
        file("Tarn-tones.bin", {record("reorder", {{"on", 250}, {"off", 250}}, 480, 620),
                                record("busy", {{"on", 200}, {"off", 200}}, 425, 0)});
    // The event carries no file name, so the loader's default path has to be pointed at the test's
    // file before the event is delivered.
    audioSetToneFilePath(path.c_str());
    EventRecord ev{};
    ev.eventClass = RELAYD_EVENT_CONFIG_MGR;
    ev.count = 1;
    ev.data[0] = CONFIG_TONES_EVENT;
    onEventManagerEvent(&ev);
    ASSERT_EQ(toneEntry(2).cadence[0], 200);
    // The cadence words travel in the start message, so the tone is started again after the table
    // changed.
    ASSERT_EQ(mtStartTone(2, 1), 0);
    s = capture(2, 16000 * 2);
    r = runs(s, 200);
    ASSERT_GE(r.size(), 4u);
    for (const auto& run : r)
        EXPECT_NEAR(run.second, 200, 20) << (run.first ? "on" : "off");
    at = 0;
    while (rms(&s[at], 160) < 200)
        at += 160;
    // The window is shorter than before, 20 ms skipped and 100 ms measured, because a burst lasts
    // only 200 ms now.
    on = &s[at + 320];
    EXPECT_GT(power(on, 1600, 425), 50 * power(on, 1600, 480));
    mtStartTone(0, 1);
}

TEST_F(Tones, OneVolumeStepRaisesTheEarpieceByTwoAndAHalfDecibels) {
    // A continuous tone has no pauses, so the two levels compared below do not depend on where a
    // capture begins.
    ASSERT_EQ(mtStartTone(13, 1), 0);  // 440 + 620 Hz, continuous
    ASSERT_EQ(mtSetVolume(0, 10, 0), 0);
    capture(2, 1600);  // the change reaches the tap
    const std::vector<int16_t> low = capture(2, 8000);
    ASSERT_EQ(mtSetVolume(0, 11, 0), 0);
    capture(2, 1600);
    const std::vector<int16_t> high = capture(2, 8000);
    // A step of 2.5 dB is a factor of about 1.33 in amplitude.
    const double db = 20 * std::log10(rms(high.data(), high.size()) / rms(low.data(), low.size()));
    EXPECT_NEAR(db, 2.5, 0.5);
    // The loudspeaker hears nothing on the handset path.
    EXPECT_LT(rms(capture(8, 1600).data(), 1600), 1.0);
    mtStartTone(0, 1);
}

TEST_F(Tones, MuteSilencesTheIngressFramesAndTheSpeakerEventMovesTheFarParty) {
    ASSERT_EQ(dspFw_tapTone(2, 1000, 8000), 0);
    ASSERT_GE(dspOpenEncoder(0, 4, 0), 0) << log();
    // Decodes the newest 800 payload bytes, 100 ms of PCMU, under the lock because the DSP thread
    // appends to them. It returns fewer while less has arrived.
    auto recent = [] {
        std::lock_guard<std::mutex> lk(g_lock);
        std::vector<int16_t> pcm;
        for (size_t i = g_ingress.size() > 800 ? g_ingress.size() - 800 : 0; i < g_ingress.size(); ++i)
            pcm.push_back(g711_ulawToLinear(g_ingress[i]));
        return pcm;
    };
    auto fresh = [] {
        std::lock_guard<std::mutex> lk(g_lock);
        g_ingress.clear();
    };
    ASSERT_TRUE(dspstack::eventually([&] { return recent().size() >= 800; }));
    // Reading again after the wait is sound: the record only grows or is trimmed to 4000 bytes, so
    // 800 samples are still there.
    EXPECT_GT(rms(recent().data(), 800), 1000);
    ASSERT_EQ(mtMute(1), 0);
    // The order matters: wait 100 ms for the mute to reach the encoder, then clear the record, so
    // that loud frames from before the mute do not enter the measurement.
    capture(2, 1600);
    fresh();
    ASSERT_TRUE(dspstack::eventually([&] { return recent().size() >= 800; }));
    EXPECT_LT(rms(recent().data(), 800), 10) << "muted ingress frames are silent";
    ASSERT_EQ(mtMute(0), 0);
    dspFw_tapOff(2);
    dspCloseEncoder(0);

    // The far party's 1 kHz on the earpiece; audio event 1 moves it to the loudspeaker.
    ASSERT_EQ(dspOpenDecoder(0, 4), 0) << log();
    capture(2, 3200);
    EXPECT_GT(rms(capture(2, 3200).data(), 3200), 500);
    EXPECT_LT(rms(capture(8, 3200).data(), 3200), 1.0);
    // Starts from the real hooks and replaces those that would make the event depend on the
    // phone's state, sleep, read the clock or start a timer.
    AudEnv env = kAudEnvReal;
    env.value = [](int) { return 10; };
    env.sleepMs = [](uint32_t) {};
    env.callState = [] { return 0u; };
    env.audioPath = [] { return 0; };
    env.dspReady = [] { return 1; };
    env.nowMs = [] { return uint64_t{0}; };
    env.restartTimer = [](const char*, uint32_t) { return 0; };
    audSetEnv(&env);
    mtClientState().dspReady = 1;
    uint32_t words[16] = {};
    AudioEventDispatch(AUD_CLIENT_GUI, AUD_EV_PATH_SPEAKER, reinterpret_cast<const uint8_t*>(words), sizeof words);
    audSetEnv(nullptr);
    // Drops 200 ms, so that the measured samples come from after the path change.
    capture(8, 3200);
    const std::vector<int16_t> speaker = capture(8, 3200);
    EXPECT_GT(rms(speaker.data(), speaker.size()), 500);
    // 3200 samples hold whole cycles of both 1000 and 700 Hz, so the comparison shows the far
    // party's tone itself and not just some loud sound.
    EXPECT_GT(power(speaker.data(), speaker.size(), 1000), 50 * power(speaker.data(), speaker.size(), 700));
    // The earpiece must have gone silent: the audio is moved to the loudspeaker, not played on
    // both.
    EXPECT_LT(rms(capture(2, 3200).data(), 3200), 1.0);
    dspCloseDecoder(0);
}

}  // namespace
