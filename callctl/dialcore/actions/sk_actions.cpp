// The user's actions on calls and the call requests of other modules: the admission gate, off
// and on hook, answer, hold, keypad digits, dialling and dial-out, speed dials, the end of the
// predial, kind 4 and the audio path of a key.
#include "sk_actions.h"

#include "dialcore_hooks.h"
#include "sk_admission.h"
#include "sk_recv.h"
#include "sk_screen.h"

#include "mosk_audio.h"
#include "mosk_audiopath.h"
#include "mosk_gpio.h"
#include "mosk_guievent.h"
#include "mosk_misc.h"
#include "mosk_sig3.h"

#include <strings.h>
#include <syslog.h>

#include <cstring>

namespace {

// Zero-initialised as a static: it starts with no waiting number, no requester and no transfer or
// conference begun.
SkActionState gActions;

// A call reference of 0 marks a free slot. Test this before using a slot's line or reference,
// since both go into messages.
bool inUse(const CallSlot& s) { return s.callRef != 0; }
bool validSlot(int slot) { return slot >= 0 && slot < static_cast<int>(SK_CALL_SLOTS); }
// States in which the user's keys send nothing for the call: SK_OnHookKey skips its on-hook
// message and SK_KeypadDigit drops the digit.
bool notSendable(uint32_t state) {
    return state == SK_CS_RINGIN || state == SK_CS_HOLD || state == SK_CS_HOLD_REVERT ||
           state == SK_CS_17;
}
// Bit n of the mask stands for soft-key event n, so key 11 tests 0x800. The range check comes
// first because shifting a 32-bit value by 32 or more is undefined.
bool offers(uint32_t events, uint32_t key) { return key < 32 && (events & (1u << key)); }

// Blocks the calling thread: 50 ticks of 10 ms are half a second during which the dispatcher
// handles nothing else.
void sleepTicks(uint32_t ticks) { gSkActionOps.sleepMs(ticks * SK_TICK_MS); }

void setDialMode(StationContext* st, uint32_t mode) {
    SkCallLock g(SK_CallTableLock());
    st->calls.dialMode = mode;
}

// The short off-hook message: no call yet, the key noted as the user's last.
void sendOffHookShort(StationContext* st, uint32_t key) {
    syslog(LOG_INFO, "<-|OffHook:%u\n", key);
    SK_NoteUserKey(st, key, 0);
    SccpSendOffHookShort(st->link);
}

bool lineUsable(const SkCallModel& m) {
    const int sel = SK_SelectedLine(m);
    return sel >= 0 && SK_IsCallLine(m, sel);
}

// The call index of a new call or redial: it counts only in view 2 with a usable line.
uint32_t callIndexFor(StationContext* st, uint32_t index) {
    // Index 24 stays 24 when view 2 is up and the selected button is a call line. In view 0 or 1,
    // or without such a line, the result is 25, which tells the gated action that no index
    // applies.
    const int view = getBasicView();
    SkCallLock g(SK_CallTableLock());
    return view == 2 && lineUsable(st->calls) ? index : 25u;
}

// The admission's code 1: the dial that waited for the grant.
void pendingDial(StationContext* st, const char* text, uint32_t argument) {
    SK_DialNumber(st, text, argument);
}

// A hook-switch event counts as a lifted handset, so it takes the first half of SK_OffHookKey; the
// send key passes false and takes the second.
void hookOffHook(StationContext* st) { SK_OffHookKey(st, true); }
void hookOnHook(StationContext* st) { SK_OnHookKey(st); }
// The low byte of the sub-code is the character. Slot -1 is not a valid slot, so the digit goes to
// the focused call.
void hookKeypad(StationContext* st, uint32_t sub, const uint32_t*, uint32_t) {
    SK_KeypadDigit(st, -1, sub & 0xFFu);
}
void hookCall(StationContext* st, uint32_t sub, const uint32_t* a, uint32_t n) {
    SCCP_CALL_EVENT(st, sub, a, n);
}
// The text is unpacked from word 1 on, and the raw words are passed along too, because
// device-to-user data reads its ids from them.
void hookGui(StationContext* st, uint32_t sub, const uint32_t* a, uint32_t n) {
    char text[SK_GUI_TEXT_MAX + 1];
    SK_EventText(a, n, 1, text, sizeof text);
    SccpOnGuiEventWords(st, sub, text, a, n);
}
// Takes the number out of the shared state under the lock and dials after releasing it. Emptying
// the buffer in the same step keeps a later off-hook call from dialling the old number again.
void hookDialWaiting(StationContext* st, int) {
    char number[SK_DIAL_MAX];
    {
        SkCallLock g(SK_CallTableLock());
        SK_CopyText(number, sizeof number, gActions.waitingNumber);
        gActions.waitingNumber[0] = 0;
    }
    SccpDialingOut(st, number);
}

}  // namespace

