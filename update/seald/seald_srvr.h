// seald: the image-authentication server. One thread reads the queue in
// batches and answers verify, header-length and digest requests with the
// built-in keys (seald_keys.h) through file_auth_util's version-1.1 profile.
#pragma once

#include <cstdint>

#include "seald_msg.h"

using SealdLogFn = void (*)(int priority, const char* text);
using SealdSleepUsFn = void (*)(long us);

struct SealdSrvCfg {
    const char* queuePath;   // the queue's key file (SEALD_MSGQ_PATH)
    long batchPauseUs;       // before each batch (500 ms)
    long gapUs;              // between two requests of a batch (500 us)
    SealdLogFn log;          // the verification results; nullptr: syslog
    void (*ready)();         // once the queue exists; nullptr: SIGCONT to init
    SealdSleepUsFn sleep;    // nullptr: the real sleep
};

SealdSrvCfg sealdSrv_defaults();

// Runs the server until a signal or a queue failure ends it; the result is
// the process's exit status (1 after SIGINT or SIGTERM, else the error).
int sealdSrv_run(const SealdSrvCfg* cfg);
