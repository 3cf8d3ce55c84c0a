// The call and line model: lookups and changes of the call slots and buttons.
#include "sk_calls.h"

#include "mosk_gui.h"
#include "mosk_sig3.h"

#include <cstdio>
#include <cstring>

namespace {

// Looks up and changes the call slots and buttons of an SkCallModel, under one process-wide lock.
// Slots and buttons refer to each other: a slot holds its line's instance number, while a line
// button holds slot indices in callList and currentCall, with -1 for none. A slot is in use while
// its callRef is nonzero. Functions that take the lock call others that take it too, so it has to
// be recursive. A returned index can go stale once the lock is released, so a caller that goes on
// to use it should hold the lock around both steps. Selection, scrolling and clearing also tell
// the GUI.
std::recursive_mutex gCallTableLock;

bool inUse(const CallSlot& s) { return s.callRef != 0; }
bool visible(const CallSlot& s) { return inUse(s) && !s.hidden; }
bool validSlot(int i) { return i >= 0 && i < SK_CALL_SLOTS; }
bool isLineType(uint32_t t) { return t == SK_BTN_LINE || t == SK_BTN_INTERCOM; }

// Reads at most size bytes, so a field filled to its end without a terminator is handled.
bool hasText(const char* field, size_t size) { return size && field[0] && strnlen(field, size) > 0; }

// Returns the lowest matching slot index, or -1. The predicate runs under the lock, so it may
// itself call functions that take it.
template <typename P>
int firstSlot(const SkCallModel& m, P pred) {
    SkCallLock g(SK_CallTableLock());
    for (int i = 0; i < SK_CALL_SLOTS; ++i)
        if (pred(m.slot[i])) return i;
    return -1;
}

// Uses -1 because 0 is a valid slot index; a zeroed list would point at slot 0.
void emptyLine(ButtonEntry& b) {
    b.area.line.currentCall = -1;
    for (auto& c : b.area.line.callList) c = -1;
}

}  // namespace

std::recursive_mutex& SK_CallTableLock() { return gCallTableLock; }

void SK_InitCallModel(SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    memset(static_cast<void*>(&m), 0, sizeof m);
    // Zero is not the "none" value for the fields below, so they are set after the memset, which
    // would otherwise overwrite them.
    for (auto& s : m.slot) s.softKeySet = -1;
    m.idleSoftKeySet = -1;
    for (auto& o : m.displayOrder) o = -1;
    for (auto& w : m.lineStatusWords) w = 20;
}

int SK_FindCallByRef(const SkCallModel& m, uint32_t callRef) {
    // Free slots have callRef 0, so looking up 0 would return a free slot as if it were a call.
    if (!callRef) return -1;
    return firstSlot(m, [&](const CallSlot& s) { return s.callRef == callRef; });
}

int SK_FindCallByMedia(const SkCallModel& m, uint32_t conferenceId, uint32_t passThruId) {
    return firstSlot(m, [&](const CallSlot& s) {
        return s.conferenceId == conferenceId && s.passThruId == passThruId;
    });
}

int SK_FindFreeSlot(const SkCallModel& m) {
    return firstSlot(m, [](const CallSlot& s) { return !inUse(s); });
}

int SK_FirstCallInUse(const SkCallModel& m) { return firstSlot(m, inUse); }

int SK_FocusedCall(const SkCallModel& m) {
    return firstSlot(m, [](const CallSlot& s) { return inUse(s) && s.focus; });
}

int SK_FirstRemoteInUse(const SkCallModel& m) {
    return firstSlot(m, [](const CallSlot& s) { return inUse(s) && s.state == SK_CS_REMOTE_MULTILINE; });
}

// A whisper call counts as connected here.
int SK_ConnectedCall(const SkCallModel& m) {
    return firstSlot(m, [](const CallSlot& s) {
        return inUse(s) && (s.state == SK_CS_CONNECTED || s.state == SK_CS_WHISPER);
    });
}

// Works by exclusion: an in-use slot in any state not listed counts as active, so a newly added
// state is active unless it is put in the list.
int SK_FirstActiveCall(const SkCallModel& m) {
    return firstSlot(m, [](const CallSlot& s) {
        switch (s.state) {
            case SK_CS_ONHOOK: case SK_CS_RINGIN: case SK_CS_HOLD: case SK_CS_17:
            case SK_CS_HOLD_REVERT: case SK_CS_OFFHOOK: case SK_CS_REMOTE_MULTILINE: return false;
            default: return inUse(s);
        }
    });
}

