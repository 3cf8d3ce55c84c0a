// The DSP firmware model: its answers, its codecs, tones, rings, routes and
// taps, driven through the media server's device layer and the driver.
#include <algorithm>

#include "dspfw_fixture.h"

namespace {

using dspaudio::db;
using dspaudio::goertzel;
using dspaudio::margin;
using dspaudio::rms;

// A tone payload: pairs {frequency word, gain}, cadence, repeat, pattern.
std::vector<uint16_t> tonePayload(uint16_t seq, std::initializer_list<std::pair<uint16_t, int16_t>> pairs,
                                  std::initializer_list<uint16_t> cadence, uint16_t repeat, uint16_t pattern) {
    // The layout is fixed at 23 words, sent as 46 bytes: the sequence word, then three words a
    // pair, the cadence from word 13, the repeat count at 21 and the pattern at 22. There is room
    // for four pairs (words 1 to 12) and eight cadence words (13 to 20), and nothing checks these
    // limits.
    std::vector<uint16_t> w(23, 0);
    w[0] = seq;
    size_t i = 0;
    for (auto [freq, gain] : pairs) {
        // Pair i takes words 1 + 3i and 3 + 3i, so the second pair lands in words 4 and 6. The
        // word between frequency and gain stays 0.
        w[1 + 3 * i] = freq;
        // The cast keeps the two's complement bits of a negative gain: -1104 travels as 0xFBB0.
        w[3 + 3 * i] = static_cast<uint16_t>(gain);
        ++i;
    }
    i = 0;
    for (uint16_t c : cadence)
        w[13 + i++] = c;
    w[21] = repeat;
    w[22] = pattern;
    return w;
}

// A tone generator's connect as toneConnect makes it: to the output.
std::vector<uint16_t> toneToOutput(uint16_t gen) { return {gen, 2, 0x80FF, 0, 0, 0, 0, 0}; }

std::vector<int16_t> pcm8k(double hz, double amp, size_t n) { return dspaudio::tone(hz, amp, n, 8000); }

// Adds nothing to the shared fixture and only gives these tests their own suite name.
class DspFw : public DspFwTest {};

TEST_F(DspFw, CommandsGetRepliesWithTheirIdAndTheWordsTheMediaServerReads) {
    // The rows run in order against one firmware, so state carries over. The refused iLBC opens
    // must leave 0x0200 and 0x0300 unopened, or the later close and connect rows would not get
    // DSPFW_ERR_NO_VCD. In the same way 0x0301 and 0x0401 must not be opened by an earlier row.
    struct Case {
        const char* what;
        uint16_t w0, w2;
        std::vector<uint16_t> payload;
        // The byte count is given apart from the words and can be larger than they need: the tone
        // generator row lists one word but passes 4.
        int bytes;
        // A refusal shows as payload word 0 at 0 with the error code in word 1. The accepted opens
        // put 1 or 2 in word 0 and leave word 1 at 0.
        uint16_t replyW0, word0, word1, word2, word3;
    } cases[] = {
        {"status", 0x8103, 0x0101, {}, 0, 0, 0, 0, 0, 0},
        {"battery", 0x811D, 0x0101, {}, 0, 0x0116, 56000, 0, 0, 0},
        {"tone generator", 0x8107, 0x0101, {0x0400}, 4, 0, 1, 0, 0, 0},
        {"ringer", 0x8107, 0x0101, {0x0500, 80, 16}, 6, 0, 2, 0, 0x0001, 0x2200},
        {"decoder 1", 0x8107, 0x0101, {0x0201, 80, 0x10}, 6, 0, 2, 0, 0x0001, 0x2020},
        {"encoder 2", 0x8107, 0x0101, {0x0302, 10, 0x92, 0, 10}, 10, 0, 2, 0, 0x0001, 0x2140},
        {"echo canceller", 0x8107, 0x0101, {0x0602}, 4, 0, 1, 0, 0, 0},
        {"iLBC decoder", 0x8107, 0x0101, {0x0200, 38, 0x40}, 6, 0, 0, DSPFW_ERR_UNSUPPORTED, 0, 0},
        {"iLBC encoder", 0x8107, 0x0101, {0x0300, 50, 0x40, 0, 30}, 10, 0, 0, DSPFW_ERR_UNSUPPORTED, 0, 0},
        {"decoder 3", 0x8107, 0x0101, {0x0203, 80, 0x10}, 6, 0, 0, DSPFW_ERR_BAD_PAYLOAD, 0, 0},
        {"close unopened", 0x8109, 0x0101, {0x0300}, 2, 0, 0, DSPFW_ERR_NO_VCD, 0, 0},
        {"connect unopened", 0x8108, 0x0101, {0x0200, 1, 0x80FF, 0, 0, 0, 0, 0}, 16, 0, 0, DSPFW_ERR_NO_VCD, 0, 0},
        {"to unopened encoder", 0x8108, 0x0101, {0x81FF, 1, 0x0301, 0, 0, 0, 0, 0}, 16, 0, 0, DSPFW_ERR_NO_VCD, 0, 0},
        {"path", 0x810A, 0x0101, {8, 8}, 4, 0, 0, 0, 0, 0},
        {"diagnostic range", 0x8120, 0x0101, {1, 2}, 4, 0, 0, 0, 0, 0},
        {"past the range", 0x8124, 0x0101, {}, 0, 0, 0, DSPFW_ERR_UNKNOWN_COMMAND, 0, 0},
        {"unknown family", 0x8700, 0x0101, {}, 0, 0, 0, DSPFW_ERR_UNKNOWN_COMMAND, 0, 0},
        {"gain before its object", 0x8600, 0x0602, {256}, 4, 0, 0, 0, 0, 0},
        {"tone on a closed generator", 0x8402, 0x0401, {}, 0, 0, 0, DSPFW_ERR_NO_VCD, 0, 0},
    };
    for (const Case& c : cases) {
        // Names the row in a failure, since the rows share the same expectations.
        SCOPED_TRACE(c.what);
        DspMsg r = cmd(c.w0, c.w2, c.payload, c.bytes);
        EXPECT_EQ(r.magic, kDspMsgMagic);
        EXPECT_EQ(r.w0, c.replyW0);
        // The reply must carry the command's own w2 back, in refusals too.
        EXPECT_EQ(r.w2, c.w2);
        EXPECT_EQ(r.payload[0], c.word0);
        EXPECT_EQ(r.payload[1], c.word1);
        EXPECT_EQ(r.payload[2], c.word2);
        EXPECT_EQ(r.payload[3], c.word3);
    }
    // Only the open echo canceller takes the acoustic commands.
    DspMsg r = cmd(0x8600, 0x0601, {256}, 4);
    EXPECT_EQ(r.payload[1], DSPFW_ERR_NO_VCD);
    DspFwState s = dspFw_state();
    // These values come from the path and gain rows of the table, so they show that the commands
    // changed state and were not just answered.
    EXPECT_EQ(s.mic, 8);
    EXPECT_EQ(s.speaker, 8);
    EXPECT_TRUE(s.gainSet);
    EXPECT_EQ(s.gain, 256);
}

TEST_F(DspFw, IdleMessageGetsNoReplyAndTheDspReportsIdle) {
    ASSERT_EQ(dspSleep(), 0);
    run(2);
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(dspCore_state().idle);
    EXPECT_EQ(dspWakeup(), 0);
}

TEST_F(DspFw, KnobsWithholdTheAcknowledgeAndRepliesAndRefuseWithAnErrorWord) {
    // Gives the firmware open VCDs, so that the empty list at the end of the test proves
    // something.
    openToneRing();
    DspFwKnobs k = dspFw_knobs();
    k.errorWord = 0x77;
    k.errorCommand = 0x8103;
    dspFw_setKnobs(k);
    EXPECT_EQ(cmd(0x8103, 0x0101, {}).payload[1], 0x77);
    EXPECT_EQ(cmd(0x811D, 0x0101, {}).w0, 0x0116);  // only 0x8103 refused
    // Setting the error word to 0 ends the refusal, although errorCommand still holds 0x8103.
    k.errorWord = 0;
    k.battery = 40000;
    k.replies = false;
    dspFw_setKnobs(k);
    // The message is built and queued by hand because cmd hands back a reply, and with replies off
    // none is to come.
    DspMsg m;
    dspMsgBuild(&m, 0x811D, 99, 0x0101, 0, 0, 0, 0, 0);
    ASSERT_EQ(_msgPutMsg(&m), 0);
    run(3);
    EXPECT_TRUE(drain().empty());
    k.replies = true;
    k.startAck = false;
    dspFw_setKnobs(k);
    // Withholding the start acknowledge is separate from withholding replies: commands are still
    // answered while a start fails.
    EXPECT_EQ(cmd(0x811D, 0x0101, {}).payload[0], 40000);
    EXPECT_EQ(_dspdvrStart(0, 0), -1);  // no acknowledge: the start fails
    k.startAck = true;
    dspFw_setKnobs(k);
    EXPECT_EQ(_dspdvrStart(0, 0), 0);
    // A fresh start forgets every VCD.
    EXPECT_TRUE(dspFw_state().vcds.empty());
}

TEST_F(DspFw, RestartResetsPathGainMuteAndVcds) {
    // The test first moves each setting away from its start value, checks that it took, and only
    // then restarts. Otherwise the checks after the restart could pass on values that never
    // changed.
    openToneRing();
    openDecoder(0, DSPFW_MULAW, 80);
    ASSERT_TRUE(ok(cmd(0x810A, 0x0101, {24, 16}, 4)));
    ASSERT_TRUE(ok(cmd(0x8600, 0x0602, {512}, 4)));
    ASSERT_TRUE(ok(cmd(0x8601, 0x0602, {1}, 4)));
    ASSERT_TRUE(ok(cmd(0x810B, 0x0101, {100}, 4)));
    // Thirty different words, 0x7000 to 0x701D, so that a dropped, repeated or shifted word shows
    // in the comparison below.
    std::vector<uint16_t> set(30);
    for (size_t i = 0; i < set.size(); ++i)
        set[i] = static_cast<uint16_t>(0x7000 + i);
    ASSERT_TRUE(ok(cmd(0x8609, 0x0602, set, 60)));
    ASSERT_TRUE(ok(cmd(0x8610, 0x0602, std::vector<uint16_t>(20, 1), 40)));
    ASSERT_TRUE(ok(cmd(0x8611, 0x0602, std::vector<uint16_t>(40, 1), 80)));
    ASSERT_TRUE(ok(cmd(0x8612, 0x0602, {1}, 4)));
    // The length is checked by command: 20 words are right for 0x8610 but too short for 0x8609.
    // The count of 1 below also shows that the refused set was not counted.
    EXPECT_EQ(cmd(0x8609, 0x0602, std::vector<uint16_t>(20, 7), 40).payload[1], DSPFW_ERR_BAD_PAYLOAD);
    DspFwState s = dspFw_state();
    EXPECT_EQ(s.aecSets[0], 1u);
    // The whole set is kept, its last word too; the refused short set left it alone.
    EXPECT_TRUE(std::equal(set.begin(), set.end(), s.aecLast[0]));
    EXPECT_EQ(s.aecSets[1], 0u);
    EXPECT_EQ(s.eqSend, 1u);
    EXPECT_EQ(s.eqReceive, 1u);
    EXPECT_EQ(s.eqOn, 1);
    EXPECT_TRUE(s.muted);
    EXPECT_EQ(s.sideTone, 100);
    ASSERT_EQ(dspPowerOff(), 0);
    ASSERT_EQ(_dspdvrStart(0, 0), 0);
    // The state is a snapshot held by value, so it has to be fetched again after the restart.
    s = dspFw_state();
    EXPECT_EQ(s.mic, 2);
    EXPECT_EQ(s.speaker, 2);
    EXPECT_FALSE(s.gainSet);
    EXPECT_FALSE(s.muted);
    EXPECT_EQ(s.sideTone, 0);
    EXPECT_TRUE(s.vcds.empty());
    EXPECT_TRUE(s.routes.empty());
    // After a restart the equalizer word is -1, which is neither the 1 set above nor 0.
    EXPECT_EQ(s.eqOn, -1);
}

TEST_F(DspFw, EachCodecsEncoderGivesFramesOfItsSizeAndType) {
    // The sizes are for 10 ms: G.711 has 80 samples of one byte at 8 kHz, and L16 has 160 samples
    // of two bytes at 16 kHz, which is 320. The three G.722 rates are all expected in 80-byte
    // frames.
    struct Case {
        uint8_t codec;
        uint16_t type, bytes;
    } cases[] = {{DSPFW_MULAW, DSPFT_MULAW, 80}, {DSPFW_ALAW, DSPFT_ALAW, 80},   {DSPFW_G722_64, DSPFT_G722, 80},
                 {DSPFW_G722_56, DSPFT_G722, 80}, {DSPFW_G722_48, DSPFT_G722, 80}, {DSPFW_G729, DSPFT_G729, 10},
                 {DSPFW_G729B, DSPFT_G729, 10},  {DSPFW_L16, DSPFT_L16, 320}};
    ASSERT_EQ(dspFw_tapTone(2, 1000, 8000), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(+c.codec);
        openEncoder(0, c.codec, 0);
        ingress_[0].clear();
        run(20);
        // Twenty periods have run; up to two may be missing while the encoder starts.
        ASSERT_GE(ingress_[0].size(), 18u);
        uint32_t t0 = ingress_[0][0].h.time;
        for (size_t i = 0; i < ingress_[0].size(); ++i) {
            const Ingress& f = ingress_[0][i];
            EXPECT_EQ(f.h.type, c.type);
            EXPECT_EQ(f.h.length, c.bytes);
            EXPECT_EQ(f.h.duration, 10);
            // Ten milliseconds at 16 kHz are 160 steps, also for the codecs that sample at 8 kHz.
            // A lost frame would leave a gap of 320.
            EXPECT_EQ(f.h.time, t0 + 160 * i);  // the DSP's 16 kHz time, none missing
        }
        // The same encoder is opened again for the next codec, so it is closed here and its frame
        // buffer emptied. A frame left over would reach the next row with the wrong type.
        ASSERT_TRUE(ok(cmd(0x8109, 0x0101, {static_cast<uint16_t>(0x300)}, 2)));
        frameBufferClear(DSP_FRAME_INGRESS, 0);
    }
}

TEST_F(DspFw, SilenceGivesOneComfortNoiseFrameThenEmptyFramesAndG729bSids) {
    // The last argument is 1 here, where the tests that want a full frame in every period pass 0.
    openEncoder(0, DSPFW_MULAW, 1);
    openEncoder(1, DSPFW_G729B, 1);
    dspFw_tapTone(2, 1000, 8000);
    run(40);  // past the 32 frames in which Annex B's detector learns the noise
    ASSERT_FALSE(ingress_[0].empty());
    EXPECT_EQ(ingress_[0].back().h.length, 80);
    EXPECT_EQ(ingress_[1].back().h.length, 10);
    dspFw_tapOff(2);
    // Both lists are emptied when the tone stops, so the counts below start with the change to
    // silence.
    ingress_[0].clear();
    ingress_[1].clear();
    run(60);
    // G.711: its voice runs out, one comfort-noise frame, then nothing.
    std::vector<uint16_t> lens;
    // Doubles as the state of the scan: while it is 0 voice frames may still come, and after the
    // comfort-noise frame just empty mu-law frames may follow. A second comfort-noise frame would
    // make the count 2.
    size_t cn = 0;
    for (const Ingress& f : ingress_[0]) {
        if (f.h.type == DSPFT_CN) {
            ++cn;
            EXPECT_EQ(f.h.length, 4);
            EXPECT_EQ(f.data[0], 127);  // digital silence
        } else if (cn) {
            EXPECT_EQ(f.h.length, 0);
            EXPECT_EQ(f.h.type, DSPFT_MULAW);
        }
    }
    EXPECT_EQ(cn, 1u);
    EXPECT_EQ(ingress_[0].back().h.length, 0);
    // G.729 Annex B: SIDs of 2 bytes and frames with nothing to send.
    size_t sids = 0, voice = 0;
    // Collects the frame lengths in order, to print the whole run if voice shows up too late.
    std::string seq;
    for (size_t i = 0; i < ingress_[1].size(); ++i) {
        uint16_t len = ingress_[1][i].h.length;
        seq += std::to_string(len) + " ";
        EXPECT_TRUE(len == 0 || len == 2 || len == 10);
        sids += len == 2;
        // The first 20 frames, 200 ms, may still be voice. From then on a 10-byte frame counts as
        // an error.
        voice += i >= 20 && len == 10;  // past its hangover
    }
    EXPECT_GE(sids, 1u);
    EXPECT_EQ(voice, 0u) << seq;
    // Voice again.
    dspFw_tapTone(2, 1000, 8000);
    ingress_[0].clear();
    // Voice has to be back within 50 ms, with no new learning period.
    run(5);
    EXPECT_EQ(ingress_[0].back().h.length, 80);
}

TEST_F(DspFw, DecoderIsHeardOnThePathsSpeakerAtTheGain) {
    openToneRing();
    openDecoder(0, DSPFW_MULAW, 80);
    // Two seconds at 8 kHz make 200 frames of 80 samples, more than the one second (16000 samples
    // at 16 kHz) that the captures record.
    auto frames = g711Frames(pcm8k(1000, 8000, 8000 * 2), DSPFT_MULAW);
    dspFw_captureStart(2, 16000);
    dspFw_captureStart(8, 16000);
    play(0, frames, DSPFT_MULAW, 0);
    auto ear = dspFw_captureTake(2), loud = dspFw_captureTake(8);
    // The tone must stand at least 20 above the other listed frequencies. The first 1600 samples,
    // 100 ms, are skipped so that the start of playback does not count.
    EXPECT_GE(margin(ear, 1000, {500, 2000}, 1600), 20);
    EXPECT_LT(rms(loud), 1.0);
    EXPECT_GT(dspFw_state().vcds[0].frames, 150u);

    // The speaker path: the loudspeaker, not the earpiece.
    ASSERT_TRUE(ok(cmd(0x810A, 0x0101, {8, 8}, 4)));
    dspFw_captureStart(2, 8000);
    dspFw_captureStart(8, 8000);
    // Sixty frames are 600 ms, enough to cover the 8000 samples, or 500 ms, being recorded.
    play(0, std::vector<std::vector<uint8_t>>(frames.begin(), frames.begin() + 60), DSPFT_MULAW, 0);
    ear = dspFw_captureTake(2);
    loud = dspFw_captureTake(8);
    EXPECT_GE(margin(loud, 1000, {500, 2000}, 1600), 20);
    EXPECT_LT(rms(ear), 1.0);

    // A gain word twice as large: 6 dB louder.
    ASSERT_TRUE(ok(cmd(0x8600, 0x0602, {100}, 4)));
    dspFw_captureStart(8, 8000);
    play(0, std::vector<std::vector<uint8_t>>(frames.begin(), frames.begin() + 60), DSPFT_MULAW, 0);
    double low = rms(dspFw_captureTake(8), 1600);
    ASSERT_TRUE(ok(cmd(0x8600, 0x0602, {200}, 4)));
    dspFw_captureStart(8, 8000);
    play(0, std::vector<std::vector<uint8_t>>(frames.begin(), frames.begin() + 60), DSPFT_MULAW, 0);
    double high = rms(dspFw_captureTake(8), 1600);
    // Doubling the word from 100 to 200 gives 20 * log10(2) = 6.02 dB. Both levels skip the same
    // first 100 ms, so the start does not affect the ratio.
    EXPECT_NEAR(20 * std::log10(high / low), 6.02, 0.5) << low << " " << high;
}

TEST_F(DspFw, DecoderSetsTheActivityWordWhileItsOutputCarriedVoice) {
    openDecoder(0, DSPFW_MULAW, 80);
    auto frames = g711Frames(pcm8k(1000, 8000, 80 * 20), DSPFT_MULAW);
    play(0, frames, DSPFT_MULAW, 0);
    EXPECT_EQ(_frameGetEgressAudioActivity(0), 1);
    // The activity word outlasts the voice: it is still set after 50 ms and must be clear after
    // 120 ms (5 + 7 periods). The test fixes these two bounds, not the exact moment between them.
    run(5);  // 50 ms without voice
    EXPECT_EQ(_frameGetEgressAudioActivity(0), 1);
    run(7);
    EXPECT_EQ(_frameGetEgressAudioActivity(0), 0);
    EXPECT_GT(_frameGetEgressLateCount(0), 10);  // the periods that had no frame
    EXPECT_GT(dspFw_state().vcds[0].concealed, 10u);
}

TEST_F(DspFw, ChannelsReachTheirOwnDecoders) {
    // The decoders differ in both codec and pitch, so frames crossing between the channels would
    // show as the wrong tone.
    openDecoder(0, DSPFW_MULAW, 80);
    openDecoder(1, DSPFW_ALAW, 80);
    // Decoder 0 alone on the output, then decoder 1 alone.
    ASSERT_TRUE(ok(disconnect(0x201, 0x80FF)));
    auto mu = g711Frames(pcm8k(1000, 8000, 80 * 40), DSPFT_MULAW);
    auto a = g711Frames(pcm8k(2000, 8000, 80 * 40), DSPFT_ALAW);
    dspFw_captureStart(2, 40 * 160);
    // The loop feeds both channels before each 10 ms step, so the two decoders work in the same
    // period. That is why it does not use play, which serves one channel.
    for (size_t i = 0; i < mu.size(); ++i) {
        DspFrameHeader h{};
        h.length = 80;
        h.duration = 10;
        alignas(4) uint8_t d[80];
        h.type = DSPFT_MULAW;
        std::memcpy(d, mu[i].data(), 80);
        ASSERT_EQ(_framePutEgressFrame(0, &h, d), 0);
        h.type = DSPFT_ALAW;
        std::memcpy(d, a[i].data(), 80);
        ASSERT_EQ(_framePutEgressFrame(1, &h, d), 0);
        run(1);
    }
    auto ear = dspFw_captureTake(2);
    // Listing 2000 Hz among the frequencies that must be weak shows that decoder 1 is off the
    // output.
    EXPECT_GE(margin(ear, 1000, {2000, 500}, 1600), 20);
    DspFwState s = dspFw_state();
    ASSERT_EQ(s.vcds.size(), 2u);
    // Decoder 1 has to take its frames even while it is disconnected from the output. Up to two of
    // the 40 may be missing.
    EXPECT_GE(s.vcds[0].frames, 38u);
    EXPECT_GE(s.vcds[1].frames, 38u);
    EXPECT_EQ(s.vcds[0].foreign, 0u);
    EXPECT_EQ(s.vcds[1].foreign, 0u);
    // The roles are swapped and just channel 1 is fed, so the 2000 Hz heard next can come from
    // decoder 1 alone.
    ASSERT_TRUE(ok(disconnect(0x200, 0x80FF)));
    ASSERT_TRUE(ok(connect(0x201, 0x80FF)));
    dspFw_captureStart(2, 30 * 160);
    play(1, a, DSPFT_ALAW, 0);
    EXPECT_GE(margin(dspFw_captureTake(2), 2000, {1000, 500}, 1600), 20);
}

TEST_F(DspFw, MuteSilencesTheEncodersInputAndADecoderMixedInIsHeardInItsFrames) {
    openEncoder(0, DSPFW_MULAW, 0);
    dspFw_tapTone(2, 1000, 8000);
    run(20);
    // The decoded G.711 samples are at 8 kHz, so the rate is passed here; the output captures are
    // at 16 kHz.
    EXPECT_GE(margin(g711Pcm(ingress_[0], 2), 1000, {500, 2000}, 0, SIZE_MAX, 8000), 20);
    openToneRing();
    ASSERT_TRUE(ok(cmd(0x8601, 0x0602, {1}, 4)));
    ingress_[0].clear();
    run(20);
    auto muted = g711Pcm(ingress_[0], 2);
    // Mute must not stop the frames: they keep coming and hold near silence. Without this check an
    // empty list could pass as silence.
    ASSERT_FALSE(muted.empty());
    EXPECT_LT(rms(muted), 10);

    // Mix a decoder into the encoder (still muted: only the decoder is heard).
    openDecoder(1, DSPFW_ALAW, 80);
    // Mute acts on the microphone and not on what is mixed in behind it. The 1000 Hz tone is still
    // on the tap, and the check below wants it to stay weak.
    ASSERT_TRUE(ok(connect(0x201, 0x300)));
    ingress_[0].clear();
    play(1, g711Frames(pcm8k(2000, 8000, 80 * 30), DSPFT_ALAW), DSPFT_ALAW, 0);
    EXPECT_GE(margin(g711Pcm(ingress_[0], 4), 2000, {1000, 500}, 0, SIZE_MAX, 8000), 20);
}

TEST_F(DspFw, ToneOneGives480And620HzIn250MsSegmentsWithSilenceBetween) {
    openToneRing();
    ASSERT_TRUE(ok(cmd(0x8108, 0x0101, toneToOutput(0x400), 16)));
    dspFw_captureStart(2, 16000 * 2);
    // On for 250 ms and off for 250 ms; the repeat word 0xFFFF makes it endless.
    ASSERT_TRUE(ok(cmd(0x8401, 0x0400, tonePayload(5, {{0x7703, -1104}, {0x711F, -1404}}, {250, 250}, 0xFFFF, 2), 46)));
    run(200);
    auto s = dspFw_captureTake(2);
    // On and off runs by the millisecond.
    std::vector<std::pair<bool, int>> runs;
    // At 16 kHz a millisecond is 16 samples. Each one is judged on or off by its level, and a new
    // run starts whenever the judgement changes, so the run lengths are in milliseconds.
    for (size_t ms = 0; ms + 1 < s.size() / 16; ++ms) {
        bool on = rms(s, 16 * ms, 16) > 100;
        if (runs.empty() || runs.back().first != on)
            runs.push_back({on, 0});
        ++runs.back().second;
    }
    // Two seconds hold eight segments of 250 ms, so at least six runs leaves room for the start.
    ASSERT_GE(runs.size(), 6u);
    for (size_t i = 1; i + 1 < runs.size(); ++i)  // the first and the last are cut by the recording
        EXPECT_NEAR(runs[i].second, 250, 10) << i << (runs[i].first ? " on" : " off");
    // The on runs hold both frequencies and nothing near them.
    size_t first = 0;
    // Steps to the first millisecond with sound, which anchors the windows below.
    while (rms(s, first, 16) < 100)
        first += 16;
    // The window starts 10 ms into the tone and lasts 200 ms, so it ends at 210 ms, inside the 250
    // ms segment.
    EXPECT_GE(margin(s, 480, {350, 440, 700}, first + 160, 3200), 20);
    EXPECT_GE(margin(s, 620, {350, 440, 700}, first + 160, 3200), 20);
    // 4000 samples are 250 ms, so this window runs from 260 to 460 ms, inside the silent segment.
    EXPECT_LT(rms(s, first + 4000 + 160, 3200), 1.0);
    EXPECT_TRUE(events_.empty());  // an endless tone never ends on its own
}

TEST_F(DspFw, DtmfFiveGives770And1336HzAndAFiniteToneEndsWithItsEvent) {
    openToneRing();
    ASSERT_TRUE(ok(cmd(0x8108, 0x0101, toneToOutput(0x401), 16)));
    dspFw_captureStart(2, 8000);
    ASSERT_TRUE(ok(cmd(0x8401, 0x0401, tonePayload(0, {{0x694C, -1706}, {0x3FC5, -2601}}, {0xFFFF}, 0xFFFF, 2), 46)));
    // One period more than the 50 needed for the 8000 samples.
    run(51);
    auto s = dspFw_captureTake(2);
    for (double hz : {770.0, 1336.0})
        EXPECT_GE(margin(s, hz, {697, 852, 941, 1209, 1477}, 1600), 20) << hz;
    // The tone above has no end of its own, so it is stopped before the burst uses the same
    // generator.
    ASSERT_TRUE(ok(cmd(0x8402, 0x0401, {})));
    // A burst: 100 ms once, then the event with the generator and the sequence word.
    events_.clear();
    ASSERT_TRUE(ok(cmd(0x8401, 0x0401, tonePayload(0x1234, {{0x694C, -1706}, {0x3FC5, -2601}}, {100}, 1, 2), 46)));
    // After 80 ms the 100 ms burst is still sounding and no event may have come; after 130 ms it
    // must have.
    run(8);
    EXPECT_TRUE(events_.empty());
    run(5);
    drain();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].w0, kDspFwEventToneDone);
    EXPECT_EQ(events_[0].w1, 0);
    EXPECT_EQ(events_[0].w2, 0x401);
    EXPECT_EQ(events_[0].payload[0], 0x1234);
    EXPECT_FALSE(dspFw_state().vcds[1].active);
}

