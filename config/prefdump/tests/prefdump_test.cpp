/*
 * Checks which switches choose which sections and the exact text of the printouts, on settings
 * blocks filled in by hand. The printouts write to a FILE*, so captured() gives them an in-memory
 * stream and returns the text for comparison. Section masks are built with bit(), the form that
 * prefdump_parseArgs stores and prefdump_run takes. The last test goes through the real accessors
 * with nothing behind the settings record, and so expects error lines in section order and a
 * result of 1.
 */
#include "prefdump.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The stream's buffer and size are only settled once it is flushed or closed, so fclose comes
// before the string is built. The buffer then belongs to the caller and is freed after the copy.
std::string captured(const std::function<void(FILE*)>& print) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&buf, &size);
    print(f);
    std::fclose(f);
    std::string text(buf, size);
    std::free(buf);
    return text;
}

// Bit n stands for section n: DUMP_MISC is 3, so its mask is 8.
constexpr uint32_t bit(DumpSection s) { return 1u << s; }

}  // namespace

TEST(Prefdump, SwitchesChooseSectionsAndAnythingElseAsksForTheUsage) {
    struct Case {
        std::vector<const char*> args;
        int result;
        uint32_t sections;
    };
    // A repeated switch sets the same bit again, so -services -wlan -services gives 0x4001. With
    // 15 sections -all gives 0x7FFF. The pair -mode -gwlan is accepted yet chooses nothing, unlike
    // an empty command line, which is refused. One bad switch spoils a good one before it, and
    // case and the leading dash both count.
    const Case cases[] = {
        {{"-misc"}, 0, bit(DUMP_MISC)},
        {{"-services", "-wlan", "-services"}, 0, bit(DUMP_SERVICES) | bit(DUMP_WLAN)},
        {{"-all"}, 0, (1u << DUMP_SECTION_COUNT) - 1},
        {{"-mode", "-gwlan"}, 0, 0},
        {{"-status", "-mfg"}, 0, bit(DUMP_STATUS) | bit(DUMP_MFG)},
        {{}, -1, 0},
        {{"-misc", "-Misc"}, -1, 0},
        {{"misc"}, -1, 0},
        {{"-xmlexport"}, -1, 0},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"prefdump"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        uint32_t sections = 0;
        EXPECT_EQ(prefdump_parseArgs(static_cast<int>(argv.size()), argv.data(), &sections),
                  c.result);
        // The mask is compared only after success; its content after a refusal is not part of the
        // contract tested here.
        if (c.result == 0) {
            EXPECT_EQ(sections, c.sections);
        }
    }
}

TEST(Prefdump, SyslogLinesCarryTheLevelAndDestinationNames) {
    SyslogSettings s{};
    s.reset_on_reboot = 0;
    s.filesize = 50;
    s.num_files = 2;
    s.destination = 3;
    inet_pton(AF_INET, "10.0.0.9", &s.remote_addr);
    s.remot_port = 514;
    s.kernel_level = 3;
    // Level names run from 0 (emerg) to 7 (debug), so 9 must print as Invalid.
    s.kernel_console_level = 9;
    std::strcpy(s.file_path, "/var/log/messages");
    // Slot i holds level i % 8, so neighbouring slots differ and a name printed beside the wrong
    // slot's level would show up.
    for (int i = 0; i < 64; ++i)
        s.trace_level[i] = static_cast<uint16_t>(i % 8);
    std::string text = captured([&](FILE* f) { prefdump_printSyslog(f, s); });
    std::string head =
        "Syslog Settings:\n reset_on_reboot: 0(No)\n  filesize: 50\n"
        "  file_path   : /var/log/messages\n  num_files: 2\n  destination: local and remote\n"
        "  debug_timer: 0\n  remote_addr: 10.0.0.9\n  remot_port: 514\n"
        "  kernel_level: error\n  kernel_console_level: Invalid\n"
        "  trace_level[dhcp]: emerg\n";
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_NE(text.find("  trace_level[security_subsystem]: debug\n"), std::string::npos);
    EXPECT_NE(text.find("  trace_level[other]: error\n"), std::string::npos);
    // All 64 slots hold a level, but those without a name must not appear, not even under their
    // number.
    EXPECT_EQ(text.find("trace_level[20]"), std::string::npos);
}

