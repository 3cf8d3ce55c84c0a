/*
 * Formats log lines and sends them to standard output or, when the syslog switch is on, to syslog
 * or an installed sink. A leveled message takes two calls on the same thread: secLogHdr checks the
 * level's gate and stores the header, then secLogMsg builds the line from it. The plain printers
 * skip the header and the gates. Switches are process-wide atomics, the program name has its own
 * mutex, and the pending header is per thread.
 */
#include "sec_log.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace {

struct LogState {
    std::mutex nameLock;
    char progName[kSecProgNameLen] = {};
    std::atomic<int> detailed{0};
    std::atomic<int> debug{0};
    std::atomic<int> verbose{0};
    std::atomic<int> info{0};
    std::atomic<int> useSyslog{0};
    std::atomic<SecLogSink> sink{nullptr};
};

LogState& state() {
    static LogState s;
    return s;
}

// The pointers are stored without copying the text, so module and func must stay valid until
// secLogMsg has run; string literals and __func__ do.
struct PendingHdr {
    int level = 0;
    const char* module = "";
    int line = 0;
    const char* func = "";
};
// One per thread, so another thread logging between the two calls cannot swap the header.
thread_local PendingHdr tPending;

struct LevelInfo {
    const char* name;
    int priority;
};
// Indexed by the level number itself, so the row order must follow the SEC_ level values.
const LevelInfo kLevels[] = {
    {"<TYPE ?!>", LOG_NOTICE},  // 0 and out of range
    {"GENR", LOG_NOTICE}, {"VERB", LOG_DEBUG}, {"INFO", LOG_INFO}, {"DBUG", LOG_DEBUG},
    {"SYSL", LOG_NOTICE}, {"WARN", LOG_WARNING}, {"EROR", LOG_ERR},
};

const LevelInfo& levelInfo(int level) {
    if (level < SEC_GENR || level > SEC_EROR)
        return kLevels[0];
    return kLevels[level];
}

// Just three levels have a switch; others, unknown numbers included, pass.
bool gateOpen(int level) {
    LogState& s = state();
    switch (level) {
    case SEC_VERB: return s.verbose.load() != 0;
    case SEC_INFO: return s.info.load() != 0;
    case SEC_DBUG: return s.debug.load() != 0;
    default: return true;
    }
}

// Copies the name under the lock so that a concurrent secSetProgName cannot leave a half-written
// copy. An empty name gives "pid_" and the process id instead. size must be at least 1, because
// size - 1 is computed.
void progNameOrPid(char* out, size_t size) {
    LogState& s = state();
    {
        std::lock_guard<std::mutex> g(s.nameLock);
        if (s.progName[0] != '\0') {
            const size_t n = strnlen(s.progName, size - 1);
            memcpy(out, s.progName, n);
            out[n] = '\0';
            return;
        }
    }
    snprintf(out, size, "pid_%d", static_cast<int>(getpid()));
}

void emitStdout(const char* line) {
    fputs(line, stdout);
    // Standard output is fully buffered when it is a pipe or file; the flush makes each line
    // appear at once.
    fflush(stdout);
}

void emitSyslog(int priority, const char* line) {
    SecLogSink sink = state().sink.load();
    if (sink) {
        sink(priority, line);
        return;
    }
    // The line is passed as an argument, not as the format, so a percent sign in a message is not
    // interpreted a second time.
    syslog(priority, "%s", line);
}

}  // namespace

// Goes to syslog or the sink whatever the gates and the syslog switch say.
void secSyslogLine(int priority, const char* fmt, ...) {
    char line[kSecLogLineLen];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    emitSyslog(priority, line);
}

void secSetProgName(const char* name) {
    LogState& s = state();
    std::lock_guard<std::mutex> g(s.nameLock);
    // A null name is stored as empty, which brings back the pid form.
    snprintf(s.progName, sizeof s.progName, "%s", name ? name : "");
}

const char* secGetProgName() {
    // The name is set once at start-up; readers get the stored text.
    return state().progName;
}

void secSetLogFmt(int n) { state().detailed = n > 0 ? 1 : 0; }
void secSetDebug(int n) { state().debug = n > 0 ? 1 : 0; }
void secSetVerbose(int n) { state().verbose = n > 0 ? 1 : 0; }
void secSetInfo(int n) { state().info = n > 0 ? 1 : 0; }
int secGetDebug() { return state().debug.load(); }
int secGetVerbose() { return state().verbose.load(); }
int secGetInfo() { return state().info.load(); }
// Unlike the switches above, which turn on for any positive number, this one needs exactly 1: a 2
// turns it off.
void secSetSyslog(int n) { state().useSyslog = n == 1 ? 1 : 0; }
int secGetSyslog() { return state().useSyslog.load(); }
void secLog_setTestSink(SecLogSink sink) { state().sink = sink; }

