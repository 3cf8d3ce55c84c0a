// enablerctl and the glue of LinuxEnablerSvc: the choices both make from the
// WavelinkSettings block, the version store, the agent's folder clearing, its
// property table and its hook loop, with their effects passed in so tests
// drive them without the record, the GUI or the media server.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "cfg_record.h"
#include "dmkit.h"

#define ENC_ENABLER_VERSION "3.11-01"
#define ENC_CONFIG_FOLDER "/Wavelink/AvalancheEnabler/Config"
#define ENC_MSG_TONE "/audio/MsgTone.raw"
#define ENC_MSG_TITLE "Avalanche Message"
#define ENC_DEFAULT_MODEL "ZRMoskG"
#define ENC_SETTINGS_FAILED "Reading Wavlelink configuration from flash is failed"

enum {
    ENC_DEFAULT_PORT = 1777,
    ENC_TARGET_MAX = 96,     // "%s:%d" of a 64-byte address
    ENC_TRACE_SLOT = 2,
    ENC_MODEL_MAX = 100,     // 99 characters and the NUL
    ENC_VERSION_MAX = 254,   // characters of enablerVersion that are stored
    ENC_ARGS_MAX = 10,       // arguments of the kit's copy of the command line
    ENC_ARG_MAX = 255,       // characters of each
    ENC_HOOK_IDLE_MS = 2,
};

// A server address is usable when it is not empty and not "0.0.0.0" (at most width bytes).
bool enc_addressUsable(const char* address, size_t width);
// The port used: 1777 for 0 or less (the word read as signed) and for one above 65535.
int enc_port(uint32_t port);
// The server target "%s:%d": the alternate server when useAltServer is 1 and it is usable,
// else the server when usable. 0 and out filled, -1 when neither is (out empty).
int enc_chooseTarget(const WavelinkSettings& w, char* out, size_t size);

struct EncSettingsOps {
    int (*get)(WavelinkSettings* out);        // non-zero on success (the accessors' convention)
    int (*set)(const WavelinkSettings* in);
};
// Stores version into enablerVersion when it differs (at most 254 characters) and logs
// "Enabler version changed to %s". 1 written, 0 already equal, -1 unreadable settings
// (logged), -2 a failed write.
int enc_storeVersion(const EncSettingsOps& ops, const char* version);
// The configuration lines both programs log (info).
void enc_logConfig(const WavelinkSettings& w);
// The log mask of trace slot 2 (level 3 when the settings cannot be read), logged at warning.
int enc_applyLogMask();

// Removes the entries of folder that are not folders (links themselves, never what they
// name), without a shell. The count removed; 0 for a missing folder; -1 when path is a link
// or not a folder (logged).
int enc_clearFolder(const char* folder);

// The model text: the line with trailing white space removed, "ZRMoskG" when null or empty.
void enc_modelName(const char* line, char* out, size_t size);
// The device properties: EnablerVer, e.constantmac, Series, ModelName and every custom pair
// whose name is not empty, each through set(ctx, name, value).
using EncPropSet = int (*)(void* ctx, const char* name, const char* value);
void enc_setProperties(const WavelinkSettings& w, const char* version, const char* model, EncPropSet set,
                       void* ctx);

// The kit's copy of the command line: at most 10 arguments, each cut to 255 characters,
// ended by a null. Freed with enc_freeArgs.
char** enc_copyArgs(int argc, char** argv, int* count);
void enc_freeArgs(char** args);

// The hook thread's loop. Ends on AVA_HOOK_RESULT_FAIL or any result it does not know; the
// number of results it handled.
struct EncHookOps {
    int (*next)(void* ctx, DmkHookMsg* out);
    int (*runUpdate)(void* ctx, int override);
    int (*display)(const char* title, const char* text);
    int (*playTone)(const char* path, uint32_t mode);
    int (*hasHandler)(void* ctx);
    void (*passMessage)(void* ctx, const char* text);
    void (*sleepMs)(void* ctx, uint32_t ms);
    void* ctx;
};
int enc_hookLoop(const EncHookOps& ops);

// Blocks SIGCHLD in the caller (call before any thread starts) and reaps every child on a
// thread of its own, logging "Received SIGCHILD after termination of process %d" (info):
// syslog is not safe in a signal handler. onReaped (may be null) hears each pid too.
int enc_startReaper(void (*onReaped)(pid_t pid));
// The signal mask from before enc_startReaper, for a program about to execute another.
void enc_restoreSignalMask();
// Ends the reaper thread (tests).
void enc_stopReaper();
