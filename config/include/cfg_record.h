// PhoneConfig: the one shared configuration record, its blocks and the System V
// objects that hold it. Every program reads and writes these blocks in place
// through the platform library's settings accessors (mosk_cfg.h); the layout
// is an inter-process contract, so every offset is asserted.
#pragma once

#include <cstddef>
#include <cstdint>

// --- System V objects -------------------------------------------------------
inline constexpr const char* kCfgIpcPath = "/tmp";
// ftok mixes this id with the inode and device of kCfgIpcPath, so the path must exist and stay the
// same directory for programs to reach the same segment. The two ids must differ in their low 8
// bits, the part ftok uses.
inline constexpr int kCfgShmId = 'y';  // ftok id of the segment
inline constexpr int kCfgSemId = 'x';  // ftok id of the semaphore set
// semget refuses to open an existing set when asked for more semaphores than it was created with,
// so the creator and its users have to agree on this count.
inline constexpr int kCfgSemCount = 16;

inline constexpr uint32_t kCfgLayoutVersion = 1;
// Sizes three arrays of PhoneConfig (profile names, WLAN profiles, network profiles).
// UISettings::lockWlanProfile spells its 4 out, so a change here must be carried there by hand,
// and it moves the blocks that follow.
inline constexpr int kCfgProfileCount = 4;
// Also the bound that cfgTraceLevel checks: a slot outside 0..63 reads as level 0 instead of
// running into the fields after the array.
inline constexpr int kCfgTraceSlots = 64;
inline constexpr int kCfgServiceCount = 32;

// --- Blocks -----------------------------------------------------------------

struct MiscSettings {                 // 120 bytes
    // The two texts take 15 + 10 = 25 bytes, and the compiler adds 3 bytes of padding so that
    // languageChoice lands on 28. Lengthening either text by up to 3 bytes in total would go
    // unnoticed by the asserts, but it would still move welcomeMsg if greetingMsg grew.
    char greetingMsg[15];
    char welcomeMsg[10];
    uint32_t languageChoice;
    uint32_t xnp_enabled;
    char adminPassword[64];           // secret: never stored in plain
    uint32_t mwi_enabled;
    uint32_t network_led_enabled;
    uint32_t unlockSettingsSequence;
    // Keep values within 0..255: 256 has its only set bit above the stored byte and would be lost
    // in a store and load.
    uint32_t leftSoftkey;             // only the low byte is stored
    uint32_t promptMode;
};
static_assert(sizeof(MiscSettings) == 120);
// The size check alone would not notice two fields of equal size changing places. The offset
// checks catch that for the fields they name, at compile time.
static_assert(offsetof(MiscSettings, languageChoice) == 28);
static_assert(offsetof(MiscSettings, adminPassword) == 36);
static_assert(offsetof(MiscSettings, leftSoftkey) == 112);

struct WepKey {                       // 44 bytes
    uint32_t word0;                   // the WLAN library's, carried unchanged
    uint32_t word1;
    // Counted in bits, while keyValue is sized in bytes: a 40-bit key is 5 bytes of key material,
    // or 10 characters when written in hexadecimal.
    uint32_t keyLength;               // bits: 40 or 128
    char keyValue[32];                // secret
};
static_assert(sizeof(WepKey) == 44);

// keyFormat bits, one encoding for every reader and writer (image codec, XML
// forms, web pages): bit 0 set, the WEP keys are ASCII text; bit 1 set, the
// pre-shared key is hexadecimal. The stored flags word carries only the bit
// of the profile's authMode (bit 1 for mode 5, bit 0 otherwise).
inline constexpr uint32_t CFG_KEYFMT_WEP_ASCII = 0x1;
// The two bits are independent, so 3 means ASCII WEP keys together with a hexadecimal pre-shared
// key. A store keeps just one of them: 3 comes back as 2 from a profile in mode 5, and as 1 from
// one in another mode.
inline constexpr uint32_t CFG_KEYFMT_PSK_HEX = 0x2;
inline constexpr uint32_t CFG_AUTH_AUTO_AKM = 5;

