// Stream groups: what a new leg of a group needs (its own socket, its own
// codec, a mix, a relay), the map between RTP and DSP channels, the copies of
// forked packets and the codec cost table.
#include <string.h>

#include <algorithm>
#include <cerrno>

#include "chan_internal.h"
#include "vx_frame.h"
#include "vx_rtp.h"
#include "vxlog.h"

namespace {

// Indexed by DSP channel; each side holds the RTP channel that uses it, or -1 when free.
DspChannelMap gMap[kChanCount] = {{-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}};

// Costs are on the scale of the budget, which is at most 100, so 32767 stands for a codec that
// could never fit.
struct CodecClass {
    const char* name;
    int16_t egress, ingress;
};
// The position in this table is the class number that classOf returns, so the two must be changed
// together.
constexpr CodecClass kClasses[] = {
    {"G.711", 10, 15},     {"G.729A or G.729AB", 15, 25}, {"G.729 or G.729B", 32767, 32767},
    {"LINEAR 8 or 16kHz", 10, 15}, {"G.722", 15, 25},     {"iLBC", 15, 25},
};
constexpr bool kG722 = true;
int gBudget = 100;

// Callers must check for -1 before they use the result, since costOf indexes the table with it
// unchecked.
int classOf(uint32_t media) {
    switch (media) {
        case 2: case 3: case 4: case 5: return 0;
        case 12: case 16: return 1;
        case 11: case 15: return 2;
        case 25: return 3;
        case 6: case 7: case 8: return 4;
        case 39: case 40: return 5;
        default: return -1;
    }
}

// Direction 2 is both ways, so G.722 costs 15 + 25 = 40. An unknown direction is priced out when
// taking but returns 0 when giving back, so it cannot add budget that was never held.
int costOf(int cls, int direction, bool taking) {
    if (cls == 4 && !kG722)
        return taking ? 32767 : 0;
    switch (direction) {
        case 0: return kClasses[cls].egress;
        case 1: return kClasses[cls].ingress;
        case 2: return kClasses[cls].egress + kClasses[cls].ingress;
        default: return taking ? 32767 : 0;
    }
}

bool isPrimary(uint32_t group, uint32_t stream) { return group == stream; }

void copyFork(int src, uint32_t word, const RtpPacketBuffer* packet, const char* what) {
    // Bit 31 only marks the fork as set; the rest is the destination channel.
    const int dst = static_cast<int>(word & 0x7FFFFFFF);
    if (dst < 0 || dst >= kChanCount || packet == nullptr || packet->data == nullptr)
        return;
    StreamRecord& d = *rtpStream(dst);
    // The word must be exactly 1, the mark that a fork set-up puts on its destination. A
    // destination that forks onward itself has bit 31 in this word and is passed over, so copies
    // are not chained from stream to stream. A socket below 1 counts as not open.
    if (rtpRead(d.sendForkWord) != 1 || rtpRead(d.txSocket) < 1)
        return;
    if (d.sendBuffer == nullptr)
        rtpInitSend(dst);
    RtpPacketBuffer* b = d.sendBuffer;
    // The data may begin some way into the packet buffer. The offset is kept, so the copy has the
    // same room in front of it.
    const size_t at = static_cast<size_t>(packet->data - packet->packet);
    // The end of the data, offset included, must fit in the destination buffer, and 12 bytes are
    // the fixed RTP header, without which the SSRC written below would lie outside the packet.
    if (b == nullptr || at + packet->length > kRtpMaxDatagram || packet->length < 12) {
        vxLog(LOG_ERR, "!@ %s  software error,  source %u, destination %d, dest buffer %x\n", what,
              static_cast<unsigned>(src), dst, b != nullptr ? 1u : 0u);
        return;
    }
    // Copies the descriptor and the bytes up to the end of the data in one go. The copied data
    // pointer still refers to the source's buffer until the next line moves it, so nothing may use
    // it in between.
    memcpy(b, packet, kRtpDescriptorSize + at + packet->length);
    b->data = b->packet + at;
    // Bytes 8 to 11 of an RTP header are the SSRC in network order. The copy takes the destination
    // stream's own; the other header fields are left here as the source had them.
    const uint32_t ssrc = htonl(d.ssrc);
    memcpy(b->data + 8, &ssrc, 4);
    RTPTransmit(dst, 1);
}

}  // namespace

