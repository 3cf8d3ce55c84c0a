/*
 * Checks the phone's status pages at two levels: the TFTP, label and key management functions are
 * called directly with tables of inputs, and the pages themselves are fetched from a running
 * engine and read back out of their HTML. The page tests supply the data through a stream
 * callback, a counters file, a run folder and the shared configuration record. The callback works
 * on the globals gReport and gAsked, which a test fills before its request and reads after it. The
 * sources have to be in place before the engine starts and stay until it has stopped.
 */
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "mosk_misc.h"
#include "mosk_sig3.h"
#include "mosk_status.h"
#include "mosk_testns.h"
#include "page_fixture.h"
#include "status_pages.h"

// The program's product title (ph_access), as the product settings give it.
const char* productTitle() { return "Varlo Wireless Phone MoskG"; }

namespace {

// The result is in network byte order, the form the settings and the stream record hold. Text that
// is not an address gives INADDR_NONE, all bits set, so callers with optional addresses must test
// for empty text first.
uint32_t ip(const char* text) { return inet_addr(text); }

// ---------------------------------------------------------------------------
// The TFTP rules.

struct TftpCase {
    const char* what;
    uint32_t useStatic;
    // Empty text in an address column becomes address 0, which the rules read as "not set".
    const char *static1, *static2;            // the profile's servers ("" none)
    const char *addr1, *addr2;                // the lease's option-150 servers
    const char *name, *siname, *siaddr;       // option 66, the boot file's server name and address
    const char *home, *server1, *server2;     // what the pages show
};

// Alternate TFTP takes the profile's servers alone; otherwise the lease's
// servers come first and then, in order, option 66, the server name and the
// server address.
TEST(StatusTftp, HomeAndNetworkPagesPickTheirServers) {
    const TftpCase cases[] = {
        {"alternate, both set", 1, "10.1.0.1", "10.1.0.2", "10.2.0.1", "10.2.0.2", "tftp.a",
         "boot.a", "10.3.0.1", "10.1.0.1", "10.1.0.1", "10.1.0.2"},
        {"alternate, only the second", 1, "", "10.1.0.2", "10.2.0.1", "", "tftp.a", "", "",
         "10.1.0.2", "", "10.1.0.2"},
        {"alternate, none: the lease is not used", 1, "", "", "10.2.0.1", "10.2.0.2", "tftp.a",
         "boot.a", "10.3.0.1", "", "", ""},
        {"lease, both servers", 0, "10.1.0.1", "", "10.2.0.1", "10.2.0.2", "tftp.a", "", "",
         "10.2.0.1", "10.2.0.1", "10.2.0.2"},
        {"lease, only the second server", 0, "", "", "", "10.2.0.2", "tftp.a", "", "",
         "10.2.0.2", "tftp.a", "10.2.0.2"},
        {"lease, the first server and names", 0, "", "", "10.2.0.1", "", "tftp.a", "boot.a",
         "10.3.0.1", "10.2.0.1", "10.2.0.1", "boot.a"},
        {"only option 66 and the server name", 0, "", "", "", "", "tftp.a", "boot.a", "",
         "tftp.a", "tftp.a", "boot.a"},
        {"only option 66", 0, "", "", "", "", "tftp.a", "", "", "tftp.a", "tftp.a", ""},
        {"only the server name", 0, "", "", "", "", "", "boot.a", "", "boot.a", "boot.a", ""},
        {"the server name and address", 0, "", "", "", "", "", "boot.a", "10.3.0.1", "boot.a",
         "boot.a", "10.3.0.1"},
        {"option 66 and the address", 0, "", "", "", "", "tftp.a", "", "10.3.0.1", "tftp.a",
         "tftp.a", "10.3.0.1"},
        {"only the address", 0, "", "", "", "", "", "", "10.3.0.1", "10.3.0.1", "10.3.0.1", ""},
        {"all three names", 0, "", "", "", "", "tftp.a", "boot.a", "10.3.0.1", "tftp.a",
         "tftp.a", "boot.a"},
        {"nothing at all", 0, "", "", "", "", "", "", "", "", "", ""},
    };
    for (const TftpCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Zeroing both structures makes the fields no row sets count as unset, so the result
        // depends on the row alone.
        NetworkProfile p{};
        p.useStaticTftp = c.useStatic;
        // The test for empty text is needed because inet_addr would turn it into INADDR_NONE,
        // which is not zero and would look like a configured server.
        p.tftpServers[0] = *c.static1 ? ip(c.static1) : 0;
        p.tftpServers[1] = *c.static2 ? ip(c.static2) : 0;
        NetworkSettings n{};
        n.tftp_addr[0] = *c.addr1 ? ip(c.addr1) : 0;
        n.tftp_addr[1] = *c.addr2 ? ip(c.addr2) : 0;
        std::snprintf(n.tftp_name, sizeof n.tftp_name, "%s", c.name);
        std::snprintf(n.tftp_siname, sizeof n.tftp_siname, "%s", c.siname);
        n.tftp_siaddr = *c.siaddr ? ip(c.siaddr) : 0;
        char out[256];
        statusHomeTftp(p, n, out, sizeof out);
        EXPECT_STREQ(out, c.home);
        // Server numbers start at 1 here, while the arrays behind them start at 0.
        statusTftpServer(1, p, n, out, 80);
        EXPECT_STREQ(out, c.server1);
        statusTftpServer(2, p, n, out, 80);
        EXPECT_STREQ(out, c.server2);
    }
    // A name that fills its field without an end is cut, never read past.
    NetworkProfile p{};
    NetworkSettings n{};
    // The fill covers the whole field and leaves no terminator. The output buffer could hold 79
    // characters, so the expected 63 come from the limit on the field and not from the size of the
    // output.
    std::memset(n.tftp_name, 'a', sizeof n.tftp_name);
    char out[80];
    statusTftpServer(1, p, n, out, sizeof out);
    EXPECT_EQ(std::string(out), std::string(63, 'a'));
}

// ---------------------------------------------------------------------------
// The label tables.

// Every table's names by index, its first index and what lies outside it.
TEST(StatusWords, EveryTableAndItsOutside) {
    // Most tables are probed at their last valid index and one past it, such as 4 and 5 for the
    // band mode. Outside does not mean "Unknown" everywhere: the SRST option falls back to "Use
    // Default Gateway" and the row status to "Active". The security mode starts at 1, so its index
    // 0 is already outside, and kWordsCount is itself no valid table.
    const struct {
        StatusWords table;
        // The index is unsigned, so a stored -1 arrives as 0xFFFFFFFF and has to fail the upper
        // bound check.
        uint32_t index;
        const char* text;
    } cases[] = {
        {kWordsBandMode, 0, "802.11b/g"},
        {kWordsBandMode, 4, "Auto, signal strength(RSSI)"},
        {kWordsBandMode, 5, "Unknown"},
        {kWordsScanMode, 2, "Continuous"},
        {kWordsScanMode, 3, "Unknown"},
        {kWordsPowerSave, 0, "U-APSD/PS-POLL"},
        {kWordsPowerSave, 3, "None"},
        {kWordsPowerSave, 4, "Unknown"},
        {kWordsAuthMode, 5, "Auto(AKM)"},
        {kWordsAuthMode, 7, "PEAP"},
        {kWordsAuthMode, 8, "Unknown"},
        {kWordsEncryption, 3, "AES"},
        {kWordsEncryption, 4, "Unknown"},
        {kWordsKeyManagement, 7, "WPA2-PSK"},
        {kWordsKeyManagement, 8, "Unknown"},
        {kWordsKeyManagement, 0xFFFFFFFFu, "Unknown"},
        {kWordsSrstOption, 0, "Use Default Gateway"},
        {kWordsSrstOption, 1, "Disabled"},
        {kWordsSrstOption, 2, "User Specific"},
        {kWordsSrstOption, 3, "Use Default Gateway"},
        {kWordsWebAccess, 0, "Enabled"},
        {kWordsWebAccess, 2, "Read Only"},
        {kWordsWebAccess, 3, "Unknown"},
        {kWordsSecurityMode, 0, "Unknown"},
        {kWordsSecurityMode, 1, "Non Secure"},
        {kWordsSecurityMode, 3, "Encrypted"},
        {kWordsSecurityMode, 4, "Unknown"},
        {kWordsRowStatus, 0, "Not Ready"},
        {kWordsRowStatus, 1, "Active"},
        {kWordsRowStatus, 9, "Active"},
        {kWordsCount, 0, "Unknown"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(statusWord(c.table, c.index), c.text) << c.table << " " << c.index;
}

// With CCKM on, index 5 names CCKM alone and every other index gains it.
TEST(StatusWords, KeyManagementWithCckm) {
    // CCKM counts as on when the value is above zero: 2 adds it and -1 does not. Index 5 changes
    // from "None" to plain "CCKM" instead of gaining a suffix, and an index outside the table
    // still gains one, giving "Unknown + CCKM".
    const struct {
        uint32_t index;
        int32_t cckm;
        const char* text;
    } cases[] = {
        {5, 1, "CCKM"},        {6, 1, "WPA2 + CCKM"},     {3, 2, "WPA + CCKM"},
        {9, 1, "Unknown + CCKM"}, {5, 0, "None"},         {6, 0, "WPA2"},
        {6, -1, "WPA2"},       {9, 0, "Unknown"},
    };
    for (const auto& c : cases) {
        char out[80];
        statusKeyManagement(c.index, c.cckm, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.index << " " << c.cckm;
    }
}

// ---------------------------------------------------------------------------
// The pages on the engine.

int gAsked = -2;
// The raw stream record, filled by byte offset. The highest field used starts at 316 and takes 4
// bytes, which ends exactly at the 320 bytes of the array.
uint8_t gReport[320];
// Serves as the stream source: it notes which stream was asked for and hands out all of gReport,
// so the record passed in must have room for 320 bytes. Returning 0 reports success.
int streamStats(int32_t stream, void* record) {
    gAsked = stream;
    std::memcpy(record, gReport, sizeof gReport);
    return 0;
}

// Gives a test its own configuration record, temporary folder and engine. The pages are registered
// once for the whole suite, and the helpers below turn the returned HTML into strings that can be
// compared.
class StatusPages : public ::testing::Test {
protected:
    pagetest::Record record;
    pagetest::Engine engine;
    // mkdtemp overwrites the six X characters in place, so this must be a writable array.
    // GoogleTest builds a new fixture object for each test, which brings the template back.
    char dir[32] = "/tmp/status-test-XXXXXX";
    // These are members because their c_str() pointers go into the status sources. They must not
    // be modified after SetUp, since that could leave those pointers dangling.
    std::string snmp, run;

    // Runs once before the first SetUp, so the pages are added a single time and are there before
    // an engine starts.
    static void SetUpTestSuite() {
        ASSERT_TRUE(moskTest_privateVolatileFolders());
        size_t n = 0;
        const SitePage* p = statusPages(&n);
        siteAddPages(p, n);
    }
    void SetUp() override {
        record.create();
        ASSERT_NE(mkdtemp(dir), nullptr);
        // Nothing is created at this path in the fresh folder, so the site finds no certificate
        // there.
        siteSetCertPath((std::string(dir) + "/no-cert").c_str());
        snmp = std::string(dir) + "/snmp";
        run = std::string(dir) + "/run";
        // The run folder starts empty and the counters file is not created at all, so a test that
        // wants a pid file or counters writes them itself.
        mkdir(run.c_str(), 0755);
        const StatusSources sources = {streamStats, snmp.c_str(), run.c_str()};
        statusSetSources(&sources);
        std::memset(gReport, 0, sizeof gReport);
        // No case expects stream -2, so this value means that no page has called the source since
        // setup.
        gAsked = -2;
        engine.start(phSite());
    }
    // The engine stops first, so no page is being served while the sources and the certificate
    // path are reset and the files removed.
    void TearDown() override {
        engine.stop();
        statusSetSources(nullptr);
        siteSetCertPath(nullptr);
        // Either file may not exist, in which case unlink fails without harm. Both have to go
        // before rmdir, which removes empty folders only, and for the same reason run goes before
        // dir.
        unlink(snmp.c_str());
        unlink((run + "/javaMidletMgr.pid").c_str());
        rmdir(run.c_str());
        rmdir(dir);
        record.remove();
    }
    // "label=value" of each cell pair of a page's table, in order; empty
    // pairs are kept as "=".
    static std::vector<std::string> cells(const std::string& html, const char* table) {
        std::vector<std::string> out;
        // The closing quote is part of the search text, so an id that merely begins with the
        // wanted name does not match. An unknown table gives an empty vector, which the size
        // assertions catch before a row is indexed.
        const size_t from = html.find(std::string("<table id=\"") + table + "\"");
        if (from == std::string::npos)
            return out;
        // If the closing tag is absent, find returns npos and the very large length makes substr
        // take the rest of the page.
        const std::string body = html.substr(from, html.find("</table>", from) - from);
        // The lazy groups stop at the first closing tag, which keeps neighbouring pairs apart. A
        // dot does not match a line break in this grammar, so a cell's text must stand on one line
        // to be found.
        static const std::regex pair("<td>(.*?)</td><td class=\"value\">(.*?)</td>");
        for (std::sregex_iterator it(body.begin(), body.end(), pair), end; it != end; ++it)
            out.push_back((*it)[1].str() + "=" + (*it)[2].str());
        return out;
    }
    static std::string marked(const std::string& html) {
        // The coloured cell directly before an entry is the mark, and the group captures that
        // entry's link. Only the first match is returned, and a page with no marked entry gives an
        // empty string.
        static const std::regex entry("bgcolor=\"#FBB117\">&nbsp;</td><td class=\"entry\" "
                                      "bgcolor=\"[^\"]*\"><a href=\"([^\"]*)\">");
        std::smatch m;
        return std::regex_search(html, m, entry) ? m[1].str() : "";
    }
    // memcpy allows offsets of any alignment and stores the value in the machine's own byte order.
    // Addresses from ip() are already in network order and keep it.
    static void put(uint8_t* at, uint32_t v) { std::memcpy(at, &v, 4); }
};

// "?2" asks the media server for its stream 1 and marks STREAM 2; any other
// query, or none, shows stream 1. The record's fields land in their rows.
TEST_F(StatusPages, StreamPageReadsTheRecordOfItsStream) {
    put(gReport + 40, ip("10.0.0.9"));
    const uint16_t port = 20480;
    std::memcpy(gReport + 44, &port, 2);
    put(gReport + 76, 1);
    put(gReport + 108, 250);
    // One less than the sender's 250, so a page that swapped the two packet counts would fail.
    put(gReport + 152, 249);
    std::strcpy(reinterpret_cast<char*>(gReport + 116), "G.711u");
    std::strcpy(reinterpret_cast<char*>(gReport + 216), "4.2100");
    // These two bytes are the previous and the current value. The DSCP is the upper six bits, so
    // 0xB8 shifted right by two is 46, which is EF, while 0 is Default.
    gReport[214] = 0x00;
    gReport[215] = 0xB8;
    put(gReport + 316, 3);
    const struct {
        const char* query;
        int stream;
        const char* mark;
    } cases[] = {{"?2", 1, "/RTPStatistics?2"}, {"?1", 0, "/RTPStatistics?1"},
                 {"?3", 0, "/RTPStatistics?1"}, {"", 0, "/RTPStatistics?1"},
                 {"?0", 0, "/RTPStatistics?1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const site::Response r = engine.get(std::string("/RTPStatistics") + c.query, false);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(gAsked, c.stream);
        EXPECT_EQ(marked(r.body), c.mark);
        const std::vector<std::string> rows = cells(r.body, "stream");
        ASSERT_EQ(rows.size(), 36u);
        EXPECT_EQ(rows[0], "Domain Name=snmpUDPDomain");
        EXPECT_EQ(rows[1], "Remote Address=10.0.0.9");
        EXPECT_EQ(rows[2], "Remote Port=20480");
        EXPECT_EQ(rows[9], "Row Status=Active");
        EXPECT_EQ(rows[12], "Sender Packets=250");
        EXPECT_EQ(rows[14], "Sender Tool=G.711u");
        EXPECT_EQ(rows[18], "Receiver DSCP (Previous, Current)=Default, EF");
        EXPECT_EQ(rows[19], "Receiver Packets=249");
        EXPECT_EQ(rows[26], "MOS LQK=4.2100");
        EXPECT_EQ(rows[35], "Severly Conceal Seconds=3");
    }
    const site::Response r = engine.get("/RTPStatistics?2");
    EXPECT_NE(r.body.find("id=\"refresh\""), std::string::npos);
    EXPECT_NE(r.body.find("id=\"stop\""), std::string::npos);
}

// The counters come from the file by name; the right half of a section's last
// row is empty; a missing file keeps the values shown before.
TEST_F(StatusPages, NetworkStatisticsFollowTheFile) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the request. The UDP columns are in reverse order of the page's rows, which proves lookup by
    // name, and counters absent from the file show as 0.
    std::ofstream(snmp) << "Ip: Forwarding DefaultTTL InReceives FragCreates\n"
                           "Ip: 1 64 1234 17\n"
                           "Tcp: RtoAlgorithm OutRsts\nTcp: 1 99\n"
                           "Udp: OutDatagrams InDatagrams\nUdp: 8 7\n";
    std::vector<std::string> rows = cells(engine.get("/NetworkStatistics").body, "netstats");
    // The sections have 9, 7 and 2 table rows of two pairs each, 36 in all. IP takes cells 0 to
    // 17, TCP 18 to 31 and UDP 32 to 35.
    ASSERT_EQ(rows.size(), 2u * (9 + 7 + 2));
    EXPECT_EQ(rows[0], "IpInReceives=1234");
    EXPECT_EQ(rows[1], "IpInHdrErrors=0");
    EXPECT_EQ(rows[16], "IpFragCreates=17");
    EXPECT_EQ(rows[17], "=");                     // the IP section's last right half
    EXPECT_EQ(rows[18], "TcpRtoAlgorithm=1");
    EXPECT_EQ(rows[31], "TcpOutRsts=99");
    EXPECT_EQ(rows[32], "UdpInDatagrams=7");
    EXPECT_EQ(rows[35], "UdpOutDatagrams=8");
    unlink(snmp.c_str());
    EXPECT_EQ(cells(engine.get("/NetworkStatistics").body, "netstats"), rows);
}

// The servers named in the record are marked by the bridge's primary and
// standby; a name equal to both is the active one.
TEST_F(StatusPages, NetworkPageMarksTheCallServers) {
    ASSERT_EQ(resetGSCCPVarStruct(), 0);
    std::strcpy(record.rec->sccp.HalvaneName[0], "10.0.0.5");
    std::strcpy(record.rec->sccp.HalvaneName[1], "10.0.0.6");
    // The third name repeats the first and must get the same mark, so marking goes by address and
    // not by position. The fifth name stays empty and shows no mark.
    std::strcpy(record.rec->sccp.HalvaneName[2], "10.0.0.5");
    // 7 lies outside the web access table, so the page must show "Unknown".
    record.rec->sccp.webAccess = 7;
    record.rec->sccp.SRSTReferenceOption = 2;
    NetworkSettings n{};
    n.my_ip_addr = ip("10.0.0.20");
    n.dns_addr[1] = ip("10.0.0.3");
    // No TFTP server address is set, so this name has to appear as server 1.
    std::strcpy(n.tftp_name, "tftp.example");
    std::strcpy(n.domain_name, "example.test");
    ASSERT_EQ(setNetworkSettings(&n), 0);
    const struct {
        const char *primary, *standby, *first, *second;
    } cases[] = {
        {"10.0.0.5", "10.0.0.6", "10.0.0.5   : Active", "10.0.0.6   : Standby"},
        {"10.0.0.6", "10.0.0.5", "10.0.0.5   : Standby", "10.0.0.6   : Active"},
        {"10.0.0.5", "10.0.0.5", "10.0.0.5   : Active", "10.0.0.6"},
        {"0.0.0.0", "0.0.0.0", "10.0.0.5", "10.0.0.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.primary);
        ASSERT_EQ(SIG3GUI_setPrimaryHVM(ip(c.primary), 2000, 0, -1), 0);
        ASSERT_EQ(SIG3GUI_setStandbyHVM(ip(c.standby), 2000, 1), 0);
        const std::vector<std::string> rows =
            cells(engine.get("/NetworkInformation", false).body, "network");
        ASSERT_EQ(rows.size(), 46u);
        EXPECT_EQ(rows[14], std::string("Halcore 1=") + c.first);
        EXPECT_EQ(rows[15], std::string("Halcore 2=") + c.second);
        EXPECT_EQ(rows[16], std::string("Halcore 3=") + c.first);
        EXPECT_EQ(rows[18], "Halcore 5=");
        EXPECT_EQ(rows[4], "Domain Name=example.test");
        EXPECT_EQ(rows[6], "IP Address=10.0.0.20");
        EXPECT_EQ(rows[10], "DNS Server2=10.0.0.3");
        EXPECT_EQ(rows[11], "TFTP Server1=tftp.example");
        EXPECT_EQ(rows[12], "Alternate TFTP enabled=No");
        EXPECT_EQ(rows[21], "SRST Reference Option=User Specific");
        EXPECT_EQ(rows[30], "Web Access=Unknown");
        // The 23 characters are the label with its equals sign; the value is left open.
        EXPECT_EQ(rows[45].substr(0, 23), "Network Locale Version=");
    }
}

// The MIDlet row is the named process's resident size; without the pid file
// the page says so on standard output and shows 0 kB.
TEST_F(StatusPages, DeviceMidletMemoryFromThePidFile) {
    // The page runs in this process, so its message lands in the captured output. Capture must
    // begin before the request, and reading the text ends it.
    testing::internal::CaptureStdout();
    std::vector<std::string> rows = cells(engine.get("/DeviceInformation").body, "device");
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_EQ(rows.size(), 22u);
    EXPECT_EQ(rows[21], "MIDlet Memory Usage=0 kB");
    EXPECT_NE(out.find("pid file " + run + "/javaMidletMgr.pid doesn't exist\n"),
              std::string::npos);
    EXPECT_EQ(rows[8], "UDI=Phone");
    EXPECT_EQ(rows[9], "=Varlo Wireless Phone MoskG");
    EXPECT_EQ(rows[16], "Hardware Revision=Unknown");
    // Using the test's own process id gives a live process whose size can be measured
    // independently for comparison.
    std::ofstream(run + "/javaMidletMgr.pid") << getpid() << "\n";
    rows = cells(engine.get("/DeviceInformation").body, "device");
    const int own = getMemUsageByPid(getpid());
    int shown = -1;
    ASSERT_EQ(std::sscanf(rows[21].c_str(), "MIDlet Memory Usage=%d kB", &shown), 1);
    EXPECT_GT(shown, 0);
    // The resident size can change between the two readings, so a tenth plus 64 is allowed: at
    // 20000 kB the values may differ by up to 2064.
    EXPECT_NEAR(shown, own, own / 10 + 64);
}

// The WLAN page keeps what it showed while the records cannot be read, and
// the status record's words are named.
TEST_F(StatusPages, WlanPageNamesTheStatusWords) {
    record.rec->selectedProfile = 0;
    std::strcpy(record.rec->wlanProfiles[0].ssid, "corp");
    record.rec->wlanProfiles[0].authMode = 4;
    std::strcpy(record.rec->profileNames[0], "Office");
    ASSERT_TRUE(setAPNameStatus("ap-north"));
    // 300 does not fit in a byte, so a period cut to eight bits would show as 44.
    ASSERT_TRUE(setDTIMPeriodStatus(300));
    const std::vector<std::string> rows = cells(engine.get("/WLANInformation").body, "wlan");
    ASSERT_EQ(rows.size(), 17u);
    EXPECT_EQ(rows[0], "Active Network Profile=Office");
    EXPECT_EQ(rows[2], "SSID=corp");
    EXPECT_EQ(rows[8], "Access Point=ap-north");
    EXPECT_EQ(rows[13], "DTIM period (ms)=300");
    EXPECT_EQ(rows[14], "Security Mode=EAP-FAST");
    EXPECT_EQ(rows[16], "Key Management=Open");
}

// Every page opens without a password and marks its own menu entry.
TEST_F(StatusPages, OpenPagesMarkTheirMenuEntry) {
    const struct {
        const char *url, *mark;
    } cases[] = {{"/index.html", "/index.html"},
                 {"/NetworkInformation", "/NetworkInformation"},
                 {"/DeviceInformation", "/DeviceInformation"},
                 {"/WLANInformation", "/WLANInformation"},
                 {"/NetworkStatistics", "/NetworkStatistics"}};
    for (const auto& c : cases) {
        const site::Response r = engine.get(c.url, false);
        EXPECT_EQ(r.status, 200) << c.url;
        EXPECT_EQ(marked(r.body), c.mark) << c.url;
    }
    const std::vector<std::string> home = cells(engine.get("/index.html").body, "home");
    ASSERT_EQ(home.size(), 10u);
    // Only the 12 characters of the label are compared, because the server shown depends on the
    // network settings in force.
    EXPECT_EQ(home[7].substr(0, 12), "TFTP Server=");
    EXPECT_EQ(home[8], "Active Halcore=0.0.0.0");
}

}  // namespace
