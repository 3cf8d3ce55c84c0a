// The GUI event handler: every key and soft-key pick that matters to calls, in its order of
// handling, the event table, and the common tail (typed digits, the predial list, the digits
// of a dial-out).
#include "sk_actions.h"

#include "sk_admission.h"
#include "sk_predial.h"
#include "sk_recv.h"
#include "sk_screen.h"

#include "mosk_audio.h"
#include "mosk_cfg.h"
#include "mosk_gui.h"
#include "mosk_guievent.h"
#include "mosk_pdir.h"
#include "mosk_sig3.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

bool inUse(const CallSlot& s) { return s.callRef != 0; }
void sleepTicks(uint32_t ticks) { gSkActionOps.sleepMs(ticks * SK_TICK_MS); }

// Events whose soft key is found by the label in their event name.
constexpr uint8_t kByName[] = {0x4C, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53, 0x6B, 0x6C, 0x3D, 0x3E,
                               0x3F, 0x40, 0x41, 0x42, 0x43, 0x48, 0x49, 0x4A, 0x4B, 0x7A};
// table() asks this before its switch, so an id listed here is handled by its label alone.
bool byName(uint32_t id) {
    for (uint8_t e : kByName)
        if (e == id)
            return true;
    return false;
}

// What the handler reads of the call model at once.
struct Calls {
    // Slot numbers, negative when there is no such call. The matching state then stays 0, so test
    // the slot before relying on the state.
    int focused, current, connected;
    uint32_t focusedState, currentState, connectedState;
    uint32_t focusedEvents;
    // shown leaves out only hidden remote multiline calls, while visible leaves out each hidden
    // call. A hidden call on hold therefore counts as shown but not as visible.
    bool shown, visible;
    uint32_t dialMode;
    size_t dialledLen;
};

// Takes one consistent picture under a single lock. It goes stale as soon as a key is sent or the
// dialling is ended, so callers look again after such a step.
Calls look(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    const SkCallModel& m = st->calls;
    Calls c{};
    c.focused = SK_FocusedCall(m);
    c.current = SK_CurrentCall(m);
    c.connected = SK_ConnectedCall(m);
    if (c.focused >= 0) {
        c.focusedState = m.slot[c.focused].state;
        c.focusedEvents = m.slot[c.focused].softKeyEvents;
    }
    if (c.current >= 0)
        c.currentState = m.slot[c.current].state;
    if (c.connected >= 0)
        c.connectedState = m.slot[c.connected].state;
    for (const CallSlot& s : m.slot) {
        c.shown = c.shown || (inUse(s) && !(s.hidden && s.state == SK_CS_REMOTE_MULTILINE));
        c.visible = c.visible || (inUse(s) && !s.hidden);
    }
    c.dialMode = m.dialMode;
    c.dialledLen = strlen(m.dialled);
    return c;
}

void refresh(uint32_t reason) { SK_PostGuiRefresh(reason); }

// Ends typing only. A waiting number, its requester and a pending action stay, which is why
// cancelling goes through SK_EndPredial instead.
void clearDial(StationContext* st) {
    SK_Screen().predialDisplay = 0;
    SkCallLock g(SK_CallTableLock());
    st->calls.dialled[0] = 0;
    st->calls.dialMode = SK_DIAL_NONE;
}

void setDialled(StationContext* st, const char* text) {
    SkCallLock g(SK_CallTableLock());
    SK_CopyText(st->calls.dialled, sizeof st->calls.dialled, text);
}

// Appends a digit when fewer than 32 are typed: 1 appended.
int appendDigit(StationContext* st, uint32_t ch) {
    SkCallLock g(SK_CallTableLock());
    char* d = st->calls.dialled;
    const size_t n = strlen(d);
    // With 31 digits typed, the next one goes to d[31] and the terminator to d[32], so the buffer
    // must hold at least 33 characters. With 32 typed the digit is refused.
    if (n >= SK_DIGITS_MAX)
        return 0;
    d[n] = static_cast<char>(ch);
    d[n + 1] = 0;
    return 1;
}

// Callers work on the copy, so the lock is not held while they search, send or post.
void copyDialled(StationContext* st, char (&out)[SK_DIAL_MAX]) {
    SkCallLock g(SK_CallTableLock());
    SK_CopyText(out, sizeof out, st->calls.dialled);
}

bool anyPath() { return SK_PrivatePathNow() || SK_SpeakerPathNow(); }

// Deselects every line and selects the focused call's line.
void selectFocusedLine(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    SkCallModel& m = st->calls;
    for (int i = 0; i < SK_LINE_BUTTONS; ++i)
        m.button[i].selected = 0;
    // The lines are deselected first, so if there is no focused call, or its line has no button,
    // no line is left selected.
    const int f = SK_FocusedCall(m);
    const int b = f >= 0 ? SK_LineOfCall(m, f) : -1;
    if (b >= 0)
        SK_SelectLineIndex(m, b);
}

// Frees the focused call before a feature key: a connected call is held, one being set up or
// ringing out ended; off hook, held and reverting calls stay.
void freeFocused(StationContext* st) {
    const Calls c = look(st);
    if (c.focused < 0)
        return;
    // The default covers the states not listed, ringing in included, and ends the call.
    switch (c.focusedState) {
    case SK_CS_CONNECTED: SK_SoftKey(st, c.focused, 3); break;
    case SK_CS_OFFHOOK:
    case SK_CS_HOLD:
    case SK_CS_17:
    case SK_CS_HOLD_REVERT: return;
    default: SK_SoftKey(st, c.focused, SK_KEY_ENDCALL); break;
    }
    // Reached only if a key was sent; the half second lets it take effect before the caller opens
    // the next call.
    sleepTicks(50);
}

void newCall(StationContext* st, uint32_t code, uint32_t index) {
    const int view = getBasicView();
    // 25 stands for "no index". The caller's index is used only in view 2 with a call line
    // selected, the same rule as for the send key.
    uint32_t idx = 25;
    {
        SkCallLock g(SK_CallTableLock());
        const int sel = SK_SelectedLine(st->calls);
        if (view == 2 && sel >= 0 && SK_IsCallLine(st->calls, sel))
            idx = index;
    }
    SK_GatedAction(st, code, nullptr, idx, 0);
}

