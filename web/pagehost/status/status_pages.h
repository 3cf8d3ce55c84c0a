// The six open status pages: home summary, network, device and WLAN
// information, network and stream statistics. Engine thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cfg_record.h"
#include "mosk_status.h"
#include "ph_site.h"

const SitePage* statusPages(size_t* count);

// Where the pages read what is not in the platform records; tests point them
// elsewhere. Null members keep the defaults.
struct StatusSources {
    int (*streamStats)(int32_t stream, void* record);   // AUD_MT_GetStreamStats
    const char* snmpPath;                               // "/proc/net/snmp"
    const char* runDir;                                 // "/var/run"
};
void statusSetSources(const StatusSources* sources);   // null: the defaults

// The TFTP server shown on the home page and server n (1, 2) of the network
// page, into out (at least 80 bytes).
void statusHomeTftp(const NetworkProfile& profile, const NetworkSettings& state, char* out,
                    size_t size);
void statusTftpServer(int n, const NetworkProfile& profile, const NetworkSettings& state,
                      char* out, size_t size);

// The label tables of the pages' coded values; an index outside a table
// gives "Unknown".
enum StatusWords {
    kWordsBandMode,       // 802.11 mode
    kWordsScanMode,
    kWordsPowerSave,      // call power save mode
    kWordsAuthMode,       // the profile's security mode
    kWordsEncryption,
    kWordsKeyManagement,
    kWordsSrstOption,
    kWordsWebAccess,
    kWordsSecurityMode,
    kWordsRowStatus,
    kWordsCount
};
const char* statusWord(StatusWords table, uint32_t index);
// The key management text, with CCKM when cckm is positive.
void statusKeyManagement(uint32_t index, int32_t cckm, char* out, size_t size);
