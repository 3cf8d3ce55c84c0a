/*
 * Plays the GUI's side of the exchange with dialcore. Incoming messages go through guiSim_record,
 * which logs them and keeps the latest card, keys card and prompt in files that other programs can
 * read. Keys come from two sources: guiSim_readKeys turns keypad masks into events through a fixed
 * map, and guiSim_itemEvent reads the event bound to an item of a card text. The first sends
 * through guiSim_sendKey itself, while the second leaves the sending to its caller.
 */
#include "gui_sim.h"
#include "gui_activity.h"
#include "gui_xml.h"

#include "mosk_guievent.h"

#include "devio.h"
#include "input_event.h"
#include "mosk_fifo.h"
#include "mosk_gui.h"
#include "mosk_sig3.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Message records and keypad reports both end in appendLine, so the lock keeps their lines apart
// when they come from different threads.
std::mutex gLogLock;

// The file is opened afresh for each line, so a log that was removed is simply created again. A
// line that cannot be written is dropped without a report.
void appendLine(const char* logPath, const std::string& line) {
    std::lock_guard<std::mutex> g(gLogLock);
    int fd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line.data(), line.size());
        (void)w;
        close(fd);
    }
}

// Digits, "*" and "#" are digit events with the character; the send key
// takes the phone off hook, the end key puts it on hook.
constexpr uint32_t kEvDigit = 0x17, kEvSendKey = 0x03, kEvOnHookKey = 0x0E;
struct KeyMapEntry {
    int column, row;
    uint32_t event, value;
};
// A key whose position is not listed here is still logged by guiSim_readKeys but sends no event.
constexpr KeyMapEntry kKeyMap[] = {
    {0, 0, kEvDigit, '1'}, {1, 0, kEvDigit, '2'}, {2, 0, kEvDigit, '3'},
    {0, 1, kEvDigit, '4'}, {1, 1, kEvDigit, '5'}, {2, 1, kEvDigit, '6'},
    {0, 2, kEvDigit, '7'}, {1, 2, kEvDigit, '8'}, {2, 2, kEvDigit, '9'},
    {0, 3, kEvDigit, '*'}, {1, 3, kEvDigit, '0'}, {2, 3, kEvDigit, '#'},
    {3, 0, kEvSendKey, 0}, {3, 1, kEvOnHookKey, 0},
};

// Written aside and renamed, so a reader never sees half a card.
void keepFile(const char* path, const char* text, size_t len) {
    // The temporary file lies beside the target because rename replaces a file in one step only
    // within one file system.
    std::string tmp = std::string(path) + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // A short write counts as a failure: the temporary file goes and the previous text stays in
    // place.
    bool ok = write(fd, text, len) == static_cast<ssize_t>(len);
    close(fd);
    if (ok)
        rename(tmp.c_str(), path);
    else
        unlink(tmp.c_str());
}

}  // namespace

int guiSim_sendKey(uint32_t event, uint32_t value, const char* text) {
    // The value fills bits 24 to 31 and the event bits 16 to 23. Digit 1 is event 0x17 with value
    // 0x31, which gives 0x31170009.
    uint32_t kw = (value << 24) | ((event & 255u) << 16) | 9u;
    uint32_t data[21] = {};
    data[0] = kw;
    // Words 1 to 20 hold exactly 80 bytes, so a text of that length goes out without a closing
    // zero. A shorter one is followed by the zeros already in the array.
    if (text)
        memcpy(&data[1], text, strnlen(text, 80));
    return fifoNameSend("/var/tmp/skcpque", kw, 21, data, 0);
}

void guiSim_record(const char* queueName, const GuiQueueMessage& m, const char* logPath) {
    std::string line = std::string(queueName) + " kind=" + std::to_string(m.kind);
    if (m.hasText) {
        line += " text=";
        // Doubling the backslash keeps a real newline distinct from a text that already holds a
        // backslash and an "n".
        for (uint32_t i = 0; i < m.length; ++i) {
            char c = m.text[i];
            if (c == '\n')
                line += "\\n";
            else if (c == '\\')
                line += "\\\\";
            else
                line += c;
        }
    }
    line += '\n';
    appendLine(logPath, line);
    // Such a text may merely name a key card. Writing out the full card lets a later pick by id
    // find its items as it would in a dynamic keys card.
    if (m.kind == GUIQ_CARD && m.hasText) {
        const std::string text(m.text, m.length);
        if (const char* own = guiSim_ownKeyCard(text.c_str()))
            keepFile(GUI_SIM_KEYS, own, strlen(own));
    }
    if (m.kind == GUIQ_DYNAMIC_CARD)
        keepFile(GUI_SIM_CARD, m.text, m.length);
    else if (m.kind == GUIQ_DYNAMIC_KEYS_CARD)
        keepFile(GUI_SIM_KEYS, m.text, m.length);
    else if (m.kind == GUIQ_STATUS_PROMPT)
        keepFile(GUI_SIM_PROMPT, m.text, m.length);
}

