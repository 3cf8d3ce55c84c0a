/*
 * Turns the server's byte stream into checked commands, and packs text so that it fits in one word
 * of a line. dmkProto_feed gathers bytes into lines for a callback, which can hand them to
 * dmkProto_parse; that matches the command word, checks its argument and decodes the text, and
 * dmkProto_hookResult maps the resulting kind to a hook result. The state kept between calls is
 * the caller's DmkLineBuf, so each stream needs its own, zeroed before the first byte.
 */
#include "dmk_proto.h"

#include <cstring>

namespace {

bool plainByte(unsigned char c) { return c >= 0x21 && c <= 0x7E; }

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// How each command is read: its name, what it becomes, whether it takes a text.
enum ArgRule { NO_ARG, TEXT_ARG, REFUSE };
// REFUSE rows carry kind 0 because the parser returns before using it; listing them gives
// DMK_PE_REFUSED instead of DMK_PE_UNKNOWN.
struct Command {
    const char* name;
    int kind;
    ArgRule rule;
};
// RUN takes an optional word of its own; it is matched before the table.
const Command kCommands[] = {
    {"MSG", DMK_SRV_MSG, TEXT_ARG},   {"BEEP", DMK_SRV_BEEP, TEXT_ARG},
    {"STAT", DMK_SRV_STAT, TEXT_ARG}, {"CFG", DMK_SRV_CFG, TEXT_ARG},
    {"BYE", DMK_SRV_BYE, NO_ARG},
    // The kit would fetch and run these; the stand-in never runs what it is sent.
    {"PACKAGE", 0, REFUSE},           {"SCRIPT", 0, REFUSE},
    {"EXEC", 0, REFUSE},              {"INSTALL", 0, REFUSE},
};

// Indexed by error code, so a new code needs its text here too, or its entry is null.
const char* const kErrorText[DMK_PE_COUNT] = {
    [DMK_PE_OK] = "ok",
    [DMK_PE_UNKNOWN] = "unknown command",
    [DMK_PE_TOO_LONG] = "line too long",
    [DMK_PE_ENCODING] = "bad encoding",
    [DMK_PE_REFUSED] = "refused: the kit runs nothing it is sent",
    [DMK_PE_MISSING] = "missing argument",
    [DMK_PE_EXTRA] = "unexpected argument",
    [DMK_PE_BUSY] = "hook channel full",
};

}  // namespace

const char* dmkProto_errorText(int error) {
    if (error < 0 || error >= DMK_PE_COUNT)
        return "unknown error";
    return kErrorText[error];
}

int dmkProto_hookResult(int kind) {
    switch (kind) {
    case DMK_SRV_RUN: return AVA_HOOK_RESULT_RUN_AVA;
    case DMK_SRV_RUN_OVERRIDE: return AVA_HOOK_RESULT_RUN_AVA_WITH_OVERRIDE;
    case DMK_SRV_MSG: return AVA_HOOK_RESULT_TEXT_MSG;
    case DMK_SRV_BEEP: return AVA_HOOK_RESULT_TEXT_MSG_WITH_BEEP;
    case DMK_SRV_STAT: return AVA_HOOK_RESULT_STAT_MSG;
    case DMK_SRV_CFG: return AVA_HOOK_RESULT_CFG_MSG;
    default: return AVA_HOOK_RESULT_NONE;
    }
}

int dmkProto_encode(const char* text, char* out, size_t size) {
    static const char kHex[] = "0123456789ABCDEF";
    if (!text || !out || size == 0)
        return -1;
    size_t o = 0;
    // Read as unsigned, so bytes from 0x80 up fail plainByte and index kHex correctly: 0xC3
    // becomes "%C3".
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        const bool escape = !plainByte(*p) || *p == '%';
        const size_t need = escape ? 3 : 1;
        // Keeps a byte for the NUL: one escape needs size 4. After -1, out holds an unterminated
        // part and must not be read as a string.
        if (o + need >= size)
            return -1;
        if (escape) {
            out[o++] = '%';
            out[o++] = kHex[*p >> 4];
            out[o++] = kHex[*p & 15];
        } else {
            out[o++] = static_cast<char>(*p);
        }
    }
    out[o] = 0;
    return static_cast<int>(o);
}

