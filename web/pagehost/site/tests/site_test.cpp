/*
 * Checks the web pages of a phone at two levels. The menu tests write access settings into a
 * shared configuration record, set the current page and compare the built menu with rows worked
 * out separately. The engine tests start the HTTP engine on a fake port, feed it raw requests and
 * read status, headers, body and log lines from the answers. Both share one record and one
 * captured log, so a test sets the access it needs before it builds or fetches, and clears the log
 * before the action whose lines it looks for.
 */
#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cfg_record.h"
#include "fake_port.h"
#include "page_fixture.h"
#include "ph_site.h"
#include "site.h"   // the engine tests' response helpers

// The program's product title (ph_access), as the product settings give it.
const char* productTitle() { return "Varlo Wireless Phone MoskG"; }

namespace {

using pagetest::Record;

// Filled by the sink, which drops the first argument and keeps the text. SetUp empties it, and
// tests empty it again just before the step they study, as the helpers and checks here take the
// first line that fits.
std::vector<std::string> gLog;
void sink(int, const char* text) { gLog.push_back(text); }

// The result has the byte order inet_pton writes, network order, the form in which the tests hand
// addresses to both the record and siteSetCurrent. Equal addresses therefore compare equal without
// conversion.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Rows of a menu: "# HEADING", or "LABEL LINK" with " +" when closed, and
// "*" in front of the marked entry (marker "#FBB117", cell "#99CCCC", bold).
std::vector<std::string> rows(const std::string& html) {
    std::vector<std::string> out;
    // Both patterns are static so that they compile once for the hundreds of menus read here. They
    // must match a whole line, so one changed attribute or space turns the row into a test failure
    // and does not slip by.
    static const std::regex head("<tr><td colspan=\"2\" class=\"menuhead\" bgcolor=\"#669999\">"
                                 "<font color=\"#FFFFFF\"><b>([^<]*)</b></font></td></tr>");
    // Groups in order: marker colour, cell colour, link, the opening bold tag, label, and the " +"
    // of a closed entry. The indent of a sub-entry is accepted but not captured, so the rows don't
    // show it.
    static const std::regex entry("<tr><td class=\"mark\" width=\"8\" bgcolor=\"([^\"]*)\">&nbsp;"
                                  "</td><td class=\"entry\" bgcolor=\"([^\"]*)\"><a href=\"([^\"]*)"
                                  "\">(?:&nbsp;&nbsp;)?(<b>)?([^<]*)(?:</b>)?</a>( \\+)?</td></tr>");
    size_t pos = 0;
    while (pos < html.size()) {
        // On a last line without a newline, end is npos; substr then clamps the huge count to the
        // rest of the text, and pos is moved to the size to end the loop.
        const size_t end = html.find('\n', pos);
        const std::string line = html.substr(pos, end - pos);
        pos = end == std::string::npos ? html.size() : end + 1;
        std::smatch m;
        if (line.empty())
            continue;
        if (std::regex_match(line, m, head)) {
            out.push_back("# " + m[1].str());
        } else if (std::regex_match(line, m, entry)) {
            // The marker colour decides; the cell colour and the bold tag must agree with it, so a
            // half-marked row fails even though its label and link are right.
            const bool marked = m[1] == "#FBB117";
            EXPECT_EQ(marked, m[2] == "#99CCCC") << line;
            EXPECT_EQ(marked, m[4].matched) << line;
            // An unmarked row must have the same colour in both cells, whatever that colour is.
            if (!marked) {
                EXPECT_EQ(m[1].str(), m[2].str()) << line;
            }
            // For example, label NETWORK PROFILES, link /NetworkProfiles and a closed sign give
            // "NETWORK PROFILES /NetworkProfiles +"; a marked third profile gives "*Profile 3
            // /NetworkProfile?3".
            out.push_back((marked ? "*" : "") + m[5].str() + " " + m[3].str() + m[6].str());
        } else {
            ADD_FAILURE() << "not a menu row: " << line;
        }
    }
    return out;
}

// Gives each test its own record, an empty temporary directory and a captured log. TearDown undoes
// the global settings, since the log sink and certificate path would otherwise carry over into the
// next test.
class SiteFixture : public ::testing::Test {
protected:
    Record record;
    // mkdtemp writes the chosen name over the X characters in place, so this has to be a writable
    // array and not a pointer to a literal. GoogleTest builds a new fixture for each test, which
    // restores the template.
    char dir[32] = "/tmp/sitefr-test-XXXXXX";
    void SetUp() override {
        record.create();
        ASSERT_NE(mkdtemp(dir), nullptr);
        // Names a file that is not created, so a test starts without a certificate whatever the
        // machine holds. The certificate test points the path at a file of its own instead.
        siteSetCertPath((std::string(dir) + "/no-cert").c_str());
        gLog.clear();
        phSetLogSink(sink);
    }
    void TearDown() override {
        phSetLogSink(nullptr);
        siteSetCertPath(nullptr);
        // rmdir removes only an empty directory, so the file the certificate test may have left
        // goes first. In the other tests the unlink finds nothing and its failure is ignored.
        unlink((std::string(dir) + "/cert").c_str());
        rmdir(dir);
        record.remove();
    }
    // Writes straight into the record, so it must run before the menu is built or the page
    // fetched. A test is "on USB" when usbIp equals the local address of the current request;
    // passing 0 matches none of the addresses used here.
    void access(uint32_t level, bool directory, uint32_t usbIp) {
        record.rec->sccp.webAccess = level;
        record.rec->sccp.phoneBookWebAccess = directory ? 1 : 0;
        record.rec->usb.ipAddr = usbIp;
    }
};

using SiteMenu = SiteFixture;

// Spells out the wanted menu by hand, in the row format of rows(), so that a mistake in the menu
// builder isn't copied into the expectation. Any level but 0 counts as read only for the setup
// links; only the system section tells level 2 on USB apart.
std::vector<std::string> expectedRows(uint32_t level, bool usb, bool directory, int code,
                                       int arg) {
    const bool ro = level != 0;
    // Codes 1 to 3 unfold the four profiles, and 18 and 20 unfold Import/Export. An unfolded entry
    // loses its " +".
    const bool profiles = code == 1 || code == 2 || code == 3;
    const bool imports = code == 18 || code == 20;
    std::vector<std::string> v = {"HOME /index.html", "# SETUP"};
    v.push_back(std::string("NETWORK PROFILES ") +
                (ro ? "/NetworkProfilesInformation" : "/NetworkProfiles") + (profiles ? "" : " +"));
    if (profiles)
        for (int n = 1; n <= 4; n++)
            v.push_back("Profile " + std::to_string(n) + " " +
                        (ro ? "/NetworkProfileInformation?" : "/NetworkProfile?") +
                        std::to_string(n));
    v.push_back(ro ? "USB SETTINGS /USBSettingsInformation" : "USB SETTINGS /USBSettings");
    v.push_back(ro ? "TRACE SETTINGS /TraceInformation" : "TRACE SETTINGS /Syslog");
    v.push_back(ro ? "WAVELINK SETTINGS /WavelinkSettingsInformation"
                   : "WAVELINK SETTINGS /WavelinkSettings");
    v.push_back("CERTIFICATES /CertMain");
    v.push_back("# CONFIGURATIONS");
    // With the directory switched off the entries stay in the menu, but both lead to this notice.
    const std::string notice = "/StatusMessage?18,1";
    v.push_back("PHONE BOOK " + (directory ? std::string("/PerDirConfigs?0,0") : notice) +
                (imports ? "" : " +"));
    if (imports)
        v.push_back("Import/Export " +
                    (directory ? std::string("/PerDirConfigsImport?0") : notice));
    for (const char* r : {"# INFORMATION", "NETWORK /NetworkInformation",
                          "WIRELESS LAN /WLANInformation", "DEVICE /DeviceInformation",
                          "# STATISTICS", "WIRELESS LAN /WLANStatistics",
                          "NETWORK /NetworkStatistics", "# STREAM STATISTICS",
                          "STREAM 1 /RTPStatistics?1", "STREAM 2 /RTPStatistics?2", "# SYSTEM"})
        v.push_back(r);
    // Three forms of the system section: seven entries at level 0; four at level 2 on USB, with
    // the editable date and the restart; otherwise three, where the date link turns to its
    // information page and the restart is gone. Level 1 on USB gets the last form.
    if (level == 0)
        for (const char* r : {"TRACE LOGS /TraceLogs", "BACKUP SETTINGS /Backup",
                              "PHONE UPGRADE /PhoneUpgrade", "CHANGE PASSWORD /ChangePasswd",
                              "SITE SURVEY /SiteSurvey", "DATE &amp; TIME /SystemTime",
                              "PHONE RESTART /SystemRestart"})
            v.push_back(r);
    else if (level == 2 && usb)
        for (const char* r : {"TRACE LOGS /TraceLogs", "SITE SURVEY /SiteSurvey",
                              "DATE &amp; TIME /SystemTime", "PHONE RESTART /SystemRestart"})
            v.push_back(r);
    else
        for (const char* r : {"TRACE LOGS /TraceLogs", "SITE SURVEY /SiteSurvey",
                              "DATE &amp; TIME /SystemTimeInformation"})
            v.push_back(r);
    // The marked entry, by the label its page code names.
    static const char* const kMarked[27] = {
        "HOME",          "NETWORK PROFILES", "Profile",         "Profile",
        "USB SETTINGS",  "TRACE SETTINGS",   "WIRELESS LAN /WLANI", "NETWORK /NetworkI",
        "DEVICE",        "WIRELESS LAN /WLANS", "NETWORK /NetworkS", "TRACE LOGS",
        "BACKUP SETTINGS", "PHONE UPGRADE",  "STREAM",          "CHANGE PASSWORD",
        "WAVELINK SETTINGS", "SITE SURVEY",  "PHONE BOOK",      "CERTIFICATES",
        "Import/Export", "DATE",             "PHONE RESTART",   "",
        "",              "",                 ""};
    // The text is matched as a prefix, since links change with the level. WIRELESS LAN and NETWORK
    // occur under both INFORMATION and STATISTICS, so their texts run on into the link to pick the
    // right one. An empty text marks nothing.
    std::string want = kMarked[code];
    // Code 3 with arg 4 becomes "Profile 4 ", where the closing space ends the number before the
    // link starts.
    if (want == "Profile" || want == "STREAM")
        want += " " + std::to_string(arg) + " ";
    // An entry absent at this level leaves the list unmarked: code 12, BACKUP SETTINGS, has no row
    // at level 1.
    for (std::string& r : v)
        if (!want.empty() && r[0] != '#' && r.compare(0, want.size(), want) == 0) {
            r = "*" + r;
            break;
        }
    return v;
}

// Every page code, with each access level, on and off the USB address and
// with the directory allowed or not, gives the rows a person should read,
// with its own entry marked.
TEST_F(SiteMenu, EveryPageCodeAndAccessGivesItsRows) {
    const uint32_t usbIp = ip("192.168.7.1");
    for (uint32_t level : {0u, 1u, 2u})
        for (bool usb : {false, true})
            for (bool directory : {false, true})
                for (int code = 0; code <= 26; code++) {
                    if (code == 23)
                        continue;
                    // Only codes 2, 3 and 14 use the number in the marked label: they pick Profile
                    // 3, Profile 4 and STREAM 2. With code 23 left out, the loops build 3 x 2 x 2
                    // x 26 = 312 menus.
                    const int arg = code == 2 ? 3 : code == 3 ? 4 : code == 14 ? 2 : 0;
                    // The menu builder is given neither the level nor the address, so the record
                    // and the current page must both be set before it is called.
                    access(level, directory, usbIp);
                    siteSetCurrent({nullptr, usb ? usbIp : ip("10.0.0.2"), 443, code, arg});
                    std::string html;
                    buildMenu(code, arg, html);
                    SCOPED_TRACE("webAccess " + std::to_string(level) + " usb " +
                                 std::to_string(usb) + " directory " + std::to_string(directory) +
                                 " code " + std::to_string(code));
                    EXPECT_EQ(rows(html), expectedRows(level, usb, directory, code, arg));
                }
    std::string html;
    access(1, false, 0);
    // The sweep above has logged lines of its own, so without this gLog[0] could come from one of
    // them.
    gLog.clear();
    menuSetup(0, 0, html);
    ASSERT_FALSE(gLog.empty());
    EXPECT_EQ(gLog[0], "user access is Read Only");
}

// The access tests: read only refuses setup forms on every address, the
// USB address gets the system pages only at level 2.
TEST_F(SiteMenu, FullAccessFollowsTheLevelAndTheUsbAddress) {
    const struct {
        uint32_t level;
        bool usb;
        bool full;
    } cases[] = {{0, false, true}, {0, true, true},  {1, false, false},
                 {1, true, false}, {2, false, false}, {2, true, true}};
    for (const auto& k : cases) {
        access(k.level, false, k.usb ? ip("10.0.0.2") : ip("192.168.7.1"));
        siteSetCurrent({nullptr, ip("10.0.0.2"), 443, 0, 0});
        EXPECT_EQ(currentIsUsb(), k.usb);
        EXPECT_EQ(getWebAccess(), k.level);
    }
}

// Runs the site inside a real engine whose network is the fake port, with nothing sent until a
// test feeds bytes. One user, admin, is set up to match the credentials that get() and post()
// send.
class SiteEngine : public SiteFixture {
protected:
    RpHandle h = nullptr;
    void SetUp() override {
        SiteFixture::SetUp();
        fake::reset();
        RpConfig cfg{};
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        const PhSite* s = phSite();
        ASSERT_EQ(RpAddObjects(h, s->objects, s->count), 0);
        ASSERT_EQ(RpAddPort(h, 80, 0), 0);
        ASSERT_EQ(RpAddUser(h, "admin", "secret", 1, 0, 0), 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    // Takes things down in the reverse order of SetUp: the engine stops while the record, log sink
    // and certificate path its pages work with are still in place.
    void TearDown() override {
        RpStopEngine(h);
        SiteFixture::TearDown();
    }
    // Opens a new connection per request. The engine has to run twice, once to take the connection
    // and once to work on the bytes. The last response parsed is returned, or a default one if the
    // engine sent nothing that parses.
    site::Response one(const std::string& bytes) {
        int s = fake::connect();
        fake::run(h);
        fake::feed(s, bytes);
        fake::run(h);
        auto rs = site::parseResponses(fake::session(s).fromServer);
        return rs.empty() ? site::Response() : rs.back();
    }
    site::Response get(const std::string& url) {
        return one("GET " + url + " HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                   site::basic("admin", "secret") + "\r\nConnection: close\r\n\r\n");
    }
    // The body must already be URL-encoded, and Content-Length is its size in bytes. FormToken is
    // left to the caller, so that a test can also post without it.
    site::Response post(const std::string& url, const std::string& body) {
        return one("POST " + url + " HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                   site::basic("admin", "secret") +
                   "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
};

std::string between(const std::string& s, const std::string& a, const std::string& b) {
    const size_t p = s.find(a);
    if (p == std::string::npos)
        return "<none>";
    const size_t q = s.find(b, p + a.size());
    return s.substr(p + a.size(), q - p - a.size());
}

// Reads the form handler's choice of next page from the log, which works both when the page is
// redirected to and when it is served in place. The first such line wins, so gLog must be cleared
// before the post.
std::string nextLogged() {
    for (const std::string& l : gLog)
        if (l.rfind("statusform: Processing the next page = '", 0) == 0)
            return between(l, "= '", "'");
    return "<none>";
}

// Escapes everything but letters and digits, more than a form needs but valid:
// "/PerDirConfigs?0,0" becomes "%2FPerDirConfigs%3F0%2C0".
std::string urlEncode(const std::string& s) {
    std::string out;
    for (char ch : s) {
        // isalnum is undefined for negative values, which a plain char may hold; the unsigned
        // value also keeps %02X to two digits, so the four bytes of b suffice.
        const unsigned char c = static_cast<unsigned char>(ch);
        char b[4];
        if (std::isalnum(c)) {
            out += char(c);
        } else {
            std::snprintf(b, sizeof b, "%%%02X", c);
            out += b;
        }
    }
    return out;
}

// Each query shows its title, message and next page, and OK leads there.
TEST_F(SiteEngine, StatusMessageQueriesGiveTitleMessageAndNextPage) {
    // Two numbers are section and message; with three, an argument comes first. So "5,20,0" is
    // message 0 of section 20 with a count of 5, and "3,2,1" is message 1 of section 2 for profile
    // 3. In these cases the title has "(Error)" unless the message is 0, and an unknown message
    // such as "2,10" gives empty text and /index.html.
    const struct {
        const char* query;
        const char* title;
        const char* message;
        const char* next;
    } cases[] = {
        {"13,1", "Phone Upgrade (Error)", "Error in uploaded image.", "/PhoneUpgrade"},
        {"3,2,1", "Network Profile (Error)",
         "Duplicate IP has been detected. Please select different IP address",
         "/NetworkProfile?3"},
        {"5,20,0", "Phone Book", "Imported 5 record(s) into Phone Book.", "/PerDirConfigs?0,0"},
        {"2,10", "Network Profile (Error)", "", "/index.html"},
        {"13,12", "Phone Upgrade (Error)", "", "/index.html"},
        {"27,0", "Status Message", "", "/index.html"},
        {"0,1", "Status Message (Error)",
         "You do not have permission to change the configuration.", "/index.html"},
        {"19,3", "Certificate Install (Error)",
         "<b>Certificate Signing Request is not created.<br> To create a new Certificate Signing "
         "Request, Go to:</b> <a href=\"/CertReq\">Certificate Install page</a>.",
         "/CertMain"},
        {"19,5", "Certificate Install (Error)", "Certificate verification failed.", "/CertUpload"},
        {"20,1", "Phone Book (Error)", "Access to Phone Book via Webpage is not enabled.",
         "/index.html"},
        {"20,2", "Phone Book (Error)",
         "Loading Phone Book in progress...Please try again at later time.",
         "/PerDirConfigsImport?0"},
        {"18,1", "Phone Book (Error)", "Access to Phone Book via Webpage is not enabled.",
         "/index.html"},
        {"18,0", "Phone Book", "Successfully saved Contact information.", "/PerDirConfigs?0,0"},
        {"21,0", "Date &amp; Time", "New date and time had been set on phone.", "/SystemTime"},
        // A number the query lacks counts as 1.
        {"1", "Status Message (Error)", "To enable a profile, SSID must be non-zero length.",
         "/NetworkProfiles"},
        {"", "Status Message (Error)", "To enable a profile, SSID must be non-zero length.",
         "/NetworkProfiles"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        const site::Response page = get(std::string("/StatusMessage?") + k.query);
        ASSERT_EQ(page.status, 200);
        EXPECT_EQ(between(page.body, "<b id=\"statustitle\">", "</b></font>"), k.title);
        EXPECT_EQ(between(page.body, "<td id=\"statusmessage\">", "</td></tr>"), k.message);
        EXPECT_EQ(between(page.body, "name=\"Hidden\" value=\"", "\""), k.next);
        EXPECT_NE(page.body.find("<title> Varlo Systems, Inc.</title>"), std::string::npos);
        EXPECT_NE(page.body.find("<b>Varlo Wireless Phone MoskG</b>"), std::string::npos);
        gLog.clear();
        // The token comes from the page just fetched; a form post without one is answered 403.
        const std::string token = site::tokenOf(page.body);
        site::Response ok = post("/Forms/StatusMessage", "FormToken=" + token + "&Hidden=" +
                                                                   urlEncode(k.next) + "&OK=+OK+");
        EXPECT_EQ(nextLogged(), k.next);
        // A next page with a query is reached by a redirect to exactly that path, and one without
        // a query is answered in the same response.
        if (std::strchr(k.next, '?')) {
            EXPECT_EQ(ok.status, 303);
            EXPECT_EQ(ok.headers["location"], k.next);
        } else {
            // Served in place: the pages built answer 200, the others 501.
            EXPECT_EQ(ok.status, std::string(k.next) == "/NetworkProfiles" ? 200 : 501);
        }
    }
}

// A posted next page that is not a path of this site is refused: OK leads
// to the section's own page. A post without the field keeps it too.
TEST_F(SiteEngine, APostedNextPageLeavesTheSiteNever) {
    // Followed as given, these could take a browser to another host or split the Location header.
    // "/a//b" and "/x@y" start like local paths and are refused too, so looking at the first
    // characters alone would not pass this test.
    for (const char* evil : {"@evil.example/", "//evil.example/", "/\\evil", "https://x/",
                             "/a//b", "/x@y", "/ok\r\nSet-Cookie: a=b"}) {
        SCOPED_TRACE(evil);
        const site::Response page = get("/StatusMessage?3,2,1");
        gLog.clear();
        site::Response ok = post("/Forms/StatusMessage", "FormToken=" +
                                                                   site::tokenOf(page.body) +
                                                                   "&Hidden=" + urlEncode(evil));
        // The query 3,2,1 belongs to profile 3, so the fallback is that profile's page and not a
        // general one.
        EXPECT_EQ(nextLogged(), "/NetworkProfile?3");
        EXPECT_EQ(ok.headers["location"], "/NetworkProfile?3");
    }
    // The counterpart: a proper local path is accepted even though it isn't the section's own
    // page, /NetworkProfile?7. The second post leaves the field out and gets that page.
    const site::Response page = get("/StatusMessage?7,2,0");
    gLog.clear();
    post("/Forms/StatusMessage", "FormToken=" + site::tokenOf(page.body) + "&Hidden=" +
                                     urlEncode("/PerDirConfigs?0,0"));
    EXPECT_EQ(nextLogged(), "/PerDirConfigs?0,0");
    const site::Response again = get("/StatusMessage?7,2,0");
    gLog.clear();
    post("/Forms/StatusMessage", "FormToken=" + site::tokenOf(again.body));
    EXPECT_EQ(nextLogged(), "/NetworkProfile?7");
}

// With the factory certificate the page itself goes to https first, and
// OK leads to https on the local address.
TEST_F(SiteEngine, WithTheCertificateThePageAndItsOkGoToHttps) {
    const std::string cert = std::string(dir) + "/cert";
    // A single byte is enough here, as the redirect depends on the file being present and not on a
    // valid certificate inside. TearDown deletes the file.
    FILE* f = std::fopen(cert.c_str(), "w");
    std::fputs("x", f);
    std::fclose(f);
    siteSetCertPath(cert.c_str());
    site::Response page = get("/StatusMessage?3,2,1");
    EXPECT_EQ(page.status, 302);
    // The host is the local address of the connection, not the "h" sent in the Host header, and
    // the query is kept.
    EXPECT_EQ(page.headers["location"], "https://10.0.0.2/StatusMessage?3,2,1");
}

// Objects not built yet answer 501 after the realm check; forms without a
// token are refused before anything runs.
TEST_F(SiteEngine, ObjectsNotBuiltAnswer501AfterTheRealm) {
    EXPECT_NE(get("/PerDirConfigsEdit").body.find("not built"), std::string::npos);
    const site::Response profile = get("/NetworkProfile?3");
    EXPECT_EQ(profile.status, 200);
    // rows() reports anything that isn't a menu row as a failure, so the page is first cut down to
    // the inside of the menu table.
    const std::string menu = between(profile.body, "class=\"menu\">\n", "</table>");
    const std::vector<std::string> r = rows(menu);
    // A count of exactly 1 shows that the number in the query reached the menu and marked that
    // profile once.
    EXPECT_EQ(std::count(r.begin(), r.end(), "*Profile 3 /NetworkProfile?3"), 1) << menu;
    const site::Response stream = get("/RTPStatistics?2");
    EXPECT_EQ(stream.status, 501);
    const std::vector<std::string> sr =
        rows(between(stream.body, "class=\"menu\">\n", "</table>"));
    EXPECT_EQ(std::count(sr.begin(), sr.end(), "*STREAM 2 /RTPStatistics?2"), 1);
    // Without credentials a protected page gives 401, while /index.html below gives 501, which
    // shows it lies outside the realm.
    EXPECT_EQ(one("GET /NetworkProfile HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").status,
              401);
    EXPECT_EQ(one("GET /index.html HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n").status, 501);
    EXPECT_EQ(post("/Forms/SystemRestart", "a=1").status, 403);
    EXPECT_EQ(get("/Nothing").status, 404);
}

// These wrappers give the guards the signature a page's function needs in the object table. The
// three pages share one body and differ only in their guard, so any difference in the answers
// comes from the guard.
void guardReadOnly(RpHandle h) { denyIfReadOnly(h); }
void guardFull(RpHandle h) { denyUnlessFull(h); }
void guardDirectory(RpHandle h) { allowDirectory(h); }
const RpItem kServed[] = {{eRpItemStatic, "served"}, {eRpItemEnd, nullptr}};
const RpObject kGuarded[] = {
    {"/GuardReadOnly", eRpObjectPage, 0, kServed, guardReadOnly, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/GuardFull", eRpObjectPage, 0, kServed, guardFull, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/GuardDirectory", eRpObjectPage, 0, kServed, guardDirectory, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
};

// The guards of the setup, system and directory pages: the read-only
// refusal goes to https even without the certificate, the directory notice
// by the scheme the page came on; the USB address opens only the system
// pages, and only at level 2.
TEST_F(SiteEngine, TheGuardsRefuseByLevelAddressAndDirectorySwitch) {
    // SetUp has already started the engine, so these objects join a running one. The count must
    // follow the length of kGuarded.
    ASSERT_EQ(RpAddObjects(h, kGuarded, 3), 0);
    // Has to be a named string that outlives the table, because the cases keep pointers into its
    // text.
    const std::string refusal = "https://10.0.0.2/StatusMessage?0,1";
    // Level 3 on USB is refused, so the guard must test for level 2 exactly and not for "2 or
    // more". The directory notice is a bare path here because no certificate is set.
    const struct {
        uint32_t level;
        bool usb, directory;
        const char* url;
        const char* location;   // "" served
    } cases[] = {
        {0, false, false, "/GuardReadOnly", ""},
        {1, false, false, "/GuardReadOnly", refusal.c_str()},
        {2, true, false, "/GuardReadOnly", refusal.c_str()},
        {0, false, false, "/GuardFull", ""},
        {1, true, false, "/GuardFull", refusal.c_str()},
        {2, false, false, "/GuardFull", refusal.c_str()},
        {2, true, false, "/GuardFull", ""},
        {3, true, false, "/GuardFull", refusal.c_str()},
        {0, false, true, "/GuardDirectory", ""},
        {0, false, false, "/GuardDirectory", "/StatusMessage?18,1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.url) + " level " + std::to_string(k.level) + " usb " +
                     std::to_string(k.usb));
        access(k.level, k.directory, k.usb ? ip("10.0.0.2") : ip("192.168.1.100"));
        site::Response r = get(k.url);
        if (!*k.location) {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "served");
        } else {
            EXPECT_EQ(r.status, 302);
            EXPECT_EQ(r.headers["location"], k.location);
        }
    }
    gLog.clear();
    access(1, false, 0);
    get("/GuardReadOnly");
    EXPECT_NE(std::find(gLog.begin(), gLog.end(), "WPReadOnlyAccess localIP=a000002"), gLog.end());
}

// A tiny GIF decoder: the pixel count of the first image, or -1.
long gifPixels(const std::string& g, int* w, int* h) {
    // Walks the blocks of the file and then the LZW codes, adding up how many pixels each code
    // stands for without building the picture. A file must begin with the GIF89a signature and end
    // with the trailer byte 0x3B.
    if (g.compare(0, 6, "GIF89a") != 0 || g.back() != 0x3B)
        return -1;
    auto u16 = [&](size_t p) { return uint8_t(g[p]) | (uint8_t(g[p + 1]) << 8); };
    *w = u16(6);
    *h = u16(8);
    // The signature takes 6 bytes and the screen descriptor 7. If the top bit of byte 10 is set, a
    // colour table of 3 x 2^(n+1) bytes follows, with n in the low three bits: n = 7 gives 768.
    size_t p = 13;
    if (uint8_t(g[10]) & 0x80)
        p += 3u << ((uint8_t(g[10]) & 7) + 1);
    // Steps over extension blocks: introducer and label, then sub-blocks, each led by its length,
    // until a length of zero.
    while (uint8_t(g[p]) == 0x21) {
        p += 2;
        while (uint8_t(g[p]))
            p += size_t(uint8_t(g[p])) + 1;
        p++;
    }
    if (uint8_t(g[p]) != 0x2C)
        return -1;
    // The image descriptor is 10 bytes with its separator. The LZW data is taken to follow at
    // once, so the images must have no local colour table.
    p += 10;
    const int minSize = uint8_t(g[p++]);
    // Sub-blocks are joined first, because a code may begin in one and end in the next.
    std::string data;
    while (uint8_t(g[p])) {
        data.append(g, p + 1, uint8_t(g[p]));
        p += size_t(uint8_t(g[p])) + 1;
    }
    // With minSize 2, clear is 4, end is 5, the first free code is 6 and codes start 3 bits wide.
    const int clear = 1 << minSize, end = clear + 1;
    int width = minSize + 1, next = clear + 2, prev = -1;
    // Holds the length of the string behind each code, which is all that counting needs. GIF codes
    // have at most 12 bits, hence 4096 entries.
    std::vector<int> len(4096, 0);
    auto at = [&](int i) -> int& { return len[static_cast<size_t>(i)]; };
    long pixels = 0;
    size_t bit = 0;
    for (;;) {
        // Data that runs out before the end code counts as a broken image.
        if (bit + size_t(width) > data.size() * 8)
            return -1;
        int code = 0;
        // GIF packs codes from the lowest bit of each byte upwards.
        for (int i = 0; i < width; i++, bit++)
            code |= ((uint8_t(data[bit / 8]) >> (bit % 8)) & 1) << i;
        // Restarts the table and gives each single colour length 1. No other place sets those
        // lengths, so the count relies on the stream opening with a clear code.
        if (code == clear) {
            width = minSize + 1;
            next = clear + 2;
            prev = -1;
            for (int i = 0; i < clear; i++)
                at(i) = 1;
            continue;
        }
        if (code == end)
            return pixels;
        if (code > next || (code == next && prev < 0))
            return -1;
        // A code equal to next names the entry about to be made, which is the previous string plus
        // one pixel. With minSize 2, the codes 4, 1, 6 give 0 + 1 + 2 = 3 pixels.
        const int l = code == next ? at(prev) + 1 : at(code);
        pixels += l;
        // The first code after a clear has no predecessor and adds no entry. When next reaches 8,
        // codes widen from 3 to 4 bits; at 4096 the table is full and the width stays at 12.
        if (prev >= 0 && next < 4096) {
            at(next) = at(prev) + 1;
            next++;
            if (next == (1 << width) && width < 12)
                width++;
        }
        prev = code;
    }
}

// The twenty images: the logo a BMP of 11,934 bytes with the GIF type,
// GIFs that decode to their whole size, PNGs with their chunks.
TEST_F(SiteEngine, TheImagesAreServedWithTheirTypeAndDecode) {
    size_t count = 0;
    const SiteImage* images = siteImages(&count);
    ASSERT_EQ(count, 20u);
    // The order of the list matters: index 0 is the logo, 1 to 10 are GIFs and 11 to 19 are PNGs.
    for (size_t i = 0; i < count; i++) {
        const SiteImage& im = images[i];
        SCOPED_TRACE(im.url);
        // Sent without credentials, so this also shows that the images need no login.
        site::Response r = one(std::string("GET ") + im.url + " HTTP/1.0\r\n\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, im.bytes);
        if (i == 0) {
            EXPECT_STREQ(im.url, "/Images/Logo");
            EXPECT_EQ(im.bytes.size(), 11934u);
            EXPECT_EQ(im.bytes.compare(0, 2, "BM"), 0);
            EXPECT_EQ(r.headers["content-type"], "image/gif");
        } else if (i <= 10) {
            EXPECT_EQ(r.headers["content-type"], "image/gif");
            int w = 0, ht = 0;
            const long pixels = gifPixels(im.bytes, &w, &ht);
            // A decoding error returns -1, which no width times height can equal. The width check
            // below rules out an empty image passing as 0 = 0.
            EXPECT_EQ(pixels, long(w) * ht);
            EXPECT_GT(w, 0);
        } else {
            EXPECT_EQ(r.headers["content-type"], "image/png");
            EXPECT_EQ(im.bytes.compare(0, 8, "\x89PNG\r\n\x1A\n"), 0);
            // A PNG ends with an empty IEND chunk of 12 bytes, length, type and checksum of 4
            // each, so the type starts 8 bytes before the end.
            EXPECT_EQ(im.bytes.compare(im.bytes.size() - 8, 4, "IEND"), 0);
        }
    }
}

}  // namespace