// The layout is the WLAN library's (it fills and reads this record).
struct WlanProfile {                  // 1,184 bytes
    uint32_t index;
    uint8_t enabled;
    // An SSID has at most 32 bytes; the 33rd is for the NUL. Being bytes, the text can start right
    // after `enabled` at offset 5, and 2 bytes of padding then bring wlanMode to 40.
    char ssid[33];
    uint32_t wlanMode;
    uint32_t antennaA;
    uint32_t antennaG;
    uint32_t scanMode;
    uint32_t callPowerSave;
    uint8_t carriedByte;              // the library's, carried unchanged
    uint32_t minPhyRate;
    float surplusBandwidth;
    // Signed, as the thresholds are negative: the bits of -70 read as an unsigned byte would give
    // 186. A changed value lasts only until the next load.
    int8_t ccaThresholds[2];          // not stored: -70 after every load
    // While this is 0, cfgClearUnexportedCredentials blanks the user name, password and keys in
    // the copy that an export is built from. It must run on a private copy, because in the shared
    // record it would wipe the credentials in use.
    uint32_t exportCredentials;
    uint32_t checkPeapServerCert;
    // Decides which keyFormat bit survives a store, so changing the mode without setting keyFormat
    // to match can change how the keys are read after the next load.
    uint32_t authMode;
    char username[64];
    char password[64];                // secret
    // Room for the 64 hexadecimal digits of a 256-bit key and a NUL; a WPA passphrase is shorter,
    // at most 63 characters. CFG_KEYFMT_PSK_HEX in keyFormat tells the two forms apart.
    char preSharedKey[65];            // secret
    uint32_t keyFormat;               // CFG_KEYFMT_* bits
    uint32_t wepTxKey;
    WepKey wepKeys[4];
    // A name longer than 64 bytes fits here in memory but comes back cut after a store and load.
    char certFile[257];               // only the first 64 bytes are stored
    char keyFile[257];                // not stored
    uint32_t certType;
    uint8_t channelPower[194];
};
static_assert(sizeof(WlanProfile) == 1184);
static_assert(offsetof(WlanProfile, enabled) == 4);
static_assert(offsetof(WlanProfile, ssid) == 5);
static_assert(offsetof(WlanProfile, wlanMode) == 40);
static_assert(offsetof(WlanProfile, scanMode) == 52);
static_assert(offsetof(WlanProfile, callPowerSave) == 56);
static_assert(offsetof(WlanProfile, carriedByte) == 60);
static_assert(offsetof(WlanProfile, minPhyRate) == 64);
static_assert(offsetof(WlanProfile, surplusBandwidth) == 68);
static_assert(offsetof(WlanProfile, ccaThresholds) == 72);
static_assert(offsetof(WlanProfile, exportCredentials) == 76);
static_assert(offsetof(WlanProfile, authMode) == 84);
static_assert(offsetof(WlanProfile, username) == 88);
static_assert(offsetof(WlanProfile, password) == 152);
static_assert(offsetof(WlanProfile, preSharedKey) == 216);
static_assert(offsetof(WlanProfile, keyFormat) == 284);
static_assert(offsetof(WlanProfile, wepTxKey) == 288);
static_assert(offsetof(WlanProfile, wepKeys) == 292);
static_assert(offsetof(WlanProfile, certFile) == 468);
static_assert(offsetof(WlanProfile, keyFile) == 725);
static_assert(offsetof(WlanProfile, certType) == 984);
static_assert(offsetof(WlanProfile, channelPower) == 988);

