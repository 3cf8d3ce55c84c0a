// The station's display, soft-key, data and statistics messages: the key tone, the connection
// statistics, the soft-key selection, prompts and notifies, and user-to-device data.
#include "sk_station_handlers.h"

#include "mosk_audio.h"
#include "mosk_gui.h"
#include "mosk_sig3.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// Carries the server's display, soft-key and user-data messages into the call model and on to the
// GUI, and answers its requests for call statistics and device capabilities. Handlers change the
// model under the call-table lock, note whether something visible changed, and post the refresh
// after releasing it. Prompts and soft keys go to the call named by the reference, or to the
// station when the reference is 0. User data has one more stage: version-1 pieces are joined in a
// buffer kept between messages before the text is handled.
constexpr uint32_t kKeyToneBurstMs = 50;
constexpr size_t kJoinMax = 4096;     // a joined version-1 text stays below this
constexpr uint32_t kNotifyFlags = 0x50001;

bool isV2(const SccpRxMsg& m) { return m.id != m.v1Id; }

// Byte 0x80 anywhere in the text marks a coded phrase; such a prompt is logged by its first two
// bytes in hex instead of as text.
bool phraseCoded(const char* text) { return strchr(text, '\x80') != nullptr; }

// A call dialling out for another module while off hook: its prompts and soft keys are that
// module's to show.
bool dialsForModule(const SkCallModel& calls, int slot) {
    return slot >= 0 && slot == SK_OffHookCall(calls, nullptr) &&
           (calls.slot[slot].userFlags & SK_UF_DIAL_FOR_MODULE);
}

// The version-1 user-to-device text being joined (receive thread only).
std::unique_ptr<char[]> gJoin;
size_t gJoinLen = 0;

// A capabilities query is answered on the link, and other text goes to the GUI as a card. The
// reply needs the ids of the request, so SK_OnUserToDeviceData must save them before it calls
// this. For a joined text they are those of the last message received.
void handleUserText(StationContext* st, const char* text) {
    if (!SIG3GUI_IsGetDeviceCaps(text)) {
        GUI_doExtPostCard(text, 0);
        return;
    }
    char caps[1024];
    SIG3GUI_GetDeviceCaps(caps, sizeof caps);
    SccpUserDataIds ids{};
    {
        SkCallLock g(SK_CallTableLock());
        // Reading and clearing under one lock keeps another thread from taking the same ids for a
        // second response.
        ids = st->calls.userData;
        // The saved ids answer one response.
        st->calls.userData = SccpUserDataIds{};
        st->calls.userDataSet = 0;
    }
    if (SK_RegState().protocolVersion >= 5)
        SccpSendDeviceToUserDataResV1(st->link, ids, caps);
    else
        SccpSendDeviceToUserDataRes(st->link, ids, caps);
}

// With known false the text becomes the station prompt and slot is not used as an index, so it may
// be -1. With known true slot must be valid. A refresh is posted just when the visible prompt line
// was rewritten.
void promptForGui(StationContext* st, const char* text, bool known, int slot) {
    bool refresh = false;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& c = st->calls;
        if (!known) {
            SK_CopyText(c.stationPrompt, sizeof c.stationPrompt, text);
            SK_ResolveText(c.stationPrompt, sizeof c.stationPrompt - 1);
            // While a call has the focus the prompt line belongs to that call; the station prompt
            // is stored but not shown.
            if (SK_FocusedCall(c) >= 0) return;
            if (c.dialMode == 0) {
                memcpy(c.promptLine, c.stationPrompt, sizeof c.promptLine);
                refresh = true;
            }
        } else {
            CallSlot& s = c.slot[slot];
            SK_CopyText(s.prompt, sizeof s.prompt, text);
            SK_ResolveText(s.prompt, sizeof s.prompt - 1);
            // A call without focus still keeps its prompt in its slot, though the visible line
            // stays unchanged.
            if (s.focus && !s.hidden) {
                memcpy(c.promptLine, s.prompt, sizeof c.promptLine);
                refresh = true;
            }
        }
    }
    if (refresh) SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}

