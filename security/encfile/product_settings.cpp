/*
 * Looks up single settings in a name=value text file. prodSet_get copies the current path out of
 * gPath, has openTrusted open and check the file, and scans it from the top on each call, so
 * nothing is cached between lookups. Results are 0 for found, 1 for no answer and 2 for a value
 * that does not fit.
 */
#include "product_settings.h"

#include "mosk_pathslot.h"
#include "sec_kit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Key derivations may run on threads that outlive the exit of the process.
constinit MoskPathSlot gPath{kProductSettingsPath};

// The file holds secrets: only a regular file that no one but its owner (root,
// or the running user in tests) can change or read is trusted.
FILE* openTrusted(const char* path) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "product settings: cannot open %s, errno %d", path, errno);
        return nullptr;
    }
    struct stat st {};
    // The checks run on the open descriptor, so they hold for the very file that is read even if
    // the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 ||
        (st.st_uid != 0 && st.st_uid != geteuid())) {
        syslog(LOG_ERR, "product settings: %s is not a root-only file", path);
        close(fd);
        return nullptr;
    }
    FILE* f = fdopen(fd, "r");
    if (!f)
        close(fd);
    return f;
}

}  // namespace

int prodSet_setPath(const char* path) { return moskPath_set(gPath, path); }

int prodSet_get(const char* name, char* out, size_t outSize) {
    if (!name || !*name || !out || outSize == 0)
        return 1;
    out[0] = '\0';
    char path[PATH_MAX];
    moskPath_get(gPath, path);
    FILE* f = openTrusted(path);
    if (!f)
        return 1;
    const size_t nameLen = strlen(name);
    char line[kProductSettingMax + 128];
    int rc = 1;
    while (fgets(line, sizeof line, f)) {
        size_t len = strlen(line);
        while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
            line[--len] = '\0';
        // The length test comes before line[nameLen] is read. For the name a.b, a.b=1 matches,
        // while a.bc=1 fails on its fourth character.
        if (line[0] == '#' || len <= nameLen || line[nameLen] != '=' ||
            strncmp(line, name, nameLen) != 0)
            continue;
        const char* value = line + nameLen + 1;
        const size_t vlen = len - nameLen - 1;
        // The +1 is the zero byte: 7 characters need an outSize of 8.
        if (vlen + 1 > outSize) {
            syslog(LOG_ERR, "product settings: %s too long", name);
            rc = 2;
        } else {
            memcpy(out, value, vlen + 1);
            rc = 0;
        }
        break;
    }
    // The buffer may still hold the secret value.
    secKit_cleanse(line, sizeof line);
    fclose(f);
    if (rc == 1)
        syslog(LOG_ERR, "product settings: %s not set in %s", name, path);
    return rc;
}