// A ringing current call whose soft keys offer the key of event code 31.
int findRingingCallWithKey(StationContext* st) {
    SkCallLock g(SK_CallTableLock());
    const SkCallModel& m = st->calls;
    const int c = SK_CurrentCall(m);
    // Only the current call is looked at, and only while it rings and is not hidden.
    if (c < 0 || m.slot[c].state != SK_CS_RINGIN || m.slot[c].hidden)
        return -1;
    // The set number comes from the call and indexes an array below, so it is checked at both
    // ends.
    const int32_t set = m.slot[c].softKeySet;
    if (set < 0 || set >= static_cast<int32_t>(kSccpSoftKeySetMax))
        return -1;
    const SccpSoftKeySet& keys = SK_RegState().softKeySets.sets[set];
    for (uint32_t k = 0; k < 16; ++k) {
        // Bit k of the mask switches position k of the set on.
        if (!(m.slot[c].softKeyMask & (1u << k)))
            continue;
        // Template indices count from 1 and 0 marks an empty position. With templateIndex[3] = 5,
        // position 3 shows label 4 and sends event 4 of the arrays.
        const uint32_t idx = keys.templateIndex[k];
        if (idx < 1 || idx > kSccpSoftKeyTemplateMax)
            continue;
        const char* label = gSk.softKeyLabels[idx - 1];
        if (label && label[0] && gSk.softKeyEvents[idx - 1] == 31)
            return c;
    }
    return -1;
}

void endKey(StationContext* st) {
    const int view = getBasicView();
    const Calls c = look(st);
    // The key first works as "back": from view 2 it leads to the calls, or to the basic view if
    // there are none. No call is ended in that case.
    if (view == 2) {
        if (c.shown)
            setBasicView(1);
        else
            SK_RestoreBasicView();
        refresh(SK_REFRESH_REDRAW);
    } else if (view == 0 && !c.shown) {
        SK_RestoreBasicView();
        refresh(SK_REFRESH_REDRAW);
    } else if (findRingingCallWithKey(st) < 0) {
        // Reached from the call view, or from view 0 with calls shown. A ringing call that offers
        // key 31 is left ringing; otherwise the key works as on hook.
        SK_OnHookKey(st);
    }
}

void afterHook(StationContext* st) {
    // Ends a dial in progress, then makes sure that a line is selected. The calls are looked at
    // again afterwards, because the reset check depends on what remains.
    if (look(st).dialMode != SK_DIAL_NONE)
        SK_EndPredial(st);
    {
        SkCallLock g(SK_CallTableLock());
        SK_EnsureSelectedLine(st->calls);
    }
    if (look(st).shown && getBasicView() == 1)
        SK_CheckWlanLossReset();
}

void sendKey(StationContext* st) {
    const Calls c = look(st);
    // A visible call or typed digits give the key a meaning at once, so SK_OffHookKey decides. The
    // predial list below is for an idle phone with nothing typed.
    if (c.visible || c.dialledLen) {
        SK_OffHookKey(st, false);
        return;
    }
    if (gSk.offHookMode) {
        SK_GatedAction(st, SK_GATE_OFFHOOK, nullptr, 2, 0);
        return;
    }
    SkScreenState& sc = SK_Screen();
    // Second press with the list open: the newest placed number is dialled. If there is none, or
    // the record cannot be read, nothing happens and the list stays.
    if (sc.predialDisplay) {
        CidRecord e{};
        if (SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &e, CID_NEWEST) != 0)
            e = CidRecord{};
        // Terminated by force, since the number is used as a string from here on.
        e.number[sizeof e.number - 1] = 0;
        if (e.number[0]) {
            sc.predialDisplay = 0;
            setDialled(st, e.number);
            SK_OffHookKey(st, false);
        }
    } else if (c.dialMode == SK_DIAL_NONE) {
        // First press: only the flag is set here. The tail runs for this same event, sees the flag
        // and, if there is no call, opens the predial list.
        sc.predialDisplay = 1;
    }
}

// Dials what is typed or stored for a callback. The choice goes in this order: ringing call,
// stored callback, nothing typed, connected call, plain dial.
void dialPath(StationContext* st) {
    SK_Screen().predialDisplay = 0;
    char dialled[SK_DIAL_MAX], callback[SK_DIAL_MAX];
    {
        SkCallLock g(SK_CallTableLock());
        st->calls.dialMode = SK_DIAL_NONE;
        // Both texts are copied now because the steps below clear them in the model before they
        // are dialled.
        SK_CopyText(dialled, sizeof dialled, st->calls.dialled);
        SK_CopyText(callback, sizeof callback, st->calls.callbackText);
    }
    const Calls c = look(st);
    // Nothing is dialled while a call rings. The user gets a prompt only if a number was actually
    // dropped.
    if (c.focused >= 0 && c.focusedState == SK_CS_RINGIN) {
        if (dialled[0] || callback[0]) {
            SK_ClearCallbackDial(st);
            SendStatusPromptIdToGui(6, 0x50001, 1, 3, 0, 551);
        }
        setDialled(st, "");
        return;
    }
    if (!anyPath())
        SK_SpeakerSidePath();
    // The stored callback number wins over typed digits; both being set, the callback is dialled.
    if (callback[0]) {
        SK_ClearCallbackDial(st);
        SK_SpeedDialOrNumber(st, 0, callback);
    } else if (!dialled[0]) {
        // Nothing to dial, so a plain new call is opened. Index 24 means the selected line and
        // counts only in view 2.
        newCall(st, SK_GATE_NEWCALL, 24);
    } else if (c.focused >= 0 && c.focusedState == SK_CS_CONNECTED) {
        // During a connected call the number is not dialled at once but armed as a callback. Arm
        // it before the digits are cleared, as they are still in the model at that point.
        SK_ArmCallbackDial(st);
        setDialled(st, "");
        setBasicView(1);
        refresh(SK_REFRESH_REDRAW);
    } else {
        SK_SpeedDialOrNumber(st, 0, dialled);
    }
}