// Addresses are kept as their bytes lie on the network, so the bytes 1, 2, 3, 4 read as the
// integer 0x04030201 on a little-endian CPU. Convert before doing arithmetic or comparing ranges;
// cfgDotted takes the bytes as they are.
struct NetworkProfile {               // 144 bytes
    uint32_t useStaticDhcp;           // 1 static, 0 DHCP
    uint32_t useStaticTftp;
    uint32_t profileModifiable;
    uint32_t ipAddr;                  // network byte order
    uint32_t subnetMask;
    uint32_t gateways[5];
    uint32_t tftpServers[2];
    uint32_t dnsServers[8];
    char domainName[64];
};
static_assert(sizeof(NetworkProfile) == 144);
static_assert(offsetof(NetworkProfile, ipAddr) == 12);
static_assert(offsetof(NetworkProfile, gateways) == 20);
static_assert(offsetof(NetworkProfile, tftpServers) == 40);
static_assert(offsetof(NetworkProfile, dnsServers) == 48);
static_assert(offsetof(NetworkProfile, domainName) == 80);

// Similar to NetworkProfile but without the two words after useStaticDhcp and without TFTP
// servers: ipAddr lies at 4 here and at 12 there. Code for one block cannot be pointed at the
// other.
struct USBSettings {                  // 64 bytes
    uint32_t useStaticDhcp;
    uint32_t ipAddr;                  // network byte order
    uint32_t subnetMask;
    uint32_t gateways[5];
    uint32_t dnsServers[8];
};
static_assert(sizeof(USBSettings) == 64);
static_assert(offsetof(USBSettings, gateways) == 12);
static_assert(offsetof(USBSettings, dnsServers) == 32);

struct GlobalModeSettings {           // 1,116 bytes; the first 276 are stored
    uint16_t speakerVolume;
    uint16_t handsetVolume;
    uint16_t headsetVolume;
    // Holds the place between the volumes, so that docSpeakerVolume stays at offset 8.
    uint16_t reserved;
    uint16_t docSpeakerVolume;
    uint16_t docRingVolume;
    uint16_t docRingType;
    uint16_t lcdBrightness;
    uint16_t screenSaverTimeout;
    uint16_t autoKeypadLockTimeout;
    uint32_t anyKeyAnswer;
    char rings[7][32];                // default ring, then lines 1 to 6
    uint16_t ringVolume;
    uint16_t keypadTone;
    uint16_t alertPattern;
    uint16_t vibrateMode;
    uint16_t silentMode;
    uint32_t LEDindicator;
    uint8_t ringOutput;
    uint8_t background;
    uint8_t lineview;
    uint8_t defaultAudioPath;
    uint16_t headsetRingVolume;
    uint32_t FontSize;
    // Starts at 276, exactly where the stored part of the block ends. A setting placed in these
    // bytes would be shared between programs but would not survive a store and load.
    uint8_t rest[840];
};
static_assert(sizeof(GlobalModeSettings) == 1116);
static_assert(offsetof(GlobalModeSettings, anyKeyAnswer) == 20);
static_assert(offsetof(GlobalModeSettings, rings) == 24);
static_assert(offsetof(GlobalModeSettings, keypadTone) == 250);
static_assert(offsetof(GlobalModeSettings, alertPattern) == 252);
static_assert(offsetof(GlobalModeSettings, vibrateMode) == 254);
static_assert(offsetof(GlobalModeSettings, silentMode) == 256);
static_assert(offsetof(GlobalModeSettings, LEDindicator) == 260);
static_assert(offsetof(GlobalModeSettings, ringOutput) == 264);
static_assert(offsetof(GlobalModeSettings, lineview) == 266);
static_assert(offsetof(GlobalModeSettings, FontSize) == 272);
static_assert(offsetof(GlobalModeSettings, rest) == 276);

