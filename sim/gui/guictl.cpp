// guictl: the GUI's front end for tests and people.
//   guictl key EVENT [VALUE [TEXT]]   sends the GUI event (decimal or 0x hex) to dialcore
//   guictl card | keys | prompt | log   prints what the GUI keeps
#include "gui_sim.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int usage() {
    fprintf(stderr, "usage: guictl key EVENT [VALUE [TEXT]] | card | keys | prompt | log\n");
    return 2;
}

bool number(const char* s, uint32_t max, uint32_t* out) {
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return usage();
    if (!strcmp(argv[1], "key") && argc >= 3 && argc <= 5) {
        uint32_t event = 0, value = 0;
        if (!number(argv[2], 255, &event) || (argc >= 4 && !number(argv[3], 255, &value))) {
            fprintf(stderr, "guictl: EVENT and VALUE are numbers 0..255\n");
            return 2;
        }
        const char* text = argc == 5 ? argv[4] : nullptr;
        if (text && strlen(text) > 80) {
            fprintf(stderr, "guictl: TEXT is at most 80 bytes\n");
            return 2;
        }
        int rc = guiSim_sendKey(event, value, text);
        if (rc != 0) {
            fprintf(stderr, "guictl: dialcore's queue refused the key (%d)\n", rc);
            return 1;
        }
        return 0;
    }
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