// The actions sleep and stop the watchdog through this table, so a test can swap in functions that
// return at once.
SkActionOps gSkActionOps = {sk_sleepMs, WatchdogStop};

SkActionState& SK_Actions() { return gActions; }

// ---- senders ----

int SK_SoftKey(StationContext* st, int slot, uint32_t event) {
    // Works out which line and call reference the key names, notes the key, then sends it. An
    // unused or out-of-range slot returns 0 with nothing noted or sent, so callers may pass a slot
    // straight from an event.
    const int view = getBasicView();
    uint32_t line = 0, ref = 0;
    {
        SkCallLock g(SK_CallTableLock());
        const SkCallModel& m = st->calls;
        const int sel = SK_SelectedLine(m);
        // One past the last call slot means "the selected line, no call": the line comes from the
        // selected button, or is 0 without one, and the reference stays 0.
        if (slot == static_cast<int>(SK_CALL_SLOTS)) {
            line = sel >= 0 ? m.button[sel].instance : 0;
        } else if (validSlot(slot) && inUse(m.slot[slot])) {
            line = m.slot[slot].line;
            ref = m.slot[slot].callRef;
        } else {
            return 0;
        }
        // Redial and NewCall name a line only when view 2 is up with a line selected. Otherwise
        // both values go out as 0, even if the slot held a call.
        if ((event == SK_KEY_REDIAL || event == SK_KEY_NEWCALL) && !(sel >= 0 && view == 2))
            line = ref = 0;
    }
    syslog(LOG_INFO, "<-|SK[%d]:%u L=%u R=%x\n", slot, event, line, ref);
    SK_NoteUserKey(st, event, ref);
    // The EndCall timer is armed before the message leaves, so it is already running when the
    // answer arrives.
    if (event == SK_KEY_ENDCALL)
        SK_ArmEndCall(st, line, ref);
    return SccpSendSoftKeyEvent(st->link, event, line, ref);
}

// Names no line and no call: both go out as 0. SK_BackgroundSoftKey sends the same message and
// differs only in its log text, so the order of the two calls is what counts for the caller.
int SK_ForegroundSoftKey(StationContext* st, uint32_t event) {
    syslog(LOG_INFO, "<-|SK:%u(FG) L=%d, FGR=%x\n", event, 0, 0u);
    SK_NoteUserKey(st, event, 0);
    return SccpSendSoftKeyEvent(st->link, event, 0, 0);
}

int SK_BackgroundSoftKey(StationContext* st, uint32_t event) {
    syslog(LOG_INFO, "<-|SK:%u(BG) L=%d, BGR=%x\n", event, 0, 0u);
    SK_NoteUserKey(st, event, 0);
    return SccpSendSoftKeyEvent(st->link, event, 0, 0);
}

