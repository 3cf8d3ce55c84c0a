// The station's configuration and feature messages: message waiting, forward, speed-dial, line,
// feature and service-URL status, and the presence (BLF) answers.
#include "sk_station_handlers.h"

#include "dialcore_hooks.h"

#include "mosk_cid.h"
#include "mosk_gui.h"
#include "mosk_led.h"
#include "mosk_line.h"
#include "sk_time.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Turns status messages from the server into button-table entries, line data for the GUI and
// presence marks in the CID lists. A typical handler finds the button by instance and type, writes
// its fields under the call-table lock, releases the lock and then posts a redraw. Texts pass
// through the server-text copy first and the language lookup second, both using the unicode
// setting of the registration state. The two presence handlers work on the CID lists instead and
// share one callback that matches entries by subscription id.
constexpr uint32_t kStimulusMwi = 15;
constexpr uint32_t kLampOff = 1, kLampOn = 2;
constexpr uint32_t kForwardStatSleepMs = 640;   // 64 ticks
constexpr uint32_t kBlfUnsubscribed = 3;

// One handler serves both forms of a message: v1Id names the version-1 form, so a different id
// means the message came in its version-2 form.
bool isV2(const SccpRxMsg& m) { return m.id != m.v1Id; }

}  // namespace

void SK_ResolveText(char* text, size_t max) { resolveMultiLangName(static_cast<int>(SK_RegState().unicode), text, max); }

// The source range includes the terminator (n + 1 bytes), and the limit passed is size - 1. A zero
// size returns early, because size - 1 would wrap round to a huge limit.
void SK_CopyServerText(char* field, size_t size, const char* text) {
    if (!size) return;
    const size_t n = strlen(text);
    const auto* src = reinterpret_cast<const uint8_t*>(text);
    sccpCopyString(src, src + n + 1, field, static_cast<uint32_t>(size - 1), SK_RegState().unicode);
}

void SK_ServiceUrlRewrite(char* out, size_t size, const char* url, const char* deviceName) {
    std::string u;
    if (strncmp(url, "http:", 5) == 0)
        u = std::string("cmxml:") + std::string(url + 5).substr(0, 250);
    else
        u = url;
    for (char& c : u)
        if (c == '&') c = ';';
    static const char kName[] = "#DEVICENAME#";
    const size_t at = u.find(kName);
    if (at != std::string::npos) u = u.substr(0, at) + deviceName + u.substr(at + sizeof kName - 1);
    SK_CopyText(out, size, u.c_str());
}

// Acts on the message-waiting stimulus with the lamp plainly on or off; other stimuli and lamp
// modes leave everything unchanged. Instance 0 means the whole station and drives the status LED,
// while another instance marks a single line button and leaves the LED alone.
void SK_OnSetLamp(StationContext* st, int, const SccpRxMsg& m) {
    const SccpSetLampRec& r = m.u.setLamp;
    if (r.stimulus != kStimulusMwi || (r.lampMode != kLampOff && r.lampMode != kLampOn)) return;
    const uint32_t on = r.lampMode == kLampOn ? 1u : 0u;
    if (r.instance == 0) {
        sccp_log(LOG_INFO, on ? "|->MWIon\n" : "|->MWIoff\n");
        {
            SkCallLock g(SK_CallTableLock());
            st->calls.messageWaiting = on;
        }
        setMessageWaiting(on);
        if (on)
            LED_Set_Status_Color(SK_LED_MESSAGE_WAITING, SK_LED_PATTERN_MWI, SK_LED_COLOUR_MWI, 0);
        else
            LED_Set_Status_Color(SK_LED_MESSAGE_WAITING, SK_LED_PATTERN_OFF, SK_LED_COLOUR_IDLE, 0);
        return;
    }
    bool changed = false;
    {
        SkCallLock g(SK_CallTableLock());
        const int b = SK_MwiLineButton(st->calls, r.instance);
        sccp_log(LOG_INFO, on ? "|->MWIonButton[%d:%u]\n" : "|->MWIoffButton[%d:%u]\n", b, r.instance);
        if (b < 0) return;
        uint32_t& flag = st->calls.button[b].area.line.messageWaiting;
        // Compared before the flag is overwritten, so a repeated message for the same state causes
        // no redraw.
        changed = flag != on;
        flag = on;
    }
    if (changed) SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}

