// The media channel messages: the receive and transmit channel tables, the
// channels opened and closed in the media server, the stream admissions, the
// acknowledges to the call server and the GUI's media posts.
#include "sk_station_handlers.h"

#include "dialcore.h"
#include "dialcore_hooks.h"
#include "sk_recv.h"

#include "mosk_audio.h"
#include "mosk_audiopath.h"
#include "mosk_gui.h"
#include "mosk_status.h"

#include <syslog.h>

#include <cstring>

namespace {

// Bounds the loop in SK_LocalRtpPort, so a media server that keeps naming ports already in use
// cannot hold the caller there for good.
constexpr uint32_t kPortAsks = 8;

// The codec names; the transmit side knows two more. nullptr: not supported.
const char* codecName(uint32_t capability, bool transmit) {
    // Read once, so one lookup works with one value of the switch. Capabilities 2 and 4 do not
    // depend on it; the other known ones give nullptr while it is 0. Capability 6 with the switch
    // on is "G.722" for transmit but nullptr for receive.
    const bool lbr = gLbrCodec.load() != 0;
    switch (capability) {
    case 2: return "G.711a";
    case 4: return "G.711u";
    case 11: case 12: case 15: case 16: return lbr ? "G.729" : nullptr;
    case 25: return lbr ? "Wideband" : nullptr;
    case 6: return transmit && lbr ? "G.722" : nullptr;
    case 86: return transmit && lbr ? "iLBC" : nullptr;
    default: return nullptr;
    }
}
// Feeds the pt= field of the transmit log line and does not affect the channel that is opened:
// capability 4 is logged as 0, capability 12 as 18.
int reportedPayloadType(uint32_t capability) {
    switch (capability) {
    case 2: return 8;
    case 4: return 0;
    case 6: return 6;
    case 11: case 12: case 15: case 16: return 18;
    case 25: return 25;
    case 86: return 86;
    default: return -1;
    }
}
void setName(char* field, const char* name) { SK_CopyText(field, SK_CODEC_NAME_MAX, name ? name : "None"); }

bool portOfOpenChannel(const SkCallModel& m, uint32_t port) {
    // Bounded by the table size as well as the count, so a count that is too large cannot read
    // past the array. The caller passes its own snapshot, which is why no lock is taken here.
    for (uint32_t i = 0; i < m.rxCount && i < SK_MEDIA_CHANNELS; ++i)
        if (m.rx[i].rtpPort == port)
            return true;
    return false;
}

// Appends a receive entry: its index, -1 when the table is full.
int appendRx(SkCallModel& m, uint32_t port, uint32_t conference, uint32_t passThru) {
    // The caller holds the call-table lock. Entries stay packed from 0 to rxCount - 1, so the old
    // count is the index of the new entry.
    if (m.rxCount >= SK_MEDIA_CHANNELS)
        return -1;
    const uint32_t i = m.rxCount++;
    m.rx[i] = {port, conference, passThru};
    return static_cast<int>(i);
}
bool rxFull(const SkCallModel& m) {
    // Takes the lock itself and drops it on return, so the answer may be out of date by the time
    // it is used. appendRx therefore checks the limit again.
    SkCallLock g(SK_CallTableLock());
    return m.rxCount >= SK_MEDIA_CHANNELS;
}
// Removes the first entry that matches both ids, with the caller holding the lock. The later
// entries move down one place to keep the table packed, and the freed last place is zeroed. With
// three entries, removing index 1 moves entry 2 to 1, clears place 2, leaves rxCount at 2 and
// returns 1. Without a match the table is unchanged and the result is -1.
int removeRx(SkCallModel& m, uint32_t conference, uint32_t passThru) {
    for (uint32_t i = 0; i < m.rxCount && i < SK_MEDIA_CHANNELS; ++i)
        if (m.rx[i].conferenceId == conference && m.rx[i].passThruId == passThru) {
            for (uint32_t j = i + 1; j < m.rxCount; ++j)
                m.rx[j - 1] = m.rx[j];
            m.rx[--m.rxCount] = {};
            return static_cast<int>(i);
        }
    return -1;
}
// A transmit entry is the pass-through id alone, with no check for duplicates: the same id
// appended twice takes two places, and each removeTx frees one of them.
int appendTx(SkCallModel& m, uint32_t passThru) {
    if (m.txCount >= SK_MEDIA_CHANNELS)
        return -1;
    m.tx[m.txCount] = passThru;
    return static_cast<int>(m.txCount++);
}
int removeTx(SkCallModel& m, uint32_t passThru) {
    for (uint32_t i = 0; i < m.txCount && i < SK_MEDIA_CHANNELS; ++i)
        if (m.tx[i] == passThru) {
            for (uint32_t j = i + 1; j < m.txCount; ++j)
                m.tx[j - 1] = m.tx[j];
            m.tx[--m.txCount] = 0;
            return static_cast<int>(i);
        }
    return -1;
}

uint32_t protocolVersion() { return SK_RegState().protocolVersion; }

// Status 0 goes out with the port that was opened, status 1 with port 0. The address reported is
// the station's own.
void sendRxAck(StationContext* st, uint32_t status, uint32_t port, uint32_t passThru, uint32_t callRef) {
    uint8_t ip[4];
    memcpy(ip, st->id.ipAddr, 4);
    SccpSendOpenRxChannelAck(st->link, status, ip, port, passThru, callRef);
}

// The audio path for media that opens: with no call (the kind `active` says) chosen from the
// lines; a change is noted and told to the GUI.
void checkAudioPath(StationContext* st, bool active) {
    // Taken before the path may be chosen anew, so that the comparison below can see a change.
    const int before = AUD_getAudioPath();
    bool none;
    {
        SkCallLock g(SK_CallTableLock());
        // The calls are looked at under the lock, but the hook runs after its release.
        none = active ? SK_FirstActiveCall(st->calls) < 0 : SK_FirstCallInUse(st->calls) < 0;
    }
    if (none)
        gSkHooks.selectAudioPath();
    if (AUD_getAudioPath() != before) {
        {
            SkCallLock g(SK_CallTableLock());
            // Read by resetChangedPath when a receive channel closes, to decide whether the audio
            // path has to be reset.
            st->calls.audioPathChanged = 1;
        }
        SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_AUDIO_STATUS, nullptr);
    }
}

