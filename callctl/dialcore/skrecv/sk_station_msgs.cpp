// The received-message dispatcher and the registration and station-configuration messages.
#include "sk_recv.h"
#include "sk_station_handlers.h"

#include "sk_failover_glue.h"
#include "sk_srst_glue.h"

#include "mosk_audio.h"
#include "mosk_clock.h"
#include "mosk_gpio.h"
#include "mosk_gui.h"
#include "mosk_lasterror.h"
#include "mosk_phrase.h"
#include "mosk_sig3.h"
#include "mosk_socket.h"
#include "mosk_status.h"
#include "sk_time.h"

#include <syslog.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace {

// Registration state shared by the handlers below. The dispatcher decodes every message with its
// protocolVersion and unicode, so version 16 stands until a register ack brings another. The
// copied lengths 4 and 5 include the terminating zero.
SkRegState gReg = [] {
    SkRegState r{};
    r.protocolVersion = 16;
    memcpy(r.timeTemplate, "H:i", 4);
    memcpy(r.versionText, "0000", 5);
    return r;
}();

// Ids that do not hold the WLAN awake.
bool holdsWlan(uint32_t id) {
    // Any id not listed here takes the hold, even one the codec does not know, because the
    // dispatcher asks before it decodes.
    static const uint32_t kNoHold[] = {0x86,  0x94,  0x9A,  0x100, 0x107, 0x112, 0x113, 0x114, 0x115,
                                       0x11A, 0x11F, 0x120, 0x121, 0x143, 0x144, 0x145, 0x146};
    for (uint32_t n : kNoHold)
        if (n == id) return false;
    return true;
}

// The three ids accepted on a channel other than 0; the dispatcher drops the rest there.
bool fromStandbyOrTemporary(uint32_t id) {
    return id == SCCP_KEEPALIVE_ACK || id == SCCP_REGISTER_TOKEN_ACK || id == SCCP_REGISTER_TOKEN_REJECT;
}

// Messages the dispatcher reports as handled without decoding them.
bool isIgnored(uint32_t id) {
    return id == 0x88 || id == 0x93 || id == 0x9A || id == 0x116 || id == 0x117 || id == 0x119;
}

// Marks the phone registered and tells the server the headset state.
// An acknowledged keep-alive answered before the registration completed (the
// clock waits for the time and date) set the unregistered 30 s; registered,
// the phone keeps the server's own intervals again.
void markRegistered(StationContext* st) {
    SK_SetRegistered(1);
    // ackedKeepAlive is 0 until a register ack has been handled, so without one there are no
    // intervals to restore.
    if (gReg.ackedKeepAlive)
        SK_ApplyKeepAliveIntervals(st, gReg.ackedKeepAlive, gReg.ackedStandbyKeepAlive);
    SccpSendHeadsetStatus(st->link, gSk.headsetMode.load());
}