int SK_Stimulus(StationContext* st, uint32_t stimulus, uint32_t instance, int slot) {
    uint32_t ref = 0, status = 0;
    {
        SkCallLock g(SK_CallTableLock());
        const SkCallModel& m = st->calls;
        // Without a valid slot, for example -1, the reference stays 0 and the stimulus names no
        // call.
        if (validSlot(slot))
            ref = m.slot[slot].callRef;
        // Only a BLF speed dial carries a status word. It is that of the selected button, whose
        // index must be 0 to 5, so the caller has to select the right button first.
        const int sel = SK_SelectedLine(m);
        if (stimulus == SK_BTN_BLF_SPEEDDIAL && sel >= 0 && sel < 6)
            status = m.lineStatusWords[sel];
    }
    syslog(LOG_INFO, "<-|Stimulus %u (%u)\n", stimulus, instance);
    return SccpSendStimulus(st->link, stimulus, instance, ref, status);
}

int SK_SendOnHook(StationContext* st, int slot) {
    uint32_t line = 0, ref = 0;
    {
        SkCallLock g(SK_CallTableLock());
        // The on-hook message itself names no call. The slot serves the log and the EndCall timer,
        // so with slot -1 or a free slot the message still goes out but no timer is armed.
        if (validSlot(slot) && inUse(st->calls.slot[slot])) {
            line = st->calls.slot[slot].line;
            ref = st->calls.slot[slot].callRef;
        }
    }
    syslog(LOG_INFO, "<-|OnHook:%x\n", ref);
    if (ref)
        SK_ArmEndCall(st, line, ref);
    return SccpSendOnHook(st->link);
}

// ---- the gate ----

int SK_AdmissionGate(StationContext* st, uint32_t code, const char* text, uint32_t argument,
                     uint32_t extra) {
    bool waits;
    {
        SkCallLock g(SK_CallTableLock());
        // Clearing first means that a new action replaces one that was still waiting: at most one
        // action waits at a time.
        SK_SetPendingAction(0, 0, 0, 0, nullptr);
        SK_AdmitOffHook(st, 0);
        {
            // The admission guard nests inside the call-table lock and covers only the test and
            // the reset. Keep that order, and keep SK_SetPendingAction outside the guard's scope
            // as it is here.
            SkAdmitGuard a;
            SkAdmission& s = SK_AdmitState();
            // The action waits only if an answer is outstanding and a request for a direction is
            // still pending. If either is missing, the caller goes on now.
            waits = s.outstanding && s.pending.directions;
            // Answered already: the reply the reservation posted finds nothing waiting.
            if (!waits)
                s.pending.directions = 0;
        }
        if (waits)
            SK_SetPendingAction(SK_DIR_BOTH, code, argument, extra, text);
    }
    if (waits)
        syslog(LOG_INFO, "action %u waits for the admission\n", code);
    return waits ? 0 : 1;
}

void SK_GatedAction(StationContext* st, uint32_t code, const char* text, uint32_t argument,
                    uint32_t extra) {
    // On 0 the gate has already stored the action, so running it here as well would do it twice.
    if (!SK_AdmissionGate(st, code, text, argument, extra))
        return;
    if (code == SK_GATE_DIAL) {
        SK_DialNumber(st, text, argument);
        return;
    }
    // Nothing was stored on this path, so the action is built here and handed to the runner of
    // pending actions. The codes other than the dial thus need no second implementation for the
    // immediate case.
    SkPendingAction a{SK_DIR_BOTH, code, argument, extra, {}};
    SK_CopyText(a.text, sizeof a.text, text ? text : "");
    SK_RunPendingAction(st, a);
}

// ---- dialling ----

void SK_DialWithAdmission(StationContext* st, const char* text, uint32_t argument) {
    SK_Screen().predialDisplay = 0;
    // An empty number is not an error: it ends the dial mode and sends nothing.
    if (!text || !text[0]) {
        setDialMode(st, SK_DIAL_NONE);
        return;
    }
    char number[SK_DIAL_MAX];
    SK_CopyText(number, sizeof number, text);
    // Set before the gate is asked. While this mode lasts the GUI event handler drops the other
    // keys, so a second key cannot start another call during the wait.
    setDialMode(st, SK_DIAL_ADMISSION);
    SK_PostSoftKeyCard(st, -1);
    // On 0 the number waits as the pending action's text and pendingDial dials it after the grant;
    // the mode stays SK_DIAL_ADMISSION until then.
    if (SK_AdmissionGate(st, SK_GATE_DIAL, number, argument, 0))
        SK_DialNumber(st, number, argument);
}