void resetChangedPath(StationContext* st) {
    bool changed;
    {
        SkCallLock g(SK_CallTableLock());
        changed = st->calls.audioPathChanged != 0;
    }
    if (changed)
        SK_ResetAudioPath(st);
}

// The media-start message as kept: its id and body, key and salt left zero.
void keepMediaStart(StationContext* st, const SccpRxMsg& m) {
    const SccpStartMediaTxRec& r = m.u.startMediaTx;
    // Word 0 is the id, and body offset b lands in words[1 + b / 4]. The twelve fields below fill
    // words 1 to 12, words 13 to 25 stay zero, and offsets 100 to 112 fill words 26 to 29, the
    // last of the 30. A new field must keep to these offsets.
    uint32_t words[30] = {};
    words[0] = m.id;
    const uint32_t body[] = {r.conferenceId, r.passThruId, r.remoteAddr,         r.remotePort,
                             r.packetMs,     r.payloadCapability, r.precedence,  r.silenceSuppression,
                             r.maxFramesPerPacket, r.g723BitRate, r.callRef,      r.encryptionAlgorithm};
    memcpy(&words[1], body, sizeof body);
    words[1 + 100 / 4] = r.rfc2833PayloadType;
    words[1 + 104 / 4] = r.furtherWord;
    words[1 + 108 / 4] = r.extra1;
    words[1 + 112 / 4] = r.extra2;
    SkCallLock g(SK_CallTableLock());
    SK_KeepMediaRecord(st->calls.lastMediaStart, reinterpret_cast<const uint8_t*>(words), sizeof words);
}

}  // namespace

