// The GUI's event table: the event names the cards bind (onpick, onhilite) and the event ids the
// GUI posts to call control for them (kind 9 on "/var/tmp/skcpque", the id in the sub-code's low
// byte, the value in its high byte). Names that end in a number ("DIGIT5", "LINE 2",
// "SET_PREDIAL3", "CMSK_Hold 4") name their value with it; GUI_lookupEvent splits them.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct GuiEventEntry {
    const char* name;
    uint8_t id;
};
// Ended by an entry whose id is 0.
extern const GuiEventEntry guiEventTable[];

// Event ids call control acts on.
enum GuiEventId : uint8_t {
    GUIEV_END = 0x02, GUIEV_SEND = 0x03, GUIEV_ONHOOK = 0x04, GUIEV_BACKSPACE = 0x05,
    GUIEV_VOICEMAIL = 0x0A, GUIEV_HOLD_TOGGLE = 0x0C, GUIEV_ONHOOK_KEY = 0x0E,
    GUIEV_CONFERENCE = 0x10, GUIEV_TRANSFER = 0x11, GUIEV_SPEEDDIAL = 0x12, GUIEV_CANCEL = 0x16,
    GUIEV_DIGIT = 0x17, GUIEV_DIAL_TEXT = 0x29, GUIEV_REDIAL = 0x35, GUIEV_NEWCALL = 0x36,
    GUIEV_ENDCALL = 0x3A, GUIEV_ANSWER = 0x3B, GUIEV_ABBR_DIAL = 0x4E, GUIEV_PRIVACY = 0x54,
    GUIEV_VIEW_LEFT = 0x5B, GUIEV_VIEW_RIGHT = 0x5C, GUIEV_UP = 0x5D, GUIEV_DOWN = 0x5E,
    GUIEV_LINE = 0x5F, GUIEV_DIAL_OUT_DIGIT = 0x66, GUIEV_DIAL_PREDIAL = 0x67,
    GUIEV_ACCEPT = 0x69, GUIEV_MUTE = 0x6A, GUIEV_CANCEL_QUIET = 0x6F, GUIEV_DIRECTORY = 0x73,
    GUIEV_SOFTKEY_LABEL = 0x7B, GUIEV_PAGE_UP = 0x7C, GUIEV_PAGE_DOWN = 0x7D,
    GUIEV_SET_PREDIAL = 0x7E,
};

// What the GUI posts for a bound event name: the id, the value and the text. The name is split at
// a number it ends in (after a blank, or right after DIGIT and SET_PREDIAL): "DIGIT5" gives 0x17
// with the character '5', "LINE 2" 0x5F with 2, "CMSK_Hold 4" 0x56 with 4; STAR and POUND are
// digits. A "CMSK_" label without an id of its own gives 0x7B with the label as the text.
// DIAL_PREDDIAL takes the text from `phone`. 0 and the id, or -1 for a name the table does not
// hold (or a value above 255).
int GUI_lookupEvent(const char* name, const char* phone, uint8_t* id, uint8_t* value, char* text,
                    size_t textSize);