// The tag is the log format and must take a string, two hex bytes and a number, in that order. A
// text without a timeout goes to area 1 with zero flags, whatever area the caller gave. The pickup
// check sees the resolved text in both cases.
void showNotify(int area, const SccpDisplayNotifyRec& r, const char* tag) {
    sccp_log(LOG_INFO, tag, r.text, static_cast<uint8_t>(r.text[0]), static_cast<uint8_t>(r.text[1]),
             static_cast<int>(r.timeout));
    char text[SK_PROMPT_MAX];
    SK_CopyText(text, sizeof text, r.text);
    SK_ResolveText(text, sizeof text - 1);
    if (r.timeout)
        SendStatusPromptMsgToGui(area, kNotifyFlags, 1, static_cast<int>(r.timeout), 0, text);
    else
        SendStatusPromptMsgToGui(1, 0, 0, 0, 0, text);
    SK_CheckPickupNotify(text);
}

}  // namespace

void SK_OnKeypadTone(StationContext*, int, const SccpRxMsg& m) {
    // Just the low byte of the word selects the tone: 0x105 plays tone 5.
    AUD_KeyPadTone_Start(m.u.word.value & 0xFFu, kKeyToneBurstMs);
}

void SK_OnConnStatsReq(StationContext* st, int, const SccpRxMsg& m) {
    const SccpConnStatsReqRec& r = m.u.connStatsReq;
    sccp_log(LOG_DEBUG, "|->ConnStatisticsReqID\n");
    SccpJitterPegs pegs{};
    int32_t stream = -1;
    bool read = true;
    {
        SkCallLock g(SK_CallTableLock());
        const int slot = SK_FindCallByRef(st->calls, r.callId);
        if (slot >= 0) {
            CallSlot& s = st->calls.slot[slot];
            sccp_log(LOG_DEBUG, "%s: Get call stats for call=%d.\n", "SccpStationConnectionStatMsg", slot);
            // Counters are read once per call: after a request with processing type 0 has set the
            // taken mark, later ones are answered with zeros. A call without active media gets
            // zeros too.
            read = s.mediaActive && !(s.userFlags & SK_UF_STATS_TAKEN);
            stream = static_cast<int32_t>(s.passThruId);
            if (read && r.processingType == 0) s.userFlags |= SK_UF_STATS_TAKEN;
        } else {
            // With no matching call, stream stays -1 and read stays true, so the media server is
            // still asked.
            sccp_log(LOG_DEBUG, "%s: Get call stats for previous stream.\n", "SccpStationConnectionStatMsg");
        }
    }
    // Without an answer of the media server the counters are zero, as for a stream it does not know.
    if (read) AUD_MT_GetJitterPegs(stream, sizeof pegs.bytes, pegs.bytes);
    SccpStationConnectionStatMsg(st->link, r, pegs);
}

void SK_OnSelectSoftKeys(StationContext* st, int, const SccpRxMsg& m) {
    const SccpSelectSoftKeysRec& r = m.u.selectSoftKeys;
    sccp_log(LOG_INFO, "|->SelSK l=%u r=%x k=%u m=%x\n", r.line, r.callRef, r.setIndex, r.validMask);
    SkRegState& reg = SK_RegState();
    // Stored before the reference is looked up, so the last selection is remembered even when its
    // call is unknown.
    reg.lastSelectSoftKeys = r;
    const uint16_t mask = static_cast<uint16_t>(r.validMask & 0xFFFFu);
    const bool hasSet = r.setIndex < kSccpSoftKeySetMax;
    uint32_t events = 0;
    if (hasSet) {
        const SccpSoftKeySet& set = reg.softKeySets.sets[r.setIndex];
        // Builds a bit set of the key events that are enabled. With mask 0x0004 position 2 is
        // used; if its template index is 3, softKeyEvents[2] is read, and a code of 9 there sets
        // bit 9, 0x200. Template indexes count from 1, so 0 is an empty position.
        for (uint32_t pos = 0; pos < 16; ++pos) {
            if (!(mask & (1u << pos))) continue;
            const uint32_t idx = set.templateIndex[pos];
            if (idx < 1 || idx > kSccpSoftKeyTemplateMax) continue;
            const uint32_t code = gSk.softKeyEvents[idx - 1];
            // Codes above 31 would shift past the 32-bit word, which is undefined, and code 0 sets
            // nothing.
            if (code >= 1 && code <= 31) events |= 1u << code;
        }
    }
    // A set number out of range is stored as -1, together with an empty event set.
    const int32_t setIndex = hasSet ? static_cast<int32_t>(r.setIndex) : -1;
    bool refresh = false;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& c = st->calls;
        if (r.callRef == 0) {
            c.idleSoftKeySet = setIndex;
            c.idleSoftKeyMask = mask;
            c.idleSoftKeyEvents = events;
            sccp_log(LOG_DEBUG, "|->SkSel Ref=%x %d %x %x %x\n", r.callRef, setIndex, mask, events, r.line);
            refresh = true;
        } else {
            const int slot = SK_FindCallByRef(c, r.callRef);
            if (slot < 0) {
                sccp_log(LOG_DEBUG, "|->SkSel ?Ref %x\n", r.callRef);
                return;
            }
            CallSlot& s = c.slot[slot];
            s.softKeySet = setIndex;
            s.softKeyMask = mask;
            s.softKeyEvents = events;
            sccp_log(LOG_DEBUG, "|->SkSel<s:%x;m:%x;f:%x>\n", static_cast<uint32_t>(setIndex), mask, events);
            // A hidden call, or one dialling for another module, keeps its new keys in the slot
            // without a redraw.
            refresh = !s.hidden && !dialsForModule(c, slot);
        }
    }
    if (refresh) SK_PostGuiRefresh(SK_REFRESH_SOFTKEYS);
}