// Takes over what the server settled at registration: text encoding, protocol version, keep-alive
// intervals and date format. The phone is marked registered here only if its clock is set;
// otherwise onTimeDate does it later.
void onRegisterAck(StationContext* st, const SccpRegisterAckRec& m) {
    sccp_log(LOG_INFO, "|->RegAck<p:%x>\n", m.protocolWord);
    SK_SetLastError(SK_LE_INITIALIZED);
    gReg.unicode = m.features & 1u;
    setUnicodeCM(gReg.unicode);
    // Takes effect with the next message, since the dispatcher builds its decode context afresh
    // for each one. An ack with 17 has later messages decoded at 17, an ack with 0 at 16.
    gReg.protocolVersion = m.protocolVersion ? m.protocolVersion : 16;
    sccp_log(LOG_INFO, "RegisterAck, Version Number, %d\n", gReg.protocolVersion);
    sccp_log(LOG_INFO, "KeepAlive interval<%d:%d>\n", m.keepAlive, m.secondaryKeepAlive);
    SK_ApplyKeepAliveIntervals(st, m.keepAlive, m.secondaryKeepAlive);
    // Kept with the defaults 30 and 60 in place of zeros, so a non-zero value also tells
    // markRegistered that an ack has come.
    gReg.ackedKeepAlive = m.keepAlive ? m.keepAlive : 30;
    gReg.ackedStandbyKeepAlive = m.secondaryKeepAlive ? m.secondaryKeepAlive : 60;

    sccp_log(LOG_INFO, "|->TD=%s\n", m.dateTemplate);
    char date[17] = {};
    size_t n = 0;
    memcpy(gReg.timeTemplate, "H:i", 4);
    // The template is lowercased, and each "a" is taken out and switches the time to the 12-hour
    // form. "D/M/YA" gives the date "d/m/y" and the time "h:ia"; "D/M/Y" leaves the time at "H:i".
    // At most 16 characters are read into 17 zeroed bytes, so the result stays terminated.
    for (size_t i = 0; i < 16 && m.dateTemplate[i]; ++i) {
        char ch = static_cast<char>(tolower(static_cast<unsigned char>(m.dateTemplate[i])));
        if (ch == 'a') {
            memcpy(gReg.timeTemplate, "h:ia", 5);
            continue;
        }
        date[n++] = ch;
    }
    memcpy(gReg.dateTemplate, date, sizeof date);
    SIG3GUI_setTimeTemplate(gReg.timeTemplate);
    SIG3GUI_setDateTemplate(gReg.dateTemplate);

    TM_Control_Timer(&st->rTimer, 0);
    SK_PostEvent(0, SK_EV_WRITE_SETTINGS);
    st->registerAttempts = 0;

    // A wired headset, or the user's default path a Bluetooth headset.
    const bool headset = getGPIOStat(GPIO_STAT_HEADSET) == 1 || GUI_getDefaultAudioPath() == 7;
    // Must be stored before markRegistered, which sends this value to the server.
    gSk.headsetMode = headset ? 1u : 2u;
    // With the clock still unset, registration stays open until the server's time and date arrive.
    if (!gSk.clockNotSet.load()) markRegistered(st);
    SK_PostGuiRefresh(SK_REFRESH_REGISTERED);
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_EVENT, "event=APP_RELEASE_ALL");
    SendMsgToGuiNamedQ(GUI_QUEUE_POSTMSG, GUIQ_REGISTERED, nullptr);
}

// Returns text handling to non-Unicode, records the rejection in registerRejected and closes the
// connection.
void onRegisterReject(StationContext* st, const SccpRegisterRejectRec& m) {
    gReg.unicode = 0;
    setUnicodeCM(0);
    sccp_log(LOG_INFO, "|->RegRej:%s\n", m.text);
    TM_Control_Timer(&st->rTimer, 0);
    st->registerRejected = 1;
    // This is the receive thread: the one that closes call-server sockets.
    SkConn c = SK_ConnOf(st);
    sk_closeChannel(c, 0);
}

