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
#include "mosk_status.h"
#include "ph_site.h"
#include "site.h"

const char* productTitle() { return "Varlo Wireless Phone MoskG"; }

namespace {

// The shared configuration record in the test's own IPC namespace, with four
// profiles; no prefsd runs, so a setter writes the block and reports failure.
class ProfilePages : public ::testing::Test {
protected:
    int shmid = -1, semid = -1;
    PhoneConfig* rec = nullptr;
    RpHandle h = nullptr;
    char dir[32] = "/tmp/netpages-test-XXXXXX";

    void SetUp() override {
        shmid = shmget(ftok("/tmp", 'y'), sizeof(PhoneConfig), IPC_CREAT | 0666);
        ASSERT_GE(shmid, 0);
        semid = semget(ftok("/tmp", 'x'), 16, IPC_CREAT | 0666);
        ASSERT_GE(semid, 0);
        for (int i = 0; i < 16; ++i)
            ASSERT_EQ(semctl(semid, i, SETVAL, 1), 0);
        rec = static_cast<PhoneConfig*>(shmat(shmid, nullptr, 0));
        ASSERT_NE(rec, reinterpret_cast<PhoneConfig*>(-1));
        std::memset(rec, 0, sizeof *rec);
        rec->selectedProfile = -1;
        const char* names[] = {"Office", "Lab <b>", "", "Spare"};
        const char* ssids[] = {"corp", "lab&co", "", "spare"};
        for (int i = 0; i < 4; i++) {
            std::strcpy(rec->profileNames[i], names[i]);
            std::strcpy(rec->wlanProfiles[i].ssid, ssids[i]);
            rec->wlanProfiles[i].enabled = i == 0 || i == 3;
        }
        ASSERT_NE(mkdtemp(dir), nullptr);
        siteSetCertPath((std::string(dir) + "/no-cert").c_str());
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
    void TearDown() override {
        RpStopEngine(h);
        siteSetCertPath(nullptr);
        rmdir(dir);
        if (rec)
            shmdt(rec);
        shmctl(shmid, IPC_RMID, nullptr);
        semctl(semid, 0, IPC_RMID);
    }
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
    static const std::regex row("<tr id=\"profile(\\d)\">(.*?)</tr>");
    static const std::regex input("<input type=\"(\\w+)\" name=\"(\\w+)\"( value=\"[^\"]*\")?"
                                  "[^>]*?( checked)?>");
    static const std::regex tag("<[^>]*>");
    for (std::sregex_iterator it(html.begin(), html.end(), row), end; it != end; ++it) {
        std::string cells = (*it)[2].str();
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
    EXPECT_NE(page.body.find("href=\"/NetworkProfile?3\""), std::string::npos);
    EXPECT_NE(page.body.find("To enable a profile, SSID must be non-zero length"),
              std::string::npos);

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
    const std::string n32(32, 'n'), s32(32, 's');
    std::strcpy(rec->profileNames[2], n32.c_str());
    std::strcpy(rec->wlanProfiles[2].ssid, s32.c_str());
    const site::Response page = get("/NetworkProfilesInformation");
    EXPECT_EQ(profileRows(page.body)[2], "Profile 3|No|" + n32 + "|" + s32 + "|Inactive");
}

// With read-only web access the list is refused and a post stores nothing.
TEST_F(ProfilePages, ReadOnlyAccessStoresNothing) {
    rec->sccp.webAccess = 1;
    const site::Response page = get("/NetworkProfiles");
    EXPECT_EQ(profileRows(page.body).size(), 0u);
    const site::Response info = get("/NetworkProfilesInformation");
    EXPECT_EQ(profileRows(info.body).size(), 4u);
    rec->sccp.webAccess = 0;
    const std::string token = site::tokenOf(get("/NetworkProfiles").body);
    rec->sccp.webAccess = 1;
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
    EXPECT_EQ(r.headers.at("location").substr(r.headers.at("location").find("/Status")),
              "/StatusMessage?0,0");
}

// Label and value of each row of one information table.
std::vector<std::string> infoRows(const std::string& html, const std::string& id) {
    std::vector<std::string> out;
    const size_t start = html.find("<table id=\"" + id + "\"");
    if (start == std::string::npos)
        return out;
    const std::string t = html.substr(start, html.find("</table>", start) - start);
    static const std::regex row("<tr><td>([^<]*)</td><td class=\"value\">([^<]*)</td></tr>");
    for (std::sregex_iterator it(t.begin(), t.end(), row), end; it != end; ++it)
        out.push_back((*it)[1].str() + "=" + (*it)[2].str());
    return out;
}

// One profile read-only: the four tables by their words, the certificate
// row only for EAP-TLS, the lock, "Unknown" past a table's words, no secret,
// and no password needed.
TEST_F(ProfilePages, TheInformationPageShowsTheFourTablesAndNoSecret) {
    WlanProfile& p = rec->wlanProfiles[1];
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
    n.ipAddr = 0x0200000a;
    n.subnetMask = 0x00ffffff;
    n.gateways[0] = 0x0100000a;
    n.dnsServers[0] = 0x0800000a;
    n.useStaticTftp = 1;
    n.tftpServers[1] = 0x0900000a;
    std::strcpy(n.domainName, "example.org");
    rec->ui.lockWlanProfile[1] = 1;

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
    for (const char* secret : {"Secret-Word", "Shared-Key-Text", "WepKeyValue13"})
        EXPECT_EQ(page.body.find(secret), std::string::npos) << secret;

    p.authMode = 9;
    p.scanMode = 7;
    p.callPowerSave = 4;
    p.wlanMode = 5;
    rec->ui.lockWlanProfile[1] = 0;
    const site::Response other = get("/NetworkProfileInformation?2");
    EXPECT_EQ(infoRows(other.body, "security"),
              (std::vector<std::string>{"Authentication Mode=Unknown", "Username=alice"}));
    const std::vector<std::string> w = infoRows(other.body, "wireless");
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
    for (int w : {0, 4, 13, 31, 44, 61, 74})
        EXPECT_NE(page.body.find("id=\"w" + std::to_string(w) + "\" align=\"right\">0<"),
                  std::string::npos)
            << w;
    EXPECT_EQ(page.body.find("id=\"w5\""), std::string::npos);
}

}  // namespace