uint32_t SK_LocalRtpPort(const SkCallModel& m) {
    // A snapshot of the receive table, compared with the answers once the lock is released. If a
    // channel holds port 20000 and the media server answers 20000 and then 20002, the first answer
    // is skipped and 20002 is returned.
    SkCallModel open;
    {
        SkCallLock g(SK_CallTableLock());
        open.rxCount = m.rxCount;
        memcpy(open.rx, m.rx, sizeof open.rx);
    }
    // The media server is asked without the call-table lock: its answer may take a second.
    for (uint32_t i = 0; i < kPortAsks; ++i) {
        const uint32_t port = AUD_MT_RTPGetPortNumber();
        // A 0 from the media server ends the search at once and is handed on, so callers see 0
        // both for no port and for too many ports already in use.
        if (port == 0 || !portOfOpenChannel(open, port))
            return port;
    }
    syslog(LOG_ERR, "|->no local RTP port apart from the open channels' after %u answers\n", kPortAsks);
    return 0;
}

// Each refusal before the channel is opened sends one acknowledge with status 1. After the opening
// the acknowledge has status 0 and is sent here unless admitReceive answers 1. The lock is taken
// in short stretches, and the media server, the GUI and the hooks are called between them.
void SK_OnOpenRxChannel(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpOpenRxChannelRec& r = msg.u.openRxChannel;
    SkCallModel& m = st->calls;
    {
        SkCallLock g(SK_CallTableLock());
        m.lastKeyCopy = 0;
    }
    // Checked first so that a full table is refused without asking the media server for a port.
    if (rxFull(m)) {
        syslog(LOG_ERR, "|->OpenRxChn: Error! Maximum audio channels are opened (%d).\n", SK_MEDIA_CHANNELS);
        sendRxAck(st, 1, 0, r.passThruId, r.callRef);
        return;
    }
    const uint32_t port = SK_LocalRtpPort(m);
    int index;
    {
        SkCallLock g(SK_CallTableLock());
        // Preset to a value that is not negative, so that a missing port is not mistaken for a
        // full table below. With port 0 nothing is appended and nothing has to be undone. The
        // table may have filled while the port was being fetched, and then appendRx gives -1.
        index = static_cast<int>(m.rxCount);
        if (port != 0)
            index = appendRx(m, port, r.conferenceId, r.passThruId);
    }
    if (index < 0) {
        syslog(LOG_ERR, "|->OpenRxChn: Error! Maximum audio channels are opened (%d).\n", SK_MEDIA_CHANNELS);
        sendRxAck(st, 1, 0, r.passThruId, r.callRef);
        return;
    }
    if (port == 0) {
        syslog(LOG_ERR, "|->OpenRxChn: Error! Cannot acquire local port from voxhub (RxCh=%d).\n", index);
        sendRxAck(st, 1, 0, r.passThruId, r.callRef);
        return;
    }
    syslog(LOG_INFO, "|->OpenRxChn %d\n", index);
    SK_PostMediaActivity();
    {
        SkCallLock g(SK_CallTableLock());
        ++m.rxOpened;
        // An unsupported codec shows as "None", but the channel is still opened, unlike on the
        // transmit side.
        setName(m.rxCodec, codecName(r.payloadCapability, false));
    }
    AUD_MT_StopTone();
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_MEDIA_INFO, nullptr);
    SK_SetMediaEncryption(st, r.callRef, r.encryptionAlgorithm);
    // Only 96 to 127, the dynamic RTP payload types, are passed on: 101 stays 101, while 18
    // becomes 0.
    const uint32_t rfc = r.rfc2833PayloadType >= 96 && r.rfc2833PayloadType <= 127 ? r.rfc2833PayloadType : 0;
    const uint16_t localPort = static_cast<uint16_t>(port);
    AUD_MT_OpenEgressChannel(r.conferenceId, r.passThruId, 1, r.payloadCapability, r.packetMs, &localPort, 0,
                             r.encryptionAlgorithm, r.keyLength, r.saltLength, r.key, r.salt, rfc, r.extra1,
                             r.extra2);
    checkAudioPath(st, false);
    int slot;
    {
        SkCallLock g(SK_CallTableLock());
        slot = SK_FindCallByRef(m, r.callRef);
        syslog(LOG_INFO, "%s: OpenRxChannel: callref=%d, curcallid=%d.\n", "SccpHandleSocketEvent",
               static_cast<int>(r.callRef), SK_CurrentCall(m));
        // Media may arrive for a call reference that no slot has. A hidden slot is then made for
        // it, and SK_UF_MEDIA_OF_UNKNOWN marks it so that SK_OnCloseRxChannel clears the whole
        // slot. If the list is full, the channel stays open and is acknowledged, but admission and
        // SK_MarkMedia are skipped.
        if (slot < 0) {
            slot = SK_FindFreeSlot(m);
            if (slot < 0) {
                syslog(LOG_ERR, "Calllist is full!!!\n");
            } else {
                CallSlot& s = m.slot[slot];
                s = CallSlot{};
                s.callRef = r.callRef;
                s.state = SK_CS_REMOTE_MULTILINE;
                s.hidden = 1;
                s.softKeySet = -1;
                s.userFlags = SK_UF_MEDIA_OF_UNKNOWN | SK_UF_UNICAST;
            }
        }
        if (slot >= 0) {
            CallSlot& s = m.slot[slot];
            s.localRtpPort = localPort;
            // The two extra words are kept only from protocol version 10 on; under version 9 both
            // are stored as 0.
            const bool v10 = protocolVersion() >= 10;
            s.rxExtra[0] = v10 ? r.rfc2833PayloadType : 0;
            s.rxExtra[1] = v10 ? r.furtherWord : 0;
            // The close and stop handlers carry no call reference to search with, so they look up
            // the slot by these two ids.
            s.conferenceId = r.conferenceId;
            s.passThruId = r.passThruId;
            s.userFlags = (s.userFlags & ~SK_UF_MULTICAST) | SK_UF_UNICAST;
        }
    }
    // Stays false without a slot, so the acknowledge is then sent at once.
    bool waits = false;
    if (slot >= 0)
        waits = gSkHooks.admitReceive(st, slot, r.conferenceId, r.passThruId, r.payloadCapability, r.packetMs,
                                      r.encryptionAlgorithm) == 1;
    if (!waits)
        sendRxAck(st, 0, port, r.passThruId, r.callRef);
    if (slot >= 0)
        SK_MarkMedia(st, 0, r.callRef, r.conferenceId, r.passThruId);
}

