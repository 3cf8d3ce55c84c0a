// The channel layer behind the MT commands: the request's words unpacked into
// the open records, and the slots of vxImpl filled.
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "chan_internal.h"
#include "vx_audev.h"
#include "vx_frame.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vx_rtp.h"
#include "vxlog.h"

namespace {

// Every channel open both ways: its RTP socket (a multicast send may need a second one) and two
// RTCP sockets; the process's own descriptors (queues, pipes, the DSP device, the log, the
// RTP thread's control socket) fit in the rest many times over.
constexpr int kChannelDescriptors = kChanCount * (2 + 2);
static_assert(VX_OPEN_FILES >= 4 * (kChannelDescriptors + 32), "the open-file limit leaves room");

void srtpOf(ChanSrtp* s, uint32_t algorithm, uint32_t keyLength, uint32_t saltLength, const uint32_t* key,
            const uint32_t* salt) {
    s->algorithm = algorithm;
    // Lengths above 16 are cut (and logged) by the open; nothing past the 16 bytes is read.
    s->keyLength = static_cast<uint16_t>(keyLength > 0xFFFF ? 0xFFFF : keyLength);
    s->saltLength = static_cast<uint16_t>(saltLength > 0xFFFF ? 0xFFFF : saltLength);
    memcpy(s->key, key, 16);
    memcpy(s->salt, salt, 16);
}

int slotOpenEg(const uint32_t* a, uint32_t count, uint32_t* localPort) {
    if (count < MT_EG_ARGS)
        return -1;
    EgOpen p{};
    p.owner = a[0];
    p.group = a[1];
    p.stream = a[2];
    p.chType = a[3];
    p.mediaType = a[4];
    p.period = a[5];
    p.port = static_cast<uint16_t>(a[6]);
    p.address = a[MT_EG_LOCAL_ADDR];
    srtpOf(&p.srtp, a[MT_EG_ALGORITHM], a[9], a[10], &a[MT_EG_KEY], &a[MT_EG_SALT]);
    p.rfc2833Type = a[19];
    p.mrMode = a[20];
    p.mrParty = a[21];
    const int rc = OpenEgCh(&p);
    explicit_bzero(&p.srtp, sizeof p.srtp);
    *localPort = p.port;
    return rc;
}

int slotOpenIn(const uint32_t* a, uint32_t count) {
    if (count < MT_IN_ARGS)
        return -1;
    InOpen p{};
    p.owner = a[0];
    p.group = a[1];
    p.stream = a[2];
    p.chType = a[3];
    p.remoteAddress = a[MT_IN_REMOTE_ADDR];
    p.remotePort = static_cast<int16_t>(a[5]);
    p.mediaType = a[6];
    p.period = a[7];
    p.vad = a[8];
    p.tos = a[9];
    srtpOf(&p.srtp, a[10], a[11], a[12], &a[MT_IN_KEY], &a[MT_IN_SALT]);
    p.rfc2833Type = a[21];
    p.mrMode = a[22];
    p.mrParty = a[23];
    const int rc = OpenInCh(&p);
    explicit_bzero(&p.srtp, sizeof p.srtp);
    return rc;
}

int slotOpenHnhEg(const uint32_t* a, uint32_t count, uint32_t* localPort) {
    if (count < MT_HNH_ARGS)
        return -1;
    *localPort = a[MT_HNH_PORT] & 0xFFFF;
    return OpenHNHEgCh(a[0], a[1], a[2], a[3], a[4], a[MT_HNH_ADDR], static_cast<uint16_t>(a[MT_HNH_PORT]),
                       static_cast<int32_t>(a[7]));
}
int slotOpenHnhIn(const uint32_t* a, uint32_t count) {
    if (count < MT_HNH_ARGS)
        return -1;
    return OpenHNHInCh(a[0], a[1], a[2], a[3], a[4], a[MT_HNH_ADDR], static_cast<uint16_t>(a[MT_HNH_PORT]), a[7]);
}

int slotStats(uint32_t ch, void* record, size_t size) {
    VxStreamStats s{};
    const int rc = streamStats(ch, &s);
    memcpy(record, &s, size < sizeof s ? size : sizeof s);
    return rc;
}

int slotReserve(uint32_t type, uint32_t s1, uint32_t s2, uint32_t, uint32_t* localPort) {
    uint16_t port = 0;
    const int rc = ReserveCh(s1, s2, type, &port);
    *localPort = port;
    return rc;
}

int slotCapability(uint32_t index, uint32_t* type, uint32_t* value) { return chanCapability(index, type, value); }

int slotMix(int on, uint32_t ch, uint32_t type, uint32_t mask) {
    return on ? mtChanMixOn(ch, type, mask) : mtChanMixOff(ch, type, mask);
}

// A Start finds the streams closed (the DSP was booted again): the map and the pool start empty
// unless a stream is still open.
int slotResetTables() {
    for (int ch = 0; ch < kChanCount; ++ch)
        if (chanIsActive(ch)) {
            vxLog(LOG_INFO, "resetStreamTables- channel %d still open, tables kept\n", ch);
            return 0;
        }
    chanPoolReset();
    return 0;
}

// The code-92 report's channel and stream fields; the voice-quality texts are the report's own.
int slotFillReport(uint32_t ch, VxStreamReport* r) {
    const MediaChannel* e = chanEntry(static_cast<int>(ch));
    if (e == nullptr)
        return -1;
    VxStreamStats st{};
    if (streamStats(ch, &st) != 0)
        return -1;
    const int c = static_cast<int>(ch);
    r->channelState = static_cast<uint32_t>(e->rxState) | static_cast<uint32_t>(e->txState) << 16;
    r->txOpen = e->txState == CHAN_ACTIVE || e->rxState == CHAN_ACTIVE ? 1 : 0;
    // The peer and our end of the stream: addresses in network order, ports as numbers.
    const StreamRecord* sr = rtpStream(c);
    r->txWords[0] = sr->remoteAddr;
    r->txWords[1] = ntohs(sr->remotePort);
    r->txWords[2] = sr->localAddr;
    r->txWords[3] = ntohs(sr->localPort);
    r->txPackets = st.w[2];
    r->txOctets = st.w[33];
    snprintf(r->txCodec, sizeof r->txCodec, "%s", codec_name(rtpStream(c)->payloadType, static_cast<int>(st.w[27])));
    r->rxPackets = st.w[1];
    r->rxOctets = st.w[34];
    snprintf(r->rxCodec, sizeof r->rxCodec, "%s", codec_name(rtpRx(c)->payloadType, static_cast<int>(st.w[28])));
    r->rxTossed = st.w[5];
    r->rxLost = st.w[6];
    r->rxJitter = st.w[3];
    // The send socket's TOS byte (0 without one): the status page and qualmon take the DSCP from it.
    r->dscp[0] = sr->txSocket > 0 ? sr->tos[1] : 0;
    // The channel's RTCP session: what it sent and when, what came back.
    r->rtcpSessions = static_cast<uint32_t>(rtcpActiveCount());
    const RtcpSessionStats rs = rtcpSessionStats(c);
    r->txRtcp[0] = rs.reportsSent;
    r->txRtcp[1] = rs.byesSent;
    r->txRtcp[2] = rs.lastReportMs;
    r->txRtcp[3] = rs.nextMs > 0 ? static_cast<uint32_t>(rs.nextMs) : 0;
    r->txRtcp[4] = rs.roundTripMs;
    r->txRtcp[5] = rs.active ? 1 : 0;
    r->rtcpWords[0] = rs.reportsSent;
    r->rtcpWords[1] = rs.byesSent;
    r->rtcpWords[2] = rs.received;
    r->rtcpWords[3] = rs.dropped;
    return 0;
}

}  // namespace

