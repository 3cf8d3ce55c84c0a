/*
 * Checks radiofab_apply on a profile held in memory and the argument check of radiofab_main. Most
 * tests start from a profile filled with a marker byte, so a field that was cleared, written or
 * left alone can be told apart afterwards. The stored WLAN profile is not touched.
 */
#include "radiofab.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The 'z' filling leaves no NUL in the text fields, so a closing NUL seen later must come from
// radiofab_apply. enabled and authMode start at values that the tests expect to change.
WlanProfile used() {
    WlanProfile p;
    std::memset(&p, 'z', sizeof p);
    p.enabled = 0;
    p.authMode = 3;
    return p;
}

// Stops at the field's width, since a field still full of 'z' has no NUL to end it.
std::string field(const char* f, size_t width) { return std::string(f, strnlen(f, width)); }

}  // namespace

TEST(Radiofab, ANameAloneLeavesTheProfileOpenAndEnabled) {
    WlanProfile p = used();
    radiofab_apply(&p, "fab-line-3", nullptr, "u", "p");
    EXPECT_EQ(p.enabled, 1);
    EXPECT_EQ(p.authMode, 0u);
    EXPECT_EQ(field(p.ssid, sizeof p.ssid), "fab-line-3");
    // The rest of the old name is cleared, and the credentials are not touched.
    EXPECT_EQ(p.ssid[sizeof p.ssid - 1], '\0');
    EXPECT_EQ(p.username[0], 'z');
}

TEST(Radiofab, APassPhraseSetsAutoAkmWithTheCredentialsAndTheKey) {
    WlanProfile p = used();
    radiofab_apply(&p, "fab", "factory-phrase-1", "mfg-user", "mfg-pass");
    EXPECT_EQ(p.authMode, CFG_AUTH_AUTO_AKM);
    EXPECT_EQ(field(p.username, sizeof p.username), "mfg-user");
    EXPECT_EQ(field(p.password, sizeof p.password), "mfg-pass");
    EXPECT_EQ(field(p.preSharedKey, sizeof p.preSharedKey), "factory-phrase-1");
    EXPECT_EQ(p.password[sizeof p.password - 1], '\0');
}

TEST(Radiofab, NameAndPhraseAreCutToTheirLimits) {
    WlanProfile p = used();
    std::string ssid(40, 's'), phrase(70, 'k');
    radiofab_apply(&p, ssid.c_str(), phrase.c_str(), "u", "p");
    EXPECT_EQ(field(p.ssid, sizeof p.ssid), std::string(kRadiofabSsidMax, 's'));
    EXPECT_EQ(field(p.preSharedKey, sizeof p.preSharedKey), std::string(kRadiofabPhraseMax, 'k'));
}

// argc counts the program name, so 1 and 4 are the nearest counts outside the accepted 2 and 3.
// Both return before wlanAPI_init.
TEST(Radiofab, NoArgumentOrThreeGiveTheUsageAndStatusOne) {
    const char* none[] = {"radiofab"};
    const char* three[] = {"radiofab", "a", "b", "c"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(radiofab_main(1, none), 1);
    EXPECT_EQ(radiofab_main(4, three), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Usage: radiofab ssid <wpa-psk phrase>\nUsage: radiofab ssid <wpa-psk phrase>\n");
}
