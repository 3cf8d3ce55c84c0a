// The GUI's event table and the lookup the GUI makes for a bound event name.
#include "mosk_guievent.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// The loop in find stops at the first entry whose id is 0, so a new entry needs a non-zero id and
// must stand above the closing null row. Two names may share an id, as CONTACT and PHBOOK do.
const GuiEventEntry guiEventTable[] = {
    {"KEY_END", GUIEV_END},
    {"KEY_OFFHOOK", GUIEV_SEND},
    {"KEY_ONHOOK", GUIEV_ONHOOK},
    {"KEY_DELETE", GUIEV_BACKSPACE},
    {"CALLVM", GUIEV_VOICEMAIL},
    {"KEY_HOLD", GUIEV_HOLD_TOGGLE},
    {"KEY_HANGUP", GUIEV_ONHOOK_KEY},
    {"KEY_CONFERENCE", GUIEV_CONFERENCE},
    {"KEY_TRANSFER", GUIEV_TRANSFER},
    {"SPDIAL", GUIEV_SPEEDDIAL},
    {"DIAL_CANCEL", GUIEV_CANCEL},
    {"DIGIT", GUIEV_DIGIT},
    {"DIAL_EDITDIAL", GUIEV_DIAL_TEXT},
    {"WATCHDOG_STOP", 0x32},
    {"CALL_PRESERVE_END", 0x34},
    {"CMSK_Redial", GUIEV_REDIAL},
    {"CMSK_NewCall", GUIEV_NEWCALL},
    {"CMSK_Transfer", 0x37},
    {"CMSK_CFwdAll", 0x38},
    {"CMSK_Backspace", 0x39},
    {"CMSK_EndCall", GUIEV_ENDCALL},
    {"CMSK_Answer", GUIEV_ANSWER},
    {"CMSK_Confrn", 0x3C},
    {"CMSK_CFwdBusy", 0x3D},
    {"CMSK_CFwdNoAnswer", 0x3E},
    {"CMSK_Info", 0x3F},
    {"CMSK_Park", 0x40},
    {"CMSK_Join", 0x41},
    {"CMSK_MeetMe", 0x42},
    {"CMSK_PickUp", 0x43},
    {"CMSK_GPickUp", 0x48},
    {"CMSK_RmLstC", 0x49},
    {"CMSK_Barge", 0x4A},
    {"CMSK_CBarge", 0x4B},
    {"CMSK_iDivert", 0x4C},
    {"CMSK_DirTrfr", 0x4D},
    {"ABBRDIAL", GUIEV_ABBR_DIAL},
    {"CMSK_Select", 0x4F},
    {"CMSK_ConfList", 0x50},
    {"CMSK_QRT", 0x51},
    {"CMSK_CallBack", 0x52},
    {"CMSK_OPickUp", 0x53},
    {"PRIVATE", GUIEV_PRIVACY},
    {"CMSK_Hold", 0x56},
    {"CMSK_Resume", 0x57},
    {"BASIC_VIEW_0", 0x58},
    {"BASIC_VIEW_1", 0x59},
    {"BASIC_VIEW_2", 0x5A},
    {"BASIC_KEY_LEFT", GUIEV_VIEW_LEFT},
    {"BASIC_KEY_RIGHT", GUIEV_VIEW_RIGHT},
    {"BASIC_KEY_UP", GUIEV_UP},
    {"BASIC_KEY_DOWN", GUIEV_DOWN},
    {"LINE", GUIEV_LINE},
    {"STATUS_LINE", 0x60},
    {"CMSK_SoftKey21", 0x65},
    {"DIAL_PREDDIAL", GUIEV_DIAL_PREDIAL},
    {"KEY_ANSWER", 0x68},
    {"KEY_ACCEPT", GUIEV_ACCEPT},
    {"KEY_MUTE", GUIEV_MUTE},
    {"CMSK_Intrcpt", 0x6B},
    {"CMSK_DND", 0x6C},
    {"DIAL_CANCEL_QUIET", GUIEV_CANCEL_QUIET},
    {"DPARK", 0x70},
    {"PTT_DOWN", 0x71},
    {"PTT_UP", 0x72},
    {"CONTACT", GUIEV_DIRECTORY},
    {"PHBOOK", GUIEV_DIRECTORY},
    {"BLFSPDIAL", 0x74},
    {"INTERCOM", 0x75},
    {"DND", 0x76},
    {"BLF_LIST", 0x77},
    {"BLF_LIST_END", 0x78},
    {"Mobility", 0x79},
    {"CMSK_Mobility", 0x7A},
    {"BASIC_PAGE_UP", GUIEV_PAGE_UP},
    {"BASIC_PAGE_DOWN", GUIEV_PAGE_DOWN},
    {"SET_PREDIAL", GUIEV_SET_PREDIAL},
    {"EXECUTE_NULL", 0x80},
    {nullptr, 0},
};

