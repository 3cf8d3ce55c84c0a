// The prompt forms of prefput and their parsers.
#include <arpa/inet.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "prefput.h"

namespace {

// A line one character longer than an answer may be, its newline and NUL.
constexpr size_t kReadBuffer = kPpLineMax + 3;

// Echo off while a secret is typed on a terminal; restored by the destructor.
struct EchoOff {
    // Stays -1 unless the echo was really switched off. The destructor uses it to decide whether
    // there is anything to restore, and pp_readLine to decide whether a newline is owed.
    int fd = -1;
    termios saved{};
    // Does nothing when the input is not a terminal, so piped answers work the same way as typed
    // ones.
    EchoOff(FILE* in, bool on) {
        int f = on ? fileno(in) : -1;
        if (f < 0 || !isatty(f) || tcgetattr(f, &saved) != 0)
            return;
        termios quiet = saved;
        // Only the echo goes; line editing such as backspace keeps working while the secret is
        // typed.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(f, TCSADRAIN, &quiet) == 0)
            fd = f;
    }
    ~EchoOff() {
        if (fd >= 0)
            tcsetattr(fd, TCSADRAIN, &saved);
    }
    // A copy would restore the terminal a second time, possibly after another prompt had changed
    // it.
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
};

// Copies bytes instead of casting the pointer, so a field may be read at any alignment and without
// breaking the aliasing rules.
template <typename T>
T loadAs(const void* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <typename T>
void storeAs(void* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

// Trims both ends in place and returns the same pointer, so "  ab " becomes "ab". The casts matter
// because isspace is undefined for negative char values, and memmove because source and target
// overlap.
char* pp_trim(char* line) {
    char* start = line;
    while (*start && std::isspace(static_cast<unsigned char>(*start)))
        ++start;
    size_t n = std::strlen(start);
    while (n > 0 && std::isspace(static_cast<unsigned char>(start[n - 1])))
        --n;
    std::memmove(line, start, n);
    line[n] = '\0';
    return line;
}

// Takes a decimal number only if it uses up the whole text: "12x" stops at x and is refused.
// Values that overflow set errno, and *out is written only on success.
int pp_parseNumber(const char* text, int64_t min, int64_t max, int64_t* out) {
    if (!text || !*text)
        return -1;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return -1;
    *out = v;
    return 0;
}

int pp_parseHex(const char* text, uint32_t* out) {
    // strtoull accepts a minus sign and wraps the result, so "-FFFFFFFFFFFFFFFF" would come out as
    // 1; signs are therefore refused first. A 0x prefix is optional.
    if (!text || !*text || *text == '-' || *text == '+')
        return -1;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 16);
    if (errno != 0 || end == text || *end != '\0' || v > UINT32_MAX)
        return -1;
    *out = static_cast<uint32_t>(v);
    return 0;
}

int pp_parseFloat(const char* text, float* out) {
    if (!text || !*text)
        return -1;
    errno = 0;
    char* end = nullptr;
    float v = std::strtof(text, &end);
    // strtof also accepts "inf" and "nan", which are refused here; an overflow such as 1e50 is
    // caught through errno.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v))
        return -1;
    *out = v;
    return 0;
}

int pp_parseAddr(const char* text, uint8_t out[4]) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1)
        return -1;
    std::memcpy(out, &a.s_addr, 4);
    return 0;
}

// Shows the prompt, reads one line and hands back at most kPpLineMax characters, trimmed and cut
// to the caller's size. End of input counts as a console error, whereas an empty line is a valid
// answer that the callers take as keeping the value.
int pp_readLine(const PpConsole& con, const char* prompt, char* line, size_t size, bool secret) {
    char buf[kReadBuffer];
    bool got;
    {
        // Echo goes off before the prompt shows, so no answer typed after it is echoed;
        // what was typed ahead stays to be read.
        EchoOff quiet(con.in, secret);
        std::fputs(prompt, con.out);
        if (std::fflush(con.out) != 0) {
            std::fprintf(stderr, "Unable to flush stdout\n");
            return PP_CONSOLE_ERROR;
        }
        got = std::fgets(buf, sizeof buf, con.in) != nullptr;
        // With the echo off, the Enter key leaves no line break on the screen, so one is written
        // here.
        if (got && secret && quiet.fd >= 0)
            std::fputc('\n', con.out);
    }
    if (!got) {
        std::fprintf(con.out, "Unable to read string\n");
        return PP_CONSOLE_ERROR;
    }
    size_t n = std::strlen(buf);
    // Without this the leftover characters would be taken as the answer to the next prompt. A last
    // line ending at end of input also gets here, and the loop stops at EOF.
    if (n > 0 && buf[n - 1] != '\n') {
        // Longer than an answer: the rest of the line is dropped.
        int c;
        while ((c = std::fgetc(con.in)) != EOF && c != '\n') {
        }
    }
    // The length still includes the newline: an answer of exactly kPpLineMax characters loses only
    // that newline, a longer one its excess.
    if (n > kPpLineMax)
        buf[kPpLineMax] = '\0';
    pp_trim(buf);
    std::snprintf(line, size, "%s", buf);
    return PP_OK;
}

