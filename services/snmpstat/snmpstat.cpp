/*
 * Takes a file of paired lines, the names of a group and then its values, and copies the wanted
 * values into the caller's table. snmpstat_read cuts a line into tokens, compares the first with
 * the group names plus a colon, and holds a name line until the group's next line, which store
 * pairs with it by position. Between calls only the flag for the long-line message stays.
 */
#include "snmpstat.h"

#include <syslog.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::atomic<bool> gLoggedLong{false};

// Splits at single blanks; each token loses its trailing white space.
std::vector<std::string> split(const std::string& line) {
    std::vector<std::string> tokens;
    size_t pos = 0;
    // A pos equal to the size still gets a round: the rest is empty, and end + 1 then ends the
    // loop. Blanks in a row give empty tokens, which are dropped so that they don't shift the
    // positions.
    while (pos <= line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string::npos)
            end = line.size();
        std::string t = line.substr(pos, end - pos);
        while (!t.empty() && std::strchr(" \t\r\n\v\f", t.back()))
            t.pop_back();
        if (!t.empty())
            tokens.push_back(std::move(t));
        pos = end + 1;
    }
    if (tokens.size() > static_cast<size_t>(kSnmpStatMaxTokens)) {
        // exchange returns the old flag, so of several threads meeting a long line only one logs.
        if (!gLoggedLong.exchange(true))
            syslog(LOG_WARNING, "snmpstat: a line has %zu tokens, only the first %d are read",
                   tokens.size(), kSnmpStatMaxTokens);
        tokens.resize(kSnmpStatMaxTokens);
    }
    return tokens;
}

bool number(const std::string& text, int64_t* out) {
    // strtoll sets errno on overflow but doesn't clear it, so an old error would reject a good
    // number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0')
        return false;
    *out = v;
    return true;
}

void store(const std::vector<std::string>& names, const std::vector<std::string>& values,
           int group, SnmpStatEntry* table, size_t count) {
    // Position 0 is the group label in both lines; the shorter line ends the pairing.
    for (size_t i = 1; i < names.size() && i < values.size(); i++) {
        int64_t v = 0;
        if (!number(values[i], &v))
            continue;
        for (size_t e = 0; e < count; e++)
            if (table[e].group == group && table[e].name && names[i] == table[e].name)
                table[e].value = v;
    }
}

}  // namespace

int snmpstat_read(const char* path, const char* const* groups, size_t groupCount,
                  SnmpStatEntry* table, size_t count) {
    FILE* f = std::fopen(path ? path : "/proc/net/snmp", "r");
    if (!f)
        return -1;
    std::vector<std::vector<std::string>> pending(groupCount);   // name lines awaiting values
    std::vector<bool> named(groupCount, false);
    char* buf = nullptr;
    size_t cap = 0;
    while (getline(&buf, &cap, f) >= 0) {
        const std::vector<std::string> tokens = split(buf);
        if (tokens.empty())
            continue;
        for (size_t g = 0; g < groupCount; g++) {
            if (tokens[0] != std::string(groups[g]) + ":")
                continue;
            // The lines of a group alternate, so a third one counts as names again.
            if (!named[g]) {
                pending[g] = tokens;
                named[g] = true;
            } else {
                store(pending[g], tokens, static_cast<int>(g), table, count);
                named[g] = false;
            }
        }
    }
    std::free(buf);
    std::fclose(f);
    return 0;
}

void snmpstat_resetLogOnce() { gLoggedLong = false; }
