// The call helpers the call messages, the admission answers and the user actions share: the
// local end and cancellation of a call, the end-of-call timers' arming, the owning module's
// notice, the caller-id bookkeeping per state, start times, the quiet period, the callback
// dial and the smaller helpers. Every change of the call model holds the call-table lock.
#include "dialcore.h"
#include "dialcore_hooks.h"

#include "mosk_audio.h"
#include "mosk_audiopath.h"
#include "mosk_cid.h"
#include "mosk_clock.h"
#include "mosk_gui.h"
#include "mosk_led.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

bool validSlot(int slot) { return slot >= 0 && slot < SK_CALL_SLOTS; }

// A call reference of 0 marks a free slot, so clearing the reference is what frees it.
bool inUse(const CallSlot& s) { return s.callRef != 0; }

// Moves the missed-list entry of a call to the received list.
void moveMissedToReceived(CallSlot& s, uint32_t membership) {
    // The newest missed entry is taken, and -1 means there was nothing to move. The slot's
    // membership is stored in either case, so the move is not tried again for this call.
    CidRecord e{};
    if (SIG3GUI_removeFromCidList(CID_LIST_MISSED, &e, CID_NEWEST) != -1)
        SIG3GUI_addToCidList(CID_LIST_RECEIVED, &e);
    s.cidMembership = membership;
}

bool isCurrentOfLine(const SkCallModel& m, int slot) {
    const int line = SK_LineOfCall(m, slot);
    // The line is tested first because a negative result from SK_LineOfCall must not index the
    // button array.
    return line >= 0 && m.button[line].area.line.currentCall == slot;
}

}  // namespace

uint32_t SK_ElapsedSeconds(uint32_t startSec, uint32_t startUsec, uint32_t nowSec, uint32_t nowUsec) {
    // Both times become microseconds in 64 bits, since 32 bits would overflow after about 4295
    // seconds. Example: from 10 s 600000 us to 13 s 200000 us is 2600000 us, giving 2 whole
    // seconds, and the remainder of 600000 rounds it up to 3. A remainder of exactly 500000 does
    // not round up.
    const uint64_t start = static_cast<uint64_t>(startSec) * 1000000u + startUsec;
    const uint64_t now = static_cast<uint64_t>(nowSec) * 1000000u + nowUsec;
    if (start == 0 || start > now) return 0;
    const uint64_t d = now - start;
    return static_cast<uint32_t>(d / 1000000u + (d % 1000000u > 500000u ? 1 : 0));
}

uint32_t SK_CallElapsed(const CallSlot& s) {
    const uint64_t ms = sk_nowMs();
    // The millisecond clock is split the way SK_RecordStartTime splits it: 12345 ms becomes 12 s
    // and 345000 us.
    return SK_ElapsedSeconds(s.startSec, s.startUsec, static_cast<uint32_t>(ms / 1000),
                             static_cast<uint32_t>(ms % 1000) * 1000u);
}

void SK_RecordStartTime(CallSlot& s) {
    // The first stamp wins. SK_CidBookkeeping calls this on several states of one call, and only
    // its on-hook case clears the flag for the next call.
    if (s.startTimeSet) return;
    const uint64_t ms = sk_nowMs();
    s.startTimeSet = 1;
    s.startSec = static_cast<uint32_t>(ms / 1000);
    s.startUsec = static_cast<uint32_t>(ms % 1000) * 1000u;
}