// Trace-level slots of the process table (the names the console tools use).
enum CfgTraceSlot : int {
    // The number is the index into SyslogSettings::trace_level and, for these 20 slots, into
    // kCfgTraceSlotNames. Renumbering a slot would give a process another one's level and show it
    // under the wrong name.
    TRACE_SLOT_DHCP = 0,
    TRACE_SLOT_TFTPD = 1,
    TRACE_SLOT_PREFSD = 2,
    TRACE_SLOT_PROVFETCH = 3,
    TRACE_SLOT_SCCP = 4,
    TRACE_SLOT_RELAYD = 5,
    TRACE_SLOT_NETD = 6,
    TRACE_SLOT_SECURITY = 7,
    TRACE_SLOT_GUI = 8,
    TRACE_SLOT_WLANMGR = 9,
    TRACE_SLOT_AUDIO = 10,
    TRACE_SLOT_XNP = 11,
    TRACE_SLOT_WLAN_DRIVER = 12,
    TRACE_SLOT_POWERWISE = 13,
    TRACE_SLOT_PAGEHOST = 14,
    TRACE_SLOT_IMAGEFLIP = 15,
    TRACE_SLOT_LOGKEEP = 16,
    TRACE_SLOT_QUALMON = 17,
    TRACE_SLOT_JAVA = 18,
    TRACE_SLOT_OTHER = 19,
};

struct SyslogSettings {               // 216 bytes
    uint16_t firstWord;
    // cfgLogMaskForLevel turns a level into a mask of the priorities up to it: level 3 gives (1 <<
    // 4) - 1 = 0x0F, and level 7 gives 0xFF. A level of 31 or more sets all bits.
    uint16_t trace_level[kCfgTraceSlots];  // 0 emerg .. 7 debug
    uint16_t filesize;
    uint16_t num_files;
    uint16_t destination;             // 0 none, 1 local, 2 remote, 3 both
    uint16_t debug_timer;
    // The five 16-bit words from filesize on would end at 138 with debug_timer, so 2 bytes of
    // padding come before this address to align it at 140.
    uint32_t remote_addr;             // network byte order
    uint16_t remot_port;
    uint16_t kernel_level;
    uint16_t kernel_console_level;
    char file_path[64];
    uint16_t reset_on_reboot;
};
static_assert(sizeof(SyslogSettings) == 216);
static_assert(offsetof(SyslogSettings, trace_level) == 2);
// Slot n lies at 2 + 2n, because firstWord comes before the array: slot 4 is at 10, slot 7 at 16
// and slot 10 at 22.
static_assert(offsetof(SyslogSettings, trace_level) + 2 * TRACE_SLOT_SCCP == 10);
static_assert(offsetof(SyslogSettings, trace_level) + 2 * TRACE_SLOT_SECURITY == 16);
static_assert(offsetof(SyslogSettings, trace_level) + 2 * TRACE_SLOT_AUDIO == 22);
static_assert(offsetof(SyslogSettings, filesize) == 130);
static_assert(offsetof(SyslogSettings, remote_addr) == 140);
static_assert(offsetof(SyslogSettings, file_path) == 150);
static_assert(offsetof(SyslogSettings, reset_on_reboot) == 214);