// Dials at once if the focused call is already off hook. Otherwise it stores the number, asks for
// a new call, and hookDialWaiting sends the number once that call is there.
void SK_DialNumber(StationContext* st, const char* text, uint32_t offHookFlag) {
    if (!text || !text[0])
        return;
    char number[SK_DIAL_MAX];
    SK_CopyText(number, sizeof number, text);
    // A handset, headset or Bluetooth path is kept. With none of them in use the call needs a path
    // on the speaker side.
    if (!SK_PrivatePathNow())
        SK_SpeakerSidePath();
    bool offHook = false;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        const int f = SK_FocusedCall(m);
        if (f >= 0 && m.slot[f].state == SK_CS_OFFHOOK) {
            offHook = true;
            m.slot[f].userFlags |= SK_UF_DIAL_FOR_MODULE;
            m.dialMode = SK_DIAL_NONE;
        } else {
            // Mode and number are stored together, and before the request below is sent, so the
            // arriving off-hook call finds both.
            m.dialMode = SK_DIAL_WAITING;
            SK_CopyText(gActions.waitingNumber, sizeof gActions.waitingNumber, number);
        }
    }
    if (offHook) {
        SK_Screen().predialDisplay = 0;
        SccpDialingOut(st, number);
        return;
    }
    // A nonzero flag, such as the 2 of a lifted handset, sends the short off-hook message and is
    // noted as the user's key. With 0 the NewCall soft key opens the call on the selected line.
    if (offHookFlag)
        sendOffHookShort(st, offHookFlag);
    else
        SK_SoftKey(st, SK_CALL_SLOTS, SK_KEY_NEWCALL);
    SK_PostGuiRefresh(SK_REFRESH_REDRAW);
}