void SK_LocalTimeParts(int* sec, int* min, int* hour, int* day, int* month, int* year) {
    // The handset keeps no zone: its time is local time.
    const time_t now = lib_getCurrTimeAndDate(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    // A null pointer skips that part, so callers ask just for what they need.
    if (sec) *sec = t.tm_sec;
    if (min) *min = t.tm_min;
    if (hour) *hour = t.tm_hour;
    if (day) *day = t.tm_mday;
    // struct tm counts months from 0 and years from 1900, hence the two corrections.
    if (month) *month = t.tm_mon + 1;
    if (year) *year = t.tm_year + 1900;
}

void SK_NowDateTimeBytes(uint8_t out[4]) {
    int min = 0, hour = 0, day = 0, month = 0;
    SK_LocalTimeParts(nullptr, &min, &hour, &day, &month, nullptr);
    out[0] = static_cast<uint8_t>(month);
    out[1] = static_cast<uint8_t>(day);
    out[2] = static_cast<uint8_t>(hour);
    out[3] = static_cast<uint8_t>(min);
}

const char* SK_Utf8Copy(const char* src, char* dst, uint32_t limit, uint32_t unicode) {
    // A null source gives an empty text and a null result, so a caller walking consecutive strings
    // must not go on from it.
    if (!src) {
        dst[0] = 0;
        return src;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(src);
    // The end passed in includes the source's NUL, which is why the source must be terminated.
    const uint8_t* next = sccpCopyString(p, p + strlen(src) + 1, dst, limit, unicode);
    return reinterpret_cast<const char*>(next);
}

uint32_t SK_ModuleStateOf(uint32_t state, uint32_t userFlags) {
    switch (state) {
        // A ringing-in call that carries one of these flags maps to 0, and SK_NotifyModule then
        // sends nothing. Other states fold together, for example 3 and 10 both give 2.
        case 1: return userFlags & (SK_UF_ANSWERED | SK_UF_AUTO_ANSWERED | SK_UF_RING_WAITS_ADMIT) ? 0 : 1;
        case 2: case 11: return 8;
        case 3: case 10: return 2;
        case 4: case 9: case 16: return 3;
        case 5: return 5;
        case 6: case 7: case 14: return 4;
        case 8: return 7;
        default: return 0;
    }
}

void SK_Notify_Call_State(uint32_t moduleId, uint32_t appId, uint32_t line, uint32_t state,
                          uint32_t reason) {
    syslog(LOG_INFO, "call state %u for module %u app %u line %u reason %u: no module takes it\n",
           state, moduleId, appId, line, reason);
}

void SK_NotifyModule(StationContext* st, int slot, uint32_t state, uint32_t reason) {
    if (!validSlot(slot)) return;
    // SK_EndCallLocally calls this while it holds the same lock, so the call-table lock has to
    // allow the same thread to take it again.
    SkCallLock g(SK_CallTableLock());
    const CallSlot& s = st->calls.slot[slot];
    if (!s.moduleId || !(s.notifyFlags & 8)) return;
    // The mapping and the notice read the slot's own fields, so this must run before the slot is
    // cleared.
    const uint32_t mapped = SK_ModuleStateOf(state, s.userFlags);
    if (mapped) SK_Notify_Call_State(s.moduleId, s.applicationId, s.line, mapped, reason);
}

void SK_CidBookkeeping(StationContext* st, int slot, uint32_t state) {
    if (!validSlot(slot)) return;
    bool countMissed = false;
    {
        SkCallLock g(SK_CallTableLock());
        CallSlot& s = st->calls.slot[slot];
        const bool inbound = s.callType == 1 || s.callType == 3;
        switch (state) {
            case SK_CS_CONNECTED:
                // An answered inbound call is no longer a missed one. Changing the membership here
                // also keeps the on-hook case from counting it.
                if (inbound && s.cidMembership == SK_CID_MISSED) moveMissedToReceived(s, SK_CID_RECEIVED);
                // This has no effect when an earlier state already stamped the call, so the
                // elapsed time then runs from that state and not from the connection.
                SK_RecordStartTime(s);
                break;
            case SK_CS_OFFHOOK:
                // Going off hook moves the entry too but stores a different membership and records
                // no start time.
                if (inbound && s.cidMembership == SK_CID_MISSED) moveMissedToReceived(s, SK_CID_MOVED_TO_RECEIVED);
                break;
            case SK_CS_ONHOOK:
                // The membership must be read before it is reset two lines below. The call counts
                // as missed only if nothing moved or removed its entry earlier.
                countMissed = s.cidMembership == SK_CID_MISSED;
                s.startTimeSet = 0;
                s.cidMembership = SK_CID_NONE;
                s.callingName[0] = s.callingNumber[0] = 0;
                s.calledName[0] = s.calledNumber[0] = 0;
                s.origCalledName[0] = s.origCalledNumber[0] = 0;
                s.startSec = s.startUsec = 0;
                break;
            case SK_CS_REMOTE_MULTILINE:
                // Here the missed entry is dropped without reaching the received list, and with
                // the membership gone the later on-hook does not count it as missed.
                if (s.cidMembership == SK_CID_MISSED) {
                    SIG3GUI_removeFromCidList(CID_LIST_MISSED, nullptr, CID_NEWEST);
                    s.cidMembership = SK_CID_NONE;
                }
                SK_RecordStartTime(s);
                break;
            default:
                SK_RecordStartTime(s);
                break;
        }
    }
    // Counted after this function's own lock scope. When SK_EndCallLocally is the caller, its
    // outer lock is still held here.
    if (countMissed) SK_CountMissedCall(st);
}

void SK_CidEntryOfCall(const CallSlot& s, bool placed, CidRecord* out) {
    // Zeroing the whole record leaves its subscribed mark at 0, so the presence batches can pick
    // the new entry up.
    memset(out, 0, sizeof *out);
    out->line = s.line;
    memcpy(out->dateTime, s.dateTime, sizeof out->dateTime);
    SK_CopyText(out->number, sizeof out->number, placed ? s.calledNumber : s.callingNumber);
    SK_CopyText(out->name, sizeof out->name, placed ? s.calledName : s.callingName);
}

void SK_NoteUserKey(StationContext* st, uint32_t key, uint32_t callRef) {
    SkCallLock g(SK_CallTableLock());
    st->calls.lastKey = key;
    // SK_NoteQuietPeriod accepts the key only while both copies agree, so the two must be written
    // together.
    st->calls.lastKeyCopy = key;
    st->calls.lastKeyRef = callRef;
}

namespace {
void arm(SkCallTimer& t, uint32_t line, uint32_t callRef, uint32_t seconds) {
    // Repeated presses for one call do not push the end back: armed at second 100 for 2 seconds it
    // expires at 102, and a second press at 101 leaves 102. Another line or call takes the timer
    // over, since each timer holds a single call.
    if (t.armed && t.line == line && t.callRef == callRef) return;
    t.armed = 1;
    t.expiry = sk_nowSec() + seconds;
    t.line = line;
    t.callRef = callRef;
}
}  // namespace

void SK_ArmEndCall(StationContext* st, uint32_t line, uint32_t callRef) {
    SkCallLock g(SK_CallTableLock());
    arm(st->calls.endCall, line, callRef, SK_END_CALL_SECONDS);
}

void SK_ArmFlashOnce(StationContext* st, uint32_t line, uint32_t callRef) {
    SkCallLock g(SK_CallTableLock());
    arm(st->calls.flashOnce, line, callRef, SK_FLASH_ONCE_SECONDS);
}

void SK_StopEndCall(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    // Clearing the flag is enough. The old line and reference stay behind, but arm() looks at them
    // only while the timer is armed.
    st->calls.endCall.armed = 0;
}

int SK_SendSoftKeyForSlot(StationContext* st, int slot, uint32_t event) {
    if (!validSlot(slot)) return 0;
    // Line and reference are copied under the lock so that this function does not hold it while
    // logging and sending.
    uint32_t line, ref;
    {
        SkCallLock g(SK_CallTableLock());
        const CallSlot& s = st->calls.slot[slot];
        if (!inUse(s)) return 0;
        line = s.line;
        ref = s.callRef;
    }
    syslog(LOG_INFO, "<-|SK[%d]:%u L=%u R=%x\n", slot, event, line, ref);
    SK_NoteUserKey(st, event, ref);
    // The timer is armed before the send and does not depend on its result.
    if (event == SK_KEY_ENDCALL) SK_ArmEndCall(st, line, ref);
    return SccpSendSoftKeyEvent(st->link, event, line, ref);
}

void SK_FocusSlot(StationContext* st, int slot) {
    if (!validSlot(slot)) return;
    SkCallLock g(SK_CallTableLock());
    SkCallModel& m = st->calls;
    // The old focus is dropped first so that two calls do not hold it together. The slot's
    // reference is not checked, so the caller must pass a slot that is in use.
    SK_DropFocus(m);
    m.slot[slot].focus = 1;
    SIG3GUI_setCurrCallIndex(slot);
    SK_SetLineCurrentCall(m, SK_LineOfCall(m, slot), slot);
}

void SK_ResetAudioPath(StationContext* st) {
    AUD_resetAudioPath();
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.audioPathChanged = 0;
    }
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_AUDIO_STATUS, nullptr);
}