void SK_OnCloseRxChannel(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpConfIdsRec& r = msg.u.confIds;
    SkCallModel& m = st->calls;
    setCurrentCallSecurityMode(0);
    SK_PostMediaActivity();
    int index;
    {
        SkCallLock g(SK_CallTableLock());
        // An index of -1 means that the table had no such entry. The close and the bandwidth
        // release still go ahead with the ids from the message.
        index = removeRx(m, r.conferenceId, r.passThruId);
    }
    syslog(LOG_INFO, "|->CloseRxChn %d\n", index);
    AUD_MT_CloseEgressChannel(r.conferenceId, r.passThruId, 1);
    gSkHooks.releaseStreamBandwidth(r.conferenceId, r.passThruId);
    {
        SkCallLock g(SK_CallTableLock());
        const int slot = SK_FindCallByMedia(m, r.conferenceId, r.passThruId);
        if (slot >= 0) {
            // A slot made only for the media of an unknown call ends with that media. A slot of a
            // known call stays, and only its receive words are cleared.
            if (m.slot[slot].userFlags & SK_UF_MEDIA_OF_UNKNOWN) {
                SK_ClearSlot(m, slot);
            } else {
                m.slot[slot].rxExtra[0] = m.slot[slot].rxExtra[1] = 0;
            }
        }
    }
    resetChangedPath(st);
}