// Starts the dial-out of a number: binds the requesting module to the off-hook call, then posts
// the number digit by digit as GUI events, which the event handler's tail sends as keypad buttons.
void SccpDialingOut(StationContext* st, const char* number) {
    bool notify = false;
    uint32_t mod = 0, app = 0, line = 0;
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        m.dialMode = SK_DIAL_OUT;
        // The digits are typed in again by the posted events. Left in place, the old text would
        // end up in front of them.
        m.dialled[0] = 0;
        const int f = SK_FocusedCall(m);
        // The requester is bound only to an off-hook focused call and only for a real number;
        // otherwise it stays stored.
        if (number && number[0] && f >= 0 && m.slot[f].state == SK_CS_OFFHOOK) {
            CallSlot& s = m.slot[f];
            SkDialOutRequester& r = gActions.requester;
            s.moduleId = r.moduleId;
            s.applicationId = r.applicationId;
            s.notifyFlags = r.flags;
            syslog(LOG_DEBUG, "SccpDialingOut: phone='%s', modId=%d, applId=%d, flags=%d.\n", number,
                   r.moduleId, r.applicationId, static_cast<int>(r.flags));
            // Bit 8 of the flags asks for a call-state notice. The values are copied out so that
            // the notice goes out after the lock is released.
            notify = r.moduleId != 0 && (r.flags & 8u);
            mod = r.moduleId;
            app = r.applicationId;
            line = s.line;
            // Used once: without the reset the user's next own call would be credited to this
            // module.
            r = SkDialOutRequester{};
        }
    }
    if (notify)
        SK_Notify_Call_State(mod, app, line, 1, 0);
    if (number)
        for (size_t i = 0; i < SK_DIAL_MAX && number[i]; ++i) {
            const char c = number[i];
            // Only dialling characters pass, so "12-34" posts 1, 2, 3, 4.
            if ((c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+')
                SK_PostGuiEvent(0, SK_GUI_DIAL_OUT_DIGIT, static_cast<uint8_t>(c));
        }
    // The 0 ends the sequence. On it the tail sets the dial mode back to SK_DIAL_NONE, so it must
    // be posted even when there was no number.
    SK_PostGuiEvent(0, SK_GUI_DIAL_OUT_DIGIT, 0);
}

// ---- keys ----

void SK_Answer(StationContext* st, int slot) {
    uint32_t line = 0, ref = 0;
    {
        SkCallLock g(SK_CallTableLock());
        // From protocol version 5 on, the off-hook message names the line and the call. Below
        // that, or for a free slot, both go out as 0.
        if (SK_RegState().protocolVersion >= 5 && validSlot(slot) && inUse(st->calls.slot[slot])) {
            line = st->calls.slot[slot].line;
            ref = st->calls.slot[slot].callRef;
        }
    }
    syslog(LOG_INFO, "<-|OffHook:%d L=%u R:%x\n", 11, line, ref);
    SK_NoteUserKey(st, 11, ref);
    SccpSendOffHook(st->link, line, ref);
}

void SK_OffHookKey(StationContext* st, bool handsetLifted) {
    int c;
    uint32_t state, events;
    char digits[SK_DIAL_MAX];
    {
        SkCallLock g(SK_CallTableLock());
        SkCallModel& m = st->calls;
        c = SK_CurrentCall(m);
        // The current call's own soft keys decide what off hook means; without a call the idle
        // soft keys do. State, keys and digits are copied under one lock so that they belong
        // together.
        if (c >= 0) {
            state = m.slot[c].state;
            events = m.slot[c].softKeyEvents;
            m.slot[c].userFlags |= SK_UF_ANSWERED;
        } else {
            state = SK_CS_ONHOOK;
            events = m.idleSoftKeyEvents;
        }
        SK_CopyText(digits, sizeof digits, m.dialled);
    }
    const bool newCall = offers(events, SK_KEY_NEWCALL), answer = offers(events, 11);
    if (handsetLifted) {
        // An outgoing or connected call that offers neither NewCall nor Answer goes on as it is:
        // lifting the handset only renews the soft-key card.
        if ((state == SK_CS_RINGOUT || state == SK_CS_CONNECTED) && !newCall && !answer) {
            SK_PostSoftKeyCard(st, c);
        } else if (answer) {
            SK_Answer(st, c);
        } else if (!digits[0] || !newCall) {
            // Nothing typed, or no new call on offer: a plain off hook. Typed digits are dialled
            // only in the last branch, where NewCall is offered.
            SK_GatedAction(st, SK_GATE_OFFHOOK, nullptr, 2, 0);
        } else {
            SK_DialWithAdmission(st, digits, 2);
        }
        return;
    }
    // The send key needs NewCall or Answer on offer and otherwise only refreshes the soft keys.
    // Typed digits are dialled with flag 0, so SK_DialNumber opens the call with the NewCall soft
    // key instead of the short off hook.
    if (answer)
        SK_Answer(st, c);
    else if (!newCall)
        SK_PostGuiRefresh(SK_REFRESH_SOFTKEYS);
    else if (digits[0])
        SK_DialWithAdmission(st, digits, 0);
    else
        SK_GatedAction(st, SK_GATE_NEWCALL, nullptr,
                       callIndexFor(st, c >= 0 ? static_cast<uint32_t>(c) : 24u), 0);
}

void SK_OnHookKey(StationContext* st) {
    int c;
    uint32_t state = 0;
    {
        SkCallLock g(SK_CallTableLock());
        c = SK_CurrentCall(st->calls);
        if (c >= 0)
            state = st->calls.slot[c].state;
    }
    // Without a current call nothing is sent, and digits typed so far are kept.
    if (c < 0) {
        SK_PostGuiRefresh(SK_REFRESH_SOFTKEYS);
        return;
    }
    // A ringing or held call gets no on-hook message, but the steps below still run: the typed
    // digits are cleared and the tone is stopped.
    if (!notSendable(state))
        SK_SendOnHook(st, c);
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.dialled[0] = 0;
    }
    syslog(LOG_INFO, "6 calling MediaTerminationStopTone()\n");
    AUD_MT_StopTone();
}

