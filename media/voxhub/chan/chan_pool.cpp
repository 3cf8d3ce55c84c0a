// The channel pool: six entries found by stream number, the side searches of
// the opens, the port reservations and the capability tables.
#include <string.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>

#include "chan_internal.h"
#include "dspdev.h"
#include "vx_dsppump.h"
#include "vx_mt.h"
#include "vx_rtp.h"
#include "vxlog.h"

namespace {

// Parallel arrays under one channel index: the entry says who holds the channel and which sides
// are active, while the stream record keeps codec, key, time and DSP state. Clearing an entry
// leaves its stream record alone; only chanPoolReset wipes both.
MediaChannel gPool[kChanCount];
ChanStream gStreams[kChanCount];
MulticastSlot gSlot;

// Lambdas are used where a hook needs one field of a counter record, one overload of
// ChannelMixOnOff, or a cast of the result. Every member has to be filled here, because callers
// use the hooks without testing them for null.
ChanEnv defaults() {
    ChanEnv e{};
    e.rtpInitReceive = rtpInitReceive;
    e.rtpStopReceive = RTPStopReceive;
    e.openRecv = RTPOpenRecvUdp;
    e.closeRecv = RTPCloseRecvUdp;
    e.openXmit = RTPOpenXmitUdp;
    e.closeXmit = RTPCloseXmitUdp;
    e.configSend = rtpConfigSend;
    e.stopSend = RTPStopSend;
    e.openDecoder = dspOpenDecoder;
    e.closeDecoder = dspCloseDecoder;
    e.openEncoder = dspOpenEncoder;
    e.closeEncoder = dspCloseEncoder;
    e.decoderHandle = [](uint32_t d) { return dspEgressCounters(d).handle; };
    e.encoderHandle = [](uint32_t d) { return dspIngressCounters(d).handle; };
    e.mixHandles = [](int on, uint16_t src, uint16_t dst) { return ChannelMixOnOff(on, src, dst); };
    e.mixMask = [](uint32_t d, uint32_t type, uint32_t mask, int on) { return ChannelMixOnOff(d, type, mask, on); };
    e.costTake = dspResourceCodecSubtract;
    e.assignPort = RTPAssignPort;
    e.now = [](struct timeval* tv) { gettimeofday(tv, nullptr); };
    e.dspVersion = [] { return static_cast<uint32_t>(dspFirmwareVersionWord()); };
    e.multicastJitter = [] { return static_cast<uint32_t>(statusProbe()); };
    e.wideband = [] { return 1; };
    return e;
}
ChanEnv gEnv = defaults();

// Media types and their capability values: the wideband table and the narrow-band one.
struct Capability {
    uint32_t type, value;
};
// Thirteen rows here and ten in kNarrow. chanCapabilityCount, chanCapability and
// chanMediaSupported repeat those numbers as literals, so a row added or dropped must change them
// too.
constexpr Capability kWide[] = {{25, 40}, {6, 90},  {4, 40},  {2, 40},  {7, 90},  {8, 90}, {39, 90},
                                {40, 90}, {15, 90}, {16, 90}, {11, 90}, {12, 90}, {257, 1}};
constexpr Capability kNarrow[] = {{25, 40}, {4, 40},  {2, 40},  {39, 90}, {40, 90},
                                  {15, 90}, {16, 90}, {11, 90}, {12, 90}, {257, 1}};

// A reserved port alone keeps an entry taken: ReserveCh leaves both sides idle, and the entry must
// still be found by its stream when the open comes.
bool isFree(const MediaChannel& e) {
    return e.rxState == CHAN_IDLE && e.txState == CHAN_IDLE && e.reservedPort == 0;
}
int firstFree() {
    for (int ch = 0; ch < kChanCount; ++ch)
        if (isFree(gPool[ch]))
            return ch;
    return -1;
}
int fail(int err) {
    errno = err;
    return -1;
}
// After one side closes, the entry survives while the other side is active or a port is reserved.
// A reserved channel can therefore be closed and opened again on the same port until ReleaseCh
// drops it.
void clearIfIdle(int ch) {
    MediaChannel& e = gPool[ch];
    if (e.rxState == CHAN_IDLE && e.txState == CHAN_IDLE && e.reservedPort == 0)
        e = MediaChannel{};
}

}  // namespace