int SK_LastCallEnded(StationContext* st, bool restoreView) {
    SkCallLock g(SK_CallTableLock());
    SkCallModel& m = st->calls;
    SK_ResetDisplayOrder(m);
    SK_ResetAudioPath(st);
    // Last first; a transmit channel goes with the conference of the receive entry at its
    // position.
    const SkRxChannel rx[SK_MEDIA_CHANNELS] = {m.rx[0], m.rx[1], m.rx[2], m.rx[3], m.rx[4], m.rx[5]};
    // The count is capped at the array size so a larger value cannot run the loop past the end.
    const uint32_t rxCount = m.rxCount < SK_MEDIA_CHANNELS ? m.rxCount : uint32_t{SK_MEDIA_CHANNELS};
    // The test comes before the decrement takes effect in the body: a count of 3 visits 2, 1, 0,
    // and a count of 0 visits nothing without wrapping the unsigned index.
    for (uint32_t i = rxCount; i-- > 0;) {
        AUD_MT_CloseEgressChannel(m.rx[i].conferenceId, m.rx[i].passThruId, 1);
        m.rx[i] = {};
    }
    m.rxCount = 0;
    const uint32_t txCount = m.txCount < SK_MEDIA_CHANNELS ? m.txCount : uint32_t{SK_MEDIA_CHANNELS};
    for (uint32_t i = txCount; i-- > 0;) {
        // The conference comes from the copy taken above, because the loop before has already
        // emptied the model's receive entries.
        AUD_MT_CloseIngressChannel(rx[i].conferenceId, m.tx[i], 1);
        m.tx[i] = 0;
    }
    m.txCount = 0;
    AUD_MT_SetState(0);
    syslog(LOG_INFO, "IDLE\n");
    SK_SelectLineInstance(m, 1);
    if (restoreView && getBasicView() == 1) setBasicView(0);
    globalRingFlag = 0;
    setCallStateStatus(0);
    // The pending reset is only reported, not run, because the lock is still held here and
    // SK_RunPendingReset sleeps.
    return st->resetRequested || st->restartRequested ? 1 : 0;
}

