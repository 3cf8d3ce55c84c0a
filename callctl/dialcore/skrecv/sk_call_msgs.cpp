// The call messages: call state, call information, dialled number, set ringer, tones,
// microphone mode, DTMF and call selection, and the end-of-call timers' check that makes up
// the messages the server did not send. All run on the receive thread; the call model is
// changed under the call-table lock, taken once per message.
#include "sk_recv.h"
#include "sk_station_handlers.h"

#include "dialcore_hooks.h"

#include "mosk_audio.h"
#include "mosk_audiopath.h"
#include "mosk_cid.h"
#include "mosk_gui.h"
#include "mosk_phrase.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

namespace {

// Checks an index before it is used on the slot array, since the lookups report "none" as a
// negative value.
bool validSlot(int slot) { return slot >= 0 && slot < SK_CALL_SLOTS; }

// True while some call is connected. Within onCallState the answer depends on the place: before
// step 12 the slot still holds its old state, afterwards the new one.
bool talking(const SkCallModel& m) { return SK_ConnectedCall(m) >= 0; }

// A call in use that is in none of the states 1, 2, 4, 8, 13, 15, 17, other than `except`.
bool otherActive(const SkCallModel& m, int except) {
    // Free slots, those with a zero callRef, are passed over. The caller excludes the ringing call
    // itself, so that a call does not count as ringing during itself.
    for (int i = 0; i < SK_CALL_SLOTS; ++i) {
        const CallSlot& s = m.slot[i];
        if (i == except || !s.callRef) continue;
        switch (s.state) {
            case 1: case 2: case 4: case 8: case 13: case 15: case 17: break;
            default: return true;
        }
    }
    return false;
}

// Reads the option under the settings lock. The call-state code calls this and callOptionB with
// the call-table lock held, so the order is call table first, then settings; taking them the other
// way round elsewhere could deadlock.
uint32_t callOptionA(StationContext* st) {
    std::lock_guard<std::mutex> g(st->settingsLock);
    return st->callOptionA;
}
uint32_t callOptionB(StationContext* st) {
    std::lock_guard<std::mutex> g(st->settingsLock);
    return st->callOptionB;
}

// Sends the slot index as decimal text. Twelve bytes hold the longest int, "-2147483648", which is
// 11 characters and the NUL.
void postSlotIndex(uint32_t kind, int slot) {
    char text[12];
    snprintf(text, sizeof text, "%d", slot);
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, kind, text);
}

// Sets the GUI's status and the audio together. Step 7 of onCallState reads the GUI status to
// decide whether to unmute, so changing one without the other would mislead it.
void mute(uint32_t on) {
    GUI_setMuteStatus(static_cast<int>(on));
    AUD_MT_Mute(on);
}

const char* phrase(uint32_t id, char* buffer) { return GUI_lookupPhraseByIndex(id, buffer); }

// What the call-state handler does once the call-table lock is released.
struct AfterLock {
    int publish = -1;            // setCallStateStatus value, -1 none
    // Set when SK_LastCallEnded reports true; the pending reset then runs as the handler's last
    // step.
    bool resetCheck = false;
    // Set by a first off-hook that uses up an armed callback, or by a state change of a known call
    // while a callback number waits unarmed and nobody is talking.
    bool dialCallback = false;
    // An incoming call was first seen while dialMode was 1, so pre-dialling is to be ended.
    bool endPredial = false;
    int dialWaiting = -1;        // slot whose waiting number is dialled
    int cancelSlot = -1;         // EndCall for a call cancelled before it came
    uint32_t cancelLine = 0, cancelRef = 0;
    // At most one of the two is set. A ringing call goes to admitRing and posts no redraw from
    // this handler; the other path posts one.
    int admitRing = -1, admitOffHook = -1;
    // No call is visible any more, so the redraw is followed by the refresh that has the caller
    // lists put to flash.
    bool noVisible = false;
    bool proceed = false;        // the call was kept: steps 18 to 20 run
};

// Focus, line and current-call upkeep when a known call goes away or hides (step 17).
void handOnLine(StationContext* st, int slot, AfterLock& after) {
    // Runs for an unfocused call that was its line's current call. A call that already has the
    // focus elsewhere keeps it; otherwise the next candidate gets it. With no candidate the audio
    // state goes to 0, line instance 1 is selected and status 0 is published after the lock.
    SkCallModel& m = st->calls;
    CallSlot& s = m.slot[slot];
    const int line = SK_LineOfCall(m, slot);
    int next = SK_FocusedCall(m);
    if (next < 0 || next == slot) next = SK_NextCallToFocus(m, s.callRef);
    SK_ClearLineCurrentCall(m, line);
    if (next >= 0) {
        syslog(LOG_INFO, "Set focus to another call %d (state=%u)\n", next, m.slot[next].state);
        SK_FocusSlot(st, next);
    } else {
        AUD_MT_SetState(0);
        syslog(LOG_INFO, "IDLE\n");
        SK_SelectLineInstance(m, 1);
        after.publish = 0;
    }
}