void SK_HoldKey(StationContext* st) {
    int f;
    uint32_t events = 0;
    {
        SkCallLock g(SK_CallTableLock());
        f = SK_FocusedCall(st->calls);
        if (f >= 0)
            events = st->calls.slot[f].softKeyEvents;
    }
    // Event 10 is tried before 3. It is the key sent for held calls elsewhere and 3 the one for
    // connected calls, so one button works both ways, led by what the call's soft keys offer.
    if (f >= 0 && offers(events, 10))
        SK_SoftKey(st, f, 10);
    else if (f >= 0 && offers(events, 3))
        SK_SoftKey(st, f, 3);
    else
        syslog(LOG_INFO, "HOLD Not Processed\n");
}

int SK_KeypadButton(uint32_t ch) {
    if (ch == '*')
        return 14;
    if (ch == '#')
        return 15;
    if (ch == '+')
        return 16;
    // Character '7' is 55, so it gives button 7.
    if (ch >= 48 && ch <= 64)
        return static_cast<int>(ch) - 48;
    return -1;
}

void SK_KeypadDigit(StationContext* st, int slot, uint32_t ch) {
    // Without an audio path in use the digit is dropped before the call is looked at.
    if (!SK_PrivatePathNow() && !SK_SpeakerPathNow())
        return;
    const int button = SK_KeypadButton(ch);
    if (button < 0)
        return;
    uint32_t line, ref;
    {
        SkCallLock g(SK_CallTableLock());
        const SkCallModel& m = st->calls;
        // A free or invalid slot falls back to the focused call, so a digit still reaches a call
        // if its slot was released in the meantime.
        const int c = validSlot(slot) && inUse(m.slot[slot]) ? slot : SK_FocusedCall(m);
        if (c < 0 || notSendable(m.slot[c].state))
            return;
        line = m.slot[c].line;
        ref = m.slot[c].callRef;
    }
    syslog(LOG_DEBUG, "<-|Keypad:%d L=%u R=%x\n", button, line, ref);
    SccpSendKeypadButton(st->link, static_cast<uint32_t>(button), line, ref);
}

void SK_SpeedDialOrNumber(StationContext* st, uint32_t index, const char* number) {
    int f;
    uint32_t state = 0, line = 0;
    {
        SkCallLock g(SK_CallTableLock());
        f = SK_FocusedCall(st->calls);
        if (f >= 0) {
            state = st->calls.slot[f].state;
            line = st->calls.slot[f].line;
        }
    }
    if (f >= 0) {
        bool sent = true;
        switch (state) {
        // A ringing call is not touched and nothing is dialled.
        case SK_CS_RINGIN: return;
        // Each way of freeing the call depends on its state: connected is held with event 3, off
        // hook is ended, ringing out gets its line button pressed. In other states nothing is
        // sent, so the half-second wait is skipped too.
        case SK_CS_CONNECTED: SK_SoftKey(st, f, 3); break;
        case SK_CS_OFFHOOK: SK_SoftKey(st, f, SK_KEY_ENDCALL); break;
        case SK_CS_RINGOUT: SK_Stimulus(st, SK_BTN_LINE, line, f); break;
        default: sent = false; break;
        }
        if (sent)
            sleepTicks(50);
    }
    // A null number means that the index is dialled. An empty number is different: it goes to
    // SK_DialWithAdmission, which just ends the dial mode.
    if (!number)
        SK_GatedAction(st, SK_GATE_SPEEDDIAL, nullptr, index, 0);
    else
        SK_DialWithAdmission(st, number, 0);
}