const char* secLogLevelName(int level) { return levelInfo(level).name; }

// A closed gate still overwrites the pending level, or the next secLogMsg would print under an
// older header.
void secLogHdr(int level, const char* module, int line, const char* func) {
    if (!gateOpen(level)) {
        tPending.level = 0;
        return;
    }
    // Levels outside the table print as "<TYPE ?!>"; 0 is the dropped mark.
    tPending.level = level;
    tPending.module = module ? module : "";
    tPending.line = line;
    tPending.func = func ? func : "";
}

void secLogMsg(const char* fmt, ...) {
    // The header is left pending, so a second secLogMsg without a new secLogHdr prints under the
    // same one.
    const PendingHdr h = tPending;
    if (h.level == 0)
        return;
    char msg[kSecLogMsgLen];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt ? fmt : "", ap);
    va_end(ap);

    char prog[kSecProgNameLen];
    progNameOrPid(prog, sizeof prog);
    const LevelInfo& li = levelInfo(h.level);
    const bool loud = h.level == SEC_WARN || h.level == SEC_EROR;
    const bool toSyslog = state().useSyslog.load() == 1;
    const bool detailed = state().detailed.load() != 0;

    char line[kSecLogLineLen];
    // The program name is put in front for standard output alone. The short form names the level
    // just for WARN and EROR: with syslog on, a warning reads "WARN:fn: m" and an info line "fn:
    // m". The detailed form adds level, module and line number in both cases.
    if (detailed && !toSyslog)
        snprintf(line, sizeof line, "%s:%s:%s[%d]:%s: %s\n", prog, li.name, h.module, h.line, h.func,
                 msg);
    else if (detailed)
        snprintf(line, sizeof line, "%s:%s[%d]:%s: %s\n", li.name, h.module, h.line, h.func, msg);
    else if (!toSyslog && loud)
        snprintf(line, sizeof line, "%s:%s:%s: %s\n", prog, li.name, h.func, msg);
    else if (!toSyslog)
        snprintf(line, sizeof line, "%s:%s: %s\n", prog, h.func, msg);
    else if (loud)
        snprintf(line, sizeof line, "%s:%s: %s\n", li.name, h.func, msg);
    else
        snprintf(line, sizeof line, "%s: %s\n", h.func, msg);

    if (toSyslog)
        emitSyslog(li.priority, line);
    else
        emitStdout(line);
}

namespace {
void vprintPlain(const char* fmt, va_list ap) {
    char line[kSecLogLineLen];
    vsnprintf(line, sizeof line, fmt ? fmt : "", ap);
    if (state().useSyslog.load() == 1)
        emitSyslog(LOG_NOTICE, line);
    else
        emitStdout(line);
}
}  // namespace

void secPrintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintPlain(fmt, ap);
    va_end(ap);
}

// Adds the program name on standard output but not in syslog, and no newline in either; the
// caller's format has to bring its own.
void secFaPrint(const char* fmt, ...) {
    char text[kSecLogLineLen];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt ? fmt : "", ap);
    va_end(ap);
    if (state().useSyslog.load() == 1) {
        emitSyslog(LOG_NOTICE, text);
        return;
    }
    char prog[kSecProgNameLen];
    progNameOrPid(prog, sizeof prog);
    // Room for the longest name, the colon and the longest text, so joining them cuts nothing
    // further.
    char line[kSecLogLineLen + kSecProgNameLen + 2];
    snprintf(line, sizeof line, "%s:%s", prog, text);
    emitStdout(line);
}

// Prints rows of 16 bytes through secPrintf, so the dump follows the syslog switch. 18 bytes give
// a full row and a row of 2. A full row takes 50 characters of hex and 21 for the text column,
// well within the 128.
void secHexDump(const void* bytes, size_t length) {
    if (!bytes || length == 0)
        return;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t off = 0; off < length; off += 16) {
        const size_t n = length - off < 16 ? length - off : 16;
        char line[128];
        size_t pos = 0;
        for (size_t i = 0; i < 16; ++i) {
            if (i < n)
                pos += static_cast<size_t>(snprintf(line + pos, sizeof line - pos,
                                                    i == 0 ? " * %02X" : " %02X", p[off + i]));
            else
                pos += static_cast<size_t>(snprintf(line + pos, sizeof line - pos, "   "));
        }
        char chars[17];
        for (size_t i = 0; i < n; ++i)
            chars[i] = isprint(p[off + i]) ? static_cast<char>(p[off + i]) : '.';
        chars[n] = '\0';
        snprintf(line + pos, sizeof line - pos, "  [%s]\n", chars);
        secPrintf("%s", line);
    }
}