// Records the role of one side of a channel in its group. chanFindBib compares these values when
// other legs of the group are opened.
void chanSetBib(int ch, int side, uint32_t mrMode, uint32_t mrParty) {
    MediaChannel* e = chanEntry(ch);
    if (e == nullptr)
        return;
    if (side == SIDE_RX) {
        e->mrModeRx = mrMode;
        e->mrPartyRx = mrParty;
    } else {
        e->mrModeTx = mrMode;
        e->mrPartyTx = mrParty;
    }
}

// Returns the lowest-numbered active channel of the group with this mode on the given side, or -1.
// Callers exclude the channel they are opening, whose role has already been stored.
int chanFindBib(int exclude, int side, uint32_t group, uint32_t mrMode, uint32_t mrParty) {
    vxLog(LOG_DEBUG, "TBD!@ chanFindBib: exclude %d, RX_TX %d, group %d, mrMode %d, mrParty %d\n", exclude, side,
          static_cast<int>(group), static_cast<int>(mrMode), static_cast<int>(mrParty));
    for (int ch = 0; ch < kChanCount; ++ch) {
        if (ch == exclude)
            continue;
        const MediaChannel& e = *chanEntry(ch);
        const uint16_t state = side == SIDE_RX ? e.rxState : e.txState;
        const uint32_t mode = side == SIDE_RX ? e.mrModeRx : e.mrModeTx;
        const uint32_t party = side == SIDE_RX ? e.mrPartyRx : e.mrPartyTx;
        vxLog(LOG_DEBUG, "TBD!@ ch %d, state %d, group %d, mrMode %d, mrParty %d\n", ch, state,
              static_cast<int>(e.group), static_cast<int>(mode), static_cast<int>(party));
        // All requested party bits must be present, but more are allowed: asking for 2 matches 2
        // and 3, and asking for 0 matches any party.
        if (state == CHAN_ACTIVE && e.group == group && mode == mrMode && (party & mrParty) == mrParty)
            return ch;
    }
    return -1;
}

// Returns a set of action bits for a new receive leg: 4 says that mixerDest was filled, 8 that
// chanRelay was. The two outputs are written only when a partner is found, yet they are read for
// the closing log line, so the caller must initialise them.
uint32_t bibOpenEg(uint32_t group, uint32_t stream, int ch, uint32_t mrMode, uint32_t mrParty, uint32_t* mixerDest,
                   uint32_t* chanRelay) {
    vxLog(LOG_INFO, "bibOpenEg: strmID(%d:%d) RXCh=%d mrMode=%d mrParty=%d", static_cast<int>(group),
          static_cast<int>(stream), ch, static_cast<int>(mrMode), static_cast<int>(mrParty));
    // The stream whose number equals its group is the primary one, and the mode and party passed
    // in are dropped for it.
    if (isPrimary(group, stream))
        mrMode = mrParty = 0;
    // Stored even if no partner is found now, so that a leg opened later can find this one.
    chanSetBib(ch, SIDE_RX, mrMode, mrParty);
    uint32_t act = 3;
    if (mrMode == MR_PRIMARY) {
        int other = chanFindBib(ch, SIDE_TX, group, MR_PRIMARY, 0);
        if (other >= 0) {
            *mixerDest = static_cast<uint32_t>(other);
            act = 7;
        }
        // Without a primary sender the mix and relay legs are looked for instead. Channel 0 looks
        // for them in any case, and a mix leg found then replaces the primary in mixerDest.
        if (other < 0 || ch <= 0) {
            other = chanFindBib(ch, SIDE_TX, group, MR_MIX, 2);
            if (other >= 0) {
                *mixerDest = static_cast<uint32_t>(other);
                act |= 4;
            }
            other = chanFindBib(ch, SIDE_TX, group, MR_RELAY, 2);
            if (other >= 0) {
                *chanRelay = static_cast<uint32_t>(other);
                // A relay passes packets on without recoding, so both legs need the same codec. If
                // they differ, errno and bit 0x800000 report it, while the other bits are still
                // returned.
                if (chanStream(other)->sendCodec == chanStream(ch)->rxCodec) {
                    act |= 8;
                } else {
                    errno = CHAN_ERR_MIX;
                    act |= 0x800000;
                }
            }
        }
    } else if (mrMode == MR_MIX) {
        // Only a mix leg with party bit 2 is joined to the primary sender. Otherwise, or with no
        // primary there, the result stays 3 and mixerDest is untouched.
        if (mrParty & 2) {
            const int other = chanFindBib(ch, SIDE_TX, group, MR_PRIMARY, 0);
            if (other >= 0) {
                *mixerDest = static_cast<uint32_t>(other);
                act = 7;
            } else {
                vxLog(LOG_INFO, "TBD!@ bibOpenEg, mrMode_MIX- ? No primary stream? TBD!@");
            }
        }
    }
    vxLog(LOG_INFO, "bibOpenEg - chan %d bibAct=x%x *bibMixerDest=%u *bibChanRelay=%u", ch, act, *mixerDest,
          *chanRelay);
    return act;
}

