// The platform library's status record and network record: the current state
// that programs publish for each other (downloads, call and stream state, DSP,
// LEDs, WLAN) and the network state of the DHCP client. Both live in one
// shared segment of the library's own (platform/README.md); the offsets that
// programs read are asserted below.
//
// Results: getStatusInfo and every setter return non-zero on success and 0 on
// failure; getNetworkSettings and setNetworkSettings return 0 on success.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int kStatusLedCount = 8;
// A multicast stream's initial jitter in timestamp units, read with the status record.
inline constexpr uint32_t kStatusMulticastJitter = 1600;

struct StatusInfo {
    // Download states of the provisioning program (0 not tried; each value
    // is the download's outcome).
    uint32_t wlanmac_download;        // 0
    uint32_t wlandef_download;        // 4
    uint32_t qdnmac_download;         // 8: 1 = the device configuration came; no built-in call-server list
    uint32_t defmac_download;         // 12
    uint32_t ringlist_download;       // 16
    uint32_t distringlist_download;   // 20
    uint32_t dictionary_download;     // 24
    uint32_t kate_download;           // 28
    uint32_t font_download;           // 32
    uint32_t tones_download;          // 36
    uint32_t network_profiles_download;  // 40
    int32_t selectedProfile;          // 44: WLAN profile in use 0..3, -1 none
    uint32_t call_rtp_status;         // 48: STATUS_CALL_* bits
    uint32_t rtp_streams;             // 52
    uint32_t dsp_channels;            // 56
    uint32_t ui_active;               // 60
    uint32_t tos_value;               // 64
    uint32_t dsp_active;              // 68
    uint32_t powerwise_disable;       // 72
    uint32_t load_server;             // 76: TFTP server in use, network order
    uint32_t rtp_packet_size;         // 80
    uint32_t rtp_mean_rate;           // 84
    uint32_t wlan_security_mode;      // 88
    uint32_t encryptType;             // 92
    uint32_t rvxConfig;               // 96
    uint32_t authMode;                // 100
    uint32_t dtim_period;             // 104
    char ap_name[32];                 // 108
    uint32_t preserve_syslog;         // 140
    int32_t signal_strength;          // 144
    uint32_t config_decryptionStatus; // 148
    uint32_t wlan_active_time[2];     // 152: milliseconds asked for, number of asks
    uint32_t led_status[kStatusLedCount];  // 160
    uint32_t led_color[kStatusLedCount];   // 192
    uint32_t try_roaming;             // 224
    int32_t wlanState;                // 228: -1 while the link is down
    uint32_t certGenerationStatus;    // 232
    uint32_t firmwareUpdateStatus;    // 236
    uint32_t powerwiseInitStatus;     // 240
    uint32_t pacProvisionStatus;      // 244
    uint32_t fipsModeStatus;          // 248: 7 self-tests passed, 1 failed
    uint32_t fipsTestStatus;          // 252: 5 running, 2 done
    uint32_t currentCallSecurityMode; // 256
    uint32_t multicast[4];            // 260: on, then address bytes 4, 3, 2 & 0x7F
    uint32_t unicodeCM;               // 276: 1 while the call server sends its texts in UTF-8
    uint32_t cfwdAll;                 // 280: 1 while every call of the primary line is forwarded
    uint32_t battery_level;           // 284: the last battery reading's level
    uint8_t reserved[224];            // 288
};
static_assert(sizeof(StatusInfo) == 512);
static_assert(offsetof(StatusInfo, qdnmac_download) == 8);
static_assert(offsetof(StatusInfo, selectedProfile) == 44);
static_assert(offsetof(StatusInfo, call_rtp_status) == 48);
static_assert(offsetof(StatusInfo, load_server) == 76);
static_assert(offsetof(StatusInfo, ap_name) == 108);
static_assert(offsetof(StatusInfo, led_status) == 160);
static_assert(offsetof(StatusInfo, wlanState) == 228);
static_assert(offsetof(StatusInfo, unicodeCM) == 276);
static_assert(offsetof(StatusInfo, cfwdAll) == 280);
static_assert(offsetof(StatusInfo, battery_level) == 284);

// Bits of call_rtp_status.
enum StatusCallBits : uint32_t {
    STATUS_CALL_ACTIVE = 0x1,
    STATUS_RTP_IN = 0x2,
    STATUS_RTP_OUT = 0x4,
    STATUS_VAD = 0x8,
};

