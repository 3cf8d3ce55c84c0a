// The frame pumps with the driver and the firmware model in one process: VCD
// opens and routes, the egress pump against a scripted jitter FIFO, the
// ingress pump into a recording send path, events and the ring requests.
#include <deque>
#include <mutex>
#include <vector>

#include "dsp_layers_fixture.h"
#include "dspfw_engine.h"
#include "voxhub.h"
#include "vx_dsppump.h"

namespace {

// ---- the scripted peers (the test thread and the DSP thread share them under g_peerLock) ----
struct FifoFrame {
    // pt and length are handed to the pump as they stand, resync becomes the third answer, and
    // fill is the byte repeated through the frame, by which a test recognises which frame was
    // played.
    uint16_t pt, length;
    int resync;
    uint8_t fill;
};
// One call into the send path. kind holds a DSP_RTP_ value when recordFrame wrote the entry, and
// 100 or 101 when recordPacket did; first is the packet's first byte at the moment of the call.
struct AddedFrame {
    uint32_t ts;
    int kind;
    uint32_t bytes;
    int pt;
    uint8_t first;
};
// Guards the script and the logs below. It is not recursive and the peers take it themselves, so a
// test must let go of it before it calls a pump or waits for the DSP thread.
std::mutex g_peerLock;
std::deque<FifoFrame> g_fifo;
// Its size also serves as the number of FIFO reads, because empty reads are logged too.
std::vector<int> g_fifoLate;  // the late argument of each read
std::vector<int> g_estimates;
std::vector<AddedFrame> g_added;
std::vector<std::vector<uint8_t>> g_posted;
std::vector<int> g_vad;
int g_rfcResult = -1;
int g_ringPumps = 0;
bool g_sendOpen = true;
uint8_t g_frame[640];
uint8_t g_packet[1600];

// Plays the jitter FIFO: each call hands out the next scripted frame. With the script used up it
// answers null with type 254, length 80 and no resync, which the pump has to cover with a null
// frame.
const uint8_t* scriptedFifo(uint32_t, uint16_t* type, uint16_t* length, uint16_t* advance, int* resync, int late) {
    std::lock_guard<std::mutex> lk(g_peerLock);
    g_fifoLate.push_back(late);
    *advance = 80;
    if (g_fifo.empty()) {
        *type = 254, *length = 80, *resync = 0;
        return nullptr;
    }
    const FifoFrame f = g_fifo.front();
    g_fifo.pop_front();
    *type = f.pt, *length = f.length, *resync = f.resync;
    // All reads share this buffer, so a later read overwrites the frame of an earlier one. A test
    // that sees fill 4 played knows that the fourth frame was the one sent on.
    memset(g_frame, f.fill, sizeof g_frame);
    return g_frame;
}
void recordEstimate(uint32_t, int kind) {
    std::lock_guard<std::mutex> lk(g_peerLock);
    g_estimates.push_back(kind);
}
bool sendIsOpen(uint32_t) {
    std::lock_guard<std::mutex> lk(g_peerLock);
    return g_sendOpen;
}
// Hands out the same packet buffer every time, so the pump's payload lands where recordFrame and
// recordPacket look for its first byte.
uint8_t* packetStart(uint32_t) { return g_packet; }
uint8_t* recordFrame(uint32_t, uint32_t ts, int kind, uint32_t bytes, int pt) {
    std::lock_guard<std::mutex> lk(g_peerLock);
    g_added.push_back({ts, kind, bytes, pt, g_packet[0]});
    return g_packet;
}
// Logs the marker as kind 100 and its absence as 101, so that these packets can be told from
// recordFrame's entries by kind >= 100.
uint8_t* recordPacket(uint32_t, bool marker, bool, uint32_t ts, uint32_t bytes, int, int pt) {
    std::lock_guard<std::mutex> lk(g_peerLock);
    g_added.push_back({ts, marker ? 100 : 101, bytes, pt, g_packet[0]});
    return g_packet;
}
// Fills in the same packet whatever the scripted result is, marker included. The number of packets
// sent and the marker on the first alone must therefore come from the pump.
int scriptedRfc(uint32_t, uint32_t, DspRfcPacket* p) {
    std::lock_guard<std::mutex> lk(g_peerLock);
    *p = {{0x05, 0x8A, 0x01, 0x40}, 4242, 101, true};
    return g_rfcResult;
}
int recordVad(uint32_t on) {
    std::lock_guard<std::mutex> lk(g_peerLock);
    g_vad.push_back(static_cast<int>(on));
    return 0;
}
// Copies the body, so a test can look at an event after the poster's own buffer is gone.
int recordPost(const void* body, size_t size) {
    std::lock_guard<std::mutex> lk(g_peerLock);
    const auto* b = static_cast<const uint8_t*>(body);
    g_posted.emplace_back(b, b + size);
    return 0;
}
void countRingPump() {
    std::lock_guard<std::mutex> lk(g_peerLock);
    ++g_ringPumps;
}
// The entries are matched by position, so their order must follow the members of DspPumpPeers. The
// table is static because the pump is given its address.
const DspPumpPeers kPeers = {nullptr,      scriptedFifo, nullptr,     recordEstimate, sendIsOpen, nullptr,
                             packetStart,  recordFrame,  recordPacket, scriptedRfc,   recordVad,  recordPost,
                             countRingPump};

// Puts the scripted peers under the pumps before the boot and offers two ways to run: the DSP
// thread calls the handlers itself, or a test calls manualPumps() first and then drives each round
// by hand.
class DspPumps : public DspLayers {
public:
    void SetUp() override {
        DspLayers::SetUp();
        // When the base fixture skips, no peers are set and nothing is booted; TearDown makes the
        // same check before it touches the hold.
        if (IsSkipped())
            return;
        {
            // The block ends the lock before boot(), since from then on the DSP thread may call
            // peers that take it.
            std::lock_guard<std::mutex> lk(g_peerLock);
            g_fifo.clear();
            g_fifoLate.clear();
            g_estimates.clear();
            g_added.clear();
            g_posted.clear();
            g_vad.clear();
            g_rfcResult = -1;
            g_ringPumps = 0;
            g_sendOpen = true;
            memset(g_packet, 0, sizeof g_packet);
        }
        // Set before the boot, so that the first round of the DSP thread already finds the
        // scripted peers.
        dspPumpSetPeers(&kPeers);
        boot();
    }
    void TearDown() override {
        // A test may end early with the DSP still held, so the hold is released here before the
        // base fixture shuts down. The peers are removed only after that, so a pump that runs
        // during the shutdown still finds them.
        if (!IsSkipped())
            dspCore_setHold(false);
        DspLayers::TearDown();
        dspPumpSetPeers(nullptr);
    }
    // The test runs the pumps itself: the DSP thread leaves these slots alone.
    static void manualPumps() {
        // Tests call this before their first open, so no handler round takes scripted frames away
        // from them.
        dspHandlerSet(DSP_H_EGRESS, nullptr);
        dspHandlerSet(DSP_H_INGRESS, nullptr);
    }
    // Writes one 16-bit word of the channel's egress control record in DSP memory, with interrupts
    // off around the lookup and the write. If the record cannot be mapped, nothing is written, and
    // egressWord() then reads 0.
    static void setEgressWord(uint32_t ch, size_t off, uint16_t v) {
        unsigned long f;
        local_irq_save(f);
        if (uint8_t* c = dspCore_dspMemory(dspCore_egressCtrl(ch), sizeof(DspEgressCtrl)))
            dspRecSet16(c, off, v);
        local_irq_restore(f);
    }
    static uint16_t egressWord(uint32_t ch, size_t off) {
        unsigned long f;
        local_irq_save(f);
        uint16_t v = 0;
        if (uint8_t* c = dspCore_dspMemory(dspCore_egressCtrl(ch), sizeof(DspEgressCtrl)))
            v = dspRecGet16(c, off);
        local_irq_restore(f);
        return v;
    }
    // Replaces the script and clears the read and estimate logs with it, so that each case counts
    // only its own round.
    static void load(std::initializer_list<FifoFrame> frames) {
        std::lock_guard<std::mutex> lk(g_peerLock);
        g_fifo.assign(frames);
        g_fifoLate.clear();
        g_estimates.clear();
    }
    static size_t fifoReads() {
        std::lock_guard<std::mutex> lk(g_peerLock);
        return g_fifoLate.size();
    }
    static std::vector<int> estimates() {
        std::lock_guard<std::mutex> lk(g_peerLock);
        return g_estimates;
    }
    // Opens channel 0's decoder, takes the start round and one empty round, and
    // holds the DSP so that the test alone moves frames and late counts.
    void streamingDecoder(uint32_t codec) {
        // An ASSERT in a helper ends the helper alone; the test that called it goes on.
        ASSERT_EQ(dspOpenDecoder(0, codec), 0) << log();
        dspCore_setHold(true);
        dspResetEgressBuffer(0);
        // The start round returns 0 and leaves the channel streaming; from then on a round returns
        // 1.
        EXPECT_EQ(dspEgressDataPump(0, 1, 0), 0);
        ASSERT_EQ(dspEgressCounters(0).state, DSP_PUMP_STREAMING);
        EXPECT_EQ(dspEgressDataPump(0, 0, 1), 1);  // takes the DSP's late count as it stands
        dspResetEgressBuffer(0);
        // Forgets the reads and estimates of the two rounds above.
        load({});
    }
    // Lets the DSP take what the driver's ring holds; the newest frame it took.
    // The late count goes back to what the pump saw: the DSP's free ticks are no test's.
    std::vector<uint8_t> lastPlayed(size_t before) {
        // Saved before the DSP runs again, because its ticks may raise the late count, and the
        // next round would then see late frames that no case asked for.
        const uint16_t late = egressWord(0, kEgLate);
        dspCore_setHold(false);
        // The caller must take before ahead of its pump round, or a frame already played would end
        // this wait. EXPECT lets the code go on after a timeout, so the DSP is held again in
        // either case.
        EXPECT_TRUE(dspstack::eventually([&] { return dspCore_egressFrames(0).size() > before; }));
        dspCore_setHold(true);
        setEgressWord(0, kEgLate, late);
        auto frames = dspCore_egressFrames(0);
        return frames.empty() ? std::vector<uint8_t>{} : frames.back();
    }
    // The frame header is 12 bytes and the payload starts at index 12. A shorter record reads as
    // type 0 and length 0.
    static uint16_t typeOf(const std::vector<uint8_t>& f) { return f.size() >= 12 ? dspRecGet16(f.data(), kFrameHdrType) : 0; }
    static uint16_t lengthOf(const std::vector<uint8_t>& f) {
        return f.size() >= 12 ? dspRecGet16(f.data(), kFrameHdrLength) : 0;
    }
    // Routes have a direction: src to dst does not match a route from dst to src.
    static bool hasRoute(uint16_t src, uint16_t dst) {
        for (const DspFwRoute& r : dspFw_state().routes)
            if (r.src == src && r.dst == dst)
                return true;
        return false;
    }
    // The result points into s, so the caller must keep that snapshot alive while it reads the
    // entry.
    static const DspFwVcdInfo* vcd(const DspFwState& s, uint16_t handle) {
        for (const DspFwVcdInfo& v : s.vcds)
            if (v.handle == handle)
                return &v;
        return nullptr;
    }
    // Counts the 0x8107 commands sent so far. The count only makes sense against an earlier one,
    // as a difference.
    static size_t opensSent() {
        size_t n = 0;
        for (const DspMsg& m : dspCore_hostMessages())
            n += m.w0 == 0x8107;
        return n;
    }
};

TEST_F(DspPumps, DecoderAndEncoderOpensSendTheCodecTableAndRefuseChannelsWithoutFrameBuffers) {
    // rv is the answer expected from the decoder open. A code of 0 together with rv 0 marks a
    // medium that is accepted without a VCD.
    struct Case {
        uint32_t ch, media;
        int rv;
        uint8_t code;
        uint16_t bytes;
    } const cases[] = {
        {0, 4, 0, 0x10, 80}, {1, 2, 0, 0x11, 80},  {2, 7, 0, 0x21, 80},  {0, 11, 0, 0x92, 10},
        {1, 16, 0, 0x93, 10}, {2, 25, 0, 0xB0, 320}, {0, 39, -1, 0, 0},  // the model has no iLBC coder
        {3, 4, -1, 0, 0},    {4, 2, -1, 0, 0},     {5, 11, -1, 0, 0},  // no frame buffer on 3..5
        {0, 99, -1, 0, 0},   {1, 13, 0, 0, 0},     // 13 needs no VCD
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "channel " << c.ch << " media " << c.media);
        // Taken before both opens, so the comparisons below cover the encoder's command as well as
        // the decoder's.
        const size_t sent = opensSent();
        EXPECT_EQ(dspOpenDecoder(c.ch, c.media), c.rv);
        const int enc = dspOpenEncoder(c.ch, c.media, 0);
        // Kept as a local because d below points into it.
        const DspFwState s = dspFw_state();
        if (c.rv == 0 && c.code != 0) {
            EXPECT_EQ(enc, static_cast<int>(0x300 | c.ch));
            const DspFwVcdInfo* d = vcd(s, static_cast<uint16_t>(0x200 | c.ch));
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(d->codec, c.code);
            EXPECT_EQ(d->frameSize, c.bytes);
            // The decoder is a source towards 0x80FF and the encoder a destination of 0x81FF. On
            // channel 2 that gives the routes 0x202 to 0x80FF and 0x81FF to 0x302.
            EXPECT_TRUE(hasRoute(static_cast<uint16_t>(0x200 | c.ch), 0x80FF));
            EXPECT_TRUE(hasRoute(0x81FF, static_cast<uint16_t>(0x300 | c.ch)));
            EXPECT_NE(frameBufferAddress(DSP_FRAME_EGRESS, c.ch), 0u);
            EXPECT_NE(frameBufferAddress(DSP_FRAME_INGRESS, c.ch), 0u);
            EXPECT_EQ(dspCloseDecoder(c.ch), 0);
            EXPECT_EQ(dspCloseEncoder(c.ch), 0);
            EXPECT_EQ(vcd(dspFw_state(), static_cast<uint16_t>(0x200 | c.ch)), nullptr);
            EXPECT_FALSE(hasRoute(static_cast<uint16_t>(0x200 | c.ch), 0x80FF));
            EXPECT_EQ(frameBufferAddress(DSP_FRAME_EGRESS, c.ch), 0u);
        } else if (c.rv == 0) {
            EXPECT_EQ(opensSent(), sent);  // no VCD, no command
        } else {
            EXPECT_EQ(enc, -1);
            EXPECT_EQ(dspEgressCounters(c.ch).handle, 0);
            // Media 39 is left out: channel 0 has frame buffers, and it is the model that lacks
            // the coder, so a command may go out before the refusal.
            if (c.ch >= 3 || c.media == 99) {
                EXPECT_EQ(opensSent(), sent);  // refused before any command
            }
        }
    }
    EXPECT_EQ(logCount("DSP STREAM-Open Decoder refused on DSP channel 3"), 1u);
    EXPECT_EQ(logCount("***DSP STREAM-Error, No frame control structure"), 1u);
    // Every open was matched by its close: the frame handlers are off again.
    EXPECT_EQ(dspHandlerCount(DSP_H_EGRESS), 0u);
    EXPECT_EQ(dspHandlerCount(DSP_H_INGRESS), 0u);
    EXPECT_EQ(dspCloseDecoder(0), 0);  // a second close takes no other channel's count
    EXPECT_EQ(dspHandlerCount(DSP_H_EGRESS), 0u);
}

