// The call card "dynamiccard": a header, one row per call shown, the dial input and a row per
// line button. Built under the call-table lock; every outside text goes through SK_CardText.
#include "sk_screen.h"
#include "sk_predial.h"

#include "sk_recv.h"

#include "cfg_record.h"
#include "mosk_gui.h"
#include "mosk_phrase.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

// ---- the bounded card text ----

void SK_CardInit(SkCardBuf& b, char* text, size_t size) {
    // Makes the buffer an empty string at once, so a card text reads as terminated before anything
    // is added. The caller keeps the memory; the buffer only points to it. Calling this again on a
    // used buffer also clears its full mark, which is how one row buffer serves row after row.
    b.text = text;
    b.size = size;
    b.len = 0;
    b.full = false;
    if (size)
        text[0] = 0;
}

// Puts the whole string or nothing. One byte is kept for the terminator: with size 8 and 5 bytes
// used, "ab" fits (5 + 2 + 1 = 8) and "abc" does not. After a refusal a shorter piece may still
// fit, so the full mark stays set to tell that something is missing.
bool SK_CardPut(SkCardBuf& b, const char* s) {
    const size_t n = strlen(s);
    if (b.len + n + 1 > b.size) {
        b.full = true;
        return false;
    }
    memcpy(b.text + b.len, s, n + 1);
    b.len += n;
    return true;
}

// The format is filled in without escaping, so arguments must be numbers or fixed ids. Text from
// outside goes through SK_CardText instead.
bool SK_CardPrintf(SkCardBuf& b, const char* fmt, ...) {
    if (b.len + 1 >= b.size) {
        b.full = true;
        return false;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(b.text + b.len, b.size - b.len, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted to write, so a result that reaches the room left
    // means the piece was cut. The terminator goes back to the old end, which removes the
    // half-written piece and keeps the text as it was before the call.
    if (n < 0 || static_cast<size_t>(n) >= b.size - b.len) {
        b.text[b.len] = 0;
        b.full = true;
        return false;
    }
    b.len += static_cast<size_t>(n);
    return true;
}

namespace {

// Length of the well-formed UTF-8 character at p (1..4), 0 when the bytes are not one.
size_t utf8Length(const unsigned char* p) {
    const unsigned char c = p[0];
    // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
    // and above lie past the Unicode range; all of them give 0. So does an ASCII byte, but
    // SK_CardText asks only for bytes from 0x80 up.
    size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (n == 0)
        return 0;
    // A string's terminator is no continuation byte, so a character cut off at the end of the text
    // stops the loop before anything past the terminator is read.
    for (size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0u) != 0x80u)
            return 0;
    if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F) || (c == 0xF0 && p[1] < 0x90) ||
        (c == 0xF4 && p[1] > 0x8F))
        return 0;   // overlong, a surrogate, above U+10FFFF
    return n;
}

}  // namespace

// Escapes a text for the card, all of it or nothing: when a piece does not fit, the buffer goes
// back to where it was. With inParam the text is the value of a parameter inside an event string,
// so "&" and "%" are percent-coded there: "A&B" becomes "A%26B". Null counts as empty.
bool SK_CardText(SkCardBuf& b, const char* text, bool inParam) {
    const size_t start = b.len;
    for (const char* p = text ? text : ""; *p; ++p) {
        // Plain char may be signed; without the cast the bytes from 0x80 up could compare as
        // negative and be taken for control characters. The bytes 29, 30 and 31 are treated like
        // ">", "<" and "&", and are tested before the control characters, which would turn them
        // into spaces.
        const unsigned char c = static_cast<unsigned char>(*p);
        char one[5] = {static_cast<char>(c), 0};
        const char* piece = one;
        if (c >= 0x80) {
            // A card is UTF-8: a byte that starts no character becomes "?".
            const size_t n = utf8Length(reinterpret_cast<const unsigned char*>(p));
            if (n == 0) {
                piece = "?";
            } else {
                memcpy(one, p, n);
                one[n] = 0;
                // The loop's own step adds the last byte: for a two-byte character p moves by 1
                // here and by 1 there.
                p += n - 1;
            }
        } else if (c == '&' || c == 31)
            piece = inParam ? "%26" : "&amp;";
        else if (c == '%' && inParam)
            piece = "%25";
        else if (c == '<' || c == 30)
            piece = "&lt;";
        else if (c == '>' || c == 29)
            piece = "&gt;";
        else if (c == '"')
            piece = "&quot;";
        else if (c == '\'')
            piece = "&apos;";
        else if (c < 0x20 || c == 0x7F)
            piece = " ";   // not allowed in a card
        // The pieces already added are taken back, so a text is never left cut in the middle. The
        // full mark set by SK_CardPut stays, and SK_CardRow then refuses the whole row.
        if (!SK_CardPut(b, piece)) {
            b.len = start;
            b.text[start] = 0;
            return false;
        }
    }
    return true;
}

// Adds a finished row to the card as a whole. A row marked full lacks some of its markup and would
// break the card, so it is dropped. The reserve is kept free for the closing tags: with size 1000,
// 900 used and 18 reserved, a row of 81 bytes is the longest that fits. A later, shorter row can
// still be added after a refusal.
bool SK_CardRow(SkCardBuf& b, const SkCardBuf& row, size_t reserve) {
    if (row.full || b.len + row.len + reserve + 1 > b.size) {
        b.full = true;
        return false;
    }
    memcpy(b.text + b.len, row.text, row.len + 1);
    b.len += row.len;
    return true;
}