struct SCCPSettings {                 // 3,304 bytes
    char HalvaneName[5][128];
    // Kept as single bytes rather than as a uint32_t, so no byte order applies when reading an
    // element. Name, address, port and priority are separate arrays of five, joined by their
    // index.
    uint8_t HalvaneIP[5][4];          // network byte order
    uint32_t HalvaneRemotePort[5];
    uint32_t HalvanePriority[5];
    char SRSTReferenceName[128];
    uint8_t SRSTReferenceIP[4];
    uint32_t SRSTReferencePort;
    uint32_t SRSTReferenceOption;     // 0 default gateway, 1 none, 2 configured
    uint32_t mlppDomainId;
    char mlppIndicationStatus[64];
    char preemption[64];
    // Signed, unlike the numbers around it: read as unsigned, -1 would become 4,294,967,295.
    int32_t connMonDuration;
    uint32_t dscpForCm2Dvce;
    uint32_t dscpForSCCPPhoneConfig;
    uint32_t dscpForSCCPPhoneServices;
    char loadInformation[64];
    uint32_t gEnableGARP;
    uint32_t webAccess;
    uint32_t admin_password_tag_exists;
    uint32_t revertPriority;
    char thumbButton1[64];
    uint32_t sendKeyAction;
    uint32_t phonePersonalization;
    uint32_t phoneBookWebAccess;
    uint32_t advertiseG722Codec;
    uint16_t callLogBlfEnabled;
    // Fills 1150 to 1155, so that userId starts at 1156. The compiler would not pad here by
    // itself, since a char array needs no alignment.
    uint8_t reserved[6];
    char userId[64];
    uint32_t appButtonTimer;
    uint32_t appButtonPriority;
    uint32_t outOfRangeAlert;
    uint32_t powerOffWhenCharging;
    uint32_t g722CodecSupport;
    uint32_t AutoSelectLineEnable;
    uint32_t fileSystemVerificationEnable;
    uint32_t barCodeSymbologyGroup;
    char scannerCommands[2048];
    uint32_t minimumRingVolume;
};
static_assert(sizeof(SCCPSettings) == 3304);
static_assert(offsetof(SCCPSettings, HalvaneIP) == 640);
static_assert(offsetof(SCCPSettings, HalvaneRemotePort) == 660);
static_assert(offsetof(SCCPSettings, SRSTReferenceName) == 700);
static_assert(offsetof(SCCPSettings, SRSTReferenceIP) == 828);
static_assert(offsetof(SCCPSettings, SRSTReferencePort) == 832);
static_assert(offsetof(SCCPSettings, SRSTReferenceOption) == 836);
static_assert(offsetof(SCCPSettings, connMonDuration) == 972);
static_assert(offsetof(SCCPSettings, dscpForCm2Dvce) == 976);
static_assert(offsetof(SCCPSettings, revertPriority) == 1064);
static_assert(offsetof(SCCPSettings, thumbButton1) == 1068);
static_assert(offsetof(SCCPSettings, sendKeyAction) == 1132);
static_assert(offsetof(SCCPSettings, advertiseG722Codec) == 1144);
static_assert(offsetof(SCCPSettings, callLogBlfEnabled) == 1148);
static_assert(offsetof(SCCPSettings, g722CodecSupport) == 1236);
static_assert(offsetof(SCCPSettings, AutoSelectLineEnable) == 1240);
static_assert(offsetof(SCCPSettings, scannerCommands) == 1252);

// The binary export form leaves this block out, and cfgParseTuples keeps what a stream does not
// carry, so importing such a file leaves these settings as they were.
struct UISettings {                   // 284 bytes
    uint32_t backlightOn;
    uint16_t brightness;
    uint16_t contrast;
    uint32_t settingsAccess;
    uint32_t disableSpeaker;
    uint32_t disableSpeakerAndHeadset;
    char userLocaleName[33];
    char langCode[6];
    char userLocaleVersion[33];
    char userLocaleWinCharSet[33];
    char networkLocaleName[33];
    char networkLocaleVersion[33];
    uint32_t dictEncoding;
    uint32_t newDictEncoding;
    uint32_t lockWlanProfile[4];
    char specialNumbers[17];
    uint32_t localeDownloadStatus;
    char daysDisplayNotActive[24];
    // The display times are texts, not numbers. Six bytes hold at most five characters and the
    // NUL, enough for a value such as 07:30.
    char displayOnTime[6];
    char displayOnDuration[6];
    char displayIdleTimeout[6];
};
static_assert(sizeof(UISettings) == 284);
static_assert(offsetof(UISettings, userLocaleName) == 20);
static_assert(offsetof(UISettings, dictEncoding) == 192);
static_assert(offsetof(UISettings, localeDownloadStatus) == 236);
static_assert(offsetof(UISettings, displayIdleTimeout) == 276);

// The texts hold 256 characters and a NUL. Seven of them take 7 x 257 = 1,799 bytes, and one byte
// of padding aligns idleTimeout at 1800.
struct URLSettings {                  // 2,064 bytes
    char serUrl[257];
    char dirUrl[257];
    char authUrl[257];
    char msgUrl[257];
    char proxyServerURL[257];
    char informationURL[257];
    char idleURL[257];
    uint32_t idleTimeout;
    char pushToTalkURL[257];
};
static_assert(sizeof(URLSettings) == 2064);
static_assert(offsetof(URLSettings, msgUrl) == 771);
static_assert(offsetof(URLSettings, idleURL) == 1542);
static_assert(offsetof(URLSettings, idleTimeout) == 1800);
static_assert(offsetof(URLSettings, pushToTalkURL) == 1804);