// Moves focus and line ownership for a call that already had a slot. The slot's state and hidden
// fields hold the new message's values by now, so s.hidden tells whether this message hides the
// call. An on-hook frees the slot; a focused call that stays visible needs nothing.
void knownCall(StationContext* st, int slot, uint32_t state, AfterLock& after) {
    SkCallModel& m = st->calls;
    CallSlot& s = m.slot[slot];
    // Must come first: an on-hook clears the slot below, and its names and numbers would be gone
    // for the caller lists.
    SK_CidBookkeeping(st, slot, state);
    const bool goingOnHook = state == SK_CS_ONHOOK;
    const int line = SK_LineOfCall(m, slot);
    // An unfocused call takes the focus when it connects or whispers. In another visible state it
    // takes it only if no call has it. On-hook or hidden, it gives up its line if it was the
    // current call there.
    if (!s.focus) {
        if (state == SK_CS_CONNECTED || state == SK_CS_WHISPER) {
            SK_FocusSlot(st, slot);
            if (line >= 0) SK_SelectLineIndex(m, line);
            after.publish = 1;
        } else if (!s.hidden && !goingOnHook) {
            const int f = SK_FocusedCall(m);
            if (f < 0 || SK_LineOfCall(m, f) != line) SK_SetLineCurrentCall(m, line, slot);
            if (f < 0) SK_FocusSlot(st, slot);
            after.publish = 1;
        } else if (line >= 0 && m.button[line].area.line.currentCall == slot) {
            handOnLine(st, slot, after);
        }
        // Bandwidth is released before the clear, because the hook is given the slot and has to
        // find the call still in it.
        if (goingOnHook) {
            SK_RequestSoftKeyRefresh();
            syslog(LOG_INFO, "BG Gone\n");
            gSkHooks.releaseBandwidth(st, slot);
            SK_ClearSlot(m, slot);
        }
        return;
    }
    // From here on the call has the focus. Only its end or its hiding takes the focus away.
    if (!goingOnHook && !s.hidden) return;
    SK_RequestSoftKeyRefresh();
    // Chosen while the slot still holds its callRef; after SK_ClearSlot there would be no
    // reference to pass.
    const int next = SK_NextCallToFocus(m, s.callRef);
    SK_ClearLineCurrentCall(m, line);
    gSkHooks.releaseBandwidth(st, slot);
    if (goingOnHook) {
        // The flag is set when auto-answer turned the speaker on, so the audio path is reset for
        // such calls only. It has to be read before the slot is cleared.
        if (s.userFlags & SK_UF_SPEAKER_ON) SK_ResetAudioPath(st);
        SK_ClearSlot(m, slot);
        // Starts the period that step 10 of onCallState checks: a call arriving straight after
        // this hang-up is not auto-answered while it runs.
        SK_NoteQuietPeriod(st);
    } else {
        s.focus = 0;
    }
    // No call is left to focus, so status 0 is published, and a reset that waited for the last
    // call may run once the lock is released.
    if (next < 0) {
        if (SK_LastCallEnded(st, true)) after.resetCheck = true;
        after.publish = 0;
    } else {
        SK_FocusSlot(st, next);
    }
}

// Focus of a call seen for the first time (step 16); false when the message ends here.
bool firstSight(StationContext* st, int slot, const SccpCallStateRec& r, AfterLock& after) {
    // The caller has already stored state, line and hidden, but callRef stays 0 until startFresh
    // sets it. Returning false before that point leaves the slot free, and the caller then wipes
    // what was written.
    SkCallModel& m = st->calls;
    CallSlot& s = m.slot[slot];
    const uint32_t state = r.state;
    // The user ended a call before the server announced it, and pendingCancel counts such calls.
    // This off-hook uses up one of them. Line and reference are copied out because the slot is
    // cleared here, while the EndCall key is sent after the lock.
    if (state == SK_CS_OFFHOOK && m.pendingCancel > 0) {
        --m.pendingCancel;
        s.callRef = r.callRef;
        after.cancelSlot = slot;
        after.cancelLine = s.line;
        after.cancelRef = r.callRef;
        SK_ClearSlot(m, slot);
        return false;
    }
    // A call cannot begin in these states as far as the model goes, so a hold or ring-out for an
    // unknown reference is dropped and takes no slot.
    switch (state) {
        case SK_CS_RINGOUT: case SK_CS_BUSY: case SK_CS_HOLD: case SK_CS_PROCEED:
        case SK_CS_HOLD_REVERT: case SK_CS_17:
            SK_ClearSlot(m, slot);
            return false;
        default: break;
    }
    // Taken before anything below moves the focus; the choice between the two branches further
    // down depends on it.
    const bool hadFocus = SK_FocusedCall(m) >= 0;
    if (r.privacy == 0 && state != SK_CS_ONHOOK) {
        setBasicView(1);
        after.publish = 1;
    }
    // Disarming here makes the armed callback good for one off-hook. The dialling itself waits
    // until the lock is released.
    if (state == SK_CS_OFFHOOK && !talking(m) && m.callbackText[0] && m.callbackArmed) {
        m.callbackArmed = 0;
        after.dialCallback = true;
    }
    if (state == SK_CS_RINGIN && m.dialMode == 1) after.endPredial = true;
    const int line = SK_LineOfCall(m, slot);
    // Storing callRef is what turns the free slot into a call in use. A start time is recorded
    // only when the call is first seen already connected, otherwise it stays zero and unset.
    auto startFresh = [&] {
        s.startSec = s.startUsec = 0;
        s.startTimeSet = 0;
        if (state == SK_CS_CONNECTED) SK_RecordStartTime(s);
        s.callRef = r.callRef;
    };
    auto takeFocus = [&] {
        SK_FocusSlot(st, slot);
        SIG3GUI_setCurrLineIndex(line);
        if (line >= 0) SK_SelectLineIndex(m, line);
    };
    // An on-hook for a call the phone no longer shows: nothing else.
    if (state == SK_CS_ONHOOK) {
        syslog(LOG_INFO, !hadFocus && !s.hidden ? "CM->FG Already OnHook?\n" : "CM->BG Already OnHook?\n");
        return false;
    }
    // With no focused call, a visible new call takes the focus whatever its state.
    if (!hadFocus && !s.hidden) {
        startFresh();
        takeFocus();
    } else {
        // With another call in focus, or for a hidden call, the state decides. An off-hook takes
        // the focus. A ring on the selected line takes it unless option A is 1 and the current
        // call is reverting from hold. A ring on another line takes it when option B is set, else
        // it just becomes that line's current call. Other states leave the focus alone.
        startFresh();
        const int selected = SK_SelectedLine(m);
        const int current = SK_CurrentCall(m);
        if (state == SK_CS_OFFHOOK) {
            takeFocus();
        } else if (state == SK_CS_RINGIN && line >= 0 && line == selected) {
            const bool heldRevert = validSlot(current) && current != slot &&
                                    m.slot[current].state == SK_CS_HOLD_REVERT;
            if (!(callOptionA(st) == 1 && heldRevert)) takeFocus();
        } else if (state == SK_CS_RINGIN) {
            if (callOptionB(st))
                takeFocus();
            else
                SK_SetLineCurrentCall(m, line, slot);
        }
    }
    // In dialMode 3 the off-hook call is the one a waiting number is to be dialled on. The slot is
    // flagged under the lock, and the number is dialled after it.
    if (m.dialMode == 3 && state == SK_CS_OFFHOOK) {
        s.userFlags |= SK_UF_DIAL_FOR_MODULE;
        after.dialWaiting = slot;
    }
    return true;
}

