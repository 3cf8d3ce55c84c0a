// Inside libkeysmith.
#pragma once

#include <climits>
#include <cstdint>

#include "keysmith.h"

// Priorities of syslog: LOG_ERR 3, LOG_INFO 6, LOG_DEBUG 7.
void ks_log(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int ks_setGenStatus(uint32_t value);

// A store path under the root, held for the scope.
struct KsPath {
    explicit KsPath(const char* abs) { keysmith_path(abs, buf, sizeof buf); }
    operator const char*() const { return buf; }
    char buf[PATH_MAX];
};
