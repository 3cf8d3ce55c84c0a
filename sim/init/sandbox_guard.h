// Whether this process may signal process 1: only inside a device sandbox,
// that is a PID namespace other than the machine's first one, with the mark
// that the sandbox's init creates.
#pragma once

#include <unistd.h>

#include <cstring>

namespace siminit {

constexpr const char* kSandboxMark = "/run/handset-sandbox";

inline bool sandbox_isInside() {
    char ns[64] = {};
    ssize_t n = readlink("/proc/self/ns/pid", ns, sizeof ns - 1);
    if (n <= 0 || std::strcmp(ns, "pid:[4026531836]") == 0)
        return false;
    return access(kSandboxMark, F_OK) == 0;
}

}  // namespace siminit