void SK_RunPendingReset(StationContext* st) {
    setBasicView(0);
    SK_PostGuiRefresh(SK_REFRESH_REDRAW_NOW);
    // The pause leaves the GUI time to handle the redraw just posted before the check may start a
    // reset. It blocks the calling thread for 200 ms.
    sk_sleepMs(200);
    checkreset(0);
    (void)st;
}

void SK_RequestSoftKeyRefresh() {
    if (SIG3_getRegisterOk()) SK_PostGuiRefresh(SK_REFRESH_SOFTKEYS);
}

void SK_EndCallLocally(StationContext* st, int slot, uint32_t state, uint32_t reason) {
    if (!validSlot(slot)) return;
    int pendingReset = 0;
    {
        // The slot work down to the end of this block is one locked step, so other threads do not
        // see a call half ended. State publishing, the reset and the callback dial follow once the
        // block's lock is released.
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        CallSlot& s = m.slot[slot];
        if (!inUse(s)) return;
        s.state = state;
        SK_CidBookkeeping(st, slot, state);
        // Kept outside the slot, since the slot's own reference is lost when it is cleared below.
        m.lastLocalEndRef = s.callRef;
        // A hidden call gives up its place on the line in any state, but its slot is cleared only
        // for on hook. A visible call in another state keeps focus and slot.
        const bool gone = state == SK_CS_ONHOOK || s.hidden;
        const int line = SK_LineOfCall(m, slot);
        if (!s.focus) {
            if (gone && isCurrentOfLine(m, slot)) {
                // A background call was its line's current one. The call that already has focus
                // takes the line, and only without one is another call picked.
                int next = SK_FocusedCall(m);
                if (next < 0) next = SK_NextCallToFocus(m, s.callRef);
                SK_ClearLineCurrentCall(m, line);
                if (next >= 0) {
                    SK_FocusSlot(st, next);
                } else {
                    // With no call left to focus, the phone is idled here directly, without the
                    // channel closing of SK_LastCallEnded.
                    AUD_MT_SetState(0);
                    setCallStateStatus(0);
                    syslog(LOG_INFO, "IDLE\n");
                    SK_SelectLineInstance(m, 1);
                }
            }
            if (state == SK_CS_ONHOOK) {
                SK_RequestSoftKeyRefresh();
                syslog(LOG_INFO, "BG Gone\n");
                // The bandwidth hook and the module's notice are given the slot number, so both
                // must come before the slot is cleared.
                gSkHooks.releaseBandwidth(st, slot);
                SK_NotifyModule(st, slot, SK_CS_ONHOOK, reason);
                SK_ClearSlot(m, slot);
            }
        } else if (gone) {
            SK_RequestSoftKeyRefresh();
            // The successor is chosen while the slot still holds its reference; after SK_ClearSlot
            // that reference would be gone.
            const int next = SK_NextCallToFocus(m, s.callRef);
            SK_ClearLineCurrentCall(m, line);
            if (state == SK_CS_ONHOOK) {
                gSkHooks.releaseBandwidth(st, slot);
                SK_NotifyModule(st, slot, SK_CS_ONHOOK, reason);
                SK_ClearSlot(m, slot);
            } else {
                // The slot stays in use here, so its focus is taken away by hand before another
                // call gets it.
                s.focus = 0;
            }
            if (next >= 0)
                SK_FocusSlot(st, next);
            else
                pendingReset = SK_LastCallEnded(st, true);
        }
    }
    SK_UpdateCurrentCallState(st);
    // Run only now, outside the lock, because it sleeps and then may reset the phone.
    if (pendingReset) SK_RunPendingReset(st);
    SK_DialCallbackIfIdle(st);
    SK_PostGuiRefresh(SK_REFRESH_REDRAW);
    // Writing the caller-id lists to flash is left until no visible call remains.
    if (SK_VisibleCalls(st->calls) == 0) SK_PostGuiRefresh(SK_REFRESH_CID_TO_FLASH);
}

