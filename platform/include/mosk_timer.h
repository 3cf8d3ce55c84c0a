// Timers of the platform library. Every callback of a process runs on the
// library's one timer thread. Times are milliseconds on a monotonic clock.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*TM_Callback)(void* arg);

// The caller's timer record. It names the timer to the library and must stay
// in place from TM_Create_Timer until TM_Delete_Timer or TM_Remove.
typedef struct TM_Timer {
    char name[16];
} TM_Timer;

enum {
    TM_OK = 0,
    TM_ERR_INVALID = -1,      // null record or callback
    TM_ERR_NOT_CREATED = -2,  // the record was never created (or was removed)
    TM_ERR_SYSTEM = -3,       // the timer thread could not be started
};

// Starts the timer thread (also done by the first TM_Create_Timer).
int TM_Initialize(void);

// Makes a timer: callback(arg) after firstMs, then every periodMs (0: once).
// enable 0 leaves it stopped until TM_Reset_Timer or TM_Control_Timer(t, 1).
// Creating a record again replaces its settings.
int TM_Create_Timer(TM_Timer* timer, const char* name, TM_Callback callback, void* arg,
                    uint32_t firstMs, uint32_t periodMs, int enable);

// New callback (NULL keeps the old one), first expiry and period; enable 1
// starts it now, 0 leaves it stopped. Safe from inside any callback.
int TM_Reset_Timer(TM_Timer* timer, TM_Callback callback, uint32_t firstMs, uint32_t periodMs,
                   int enable);

// enable 0 stops the timer; 1 starts it again with its first expiry and period.
// Safe from inside any callback.
int TM_Control_Timer(TM_Timer* timer, int enable);

// Forgets one timer; the record may then go.
int TM_Delete_Timer(TM_Timer* timer);

// Stops and forgets every timer of the process; no callback starts after it
// returns. Safe from a signal handler.
void TM_Remove(void);

#ifdef __cplusplus
}
#endif
