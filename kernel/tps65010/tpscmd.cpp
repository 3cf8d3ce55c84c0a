// The command parser of "/proc/tps65010": the text is split into words and
// checked against the command table once, here; the node runs only a
// checked command.
#include <cstring>

#include "tps65010_int.h"

// Turns the text written to the node into one checked command. tpsProc_parse splits the text into
// words, looks the first one up in kCommands, checks the word count against that entry and
// converts up to four arguments with tpsProc_number. No state is kept between calls, and the
// result is filled in only when the whole check succeeds.
const char kTpsProcUsage[] =
    "TPS65010_CMD: illegal cmd\nUsage:\n"
    "-vib <0=off, 1=on)> <on_period(ms> <off_period(ms)>\n"
    "-dsp  <0=off 1=on>\n"
    "-read <reg> \n"
    "-write <reg> <val>\n"
    "-led <0/1> <mode:0-3> <on(10 msc)> <pre(100 msc)>\n"
    "-lp <0/1>\n"
    "-charge <0/1>\n"
    "-vs <0/1>\n"
    "-cr <3/2/1/0> -\n"
    "-usb <0=off, 1=on>\n"
    "-aic <0=off, 1=on>\n"
    "-bus <0=off, 1=on>\n"
    "-sdram <0=off, 1=on>\n"
    "-wlan <0=off, 1=on>\n"
    "-ldo1 <0=off, 1=on>\n"
    "-ldo2 <0=off, 1=on>\n"
    "-mask_vmain_vcore <0=unmask, 1=mask>\n"
    "-sel_input_src <0=ac or usb, 1=batt>\n"
    "-chgrge_cur <0=small, 1=big>\n"
    "-cont_mode <0=burst mode, 1=continuous mode>\n";

namespace {

// The word counts include the command's own name, so a command with one argument has 2.
struct CmdEntry {
    const char* name;
    size_t minWords, maxWords;
    TpsProcCmdId id;
};
// Names are compared whole, so the order of the entries does not matter. For vs and charge, words
// after the fourth argument are counted but never converted.
const CmdEntry kCommands[] = {
    {"read", 2, 2, TPS_PROC_READ},  {"write", 3, 3, TPS_PROC_WRITE},
    {"vs", 2, kTpsProcMaxWords, TPS_PROC_VS},
    {"vib", 4, 4, TPS_PROC_VIB},    {"dsp", 2, 2, TPS_PROC_DSP},
    {"led", 5, 5, TPS_PROC_LED},    {"aic", 2, 2, TPS_PROC_AIC},
    {"lp", 2, 2, TPS_PROC_LP},      {"charge", 2, kTpsProcMaxWords, TPS_PROC_CHARGE},
    {"usb", 2, 2, TPS_PROC_USB},    {"bus", 2, 2, TPS_PROC_BUS},
    {"sdram", 2, 2, TPS_PROC_SDRAM}, {"wlan", 2, 2, TPS_PROC_WLAN},
    {"ldo1", 2, 2, TPS_PROC_LDO1},  {"ldo2", 2, 2, TPS_PROC_LDO2},
    {"cr", 2, 2, TPS_PROC_CR},
    {"mask_vmain_vcore", 2, 2, TPS_PROC_MASK_VMAIN_VCORE},
    {"chgrge_cur", 2, 2, TPS_PROC_CHGRGE_CUR},
    {"sel_input_src", 2, 2, TPS_PROC_SEL_INPUT_SRC},
    {"tps_dmsg", 2, 2, TPS_PROC_TPS_DMSG},       {"gpio3_dmsg", 2, 2, TPS_PROC_GPIO3_DMSG},
    {"keypad_dmsg", 2, 2, TPS_PROC_KEYPAD_DMSG}, {"mpuio_dmsg", 2, 2, TPS_PROC_MPUIO_DMSG},
    {"lcm_dmsg", 2, 2, TPS_PROC_LCM_DMSG},       {"rndis_dmsg", 2, 2, TPS_PROC_RNDIS_DMSG},
    {"cont_mode", 2, 2, TPS_PROC_CONT_MODE},     {"gpio_status", 1, 1, TPS_PROC_GPIO_STATUS},
    {"poff", 1, 1, TPS_PROC_POFF},
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Points into the caller's text, where no zero byte ends the word, so the length must travel with
// it.
struct Word {
    const char* p;
    size_t len;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

// Reading stops at the first character that is not a digit: "12ab" gives 12, "-0x10" gives -16,
// and "0X1F" gives 0 because only a lowercase x is recognised.
int32_t tpsProc_number(const char* p, size_t len) {
    const char* end = p + len;
    while (p < end && isBlank(*p))
        ++p;
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    uint32_t v = 0;
    if (end - p >= 2 && p[0] == '0' && p[1] == 'x') {
        for (p += 2; p < end && hexDigit(*p) >= 0; ++p)
            v = v * 16u + static_cast<uint32_t>(hexDigit(*p));
    } else {
        for (; p < end && *p >= '0' && *p <= '9'; ++p)
            v = v * 10u + static_cast<uint32_t>(*p - '0');
    }
    // The negation is done unsigned to avoid signed overflow: for -2147483648, v is 0x80000000 and
    // 0u - v has the same bits.
    return static_cast<int32_t>(negative ? 0u - v : v);
}

int tpsProc_parse(const char* text, size_t len, TpsProcCmd* out) {
    // Only the first five words are ever used; the rest are counted.
    Word w[5] = {};
    size_t words = 0;
    for (size_t i = 0; i < len;) {
        while (i < len && isBlank(text[i]))
            ++i;
        // Without this exit, trailing blanks such as the final newline would count as one more,
        // empty word.
        if (i == len)
            break;
        size_t start = i;
        while (i < len && !isBlank(text[i]))
            ++i;
        if (++words > kTpsProcMaxWords)
            return -EINVAL;
        if (words <= 5)
            w[words - 1] = {text + start, i - start};
    }
    // Empty text or text of blanks alone has no command word to look up.
    if (words == 0)
        return -EINVAL;
    for (const CmdEntry& c : kCommands) {
        // The lengths are compared first so that memcmp stays inside the word.
        if (std::strlen(c.name) != w[0].len || std::memcmp(c.name, w[0].p, w[0].len) != 0)
            continue;
        if (words < c.minWords || words > c.maxWords)
            return -EINVAL;
        *out = TpsProcCmd{c.id, words, {}};
        // "write 0x10 7" has 3 words and gives arg = {16, 7, 0, 0}. The limit of 5 keeps the index
        // inside both w and arg.
        for (size_t a = 1; a < words && a < 5; ++a)
            out->arg[a - 1] = tpsProc_number(w[a].p, w[a].len);
        return 0;
    }
    return -EINVAL;
}
