// The debug classes and the "/proc/dsp" node's text and commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dspchan_int.h"

// Decides which debug messages are printed and lets a user see and change that as text. Each class
// has a bit in the mask and a level, and dspDbgOn wants both to allow a message. dspDbgDefaults
// must run before dspProcText, which prints the class names it fills in. dspProcCommand splits a
// line into words and runs the matching table entry with interrupts masked.
int dspDbgMask = static_cast<int>(0xFFFFFFFFu);
DspDbgLevel dspDbgLevel[D_CLASSES];
const char* const level_str[8] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};

void dspDbgDefaults() {
    static const DspDbgLevel kDefaults[D_CLASSES] = {
        {"D_DEFAULT", 7}, {"D_STARTUP", 3}, {"D_KTM", 3}, {"D_IO", 3}, {"D_MSG", 3}};
    std::memcpy(dspDbgLevel, kDefaults, sizeof kDefaults);
}

// The class is range-checked before it is used as a shift and an index. At level 3, messages of
// levels 0 to 3 pass and 7 doesn't.
bool dspDbgOn(int cls, int level) {
    return cls >= 0 && cls < D_CLASSES && (static_cast<unsigned>(dspDbgMask) >> cls & 1u) &&
           dspDbgLevel[cls].level >= level;
}

size_t dspProcText(char* buf, size_t cap) {
    size_t n = 0;
    auto add = [&](int w) {
        if (w > 0)
            n += static_cast<size_t>(w);
        // snprintf reports the length it wanted, not what fitted. With cap 20, the 24-character
        // first line sets n to 19, so later lines have room only for the terminator.
        if (n >= cap)
            n = cap ? cap - 1 : 0;
    };
    add(std::snprintf(buf, cap, "dspDbgMask = 0x%08x\n", static_cast<unsigned>(dspDbgMask)));
    for (int i = 0; i < D_CLASSES; ++i) {
        bool on = static_cast<unsigned>(dspDbgMask) >> i & 1u;
        add(std::snprintf(buf + n, cap - n, "  bit %d: %-10s level %d, %s\n", i, dspDbgLevel[i].name,
                          dspDbgLevel[i].level, on ? "enabled" : ""));
    }
    return n;
}

namespace {

using ProcCmd = void (*)(char** words);

void cmdDbgMask(char** w) { dspDbgMask = static_cast<int>(std::strtoul(w[1], nullptr, 0)); }

void cmdDbgLevel(char** w) {
    unsigned long bit = std::strtoul(w[1], nullptr, 0);
    unsigned long level = std::strtoul(w[2], nullptr, 0);
    // 4 is the last of the five classes in dspDbgDefaults. Values out of range are dropped without
    // a message.
    if (bit > 4 || level > 7)
        return;
    dspDbgLevel[bit].level = static_cast<int>(level);
}

struct ProcWcmd {
    const char* name;
    // Counts the command name too, so dbg_level with two arguments has 3.
    int words;
    const char* usage;
    ProcCmd fn;
};
const ProcWcmd proc_wcmd[] = {
    {"dbg_mask", 2, "<mask>", cmdDbgMask},
    {"dbg_level", 3, "<bit> <level>", cmdDbgLevel},
};

bool isSep(char c) { return c == '\n' || c == '\t' || c == ' '; }

}  // namespace

// Cuts the words in place, so text must be writable and null-terminated. Surplus arguments are
// ignored; an empty line or unknown command prints the usage.
void dspProcCommand(char* text) {
    char* words[64];
    int n = 0;
    char* p = text;
    while (*p && n < 64) {
        while (*p && isSep(*p))
            ++p;
        if (!*p)
            break;
        words[n++] = p;
        while (*p && !isSep(*p))
            ++p;
        if (*p)
            *p++ = '\0';
    }
    if (n > 0) {
        for (const ProcWcmd& c : proc_wcmd) {
            if (std::strcmp(words[0], c.name) != 0)
                continue;
            if (n < c.words) {
                printk("<0>Syntax: %s %s\n", c.name, c.usage);
                return;
            }
            unsigned long flags;
            local_irq_save(flags);
            c.fn(words);
            local_irq_restore(flags);
            return;
        }
    }
    printk("<0>Ussage:\n");
    for (const ProcWcmd& c : proc_wcmd)
        printk("<0>  %s %s\n", c.name, c.usage);
}
