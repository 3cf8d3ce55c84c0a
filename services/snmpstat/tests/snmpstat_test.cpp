/*
 * Checks the reader of the kernel's counters against small temporary files and once against the
 * running machine. Each case writes its text with tempFile, reads it into a fresh table and
 * compares the entries. The table starts with negative values, different for each entry, so an
 * expected negative number means that the entry was left alone.
 */
#include "snmpstat.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

const char* const kGroups[] = {"Ip", "Tcp", "Udp"};

std::string tempFile(const std::string& text) {
    // mkstemp replaces the X characters in this array, so it must be writable and is the name to
    // return.
    char path[] = "/tmp/snmpstat-test-XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    return path;
}

// A numbered run of names and values: "Pad1 Pad2 ..." and "1 2 ...".
std::string names(int n) {
    // Each item brings its own leading blank, so a run can be appended straight after another
    // token.
    std::string s;
    for (int i = 1; i <= n; i++)
        s += " Pad" + std::to_string(i);
    return s;
}
std::string values(int n) {
    std::string s;
    for (int i = 1; i <= n; i++)
        s += " " + std::to_string(i);
    return s;
}

// The five numbers are the values expected after the read, where -1, -2, -3, -4 and -7 are what
// the entries start with. last belongs to the entry "Last", which only the 70-token case has in
// its file.
struct Case {
    const char* what;
    std::string file;       // empty: no file at all
    int64_t inReceives, outRequests, activeOpens, inDatagrams, last;
    int result;
};

}  // namespace

// Values land under their names by position, whatever the order, and a name
// the file lacks, a file that is gone or a token past the 64th keeps the value
// the entry held before.
TEST(SnmpStat, ValuesFollowTheirNames) {
    const std::string udp = "Udp: InDatagrams NoPorts\nUdp: 40 41\n";
    // In the 70-token case the label, InReceives and 61 pads make 63 tokens, so Last is the 64th
    // and is read as 64. Late is the 65th and OutRequests the 66th, so both keep their start
    // values; four more pads make 70.
    const Case cases[] = {
        {"the kernel's order", "Ip: Forwarding InReceives OutRequests\nIp: 1 10 11\n"
                               "Tcp: RtoAlgorithm ActiveOpens\nTcp: 1 30\n" + udp,
         10, 11, 30, 40, -7, 0},
        {"names reordered", "Ip: OutRequests Forwarding InReceives\nIp: 11 1 10\n"
                            "Tcp: ActiveOpens RtoAlgorithm\nTcp: 30 1\n" + udp,
         10, 11, 30, 40, -7, 0},
        {"groups in another order, other groups between",
         udp + "Icmp: InMsgs\nIcmp: 5\nTcp: ActiveOpens\nTcp: 30\n"
               "Ip: InReceives OutRequests\nIp: 10 11\n",
         10, 11, 30, 40, -7, 0},
        {"a name missing keeps the last value", "Ip: Forwarding InReceives\nIp: 1 10\n"
                                                "Tcp: ActiveOpens\nTcp: 30\n" + udp,
         10, -2, 30, 40, -7, 0},
        {"trailing blanks and tabs", "Ip: InReceives OutRequests \t\nIp: 10 11  \n"
                                     "Tcp: ActiveOpens\t \nTcp: 30\t\n" + udp,
         10, 11, 30, 40, -7, 0},
        {"70 tokens: the 64th is read, the 65th not",
         "Ip: InReceives" + names(61) + " Last Late OutRequests" + names(4) + "\nIp: 10" +
             values(61) + " 64 65 11" + values(4) + "\nTcp: ActiveOpens\nTcp: 30\n" + udp,
         10, -2, 30, 40, 64, 0},
        {"a name line without values", "Ip: InReceives OutRequests\n" + udp, -1, -2, -3, 40, -7,
         0},
        {"a value that is no number", "Ip: InReceives OutRequests\nIp: x1 11\n" + udp, -1, 11,
         -3, 40, -7, 0},
        {"no file at all", "", -1, -2, -3, -4, -7, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SnmpStatEntry table[] = {
            {0, "InReceives", -1}, {0, "OutRequests", -2}, {1, "ActiveOpens", -3},
            {2, "InDatagrams", -4}, {0, "Last", -7}, {0, "Late", -8},
        };
        const std::string path =
            c.file.empty() ? "/tmp/snmpstat-test-none/snmp" : tempFile(c.file);
        // The long-line flag outlives a case, so it is cleared to keep the cases independent of
        // each other.
        snmpstat_resetLogOnce();
        EXPECT_EQ(snmpstat_read(path.c_str(), kGroups, 3, table, 6), c.result);
        EXPECT_EQ(table[0].value, c.inReceives);
        EXPECT_EQ(table[1].value, c.outRequests);
        EXPECT_EQ(table[2].value, c.activeOpens);
        EXPECT_EQ(table[3].value, c.inDatagrams);
        EXPECT_EQ(table[4].value, c.last);
        EXPECT_EQ(table[5].value, -8);   // never inside the first 64 tokens
        if (!c.file.empty())
            unlink(path.c_str());
    }
}

// The machine's own file reads: the counters that every kernel has are found.
TEST(SnmpStat, ReadsTheKernelsFile) {
    // Only bounds are checked, since the real values differ between machines; a start value of -1
    // fails each of them if its name isn't found.
    SnmpStatEntry table[] = {{0, "DefaultTTL", -1}, {1, "RtoAlgorithm", -1}, {2, "NoPorts", -1}};
    ASSERT_EQ(snmpstat_read(nullptr, kGroups, 3, table, 3), 0);
    EXPECT_GT(table[0].value, 0);
    EXPECT_GE(table[1].value, 0);
    EXPECT_GE(table[2].value, 0);
}