// The counterpart for a new send leg: primary and mix legs look for receivers to mix from, relay
// legs for the primary stream to copy. As in bibOpenEg, the caller must initialise both outputs.
uint32_t bibOpenIg(uint32_t group, uint32_t stream, int ch, uint32_t mrMode, uint32_t mrParty, uint32_t* mixSrc,
                   uint32_t* chanRelay) {
    vxLog(LOG_INFO, "calling bibOpenIg[%d]: streamID(%d:%d) mrMode %d, mrParty %d", ch, static_cast<int>(group),
          static_cast<int>(stream), static_cast<int>(mrMode), static_cast<int>(mrParty));
    if (isPrimary(group, stream)) {
        mrMode = mrParty = 0;
        vxLog(LOG_INFO, "bibOpenIg: Editing the primary stream (group %d, stream %d) mrMode %d, mrParty %d, at channel %d",
              static_cast<int>(group), static_cast<int>(stream), 0, 0, ch);
    }
    chanSetBib(ch, SIDE_TX, mrMode, mrParty);
    uint32_t act = 3;
    const ChanStream& me = *chanStream(ch);
    if (mrMode == MR_PRIMARY) {
        int other = chanFindBib(ch, SIDE_RX, group, MR_PRIMARY, 0);
        if (other >= 0) {
            *mixSrc = static_cast<uint32_t>(other);
            act = 7;
        }
        if (other < 0 || ch <= 0) {
            other = chanFindBib(ch, SIDE_RX, group, MR_MIX, 2);
            if (other >= 0) {
                *mixSrc = static_cast<uint32_t>(other);
                act |= 4;
            }
            // This relay leg carries what the phone itself sends, so it is sought on the send side
            // and its codec is compared with this leg's send codec. Bit 32 asks for the relay.
            other = chanFindBib(ch, SIDE_TX, group, MR_RELAY, 1);
            if (other >= 0) {
                *chanRelay = static_cast<uint32_t>(other);
                if (chanStream(other)->sendCodec == me.sendCodec) {
                    act |= 32;
                } else {
                    errno = CHAN_ERR_MIX;
                    act |= 0x800000;
                }
            }
        }
    } else if (mrMode == MR_MIX) {
        if (mrParty & 2) {
            const int other = chanFindBib(ch, SIDE_RX, group, MR_PRIMARY, 0);
            if (other >= 0) {
                *mixSrc = static_cast<uint32_t>(other);
                act = 7;
            }
        }
    } else if (mrMode == MR_RELAY && mrParty == 1) {
        // Party exactly 1 copies the primary's send side. With equal codecs the result is 17 (1 +
        // 16), without bit 2; a mismatch gives 0x20001 and sets errno.
        const int other = chanFindBib(ch, SIDE_TX, group, MR_PRIMARY, 0);
        // With no primary yet there is nothing to copy: only bit 1 is returned and chanRelay is
        // left alone.
        if (other < 0) {
            act = 1;
        } else {
            *chanRelay = static_cast<uint32_t>(other);
            if (chanStream(other)->sendCodec == me.sendCodec) {
                act = 17;
                // A shorter packet period than the primary's is only logged; the relay goes ahead.
                if (me.sendPeriod < chanStream(other)->sendPeriod)
                    vxLog(LOG_INFO, "Ignore, recoding channel packet size too small");
            } else {
                errno = CHAN_ERR_MIX;
                act = mrParty | 0x20000;
            }
        }
    } else if (mrMode == MR_RELAY) {
        // Any other party value copies what the primary receives, so the comparison is with its
        // receive codec. Equal codecs give 9 (1 + 8), a mismatch 0x400003.
        const int other = chanFindBib(ch, SIDE_RX, group, MR_PRIMARY, 0);
        if (other < 0) {
            act = 1;
        } else {
            *chanRelay = static_cast<uint32_t>(other);
            if (me.sendCodec == chanStream(other)->rxCodec) {
                act = 9;
                if (me.sendPeriod < chanStream(other)->rxPeriod)
                    vxLog(LOG_INFO, "Ignore, recoding channel packet size too small");
            } else {
                errno = CHAN_ERR_MIX;
                act = 0x400003;
            }
        }
    }
    vxLog(LOG_INFO, "bibOpenIngress[%d]: chan=%d, bibAct=x%x *bibMixSRC=%u *bibChanRelay=%u", ch, ch, act, *mixSrc,
          *chanRelay);
    return act;
}

