/*
 * Drives the page host's HTTP entries through a real engine on an in-memory port and checks the
 * replies, the stored settings and what reaches the GUI. A fixture builds the configuration
 * record, a product file, fixed statistics and a fixed clock before the engine starts; each
 * request is then fed to a fake connection, the engine is run, and the bytes it sent are parsed.
 * Tests of the GUI entries answer from a second thread on the GUI's socket. The phone status tests
 * add hooks, so that a statistics call can be held back and a long wait passes on a virtual clock.
 * State shared between threads is either atomic or read only after a join.
 */
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "cfg_record.h"
#include "fake_port.h"
#include "mosk_audio.h"
#include "mosk_gui.h"
#include "mosk_misc.h"
#include "mosk_sig3.h"
#include "mosk_testns.h"
#include "page_fixture.h"
#include "pagehost.h"
#include "ph_site.h"
#include "site.h"
#include "status_cgi.h"

// The file port stands apart from the entries.
void SfBeginRequest(stcpConnection) {}

namespace {

// A stream record with a value at each field the feeds read; the texts
// hold markup and a Latin-1 byte.
uint8_t gStream[AUD_STREAM_REPORT_BYTES];
// Stands in for the media server's report call: only stream 0 exists, and the caller's record must
// have room for AUD_STREAM_REPORT_BYTES, as the whole block is copied.
int streamStats(int32_t stream, void* record) {
    if (stream != 0)
        return -1;
    std::memcpy(record, gStream, sizeof gStream);
    return 0;
}
time_t gNow = 1300000000;   // 2011-03-13 07:06:40 UTC
time_t now() { return gNow; }

// Copied bytewise because the report's fields need not be aligned; the value keeps the host's byte
// order.
void putWord(size_t at, uint32_t v) { std::memcpy(gStream + at, &v, 4); }
void putHalf(size_t at, uint16_t v) { std::memcpy(gStream + at, &v, 2); }
// strncpy fits the field's format: it pads a short text with NULs up to 12 bytes and leaves a text
// of 12 or more without one.
void putText(size_t at, const char* t) { std::strncpy(reinterpret_cast<char*>(gStream + at), t, 12); }

// Most counters hold their own offset as value (152 at offset 152), so a feed that reads the wrong
// field shows a number that gives the offset away. The times lie 60 seconds apart for the same
// reason.
void fillStream() {
    std::memset(gStream, 0, sizeof gStream);
    // inet_addr returns network byte order, so the bytes in the record run 10, 0, 0, 7 on any
    // host.
    putWord(40, inet_addr("10.0.0.7"));
    putHalf(44, 20000);
    putWord(48, inet_addr("10.0.0.2"));
    putHalf(52, 20002);
    putWord(56, 1);
    putWord(60, 2);
    putWord(64, 3);
    putWord(68, 1300000000);
    // A non-zero word here shows as "Active"; the statistics test sets it to 0 to get "Not Ready".
    putWord(76, 1);
    putWord(108, 108);
    putWord(112, 112);
    putText(116, "G711<&>");
    putWord(128, 128);
    putWord(132, 1300000060);
    putWord(140, 1300000120);
    putWord(152, 152);
    putWord(156, 156);
    putText(160, "G729\xE9");
    putWord(176, 176);
    putWord(180, 180);
    putWord(192, 192);
    putWord(196, 1300000180);
    putWord(204, 1300000240);
    putText(216, "4.1");
    putText(228, "4.0");
    putText(240, "3.9");
    putText(252, "4.2");
    putText(264, "P.564");
    putText(276, "0.01");
    putText(288, "0.02");
    putText(300, "0.03");
    putWord(312, 312);
    putWord(316, 316);
}

// The entries on the engine with the in-memory port, the program's access
// hook, ports 80 and 443, and the administrator "admin" with "secret".
class CgiEntries : public ::testing::Test {
protected:
    pagetest::Record record;
    RpHandle h = nullptr;
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char dir[32] = "/tmp/cgi-test-XXXXXX";
    // The GUI's socket lives in /var/tmp: a private one, before any thread starts.
    static void SetUpTestSuite() { gPrivate = moskTest_privateVolatileFolders(); }
    static bool gPrivate;