// Brings the call model in line with a call-state message in numbered steps, all under one hold of
// the call-table lock. Steps 3 to 11 compare the new state with the old one, so they must stay
// ahead of step 12, which overwrites it. What must wait for the lock's release is noted in an
// AfterLock and carried out at the end in a fixed order.
void onCallState(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpCallStateRec& r = msg.u.callState;
    const uint32_t state = r.state;
    const uint32_t version = SK_RegState().protocolVersion;
    AfterLock after;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        // A known reference keeps its slot and a new one gets a free slot. With the table full the
        // message is dropped and no state changes.
        int slot = SK_FindCallByRef(m, r.callRef);
        if (slot < 0) slot = SK_FindFreeSlot(m);
        if (slot < 0) {
            sccp_log(LOG_ERR, "Calllist is full!!!\n");
            return;
        }
        CallSlot& s = m.slot[slot];
        // Called twice, before and after step 12, so the log shows the slot as it was and as the
        // message left it.
        auto logLine = [&] {
            sccp_log(LOG_INFO, "|->CallState=%d L=%d R=%x cidx=%d r=%x pr=%d pl=%d c=%d\n", state, r.line,
                     r.callRef, slot, s.callRef, s.hidden, s.precedenceLevel, s.focus);
        };
        logLine();
        // known and old have to be saved here: firstSight sets the reference and step 12
        // overwrites the state, yet later steps still need both.
        const bool known = s.callRef != 0;
        const uint32_t old = s.state;
        const int selected = SK_SelectedLine(m);
        // With no line selected the all-ones value stands in, so an ordinary line number in the
        // message does not match.
        const uint32_t selectedInstance = selected >= 0 ? m.button[selected].instance : 0xFFFFFFFFu;
        const bool onSelected = r.line == selectedInstance;
        // 3: the user's scrolling ends with a change on the selected line.
        if (onSelected && !(state == SK_CS_REMOTE_MULTILINE && r.privacy) && old != SK_CS_REMOTE_MULTILINE)
            m.cursorMark = 0;
        // 4: an intercom call connected: its entry says so.
        if (state == SK_CS_CONNECTED && selected >= 0 && m.button[selected].type == SK_BTN_INTERCOM) {
            // onCallInfo writes status 1 for a placed and 3 for an incoming intercom call.
            // Connecting turns 1 into 2 and 3 into 4, and only if the newest entry carries this
            // call's reference.
            CidRecord e{};
            if (SIG3GUI_getCidFromCidList(CID_LIST_INTERCOM, &e, CID_NEWEST) == 0 && e.id == r.callRef) {
                e.status = e.status == 1 ? 2 : 4;
                SIG3GUI_replaceLastInCidList(CID_LIST_INTERCOM, &e);
            }
        }
        // 6: a held call reverting on the selected line.
        if (state == SK_CS_HOLD_REVERT && onSelected) {
            // The reverting call takes the focus from the line's current call. A ringing current
            // call keeps it unless option A is 1.
            const int current = SK_CurrentCall(m);
            if (validSlot(current) && current != slot &&
                (callOptionA(st) == 1 || m.slot[current].state != SK_CS_RINGIN)) {
                m.slot[current].focus = 0;
                SK_FocusSlot(st, slot);
            }
        }
        // 7: mute for a whisper, unmute when a talk ends.
        if (state == SK_CS_WHISPER && !talking(m) && s.callType < 2) mute(1);
        // Going from connected to hold lifts a mute, and so does going from whisper to connected.
        // A repeated message with an unchanged state leaves the user's mute alone.
        if ((old == SK_CS_WHISPER || old == SK_CS_CONNECTED) && state != old && GUI_getMuteStatus()) mute(0);
        // 8
        if (state == SK_CS_WHISPER || (state == SK_CS_CONNECTED && old == SK_CS_WHISPER)) {
            // A whisper, or a whisper turning into a full connection, ends any dialling mode and
            // brings the basic view back.
            setBasicView(1);
            m.dialMode = 0;
            SK_PostGuiRefresh(SK_REFRESH_REDRAW);
        }
        // 9
        if ((r.privacy == 0 && (state == SK_CS_OFFHOOK || state == SK_CS_RINGIN || state == SK_CS_WHISPER)) ||
            (state == SK_CS_ONHOOK && known && (old == SK_CS_CONNECTED || old == SK_CS_WHISPER)))
            SK_PostMediaActivity();
        if (state == SK_CS_OFFHOOK || (known && old == SK_CS_OFFHOOK)) m.dialled[0] = 0;
        // 10: auto-answer.
        const int path = AUD_getAudioPath();
        // Remembered until step 12 is done, where it becomes SK_UF_SPEAKER_ON; knownCall uses that
        // flag to reset the audio path when the call ends.
        bool speakerOn = false;
        // A ringing call that goes off hook without SK_UF_ANSWERED counts as answered
        // automatically, as does a whisper. Calls that rang during another call, calls already
        // handled and calls within the quiet period are left out. The speaker is enabled only when
        // nobody is talking.
        if (((state == SK_CS_OFFHOOK && old == SK_CS_RINGIN) || state == SK_CS_WHISPER) &&
            !(s.userFlags & (SK_UF_ANSWERED | SK_UF_AUTO_ANSWERED | SK_UF_RANG_IN_CALL)) &&
            !SK_QuietPeriodRunning(st)) {
            s.userFlags |= SK_UF_AUTO_ANSWERED;
            sccp_log(LOG_INFO, "Auto-Answer is ON (audiopath=%d).\n", path);
            if (!talking(m)) speakerOn = AUD_autoEnableSpeaker() != 0;
        }
        // Applies the current path again for states that need audio. It is skipped when the
        // speaker was just enabled, because path was read before that and would undo it.
        if ((state == SK_CS_OFFHOOK || state == SK_CS_RINGIN || state == SK_CS_CONNECTED ||
             state == SK_CS_WHISPER) && !speakerOn)
            AUD_setAudioPath(path);
        // 11
        if (getBasicView() == 0 && old == SK_CS_REMOTE_MULTILINE) setBasicView(1);
        // 12
        s.state = state;
        s.line = r.line;
        // The last fields count only from protocol version 5 on. At version 4 a shared-line call
        // with privacy set is stored as not hidden, with precedence level 4 and domain 0.
        const bool v5 = version >= 5;
        s.hidden = state == SK_CS_REMOTE_MULTILINE && v5 && r.privacy ? 1 : 0;
        s.precedenceLevel = v5 ? r.precedenceLevel : 4;
        s.precedenceDomain = v5 ? r.precedenceDomain : 0;
        logLine();
        if (speakerOn) s.userFlags |= SK_UF_SPEAKER_ON;
        // Noted when the ring arrives and read later by step 10, so a call that rang while another
        // was active is not auto-answered.
        if (state == SK_CS_RINGIN && otherActive(m, slot)) s.userFlags |= SK_UF_RANG_IN_CALL;
        // 13
        if (state == SK_CS_ONHOOK && m.lastKey == SK_KEY_ENDCALL && m.lastKeyRef == r.callRef) m.lastKey = 0;
        // 14
        m.endCall.armed = 0;
        SK_NotifyModule(st, slot, state, 0);
        // 15
        if (state == SK_CS_RINGIN) postSlotIndex(GUIQ_INCOMING_CALL, slot);
        if (state == SK_CS_WHISPER) postSlotIndex(GUIQ_WHISPER_CALL, slot);
        // 16, 17
        bool go_on = true;  // false: a first sight that ends here
        if (!known) {
            go_on = firstSight(st, slot, r, after);
            // A call not kept leaves no trace in its free slot.
            if (!s.callRef) {
                // A dropped first sight has already written state, line and flags into the slot,
                // and they would show up in the next call to use it. softKeySet is put to -1
                // separately because zeroing would leave 0.
                memset(static_cast<void*>(&s), 0, sizeof s);
                s.softKeySet = -1;
            }
        } else {
            knownCall(st, slot, state, after);
        }
        after.proceed = go_on;
        if (go_on) {
            // 18
            if (known && m.callbackText[0] && state != SK_CS_17 && !talking(m) && !m.callbackArmed)
                after.dialCallback = true;
            // 19 (the publication itself after the lock)
            if (s.callRef && s.state == SK_CS_RINGIN)
                after.admitRing = slot;
            else if (s.callRef && s.state == SK_CS_OFFHOOK && s.callType != 1 && s.callType != 2)
                after.admitOffHook = slot;
            after.noVisible = SK_VisibleCalls(m) == 0;
        }
    }
    // The cancelled call is answered with an EndCall key and nothing else of the message applies.
    // Arming the timer as well means that SK_CheckEndCallTimers clears up by itself if the server
    // does not confirm in time.
    if (after.cancelSlot >= 0) {
        sccp_log(LOG_INFO, "<-|SK[%d]:%u L=%u R=%x\n", after.cancelSlot, SK_KEY_ENDCALL, after.cancelLine,
                 after.cancelRef);
        SK_NoteUserKey(st, SK_KEY_ENDCALL, after.cancelRef);
        SK_ArmEndCall(st, after.cancelLine, after.cancelRef);
        SccpSendSoftKeyEvent(st->link, SK_KEY_ENDCALL, after.cancelLine, after.cancelRef);
        return;
    }
    // Reached with false when firstSight dropped the call; the model is then as before, so there
    // is nothing to announce.
    if (!after.proceed) return;
    if (after.endPredial) gSkHooks.endPredial(st);
    if (after.dialWaiting >= 0) gSkHooks.dialWaitingNumber(st, after.dialWaiting);
    if (after.dialCallback) SK_DialCallbackIfIdle(st);
    SK_UpdateCurrentCallState(st);
    // The reference was checked under the lock, since knownCall may have cleared the slot;
    // admission is therefore asked only for a call that still exists.
    if (after.admitRing >= 0) {
        gSkHooks.admitRing(st, after.admitRing);
    } else {
        if (after.admitOffHook >= 0) gSkHooks.admitOffHook(st, after.admitOffHook);
        SK_PostGuiRefresh(SK_REFRESH_REDRAW);
        if (after.noVisible) SK_PostGuiRefresh(SK_REFRESH_CID_TO_FLASH);
    }
    // Published after the hooks and refreshes. The value is -1 when the focus logic had nothing to
    // report, hence the check before the cast.
    if (after.publish >= 0) setCallStateStatus(static_cast<uint32_t>(after.publish));
    // Last on purpose: a reset should start only when nothing of this message is left to do.
    if (after.resetCheck) SK_RunPendingReset(st);
}