void SK_CancelCall(StationContext* st) {
    int slot = -1;
    {
        SkCallLock g(SK_CallTableLock());
        for (int i = 0; i < SK_CALL_SLOTS && slot < 0; ++i) {
            const CallSlot& s = st->calls.slot[i];
            // Only a call still being set up qualifies. The loop stops at the first match, so the
            // lowest slot number wins.
            if (inUse(s) && (s.state == SK_CS_PROCEED || s.state == SK_CS_OFFHOOK || s.state == SK_CS_RINGOUT))
                slot = i;
        }
        if (slot < 0) {
            // With no call yet, the wish to cancel is counted instead of being lost. It is a
            // counter, so each further cancel adds one.
            ++st->calls.pendingCancel;
            syslog(LOG_INFO, "Delay call cancellation (count=%u).\n", st->calls.pendingCancel);
            return;
        }
        syslog(LOG_INFO, "Cancel existing call (ref=%x).\n", st->calls.slot[slot].callRef);
    }
    // The key must go out first: it needs the line and reference that ending the call locally
    // wipes from the slot.
    SK_SendSoftKeyForSlot(st, slot, SK_KEY_ENDCALL);
    SK_EndCallLocally(st, slot, SK_CS_ONHOOK, 0);
}

void SK_NoteQuietPeriod(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    SkCallModel& m = st->calls;
    const uint32_t k = m.lastKey;
    // Keys 1, 2 and 13 to 18 qualify. EndCall, key 9, does not start the period.
    const bool answersItself = k == SK_KEY_REDIAL || k == SK_KEY_NEWCALL ||
                               (k >= SK_KEY_CONFRN && k <= SK_KEY_GPICKUP);
    if (m.smallOffice && k && k == m.lastKeyCopy && answersItself) m.quietSince = sk_nowSec();
}