int guiSim_setBasicScreen() {
    uint8_t one = 1;
    // The second variable is tried only once the first is set, so -1 can leave the first one
    // changed.
    return setGGuiVarVal(1, GVAR_GUI_BASIC_ACTIVE0, &one) == 0 &&
                   setGGuiVarVal(1, GVAR_GUI_BASIC_ACTIVE1, &one) == 0
               ? 0
               : -1;
}

// The bit must be a valid shift for 32 bits (0 to 31). On false the outputs are left untouched.
bool guiSim_keyEvent(int bit, uint32_t* event, uint32_t* value) {
    for (const KeyMapEntry& k : kKeyMap)
        if (keypadKeyBit(k.column, k.row) == 1u << bit) {
            *event = k.event;
            *value = k.value;
            return true;
        }
    return false;
}

// Does not return, so the caller must give it a thread or process of its own. The outer loop opens
// the device and the inner one reads until the device ends or fails.
void guiSim_readKeys(const char* node, const char* logPath, GuiActivity* activity) {
    bool told = false;
    for (;;) {
        int fd = devio_open(node, O_RDONLY);
        if (fd < 0) {
            if (!told)
                syslog(LOG_WARNING, "no keypad device %s: %m; keys stay off until it comes", node);
            told = true;
            sleep(1);
            continue;
        }
        told = false;
        syslog(LOG_INFO, "keys from %s", node);
        for (;;) {
            InputEventRecord recs[8];
            ssize_t n = devio_read(fd, recs, sizeof recs);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;  // the device went away: open it again
            // The division leaves out an incomplete record at the end of a read.
            for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof recs[0]); ++i) {
                const InputEventRecord& e = recs[i];
                char line[80];
                std::snprintf(line, sizeof line, "INPUT type=%u code=%u value=%d\n", e.type, e.code, e.value);
                appendLine(logPath, line);
                // The code is the repeat count and the value the mask of pressed keys, so a held
                // key sends its event once.
                if (e.type != kEvTypeKeys || e.code != 1 || e.value <= 0)
                    continue;
                // One mask can hold several keys; those in the map are sent one by one, lowest bit
                // first.
                for (int bit = 0; bit < 27; ++bit) {
                    uint32_t event = 0, value = 0;
                    if (!(static_cast<uint32_t>(e.value) & (1u << bit)) || !guiSim_keyEvent(bit, &event, &value))
                        continue;
                    // Marked before the send, so the UI counts as active even when the queue
                    // refuses the key.
                    if (activity)
                        guiActivity_key(activity, guiActivity_nowMs());
                    if (guiSim_sendKey(event, value, nullptr) != 0)
                        syslog(LOG_WARNING, "key event 0x%x not taken", event);
                }
            }
        }
        devio_close(fd);
    }
}

