// Tasks and memory of the platform library: each task is a detached host
// thread; memory is the host's heap.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* (*TaskEntry)(void* arg);
typedef pthread_t TaskHandle;  // 0 = no task

enum {
    TASK_MIN_STACK = 256 * 1024,  // host code needs more than the target's stacks
};

// Starts `entry(arg)` on a new detached thread named `name` (the first 15
// characters). stackBytes below TASK_MIN_STACK is raised to it; priority and
// preempt are accepted and not used on the host (host threads share the
// normal policy); start must be 1 (a task runs at once). Returns the task's
// handle, or 0 with errno set.
TaskHandle SpawnTaskEx(const char* name, TaskEntry entry, uint32_t stackBytes, int priority,
                       int preempt, int start, void* arg);

// SpawnTaskEx with the default stack and priority.
TaskHandle SpawnTask(const char* name, TaskEntry entry, void* arg);

// Heap memory; NuCalloc zeroes. A size of 0 still gives a unique block.
void* NuMalloc(size_t size);
void* NuCalloc(size_t count, size_t size);
void NuFree(void* block);

#ifdef __cplusplus
}
#endif