TEST_F(DspFw, RingBlocksPlayOnTheRingOutputAtTheRingVolumeAndCountTheirFrames) {
    openToneRing();
    struct Case {
        const char* what;
        uint32_t codec;
        std::vector<uint8_t> file;
    };
    std::vector<Case> cases;
    std::vector<uint8_t> mu;
    // One second of sound in one-byte samples at 8 kHz, 8000 bytes.
    for (int16_t v : pcm8k(1000, 8000, 8000))
        mu.push_back(g711_linearToUlaw(v));
    cases.push_back({"mu-law", kDspRingCodecMulaw, mu});
    std::vector<uint8_t> l16;  // big-endian samples at 16 kHz
    for (int16_t v : dspaudio::tone(1000, 8000, 16000)) {
        // The sample is made unsigned before the shift so that its bits move as they are: -2 is
        // 0xFFFE and gives 0xFF, then 0xFE.
        l16.push_back(static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8));
        l16.push_back(static_cast<uint8_t>(v));
    }
    cases.push_back({"16-bit linear", kDspRingCodecLinear16, l16});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        double level[2];
        // Each file is played at two volumes, the second twice the first, and the levels are
        // compared after the loop.
        for (int v = 0; v < 2; ++v) {
            uint16_t volume = v ? 8192 : 4096;
            long block = dspSetRingFile(static_cast<uint32_t>(c.file.size()), c.file.data(), c.codec);
            // Every pass expects the first block again, after the dspStopRing that ended the pass
            // before.
            ASSERT_EQ(block, static_cast<long>(kDspRingBlockFirst));
            ASSERT_TRUE(ok(cmd(0x8503, 0x0500, {volume, 0}, 4)));
            uint16_t frame = c.codec == kDspRingCodecLinear16 ? 320 : 80;
            // The block number is split over two words, high half first. The frame size is 10 ms
            // of the file: 320 bytes for linear samples at 16 kHz, 80 for mu-law.
            ASSERT_TRUE(ok(cmd(0x8505, 0x0500,
                               {static_cast<uint16_t>(c.codec), 1, frame, 0, 0, static_cast<uint16_t>(block >> 16),
                                static_cast<uint16_t>(block)},
                               14)));
            // The last word names output 8 for the ring. The path is still at its start value, so
            // the sound must appear on 8 and not on 2.
            ASSERT_TRUE(ok(cmd(0x8108, 0x0101, {0x500, 1, 0x80FF, 0, 0, 0, 0, 8}, 16)));
            // The counter is compared with its value here, since it carries on from earlier
            // passes.
            long frames0 = _frameGetRingRequest();
            dspFw_captureStart(8, 16000 * 6 / 10);
            dspFw_captureStart(2, 16000 * 6 / 10);
            run(61);
            EXPECT_EQ(_frameGetRingRequest() - frames0, 61);  // one a tick
            auto loud = dspFw_captureTake(8);
            EXPECT_GE(margin(loud, 1000, {500, 2000}, 1600), 20);
            EXPECT_LT(rms(dspFw_captureTake(2)), 1.0);  // not on the path's earpiece
            level[v] = rms(loud, 1600);
            // The ring is disconnected before its file is released, and the counter is read after
            // both, so a later request would show as a change.
            ASSERT_TRUE(ok(cmd(0x8119, 0x0101, {0x500, 0, 0, 0, 0, 0, 0, 0}, 16)));
            ASSERT_EQ(dspStopRing(), 0);
            long stopped = _frameGetRingRequest();
            run(3);
            EXPECT_EQ(_frameGetRingRequest(), stopped);  // disconnected: no more ring frames
        }
        EXPECT_NEAR(20 * std::log10(level[1] / level[0]), 6.02, 0.5);
    }
}

TEST_F(DspFw, SampleCounterRunsAt16kHzAndTheIngressRingCountsOverrunsLate) {
    long a = dspSampleCounter();
    run(10);
    // Ten periods of 160 samples.
    EXPECT_EQ(dspSampleCounter() - a, 1600);
    openEncoder(0, DSPFW_MULAW, 0);
    // Unlike run, ticks leaves the ingress ring unread. Of eight frames three fit, which leaves
    // the five expected below.
    ticks(8);  // nobody reads: the ring of three fills and the rest is late
    EXPECT_GE(_frameGetIngressLateCount(0), 5);
    EXPECT_GE(dspFw_state().lostIngress, 5u);
}

}  // namespace
