/*
 * Checks the console's field printing, name lookups and path handling. The printing tests fill a
 * zeroed block, render it to a string through printed() and compare the whole text or the lines
 * that matter. Another test walks the field tables themselves and marks the bytes that fields
 * claim, so overlaps and overruns show up without printing. The path test changes the working
 * directory of the process and puts it back at its end.
 */
#include "cfg_console.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mosk_status.h"

namespace {

// fclose() has to come before the copy, because the stream sets buf and size only on a flush or
// close. The buffer then belongs to the caller, who releases it with free().
std::string printed(const CfgFieldList& list, const void* block) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    cfgPrintFields(f, list, block);
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

uint32_t ip(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

}  // namespace

TEST(CfgConsole, ANetworkProfilePrintsEveryFieldInOrderWithDottedAddresses) {
    NetworkProfile p{};
    p.useStaticDhcp = 1;
    // All bits set must come out as -1, so the flag is printed as a signed number.
    p.profileModifiable = 0xFFFFFFFF;
    p.ipAddr = ip("10.1.2.3");
    p.subnetMask = ip("255.255.0.0");
    p.gateways[4] = ip("10.1.0.254");
    p.dnsServers[7] = ip("8.8.4.4");
    std::memset(p.domainName, 'd', sizeof p.domainName);  // no NUL in its field
    std::string want =
        "  useStaticDhcp: 1\n  useStaticTftp: 0\n  profileModifiable: -1\n"
        "  IP Addr: 10.1.2.3\n  Subnet Mask: 255.255.0.0\n"
        "  Gateway IP[0]: 0.0.0.0\n  Gateway IP[1]: 0.0.0.0\n  Gateway IP[2]: 0.0.0.0\n"
        "  Gateway IP[3]: 0.0.0.0\n  Gateway IP[4]: 10.1.0.254\n"
        "  TFTP IP[0]: 0.0.0.0\n  TFTP IP[1]: 0.0.0.0\n";
    for (int i = 0; i < 7; ++i)
        want += "  DNS IP[" + std::to_string(i) + "]: 0.0.0.0\n";
    want += "  DNS IP[7]: 8.8.4.4\n  Domain Name: " + std::string(64, 'd') + "\n";
    EXPECT_EQ(printed(kCfgNetworkProfileFields, &p), want);
}

TEST(CfgConsole, TheAdministratorPasswordIsNeverPrinted) {
    MiscSettings m{};
    std::strcpy(m.greetingMsg, "Hello");
    std::strcpy(m.adminPassword, "Pelmo-secret");
    m.leftSoftkey = 44;
    std::string text = printed(kCfgMiscFields, &m);
    EXPECT_NE(text.find("  greetingMsg: Hello\n"), std::string::npos);
    EXPECT_NE(text.find("  adminPassword: ******\n"), std::string::npos);
    EXPECT_NE(text.find("  Left Softkey: 44\n"), std::string::npos);
    // Looks for a piece of the password and not the whole, so partly masked output fails too.
    EXPECT_EQ(text.find("Pelmo"), std::string::npos);
}

TEST(CfgConsole, TheGlobalModeRingsAreNamedByLineAfterTheNumbers) {
    GlobalModeSettings g{};
    g.ringVolume = 4;
    g.headsetRingVolume = 2;
    std::strcpy(g.rings[0], "ring.raw");
    std::strcpy(g.rings[6], "line6.raw");
    std::string text = printed(kCfgGlobalModeFields, &g);
    EXPECT_EQ(text.rfind("  ringVolume: 4\n", 0), 0u);
    size_t headset = text.find("  headsetRingVolume: 2\n");
    size_t ring = text.find("  Default ring: ring.raw\n");
    ASSERT_NE(headset, std::string::npos);
    ASSERT_NE(ring, std::string::npos);
    EXPECT_LT(headset, ring);
    EXPECT_NE(text.find("  ring for line 1: \n"), std::string::npos);
    EXPECT_NE(text.find("  ring for line 6: line6.raw\n"), std::string::npos);
    // Index 0 is the default ring, so indices 1 to 6 are the lines and there is no seventh.
    EXPECT_EQ(text.find("ring for line 7"), std::string::npos);
}

TEST(CfgConsole, TheFieldTablesCoverTheirBlocksWithoutOverlap) {
    for (const CfgBlockTable& c : kCfgBlockTables) {
        // One character per byte of the block: '.' is free and 'x' is taken. Gaps between fields
        // are allowed, as leftover dots are not checked.
        std::string used(c.blockSize, '.');
        for (size_t k = 0; k < c.fields->count; ++k) {
            const CfgField& f = c.fields->fields[k];
            size_t end = f.offset + size_t{f.width} * f.count;
            // Stops the test here, because the marking loop below would index past the string.
            ASSERT_LE(end, c.blockSize) << f.prompt;
            for (size_t b = f.offset; b < end; ++b) {
                EXPECT_EQ(used[b], '.') << f.prompt << " overlaps at " << b;
                used[b] = 'x';
            }
        }
    }
}

TEST(CfgConsole, NamesBeyondTheirListsAreInvalid) {
    EXPECT_STREQ(cfgLevelName(0), "emerg");
    EXPECT_STREQ(cfgLevelName(7), "debug");
    EXPECT_STREQ(cfgLevelName(8), "Invalid");
    EXPECT_STREQ(cfgDestinationName(3), "local and remote");
    EXPECT_STREQ(cfgDestinationName(4), "Invalid");
    EXPECT_STREQ(kCfgTraceSlotNames[7], "security_subsystem");
    EXPECT_STREQ(kCfgSecurityModeLines[0], "0 = Open-no-WEP");
    EXPECT_STREQ(kCfgSecurityModeLines[7], "7 = PEAP");
}

TEST(CfgConsole, FileNamesForPrefsdAreMadeAbsolute) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char out[128];
    ASSERT_EQ(cfgAbsolutePath("/var/tmp/a.xml", out, sizeof out), 0);
    EXPECT_STREQ(out, "/var/tmp/a.xml");
    ASSERT_EQ(chdir("/var"), 0);
    ASSERT_EQ(cfgAbsolutePath("tmp/b.xml", out, sizeof out), 0);
    EXPECT_STREQ(out, "/var/tmp/b.xml");
    // ".." is kept: prefsd's folder check refuses it.
    ASSERT_EQ(cfgAbsolutePath("../etc/x", out, sizeof out), 0);
    EXPECT_STREQ(out, "/var/../etc/x");
    // At the root the directory already ends in a slash, and a second one must not appear.
    ASSERT_EQ(chdir("/"), 0);
    ASSERT_EQ(cfgAbsolutePath("c.xml", out, sizeof out), 0);
    EXPECT_STREQ(out, "/c.xml");
    // 127 characters and a NUL would just fill out; the slash from the root directory makes it 129
    // bytes, one too many.
    EXPECT_EQ(cfgAbsolutePath(std::string(127, 'x').c_str(), out, sizeof out), -1);
    EXPECT_EQ(cfgAbsolutePath("", out, sizeof out), -1);
    ASSERT_EQ(chdir(cwd), 0);
}
