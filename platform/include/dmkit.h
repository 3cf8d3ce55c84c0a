// The device-management agent kit: a stand-in of our own for the closed kit
// behind the calls the agent's glue makes. A service object connects to the
// management server's target ("host:port") over TCP, speaks the line protocol
// of platform/dmkit/README.md, reports the properties the glue sets and turns
// what the server sends into hook results. It runs no package, script or
// command it is sent.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define DMK_VERSION_TEXT "3.11-01"

// The kit's own folder; its file access reads plain names inside it.
#define DMK_HOME "/Wavelink/AvalancheEnabler"

enum {
    DMK_TEXT_MAX = 1024,    // a decoded text of a hook result, with its NUL
    DMK_NAME_MAX = 128,     // a property name, with its NUL
    DMK_VALUE_MAX = 256,    // a property value, with its NUL
    DMK_PROPS_MAX = 32,     // properties one report holds
    DMK_RECONNECT_MS = 5000,
};

// Results of the hook channel, in the kit's names.
enum DmkHookResult : int {
    AVA_HOOK_RESULT_NONE = 0,  // nothing pending
    AVA_HOOK_RESULT_RUN_AVA = 1,
    AVA_HOOK_RESULT_RUN_AVA_WITH_OVERRIDE = 2,
    AVA_HOOK_RESULT_TEXT_MSG = 3,
    AVA_HOOK_RESULT_TEXT_MSG_WITH_BEEP = 4,
    AVA_HOOK_RESULT_STAT_MSG = 5,
    AVA_HOOK_RESULT_CFG_MSG = 6,
    AVA_HOOK_RESULT_FAIL = 7,  // the service ended: no result will come again
};

// Results of the calls (0 = done).
enum {
    DMK_OK = 0,
    DMK_ERR_INVALID = -1,   // a null or malformed argument
    DMK_ERR_STATE = -2,     // not initialised, or already running
    DMK_ERR_FULL = -3,      // no room (property table, hook queue)
    DMK_ERR_IO = -4,        // errno tells
    DMK_ERR_REFUSED = -5,   // a name that is not a plain name, a link
};

struct DmkService;

// A hook result with its text (empty for results without one).
struct DmkHookMsg {
    int result;
    char text[DMK_TEXT_MAX];
};

// Called on the service's thread after each connect, so the glue sets the
// properties (dmk_setProperty) that the report then carries.
using DmkPropertyFn = void (*)(DmkService* svc, void* ctx);
// The kit's message handler: gets a text message the glue passes on.
using DmkMessageFn = void (*)(const char* text, void* ctx);
// Sleeps between connection attempts; tests pass a virtual one.
using DmkSleepFn = void (*)(uint32_t ms, void* ctx);

DmkService* dmk_serviceCreate(void);
void dmk_serviceDestroy(DmkService* svc);
// Takes the command line (nothing of it is run); DMK_OK, or DMK_ERR_INVALID for
// a null or empty argument list.
int dmk_serviceInit(DmkService* svc, int argc, char** argv);
// The server target "host:port" (a numeric port 1..65535); DMK_ERR_INVALID otherwise.
int dmk_serviceSetServer(DmkService* svc, const char* target);
void dmk_serviceSetPropertyCallback(DmkService* svc, DmkPropertyFn fn, void* ctx);
void dmk_serviceSetSleep(DmkService* svc, DmkSleepFn fn, void* ctx);
// Runs until the server says BYE (DMK_OK) or dmk_serviceStop; reconnects every
// DMK_RECONNECT_MS while the server is away. When it returns, the hook channel
// answers AVA_HOOK_RESULT_FAIL.
int dmk_serviceRun(DmkService* svc);
// Ends a run from another thread; safe to call at any time.
void dmk_serviceStop(DmkService* svc);

// Sets (or replaces) one property of the next report; only from the property callback
// or before the run. Names and values are cut to their maxima; an empty name is refused.
int dmk_setProperty(DmkService* svc, const char* name, const char* value);
// The kit's version text (DMK_VERSION_TEXT).
const char* dmk_versionText(void);

// The hook channel: the next result, AVA_HOOK_RESULT_NONE at once when none is pending, and
// AVA_HOOK_RESULT_FAIL once the run ended or a stop was asked and nothing is left.
int dmk_hookNext(DmkService* svc, DmkHookMsg* out);
// The kit's update with the server (reports the properties again), with or without override.
int dmk_runUpdate(DmkService* svc, const char* server, int override);
// The kit's message handler, null when none is registered.
void dmk_setMessageHandler(DmkService* svc, DmkMessageFn fn, void* ctx);
int dmk_hasMessageHandler(DmkService* svc);
void dmk_passMessage(DmkService* svc, const char* text);

// The kit's thread object: run(ctx) on a thread of its own until it returns.
struct DmkThread {
    void* handle;  // the kit's, null while not started
};
int dmk_threadStart(DmkThread* t, void (*run)(void* ctx), void* ctx);
void dmk_threadJoin(DmkThread* t);

// The kit's file access: the first line of a plain file name inside the kit's folder (no
// "/", no leading "."), never through a link, at most size - 1 bytes and its NUL. DMK_OK,
// DMK_ERR_REFUSED for a name that is not plain or a link, DMK_ERR_IO when it cannot be read.
int dmk_fileReadLine(const char* name, char* out, size_t size);
// Moves the kit's folder (tests); null gives DMK_HOME again.
void dmk_fileSetHome(const char* folder);