// Starts again from the defaults on each call, then copies just the members the caller set. Hooks
// from an earlier call do not linger, a partial table leaves no null member, and a null env
// restores the defaults.
void chanSetEnv(const ChanEnv* env) {
    const ChanEnv d = defaults();
    gEnv = d;
    if (env == nullptr)
        return;
#define CHAN_TAKE(m) \
    if (env->m)      \
        gEnv.m = env->m;
    CHAN_TAKE(rtpInitReceive)
    CHAN_TAKE(rtpStopReceive)
    CHAN_TAKE(openRecv)
    CHAN_TAKE(closeRecv)
    CHAN_TAKE(openXmit)
    CHAN_TAKE(closeXmit)
    CHAN_TAKE(configSend)
    CHAN_TAKE(stopSend)
    CHAN_TAKE(openDecoder)
    CHAN_TAKE(closeDecoder)
    CHAN_TAKE(openEncoder)
    CHAN_TAKE(closeEncoder)
    CHAN_TAKE(decoderHandle)
    CHAN_TAKE(encoderHandle)
    CHAN_TAKE(mixHandles)
    CHAN_TAKE(mixMask)
    CHAN_TAKE(costTake)
    CHAN_TAKE(assignPort)
    CHAN_TAKE(now)
    CHAN_TAKE(dspVersion)
    CHAN_TAKE(multicastJitter)
    CHAN_TAKE(wideband)
#undef CHAN_TAKE
}
const ChanEnv& chanEnv() { return gEnv; }

MediaChannel* chanEntry(int ch) { return ch >= 0 && ch < kChanCount ? &gPool[ch] : nullptr; }
ChanStream* chanStream(int ch) { return ch >= 0 && ch < kChanCount ? &gStreams[ch] : nullptr; }
const MulticastSlot& chanMulticastSlot() { return gSlot; }
// The 2 is the mark closeOrphan tests for; with any other value it leaves the slot alone.
void chanMulticastRemember(uint32_t group, uint32_t stream) { gSlot = {2, group, stream}; }
void chanMulticastForget() { gSlot = {}; }

// Closes nothing: an active channel would lose the record of its socket and DSP channel here.
// slotResetTables therefore calls it only after finding no active channel.
void chanPoolReset() {
    for (int ch = 0; ch < kChanCount; ++ch) {
        gPool[ch] = MediaChannel{};
        // The record holds the SRTP keys of both sides, and a plain memset may be optimised away.
        explicit_bzero(&gStreams[ch], sizeof gStreams[ch]);
        // Zero counts as a real DSP channel in the >= 0 tests, so the wiped value has to become
        // -1.
        gStreams[ch].sendDspChannel = -1;
    }
    gSlot = {};
    dspChannelMapReset();
}

void chanPoolDump() {
    if ((debugFlags & 7) == 0)
        return;
    for (int ch = 0; ch < kChanCount; ++ch) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&gPool[ch]);
        // Three characters a byte plus one null, enough for 48 bytes; MediaChannel must not grow
        // past that. Each snprintf puts its null where the text of the next byte starts, and the
        // last null ends the line.
        char hex[48 * 3 + 1];
        for (size_t i = 0; i < sizeof(MediaChannel); ++i)
            snprintf(hex + 3 * i, 4, "%02x ", b[i]);
        vxLog(LOG_DEBUG, "Channel %d -\n", ch);
        vxLog(LOG_DEBUG, "%s\n", hex);
    }
}