void SK_EndPredial(StationContext* st) {
    {
        // Drops what an unfinished dial can leave behind: digits, mode, the waiting number and its
        // requester, then the pending action. Some callers already hold the call-table lock, so
        // this relies on the lock being recursive.
        SkCallLock g(SK_CallTableLock());
        st->calls.dialled[0] = 0;
        st->calls.dialMode = SK_DIAL_NONE;
        gActions.waitingNumber[0] = 0;
        gActions.requester = SkDialOutRequester{};
    }
    SK_ClearPendingAction(0);
}

// ---- requests of other modules ----

void SCCP_CALL_EVENT(StationContext* st, uint32_t eventId, const uint32_t* args, uint32_t nargs) {
    // The request starts at data word 1: module, application, flags or state, a word, the text.
    auto w = [&](uint32_t i) { return args && i <= nargs ? args[i] : 0u; };
    const uint32_t mod = w(1), app = w(2), flags = w(3);
    char text[SK_GUI_TEXT_MAX + 1];
    SK_EventText(args, nargs, 5, text, sizeof text);
    int slot = -1;
    uint32_t state = 0, callMod = 0, callApp = 0;
    {
        SkCallLock g(SK_CallTableLock());
        slot = SK_FocusedCall(st->calls);
        if (slot >= 0) {
            state = st->calls.slot[slot].state;
            callMod = st->calls.slot[slot].moduleId;
            callApp = st->calls.slot[slot].applicationId;
        }
    }
    // Zero ids match whichever call is focused, and nonzero ids must equal those bound in
    // SccpDialingOut. A module thus reaches a call it asked for, provided that call has the focus.
    const bool matches = slot >= 0 && (mod == 0 || mod == callMod) && (app == 0 || app == callApp);
    switch (eventId) {
    case 1:
        syslog(LOG_DEBUG, "SCCP_CALL_EVENT: Dial out '%s' with modId=%u, applId=%u, flags=%u.\n", text,
               mod, app, flags);
        if (!text[0])
            return;
        {
            // Stored before the dial event is handled, because SccpDialingOut takes the requester
            // from here once the call is off hook.
            SkCallLock g(SK_CallTableLock());
            gActions.requester = SkDialOutRequester{static_cast<uint16_t>(mod),
                                                    static_cast<uint16_t>(app), flags};
        }
        SccpOnGuiEvent(st, SK_GUI_DIAL_NUMBER, text);
        return;
    case 2:
        syslog(LOG_DEBUG, "SCCP_CALL_EVENT: Send DTMF '%s' with modId=%u, applId=%u, curcall=%u(%d,%d)\n",
               text, mod, app, static_cast<uint32_t>(slot), static_cast<int>(callMod),
               static_cast<int>(callApp));
        if (!matches || state != SK_CS_CONNECTED)
            return;
        // Each character becomes a digit event of its own, so it passes through the handler like a
        // key press.
        for (const char* p = text; *p; ++p)
            SK_PostGuiEvent(0, GUIEV_DIGIT, static_cast<uint8_t>(*p));
        return;
    case 3:
        syslog(LOG_DEBUG, "SCCP_CALL_EVENT: Call state to %d with modId=%u, applId=%u, curcall=%u(%d,%d)\n",
               static_cast<int>(flags), mod, app, static_cast<uint32_t>(slot), static_cast<int>(callMod),
               static_cast<int>(callApp));
        if (!matches)
            return;
        // The focused call's slot is the value: the events act on it.
        if (flags == 1 || flags == 2)
            SccpOnGuiEvent(st, GUIEV_ENDCALL | (static_cast<uint32_t>(slot) << 8), text);
        else if (flags == 3)
            SccpOnGuiEvent(st, 0x57u | (static_cast<uint32_t>(slot) << 8), text);
        return;
    default:
        syslog(LOG_DEBUG, "SCCP_CALL_EVENT: unkown event ID %d.\n", static_cast<int>(eventId));
        return;
    }
}

