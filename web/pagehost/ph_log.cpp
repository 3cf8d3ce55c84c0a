/*
 * Formats a printf-style message and hands it to the installed sink, cut to 511 characters, or
 * passes it to syslog while no sink is set.
 */
#include <syslog.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "pagehost.h"

namespace {
std::atomic<void (*)(int, const char*)> gSink{nullptr};
}

void phSetLogSink(void (*sink)(int priority, const char* text)) { gSink.store(sink); }

void phLog(int priority, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (auto sink = gSink.load()) {
        char text[512];
        std::vsnprintf(text, sizeof text, format, ap);
        sink(priority, text);
    } else {
        vsyslog(priority, format, ap);
    }
    va_end(ap);
}