TEST_F(DspPumps, TheFirstRequestAfterADecoderOpenFlushesTheFifoAndPlaysOneNullFrame) {
    // Loaded ahead of the open, because here the DSP thread runs the pump and its first request
    // may come at once.
    load({{0, 80, 0, 1}, {0, 80, 0, 2}, {0, 80, 0, 3}});
    ASSERT_EQ(dspOpenDecoder(0, 4), 0);
    ASSERT_TRUE(dspstack::eventually([] { return dspCore_egressFrames(0).size() >= 2; })) << log();
    const auto frames = dspCore_egressFrames(0);
    EXPECT_EQ(typeOf(frames[0]), kDspNullFrame);
    EXPECT_EQ(lengthOf(frames[0]), 4);
    const DspEgressCounters c = dspEgressCounters(0);
    EXPECT_EQ(c.starts, 1u);
    // All three waiting frames were thrown away; the DSP got a null frame of length 4 in their
    // place.
    EXPECT_EQ(c.discardedAtStart, 3u);
    EXPECT_EQ(c.state, DSP_PUMP_STREAMING);
    // Nothing more came: the pump goes on with null frames, told to the estimator as concealed.
    EXPECT_GT(c.empty, 0u);
    // The first estimate is already a concealed one, so no flushed frame was reported as good
    // ahead of it.
    EXPECT_EQ(estimates().at(0), DSP_EST_CONCEALED);
    EXPECT_GT(dspFramesWritten(0), 1u);
    EXPECT_GT(dspHandlerRuns(DSP_H_EGRESS), 0u);
}

