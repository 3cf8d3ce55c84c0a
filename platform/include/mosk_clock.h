// Clocks of the platform library. The system clock is monotonic (it
// supervises connections); the handset's date and time is its own, kept per
// handset, and never touches the host's clock.
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Seconds of a monotonic clock (since the host started); never goes back.
uint32_t lib_getSystemClock(void);

// The handset's date and time in seconds since 1970 (UTC); with `tv`, also
// seconds and microseconds there. 0 (and a zero tv) until lib_setCurrentTime
// has set the handset's time.
time_t lib_getCurrTimeAndDate(struct timeval* tv);

// Sets the handset's date and time for every program of this handset.
// 0, or -1 with errno set.
int lib_setCurrentTime(time_t seconds);

// The date and time a user picked (the web pages): sets the handset's own
// clock as lib_setCurrentTime does, never the host's; logged. 0, or -1.
int lib_userSetTimeAndDate(time_t seconds);

// Where the handset's time is kept (default "/var/tmp/handset_clock"); tests
// point it elsewhere. NULL restores the default. 0, or -1 for a path that is
// not absolute.
int lib_setClockFile(const char* path);

#ifdef __cplusplus
}
#endif