struct SecuritySettings {             // 156 bytes
    // The shift by one keeps configured mode 0 apart from no mode at all: mode 0 is held as 1 and
    // mode 2 as 3. Subtract 1 only after ruling out 0.
    uint32_t deviceSecurityMode;      // configured mode + 1, 0 for none
    uint32_t IsSRSTSecure;
    uint32_t capfAuthMode;
    uint32_t capfPort;
    char processNodeName[129];
    uint32_t encrConfig;
    uint8_t fipsMode;
};
static_assert(sizeof(SecuritySettings) == 156);
static_assert(offsetof(SecuritySettings, IsSRSTSecure) == 4);
static_assert(offsetof(SecuritySettings, encrConfig) == 148);
static_assert(offsetof(SecuritySettings, fipsMode) == 152);

// A byte copy of the record's fixed part (cfg_bits in host order): its texts
// are the factory's and may fill their fields without a NUL, so readers bound
// them by the field width. Rebuilt from partition 1 at every start (cfg_mfg.h).
struct MfgInfo {                      // 156 bytes: the manufacturing record's fixed part
    char pid[20];
    char vid[4];
    // A serial number that fills its 12 bytes has no NUL, and printing it as a plain C string
    // would run on into mac. cfgTextLength, given the field width, finds where it ends.
    char sn[12];
    char mac[20];
    char model[32];
    uint32_t cfg_bits;                // host byte order
    char default_load[64];
};
static_assert(sizeof(MfgInfo) == 156);
static_assert(offsetof(MfgInfo, cfg_bits) == 88);

// Presence bits of MfgVar::valid, also the element numbers of getMfgInfoElem.
enum MfgVarBit : uint32_t {
    // Each value is a single bit, so as element numbers they run 1, 2, 4, 8 and not 1, 2, 3, 4. A
    // record that carried just UVID and WREG leaves 0x002 | 0x008 = 0x00A in `valid`.
    MFGVAR_UHADDR = 0x001,
    MFGVAR_UVID = 0x002,
    MFGVAR_UPID = 0x004,
    MFGVAR_WREG = 0x008,
    MFGVAR_LCDADJ = 0x010,
    MFGVAR_HWMAJ = 0x020,
    MFGVAR_HWMIN = 0x040,
    MFGVAR_QORSN = 0x080,
    MFGVAR_LCMTYPE = 0x100,
};

struct MfgVar {                       // 100 bytes
    // Test a field's bit here before using the field: a zero in the field does not tell whether
    // the factory wrote zero or left the item out.
    uint32_t valid;
    uint8_t uhaddr[6];
    uint32_t uvid;
    uint32_t upid;
    uint32_t wreg;
    uint32_t lcdadj;
    uint32_t hwmaj;
    uint32_t hwmin;
    char qorsn[16];
    uint32_t lcmtype;
    uint8_t reserved[44];             // zero: nothing of the record is kept here
};
static_assert(sizeof(MfgVar) == 100);
static_assert(offsetof(MfgVar, uvid) == 12);
static_assert(offsetof(MfgVar, qorsn) == 36);
static_assert(offsetof(MfgVar, lcmtype) == 52);

struct WavelinkSettings {             // 1,196 bytes
    uint32_t enable;
    char server[64];
    uint32_t useAltServer;
    // Has a meaning only while useAltServer is set; prefput asks for it just in that case.
    char altServer[64];
    uint32_t port;
    char enablerVersion[255];
    // Pair n has its name in element 2(n - 1) and its value in the next one. Pair 3 uses elements
    // 4 and 5, and its name starts at 395 + 4 x 100 = 795.
    char custom[8][100];              // name 1, value 1, ... value 4
    uint8_t finalByte;
};
static_assert(sizeof(WavelinkSettings) == 1196);
static_assert(offsetof(WavelinkSettings, port) == 136);
static_assert(offsetof(WavelinkSettings, custom) == 395);