// ---- audio path ----

bool SK_PrivatePathNow() {
    const int p = AUD_getAudioPath();
    return p == SK_PATH_HANDSET || p == SK_PATH_HEADSET || p == SK_PATH_BLUETOOTH;
}

bool SK_SpeakerPathNow() {
    const int p = AUD_getAudioPath();
    return p == SK_PATH_SPEAKER || p == SK_PATH_DOCK_SPEAKER;
}

// Keeps a speaker path that is already in use. Otherwise a plugged-in headset comes first, then
// the dock speaker when the docking input reads 0, then the phone's own speaker.
void SK_SpeakerSidePath() {
    const int p = AUD_getAudioPath();
    if (p == SK_PATH_SPEAKER || p == SK_PATH_DOCK_SPEAKER)
        return;
    if (getGPIOStat(GPIO_STAT_HEADSET) == 1) {
        if (p != SK_PATH_HEADSET)
            AUD_setAudioPath(SK_PATH_HEADSET);
        return;
    }
    AUD_setAudioPath(getGPIOStat(GPIO_STAT_DOCKING) == 0 ? SK_PATH_DOCK_SPEAKER : SK_PATH_SPEAKER);
}

void SK_PrivateSidePath() {
    const int p = AUD_getAudioPath();
    // A Bluetooth path is kept, even with a headset plugged in. Otherwise the path changes only if
    // it differs from the wanted one.
    if (p == SK_PATH_BLUETOOTH)
        return;
    const int want = getGPIOStat(GPIO_STAT_HEADSET) == 1 ? SK_PATH_HEADSET : SK_PATH_HANDSET;
    if (p != want)
        AUD_setAudioPath(want);
}

// ---- soft-key lookups and the view ----

int SK_SoftKeyOfLabel(const char* label) {
    if (!label)
        return -1;
    for (int i = 0; i < 48; ++i) {
        const char* l = gSk.softKeyLabels[i];
        // Slots with no label or with event 0 are skipped. The comparison ignores case and stops
        // after 16 characters, and the first match wins.
        if (l && gSk.softKeyEvents[i] != 0 && strncasecmp(l, label, 16) == 0)
            return static_cast<int>(gSk.softKeyEvents[i]);
    }
    return -1;
}

uint32_t SK_SoftKeyOfGuiEvent(uint32_t eventId) {
    for (const GuiEventEntry* e = guiEventTable; e->id; ++e) {
        if (e->id != eventId)
            continue;
        // The part of the event's name after its first underscore is used as the label: a name
        // like KEY_Park would look up "Park". No underscore, or a label missing from the template,
        // gives 0, so no key is sent. The table ends at id 0.
        const char* under = strchr(e->name, '_');
        const int code = under ? SK_SoftKeyOfLabel(under + 1) : -1;
        return code > 0 ? static_cast<uint32_t>(code) : 0;
    }
    return 0;
}

void SK_RestoreBasicView() {
    // Zeroed first, so settings that are not filled in lead to view 0. Only a lineview of 1 leads
    // to view 2.
    GlobalModeSettings g{};
    SK_GlobalMode(&g);
    setBasicView(g.lineview == 1 ? 2 : 0);
}

void SK_InstallActions() {
    gSkHooks.offHook = hookOffHook;
    gSkHooks.onHook = hookOnHook;
    gSkHooks.keypad = hookKeypad;
    gSkHooks.callEvent = hookCall;
    gSkHooks.guiEvent = hookGui;
    gSkHooks.endPredial = SK_EndPredial;
    gSkHooks.dialWaitingNumber = hookDialWaiting;
    gSkHooks.selectAudioPath = SK_PrivateSidePath;
    // Runs a dial that had to wait at the gate; the gate's other codes are run without it.
    gSkPendingDial = pendingDial;
}