TEST_F(DspPumps, LateFramesWithAnEmptyRingCatchUpAndPlayOnlyTheNewestRealFrame) {
    manualPumps();
    streamingDecoder(4);
    // Three late with nothing held takes 3 + 1 = 4 reads: frames 1 to 3 are passed over with
    // estimate 1, and frame 4 is played with estimate 0. With two frames held the late ones do not
    // matter, and a single read plays frame 1.
    struct Case {
        const char* what;
        uint16_t late;
        int held;
        size_t reads;
        uint8_t played;
        std::vector<int> estimates;
    } const cases[] = {
        {"three late, empty ring", 3, 0, 4, 4, {1, 1, 1, 0}},
        {"three late, frames held", 3, 2, 1, 1, {0}},
        {"none late", 0, 0, 1, 1, {0}},
    };
    const uint32_t starved = dspStarvationCount();  // the ticks before the hold count too
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load({{0, 80, 0, 1}, {0, 80, 0, 2}, {0, 80, 0, 3}, {0, 80, 0, 4}, {0, 80, 0, 5}});
        // The pump goes by how far the count has moved since its last round, so the case adds to
        // the present value. The cast lets the sum wrap at 16 bits like the word itself.
        setEgressWord(0, kEgLate, static_cast<uint16_t>(egressWord(0, kEgLate) + c.late));
        const size_t before = dspCore_egressFrames(0).size();
        EXPECT_EQ(dspEgressDataPump(0, 1, c.held), 1);
        EXPECT_EQ(fifoReads(), c.reads);
        EXPECT_EQ(estimates(), c.estimates);
        const auto f = lastPlayed(before);
        EXPECT_EQ(typeOf(f), 0x10);
        ASSERT_EQ(f.size(), 12u + 80u);
        EXPECT_EQ(f[12], c.played);
    }
    // Only late rounds above three count DSP starvation (late - 1); one report at the close.
    EXPECT_EQ(dspStarvationCount(), starved);
    // Five late is above three, so this round adds 5 - 1 = 4, while the rounds with three late
    // added nothing.
    setEgressWord(0, kEgLate, static_cast<uint16_t>(egressWord(0, kEgLate) + 5));
    dspEgressDataPump(0, 1, 0);
    EXPECT_EQ(dspStarvationCount(), starved + 4);
    // The close changes the firmware model's state, so the DSP is let go first.
    dspCore_setHold(false);
    dspCloseDecoder(0);
    EXPECT_EQ(logCount("DSP CPU Time Starvation " + std::to_string(starved + 4) + " times. Last missed frames=x5\n"), 1u);
}