void SK_OnForwardStat(StationContext* st, int, const SccpRxMsg& m) {
    const SccpForwardStatRec& r = m.u.forwardStat;
    // The sleep comes before the lock is taken: it holds up the calling thread but does not keep
    // others from the call table.
    sk_sleepMs(kForwardStatSleepMs);
    sccp_log(LOG_INFO, "|->FwdStat\n");
    sccp_log(LOG_INFO, "Active: %u Line#: %u FwdAll< %u: %s > FwdBusy<%u: %s> FwdNoAnswer<%u: %s> \n",
             r.active, r.lineNumber, r.fwdAllActive, r.fwdAllNumber, r.fwdBusyActive, r.fwdBusyNumber,
             r.fwdNoAnswerActive, r.fwdNoAnswerNumber);
    {
        // The four flags change under one lock, so a reader holding it cannot see a mix of old and
        // new forward states. The number is handed over after the release.
        SkCallLock g(SK_CallTableLock());
        st->calls.forwardActive[0] = r.active;
        st->calls.forwardActive[1] = r.fwdAllActive;
        st->calls.forwardActive[2] = r.fwdBusyActive;
        st->calls.forwardActive[3] = r.fwdNoAnswerActive;
    }
    SK_SetCallForward(st, r.fwdAllNumber);
}

void SK_OnSpeedDialStat(StationContext* st, int, const SccpRxMsg& m) {
    const SccpSpeedDialStatRec& r = m.u.speedDialStat;
    sccp_log(LOG_INFO, isV2(m) ? "|->SpDialStV2\n" : "|->SpDialStV1\n");
    if (r.number == 0) return;
    SkCallLock g(SK_CallTableLock());
    const int b = SK_FindButtonOf(st->calls, r.number, SK_BTN_SPEEDDIAL);
    if (b < 0) return;
    char text[sizeof r.displayName];
    // The display name is escaped in a local copy because the message is const. Without a name the
    // button is labelled with the number to dial.
    if (r.displayName[0]) {
        memcpy(text, r.displayName, sizeof text);
        SK_EscapeForCard(text);
    } else {
        SK_CopyText(text, sizeof text, r.dirNumber);
    }
    char* label = st->calls.button[b].area.speedDial.label;
    SK_CopyServerText(label, sizeof st->calls.button[b].area.speedDial.label, text);
    sccp_log(LOG_INFO, "SpeedDialName[%u]:%s\n", r.number, label);
    SK_ResolveText(label, sizeof st->calls.button[b].area.speedDial.label - 1);
}

void SK_OnLineStat(StationContext* st, int, const SccpRxMsg& m) {
    const SccpLineStatRec& r = m.u.lineStat;
    sccp_log(LOG_INFO, isV2(m) ? "|->LineStV2\n" : "|->LineStV1\n");
    char number[LINE_NUMBER_MAX + 1], name[LINE_NAME_MAX + 1];
    uint32_t type = 0;
    {
        SkCallLock g(SK_CallTableLock());
        int b = SK_FindButtonOf(st->calls, r.lineNumber, SK_BTN_LINE);
        // An intercom line is reported by the same message, so its button type is tried when no
        // ordinary line has this number.
        if (b < 0) b = SK_FindButtonOf(st->calls, r.lineNumber, SK_BTN_INTERCOM);
        if (b < 0 || r.lineNumber == 0) return;
        ButtonEntry& e = st->calls.button[b];
        auto& line = e.area.line;
        SK_CopyServerText(line.name, sizeof line.name, r.fqName);
        SK_ResolveText(line.name, sizeof line.name - 1);
        SK_CopyText(line.number, sizeof line.number, r.dirNumber);
        char label[sizeof r.label];
        memcpy(label, r.label, sizeof label);
        SK_EscapeForCard(label);
        SK_CopyServerText(line.label, sizeof line.label, label);
        SK_ResolveText(line.label, sizeof line.label - 1);
        // Below protocol version 5 the received options are not used and 9 stands in for them.
        // Until the register acknowledge the version is 16, so the received value counts then.
        line.displayOptions = SK_RegState().protocolVersion >= 5 ? r.displayOptions : 9;
        sccp_log(LOG_INFO, "LiNo[%d:%u]\n", b, r.lineNumber);
        sccp_log(LOG_INFO, "PhNo[%u:%s]\n", r.lineNumber, line.number);
        sccp_log(LOG_INFO, "LiTxt[%u:%s]\n", r.lineNumber, line.label);
        sccp_log(LOG_INFO, "lineDis[%u:%x:%x]\n", r.lineNumber, line.displayOptions,
                 SK_RegState().protocolVersion);
        // Copies for use after the lock is released, when another thread may already be changing
        // the button.
        SK_CopyText(number, sizeof number, line.number);
        SK_CopyText(name, sizeof name, line.name);
        type = e.type;
    }
    // The line data the GUI reads, outside the call-table lock (a file under its own lock).
    if (r.lineNumber == 1) setPrimaryLineNumber(number, name);
    if (r.lineNumber > LINE_STATE_LINES) return;   // the line data holds six lines
    setMultiLineNumber(r.lineNumber - 1, number);
    setMultiLineButtonDef(r.lineNumber - 1, type);
}