void SK_OnDisplayPrompt(StationContext* st, int, const SccpRxMsg& m) {
    const SccpDisplayPromptRec& r = m.u.displayPrompt;
    if (isV2(m)) sccp_log(LOG_INFO, "|->PromptV2\n");
    if (phraseCoded(r.text))
        sccp_log(LOG_INFO, "|->Prompt<%x:%x:%x>\n", r.callRef, static_cast<uint8_t>(r.text[0]),
                 static_cast<uint8_t>(r.text[1]));
    else
        sccp_log(LOG_INFO, "|->Prompt<%x:%s>\n", r.callRef, r.text);
    int slot = -1;
    bool smallOffice = false;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& c = st->calls;
        slot = SK_FindCallByRef(c, r.callRef);
        if (slot >= 0 && (c.slot[slot].hidden || dialsForModule(c, slot))) return;
        // Just the first two prompts that get past the hidden-call check are searched. This comes
        // before the unknown-reference test below, so a prompt for an unknown call can also switch
        // small-office mode on.
        if (c.smallOfficePromptsSearched < 2) {
            ++c.smallOfficePromptsSearched;
            smallOffice = strstr(r.text, "HVX") || strstr(r.text, "SRST");
        }
    }
    // Set after the lock above has been released, since the call works on the station itself.
    if (smallOffice) {
        SK_SetSmallOffice(st, 1);
        sccp_log(LOG_INFO, "En-HVX\n");
    }
    // A reference that matches no call is dropped here; otherwise its text would be taken for the
    // station prompt.
    if (r.callRef != 0 && slot < 0) {
        sccp_log(LOG_INFO, "?DisRef<mr:%x>\n", r.callRef);
        return;
    }
    promptForGui(st, r.text, slot >= 0, slot);
}

void SK_OnClearPrompt(StationContext* st, int, const SccpRxMsg& m) {
    const SccpClearPromptRec& r = m.u.clearPrompt;
    sccp_log(LOG_DEBUG, "ClearPrompt\n");
    bool refresh = false;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& c = st->calls;
        const int slot = SK_FindCallByRef(c, r.callRef);
        // Both values must be 0 to clear the station prompt. A line number with reference 0 falls
        // through to the call search result.
        if (r.callRef == 0 && r.line == 0) {
            c.stationPrompt[0] = '\0';
            refresh = true;
        } else if (slot >= 0) {
            c.slot[slot].prompt[0] = '\0';
            refresh = !c.slot[slot].hidden;
        } else {
            sccp_log(LOG_INFO, "?CLDDisRef<mr:%x>\n", r.callRef);
        }
    }
    if (refresh) SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}

void SK_OnNotify(StationContext* st, int, const SccpRxMsg& m) {
    const SccpDisplayNotifyRec& r = m.u.notify;
    sccp_log(LOG_INFO, isV2(m) ? "|->NtfyV2\n" : "|->NtfyV1\n");
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.notifyTimeout = r.timeout;
    }
    showNotify(5, r, "Notify:%s<%x:%x>;%ds\n");
}