// Sets the handset clock from the server when the two differ, then completes a registration that
// was waiting for the time.
void onTimeDate(StationContext* st, const SccpDefineTimeDateRec& m) {
    sccp_log(LOG_INFO, "|->StationDefineTimeDateID\n");
    time_t handset = lib_getCurrTimeAndDate(nullptr);
    struct tm now {};
    gmtime_r(&handset, &now);
    // Compared down to the minute only: a handset at 09:07:50 is left alone when the server says
    // 09:07:05. A handset time of 0 counts as different.
    bool same = handset != 0 && static_cast<uint32_t>(now.tm_year + 1900) == m.year &&
                static_cast<uint32_t>(now.tm_mon + 1) == m.month &&
                static_cast<uint32_t>(now.tm_mday) == m.day &&
                static_cast<uint32_t>(now.tm_hour) == m.hour &&
                static_cast<uint32_t>(now.tm_min) == m.minute;
    // A field out of range leaves the clock as it was. Second 60 is let through as a leap second.
    if (!same && m.year >= 1970 && m.month >= 1 && m.month <= 12 && m.day >= 1 && m.day <= 31 &&
        m.hour < 24 && m.minute < 60 && m.second < 61) {
        struct tm t {};
        // struct tm counts years from 1900 and months from 0, so 10 February 2026 becomes tm_year
        // 126, tm_mon 1, tm_mday 10.
        t.tm_year = static_cast<int>(m.year) - 1900;
        t.tm_mon = static_cast<int>(m.month) - 1;
        t.tm_mday = static_cast<int>(m.day);
        t.tm_hour = static_cast<int>(m.hour);
        t.tm_min = static_cast<int>(m.minute);
        t.tm_sec = static_cast<int>(m.second);
        // timegm ignores the weekday on input, so this value does not affect the time that is set.
        t.tm_wday = static_cast<int>(m.dayOfWeek);
        // The server sends the handset's local time; the handset keeps no zone, so it is UTC.
        time_t secs = timegm(&t);
        if (lib_setCurrentTime(secs) < 0) sccp_log(LOG_ERR, "stime error:%s\n", strerror(errno));
        SK_PostGuiRefresh(SK_REFRESH_REDRAW);
    }
    // Reached also when the clock already matched. The exchange reads and clears the flag in one
    // step, so one wait for the clock marks the phone registered once.
    if (gSk.clockNotSet.exchange(0)) markRegistered(st);
    if (!gReg.firstTimeDateSeen) {
        gReg.firstTimeDateSeen = 1;
        SK_SrstSaveUnlessOnSrst(st);
    }
}

// Rebuilds the buttons under the call-table lock and notes the service-URL ones, then asks the
// server for their URLs once the lock is released.
void onButtonTemplate(StationContext* st, const SccpRxMsg& rx) {
    const SccpButtonTemplateRec& m = rx.u.buttonTemplate;
    sccp_log(LOG_INFO, "|->BtTmplt\n");
    SK_SrstKeepButtonTemplate(st, rx);
    // Cannot overflow: an entry is added only after a button was stored, and at most SK_BUTTONS of
    // those are.
    uint32_t serviceUrls[SK_BUTTONS];
    int n = 0, urls = 0;
    {
        SkCallLock g(SK_CallTableLock());
        for (const auto& d : m.defs) {
            // An entry with instance 0 takes no button, so later ones move up: instances 1, 0, 2
            // fill buttons 0 and 1.
            if (d.instance == 0) continue;
            if (n >= SK_BUTTONS) break;   // a tenth is dropped
            SK_SetButton(st->calls, n++, d.instance, d.type);
            if (d.type == SK_BTN_SERVICE_URL) serviceUrls[urls++] = d.instance;
        }
        // A shorter template than the last leaves no button of the old one behind.
        SK_ClearButtonsFrom(st->calls, n);
        // Only the first template resets the lines' call lists; a later one leaves them alone. The
        // flag must therefore still be unset here and is raised further down.
        if (!gReg.buttonTemplateSeen) SK_ResetLineCallLists(st->calls);
    }
    // Sent without the call-table lock: a send may wait for the peer.
    for (int i = 0; i < urls; ++i) SccpSendServiceUrlStatReq(st->link, serviceUrls[i]);
    if (!gReg.buttonTemplateSeen) {
        // From here on hCapabilitiesReq no longer asks for the template, and SK_EV_REGDATA is not
        // posted again by later templates.
        gReg.buttonTemplateSeen = 1;
        SK_PostEvent(0, SK_EV_REGDATA);
    }
}

