// An allocator for the codec and the machine that counts live buffers and
// can refuse one allocation, so tests reach every out-of-memory path and see
// that nothing is left behind.
#pragma once

#include <cstddef>

struct CapfTestAlloc {
    // Installs the hooks; counts from zero.
    static void install();
    static void uninstall();
    // The n-th allocation from now (1 = the next) fails; 0 never.
    static void failAt(long n);
    static long live();         // buffers allocated and not yet freed
    static long allocations();  // since install
};