// ---- call information ----

bool phraseCoded(const char* name) { return static_cast<uint8_t>(name[0]) == 0x80; }

// Keeps a text in a slot's field when it differs; true when it changed.
bool keep(char* field, size_t size, const char* text) {
    // The text is cut to the field's size before the comparison. Compared uncut, a text too long
    // for the field would differ from its stored form on each message and be reported as a change.
    char t[128];
    SK_CopyText(t, size < sizeof t ? size : sizeof t, text);
    if (strcmp(field, t) == 0) return false;
    SK_CopyText(field, size, t);
    return true;
}

// Names are stored in escaped form, so the new name is escaped before it is compared; otherwise an
// unchanged name with escaped characters would look new.
bool keepName(char* field, size_t size, const char* text) {
    char t[128];
    SK_CopyText(t, sizeof t, text);
    SK_EscapeForCard(t);
    return keep(field, size, t);
}

// Adds a missed-call entry straight from the message, as the call has no slot any more. The
// alternative number is preferred, and the name is resolved before it is escaped, so that escaping
// works on the final text.
void missedFromUnknownCall(const SccpCallInfoRecord& r) {
    CidRecord e{};
    e.line = r.line;
    char name[128];
    SK_CopyText(name, sizeof name, r.callingName);
    SK_ResolveText(name, sizeof e.name - 1);
    SK_EscapeForCard(name);
    SK_CopyText(e.name, sizeof e.name, name);
    SK_CopyText(e.number, sizeof e.number, r.altCallingNumber[0] ? r.altCallingNumber : r.callingNumber);
    SK_NowDateTimeBytes(e.dateTime);
    SIG3GUI_addToCidList(CID_LIST_MISSED, &e);
}

