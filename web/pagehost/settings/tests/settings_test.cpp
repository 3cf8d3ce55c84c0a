/*
 * Drives the USB, site survey, password, Wavelink, clock and restart pages with raw HTTP requests
 * over an in-memory port, then checks the answer, the shared phone record and the calls made
 * outside the server. The fixture builds the record, a temporary folder, the hooks and the engine
 * anew for each test, and the hook functions report to the running test's Calls object through
 * gCalls. A form post needs a token taken from the form's page, so the token must be fetched while
 * access still allows that page. Resets and restarts follow the answer after a delay, so tests
 * call settingsPagesStop before reading their final counts.
 */
#include <arpa/inet.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cfg_record.h"
#include "fake_port.h"
#include "page_fixture.h"
#include "mosk_cfg.h"
#include "pagehost.h"
#include "settings_pages.h"
#include "site.h"

// The file port stands apart from these pages.
void SfBeginRequest(stcpConnection) {}

namespace {

// What the pages called outside the server.
struct Calls {
    // The result the three store hooks report: true becomes 1 for success and false becomes 0 for
    // failure. It does not stop the setter from running.
    bool storeOk = true;
    // What the address probe answers; the USB test sets 1 to mean that another station holds the
    // address.
    int dupAnswer = 0;
    std::vector<std::string> dupAsked;
    // The reset, restart and sleep counters are atomic because those hooks serve work that goes on
    // after a page's answer, so they may run beside the test's own thread.
    std::atomic<int> resets{0};
    std::atomic<int> restarts{0};
    std::atomic<uint32_t> sleptMs{0};
    std::vector<time_t> times;
    // 1300000000 is 13 March 2011, 07:06:40 UTC. It falls in March in every time zone, which the
    // last clock test relies on.
    time_t now = 1300000000;
    int accounts = 0;
};
// The hooks are plain function pointers with no context argument, so they find the test's state
// here. They use it without a null check, so it must be set before a hook can run and cleared only
// after the pages have stopped.
Calls* gCalls = nullptr;

// The comma runs the real setter first and then yields storeOk, so the setter has acted on the
// shared record even when the hook reports a failure. The USB and Wavelink hooks work the same
// way.
int storeMisc(const MiscSettings* m) { return setMiscSettings(m) , gCalls->storeOk; }
int storeUsb(const USBSettings* u) { return setUSBSettings(u), gCalls->storeOk; }
int storeWavelink(const WavelinkSettings* w) { return setWavelinkSettings(w), gCalls->storeOk; }
int dup(const char* ifname, const char* address) {
    gCalls->dupAsked.push_back(std::string(ifname) + " " + address);
    return gCalls->dupAnswer;
}
// The comma counts the call and then returns 0, whatever the count is; restart does the same.
int reset() { return ++gCalls->resets, 0; }
int restart() { return ++gCalls->restarts, 0; }
// Moves the fake clock too, so a page drawn after the post shows the time just set.
int setTime(time_t t) {
    gCalls->times.push_back(t);
    gCalls->now = t;
    return 0;
}
time_t now() { return gCalls->now; }
// Returns at once and only adds up the delay, so tests can compare the total with
// kSettingsRestartDelayMs without waiting for it.
void sleepMs(uint32_t ms) { gCalls->sleptMs += ms; }
// Besides counting, this calls the real registration, because the password test needs the engine
// itself to refuse the old password afterwards.
void account(RpHandle h) {
    gCalls->accounts++;
    registerAdminAccount(h);
}

// inet_addr gives network byte order, the form in which the record's address fields are filled and
// compared here.
uint32_t ip(const char* text) { return inet_addr(text); }

// The shared record in the test's own IPC namespace, the module's pages on
// the engine with the in-memory port, and the outside calls recorded.
class SettingsPages : public ::testing::Test {
protected:
    pagetest::Record record;
    // A shortcut into the shared record, valid only between SetUp and TearDown.
    PhoneConfig* rec = nullptr;
    RpHandle h = nullptr;
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // string constant.
    char dir[32] = "/tmp/settings-test-XXXXXX";
    Calls calls;
    // The password that auth() sends with each request. It starts equal to the record's and the
    // engine's; a test that changes the account must change this as well or its next requests get
    // 401.
    std::string password = "oldsecret";