namespace {

// A prompt line with the field's name and its current value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
template <typename... A>
void promptOf(char* out, size_t size, const char* format, A... args) {
    std::snprintf(out, size, format, args...);
}
#pragma GCC diagnostic pop

constexpr size_t kPromptMax = 2400;  // the widest text shown (scannerCommands) and its name

}  // namespace

// Only a console error gives a result other than PP_OK. A blank, unparsable or out-of-range answer
// leaves *value alone and is not asked again, so callers see the old value and carry on.
int pp_askNumber(const PpConsole& con, const char* name, int64_t min, int64_t max,
                 int64_t* value) {
    char prompt[kPromptMax];
    promptOf(prompt, sizeof prompt, "%s [%" PRId64 "]: ", name, *value);
    char line[kReadBuffer];
    if (pp_readLine(con, prompt, line, sizeof line, false) != PP_OK)
        return PP_CONSOLE_ERROR;
    if (!*line)
        return PP_OK;
    int64_t v;
    if (pp_parseNumber(line, min, max, &v) != 0) {
        std::fprintf(con.out, "Unable to parse the number string\n");
        return PP_OK;
    }
    *value = v;
    return PP_OK;
}

int pp_askU32(const PpConsole& con, const char* name, uint32_t* value) {
    // Shown as a signed 32-bit number, as prefdump prints it; either form is taken.
    int64_t v = static_cast<int32_t>(*value);
    // A stored 0xFFFFFFFF is shown as -1, and both -1 and 4294967295 convert back to it.
    int r = pp_askNumber(con, name, INT32_MIN, UINT32_MAX, &v);
    *value = static_cast<uint32_t>(v);
    return r;
}

int pp_askHex(const PpConsole& con, const char* name, uint32_t* value) {
    char prompt[kPromptMax];
    // At least two digits are shown, so 5 appears as 0x05.
    promptOf(prompt, sizeof prompt, "%s [0x%2.2x]: ", name, *value);
    char line[kReadBuffer];
    if (pp_readLine(con, prompt, line, sizeof line, false) != PP_OK)
        return PP_CONSOLE_ERROR;
    if (!*line)
        return PP_OK;
    uint32_t v;
    if (pp_parseHex(line, &v) != 0) {
        std::fprintf(con.out, "Unable to parse the hex string\n");
        return PP_OK;
    }
    *value = v;
    return PP_OK;
}

int pp_askFloat(const PpConsole& con, const char* name, float* value) {
    char prompt[kPromptMax];
    // The prompt rounds to six decimals, so 1e-7 shows as 0.000000; a blank answer still keeps the
    // exact stored value.
    promptOf(prompt, sizeof prompt, "%s [%f]: ", name, static_cast<double>(*value));
    char line[kReadBuffer];
    if (pp_readLine(con, prompt, line, sizeof line, false) != PP_OK)
        return PP_CONSOLE_ERROR;
    if (!*line)
        return PP_OK;
    float v;
    if (pp_parseFloat(line, &v) != 0) {
        std::fprintf(con.out, "Unable to parse the float string\n");
        return PP_OK;
    }
    *value = v;
    return PP_OK;
}

// width is the size of the whole field, final NUL included. A non-null hidden is shown in place of
// the current text and turns the echo off.
int pp_askText(const PpConsole& con, const char* name, char* text, size_t width,
               const char* hidden) {
    if (width == 0)
        return PP_OK;
    char prompt[kPromptMax];
    if (hidden)
        promptOf(prompt, sizeof prompt, "%s [%s]: ", name, hidden);
    else
        promptOf(prompt, sizeof prompt, "%s [%.*s]: ", name,
                 static_cast<int>(cfgTextLength(text, width)), text);
    char line[kReadBuffer];
    if (pp_readLine(con, prompt, line, sizeof line, hidden != nullptr) != PP_OK)
        return PP_CONSOLE_ERROR;
    // Typing the placeholder itself also keeps the current text, so it can never be stored as a
    // secret.
    if (!*line || (hidden && std::strcmp(line, hidden) == 0))
        return PP_OK;
    // One byte is kept for the NUL: "capf.example" in a field of 8 is stored as "capf.ex".
    // Clearing the whole field first leaves nothing of a longer old text behind.
    size_t n = strnlen(line, width - 1);
    std::memset(text, 0, width);
    std::memcpy(text, line, n);
    return PP_OK;
}