// Returns a pointer into the model after the lock is released; a caller that needs the slot to
// stay unchanged must hold the lock while using it.
CallSlot* SK_FocusedSlot(SkCallModel& m) {
    int i = SK_FocusedCall(m);
    return i >= 0 ? &m.slot[i] : nullptr;
}

// Prefers the selected line's own current call and falls back to the focused call. If the line's
// currentCall is 3 but slot 3 has been freed, the in-use test fails and the focused call is
// returned.
int SK_CurrentCall(const SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    int line = SK_SelectedLine(m);
    if (line >= 0 && SK_IsCallLine(m, line)) {
        int c = m.button[line].area.line.currentCall;
        if (validSlot(c) && inUse(m.slot[c])) return c;
    }
    return SK_FocusedCall(m);
}

// Returns 0 when there is no current call.
uint32_t SK_CurrentCallState(const SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    int c = SK_CurrentCall(m);
    return c >= 0 ? m.slot[c].state : 0;
}

bool SK_CallInProgress(const SkCallModel& m) { return SK_FirstCallInUse(m) >= 0; }

// The type alone is not enough: a line or intercom button without both label and name is not a
// call line. Lookups built on this skip such buttons.
bool SK_IsCallLine(const SkCallModel& m, int index) {
    if (index < 0 || index >= SK_LINE_BUTTONS) return false;
    SkCallLock g(SK_CallTableLock());
    const ButtonEntry& b = m.button[index];
    return isLineType(b.type) && (hasText(b.area.line.label, sizeof b.area.line.label) ||
                                  hasText(b.area.line.name, sizeof b.area.line.name));
}

bool SK_LineInstanceValid(const SkCallModel& m, uint32_t instance) {
    SkCallLock g(SK_CallTableLock());
    for (int i = 0; i < SK_LINE_BUTTONS; ++i)
        if (m.button[i].instance == instance && SK_IsCallLine(m, i)) return true;
    return false;
}

// Covers all buttons, not just the line range. DND and mobility buttons count without any text,
// and unlisted types count as empty.
bool SK_ButtonHasContent(const SkCallModel& m, int index) {
    if (index < 0 || index >= SK_BUTTONS) return false;
    SkCallLock g(SK_CallTableLock());
    const ButtonEntry& b = m.button[index];
    const ButtonArea& a = b.area;
    switch (b.type) {
        case SK_BTN_LINE: case SK_BTN_INTERCOM:
            return hasText(a.line.label, sizeof a.line.label) || hasText(a.line.name, sizeof a.line.name);
        case SK_BTN_SPEEDDIAL: return hasText(a.speedDial.label, sizeof a.speedDial.label);
        case SK_BTN_PARK: case SK_BTN_BLF_SPEEDDIAL: case SK_BTN_PRIVACY:
            return hasText(a.feature.text, sizeof a.feature.text);
        case SK_BTN_DND: case SK_BTN_MOBILITY: return true;
        case SK_BTN_SERVICE_URL:
            return hasText(a.serviceUrl.displayName, sizeof a.serviceUrl.displayName);
        default: return false;
    }
}

int SK_SelectedLine(const SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    for (int i = 0; i < SK_LINE_BUTTONS; ++i)
        if (m.button[i].instance && m.button[i].selected && SK_IsCallLine(m, i)) return i;
    return -1;
}

int SK_LineByInstance(const SkCallModel& m, uint32_t instance) {
    SkCallLock g(SK_CallTableLock());
    for (int i = 0; i < SK_LINE_BUTTONS; ++i)
        if (m.button[i].instance == instance && SK_IsCallLine(m, i)) return i;
    return -1;
}

// Unlike SK_LineByInstance, this needs no label or name and searches all buttons, but it does not
// find intercom lines.
int SK_MwiLineButton(const SkCallModel& m, uint32_t instance) {
    SkCallLock g(SK_CallTableLock());
    for (int i = 0; i < SK_BUTTONS; ++i)
        if (m.button[i].instance == instance && m.button[i].type == SK_BTN_LINE) return i;
    return -1;
}