namespace {

// An array, not a pointer, so that sizeof gives its length: 18 bytes of text and the terminator.
const char kClosing[] = "</window>\n</card>\n";

bool inUse(const CallSlot& s) { return s.callRef != 0; }
// A hidden call is left out only while it is in the remote state; in another state it still counts
// as shown.
bool shownCall(const CallSlot& s) { return inUse(s) && !(s.hidden && s.state == SK_CS_REMOTE_MULTILINE); }
bool anyShown(const SkCallModel& m) {
    for (const CallSlot& s : m.slot)
        if (shownCall(s))
            return true;
    return false;
}
bool holdState(uint32_t s) { return s == SK_CS_HOLD || s == SK_CS_HOLD_REVERT || s == SK_CS_17; }
bool isLineType(uint32_t t) { return t == SK_BTN_LINE || t == SK_BTN_INTERCOM; }

// The id is written unescaped, so pass only fixed ids that need no escaping.
void icon(SkCardBuf& r, const char* id) { SK_CardPrintf(r, "<icon id=\"%s\"/>", id); }
void anim(SkCardBuf& r, const char* id, int frames, int delay) {
    SK_CardPrintf(r, "<icon id=\"%s\" nframe=\"%d\" delay=\"%d\" />", id, frames, delay);
}

void badge(SkCardBuf& r, const CallSlot& s) {
    // Outside 1 to 99 the instance has no two-digit form, and two spacer icons take its place.
    if (s.callInstance >= 1 && s.callInstance <= 99) {
        SK_CardPrintf(r, "<font fore=\"WHITE\">%02u</font>\n", s.callInstance);
    } else {
        icon(r, "LTSPACE8");
        icon(r, "LTSPACE8");
    }
}

void precedenceIcon(SkCardBuf& r, const CallSlot& s) {
    if (s.precedenceLevel <= 3)
        SK_CardPrintf(r, "<icon id=\"priority_%1u.png\"/>", s.precedenceLevel);
    else
        SK_CardPut(r, "&nbsp;");
}

void pIcon(SkCardBuf& r, const CallSlot& s) {
    // Levels above 3 share the icon P4, while precedenceIcon shows no icon for them.
    SK_CardPrintf(r, "<icon id=\"P%u\"/>", s.precedenceLevel > 3 ? 4u : s.precedenceLevel);
}

void callTimer(SkCardBuf& r, int slot, const CallSlot& s) {
    // The slot index serves as the timer's id. A call whose start is not set yet shows 0, and its
    // elapsed time is not asked for.
    SK_CardPrintf(r, "<font fore=\"BLACK\"><calltimer callid=\"%d\" value=\"%u\"/>\n&nbsp;</font>\n",
                  slot, s.startTimeSet ? SK_CallElapsed(s) : 0u);
}

void secondaryNumber(SkCardBuf& r, const SkCallModel& m, int slot) {
    // Empty when the call has no name, since its number then already stands as the display name.
    // The text lives in a static buffer, so it is copied into the row before the next lookup.
    const char* n = SK_CallSecondaryNumber(m, slot);
    if (!n[0])
        return;
    SK_CardPut(r, "(");
    SK_CardText(r, n);
    SK_CardPut(r, ")");
}

void nameText(SkCardBuf& r, const SkCallModel& m, int slot, int limit) {
    SK_CardText(r, SK_CallDisplayName(m, slot, limit));
}

// Draws an icon for connected, whisper and held calls and nothing for other states.
void stateIcon(SkCardBuf& r, const SkCallModel& m, int slot) {
    const CallSlot& s = m.slot[slot];
    if (s.state == SK_CS_CONNECTED) {
        const int b = SK_LineOfCall(m, slot);
        if (b >= 0 && m.button[b].type == SK_BTN_INTERCOM) {
            icon(r, "icon_ic_connect.png");
        } else {
            // The security icon comes as finished markup, so it goes in with SK_CardPut;
            // SK_CardText would escape its brackets. Fetching it also sets the current security
            // mode, so drawing a connected call is not free of side effects.
            char buf[64];
            SK_CallSecurityIcon(m, buf, sizeof buf, slot);
            SK_CardPut(r, buf);
        }
    } else if (s.state == SK_CS_WHISPER) {
        icon(r, "icon_ic_whisper.png");
    } else if (holdState(s.state)) {
        anim(r, "icon_onhold.png", 4, 2);
    }
}

// The texts of the forwarded-call lines, cut to their places by the row.
struct Phrases {
    char forward[256], forTo[256], forwarded[256], by[256];
};

// Appends at most n bytes of s, cut at the end of out (size bytes).
void appendCut(char* out, size_t size, const char* s, size_t n = SIZE_MAX) {
    // out must already hold a terminated string, as the new text goes after it. One byte is kept
    // for the terminator, so a text too long for the place is cut without an error.
    size_t len = strlen(out);
    while (*s && n-- > 0 && len + 1 < size) out[len++] = *s++;
    out[len] = 0;
}

// Fills one to four lines and returns how many. The option bits choose what is shown: 8 names, 4
// numbers, 1 the party first called, 2 the party that last redirected. The default 9 is 8 + 1,
// used when no line is found or the protocol version is below 5. The caller takes at most two
// lines and the other parties one each, which is why four places are enough.
int forwardedLines(const SkCallModel& m, int slot, const Phrases& ph, char lines[4][160]) {
    const CallSlot& s = m.slot[slot];
    uint32_t options = 9;
    const int b = SK_LineOfCall(m, slot);
    if (b >= 0 && SK_RegState().protocolVersion >= 5)
        options = m.button[b].area.line.displayOptions;
    // Puts the argument in place of the first "%s" by hand, so the phrase is never used as a
    // printf format and other percent signs in it are copied as they are. For example "by %s" with
    // "Ann" gives "by Ann". A phrase without "%s" is shown alone and the argument is dropped.
    auto fill = [](char* out, const char* phrase, const char* arg) {
        out[0] = 0;
        const char* at = strstr(phrase, "%s");
        if (!at) {
            appendCut(out, 160, phrase);
            return;
        }
        appendCut(out, 160, phrase, static_cast<size_t>(at - phrase));
        appendCut(out, 160, arg);
        appendCut(out, 160, at + 2);
    };
    // With both the name and number bits, "Ann" and "4711" give "Ann(4711)", and the number stands
    // without brackets when there is no name. With one kind asked for, the other still serves when
    // the wanted one is empty, so the line does not lack its party.
    auto party = [&](char* out, const char* phrase, const char* name, const char* number) {
        char arg[160] = {};
        if ((options & 8) && (options & 4)) {
            appendCut(arg, sizeof arg, name[0] ? name : number);
            if (name[0] && number[0]) {
                appendCut(arg, sizeof arg, "(");
                appendCut(arg, sizeof arg, number);
                appendCut(arg, sizeof arg, ")");
            }
        } else if ((options & 4) && number[0]) {
            appendCut(arg, sizeof arg, number);
        } else {
            appendCut(arg, sizeof arg, name[0] ? name : number);
        }
        fill(out, phrase, arg);
    };
    int n = 0;
    // The caller's line has no such fallback: with names only and no name known, the plain
    // forwarded phrase is used even if a number is there. When both are wanted and present, the
    // number gets a line of its own.
    if ((options & 8) && s.callingName[0]) {
        fill(lines[n++], ph.forward, s.callingName);
        if ((options & 4) && s.callingNumber[0]) {
            lines[n][0] = 0;
            appendCut(lines[n], 160, "(");
            appendCut(lines[n], 160, s.callingNumber);
            appendCut(lines[n++], 160, ")");
        }
    } else if ((options & 4) && s.callingNumber[0]) {
        fill(lines[n++], ph.forward, s.callingNumber);
    } else {
        lines[n][0] = 0;
        appendCut(lines[n++], 160, ph.forwarded);
    }
    if ((options & 1) && (s.origCalledName[0] || s.origCalledNumber[0]))
        party(lines[n++], ph.forTo, s.origCalledName, s.origCalledNumber);
    if ((options & 2) && (s.lastRedirectName[0] || s.lastRedirectNumber[0]))
        party(lines[n++], ph.by, s.lastRedirectName, s.lastRedirectNumber);
    return n;
}

void cutText(SkCardBuf& r, const char* text, int limit) {
    // Works on a copy, since truncatenameinfo shortens the text in place. Cutting comes before
    // escaping, so the limit does not count entities and cannot split one.
    char t[160] = {};
    appendCut(t, sizeof t, text);
    truncatenameinfo(t, limit);
    SK_CardText(r, t);
}

void forwardedRows(SkCardBuf& r, const SkCallModel& m, int slot, const Phrases& ph, int firstLimit,
                   int lastLimit) {
    char lines[4][160] = {};
    const int n = forwardedLines(m, slot, ph, lines);
    cutText(r, lines[0], firstLimit);
    SK_CardPut(r, "<br/>");
    for (int i = 1; i < n - 1; ++i) {
        icon(r, "LTSPACE6");
        icon(r, "LTSPACE6");
        icon(r, "LTSPACE3");
        cutText(r, lines[i], 40);
        SK_CardPut(r, "<br/>");
    }
    if (n >= 2) {
        pIcon(r, m.slot[slot]);
        cutText(r, lines[n - 1], lastLimit);
    }
}

// One call row into r; false when the call gets no row.
bool callRow(SkCardBuf& r, SkCallModel& m, int slot, const Phrases& ph) {
    // The order of the tests matters. An off-hook call becomes the dial input unless it is marked
    // for selection; a marked call gets the same layout whatever its state; only then does the
    // state choose the row.
    CallSlot& s = m.slot[slot];
    const bool forwarded = s.callType == 3;
    if (s.state == SK_CS_OFFHOOK && !s.selectionMark) {
        SK_CardPut(r, "&nbsp;<item type=\"input\" flags=\"N-T\" name=\"dial\" value=\"");
        SK_CardText(r, m.callbackText[0] ? m.callbackText : m.dialled);
        SK_CardPut(r, "\" maxlen=\"32\" onpick=\"event=KEY_OFFHOOK\"/>\n");
        return true;
    }
    const bool known = s.selectionMark || s.state == SK_CS_RINGIN || s.state == SK_CS_CONNECTED ||
                       s.state == SK_CS_WHISPER || holdState(s.state) || s.state == SK_CS_RINGOUT ||
                       s.state == SK_CS_PROCEED || s.state == SK_CS_BUSY ||
                       s.state == SK_CS_CONGESTION || (s.state == SK_CS_REMOTE_MULTILINE && !s.hidden);
    // Nothing has been written into r yet, so the caller can skip the call without leaving an open
    // item in the card.
    if (!known)
        return false;
    SK_CardPut(r, "<item type=\"menu\" flags=\"u\" onpick=\"event=KEY_OFFHOOK\">\n");
    if (s.selectionMark) {
        icon(r, "checked.png");
        icon(r, "LTSPACE3");
        nameText(r, m, slot, 40);
        SK_CardPut(r, "<rj/><font fore=\"BLACK\">");
        SK_CardPrintf(r, "<calltimer callid=\"%d\" value=\"%u\"/>\n", slot,
                      s.startTimeSet ? SK_CallElapsed(s) : 0u);
        SK_CardPut(r, "&nbsp;");
        stateIcon(r, m, slot);
        SK_CardPut(r, "</font>\n");
    } else if (s.state == SK_CS_RINGIN) {
        badge(r, s);
        icon(r, "LTSPACE3");
        // A forwarded call has no single display name (SK_CallDisplayName gives an empty text for
        // type 3), so its row is built from the forwarding lines instead.
        if (forwarded) {
            forwardedRows(r, m, slot, ph, 40, 40);
            SK_CardPut(r, "<rj/>");
        } else {
            SK_CardPut(r, "&nbsp;<font code=\"2\"/>");
            nameText(r, m, slot, 40);
            SK_CardPut(r, "<font code=\"0\"/><rj/>");
            icon(r, "call_from.png");
            precedenceIcon(r, s);
            SK_CardPut(r, "<br/>");
            anim(r, "ringin.png", 7, 1);
            SK_CardPut(r, "&nbsp;");
            secondaryNumber(r, m, slot);
            SK_CardPut(r, "<rj/>");
        }
    } else if (s.state == SK_CS_CONNECTED || s.state == SK_CS_WHISPER) {
        // This is why the model is not const here. The change takes effect within the same build:
        // an off-hook row or the dial input written after this row already shows no digits.
        m.dialled[0] = 0;   // digits typed before the connect are done with
        badge(r, s);
        icon(r, "LTSPACE3");
        if (forwarded) {
            // The last line gets 22 instead of the 40 of a ringing call, as the call timer follows
            // on the same line.
            forwardedRows(r, m, slot, ph, 40, 22);
        } else {
            SK_CardPut(r, "&nbsp;");
            nameText(r, m, slot, 40);
            SK_CardPut(r, "<rj/>");
            // Type 1 is a call that came in; the other types get the outgoing icon.
            icon(r, s.callType == 1 ? "call_from.png" : "call_to.png");
            precedenceIcon(r, s);
            SK_CardPut(r, "<br/>");
            stateIcon(r, m, slot);
            SK_CardPut(r, "&nbsp;");
            secondaryNumber(r, m, slot);
        }
        SK_CardPut(r, "<rj/>");
        callTimer(r, slot, s);
    } else if (holdState(s.state)) {
        if (forwarded)
            icon(r, "HOLD2");
        else
            anim(r, "icon_onhold.png", 4, 2);
        icon(r, "LTSPACE3");
        if (forwarded)
            forwardedRows(r, m, slot, ph, 34, 22);
        else
            nameText(r, m, slot, 40);
        SK_CardPut(r, "<rj/>");
        icon(r, s.callType == 1 ? "call_from.png" : "call_to.png");
        callTimer(r, slot, s);
    } else if (s.state == SK_CS_RINGOUT) {
        badge(r, s);
        icon(r, "LTSPACE3");
        SK_CardPut(r, "&nbsp;<font code=\"2\"/>");
        nameText(r, m, slot, 40);
        SK_CardPut(r, "<font code=\"0\"/><rj/>");
        icon(r, "call_to.png");
        precedenceIcon(r, s);
        SK_CardPut(r, "<br/>");
        icon(r, "icon_offhook.png");
        SK_CardPut(r, "&nbsp;");
        secondaryNumber(r, m, slot);
        SK_CardPut(r, "<rj/>");
    } else if (s.state == SK_CS_PROCEED || s.state == SK_CS_BUSY || s.state == SK_CS_CONGESTION) {
        badge(r, s);
        icon(r, "LTSPACE3");
        nameText(r, m, slot, 40);
        SK_CardPut(r, "<br/>");
        pIcon(r, s);
        secondaryNumber(r, m, slot);
        SK_CardPut(r, "<wrj/><font fore=\"WHITE\">");
        for (int i = 0; i < 3; ++i) icon(r, "LTSPACE8");
        icon(r, "LTSPACE6");
        icon(r, s.state == SK_CS_PROCEED ? "EMPTYBLOCK" : "BLOCKBIG");
        SK_CardPut(r, "</font>\n");
    } else {   // remote in use
        badge(r, s);
        icon(r, "LTSPACE3");
        nameText(r, m, slot, 34);
        SK_CardPut(r, "<wrj/><font fore=\"WHITE\">");
        for (int i = 0; i < 3; ++i) icon(r, "LTSPACE8");
        icon(r, "LTSPACE6");
        icon(r, "CALLREMOTE");
        SK_CardPut(r, "</font>\n");
    }
    SK_CardPut(r, "</item>\n");
    return true;
}

// Writes an item for the button even when it is unused, so the items stay in step with the button
// indexes. The switch picks the event, the text and the icon; what follows turns them into markup.
void lineRow(SkCardBuf& r, const SkCallModel& m, int index, int view) {
    const ButtonEntry& b = m.button[index];
    const ButtonArea& a = b.area;
    const bool usable = b.instance && b.type && SK_ButtonHasContent(m, index);
    char event[64] = "";
    const char* text = "";
    char iconText[128] = "";
    SkCardBuf ic;
    // ic wraps iconText so that the icon helpers can write into it. iconText therefore holds
    // markup, and an empty one means that no case below applied.
    SK_CardInit(ic, iconText, sizeof iconText);
    bool service = false;
    if (usable) {
        switch (b.type) {
        case SK_BTN_LINE:
        case SK_BTN_INTERCOM:
            snprintf(event, sizeof event, "%s %u", b.type == SK_BTN_LINE ? "LINE" : "INTERCOM", b.instance);
            text = a.line.label[0] ? a.line.label : a.line.number;
            // Writes straight into iconText and not through ic, so ic still counts as empty. The
            // spacer below then starts at the beginning. It is needed for line instances above 6,
            // for which no icon is given; without it the button would lose its event further down.
            SK_LineStateIcon(m, index, iconText, sizeof iconText);
            if (!iconText[0])
                icon(ic, "LTSPACE20");
            break;
        case SK_BTN_SPEEDDIAL:
            snprintf(event, sizeof event, "SPDIAL %u", b.instance);
            text = a.speedDial.label;
            icon(ic, "icon_speeddial.png");
            break;
        case SK_BTN_PRIVACY:
            snprintf(event, sizeof event, "PRIVATE");
            text = a.feature.text;
            icon(ic, a.feature.status ? "icon_radiosel.png" : "icon_radiounsel.png");
            break;
        case SK_BTN_PARK:
            snprintf(event, sizeof event, "DPARK %u", b.instance);
            text = a.feature.text;
            icon(ic, a.feature.status == 1 ? "icon_busyline.png" : "icon_radiounsel.png");
            break;
        case SK_BTN_BLF_SPEEDDIAL:
            snprintf(event, sizeof event, "BLFSPDIAL %u", b.instance);
            text = a.feature.text;
            switch (a.feature.status) {
            case 2: icon(ic, "icon_blfbusy.png"); break;
            case 1: icon(ic, "icon_blf.png"); break;
            case 3: icon(ic, "icon_blfdnd.png"); break;
            case 4: anim(ic, "ringin.png", 7, 1); break;
            default: icon(ic, "icon_speeddial.png"); break;
            }
            break;
        case SK_BTN_DND:
            snprintf(event, sizeof event, "DND %u", b.instance);
            text = "DND";
            icon(ic, a.feature.status == 1 ? "icon_radiosel.png" : "icon_radiounsel.png");
            break;
        case SK_BTN_MOBILITY:
            snprintf(event, sizeof event, "Mobility %u", b.instance);
            text = "Mobility";
            icon(ic, "icon_cell.png");
            break;
        case SK_BTN_SERVICE_URL:
            service = true;
            text = a.serviceUrl.displayName;
            icon(ic, "SvcsUrl.png");
            break;
        default:
            break;
        }
    }
    // An unused button or an unknown type ends up here and becomes an item with an empty event and
    // no text, holding its place with a spacer.
    if (!iconText[0]) {
        event[0] = 0;
        text = "";
        icon(ic, "LTSPACE20");
    }
    if (service) {
        // The precision limits the read to the field's size, so a URL that fills its field without
        // a terminator is still copied correctly; the extra byte is for the terminator.
        char url[sizeof a.serviceUrl.url + 1];
        snprintf(url, sizeof url, "%.*s", static_cast<int>(sizeof a.serviceUrl.url), a.serviceUrl.url);
        SK_CardPut(r, "<item type=\"line\" onpick=\"event=APP_REQUEST&amp;amp;simple=true&amp;amp;target=");
        SK_CardText(r, url);
        SK_CardPut(r, "\" flags=\"u\">");
    } else {
        SK_CardPrintf(r, "<item type=\"line\" onpick=\"event=%s\" flags=\"u\">", event);
    }
    // The label is written only in view 2; the other views show the icon alone.
    if (view == 2) {
        char t[41];
        snprintf(t, sizeof t, "%.40s", text);
        SK_CardText(r, t);
    }
    SK_CardPut(r, iconText);
    SK_CardPut(r, "</item>\n");
}

}  // namespace