// The speed-dial card of a personal speed dial.
void postFoundCard(const DirRecord& r, uint32_t type, const char* number) {
    // Indexed by the entry's number type, so the type passed in must be below PDIR_NUMBER_TYPES.
    static const char* const kIcons[PDIR_NUMBER_TYPES] = {"icon_work.png", "icon_home.png",
                                                          "icon_cell.png", "icon_fax.png"};
    // Without memory the card and its pause are skipped, and the caller still dials.
    auto text = std::unique_ptr<char[]>(new (std::nothrow) char[SK_CARD_TEXT_MAX]);
    if (!text)
        return;
    SkCardBuf b;
    SK_CardInit(b, text.get(), SK_CARD_TEXT_MAX);
    SK_CardPut(b, "<card id=\"dynamiccard\"><timer value=\"0\"/><window width=\"wide\" highlight=\"no\" "
                  "delimit=\"no\"><title><icon id=\"Directories.png\"/>&nbsp;__Speed Dial;</title><prompt>"
                  "<icon id=\"icon_search.png\"/>&nbsp;__Found;</prompt><br/><br/><item type=\"menu\" "
                  "flags=\"u-\"><icon id=\"icon_person.png\"/>");
    SK_CardText(b, SK_FormatEntryName(reinterpret_cast<const uint8_t*>(&r)));
    SK_CardPrintf(b, "</item><item type=\"menu\" flags=\"u-\"><icon id=\"%s\"/>", kIcons[type]);
    SK_CardText(b, number);
    SK_CardPut(b, "</item></window><keybindings/></card>");
    // A card that did not fit is cut off in the middle of its markup, so it is not shown.
    if (b.full)
        return;
    postDynamicCard(text.get(), GUIQ_DYNAMIC_CARD);
    // Keeps the card up for 1.5 seconds before the caller starts to dial. The dispatcher thread is
    // blocked for that time.
    gSkActionOps.sleepMs(1500);
}

void speedDial(StationContext* st, uint32_t v) {
    // Values below 100 name a speed-dial button, of which 1 to 9 count. Values from 100 on carry a
    // digit, 105 being digit 5, and are combined with what has been typed.
    if (v < 100) {
        int b;
        {
            SkCallLock g(SK_CallTableLock());
            b = v >= 1 && v <= 9 ? SK_FindButtonOf(st->calls, v, SK_BTN_SPEEDDIAL) : -1;
            // A button without content is treated as if it did not exist, so the focused call is
            // not held or ended for nothing.
            if (b >= 0 && !SK_ButtonHasContent(st->calls, b))
                b = -1;
        }
        if (b < 0)
            return;
        // The checks above come first because this step already changes the user's call.
        freeFocused(st);
        selectFocusedLine(st);
        setBasicView(1);
        clearDial(st);
        SK_GatedAction(st, SK_GATE_SPEEDDIAL, nullptr, v, 0);
        return;
    }
    const uint32_t digit = v - 100;
    char d[SK_DIAL_MAX];
    copyDialled(st, d);
    const size_t len = strlen(d);
    // Only one or two typed characters can form an index; with none or more than two the event is
    // ignored.
    if (len != 1 && len != 2)
        return;
    uint32_t index = digit;
    // One character typed: the index is the digit itself. Two typed: the first gives the tens, so
    // "25" with value 105 is entry 25. A first character other than 1 to 9 gives index 0.
    if (len == 2)
        index = d[0] >= '1' && d[0] <= '9' ? 10u * static_cast<uint32_t>(d[0] - '0') + digit : 0u;
    if (index == 0) {
        uint32_t mode;
        {
            SkCallLock g(SK_CallTableLock());
            // Index 0 turns the first typed character into "+": "0" becomes "+", and "05" becomes
            // "+5". The predial list is searched again for the new text if dialling is in
            // progress.
            st->calls.dialled[0] = '+';
            SK_CopyText(d, sizeof d, st->calls.dialled);
            mode = st->calls.dialMode;
        }
        if (mode != SK_DIAL_NONE) {
            SK_PredialSearch(st, d, 0);
            refresh(SK_REFRESH_REDRAW);
        }
        return;
    }
    // Index 1 is voice mail: a configured web address is opened in the GUI without its
    // seven-character scheme prefix, and otherwise the voice-mail action goes through the gate.
    if (index == 1) {
        auto url = std::make_unique<URLSettings>();
        if (getURLSettings(url.get()) == 0)
            url->msgUrl[0] = 0;
        // Terminated before the comparison, whatever the settings held.
        url->msgUrl[sizeof url->msgUrl - 1] = 0;
        if (strncmp(url->msgUrl, "http://", 7) == 0) {
            SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_OPEN_URL, url->msgUrl + 7);
        } else {
            clearDial(st);
            SK_GatedAction(st, SK_GATE_VOICEMAIL, nullptr, 0, 0);
        }
        return;
    }
    SpeedDialEntry e{};
    auto r = std::make_unique<DirRecord>();
    // No such entry: the GUI gets the index as text, and the posted cancel event then ends the
    // dialling in its own turn.
    if (!spddial_get_entry(index, &e, r.get())) {
        char t[16];
        snprintf(t, sizeof t, "%u", index);
        SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_SPEEDDIAL_INDEX, t);
        SK_PostGuiEvent(0, GUIEV_CANCEL, 0);
        return;
    }
    // Points into the record r, which lives until the end of this function, so it stays valid for
    // the card.
    const char* number = r->number[e.numberType];
    // dialPath takes the number from the model, so it must be stored there first.
    setDialled(st, number);
    postFoundCard(*r, e.numberType, number);
    dialPath(st);
}

void cancelDialling(StationContext* st, uint32_t id) {
    {
        // The lock is held throughout although SK_EndPredial and look() take it again, so this
        // relies on the lock being recursive.
        SkCallLock g(SK_CallTableLock());
        const SkCallModel& m = st->calls;
        const int f = SK_FocusedCall(m);
        const uint32_t fs = f >= 0 ? m.slot[f].state : 0;
        // A call is cancelled only while it is being set up: number waiting or going out, or
        // focused call proceeding, off hook or ringing out. A connected or held call survives the
        // cancel key.
        if (m.dialMode == SK_DIAL_WAITING || m.dialMode == SK_DIAL_OUT || fs == SK_CS_PROCEED ||
            fs == SK_CS_OFFHOOK || fs == SK_CS_RINGOUT) {
            SK_CancelCall(st);
            // The quiet cancel event does the same work but shows no prompt.
            if (id == GUIEV_CANCEL)
                SendStatusPromptIdToGui(6, 0x50004, 1, 4, 9, 5726);
        }
        // After the test above, because it sets the dial mode back to SK_DIAL_NONE.
        SK_EndPredial(st);
        if (!look(st).shown)
            SK_RestoreBasicView();
    }
    {
        SkCallLock g(SK_CallTableLock());
        SK_EnsureSelectedLine(st->calls);
    }
    refresh(SK_REFRESH_REDRAW);
}

