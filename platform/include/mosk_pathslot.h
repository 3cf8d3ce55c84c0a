// A file path that tests may point elsewhere (our own helper, not a call of
// the platform library). It lives in static storage that is never destroyed:
// a thread still using it while the process exits reads the path, where a
// std::string would hand it a freed buffer, read then as a garbage name
// relative to the working folder. Only absolute paths are taken.
#pragma once

#include <climits>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

struct MoskPathSlot {
    const char* defaultPath;   // absolute
    std::mutex lock;           // guards path
    char path[PATH_MAX];       // empty: the default
};
static_assert(std::is_trivially_destructible_v<MoskPathSlot>, "exit-time threads read the slot");

// What a slot takes: nullptr (the default), or an absolute path that fits.
inline bool moskPath_acceptable(const char* path) {
    return !path || (path[0] == '/' && strnlen(path, PATH_MAX) < PATH_MAX);
}

// Sets the path (nullptr: the default again): 0, or -1 with errno EINVAL for
// a path that is not absolute or does not fit; the slot then keeps its path.
inline int moskPath_set(MoskPathSlot& slot, const char* path) {
    if (!moskPath_acceptable(path)) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> g(slot.lock);
    std::memset(slot.path, 0, sizeof slot.path);
    if (path)
        std::memcpy(slot.path, path, std::strlen(path));
    return 0;
}

// The current path, copied into out.
inline void moskPath_get(MoskPathSlot& slot, char (&out)[PATH_MAX]) {
    std::lock_guard<std::mutex> g(slot.lock);
    const char* p = slot.path[0] ? slot.path : slot.defaultPath;
    const size_t n = strnlen(p, sizeof out - 1);
    std::memcpy(out, p, n);
    out[n] = '\0';
}
