// The system calls behind the socket layer's waits, replaceable by tests so
// that tick conversions are checked without waiting.
#pragma once

#include <sys/select.h>
#include <time.h>

#include <cstdint>

struct NuSysOps {
    int (*select)(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* timeout);
    int (*nanosleep)(const struct timespec* request, struct timespec* remain);
};

// Installs ops (NULL members: the real call) and returns the ones before.
NuSysOps nuSys_setOps(NuSysOps ops);

// Duration of `ticks` ticks.
struct timespec nuTicksToTimespec(uint32_t ticks);