void viewKeys(StationContext* st, uint32_t id) {
    const int view = getBasicView();
    const Calls c = look(st);
    switch (id) {
    case 0x58:
    case 0x59:
    case 0x5A:
        // The three events stand for views 0, 1 and 2 in order: 0x59 minus 0x58 is view 1.
        if (view != static_cast<int>(id - 0x58))
            setBasicView(static_cast<int>(id - 0x58));
        refresh(SK_REFRESH_REDRAW);
        return;
    case GUIEV_VIEW_RIGHT:
        if (view == 0) {
            // View 1 shows the calls, so without calls the step goes from 0 straight to 2. The
            // left key does the same in reverse.
            setBasicView(c.shown ? 1 : 2);
            refresh(SK_REFRESH_REDRAW);
        } else if (view == 1) {
            setBasicView(2);
            refresh(SK_REFRESH_REDRAW);
        }
        return;
    case GUIEV_VIEW_LEFT:
        if (view == 2) {
            // Held while selectFocusedLine below takes it again, so the lock must be recursive
            // here too.
            SkCallLock g(SK_CallTableLock());
            SkCallModel& m = st->calls;
            if (!c.shown) {
                // Leaving view 2 with something other than a line button selected: the selection
                // goes back to the focused call's line, if there is one.
                const int sel = SK_SelectedLine(m);
                if (sel < 0 || m.button[sel].type != SK_BTN_LINE)
                    selectFocusedLine(st);
                setBasicView(0);
                SK_Screen().idleViewRequest = 1;
            } else {
                SK_EnsureSelectedLine(m);
                setBasicView(1);
            }
            refresh(SK_REFRESH_REDRAW);
        } else if (view == 1) {
            setBasicView(0);
            refresh(SK_REFRESH_REDRAW);
        }
        return;
    default: {   // up and down
        const int dir = id == GUIEV_UP ? -1 : 1;
        int moved = -1;
        {
            SkCallLock g(SK_CallTableLock());
            // Up and down move the line in view 2 and the call in view 1; in view 0 moved stays
            // -1, so nothing is redrawn.
            if (view == 2)
                moved = SK_MoveLine(st->calls, dir);
            else if (view == 1) {
                moved = SK_ScrollCall(st->calls, dir);
                if (moved >= 0)
                    st->calls.cursorMark = 1;
            }
        }
        if (moved >= 0)
            refresh(SK_REFRESH_REDRAW_NOW);
        return;
    }
    }
}

void lineKey(StationContext* st, uint32_t v) {
    syslog(LOG_DEBUG, "#### line :%u\n", v);
    bool exists;
    {
        SkCallLock g(SK_CallTableLock());
        // A line number the phone does not have is ignored before a call is held for it.
        exists = SK_LineByInstance(st->calls, v) >= 0;
    }
    if (!exists)
        return;
    const Calls c = look(st);
    if (c.visible && c.focused >= 0) {
        uint32_t line;
        {
            SkCallLock g(SK_CallTableLock());
            line = st->calls.slot[c.focused].line;
        }
        // The button of the focused call's own line acts on that call: a held call is resumed, an
        // off-hook one ended. In other states the press does nothing, and no second call is
        // opened.
        if (line == v) {
            const uint32_t s = c.focusedState;
            if (s == SK_CS_17 || s == SK_CS_HOLD || s == SK_CS_HOLD_REVERT)
                SK_SoftKey(st, c.focused, 10);
            else if (s == SK_CS_OFFHOOK)
                SK_SoftKey(st, c.focused, SK_KEY_ENDCALL);
            return;
        }
        // Another line was pressed, so the connected call is held before the new call is opened on
        // line v.
        if (c.focusedState == SK_CS_CONNECTED)
            SK_SoftKey(st, c.focused, 3);
    }
    SK_GatedAction(st, SK_GATE_NEWCALL_LINE, nullptr, v, 0);
}

void mute(const Calls& c) {
    // Without a connected call the key does nothing, so the mute state cannot be changed in
    // advance.
    if (c.connected < 0 || c.connectedState != SK_CS_CONNECTED)
        return;
    // The GUI's status decides the direction and is changed together with the media side, so the
    // two must be kept in step. Tone 16 goes with unmuting and 15 with muting.
    if (GUI_getMuteStatus()) {
        GUI_setMuteStatus(0);
        AUD_MT_Mute(0);
        AUD_MT_StartTone(16, 1);
    } else {
        GUI_setMuteStatus(1);
        AUD_MT_Mute(1);
        AUD_MT_StartTone(15, 1);
    }
}

void conferenceKey(StationContext* st) {
    // This marker is shared with transferKey, so each key knows whether the other has begun: 0
    // nothing, 3 transfer, 4 conference. The first press starts, the second completes and sets it
    // back to 0.
    uint32_t& k = SK_Actions().confXfer;
    if (k == 0) {
        syslog(LOG_INFO, "CONF 0\n");
        SK_ForegroundSoftKey(st, SK_KEY_CONFRN);
        k = 4;
    } else if (k == 4) {
        syslog(LOG_INFO, "CONF 1\n");
        SK_BackgroundSoftKey(st, SK_KEY_CONFRN);
        k = 0;
    } else if (k == 3) {
        // A transfer was begun and the user now wants a conference: start and completion are sent
        // in one press, half a second apart.
        syslog(LOG_INFO, "CONF 2\n");
        SK_ForegroundSoftKey(st, SK_KEY_CONFRN);
        sleepTicks(50);
        SK_BackgroundSoftKey(st, SK_KEY_CONFRN);
        k = 0;
    }
}

void transferKey(StationContext* st) {
    uint32_t& k = SK_Actions().confXfer;
    if (k == 0) {
        syslog(LOG_INFO, "*** xfer 0\n");
        SK_ForegroundSoftKey(st, 4);
        k = 3;
    } else if (k == 3) {
        // The second press completes the transfer with another foreground key, whereas the
        // conference completes with a background key.
        syslog(LOG_INFO, "*** xfer 1\n");
        SK_ForegroundSoftKey(st, 4);
        k = 0;
    } else if (k == 4) {
        // A conference was begun: the background key goes first, then the foreground one, the
        // reverse of the switch in conferenceKey.
        syslog(LOG_INFO, "*** xfer 2\n");
        SK_BackgroundSoftKey(st, 4);
        sleepTicks(50);
        SK_ForegroundSoftKey(st, 4);
        k = 0;
    }
}

