/*
 * Formats log messages for an installed sink, or passes them to syslog.
 */
#include "vxlog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<VxLogSink> g_sink{nullptr};
}

void vxLog(int priority, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // Loaded once, so the test and the call agree.
    VxLogSink sink = g_sink.load();
    if (!sink) {
        vsyslog(priority, fmt, ap);
    } else {
        // Longer texts are cut to 511 characters.
        char text[512];
        std::vsnprintf(text, sizeof text, fmt, ap);
        sink(priority, text);
    }
    va_end(ap);
}

void vxLogSetSink(VxLogSink sink) { g_sink.store(sink); }
