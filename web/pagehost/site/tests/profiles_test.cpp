/*
 * Sends HTTP requests as raw bytes through the engine's in-memory port and checks the returned
 * HTML, the redirects and the shared configuration record behind the pages. ProfilePages builds a
 * new record and engine for each test, and ProfileEdit adds a second profile full of credentials.
 * A test changes the record directly, fetches a page and reads it back through small regex
 * helpers, or posts a form and compares the record. A post needs the token of a page fetched
 * before it, so a GET comes first. As stores report failure here, a save is judged by what the
 * record holds and not by its answer alone.
 */
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cfg_record.h"
#include "fake_port.h"
#include "page_fixture.h"
#include "mosk_status.h"
#include "ph_site.h"
#include "site.h"

// Defined outside the unnamed namespace so that it has external linkage and other objects can link
// to it.
const char* productTitle() { return "Varlo Wireless Phone MoskG"; }

namespace {

// The shared configuration record in the test's own IPC namespace, with four
// profiles; no prefsd runs, so a setter writes the block and reports failure.
class ProfilePages : public ::testing::Test {
protected:
    // Owns the shared memory and the semaphores; rec below is a plain copy of its pointer, usable
    // between SetUp and TearDown.
    pagetest::Record record;
    PhoneConfig* rec = nullptr;
    RpHandle h = nullptr;
    // A writable array because mkdtemp replaces the six X's in place; each test has its own
    // fixture object and so starts from the template again.
    char dir[32] = "/tmp/netpages-test-XXXXXX";