// Stores the server's soft keys, turning labels that are phrase references into text, and fills
// the event and label tables in gSk.
void onSoftKeyTemplate(const SccpSoftKeyTemplateRec& m) {
    sccp_log(LOG_INFO, "|->SKTmpl\n");
    memset(gSk.softKeyEvents, 0, sizeof gSk.softKeyEvents);
    uint32_t index = m.offset;
    // Entry k lands at offset + k, so offset 16 with 4 entries fills 16 to 19. Entries beyond the
    // table's end are dropped.
    for (uint32_t k = 0; k < m.entries && index < kSccpSoftKeyTemplateMax; ++k, ++index) {
        // A copy, because the label may be rewritten while the received message is const.
        SccpSoftKeyTemplateEntry e = m.entry[k];
        const uint8_t b0 = static_cast<uint8_t>(e.label[0]), b1 = static_cast<uint8_t>(e.label[1]);
        if (b0 == 0x1E || b0 == 0x80) {
            // The first byte marks a phrase reference and the second selects the phrase. After
            // 0x1E it is the index itself. After 0x80, 0x47 to 0x49 give 2 to 4, and other values
            // have 100 added, so 0x05 gives 105.
            uint32_t phrase = b0 == 0x1E ? b1 : (b1 >= 0x47 && b1 <= 0x49 ? b1 - 0x45u : b1 + 100u);
            char text[256] = {};
            GUI_lookupEngPhraseByIndex(phrase, text);
            snprintf(e.label, sizeof e.label, "%.16s", text);
        }
        gReg.softKeyTemplate[index] = e;
        gSk.softKeyEvents[index] = e.eventCode;
        char* label = gSk.softKeyLabels[index];
        // A slot without a label buffer is skipped. Event code 0 blanks the label; otherwise up to
        // 15 characters are written. The changed spelling of "CfwdAll" goes only to this buffer,
        // while gReg.softKeyTemplate keeps the label as it was.
        if (label) {
            if (e.eventCode == 0)
                label[0] = 0;
            else
                snprintf(label, 16, "%.15s", strcmp(e.label, "CfwdAll") == 0 ? "CFwdAll" : e.label);
        }
    }
}

void onSoftKeySets(const SccpSoftKeySetsRec& m) {
    sccp_log(LOG_INFO, "|->SKSetRes\n");
    gReg.softKeySets = m;
    // The count comes from the server, so the table size bounds the loop too. Indexes outside 1 to
    // 48 become 0: 48 stays, 49 does not.
    for (uint32_t s = 0; s < m.count && s < kSccpSoftKeySetMax; ++s)
        for (auto& idx : gReg.softKeySets.sets[s].templateIndex)
            if (idx < 1 || idx > 48) idx = 0;
}

// While the phone is not registered, an answered keep-alive sets the period to 30, both for the
// timer and in the receive state. Once registered, it is only counted.
void onKeepAliveAck(StationContext* st) {
    ++gReg.keepAliveAcks;
    sccp_log(LOG_INFO, "|->KAAck[%d]\n", gReg.keepAliveAcks);
    if (SIG3_getRegisterOk()) return;
    SK_SetKeepAlivePeriod(st, 30);
    SK_RecvState().keepAlivePeriod = 30;
    // Only the first answer restarts this timer, so later ones cannot keep pushing it back.
    // onUnregisterAck zeroes the count, which makes the next answer a first one again.
    if (gReg.keepAliveAcks == 1) TM_Reset_Timer(&st->rTimer, nullptr, 180000, 180000, 1);
}