// Instance 0 is a wildcard that finds the first button of the type; buttons whose own instance is
// 0 are never returned.
int SK_FindButtonOf(const SkCallModel& m, uint32_t instance, uint32_t type) {
    SkCallLock g(SK_CallTableLock());
    for (int i = 0; i < SK_BUTTONS; ++i) {
        const ButtonEntry& b = m.button[i];
        if (b.type == type && b.instance != 0 && (instance == 0 || b.instance == instance)) return i;
    }
    return -1;
}

// Translates the line instance stored in the slot into a button index; the two numbers are not
// interchangeable.
int SK_LineOfCall(const SkCallModel& m, int slot) {
    if (!validSlot(slot)) return -1;
    SkCallLock g(SK_CallTableLock());
    return SK_LineByInstance(m, m.slot[slot].line);
}

uint32_t SK_VisibleCalls(const SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    uint32_t n = 0;
    for (const auto& s : m.slot) n += visible(s) ? 1u : 0u;
    return n;
}

// Leaves out only calls that are both hidden and remote. With one visible connected call, one
// hidden remote and one hidden held call, this gives 2 where SK_VisibleCalls gives 1.
uint32_t SK_CallsBesidesHiddenRemote(const SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    uint32_t n = 0;
    for (const auto& s : m.slot)
        n += inUse(s) && !(s.hidden && s.state == SK_CS_REMOTE_MULTILINE) ? 1u : 0u;
    return n;
}

void SK_ClearSlot(SkCallModel& m, int slot) {
    if (!validSlot(slot)) return;
    SkCallLock g(SK_CallTableLock());
    // Must be read before the slot is reset, which wipes the line instance the lookup needs.
    const int line = SK_LineOfCall(m, slot);
    m.slot[slot] = CallSlot{};
    m.slot[slot].softKeySet = -1;
    // Without a line there is no message to the GUI, but the slot is already cleared. The button's
    // callList and currentCall are not touched, so their readers must check that a slot is still
    // in use.
    if (line < 0) return;
    char text[16];
    // Packs the slot into the low byte and the line's button index above it: slot 2 on button 1
    // gives 2 + 256, sent as "258".
    snprintf(text, sizeof text, "%d", slot | (line << 8));
    SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_CALL_CLEARED, text);
}

void SK_ClearAllSlots(SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    for (int i = SK_CALL_SLOTS - 1; i >= 0; --i) SK_ClearSlot(m, i);
}

void SK_DropFocus(SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    for (auto& s : m.slot)
        if (inUse(s)) s.focus = 0;
}

// Sets the new selection without removing the old one; callers clear the previous selected flag
// first, since SK_SelectedLine returns the lowest selected line.
void SK_SelectLineIndex(SkCallModel& m, int index) {
    if (index < 0 || index >= SK_BUTTONS) return;
    SkCallLock g(SK_CallTableLock());
    m.button[index].selected = 1;
    SIG3GUI_setCurrLineIndex(index);
    if (isLineType(m.button[index].type))
        SIG3GUI_setCurrCallIndex(m.button[index].area.line.currentCall);
}

int SK_SelectLineInstance(SkCallModel& m, uint32_t instance) {
    if (instance < 1 || instance > SK_LINE_BUTTONS) return 0;
    SkCallLock g(SK_CallTableLock());
    // Looked up before the flags are cleared, so an unknown instance returns 0 and leaves the
    // selection as it was.
    int line = SK_LineByInstance(m, instance);
    if (line < 0) return 0;
    for (auto& b : m.button) b.selected = 0;
    SK_SelectLineIndex(m, line);
    return 1;
}

// Steps from the selected line by dir, skipping buttons that are not call lines, and does not
// wrap. With call lines at 0 and 2, dir 1 moves from 0 to 2; from 2 it returns -1 and keeps the
// selection.
int SK_MoveLine(SkCallModel& m, int dir) {
    SkCallLock g(SK_CallTableLock());
    int from = SK_SelectedLine(m);
    if (from < 0) return -1;
    for (int i = from + dir; i >= 0 && i < SK_LINE_BUTTONS; i += dir) {
        if (!m.button[i].instance || !SK_IsCallLine(m, i)) continue;
        m.button[from].selected = 0;
        SK_SelectLineIndex(m, i);
        return i;
    }
    return -1;
}