    // Everything the entries read is in place before the engine starts. Each test gets its own
    // record, directory and engine, so changes made by one test do not reach the next.
    void SetUp() override {
        ASSERT_TRUE(gPrivate) << "no private /var/tmp";
        record.create();
        ASSERT_NE(mkdtemp(dir), nullptr);
        const std::string product = std::string(dir) + "/product.conf";
        std::ofstream(product) << "product.displayName=Phone & Co\nproduct.id=ZR-MoskG-HS\n"
                                  "product.bootLoader=LDR<1>\n";
        ASSERT_EQ(lib_setProductFile(product.c_str()), 0);
        // The feeds show local time; with the zone fixed to UTC the expected texts hold on any
        // machine. tzset makes the C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        // Also undoes what an earlier test patched into the shared gStream.
        fillStream();
        const CgiSources sources = {streamStats, now};
        cgiSetSources(&sources);
        siteForgetTexts();
        fake::reset();
        RpConfig cfg{};
        cfg.checkAccess = RpCheckAcess;
        cfg.externalCgi = RpExternalCgi;
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(RpAddPort(h, 80, 0), 0);
        ASSERT_EQ(RpAddPort(h, 443, 1), 0);
        ASSERT_EQ(RpAddUser(h, "admin", "secret", 1, 0, 0), 0);
        nameAdminRealm(h);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    // The engine stops first, while its sources and product file still exist. The file must go
    // before the directory, since rmdir removes only an empty one.
    void TearDown() override {
        RpStopEngine(h);
        cgiSetSources(nullptr);
        lib_setProductFile(nullptr);
        unlink((std::string(dir) + "/product.conf").c_str());
        rmdir(dir);
        record.remove();
    }
    // The engine runs once to take up the connection and once more for the request, and the last
    // reply present by then is returned. An entry that answers later needs start() and await() of
    // PhoneStatusFeed. No reply at all gives a default Response, which fails the caller's status
    // check.
    site::Response one(const std::string& bytes, uint16_t port = 443) {
        const int s = fake::connect(512, 0x0100000a, port);
        fake::run(h);
        fake::feed(s, bytes);
        fake::run(h);
        auto rs = site::parseResponses(fake::session(s).fromServer);
        return rs.empty() ? site::Response() : rs.back();
    }
    // A GET with the administrator's name and the password ("" none).
    site::Response get(const std::string& url, const std::string& password = "secret",
                       uint16_t port = 443, const std::string& method = "GET") {
        const std::string auth =
            password.empty() ? "" : "Authorization: " + site::basic("admin", password) + "\r\n";
        // A POST states a length of 0, so the engine need not wait for a body.
        const std::string length = method == "POST" ? "Content-Length: 0\r\n" : "";
        return one(method + " " + url + " HTTP/1.1\r\nHost: h\r\n" + auth + length +
                       "Connection: close\r\n\r\n",
                   port);
    }
    // A missing header reads as "", so a comparison fails with a message instead of dereferencing
    // end().
    static std::string header(const site::Response& r, const std::string& name) {
        auto it = r.headers.find(name);
        return it == r.headers.end() ? "" : it->second;
    }
    // Reads the record itself, so a test sees the stored level whatever the reply claims.
    uint16_t qualmon() const { return record.rec->syslog.trace_level[TRACE_SLOT_QUALMON]; }
};
bool CgiEntries::gPrivate = false;

// The streaming statistics feed is the record of stream 0 with the
// device's name, every text escaped; over plain HTTP without credentials.
TEST_F(CgiEntries, StreamingStatisticsIsTheStreamRecord) {
    const site::Response r = get("/StreamingStatisticsX", "", 80);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(header(r, "content-type").find("text/xml"), std::string::npos);
    // The body is compared whole, so element order and the single space before RcvrLostPackets
    // count as well. As an example of the times, 1300000240 is 240 seconds after 07:06:40 and
    // shows as 07:10:40. The lone byte E9 passes unchanged, which suits the declared iso-8859-1.
    const std::string want =
        "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><StreamingStatistics>"
        "<Domain>snmpUDPDomain</Domain><RemoteAddr>10.0.0.7/20000</RemoteAddr>"
        "<LocalAddr>10.0.0.2/20002</LocalAddr><SenderJoins>1</SenderJoins>"
        "<ReceiverJoins>2</ReceiverJoins><Byes>3</Byes><StartTime>07:06:40</StartTime>"
        "<RowStatus>Active</RowStatus><Name>" +
        std::string(deviceName()) +
        "</Name><SenderPackets>108</SenderPackets><SenderOctets>112</SenderOctets>"
        "<SenderTool>G711&lt;&amp;&gt;</SenderTool><SenderReports>128</SenderReports>"
        "<SenderReportTime>07:07:40</SenderReportTime><SenderStartTime>07:08:40</SenderStartTime>"
        " <RcvrLostPackets>176</RcvrLostPackets><RcvrJitter>180</RcvrJitter>"
        "<ReceiverTool>G729\xE9</ReceiverTool><RcvrReports>192</RcvrReports>"
        "<RcvrReportTime>07:09:40</RcvrReportTime><RcvrPackets>152</RcvrPackets>"
        "<RcvrOctets>156</RcvrOctets><RcvrStartTime>07:10:40</RcvrStartTime>"
        "<MOSLQK>4.1</MOSLQK><AvgMOSLQK>4.0</AvgMOSLQK><MinMOSLQK>3.9</MinMOSLQK>"
        "<MaxMOSLQK>4.2</MaxMOSLQK><MOSLQKVersion>P.564</MOSLQKVersion>"
        "<CmltveConcealRatio>0.01</CmltveConcealRatio><IntervalConcealRatio>0.02"
        "</IntervalConcealRatio><MaxConcealRatio>0.03</MaxConcealRatio><ConcealSecs>312"
        "</ConcealSecs><SeverelyConcealSecs>316</SeverelyConcealSecs></StreamingStatistics>";
    EXPECT_EQ(r.body, want);
    // The feed must read the record anew for each request for this change to show.
    putWord(76, 0);
    EXPECT_NE(get("/StreamingStatisticsX", "", 80).body.find("<RowStatus>Not Ready</RowStatus>"),
              std::string::npos);
}

// The device information feed: the manufacturing record, the boot loader,
// the handset's clock; a variable that is missing shows "Unknown".
TEST_F(CgiEntries, DeviceInformationIsTheRecords) {
    PhoneConfig* rec = record.rec;
    std::memcpy(rec->mfgInfo.pid, "ZR-MoskG-HS", 11);
    std::memcpy(rec->mfgInfo.vid, "V02", 3);
    // With all 12 bytes in use, a reader that looks for a NUL would run into the next field; the
    // serial number shows up both in its own element and in the udi.
    std::memcpy(rec->mfgInfo.sn, "SN<12345678>", 12);   // a full field, no NUL
    // Each variable counts only when its bit is set in valid, whatever its field holds.
    rec->mfgVar.valid = MFGVAR_HWMAJ | MFGVAR_HWMIN | MFGVAR_WREG | MFGVAR_UVID | MFGVAR_UPID |
                        MFGVAR_UHADDR;
    rec->mfgVar.hwmaj = 3;
    // The revision is made of two decimal numbers: 3 and 14 give "3.14".
    rec->mfgVar.hwmin = 14;
    // Numbers shorter than four hexadecimal digits are padded: 0x10 shows as "0x0010", and the
    // product id 0xbe below as "0x00BE".
    rec->mfgVar.wreg = 0x10;
    rec->mfgVar.uvid = 0x5a17;
    rec->mfgVar.upid = 0xbe;
    const uint8_t host[6] = {0x02, 0x11, 0x22, 0xa3, 0xb4, 0xc5};
    std::memcpy(rec->mfgVar.uhaddr, host, 6);
    site::Response r = get("/DeviceInformationX", "", 80);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string& x = r.body;
    // Checked in pieces, because the document also holds values this test does not set, such as
    // the MAC address.
    for (const std::string& part :
         {std::string("<HostName>") + deviceName() + "</HostName>",
          std::string("<bootLoadID>LDR&lt;1&gt;</bootLoadID>"),
          std::string("<versionID>V02</versionID><hardwareRevision>3.14</hardwareRevision>"
                      "<serialNumber>SN&lt;12345678&gt;</serialNumber>"
                      "<modelNumber>ZR-MoskG-HS</modelNumber><MessageWaiting>No</MessageWaiting>"),
          std::string("<udi>phone Varlo IP Phone ZR-MoskG-HS V02 SN&lt;12345678&gt;</udi>"
                      "<time>07.06</time><timezone>UTC</timezone><date>03/13/11</date>"
                      "<wlanRegulatoryDomain>0x0010</wlanRegulatoryDomain>"
                      "<USBvendorIdProductId>0x5A17 / 0x00BE</USBvendorIdProductId>"),
          std::string("<USBRNDISHostAddress>021122A3B4C5</USBRNDISHostAddress>"
                      "</DeviceInformation>")})
        EXPECT_NE(x.find(part), std::string::npos) << part << "\n" << x;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(x.rfind("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><DeviceInformation>"
                      "<MACAddress>",
                      0),
              0u);

    // The values stay in the record and only their bits are cleared. The revision turns to
    // "Unknown" although the major number is still valid, so it needs both halves.
    rec->mfgVar.valid = MFGVAR_HWMAJ;
    r = get("/DeviceInformationX", "", 80);
    for (const char* part : {"<hardwareRevision>Unknown</hardwareRevision>",
                             "<wlanRegulatoryDomain>Unknown</wlanRegulatoryDomain>",
                             "<USBvendorIdProductId>Unknown</USBvendorIdProductId>",
                             "<USBRNDISHostAddress>Unknown</USBRNDISHostAddress>"})
        EXPECT_NE(r.body.find(part), std::string::npos) << part;
}

// /AirMagnet sets the call-quality logger's level for 0..7 and leads home;
// other values change nothing; without the administrator's credentials it
// asks for them with the product's title, and off https it changes nothing.
TEST_F(CgiEntries, AirMagnetSetsTheQualityTraceLevel) {
    // The rows build on each other: a refused value must leave the level set by the row before.
    struct Case {
        const char* query;
        int level;   // the slot afterwards
    };
    // Differs from the first row's 0, so that row proves a change.
    record.rec->syslog.trace_level[TRACE_SLOT_QUALMON] = 3;
    // After "level=5" the rows 9, x, an empty value and a missing "=" all keep 5. "level=2=9" is
    // taken as 2, and "level=-1" then keeps that 2. The last row leaves 4, which the checks after
    // the loop rely on.
    const Case cases[] = {{"level=0", 0}, {"level=7", 7}, {"level=5", 5}, {"level=9", 5},
                          {"level=x", 5}, {"level=", 5},  {"level", 5},   {"level=2=9", 2},
                          {"level=-1", 2}, {"level=4", 4}};
    for (const Case& c : cases) {
        const site::Response r = get(std::string("/AirMagnet?") + c.query);
        // Accepted and refused values get the same redirect, so only the slot tells them apart.
        EXPECT_EQ(r.status, 302) << c.query;
        EXPECT_EQ(header(r, "location"), "/index.html") << c.query;
        EXPECT_EQ(qualmon(), c.level) << c.query;
    }
    site::Response r = get("/AirMagnet?level=1", "");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(header(r, "www-authenticate"), std::string("Basic realm=\"") + productTitle() + "\"");
    r = get("/AirMagnet?level=1", "wrong");
    EXPECT_EQ(r.status, 401);
    // The password is right this time; the port alone makes the entry redirect to https instead of
    // acting.
    r = get("/AirMagnet?level=1", "secret", 80);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(header(r, "location").rfind("https://", 0), 0u) << header(r, "location");
    // One check covers all three requests above: each asked for level 1, and the slot still holds
    // the 4 from the last row.
    EXPECT_EQ(qualmon(), 4);
}

// Each entry answers its own method only; HEAD of an entry's URL is the
// empty answer, while HEAD of anything else gets the engine's own.
TEST_F(CgiEntries, MethodsAndHead) {
    site::Response r = get("/StreamingStatisticsX", "", 80, "POST");
    EXPECT_EQ(r.status, 404);
    r = get("/StreamingStatisticsX", "", 80, "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The URL asks for level 1 with valid credentials, yet the slot keeps the 0 of the fresh
    // record: HEAD must not run the entry's action.
    r = get("/AirMagnet?level=1", "secret", 443, "HEAD");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(qualmon(), 0);
    r = get("/Unknown", "secret", 443, "HEAD");
    EXPECT_EQ(r.status, 404);
    // The fake file keeps its size apart from its data, so the two must be set to agree: "file" is
    // 4 bytes.
    fake::files()["/x.txt"].data = "file";
    fake::files()["/x.txt"].size = 4;
    r = get("/FS/x.txt", "secret", 443, "HEAD");
    EXPECT_EQ(r.status, 200);
    // HEAD of a file reports the length a GET would have.
    EXPECT_EQ(header(r, "content-length"), "4");
    // A URL that only begins like an entry's is not one.
    EXPECT_EQ(get("/AirMagnetX?level=1").status, 404);
}

// The feeds' texts: markup as entities, control characters replaced.
TEST(CgiXml, TextIsEscaped) {
    // All five XML special characters are replaced, quotes included, so the result suits an
    // attribute as well as an element.
    EXPECT_EQ(cgiXmlText("a<b>&'\"c"), "a&lt;b&gt;&amp;&apos;&quot;c");
    // Tab and newline are legal in XML and stay, while 0x01 becomes "?". 0x7F and a lone E9 pass
    // as they are.
    EXPECT_EQ(cgiXmlText("t\tn\nx\x01y\x7f\xE9"), "t\tn\nx?y\x7f\xE9");
    EXPECT_EQ(cgiXmlText("abcdef", 3), "abc");
    // Valid UTF-8 becomes numeric references, since the feeds declare iso-8859-1. C3 A9 gives (3
    // << 6) + 0x29 = 0xE9, and E2 82 AC gives 0x2000 + 0x80 + 0x2C = 0x20AC.
    EXPECT_EQ(cgiXmlText("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"), "caf&#xE9; &#x20AC; &#x1F600;");
    // Not UTF-8: an overlong form, a cut sequence, a lone continuation byte.
    EXPECT_EQ(cgiXmlText("\xC0\xAF|\xE2\x82|\x80"), "\xC0\xAF|\xE2\x82|\x80");
    // The limit cuts the pair in two, so the first byte is treated as a lone one; the second must
    // not be looked at.
    EXPECT_EQ(cgiXmlText("\xC3\xA9", 1), "\xC3");
}

// The GUI's side: it takes "admin" with "secret" and echoes the command it got.
std::string gGuiCommand;
// Runs on the thread that serves the GUI socket. A non-zero return is a refusal, which the tests
// see as status 500.
uint32_t guiAnswer(void*, const char* command, const char* user, const char* password,
                   char* answer, size_t room, size_t* length) {
    // Noted before the credentials are checked, so a test can see the command even when it is
    // refused. The test joins this thread before reading it, and that makes a plain string enough.
    gGuiCommand = command;
    if (std::strcmp(user, "admin") != 0 || std::strcmp(password, "secret") != 0)
        return 7;
    // The command goes in unescaped, so an entry that escaped or altered the GUI's answer on its
    // way to the browser would fail the comparison.
    const std::string t = "<ok>" + std::string(command) + " &amp;</ok>";
    if (t.size() > room)
        return 7;
    // No NUL is written: the answer's extent is given by *length alone.
    std::memcpy(answer, t.data(), t.size());
    *length = t.size();
    return 0;
}

// A picture of the whole display's size, different in every byte position's neighbourhood.
uint32_t guiPicture(void*, const char* command, const char* user, const char* password,
                    char* answer, size_t room, size_t* length) {
    gGuiCommand = command;
    if (std::strcmp(user, "admin") != 0 || std::strcmp(password, "secret") != 0 || room < 116214)
        return 7;
    // The values run 0, 7, 14 and so on, and repeat only after 253 bytes, as 7 and 253 have no
    // common factor. A lost or moved block of 256 or 4096 bytes therefore shows up in the
    // comparison.
    for (size_t i = 0; i < 116214; i++)
        answer[i] = static_cast<char>(i * 7 % 253);
    *length = 116214;
    return 0;
}

// The GUI's picture is the reply, whole and as an image; wrong credentials are a server error
// and none are asked for with the device name as realm.
TEST_F(CgiEntries, ScreenshotIsTheGuisPicture) {
    // Listening starts before the request is sent, so the entry's connection can queue even if the
    // serving thread is not running yet.
    const int lfd = GUI_httpListen();
    ASSERT_GE(lfd, 0);
    // The entry waits for the GUI while get() runs the engine on this thread, so the GUI's side
    // needs a thread of its own. It serves one request and ends.
    std::thread gui([&] { GUI_httpServeOne(lfd, guiPicture, nullptr); });
    site::Response r = get("/CGI/Screenshot");
    gui.join();
    EXPECT_EQ(gGuiCommand, "Screenshot");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(header(r, "content-type"), "image/bmp");
    ASSERT_EQ(r.body.size(), 116214u);
    // Gathered in one flag, so a broken picture gives one failure instead of up to 116214.
    bool same = true;
    for (size_t i = 0; i < r.body.size(); i++)
        same = same && r.body[i] == static_cast<char>(i * 7 % 253);
    EXPECT_TRUE(same);

    // The first thread ended after its one request; the same listening socket serves again.
    std::thread refusing([&] { GUI_httpServeOne(lfd, guiPicture, nullptr); });
    r = get("/CGI/Screenshot", "wrong");
    refusing.join();
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body.find("BM"), std::string::npos);

    // Cleared so that the command left by the requests above cannot pass for a new one. No thread
    // serves the socket now: the 401 must come without the GUI.
    gGuiCommand.clear();
    r = get("/CGI/Screenshot", "");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(header(r, "www-authenticate"), std::string("Basic realm=\"") + deviceName() + "\"");
    EXPECT_EQ(gGuiCommand, "");
    close(lfd);
}

std::atomic<uint64_t> gVirtualMs{0};
uint64_t virtualNow() { return gVirtualMs.load(); }
// Moves the clock on instead of waiting, so a timeout measured with this pair runs out at once in
// real time.
void virtualSleep(uint32_t ms) { gVirtualMs += ms; }
const GuiHttpClock kVirtualClock = {virtualNow, virtualSleep};

// On port 80 both entries send the browser to https and never ask the GUI with credentials
// that came in the clear.
TEST_F(CgiEntries, GuiEntriesAskTheGuiOverHttpsOnly) {
    // Nobody serves the socket in this test. Should an entry ask the GUI after all, its wait would
    // end on the virtual clock and the test would fail instead of dragging on.
    GUI_setHttpClock(&kVirtualClock);
    const int lfd = GUI_httpListen();
    ASSERT_GE(lfd, 0);
    site::Response r = get("/CGI/Screenshot", "secret", 80);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(header(r, "location").rfind("https://", 0), 0u) << header(r, "location");
    r = one("POST /CGI/Execute HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                site::basic("admin", "secret") +
                "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nkey+5",
            80);
    EXPECT_EQ(header(r, "location").rfind("https://", 0), 0u) << header(r, "location");
    // A listening socket becomes readable when a connection is waiting. With a timeout of 0, a
    // result of 0 means that neither request reached for the GUI.
    pollfd pending{lfd, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 0) << "the GUI was asked";
    close(lfd);
    // The clock is shared by the whole program, so later tests need the real one back.
    GUI_setHttpClock(nullptr);
}

// The posted body reaches the GUI form-decoded, with the request's credentials, and the GUI's
// answer is the reply; a "%" without two hexadecimal digits stays as it is.
TEST_F(CgiEntries, ExecutePassesTheDecodedBodyToTheGui) {
    const int lfd = GUI_httpListen();
    ASSERT_GE(lfd, 0);
    struct Case { const char* body; const char* password; const char* command; int status; };
    // In "%zz%%41%" the first "%" has no digits after it and stays, the second is followed by "%4"
    // and stays, "%41" becomes "A", and the last stands at the end: "%zz%A%". The digits may be in
    // either case, as "%3d" shows. The last row is decoded and passed on even though the GUI then
    // refuses the password.
    const Case cases[] = {
        {"key+5%0Akey%20send%3d%26", "secret", "key 5\nkey send=&", 200},
        {"a%4", "secret", "a%4", 200},
        {"%zz%%41%", "secret", "%zz%A%", 200},
        {"%C3%A9+%3Cx%3E", "secret", "\xC3\xA9 <x>", 200},
        {"key+5", "wrong", "key 5", 500},
    };
    for (const Case& c : cases) {
        // Without this, a command that never arrived could be hidden by the one from the row
        // before.
        gGuiCommand.clear();
        std::thread gui([&] { GUI_httpServeOne(lfd, guiAnswer, nullptr); });
        const std::string body = c.body;
        const site::Response r =
            one("POST /CGI/Execute HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                site::basic("admin", c.password) + "\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        // The join must come before gGuiCommand is read, as the serving thread writes it.
        gui.join();
        EXPECT_EQ(gGuiCommand, c.command) << c.body;
        EXPECT_EQ(r.status, c.status) << c.body;
        if (c.status == 200) {
            EXPECT_EQ(r.body, "<ok>" + std::string(c.command) + " &amp;</ok>");
            EXPECT_NE(header(r, "content-type").find("text/xml"), std::string::npos);
        }
    }
    close(lfd);
}

// Without credentials the GUI is not asked and the browser is; without the GUI the answer is a
// server error at once.
TEST_F(CgiEntries, ExecuteWithoutCredentialsOrGui) {
    // Closing a listening socket leaves its file behind, and earlier tests may have done so. With
    // the file gone a connection fails at once, which is the case of no GUI.
    unlink(GUI_HTTP_SOCKET);
    site::Response r = one("POST /CGI/Execute HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n"
                           "Connection: close\r\n\r\nkey+5");
    EXPECT_EQ(r.status, 401);
    // This entry asks with the realm "User", unlike the screenshot, which uses the device name.
    EXPECT_NE(header(r, "www-authenticate").find("\"User\""), std::string::npos)
        << header(r, "www-authenticate");
    r = one("POST /CGI/Execute HTTP/1.1\r\nHost: h\r\nAuthorization: " +
            site::basic("admin", "secret") +
            "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nkey+5");
    EXPECT_EQ(r.status, 500);
    // A GET is not the entry's method: the engine's own answer.
    EXPECT_EQ(get("/CGI/Execute").status, 404);
}


// ---------------------------------------------------------------------------
// The phone status feed.

std::atomic<bool> gStatsHeld{false};
// Lets a held call go on while gStatsHeld is still set. Both flags are atomic because the test
// sets them while another thread polls them.
std::atomic<bool> gStatsRelease{false};
std::atomic<int> gResets{0};
// Blocks like a media server that does not answer, then still delivers a full record after the
// release, so that a late result can be tested too.
int heldStats(int32_t stream, void* record) {
    while (gStatsHeld && !gStatsRelease)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return streamStats(stream, record);
}
// The comma operator counts the call and then returns 0.
int countReset() { return ++gResets, 0; }
std::atomic<uint64_t> gFeedMs{0};
uint64_t feedNow() { return gFeedMs.load(); }
// Feed time jumps by the full amount, so the 10 s wait takes little real time. The short real
// pause gives the statistics thread a chance to run; without it the wait could be used up before a
// healthy call had finished.
void feedSleep(uint32_t ms) {
    gFeedMs += ms;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

// Adds to the engine the feed's hooks and a known set of GUI texts. A feed's reply comes later
// than its request, so sending and waiting are separate steps here.
class PhoneStatusFeed : public CgiEntries {
protected:
    // The base comes first, since it builds the record and the engine. The flags and counters are
    // reset before the hooks are installed, so no feed sees values from the test before.
    void SetUp() override {
        CgiEntries::SetUp();
        gStatsHeld = false;
        gStatsRelease = false;
        gResets = 0;
        gFeedMs = 0;
        const PhoneStatusHooks hooks = {heldStats, countReset, feedNow, feedSleep};
        phoneStatusSetHooks(&hooks);
        ASSERT_EQ(setGGuiVarVal(4, GVAR_GUI_TEXT_SOFTKEYS, "Redial <&> caf\xC3\xA9"), 0);
        ASSERT_EQ(setGGuiVarVal(4, GVAR_GUI_TEXT_TITLE, "Calls & <more>"), 0);
        ASSERT_EQ(setGGuiVarVal(4, GVAR_GUI_TEXT_PROMPT, "Pick one"), 0);
        // Each item ends with a tab, so "left over" after the last tab is not an item and must not
        // appear.
        ASSERT_EQ(setGGuiVarVal(4, GVAR_GUI_TEXT_ITEMS, "One\tT<w>o\tleft over"), 0);
        // Only the low byte is the selection: 0x0203 shows as 3.
        uint32_t selected = 0x0203;
        ASSERT_EQ(setGGuiVarVal(3, GVAR_GUI_SELECTED_ITEM, &selected), 0);
    }
    // The release comes first, because a statistics call still held would never return and the
    // stop could wait for it forever. The hooks are taken away only once the feed has stopped, and
    // the engine goes last.
    void TearDown() override {
        gStatsRelease = true;
        phoneStatusStop();
        phoneStatusSetHooks(nullptr);
        CgiEntries::TearDown();
    }
    // Returns the session without waiting for the reply, so a test can send other requests while
    // the feed is pending.
    int start(const std::string& url, uint16_t port = 80) {
        const int s = fake::connect(512, 0x0100000a, port);
        fake::run(h);
        fake::feed(s, "GET " + url + " HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        fake::run(h);
        return s;
    }
    // Steps the engine until the session has a reply or 60 s pass.
    site::Response await(int s) {
        // Measured on the real clock, not on gFeedMs, so a feed that never replies ends in a
        // failed status check instead of a hang.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (site::parseResponses(fake::session(s).fromServer).empty() &&
               std::chrono::steady_clock::now() < end) {
            fake::waitWake(20);
            fake::run(h);
        }
        auto rs = site::parseResponses(fake::session(s).fromServer);
        return rs.empty() ? site::Response() : rs.back();
    }
    // Lists the opening tags in document order. Closing tags and the XML declaration do not match,
    // because "/" or "?" follows their "<", and escaped text holds no bare "<".
    static std::vector<std::string> tags(const std::string& xml) {
        std::vector<std::string> out;
        const std::regex re("<([A-Za-z]+)>");
        for (std::sregex_iterator it(xml.begin(), xml.end(), re), end; it != end; ++it)
            out.push_back((*it)[1].str());
        return out;
    }
};

// Each page selector gives exactly its elements, with the GUI's texts
// escaped, the items up to the last tab and the selected item's low byte.
TEST_F(PhoneStatusFeed, PagesGiveTheirElements) {
    const std::vector<std::string> rtp = {
        "RTPStat", "ActiveRTP", "RcvrCodec", "SenderCodec", "RcvrSize", "SenderSize",
        "RcvrPackets", "SenderPackets", "AvgJitter", "MaxJitter", "RcvrDiscarded",
        "RcvrLostPackets", "MOSStat", "MOSLQK", "AvgMOSLQK", "MinMOSLQK", "MaxMOSLQK",
        "MOSLQKVersion"};
    const std::vector<std::string> display = {"Display", "Title", "Prompt", "Selected", "Item",
                                              "Item"};
    // These two open the feed on every page.
    const std::vector<std::string> head = {"PhoneStatus", "TraceNum"};
    const std::vector<std::string> first = {"CallState", "SoftKeys", "Version",
                                            "PhoneSecurityMode", "CallSecurityMode"};
    auto join = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (auto& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* query;
        std::vector<std::string> want;
    };
    // Without a selector the feed leaves out the display part; only page 5 and "all" have it, and
    // "all" puts it between the first elements and the RTP ones.
    const Case cases[] = {
        {"", join({head, first, rtp})},
        {"?page=1", join({head, {"CallState"}})},
        {"?page=2", join({head, {"SoftKeys"}})},
        {"?page=3", join({head, {"Version"}})},
        {"?page=4", join({head, {"PhoneSecurityMode", "CallSecurityMode"}})},
        {"?page=5", join({head, display})},
        {"?page=6", join({head, rtp})},
        {"?page=all", join({head, first, display, rtp})},
    };
    for (const Case& c : cases) {
        const site::Response r = await(start(std::string("/PhoneStatusX.xml") + c.query));
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_NE(header(r, "content-type").find("text/xml"), std::string::npos);
        // The lists are compared whole, so a missing, extra or misplaced element fails.
        EXPECT_EQ(tags(r.body), c.want) << c.query << "\n" << r.body;
        EXPECT_EQ(r.body.rfind("<?xml version='1.0' encoding='iso-8859-1'?> <PhoneStatus> ", 0), 0u);
    }
    // The names start at state -1, so 5 is the seventh of them, "Connected".
    ASSERT_EQ(setCurrentCallState(5), 0);
    const std::string all = await(start("/PhoneStatusX.xml?page=all")).body;
    for (const char* part :
         {"<SoftKeys>Redial &lt;&amp;&gt; caf&#xE9;</SoftKeys>", "<Title>Calls &amp; &lt;more&gt;</Title>",
          "<Prompt>Pick one</Prompt> <Selected>3</Selected> <Item>One</Item> <Item>T&lt;w&gt;o</Item>"
          "</Display>",
          "<CallState>Connected</CallState>", "<SenderCodec>G711&lt;&amp;&gt;</SenderCodec>",
          "<RcvrPackets>152</RcvrPackets>", "<MOSLQKVersion>P.564</MOSLQKVersion>"})
        EXPECT_NE(all.find(part), std::string::npos) << part << "\n" << all;
    EXPECT_EQ(all.find("left over"), std::string::npos);
    // The call-state names: state + 1, "Whisper" outside -1..15.
    const std::pair<uint32_t, const char*> states[] = {
        {0xFFFFFFFFu, "Null"}, {0, "Idle"}, {15, "HoldRevert"}, {16, "Whisper"}, {99, "Whisper"}};
    for (const auto& [state, name] : states) {
        ASSERT_EQ(setCurrentCallState(state), 0);
        EXPECT_NE(await(start("/PhoneStatusX.xml?page=1")).body.find(std::string("<CallState>") +
                                                                      name + "</CallState>"),
                  std::string::npos)
            << state;
    }
    // An empty soft key text is replaced by a fixed one.
    ASSERT_EQ(setGGuiVarVal(4, GVAR_GUI_TEXT_SOFTKEYS, ""), 0);
    EXPECT_NE(await(start("/PhoneStatusX.xml?page=2")).body.find("<SoftKeys>HOME PAGE</SoftKeys>"),
              std::string::npos);
}

// The trace numbers of successive feeds follow on, modulo 100,000.
TEST_F(PhoneStatusFeed, TraceNumbersFollowOn) {
    // The numbering continues from whatever feeds ran before, so only the steps between the
    // numbers are checked, not the first value.
    std::vector<int> seen;
    for (int i = 0; i < 3; ++i) {
        std::smatch m;
        // The body needs a name of its own, as the match results point into it. The pattern asks
        // for exactly five digits, so small numbers must be zero-padded.
        const std::string body = await(start("/PhoneStatusX.xml?page=3")).body;
        const std::regex re("<TraceNum>(\\d{5})</TraceNum>");
        ASSERT_TRUE(std::regex_search(body, m, re)) << body;
        seen.push_back(std::stoi(m[1].str()));
    }
    // The remainder covers the wrap: 99999 is followed by 0.
    EXPECT_EQ(seen[1], (seen[0] + 1) % 100000);
    EXPECT_EQ(seen[2], (seen[1] + 1) % 100000);
}

// A media server that does not answer: the feed is held, others are served
// meanwhile, the reply is a 500 once 10 s have passed (and not before), the
// statistics request is abandoned; the late result is dropped and the next
// feed is whole.
TEST_F(PhoneStatusFeed, AStalledMediaServerGivesA500After10s) {
    // Set before the request, so the feed's very first statistics call blocks.
    gStatsHeld = true;
    const int held = start("/PhoneStatusX.xml");
    // This entry gets its record from streamStats directly and not through heldStats, so it can
    // answer, provided the engine is not blocked by the pending feed.
    const site::Response other = get("/StreamingStatisticsX", "", 80);
    EXPECT_EQ(other.status, 200);
    const site::Response r = await(held);
    EXPECT_EQ(r.status, 500);
    // The feed clock started at 0 in SetUp, so its reading is the time waited; a 500 sent too
    // early would leave it below the limit.
    EXPECT_GE(gFeedMs.load(), kPhoneStatusWaitMs);
    // Giving up on the call resets the media server connection through the hook, once.
    EXPECT_EQ(gResets.load(), 1);
    // The order matters: the held call is let go first, so that it can return its late record and
    // the stop need not wait on it. Only then is holding switched off for the next feed.
    gStatsRelease = true;
    phoneStatusStop();
    gStatsHeld = false;
    // Also shows that the feed can start again after phoneStatusStop.
    const site::Response next = await(start("/PhoneStatusX.xml"));
    EXPECT_EQ(next.status, 200);
    EXPECT_NE(next.body.find("</PhoneStatus>"), std::string::npos);
    // Still 1: a feed that gets its statistics in time makes no reset.
    EXPECT_EQ(gResets.load(), 1);
}
}  // namespace