// Stores the parties of a call in its slot and keeps the caller lists in step. The message is
// copied because names and numbers are replaced in place. The call type picks the fields and the
// list, and cidMembership records which list already has the call, so repeated messages update an
// entry and do not add another.
void onCallInfo(StationContext* st, int, const SccpRxMsg& msg) {
    SccpCallInfoRecord r = msg.u.callInfo;
    sccp_log(LOG_INFO, r.messageId == SCCP_CALL_INFO_V2 ? "|->CallInfoV2\n" : "|->CallInfoV1\n");
    SK_SetCallSecurity(st, r.callRef, r.securityStatus);
    // The pause comes before the lock is taken, so other threads can use the call table meanwhile.
    sk_sleepMs(20);
    const uint32_t version = SK_RegState().protocolVersion;
    char ph[GUI_PHRASE_MAX];
    bool countMissed = false;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        const int slot = SK_FindCallByRef(m, r.callRef);
        if (slot < 0) {
            // The user ended the call before its information came. The entry is made only for the
            // reference noted as the last local end, and clearing that note keeps a repeated
            // message from counting the call twice.
            if ((r.callType == 1 || r.callType == 3) && (r.callingNumber[0] || r.altCallingNumber[0]) &&
                r.callRef == m.lastLocalEndRef) {
                missedFromUnknownCall(r);
                countMissed = true;
                m.lastLocalEndRef = 0;
            }
        } else {
            CallSlot& s = m.slot[slot];
            s.callInstance = version >= 5 ? r.callInstance : 0;
            if (version < 5) r.lastRedirectName[0] = r.lastRedirectNumber[0] = 0;
            SK_NowDateTimeBytes(s.dateTime);
            // The conference name and the phrase codes must be examined now, because
            // SK_ResolveText below replaces the coded text.
            const bool confCalled = strncmp(r.calledName, "Conference", 40) == 0;
            const bool callingExempt = (phraseCoded(r.callingName) && r.callingName[1] != '6') || confCalled;
            const bool calledExempt = confCalled || (phraseCoded(r.calledName) && r.callingName[1] != '6');
            // Only a phrase-coded called name changes noList: code '5' keeps the call out of the
            // lists, another code lets it in again. A plain name leaves the earlier decision
            // standing.
            if (phraseCoded(r.calledName)) s.noList = r.calledName[1] == '5' ? 1 : 0;
            SK_ResolveText(r.callingName, 120);
            SK_ResolveText(r.calledName, 120);
            SK_ResolveText(r.origCalledName, 120);
            SK_ResolveText(r.lastRedirectName, 120);
            bool nameChanged = false, numberChanged = false;
            int list = -1;
            // A ringing call is listed as missed until it is answered; once connected or held it
            // belongs to the received list. In other states the message touches no list.
            auto inboundList = [&] {
                if (s.state == SK_CS_RINGIN) return static_cast<int>(CID_LIST_MISSED);
                if (s.state == SK_CS_CONNECTED || s.state == SK_CS_HOLD || s.state == SK_CS_17)
                    return static_cast<int>(CID_LIST_RECEIVED);
                return -1;
            };
            // Fills both number fields, because the code below prefers the alternative number and
            // would otherwise show that one.
            auto unknownCalling = [&] {
                SK_CopyText(r.callingNumber, sizeof r.callingNumber, phrase(328, ph));
                SK_CopyText(r.altCallingNumber, sizeof r.altCallingNumber, phrase(328, ph));
            };
            // For types 1 and 2 the bits hide single items: 1 the calling name, 2 the calling
            // number, 4 the called name, 8 the called number. A type 1 call with bits 3 has both
            // name and number replaced by phrases, the number only if it is not exempt. Type 3
            // does not look at them.
            const uint32_t bits = r.restrictBits;
            if (r.callType == 1) {
                s.callType = 1;
                if (bits & 1) SK_CopyText(r.callingName, sizeof r.callingName, phrase(154, ph));
                nameChanged = keepName(s.callingName, sizeof s.callingName, r.callingName);
                if (((!r.callingNumber[0] && !r.altCallingNumber[0]) || (bits & 2)) && !callingExempt)
                    unknownCalling();
                numberChanged = keep(s.callingNumber, sizeof s.callingNumber,
                                     r.altCallingNumber[0] ? r.altCallingNumber : r.callingNumber);
                keep(s.calledNumber, sizeof s.calledNumber, r.calledNumber);
                list = inboundList();
            } else if (r.callType == 2) {
                list = CID_LIST_PLACED;
                if (bits & 4) SK_CopyText(r.calledName, sizeof r.calledName, phrase(154, ph));
                nameChanged = keepName(s.calledName, sizeof s.calledName, r.calledName);
                // Without both name and number, or with the number restricted, a phrase takes the
                // number's place and the call stays out of the placed list, unless it is exempt.
                if (((!r.calledName[0] && !r.calledNumber[0]) || (bits & 8)) && !calledExempt) {
                    SK_CopyText(r.calledNumber, sizeof r.calledNumber, phrase(328, ph));
                    list = -1;
                }
                numberChanged = keep(s.calledNumber, sizeof s.calledNumber, r.calledNumber);
                // The call came in earlier and is now described as outbound. A missed entry is
                // removed, the newest received entry gets the called name if the slot had no
                // calling name, and no placed entry is made.
                const bool missed = s.cidMembership == SK_CID_MISSED;
                if (missed) SIG3GUI_removeFromCidList(CID_LIST_MISSED, nullptr, CID_NEWEST);
                if (missed || (s.cidMembership == SK_CID_RECEIVED && !s.noList)) {
                    CidRecord e{};
                    if (SIG3GUI_getCidFromCidList(CID_LIST_RECEIVED, &e, CID_NEWEST) == 0) {
                        if (!s.callingName[0]) SK_CopyText(e.name, sizeof e.name, s.calledName);
                        SIG3GUI_replaceLastInCidList(CID_LIST_RECEIVED, &e);
                    }
                    list = -1;
                }
                s.callType = 2;
            } else if (r.callType == 3) {
                s.callType = 3;
                keepName(s.calledName, sizeof s.calledName, r.calledName);
                if (!r.calledNumber[0] && !calledExempt)
                    SK_CopyText(r.calledNumber, sizeof r.calledNumber, phrase(328, ph));
                keep(s.calledNumber, sizeof s.calledNumber, r.calledNumber);
                // Only the first arrival of a name or number counts as a change here. Going from
                // empty to "A" updates the list entry; going from "A" to "B" is stored in the slot
                // but does not mark a change.
                const bool hadName = s.callingName[0] != 0, hadNumber = s.callingNumber[0] != 0;
                if (keepName(s.callingName, sizeof s.callingName, r.callingName) && !hadName) nameChanged = true;
                if (!r.callingNumber[0] && !r.altCallingNumber[0] && !callingExempt) unknownCalling();
                if (keep(s.callingNumber, sizeof s.callingNumber,
                         r.altCallingNumber[0] ? r.altCallingNumber : r.callingNumber) && !hadNumber)
                    numberChanged = true;
                keepName(s.origCalledName, sizeof s.origCalledName, r.origCalledName);
                keep(s.origCalledNumber, sizeof s.origCalledNumber, r.origCalledNumber);
                keepName(s.lastRedirectName, sizeof s.lastRedirectName, r.lastRedirectName);
                keep(s.lastRedirectNumber, sizeof s.lastRedirectNumber, r.lastRedirectNumber);
                list = inboundList();
            }
            // Applied after the branches, so it overrides whichever list they chose, the intercom
            // list included.
            if (s.noList) list = -1;
            const int line = SK_LineOfCall(m, slot);
            const bool intercom = line >= 0 && m.button[line].type == SK_BTN_INTERCOM;
            if (list >= 0 && intercom) {
                // Intercom calls have one list for both directions, told apart by status 1 for
                // placed and 3 for incoming. If the newest entry has this call's reference it is
                // replaced, else a new one is added.
                CidRecord e{};
                SK_CidEntryOfCall(s, list == CID_LIST_PLACED, &e);
                e.id = s.callRef;
                e.status = list == CID_LIST_PLACED ? 1 : 3;
                CidRecord last{};
                if (SIG3GUI_getCidFromCidList(CID_LIST_INTERCOM, &last, CID_NEWEST) == 0 && last.id == s.callRef)
                    SIG3GUI_replaceLastInCidList(CID_LIST_INTERCOM, &e);
                else
                    SIG3GUI_addToCidList(CID_LIST_INTERCOM, &e);
            } else if (list >= 0 && !(r.callType == 2 && s.state == SK_CS_REMOTE_MULTILINE)) {
                const uint32_t membership = list == CID_LIST_MISSED   ? SK_CID_MISSED
                                            : list == CID_LIST_PLACED ? SK_CID_PLACED
                                                                      : SK_CID_RECEIVED;
                CidRecord e{};
                SK_CidEntryOfCall(s, list == CID_LIST_PLACED, &e);
                // The message's own fields go into the entry next to the number that was chosen
                // for display, so the alternatives stay available in the list.
                SK_CopyText(e.callingNumber, sizeof e.callingNumber, r.callingNumber);
                SK_CopyText(e.lastRedirectNumber, sizeof e.lastRedirectNumber, r.lastRedirectNumber);
                SK_CopyText(e.lastRedirectName, sizeof e.lastRedirectName, r.lastRedirectName);
                SK_CopyText(e.calledNumber, sizeof e.calledNumber, r.calledNumber);
                // A first message while ringing adds a missed entry; one after the answer finds a
                // different membership and adds a received entry. With neither number nor name
                // nothing is added, and membership is reset so that a later, fuller message can
                // still add it.
                if (s.cidMembership != membership) {
                    if (e.number[0] || e.name[0]) {
                        SIG3GUI_addToCidList(static_cast<uint32_t>(list), &e);
                        s.cidMembership = membership;
                    } else {
                        s.cidMembership = SK_CID_NONE;
                    }
                } else if (nameChanged || numberChanged) {
                    // Reads the entry back and changes just the differing fields, so its other
                    // contents, such as the original time, survive.
                    CidRecord last{};
                    if (SIG3GUI_getCidFromCidList(static_cast<uint32_t>(list), &last, CID_NEWEST) == 0) {
                        if (nameChanged) SK_CopyText(last.name, sizeof last.name, e.name);
                        if (numberChanged) SK_CopyText(last.number, sizeof last.number, e.number);
                        SIG3GUI_replaceLastInCidList(static_cast<uint32_t>(list), &last);
                    }
                }
            }
        }
    }
    // Done after the call-table lock is released, like the refresh below.
    if (countMissed) SK_CountMissedCall(st);
    SK_PostGuiRefresh(r.callType == 2 ? SK_REFRESH_OUTBOUND_INFO : SK_REFRESH_INBOUND_INFO);
}

