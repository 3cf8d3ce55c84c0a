// enlistc: one CAPF operation through vaultd. The core decides from the
// settings, starts the operation, polls it and reports the outcome; every
// outside call and every wait goes through EnlistcOps, so the tests run it
// against a fake vaultd on a virtual clock.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

#include "cfg_record.h"
#include "sec_req_api.h"

constexpr uint32_t kEnlistcPhraseFailed = 5873;    // "LSC operation failed"
constexpr uint32_t kEnlistcPhraseComplete = 5889;  // "LSC operation complete"
constexpr size_t kEnlistcAuthMax = 64;             // the request's field, with its NUL
constexpr int kEnlistcPollSeconds = 10;
constexpr int kEnlistcStatusCancelled = 11;        // "LSC operation cancelled"

struct EnlistcOps {
    void* ctx;
    // Security client requests: 0 on success.
    int (*clearCapf)(void* ctx);
    int (*setCapf)(void* ctx, const SecCapfSrvrEntry* entry);
    int (*initiateCapf)(void* ctx, uint32_t mode, uint32_t reason, const char* authStr);
    int (*getCapfStatus)(void* ctx, SecCapfStatusRec* status);
    int (*cancelCapf)(void* ctx);
    void (*dumpLastError)(void* ctx, const char* func);
    // Settings and platform: non-zero on success.
    int (*getSecurity)(void* ctx, SecuritySettings* out);
    int (*setSecurity)(void* ctx, const SecuritySettings* in);
    // GUI: 0 when queued.
    int (*postGui)(void* ctx, uint32_t kind, const char* text);
    int (*addStatusMessage)(void* ctx, uint32_t phraseId);
    int (*sendReset)(void* ctx);  // 0 when init got the request
    // Dotted IPv4 address of name into out (16 bytes); 0 on success.
    int (*resolve)(void* ctx, const char* name, char* out);
    // Waits; 1 when a signal cut the wait short.
    int (*sleepSec)(void* ctx, unsigned seconds);
    // SecLogLevel and one line (its own line feeds kept); standard output.
    void (*log)(void* ctx, int level, const char* line);
    void (*print)(void* ctx, const char* text);
};

// What the settings (and the command line) ask for.
enum EnlistcAction { ENLISTC_RUN, ENLISTC_NOTHING, ENLISTC_BAD_AUTH };
struct EnlistcPlan {
    EnlistcAction action;
    uint32_t mode;     // AUTH_*
    uint32_t reason;   // CAPF_REQ_*
    int guiTranslate;  // 0: English texts (kind 61) and "Success"/"Failed"
    int resetAfter;    // 1: reset the handset after an update
    int useString;     // 1: the authentication string goes with the start
};

// authStr: the string the caller got (null when none). decryptStatus is read
// only when capfAuthMode is 0 and encrConfig is set (null: reads as 0).
EnlistcPlan enlistc_decide(const EnlistcOps* ops, const SecuritySettings* s, const char* authStr,
                           uint32_t (*decryptStatus)(void* ctx));

// Clears the CAPF table, resolves the server, runs the operation and polls
// it. stop is set by the signal handler (its number). Returns the exit status.
int enlistc_run(const EnlistcOps* ops, const EnlistcPlan* plan, const SecuritySettings* s,
                const char* authStr, volatile sig_atomic_t* stop);

// Posts a status text: through the phrase catalogue as kind 59 when translating,
// else as kind 61; "NONE" (any case) is not posted.
void enlistc_statusToUI(const EnlistcOps* ops, const EnlistcPlan* plan, const char* text);

// The system-log mask of trace level L (0..7): priorities 0 to L.
int enlistc_traceMask(int level);
