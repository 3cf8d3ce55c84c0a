// Which files are the handset's own (mosk_files.h).
#include "mosk_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <string>

// Judges the text alone, without touching the file system. "/" passes because the loop has no part
// to check; "/a//b" fails on its empty part, and "/a/" on the trailing slash.
int mosk_isNormalPath(const char* path) {
    if (!path || path[0] != '/')
        return 0;
    size_t len = std::strlen(path);
    if (len > 1 && path[len - 1] == '/')
        return 0;
    const char* p = path + 1;
    while (*p) {
        const char* end = std::strchr(p, '/');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (n == 0 || (n == 1 && p[0] == '.') || (n == 2 && p[0] == '.' && p[1] == '.'))
            return 0;
        if (!end)
            break;
        p = end + 1;
    }
    return 1;
}

// On the target each normal path counts. Elsewhere the top folder decides: "/flash0/a/b" gives
// "flash0", which is accepted whether or not the file exists.
int mosk_isHandsetFile(const char* path) {
    if (!mosk_isNormalPath(path))
        return 0;
#ifdef HANDSET_TARGET
    return 1;
#else
    const char* rest = path + 1;
    const char* slash = std::strchr(rest, '/');
    std::string top = slash ? std::string(rest, static_cast<size_t>(slash - rest)) : std::string(rest);
    // The folders devroot binds from the sandbox's state.
    for (const char* own : {"flash0", "voice", "voice_cfg", "audio", "htdocs", "vxr", "upgtmp"})
        if (top == own)
            return 1;
    if (top != "etc" && top != "usr")
        return 0;
    // For etc and usr the entry must exist in the handset layers. lstat judges a symbolic link
    // itself, so a dangling one still counts.
    struct stat st{};
    std::string layered = std::string(MOSK_HANDSET_LAYERS) + path;
    if (lstat(layered.c_str(), &st) < 0)
        return 0;
    // A whiteout hides a lower file: it is no file of the handset's.
    if (S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0))
        return 0;
    return 1;
#endif
}