void userDataResponse(StationContext* st, const char* text) {
    SccpUserDataIds ids{};
    {
        SkCallLock g(SK_CallTableLock());
        // Taken and cleared in one step, so the request's ids are used for one answer; a further
        // response would go out with zero ids.
        ids = st->calls.userData;
        st->calls.userData = SccpUserDataIds{};
        st->calls.userDataSet = 0;
    }
    // The V1 form of the message is used from protocol version 5 on.
    if (SK_RegState().protocolVersion >= 5)
        SccpSendDeviceToUserDataResV1(st->link, ids, text);
    else
        SccpSendDeviceToUserDataRes(st->link, ids, text);
}

void sendSpoolFile(StationContext* st, const char* name) {
    // An empty name still answers the request, with empty data. A file that cannot be read sends
    // nothing and leaves the request's ids in place.
    if (!name[0]) {
        userDataResponse(st, "");
        return;
    }
    // Room for the largest file of 2,000 bytes and the terminator.
    auto data = std::unique_ptr<char[]>(new (std::nothrow) char[SK_USERDATA_FILE_MAX + 1]);
    if (!data)
        return;
    if (SK_ReadSpoolFile(name, data.get(), SK_USERDATA_FILE_MAX + 1) < 0)
        return;
    userDataResponse(st, data.get());
}

void deviceToUserData(StationContext* st, const uint32_t* words, uint32_t nwords) {
    // Words count from 1; a missing one reads as 0, so an event without words yields zero ids.
    auto w = [&](uint32_t i) { return words && i <= nwords ? words[i] : 0u; };
    SccpUserDataIds ids{};
    ids.appId = w(1);
    ids.line = w(2);
    ids.callRef = w(3);
    ids.transactionId = w(4);
    char data[SK_GUI_TEXT_MAX + 1];
    SK_EventText(words, nwords, 5, data, sizeof data);
    syslog(LOG_INFO, "<-|UserData<%u:%u:%u:%u:%s>\n", ids.appId, ids.line, ids.callRef,
           ids.transactionId, data);
    SccpSendDeviceToUserData(st->link, ids, data, static_cast<uint32_t>(strlen(data)));
}

