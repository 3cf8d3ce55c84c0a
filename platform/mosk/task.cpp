// Tasks as detached threads; memory from the host's heap.
#include "mosk_task.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Starts tasks as detached POSIX threads and serves memory requests from malloc, calloc and free.
// SpawnTaskEx packs entry, argument and name into a heap TaskStart; on the new thread,
// taskTrampoline copies the block, frees it, names the thread and runs the entry. The block
// belongs to the thread once pthread_create succeeds, and to SpawnTaskEx until then. A failed
// start returns 0 with errno set.
struct TaskStart {
    TaskEntry entry;
    void* arg;
    char name[16];
};

void* taskTrampoline(void* p) {
    TaskStart start = *static_cast<TaskStart*>(p);
    delete static_cast<TaskStart*>(p);
    pthread_setname_np(pthread_self(), start.name);
    return start.entry(start.arg);
}

}  // namespace

extern "C" {

TaskHandle SpawnTaskEx(const char* name, TaskEntry entry, uint32_t stackBytes, int priority,
                       int preempt, int start, void* arg) {
    (void)priority;
    (void)preempt;
    if (!entry || start != 1) {
        errno = EINVAL;
        return 0;
    }
    auto* s = new (std::nothrow) TaskStart{entry, arg, {}};
    if (!s) {
        errno = ENOMEM;
        return 0;
    }
    // The initializer zeroed name, so copying at most 15 bytes leaves a terminator; a longer name
    // is cut, since Linux thread names hold 16 bytes with it.
    std::strncpy(s->name, name ? name : "task", sizeof s->name - 1);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const size_t minStack = TASK_MIN_STACK;
    const size_t stack = stackBytes < minStack ? minStack : stackBytes;
    pthread_attr_setstacksize(&attr, stack);
    pthread_t t{};
    const int rc = pthread_create(&t, &attr, taskTrampoline, s);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete s;
        errno = rc;
        return 0;
    }
    return t;
}

TaskHandle SpawnTask(const char* name, TaskEntry entry, void* arg) {
    return SpawnTaskEx(name, entry, 0, 0, 1, 1, arg);
}

void* NuMalloc(size_t size) { return std::malloc(size ? size : 1); }

void* NuCalloc(size_t count, size_t size) {
    if (count == 0 || size == 0)
        return std::calloc(1, 1);
    // Dividing finds an overflow without causing one; the zero check above keeps the divisor
    // nonzero.
    if (size > SIZE_MAX / count) {
        errno = ENOMEM;
        return nullptr;
    }
    return std::calloc(count, size);
}

void NuFree(void* block) { std::free(block); }

}  // extern "C"
