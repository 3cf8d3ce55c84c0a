// guictl: the GUI's front end for tests and people.
//   guictl key EVENT [VALUE [TEXT]]   sends the GUI event (decimal or 0x hex) to dialcore
//   guictl pick ID                    presses the keys card's item with that id
//   guictl row N [hilite]             picks (or highlights) the call card's Nth item
//   guictl card | keys | prompt | log   prints what the GUI keeps
//   guictl var-set N VALUE | var-get N  a variable the GUI publishes from its cards
#include "gui_sim.h"
#include "mosk_sig3.h"
#include "mosk_status.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Exit status 2 stands for a wrong command line; 1 is used when a well-formed command fails.
int usage() {
    fprintf(stderr, "usage: guictl key EVENT [VALUE [TEXT]] | pick ID | row N [hilite] | card | keys | "
                    "prompt | log | var-set N VALUE | var-get N   (N: 110, 510, 540, 656 texts, "
                    "1168 a number)\n");
    return 2;
}

// Base 0 lets the prefix choose the base: "0x17" is 23, "23" is 23 and "010" is 8. The whole text
// must be a number, so "5x" and an empty text are refused and the output stays unset.
bool number(const char* s, uint32_t max, uint32_t* out) {
    // strtoul sets errno on overflow but does not clear it on success, so an old error would
    // otherwise reject a good number.
    errno = 0;
    char* end = nullptr;
    unsigned long v = strtoul(s, &end, 0);
    if (errno || !end || *end || end == s || v > max)
        return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

int cat(const char* path) {
    FILE* f = fopen(path, "r");
    if (!f) {
        fprintf(stderr, "guictl: %s: %s\n", path, strerror(errno));
        return 1;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        fwrite(buf, 1, n, stdout);
    fclose(f);
    return 0;
}

// The flag tells a file that could not be opened from an empty one, as both return an empty text.
// The error is already printed here, so callers only need to stop.
std::string slurp(const char* path, bool* ok) {
    std::string out;
    FILE* f = fopen(path, "r");
    *ok = f != nullptr;
    if (!f) {
        fprintf(stderr, "guictl: %s: %s\n", path, strerror(errno));
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

// The item's event as the GUI sends it.
int press(const char* path, const char* id, int row, bool hilite) {
    bool ok = false;
    const std::string card = slurp(path, &ok);
    if (!ok)
        return 1;
    uint32_t event = 0, value = 0;
    // Room for the 80 bytes that a key message can carry, plus the closing zero.
    char text[81] = {};
    const char* why = "";
    if (guiSim_itemEvent(card.c_str(), id, row, hilite, &event, &value, text, sizeof text, &why) != 0) {
        fprintf(stderr, "guictl: %s\n", why);
        return 1;
    }
    // Printed before the send, so the event found is visible even when the queue refuses it.
    printf("event=0x%02x value=%u text=%s\n", event, value, text);
    const int rc = guiSim_sendKey(event, value, text[0] ? text : nullptr);
    if (rc != 0) {
        fprintf(stderr, "guictl: dialcore's queue refused the key (%d)\n", rc);
        return 1;
    }
    return 0;
}

// Separates the variables stored as texts from the selected item, which is stored as a number
// under type 3. Reading and writing both choose the type through this test.
bool textVariable(uint32_t n) {
    return n == GVAR_GUI_TEXT_SOFTKEYS || n == GVAR_GUI_TEXT_TITLE || n == GVAR_GUI_TEXT_PROMPT ||
           n == GVAR_GUI_TEXT_ITEMS;
}

// The screen's variables, as the GUI publishes them from its cards: until its next card.
int variable(char** argv, bool set) {
    uint32_t n = 0;
    if (!number(argv[2], 0xFFFF, &n) || (!textVariable(n) && n != GVAR_GUI_SELECTED_ITEM)) {
        fprintf(stderr, "guictl: N is 110, 510, 540, 656 (texts) or 1168 (a number)\n");
        return 2;
    }
    if (set) {
        int rc;
        if (textVariable(n)) {
            // The limit leaves one byte for the closing zero, so a text that fills the whole size
            // is refused rather than cut.
            if (strlen(argv[3]) >= GVAR_GUI_TEXT_BYTES) {
                fprintf(stderr, "guictl: a text is at most %d bytes\n", GVAR_GUI_TEXT_BYTES - 1);
                return 2;
            }
            rc = setGGuiVarVal(GVAR_GUI_TEXT_TYPE, n, argv[3]);
        } else {
            uint32_t v = 0;
            if (!number(argv[3], 0xFFFFFFFFu, &v)) {
                fprintf(stderr, "guictl: VALUE of 1168 is a number\n");
                return 2;
            }
            rc = setGGuiVarVal(3, n, &v);
        }
        if (rc != 0) {
            fprintf(stderr, "guictl: variable %u not set\n", n);
            return 1;
        }
        return 0;
    }
    if (textVariable(n)) {
        char text[GVAR_GUI_TEXT_BYTES] = {};
        if (getGGuiVarVal(GVAR_GUI_TEXT_TYPE, n, text) != 0) {
            fprintf(stderr, "guictl: variable %u unreadable\n", n);
            return 1;
        }
        printf("%s\n", text);
        return 0;
    }
    uint32_t v = 0;
    if (getGGuiVarVal(3, n, &v) != 0) {
        fprintf(stderr, "guictl: variable %u unreadable\n", n);
        return 1;
    }
    printf("%u\n", v);
    return 0;
}

}  // namespace

// Each command checks its exact argument count as well as its name, so a known command with too
// few or too many arguments falls through to the usage text.
int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    if (!strcmp(argv[1], "key") && argc >= 3 && argc <= 5) {
        uint32_t event = 0, value = 0;
        // Both numbers are held to one byte because guiSim_sendKey packs each into eight bits of
        // the kind word; a larger event would turn into a different one.
        if (!number(argv[2], 255, &event) || (argc >= 4 && !number(argv[3], 255, &value))) {
            fprintf(stderr, "guictl: EVENT and VALUE are numbers 0..255\n");
            return 2;
        }
        const char* text = argc == 5 ? argv[4] : nullptr;
        // guiSim_sendKey would silently cut a longer text at 80 bytes, so it is refused here
        // instead.
        if (text && strlen(text) > 80) {
            fprintf(stderr, "guictl: TEXT is at most 80 bytes\n");
            return 2;
        }
        setUIActiveStatus(1);  // the user is at the handset; the GUI clears it when idle
        int rc = guiSim_sendKey(event, value, text);
        if (rc != 0) {
            fprintf(stderr, "guictl: dialcore's queue refused the key (%d)\n", rc);
            return 1;
        }
        return 0;
    }
    // Works on the keys card, so the id can also be one from the GUI's own key cards, such as
    // KEY_1 while digits are offered.
    if (!strcmp(argv[1], "pick") && argc == 3)
        return press(GUI_SIM_KEYS, argv[2], 0, false);
    if (!strcmp(argv[1], "row") && (argc == 3 || (argc == 4 && !strcmp(argv[3], "hilite")))) {
        uint32_t row = 0;
        // Rows start at 1, and the upper bound keeps the later conversion to int in range.
        if (!number(argv[2], 1000, &row) || row == 0) {
            fprintf(stderr, "guictl: N is a row number from 1\n");
            return 2;
        }
        return press(GUI_SIM_CARD, nullptr, static_cast<int>(row), argc == 4);
    }
    if (!strcmp(argv[1], "var-set") && argc == 4)
        return variable(argv, true);
    if (!strcmp(argv[1], "var-get") && argc == 3)
        return variable(argv, false);
    // These four print a kept file byte for byte, and fail with status 1 when it cannot be opened,
    // for instance before the GUI has kept such a text.
    if (argc == 2 && !strcmp(argv[1], "card"))
        return cat(GUI_SIM_CARD);
    if (argc == 2 && !strcmp(argv[1], "keys"))
        return cat(GUI_SIM_KEYS);
    if (argc == 2 && !strcmp(argv[1], "prompt"))
        return cat(GUI_SIM_PROMPT);
    if (argc == 2 && !strcmp(argv[1], "log"))
        return cat(GUI_SIM_LOG);
    return usage();
}