int dmkProto_decode(const char* in, size_t len, char* out, size_t size) {
    if (!in || !out || size == 0)
        return -1;
    size_t o = 0;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        if (!plainByte(c))
            return -1;
        if (c == '%') {
            // Both digits must lie inside len: "%4" has len 2, and 0 + 2 >= 2 refuses it before
            // in[i + 2] is read.
            if (i + 2 >= len)
                return -1;
            const int hi = hexValue(in[i + 1]);
            const int lo = hexValue(in[i + 2]);
            // A decoded NUL would end the C string early and hide whatever follows it.
            if (hi < 0 || lo < 0 || (hi == 0 && lo == 0))
                return -1;
            c = static_cast<unsigned char>(hi << 4 | lo);
            i += 2;
        }
        if (o + 1 >= size)
            return -1;
        out[o++] = static_cast<char>(c);
    }
    out[o] = 0;
    return static_cast<int>(o);
}

int dmkProto_parse(const char* line, size_t len, DmkServerLine* out) {
    if (!line || !out)
        return DMK_PE_UNKNOWN;
    out->kind = 0;
    out->text[0] = 0;
    if (len >= DMK_LINE_MAX)
        return DMK_PE_TOO_LONG;
    // Words are split by single spaces; the command is the first.
    const char* sp = static_cast<const char*>(memchr(line, ' ', len));
    const size_t cmdLen = sp ? static_cast<size_t>(sp - line) : len;
    const char* arg = sp ? sp + 1 : nullptr;
    const size_t argLen = sp ? len - cmdLen - 1 : 0;
    // The length is compared first, so neither "MS" nor "MSGS" matches MSG. An empty line matches
    // nothing and ends as DMK_PE_UNKNOWN.
    auto is = [&](const char* name) { return strlen(name) == cmdLen && memcmp(line, name, cmdLen) == 0; };

    if (is("RUN")) {
        // arg is set as soon as a space follows the word, so "RUN " with nothing after it is
        // DMK_PE_EXTRA, not a plain RUN.
        if (!arg) {
            out->kind = DMK_SRV_RUN;
            return DMK_PE_OK;
        }
        if (argLen == 8 && memcmp(arg, "OVERRIDE", 8) == 0) {
            out->kind = DMK_SRV_RUN_OVERRIDE;
            return DMK_PE_OK;
        }
        return DMK_PE_EXTRA;
    }
    for (const Command& c : kCommands) {
        if (!is(c.name))
            continue;
        switch (c.rule) {
        case REFUSE:
            return DMK_PE_REFUSED;
        case NO_ARG:
            if (arg)
                return DMK_PE_EXTRA;
            out->kind = c.kind;
            return DMK_PE_OK;
        case TEXT_ARG:
            if (!arg || argLen == 0)
                return DMK_PE_MISSING;
            if (memchr(arg, ' ', argLen))
                return DMK_PE_EXTRA;
            if (dmkProto_decode(arg, argLen, out->text, sizeof out->text) < 0) {
                // The decoder may have written some bytes before it failed; clear them so that an
                // error leaves no text behind.
                out->text[0] = 0;
                return DMK_PE_ENCODING;
            }
            out->kind = c.kind;
            return DMK_PE_OK;
        }
    }
    return DMK_PE_UNKNOWN;
}

void dmkProto_feed(DmkLineBuf* b, const char* data, size_t n, DmkLineFn fn, void* ctx) {
    for (size_t i = 0; i < n; ++i) {
        const char c = data[i];
        if (c == '\n') {
            // The overlong line was reported when it overflowed, so its end just switches back to
            // normal reading.
            if (b->skipping) {
                b->skipping = false;
            } else {
                size_t len = b->used;
                if (len > 0 && b->buf[len - 1] == '\r')
                    --len;
                fn(b->buf, len, false, ctx);
            }
            b->used = 0;
            continue;
        }
        if (b->skipping)
            continue;
        // Room for the "\n" too: a line of DMK_LINE_MAX bytes with its end is the longest.
        if (b->used + 1 >= DMK_LINE_MAX) {
            // Byte 1024 without a "\n" lands here, as 1023 + 1 >= 1024. The report goes out at
            // once, before the rest of the line arrives.
            b->skipping = true;
            b->used = 0;
            fn(b->buf, 0, true, ctx);
            continue;
        }
        // An unfinished line waits here for the next call, so reads may split it anywhere.
        b->buf[b->used++] = c;
    }
}