// A non-zero status leaves the connection open and restarts the unRegister timer. Status 0 closes
// the connection and puts the station's state back to its unregistered values.
void onUnregisterAck(StationContext* st, uint32_t status) {
    sccp_log(LOG_INFO, "|->UnRegAck<%d>\n", status);
    if (status) {
        TM_Reset_Timer(&st->unRegister, nullptr, 30000, 30000, 1);
        return;
    }
    sccp_log(LOG_INFO, "Closed<skt:%dMAC:%s\n", st->link.sockets[0].load(), st->deviceName);
    SkConn c = SK_ConnOf(st);
    sk_closeChannel(c, 0);
    TM_Control_Timer(&st->keepAliveTimer, 0);
    TM_Control_Timer(&st->rTimer, 0);
    // A reset or restart noted by onReset is taken up again now that the connection is closed.
    if (st->resetRequested || st->restartRequested) checkreset(0);
    {
        // The time and date texts are written together under settingsLock, so a reader holding it
        // never sees one without the other.
        std::lock_guard<std::mutex> g(st->settingsLock);
        snprintf(st->timeText, sizeof st->timeText, "00:00");
        snprintf(st->dateText, sizeof st->dateText, "00/00/00");
    }
    // Back to the initial text, so that hVersion logs the server's version again after the next
    // registration.
    memcpy(gReg.versionText, "0000", 5);
    SK_SetKeepAlivePeriod(st, 10);
    SK_RecvState().keepAlivePeriod = 10;
    gReg.keepAliveAcks = 0;
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.mediaTransmitting = 0;
    }
}

// Both flags are cleared first, so the latest request replaces an earlier one and at most one is
// set. Type 2 leaves only restartRequested; a type other than 1 or 2 leaves neither, yet
// checkreset still runs.
void onReset(StationContext* st, uint32_t type) {
    sccp_log(LOG_INFO, "|->Reset[%x]\n", type);
    st->resetRequested = 0;
    st->restartRequested = 0;
    if (type == 1) st->resetRequested = 1;
    if (type == 2) st->restartRequested = 1;
    checkreset(0);
}

// One flag per version-1 id, all false at start, so a message without a handler is logged once and
// not each time it arrives.
std::atomic<bool> gNotBuiltNoted[kSccpMsgIdLimit];

// The table's wrappers of the registration handlers.
void hRegisterAck(StationContext* st, int, const SccpRxMsg& m) { onRegisterAck(st, m.u.registerAck); }
void hRegisterReject(StationContext* st, int, const SccpRxMsg& m) { onRegisterReject(st, m.u.registerReject); }
void hCapabilitiesReq(StationContext* st, int, const SccpRxMsg&) {
    SccpCodecOptions opt{gLbrCodec.load() != 0, st->wideBand == 1};
    SccpSendCapabilities(st->link, opt);
    // Asked with each capabilities request until a template has arrived.
    if (!gReg.buttonTemplateSeen) SccpSendButtonTemplateReq(st->link);
}
void hButtonTemplate(StationContext* st, int, const SccpRxMsg& m) { onButtonTemplate(st, m); }
void hSoftKeyTemplate(StationContext*, int, const SccpRxMsg& m) { onSoftKeyTemplate(m.u.softKeyTemplate); }
void hSoftKeySets(StationContext*, int, const SccpRxMsg& m) { onSoftKeySets(m.u.softKeySets); }
void hTimeDate(StationContext* st, int, const SccpRxMsg& m) { onTimeDate(st, m.u.timeDate); }
void hKeepAliveAck(StationContext* st, int, const SccpRxMsg&) { onKeepAliveAck(st); }
void hUnregisterAck(StationContext* st, int, const SccpRxMsg& m) { onUnregisterAck(st, m.u.word.value); }
void hReset(StationContext* st, int, const SccpRxMsg& m) { onReset(st, m.u.word.value); }
void hVersion(StationContext*, int, const SccpRxMsg& m) {
    // Copied and logged only on a change, so a repeated version message stays silent.
    if (strcmp(gReg.versionText, m.u.version.text) != 0) {
        memcpy(gReg.versionText, m.u.version.text, sizeof gReg.versionText);
        sccp_log(LOG_INFO, "SkVer: %s\n", gReg.versionText);
    }
}
// The text itself is not used. The wait is on the receive thread, so the next message is handled
// only after it.
void hDisplayText(StationContext*, int, const SccpRxMsg&) { sk_sleepMs(20); }
// The channel is passed on because token answers are accepted from the standby and temporary
// connections as well as from channel 0.
void hTokenAck(StationContext* st, int channel, const SccpRxMsg&) {
    sccp_log(LOG_INFO, "|->tokAck\n");
    SK_OnTokenAnswer(st, channel, true, 0);
}
void hTokenReject(StationContext* st, int channel, const SccpRxMsg& m) {
    sccp_log(LOG_INFO, "|->tokRej[%d]\n", m.u.word.value);
    SK_OnTokenAnswer(st, channel, false, m.u.word.value);
}