// ---- names, numbers and icons ----

const char* SK_CallDisplayName(const SkCallModel& m, int slot, int limit) {
    // The result points to one of these buffers and holds until the next call, so use or copy it
    // at once. Callers need not free it and never get null.
    static char name[41];
    static char number[33];
    name[0] = 0;
    if (slot < 0 || slot >= SK_CALL_SLOTS)
        return name;
    const CallSlot& s = m.slot[slot];
    // Type 1 names the calling party and type 2 the called one; other types give an empty text.
    if (s.callType != 1 && s.callType != 2)
        return name;
    const char* n = s.callType == 1 ? s.callingName : s.calledName;
    const char* num = s.callType == 1 ? s.callingNumber : s.calledNumber;
    if (n[0]) {
        // The name is first cut to the buffer's 40 bytes and then, if still too long, to the
        // limit. A number standing in for a missing name ignores the limit and uses 32.
        snprintf(name, sizeof name, "%s", n);
        if (static_cast<int>(strlen(name)) > limit)
            truncatenameinfo(name, limit);
        return name;
    }
    if (num[0]) {
        truncatephonenumber(num, number, sizeof number, 32);
        return number;
    }
    return name;
}

const char* SK_CallSecondaryNumber(const SkCallModel& m, int slot) {
    static char out[33];
    out[0] = 0;
    if (slot < 0 || slot >= SK_CALL_SLOTS)
        return out;
    const CallSlot& s = m.slot[slot];
    if (s.callType != 1 && s.callType != 2)
        return out;
    const char* n = s.callType == 1 ? s.callingName : s.calledName;
    const char* num = s.callType == 1 ? s.callingNumber : s.calledNumber;
    // The number is secondary only beside a name. Without a name SK_CallDisplayName already shows
    // the number, and it would appear twice.
    if (!n[0] || !num[0])
        return out;
    // An address that does not start with a digit, such as "ann" or "+4930", is shortened like a
    // name, to 14; one that does is shortened as a phone number, to 13.
    if (num[0] < '0' || num[0] > '9') {
        snprintf(out, sizeof out, "%s", num);
        truncatenameinfo(out, 14);
    } else {
        truncatephonenumber(num, out, sizeof out, 13);
    }
    return out;
}

