// The enrolment tool's logger: "obtaincred: " lines on the console and an
// optional log file. Process-wide state, one thread (see gc_common.h).
#include <cstdarg>
#include <cstring>

#include "gc_common.h"

namespace {

// Filters messages by level, builds one line and sends it to the log stream and the console.
// GC_log takes its text directly or from what GC_fmtMsg left in gPendingText, formats it in
// gLineBuffer and passes it to GC_logPrintf; GC_hexDump goes straight to GC_logPrintf, past the
// level filter. Call GC_setLogOptions before GC_initLog, because the log name "stdout" copies
// whatever gConsole is at that moment.
FILE* gStdOut = nullptr;  // null: the real standard output
FILE* gStdErr = nullptr;
FILE* gConsole = stdout;  // none under -q
FILE* gLogStream = nullptr;
// True only for a stream GC_initLog opened by name, so that GC_closeLog never closes the standard
// streams.
bool gLogIsFile = false;
int gInfoOn = 0;
int gDebugOn = 0;
char gPendingText[512] = "??????";
char gLineBuffer[1024];

FILE* stdOut() { return gStdOut ? gStdOut : stdout; }
FILE* stdErr() { return gStdErr ? gStdErr : stderr; }

void writeFlushed(FILE* f, const char* text) {
    fputs(text, f);
    fflush(f);
}

}  // namespace

void GC_setStdStreams(FILE* out, FILE* err) {
    // A null gConsole means quiet and must stay null, so new streams do not switch the console
    // back on.
    bool consoleWasStd = gConsole != nullptr;
    gStdOut = out;
    gStdErr = err;
    if (consoleWasStd) gConsole = stdOut();
}

void GC_setLogOptions(int quiet, int infoOn, int debugOn) {
    gConsole = quiet ? nullptr : stdOut();
    gInfoOn = infoOn;
    gDebugOn = debugOn;
}

const char* GC_levelName(int level) {
    switch (level) {
    case GC_DBUG: return "DBUG";
    case GC_INFO: return "INFO";
    case GC_WARN: return "WARN";
    case GC_EROR: return "EROR";
    case GC_SYSL: return "SYSL";
    default: return "????";
    }
}

void GC_closeLog() {
    if (gLogStream && gLogIsFile) fclose(gLogStream);
    gLogStream = nullptr;
    gLogIsFile = false;
}

int GC_initLog(const char* name) {
    GC_closeLog();
    if (!name || !*name || strcmp(name, "none") == 0) return 0;
    if (strcmp(name, "stdout") == 0) {
        // Under quiet gConsole is null, so this leaves no log stream and still returns 0.
        gLogStream = gConsole;
        return 0;
    }
    if (strcmp(name, "stderr") == 0) {
        gLogStream = stdErr();
        return 0;
    }
    gLogStream = fopen(name, "ab+");
    if (!gLogStream) return 1;
    gLogIsFile = true;
    return 0;
}

void GC_logPrintf(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // When the log stream is the console itself, this test keeps each line from appearing twice.
    if (gLogStream && gLogStream != gConsole) writeFlushed(gLogStream, text);
    if (gConsole) writeFlushed(gConsole, text);
}

void GC_fmtMsg(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(gPendingText, sizeof gPendingText, fmt, ap);
    va_end(ap);
}

void GC_log(const char* file, int line, int level, int status, const char* text) {
    if (!gLogStream) {
        // With no log stream only WARN to SYSL pass, whatever the info and debug switches say.
        if (level < GC_WARN || level > GC_SYSL) return;
    } else if ((level == GC_DBUG && !gDebugOn) || (level == GC_INFO && !gInfoOn)) {
        return;
    }
    char pending[sizeof gPendingText];
    if (!text) {
        // The stored text is copied out and replaced with a marker, so a later call without its
        // own GC_fmtMsg shows question marks instead of an old message.
        memcpy(pending, gPendingText, sizeof pending);
        strcpy(gPendingText, "?????");
        text = pending;
    }
    if (level == GC_INFO || level == GC_SYSL) {
        snprintf(gLineBuffer, sizeof gLineBuffer, "obtaincred: %s> %s\n\r", GC_levelName(level),
                 text);
    } else {
        char suffix[32] = "";
        // A zero status adds nothing; a status of 5 adds " : {0x0005}".
        if (status != 0) snprintf(suffix, sizeof suffix, " : {0x%04x}", (unsigned)status);
        snprintf(gLineBuffer, sizeof gLineBuffer, "obtaincred: %s>%14s[%04d]: %s%s\n\r",
                 GC_levelName(level), file ? file : "", line, text, suffix);
    }
    GC_logPrintf("%s", gLineBuffer);
    // Quiet silences the console but not problems: WARN to SYSL still reach standard output.
    if (!gConsole && level >= GC_WARN && level <= GC_SYSL) writeFlushed(stdOut(), gLineBuffer);
}

void GC_hexDump(const char* label, const unsigned char* data, unsigned int len) {
    if (!data || len == 0) return;
    GC_logPrintf("<%s> (%u bytes):\n\r", label ? label : "????", len);
    char row[17];
    unsigned inRow = 0;
    for (unsigned i = 0; i < len; ++i) {
        GC_logPrintf(" %02x", data[i]);
        unsigned char c = data[i];
        row[inRow++] = (c >= 0x20 && c < 0x7f) ? (char)c : '.';
        if (inRow == 16 || i + 1 == len) {
            // A short last row is padded by three blanks per absent byte, the width of " %02x".
            // With 5 bytes that is 11 pads, which keeps the text column aligned.
            for (unsigned k = inRow; k < 16; ++k) GC_logPrintf("   ");
            row[inRow] = '\0';
            GC_logPrintf("      [%s]\n\r", row);
            inRow = 0;
        }
    }
}

FILE* GC_stdout() { return stdOut(); }

void GC_printVersion() {
    FILE* out = stdOut();
    fputs("\n\r", out);
    fprintf(out, " obtaincred  Version: %s\n\r", "1.0, built with <CertC-2.0.1/CryptoC-5.2.2>");
    fflush(out);
}