// Moves to the direct neighbour in the selected line's callList, without wrapping. With the list
// 4, 1, 3 and current call 1, next gives 3 and previous gives 4. A hidden or freed neighbour is
// not jumped over; the result is then -1.
int SK_ScrollCall(SkCallModel& m, int dir) {
    SkCallLock g(SK_CallTableLock());
    int line = SK_SelectedLine(m);
    if (line < 0) return -1;
    auto& l = m.button[line].area.line;
    for (int p = 1; p < SK_CALL_SLOTS; ++p) {
        // Next: the pair (p-1, p) read from p-1; previous: read from p.
        const int from = dir > 0 ? l.callList[p - 1] : l.callList[p];
        const int to = dir > 0 ? l.callList[p] : l.callList[p - 1];
        // The range tests come first because list entries may be -1 and would index outside the
        // slot array.
        if (!validSlot(from) || !validSlot(to) || !inUse(m.slot[from]) || !inUse(m.slot[to]))
            continue;
        if (l.currentCall != from || !visible(m.slot[to])) continue;
        l.currentCall = to;
        m.slot[from].focus = 0;
        m.slot[to].focus = 1;
        m.cursorMark = 1;
        SIG3GUI_setCurrCallIndex(to);
        // Returning here matters: currentCall is now the target, so when moving to the next call
        // the following pair would match and scroll again.
        return to;
    }
    return -1;
}

// Counts only visible calls in display order. With the order 2, 5, 0, call 5 hidden and call 0
// current, the position is 1. A hidden current call gives -1.
int SK_CurrentCallPosition(const SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    int line = SK_SelectedLine(m);
    if (line < 0) return -1;
    const int current = m.button[line].area.line.currentCall;
    int pos = 0;
    for (int c : m.displayOrder) {
        if (!validSlot(c) || !visible(m.slot[c])) continue;
        if (c == current) return pos;
        ++pos;
    }
    return -1;
}

// Picks the successor for a call that is still in its slot, so ask before clearing it. Order of
// choice: the next visible call on the same line, the nearest earlier one, then any visible call.
// With the list 4, 1, 3, leaving 1 gives 3 and leaving 3 gives 1.
int SK_NextCallToFocus(const SkCallModel& m, uint32_t callRef) {
    SkCallLock g(SK_CallTableLock());
    const int s = SK_FindCallByRef(m, callRef);
    if (s < 0) return -1;
    auto firstElsewhere = [&]() {
        for (int i = 0; i < SK_CALL_SLOTS; ++i)
            if (i != s && visible(m.slot[i])) return i;
        return -1;
    };
    const int line = SK_LineOfCall(m, s);
    if (line < 0) return firstElsewhere();
    bool after = false;
    int before = -1;
    for (int c : m.button[line].area.line.callList) {
        if (c == s) {
            after = true;
            continue;
        }
        if (!validSlot(c) || !visible(m.slot[c])) continue;
        if (after) return c;
        before = c;
    }
    return before >= 0 ? before : firstElsewhere();
}

void SK_ResetDisplayOrder(SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    for (auto& o : m.displayOrder) o = -1;
}

int SK_PrimaryLineName(const SkCallModel& m, char* out, size_t size) {
    SkCallLock g(SK_CallTableLock());
    for (const auto& b : m.button) {
        if (b.instance == 1 && b.type == SK_BTN_LINE && hasText(b.area.line.name, sizeof b.area.line.name)) {
            // The precision bounds the read of a name that may lack a terminator, while size
            // bounds the write.
            snprintf(out, size, "%.*s", static_cast<int>(sizeof b.area.line.name), b.area.line.name);
            return 1;
        }
    }
    return 0;
}

// A line with only a label is a call line but has no name: the result is 0 and out is left
// unwritten.
int SK_LineName(const SkCallModel& m, int index, char* out, size_t size) {
    SkCallLock g(SK_CallTableLock());
    if (!SK_IsCallLine(m, index)) return 0;
    const auto& l = m.button[index].area.line;
    if (!hasText(l.name, sizeof l.name)) return 0;
    snprintf(out, size, "%.*s", static_cast<int>(sizeof l.name), l.name);
    return 1;
}

