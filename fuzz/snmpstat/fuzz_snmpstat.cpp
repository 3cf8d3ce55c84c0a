// The snmp reader on any file: it reads it twice to the same values, an
// entry whose name can never be a token keeps its value, and a value comes
// only from a group that has both its lines.
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snmpstat.h"

namespace {

constexpr int64_t kUnset = INT64_MIN;
const char* const kGroups[] = {"Ip", "Udp", "Tcp"};

void readInto(const char* path, SnmpStatEntry* t, size_t n) {
    static const SnmpStatEntry kTable[] = {
        {0, "InDiscards", kUnset}, {0, "OutDiscards", kUnset}, {1, "InDatagrams", kUnset},
        {1, "InErrors", kUnset},   {1, "OutDatagrams", kUnset}, {2, "ActiveOpens", kUnset},
        {1, "never a token", kUnset},
    };
    std::memcpy(t, kTable, sizeof kTable);
    if (snmpstat_read(path, kGroups, 3, t, n) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("snmp", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    SnmpStatEntry a[7], b[7];
    readInto(path, a, 7);
    readInto(path, b, 7);
    close(fd);
    for (size_t i = 0; i < 7; ++i)
        if (a[i].value != b[i].value)
            std::abort();
    if (a[6].value != kUnset)
        std::abort();
    // A value is read only from a group with a name line and a value line.
    for (size_t i = 0; i < 6; ++i) {
        if (a[i].value == kUnset)
            continue;
        char head[8];
        const int n = std::snprintf(head, sizeof head, "%s:", kGroups[a[i].group]);
        int lines = 0;
        for (size_t p = 0; p + static_cast<size_t>(n) <= size; ++p)
            lines += std::memcmp(data + p, head, static_cast<size_t>(n)) == 0;
        if (lines < 2)
            std::abort();
    }
    return 0;
}