void SK_CallSecurityIcon(const SkCallModel& m, char* buffer, size_t size, int slot) {
    if (!size)
        return;
    buffer[0] = 0;
    if (slot < 0 || slot >= SK_CALL_SLOTS || !inUse(m.slot[slot]))
        return;
    const CallSlot& s = m.slot[slot];
    // Above protocol version 10 the security status alone decides; up to 10 the encryption of the
    // media does. Status 2 is looked at in both cases, but only when the call is not secure.
    const bool secure = SK_RegState().protocolVersion > 10 ? s.securityStatus == 3 : s.mediaEncryption != 0;
    const char* id = "icon_activecall.png";
    uint32_t mode = 1;
    if (secure) {
        id = "icon_call_secure.png";
        mode = 3;
    } else if (s.securityStatus == 2) {
        id = "icon_call_authorized.png";
        mode = 2;
    }
    // The mode is shared beyond this call, and the last call an icon is made for decides it. The
    // early returns above leave it unchanged.
    setCurrentCallSecurityMode(mode);
    snprintf(buffer, size, "<icon id=\"%s\"/>", id);
}

void SK_LineStateIcon(const SkCallModel& m, int button, char* buffer, size_t size) {
    if (!size)
        return;
    buffer[0] = 0;
    if (button < 0 || button >= SK_LINE_BUTTONS)
        return;
    const ButtonEntry& b = m.button[button];
    // The buffer is left empty, which lineRow takes as a sign to put a spacer.
    if (b.instance > 6)
        return;
    // The order is the ranking: the highest level among the line's calls decides the icon. A line
    // with one held and one ringing call shows ringing.
    enum { NONE, REMOTE, ACTIVE, HOLD, RINGING, CONNECTED };
    int best = NONE, connected = -1;
    // In a dial mode the calls of line instance 1 are not looked at, so the line counts as having
    // none.
    if (!(m.dialMode != 0 && b.instance == 1)) {
        // A connected call cannot be outranked, so the search ends there and connected holds its
        // slot.
        for (int i = 0; i < SK_CALL_SLOTS && best != CONNECTED; ++i) {
            const CallSlot& s = m.slot[i];
            if (!inUse(s) || s.line != b.instance)
                continue;
            int level = NONE;
            if (s.state == SK_CS_CONNECTED) level = CONNECTED;
            else if (s.state == SK_CS_RINGIN) level = RINGING;
            else if (holdState(s.state)) level = HOLD;
            else if (s.state == SK_CS_OFFHOOK || s.state == SK_CS_RINGOUT || s.state == SK_CS_PROCEED ||
                     s.state == SK_CS_WHISPER) level = ACTIVE;
            else if (s.state == SK_CS_REMOTE_MULTILINE) level = REMOTE;
            if (level > best) best = level;
            if (level == CONNECTED) connected = i;
        }
    }
    SkCardBuf r;
    SK_CardInit(r, buffer, size);
    // An intercom line has its own icons for an active and a connected call; ringing, held and
    // remote calls look the same as an idle line.
    if (b.type == SK_BTN_INTERCOM) {
        icon(r, best == ACTIVE ? "icon_ic_whisper.png"
                : best == CONNECTED ? "icon_ic_connect.png" : "icon_intercom.png");
        return;
    }
    switch (best) {
    // connected is a valid slot here, as it is set together with this level. The icon goes into
    // the buffer directly, not through r.
    case CONNECTED: SK_CallSecurityIcon(m, buffer, size, connected); break;
    case RINGING: anim(r, "ringin.png", 7, 1); break;
    case HOLD: anim(r, "icon_onhold.png", 4, 2); break;
    case ACTIVE: icon(r, "icon_offhook.png"); break;
    case REMOTE: icon(r, "icon_inuse.png"); break;
    default:
        // Waiting messages show only while the line has no call of a higher level.
        if (b.area.line.messageWaiting) anim(r, "MessageWaiting.png", 8, 2);
        else icon(r, "icon_onhook.png");
        break;
    }
}