// Records the number the server says was dialled. It fills the slot's called number only when that
// is still empty, but the placed-list entry takes it in any case. Unknown calls and empty numbers
// are ignored.
void onDialedNumber(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpDialedNumberRec& r = msg.u.dialedNumber;
    sccp_log(LOG_INFO, "|->Dialed#:\"%s\",r=%d\n", r.number, r.callRef);
    bool refresh = false;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        const int slot = SK_FindCallByRef(m, r.callRef);
        if (slot < 0 || !r.number[0]) return;
        CallSlot& s = m.slot[slot];
        CidRecord e{};
        SK_CidEntryOfCall(s, true, &e);
        if (!s.calledNumber[0]) {
            SK_CopyText(s.calledNumber, sizeof s.calledNumber, r.number);
            refresh = true;
        }
        SK_CopyText(e.number, sizeof e.number, r.number);
        SK_NowDateTimeBytes(e.dateTime);
        const int line = SK_LineOfCall(m, slot);
        // Intercom calls are kept out of the placed list, as in onCallInfo. A call that is already
        // listed replaces the newest entry, so the later call information does not add a second
        // one.
        if (!(line >= 0 && m.button[line].type == SK_BTN_INTERCOM)) {
            if (s.cidMembership != SK_CID_NONE)
                SIG3GUI_replaceLastInCidList(CID_LIST_PLACED, &e);
            else
                SIG3GUI_addToCidList(CID_LIST_PLACED, &e);
            s.cidMembership = SK_CID_PLACED;
        }
    }
    if (refresh) SK_PostGuiRefresh(SK_REFRESH_OUTBOUND_INFO);
}