TEST_F(DspPumps, AResyncAnswerDropsAFrameWhenItIsTwoOrTheDspHearsNoAudio) {
    manualPumps();
    streamingDecoder(4);
    // An answer of 2 drops the frame even while the DSP hears audio; an answer of 1 does so only
    // with activity 0, and is otherwise counted as ignored. After a drop the second frame is read
    // and played. Activity 0 without a resync drops nothing.
    struct Case {
        int resync;
        uint16_t activity;
        size_t reads;
        uint32_t flushes, ignored;
        uint8_t played;
    } const cases[] = {
        {2, 1, 2, 1, 0, 2},
        {1, 0, 2, 1, 0, 2},
        {1, 1, 1, 0, 1, 1},
        {0, 0, 1, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "resync " << c.resync << " activity " << c.activity);
        // The counters run on through all cases, so each case checks what its own round added.
        const DspEgressCounters was = dspEgressCounters(0);
        load({{0, 80, c.resync, 1}, {0, 80, 0, 2}});
        setEgressWord(0, kEgActivity, c.activity);
        setEgressWord(0, kEgLate, egressWord(0, kEgLate));
        const size_t before = dspCore_egressFrames(0).size();
        // One frame counts as held, which keeps catch-up out of the read count.
        EXPECT_EQ(dspEgressDataPump(0, 1, 1), 1);
        EXPECT_EQ(fifoReads(), c.reads);
        const DspEgressCounters now = dspEgressCounters(0);
        EXPECT_EQ(now.flushes - was.flushes, c.flushes);
        EXPECT_EQ(now.resyncIgnored - was.resyncIgnored, c.ignored);
        const auto f = lastPlayed(before);
        ASSERT_GT(f.size(), 12u);
        EXPECT_EQ(f[12], c.played);
    }
}