// With smallOffice set, the first call in use is returned whatever its state; otherwise only an
// off-hook call qualifies.
int SK_OffHookCall(const SkCallModel& m, bool* focused) {
    SkCallLock g(SK_CallTableLock());
    const int c = m.smallOffice
                      ? SK_FirstCallInUse(m)
                      : firstSlot(m, [](const CallSlot& s) { return inUse(s) && s.state == SK_CS_OFFHOOK; });
    // The c >= 0 test is needed because with no call and no focus both sides are -1 and would
    // compare equal.
    if (focused) *focused = c >= 0 && c == SK_FocusedCall(m);
    return c;
}

// Keeps the selection only while its line has a call in use. Otherwise it moves to the focused
// call's line, or to button 0 when there is no focus or that line is not found.
void SK_EnsureSelectedLine(SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    int line = SK_SelectedLine(m);
    if (line >= 0) {
        for (const auto& s : m.slot)
            if (inUse(s) && SK_LineByInstance(m, s.line) == line) return;
    }
    for (auto& b : m.button) b.selected = 0;
    const int focus = SK_FocusedCall(m);
    const int target = focus >= 0 ? SK_LineOfCall(m, focus) : 0;
    SK_SelectLineIndex(m, target >= 0 ? target : 0);
}

void SK_SetButton(SkCallModel& m, int index, uint32_t instance, uint32_t type) {
    if (index < 0 || index >= SK_BUTTONS) return;
    SkCallLock g(SK_CallTableLock());
    ButtonEntry& b = m.button[index];
    b = ButtonEntry{};
    b.instance = instance;
    b.type = type;
    // Has to follow the reset above, which would overwrite the -1 entries.
    if (isLineType(type)) emptyLine(b);
}

// A negative index clears every button; one past the end clears none.
void SK_ClearButtonsFrom(SkCallModel& m, int index) {
    SkCallLock g(SK_CallTableLock());
    for (int i = index < 0 ? 0 : index; i < SK_BUTTONS; ++i) m.button[i] = ButtonEntry{};
}

// Goes by type rather than SK_IsCallLine, so lines that have no text yet are reset too.
void SK_ResetLineCallLists(SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    for (int i = 0; i < SK_LINE_BUTTONS; ++i)
        if (isLineType(m.button[i].type)) emptyLine(m.button[i]);
}

void SK_ClearLineMessageWaiting(SkCallModel& m) {
    SkCallLock g(SK_CallTableLock());
    for (int i = 0; i < SK_LINE_BUTTONS; ++i)
        if (SK_IsCallLine(m, i)) m.button[i].area.line.messageWaiting = 0;
}

// Slot -1 is ignored here; removing the current call takes SK_ClearLineCurrentCall.
void SK_SetLineCurrentCall(SkCallModel& m, int button, int slot) {
    SkCallLock g(SK_CallTableLock());
    if (SK_IsCallLine(m, button) && validSlot(slot)) m.button[button].area.line.currentCall = slot;
}

void SK_ClearLineCurrentCall(SkCallModel& m, int button) {
    SkCallLock g(SK_CallTableLock());
    if (SK_IsCallLine(m, button)) m.button[button].area.line.currentCall = -1;
}

void SK_PostMediaActivity() { SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_CALL_ACTIVITY, nullptr); }

// Swaps each markup character for one control byte in place, so the text keeps its length and
// needs no extra room: "A&B" becomes A, 31, B.
void SK_EscapeForCard(char* text) {
    if (!text) return;
    for (char* p = text; *p; ++p) {
        if (*p == '&') *p = 31;
        else if (*p == '<') *p = 30;
        else if (*p == '>') *p = 29;
    }
}

// Clears the whole field, then copies at most size - 1 bytes, so the result is terminated:
// "12345678" into 8 bytes gives "1234567". A null text leaves the field empty. The text must not
// lie inside the field, as the memset would erase it first.
void SK_CopyText(char* field, size_t size, const char* text) {
    if (!size) return;
    memset(field, 0, size);
    if (text) memcpy(field, text, strnlen(text, size - 1));
}