// The event table: true when the row stops the handling (no tail).
bool table(StationContext* st, uint32_t id, uint32_t v, char (&T)[SK_GUI_TEXT_MAX + 1],
           const uint32_t* words, uint32_t nwords) {
    // The value doubles as a slot number for call events. It may be up to 255, and SK_SoftKey
    // sends nothing for one that is not a call in use or the selected-line number.
    const int slot = static_cast<int>(v);
    if (byName(id)) {
        const uint32_t code = SK_SoftKeyOfGuiEvent(id);
        // Code 0 means that the key is not in the soft-key template, so nothing is sent.
        if (code)
            SK_SoftKey(st, slot, code);
        return false;
    }
    switch (id) {
    case 0x32:
        gSkActionOps.watchdogStop();
        return false;
    case 0x58: case 0x59: case 0x5A: case GUIEV_VIEW_RIGHT: case GUIEV_VIEW_LEFT: case GUIEV_UP:
    case GUIEV_DOWN:
        viewKeys(st, id);
        return false;
    case GUIEV_PAGE_UP:
    case GUIEV_PAGE_DOWN:
        SK_Screen().predialDisplay = 0;
        SK_PredialPage(st, id);
        return false;
    case GUIEV_SET_PREDIAL:
        // Only a nonzero selection closes the predial display. This is the one event that returns
        // true and thereby skips the tail.
        if (v != 0)
            SK_Screen().predialDisplay = 0;
        SIG3GUI_Select_PredDial(st, v);
        return true;
    case 0x68: {
        const Calls c = look(st);
        // Answers only a ringing focused call; the flag is set before the answer goes out.
        if (c.focused >= 0 && c.focusedState == SK_CS_RINGIN) {
            SK_SetUserFlags(st, c.focused, SK_UF_ANSWERED);
            SK_Answer(st, c.focused);
        }
        return false;
    }
    case GUIEV_ACCEPT: {
        // While call preservation is at 1, the first press only acknowledges it and the calls are
        // left alone.
        if (st->callPreservation == 1) {
            st->callPreservation = 2;
            return false;
        }
        const Calls c = look(st);
        // One key, tried in order: answer a ringing call, resume a held one, end a connected one,
        // end one that rings out or whispers. With both a ringing and a connected call, the
        // ringing one is answered if it has the focus.
        if (c.focused >= 0 && c.focusedState == SK_CS_RINGIN) {
            SK_SetUserFlags(st, c.focused, SK_UF_ANSWERED);
            SK_Answer(st, c.focused);
        } else if (c.current >= 0 && (c.currentState == SK_CS_17 || c.currentState == SK_CS_HOLD ||
                                      c.currentState == SK_CS_HOLD_REVERT)) {
            SK_SoftKey(st, c.current, 10);
        } else if (c.connected >= 0 && c.connectedState == SK_CS_CONNECTED) {
            SK_SoftKey(st, c.connected, SK_KEY_ENDCALL);
            st->callPreservation = 2;
        } else if (c.focused >= 0 &&
                   (c.focusedState == SK_CS_RINGOUT || c.focusedState == SK_CS_WHISPER)) {
            SK_SoftKey(st, c.focused, SK_KEY_ENDCALL);
        }
        return false;
    }
    case GUIEV_MUTE:
        mute(look(st));
        return false;
    case GUIEV_PRIVACY:
        SK_Stimulus(st, SK_BTN_PRIVACY, 0, -1);
        return false;
    case GUIEV_SOFTKEY_LABEL: {
        // -1 means that the template has no such label, so the press is ignored.
        const int code = SK_SoftKeyOfLabel(T);
        if (code > 0)
            SK_SoftKey(st, slot, static_cast<uint32_t>(code));
        return false;
    }
    case 0x65:
        SK_GatedAction(st, SK_GATE_SOFTKEY21, nullptr, v, 0);
        return false;
    case GUIEV_REDIAL:
        newCall(st, SK_GATE_REDIAL, v);
        return false;
    case GUIEV_NEWCALL:
        newCall(st, SK_GATE_NEWCALL, v);
        return false;
    case GUIEV_ENDCALL:
        SK_SoftKey(st, slot, SK_KEY_ENDCALL);
        // Calls are looked at after the key was sent; the reset check runs only if some are still
        // shown in the call view.
        if (look(st).shown && getBasicView() == 1)
            SK_CheckWlanLossReset();
        return false;
    case 0x56: SK_SoftKey(st, slot, 3); return false;
    case 0x57: SK_SoftKey(st, slot, 10); return false;
    case 0x39: SK_SoftKey(st, slot, 8); return false;
    case GUIEV_ANSWER:
    case 0x7F:
        // The flag is set before the key, as in the other answer paths. Here the answer is sent as
        // soft key 11, not as an off-hook message.
        SK_SetUserFlags(st, slot, SK_UF_ANSWERED);
        SK_SoftKey(st, slot, 11);
        return false;
    case 0x37:
    case 0x3C: {
        {
            SkCallLock g(SK_CallTableLock());
            // Starting a transfer or conference arms a stored callback number, before the key
            // itself is sent.
            if (st->calls.callbackText[0])
                st->calls.callbackArmed = 1;
        }
        SK_SoftKey(st, slot, id == 0x37 ? 4u : uint32_t{SK_KEY_CONFRN});
        return false;
    }
    case 0x38: SK_SoftKey(st, slot, 5); return false;
    case 0x30: SK_BackgroundSoftKey(st, 10); return false;
    case 0x31: SK_ForegroundSoftKey(st, 10); return false;
    case 0x2F: SK_ForegroundSoftKey(st, 3); return false;
    case GUIEV_HOLD_TOGGLE: SK_HoldKey(st); return false;
    case GUIEV_CONFERENCE: conferenceKey(st); return false;
    case GUIEV_TRANSFER: transferKey(st); return false;
    case GUIEV_BACKSPACE: {
        const Calls c = look(st);
        // With a current call and an audio path, the backspace soft key goes out as well as the
        // local digit being removed.
        if (anyPath() && c.current >= 0)
            SK_SoftKey(st, c.current, 8);
        char d[SK_DIAL_MAX];
        uint32_t mode;
        {
            SkCallLock g(SK_CallTableLock());
            const size_t n = strlen(st->calls.dialled);
            if (n == 0)
                return false;
            st->calls.dialled[n - 1] = 0;
            SK_CopyText(d, sizeof d, st->calls.dialled);
            mode = st->calls.dialMode;
        }
        // The shorter text gives a different list, so the search is repeated; outside dialling
        // there is no list to renew.
        if (mode != SK_DIAL_NONE) {
            SK_Screen().predialDisplay = 0;
            SK_PredialSearch(st, d, 0);
            refresh(SK_REFRESH_REDRAW);
        }
        return false;
    }
    case GUIEV_ONHOOK:
        SK_OnHookKey(st);
        afterHook(st);
        return false;
    case GUIEV_END:
        endKey(st);
        afterHook(st);
        return false;
    case 0x80: case 0x81: case 0x82: return false;
    case 0x84:
        syslog(LOG_DEBUG, "%s: HFG_SPEEDDIAL with index = %u\n", "SccpOnGuiEvent", v);
        return false;
    case GUIEV_SEND:
        sendKey(st);
        return false;
    case GUIEV_ABBR_DIAL: {
        char d[SK_DIAL_MAX];
        copyDialled(st, d);
        if (!d[0])
            return false;
        long n = strtol(d, nullptr, 10);
        // Only 1 to 100 are usable. "7" gives 7, while "0", "250" or text that is not a number
        // gives 100.
        if (n < 1 || n > 100)
            n = 100;
        SK_Stimulus(st, SK_BTN_SPEEDDIAL, static_cast<uint32_t>(n), -1);
        clearDial(st);
        return false;
    }
    case GUIEV_SPEEDDIAL:
        speedDial(st, v);
        return false;
    case GUIEV_DIRECTORY: {
        // Until the directory is ready the user gets a prompt, and the typed digits are kept.
        if (gDir_get_status() < PDIR_READY) {
            SendStatusPromptIdToGui(5, 0, 0, 2, 0, 6194);
            return false;
        }
        char d[SK_DIAL_MAX];
        copyDialled(st, d);
        // The typed digits are passed on before the posted cancel event, handled later, clears
        // them.
        SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_OPEN_DIRECTORY, d);
        SK_PostGuiEvent(0, GUIEV_CANCEL, 0);
        return false;
    }
    case 0x74:
    case 0x75:
    case 0x70: {
        const uint32_t type = id == 0x74   ? uint32_t{SK_BTN_BLF_SPEEDDIAL}
                              : id == 0x75 ? uint32_t{SK_BTN_INTERCOM}
                                           : uint32_t{SK_BTN_PARK};
        {
            SkCallLock g(SK_CallTableLock());
            const int b = SK_FindButtonOf(st->calls, v, type);
            // Value 0, an unknown button or one without content stops here, before the focused
            // call is held or ended.
            if (v == 0 || b < 0 || !SK_ButtonHasContent(st->calls, b))
                return false;
        }
        if (id == 0x75) {
            const Calls c = look(st);
            // While an intercom call whispers, the key goes straight to the gate: freeFocused
            // would end that very call.
            if (c.focused >= 0 && c.focusedState == SK_CS_WHISPER) {
                SK_GatedAction(st, SK_GATE_INTERCOM, nullptr, v, 0);
                return false;
            }
        }
        freeFocused(st);
        if (id == 0x74) {
            SkCallLock g(SK_CallTableLock());
            SkCallModel& m = st->calls;
            // The pressed button itself is selected, not the call's line, because SK_Stimulus
            // reads the status word of the selected button for this type.
            for (int i = 0; i < SK_LINE_BUTTONS; ++i)
                m.button[i].selected = 0;
            // Looked up again, as the lock was released since the first search and the buttons may
            // have changed.
            const int b = SK_FindButtonOf(m, v, type);
            if (b >= 0)
                m.button[b].selected = 1;
        } else {
            selectFocusedLine(st);
        }
        // Intercom keeps the view and the typed digits; the other two switch to the call view and
        // drop them.
        if (id != 0x75) {
            setBasicView(1);
            clearDial(st);
        }
        const uint32_t code = id == 0x74   ? uint32_t{SK_GATE_BLF}
                              : id == 0x75 ? uint32_t{SK_GATE_INTERCOM}
                                           : uint32_t{SK_GATE_PARK};
        SK_GatedAction(st, code, nullptr, v, 0);
        return false;
    }
    case 0x76: SK_Stimulus(st, SK_BTN_DND, v, -1); return false;
    case 0x79: SK_Stimulus(st, SK_BTN_MOBILITY, v, -1); return false;
    case GUIEV_LINE: lineKey(st, v); return false;
    case 0x60: refresh(SK_REFRESH_STATUS_LINE); return false;
    case 0x77: {
        uint32_t presence;
        {
            // Copied under its own lock, so the settings lock is not held while the event is
            // posted.
            std::lock_guard<std::mutex> g(st->settingsLock);
            presence = st->presenceList;
        }
        if (SK_IsRegistered() && presence == 3 && v < 4) {
            st->blfCurrentList = v;
            // The list number sits in the upper half of the event word: list 2 gives 0x20000 plus
            // the event code.
            SK_PostEvent(0, (v << 16) | SK_EV_BLF_FRESH);
        }
        return false;
    }
    case 0x78: st->blfCurrentList = 4; return false;
    case 0x13:
    case 0x14:
    case 0x15: {
        CidRecord e{};
        // The three events select call lists 0 to 2, and v is the record in it. The record's
        // number replaces the event's text and then takes the same way as a number sent by the
        // GUI.
        if (SIG3GUI_getCidFromCidList(id - 0x13, &e, v) != 0)
            return false;
        e.number[sizeof e.number - 1] = 0;
        SK_CopyText(T, sizeof T, e.number);
        [[fallthrough]];
    }
    case GUIEV_DIAL_PREDIAL:
    case GUIEV_DIAL_TEXT:
        if (!T[0])
            return false;
        // Stored in the model because dialPath reads the number from there.
        setDialled(st, T);
        dialPath(st);
        return false;
    case 0x34: st->callPreservation = 2; return false;
    case GUIEV_ONHOOK_KEY: {
        // Counted before going on hook, which may remove the call. Exactly one visible call then
        // means that the last one has just ended, so a requested reset can run now.
        const uint32_t visibleBefore = [&] {
            SkCallLock g(SK_CallTableLock());
            return SK_VisibleCalls(st->calls);
        }();
        SK_OnHookKey(st);
        if (st->resetRequested && visibleBefore == 1)
            SK_ResetHere(st);
        // The speaker was on for the finished call, so the path goes back to headset or handset.
        if (SK_SpeakerPathNow())
            SK_PrivateSidePath();
        return false;
    }
    case 0x09:
        clearDial(st);
        // 25 means "no index": this event carries no slot of its own.
        SK_GatedAction(st, SK_GATE_REDIAL, nullptr, 25, 0);
        return false;
    case GUIEV_VOICEMAIL:
        clearDial(st);
        SK_GatedAction(st, SK_GATE_VOICEMAIL, nullptr, 0, 0);
        return false;
    case 0x0B:
        if (!SK_PrivatePathNow())
            SK_SpeakerSidePath();
        clearDial(st);
        SK_ForegroundSoftKey(st, 5);
        return false;
    case 0x08:
    case 0x0F:
        // For 0x08 the typed digits have been cleared before the table is reached, so it dials a
        // stored callback or opens a new call. 0x0F still has them and dials them.
        dialPath(st);
        return false;
    case 0x63:
        deviceToUserData(st, words, nwords);
        return false;
    case 0x6D:
        sendSpoolFile(st, T);
        return false;
    case 0x44: SK_SetResetHold(0, 1); return false;
    case 0x45: SK_SetResetHold(1, 1); return false;
    case 0x46: SK_SetResetHold(0, 0); return false;
    case 0x47: SK_SetResetHold(1, 0); return false;
    case GUIEV_CANCEL:
    case GUIEV_CANCEL_QUIET:
        cancelDialling(st, id);
        return false;
    case 0x6E:
        if (v == 0 || v == 2) {
            SkCallLock g(SK_CallTableLock());
            // Ends only the predial. A number that is already waiting or going out is left alone.
            // The lock is held across calls that take it again, as in cancelDialling.
            if (st->calls.dialMode == SK_DIAL_PREDIAL) {
                SK_EndPredial(st);
                if (!look(st).shown)
                    SK_RestoreBasicView();
                refresh(SK_REFRESH_REDRAW);
            }
        }
        return false;
    default:
        return false;
    }
}