// Brings displayOrder in step with the calls on the button's line: valid entries keep their order,
// ended calls, calls of other lines and duplicates go, new calls follow in slot order, and the
// rest is -1. With calls in slots 0, 2 and 5, the list 2, 7, 2 becomes 2, 0, 5 when slot 7 is
// empty.
void syncCallList(SkCallModel& m, int button) {
    if (button < 0 || button >= SK_LINE_BUTTONS)
        return;
    const uint32_t instance = m.button[button].instance;
    int32_t order[SK_CALL_SLOTS];
    bool listed[SK_CALL_SLOTS] = {};
    int n = 0;
    for (int i = 0; i < SK_CALL_SLOTS; ++i) order[i] = -1;
    for (int32_t e : m.displayOrder) {
        // The range is tested first, since unused places hold -1 and would index outside the
        // slots.
        if (e < 0 || e >= SK_CALL_SLOTS || !inUse(m.slot[e]) || m.slot[e].line != instance)
            continue;
        if (listed[e]) {
            syslog(LOG_ERR, "%s: Found duplicate call item %d in Call List.\n", "syncCallList", e);
            continue;
        }
        listed[e] = true;
        order[n++] = e;
    }
    for (int i = 0; i < SK_CALL_SLOTS && n < SK_CALL_SLOTS; ++i)
        if (!listed[i] && inUse(m.slot[i]) && m.slot[i].line == instance)
            order[n++] = i;
    memcpy(m.displayOrder, order, sizeof order);
}

