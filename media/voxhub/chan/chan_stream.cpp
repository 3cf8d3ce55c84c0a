// Opening and closing the two sides of a channel: the pool side, the RTP
// receive or send state, the socket, the DSP channel, the codec cost and the
// decoder or encoder, in that order; a failed open undoes its steps backwards.
#include <netinet/in.h>
#include <string.h>
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "chan_internal.h"
#include "vx_audio.h"
#include "vx_dsppump.h"
#include "vx_frame.h"
#include "vx_mt.h"
#include "vx_rtp.h"
#include "vx_vq.h"
#include "vxlog.h"

namespace {

int fail(int err) {
    errno = err;
    return -1;
}

// The old record is wiped first, so with algorithm 0 the lengths and key bytes stay zero. Lengths
// above VX_SRTP_KEY_MAX are logged and cut before the copies, which bounds both memcpy calls.
void takeSrtp(ChanSrtp* dst, const ChanSrtp& src, const char* keyText, const char* saltText) {
    explicit_bzero(dst, sizeof *dst);
    dst->algorithm = src.algorithm;
    if (src.algorithm == 0)
        return;
    dst->keyLength = src.keyLength;
    dst->saltLength = src.saltLength;
    if (dst->keyLength > VX_SRTP_KEY_MAX) {
        vxLog(LOG_WARNING, keyText, src.keyLength);
        dst->keyLength = VX_SRTP_KEY_MAX;
    }
    if (dst->saltLength > VX_SRTP_KEY_MAX) {
        vxLog(LOG_WARNING, saltText, src.saltLength);
        dst->saltLength = VX_SRTP_KEY_MAX;
    }
    memcpy(dst->key, src.key, dst->keyLength);
    memcpy(dst->salt, src.salt, dst->saltLength);
}

// Media 86 is resolved by period: 20 gives codec 39, any other period 40. Other media types pass
// through. The opens use the result for the codec cost, the decoder or encoder and the stored
// codec, so that a close gives back the same cost.
uint32_t dynamicCodec(uint32_t media, uint32_t period) {
    if (media != 86)
        return media;
    return period == 20 ? 39 : 40;
}

bool multicastGroup(uint32_t address) {
    const uint32_t h = ntohl(address);
    return h >= 0xE1000000u && h <= 0xEFFFFFFFu;
}

// Another channel of the group whose side is active.
int otherOfGroup(int ch, int side, uint32_t group) {
    for (int c = 0; c < kChanCount; ++c) {
        if (c == ch)
            continue;
        const MediaChannel& e = *chanEntry(c);
        if (e.group == group && (side == SIDE_RX ? e.rxState : e.txState) == CHAN_ACTIVE)
            return c;
    }
    return -1;
}

// Local time, with the microseconds padded to six digits: tv_usec 5000 prints as .005000. A zero
// time prints as the epoch in local time.
void timeText(const struct timeval& tv, char* out, size_t size) {
    struct tm t {};
    const time_t s = tv.tv_sec;
    localtime_r(&s, &t);
    snprintf(out, size, "%02d:%02d:%02d.%06d ", t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(tv.tv_usec));
}

// Arguments of one receive open. The port and SRTP pointers are borrowed for the call. The port
// goes in as the caller's wish and comes out as the one bound, except for an extra listener, which
// binds none.
struct EgArgs {
    uint32_t owner, group, stream, chType, media, period;
    uint16_t* port;
    uint32_t address;
    // 1 for a group address, 0 for unicast, -1 for the loopback marker. The pool allows extra
    // listeners for any non-zero value, while the socket steps use the group address only above 0.
    int32_t multicast;
    const ChanSrtp* srtp;
    uint32_t rfc2833, mrMode, mrParty;
    bool hnh;  // no grouping, no mix, no fork
};

// Failure paths grow with the steps: undoPool gives back keys and pool side, and undoSocket adds
// the socket and RTP state. The DSP channel and codec cost are returned by hand before undoSocket.
// The result is the channel, or -1 with errno.
int OpenEgStream(const EgArgs& a) {
    uint16_t reserved = 0;
    const int ch = chanTakeRx(a.owner, a.group, a.stream, a.address, a.multicast, &reserved);
    if (ch < 0)
        return -1;
    vxLog(LOG_INFO, "OpenEgStrm- RsvPort=x%x Chan=%d\n", reserved, ch);
    const ChanEnv& env = chanEnv();
    MediaChannel& e = *chanEntry(ch);
    ChanStream& s = *chanStream(ch);
    const uint32_t codec = dynamicCodec(a.media, a.period);
    s.rxPayloadType = a.media == 86 ? 116 : 0;
    // Counts every attempt that got a pool entry, including those that fail further down.
    ++s.opens;
    // The channel may have carried another stream before; its old sequence numbers would distort
    // the loss that streamStats works out.
    memset(rtpSeq(ch), 0, sizeof(RxSequenceState));
    s.rxPeriod = a.period;
    s.rxCodec = codec;
    env.now(&s.rxOpenTime);
    takeSrtp(&s.rxSrtp, *a.srtp, "mtifOpenEStream_ key too long %d\n", "mtifOpenEStream_ salt too long %d\n");
    srtpIfSetKeys(&rtpStream(ch)->rxCrypto, s.rxSrtp.algorithm, s.rxSrtp.keyLength, s.rxSrtp.saltLength, s.rxSrtp.key,
                  s.rxSrtp.salt);
    // Both sides share this word, so it is the OR of the two: opening the receive side must not
    // erase the algorithm of the sender.
    rtpStream(ch)->srtpAlgorithm = s.rxSrtp.algorithm | s.txSrtp.algorithm;
    rtpStore(rtpStream(ch)->multicastRecv, static_cast<uint8_t>(a.multicast > 0 ? 1 : 0));
    rtpSetMulticastJitter(env.multicastJitter());

    uint32_t mixDest = 0, relay = 0;
    // act is a bit set: 1 RTP receive, 2 DSP decoder, 4 mix into mixDest, 8 fork to relay. For
    // example, 7 opens the receive side and a decoder and mixes, with no fork. An hnh open skips
    // the grouping call and gets 3, so RTP and decoder alone.
    const uint32_t act = a.hnh ? 3 : bibOpenEg(a.group, a.stream, ch, a.mrMode, a.mrParty, &mixDest, &relay);
    auto undoPool = [&] {
        s.rxOpen = 0;
        explicit_bzero(&s.rxSrtp, sizeof s.rxSrtp);
        srtpIfCloseRxSession(&rtpStream(ch)->rxCrypto);
        rtpStore(rtpStream(ch)->multicastRecv, static_cast<uint8_t>(0));
        chanReleaseRx(ch);
    };
    // Bits above the low 16 are refused here, while only the keys and the pool side need undoing.
    if (act >= 0x10000) {
        vxLog(LOG_ERR, "Open EGstream***, invalid mixing instructions x%x, future feature?", act);
        undoPool();
        return fail(CHAN_ERR_MIX);
    }
    bool ownSocket = false;
    if (act & 1) {
        if (env.rtpInitReceive(ch, codec, a.period) != 0) {
            undoPool();
            return fail(CHAN_ERR_CODEC);
        }
        if (!e.extraListener) {
            // A reserved port wins over the caller's, and if both are 0 the hook assigns one. A
            // failed assignment leaves 0, which fails the open below without calling openRecv.
            uint16_t port = reserved != 0 ? reserved : *a.port;
            if (port == 0) {
                const int p = env.assignPort();
                port = p > 0 ? static_cast<uint16_t>(p) : 0;
            }
            const uint32_t where = a.multicast > 0 ? a.address : rtpLocalAddress();
            if (port == 0 || env.openRecv(ch, where, port, a.multicast > 0 ? 1 : 0) != 0) {
                // Saved before the undo calls, which may change errno. A zero would read as no
                // error, so EADDRINUSE takes its place.
                const int err = errno != 0 ? errno : EADDRINUSE;
                env.rtpStopReceive(ch);
                undoPool();
                return fail(err);
            }
            *a.port = port;
            ownSocket = true;
        }
    }
    // Closes the socket only if this open made it; an extra listener arrives with ownSocket false
    // and has none to close.
    auto undoSocket = [&] {
        if (ownSocket)
            env.closeRecv(ch);
        if (act & 1)
            env.rtpStopReceive(ch);
        undoPool();
    };
    // Stays -1 when act lacks bit 2, and until the decoder is open, so a close does not free a DSP
    // channel that this stream never got.
    rtpSetRxDspChannel(ch, -1);
    if (act & 2) {
        const int d = dspChannelForEgress(ch);
        if (d < 0) {
            vxLog(LOG_ERR, "Open Egress Stream***, No dsp channel for rtp channel %u", static_cast<unsigned>(ch));
            undoSocket();
            return fail(CHAN_ERR_NO_DSP);
        }
        vxLog(LOG_INFO, "Open Egress stream, map dsp channel %d ->  RX rtpChannel %d\n", d, ch);
        // The budget is taken before the decoder opens. Once it is taken, a failed open has to
        // return it through dspResourceCodecAdd with the same codec and the same 0.
        if (env.costTake(codec, 0) != 0) {
            vxLog(LOG_ERR, "OpenEgStream: Not enough cpu budget for a dsp codec %u, rv=%d", codec, -1);
            dspChannelFreeEgress(d);
            undoSocket();
            return fail(CHAN_ERR_BUDGET);
        }
        dspSetRtpChannel(static_cast<uint32_t>(d), static_cast<uint32_t>(ch));
        if (env.openDecoder(static_cast<uint32_t>(d), codec) != 0) {
            vxLog(LOG_ERR, "Open Egress Stream***,, failed opening an decoder, reso recovered, codec type %u", codec);
            dspResourceCodecAdd(codec, 0);
            dspChannelFreeEgress(d);
            undoSocket();
            return fail(CHAN_ERR_CODEC);
        }
        rtpSetRxDspChannel(ch, d);
        vxLog(LOG_INFO, "Initializing for KFACTOR channel %d\n", d);
        kfactorOpen(static_cast<uint32_t>(ch), codec, a.period);
    }
    // Marked open only after the socket and decoder steps, because closeRxChannel does its full
    // teardown only when the flag is set. The mixing and forking that follow cannot fail the open.
    mtLock();
    s.rxOpen = 1;
    mtUnlock();
    if ((act & 4) && !a.hnh) {
        // The other channel may have no encoder; its sendDspChannel is then -1 and the mix is
        // skipped.
        const int dst = chanStream(static_cast<int>(mixDest))->sendDspChannel;
        if (dst >= 0) {
            vxLog(LOG_INFO, "Open Egress Stream, mixing a dsp channel from %u to %u", static_cast<unsigned>(ch),
                  static_cast<unsigned>(mixDest));
            dspMix(rtpRx(ch)->dspChannel, dst, 1);
        }
    }
    if ((act & 8) && !a.hnh) {
        vxLog(LOG_INFO, "Open Egress Stream, forking a rtp channel from rx %u to tx %u", static_cast<unsigned>(ch),
              relay);
        forkRxToTx(ch, static_cast<int>(relay));
    }
    // RTP payload types have 7 bits, so 1 to 127 are taken: 101 is stored in both records and
    // handed on below. With 0, or 128 and above, the stored types stay as they are and the next
    // call passes 0.
    if (a.rfc2833 != 0 && a.rfc2833 < 128)
        s.rxTelephoneType = rtpRx(ch)->rfc2833Type = a.rfc2833;
    rfc2833SetReceivePayloadType(static_cast<uint32_t>(ch), a.rfc2833 < 128 ? a.rfc2833 : 0);
    return ch;
}

// Arguments of one send open. Unlike EgArgs they carry a channel: the caller has already taken the
// pool side, and OpenInStream releases it if a step fails.
struct InArgs {
    uint32_t owner, group, stream, chType, remote;
    uint16_t remotePort;
    uint32_t media, period, vad, tos;
    const ChanSrtp* srtp;
    uint32_t rfc2833, mrMode, mrParty;
    bool multicast, hnh;
    int ch;
    uint16_t reserved;
};

// Send-side counterpart of OpenEgStream, with the same order of steps and undo. Returns the
// channel for unicast but 0 for multicast, so a multicast result must not be used as a channel
// number. Failures give -1 with errno.
int OpenInStream(const InArgs& a) {
    const int ch = a.ch;
    const ChanEnv& env = chanEnv();
    ChanStream& s = *chanStream(ch);
    const uint32_t codec = dynamicCodec(a.media, a.period);
    ++s.opens;
    s.sendPeriod = a.period;
    s.sendCodec = codec;
    s.vad = a.vad;
    env.now(&s.sendOpenTime);
    // Cleared so that the timing report and streamStats do not show the first packet of the
    // previous stream.
    rtpStream(ch)->firstSend = {};
    takeSrtp(&s.txSrtp, *a.srtp, "mtifOpenIChannel_ key too long %d\n", "mtifOpenIChannel_ salt too long %d\n");
    srtpIfSetKeys(&rtpStream(ch)->txCrypto, s.txSrtp.algorithm, s.txSrtp.keyLength, s.txSrtp.saltLength, s.txSrtp.key,
                  s.txSrtp.salt);
    rtpStream(ch)->srtpAlgorithm = s.rxSrtp.algorithm | s.txSrtp.algorithm;

    uint32_t mixSrc = 0, relay = 0;
    // Bits 1, 2 and 4 select RTP, encoder and mix, as on the receive side. Three bits describe a
    // fork: 8 from a receiver to this sender, 16 from another sender to this one, 32 from this
    // sender to another.
    const uint32_t act = a.hnh ? 3 : bibOpenIg(a.group, a.stream, ch, a.mrMode, a.mrParty, &mixSrc, &relay);
    auto undoPool = [&] {
        explicit_bzero(&s.txSrtp, sizeof s.txSrtp);
        srtpIfCloseTxSession(&rtpStream(ch)->txCrypto);
        s.sendMulticast = s.sendMulticastJoined = 0;
        chanReleaseTx(ch);
    };
    if (act >= 0x10000) {
        vxLog(LOG_ERR, "Open IGstream***, invalid mixing instructions x%x, future feature?", act);
        undoPool();
        return fail(CHAN_ERR_MIX);
    }
    bool ownSocket = false;
    if (act & 1) {
        if (env.openXmit(ch, a.remote, a.remotePort, a.multicast ? 1 : 0, static_cast<int>(a.tos), a.reserved) != 0) {
            const int err = errno != 0 ? errno : EADDRINUSE;
            undoPool();
            return fail(err);
        }
        ownSocket = true;
        if (env.configSend(ch, codec, a.period, a.vad) != 0) {
            vxLog(LOG_ERR, "RTP- not support TX mediaType %d\n", static_cast<int>(codec));
            // Sending was not configured, so this path closes the socket without stopSend, unlike
            // undoSocket below.
            env.closeXmit(ch, 1);
            undoPool();
            return fail(CHAN_ERR_CODEC);
        }
        if (a.multicast) {
            // OpenInCh callers do not repeat at close time how the stream was opened; CloseInCh
            // and closeTxChannel read this flag to know that the group must be left.
            s.sendMulticast = s.sendMulticastJoined = 1;
            const int sock = rtpRead(rtpStream(ch)->txSocket);
            rtppSendIGMP(IP_ADD_MEMBERSHIP, sock, a.remote);
            const int ttl = 64;
            setsockopt(sock, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
        }
    }
    auto undoSocket = [&] {
        if (ownSocket) {
            env.stopSend(ch);
            // Leaving the group needs the open socket, so the membership is dropped before
            // closeXmit.
            if (a.multicast)
                rtppSendIGMP(IP_DROP_MEMBERSHIP, rtpRead(rtpStream(ch)->txSocket), a.remote);
            env.closeXmit(ch, 1);
        }
        undoPool();
    };
    // Without bit 2 this stays -1, which tells the mix steps and closeTxChannel that there is no
    // encoder.
    s.sendDspChannel = -1;
    if (act & 2) {
        const int d = dspChannelForIngress(ch);
        if (d < 0) {
            vxLog(LOG_ERR, "Open Ingress Stream***, No dsp channel for rtp channel %u", static_cast<unsigned>(ch));
            undoSocket();
            return fail(CHAN_ERR_NO_DSP);
        }
        vxLog(LOG_INFO, "Open Ingress stream, map dsp channel %d ->  TX rtpChannel %d\n", d, ch);
        // The 1 selects the send side of the codec cost. The same codec and 1 have to go back to
        // dspResourceCodecAdd when the encoder fails and when the channel closes.
        if (env.costTake(codec, 1) != 0) {
            vxLog(LOG_ERR, "Open Ingress Stream***, Not enough cpu budget for a dsp codec %u", codec);
            dspChannelFreeIngress(d);
            undoSocket();
            return fail(CHAN_ERR_BUDGET);
        }
        dspSetRtpChannel(static_cast<uint32_t>(d), static_cast<uint32_t>(ch));
        // A negative result is the failure here, since the hook returns a handle; openDecoder
        // instead signals failure by any non-zero value.
        const int handle = env.openEncoder(static_cast<uint32_t>(d), codec, a.vad);
        if (handle < 0) {
            vxLog(LOG_ERR, "Open Ingress Stream***, failed opening an encoder, reso recovered, codec type %u", codec);
            dspResourceCodecAdd(codec, 1);
            dspChannelFreeIngress(d);
            undoSocket();
            return fail(CHAN_ERR_CODEC);
        }
        s.sendDspChannel = d;
        s.encoderHandle = static_cast<uint32_t>(handle);
    }
    mtLock();
    s.sendOpen = 1;
    mtUnlock();
    // Multicast sends end here: no mix, fork or telephone-event type is set up for them.
    if (a.multicast)
        return 0;
    if (act & 4) {
        const int src = rtpRx(static_cast<int>(mixSrc))->dspChannel;
        // Either end may lack a DSP channel, and a negative number must not reach dspMix.
        if (src >= 0 && s.sendDspChannel >= 0) {
            vxLog(LOG_INFO, "Open Ingress Stream, mixing a dsp channel from %u to %u", mixSrc, static_cast<unsigned>(ch));
            dspMix(src, s.sendDspChannel, 1);
        }
    }
    // At most one fork is made, tested in the order 16, 8, 32. With act 27 (1+2+8+16) this sender
    // is fed from the other sender, and bit 8 has no effect.
    if (act & 16) {
        vxLog(LOG_INFO, "Open Ingress Stream, forking a rtp channel from other tx %u to this tx channel %u", relay,
              static_cast<unsigned>(ch));
        forkTxToTx(static_cast<int>(relay), ch);
    } else if (act & 8) {
        vxLog(LOG_INFO, "Open Ingress Stream, forking a rtp channel from rx %u to this channel tx %u", relay,
              static_cast<unsigned>(ch));
        forkRxToTx(static_cast<int>(relay), ch);
    } else if (act & 32) {
        vxLog(LOG_INFO, "Open Ingress Stream, forking a rtp channel from this tx channel %u to other tx %u",
              static_cast<unsigned>(ch), relay);
        forkTxToTx(ch, static_cast<int>(relay));
    }
    if (a.rfc2833 != 0 && a.rfc2833 < 128) {
        s.txTelephoneType = a.rfc2833;
        rfc2833SetPayloadType(static_cast<uint32_t>(ch), a.rfc2833, a.period, kDspFrameMs, false);
    }
    return ch;
}

// The open flag drops first, then the DSP side, the RTP state and socket, and the keys. The pool
// side goes last, because chanReleaseRx may wipe the entry that the earlier steps read. Both paths
// release the side and return 0, and the loops around chanFindRx rely on that to end.
int closeRxChannel(int ch, bool hnh) {
    const ChanEnv& env = chanEnv();
    MediaChannel& e = *chanEntry(ch);
    ChanStream& s = *chanStream(ch);
    vxLog(LOG_INFO, "CloseEgStrm- ChType %d StrmID(%d:%d) Chan %d\n", hnh ? 1 : 0, static_cast<int>(e.group),
          static_cast<int>(e.stream), ch);
    vxLog(LOG_INFO, "DSP starvation count %u\n", dspStarvationCount());
    RxChannelState& rx = *rtpRx(ch);
    // A decoder that never got a frame is worth a trace: the counters and DSP channel are logged
    // now, before the channel is freed below.
    if (rx.dspChannel >= 0 && dspFramesWritten(static_cast<uint32_t>(rx.dspChannel)) == 0) {
        vxLog(LOG_WARNING, "MT:***RTP- No RX audio frame to DSP\n");
        rtpCountersLog(ch);
        dspChannelDump(static_cast<uint32_t>(rx.dspChannel));
    }
    ++s.closes;
    // No finished open stands behind this pool side, so there is no decoder or socket to take down
    // and the side alone is given back.
    if (s.rxOpen == 0) {
        vxLog(LOG_INFO, "STREAM- rx channel %d is not active \n", ch);
        chanReleaseRx(ch);
        return 0;
    }
    mtLock();
    s.rxOpen = 0;
    mtUnlock();
    kfactorClose(static_cast<uint32_t>(ch));
    const int d = rx.dspChannel;
    if (d >= 0) {
        if (!hnh) {
            forkClearRx(ch);
            // The mix is undone while both DSP channels are still held, so this comes before
            // closeDecoder. The final 0 switches off what the opens switched on with 1.
            const int other = otherOfGroup(ch, SIDE_TX, e.group);
            if (other >= 0 && chanStream(other)->sendDspChannel >= 0)
                dspMix(d, chanStream(other)->sendDspChannel, 0);
        }
        env.closeDecoder(static_cast<uint32_t>(d));
        // rxCodec is the codec the open was charged for, so the budget gets back the amount that
        // was taken.
        dspResourceCodecAdd(s.rxCodec, 0);
        dspChannelFreeEgress(d);
        // -2 marks a decoder that was closed, -1 one that was not opened; both fail the >= 0
        // tests.
        rtpSetRxDspChannel(ch, -2);
    } else {
        vxLog(LOG_INFO, "!@ DSP channel is not closed. Is it a fork chennel? fork = %x", rtpRead(rx.forkWord));
        forkClearRx(ch);
    }
    env.rtpStopReceive(ch);
    // Has to be read before chanReleaseRx clears the mark. An extra listener opened no socket, so
    // it closes none.
    if (!e.extraListener)
        env.closeRecv(ch);
    rtpStore(rtpStream(ch)->multicastRecv, static_cast<uint8_t>(0));
    rtpSeq(ch)->source = 0;
    explicit_bzero(&s.rxSrtp, sizeof s.rxSrtp);
    srtpIfCloseRxSession(&rtpStream(ch)->rxCrypto);
    if (debugFlags & 7) {
        char open[32], first[32], dsp[32];
        timeText(s.rxOpenTime, open, sizeof open);
        timeText(rx.firstReceive, first, sizeof first);
        timeText(rx.firstToDsp, dsp, sizeof dsp);
        vxLog(LOG_INFO, "\n\t\tRTP- RX Timing Report --\n");
        vxLog(LOG_INFO,
              "\n\tRTP RX- Open at %s\n\t1st packet received at RTP at %s\n\t1st pkt sent To DSP at %s\n\t%ld packets "
              "received with starting seqNum = %d\n",
              open, first, dsp, static_cast<long>(rtpSeq(ch)->received), rtpSeq(ch)->first);
    }
    chanReleaseRx(ch);
    return 0;
}

// The multicast argument turns off the unmixing step and is logged as the channel type. Unlike
// closeRxChannel, a side whose open did not finish yields -1 with CHAN_ERR_NOT_OPEN, though its
// pool side is released all the same.
int closeTxChannel(int ch, bool multicast) {
    const ChanEnv& env = chanEnv();
    MediaChannel& e = *chanEntry(ch);
    ChanStream& s = *chanStream(ch);
    vxLog(LOG_INFO, "CloseInStrm- ChType=%d StrmID(%d:%d) Chan=%d\n", multicast ? 1 : 0, static_cast<int>(e.group),
          static_cast<int>(e.stream), ch);
    ++s.closes;
    if (s.sendOpen == 0) {
        vxLog(LOG_INFO, "STREAM- tx channel %d is not active \n", ch);
        chanReleaseTx(ch);
        return fail(CHAN_ERR_NOT_OPEN);
    }
    mtLock();
    s.sendOpen = 0;
    mtUnlock();
    StreamRecord& st = *rtpStream(ch);
    // An encoder existed but no packet went out, so the state of the DSP channel is dumped before
    // it is freed.
    if (rtpRead(st.packetsSent) == 0 && s.sendDspChannel >= 0)
        dspChannelDump(static_cast<uint32_t>(s.sendDspChannel));
    forkClearTx(ch);
    if (s.sendDspChannel >= 0) {
        if (!multicast) {
            // A receiver of the same group may be mixed into this encoder; it is disconnected
            // before the encoder closes.
            const int other = otherOfGroup(ch, SIDE_RX, e.group);
            if (other >= 0 && rtpRx(other)->dspChannel >= 0)
                dspMix(rtpRx(other)->dspChannel, s.sendDspChannel, 0);
        }
        env.closeEncoder(static_cast<uint32_t>(s.sendDspChannel));
        dspResourceCodecAdd(s.sendCodec, 1);
        dspChannelFreeIngress(s.sendDspChannel);
        s.sendDspChannel = -1;
        s.encoderHandle = 0;
    }
    env.stopSend(ch);
    if (s.sendMulticast) {
        // As in the undo path, the socket must still be open to leave the group. st.remoteAddr
        // supplies the group address, since a close is not given one.
        rtppSendIGMP(IP_DROP_MEMBERSHIP, rtpRead(st.txSocket), st.remoteAddr);
        s.sendMulticast = s.sendMulticastJoined = 0;
        // The last argument is 0 while this same channel still receives multicast, and 1
        // otherwise.
        env.closeXmit(ch, e.rxState == CHAN_ACTIVE && e.multicast > 0 ? 0 : 1);
    } else {
        env.closeXmit(ch, 1);
    }
    explicit_bzero(&s.txSrtp, sizeof s.txSrtp);
    srtpIfCloseTxSession(&st.txCrypto);
    s.txTelephoneType = 0;
    rfc2833Reset(static_cast<uint32_t>(ch));
    env.now(&s.sendCloseTime);
    if (debugFlags & 7) {
        char open[32], first[32];
        timeText(s.sendOpenTime, open, sizeof open);
        timeText(st.firstSend, first, sizeof first);
        vxLog(LOG_INFO, "\n\t\tRTP- TX Timing Report --\n");
        vxLog(LOG_INFO, "\n\tRTP TX- Open at %s\n\t1st packet sent at %s\n\t%ld packets sent with starting seqNum = %d\n",
              open, first, static_cast<long>(rtpRead(st.packetsSent)), st.firstSequence);
    }
    chanReleaseTx(ch);
    return 0;
}

// One multicast receive stream is remembered at a time, and opening a new one closes the old one
// first. The loop ends because closeRxChannel releases a receive side on each pass, extra
// listeners included.
void closeOrphan() {
    const MulticastSlot slot = chanMulticastSlot();
    if (slot.valid != 2)
        return;
    vxLog(LOG_INFO, "MT:***RTP kills an 'orphaned' multicast (group %d, stream %d)\n", static_cast<int>(slot.group),
          static_cast<int>(slot.stream));
    for (int ch; (ch = chanFindRx(slot.stream)) >= 0;) {
        vxLog(LOG_INFO, "Close Multicast EgCh %d\n", ch);
        closeRxChannel(ch, true);
    }
    chanMulticastForget();
}

}  // namespace

// Sorts the address into loopback, group or unicast and hands over to OpenEgStream, which writes
// the bound port into p->port. Unicast and loopback return the channel, a group returns 0, and a
// failure -1.
int OpenEgCh(EgOpen* p) {
    const uint32_t media = p->mediaType;
    vxLog(LOG_INFO, "OpenEgCh- ChType=%d IP(%x:%x) MedType=%d Period=%d StrmID(%d:%d) Mix(%d:%d)\n",
          static_cast<int>(p->chType), ntohl(p->address), p->port, static_cast<int>(media),
          static_cast<int>(p->period), static_cast<int>(p->group), static_cast<int>(p->stream),
          static_cast<int>(p->mrMode), static_cast<int>(p->mrParty));
    const uint32_t codec = dynamicCodec(media, p->period);
    // Media 86 is in neither capability table, so the codec it resolves to is tested as well.
    if (!chanMediaSupported(codec) && !chanMediaSupported(media)) {
        vxLog(LOG_ERR, "No MediaCapability(%d: type=%d)\n", chanEnv().wideband(), static_cast<int>(media));
        return fail(CHAN_ERR_RANGE);
    }
    int32_t multicast = 0;
    uint32_t rfc = p->rfc2833Type;
    if (p->address == VX_LOOPBACK_MARKER) {
        multicast = -1;
    } else if (multicastGroup(p->address)) {
        // Runs before the open, so that the channels of the old multicast are free for the new
        // one.
        closeOrphan();
        multicast = 1;
        rfc = 0;
    }
    const EgArgs a{p->owner, p->group, p->stream, p->chType, media, p->period, &p->port, p->address,
                   multicast, &p->srtp, rfc, p->mrMode, p->mrParty, false};
    const int ch = OpenEgStream(a);
    // Remembered only after success; otherwise the slot would name a stream that has no receiver.
    if (ch >= 0 && multicast == 1)
        chanMulticastRemember(p->group, p->stream);
    if (ch < 0)
        return -1;
    return multicast == 1 ? 0 : ch;
}

// The stream number alone picks the channel. One call closes one receiver, the lowest-numbered, so
// a stream with extra listeners needs CloseHNHEgCh to close them all.
int CloseEgCh(uint32_t group, uint32_t stream, uint32_t chType) {
    (void)group;
    (void)chType;
    const int ch = chanFindRx(stream);
    if (ch < 0)
        return fail(CHAN_ERR_NOT_OPEN);
    return closeRxChannel(ch, false);
}

// Media support is tested before chanTakeTx, so a refusal takes no pool side. Once the side is
// taken, releasing it on failure is up to OpenInStream.
int OpenInCh(const InOpen* p) {
    const uint32_t codec = dynamicCodec(p->mediaType, p->period);
    if (p->mediaType == 86)
        vxLog(LOG_INFO, "STREAM- OpenIngressChan- dynPayType:%d mediaType:%d", 116, static_cast<int>(codec));
    if (!chanMediaSupported(codec) && !chanMediaSupported(p->mediaType)) {
        vxLog(LOG_ERR, "OpenInCh- ChType=%d RemoteIP(%8x:%4x) medType=%d Period=%d VAD=%d StrmID(%d:%d) chan=-1\n",
              static_cast<int>(p->chType), ntohl(p->remoteAddress), static_cast<uint16_t>(p->remotePort),
              static_cast<int>(p->mediaType), static_cast<int>(p->period), static_cast<int>(p->vad),
              static_cast<int>(p->group), static_cast<int>(p->stream));
        return fail(CHAN_ERR_RANGE);
    }
    uint16_t reserved = 0;
    const int ch = chanTakeTx(p->owner, p->group, p->stream, &reserved);
    vxLog(LOG_INFO,
          "OpenInCh- ChType=%d RemoteIP(%8x:%4x) medType=%d Period=%d VAD=%d TOS=%x StrmID(%d:%d) chan=%d "
          "payloadType=%d revPort=%x mix(%d:%d)\n",
          static_cast<int>(p->chType), ntohl(p->remoteAddress), static_cast<uint16_t>(p->remotePort),
          static_cast<int>(p->mediaType), static_cast<int>(p->period), static_cast<int>(p->vad), p->tos,
          static_cast<int>(p->group), static_cast<int>(p->stream), ch, p->mediaType == 86 ? 116 : 0, reserved,
          static_cast<int>(p->mrMode), static_cast<int>(p->mrParty));
    if (ch < 0)
        return -1;
    const bool mc = multicastGroup(p->remoteAddress);
    const InArgs a{p->owner, p->group, p->stream, p->chType, p->remoteAddress,
                   static_cast<uint16_t>(p->remotePort), p->mediaType, p->period, p->vad, p->tos,
                   &p->srtp, p->rfc2833Type, p->mrMode, p->mrParty, mc, false, ch, reserved};
    return OpenInStream(a);
}

int CloseInCh(uint32_t group, uint32_t stream, uint32_t chType) {
    (void)group;
    (void)chType;
    const int ch = chanFindTx(stream);
    if (ch < 0)
        return fail(CHAN_ERR_NOT_OPEN);
    return closeTxChannel(ch, chanStream(ch)->sendMulticast != 0);
}

// Tries to open count receivers of one multicast stream. With count 3 and a stream not yet
// received, the first pass takes the main entry and opens the socket, and the next two become
// extra listeners. A failed pass is skipped; the return is the number opened, possibly 0, and not
// a channel.
int OpenHNHEgCh(uint32_t owner, uint32_t group, uint32_t stream, uint32_t media, uint32_t period, uint32_t address,
                uint16_t port, int32_t count) {
    vxLog(LOG_INFO, "OpenHNHEgCh- IP(x%8x:%4x) MediaType=%d Period=%d StrmID(%d:%d) #Chan=%d\n", ntohl(address), port,
          static_cast<int>(media), static_cast<int>(period), static_cast<int>(group), static_cast<int>(stream), count);
    if (!chanMediaSupported(dynamicCodec(media, period))) {
        vxLog(LOG_ERR, "No MediaCapability(%d: type=%d)\n", chanEnv().wideband(), static_cast<int>(media));
        return fail(CHAN_ERR_RANGE);
    }
    // Comes before the count test, so a count below 1 still closes the remembered multicast.
    closeOrphan();
    if (count < 1)
        return 0;
    const ChanSrtp none{};
    int opened = 0, first = -1;
    for (int i = 0; i < count; ++i) {
        // A fresh copy for each pass, since the open writes the bound port through the pointer.
        uint16_t p = port;
        const EgArgs a{owner, group, stream, 1, media, period, &p, address, 1, &none, 0, 0, 0, true};
        const int ch = OpenEgStream(a);
        if (ch < 0)
            continue;
        rtpSetTalkerSlot(ch, true);
        if (first < 0)
            first = ch;
        ++opened;
    }
    if (opened > 0) {
        chanMulticastRemember(group, stream);
        vxLog(LOG_INFO, "Init KFACTOR chan %d\n", 0);
        vxLog(LOG_INFO, "MT:ERROR VQGetStreamStats NULL for channel %d\n", first);
    }
    return opened;
}

// Closes the main receiver and every extra listener of the stream in one call, then empties the
// slot. Returns 0 even when nothing was open.
int CloseHNHEgCh(uint32_t group, uint32_t stream) {
    vxLog(LOG_INFO, "CloseHNHEgCh- StrmID(%d:%d)\n", static_cast<int>(group), static_cast<int>(stream));
    for (int ch; (ch = chanFindRx(stream)) >= 0;)
        closeRxChannel(ch, true);
    chanMulticastForget();
    return 0;
}

// Multicast send without SRTP, mix, fork or telephone events, and with a fixed tos of 184.
// Unsupported media skips chanTakeTx, so the pool stays untouched. Success returns 0, as
// OpenInStream does for multicast.
int OpenHNHInCh(uint32_t owner, uint32_t group, uint32_t stream, uint32_t media, uint32_t period, uint32_t address,
                uint16_t port, uint32_t vad) {
    uint16_t reserved = 0;
    const int ch = chanMediaSupported(dynamicCodec(media, period)) ? chanTakeTx(owner, group, stream, &reserved)
                                                                    : fail(CHAN_ERR_RANGE);
    vxLog(LOG_INFO, "OpenHNHInCh- mltiBrdIP(%8x:%4x) MedType=%d Period=%d VAD=%d StrmID(%d:%d) chan=%d\n",
          ntohl(address), port, static_cast<int>(media), static_cast<int>(period), static_cast<int>(vad),
          static_cast<int>(group), static_cast<int>(stream), ch);
    if (ch < 0)
        return -1;
    const ChanSrtp none{};
    const InArgs a{owner, group, stream, 1, address, port, media, period, vad, 184, &none, 0, 0, 0, true, true, ch,
                   reserved};
    return OpenInStream(a);
}

int CloseHNHInCh(uint32_t group, uint32_t stream) {
    vxLog(LOG_INFO, "CloseHNHInCh- StrmID(%d:%d)\n", static_cast<int>(group), static_cast<int>(stream));
    const int ch = chanFindTx(stream);
    if (ch < 0)
        return fail(CHAN_ERR_NOT_OPEN);
    return closeTxChannel(ch, true);
}

// The owner must match the one recorded by the latest open of either side. e points into the pool,
// so if closing the send side wipes the entry, the rxState test below sees an idle side and skips
// it. A port reservation survives both closes.
int removeChannel(uint32_t owner, int ch) {
    MediaChannel* e = chanEntry(ch);
    if (e == nullptr || e->owner != owner)
        return -1;
    vxLog(LOG_INFO, "Stop KFACTOR channel %d\n", ch);
    if (e->txState == CHAN_ACTIVE)
        closeTxChannel(ch, chanStream(ch)->sendMulticast != 0);
    if (e->rxState == CHAN_ACTIVE)
        closeRxChannel(ch, e->multicast > 0);
    vxLog(LOG_INFO, "RTP removes TX/RX chan %d\n", ch);
    return 0;
}

// The record is zeroed before the range test, so a bad channel yields zeros along with -1, and
// words that get no value below read as 0. An idle channel is not refused; its last values are
// reported.
int streamStats(uint32_t ch, VxStreamStats* out) {
    memset(out, 0, sizeof *out);
    if (ch >= static_cast<uint32_t>(kChanCount)) {
        vxLog(LOG_ERR, "MT:***Invalid channel %d\n", static_cast<int>(ch));
        return fail(CHAN_ERR_RANGE);
    }
    const int c = static_cast<int>(ch);
    const RxChannelState& rx = *rtpRx(c);
    const RxSequenceState& seq = *rtpSeq(c);
    const StreamRecord& st = *rtpStream(c);
    const ChanStream& s = *chanStream(c);
    // Timestamp amounts are divided by 16 for payload type 25 and by 8 for the others: 320 becomes
    // 20 or 40.
    const int shift = rx.payloadType == 25 ? 4 : 3;
    auto scaled = [&](uint32_t v) { return v >> shift; };
    uint32_t* w = out->w;
    mtLock();
    const uint32_t received = rtpRead(seq.received);
    w[1] = received;
    w[2] = rtpRead(st.packetsSent);
    // J loses four bits before the scaling: 1280 gives 80, and then 10 with shift 3.
    w[3] = scaled(rx.J >> 4);
    w[4] = scaled(rx.maxDelay);
    w[5] = rtpRead(rx.discards);
    // cycles forms the upper half above the 16-bit sequence number. With cycles 1, highest 10 and
    // first 65530, the extended number is 65546 and 17 packets were expected; 15 received makes 2
    // lost.
    const uint32_t highest = (seq.cycles << 16) | seq.highest;
    const uint32_t expected = received ? highest - seq.first + 1 : 0;
    // Duplicates can push received above expected; the test keeps the unsigned difference from
    // wrapping into a huge loss.
    w[6] = expected > received ? expected - received : 0;
    w[7] = rtpRead(rx.skips);
    w[8] = rtpRead(rx.late);
    w[11] = rtpRead(rx.badDescriptors);
    w[12] = rtpRead(rx.nullReads);
    // Unsigned subtraction stays right when the timestamp wraps: writeTs 0x50 less readTs
    // 0xFFFFFFB0 is 160.
    const uint32_t depth = rx.writeTs - rx.readTs;
    w[13] = scaled(depth);
    // The sum is signed and held at 0, so depth 160 with phase -200 reports 0 and not a wrapped
    // number.
    const int32_t corrected = static_cast<int32_t>(depth) + rx.phase;
    w[14] = scaled(corrected > 0 ? static_cast<uint32_t>(corrected) : 0);
    w[15] = scaled(rx.delayTarget);
    w[16] = rx.A >> 4;
    w[17] = rx.A >> 9;
    w[18] = rx.D >> 4;
    w[19] = rx.D >> 9;
    mtUnlock();
    w[25] = s.sendPeriod;
    w[26] = s.rxPeriod;
    w[27] = s.sendCodec;
    w[28] = s.rxCodec;
    w[29] = st.remoteAddr;
    w[30] = ntohs(st.remotePort);
    w[31] = st.rxAddr;
    w[32] = ntohs(st.rxPort);
    w[33] = rtpRead(st.octetsSent);
    w[34] = rtpRead(seq.octets);
    w[35] = static_cast<uint32_t>(s.sendOpenTime.tv_sec);
    w[37] = static_cast<uint32_t>(st.firstSend.tv_sec);
    w[38] = static_cast<uint32_t>(st.firstSend.tv_usec);
    w[39] = static_cast<uint32_t>(rx.firstToDsp.tv_sec);
    w[40] = static_cast<uint32_t>(rx.firstToDsp.tv_usec);
    struct timeval now {};
    chanEnv().now(&now);
    w[41] = static_cast<uint32_t>(now.tv_sec);
    w[42] = static_cast<uint32_t>(now.tv_usec);
    // A channel without a decoder holds a negative number, which the casts below would turn into a
    // huge index. Words 10 and 43 then stay 0.
    if (rx.dspChannel >= 0) {
        const DspEgressCounters eg = dspEgressCounters(static_cast<uint32_t>(rx.dspChannel));
        w[10] = eg.resyncIgnored;
        w[43] = chanEnv().decoderHandle(static_cast<uint32_t>(rx.dspChannel)) != 0 ? 1 : 0;
    }
    w[44] = s.opens;
    w[45] = s.counterWord;
    w[46] = s.closes;
    VqResults vq{};
    if (kfactorResults(ch, &vq) == 0) {
        // The nine values land in w[47] to w[55] in this order, so reordering the list changes the
        // layout of the record. Without results those words stay 0.
        const uint32_t words[9] = {vq.lossRuns, vq.severeRuns, vq.last,  vq.mean, vq.minimum,
                                   vq.maximum,  vq.overallRatio, vq.ratio, vq.maxRatio};
        memcpy(&w[47], words, sizeof words);
    }
    w[57] = dspIngressCounters(0).received;
    return 0;
}

int mtGetVersion() { return static_cast<int>(chanEnv().dspVersion()); }

// The address is passed on in network order; ntohl serves the log line alone.
int mtSetLocalIPAddr(uint32_t address) {
    vxLog(LOG_INFO, "mtSetLocalIPAddr- IP=x%8x\n", ntohl(address));
    rtpSetLocalAddress(address);
    return 0;
}

// mtChanMixOff differs only in the last hook argument, 0 instead of 1. Both return 0 whatever the
// hook answers.
int mtChanMixOn(uint32_t ch, uint32_t mixType, uint32_t mask) {
    vxLog(LOG_INFO, "mtChanMixOn- chan %u, mixType %u, mixMask x%x\n", ch, mixType, mask);
    chanEnv().mixMask(ch, mixType, mask, 1);
    return 0;
}
int mtChanMixOff(uint32_t ch, uint32_t mixType, uint32_t mask) {
    vxLog(LOG_INFO, "mtChanMixOff- chan %u, mixType %u, mixMask x%x\n", ch, mixType, mask);
    chanEnv().mixMask(ch, mixType, mask, 0);
    return 0;
}