// Deals with digits after the table has run: typed without a call they feed the predial list, from
// a dial-out they go to the off-hook call one by one, and otherwise they go into the call in
// progress.
void tail(StationContext* st, uint32_t id, uint32_t v) {
    Calls c = look(st);
    if (!Sccp_get_Basic_bActive() && c.dialledLen == 0)
        gSkActionOps.sleepMs(1);
    // The connected call comes first, so typed digits reach the conversation even if another call
    // is the current one.
    int call = c.connected >= 0 ? c.connected : c.current;
    uint32_t state = 0;
    if (call >= 0) {
        SkCallLock g(SK_CallTableLock());
        state = st->calls.slot[call].state;
    }
    const bool digit = id == GUIEV_DIGIT || id == 0x18;
    SkScreenState& sc = SK_Screen();
    if (call < 0 && (digit || sc.predialDisplay)) {
        if (c.dialledLen == 0)
            setBasicView(1);
        // The 33rd digit is dropped with a log entry, and the list is then searched with the
        // unchanged text.
        if (digit && !appendDigit(st, v))
            syslog(LOG_INFO, "ERR: I/P TOO LONG\n");
        char d[SK_DIAL_MAX];
        copyDialled(st, d);
        // The mode tells the first pass from later ones: on SK_DIAL_NONE the search gets 1 as its
        // last argument, the predial mode is entered and the screen is redrawn at once.
        const uint32_t mode = look(st).dialMode;
        SK_PredialSearch(st, d, mode == SK_DIAL_NONE ? 1 : 0);
        if (mode == SK_DIAL_NONE) {
            {
                SkCallLock g(SK_CallTableLock());
                st->calls.dialMode = SK_DIAL_PREDIAL;
            }
            refresh(SK_REFRESH_REDRAW_NOW);
            return;
        }
        if (digit)
            refresh(SK_REFRESH_REDRAW);
        return;
    }
    // Digits of a dial-out that was cancelled find the mode at SK_DIAL_NONE and are dropped here.
    if (id == SK_GUI_DIAL_OUT_DIGIT && c.dialMode != SK_DIAL_NONE) {
        if (v == 0) {
            {
                SkCallLock g(SK_CallTableLock());
                // The closing 0 from SccpDialingOut: the mode returns to none, and the handler
                // accepts the other keys again.
                st->calls.dialMode = SK_DIAL_NONE;
            }
            sleepTicks(8);
            refresh(SK_REFRESH_SOFTKEYS);
        } else if (call >= 0 && state == SK_CS_OFFHOOK) {
            // Recorded, sent and redrawn, then an 80 ms pause spaces the digits. If the call is no
            // longer off hook, the remaining digits are dropped.
            appendDigit(st, v);
            SK_KeypadDigit(st, call, v);
            refresh(SK_REFRESH_REDRAW_NOW);
            sleepTicks(8);
        }
        return;
    }
    if (digit && call >= 0) {
        // Digits typed while off hook are part of the number and are recorded. In a later state
        // they are only sent, and SK_KeypadDigit itself drops them for ringing or held calls.
        if (state == SK_CS_OFFHOOK) {
            appendDigit(st, v);
            SK_KeypadDigit(st, call, v);
            refresh(SK_REFRESH_REDRAW);
        } else if (state != SK_CS_REMOTE_MULTILINE) {
            SK_KeypadDigit(st, call, v);
        }
    }
}

}  // namespace