TEST_F(DspPumps, FifoFramesBecomeTheDspFrameTypeOfTheirPayloadTypeOrANullFrame) {
    manualPumps();
    // codec is what the decoder was opened with; pt and length are what the FIFO delivers. The
    // 2-byte frame of payload type 18 keeps type 0x90 and is still reported as silence. In the
    // last row payload type 8 does not fit codec 4, so its 80 bytes are replaced by a null frame
    // of length 4.
    struct Case {
        uint32_t codec;
        uint16_t pt, length;
        uint16_t type, bytes;
        int estimate;
    } const cases[] = {
        {4, 0, 80, 0x10, 80, DSP_EST_GOOD},       {2, 8, 80, 0x11, 80, DSP_EST_GOOD},
        {6, 9, 80, 0x20, 80, DSP_EST_GOOD},       {4, 13, 4, 0xD0, 4, DSP_EST_SILENCE},
        {11, 18, 10, 0x90, 10, DSP_EST_GOOD},     {11, 18, 2, 0x90, 2, DSP_EST_SILENCE},
        {25, 25, 320, 0xB0, 320, DSP_EST_GOOD},   {4, 8, 80, kDspNullFrame, 4, DSP_EST_CONCEALED},  // mismatched
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "codec " << c.codec << " pt " << c.pt << " length " << c.length);
        dspCore_setHold(false);
        streamingDecoder(c.codec);
        load({{c.pt, c.length, 0, 0x55}});
        const size_t before = dspCore_egressFrames(0).size();
        EXPECT_EQ(dspEgressDataPump(0, 1, 1), 1);
        EXPECT_EQ(estimates(), std::vector<int>{c.estimate});
        const auto f = lastPlayed(before);
        EXPECT_EQ(typeOf(f), c.type);
        EXPECT_EQ(lengthOf(f), c.bytes);
        dspCore_setHold(false);
        dspCloseDecoder(0);
    }
    EXPECT_EQ(logCount("mismatched RTP codec: assigend: 0, actual 8\n"), 1u);
}