TEST(Prefdump, ManufacturingVariablesWithoutTheirBitAreUndefined) {
    MfgVar v{};
    // The three bits together are the 0x000000A1 expected on the valid line.
    v.valid = MFGVAR_UHADDR | MFGVAR_HWMAJ | MFGVAR_QORSN;
    const uint8_t mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x20, 0xab};
    std::memcpy(v.uhaddr, mac, 6);
    v.hwmaj = 2;
    v.hwmin = 7;      // bit clear: not shown
    v.lcmtype = 3;    // bit clear
    // No NUL is left in the field, so the printout has to stop at the field's width, after 16
    // characters.
    std::memset(v.qorsn, 'Q', sizeof v.qorsn);  // fills its field
    std::string text = captured([&](FILE* f) { prefdump_printMfgVar(f, v); });
    EXPECT_EQ(text,
              "MFG Var:\n  valid: 0x000000A1\n  uhaddr: 02:00:5E:10:20:AB\n"
              "  uvid: undefined\n  upid: undefined\n  wreg: undefined\n  lcdadj: undefined\n"
              "  hwmaj: 2(0x00000002)\n  hwmin: undefined\n  qorsn: QQQQQQQQQQQQQQQQ\n"
              "  lcmtype: undefined\n");
}

TEST(Prefdump, SecurityShowsTheEncryptionAsYesOnlyForOne) {
    SecuritySettings s{};
    s.deviceSecurityMode = 2;
    s.capfPort = 3804;
    std::strcpy(s.processNodeName, "capf.example");
    s.fipsMode = 1;
    // The value 2 is the telling one: it is nonzero and must still print NO.
    for (uint32_t enc : {0u, 1u, 2u}) {
        s.encrConfig = enc;
        std::string text = captured([&](FILE* f) { prefdump_printSecurity(f, s); });
        EXPECT_EQ(text, std::string("Security Settings: \n Device Security Mode\t: 2\n"
                                    " IsSRSTSecure        \t: 0\n CAPF Auth Mode      \t: 0\n"
                                    " CAPF Port           \t: 3804\n"
                                    " CAPF Process Node   \t: capf.example\n"
                                    " Config File Encryption\t: ") +
                            (enc == 1 ? "YES" : "NO") + "\n  fipsMode                  : 1\n");
    }
}

TEST(Prefdump, OnlyConfiguredServicesArePrintedAndNeverMoreThanTheTable) {
    static ServicesSettings s{};
    s.numOfServices = 1;
    std::strcpy(s.services[0].name, "dir");
    // Filled in but beyond the count of 1, so its name must not reach the output.
    std::strcpy(s.services[1].name, "unused");
    std::string text = captured([&](FILE* f) { prefdump_printServices(f, s); });
    EXPECT_NE(text.find("  Index: 0\n  type: 0\n  category: 0\n  name: dir\n"), std::string::npos);
    EXPECT_EQ(text.find("unused"), std::string::npos);
    s.numOfServices = 500;  // a damaged count stops at the table's end
    text = captured([&](FILE* f) { prefdump_printServices(f, s); });
    EXPECT_NE(text.find("Number of Services configured=500\n"), std::string::npos);
    // Index 31 is the last entry of the table, while the count line still shows the stored 500.
    EXPECT_NE(text.find("  Index: 31\n"), std::string::npos);
    EXPECT_EQ(text.find("  Index: 32\n"), std::string::npos);
}

TEST(Prefdump, WithoutTheRecordEachPrintoutGivesItsErrorAndTheStatusIsOne) {
    // No prefsd here: every block of the record fails; the status record is
    // the library's own and reads.
    uint32_t sections = (1u << DUMP_SECTION_COUNT) - 1 - bit(DUMP_WLAN);
    // The WLAN section is left out of the mask because its profile fields go to standard output,
    // past the captured stream.
    int result = 0;
    std::string text = captured([&](FILE* f) { result = prefdump_run(f, sections); });
    EXPECT_EQ(result, 1);
    const char* errors[] = {
        "Error while reading the network profile\n", "Error while reading the SCCP settings\n",
        "Error while reading misc settings\n",       "Error while reading syslog settings\n",
        "Error while reading UI settings\n",         "Error while reading URL settings\n",
        "Error while reading MFG information\n",     "Error while reading MFG VAR information\n",
        "Error while reading the security settings\n",
        "Error while reading the USB settings\n",
        "Error while reading the global mode settings\n",
        "Error while reading the wavelink settings\n",
        "Error while reading the servcies settings\n",
    };
    // Each search starts where the previous message was found, so the loop proves the order of the
    // messages as well as their presence.
    size_t at = 0;
    for (const char* e : errors) {
        size_t found = text.find(e, at);
        ASSERT_NE(found, std::string::npos) << e;
        at = found;
    }
    // The network and status sections give values here instead of an error line.
    EXPECT_NE(text.find("Network Settings: \n  state: 0\n"), std::string::npos);
    EXPECT_NE(text.find("Status Information: \n"), std::string::npos);
    EXPECT_NE(text.find("  selected WLAN Profile: -1\n"), std::string::npos);
}