namespace {

// Made of string literals alone, so it must follow another literal without a comma to become part
// of that card.
#define GUI_SIM_DIGITS                                                                             \
    "<item id=\"KEY_1\" onpick=\"event=DIGIT1\">1</item><item id=\"KEY_2\" onpick=\"event=DIGIT2\">2</item>" \
    "<item id=\"KEY_3\" onpick=\"event=DIGIT3\">3</item><item id=\"KEY_4\" onpick=\"event=DIGIT4\">4</item>" \
    "<item id=\"KEY_5\" onpick=\"event=DIGIT5\">5</item><item id=\"KEY_6\" onpick=\"event=DIGIT6\">6</item>" \
    "<item id=\"KEY_7\" onpick=\"event=DIGIT7\">7</item><item id=\"KEY_8\" onpick=\"event=DIGIT8\">8</item>" \
    "<item id=\"KEY_9\" onpick=\"event=DIGIT9\">9</item><item id=\"KEY_0\" onpick=\"event=DIGIT0\">0</item>" \
    "<item id=\"KEY_STAR\" onpick=\"event=STAR\">*</item><item id=\"KEY_POUND\" onpick=\"event=POUND\">#</item>\n"

// The GUI's own dialling key cards.
const char kDialingKeys[] =
    "<card id=\"dynamickeyscard\">\n<keybindings>\n"
    "<item id=\"Cancel\" onpick=\"event=DIAL_CANCEL\">__Cancel;</item>\n"
    "<item id=\"KEY_ONHOOK\" onpick=\"event=DIAL_CANCEL\" flags=\"S\"/>\n"
    "</keybindings>\n</card>\n";
const char kEmptyOnKeys[] =
    "<card id=\"dynamickeyscard\">\n<keybindings>\n"
    "<item id=\"Cancel\" onpick=\"event=DIAL_CANCEL\">__Cancel;</item>\n"
    "<item id=\"KEY_OFFHOOK\" onpick=\"event=KEY_OFFHOOK\" flags=\"S\"/>\n" GUI_SIM_DIGITS
    "</keybindings>\n</card>\n";
// The backspace label is stored escaped and reads "__<<;" once decoded.
const char kNewOnKeys[] =
    "<card id=\"dynamickeyscard\">\n<keybindings>\n"
    "<item id=\"Dial\" onpick=\"event=KEY_OFFHOOK\">__Dial;</item>\n"
    "<item id=\"BKSP\" onpick=\"event=KEY_DELETE\">__&lt;&lt;;</item>\n"
    "<item id=\"Cancel\" onpick=\"event=DIAL_CANCEL\">__Cancel;</item>\n"
    "<item id=\"KEY_OFFHOOK\" onpick=\"event=KEY_OFFHOOK\" flags=\"S\"/>\n" GUI_SIM_DIGITS
    "</keybindings>\n</card>\n";

// A single pass, so a decoded percent sign is not read again: "%2541" becomes "%41". A "%" without
// two hex digits after it is kept, and "+" stays a plus.
std::string percentDecode(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && isxdigit(static_cast<unsigned char>(in[i + 1])) &&
            isxdigit(static_cast<unsigned char>(in[i + 2]))) {
            out += static_cast<char>(strtol(in.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

}  // namespace

const char* guiSim_ownKeyCard(const char* cardText) {
    if (!cardText || strncmp(cardText, "card=", 5) != 0)
        return nullptr;
    const char* name = cardText + 5;
    // The name must be followed by the end of the text or "&": "card=dialingkeys&x=1" matches,
    // "card=dialingkeys2" does not.
    auto is = [&](const char* n) {
        const size_t len = strlen(n);
        return strncmp(name, n, len) == 0 && (name[len] == 0 || name[len] == '&');
    };
    if (is("dialingkeys"))
        return kDialingKeys;
    if (is("emptyonkeys"))
        return kEmptyOnKeys;
    if (is("newonkeys"))
        return kNewOnKeys;
    return nullptr;
}

int guiSim_itemEvent(const char* card, const char* id, int row, bool hilite, uint32_t* event,
                     uint32_t* value, char* text, size_t textSize, const char** why) {
    if (why)
        *why = "";
    const std::string c = card ? card : "";
    std::string tag;
    int n = 0;
    for (size_t at = c.find("<item"); at != std::string::npos; at = c.find("<item", at + 1)) {
        const size_t end = c.find('>', at);
        if (end == std::string::npos)
            break;
        const std::string t = c.substr(at, end - at);
        std::string itemId;
        // Without an id, items count whether they bind anything or not. The count starts at 1, so
        // row 0 finds nothing.
        if (id ? guiXml_attribute(t, "id", &itemId) && guiXml_decode(itemId) == id : ++n == row) {
            tag = t;
            break;
        }
    }
    if (tag.empty()) {
        if (why) *why = id ? "no item with that id" : "no such row";
        return -1;
    }
    std::string bound;
    // The literal word "null" counts as no binding, like a missing or empty attribute.
    if (!guiXml_attribute(tag, hilite ? "onhilite" : "onpick", &bound) || bound.empty() || bound == "null") {
        if (why) *why = hilite ? "the item binds no onhilite" : "the item binds no onpick";
        return -1;
    }
    // The attribute value, then its own "&amp;" between the parameters.
    std::string params = guiXml_decode(bound);
    std::string name, phone;
    size_t pos = 0;
    // Splits at "&amp;" or a bare "&", whichever comes first. In "event=X&amp;phone=5" the cut is
    // at 7 and the next part starts at 12; in "event=X&phone=5" it starts at 8.
    while (pos <= params.size()) {
        size_t next = params.find("&amp;", pos);
        size_t skip = 5;
        const size_t amp = params.find('&', pos);
        if (amp != std::string::npos && (next == std::string::npos || amp < next) &&
            params.compare(amp, 5, "&amp;") != 0) {
            next = amp;
            skip = 1;
        }
        const std::string part = params.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        const size_t eq = part.find('=');
        // Percent-decoding follows the split, so "%26" puts an "&" into a value without ending it.
        // A repeated parameter keeps its last value.
        const std::string key = part.substr(0, eq), val = eq == std::string::npos ? "" : percentDecode(part.substr(eq + 1));
        if (key == "event") name = val;
        else if (key == "phone") phone = val;
        if (next == std::string::npos)
            break;
        pos = next + skip;
    }
    // The outputs are one byte each, matching the room that event and value have in the kind word.
    uint8_t i = 0, v = 0;
    if (name.empty() || GUI_lookupEvent(name.c_str(), phone.c_str(), &i, &v, text, textSize) != 0) {
        if (why) *why = "the event is not in the GUI's event table";
        return -1;
    }
    *event = i;
    *value = v;
    return 0;
}