TEST_F(DspPumps, IngressFramesGoToTheSendPathWithTalkSpurtsSidsComfortNoiseAndVad) {
    manualPumps();
    ASSERT_EQ(dspOpenEncoder(0, 11, 1), 0x300);
    // The first RTP time is the DSP time itself; after that it moves at half the DSP's rate: 1160
    // gives 1000 + 160 / 2 = 1080, and 1320 gives 1160. The comfort noise frame makes two calls, a
    // drop of the packet under way and then a packet of one byte.
    struct Step {
        uint16_t type, length;
        uint32_t dspTime;
        std::vector<AddedFrame> added;  // ts, kind, bytes, pt, first byte
    } const steps[] = {
        {0x92, 10, 1000, {{1000, DSP_RTP_TALKSPURT, 10, 18, 0x92}}},
        {0x92, 10, 1160, {{1080, DSP_RTP_NORMAL, 10, 18, 0x92}}},
        {0x92, 2, 1320, {{1160, DSP_RTP_LAST, 2, 18, 0x92}}},       // a SID ends the packet
        {0x92, 10, 1480, {{1240, DSP_RTP_TALKSPURT, 10, 18, 0x92}}},  // and the next voice starts a spurt
        {0xD0, 4, 1640, {{1320, DSP_RTP_DROP, 0, 13, 0xD0}, {1320, DSP_RTP_LAST, 1, 13, 0xD0}}},
        {0, 0, 1800, {}},  // VAD silence: nothing sent
        {0, 0, 1960, {}},
        {0x55, 10, 2120, {}},  // an unknown type is dropped
        {0x92, 321, 2280, {}},  // so is a length beyond what a read brings
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "type " << s.type << " length " << s.length);
        {
            // Released before the pump runs, as recordFrame takes the same lock.
            std::lock_guard<std::mutex> lk(g_peerLock);
            g_added.clear();
        }
        uint8_t data[320];
        // Each frame is filled with the low byte of its type, so first shows that this frame's
        // payload had reached the packet by the time of the call.
        memset(data, static_cast<uint8_t>(s.type), sizeof data);
        DspFrameHeader h{};
        h.time = s.dspTime, h.type = s.type, h.length = s.length, h.duration = 10;
        // In the last step the header claims 321 bytes while data holds 320, so the length has to
        // be refused before the payload is copied.
        ingressFramePump(0, &h, data);
        std::lock_guard<std::mutex> lk(g_peerLock);
        // Stops here on a wrong count, since the loop below indexes both lists.
        ASSERT_EQ(g_added.size(), s.added.size());
        for (size_t i = 0; i < s.added.size(); ++i) {
            EXPECT_EQ(g_added[i].ts, s.added[i].ts);
            EXPECT_EQ(g_added[i].kind, s.added[i].kind);
            EXPECT_EQ(g_added[i].bytes, s.added[i].bytes);
            EXPECT_EQ(g_added[i].pt, s.added[i].pt);
            EXPECT_EQ(g_added[i].first, s.added[i].first);
        }
    }
    // Two silent frames came in a row, but only the first is logged.
    EXPECT_EQ(logCount(">>> VAD on, NULL Ingress Frame \n"), 1u);
    EXPECT_EQ(logCount("*** DSP INGRESS DATAPUMP- Bad frame type 55\n"), 1u);
    EXPECT_EQ(logCount("*** DSP INGRESS DATAPUMP- Bad frame length 321\n"), 1u);
    {
        std::lock_guard<std::mutex> lk(g_peerLock);
        // Both frames that follow the silence are dropped ones, so switching off does not wait for
        // a frame that is really sent.
        EXPECT_EQ(g_vad, (std::vector<int>{1, 0}));  // on at the first silence, off at the next frame
        g_sendOpen = false;
        g_added.clear();
    }
    // With the send side closed the frame is tossed.
    DspFrameHeader h{};
    h.time = 4000, h.type = 0x92, h.length = 10;
    uint8_t data[10] = {};
    ingressFramePump(0, &h, data);
    // A count of one also shows that the bad type and the bad length above were not booked as
    // tossed.
    EXPECT_EQ(dspIngressCounters(0).tossed, 1u);
    std::lock_guard<std::mutex> lk(g_peerLock);
    EXPECT_TRUE(g_added.empty());
}

