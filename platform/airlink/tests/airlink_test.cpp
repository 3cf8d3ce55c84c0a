// The parts of the WLAN library that need no radio model.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "airlink.h"
#include "airlink_profile.h"
#include "cfg_record.h"

// The configuration service's record is the one the library fills.
static_assert(sizeof(WlanProfile) == WLAN_PROFILE_SIZE);
// Records are copied whole into a ProfileImage, so a size difference would cut fields off or read
// past the record.
static_assert(sizeof(WlanProfile) == sizeof(alw::ProfileImage));

// Once the record names its fields, they sit where the radio reads them.
template <typename P>
constexpr bool profileFieldsMatch() {
    // Probes three fields to tell whether the record has named members. A record without them
    // takes the else branch and passes unchecked.
    if constexpr (requires(P& p) { p.keyFile; p.authMode; p.channelPower; }) {
        // Names may differ between the two types, as carriedByte and restrictedRates do; only the
        // positions have to agree.
        return offsetof(P, ssid) == offsetof(alw::ProfileImage, ssid) &&
               offsetof(P, enabled) == offsetof(alw::ProfileImage, enabled) &&
               offsetof(P, wlanMode) == offsetof(alw::ProfileImage, wlanMode) &&
               offsetof(P, scanMode) == offsetof(alw::ProfileImage, scanMode) &&
               offsetof(P, carriedByte) == offsetof(alw::ProfileImage, restrictedRates) &&
               offsetof(P, minPhyRate) == offsetof(alw::ProfileImage, minPhyRate) &&
               offsetof(P, surplusBandwidth) == offsetof(alw::ProfileImage, surplusBandwidth) &&
               offsetof(P, ccaThresholds) == offsetof(alw::ProfileImage, ccaThresholds) &&
               offsetof(P, exportCredentials) == offsetof(alw::ProfileImage, exportCredentials) &&
               offsetof(P, checkPeapServerCert) ==
                   offsetof(alw::ProfileImage, checkPeapServerCert) &&
               offsetof(P, username) == offsetof(alw::ProfileImage, username) &&
               offsetof(P, preSharedKey) == offsetof(alw::ProfileImage, preSharedKey) &&
               offsetof(P, keyFormat) == offsetof(alw::ProfileImage, keyFormat) &&
               offsetof(P, wepTxKey) == offsetof(alw::ProfileImage, wepTxKey) &&
               offsetof(P, wepKeys) == offsetof(alw::ProfileImage, wepKeys) &&
               sizeof(WepKey) == sizeof(alw::WepKeyImage) &&
               offsetof(WepKey, keyValue) == offsetof(alw::WepKeyImage, keyValue) &&
               offsetof(P, certFile) == offsetof(alw::ProfileImage, certFile) &&
               offsetof(P, authMode) == offsetof(alw::ProfileImage, authMode) &&
               offsetof(P, password) == offsetof(alw::ProfileImage, password) &&
               offsetof(P, keyFile) == offsetof(alw::ProfileImage, keyFile) &&
               offsetof(P, certType) == offsetof(alw::ProfileImage, certType) &&
               offsetof(P, channelPower) == offsetof(alw::ProfileImage, channelPower);
    } else {
        return true;
    }
}
static_assert(profileFieldsMatch<WlanProfile>());

namespace {

TEST(AirlinkProfile, DefaultProfileCarriesTheIndexTheKeyFileAndTheRadioDefaults) {
    alignas(8) unsigned char raw[WLAN_PROFILE_SIZE];
    // The non-zero fill makes the zero checks below mean something: a field the call failed to
    // write would read as 0xA5 bytes.
    std::memset(raw, 0xA5, sizeof raw);
    ASSERT_EQ(wlanAPI_default_profile(reinterpret_cast<WlanProfile*>(raw), 3), 0);
    alw::ProfileImage p;
    std::memcpy(&p, raw, sizeof p);
    EXPECT_EQ(p.index, 3u);
    EXPECT_EQ(p.enabled, 0);
    EXPECT_STREQ(p.ssid, "");
    EXPECT_EQ(p.ccaThresholds[0], -70);
    EXPECT_EQ(p.ccaThresholds[1], -70);
    EXPECT_STREQ(p.keyFile, WLAN_DEFAULT_KEY_FILE);
    EXPECT_STREQ(p.password, "");
    EXPECT_EQ(p.authMode, 0u);
    EXPECT_EQ(p.wepKeys[3].keyLength, 40u);
    EXPECT_EQ(p.channelPower[0], 0xC0 | 17);   // channel 1 on
    EXPECT_EQ(p.channelPower[13] & 0xC0, 0);   // channel 14 off
    // Element 49, the first 5 GHz channel, which carries the lower power of 15.
    EXPECT_EQ(p.channelPower[36 + 13], 0xC0 | 15);
    // The last element belongs to no listed channel, so it shows that the clearing reaches the end
    // of the image.
    EXPECT_EQ(p.channelPower[193], 0);
}

TEST(AirlinkProfile, DefaultProfileRefusesBadArguments) {
    alignas(8) unsigned char raw[WLAN_PROFILE_SIZE];
    auto* p = reinterpret_cast<WlanProfile*>(raw);
    // The indexes just outside both ends of the range, -1 and WLAN_PROFILES, must be refused.
    EXPECT_EQ(wlanAPI_default_profile(p, -1), -1);
    EXPECT_EQ(wlanAPI_default_profile(p, WLAN_PROFILES), -1);
    EXPECT_EQ(wlanAPI_default_profile(nullptr, 0), -1);
}

// What dump_wlan_profile writes on standard output, caught in a file.
std::string dumpedProfile(const WlanProfile* profile) {
    // Sends out text already buffered, which would otherwise end up in the temporary file.
    std::fflush(stdout);
    FILE* f = std::tmpfile();
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(f), STDOUT_FILENO);
    int r = dump_wlan_profile(profile);
    // Must come before descriptor 1 is restored: printf's text may still be in the buffer and
    // would go to the real standard output.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    // A failed dump gives an empty string.
    if (r == 0) {
        // The writes through descriptor 1 moved the file offset it shares with f, so reading has
        // to start over from the beginning.
        std::rewind(f);
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
    }
    std::fclose(f);
    return text;
}

