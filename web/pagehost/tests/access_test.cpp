#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_engine.h"
#include "mosk_misc.h"
#include "pagehost.h"

namespace {

struct HookCase {
    const char* path;
    const char* query;
    uint16_t localPort;
    const char* host;
    const char* user;
    const char* password;
    uint16_t access;
    // Expected: 'A' allow, 'R' redirect to location, 'U' 401.
    char result;
    const char* location;
};

// The hook's decisions: plain HTTP serves only the listed feeds without
// credentials; everything else goes to https with its query; on 443 the
// administrator's credentials open the protected objects.
TEST(AccessHook, DecidesAllowRedirectOrChallenge) {
    const HookCase cases[] = {
        {"/PhoneStatusX.xml", "", 80, "10.0.0.2", "", "", 0, 'A', nullptr},
        {"/DeviceInformationX", "", 80, "10.0.0.2", "", "", 0, 'A', nullptr},
        {"/StreamingStatisticsX", "", 80, "10.0.0.2", "", "", 0, 'A', nullptr},
        {"/FS/log/QDN001122334455.cfg", "", 80, "10.0.0.2", "", "", 0, 'A', nullptr},
        {"/PhoneStatusX.xml.bak", "", 80, "10.0.0.2", "", "", 0, 'R',
         "https://10.0.0.2/PhoneStatusX.xml.bak"},
        {"/DeviceInformation", "", 80, "10.0.0.2", "", "", 0, 'R',
         "https://10.0.0.2/DeviceInformation"},
        // Listed, but credentials never cross port 80.
        {"/PhoneStatusX.xml", "", 80, "10.0.0.2", "admin", "Pelmo", 0, 'R',
         "https://10.0.0.2/PhoneStatusX.xml"},
        {"/DeviceInformationX", "", 80, "10.0.0.2", "", "", 1, 'R',
         "https://10.0.0.2/DeviceInformationX"},
        {"/CGI/Execute", "", 80, "10.0.0.2", "", "", 0, 'R', "https://10.0.0.2/CGI/Execute"},
        {"/CGI/Screenshot", "", 80, "10.0.0.2", "", "", 0, 'R',
         "https://10.0.0.2/CGI/Screenshot"},
        {"/FS/certs/ca.cer", "", 80, "10.0.0.2", "", "", 0, 'R', "https://10.0.0.2/FS/certs/ca.cer"},
        {"/FS/log/perdir_1.csv", "", 80, "10.0.0.2", "", "", 0, 'R',
         "https://10.0.0.2/FS/log/perdir_1.csv"},
        // The query goes along as received; a port in Host is dropped.
        {"/NetworkProfile", "3,2,1", 80, "10.0.0.2:80", "", "", 1, 'R',
         "https://10.0.0.2/NetworkProfile?3,2,1"},
        {"/AirMagnet", "level=3", 80, "handset.example", "", "", 1, 'R',
         "https://handset.example/AirMagnet?level=3"},
        // The bare address goes to the home page by its name.
        {"/", "", 80, "10.0.0.2", "", "", 0, 'R', "https://10.0.0.2/index.html"},
        // A Host that is not a plain host[:port] gives the local address.
        {"/x", "", 80, "evil.example/@x", "", "", 0, 'R', "https://10.9.8.7/x"},
        {"/x", "", 80, "a b", "", "", 0, 'R', "https://10.9.8.7/x"},
        {"/x", "", 80, "h:8o", "", "", 0, 'R', "https://10.9.8.7/x"},
        {"/x", "", 80, "", "", "", 0, 'R', "https://10.9.8.7/x"},
        {"/x", "", 80, "[::1]", "", "", 0, 'R', "https://10.9.8.7/x"},
        // HTTPS.
        {"/open", "", 443, "10.0.0.2", "", "", 0, 'A', nullptr},
        {"/NetworkProfile", "2", 443, "10.0.0.2", "", "", 1, 'U', nullptr},
        {"/NetworkProfile", "2", 443, "10.0.0.2", "admin", "Pelmo", 1, 'A', nullptr},
        {"/NetworkProfile", "2", 443, "10.0.0.2", "admin", "wrong", 1, 'U', nullptr},
        {"/NetworkProfile", "2", 443, "10.0.0.2", "root", "Pelmo", 1, 'U', nullptr},
    };
    for (const HookCase& k : cases) {
        SCOPED_TRACE(std::string(k.path) + "?" + k.query + " port " + std::to_string(k.localPort) +
                     " host " + k.host + " user " + k.user);
        gFake = FakeEngine{};
        gFake.adminPassword = "Pelmo";
        gFake.realm0 = "Handset MoskG";
        gFake.req = {k.path, k.query, k.host, k.user, k.password, k.localPort, 0};
        inet_pton(AF_INET, "10.9.8.7", &gFake.req.localIp);
        const int allowed = RpCheckAcess(fakeHandle(), k.access);
        switch (k.result) {
        case 'A':
            EXPECT_EQ(allowed, 1);
            EXPECT_EQ(gFake.redirect, "");
            break;
        case 'R':
            EXPECT_EQ(allowed, 0);
            EXPECT_EQ(gFake.redirect, k.location);
            EXPECT_EQ(gFake.challenge, "");
            break;
        default:
            EXPECT_EQ(allowed, 0);
            EXPECT_EQ(gFake.redirect, "");
            EXPECT_EQ(gFake.challenge, "Handset MoskG");
        }
    }
}

class ProductFile : public ::testing::Test {
protected:
    char dir[32] = "/tmp/pagehost-test-XXXXXX";
    std::string path;
    void SetUp() override {
        ASSERT_NE(mkdtemp(dir), nullptr);
        path = std::string(dir) + "/product.conf";
    }
    void write(const char* text) {
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text, f);
        std::fclose(f);
        ASSERT_EQ(lib_setProductFile(path.c_str()), 0);
    }
    void TearDown() override {
        lib_setProductFile(nullptr);
        unlink(path.c_str());
        rmdir(dir);
    }
};

// The realm is named after the product title, and without a stored
// password the account takes the product's default one.
TEST_F(ProductFile, TheRealmIsTheProductTitleAndTheAccountHasTheDefaultPassword) {
    write("product.displayName=Handset\nproduct.id=ZR-MoskG\n"
          "prefsd.admin.defaultPassword=Pelmo\n");
    EXPECT_STREQ(modelName(), "MoskG");
    EXPECT_STREQ(productTitle(), "Handset MoskG");
    gFake = FakeEngine{};
    nameAdminRealm(fakeHandle());
    EXPECT_EQ(gFake.realm0, "Handset MoskG");
    registerAdminAccount(fakeHandle());
    EXPECT_EQ(gFake.addUserCalls, 1);
    EXPECT_EQ(gFake.adminPassword, "Pelmo");
}

// Missing settings leave what is known: no id gives no model, no password
// registers no account.
TEST_F(ProductFile, MissingSettingsRegisterNoAccount) {
    write("product.displayName=Handset\n");
    EXPECT_STREQ(modelName(), "");
    EXPECT_STREQ(productTitle(), "Handset");
    char id[4];
    EXPECT_EQ(getProductID(id, sizeof id), -1);
    gFake = FakeEngine{};
    registerAdminAccount(fakeHandle());
    EXPECT_EQ(gFake.addUserCalls, 0);
}

}  // namespace