TEST_F(DspPumps, TheSixteenKilohertzTimestampFollowsTheDspClockAndTheDriverRingFeedsThePump) {
    manualPumps();
    ASSERT_EQ(dspOpenEncoder(1, 25, 0), 0x301);
    // Held so that the model's encoder adds no frames between the two written below.
    dspCore_setHold(true);
    // What the model's encoder wrote so far: its last DSP time is the RTP time of a 16-kHz stream.
    wcFrameIngress();
    uint32_t last = 0;
    {
        std::lock_guard<std::mutex> lk(g_peerLock);
        ASSERT_FALSE(g_added.empty());
        last = g_added.back().ts;
        g_added.clear();
    }
    // 10 ms at 16 kHz are 160 samples, or 320 bytes at two bytes each. The RTP time moves by the
    // full 160 here, where the 8-kHz stream of the ingress test moves by half the DSP's step.
    for (uint32_t t : {last + 160, last + 320}) {
        DspFrameHeader h{};
        h.time = t, h.type = 0xB0, h.length = 320, h.duration = 10;
        uint8_t payload[320];
        memset(payload, 0x11, sizeof payload);
        // Puts header and payload in the model's ingress ring, from which wcFrameIngress() fetches
        // them; the ingress test calls ingressFramePump() directly instead.
        ASSERT_EQ(dspCore_writeIngress(1, h, payload, sizeof payload), 0);
        wcFrameIngress();
    }
    std::lock_guard<std::mutex> lk(g_peerLock);
    ASSERT_EQ(g_added.size(), 2u);
    EXPECT_EQ(g_added[0].ts, last + 160);
    EXPECT_EQ(g_added[1].ts, last + 320);
    EXPECT_EQ(g_added[0].pt, 25);
    EXPECT_EQ(g_added[0].bytes, 320u);
    // The model's own frames opened the spurt, so these two only continue it.
    EXPECT_EQ(g_added[0].kind, DSP_RTP_NORMAL);
    EXPECT_EQ(g_packet[0], 0x11);  // read straight into the packet
}