void SK_OnStartMediaTx(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpStartMediaTxRec& r = msg.u.startMediaTx;
    // Unicast and multicast starts share this handler and record; the difference matters only in
    // the SK_MarkMedia call at the end.
    const bool multicast = msg.v1Id == SCCP_START_MCAST_TX;
    SkCallModel& m = st->calls;
    // Kept before the checks, so a start that is refused below is recorded too.
    keepMediaStart(st, msg);
    int index;
    {
        SkCallLock g(SK_CallTableLock());
        index = appendTx(m, r.passThruId);
    }
    // A refused start only logs and returns; this handler sends no acknowledge, unlike the receive
    // side.
    if (index < 0) {
        syslog(LOG_ERR, "|->StartMediaTx: Error! Maximum audio channels are opened (%d).\n", SK_MEDIA_CHANNELS);
        return;
    }
    SK_PostMediaActivity();
    const char* name = codecName(r.payloadCapability, true);
    {
        SkCallLock g(SK_CallTableLock());
        setName(m.txCodec, name);
        // The entry was appended before the codec was known to be supported, so it is taken back
        // here. Otherwise each unsupported start would use up a place in the table.
        if (name == nullptr)
            removeTx(m, r.passThruId);
    }
    if (name == nullptr) {
        syslog(LOG_WARNING, "UnsupCompr:%d\n", static_cast<int>(r.payloadCapability));
        return;
    }
    // The low byte is the type-of-service value, and its upper six bits are the DSCP: 184 (0xB8)
    // shifted by 2 gives 46. The channel itself gets the whole byte.
    const uint32_t precedence = r.precedence & 0xFF;
    setTOSValueStatus(precedence >> 2);
    syslog(LOG_INFO, "|->StartMediaTx[%d] cid=%x pt=%d\n", index, r.conferenceId, reportedPayloadType(r.payloadCapability));
    {
        SkCallLock g(SK_CallTableLock());
        ++m.txOpened;
    }
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_MEDIA_INFO, nullptr);
    SK_SetMediaEncryption(st, r.callRef, r.encryptionAlgorithm);
    const uint32_t rfc = r.rfc2833PayloadType >= 96 && r.rfc2833PayloadType <= 127 ? r.rfc2833PayloadType : 0;
    // The cast keeps the 16 bits of the port but makes values above 32767 negative: 40000 is
    // passed as -25536.
    AUD_MT_OpenIngressChannel(r.conferenceId, r.passThruId, 1, r.remoteAddr, static_cast<int16_t>(r.remotePort),
                              r.payloadCapability, r.packetMs, r.silenceSuppression, precedence,
                              r.encryptionAlgorithm, r.keyLength, r.saltLength, r.key, r.salt, rfc, r.extra1,
                              r.extra2);
    int slot;
    uint16_t module = 0, application = 0;
    uint32_t line = 0;
    {
        SkCallLock g(SK_CallTableLock());
        slot = SK_FindCallByRef(m, r.callRef);
        if (slot >= 0) {
            syslog(LOG_INFO, "%s: StartTxChannel: callref=%d, curcallid=%d.\n", "SccpHandleSocketEvent",
                   static_cast<int>(r.callRef), SK_CurrentCall(m));
        } else {
            // No slot has this call reference, so the first remote call in use takes its place.
            // The result may still be negative, and then admission and the notice below are
            // skipped.
            slot = SK_FirstRemoteInUse(m);
            syslog(LOG_INFO, "%s: StartTxChannel: Multiline curcallid=%d.\n", "SccpHandleSocketEvent", slot);
        }
        if (slot >= 0) {
            CallSlot& s = m.slot[slot];
            const bool v10 = protocolVersion() >= 10;
            s.txExtra[0] = v10 ? r.rfc2833PayloadType : 0;
            s.txExtra[1] = v10 ? r.furtherWord : 0;
            // Copied while the lock is held, so that the notice below can go out without it and
            // without touching the slot again.
            module = s.moduleId;
            application = s.applicationId;
            line = s.line;
        }
    }
    if (slot >= 0) {
        gSkHooks.admitTransmit(st, slot, r.conferenceId, r.passThruId, r.payloadCapability, r.packetMs,
                               r.encryptionAlgorithm);
        if (module != 0)
            SK_Notify_Call_State(module, application, line, 6, 0);
    }
    SK_MarkMedia(st, multicast ? 1 : 0, r.callRef, r.conferenceId, r.passThruId);
    SkCallLock g(SK_CallTableLock());
    // Set last, so a start turned away for a full table or an unsupported codec never sets it.
    m.mediaTransmitting = 1;
}

void SK_OnStopMediaTx(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpConfIdsRec& r = msg.u.confIds;
    SkCallModel& m = st->calls;
    SK_PostMediaActivity();
    int index;
    {
        SkCallLock g(SK_CallTableLock());
        // The table is searched by the pass-through id alone, since that is all a transmit entry
        // holds; the calls below use both ids.
        index = removeTx(m, r.passThruId);
    }
    syslog(LOG_INFO, "|->StopMediaTx[%d] cid=%x\n", index, r.conferenceId);
    gSkHooks.releaseStreamBandwidth(r.conferenceId, r.passThruId);
    AUD_MT_CloseIngressChannel(r.conferenceId, r.passThruId, 1);
    // Held to the end of the function, so the bandwidth release and the channel close have to come
    // before it.
    SkCallLock g(SK_CallTableLock());
    m.mediaTransmitting = 0;
    const int slot = SK_FindCallByMedia(m, r.conferenceId, r.passThruId);
    if (slot >= 0)
        m.slot[slot].txExtra[0] = m.slot[slot].txExtra[1] = 0;
}

