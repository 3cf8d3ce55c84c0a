/*
 * Replaces the codec's allocator with a counting one. Refused calls advance the count too, while
 * only successful ones raise the live total, so a balanced run ends with live() at zero.
 */
#include "capf_test_alloc.h"

#include "capf_msg.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<long> gLive{0};
std::atomic<long> gCount{0};
std::atomic<long> gFailAt{0};

void* testAlloc(size_t size) {
    long n = ++gCount;
    long f = gFailAt.load();
    if (f > 0 && n == f)
        return nullptr;
    void* p = malloc(size ? size : 1);
    if (p)
        ++gLive;
    return p;
}

void testFree(void* p) {
    if (!p)
        return;
    --gLive;
    free(p);
}

}  // namespace

void CapfTestAlloc::install() {
    gLive = 0;
    gCount = 0;
    gFailAt = 0;
    capfSetAllocHooks(testAlloc, testFree);
}

void CapfTestAlloc::uninstall() {
    capfSetAllocHooks(nullptr, nullptr);
}

void CapfTestAlloc::failAt(long n) {
    // After 7 allocations, failAt(2) stores 9, so the ninth is refused.
    gFailAt = n > 0 ? gCount.load() + n : 0;
}

long CapfTestAlloc::live() {
    return gLive.load();
}

long CapfTestAlloc::allocations() {
    return gCount.load();
}
