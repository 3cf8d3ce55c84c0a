// snmpstat: the kernel's protocol counters ("/proc/net/snmp") read into a
// caller's table. Each group ("Ip", "Tcp", ...) has a name line and a value
// line; a value is stored under the table entry of that group whose kernel
// name stands at the same position.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kSnmpStatMaxTokens = 64;   // tokens used of one line; the rest ignored

struct SnmpStatEntry {
    int group;          // index into the group names
    const char* name;   // the kernel's name without the group prefix ("InReceives")
    int64_t value;      // kept when the file has no such name
};

// Reads `path` (the kernel's "/proc/net/snmp" when null). Results: 0 read,
// -1 not opened (every value kept). A name line without its value line, or a
// value that is not a number, leaves the entries it names as they were.
int snmpstat_read(const char* path, const char* const* groups, size_t groupCount,
                  SnmpStatEntry* table, size_t count);

// Tests: the "more than 64 tokens" message is logged once per process; this
// lets it be logged again.
void snmpstat_resetLogOnce();