// Saves the ring settings in the slot and rings at once, unless an admission request is open for
// the call. Mode 1 is passed on in either case, even for an unknown call; other modes for an
// unknown call are passed on only with reference 0.
void onSetRinger(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpSetRingerRec& r = msg.u.setRinger;
    sccp_log(LOG_INFO, "|->SetRinger\n");
    bool ring = false;
    {
        SkCallLock g(SK_CallTableLock());
        const int slot = SK_FindCallByRef(st->calls, r.callRef);
        if (slot >= 0) {
            CallSlot& s = st->calls.slot[slot];
            // Stored even when ringing is put off, so that the settings are at hand once the
            // admission answer comes.
            s.ringMode = r.ringMode;
            s.ringDuration = r.ringDuration;
            if (r.ringMode != 1 && (s.userFlags & SK_UF_RX_ADMIT_ASKED))
                s.userFlags |= SK_UF_RING_WAITS_ADMIT;   // the admission answer rings
            else
                ring = true;
        } else {
            ring = r.callRef == 0 || r.ringMode == 1;
        }
    }
    if (ring) SK_RingerCommand(st, r.callRef, r.line, r.ringMode, r.ringDuration);
}

// The tones of the start-tone message: the media server's tone and count (0 count: n).
struct ToneEntry {
    // The code in the message and the search key; the codes 0x21 and 0x22 are handled before the
    // table is searched.
    uint32_t tone;
    uint32_t mediaTone;
    // The tone is skipped when its call has no slot.
    bool needsSlot;
    // Play the tone direction + 1 times; otherwise the count is 1.
    bool countN;
};
// The row for 0x25 must keep needsSlot set, because onStartTone writes a prompt into that call's
// slot without checking the index again.
constexpr ToneEntry kTones[] = {
    {0x23, 2, true, false},  {0x24, 5, true, false},  {0x25, 1, true, false}, {0x26, 28, false, true},
    {0x27, 2, false, true},  {0x2D, 6, false, false}, {0x2E, 7, false, false}, {0x32, 7, false, false},
    {0x31, 11, false, false}, {0x33, 8, false, false}, {0x35, 9, false, false}, {0x38, 29, false, true},
    {0x41, 14, false, false}, {0x47, 12, true, false}, {0x48, 13, false, false},
};

// Takes what it needs from the model under the lock, then starts the tone without it. The closing
// refresh is posted even for a tone that is skipped or not listed; only a tone stopped by a
// preceding EndCall key returns without it.
void onStartTone(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpStartToneRec& r = msg.u.startTone;
    sccp_log(LOG_INFO, "|->StartTone\n");
    // Turns the zero-based field into a count: 0 plays the tone once, 2 plays it three times.
    const uint32_t n = r.direction + 1;
    int slot;
    bool focusedOffHookWithMedia = false;
    uint32_t lastKey;
    {
        SkCallLock g(SK_CallTableLock());
        slot = SK_FindCallByRef(st->calls, r.callRef);
        if (slot >= 0) {
            const CallSlot& s = st->calls.slot[slot];
            focusedOffHookWithMedia = s.focus && s.state == SK_CS_OFFHOOK && st->calls.rxCount > 0;
        }
        lastKey = st->calls.lastKey;
    }
    // After the user pressed EndCall these tones would come too late, so they are dropped. While a
    // number is dialled for the module the tone stays silent, but the refresh still follows.
    if (r.tone == 0x21 || r.tone == 0x22) {
        if (lastKey == SK_KEY_ENDCALL) return;
        if (!SK_DiallingForModule(st, slot)) AUD_MT_StartTone(r.tone == 0x21 ? 4 : 3, 1);
    }
    for (const ToneEntry& t : kTones) {
        if (t.tone != r.tone) continue;
        if (t.needsSlot && slot < 0) break;
        // The focused call is off hook and a receive stream is open, so these two tones are left
        // out.
        if ((r.tone == 0x23 || r.tone == 0x25) && focusedOffHookWithMedia) break;
        if (t.countN || r.tone == 0x35) sccp_log(LOG_INFO, "calling AUD_MT_StartTone(%d, %d)\n", t.mediaTone, t.countN ? n : 1);
        AUD_MT_StartTone(t.mediaTone, t.countN ? n : 1);
        if (r.tone == 0x25) {
            char text[GUI_PHRASE_MAX];
            // The phrase is looked up before the lock is taken and only the copy is made under it.
            // The same text then goes to the GUI, so the slot and the display agree.
            phrase(5725, text);
            {
                SkCallLock g(SK_CallTableLock());
                SK_CopyText(st->calls.slot[slot].prompt, sizeof st->calls.slot[slot].prompt, text);
            }
            SendStatusPromptMsgToGui(1, 0, 0, 0, 9, text);
        }
        break;
    }
    SK_PostGuiRefreshArg(1, r.tone);
}

void onStopTone(StationContext*, int, const SccpRxMsg&) { AUD_MT_StopTone(); }

// Mode 1 opens the microphone and any other value mutes it. The GUI is told afterwards so that it
// reads the new status.
void onMicroMode(StationContext*, int, const SccpRxMsg& msg) {
    const uint32_t mode = msg.u.word.value;
    sccp_log(LOG_INFO, "|->SetMicroModeMsg: %d\n", mode);
    mute(mode != 1 ? 1 : 0);
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_AUDIO_STATUS, nullptr);
}

// The tone is translated from the signalling code to the event number before it goes into the
// stream.
void onSendDtmf(StationContext*, int, const SccpRxMsg& msg) {
    const SccpSendDtmfToneRec& r = msg.u.dtmfTone;
    sccp_log(LOG_INFO, "SendDtmfTone tone= %d, streamid=%d\n", r.tone, r.stream);
    AUD_MT_SendRFC2833Packet(r.conferenceId, r.stream, SK_DtmfEvent(r.tone), 20);
}

