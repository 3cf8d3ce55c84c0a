// The client side of the MT commands: what the audio-event dispatcher calls.
// Around the door call it keeps the DSP ready or lets it sleep, counts the
// open streams and publishes them, and sets the WLAN call status and the
// multicast filters.
#include "vx_mt.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "airlink.h"
#include "mosk_audio.h"
#include "mosk_audiopath.h"
#include "mosk_gpio.h"
#include "mosk_ktm.h"
#include "mosk_power.h"
#include "mosk_status.h"
#include "tps65010.h"
#include "vxlog.h"

namespace {

constexpr const char* kSleepTimer = "dspSleepTimer";
constexpr uint32_t kSleepMs = 10000;
constexpr unsigned char kAllHosts[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

const MtPlatform* gPlat = &kMtPlatformReal;  // set before the threads start
MtClientState gState{};                       // the audio-event thread's

const MtPlatform& P() { return *gPlat; }
MtClientState& S() { return gState; }

uint32_t debugWord() { return vxDebug(VX_DBG_GENERAL) ? 1 : 0; }

// Lays the request out as the command word, then `count` argument words, then `len` raw bytes
// straight behind them. Two arguments and no data give a payload of 4 + 8 = 12 bytes. The result
// is the handler's own return value, with errno set by doorCall.
int door(uint32_t cmd, const uint32_t* args, uint32_t count, const void* data = nullptr, uint32_t len = 0,
         void* reply = nullptr, uint32_t replySize = 0) {
    // One payload word is kept for the command. `count` is tested first because the unsigned
    // subtraction in the second test would wrap to a huge limit if it were too large.
    if (count > MT_PAYLOAD_WORDS - 1 || len > 4 * (MT_PAYLOAD_WORDS - 1 - count) || (count && !args) ||
        (len && !data)) {
        errno = MT_ERR_RANGE;
        return -1;
    }
    // Zeroed so that a handler reading past the arguments given here finds 0, and so that data
    // whose length is no multiple of 4 ends in zero bytes.
    MTRequest r{};
    r.w[MT_HEAD_WORDS] = cmd;
    if (count)
        memcpy(&r.w[MT_HEAD_WORDS + 1], args, 4 * count);
    if (len)
        memcpy(&r.w[MT_HEAD_WORDS + 1 + count], data, len);
    const int rc = doorCall(&r, 4 + 4 * count + len);
    // The copy starts at the command word, so a handler's first output lands in reply[1], not
    // reply[0]. It is made whatever rc is.
    if (reply && replySize)
        memcpy(reply, &r.w[MT_HEAD_WORDS], std::min<uint32_t>(replySize, 4 * MT_PAYLOAD_WORDS));
    return rc;
}
int door0(uint32_t cmd) { return door(cmd, nullptr, 0); }
int door1(uint32_t cmd, uint32_t a1) { return door(cmd, &a1, 1); }
int door2(uint32_t cmd, uint32_t a1, uint32_t a2) {
    const uint32_t w[2] = {a1, a2};
    return door(cmd, w, 2);
}

int32_t total() { return S().rtpRx + S().rtpTx + S().hnhRx + S().hnhTx; }
void zeroCounters() { S().rtpRx = S().rtpTx = S().hnhRx = S().hnhTx = 0; }
void publish() {
    P().setDspChannels(S().channels);
    P().setRtpStreams(static_cast<uint32_t>(total()));
}
// Stops at zero, so a close without a counted open cannot turn a counter negative and cancel out a
// stream of another kind in total().
void down(int32_t& counter) {
    if (counter > 0)
        --counter;
}
void restartSleepTimer(uint32_t ms) { P().restartTimer(kSleepTimer, ms); }
// The -1 travels as an unsigned word and is cast back to a signed value by the handler.
void setAudioPathNow() { door2(MT_AUDIO_PATH, static_cast<uint32_t>(P().audioPath()), static_cast<uint32_t>(-1)); }

bool isMulticast(uint32_t addressNet) {
    const uint8_t first = reinterpret_cast<const uint8_t*>(&addressNet)[0];
    return (first & 0xF0) == 0xE0;
}

// The stream table remembers each open's direction and whether it was multicast.
void remember(uint32_t s1, uint32_t s2, bool egress, bool multicast) {
    // Takes the first free slot. When none is free the open goes unrecorded, and forget() then
    // answers false for it.
    for (MtStream& m : S().streams)
        if (!m.used) {
            m = MtStream{s1, s2, 1, static_cast<uint8_t>(egress), static_cast<uint8_t>(multicast)};
            return;
        }
}
// The direction is part of the key, so a receive and a transmit stream may share the same pair of
// ids. The answer tells the close which WLAN status to take back, since a close command carries no
// address.
bool forget(uint32_t s1, uint32_t s2, bool egress) {
    for (MtStream& m : S().streams)
        if (m.used && m.s1 == s1 && m.s2 == s2 && m.egress == egress) {
            const bool mc = m.multicast;
            m = MtStream{};
            return mc;
        }
    return false;
}

void logCounters(const char* what, int rc) {
    vxLog(LOG_INFO, "|<-%s- rc=%d #Ch=%d #RtpRx=%d #RtpTx=%d #HNHRx=%d #HNHTx=%d\n", what, rc,
          static_cast<int>(S().channels), S().rtpRx, S().rtpTx, S().hnhRx, S().hnhTx);
}
// Ends each open and close. The channel count is raised before publish() so that the new value is
// the one sent out; with two streams or fewer it stays as it was.
void afterCount(const char* what, int rc) {
    if (total() > 2)
        S().channels = 2;
    publish();
    logCounters(what, rc);
}

// `text` must hold INET_ADDRSTRLEN bytes, and the returned pointer refers to it, so the buffer has
// to outlive the log call.
const char* dotted(uint32_t addressNet, char* text) {
    struct in_addr in {};
    in.s_addr = addressNet;
    return inet_ntop(AF_INET, &in, text, INET_ADDRSTRLEN) ? text : "?";
}

int openEg(const uint32_t* a, uint32_t count, uint32_t* replyPort) {
    ethStatsRead();
    // Tested before any a[] is read, so a null `a` with a count of 0 is refused here as well.
    if (count < MT_EG_ARGS) {
        errno = MT_ERR_RANGE;
        return -1;
    }
    const uint32_t local = a[MT_EG_LOCAL_ADDR];
    vxLog(LOG_INFO, "|->MTOpenEgCh- StrmID(%d:%d) LocalIP(%x:%x)\n", static_cast<int>(a[1]),
          static_cast<int>(a[2]), local, a[6] & 0xFFFF);
    // Must come before the counter goes up: if the DSP was asleep, MTReStart zeroes all four
    // counters, and a stream counted earlier would be lost. The other opens keep the same order.
    MTSetState(1);
    uint32_t reply[2] = {};
    const int rc = door(MT_OPEN_EG, a, MT_EG_ARGS, nullptr, 0, reply, sizeof reply);
    ++S().rtpRx;
    if (a[MT_EG_ALGORITHM])
        vxLog(LOG_INFO, "LibMT:MTOpenEgCh: AlgorithmId, %ld\n", static_cast<long>(a[MT_EG_ALGORITHM]));
    // hOpenEg puts the local port in the first word after the command, hence index 1. It stays 0
    // if the door refused the request before dispatch.
    if (replyPort)
        *replyPort = reply[1];
    P().setRtpIn(1);
    const bool mc = isMulticast(local);
    if (!mc) {
        P().wlanRtpIn(1);
        // Voice activity detection goes on only while nothing is being transmitted; openIn turns
        // it off again when the first transmit stream starts.
        if (S().rtpTx + S().hnhTx == 0) {
            P().setVad(1);
            S().vad = 1;
        }
    } else {
        P().wlanMulticastRx(1);
        setMulticastFilter(local);
    }
    remember(a[1], a[2], true, mc);
    afterCount("MTOpenEgCh", rc);
    return rc;
}

// The counter and the table entry go first, because the steps below decide by what is left:
// MTSetState(0) is refused while total() is not zero, and the receive status is dropped only with
// the last receive stream of either kind.
int closeEg(uint32_t s1, uint32_t s2, uint32_t type) {
    ethStatsRead();
    vxLog(LOG_INFO, "|->MTCloseEgCh- StrmID(%d:%d)\n", static_cast<int>(s1), static_cast<int>(s2));
    const uint32_t w[3] = {s1, s2, type};
    const int rc = door(MT_CLOSE_EG, w, 3);
    down(S().rtpRx);
    const bool mc = forget(s1, s2, true);
    if (total() == 0)
        MTSetState(0);
    // Which WLAN status is cleared follows the stream closed last. Clearing the filter after a
    // unicast stream removes nothing from the WLAN, as setMulticastFilter checks that one is
    // installed.
    if (S().rtpRx + S().hnhRx == 0) {
        P().setRtpIn(0);
        if (mc)
            P().wlanMulticastRx(0);
        else
            P().wlanRtpIn(0);
        P().setVad(0);
        S().vad = 0;
        setMulticastFilter(0);
    }
    afterCount("MTCloseEgCh", rc);
    return rc;
}

int openIn(const uint32_t* a, uint32_t count) {
    ethStatsRead();
    if (count < MT_IN_ARGS) {
        errno = MT_ERR_RANGE;
        return -1;
    }
    vxLog(LOG_INFO, "|->MTOpenInCh- StrmID(%d:%d) RemoteIP(%x:%x)\n", static_cast<int>(a[1]),
          static_cast<int>(a[2]), a[MT_IN_REMOTE_ADDR], a[5] & 0xFFFF);
    MTSetState(1);
    const int rc = door(MT_OPEN_IN, a, MT_IN_ARGS);
    ++S().rtpTx;
    const bool mc = isMulticast(a[MT_IN_REMOTE_ADDR]);
    // The new stream is already counted, so a sum below 2 means it is the first transmitter. With
    // one HNH transmit stream open the sum is 2, and the statuses already set are left alone.
    if (S().rtpTx + S().hnhTx < 2) {
        if (mc)
            P().wlanMulticastTx(1);
        else
            P().wlanRtpOut(1);
        P().setVad(0);
        S().vad = 0;
    }
    remember(a[1], a[2], false, mc);
    afterCount("MTOpenInCh", rc);
    return rc;
}

int closeIn(uint32_t s1, uint32_t s2, uint32_t type) {
    ethStatsRead();
    vxLog(LOG_INFO, "|->MTCloseInCh- StrmID(%d:%d)\n", static_cast<int>(s1), static_cast<int>(s2));
    const uint32_t w[3] = {s1, s2, type};
    const int rc = door(MT_CLOSE_IN, w, 3);
    down(S().rtpTx);
    const bool mc = forget(s1, s2, false);
    // MTSetState(0) clears callOn and arms the sleep timer; it accepts here because the count has
    // just reached zero.
    if (total() == 0) {
        MTSetState(0);
        P().setVad(0);
    }
    if (S().rtpTx + S().hnhTx == 0) {
        P().setRtpOut(0);
        if (mc)
            P().wlanMulticastTx(0);
        else
            P().wlanRtpOut(0);
    }
    // A remaining RTP receive stream gets voice activity detection back, which the transmit stream
    // had turned off.
    if (S().rtpRx > 0) {
        P().setVad(1);
        S().vad = 1;
    }
    afterCount("MTCloseInCh", rc);
    return rc;
}

int closeHnhEg(uint32_t s1, uint32_t s2);

int openHnhEg(const uint32_t* a, uint32_t count, uint32_t* replyPort) {
    if (count < MT_HNH_ARGS) {
        errno = MT_ERR_RANGE;
        return -1;
    }
    char text[INET_ADDRSTRLEN];
    const uint32_t addr = a[MT_HNH_ADDR];
    vxLog(LOG_CRIT, "Rx on - StrmID(%d:%d) MultiCastIP(%s:%d)\n", static_cast<int>(a[1]), static_cast<int>(a[2]),
          dotted(addr, text), static_cast<int16_t>(a[MT_HNH_PORT]));
    // A multicast receive stream still open is closed before the new one starts, since there is a
    // single multicast filter and receive status to share.
    for (const MtStream& m : S().streams)
        if (m.used && m.egress && m.multicast) {
            vxLog(LOG_INFO, "MTOpenHNHegCh - StrmID(%d:%d) -> MC channel in use, close it before open it\n",
                  static_cast<int>(m.s1), static_cast<int>(m.s2));
            // The ids are passed by value, which matters because forget() clears the very slot `m`
            // refers to. If this was the last stream, the close also sets the call state to 0;
            // MTSetState(1) below puts it back.
            closeHnhEg(m.s1, m.s2);
            break;
        }
    MTSetState(1);
    uint32_t reply[2] = {};
    const int rc = door(MT_OPEN_HNH_EG, a, MT_HNH_ARGS, nullptr, 0, reply, sizeof reply);
    ++S().hnhRx;
    if (replyPort)
        *replyPort = reply[1];
    // An address that is not multicast makes this call clear the filter instead of setting one.
    setMulticastFilter(addr);
    P().setRtpIn(1);
    if (isMulticast(addr))
        P().wlanMulticastRx(1);
    else
        P().wlanRtpIn(1);
    // Recorded as multicast whatever the address is, so the search at the top of this function
    // finds each HNH receive stream that is in the table.
    remember(a[1], a[2], true, true);
    afterCount("MTOpenHNHegCh", rc);
    return rc;
}

int closeHnhEg(uint32_t s1, uint32_t s2) {
    const int rc = door2(MT_CLOSE_HNH_EG, s1, s2);
    down(S().hnhRx);
    forget(s1, s2, true);
    // With the DSP asleep there is nothing to take back: MTDeepSleep has already cleared the
    // statuses and the filter. Touching the timer would only ask for a sleep that has happened.
    if (S().dspReady) {
        if (S().hnhRx == 0) {
            vxLog(LOG_INFO, "RX channel %d :  Clear WLAN Multicast RX and Address\n", static_cast<int>(s1));
            P().wlanMulticastRx(0);
            setMulticastFilter(0);
        }
        if (S().rtpRx + S().hnhRx == 0) {
            P().setRtpIn(0);
            P().wlanRtpIn(0);
        }
        // Restarted on each close while the DSP is ready, so the full delay runs from the latest
        // close, even with other streams still open.
        restartSleepTimer(kSleepMs);
        if (total() == 0)
            MTSetState(0);
    }
    afterCount("MTCloseHNHegCh", rc);
    return rc;
}

int openHnhIn(const uint32_t* a, uint32_t count) {
    if (count < MT_HNH_ARGS) {
        errno = MT_ERR_RANGE;
        return -1;
    }
    char text[INET_ADDRSTRLEN];
    const uint32_t addr = a[MT_HNH_ADDR];
    vxLog(LOG_CRIT, "TX on - StrmID(%d:%d) MultiCastIP(%s:%d)\n", static_cast<int>(a[1]), static_cast<int>(a[2]),
          dotted(addr, text), static_cast<int16_t>(a[MT_HNH_PORT]));
    MTSetState(1);
    const int rc = door(MT_OPEN_HNH_IN, a, MT_HNH_ARGS);
    ++S().hnhTx;
    // The stream is already counted, so 1 means it is the only transmitter; a later one finds the
    // statuses set.
    if (S().rtpTx + S().hnhTx <= 1) {
        P().setRtpOut(1);
        if (isMulticast(addr))
            P().wlanMulticastTx(1);
        else
            P().wlanRtpOut(1);
        P().setVad(0);
    }
    remember(a[1], a[2], false, true);
    afterCount("MTOpenHNHInCh", rc);
    return rc;
}

int closeHnhIn(uint32_t s1, uint32_t s2) {
    const int rc = door2(MT_CLOSE_HNH_IN, s1, s2);
    down(S().hnhTx);
    forget(s1, s2, false);
    // The same rule as in closeHnhEg: the transmit statuses and the timer are touched only while
    // the DSP is ready.
    if (S().dspReady) {
        if (S().rtpTx + S().hnhTx == 0) {
            P().setRtpOut(0);
            P().wlanMulticastTx(0);
        }
        restartSleepTimer(kSleepMs);
        if (total() == 0)
            MTSetState(0);
    }
    afterCount("MTCloseHNHInCh", rc);
    return rc;
}

// Commands that reach the DSP: the DSP is made ready first.
bool needsDsp(uint32_t cmd) {
    switch (cmd) {
        case MT_DSP_STATUS: case MT_STREAM_STATS:
        case MT_START_TONE: case MT_CUSTOM_TONE: case MT_STOP_TONE: case MT_UPDATE_TONES:
        case MT_DTMF_ON: case MT_DTMF_OFF: case MT_VOLUME_STEPS: case MT_SET_VOLUME:
        case MT_VOLUME_DEFAULT: case MT_MUTE: case MT_SIDE_TONE: case MT_AUDIO_PATH: case MT_MIX_ON:
        case MT_MIX_OFF: case MT_GET_VOLUME_DEFAULT: case MT_DTMF_BURST: case MT_GET_VERSIONS:
            return true;
        // The rest go through the door without waking the DSP. MT_GET_VERSION is one of them,
        // while MT_GET_VERSIONS, which asks the DSP itself, is listed above.
        default:
            return false;
    }
}

// An argument the caller left out reads as 0. `a` is not touched when i is past the count, so it
// may be null with a count of 0.
uint32_t word(const uint32_t* a, uint32_t count, uint32_t i) { return i < count ? a[i] : 0; }

}  // namespace

// The table behind P(). Another one can be put in its place with mtClientSetPlatform, so the state
// logic runs without the hardware; the lambdas capture nothing and so convert to plain function
// pointers.
const MtPlatform kMtPlatformReal = {
    .vcore = [](int level) { return tps_ioctl(TPS_IOCTL_VCORE, &level); },
    .devicePower = devicePowerCtrl,
    .chargerConnected = IsBatteryChargerConeccted,
    .setDspChannels = setDSPChannelsStatus,
    .setRtpStreams = setRTPStreamsStatus,
    .setDspActive = setDSPActiveStatus,
    .setRtpIn = setRTPInStatus,
    .setRtpOut = setRTPOutStatus,
    .setVad = setVADStatus,
    .setMulticast = [](uint32_t on, uint32_t b4, uint32_t b3, uint32_t b2) { return setMulticastStatus(on, b4, b3, b2); },
    .wlanRtpIn = wlanAPI_update_call_status_rtpIn,
    .wlanRtpOut = wlanAPI_update_call_status_rtpOut,
    .wlanMulticastRx = wlanAPI_update_call_status_rx_multicast,
    .wlanMulticastTx = wlanAPI_update_call_status_tx_multicast,
    .wlanAddFilter = wlanAPI_add_multicast_address_filter,
    .wlanRemoveFilter = wlanAPI_remove_multicast_address_filter,
    .audioPath = AUD_getAudioPath,
    .setInitValues = AUD_setInitValues,
    .headsetInterrupt = [](int on) { return gpio3Ioctl(1, on); },
    .timersInit = KTM_Init,
    .addTimer = [](const char* name, uint32_t ms, void (*cb)(void*), void* arg) {
        return KTM_AddTimer(name, ms, 0, cb, arg, 0);
    },
    .restartTimer = [](const char* name, uint32_t ms) {
        // The timer is looked up by name on each restart, so no handle has to be stored. A name
        // that is not found gives -1.
        const int h = KTM_FindTimer(name);
        return h < 0 ? -1 : KTM_RestartTimer(h, ms);
    },
};

void mtClientSetPlatform(const MtPlatform* p) { gPlat = p ? p : &kMtPlatformReal; }
int mtClientAudioPath() { return P().audioPath(); }
int mtClientRestartTimer(const char* name, uint32_t ms) { return P().restartTimer(name, ms); }
MtClientState& mtClientState() { return gState; }
// Clears only the bookkeeping: the platform is not called, and statuses already published stay as
// they are.
void mtClientReset() { gState = MtClientState{}; }

// Sets the filter for a multicast address and removes it for any other, 0 by convention. The
// address is kept in the client state because the removal has to name the same one.
void setMulticastFilter(uint32_t address) {
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    uint8_t* f = S().mcFilter;
    if (isMulticast(address)) {
        const uint8_t mac[6] = {0x01, 0x00, 0x5E, static_cast<uint8_t>(b[1] & 0x7F), b[2], b[3]};
        memcpy(f, mac, sizeof mac);
        P().setMulticast(1, b[3], b[2], b[1] & 0x7F);
        P().wlanAddFilter(f);
        P().wlanAddFilter(kAllHosts);
        return;
    }
    P().setMulticast(0, 0, 0, 0);
    // The first byte doubles as the "installed" mark. It is reset after the removal, so clearing
    // twice in a row removes the filters once.
    if (f[0] == 0x01) {
        P().wlanRemoveFilter(f);
        P().wlanRemoveFilter(kAllHosts);
        f[0] = 0x00;
    }
}

// Makes the DSP ready and returns 0 at once if it already is. Commands in needsDsp and the opens
// come through here, so the counters may be zeroed by the call and must be changed only after it.
int MTReStart() {
    // Comes before the ready test, so each use of a DSP that is already awake also pushes its
    // sleep back by ten seconds.
    restartSleepTimer(kSleepMs);
    if (S().dspReady) {
        vxLog(LOG_DEBUG, "libMT: DSP is at Ready State\n");
        return 0;
    }
    // Core voltage and codec power are restored before the restart command goes out, undoing what
    // MTDeepSleep set with vcore(2) and the AIC switched off.
    P().vcore(0);
    S().dspReady = 1;
    vxLog(LOG_INFO, "libMT: send _MTReStart...\n");
    P().devicePower(TPS_IOCTL_AIC, 1);
    S().channels = 2;
    zeroCounters();
    publish();
    P().setDspActive(1);
    const int rc = door1(MT_RESTART, debugWord());
    if (rc < 0) {
        vxLog(LOG_ERR, "libMT: send _MTReStart Failed, rc=%d\n", rc);
        return rc;
    }
    P().headsetInterrupt(1);
    setAudioPathNow();
    return rc;
}

int MTStart() {
    // Everything is first brought to a known idle state, with no streams, statuses or filter,
    // because nothing can be assumed of what an earlier run left behind.
    S().dspReady = 0;
    zeroCounters();
    // The DSP supply is switched off only when no charger is connected.
    if (P().chargerConnected() == 0)
        P().devicePower(TPS_IOCTL_DSP_SUPPLY, 0);
    P().devicePower(TPS_IOCTL_AIC, 0);
    S().channels = 2;
    publish();
    P().setDspActive(1);
    P().wlanMulticastRx(0);
    P().wlanMulticastTx(0);
    setMulticastFilter(0);
    P().setRtpIn(0);
    P().setRtpOut(0);
    P().wlanRtpIn(0);
    P().wlanRtpOut(0);
    P().setVad(0);
    S().vad = 0;
    P().vcore(0);
    vxLog(LOG_INFO, "MTtart- KTM_init()..\n");
    if (P().timersInit() != 0) {
        vxLog(LOG_ERR, "MTtart- KTM_init() error\n");
        return -1;
    }
    // The names are static because each is also the callback's argument, which the timer holds
    // long after this function has returned.
    static char vibRing[] = "VibRingTimer", vibOnOff[] = "VibOnOffTimer", headset[] = "checkHeadsetTimer";
    for (char* name : {vibRing, vibOnOff, headset})
        P().addTimer(name, 0, mtRingerTimer, name);
    P().setInitValues();
    vxLog(LOG_INFO, "libMT: send _MTStart....\n");
    // Set before the command is sent and taken back if it fails. A failed timer setup returns
    // earlier, with the DSP still marked not ready.
    S().dspReady = 1;
    const int rc = door1(MT_START, debugWord());
    if (rc < 0) {
        S().dspReady = 0;
        vxLog(LOG_ERR, "LibMT: MTStart's doorcall failed, %d, error %d\n", rc, errno);
    } else {
        P().headsetInterrupt(1);
        vxLog(LOG_INFO, "LibMT: MTStart OK\n");
    }
    setAudioPathNow();
    restartSleepTimer(kSleepMs);
    return rc;
}

// Sent with doorSend, so the handler's result is dropped and the answer is 0 whatever happened.
int MTStop() {
    vxLog(LOG_INFO, "libMT: send _MTStop...\n");
    MTRequest r{};
    r.w[MT_HEAD_WORDS] = MT_STOP;
    doorSend(&r);
    return 0;
}

// A failed command is only logged. The counters, statuses, power and filters are taken down all
// the same, so the client side ends in the sleeping state, and rc tells the caller what the DSP
// said.
int MTDeepSleep() {
    const int rc = door0(MT_DEEP_SLEEP);
    if (rc < 0)
        vxLog(LOG_ERR, "libMT: send _MTDeepSleep abnormal rv=%d\n", rc);
    vxLog(LOG_INFO, "libMT: send _MTDeepSleep Completed \n");
    S().channels = 0;
    zeroCounters();
    publish();
    P().devicePower(TPS_IOCTL_AIC, 0);
    P().setDspActive(0);
    P().setRtpIn(0);
    P().setRtpOut(0);
    P().wlanRtpIn(0);
    P().wlanRtpOut(0);
    P().setVad(0);
    S().vad = 0;
    P().vcore(2);
    S().dspReady = 0;
    P().wlanMulticastRx(0);
    P().wlanMulticastTx(0);
    setMulticastFilter(0);
    vxImpl.stopRtcp(-1);
    // Whoever was in the call before the sleep is no member of the next one.
    vxImpl.resetRtcpMembers();
    return rc;
}

int MTSleep() {
    vxLog(LOG_INFO, "libMT: send _MTSleep...\n");
    // The headset interrupt is off for as long as the DSP sleeps; MTStart and MTReStart turn it on
    // again after their command has succeeded.
    P().headsetInterrupt(0);
    return door0(MT_SLEEP);
}

int MTWakeup() {
    vxLog(LOG_INFO, "libMT: send _MTWakeup...\n");
    S().dspReady = 1;
    const int rc = door0(MT_WAKEUP);
    if (rc >= 0)
        P().setDspActive(1);
    return rc;
}

int MTSetState(uint32_t on) {
    // Off is refused while streams are open, so one closing stream cannot end the call for the
    // others. callOn then stays as it was.
    if (!on && total() != 0) {
        vxLog(LOG_INFO, "|<-MTSetState to 0 Rejected  - #RtpRx=%d #RtpTx=%d #HNHRx=%d #HNHTx=%d\n", S().rtpRx,
              S().rtpTx, S().hnhRx, S().hnhTx);
        return -1;
    }
    S().callOn = on ? 1 : 0;
    vxLog(LOG_INFO, "MTSetState: %d\n", static_cast<int>(on));
    return on ? MTReStart() : TimedStopDsp();
}

// Only arms the timer; the sleep itself is the work of MTDeepSleepRequest. Any one of the tone,
// ring, call or battery flags holds it back, and the answer is 0 either way.
int TimedStopDsp() {
    if (S().dspReady && !S().toneOn && !S().ringOn && !S().callOn && !S().batteryOn) {
        vxLog(LOG_DEBUG, "libMT: TimedStopDsp set dspSleepTimer %x\n", kSleepMs);
        restartSleepTimer(kSleepMs);
    }
    return 0;
}

int MTDeepSleepRequest() {
    vxLog(LOG_INFO, "toneOn = %d ringOn %d callOn = %d batteryOn = %d \n", static_cast<int>(S().toneOn),
          static_cast<int>(S().ringOn), static_cast<int>(S().callOn), static_cast<int>(S().batteryOn));
    // The flags are tested again here, together with the stream count, because a tone or a call
    // may have begun since the timer was armed. The answer is 0 in each case, so it does not tell
    // whether the DSP went to sleep.
    const bool idle = !S().toneOn && !S().ringOn && !S().callOn && !S().batteryOn;
    if (idle && total() == 0 && S().dspReady) {
        MTSleep();
        MTDeepSleep();
        vxImpl.dspTrace(1);
        S().dspReady = 0;
        return 0;
    }
    if (idle && total() == 0)
        vxLog(LOG_INFO, "libMT:do not send _MTDeepSleep, DSP is at sleep mode\n");
    else
        vxLog(LOG_INFO, "libMT: do not send _MTDeepSleep...\n");
    return 0;
}

// Unlike MTDeepSleepRequest this asks no flags: ring, tone and streams end whatever is going on.
// The ringer and tone stops must reach the DSP before it is put to sleep.
int MTPowerDown() {
    S().deepSleepPending = 0;
    // The StopRinger of the client, not only the DSP's: a vibration, its timers and a ring still
    // waiting behind them end with the power.
    S().ringStopped = 1;
    mtVibStop();
    door0(MT_STOP_RINGER);
    S().ringOn = 0;
    door0(MT_STOP_TONE);
    MTSleep();
    return MTDeepSleep();
}

int MTBatteryLevel() {
    // Holds TimedStopDsp and MTDeepSleepRequest off while the readings are taken. It is cleared on
    // the failing path too, or the DSP would be kept awake for good.
    S().batteryOn = 1;
    const bool woke = !S().dspReady;
    int rc = woke ? MTReStart() : 0;
    int readings[6] = {};
    // The first negative reading ends the loop and becomes the result.
    for (int i = 0; i < 6 && rc >= 0; ++i) {
        readings[i] = door0(MT_BATTERY);
        if (readings[i] < 0)
            rc = readings[i];
    }
    // If the DSP was woken just for this, one millisecond replaces the usual delay so that it can
    // go back to sleep at once. If it was awake already, its timer is left alone.
    if (woke)
        restartSleepTimer(1);
    S().batteryOn = 0;
    if (rc < 0)
        return rc;
    // The mean of the middle two drops outliers at both ends. Readings 700, 702, 701, 705, 703,
    // 950 sort to 700, 701, 702, 703, 705, 950 and give (702 + 703) / 2 = 702 in whole numbers.
    std::sort(readings, readings + 6);
    return (readings[2] + readings[3]) / 2;
}

int MTTestBuffer(uint32_t length, const void* bytes) {
    if (length < 1 || length > MT_TEST_BUFFER_MAX || !bytes) {
        errno = MT_ERR_RANGE;
        return -1;
    }
    return door(MT_TEST_BUFFER, &length, 1, bytes, length);
}

// Commands that change client state have their own function; the others fall through to the plain
// door call at the end.
int mtClientCall(uint32_t cmd, const uint32_t* a, uint32_t count, const void* data, uint32_t len, void* reply,
                 uint32_t replySize) {
    switch (cmd) {
        case MT_START: return MTStart();
        case MT_STOP: return MTStop();
        case MT_RESTART: return MTReStart();
        case MT_DEEP_SLEEP: return MTDeepSleep();
        case MT_SLEEP: return MTSleep();
        case MT_WAKEUP: return MTWakeup();
        case MT_BATTERY: return MTBatteryLevel();
        case MT_TEST_BUFFER: return MTTestBuffer(word(a, count, 0), data);
        case MT_DEEP_SLEEP_REQUEST: return MTDeepSleepRequest();
        case MT_POWER_DOWN: return MTPowerDown();
        case MT_SET_STATE: return MTSetState(word(a, count, 0));
        // Here `reply` receives the port alone, as one word. The plain door call below copies from
        // the command word on, so there the first output is the second word.
        case MT_OPEN_EG: return openEg(a, count, static_cast<uint32_t*>(reply));
        case MT_CLOSE_EG: return closeEg(word(a, count, 0), word(a, count, 1), word(a, count, 2));
        case MT_OPEN_IN: return openIn(a, count);
        case MT_CLOSE_IN: return closeIn(word(a, count, 0), word(a, count, 1), word(a, count, 2));
        case MT_OPEN_HNH_EG: return openHnhEg(a, count, static_cast<uint32_t*>(reply));
        case MT_CLOSE_HNH_EG: return closeHnhEg(word(a, count, 0), word(a, count, 1));
        case MT_OPEN_HNH_IN: return openHnhIn(a, count);
        case MT_CLOSE_HNH_IN: return closeHnhIn(word(a, count, 0), word(a, count, 1));
        case MT_START_RINGER: return MTStartRinger(a, count, data, len);
        case MT_STOP_RINGER: return MTStopRinger();
        case MT_RING_AGAIN: return mtRingAgain();
        case MT_VIB_STOP: mtVibStop(); return 0;
        default: break;
    }
    // Comes after the switch because commands such as MT_POWER_DOWN and MT_SET_STATE are handled
    // by the client alone and have no entry in the dispatcher's table.
    if (cmd >= MT_COMMANDS) {
        errno = MT_ERR_RANGE;
        return -1;
    }
    if (needsDsp(cmd)) {
        const int ready = MTReStart();
        if (ready < 0)
            return ready;
    }
    const int rc = door(cmd, a, count, data, len, reply, replySize);
    // toneOn follows only commands that succeeded. While it is set the DSP is not put to sleep, so
    // a failed start must not leave it on.
    if (rc >= 0) {
        if (cmd == MT_START_TONE || cmd == MT_CUSTOM_TONE) {
            S().toneOn = 1;
        } else if (cmd == MT_STOP_TONE) {
            S().toneOn = 0;
        }
    }
    return rc;
}