// The texts add up so that no padding is needed: 8 + 4 x 255 + 25 + 255 = 1,308, a multiple of 4.
// Entry i of ServicesSettings thus starts at 12 + i x 1,308.
struct ServiceEntry {                 // 1,308 bytes
    uint32_t type;
    uint32_t category;
    char displayName[255];
    char name[255];
    char url[255];
    char vendor[255];
    char version[25];
    char id[255];
};
static_assert(sizeof(ServiceEntry) == 1308);

struct ServicesSettings {             // 12 + 32 x 1,308 bytes
    uint32_t provisioning;
    uint32_t pkiAuthForHttps;
    // Bounds a walk over `services`, and must never exceed 32: the array ends the whole record, so
    // entry 32 would lie past the end of PhoneConfig.
    uint32_t numOfServices;           // 0..32; entries 0 .. numOfServices - 1 hold meaning
    ServiceEntry services[kCfgServiceCount];
};
static_assert(sizeof(ServicesSettings) == 12 + 32 * 1308);

// --- The record ---------------------------------------------------------------

struct PhoneConfig {
    // The blocks hold only types of fixed size and no pointers, and their sizes are multiples of
    // 4, so they follow one another without gaps. Growing one block moves those after it, and
    // programs built with the old layout would then read the wrong fields.
    uint32_t configVersion;                       // always 1
    MiscSettings misc;
    char profileNames[kCfgProfileCount][64];
    WlanProfile wlanProfiles[kCfgProfileCount];
    char promptCredentials[2][64];                // user name, password of profile 1
    NetworkProfile networkProfiles[kCfgProfileCount];
    USBSettings usb;
    GlobalModeSettings globalMode;
    uint32_t auxWord;
    SyslogSettings syslog;
    SCCPSettings sccp;
    UISettings ui;
    URLSettings url;
    SecuritySettings security;
    // Has no tuple type in the image: this block and mfgVar come from the manufacturing record
    // through readMfgRecord, which leaves both unchanged when it fails.
    MfgInfo mfgInfo;
    MfgVar mfgVar;
    // Check for -1 before using this as an index into the profile arrays. Zeroed memory would mean
    // that profile 0 is selected, so clearing a record is not enough to select none.
    int32_t selectedProfile;                      // 0..3, -1 for none
    // Keeps wavelink at 13288 + 216 = 13504. A field added in front of it must take its bytes from
    // this array.
    uint8_t unused[216];
    WavelinkSettings wavelink;
    ServicesSettings services;
};
static_assert(sizeof(PhoneConfig) == 56568);
static_assert(offsetof(PhoneConfig, misc) == 4);
static_assert(offsetof(PhoneConfig, profileNames) == 124);
static_assert(offsetof(PhoneConfig, wlanProfiles) == 380);
static_assert(offsetof(PhoneConfig, promptCredentials) == 5116);
static_assert(offsetof(PhoneConfig, networkProfiles) == 5244);
static_assert(offsetof(PhoneConfig, usb) == 5820);
static_assert(offsetof(PhoneConfig, globalMode) == 5884);
static_assert(offsetof(PhoneConfig, auxWord) == 7000);
static_assert(offsetof(PhoneConfig, syslog) == 7004);
static_assert(offsetof(PhoneConfig, sccp) == 7220);
static_assert(offsetof(PhoneConfig, ui) == 10524);
static_assert(offsetof(PhoneConfig, url) == 10808);
static_assert(offsetof(PhoneConfig, security) == 12872);
static_assert(offsetof(PhoneConfig, mfgInfo) == 13028);
static_assert(offsetof(PhoneConfig, mfgVar) == 13184);
static_assert(offsetof(PhoneConfig, selectedProfile) == 13284);
static_assert(offsetof(PhoneConfig, unused) == 13288);
static_assert(offsetof(PhoneConfig, wavelink) == 13504);
static_assert(offsetof(PhoneConfig, services) == 14700);