    // The record comes first so that it exists before the engine and the pages run.
    void SetUp() override {
        record.create();
        rec = record.rec;
        // The second profile's name and SSID hold characters that HTML must escape, and the third
        // profile is empty, so that both cases appear in every list. The first and last are the
        // enabled ones.
        const char* names[] = {"Office", "Lab <b>", "", "Spare"};
        const char* ssids[] = {"corp", "lab&co", "", "spare"};
        for (int i = 0; i < 4; i++) {
            std::strcpy(rec->profileNames[i], names[i]);
            std::strcpy(rec->wlanProfiles[i].ssid, ssids[i]);
            rec->wlanProfiles[i].enabled = i == 0 || i == 3;
        }
        ASSERT_NE(mkdtemp(dir), nullptr);
        // The test creates no file of this name in the new directory, so the path leads to
        // nothing, whatever the machine running the test has installed.
        siteSetCertPath((std::string(dir) + "/no-cert").c_str());
        fake::reset();
        RpConfig cfg{};
        h = RpInitEngine(&cfg);
        ASSERT_NE(h, nullptr);
        // Objects, port and user are registered before the engine starts, and the first pass
        // follows the start. The ASSERTs end SetUp at the first step that fails.
        const PhSite* s = phSite();
        ASSERT_EQ(RpAddObjects(h, s->objects, s->count), 0);
        ASSERT_EQ(RpAddPort(h, 80, 0), 0);
        ASSERT_EQ(RpAddUser(h, "admin", "secret", 1, 0, 0), 0);
        ASSERT_EQ(RpStartEngine(h), 0);
        ASSERT_EQ(RpFirstPass(h), 0);
        fake::run(h);
    }
    // Stops the engine before the record is detached, so that no page can run on memory that is no
    // longer mapped.
    void TearDown() override {
        RpStopEngine(h);
        siteSetCertPath(nullptr);
        // rmdir removes an empty directory only, which fits because the tests put nothing in it.
        rmdir(dir);
        record.remove();
        rec = nullptr;
    }
    // Opens a new session for each request and runs the engine twice, once for the connection and
    // once for the bytes. With no answer it returns a default Response, so that the caller's
    // status check fails instead of back() being called on an empty list.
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
    // The body is sent as it stands, so callers must write it already form-encoded; Content-Length
    // is taken from its size.
    site::Response post(const std::string& url, const std::string& body) {
        return one("POST " + url + " HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                   site::basic("admin", "secret") +
                   "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }
};

// Each profile's row as "cells|..." with tags removed but inputs kept as
// "[name=value checked]".
std::vector<std::string> profileRows(const std::string& html) {
    std::vector<std::string> out;
    // The lazy group stops at the first closing tag, which keeps the rows apart. A dot does not
    // match a line break here, so a row has to be on one line to be found.
    static const std::regex row("<tr id=\"profile(\\d)\">(.*?)</tr>");
    // Group 2 is the name, 3 the value and 4 the checked mark. The part between them is lazy
    // because a greedy one would swallow " checked" and leave group 4 empty.
    static const std::regex input("<input type=\"(\\w+)\" name=\"(\\w+)\"( value=\"[^\"]*\")?"
                                  "[^>]*?( checked)?>");
    static const std::regex tag("<[^>]*>");
    for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) {
        std::string cells = (*it)[2].str();
        // The order matters: inputs become bracketed text first, or the last step would delete
        // them with the other tags. Cell borders become bars next, while they can still be seen. A
        // checked box in the first cell thus ends as [ProfileEnabled1 value="on" checked] followed
        // by a bar.
        cells = std::regex_replace(cells, input, "[$2$3$4]");
        cells = std::regex_replace(cells, std::regex("</td><td[^>]*>"), "|");
        cells = std::regex_replace(cells, tag, "");
        out.push_back(cells);
    }
    return out;
}

// The list shows each profile's box, link, hidden SSID, name, SSID and
// status, escaped, and "Active" follows the status record's profile.
TEST_F(ProfilePages, TheListShowsEachProfileAndTheOneInUse) {
    // The status counts from 0, so 1 means Profile 2. The record's own selectedProfile stays at
    // -1, which shows that "Active" does not come from there.
    ASSERT_EQ(setSelectedProfileStatus(1), 1);
    const site::Response page = get("/NetworkProfiles");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_EQ(profileRows(page.body),
              (std::vector<std::string>{
                  "[ProfileEnabled1 value=\"on\" checked]|Profile 1[phidden1 value=\"corp\"]|"
                  "Office|corp|Inactive",
                  "[ProfileEnabled2 value=\"on\"]|Profile 2[phidden2 value=\"lab&amp;co\"]|"
                  "Lab &lt;b&gt;|lab&amp;co|Active",
                  "[ProfileEnabled3 value=\"on\"]|Profile 3[phidden3 value=\"\"]|||Inactive",
                  "[ProfileEnabled4 value=\"on\" checked]|Profile 4[phidden4 value=\"spare\"]|"
                  "Spare|spare|Inactive",
              }));
    // Links count profiles from 1, so this is the empty third profile, which has a link too.
    EXPECT_NE(page.body.find("href=\"/NetworkProfile?3\""), std::string::npos);
    EXPECT_NE(page.body.find("To enable a profile, SSID must be non-zero length"),
              std::string::npos);

    // With -1 no profile is in use, so every row must read Inactive. The information list shows
    // Yes or No in place of the boxes.
    ASSERT_EQ(setSelectedProfileStatus(-1), 1);
    const site::Response none = get("/NetworkProfilesInformation");
    ASSERT_EQ(none.status, 200);
    EXPECT_EQ(profileRows(none.body),
              (std::vector<std::string>{
                  "Profile 1|Yes|Office|corp|Inactive",
                  "Profile 2|No|Lab &lt;b&gt;|lab&amp;co|Inactive",
                  "Profile 3|No|||Inactive",
                  "Profile 4|Yes|Spare|spare|Inactive",
              }));
    EXPECT_NE(none.body.find("href=\"/NetworkProfileInformation?4\""), std::string::npos);
}

// A 32-character name and SSID are shown whole.
TEST_F(ProfilePages, AThirtyTwoCharacterNameIsShownWhole) {
    // The third profile is empty and disabled after SetUp, hence the "No" in its row and no older
    // text around the two long ones.
    const std::string n32(32, 'n'), s32(32, 's');
    std::strcpy(rec->profileNames[2], n32.c_str());
    std::strcpy(rec->wlanProfiles[2].ssid, s32.c_str());
    const site::Response page = get("/NetworkProfilesInformation");
    EXPECT_EQ(profileRows(page.body)[2], "Profile 3|No|" + n32 + "|" + s32 + "|Inactive");
}

// With read-only web access the list is refused and a post stores nothing.
TEST_F(ProfilePages, ReadOnlyAccessStoresNothing) {
    // A value of 1 is read-only access and 0 is full access. The information list still shows its
    // four rows, so the refusal concerns just the page that can edit.
    rec->sccp.webAccess = 1;
    const site::Response page = get("/NetworkProfiles");
    EXPECT_EQ(profileRows(page.body).size(), 0u);
    const site::Response info = get("/NetworkProfilesInformation");
    EXPECT_EQ(profileRows(info.body).size(), 4u);
    rec->sccp.webAccess = 0;
    // The token is fetched while access is full, because the refused page shows no form rows. The
    // post then carries a real token, and what stops it is the access setting.
    const std::string token = site::tokenOf(get("/NetworkProfiles").body);
    rec->sccp.webAccess = 1;
    // Leaves box 1 out and ticks box 2, the reverse of what is stored, so either flag would give
    // away a save.
    post("/Forms/NetworkProfiles", "FormToken=" + token + "&ProfileEnabled2=on");
    EXPECT_EQ(rec->wlanProfiles[0].enabled, 1);
    EXPECT_EQ(rec->wlanProfiles[1].enabled, 0);
}

// A profile that cannot be stored ends the save with the process error.
TEST_F(ProfilePages, AFailedStoreAnswersTheProcessError) {
    const std::string token = site::tokenOf(get("/NetworkProfiles").body);
    const site::Response r =
        post("/Forms/NetworkProfiles", "FormToken=" + token + "&ProfileEnabled2=on");
    EXPECT_EQ(r.status, 303);
    // Compares from "/Status" on, so that a scheme and host in front of the path do not matter.
    EXPECT_EQ(r.headers.at("location").substr(r.headers.at("location").find("/Status")),
              "/StatusMessage?0,0");
}

// Label and value of each row of one information table.
std::vector<std::string> infoRows(const std::string& html, const std::string& id) {
    // A missing table gives an empty list, which then fails the comparison with the expected rows.
    std::vector<std::string> out;
    const size_t start = html.find("<table id=\"" + id + "\"");
    if (start == std::string::npos)
        return out;
    // Cuts the page down to the one table, or the rows of later tables would be counted as well.
    const std::string t = html.substr(start, html.find("</table>", start) - start);
    // Both cells must be plain text: a row with a tag inside a cell is left out of the result.
    static const std::regex row("<tr><td>([^<]*)</td><td class=\"value\">([^<]*)</td></tr>");
    for (std::sregex_iterator it(t.begin(), t.end(), row), end; it != end; ++it)
        out.push_back((*it)[1].str() + "=" + (*it)[2].str());
    return out;
}

// One profile read-only: the four tables by their words, the certificate
// row only for EAP-TLS, the lock, "Unknown" past a table's words, no secret,
// and no password needed.
TEST_F(ProfilePages, TheInformationPageShowsTheFourTablesAndNoSecret) {
    // Index 1 is the profile that the pages call 2.
    WlanProfile& p = rec->wlanProfiles[1];
    // The modes are small numbers for which the page shows words: scan mode 2 is "Continuous",
    // authentication mode 6 is "EAP-TLS" and 802.11 mode 4 is "Auto, signal strength(RSSI)".
    p.scanMode = 2;
    p.callPowerSave = 1;
    p.wlanMode = 4;
    p.carriedByte = 1;
    p.authMode = 6;
    p.certType = 1;
    std::strcpy(p.username, "alice");
    std::strcpy(p.password, "Secret-Word");
    std::strcpy(p.preSharedKey, "Shared-Key-Text");
    std::strcpy(p.wepKeys[2].keyValue, "WepKeyValue13");
    NetworkProfile& n = rec->networkProfiles[1];
    n.useStaticDhcp = 1;
    // Addresses are stored in network byte order and written here for a little-endian machine:
    // 0x0200000a lies in memory as 0a 00 00 02, which is 10.0.0.2.
    n.ipAddr = 0x0200000a;
    n.subnetMask = 0x00ffffff;
    n.gateways[0] = 0x0100000a;
    n.dnsServers[0] = 0x0800000a;
    n.useStaticTftp = 1;
    n.tftpServers[1] = 0x0900000a;
    std::strcpy(n.domainName, "example.org");
    // A lock of 1 shows as "Edit Profile=Disabled", and 0 further down as "Enabled".
    rec->ui.lockWlanProfile[1] = 1;

    // Uses one() because get() adds the password, and this page has to answer without it.
    const site::Response page = one("GET /NetworkProfileInformation?2 HTTP/1.1\r\nHost: h\r\n"
                                    "Connection: close\r\n\r\n");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(infoRows(page.body, "wireless"),
              (std::vector<std::string>{"Profile Name=Lab &lt;b&gt;", "SSID=lab&amp;co",
                                        "Edit Profile=Disabled", "Scan Mode=Continuous",
                                        "Call Power Save Mode=U-APSD/None",
                                        "802.11 Mode=Auto, signal strength(RSSI)",
                                        "Restricted Data Rates=True"}));
    EXPECT_EQ(infoRows(page.body, "security"),
              (std::vector<std::string>{"Authentication Mode=EAP-TLS", "Username=alice",
                                        "Certificate Type=Manufacturing Issued"}));
    EXPECT_EQ(infoRows(page.body, "ip"),
              (std::vector<std::string>{"DHCP Enabled=No", "IP Address=10.0.0.2",
                                        "Subnet Mask=255.255.255.0", "Default Router=10.0.0.1",
                                        "Primary DNS Server=10.0.0.8",
                                        "Secondary DNS Server=0.0.0.0",
                                        "Domain Name=example.org"}));
    EXPECT_EQ(infoRows(page.body, "tftp"),
              (std::vector<std::string>{"Alternate TFTP Enabled=Yes", "TFTP Server 1=0.0.0.0",
                                        "TFTP Server 2=10.0.0.9"}));
    EXPECT_NE(page.body.find("href=\"/AdvancedProfileInformation?2\""), std::string::npos);
    // The three secrets were stored above, so their absence shows that the page leaves them out
    // and not that they were empty.
    for (const char* secret : {"Secret-Word", "Shared-Key-Text", "WepKeyValue13"})
        EXPECT_EQ(page.body.find(secret), std::string::npos) << secret;

    // These numbers have no word of their own. Mode 4 was valid above, so wlanMode 5 lies just
    // past it. An unknown scan mode shows as "No" and the others as "Unknown". certType is still
    // 1, but its row goes because the mode is no longer EAP-TLS.
    p.authMode = 9;
    p.scanMode = 7;
    p.callPowerSave = 4;
    p.wlanMode = 5;
    rec->ui.lockWlanProfile[1] = 0;
    const site::Response other = get("/NetworkProfileInformation?2");
    EXPECT_EQ(infoRows(other.body, "security"),
              (std::vector<std::string>{"Authentication Mode=Unknown", "Username=alice"}));
    const std::vector<std::string> w = infoRows(other.body, "wireless");
    // Stops here if rows are missing, since the lines below index into the list.
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(w[2], "Edit Profile=Enabled");
    EXPECT_EQ(w[3], "Scan Mode=No");
    EXPECT_EQ(w[4], "Call Power Save Mode=Unknown");
    EXPECT_EQ(w[5], "802.11 Mode=Unknown");
}

// The statistics page shows zeros when the radio's counters cannot be read,
// every label in its table.
TEST_F(ProfilePages, TheStatisticsShowZerosWithoutTheRadio) {
    const site::Response page = get("/WLANStatistics");
    ASSERT_EQ(page.status, 200);
    for (const char* label : {"Rx OK Frames", "Authentication Timeouts", "Tx Statistics (Voice)",
                              "Max retry limit counter", "Tx Statistics (Best Effort)"})
        EXPECT_NE(page.body.find(label), std::string::npos) << label;
    // Samples counters from the whole range. The pattern runs on to the next tag, so the cell must
    // hold exactly 0 and not a longer number that starts with it.
    for (int w : {0, 4, 13, 31, 44, 61, 74})
        EXPECT_NE(page.body.find("id=\"w" + std::to_string(w) + "\" align=\"right\">0<"),
                  std::string::npos)
            << w;
    // The ids have gaps: w4 is in the table and w5 is not.
    EXPECT_EQ(page.body.find("id=\"w5\""), std::string::npos);
}

// The value of a named input of a page, or "<none>".
std::string inputValue(const std::string& html, const std::string& name) {
    const std::regex re("<input type=\"\\w+\" name=\"" + name + "\" value=\"([^\"]*)\"");
    std::smatch m;
    return std::regex_search(html, m, re) ? m[1].str() : "<none>";
}
// The checked radio's or selected option's value of a named choice, "" when none.
std::string chosen(const std::string& html, const std::string& name) {
    // Looks for a checked radio first and then for a select of that name. The result "" covers
    // both a choice with nothing selected and a name that is not on the page.
    std::smatch m;
    if (std::regex_search(html, m, std::regex("<input type=\"radio\" name=\"" + name +
                                              "\" value=\"(\\d+)\" checked")))
        return m[1].str();
    const size_t at = html.find("<select name=\"" + name + "\"");
    if (at == std::string::npos)
        return "";
    // Limits the search to this select, or the selected option of a later one could be returned.
    const std::string sel = html.substr(at, html.find("</select>", at) - at);
    return std::regex_search(sel, m, std::regex("<option value=\"(\\d+)\" selected")) ? m[1].str()
                                                                                     : "";
}

// Adds a second profile with every kind of credential to the fixture, for the tests of masks and
// of the edit form.
class ProfileEdit : public ProfilePages {
protected:
    void SetUp() override {
        // Has to run first, because it sets the rec pointer that storeProfile writes through.
        ProfilePages::SetUp();
        storeProfile();
    }
    // Profile 2 with every credential.
    void storeProfile() {
        WlanProfile& p = rec->wlanProfiles[1];
        // Clears whatever an earlier save left, so that storeProfile can be called again between
        // the cases of one test.
        p = WlanProfile{};
        std::strcpy(p.ssid, "lab&co");
        p.authMode = 5;
        p.keyFormat = CFG_KEYFMT_PSK_HEX;
        std::strcpy(p.username, "alice");
        std::strcpy(p.password, "Secret-Word");
        // Sixty-four hexadecimal digits, the length that the key format set above asks for.
        std::strcpy(p.preSharedKey, std::string(64, 'a').c_str());
        std::strcpy(p.wepKeys[0].keyValue, "abcde");
        // The lengths are WEP's nominal sizes in bits: 5 characters are 40 bits, and 13 are 104
        // bits plus the 24-bit initialization vector, which gives 128.
        p.wepKeys[0].keyLength = 40;
        std::strcpy(p.wepKeys[1].keyValue, "abcdefghijklm");
        p.wepKeys[1].keyLength = 128;
        rec->networkProfiles[1].ipAddr = 0x0200000a;
    }
    // A post of profile 2's form with a fresh token; the fields follow it.
    site::Response save(const std::string& fields, int n = 2) {
        // The post's URL and fields carry no profile number. Just the page fetched here names the
        // profile, so this GET has to come right before the post.
        const std::string url = "/NetworkProfile?" + std::to_string(n);
        const std::string token = site::tokenOf(get(url).body);
        return post("/Forms/NetworkProfile", "FormToken=" + token + "&" + fields);
    }
};

// The page shows the stored values, the masks in place of every secret and
// the heading's link; the secrets themselves never appear.
TEST_F(ProfileEdit, ThePageShowsTheValuesAndMasksButNoSecret) {
    // Many choices on the page count from 1 where the record counts from 0: wlanMode 3 selects "4"
    // and wepTxKey 2 selects "3". Not all follow this: callPowerSave 3 selects "2", so each
    // expected value is written out below.
    WlanProfile& p = rec->wlanProfiles[1];
    p.callPowerSave = 3;
    p.wlanMode = 3;
    p.wepTxKey = 2;
    p.exportCredentials = 1;
    p.checkPeapServerCert = 1;
    rec->networkProfiles[1].useStaticDhcp = 1;
    rec->networkProfiles[1].useStaticTftp = 1;
    rec->networkProfiles[1].tftpServers[1] = 0x0900000a;
    const site::Response page = get("/NetworkProfile?2");
    ASSERT_EQ(page.status, 200) << page.body;
    const std::string& b = page.body;
    // The password's mask has eight asterisks although the stored word has eleven characters, so
    // it does not show the length. The masks of the keys are as long as the keys. An address of 0
    // shows as an empty field, as SubnetMask does.
    struct Case {
        const char* name;
        std::string value;
    } inputs[] = {
        {"ProfileName", "Lab &lt;b&gt;"}, {"SSID", "lab&amp;co"}, {"UserName", "alice"},
        {"Password", "********"},         {"Passphrase", std::string(64, '*')},
        {"WEPKey1", "*****"},             {"WEPKey2", std::string(13, '*')},
        {"WEPKey3", ""},                  {"ExportHidden", "1"},
        {"IPAddress", "10.0.0.2"},        {"SubnetMask", ""},
        {"TftpServer2", "10.0.0.9"},
    };
    for (const Case& c : inputs)
        EXPECT_EQ(inputValue(b, c.name), c.value) << c.name;
    // The stored key format is the hexadecimal pre-shared one, so PassphraseType has a choice and
    // KeyType has none. For DHCPEnabled, "2" means a static address.
    struct Choice {
        const char* name;
        const char* value;
    } choices[] = {
        {"CallPoweSaveMode", "2"}, {"80211Mode", "4"},   {"WLANSecurityMode", "6"},
        {"ExportCredentials", "1"}, {"PromptMode", "2"}, {"PassphraseType", "2"},
        {"KeyType", ""},           {"WepKeyIndex", "3"}, {"keySize1", "1"},
        {"keySize2", "2"},         {"validateServerCert", "1"}, {"DHCPEnabled", "2"},
        {"AlternateTFTP", "2"},    {"WLANEAPTLSCertType", "1"},
    };
    for (const Choice& c : choices)
        EXPECT_EQ(chosen(b, c.name), c.value) << c.name;
    EXPECT_NE(b.find("href=\"/AdvancedProfile?2\""), std::string::npos);
    // Looks for sixteen a's instead of all 64, so that a key shown in part is found as well.
    for (const char* secret : {"Secret-Word", "abcdefghijklm", "aaaaaaaaaaaaaaaa"})
        EXPECT_EQ(b.find(secret), std::string::npos) << secret;
}

// Each check of the page's script is repeated on the server: a bad value
// gets ErrorItem naming the field with the script's message, and nothing of
// the profile is stored.
TEST_F(ProfileEdit, TheServerRepeatsEveryCheckOfTheScript) {
    // A complete static setup. A case that adds one bad DNS server fails for that field alone, and
    // the router case cuts the string before DefaultRouter1 to put in its own.
    const std::string st = "DHCPEnabled=2&IPAddress=10.0.0.5&SubnetMask=255.255.255.0&"
                           "DefaultRouter1=10.0.0.1&";
    // The values sit next to the limits. A text passphrase has 8 to 63 characters, so 7 and 64
    // fail; a hexadecimal one needs exactly 64, so 63 fails, and 'g' is the first letter that is
    // not a digit. For WEP, KeyType 2 is text and 1 hexadecimal, and size 1 wants 5 characters or
    // 10 digits while size 2 wants 13 or 26.
    struct Case {
        std::string fields;
        const char* field;
        const char* message;
    } cases[] = {
        {"WLANSecurityMode=6&PassphraseType=1&Passphrase=1234567", "Passphrase",
         "WPA Pre-shared key must have at least 8 characters."},
        {"WLANSecurityMode=6&PassphraseType=1&Passphrase=" + std::string(64, 'k'), "Passphrase",
         "WPA Pre-shared key must be less than 64."},
        {"WLANSecurityMode=6&PassphraseType=2&Passphrase=" + std::string(63, 'a'), "Passphrase",
         "WPA Pre-shared Hex key size must be 64"},
        {"WLANSecurityMode=6&PassphraseType=2&Passphrase=" + std::string(64, 'g'), "Passphrase",
         "WPA Pre-shared Hex key has non-hexadecimal characters."},
        {"WLANSecurityMode=2&KeyType=2&keySize1=1&WEPKey1=abcd", "WEPKey1",
         "WEP Key 1 must have 5 characters."},
        {"WLANSecurityMode=3&KeyType=2&keySize3=2&WEPKey3=abcde", "WEPKey3",
         "WEP Key 3 must have 13 characters."},
        {"WLANSecurityMode=2&KeyType=1&keySize2=1&WEPKey2=abcdef", "WEPKey2",
         "WEP Key 2 must have 10 hexadecimal characters."},
        {"WLANSecurityMode=2&KeyType=1&keySize4=2&WEPKey4=0123", "WEPKey4",
         "WEP Key 4 must have 26 hexadecimal characters."},
        {"WLANSecurityMode=2&KeyType=1&keySize1=1&WEPKey1=012345678g", "WEPKey1",
         "WEP Key 1 has non-hexadecimal characters."},
        {"DHCPEnabled=2&IPAddress=0.0.0.0&SubnetMask=255.0.0.0&DefaultRouter1=10.0.0.1",
         "IPAddress", "IP Address: 0.0.0.0 is an invalid IP address."},
        {"DHCPEnabled=2&IPAddress=10.0.0.5&SubnetMask=&DefaultRouter1=10.0.0.1", "SubnetMask",
         "Subnet Mask must not be null"},
        {st.substr(0, st.find("DefaultRouter1")) + "DefaultRouter1=0.0.0.0", "DefaultRouter1",
         "Default Router: 0.0.0.0 is an invalid IP address."},
        {st + "DnsServer1=255.255.255.255", "DnsServer1",
         "Primary DNS Server: 255.255.255.255 is an invalid IP address."},
        {st + "DnsServer2=10.0.0.256", "DnsServer2",
         "Secondary DNS Server: 10.0.0.256 is an invalid IP address."},
        {"AlternateTFTP=2&TftpServer1=", "TftpServer1", "TFTP Server 1:  is an invalid IP address."},
        {"AlternateTFTP=2&TftpServer1=10.0.0.9&TftpServer2=0.1.2.3", "TftpServer2",
         "TFTP Server 2: 0.1.2.3 is an invalid IP address."},
        {"AlternateTFTP=2&TftpServer1=abc", "TftpServer1",
         "TFTP Server 1: abc is an invalid IP address."},
    };
    // Copies by value, because rec points at the live record that a save would change.
    const WlanProfile before = rec->wlanProfiles[1];
    const NetworkProfile beforeNet = rec->networkProfiles[1];
    for (const Case& c : cases) {
        // The good SSID comes before the bad field, so a server that stored fields one by one as
        // it read them would be caught.
        const site::Response r = save("SSID=changed&" + c.fields);
        EXPECT_EQ(r.status, 400) << c.fields;
        EXPECT_NE(r.body.find("/RpError/ErrorItem"), std::string::npos) << r.body;
        EXPECT_NE(r.body.find(std::string(c.field) + ": " + c.message), std::string::npos)
            << r.body;
        // Compares the whole block, so a change to a field that the case does not name shows up as
        // well.
        EXPECT_EQ(std::memcmp(&rec->wlanProfiles[1], &before, sizeof before), 0) << c.fields;
        EXPECT_EQ(std::memcmp(&rec->networkProfiles[1], &beforeNet, sizeof beforeNet), 0);
    }
    // The same values pass where the script would not check them.
    for (const std::string& fields :
         {std::string("WLANSecurityMode=1&KeyType=2&keySize1=1&WEPKey1=abcd"),
          std::string("WLANSecurityMode=6&PassphraseType=2&Passphrase=") + std::string(64, '*'),
          std::string("WLANSecurityMode=2&KeyType=1&keySize2=2&WEPKey2=") + std::string(26, '*'),
          std::string("DHCPEnabled=1&IPAddress=0.0.0.0&AlternateTFTP=1&TftpServer1=abc")})
        EXPECT_EQ(save(fields).status, 303) << fields;
}

// The masks: "********" keeps the password and "*******" is stored; the
// asterisks of a 64-character key or of a WEP key keep it; turning export
// on wipes every credential not entered again, and keeps the user name.
TEST_F(ProfileEdit, MasksKeepTheSecretsAndExportWipesWhatWasNotReentered) {
    // Each case gives the fields to post and the credentials expected afterwards. The second posts
    // no WEP key at all, and both stay as they were. In the last two, export wipes what was masked
    // or left out, and the length of a wiped key goes back to 0.
    struct Case {
        std::string fields;
        std::string password, psk, wep0, wep1;
        uint32_t len0, len1;
    } cases[] = {
        {"Password=********&Passphrase=" + std::string(64, '*') + "&WEPKey1=*****&WEPKey2=" +
             std::string(13, '*'),
         "Secret-Word", std::string(64, 'a'), "abcde", "abcdefghijklm", 40, 128},
        {"Password=*******&PassphraseType=1&Passphrase=NewPassphrase", "*******",
         "NewPassphrase", "abcde",
         "abcdefghijklm", 40, 128},
        {"ExportCredentials=1&Password=********&WEPKey1=*****&Passphrase=" +
             std::string(64, '*'),
         "", "", "",
         "", 0, 0},
        {"ExportCredentials=1&Password=Again-Word&WEPKey2=zyxwvutsrqpon&keySize2=2",
         "Again-Word", "", "", "zyxwvutsrqpon", 0, 128},
    };
    for (const Case& c : cases) {
        // Restores the credentials and turns export off again. The wipe happens when export is
        // turned on, so each case has to begin with it off.
        storeProfile();
        const site::Response r = save("UserName=alice&" + c.fields);
        // A save answers 303 here even though the store reports failure, and the block has been
        // written by then. This check separates that from the 400 of a refused field.
        ASSERT_EQ(r.status, 303) << r.body;
        const WlanProfile& p = rec->wlanProfiles[1];
        EXPECT_STREQ(p.username, "alice");
        // One side is a std::string, so this compares the text and not the address of the array.
        EXPECT_EQ(p.password, c.password) << c.fields;
        EXPECT_EQ(p.preSharedKey, c.psk) << c.fields;
        EXPECT_EQ(p.wepKeys[0].keyValue, c.wep0) << c.fields;
        EXPECT_EQ(p.wepKeys[1].keyValue, c.wep1) << c.fields;
        EXPECT_EQ(p.wepKeys[0].keyLength, c.len0) << c.fields;
        EXPECT_EQ(p.wepKeys[1].keyLength, c.len1) << c.fields;
    }
}

// A locked profile's edit page leads to its information page, read-only
// access stores nothing, and a failed store answers the process error.
TEST_F(ProfileEdit, ALockedProfileLeadsToItsInformationPage) {
    // Index 2 is the profile that the page calls 3. Profile 2 stays unlocked for the rest of the
    // test.
    rec->ui.lockWlanProfile[2] = 1;
    const site::Response r = get("/NetworkProfile?3");
    // The redirect of a page is a 302, while a posted form is answered with 303.
    EXPECT_EQ(r.status, 302);
    EXPECT_NE(r.headers.at("location").find("/NetworkProfileInformation?3"), std::string::npos);

    const std::string token = site::tokenOf(get("/NetworkProfile?2").body);
    rec->sccp.webAccess = 1;
    // Posts directly and not through save(), which would fetch its token after access had become
    // read-only.
    post("/Forms/NetworkProfile", "FormToken=" + token + "&SSID=changed");
    EXPECT_STREQ(rec->wlanProfiles[1].ssid, "lab&co");
    rec->sccp.webAccess = 0;

    // Access is full again, so this save gets as far as the store and the failure comes from
    // there.
    const site::Response failed = save("SSID=changed");
    EXPECT_EQ(failed.status, 303);
    EXPECT_NE(failed.headers.at("location").find("/StatusMessage?0,0"), std::string::npos);
}

// The advanced page's form: a checked channel gets bits 6 and 7 with its
// chosen power, an unchecked one keeps its power without them, every 5 GHz
// element outside the page's channels loses them, and the rate, surplus and
// antennas are stored.
TEST_F(ProfilePages, TheAdvancedFormStoresChannelsPowersAndRates) {
    // One byte for each channel: bits 6 and 7 (0xC0) mark it as enabled and the lower six hold the
    // power. The 2.4 GHz channels 1 to 14 use elements 0 to 13, and a 5 GHz channel uses its
    // number plus 13, so channel 36 is element 49.
    uint8_t* cp = rec->wlanProfiles[1].channelPower;
    cp[0] = 0xC0 | 10;    // channel 1
    cp[1] = 0xC0 | 5;     // channel 2
    cp[36 + 13] = 0xC0 | 12;
    cp[37 + 13] = 0xC0 | 7;
    // Elements 14 and 193 belong to 5 GHz numbers 1 and 180, which are not among the page's
    // channels. With all bits set, the first also shows that the power bits survive.
    cp[1 + 13] = 0xFF;
    cp[180 + 13] = 0xC0 | 3;
    const std::string token = site::tokenOf(get("/AdvancedProfile?2").body);
    // Storing the form prints its channel table to standard output, so the capture has to start
    // before the post.
    testing::internal::CaptureStdout();
    const site::Response r =
        post("/Forms/AdvancedProfile",
             "FormToken=" + token +
                 "&MinPhyRate=3&SurplusBandwidth=1.5&AntennaSelectionA=2&AntennaSelectionG=3"
                 "&80211GEnabled1=on&Channel1Power=16&Channel2Power=3&80211AEnabled36=on&Save=Save");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.status, 303) << r.body;
    // The first two lines are 24 and 25 characters long, 49 together. They show that the print
    // starts with channel 1, which was ticked, and goes on with channel 2, which was not.
    EXPECT_EQ(out.substr(0, 49), "reg_domain24[0] is True\nreg_domain24[1] is False\n");
    EXPECT_NE(out.find("reg_domain24[13] is False\n"), std::string::npos);
    const WlanProfile& p = rec->wlanProfiles[1];
    // The posted power is one less than the stored one: 16 gives 17 and 3 gives 4. Channel 36 is
    // ticked without a power and keeps its 12. Channel 37 keeps its 7 and loses the two marks, and
    // 0xFF becomes 0x3F. Element 2 was 0 and stays so.
    struct Case {
        int element;
        int byte;
    } cases[] = {{0, 0xC0 | 17}, {1, 4}, {36 + 13, 0xC0 | 12}, {37 + 13, 7},
                 {1 + 13, 0x3F}, {180 + 13, 3}, {2, 0}};
    for (const Case& c : cases)
        EXPECT_EQ(p.channelPower[c.element], c.byte) << c.element;
    // Option 3 of the rate list is 5.5 Mbps, stored in bits per second.
    EXPECT_EQ(p.minPhyRate, 5500000u);
    EXPECT_FLOAT_EQ(p.surplusBandwidth, 1.5f);
    // The antenna options count from 1 and the record from 0, so 2 is stored as 1 and 3 as 2.
    EXPECT_EQ(p.antennaA, 1u);
    EXPECT_EQ(p.antennaG, 2u);
}

// The advanced pages show what is stored: the rate's option (1 Mbps for a
// rate not in the table), an empty surplus when negative, the boxes and
// powers; the information page the whole megabits, "17 dBm" and the states.
TEST_F(ProfilePages, TheAdvancedPagesShowRatesSurplusAndChannels) {
    WlanProfile& p = rec->wlanProfiles[1];
    p.minPhyRate = 5500000;
    p.surplusBandwidth = -1.0f;
    p.antennaA = 2;
    // Channels 1 and 161 are enabled and channel 14 has a power without the marks. The powers 17,
    // 9 and 2 select options 16, 8 and 1, the same step of one as when the form is stored.
    p.channelPower[0] = 0xC0 | 17;
    p.channelPower[13] = 9;
    p.channelPower[161 + 13] = 0xC0 | 2;
    site::Response page = get("/AdvancedProfile?2");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(chosen(page.body, "MinPhyRate"), "3");
    EXPECT_EQ(inputValue(page.body, "SurplusBandwidth"), "");
    EXPECT_EQ(chosen(page.body, "AntennaSelectionA"), "3");
    EXPECT_EQ(chosen(page.body, "Channel1Power"), "16");
    EXPECT_EQ(chosen(page.body, "Channel14Power"), "8");
    EXPECT_EQ(chosen(page.body, "Channel161Power"), "1");
    EXPECT_NE(page.body.find("name=\"80211GEnabled1\" value=\"on\" checked"), std::string::npos);
    EXPECT_EQ(page.body.find("name=\"80211GEnabled14\" value=\"on\" checked"), std::string::npos);
    EXPECT_NE(page.body.find("At least one channel should be active in 802.11A"),
              std::string::npos);
    // No option stands for 7 Mbps, so the list falls back to its first one.
    p.minPhyRate = 7000000;
    p.surplusBandwidth = 2.5f;
    page = get("/AdvancedProfile?2");
    EXPECT_EQ(chosen(page.body, "MinPhyRate"), "1");
    // The number is written with six decimals, so 2.5 comes back as "2.500000".
    EXPECT_EQ(inputValue(page.body, "SurplusBandwidth"), "2.500000");

    // The information page shows whole megabits, so 5.5 Mbps becomes 5.
    p.minPhyRate = 5500000;
    // Sent without the password, which this information page does not ask for either.
    const site::Response info =
        one("GET /AdvancedProfileInformation?2 HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(info.status, 200);
    EXPECT_EQ(infoRows(info.body, "tspec"),
              (std::vector<std::string>{"Minimum PHY Rate=5", "Surplus Bandwidth=2.500000"}));
    EXPECT_EQ(infoRows(info.body, "antennas"),
              (std::vector<std::string>{"Antenna Selection for 802.11A=Diversity",
                                        "Antenna Selection for 802.11G=Vertical"}));
    std::vector<std::string> cells;
    // Takes the number, state and power of a channel from three neighbouring cells, so one row of
    // the table may hold several channels.
    static const std::regex cell("<td class=\"channel\">(\\d+)</td><td class=\"state\">(\\w+)</td>"
                                 "<td class=\"power\">(\\d+ dBm)</td>");
    for (std::sregex_iterator it(info.body.begin(), info.body.end(), cell), end; it != end; ++it)
        cells.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str());
    // Fourteen channels of 2.4 GHz and 23 of 5 GHz make 37, so index 13 is channel 14 and index 36
    // is the last one, 161. The ASSERT protects the indexing below.
    ASSERT_EQ(cells.size(), 37u);
    EXPECT_EQ(cells[0], "1 Enabled 17 dBm");
    EXPECT_EQ(cells[13], "14 Disabled 9 dBm");
    EXPECT_EQ(cells[36], "161 Enabled 2 dBm");
}

// The script's checks are repeated: a surplus above 7.9 or not a number, or
// a band without a channel, gets ErrorItem and nothing is stored.
TEST_F(ProfilePages, TheAdvancedFormRefusesWhatTheScriptRefuses) {
    // One ticked channel in each band, so that in the surplus cases nothing else can be the reason
    // for the refusal.
    const std::string ok = "&80211GEnabled1=on&80211AEnabled36=on";
    // Besides 8.0, just over the limit, the cases try a larger number, a word and a negative one.
    // A band without a channel is reported under the name of its first box, 80211GEnabled1 or
    // 80211AEnabled36.
    struct Case {
        std::string fields;
        const char* text;
    } cases[] = {
        {"SurplusBandwidth=8.0" + ok, "SurplusBandwidth: Surplus bandwidth must be a positive"},
        {"SurplusBandwidth=99" + ok, "SurplusBandwidth: Surplus bandwidth must be a positive"},
        {"SurplusBandwidth=abc" + ok, "SurplusBandwidth: Surplus bandwidth must be a positive"},
        {"SurplusBandwidth=-1" + ok, "SurplusBandwidth: Surplus bandwidth must be a positive"},
        {"80211AEnabled36=on", "80211GEnabled1: At least one channel should be active in 802.11G"},
        {"80211GEnabled3=on", "80211AEnabled36: At least one channel should be active in 802.11A"},
    };
    const WlanProfile before = rec->wlanProfiles[1];
    for (const Case& c : cases) {
        // Each case fetches a fresh token, so that a refused post before it cannot affect the
        // result.
        const std::string token = site::tokenOf(get("/AdvancedProfile?2").body);
        const site::Response r = post("/Forms/AdvancedProfile", "FormToken=" + token + "&" + c.fields);
        EXPECT_EQ(r.status, 400) << c.fields;
        EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
        EXPECT_EQ(std::memcmp(&rec->wlanProfiles[1], &before, sizeof before), 0) << c.fields;
    }
    const std::string token = site::tokenOf(get("/AdvancedProfile?2").body);
    // The limit itself is accepted, which shows that the refusals above come from the values and
    // not from the form or its token.
    EXPECT_EQ(post("/Forms/AdvancedProfile", "FormToken=" + token + "&SurplusBandwidth=7.9" + ok)
                  .status,
              303);
}

}  // namespace
