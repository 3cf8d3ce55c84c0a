// The media server's log: syslog under the process's ident, or a sink that
// a test installs to read the texts.
#pragma once

#include <syslog.h>

using VxLogSink = void (*)(int priority, const char* text);

void vxLog(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// nullptr goes back to syslog. Set before the media server's threads start.
void vxLogSetSink(VxLogSink sink);