// Joins or parts the decoder of the source channel and the encoder of the destination channel, so
// that what one leg hears is sent on another.
int dspMix(int32_t src, int32_t dst, int make) {
    vxLog(LOG_INFO, "make(1)/break(0) = %u, from source channel %u to destination channel %u",
          static_cast<unsigned>(make), static_cast<unsigned>(src), static_cast<unsigned>(dst));
    if (src < 0 || dst < 0 || src >= kChanCount || dst >= kChanCount)
        return -1;
    const uint16_t dec = chanEnv().decoderHandle(static_cast<uint32_t>(src));
    const uint16_t enc = chanEnv().encoderHandle(static_cast<uint32_t>(dst));
    // A handle of 0 means that this side has no codec open, and then no mix request is made.
    if (dec == 0 || enc == 0)
        return -1;
    return chanEnv().mixHandles(make, dec, enc);
}

// ---- the DSP channel map -----------------------------------------------------------------
// Only DSP channels 0..2 have frame buffers: the others are never handed out.

const DspChannelMap& dspChannelMapEntry(int dspCh) {
    // The function returns a reference, so an index out of range needs an object that outlives the
    // call; it reads as a free entry.
    static const DspChannelMap none{-1, -1};
    return dspCh >= 0 && dspCh < kChanCount ? gMap[dspCh] : none;
}

namespace {
int forSide(int rtpCh, bool egress) {
    if (rtpCh < 0 || rtpCh >= kChanCount)
        return -1;
    // The first pass looks for a DSP channel whose other side already serves this RTP channel, so
    // that both directions share one. From an empty map, egress for RTP 4 takes DSP 0, ingress for
    // 4 joins it there, and ingress for 5 gets DSP 1.
    for (int d = 0; d < kDspMapChannels; ++d) {
        const int16_t other = egress ? gMap[d].ingress : gMap[d].egress;
        const int16_t mine = egress ? gMap[d].egress : gMap[d].ingress;
        // A side that is already taken is not handed out again, even to the same RTP channel. A
        // second request without a free in between uses up another DSP channel.
        if (other == rtpCh && mine == -1) {
            (egress ? gMap[d].egress : gMap[d].ingress) = static_cast<int16_t>(rtpCh);
            return d;
        }
    }
    // The second pass takes only channels with both sides free, so two RTP channels never share
    // one. When none is left the result is -1.
    for (int d = 0; d < kDspMapChannels; ++d) {
        if (gMap[d].egress == -1 && gMap[d].ingress == -1) {
            (egress ? gMap[d].egress : gMap[d].ingress) = static_cast<int16_t>(rtpCh);
            return d;
        }
    }
    return -1;
}
}  // namespace

int dspChannelForEgress(int rtpCh) { return forSide(rtpCh, true); }
int dspChannelForIngress(int rtpCh) { return forSide(rtpCh, false); }
// Takes the DSP channel number, not the RTP one. Only this side is released; the channel becomes
// free for another RTP channel once both sides are.
void dspChannelFreeEgress(int dspCh) {
    if (dspCh >= 0 && dspCh < kChanCount)
        gMap[dspCh].egress = -1;
}
void dspChannelFreeIngress(int dspCh) {
    if (dspCh >= 0 && dspCh < kChanCount)
        gMap[dspCh].ingress = -1;
}
void dspChannelMapReset() {
    for (DspChannelMap& m : gMap)
        m = {-1, -1};
}