// Notes the selection mark on the call and redraws. An unknown reference is ignored without a
// redraw.
void onCallSelect(StationContext* st, int, const SccpRxMsg& msg) {
    const SccpCallSelectStatRec& r = msg.u.callSelectStat;
    {
        SkCallLock g(SK_CallTableLock());
        const int slot = SK_FindCallByRef(st->calls, r.callRef);
        if (slot < 0) return;
        st->calls.slot[slot].selectionMark = r.mark;
    }
    SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}

// A made-up message: its id and body words.
int madeUp(StationContext* st, SkDispatchFn dispatch, uint32_t id, std::initializer_list<uint32_t> words) {
    // Holds the id and up to 31 words, 4 + 31 * 4 = 128 bytes, and nothing checks a longer list.
    // The longest one here has six words, 28 bytes. The message goes through the normal dispatch
    // as if received on channel 0, so the usual handler does the work.
    uint8_t buf[128] = {};
    memcpy(buf, &id, 4);
    uint32_t at = 4;
    for (uint32_t w : words) {
        memcpy(buf + at, &w, 4);
        at += 4;
    }
    return dispatch(st, 0, buf, at);
}

}  // namespace

// Maps the signalling code to the RFC 2833 event: 14 becomes 10 (star), 15 becomes 11 (pound) and
// 10 becomes 0. Other values pass unchanged, so 5 stays 5.
uint32_t SK_DtmfEvent(uint32_t tone) {
    switch (tone) {
        case 14: return 10;
        case 10: return 0;
        case 15: return 11;
        default: return tone;
    }
}

// These wrappers make the handlers, which are local to the unnamed namespace, callable by the
// dispatcher. The channel is passed along, but none of the handlers uses it.
void SK_OnCallState(StationContext* st, int channel, const SccpRxMsg& m) { onCallState(st, channel, m); }
void SK_OnCallInfo(StationContext* st, int channel, const SccpRxMsg& m) { onCallInfo(st, channel, m); }
void SK_OnDialedNumber(StationContext* st, int channel, const SccpRxMsg& m) { onDialedNumber(st, channel, m); }
void SK_OnSetRinger(StationContext* st, int channel, const SccpRxMsg& m) { onSetRinger(st, channel, m); }
void SK_OnStartTone(StationContext* st, int channel, const SccpRxMsg& m) { onStartTone(st, channel, m); }
void SK_OnStopTone(StationContext* st, int channel, const SccpRxMsg& m) { onStopTone(st, channel, m); }
void SK_OnMicroMode(StationContext* st, int channel, const SccpRxMsg& m) { onMicroMode(st, channel, m); }
void SK_OnSendDtmf(StationContext* st, int channel, const SccpRxMsg& m) { onSendDtmf(st, channel, m); }
void SK_OnCallSelect(StationContext* st, int channel, const SccpRxMsg& m) { onCallSelect(st, channel, m); }

// Looks at both timers under the lock, disarms those that have run out and copies what is needed,
// then sends the made-up messages after the lock is released, because their handlers take it
// themselves. A call-state message that gets a slot disarms the end-call timer, so the clean-up
// runs only when none came in time.
void SK_CheckEndCallTimers(StationContext* st, SkDispatchFn dispatch) {
    bool flash = false, end = false;
    SkCallTimer ec{};
    uint32_t flags = 0, conf = 0, pass = 0;
    bool found = false;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        if (!m.endCall.armed && !m.flashOnce.armed) return;
        const uint32_t now = sk_nowSec();
        if (m.flashOnce.armed && now >= m.flashOnce.expiry) {
            m.flashOnce.armed = 0;
            flash = true;
        }
        // Disarmed before anything is sent, so one expiry gives one round of messages. The test is
        // inclusive: an expiry of 100 fires when the clock reads 100.
        if (m.endCall.armed && now >= m.endCall.expiry) {
            m.endCall.armed = 0;
            ec = m.endCall;
            end = true;
            int c = SK_FindCallByRef(m, ec.callRef);
            // If the call is no longer in the table, the first remote call in use lends its media
            // identifiers. The on-hook below still names the reference the timer was armed for.
            if (c < 0) c = SK_FirstRemoteInUse(m);
            if (c >= 0) {
                found = true;
                flags = m.slot[c].userFlags;
                conf = m.slot[c].conferenceId;
                pass = m.slot[c].passThruId;
            }
        }
    }
    if (flash) {
        sccp_log(LOG_INFO, "%s: FlashOnce timer expired!\n", "SccpCheckEndCallTimer");
        madeUp(st, dispatch, SCCP_SET_RINGER, {1, 1, 0, 0});
    }
    if (!end) return;
    sccp_log(LOG_INFO, "%s: EndCall timer expired!\n", "SccpCheckEndCallTimer");
    // The tone and the media are stopped before the on-hook, because the on-hook clears the call's
    // slot. A call with neither the unicast nor the multicast flag gets no media messages.
    madeUp(st, dispatch, SCCP_STOP_TONE, {ec.line});
    if (found && (flags & SK_UF_UNICAST)) {
        madeUp(st, dispatch, SCCP_CLOSE_RX_CHANNEL, {conf, pass});
        madeUp(st, dispatch, SCCP_STOP_MEDIA_TX, {conf, pass});
    } else if (found && (flags & SK_UF_MULTICAST)) {
        madeUp(st, dispatch, SCCP_STOP_MCAST_RX, {conf, pass});
        madeUp(st, dispatch, SCCP_STOP_MCAST_TX, {conf, pass});
    }
    // Handled like a server's on-hook, so the focus, the caller lists and the slot are settled by
    // onCallState.
    madeUp(st, dispatch, SCCP_CALL_STATE, {SK_CS_ONHOOK, ec.line, ec.callRef, 0, 0, 0});
    // When the flash timer ran out in the same check, this ringer message has already been sent.
    if (!flash) madeUp(st, dispatch, SCCP_SET_RINGER, {1, 1, 0, 0});
}

// Runs the check with the dispatcher for real messages; the function above takes the dispatcher as
// a parameter, so another one can be put in its place.
void SccpCheckEndCallTimer(StationContext* st) { SK_CheckEndCallTimers(st, SccpHandleSocketEvent); }