// Compares the stream number alone, as the other finders do. Several entries match when a
// multicast stream has extra listeners; the lowest index wins, so closing until -1 comes back
// reaches them all.
int chanFindRx(uint32_t stream) {
    for (int ch = 0; ch < kChanCount; ++ch)
        if (gPool[ch].rxState == CHAN_ACTIVE && gPool[ch].stream == stream)
            return ch;
    return -1;
}
int chanFindTx(uint32_t stream) {
    for (int ch = 0; ch < kChanCount; ++ch)
        if (gPool[ch].txState == CHAN_ACTIVE && gPool[ch].stream == stream)
            return ch;
    return -1;
}
// Also matches an entry that merely holds a reserved port, which chanFindRx and chanFindTx skip.
int chanFindAny(uint32_t stream) {
    for (int ch = 0; ch < kChanCount; ++ch)
        if (!isFree(gPool[ch]) && gPool[ch].stream == stream)
            return ch;
    return -1;
}
int chanGroupOf(int ch) { return ch >= 0 && ch < kChanCount ? static_cast<int>(gPool[ch].group) : -1; }
int chanIsActive(int ch) {
    return ch >= 0 && ch < kChanCount && (gPool[ch].rxState == CHAN_ACTIVE || gPool[ch].txState == CHAN_ACTIVE);
}

// The receive side of a stream: its channel made active, or -1 with errno.
int chanTakeRx(uint32_t owner, uint32_t group, uint32_t stream, uint32_t address, int32_t multicast, uint16_t* port) {
    *port = 0;
    int ch = -1;
    bool extra = false;
    // A unicast stream gets one receiver: it joins the entry already held by its send side or
    // reservation, else takes a free one. A second open fails with CHAN_ERR_ACTIVE.
    if (multicast == 0) {
        ch = chanFindAny(stream);
        if (ch >= 0) {
            if (gPool[ch].rxState == CHAN_ACTIVE)
                return fail(CHAN_ERR_ACTIVE);
            if (gPool[ch].reservedPort != 0)
                *port = gPool[ch].reservedPort;
        } else if ((ch = firstFree()) < 0) {
            return fail(CHAN_ERR_FULL);
        }
        address = 0;
    } else if (chanFindRx(stream) >= 0) {
        // The stream already has a receiver, so this one gets an entry of its own, marked as an
        // extra listener. OpenEgStream then opens no socket for it and closeRxChannel closes none.
        if ((ch = firstFree()) < 0)
            return fail(CHAN_ERR_FULL);
        extra = true;
    } else if ((ch = chanFindTx(stream)) >= 0 || (ch = chanFindAny(stream)) >= 0) {
        // First listener: it shares the entry of the stream's send side or reservation and passes
        // on a reserved port, if there is one.
        if (gPool[ch].reservedPort != 0)
            *port = gPool[ch].reservedPort;
    } else if ((ch = firstFree()) < 0) {
        return fail(CHAN_ERR_FULL);
    }
    MediaChannel& e = gPool[ch];
    e.rxState = CHAN_ACTIVE;
    e.owner = owner;
    e.group = group;
    e.stream = stream;
    e.rxAddress = address;
    e.multicast = multicast;
    e.extraListener = extra ? 1 : 0;
    chanPoolDump();
    return ch;
}

// The send side of a stream: its channel made active, or -1 with errno.
int chanTakeTx(uint32_t owner, uint32_t group, uint32_t stream, uint16_t* port) {
    *port = 0;
    int ch = -1;
    // The send side pairs with the main receiver of the stream. Extra listeners are passed over,
    // as their entries own no receive socket.
    for (int c = 0; c < kChanCount; ++c)
        if (gPool[c].rxState == CHAN_ACTIVE && gPool[c].stream == stream && !gPool[c].extraListener) {
            ch = c;
            break;
        }
    if (ch < 0) {
        // This has to come before chanFindAny, which would also return the entry of an active
        // sender, and its side would be taken twice.
        if (chanFindTx(stream) >= 0)
            return fail(CHAN_ERR_ACTIVE);
        ch = chanFindAny(stream);
        if (ch < 0 && (ch = firstFree()) < 0)
            return fail(CHAN_ERR_FULL);
    } else if (gPool[ch].txState == CHAN_ACTIVE) {
        return fail(CHAN_ERR_ACTIVE);
    }
    *port = gPool[ch].reservedPort;
    MediaChannel& e = gPool[ch];
    e.txState = CHAN_ACTIVE;
    e.owner = owner;
    e.group = group;
    e.stream = stream;
    chanPoolDump();
    return ch;
}

