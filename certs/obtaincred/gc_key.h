// The handset's key pair and its six EncFiles, and the surrender service the
// kit calls during long operations. One thread, but the stop flag may be set
// from a signal handler.
#pragma once

#include <cstdint>

#include "gc_config.h"

// The surrender context of one kit operation.
struct GC_surrender {
    int32_t calls;
    int32_t spare;     // -1
    int64_t startMs;   // the injectable clock's (GC_clock)
    int32_t timeout;   // seconds, 0: none
    int64_t lastDotMs;
};
constexpr int kGcProgressSec = 60;  // between two "*" progress marks
constexpr int kGcDotEvery = 50;     // calls between two looks at the clock

int GC_initializeSurrender(GC_surrender** ctx);
void GC_resetSurrender(GC_surrender* ctx);
void GC_freeSurrender(GC_surrender* ctx);
// Non-zero cancels the operation: its time-out passed, or a stop was asked.
int Surrender(GC_surrender* ctx);
// The termination signal's flag: async-signal-safe to set.
void GC_requestStop();
int GC_stopRequested();
void GC_clearStop();

// The key files' suffixes, in the order they are written.
enum GcKeyFile { GC_KF_PUB = 0, GC_KF_PKCS8, GC_KF_PKCS1, GC_KF_PVTEXP, GC_KF_PUBEXP, GC_KF_MOD };
constexpr int kGcKeyFiles = 6;
const char* GC_keySuffix(int which);
// keyDir/phoneKeyBaseName.suffix
const char* GC_keyPath(const GC_config* cfg, int which, char* out, unsigned size);

int GC_genKey(const GC_config* cfg, GC_app* app);