void SK_OnClearNotify(StationContext*, int, const SccpRxMsg&) {
    // Area 5 is the one SK_OnNotify shows timed texts in; the null text takes the place of a
    // message.
    SendStatusPromptMsgToGui(5, kNotifyFlags, 0, 0, 0, nullptr);
}

void SK_OnPriorityNotify(StationContext*, int, const SccpRxMsg& m) {
    sccp_log(LOG_INFO, isV2(m) ? "|->PriNtfyV2\n" : "|->PriNtfyV1\n");
    showNotify(6, m.u.notify, "Ntfy:%s<%x:%x>;%ds\n");
}

void SK_OnClearPriorityNotify(StationContext*, int, const SccpRxMsg&) {
    // Area 6 belongs to the priority notifies, so clearing it leaves area 5 alone.
    SendStatusPromptMsgToGui(6, kNotifyFlags, 1, 0, 0, nullptr);
}

void SK_OnUserToDeviceData(StationContext* st, int, const SccpRxMsg& m) {
    const SccpUserToDeviceDataRec& r = m.u.userData;
    const bool v1 = m.v1Id == SCCP_USER_TO_DEVICE_DATA_V1;
    {
        // The ids are saved ahead of the checks on the piece, because the text handler takes them
        // from the call model and not from its arguments.
        SkCallLock g(SK_CallTableLock());
        st->calls.userData = SccpUserDataIds{r.appId,        r.line,           r.callRef,
                                             r.transactionId, r.sequenceFlag,  r.displayPriority,
                                             r.conferenceId,  r.appInstanceId, r.routingId};
        st->calls.userDataSet = 1;
    }
    const char* data = reinterpret_cast<const char*>(r.data);
    // The text ends at the first zero byte or at dataLength, whichever comes first. The data need
    // not be terminated, so it is copied into a string before it is handled as text.
    const size_t len = data ? strnlen(data, r.dataLength) : 0;
    if (!v1) {
        sccp_log(LOG_INFO, "|->UtoDData<%u:%u:%u:%u:%u:%u>\n", r.appId, r.line, r.callRef, r.transactionId,
                 r.dataLength, static_cast<uint32_t>(len));
        handleUserText(st, std::string(data ? data : "", len).c_str());
        return;
    }
    sccp_log(LOG_INFO, "|->UtoDDataVer1<%u:%u:%u:%u:%u:%u:%u:%u:%u>\n", r.appId, r.line, r.callRef,
             r.transactionId, r.dataLength, r.sequenceFlag, r.displayPriority, r.conferenceId,
             r.appInstanceId);
    if (r.sequenceFlag > 2) {
        sccp_log(LOG_WARNING, "user data piece with sequence flag %u dropped\n", r.sequenceFlag);
        return;
    }
    // Flag 0 starts a text, 1 continues it and 2 ends it.
    if (r.sequenceFlag == 0) {
        // A text still being joined is dropped.
        gJoin.reset(new (std::nothrow) char[kJoinMax]);
        gJoinLen = 0;
        if (!gJoin) sccp_log(LOG_ERR, "user data: no join buffer: piece dropped\n");
    }
    if (!gJoin) {
        // A last piece with no join under way is handled as a complete text, so a message sent in
        // one piece with flag 2 works.
        if (r.sequenceFlag == 2) handleUserText(st, std::string(data ? data : "", len).c_str());
        else sccp_log(LOG_WARNING, "user data piece without its first: dropped\n");
        return;
    }
    // The strict comparison leaves room for the terminator: 3000 bytes held plus 1095 gives 4095
    // and fits, while 1096 more would reach 4096 and is refused.
    if (gJoinLen + len < kJoinMax) {
        memcpy(gJoin.get() + gJoinLen, data, len);
        gJoinLen += len;
    } else {
        sccp_log(LOG_WARNING, "user data piece of %zu bytes would reach %zu: dropped\n", len, kJoinMax);
    }
    if (r.sequenceFlag == 2) {
        gJoin[gJoinLen] = '\0';
        // Moving the buffer out leaves gJoin null, which is how the next piece shows that no join
        // is open. The local owner frees the text once it has been handled.
        std::unique_ptr<char[]> text = std::move(gJoin);
        gJoinLen = 0;
        handleUserText(st, text.get());
    }
}
