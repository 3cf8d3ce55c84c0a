// ifevent's table: which argument posts which event with which console text.
#pragma once

#include <cstdint>

struct IfeOps {
    void* ctx;
    int (*post)(void* ctx, uint32_t eventClass, uint32_t count, const uint32_t* data, uint32_t priority);
    void (*say)(void* ctx, const char* line);  // one console line
    void (*usage)(void* ctx, const char* name);
};

// Always 0: an unknown argument is ignored silently, none prints the usage.
int ifevent_run(int argc, const char* const* argv, const IfeOps& ops);