bool SK_QuietPeriodRunning(const StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    const SkCallModel& m = st->calls;
    // A start of 0 means no period was noted. With a start at second 100 the period runs through
    // 103 and is over at 104.
    return m.smallOffice && m.quietSince && sk_nowSec() - m.quietSince < SK_QUIET_SECONDS;
}

void SK_ArmCallbackDial(StationContext* st) {
    SendStatusPromptIdToGui(6, 0x50001, 1, 11, 0, 520);
    {
        SkCallLock g(SK_CallTableLock());
        // The digits are copied, so dialling something else afterwards does not change the waiting
        // number. Arming again replaces the text and restarts the 10 seconds.
        SK_CopyText(st->calls.callbackText, sizeof st->calls.callbackText, st->calls.dialled);
    }
    TM_Reset_Timer(&st->callbackDialTmr, nullptr, 10000, 0, 1);
}

void SK_ClearCallbackDial(StationContext* st) {
    TM_Control_Timer(&st->callbackDialTmr, 0);
    // A null text for the same prompt position takes away the prompt that SK_ArmCallbackDial put
    // up.
    SendStatusPromptMsgToGui(6, 0x50001, 1, 0, 0, nullptr);
    SkCallLock g(SK_CallTableLock());
    st->calls.callbackText[0] = 0;
}

void SK_OnCallbackDialTimer(void* station) {
    auto* st = static_cast<StationContext*>(station);
    TM_Control_Timer(&st->callbackDialTmr, 0);
    bool waited;
    {
        SkCallLock g(SK_CallTableLock());
        // The text is read and emptied under one hold of the lock. If it was already cleared, the
        // expiry shows no prompt.
        waited = st->calls.callbackText[0] != 0;
        st->calls.callbackText[0] = 0;
    }
    if (waited) SendStatusPromptIdToGui(6, 0x50001, 1, 3, 0, 551);
}

int SK_DialCallbackIfIdle(StationContext* st) {
    char number[SK_DIAL_MAX];
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        // The number stays waiting while a call is connected or callbackArmed is set;
        // SK_EndCallLocally tries again after each call it ends.
        if (!m.callbackText[0] || SK_ConnectedCall(m) >= 0 || m.callbackArmed) return 0;
        // A local copy is needed because SK_ClearCallbackDial empties the stored text before the
        // number is handed on.
        SK_CopyText(number, sizeof number, m.callbackText);
    }
    SK_ClearCallbackDial(st);
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_DIAL_DONE, nullptr);
    SK_handleEvent("DIAL_EDITDIAL", number);
    return 1;
}

int SK_handleEvent(const char* name, const char* text) {
    if (!name || strcmp(name, "DIAL_EDITDIAL") != 0) {
        syslog(LOG_WARNING, "dial editor event %s not known\n", name ? name : "(none)");
        return -1;
    }
    // A GUI event from the dial editor: the text from data word 1 on, at most 80 bytes.
    uint32_t data[SK_POST_WORDS] = {};
    // The kind sits in the low half and the event in the high half: 9 and 0x29 give 0x00290009.
    // SK_OWN_POST is left out, so word 1 is taken as text and not as a station index.
    data[0] = SK_EV_GUI | (SK_GUI_DIAL_NUMBER << 16);
    char t[SK_GUI_TEXT_MAX] = {};
    // Longer texts are cut to 79 characters plus the NUL, and a null text becomes an empty one.
    snprintf(t, sizeof t, "%s", text ? text : "");
    // The 80 bytes fill words 1 to 20 exactly, which with the kind word makes the 21 words of a
    // post. The zeroed buffer keeps stray stack bytes out of the message.
    memcpy(&data[1], t, sizeof t);
    return fifoNameSend(SK_CPQUEUE, data[0], SK_POST_WORDS, data, 0);
}

