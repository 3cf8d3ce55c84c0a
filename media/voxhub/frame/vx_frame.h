// The media server's process frame: start-up in its order, the exits, the
// signals (taken by a thread through a self-pipe), the MT commands that start,
// stop, sleep and wake the DSP side, the DSP status file, the configuration
// events, and the process-wide helpers (locked allocation, dumps, detached
// threads, the timer-request thread).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

struct EventRecord;

// The whole start-up; returns only to exit with the returned code (the MT queue or the
// DSP device could not be opened). Never returns once serving.
int voxhubMain();

int applySyslogSettings();
// The log mask of trace level L: levels 0..L, every level from 31 on.
int vxLogMaskOf(unsigned level);
int onEventManagerEvent(const EventRecord* record);

int mtStart(uint32_t debug);
int mtStop();
int mtDeepSleep();
int mtReStart(uint32_t debug);
int mtSleep();
int mtWakeup();
int mtSetTimer(uint32_t op, uint32_t timer, uint32_t value);
// Fills the process frame's slots of vxImpl.
void vxFrameFill();

[[noreturn]] void mtFatalExit(const char* text);
[[noreturn]] void mtExit(int status);
// The common exit path: the DSP stopped and closed, the status file gone. The two results go
// into the exit's log line.
void mtShutdown(int* dspKilled, int* driverClosed);

// "/var/run/FileDspstart": opened once at start-up, then written at every DSP state change.
int vxOpenDspStatusFile(const char* path);
int vxWriteDspStatus(uint32_t running);
uint32_t vxDspRunning();

// The process lock: mtMalloc and mtFree, and the tables the DSP, RTP and ringer threads share.
void mtLock();
void mtUnlock();
void* mtMalloc(size_t size);
void mtFree(void* p);

void dumpWords(const void* address, size_t byteCount, unsigned long label);
void dumpShorts(const void* address, size_t byteCount);
// A detached thread with FIFO scheduling at VX_FIFO_PRIORITY; where the system refuses the
// policy, one log line and the default policy.
enum { VX_FIFO_PRIORITY = 10 };
int startDetachedThread(pthread_t* thread, void* (*routine)(void*), const char* name);
int timerReqStart();
int setKernelTrace(int level);

// The open-file limit the start-up sets.
enum { VX_OPEN_FILES = 256 };