void SK_OnFeatureStat(StationContext* st, int, const SccpRxMsg& m) {
    const SccpFeatureStatRec& r = m.u.featureStat;
    sccp_log(LOG_INFO, isV2(m) ? "|->FeatureStV2\n" : "|->FeatureStV1\n");
    // Button types outside this list are dropped before the lock is taken, so the search below
    // runs just for types whose area is used as a feature.
    switch (r.featureType) {
        case SK_BTN_PRIVACY: case SK_BTN_BLF_SPEEDDIAL: case SK_BTN_PARK: case SK_BTN_INTERCOM:
        case SK_BTN_DND: break;
        default: return;
    }
    {
        SkCallLock g(SK_CallTableLock());
        const int b = SK_FindButtonOf(st->calls, r.instance, r.featureType);
        if (b < 0) return;
        auto& f = st->calls.button[b].area.feature;
        // Instance 0 updates the status alone and keeps the text already on the button.
        if (r.instance) {
            SK_CopyServerText(f.text, sizeof f.text, r.text);
            SK_ResolveText(f.text, sizeof f.text - 1);
        }
        f.status = r.status;
    }
    SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}

void SK_OnServiceUrlStat(StationContext* st, int, const SccpRxMsg& m) {
    const SccpServiceUrlStatRec& r = m.u.serviceUrlStat;
    {
        SkCallLock g(SK_CallTableLock());
        const int b = SK_FindButtonOf(st->calls, r.instance, SK_BTN_SERVICE_URL);
        if (b < 0 || r.instance == 0) {
            sccp_log(LOG_INFO, "service URL %u: no such button\n", r.instance);
            return;
        }
        auto& u = st->calls.button[b].area.serviceUrl;
        SK_ServiceUrlRewrite(u.url, sizeof u.url, r.url, st->deviceName);
        // An empty name in the version-2 form keeps the name the button already has; in version 1
        // it replaces it.
        if (!isV2(m) || r.displayName[0]) SK_CopyServerText(u.displayName, sizeof u.displayName, r.displayName);
        sccp_log(LOG_INFO, "ServiceURL[%u]:%s %s\n", r.instance, u.url, u.displayName);
    }
    SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}

namespace {

struct BlfMatch {
    uint32_t id;
    uint32_t status;
    bool subscribed;
    bool found;
};

// Returns 1 for an entry with another id, and 0 once the matching entry has been updated.
int setBlf(void* context, CidRecord* e) {
    auto* b = static_cast<BlfMatch*>(context);
    if (e->id != b->id) return 1;
    e->status = b->status;
    e->subscribed = b->subscribed ? 1 : 0;
    b->found = true;
    return 0;
}

}  // namespace

void SK_OnBlfSubscribeRes(StationContext* st, int, const SccpRxMsg& m) {
    const SccpBlfSubscribeResRec& r = m.u.blfSubscribeRes;
    // The low four bits of the subscription id select the list: 0x12 belongs to list 2. The range
    // check that follows keeps values up to 15 from reaching a list that does not exist.
    const uint32_t list = r.subscriptionId & 0xFu;
    sccp_log(LOG_INFO, "|->BlfSubRes<%x:%u>\n", r.subscriptionId, r.status);
    if (list >= CID_LISTS || r.status != kBlfUnsubscribed) return;
    // Just the unsubscribed answer gets here: the entry's status goes back to 0 and its subscribed
    // mark is taken off.
    BlfMatch b{r.subscriptionId, 0, false, false};
    SIG3GUI_iterateCidList(setBlf, &b, list, 0x11000000);
    // An answer for the list now being worked on marks it done and resets the sending timer; a
    // late answer for another list must not move that sequence on.
    if (st->blfCurrentList == list) {
        st->blfListDone = list;
        TM_Reset_Timer(&st->blfSendingTimer, SK_OnBlfSendingTimer, 500, 500, 1);
    }
}

void SK_OnBlfStatus(StationContext*, int, const SccpRxMsg& m) {
    const SccpBlfStatusRec& r = m.u.blfStatus;
    const uint32_t list = r.subscriptionId & 0xFu;
    sccp_log(LOG_INFO, "|->BlfStat<%x:%u>\n", r.subscriptionId, r.blfStatus);
    if (list >= CID_LISTS) return;
    // A status report also marks the entry as subscribed, even if no subscribe answer was seen
    // before it.
    BlfMatch b{r.subscriptionId, r.blfStatus, true, false};
    SIG3GUI_iterateCidList(setBlf, &b, list, 0x11000000);
    // The predial list holds copies of the placed calls' entries: told whatever the list holds.
    if (list == CID_LIST_PLACED) gSkHooks.predialBlfStatus(r.subscriptionId, r.blfStatus);
}
