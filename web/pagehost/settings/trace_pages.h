// The trace settings pages (/Syslog, its form, /TraceInformation) and the
// trace log page with its archive download (/TraceLogs). Pages and forms
// run on the engine's thread; an archive is built on a thread of its own
// while its reply is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cfg_record.h"

// The eight module groups of the settings page: the slot whose level a row
// shows and the slots a new level is written to (ended by -1). The table
// ends with the entry named "EndOfModules".
struct TraceModule {
    const char* name;
    int shown;
    int slots[7];
};
extern const TraceModule kTraceModules[];
// The number of groups before "EndOfModules".
int traceModuleCount();

// What the settings form calls outside the server; tests give their own.
// Null entries (or a null table) take the platform's calls.
struct TraceHooks {
    int (*setSyslog)(const SyslogSettings* in);   // non-zero: stored
    int (*setPreserve)(uint32_t value);           // non-zero: stored
};
void traceSetHooks(const TraceHooks* hooks);

// The server's repeat of the page script's checks on a remote server: a
// host address (network order) and a port text, "514" or 1024..65535.
bool traceRemoteAddress(uint32_t address);
bool traceRemotePort(const char* text);

// The log folders and the tar program (tests point them elsewhere; null
// restores "/var/log", "/etc/preserve" and "/bin/tar").
void traceLogsSetPaths(const char* logFolder, const char* preserveFolder, const char* tar);
// The names of a folder's entries that begin with "messages" and are not
// folders, sorted; -1 when the folder cannot be read.
int traceLogsScan(const char* folder, std::vector<std::string>* names);
// The program's stop (before the engine is freed): a running archive's tar
// is ended and its thread joined; no held reply is answered afterwards.
void traceLogsEngineStopping();
// Joins an archive thread that has finished or is finishing (tests).
void traceLogsStop();
