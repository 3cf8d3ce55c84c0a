// Where the host build and the target build lay records out apart, in one
// place. The handset is a 32-bit little-endian ARM (ARMv5, EABI): a C long and
// a pointer are 4 bytes there. The host build (x86-64) keeps its own 8-byte
// long and pointer where a record holds one (the type word of a System V
// message, an address in an ioctl argument), since both ends of every such
// record are built together; every other field keeps the target's layout.
// HANDSET_TARGET (cmake/toolchain-armel.cmake) is the target build.
//
// A record states its size and offsets for both builds with hs_layout(target,
// host), so the target build checks the target's numbers and the host build
// the host's; no record asks which build it is in.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#ifdef HANDSET_TARGET
inline constexpr bool HS_TARGET = true;
static_assert(sizeof(long) == 4 && sizeof(void*) == 4 && sizeof(size_t) == 4,
              "the target is a 32-bit ARM");
static_assert(alignof(int64_t) == 8, "EABI aligns 64-bit fields to 8");
#else
inline constexpr bool HS_TARGET = false;
#endif
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian in memory");

// The width of a C long (a System V message's type word) and of a pointer.
inline constexpr size_t HS_LONG_BYTES = sizeof(long);
inline constexpr size_t HS_PTR_BYTES = sizeof(void*);

// A size or offset of a record: the target's number in the target build, the
// host's in the host build.
constexpr size_t hs_layout(size_t target, size_t host) { return HS_TARGET ? target : host; }

// A pad word that only the host's layout has: after a u32 that an 8-byte
// pointer follows, or at the end of a record that a pointer makes 8-aligned.
// Named so that no byte the kernel copies out is left unset; on the target
// it takes no room (declare it [[no_unique_address]]) and still takes the 0
// of an initializer list, so one initializer serves both builds. A second
// pad of one record takes another number: two empty members of one type
// cannot share an address, and one would grow the record.
template <int N>
struct HsNoPad {
    HsNoPad() = default;
    constexpr HsNoPad(uint32_t) {}
};
template <int N = 0>
using HsHostPad = std::conditional_t<HS_TARGET, HsNoPad<N>, uint32_t>;

// An int-sized std::atomic may be set from a signal handler: it is
// lock-free. The host's is so by construction. ARMv5 has no exclusive loads
// and stores: GCC calls libgcc's helpers over the kernel's user helpers,
// lock-free at run time, which the compiler cannot promise
// (ATOMIC_INT_LOCK_FREE is 1). 64-bit atomics there go through libatomic's
// locks: never use one in a signal handler.
inline constexpr bool HS_ATOMIC_INT_LOCK_FREE =
    HS_TARGET ? ATOMIC_INT_LOCK_FREE >= 1 : std::atomic<int>::is_always_lock_free;