struct NetworkSettings {              // the DHCP client's current state
    uint32_t state;                   // 0
    uint32_t status;                  // 4: flags; bit 16 = no DHCP-provided TFTP servers
    uint32_t my_ip_addr;              // 8, addresses in network order
    uint32_t subnet_mask;             // 12
    uint32_t defaultgw;               // 16
    uint32_t dns_addr[8];             // 20
    uint32_t tftp_addr[2];            // 52
    uint32_t tftp_siaddr;             // 60
    uint32_t tftp_alt[2];             // 64
    uint32_t tftp_shell;              // 72
    uint32_t dhcp_server;             // 76
    uint32_t gw_backup[7];            // 80
    char domain_name[64];             // 108
    char my_name[64];                 // 172
    char tftp_name[64];               // 236
    char tftp_siname[64];             // 300
};
static_assert(sizeof(NetworkSettings) == 364);
static_assert(offsetof(NetworkSettings, status) == 4);
static_assert(offsetof(NetworkSettings, defaultgw) == 16);
static_assert(offsetof(NetworkSettings, tftp_addr) == 52);
static_assert(offsetof(NetworkSettings, tftp_siaddr) == 60);
static_assert(offsetof(NetworkSettings, tftp_alt) == 64);
static_assert(offsetof(NetworkSettings, tftp_name) == 236);
static_assert(offsetof(NetworkSettings, tftp_siname) == 300);

int getStatusInfo(StatusInfo* out);
int getNetworkSettings(NetworkSettings* out);
int setNetworkSettings(const NetworkSettings* in);

// Setters taking a record copy the named fields out of it.
int setTftpStatus(const StatusInfo* in);        // the ten download fields
int setLoadServerStatus(const StatusInfo* in);  // load_server

// One value each. The ones marked post a class-64 event {sub-id, value}.
int setSelectedProfileStatus(int32_t index);    // event 15
int setCallStateStatus(uint32_t inCall);
int setRTPInStatus(uint32_t on);
int setRTPOutStatus(uint32_t on);
int setVADStatus(uint32_t on);
int setMulticastStatus(uint32_t on, uint32_t byte4 = 0, uint32_t byte3 = 0, uint32_t byte2 = 0);
int setRTPStreamsStatus(uint32_t streams);      // event 20
int setDSPChannelsStatus(uint32_t channels);    // event 21
int setUIActiveStatus(uint32_t active);         // event 22
int setTOSValueStatus(uint32_t tos);
int setDSPActiveStatus(uint32_t active);        // event 24
// The active-DSP count, dsp_active (the media server sets 1 while its DSP side runs); 0 also
// when the record cannot be read.
uint32_t getDSPActiveStatus();
int setPowerwiseDisableStatus(uint32_t disable);  // event 26
int setCertGenerationStatus(uint32_t value);
int setFirmwareUpdateStatus(uint32_t value);
// The battery's level as the last reading gave it (0 before any, or when the record
// cannot be read); the media server's battery readings set it.
int setBatteryLevel(uint32_t level);
int getBatteryLevel();
int setPowerwiseInitStatus(uint32_t value);
int setPowerwisePACProvisionStatus(uint32_t value);
int setDTIMPeriodStatus(uint32_t value);
int setAPNameStatus(const char* name);
int setPreserveSyslogStatus(uint32_t value);
int setSignalStrengthStatus(int32_t value);
int setCfgDecryptStatus(uint32_t value);
int setLEDStatusInfo(uint32_t index, uint32_t status, uint32_t color);
int setTryRoamingStatus(uint32_t value);
int incrWlanActiveTimeStatus(uint32_t milliseconds);
int setWlanStateStatus(int32_t state);
int setFIPSModeStatus(uint32_t value);
uint32_t getFIPSModeStatus();
int setFIPSTestStatus(uint32_t value);
uint32_t getFIPSTestStatus();
int setCurrentCallSecurityMode(uint32_t mode);
// The security mode of the call in progress (0 also when the record cannot be read).
uint32_t getCurrentCallSecurityMode();
// The unicode flag of the call server's register acknowledge (0 after a reject).
int setUnicodeCM(uint32_t flag);
uint32_t getUnicodeCM();
// The forward-all flag of the status line (0 or 1).
int setCFwdAll(uint32_t on);
uint32_t getCFwdAll();
