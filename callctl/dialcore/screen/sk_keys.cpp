// The soft-key card "dynamickeyscard" and the dialling key cards named in GUIQ_CARD texts.
#include "sk_screen.h"

#include "sk_recv.h"

#include "cfg_record.h"
#include "mosk_cfg.h"
#include "mosk_gui.h"
#include "mosk_phrase.h"
#include "mosk_sig3.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>

namespace {

// Used only in views other than 0. In view 0 the builder writes its own arrow rows, with the left
// arrow aimed at the services URL.
const char kArrowsCall[] =
    "<item id=\"KEY_UP\" onpick=\"event=BASIC_KEY_UP\"/>\n<item id=\"KEY_DOWN\" onpick=\"event=BASIC_KEY_DOWN\"/>\n"
    "<item id=\"KEY_RIGHT\" onpick=\"event=BASIC_KEY_RIGHT\"/>\n<item id=\"KEY_LEFT\" onpick=\"event=BASIC_KEY_LEFT\"/>\n";
const char kHookIdle[] =
    "<item id=\"KEY_ONHOOK\" onpick=\"event=KEY_ONHOOK\" flags=\"S\"/><item id=\"KEY_OFFHOOK\" "
    "onpick=\"event=KEY_OFFHOOK\" flags=\"S\"/>";
const char kExecute[] = "<item id=\"KEY_EXECUTE\" onpick=\"event=EXECUTE_NULL\"/>";
const char kAccept[] = "<item id=\"KEY_OFFHOOK\" onpick=\"event=KEY_ACCEPT&amp;amp;reason=offhook\"/>";
// Closes both the keybindings and the card element, so it has to be the last text written.
const char kDigitsEnd[] =
    "<item id=\"KEY_STAR\" onpick=\"event=STAR\">*</item><item id=\"KEY_POUND\" "
    "onpick=\"event=POUND\">#</item></keybindings>\n</card>\n";
// The backspace label: the two bytes 30 of the template stand for "<<".
const char kBackspace[] = "<item id=\"BKSP\" onpick=\"event=KEY_DELETE\">__&lt;&lt;;</item>\n";
const char kMessages[] = "<item id=\"MSGS\" onpick=\"event=CALLVM\">__Message;</item>\n";
const char kContacts[] = "<item id=\"PER\" onpick=\"event=CONTACT\">__Ph Book;</item>\n";
const char kPhoneBook[] = "<item id=\"\" onpick=\"event=PHBOOK\">__Ph Book;</item>\n";

// Decides where the contacts key goes during a visible call: behind the message key for these
// states, in front of the first soft key for the others.
bool heldOrRemote(uint32_t s) {
    return s == SK_CS_HOLD || s == SK_CS_REMOTE_MULTILINE || s == SK_CS_HOLD_REVERT || s == SK_CS_17;
}

// The services target of the left arrow, from the services URL.
void servicesTarget(SkCardBuf& b, const StationContext* st) {
    // Both structures start zeroed and their strings are terminated by hand, so a failed read or
    // an unterminated field still gives a bounded string.
    URLSettings url{};
    UISettings ui{};
    const bool haveUrl = getURLSettings(&url) != 0;
    url.serUrl[sizeof url.serUrl - 1] = 0;
    const char* colon = haveUrl ? strchr(url.serUrl, ':') : nullptr;
    SK_CardPut(b, "cmxml://");
    // Without a colon the target is the bare scheme, with no name or locale.
    if (!colon)
        return;
    const char* rest = strlen(colon) >= 3 ? colon + 3 : colon + strlen(colon);
    SK_CardText(b, rest);
    if (getUISettings(&ui) == 0)
        ui.userLocaleName[0] = 0;
    ui.userLocaleName[sizeof ui.userLocaleName - 1] = 0;
    char tail[256];
    // A URL that already has a query is extended with ";", otherwise "?" starts one. The device
    // name is cut at 24 characters.
    snprintf(tail, sizeof tail, "%sname=%.24s;locale=%s", strchr(colon, '?') ? ";" : "?", st->deviceName,
             ui.userLocaleName);
    SK_CardText(b, tail);
}

}  // namespace

bool SK_ShowMessageKeys(const SkCallModel& m, uint32_t eventMask, uint32_t state) {
    if (state == SK_CS_OFFHOOK) {
        // One of these last keys or event bit 0x100 rules the keys out, even when nothing has been
        // dialled.
        if (m.lastKey == 11 || m.lastKey == 1 || m.lastKey == 21 || (eventMask & 0x100u))
            return false;
        return m.dialled[0] == 0;
    }
    // Tested before the event mask and the dialled digits, so neither matters here. State 0 is
    // also what the builder passes when it uses the idle key set.
    if (state == 0 && m.smallOffice)
        return true;
    if (!(eventMask & 0x6u))
        return false;
    return m.dialled[0] == 0;
}