TEST(AirlinkProfile, TheDumpShowsEveryFieldButNeverASecret) {
    WlanProfile p;
    ASSERT_EQ(wlanAPI_default_profile(&p, 2), 0);
    std::strcpy(p.ssid, "corp-net");
    p.authMode = 5;
    std::strcpy(p.username, "fieldtech");
    // Each secret contains the word "Secret", so the single search at the end covers the password,
    // the shared key and the WEP key.
    std::strcpy(p.password, "pw-Secret-1");
    std::strcpy(p.preSharedKey, "psk-Secret-2");
    std::strcpy(p.wepKeys[1].keyValue, "wep-Secret-3");
    p.wepKeys[1].keyLength = 128;
    // Differs from the 5 GHz default of 0xCF, so the dump line for channel 149 proves that the
    // caller's byte is printed. Channel 161 keeps the default.
    p.channelPower[149 + 13] = 0xC4;
    std::string text = dumpedProfile(&p);
    // Whole lines with their newline are matched, so "channel 1: 0xd1" cannot be satisfied by a
    // longer value. Channel 14 shows 0x11, which is 17 without the on bits.
    for (const char* line :
         {"  index: 2\n", "  ssid: corp-net\n", "  authMode: 5\n", "  username: fieldtech\n",
          "  password: ******\n", "  preSharedKey: ******\n", "  ccaThresholds: -70 -70\n",
          "  surplusBandwidth: 1.500000\n",
          "  wepKey[0]: words 0x00000000 0x00000000 keyLength 40 keyValue \n",
          "  wepKey[1]: words 0x00000000 0x00000000 keyLength 128 keyValue ******\n",
          "  keyFile: /flash0/wlan/eaptls_client.key\n", "  channel 1: 0xd1\n",
          "  channel 14: 0x11\n", "  channel 149: 0xc4\n", "  channel 161: 0xcf\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("Secret"), std::string::npos);
    EXPECT_EQ(dump_wlan_profile(nullptr), -1);
}

// Runs `body` in a child inside a fresh network namespace; returns its exit code.
template <typename F>
int inNetNamespace(F body) {
    // The namespace change is confined to the child, so the test process keeps its own network.
    // Exit code 77 means no namespace could be made and 99 means the child did not exit normally;
    // the body should use other codes for its results.
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        // _exit leaves out the exit handlers and the flushing of stdio buffers copied from the
        // parent, which would print their text twice.
        _exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

TEST(AirlinkMac, TheAddressComesFromTheWlanInterface) {
    int rc = inNetNamespace([] {
        // A veth pair supplies an interface called tiwlan0 without any radio. Code 78 reports that
        // the setup failed, so the test is skipped rather than failed.
        if (std::system("exec >/dev/null 2>&1; ip link add tiwlan0 type veth peer name tiwlanpeer && ip link set tiwlan0 address 00:11:22:aa:bb:cc") != 0)
            return 78;
        unsigned char mac[6] = {};
        const unsigned char want[6] = {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC};
        // The comparison becomes the exit code: 0 when the call succeeds with the expected six
        // bytes, 1 otherwise.
        return wlanAPI_get_mac_address(mac) == 0 && std::memcmp(mac, want, 6) == 0 ? 0 : 1;
    });
    if (rc == 77 || rc == 78)
        GTEST_SKIP() << "no network namespace or no ip tool here";
    EXPECT_EQ(rc, 0);
}

TEST(AirlinkMac, WithoutTheInterfaceTheFallbackIsGiven) {
    // A fresh namespace has no tiwlan0 even when the host does. The call is still expected to
    // return 0, with the fallback address filled in.
    int rc = inNetNamespace([] {
        unsigned char mac[6] = {};
        return wlanAPI_get_mac_address(mac) == 0 && std::memcmp(mac, WLAN_FALLBACK_MAC, 6) == 0 ? 0 : 1;
    });
    if (rc == 77)
        GTEST_SKIP() << "no network namespace here";
    EXPECT_EQ(rc, 0);
}

}  // namespace