// The handlers by version-1 id; ids without one are the call and media messages.
struct HandlerTable {
    // Entries not set below stay null, which the dispatcher tests before calling. The table is
    // built at compile time, so an id beyond its end fails to compile.
    SkRxHandler h[kSccpMsgIdLimit] = {};
    constexpr HandlerTable() {
        h[SCCP_KEYPAD_BUTTON] = SK_OnKeypadTone;
        h[SCCP_REGISTER_ACK] = hRegisterAck;
        h[SCCP_SET_LAMP] = SK_OnSetLamp;
        h[SCCP_FORWARD_STAT] = SK_OnForwardStat;
        h[SCCP_SPEEDDIAL_STAT] = SK_OnSpeedDialStat;
        h[SCCP_LINE_STAT] = SK_OnLineStat;
        h[SCCP_DEFINE_TIME_DATE] = hTimeDate;
        h[SCCP_BUTTON_TEMPLATE] = hButtonTemplate;
        h[SCCP_VERSION] = hVersion;
        h[SCCP_DISPLAY_TEXT] = hDisplayText;
        h[SCCP_CAPABILITIES_REQ] = hCapabilitiesReq;
        h[SCCP_REGISTER_REJECT] = hRegisterReject;
        h[SCCP_RESET] = hReset;
        h[SCCP_KEEPALIVE_ACK] = hKeepAliveAck;
        h[SCCP_CONN_STATS_REQ] = SK_OnConnStatsReq;
        h[SCCP_SOFTKEY_TEMPLATE] = hSoftKeyTemplate;
        h[SCCP_SOFTKEY_SETS] = hSoftKeySets;
        h[SCCP_SELECT_SOFTKEYS] = SK_OnSelectSoftKeys;
        h[SCCP_DISPLAY_PROMPT] = SK_OnDisplayPrompt;
        h[SCCP_CLEAR_PROMPT] = SK_OnClearPrompt;
        h[SCCP_DISPLAY_NOTIFY] = SK_OnNotify;
        h[SCCP_CLEAR_NOTIFY] = SK_OnClearNotify;
        h[SCCP_UNREGISTER_ACK] = hUnregisterAck;
        h[SCCP_REGISTER_TOKEN_ACK] = hTokenAck;
        h[SCCP_REGISTER_TOKEN_REJECT] = hTokenReject;
        h[SCCP_USER_TO_DEVICE_DATA] = SK_OnUserToDeviceData;
        // Both ids of this message share one handler, as do the unicast and multicast forms of
        // starting and stopping transmission below.
        h[SCCP_USER_TO_DEVICE_DATA_V1] = SK_OnUserToDeviceData;
        h[SCCP_FEATURE_STAT] = SK_OnFeatureStat;
        h[SCCP_DISPLAY_PRI_NOTIFY] = SK_OnPriorityNotify;
        h[SCCP_CLEAR_PRI_NOTIFY] = SK_OnClearPriorityNotify;
        h[SCCP_SERVICE_URL_STAT] = SK_OnServiceUrlStat;
        h[SCCP_BLF_SUBSCRIBE_RES] = SK_OnBlfSubscribeRes;
        h[SCCP_BLF_STATUS] = SK_OnBlfStatus;
        h[SCCP_CALL_STATE] = SK_OnCallState;
        h[SCCP_CALL_INFO] = SK_OnCallInfo;
        h[SCCP_DIALED_NUMBER] = SK_OnDialedNumber;
        h[SCCP_SET_RINGER] = SK_OnSetRinger;
        h[SCCP_START_TONE] = SK_OnStartTone;
        h[SCCP_STOP_TONE] = SK_OnStopTone;
        h[SCCP_SET_MICRO_MODE] = SK_OnMicroMode;
        h[SCCP_SEND_DTMF_TONE] = SK_OnSendDtmf;
        h[SCCP_CALL_SELECT_STAT] = SK_OnCallSelect;
        h[SCCP_OPEN_RX_CHANNEL] = SK_OnOpenRxChannel;
        h[SCCP_CLOSE_RX_CHANNEL] = SK_OnCloseRxChannel;
        h[SCCP_START_MEDIA_TX] = SK_OnStartMediaTx;
        h[SCCP_START_MCAST_TX] = SK_OnStartMediaTx;
        h[SCCP_STOP_MEDIA_TX] = SK_OnStopMediaTx;
        h[SCCP_STOP_MCAST_TX] = SK_OnStopMediaTx;
        h[SCCP_START_MCAST_RX] = SK_OnStartMcastRx;
        h[SCCP_STOP_MCAST_RX] = SK_OnStopMcastRx;
    }
};
constexpr HandlerTable kHandlers;

}  // namespace