void SK_OnStartMcastRx(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpStartMcastRxRec& r = msg.u.startMcastRx;
    SkCallModel& m = st->calls;
    syslog(LOG_INFO, "|->StartMcastRx cid=%x\n", r.conferenceId);
    // Stays -1 when the table is full, so that case and a failed append share the refusal below.
    int index = -1;
    uint32_t port = r.port;
    if (!rxFull(m)) {
        // A port given in the message is used as it is; the media server is asked for one only
        // when the message has 0.
        if (port == 0)
            port = SK_LocalRtpPort(m);
        SkCallLock g(SK_CallTableLock());
        index = appendRx(m, port, r.conferenceId, r.passThruId);
    }
    if (index < 0) {
        syslog(LOG_ERR, "|->OpenMcastRecept: Error! Maximum audio channels are opened (%d).\n", SK_MEDIA_CHANNELS);
        SccpSendMcastRxAck(st->link, 1, r.passThruId);
        return;
    }
    AUD_MT_SetState(1);
    SK_PostMediaActivity();
    checkAudioPath(st, true);
    const char* name = codecName(r.payloadCapability, false);
    {
        SkCallLock g(SK_CallTableLock());
        // The record keeps the port as received, so it holds 0 even when a local port was chosen.
        // It goes to the same lastMediaStart as the transmit starts.
        uint32_t words[7] = {msg.id, r.conferenceId, r.passThruId, r.mcastAddr, r.port, r.packetMs, r.payloadCapability};
        SK_KeepMediaRecord(m.lastMediaStart, reinterpret_cast<const uint8_t*>(words), sizeof words);
        ++m.rxOpened;
        setName(m.rxCodec, name);
    }
    // Only a warning: the channel is still opened and acknowledged with status 0, and the codec
    // name shows as "None".
    if (name == nullptr)
        syslog(LOG_WARNING, "UnsupCompr:%d\n", static_cast<int>(r.payloadCapability));
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_MEDIA_INFO, nullptr);
    syslog(LOG_DEBUG, "2: calling AUD_MT_OpenEgressChannel()\n");
    syslog(LOG_DEBUG, "  gID=%d, streamID=%d, chanType=%d, payloadType=%d, pktSize=%d, mIP=%x, port=%x\n",
           static_cast<int>(r.conferenceId), static_cast<int>(r.passThruId), 1, static_cast<int>(r.payloadCapability),
           static_cast<int>(r.packetMs), r.mcastAddr, port);
    const uint16_t localPort = static_cast<uint16_t>(port);
    const uint8_t zeros[16] = {};
    AUD_MT_OpenEgressChannel(r.conferenceId, r.passThruId, 1, r.payloadCapability, r.packetMs, &localPort, r.mcastAddr,
                             0, 0, 0, zeros, zeros, 0, 0, 0);
    SccpSendMcastRxAck(st->link, 0, r.passThruId);
}

void SK_OnStopMcastRx(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpConfIdsRec& r = msg.u.confIds;
    SkCallModel& m = st->calls;
    uint32_t visible;
    {
        SkCallLock g(SK_CallTableLock());
        removeRx(m, r.conferenceId, r.passThruId);
        // Counted under the same lock as the removal, so both see the same state of the call
        // table.
        visible = SK_VisibleCalls(m);
    }
    syslog(LOG_INFO, "|->StopMcastRx cid=%x\n", r.conferenceId);
    AUD_MT_CloseEgressChannel(r.conferenceId, r.passThruId, 1);
    // Undoes the AUD_MT_SetState(1) of the multicast start, but only when no visible call is left.
    // It comes after the channel is closed.
    if (visible == 0)
        AUD_MT_SetState(0);
    resetChangedPath(st);
    SK_PostMediaActivity();
}
