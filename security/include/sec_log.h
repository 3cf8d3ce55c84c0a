// The security service's logger: one header (level, module, line, function)
// then one formatted message. Lines go to standard output until syslog is
// switched on.
#pragma once

#include <cstddef>

enum SecLogLevel : int {
    SEC_GENR = 1,
    SEC_VERB = 2,  // dropped unless the verbose gate is on
    SEC_INFO = 3,  // dropped unless the info gate is on
    SEC_DBUG = 4,  // dropped unless the debug gate is on
    SEC_SYSL = 5,
    SEC_WARN = 6,
    SEC_EROR = 7,
};

constexpr size_t kSecProgNameLen = 64;   // 63 characters and a NUL
constexpr size_t kSecLogMsgLen = 256;
constexpr size_t kSecLogLineLen = 512;

void secSetProgName(const char* name);
const char* secGetProgName();
void secSetLogFmt(int n);    // detailed format for n > 0
void secSetDebug(int n);
void secSetVerbose(int n);
void secSetInfo(int n);
int secGetDebug();
int secGetVerbose();
int secGetInfo();
void secSetSyslog(int n);    // 1: syslog, otherwise standard output
int secGetSyslog();

// The header is kept per thread, so a header and its message stay together
// while several threads log.
void secLogHdr(int level, const char* module, int line, const char* func);
void secLogMsg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void secPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void secFaPrint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void secHexDump(const void* bytes, size_t length);

// Level name as printed: "GENR" .. "EROR", "<TYPE ?!>" for others.
const char* secLogLevelName(int level);

// One message from the calling source file. Each file that logs defines
//   static const char kSecLogModule[] = "vaultd_req/sec_req";
#define SEC_LOG(level, ...) \
    (secLogHdr((level), kSecLogModule, __LINE__, __func__), secLogMsg(__VA_ARGS__))

// One plain line at a syslog priority (LOG_ERR ...), without a header, to
// syslog whatever the output is switched to.
void secSyslogLine(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Tests: lines meant for syslog go to the sink instead (priority, line).
using SecLogSink = void (*)(int priority, const char* line);
void secLog_setTestSink(SecLogSink sink);