    void SetUp() override {
        gCalls = &calls;
        record.create();
        rec = record.rec;
        std::strcpy(rec->misc.adminPassword, password.c_str());
        // Static addressing is on at the start. The form and the record count differently: the
        // form sends 1 for automatic and 2 for static, while useStaticDhcp holds 0 and 1.
        rec->usb = {1, ip("192.168.1.2"), ip("255.255.255.0"), {ip("192.168.1.1")}, {}};
        ASSERT_NE(mkdtemp(dir), nullptr);
        // The folder has just been made and nothing creates this file, so the site finds no
        // certificate and the pages are served directly on port 80.
        siteSetCertPath((std::string(dir) + "/no-cert").c_str());
        settingsSetSurveyPath((std::string(dir) + "/sitesurvey.html").c_str());
        const SettingsHooks hooks = {storeMisc, storeUsb, storeWavelink, dup,   reset,
                                     restart,   setTime,  now,           sleepMs, account};
        settingsSetHooks(&hooks);
        // The site's page list outlives a single test, while the engine does not. The flag keeps a
        // second test in the same process from adding the same pages again.
        static bool added = false;
        if (!added) {
            size_t n = 0;
            const SitePage* p = settingsPages(&n);
            siteAddPages(p, n);
            added = true;
        }
        fake::reset();
        RpConfig cfg{};
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        // Taken after siteAddPages, so that the objects handed to the engine include the settings
        // pages.
        const PhSite* s = phSite();
        ASSERT_EQ(RpAddObjects(h, s->objects, s->count), 0);
        ASSERT_EQ(RpAddPort(h, 80, 0), 0);
        ASSERT_EQ(RpAddUser(h, "admin", password.c_str(), 1, 0, 0), 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    void TearDown() override {
        // Comes first because work still pending after an answer calls the hooks, and they need
        // gCalls and the record, both of which are taken away below.
        settingsPagesStop();
        RpStopEngine(h);
        settingsSetHooks(nullptr);
        settingsSetSurveyPath(nullptr);
        siteSetCertPath(nullptr);
        // rmdir removes only an empty folder, so the report that the survey test may have written
        // has to go first.
        unlink((std::string(dir) + "/sitesurvey.html").c_str());
        rmdir(dir);
        record.remove();
        rec = nullptr;
        gCalls = nullptr;
    }
    // Sends one request on a new connection. The first run lets the engine take up the connection,
    // the second lets it read the request and answer. The last response parsed is returned, or a
    // default one when there was no answer.
    site::Response one(const std::string& bytes) {
        int s = fake::connect();
        fake::run(h);
        fake::feed(s, bytes);
        fake::run(h);
        auto rs = site::parseResponses(fake::session(s).fromServer);
        return rs.empty() ? site::Response() : rs.back();
    }
    std::string auth() { return "Authorization: " + site::basic("admin", password) + "\r\n"; }
    site::Response get(const std::string& url) {
        return one("GET " + url + " HTTP/1.1\r\nHost: h\r\n" + auth() + "Connection: close\r\n\r\n");
    }
    // A fresh token from the form's page, then the fields.
    site::Response post(const std::string& page, const std::string& url, const std::string& body) {
        // This is a request of its own, made with the access in force now. A test that posts after
        // access was withdrawn must take its token earlier and build the request by hand, since
        // the page would then redirect and carry no token.
        const std::string token = site::tokenOf(get(page).body);
        EXPECT_FALSE(token.empty());
        // The body is sent as given, so callers must already have URL-encoded it: a space as +, a
        // comma as %2C.
        const std::string all = "FormToken=" + token + "&" + body;
        return one("POST " + url + " HTTP/1.1\r\nHost: h\r\n" + auth() +
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(all.size()) + "\r\nConnection: close\r\n\r\n" + all);
    }
    // The password form is sent as multipart data, so the values go in as they are, without URL
    // encoding.
    site::Response postPasswd(const std::string& old, const std::string& fresh,
                              const std::string& confirm) {
        const std::string token = site::tokenOf(get("/ChangePasswd").body);
        EXPECT_FALSE(token.empty());
        const std::string b = "XyZboundary";
        std::string body;
        const std::pair<const char*, std::string> parts[] = {
            {"FormToken", token},        {"OldPassword", old},   {"NewPassword", fresh},
            {"ConfirmPassword", confirm}, {"Save", "Save"}};
        // Each part is a delimiter line, one header, an empty line and the value; the line break
        // after the value belongs to the next delimiter and is not part of the password.
        for (const auto& [name, value] : parts)
            body += "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name +
                    "\"\r\n\r\n" + value + "\r\n";
        // The two trailing dashes mark the end of the form; the body is then complete and its size
        // can go into Content-Length.
        body += "--" + b + "--\r\n";
        return one("POST /Forms/ChangePasswd HTTP/1.1\r\nHost: h\r\n" + auth() +
                   "Content-Type: multipart/form-data; boundary=" + b +
                   "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body);
    }
    // Gives an empty string when the answer has no such header. The lookup uses the lower-case
    // name under which parsed headers are kept.
    static std::string location(const site::Response& r) {
        auto it = r.headers.find("location");
        return it == r.headers.end() ? "" : it->second;
    }
    // Returns the whole first input tag with this name, or an empty string. The name is pasted
    // into the pattern unescaped, so a caller can extend the match: DHCPEnabled" value="2 picks
    // the radio button whose value 2 directly follows its name.
    static std::string input(const std::string& html, const std::string& name) {
        std::smatch m;
        const std::regex re("<input[^>]*name=\"" + name + "\"[^>]*>");
        return std::regex_search(html, m, re) ? m.str() : "";
    }
    static std::vector<std::string> rows(const std::string& html, const std::string& cls) {
        std::vector<std::string> out;
        const std::regex re("<tr class=\"" + cls + "\"><td>(.*?)</td><td>(.*?)</td></tr>");
        for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
            out.push_back((*it)[1].str() + "=" + (*it)[2].str());
        return out;
    }
};

// ---------------------------------------------------------------------------
// USB.

// The page shows the stored choice and addresses; a static address and mask
// are stored; automatic keeps the stored ones (its fields are not sent).
TEST_F(SettingsPages, UsbStaticIsStoredAndAutomaticKeepsTheAddresses) {
    const site::Response page = get("/USBSettings");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_NE(input(page.body, "DHCPEnabled\" value=\"2").find("checked"), std::string::npos)
        << page.body;
    EXPECT_NE(input(page.body, "IPAddress").find("value=\"192.168.1.2\""), std::string::npos);
    EXPECT_NE(page.body.find("return validate_form();"), std::string::npos);

    site::Response r = post("/USBSettings", "/Forms/USBSettings",
                            "DHCPEnabled=2&IPAddress=10.1.2.3&SubnetMask=255.255.0.0&Save=Save");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rec->usb.useStaticDhcp, 1u);
    EXPECT_EQ(rec->usb.ipAddr, ip("10.1.2.3"));
    EXPECT_EQ(rec->usb.subnetMask, ip("255.255.0.0"));
    // The form has no gateway field, so storing a new address must carry the old gateway over.
    EXPECT_EQ(rec->usb.gateways[0], ip("192.168.1.1"));
    EXPECT_EQ(calls.dupAsked, std::vector<std::string>{"usb0 10.1.2.3"});

    r = post("/USBSettings", "/Forms/USBSettings", "DHCPEnabled=1&Save=Save");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(rec->usb.useStaticDhcp, 0u);
    // The post carried no address fields, so these values can only come from the earlier static
    // save.
    EXPECT_EQ(rec->usb.ipAddr, ip("10.1.2.3"));
    EXPECT_EQ(rec->usb.subnetMask, ip("255.255.0.0"));
    EXPECT_EQ(calls.dupAsked.size(), 1u) << "automatic addressing probes nothing";

    EXPECT_EQ(rows(get("/USBSettingsInformation").body, "info"),
              (std::vector<std::string>{"DHCP Enabled=Yes", "IP Address=10.1.2.3",
                                        "Subnet Mask=255.255.0.0"}));
}

// An address another station holds, a value the script refuses, or a failed
// store changes nothing, each with its answer.
TEST_F(SettingsPages, UsbRefusalsStoreNothing) {
    // A copy of the whole block: the byte comparison below also covers fields the form never
    // sends, and the copy puts the record back after the failed store.
    const USBSettings before = rec->usb;
    calls.dupAnswer = 1;
    site::Response r = post("/USBSettings", "/Forms/USBSettings",
                            "DHCPEnabled=2&IPAddress=10.1.2.3&SubnetMask=255.255.0.0");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(location(r), "/StatusMessage?4,1");
    EXPECT_EQ(std::memcmp(&rec->usb, &before, sizeof before), 0);
    // Back to a free address, so that the refusals below come from checking the values and not
    // from the probe.
    calls.dupAnswer = 0;

    struct Case {
        const char* body;
        const char* field;
    };
    const Case cases[] = {
        {"DHCPEnabled=2&IPAddress=0.0.0.0&SubnetMask=255.0.0.0",
         "(IPAddress: IP Address: 0.0.0.0 is an invalid IP address.)"},
        {"DHCPEnabled=2&IPAddress=0.1.2.3&SubnetMask=255.0.0.0",
         "(IPAddress: IP Address: 0.1.2.3 is an invalid IP address.)"},
        {"DHCPEnabled=2&IPAddress=255.255.255.255&SubnetMask=255.0.0.0",
         "(IPAddress: IP Address: 255.255.255.255 is an invalid IP address.)"},
        {"DHCPEnabled=2&IPAddress=10.1.2.3&SubnetMask=0.0.0.0",
         "(SubnetMask: 0.0.0.0 is invalid subnet mask.)"},
        {"DHCPEnabled=2&IPAddress=10.1.2.3&SubnetMask=0.255.0.0",
         "(SubnetMask: 0.255.0.0 is invalid subnet mask.)"},
        {"DHCPEnabled=2&IPAddress=10.1.2.300&SubnetMask=255.0.0.0", "(IPAddress)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        r = post("/USBSettings", "/Forms/USBSettings", c.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("/RpError/ErrorItem"), std::string::npos);
        EXPECT_NE(r.body.find(c.field), std::string::npos) << r.body;
    }
    calls.storeOk = false;
    r = post("/USBSettings", "/Forms/USBSettings", "DHCPEnabled=1");
    EXPECT_EQ(location(r), "/StatusMessage?0,0");
    rec->usb = before;   // the platform's setter wrote the block all the same
    // Read-only: nothing is stored.
    calls.storeOk = true;
    // Taken while access is still full; post() would ask for the page after the change and find no
    // form there.
    const std::string token = site::tokenOf(get("/USBSettings").body);
    rec->sccp.webAccess = 1;
    const std::string body = "FormToken=" + token + "&DHCPEnabled=1";
    r = one("POST /Forms/USBSettings HTTP/1.1\r\nHost: h\r\n" + auth() +
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(location(r).find("/StatusMessage?0,1"), std::string::npos);
    // DHCPEnabled=1 would have stored 0 here, so a 1 shows that the post was not carried out.
    EXPECT_EQ(rec->usb.useStaticDhcp, 1u);
}

// The site survey leads to the report when the handset wrote one, else to
// section 17's message.
TEST_F(SettingsPages, SiteSurveyLeadsToTheReportOrItsMessage) {
    site::Response r = get("/SiteSurvey");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(location(r), "/StatusMessage?17,0");
    // The temporary stream closes at the end of this statement, so the report is complete on disk
    // before the next request looks for it.
    std::ofstream(std::string(dir) + "/sitesurvey.html") << "<html>survey</html>";
    r = get("/SiteSurvey");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(location(r), "/FS/log/sitesurvey.html");
}

// ---------------------------------------------------------------------------
// Password.

// A new password is stored and the account takes it at once: the old one is
// refused on the next request.
TEST_F(SettingsPages, ANewPasswordTakesEffectAtOnce) {
    const site::Response page = get("/ChangePasswd");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(input(page.body, "NewPassword").find("maxlength"), std::string::npos);
    EXPECT_NE(page.body.find("return validate_passwd();"), std::string::npos);
    site::Response r = postPasswd("oldsecret", "new12345", "new12345");
    EXPECT_EQ(location(r), "/StatusMessage?15,0");
    EXPECT_STREQ(rec->misc.adminPassword, "new12345");
    EXPECT_EQ(calls.accounts, 1);
    // The password member still holds the old value, so this request logs in with it and must be
    // refused.
    EXPECT_EQ(get("/ChangePasswd").status, 401);
    password = "new12345";
    EXPECT_EQ(get("/ChangePasswd").status, 200);
}

// The refusals in their order, each storing nothing.
TEST_F(SettingsPages, PasswordRefusalsInTheirOrder) {
    struct Case {
        std::string old, fresh, confirm;
        const char* url;
    };
    // Most rows break several rules at once, so the answer shows which check comes first. Row one
    // has a 33-character password, a different confirmation and a wrong old password, yet gets
    // 15,4 for length. Seven characters give 15,3, a mismatch 15,2, and a wrong old password,
    // compared with case, 15,1. In the last row the overlong confirmation wins over the mismatch.
    const Case cases[] = {
        {"wrong", std::string(33, 'a'), "different1", "/StatusMessage?15,4"},
        {"wrong", "new1234", "new1234", "/StatusMessage?15,3"},
        {"wrong", "new12345", "new12346", "/StatusMessage?15,2"},
        {"wrong", "new12345", "new12345", "/StatusMessage?15,1"},
        {"OLDSECRET", "new12345", "new12345", "/StatusMessage?15,1"},
        {"oldsecret", "new12345", std::string(33, 'b'), "/StatusMessage?15,4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(location(postPasswd(c.old, c.fresh, c.confirm)), c.url);
        EXPECT_STREQ(rec->misc.adminPassword, "oldsecret");
    }
    EXPECT_EQ(calls.accounts, 0);
    // A failed store keeps the old password in the record and the account.
    calls.storeOk = false;
    // storeMisc runs the setter even while it reports failure, so this checks what the record
    // holds once the answer is out, not merely that a store was skipped.
    EXPECT_EQ(location(postPasswd("oldsecret", "new12345", "new12345")), "/StatusMessage?0,0");
    EXPECT_STREQ(rec->misc.adminPassword, "oldsecret");
    EXPECT_EQ(calls.accounts, 0);
    EXPECT_EQ(get("/ChangePasswd").status, 200);
}

// With the configuration's password the page leads to 15/5, and a post made
// by hand changes nothing.
TEST_F(SettingsPages, TheConfigurationsPasswordIsNotChangedHere) {
    const std::string token = site::tokenOf(get("/ChangePasswd").body);
    rec->sccp.admin_password_tag_exists = 1;
    site::Response r = get("/ChangePasswd");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(location(r), "/StatusMessage?15,5");
    // The page gives out a token only while the tag is off, so the tag is lifted for this one
    // request and set again before the post.
    rec->sccp.admin_password_tag_exists = 0;
    const std::string fresh = site::tokenOf(get("/ChangePasswd").body);
    rec->sccp.admin_password_tag_exists = 1;
    const std::string b = "B0";
    // Built by hand because postPasswd would fetch its token with the tag set and get the redirect
    // instead of the form.
    const std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"FormToken\"\r\n\r\n" +
                             fresh + "\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"OldPassword\"\r\n\r\n"
                             "oldsecret\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"NewPassword\"\r\n\r\n"
                             "new12345\r\n--" + b +
                             "\r\nContent-Disposition: form-data; name=\"ConfirmPassword\"\r\n\r\n"
                             "new12345\r\n--" + b + "--\r\n";
    r = one("POST /Forms/ChangePasswd HTTP/1.1\r\nHost: h\r\n" + auth() +
            "Content-Type: multipart/form-data; boundary=" + b + "\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(location(r), "/StatusMessage?15,5");
    EXPECT_STREQ(rec->misc.adminPassword, "oldsecret");
    (void)token;
}

// ---------------------------------------------------------------------------
// Wavelink.

// Saving with the agent disabled sends no reset, enabled sends one; a value
// with markup characters is shown escaped once and stored as typed.
TEST_F(SettingsPages, WavelinkSavesResetsOnlyWhenEnabledAndEscapesOnce) {
    std::strcpy(rec->wavelink.altServer, "10.0.0.9");
    std::strcpy(rec->wavelink.server, "10.0.0.1");
    std::strcpy(rec->wavelink.enablerVersion, "1.2");
    // WavelinkEnabled=2 means disabled and DHCPEnabled=1 means the server address is found
    // automatically. The value a%3Cb%26c decodes to a<b&c.
    site::Response r = post("/WavelinkSettings", "/Forms/WavelinkSettings",
                            "WavelinkEnabled=2&DHCPEnabled=1&FirstParamName=Site&"
                            "FirstParamValue=a%3Cb%26c&Save=Save");
    EXPECT_EQ(r.status, 200) << r.body;
    // Lets pending work finish, so a reset wrongly sent would already be counted. The pages go on
    // answering after it.
    settingsPagesStop();
    EXPECT_EQ(calls.resets, 0);
    EXPECT_EQ(rec->wavelink.enable, 0u);
    // A parameter's name and value lie side by side in custom: the first name at 0 and its value
    // at 1.
    EXPECT_STREQ(rec->wavelink.custom[0], "Site");
    EXPECT_STREQ(rec->wavelink.custom[1], "a<b&c");
    EXPECT_STREQ(rec->wavelink.altServer, "10.0.0.9") << "kept while automatic";
    const site::Response page = get("/WavelinkSettings");
    // Escaping twice would turn the < into &amp;lt; and this search would fail.
    EXPECT_NE(input(page.body, "FirstParamValue").find("value=\"a&lt;b&amp;c\""),
              std::string::npos)
        << input(page.body, "FirstParamValue");
    EXPECT_NE(input(page.body, "IPAddress").find("value=\"10.0.0.9\""), std::string::npos);

    r = post("/WavelinkSettings", "/Forms/WavelinkSettings",
             "WavelinkEnabled=1&DHCPEnabled=2&IPAddress=10.0.0.7&Save=Save");
    EXPECT_EQ(r.status, 200);
    settingsPagesStop();
    EXPECT_EQ(calls.resets, 1);
    // Exactly one delay in all: the earlier save with the agent disabled slept for nothing.
    EXPECT_EQ(calls.sleptMs, kSettingsRestartDelayMs) << "the answer goes first";
    EXPECT_STREQ(rec->wavelink.altServer, "10.0.0.7");
    EXPECT_EQ(rec->wavelink.useAltServer, 1u);
    EXPECT_EQ(rows(get("/WavelinkSettingsInformation").body, "info"),
              (std::vector<std::string>{"Enabler Version=1.2", "Server Enabled=True",
                                        "Alternate Server Specified=True",
                                        "Alternate Server IP Address=10.0.0.7",
                                        "DHCP Provided Server IP Address=10.0.0.1"}));
    EXPECT_EQ(rows(get("/WavelinkSettingsInformation").body, "custom").at(0), "Site=a&lt;b&amp;c");
}

// A failed store answers Process Error and sends no reset; names the script
// refuses and a bad alternate server are refused with nothing stored.
TEST_F(SettingsPages, WavelinkRefusalsStoreNothingAndSendNoReset) {
    rec->wavelink.enable = 1;
    std::strcpy(rec->wavelink.custom[0], "Keep");
    calls.storeOk = false;
    site::Response r = post("/WavelinkSettings", "/Forms/WavelinkSettings", "WavelinkEnabled=1");
    EXPECT_EQ(location(r), "/StatusMessage?0,0");
    EXPECT_EQ(calls.resets, 0);
    calls.storeOk = true;
    // A name with a space, a name with a hyphen, and an empty name that has a value. The last row
    // pairs an acceptable name with a bad server address, so "Keep" surviving there shows that one
    // bad field stops the whole form.
    const char* bad[] = {
        "FirstParamName=a%20b&FirstParamValue=1",
        "SecondParamName=a-b&SecondParamValue=1",
        "ThirdParamName=&ThirdParamValue=1",
        "FirstParamName=Changed&DHCPEnabled=2&IPAddress=0.0.0.0",
    };
    for (const char* body : bad) {
        SCOPED_TRACE(body);
        r = post("/WavelinkSettings", "/Forms/WavelinkSettings", body);
        EXPECT_EQ(r.status, 400);
        EXPECT_NE(r.body.find("/RpError/ErrorItem"), std::string::npos);
        EXPECT_STREQ(rec->wavelink.custom[0], "Keep");
    }
    // The count is read again once pending work is done, so it covers the failed store as well as
    // the refused posts.
    settingsPagesStop();
    EXPECT_EQ(calls.resets, 0);
}

// ---------------------------------------------------------------------------
// Date and time.

// The browser's local text and a specific time set the handset's clock;
// 31 February becomes 3 March; bad values give section 21's messages.
TEST_F(SettingsPages, TheClockIsSetFromTheLocalTextOrASpecificTime) {
    const site::Response page = get("/SystemTime");
    ASSERT_EQ(page.status, 200) << page.body;
    SiteDate shown{};
    timeToDate(calls.now, &shown);
    char text[60];
    // A backslash keeps the next letter from being read as a format code, so each group comes out
    // as &nbsp; and five of them stand between date and time. The browser's text posted below has
    // five spaces in the same place.
    formatDate("F D, Y&\\n\\b\\s\\p;&\\n\\b\\s\\p;&\\n\\b\\s\\p;&\\n\\b\\s\\p;&\\n\\b\\s\\p;H:I:S",
               text, sizeof text, &shown);
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
    EXPECT_NE(page.body.find("setInterval(tick, 1000)"), std::string::npos);

    site::Response r = post("/SystemTime", "/Forms/SystemTime",
                            "LocalDateAndTime=May+07%2C+2012+++++08%3A09%3A10&"
                            "SetLocal=Set+Phone+to+Local+Date+%26+Time");
    EXPECT_EQ(r.status, 200) << r.body;
    // The fields run from second to year, so this is 08:09:10 on 7 May 2012. Comparing through
    // dateToTime keeps the test independent of the time zone.
    SiteDate want{10, 9, 8, 7, 5, 2012};
    ASSERT_EQ(calls.times.size(), 1u);
    EXPECT_EQ(calls.times[0], dateToTime(&want));
    EXPECT_NE(r.body.find("May 07, 2012"), std::string::npos) << "the page shows the new time";

    // Month 2, day 31 (option 31), year 2011 (option 5).
    r = post("/SystemTime", "/Forms/SystemTime",
             "UserMonth=2&UserDay=31&UserYear=5&UserHours=10&UserMinutes=20&UserSeconds=30&"
             "SetSpecific=Set+Phone+to+Specific+Date+%26+Time");
    ASSERT_EQ(calls.times.size(), 2u);
    // February 2011 has 28 days, so day 31 runs 3 days past its end and lands on 3 March; the time
    // of day is unchanged.
    SiteDate march{30, 20, 10, 3, 3, 2011};
    EXPECT_EQ(calls.times[1], dateToTime(&march));

    struct Case {
        const char* body;
        const char* url;
    };
    // Hour 24 is past the last hour, 23, and x is no number, so both give 21,2. An unknown month
    // name and an empty text fail as local text and give 21,1.
    const Case cases[] = {
        {"UserMonth=1&UserDay=1&UserYear=5&UserHours=24&UserMinutes=0&UserSeconds=0&"
         "SetSpecific=Specific", "/StatusMessage?21,2"},
        {"UserMonth=1&UserDay=1&UserYear=5&UserHours=1&UserMinutes=0&UserSeconds=x&"
         "SetSpecific=Specific", "/StatusMessage?21,2"},
        {"LocalDateAndTime=Mai+07%2C+2012+++++08%3A09%3A10&SetLocal=Local", "/StatusMessage?21,1"},
        {"LocalDateAndTime=&SetLocal=Local", "/StatusMessage?21,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(location(post("/SystemTime", "/Forms/SystemTime", c.body)), c.url);
    }
    // Still the two calls from the good posts: none of the four bad ones reached the clock.
    EXPECT_EQ(calls.times.size(), 2u);
}

// A read-only administrator lands on the information page and cannot set
// the clock; with USB-only access only the USB address may.
TEST_F(SettingsPages, ReadOnlyAccessSeesTheTimeAndChangesNothing) {
    // Fetched before access is cut, because afterwards /SystemTime only redirects to the
    // information page. The refusal below therefore comes from the access level and not from a
    // missing token.
    const std::string token = site::tokenOf(get("/SystemTime").body);
    rec->sccp.webAccess = 1;
    const std::string body = "FormToken=" + token + "&LocalDateAndTime=May+07%2C+2012+++++08%3A09"
                             "%3A10&SetLocal=Local";
    site::Response r = one("POST /Forms/SystemTime HTTP/1.1\r\nHost: h\r\n" + auth() +
                           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_NE(location(r).find("/StatusMessage?0,1"), std::string::npos) << r.status;
    EXPECT_TRUE(calls.times.empty());
    r = get("/SystemTime");
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(location(r), "/SystemTimeInformation");
    r = get("/SystemTimeInformation");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("id=\"shown\">March"), std::string::npos) << r.body;
}

// ---------------------------------------------------------------------------
// Restart.

// "Restart" answers 22/0 and sends the request after the delay; two quick
// ones send two; "Cancel" leads home and sends none.
TEST_F(SettingsPages, RestartAnswersFirstThenAsksInitAfterTheDelay) {
    site::Response r = post("/SystemRestart", "/Forms/SystemRestart", "Cancel=Cancel");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(location(r), "/index.html");
    // Waits out pending work first; otherwise a restart still in its delay would be missed by the
    // count.
    settingsPagesStop();
    EXPECT_EQ(calls.restarts, 0);

    r = post("/SystemRestart", "/Forms/SystemRestart", "Restart=Restart");
    EXPECT_EQ(location(r), "/StatusMessage?22,0");
    r = post("/SystemRestart", "/Forms/SystemRestart", "Restart=Restart");
    EXPECT_EQ(location(r), "/StatusMessage?22,0");
    settingsPagesStop();
    EXPECT_EQ(calls.restarts, 2);
    // Each request waits its own full delay, so two quick ones are neither merged nor made to
    // share one.
    EXPECT_EQ(calls.sleptMs, 2 * kSettingsRestartDelayMs);

    rec->sccp.webAccess = 2;   // USB only, and this request is not on the USB address
    EXPECT_NE(location(get("/SystemRestart")).find("/StatusMessage?0,1"), std::string::npos);
}

}  // namespace