namespace {

// Soft-key names carry the call server's label, whose case the server chooses.
const GuiEventEntry* find(const char* name, size_t len) {
    // The prefix itself has to match in exact case; only then is the rest compared without regard
    // to case, so "CMSK_REDIAL" finds CMSK_Redial but "Key_End" does not find KEY_END.
    const bool softKey = strncmp(name, "CMSK_", 5) == 0;
    for (const GuiEventEntry* e = guiEventTable; e->id; ++e)
        if (strlen(e->name) == len &&
            (softKey ? strncasecmp(e->name, name, len) : strncmp(e->name, name, len)) == 0)
            return e;
    return nullptr;
}

// Cuts text that does not fit and still ends it with a zero: "Redial" into 4 bytes gives "Red". A
// null or zero-sized buffer is skipped, so callers that want no text may pass one.
void put(char* text, size_t size, const char* s, size_t len) {
    if (!text || size == 0)
        return;
    if (len > size - 1)
        len = size - 1;
    memcpy(text, s, len);
    text[len] = '\0';
}

}  // namespace

// Returns 0 with id, value and text filled, or -1. The outputs count only after a 0, since value
// and text are cleared early and a bad DIGIT has already set id.
int GUI_lookupEvent(const char* name, const char* phone, uint8_t* id, uint8_t* value, char* text,
                    size_t textSize) {
    if (!name || !id || !value)
        return -1;
    put(text, textSize, "", 0);
    *value = 0;
    // These two have no table entry. They become the digit event carrying the character itself,
    // the same form DIGIT uses below.
    if (!strcmp(name, "STAR") || !strcmp(name, "POUND")) {
        *id = GUIEV_DIGIT;
        *value = name[0] == 'S' ? '*' : '#';
        return 0;
    }
    size_t len = strlen(name);
    // A number at the end names the value.
    size_t digits = len;
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
        --digits;
    size_t base = len;
    long number = -1;
    if (digits < len && len - digits <= 3) {
        number = strtol(name + digits, nullptr, 10);
        base = digits;
        if (base > 0 && name[base - 1] == ' ')
            --base;
    }
    const GuiEventEntry* e = find(name, base);
    // "BASIC_VIEW_1" first splits into "BASIC_VIEW_" and 1, which finds nothing; the whole name
    // then matches, and the number is dropped so that value stays 0.
    if (!e && number >= 0) {
        e = find(name, len);   // a name that ends in digits of its own
        if (e)
            number = -1, base = len;
    }
    // The value is one byte. The test comes after the second lookup so that digits belonging to a
    // name are not judged as a value.
    if (number > 255)
        return -1;
    if (!e) {
        // An unknown soft key is still passed on by its label: "CMSK_Foo 2" gives the text "Foo"
        // and value 2. A bare "CMSK_", or one followed by digits alone, has no label and fails.
        if (strncmp(name, "CMSK_", 5) != 0 || base <= 5)
            return -1;
        *id = GUIEV_SOFTKEY_LABEL;
        *value = number >= 0 ? static_cast<uint8_t>(number) : 0;
        put(text, textSize, name + 5, base - 5);
        return 0;
    }
    *id = e->id;
    // Exactly one digit is required, and value holds its character: "DIGIT 5" gives '5', which is
    // 53, while "DIGIT" and "DIGIT 05" fail.
    if (e->id == GUIEV_DIGIT) {
        if (number < 0 || number > 9 || len - digits != 1)
            return -1;
        *value = static_cast<uint8_t>('0' + number);
    } else if (number >= 0) {
        *value = static_cast<uint8_t>(number);
    }
    if (e->id == GUIEV_DIAL_PREDIAL && phone)
        put(text, textSize, phone, strlen(phone));
    return 0;
}