// addr4 points to four bytes in network order; they change only when the answer converts.
int pp_askAddr(const PpConsole& con, const char* name, void* addr4) {
    char dotted[kCfgDottedMax];
    cfgDotted(addr4, dotted, sizeof dotted);
    char prompt[kPromptMax];
    promptOf(prompt, sizeof prompt, "%s: [%s]: ", name, dotted);
    char line[kReadBuffer];
    if (pp_readLine(con, prompt, line, sizeof line, false) != PP_OK)
        return PP_CONSOLE_ERROR;
    if (!*line)
        return PP_OK;
    uint8_t a[4];
    if (pp_parseAddr(line, a) != 0) {
        std::fprintf(con.out, "Unable to convert ip addr: %s\n", line);
        return PP_OK;
    }
    std::memcpy(addr4, a, 4);
    return PP_OK;
}

namespace {

template <typename T>
int askInteger(const PpConsole& con, const char* name, void* element, int64_t min, int64_t max) {
    const int64_t was = loadAs<T>(element);
    int64_t v = was;
    int r = pp_askNumber(con, name, min, max, &v);
    // The element is written only when its value changed. The cast cannot lose anything, since
    // callers pass the limits of T as the range.
    if (v != was)
        storeAs<T>(element, static_cast<T>(v));
    return r;
}

// Picks the prompt form by the field's kind. A kind not listed is passed over without a prompt and
// counts as success.
int askElement(const PpConsole& con, const CfgField& f, const char* name, void* element) {
    switch (f.kind) {
    case CFG_F_U32: {
        const uint32_t was = loadAs<uint32_t>(element);
        uint32_t v = was;
        int r = pp_askU32(con, name, &v);
        if (v != was)
            storeAs(element, v);
        return r;
    }
    case CFG_F_S32:
        return askInteger<int32_t>(con, name, element, INT32_MIN, INT32_MAX);
    case CFG_F_U16:
        return askInteger<uint16_t>(con, name, element, 0, UINT16_MAX);
    case CFG_F_U8:
        return askInteger<uint8_t>(con, name, element, 0, UINT8_MAX);
    case CFG_F_S8:
        return askInteger<int8_t>(con, name, element, INT8_MIN, INT8_MAX);
    case CFG_F_F32: {
        // Compared as bytes: a stored NaN pattern must come back as it was.
        float v = loadAs<float>(element);
        uint8_t was[sizeof v];
        std::memcpy(was, &v, sizeof v);
        int r = pp_askFloat(con, name, &v);
        if (std::memcmp(was, &v, sizeof v) != 0)
            storeAs(element, v);
        return r;
    }
    case CFG_F_TEXT:
        return pp_askText(con, name, static_cast<char*>(element), f.width, nullptr);
    case CFG_F_ADDR:
        return pp_askAddr(con, name, element);
    case CFG_F_SECRET:
        return pp_askText(con, name, static_cast<char*>(element), f.width, "<hidden>");
    case CFG_F_SECRET_TEXT:
        return pp_askText(con, name, static_cast<char*>(element), f.width, "<hidden text>");
    }
    return PP_OK;
}

}  // namespace

// Asks for each element of the field in turn, under its own name.
int pp_askField(const PpConsole& con, const CfgField& f, void* block) {
    char name[64];
    for (int i = 0; i < f.count; ++i) {
        cfgFieldName(f.prompt, f, i, name, sizeof name);
        // The two answers are not compared: the first is stored at once, the second prompt starts
        // from it, and a blank second answer keeps it.
        int asks = (f.flags & CFG_FF_ASK_TWICE) ? 2 : 1;
        for (int k = 0; k < asks; ++k) {
            if (askElement(con, f, name, cfgFieldAt(block, f, i)) != PP_OK)
                return PP_CONSOLE_ERROR;
        }
    }
    return PP_OK;
}

// Stops at the first console error. Earlier answers are already in the block by then, so the
// caller must not write it back.
int pp_askFields(const PpConsole& con, const CfgFieldList& list, void* block) {
    for (size_t k = 0; k < list.count; ++k) {
        if (pp_askField(con, list.fields[k], block) != PP_OK)
            return PP_CONSOLE_ERROR;
    }
    return PP_OK;
}
