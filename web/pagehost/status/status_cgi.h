// The external CGI entries of the engine: the streaming statistics and
// device information feeds, the test tool's call-quality trace level, and
// the screenshot and commands passed to the GUI process.
// Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "httpkit.h"

using CgiHandler = RpErrorCode (*)(RpHandle h, RpCgi* cgi);

// One entry: a URL of exactly `length` bytes answered for one method. The
// table ends with an entry whose length is 0.
struct CgiEntry {
    CgiHandler handler;
    const char* url;
    uint16_t length;
    uint32_t method;   // eRpCgiGet or eRpCgiPost
};
// 16 bytes with 4-byte pointers; the host keeps its own pointers first.
static_assert(offsetof(CgiEntry, length) == 2 * sizeof(void*));
static_assert(offsetof(CgiEntry, method) == 2 * sizeof(void*) + 4);
static_assert(sizeof(CgiEntry) == 2 * sizeof(void*) + 8);
extern const CgiEntry kCgiEntries[];

// The engine's hook (RpConfig::externalCgi).
RpErrorCode RpExternalCgi(RpHandle h, RpCgi* cgi);

// What the feeds read outside the records; tests give their own. Null
// members keep the defaults.
struct CgiSources {
    int (*streamStats)(int32_t stream, void* record);   // AUD_MT_GetStreamStats
    time_t (*now)();                                    // lib_getCurrTimeAndDate
};
void cgiSetSources(const CgiSources* sources);   // null: the defaults

// The phone status feed: held, built on a thread, answered within
// kPhoneStatusWaitMs or with a 500 (the statistics request then abandoned).
RpErrorCode HandlePhoneStatus(RpHandle h, RpCgi* cgi);
constexpr uint32_t kPhoneStatusWaitMs = 10000;
struct PhoneStatusHooks {
    int (*streamStats)(int32_t stream, void* record);   // AUD_MT_GetStreamStats
    int (*resetStats)();                                // AUD_MT_ResetStreamStat
    uint64_t (*nowMs)();                                // a monotonic clock
    void (*sleepMs)(uint32_t ms);
};
void phoneStatusSetHooks(const PhoneStatusHooks* hooks);   // null: the defaults
// The program's stop (before the engine is freed): no held feed is answered
// afterwards, a waiting statistics request is abandoned, the threads joined.
void phoneStatusEngineStopping();
// Joins the feed threads (tests; each ends once its worker has).
void phoneStatusStop();

// Sets the call-quality logger's trace level from "level=N" (N 0..7); 0
// when it was set, -1 when the request is ignored or the store failed.
int processAirMagnetQueryArgs(const char* argument, uint32_t length);

// Text for an XML element of a feed declared iso-8859-1: markup characters
// as entities, control characters (but tab, LF and CR) as "?", a UTF-8
// character as a character reference; other bytes (Latin-1) as they are.
std::string cgiXmlText(const char* text, size_t max = SIZE_MAX);