int SK_ReadSpoolFile(const char* name, char* out, size_t outSize) {
    if (!name || !out || outSize == 0)
        return -1;
    // From here on a refused file leaves an empty string in the buffer, along with the -1.
    out[0] = 0;
    // Reading one character past the limit is enough to tell a name of allowed length from one
    // that is too long, without scanning further.
    const size_t len = strnlen(name, NAME_MAX + 1);
    // A slash or one of the two dot names could lead outside the spool folder, so only a plain
    // entry name passes.
    if (len == 0 || len > NAME_MAX || strchr(name, '/') || !strcmp(name, ".") || !strcmp(name, "..")) {
        syslog(LOG_WARNING, "user data file \"%.80s\" refused: not a plain name\n", name);
        return -1;
    }
    // The folder stays open so that the open and the later delete both refer to the same folder,
    // even if its path is renamed meanwhile.
    const int dir = open(SK_USERDATA_SPOOL, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        syslog(LOG_WARNING, "user data spool %s: %s\n", SK_USERDATA_SPOOL, strerror(errno));
        return -1;
    }
    // O_NONBLOCK matters for a named pipe: opening one for reading would otherwise wait for a
    // writer and hang the dispatcher. The type check below then refuses it.
    const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat sb {};
    // Type and owner are read from the open descriptor, so they describe the file that is read and
    // not one put in its place afterwards.
    if (fd < 0 || fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_uid != 0) {
        syslog(LOG_WARNING, "user data file %s refused: %s\n", name,
               fd < 0 ? strerror(errno) : "not a regular file owned by root");
        if (fd >= 0)
            close(fd);
        close(dir);
        return -1;
    }
    size_t got = 0;
    // One byte is kept for the terminator: a buffer of 2,001 gives 2,000 bytes, one of 100 gives
    // 99. A longer file is cut off there.
    const size_t want = outSize - 1 < SK_USERDATA_FILE_MAX ? outSize - 1 : SK_USERDATA_FILE_MAX;
    while (got < want) {
        const ssize_t n = read(fd, out + got, want - got);
        // An interrupted read is repeated. End of file or another error ends the loop, and what
        // was read until then is returned.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    out[got] = 0;
    close(fd);
    // Deleting comes after reading, and a failure is only logged: the caller still gets the bytes.
    if (unlinkat(dir, name, 0) != 0)
        syslog(LOG_WARNING, "user data file %s not deleted: %s\n", name, strerror(errno));
    close(dir);
    return static_cast<int>(got);
}

void SccpOnGuiEvent(StationContext* st, uint32_t subCode, const char* text) {
    // Without words an event 0x63 sent this way carries zero ids.
    SccpOnGuiEventWords(st, subCode, text, nullptr, 0);
}

void SccpOnGuiEventWords(StationContext* st, uint32_t subCode, const char* text,
                         const uint32_t* words, uint32_t nwords) {
    if (!st)
        return;
    // The low byte is the event and the next one its value: 0x257 is event 0x57 with value 2.
    const uint32_t id = subCode & 0xFFu, v = (subCode >> 8) & 0xFFu;
    char T[SK_GUI_TEXT_MAX + 1];
    // A private copy, because the call-list events write the number they found into it.
    SK_CopyText(T, sizeof T, text ? text : "");
    if (T[0])
        syslog(LOG_DEBUG, "GUI event %u value %u text \"%s\"\n", id, v, T);
    else
        syslog(LOG_DEBUG, "GUI event %u value %u\n", id, v);
    // 1, 2: unregister, redraw, reset check, audio status.
    switch (id) {
    // These events return before the dialling check below, so they work even while a number is
    // going out.
    case 100:
        SK_UnregisterRequest(st);
        SK_SetRegistered(0);
        SK_Screen().userUnregistered = 1;
        SK_PostGuiEvent(0, GUIEV_CANCEL, 0);
        refresh(SK_REFRESH_REDRAW);
        return;
    case 0x55: refresh(SK_REFRESH_REDRAW); return;
    case 0x62: checkreset(0); return;
    case 0x61: SK_PostAudioStatus(st); return;
    default: break;
    }
    // 3
    if (id == GUIEV_ONHOOK_KEY || id == 0x08 || id == GUIEV_CONFERENCE || id == GUIEV_TRANSFER)
        setDialled(st, "");
    // 4: push to talk.
    uint32_t ptt;
    {
        // Copied out so that the settings lock is not held while messages are sent.
        std::lock_guard<std::mutex> g(st->settingsLock);
        ptt = st->pttLine;
    }
    // Works only with a push-to-talk line configured; otherwise the two events go on to the table
    // like others.
    if (ptt && id == 0x71) {
        SK_Stimulus(st, SK_BTN_LINE, ptt, -1);
        syslog(LOG_INFO, "PTT down %u\n", ptt);
        return;
    }
    if (ptt && id == 0x72) {
        // Slot -1 names no call, so the on-hook message goes out without arming the EndCall timer.
        SK_SendOnHook(st, -1);
        syslog(LOG_INFO, "PTT up %u\n", ptt);
        return;
    }
    // 5: while a number is being dialled only the cancel keys and the dial-out digits pass.
    const uint32_t mode = look(st).dialMode;
    // The predial mode is not in this list, since typing has to go on there.
    if ((mode == SK_DIAL_ADMISSION || mode == SK_DIAL_WAITING || mode == SK_DIAL_OUT) &&
        id != GUIEV_CANCEL && id != GUIEV_CANCEL_QUIET && id != SK_GUI_DIAL_OUT_DIGIT)
        return;
    if (table(st, id, v, T, words, nwords))
        return;
    tail(st, id, v);
}