void vxChanFill() {
    VxImpl m{};
    m.getVersion = mtGetVersion;
    m.setLocalIPAddr = mtSetLocalIPAddr;
    m.openEgCh = slotOpenEg;
    m.closeEgCh = CloseEgCh;
    m.openInCh = slotOpenIn;
    m.closeInCh = CloseInCh;
    m.openHNHEgCh = slotOpenHnhEg;
    m.closeHNHEgCh = CloseHNHEgCh;
    m.openHNHInCh = slotOpenHnhIn;
    m.closeHNHInCh = CloseHNHInCh;
    m.getStreamStats = slotStats;
    m.reserveChannel = slotReserve;
    m.releaseChannel = [](uint32_t type, uint32_t s1, uint32_t s2) { return ReleaseCh(s1, s2, type); };
    m.capabilityCount = chanCapabilityCount;
    m.getCapability = slotCapability;
    m.chanMix = slotMix;
    m.resetStreamTables = slotResetTables;
    m.channelOfStream = [](uint32_t, uint32_t s2) { return chanFindAny(s2); };
    m.channelHasStream = [](uint32_t ch) { return chanIsActive(static_cast<int>(ch)); };
    m.removeChannel = removeChannel;
    m.fillStreamReport = slotFillReport;
    vxImplFill(m);
    rtpSetForkHooks(forkRxPacket, forkTxPacket);
    chanPoolReset();
}