// ---- forks -------------------------------------------------------------------------------

void forkRxToTx(int src, int dst) {
    if (src < 0 || dst < 0 || src >= kChanCount || dst >= kChanCount)
        return;
    // The send buffer is prepared before the fork words are set, as packets may be copied as soon
    // as they are visible.
    rtpInitSend(dst);
    mtLock();
    // The destination is marked with 1 before the source points to it, because copyFork drops
    // packets for an unmarked destination. Bit 31 in the source's word tells destination 0
    // (0x80000000) from no fork (0).
    rtpStore(rtpStream(dst)->sendForkWord, 1u);
    rtpStore(rtpRx(src)->forkWord, static_cast<uint32_t>(dst) | 0x80000000u);
    mtUnlock();
}
void forkTxToTx(int src, int dst) {
    if (src < 0 || dst < 0 || src >= kChanCount || dst >= kChanCount)
        return;
    rtpInitSend(dst);
    mtLock();
    rtpStore(rtpStream(dst)->sendForkWord, 1u);
    // The source's send word holds either role, destination mark or onward fork. A stream that was
    // itself a destination loses its mark here and receives no more copies.
    rtpStore(rtpStream(src)->sendForkWord, static_cast<uint32_t>(dst) | 0x80000000u);
    mtUnlock();
}
// Stops the copying at its source. The destination keeps its mark of 1 until forkClearTx is called
// for it.
void forkClearRx(int ch) {
    if (ch >= 0 && ch < kChanCount)
        rtpStore(rtpRx(ch)->forkWord, 0u);
}
// Serves both roles: it ends a fork from this stream and also stops the stream from accepting
// copies.
void forkClearTx(int ch) {
    if (ch >= 0 && ch < kChanCount)
        rtpStore(rtpStream(ch)->sendForkWord, 0u);
}
void forkRxPacket(int ch, const RtpPacketBuffer* packet) {
    if (ch < 0 || ch >= kChanCount)
        return;
    // The word is read once, so the test of bit 31 and the channel number come from the same value
    // even if the fork is changed meanwhile.
    const uint32_t w = rtpRead(rtpRx(ch)->forkWord);
    if (w & 0x80000000u)
        copyFork(ch, w, packet, "forkRxPacket");
}
void forkTxPacket(int ch, const RtpPacketBuffer* packet) {
    if (ch < 0 || ch >= kChanCount)
        return;
    const uint32_t w = rtpRead(rtpStream(ch)->sendForkWord);
    // The mark of a destination, 1, has bit 31 clear, so a stream that only receives copies is not
    // forked again here.
    if (w & 0x80000000u)
        copyFork(ch, w, packet, "forkTxPacket");
}

// ---- the codec budget -------------------------------------------------------------------
// The cost is logged but the budget is never lowered: no open is refused on cost.

int dspResourceCodecSubtract(uint32_t media, int direction) {
    const int cls = classOf(media);
    if (cls < 0) {
        vxLog(LOG_ERR, "dspResourceCodecSubtract mediaType:%d unsupported\n", static_cast<int>(media));
        return -1;
    }
    // The cost is worked out for the log line only, and each known codec gets 0 back.
    vxLog(LOG_INFO, "current Budget = %d, cost = %d\n", gBudget, costOf(cls, direction, true));
    return 0;
}

int dspResourceCodecAdd(uint32_t media, int direction) {
    const int cls = classOf(media);
    if (cls < 0) {
        vxLog(LOG_ERR, "dspResourceCodecAdd mediaType:%d unsupported\n", static_cast<int>(media));
        return -1;
    }
    const int cost = costOf(cls, direction, false);
    vxLog(LOG_INFO, "Added back for CODEC[%d] %s direction:%d cost:%d old budget:%d\n", cls, kClasses[cls].name,
          direction, cost, gBudget);
    // The cap keeps the budget within 100 however much is given back, including the 32767 of a
    // class that never fits.
    gBudget = std::min(gBudget + cost, 100);
    return 0;
}

int dspCodecBudget() { return gBudget; }