TEST_F(DspPumps, AnRfc2833StepReplacesTheVoicePacketAndSendsItsEndThreeTimes) {
    manualPumps();
    ASSERT_EQ(dspOpenEncoder(0, 4, 0), 0x300);
    // result is what the scripted step returns: -1 and 0 send nothing, and a positive value is the
    // number of packets to send.
    struct Case {
        int result;
        size_t packets;
    } const cases[] = {{-1, 0}, {0, 0}, {1, 1}, {3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        {
            std::lock_guard<std::mutex> lk(g_peerLock);
            g_added.clear();
            g_rfcResult = c.result;
        }
        dspClockIngressChannel(0);
        // Taken only after the call, because the pump runs scriptedRfc and recordPacket, which
        // lock it too.
        std::lock_guard<std::mutex> lk(g_peerLock);
        size_t packets = 0;
        for (const AddedFrame& a : g_added)
            if (a.kind >= 100) {
                EXPECT_EQ(a.kind, packets == 0 ? 100 : 101);  // the marker on the first only
                EXPECT_EQ(a.ts, 4242u);
                EXPECT_EQ(a.pt, 101);
                EXPECT_EQ(a.bytes, 4u);
                EXPECT_EQ(a.first, 0x05);
                ++packets;
            }
        EXPECT_EQ(packets, c.packets);
        if (c.packets) {
            // The voice packet under way is dropped before the first event packet is added.
            EXPECT_EQ(g_added.front().kind, DSP_RTP_DROP);
        }
    }
    // A channel out of range is logged and nothing else is expected of it.
    dspClockIngressChannel(9);
    EXPECT_EQ(logCount("Error*** dspClockIngressChannel"), 1u);
}

TEST_F(DspPumps, ChanMixConnectsTheDecoderToTheEncodersItsMaskNamesWithChannelFiveWeighingTwo) {
    ASSERT_EQ(dspOpenDecoder(0, 4), 0);
    ASSERT_EQ(dspOpenEncoder(0, 4, 0), 0x300);
    ASSERT_EQ(dspOpenEncoder(1, 4, 0), 0x301);
    // The rows fit taking 2 off for encoder 1 first and then 1 for encoder 0: mask 3 leaves 1 and
    // reaches both, mask 2 leaves 0 and reaches encoder 1 alone, and mask 4 leaves 2, which still
    // covers 1.
    struct Case {
        uint32_t mask;
        bool to0, to1;
    } const cases[] = {
        {3, true, true}, {1, true, false}, {2, false, true},
        {4, true, true},  // the weights compare with the mask, no bit test: 4 covers 2 and 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        EXPECT_EQ(ChannelMixOnOff(0, 0, c.mask, 1), 0);
        EXPECT_EQ(hasRoute(0x200, 0x300), c.to0);
        EXPECT_EQ(hasRoute(0x200, 0x301), c.to1);
        // Takes the routes down again, so the next mask starts from none.
        EXPECT_EQ(ChannelMixOnOff(0, 0, c.mask, 0), 0);
        EXPECT_FALSE(hasRoute(0x200, 0x300));
        EXPECT_FALSE(hasRoute(0x200, 0x301));
    }
    // Encoder 1 was connected by the masks 3, 2 and 4, hence three lines.
    EXPECT_EQ(logCount("ChannelMixOnOff- cmd=1 dspCmd=8108 src=200 dst=301\n"), 3u);
    // A channel without a decoder mixes nothing; the pairwise form logs its action.
    EXPECT_EQ(ChannelMixOnOff(1, 0, 3, 1), 0);
    EXPECT_FALSE(hasRoute(0x201, 0x300));
    // This overload takes the action first and then the two handles, while the form with four
    // arguments takes the channel first and the on/off flag last.
    EXPECT_EQ(ChannelMixOnOff(1, 0x200, 0x301), 0);
    EXPECT_TRUE(hasRoute(0x200, 0x301));
    EXPECT_EQ(logCount("ChannelMixOnOff- action 1, cmd 8108, handle 200 --> handle 301, rv = 0"), 1u);
}

TEST_F(DspPumps, UnsolicitedDspEventsBecomeInternalEventsOrLogLines) {
    // The arguments are not in message order: p0, the first payload word, comes before w3.
    auto send = [](uint16_t w0, uint16_t w2, uint16_t p0, uint16_t w3) {
        DspMsg m{};
        dspMsgBuild(&m, w0, 0, w2, w3, p0, 0, 0, 0);
        ASSERT_EQ(dspCore_sendMessage(m), 0);
    };
    send(1026, 0x0400, 7, 4);
    send(1537, 0x0101, 9, 4);
    send(355, 0x0101, 0x4142, 2);
    send(999, 0x0101, 0, 0);
    // The unknown event was sent last, so its log line serves as the sign that the three before it
    // have been handled.
    ASSERT_TRUE(dspstack::eventually([] { return logCount("Unknown Wildcard Event 999") == 1; })) << log();
    std::lock_guard<std::mutex> lk(g_peerLock);
    // Events 355 and 999 end in the log and post nothing.
    ASSERT_EQ(g_posted.size(), 2u);
    VxInternalEvent ev{};
    memcpy(&ev, g_posted[0].data(), g_posted[0].size());
    EXPECT_EQ(g_posted[0].size(), 12u);
    EXPECT_EQ(ev.event, 0u);
    uint32_t value = 0;
    memcpy(&value, ev.text, sizeof value);
    // The value joins two message words: w2 = 0x0400 is the upper half and payload word 7 the
    // lower.
    EXPECT_EQ(value, 0x04000007u);
    memcpy(&ev, g_posted[1].data(), g_posted[1].size());
    EXPECT_EQ(ev.event, 2u);
    // This event carries the whole message in its text, so the words can be compared after copying
    // it back.
    ASSERT_EQ(ev.length, sizeof(DspMsg));
    DspMsg inline_{};
    memcpy(&inline_, ev.text, sizeof inline_);
    EXPECT_EQ(inline_.w0, 1537);
    EXPECT_EQ(inline_.payload[0], 9);
    EXPECT_EQ(logCount("Debug Info\n\r"), 1u);
}

TEST_F(DspPumps, TheRingHandlerRunsTheRingPumpOncePerNewRequestCount) {
    // Writes the request count at offset 4 of the ring control record, with interrupts off so that
    // the handler does not run in the middle of the update.
    auto setRingCount = [](uint32_t n) {
        unsigned long f;
        local_irq_save(f);
        if (uint8_t* c = dspCore_dspMemory(kDspFwRingCtrl, 8))
            dspRecSet32(c, 4, n);
        local_irq_restore(f);
    };
    dspHandlerEnable(DSP_H_RING, DSP_EN_SET);
    setRingCount(1);
    ASSERT_TRUE(dspstack::eventually([] {
        std::lock_guard<std::mutex> lk(g_peerLock);
        return g_ringPumps == 1;
    }));
    const uint32_t runs = dspHandlerRuns(DSP_H_RING);
    // Lets at least four more handler rounds pass with the count unchanged; without this wait the
    // check below could pass before the handler had looked again.
    ASSERT_TRUE(dspstack::eventually([&] { return dspHandlerRuns(DSP_H_RING) > runs + 3; }));
    {
        std::lock_guard<std::mutex> lk(g_peerLock);
        EXPECT_EQ(g_ringPumps, 1);  // the same count again runs nothing
    }
    setRingCount(2);
    // The condition takes the lock anew at each poll, which leaves countRingPump free to get it in
    // between.
    ASSERT_TRUE(dspstack::eventually([] {
        std::lock_guard<std::mutex> lk(g_peerLock);
        return g_ringPumps == 2;
    }));
    dspHandlerEnable(DSP_H_RING, DSP_EN_CLEAR);
}

}  // namespace