void SK_AutoSelectHoldRevert(SkCallModel& m) {
    SkScreenState& sc = SK_Screen();
    // Leaves the selection alone while a cursor mark, a dial mode or the pre-dial display is
    // active.
    if (m.cursorMark || m.dialMode != 0 || sc.predialDisplay)
        return;
    const int f = SK_FocusedCall(m);
    // An off-hook focused call keeps its focus, and so does a ringing one unless multiLine is 1.
    if (f < 0 || m.slot[f].state == SK_CS_OFFHOOK || (m.slot[f].state == SK_CS_RINGIN && sc.multiLine != 1))
        return;
    int pick = -1;
    for (int32_t e : m.displayOrder) {
        if (e < 0 || e >= SK_CALL_SLOTS || !inUse(m.slot[e]) || m.slot[e].state != SK_CS_HOLD_REVERT)
            continue;
        // The call with the earliest start wins; on a tie the one listed first stays. displayOrder
        // must already hold the wanted line's calls, as nothing outside it is considered.
        if (pick < 0 || m.slot[e].startTimeSet < m.slot[pick].startTimeSet)
            pick = e;
    }
    if (pick >= 0)
        SK_SetLineCurrentCall(m, SK_LineOfCall(m, pick), pick);
}

// ---- the card ----

int SK_BuildCallCard(StationContext* st, char* out, size_t size) {
    // Gives the card's length, 0 when the idle screen is used and no card is needed, or -1 when
    // there is no station, no buffer or not even room for the closing tags.
    if (!st || !out || size < sizeof kClosing)
        return -1;
    char timeT[16], dateT[16];
    SIG3GUI_getTimeTemplate(timeT);
    SIG3GUI_getDateTemplate(dateT);
    GlobalModeSettings gm{};
    SK_GlobalMode(&gm);
    const bool lineView = gm.lineview == 1;
    const int defaultView = lineView ? 2 : 0;
    int view = getBasicView();
    Phrases ph{};
    GUI_lookupPhraseByIndex(325, ph.forward);
    GUI_lookupPhraseByIndex(326, ph.forTo);
    GUI_lookupPhraseByIndex(677, ph.forwarded);
    GUI_lookupPhraseByIndex(678, ph.by);
    SkScreenState& sc = SK_Screen();

    // Held until the function returns, on all its paths. The build does more than read: it changes
    // the call lists, the dialled digits and maybe the selected call.
    SkCallLock g(SK_CallTableLock());
    SkCallModel& m = st->calls;
    const bool shown = anyShown(m);
    if (m.dialMode == 0) {
        // The call view has nothing to show once the last call is gone. With the line view on,
        // view becomes 2 and the card is built right away; otherwise it becomes 0 and the next
        // test goes idle.
        if (view == 1 && !shown) {
            setBasicView(defaultView);
            view = defaultView;
        }
        if (view == 0) {
            // With the line view on, no call shown and no request for the idle view, the view is
            // switched and a redraw is posted, so the card comes with the next build and not with
            // this one.
            if (lineView && !sc.idleViewRequest && !shown) {
                setBasicView(2);
                SK_PostGuiRefresh(SK_REFRESH_REDRAW_NOW);
            } else {
                doIdle();
                SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, GUIQ_AUDIO_STATUS, nullptr);
            }
            sc.idleViewRequest = 0;
            return 0;
        }
    }
    sc.idleViewRequest = 0;
    const int current = SK_SelectedLine(m);
    // Used as it is when the block below is skipped. That path clears the stored value afterwards,
    // so it serves one card only.
    uint32_t highlight = sc.predialHighlight;
    if (current >= 0 && m.dialMode != 1 && m.dialMode != 2) {
        int lineBtn = current;
        // The selected button may be a speed dial or a feature. Then the line of the focused call
        // is used, or button 0 when there is none.
        if (!isLineType(m.button[current].type)) {
            const int f = SK_FocusedCall(m);
            lineBtn = f >= 0 ? SK_LineOfCall(m, f) : 0;
            if (lineBtn < 0) lineBtn = 0;
        }
        if (SK_IsCallLine(m, lineBtn)) {
            // The line's own list is loaded, cleaned, perhaps used to choose a reverted call, and
            // stored back. Cleaning must come before choosing, which walks displayOrder, and
            // choosing before the highlight, which reads the line's current call.
            memcpy(m.displayOrder, m.button[lineBtn].area.line.callList, sizeof m.displayOrder);
            syncCallList(m, lineBtn);
            if (view == 1)
                SK_AutoSelectHoldRevert(m);
            memcpy(m.button[lineBtn].area.line.callList, m.displayOrder, sizeof m.displayOrder);
        } else if (SK_ButtonHasContent(m, lineBtn)) {
            for (int32_t& e : m.displayOrder) e = -1;
        }
        // The button index goes into bits 8 to 11 and the position of the current call, counted
        // from 1, into the low bits. Button 3 with its second call current gives 768 + 2 = 770.
        highlight = (static_cast<uint32_t>(current) * 256u) & 0xF00u;
        const int cc = SK_IsCallLine(m, lineBtn) ? m.button[lineBtn].area.line.currentCall : -1;
        if (cc >= 0) {
            uint32_t pos = 0;
            for (int32_t e : m.displayOrder) {
                if (e < 0 || e >= SK_CALL_SLOTS) continue;
                const CallSlot& s = m.slot[e];
                // Hidden calls and calls without a state take no position.
                if (!inUse(s) || s.state == 0 || s.hidden) continue;
                if (e == cc) {
                    highlight |= 1 + pos;
                    break;
                }
                ++pos;
            }
        }
    } else {
        sc.predialHighlight = 0;
    }

    SkCardBuf card;
    SK_CardInit(card, out, size);
    char rowText[SK_CARD_ROW_MAX];
    SkCardBuf row;
    const size_t reserve = sizeof kClosing - 1;
    SK_CardPrintf(card, "<card id=\"dynamiccard\">\n<timer value=\"0\"/>\n<window width=\"wide\" linemenu=\"%s\"",
                  view == 2 ? (shown ? "wide" : "full") : "icon");
    // Zero means button 0 without a current call, and the attribute is left out.
    if (highlight >= 1)
        SK_CardPrintf(card, " highlight=\"%u\">\n", highlight);
    else
        SK_CardPut(card, ">\n");
    SK_CardInit(row, rowText, sizeof rowText);
    if (view == 2) {
        SK_CardPut(row, "<title><font fore=\"WHITE\" code=\"2\"><date form=\"");
        SK_CardText(row, timeT);
        SK_CardPut(row, " ");
        SK_CardText(row, dateT);
        SK_CardPut(row, "\"/></font></title>\n");
    } else {
        SK_CardPut(row, "<title><font fore=\"WHITE\" code=\"2\"><rj/>");
        // The line's name appears in the title only when a call exists on the selected button's
        // instance.
        bool callOnLine = false;
        if (current >= 0)
            for (const CallSlot& s : m.slot)
                callOnLine = callOnLine || (inUse(s) && s.line == m.button[current].instance);
        if (callOnLine) {
            char t[41];
            snprintf(t, sizeof t, "%.40s", m.button[current].area.line.name);
            SK_CardText(row, t);
        }
        SK_CardPut(row, "<icon id=\"LTSPACE20\"/></font></title>\n");
    }
    SK_CardRow(card, row, reserve);
    for (int32_t e : m.displayOrder) {
        if (e < 0 || e >= SK_CALL_SLOTS || !inUse(m.slot[e]) || m.slot[e].state == 0)
            continue;
        // Starts clean for each call, so a row that ran full costs only itself and not the rows
        // after it.
        SK_CardInit(row, rowText, sizeof rowText);
        if (callRow(row, m, e, ph) && !SK_CardRow(card, row, reserve))
            syslog(LOG_WARNING, "call card: the row of call %d left out, no room\n", e);
    }
    SK_CardInit(row, rowText, sizeof rowText);
    if (m.dialMode == 1) {
        SK_CardPut(row, "&nbsp;<item type=\"input\" flags=\"N-T\" name=\"dial\" value=\"");
        SK_CardText(row, m.dialled);
        SK_CardPut(row, "\" maxlen=\"32\" onhilite=\"event=SET_PREDIAL0&amp;amp;phone=&amp;amp;curinput=");
        // The digits are written a second time as a parameter of the event, where an "&" would
        // otherwise end the value early; the copy in the value attribute needs only the normal
        // escaping.
        SK_CardText(row, m.dialled, true);
        SK_CardPut(row, "\" onpick=\"event=KEY_OFFHOOK\"/>\n");
    } else if (m.dialMode == 2 || m.dialMode == 3) {
        SK_CardPut(row, "&nbsp;<item type=\"input\" flags=\"XN-T\" name=\"dial\" value=\"");
        SK_CardText(row, m.dialled);
        SK_CardPut(row, "\" maxlen=\"32\" onpick=\"null\"/>\n");
    }
    // Outside the dial modes the row is still empty and nothing is added.
    if (row.len)
        SK_CardRow(card, row, reserve);
    if (m.dialMode == 1)
        SK_AppendPredialRows(m, card, reserve);
    for (int i = 0; i < SK_LINE_BUTTONS; ++i) {
        SK_CardInit(row, rowText, sizeof rowText);
        lineRow(row, m, i, view);
        SK_CardRow(card, row, reserve);
    }
    // A dropped row leaves this mark set, but the card without it is still well formed and counts
    // as complete.
    card.full = false;
    if (!SK_CardPut(card, kClosing))
        return -1;   // the reserve keeps room: not reached
    return static_cast<int>(card.len);
}

void SK_PostCallCard(StationContext* st) {
    // One shared buffer that must hold SK_CALL_CARD_MAX bytes, as that size is passed to the
    // build.
    char* text = gSk.callCard;
    if (!text) {
        syslog(LOG_ERR, "call card: no card buffer\n");
        return;
    }
    // The card is built even when it will not be posted, so the changes to views and call lists
    // happen either way. The call-table lock is released again before the card is posted.
    const int n = SK_BuildCallCard(st, text, SK_CALL_CARD_MAX);
    if (n > 0 && Sccp_get_Basic_bActive())
        postDynamicCard(text, GUIQ_DYNAMIC_CARD);
}