// Clears receive fields only, since the send side may still use the entry. Owner, group, stream
// and reserved port stay until clearIfIdle finds both sides idle and no reservation.
void chanReleaseRx(int ch) {
    if (ch < 0 || ch >= kChanCount)
        return;
    gPool[ch].rxState = CHAN_IDLE;
    gPool[ch].extraListener = 0;
    gPool[ch].rxAddress = 0;
    gPool[ch].mrModeRx = gPool[ch].mrPartyRx = 0;
    clearIfIdle(ch);
    chanPoolDump();
}
void chanReleaseTx(int ch) {
    if (ch < 0 || ch >= kChanCount)
        return;
    gPool[ch].txState = CHAN_IDLE;
    gPool[ch].mrModeTx = gPool[ch].mrPartyTx = 0;
    clearIfIdle(ch);
    chanPoolDump();
}

// Reserving the same stream again while it is idle returns the same channel and port, so the call
// can be repeated. Once a side is open it fails with CHAN_ERR_IN_USE.
int ReserveCh(uint32_t group, uint32_t stream, uint32_t chType, uint16_t* port) {
    *port = 0;
    int ch = chanFindAny(stream);
    int err = 0;
    if (ch >= 0) {
        if (chanIsActive(ch))
            err = CHAN_ERR_IN_USE;
        else
            *port = gPool[ch].reservedPort;
    } else if ((ch = firstFree()) < 0) {
        err = CHAN_ERR_FULL;
    } else {
        // The port is drawn before the entry is written, so a failure leaves the pool as it was.
        const int p = gEnv.assignPort();
        if (p <= 0) {
            err = EADDRINUSE;
        } else {
            gPool[ch] = MediaChannel{};
            gPool[ch].group = group;
            gPool[ch].stream = stream;
            gPool[ch].reservedPort = static_cast<uint16_t>(p);
            *port = static_cast<uint16_t>(p);
        }
    }
    if (err != 0) {
        vxLog(LOG_ERR, "STREAM- failed to reserve a channel- %d:%s\n", err, strerror(err));
        return fail(err);
    }
    vxLog(LOG_INFO, "ReserveCh- ChType=%d StrmID(%d:%d) chan=%d port=x%4x\n", static_cast<int>(chType),
          static_cast<int>(group), static_cast<int>(stream), ch, *port);
    chanPoolDump();
    return ch;
}

// Ends a reservation, which the close calls leave in place. A stream with an open side is refused,
// because wiping its entry would lose track of the socket and DSP channel.
int ReleaseCh(uint32_t group, uint32_t stream, uint32_t chType) {
    const int ch = chanFindAny(stream);
    int err = 0;
    if (ch < 0)
        err = CHAN_ERR_NOT_RESERVED;
    else if (chanIsActive(ch))
        err = CHAN_ERR_IN_USE;
    if (err != 0) {
        vxLog(LOG_ERR, "STREAM- failed to release a channel- %d:%s\n", err, strerror(err));
        return fail(err);
    }
    vxLog(LOG_INFO, "ReleaseCh- ChType=%d StrmID(%d:%d) chan=%d\n", static_cast<int>(chType),
          static_cast<int>(group), static_cast<int>(stream), ch);
    gPool[ch] = MediaChannel{};
    chanPoolDump();
    return 0;
}

int chanCapabilityCount() { return gEnv.wideband() ? 13 : 10; }
int chanCapability(uint32_t index, uint32_t* type, uint32_t* value) {
    const bool wide = gEnv.wideband() != 0;
    const uint32_t n = wide ? 13 : 10;
    if (index >= n)
        return fail(CHAN_ERR_RANGE);
    const Capability& c = wide ? kWide[index] : kNarrow[index];
    *type = c.type;
    *value = c.value;
    return 0;
}
// The wideband hook chooses the table: media 6 is found in the wide one and not in the narrow one.
bool chanMediaSupported(uint32_t media) {
    const bool wide = gEnv.wideband() != 0;
    for (uint32_t i = 0, n = wide ? 13 : 10; i < n; ++i)
        if ((wide ? kWide[i] : kNarrow[i]).type == media)
            return true;
    return false;
}
