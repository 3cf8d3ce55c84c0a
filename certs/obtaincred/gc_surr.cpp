// The surrender service: progress marks and cancellation of long kit
// operations (key generation).
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "certs_status.h"
#include "gc_common.h"
#include "gc_http.h"
#include "gc_key.h"

#define GC_SRCFILE "gc_surr.c"

namespace {
// Set by the termination signal's handler, read by the operations it stops.
volatile sig_atomic_t gStop = 0;
}  // namespace

void GC_requestStop() { gStop = 1; }
int GC_stopRequested() { return gStop != 0; }
void GC_clearStop() { gStop = 0; }

int GC_initializeSurrender(GC_surrender** ctx) {
    if (!ctx) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_initializeSurrender: null arg");
        return kGcErrBadArg;
    }
    *ctx = static_cast<GC_surrender*>(calloc(1, sizeof(GC_surrender)));
    if (!*ctx) {
        GC_LOG(GC_EROR, 1865, "GC_initializeSurrender: T_malloc failed");
        return 1865;
    }
    (*ctx)->spare = -1;
    GC_resetSurrender(*ctx);
    (*ctx)->lastDotMs = (*ctx)->startMs;
    return 0;
}

void GC_resetSurrender(GC_surrender* ctx) {
    if (!ctx)
        return;
    ctx->calls = 0;
    ctx->startMs = GC_clock().nowMs();
    ctx->timeout = 0;
}

void GC_freeSurrender(GC_surrender* ctx) { free(ctx); }

int Surrender(GC_surrender* ctx) {
    if (gStop)
        return 1;
    if (!ctx)
        return 0;
    ++ctx->calls;
    // The progress mark goes by time, whatever the kit's call rate.
    if (ctx->calls % kGcDotEvery == 0) {
        const int64_t now = GC_clock().nowMs();
        if (now - ctx->lastDotMs > kGcProgressSec * 1000LL) {
            GC_LOG(GC_SYSL, 0, "*");
            ctx->lastDotMs = now;
        }
    }
    if (ctx->timeout > 0 && GC_clock().nowMs() - ctx->startMs > ctx->timeout * 1000LL) {
        GC_LOGF(GC_WARN, 0, "Surrender: exceeded timeout (%d sec), CANCELING", ctx->timeout);
        return 1;
    }
    return 0;
}