// Gives one of three results: nothing to post, a short text naming a card, or a complete card
// document in out. The dial mode is tested first; only modes other than 1 to 4 reach the soft-key
// sets.
SkKeysKind SK_BuildSoftKeyCard(StationContext* st, int slot, char* out, size_t size) {
    if (!st || !out || size < sizeof kDigitsEnd + 1 || !Sccp_get_Basic_bActive())
        return SK_KEYS_NONE;
    const int view = getBasicView();
    char abbr[256] = {};
    GUI_lookupPhraseByIndex(676, abbr);
    MiscSettings misc{};
    // Only the low byte counts: 0x0101 selects the phone book, 0x0100 does not. A failed read
    // leaves it off.
    const bool leftPhoneBook = getMiscSettings(&misc) != 0 && (misc.leftSoftkey & 0xFFu) == 1;
    SkScreenState& sc = SK_Screen();
    SkCardBuf b;
    SK_CardInit(b, out, size);

    // Held until return, because m refers to the live call data and is not a copy.
    SkCallLock g(SK_CallTableLock());
    const SkCallModel& m = st->calls;
    if (m.dialMode == 2 || m.dialMode == 3) {
        SK_CardPut(b, "card=dialingkeys");
        return SK_KEYS_CARD_TEXT;
    }
    if (m.dialMode == 1) {
        if (sc.predialSelection == 0 && m.dialled[0] == 0 && !sc.predialDisplay) {
            SK_CardPut(b, "card=emptyonkeys");
        } else {
            SK_CardPut(b, "card=newonkeys&amp;abbrid=ABDIAL&amp;abbrevent=ABBRDIAL&amp;abbrdial=");
            SK_CardText(b, abbr, true);
            // With no digits and no selection, this point is reached only when predialDisplay is
            // set; that case adds hs=1.
            if (m.dialled[0] == 0)
                SK_CardPut(b, sc.predialSelection == 0 ? "&amp;hdel=1&amp;hs=1&amp;habbr=1" : "&amp;hdel=1&amp;habbr=1");
        }
        return SK_KEYS_CARD_TEXT;
    }
    if (m.dialMode == 4)
        return SK_KEYS_NONE;

    bool shown = false;   // a call whose hidden word is 0
    for (const CallSlot& s : m.slot)
        shown = shown || (s.callRef && !s.hidden);
    int32_t set = m.idleSoftKeySet;
    uint16_t mask = m.idleSoftKeyMask;
    uint32_t events = m.idleSoftKeyEvents;
    uint32_t state = 0;
    int lineNumber = 24;
    // The slot's own keys replace the idle ones only outside view 0. A slot that passes the
    // earlier tests also makes shown true, so view 0 keeps the idle set, state 0 and line number
    // 24.
    if (slot >= 0 && slot < SK_CALL_SLOTS && m.slot[slot].callRef && !m.slot[slot].hidden && !(view == 0 && shown)) {
        const CallSlot& s = m.slot[slot];
        set = s.softKeySet;
        mask = s.softKeyMask;
        events = s.softKeyEvents;
        state = s.state;
        lineNumber = slot;
    }
    if (set < 0 || set >= static_cast<int32_t>(kSccpSoftKeySetMax))
        return SK_KEYS_NONE;
    const SccpSoftKeySet& keys = SK_RegState().softKeySets.sets[set];

    // The end goes last and always fits.
    char tail[1024];
    SkCardBuf t;
    SK_CardInit(t, tail, sizeof tail);
    if (view == 0) {
        SK_CardPut(t, kHookIdle);
    } else {
        if (state == SK_CS_17 || state == SK_CS_HOLD || state == SK_CS_HOLD_REVERT)
            SK_CardPut(t, kExecute);
        SK_CardPut(t, kAccept);
    }
    for (int d = 0; d < 10; ++d)
        SK_CardPrintf(t, "<item id=\"KEY_%d\" onpick=\"event=DIGIT%d\">%d</item>", d, d, d);
    SK_CardPut(t, kDigitsEnd);
    // The tail is built first so that its length is known; each row added before it must leave
    // this many bytes free.
    const size_t reserve = t.len;

    SK_CardPut(b, "<card id=\"dynamickeyscard\">\n<keybindings>\n");
    char itemText[SK_CARD_TEXT_MAX];
    SkCardBuf item;
    SK_CardInit(item, itemText, sizeof itemText);
    if (view == 0) {
        // The left arrow's row stays open here: servicesTarget appends the address and the next
        // put closes the attribute and element.
        SK_CardPut(item, "<item id=\"KEY_UP\" onpick=\"event=APP_REQUEST&amp;amp;xml=dir&amp;amp;target=skclog&amp;amp;src=basic\"/>\n"
                         "<item id=\"KEY_DOWN\" onpick=\"event=APP_REQUEST&amp;amp;target=settings\"/>\n"
                         "<item id=\"KEY_RIGHT\" onpick=\"event=BASIC_KEY_RIGHT\"/>\n"
                         "<item id=\"KEY_LEFT\" onpick=\"event=APP_REQUEST&amp;amp;xml=ser&amp;amp;simple=true&amp;amp;target=");
        servicesTarget(item, st);
        SK_CardPut(item, "&amp;amp;title=__SERVICES;\"/>\n");
    } else {
        SK_CardPut(item, kArrowsCall);
    }
    SK_CardRow(b, item, reserve);

    // Reuses the scratch buffer, so whatever item held is lost. The callers ignore the result, and
    // a row without room is dropped silently.
    auto put = [&](const char* text) {
        SK_CardInit(item, itemText, sizeof itemText);
        SK_CardPut(item, text);
        return SK_CardRow(b, item, reserve);
    };
    const bool offered = SK_ShowMessageKeys(m, events, state);
    bool written = false;
    // With no visible call these keys lead the card; otherwise they follow the soft keys.
    if (offered && !shown) {
        if (leftPhoneBook)
            put(kPhoneBook);
        put(kMessages);
        written = true;
    }
    // Stops once no higher bit is set: mask 0x5 visits positions 0, 1 and 2.
    for (uint32_t k = 0; k < 16 && (mask >> k) != 0; ++k) {
        const uint32_t idx = keys.templateIndex[k];
        const char* label = "";
        uint32_t code = 0;
        // Template indexes count from 1. An index out of range keeps the empty label and code 0,
        // which makes the position invalid below.
        if (idx >= 1 && idx <= kSccpSoftKeyTemplateMax) {
            label = gSk.softKeyLabels[idx - 1] ? gSk.softKeyLabels[idx - 1] : "";
            code = gSk.softKeyEvents[idx - 1];
        }
        const bool valid = (mask & (1u << k)) && label[0] && code > 0;
        if (!valid) {
            // Placeholders hold only leading gaps. If position 2 is the first valid one and
            // nothing was written before, two NULL rows precede it; later gaps add nothing.
            if (!written)
                put("<item id=\"NULL\"/>\n");
            continue;
        }
        written = true;
        if (code == 8) {
            put(kBackspace);
            continue;
        }
        // Needs a valid key at position 0 that is not the backspace, since both other cases have
        // already continued.
        if (offered && shown && k == 0 && !heldOrRemote(state))
            put(kContacts);
        char l[17];
        snprintf(l, sizeof l, "%.16s", label);
        SK_CardInit(item, itemText, sizeof itemText);
        SK_CardPut(item, "<item id=\"");
        SK_CardText(item, l);
        SK_CardPut(item, "\" onpick=\"event=CMSK_");
        SK_CardText(item, l, true);
        // The number is padded to two places, so label Hold gives "CMSK_Hold 3" for slot 3 and
        // "CMSK_Hold24" for the idle set.
        SK_CardPrintf(item, "%2d\">__", lineNumber);
        SK_CardText(item, l);
        SK_CardPut(item, ";</item>\n");
        if (!SK_CardRow(b, item, reserve))
            syslog(LOG_WARNING, "keys card: the key %u left out, no room\n", k);
    }
    if (offered && shown) {
        put(kMessages);
        if (heldOrRemote(state))
            put(kContacts);
    }
    // A row refused earlier may have left this set; it is cleared so the tail can use the reserved
    // space.
    b.full = false;
    if (!SK_CardRow(b, t, 0))
        return SK_KEYS_NONE;   // the reserve keeps room: not reached
    return SK_KEYS_DYNAMIC;
}

// The text is built in the shared card buffer, and the call lock is already released when it is
// posted. With SK_KEYS_NONE nothing is sent.
void SK_PostSoftKeyCard(StationContext* st, int slot) {
    char* text = gSk.softKeyCard;
    if (!text) {
        syslog(LOG_ERR, "keys card: no card buffer\n");
        return;
    }
    switch (SK_BuildSoftKeyCard(st, slot, text, SK_KEYS_CARD_MAX)) {
    case SK_KEYS_CARD_TEXT:
        SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_CARD, text);
        break;
    case SK_KEYS_DYNAMIC:
        postDynamicCard(text, GUIQ_DYNAMIC_KEYS_CARD);
        break;
    default:
        break;
    }
}
