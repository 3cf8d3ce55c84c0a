// The rules and label tables of the status pages.
#include <cstdio>
#include <cstring>

#include "status_pages.h"

namespace {

// One label table. Index i shows names[i - first] while that lies within count, and `other` in
// every other case, so a table whose values start at 1 needs no filler entry.
struct Words {
    const char* const* names;
    uint32_t count;
    uint32_t first;      // the index of names[0]
    const char* other;   // outside the table
};

const char* const kBand[] = {"802.11b/g", "802.11a", "Auto, 802.11b/g preferred over 802.11a",
                             "Auto, 802.11a preferred over 802.11b/g",
                             "Auto, signal strength(RSSI)"};
const char* const kScan[] = {"Auto", "Single AP", "Continuous"};
const char* const kPower[] = {"U-APSD/PS-POLL", "U-APSD/None", "PS-POLL", "None"};
const char* const kAuth[] = {"Open",     "Open+WEP",  "Shared+WEP", "LEAP",
                             "EAP-FAST", "Auto(AKM)", "EAP-TLS",    "PEAP"};
const char* const kEncryption[] = {"None", "WEP", "TKIP", "AES"};
const char* const kKeys[] = {"Open", "Shared", "Auto Switch", "WPA",
                             "WPA-PSK", "None", "WPA2", "WPA2-PSK"};
const char* const kSrst[] = {"Disabled", "User Specific"};
const char* const kWeb[] = {"Enabled", "Disabled", "Read Only"};
const char* const kSecurity[] = {"Non Secure", "Authenticated", "Encrypted"};
// Only index 0 has a name here; every other value falls through to "Active".
const char* const kRow[] = {"Not Ready"};

// The count comes from sizeof, so t must be the array itself; a pointer would compile and give a
// wrong count.
#define WORDS(t, first, other) {t, sizeof t / sizeof t[0], first, other}
// Rows are picked by StatusWords, so their order must follow that enum's. In the kSrst row 1 is
// "Disabled" and 2 is "User Specific", while 0 or anything from 3 up gives the default gateway
// text.
const Words kTables[kWordsCount] = {
    WORDS(kBand, 0, "Unknown"),       WORDS(kScan, 0, "Unknown"),
    WORDS(kPower, 0, "Unknown"),      WORDS(kAuth, 0, "Unknown"),
    WORDS(kEncryption, 0, "Unknown"), WORDS(kKeys, 0, "Unknown"),
    WORDS(kSrst, 1, "Use Default Gateway"), WORDS(kWeb, 0, "Unknown"),
    WORDS(kSecurity, 1, "Unknown"),   WORDS(kRow, 0, "Active"),
};
#undef WORDS

void dotted(uint32_t address, char* out, size_t size) {
    char text[16];
    std::snprintf(out, size, "%s", formatIp(text, address));
}

}  // namespace

// A negative number passed as index arrives as a huge unsigned one and so gets the table's other
// label.
const char* statusWord(StatusWords table, uint32_t index) {
    if (table < 0 || table >= kWordsCount)
        return "Unknown";
    const Words& w = kTables[table];
    return index >= w.first && index - w.first < w.count ? w.names[index - w.first] : w.other;
}

// Index 5 is "None" in kKeys, so with a positive cckm it shows "CCKM" alone, while index 4 shows
// "WPA-PSK + CCKM". A zero or negative cckm leaves the plain label.
void statusKeyManagement(uint32_t index, int32_t cckm, char* out, size_t size) {
    if (cckm > 0 && index == 5)
        std::snprintf(out, size, "CCKM");
    else if (cckm > 0)
        std::snprintf(out, size, "%s + CCKM", statusWord(kWordsKeyManagement, index));
    else
        std::snprintf(out, size, "%s", statusWord(kWordsKeyManagement, index));
}

void statusTftpServer(int n, const NetworkProfile& profile, const NetworkSettings& state,
                      char* out, size_t size) {
    // Cleared first because several paths below return without writing; size must be at least 1.
    out[0] = '\0';
    if (n < 1 || n > 2)
        return;
    // A profile with static servers never falls back to the offer: a zero address there leaves the
    // text blank.
    if (profile.useStaticTftp) {
        if (profile.tftpServers[n - 1])
            dotted(profile.tftpServers[n - 1], out, size);
        return;
    }
    if (state.tftp_addr[n - 1]) {
        dotted(state.tftp_addr[n - 1], out, size);
        return;
    }
    // The offer's other servers, in order: the server name, the boot server's name and address.
    char candidates[3][64] = {};
    // count moves only past filled entries, so n picks the n-th one present. With no tftp_name, a
    // tftp_siname of "boot" and an address, server 1 is "boot" and server 2 the address.
    int count = 0;
    if (state.tftp_name[0])
        std::snprintf(candidates[count++], 64, "%.*s", 63, state.tftp_name);
    if (state.tftp_siname[0])
        std::snprintf(candidates[count++], 64, "%.*s", 63, state.tftp_siname);
    if (state.tftp_siaddr)
        dotted(state.tftp_siaddr, candidates[count++], 64);
    if (n <= count)
        std::snprintf(out, size, "%s", candidates[n - 1]);
}

void statusHomeTftp(const NetworkProfile& profile, const NetworkSettings& state, char* out,
                    size_t size) {
    out[0] = '\0';
    if (profile.useStaticTftp) {
        const uint32_t a = profile.tftpServers[0] ? profile.tftpServers[0] : profile.tftpServers[1];
        if (a)
            dotted(a, out, size);
        return;
    }
    // When both offered addresses are zero, statusTftpServer finds no address for server 1 either
    // and goes on to the offer's names.
    const uint32_t a = state.tftp_addr[0] ? state.tftp_addr[0] : state.tftp_addr[1];
    if (a)
        dotted(a, out, size);
    else
        statusTftpServer(1, profile, state, out, size);
}
