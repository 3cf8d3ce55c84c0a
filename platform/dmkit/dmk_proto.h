// The kit stand-in's line protocol (README.md): the reader of the server's
// lines, checked completely here, and the writer of the kit's lines.
#pragma once

#include <stddef.h>

#include "dmkit.h"

enum {
    DMK_LINE_MAX = 1024,  // a line with its "\n" (or "\r\n")
};

// What a server line asks for.
enum DmkServerKind : int {
    DMK_SRV_RUN = 1,
    DMK_SRV_RUN_OVERRIDE,
    DMK_SRV_MSG,
    DMK_SRV_BEEP,
    DMK_SRV_STAT,
    DMK_SRV_CFG,
    DMK_SRV_BYE,
};

// Reasons a line is refused: the N of "ERROR N REASON".
enum DmkProtoError : int {
    DMK_PE_OK = 0,
    DMK_PE_UNKNOWN = 1,     // not a command of the protocol
    DMK_PE_TOO_LONG = 2,    // longer than DMK_LINE_MAX
    DMK_PE_ENCODING = 3,    // a raw byte outside 0x21..0x7E, a bad or NUL %XX
    DMK_PE_REFUSED = 4,     // a command that would run code
    DMK_PE_MISSING = 5,     // an argument is missing
    DMK_PE_EXTRA = 6,       // more arguments than the command takes
    DMK_PE_BUSY = 7,        // the hook channel is full; the line was dropped
    DMK_PE_COUNT,
};

struct DmkServerLine {
    int kind;                 // DmkServerKind
    char text[DMK_TEXT_MAX];  // the decoded text of MSG, BEEP, STAT, CFG ("" otherwise)
};

// Parses one line without its line end. DMK_PE_OK and out filled, or the reason.
int dmkProto_parse(const char* line, size_t len, DmkServerLine* out);
// The fixed reason text of an error ("unknown command", ...).
const char* dmkProto_errorText(int error);
// The hook result a parsed line becomes (AVA_HOOK_RESULT_NONE for BYE).
int dmkProto_hookResult(int kind);

// %XX-encodes text into out (size bytes with the NUL): every byte outside 0x21..0x7E and
// '%' itself. The encoded length, or -1 when it does not fit.
int dmkProto_encode(const char* text, char* out, size_t size);
// Decodes len bytes of an encoded token into out (with its NUL). The decoded length, or -1
// for a raw byte outside 0x21..0x7E, a malformed or NUL escape, or no room.
int dmkProto_decode(const char* in, size_t len, char* out, size_t size);

// Cuts a byte stream into lines: fn gets each line without its line end (a "\r" before
// the "\n" is dropped), or, for a line longer than DMK_LINE_MAX, one call with tooLong set
// (its bytes are skipped up to the next "\n").
struct DmkLineBuf {
    char buf[DMK_LINE_MAX];
    size_t used;
    bool skipping;  // inside a line that was too long
};
using DmkLineFn = void (*)(const char* line, size_t len, bool tooLong, void* ctx);
void dmkProto_feed(DmkLineBuf* b, const char* data, size_t n, DmkLineFn fn, void* ctx);