void SK_RingerCommand(StationContext* st, uint32_t callRef, uint32_t line, uint32_t mode,
                      uint32_t duration) {
    syslog(LOG_INFO, "ringer command ref=%x line=%u mode=%u duration=%u\n", callRef, line, mode, duration);
    gSkHooks.ringerCommand(st, callRef, line, mode, duration);
}

void SK_UpdateMwiLed(StationContext* st) {
    uint32_t on;
    {
        SkCallLock g(SK_CallTableLock());
        // The flag is copied under the lock and the LED is switched after it is released.
        on = st->calls.messageWaiting;
    }
    if (on)
        LED_on(LED_MASK_MESSAGE_WAITING);
    else
        LED_off(LED_MASK_MESSAGE_WAITING);
}

void SK_MarkMedia(StationContext* st, uint32_t multicast, uint32_t callRef, uint32_t conferenceId,
                  uint32_t passThruId) {
    SkCallLock g(SK_CallTableLock());
    int c = SK_FindCallByRef(st->calls, callRef);
    // Media for an unknown reference is booked on the first remote call in use. Without one,
    // nothing is recorded.
    if (c < 0) c = SK_FirstRemoteInUse(st->calls);
    if (c < 0) return;
    CallSlot& s = st->calls.slot[c];
    // Both bits are cleared first because a call's media is marked as either unicast or multicast,
    // not both.
    s.userFlags &= ~(SK_UF_UNICAST | SK_UF_MULTICAST);
    s.userFlags |= multicast ? SK_UF_MULTICAST : SK_UF_UNICAST;
    s.conferenceId = conferenceId;
    s.passThruId = passThruId;
}

void SK_SetUserFlags(StationContext* st, int slot, uint32_t bits) {
    if (!validSlot(slot)) return;
    SkCallLock g(SK_CallTableLock());
    // Bits are only added, so this cannot be used to clear a flag.
    st->calls.slot[slot].userFlags |= bits;
}

bool SK_DiallingForModule(const StationContext* st, int slot) {
    if (!validSlot(slot)) return true;
    SkCallLock g(SK_CallTableLock());
    return (st->calls.slot[slot].userFlags & SK_UF_DIAL_FOR_MODULE) != 0;
}

// 96 to 127 is the range RTP keeps for dynamically assigned payload types.
bool SK_IsDynamicPayload(uint32_t value) { return value >= 96 && value <= 127; }

void SK_SetCallSecurity(StationContext* st, uint32_t callRef, uint32_t status) {
    bool changed;
    {
        SkCallLock g(SK_CallTableLock());
        const int c = SK_FindCallByRef(st->calls, callRef);
        if (c < 0) return;
        syslog(LOG_INFO, "####### callSecurityStatus=%u\n", status);
        // Compared before the new value is stored, so a repeated status causes no redraw. The post
        // itself waits until the lock is released.
        changed = st->calls.slot[c].securityStatus != status;
        st->calls.slot[c].securityStatus = status;
    }
    if (changed) SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}

void SK_SetMediaEncryption(StationContext* st, uint32_t callRef, uint32_t algorithm) {
    bool changed;
    {
        SkCallLock g(SK_CallTableLock());
        const int c = SK_FindCallByRef(st->calls, callRef);
        if (c < 0) return;
        // As with the security status, only a real change of algorithm leads to a redraw, and an
        // unknown call reference changes nothing.
        changed = st->calls.slot[c].mediaEncryption != algorithm;
        st->calls.slot[c].mediaEncryption = algorithm;
    }
    if (changed) SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}
