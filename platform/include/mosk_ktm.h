// Named timers of the platform library ("dspSleepTimer", "VibRingTimer", ...):
// a table of up to KTM_TIMERS timers on the TM_ engine (mosk_timer.h), so their
// callbacks run on the library's timer thread and tests step them on a manual
// clock. A timer is found by its name or by the handle KTM_AddTimer gave.
#pragma once

#include <stdint.h>

#include "mosk_timer.h"

enum { KTM_TIMERS = 16, KTM_NAME_MAX = 15 };

// Readies the table and the timer thread: 0, or -1 when the thread cannot start.
int KTM_Init(void);
// Adds (or, for a name already added, replaces) a one-shot or periodic timer of `ms`, started
// now when `start` is 1. Its handle (1..KTM_TIMERS), or -1 for no name, a name longer than
// KTM_NAME_MAX, no callback or a full table.
int KTM_AddTimer(const char* name, uint32_t ms, int periodic, TM_Callback callback, void* arg, int start);
// The handle of a named timer, or -1.
int KTM_FindTimer(const char* name);
// Starts the timer again to expire `ms` from now (0: its own time); 0, or -1 for no such timer.
int KTM_RestartTimer(int handle, uint32_t ms);
int KTM_StopTimer(int handle);
// Forgets one timer; 0, or -1 for no such timer.
int KTM_DelTimer(int handle);
// Whether the timer runs (1), is stopped (0) or does not exist (-1).
int KTM_IsRunning(int handle);