// Hands out the live state, not a copy: a protocolVersion or unicode changed through it applies to
// the next message decoded.
SkRegState& SK_RegState() { return gReg; }

// Takes one received message from its raw bytes to its handler: channel check, WLAN hold,
// decoding, the SRST code, then the table. Returns 0 for a message too short to hold an id or of
// an unknown id, and 1 for the rest, including those dropped or ignored.
int SccpHandleSocketEvent(StationContext* st, int channel, const uint8_t* msg, uint32_t len) {
    if (len < 4) return 0;
    uint32_t id;
    // Copied instead of read through a cast pointer, so msg needs no particular alignment.
    memcpy(&id, msg, 4);
    // The standby and temporary connections are servers the handset is not registered with:
    // they only answer keep-alives and token requests. Anything else from them (a reset, the
    // clock, calls, a close of the primary) is not theirs to ask.
    if (channel != 0 && !fromStandbyOrTemporary(id)) {
        sccp_log(LOG_WARNING, "|->Msg:%x on channel %d dropped: not registered there\n", id, channel);
        return 1;
    }
    // Comes after the channel check and before decoding: messages dropped above take no hold,
    // while ignored or malformed ones can.
    if (holdsWlan(id)) SK_WlanActiveHold(st->link, id);
    if (isIgnored(id)) return 1;
    // Freed on every return below, so a handler must not keep a pointer into the message after it
    // returns.
    auto m = std::make_unique<SccpRxMsg>();
    SccpDecodeCtx ctx{gReg.protocolVersion, gReg.unicode};
    int rc = sccpDecode(ctx, msg, len, *m);
    if (rc == SCCP_ERR_UNKNOWN || id >= kSccpMsgIdLimit) {
        sccp_log(LOG_INFO, "|->?Msg:%x\n", id);
        return 0;
    }
    if (rc != SCCP_OK) {
        sccp_log(LOG_WARNING, "|->bad message %x on channel %d (%s): dropped\n", id, channel,
                 sccpStatusText(rc));
        return 1;
    }
    // The SRST code sees each decoded message first, and a non-zero answer keeps it from the
    // handlers.
    if (SK_SrstOnMessage(st, *m)) return 1;
    // Looked up by the version-1 id, so both versions of a message reach the same handler: 0x14A
    // is handled as 0x8F.
    if (SkRxHandler h = m->v1Id < kSccpMsgIdLimit ? kHandlers.h[m->v1Id] : nullptr) {
        h(st, channel, *m);
    } else if (!gNotBuiltNoted[m->v1Id].exchange(true)) {
        // Known to the codec, handled nowhere here: noted once.
        sccp_log(LOG_NOTICE, "|->Msg:%x handler not built\n", m->v1Id);
    }
    return 1;
}
