// provfetch: brings the handset's provisioning files from the provisioning
// server in a fixed order, publishes each step's outcome in the status
// record's download fields, and converts ring lists, locale files and tones
// into the fixed files that the GUI and voxhub read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "cfg_record.h"
#include "mosk_status.h"

struct XmlParseContext;
struct XmlConfigParmRecord;
struct XmlDefaultConfigParmRecord;

// Download states of the status record's ten download fields.
enum PfDownload : uint32_t {
    PF_DL_NOT_RUN = 0,
    PF_DL_DONE = 1,     // downloaded, and applied or converted
    PF_DL_FAILED = 2,   // the fallback or the next step runs
    PF_DL_FATAL = 3,    // TFTP retries exhausted: the sequence ends
    PF_DL_ENCR = 4,     // device configuration: the encryption rules ended the step
};

// File kinds of a request.
enum PfFileKind : int { PF_KIND_PLAIN = 0, PF_KIND_SIGNED = 1, PF_KIND_ENCRYPTED = 2 };

// TFTP statuses the sequence acts on.
enum : int {
    PF_TFTP_OK = 0,
    PF_TFTP_NOT_FOUND = 2,
    PF_TFTP_TIMEOUT = 11,
    PF_TFTP_OK_ALT = 20,
    PF_TFTP_DECR_KEY = 272,   // public-key mismatch: a certificate enrolment is needed
    PF_TFTP_DECR_FAILED = 273,
};

// Configuration decryption status values.
enum : uint32_t { PF_DECR_NONE = 0, PF_DECR_ENROL = 3, PF_DECR_FAILED = 4 };

// UISettings::localeDownloadStatus bits.
enum : uint32_t {
    PF_LOCALE_DICTIONARY = 1,
    PF_LOCALE_KATE = 2,
    PF_LOCALE_FONT = 4,
    PF_LOCALE_TONES = 8,
    PF_LOCALE_USER = PF_LOCALE_DICTIONARY | PF_LOCALE_KATE | PF_LOCALE_FONT,
    PF_LOCALE_ALL = PF_LOCALE_USER | PF_LOCALE_TONES,
};

// Phrases of the catalogue the program uses.
enum : uint32_t {
    PF_PHRASE_TFTP_TIMEOUT = 419,
    PF_PHRASE_CFG_NOT_FOUND = 420,
    PF_PHRASE_CONFIGURING = 460,
    PF_PHRASE_TFTP_ERROR = 487,
    PF_PHRASE_CTL_INSTALLED = 5851,
    PF_PHRASE_CTL_FAILED = 5852,
};

// Trust-entity types of the security service.
enum : int { PF_ENTITY_SRST = 1, PF_ENTITY_TFTP = 5 };

constexpr uint32_t kPfTonesSubId = 14;   // voxhub reloads the tone file

// Sizes of the fixed files.
constexpr size_t kPfRingListSize = 2600;
constexpr size_t kPfDictionarySize = 108000;
constexpr size_t kPfKateSize = 2700;
constexpr size_t kPfTonesSize = 520;

// Everything the sequence calls outside itself. pfPlatformOps() gives the
// handset's; tests give their own. Settings and status calls return non-zero
// on success, as the platform library's do.
struct PfOps {
    // GetFileUsingTFTP(remote, local, 1, kind, 0, status): 0 once answered.
    int (*getFile)(void* user, const char* remote, const char* local, int kind, int* status);
    int (*ctlUpdate)(void* user, int* tftpStatus);   // secReq_CTLupdate
    int (*setMode)(void* user, int mode);            // secReq_setMode: 0 done
    int (*importXml)(void* user, const char* path);  // non-zero: imported
    int (*getMac)(void* user, uint8_t mac[6]);       // 0 when read
    int (*getUI)(void* user, UISettings* out);
    int (*setUI)(void* user, const UISettings* in);
    int (*getSecurity)(void* user, SecuritySettings* out);
    int (*getServices)(void* user, ServicesSettings* out);
    int (*getStatus)(void* user, StatusInfo* out);
    int (*setTftpStatus)(void* user, const StatusInfo* in);
    int (*setDecryptStatus)(void* user, uint32_t value);
    int (*commit)(void* user, uint32_t subId);       // sendCfgCommit(subId, 0, 0, 0)
    int (*statusMessage)(void* user, uint32_t phrase, const char* text);
    int (*postGui)(void* user, uint32_t kind);       // on "/var/tmp/XMLMSG", no text
    // The blocks the device configuration is stored into.
    int (*getURL)(void* user, URLSettings* out);
    int (*setURL)(void* user, const URLSettings* in);
    int (*getGlobalMode)(void* user, GlobalModeSettings* out);
    int (*setGlobalMode)(void* user, const GlobalModeSettings* in);
    int (*getSCCP)(void* user, SCCPSettings* out);
    int (*setSCCP)(void* user, const SCCPSettings* in);
    // The WLAN profile in use and its index (0..3).
    int (*getSelectedWlan)(void* user, WlanProfile* out, int* index);
    int (*setWlan)(void* user, const WlanProfile* in, int index);
    int (*setSecurity)(void* user, const SecuritySettings* in);
    int (*getMisc)(void* user, MiscSettings* out);
    int (*setMisc)(void* user, const MiscSettings* in);
    int (*setServices)(void* user, const ServicesSettings* in);
    int (*setLoadServer)(void* user, uint32_t address);   // network order
    // Trust entities: 0 done. A null address deletes every entity of the type.
    int (*delEntity)(void* user, int type, const char* address);
    // secReq_AddEntity(type, address, name or null, certFile, no hash, persist 0)
    int (*addEntity)(void* user, int type, const char* address, const char* name,
                     const char* certFile);
    int (*addSrstEntity)(void* user, const char* address, const char* name, const char* certB64);
    int (*restart)(void* user);                      // SendRestartEventToInit: 0 sent
    int (*zeroize)(void* user, const char* path);    // zeroizeLSCFile: 0 done
    // Gratuitous ARP and the phone services.
    // "/proc/net/varlogarp": bytes read (at most size), -1 when it does not open.
    int (*garpRead)(void* user, char* buf, size_t size);
    int (*garpWrite)(void* user, const char* text);  // 0 written
    int (*getNetwork)(void* user, NetworkSettings* out);   // getNetworkSettings: 0 read
    int (*statusPrompt)(void* user, uint32_t phrase);
    // Runs in the installer child: its result is the child's exit status.
    int (*installMidlet)(void* user, int index, const char* url, const char* vendor,
                         const char* version);
    int (*uninstallMidlet)(void* user, const char* id);
    int (*updateServiceId)(void* user, int index, const char* id);
    // Log lines (syslog on the handset). text ends as the line does.
    void (*log)(void* user, int priority, const char* text);
    void* user;
};

const PfOps* pfPlatformOps();

// One run. root prefixes every local path (empty on the handset).
struct PfRun {
    const PfOps* ops = nullptr;
    const char* root = "";
    XmlParseContext* parse = nullptr;
    FILE* parseOut = nullptr;        // the device files' parse messages (null: standard output)
    int signedFlag = 0;
    StatusInfo status{};             // the ten download fields are the ones used
    const char* dhcpScript = "/sbin/dhcpClient-script";
    int64_t installLimitMs = 120000;  // an installer child's time
    int64_t (*nowMs)() = nullptr;     // monotonic milliseconds; null: CLOCK_MONOTONIC
};

// Log through the run's table.
void pfLog(PfRun* run, int priority, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// One request (answer wanted, option 0): its TFTP status, -1 when the
// channel failed. 0 and 20 both count as done.
int pfGetFile(PfRun* run, const char* remote, const char* local, int kind);
bool pfDownloadDone(int status);
// root + path into out; false when it does not fit.
bool pfLocalPath(const PfRun* run, const char* path, char* out, size_t size);

// --- Conversions ---------------------------------------------------------------------
// Each returns a PfDownload state: 1 done, 2 failed, 3 fatal (TFTP status 11).
int fetchRingList(PfRun* run, const char* remote, const char* local, const char* result, int kind);
int fetchDictionary(PfRun* run, int kind);
int fetchKate(PfRun* run, int kind);
int fetchFont(PfRun* run, int kind);
int fetchTones(PfRun* run, int kind);

// Writes size bytes to a temporary beside path (0644), then renames it over
// path, so a reader sees the old file or the new one whole. 0, or an errno value.
int pfWriteFixedFile(const char* path, const void* data, size_t size);

// Converts XML text to a fixed file image (size bytes). 0, or -1 with the
// image zero and the reason in why.
int pfConvertRingList(const char* text, size_t length, void* image, char* why, size_t whyLen);
int pfConvertKate(const char* text, size_t length, void* image, char* why, size_t whyLen);
int pfConvertTones(const char* text, size_t length, void* image, char* why, size_t whyLen);
// encoding: the XML declaration's code.
int pfConvertDictionary(const char* text, size_t length, void* image, uint32_t* encoding,
                        char* why, size_t whyLen);

// newDictEncoding for a dictionary of the given code: 1 when its text is
// stored as UTF-8.
uint32_t pfDictEncodingFor(uint32_t code);

// --- Applying the device configuration ---------------------------------------------------
// Resolves the eight elements vendorConfig, commonConfig and enterpriseConfig
// may each carry into the vendorConfig places: none gives the default, a
// commonConfig one without a vendorConfig one the commonConfig value, one only
// in enterpriseConfig that value; else the vendorConfig value stays.
void resolveDisplaySettings(XmlConfigParmRecord* record);
// Stores a parsed (and resolved) device file into the blocks, the trust
// entities, the FIPS-mode file and the services list.
void applyDeviceConfig(PfRun* run, const XmlConfigParmRecord* record);
// Stores a parsed fallback file: the security reset, the call servers, the
// load information and the services list.
void applyDefaultDeviceConfig(PfRun* run, const XmlDefaultConfigParmRecord* record);
// Security settings of zeros with deviceSecurityMode 1, its mode requested,
// every SRST entity deleted.
void resetSecuritySettings(PfRun* run);
// Overwrites the LSC, its key and its hash with zeros, then removes them.
void zeroizeLscFiles(PfRun* run);
// root + "/sysroot" when the main root is mounted there, + path.
bool pfFlashPath(const PfRun* run, const char* path, char* out, size_t size);

// The text forms the apply refuses.
// A locale name becomes a remote folder of the locale downloads.
bool pfLocaleNameSafe(const char* name, size_t width);
// An IPv4 address in dotted form, formatted again from its value (16 bytes).
bool pfDottedAddress(const char* text, size_t width, char out[16], uint32_t* address);

// --- Gratuitous ARP, the DHCP script and the phone services ----------------------------
enum : uint32_t { PF_PHRASE_DOWNLOADING_MIDLETS = 8004, PF_PHRASE_BLANK = 7986 };

// Brings the gratuitous-ARP switch in line with gEnableGARP; switching it on
// runs the DHCP client script twice (deconfigure, then the lease without DNS).
void setGarpMode(PfRun* run);
// The script's environment ("NAME=value" each); net null: the deconfiguration.
constexpr size_t kPfEnvWidth = 192;
constexpr int kPfEnvMax = 8;
int pfDhcpEnvironment(const NetworkSettings* net, const char* iface, char (*env)[kPfEnvWidth]);
// 1: the script ran and ended normally; 0: killed by a signal, no fork or no
// child to wait for; -1: no memory for the environment.
int runDhcpScriptDeconfigure(PfRun* run, const char* iface);
int runDhcpScript(PfRun* run, const NetworkSettings* net, const char* iface);
// Installs, updates and removes Java services so the installed suites match
// the stored list; `old` is the list as it was before this run. 0, or -1
// when the list cannot be read.
int installServices(PfRun* run, const ServicesSettings* old);

// --- The sequence ---------------------------------------------------------------------
int fetchCtl(PfRun* run);
int fetchWlanConfig(PfRun* run);
int fetchWlanDefault(PfRun* run);
int fetchDeviceConfig(PfRun* run);
int fetchDefaultDeviceConfig(PfRun* run);
int fetchRingLists(PfRun* run);     // step 6: 3 when the sequence ends
int fetchLocaleFiles(PfRun* run);   // step 7: 3 when the sequence ends

// Maps deviceSecurityMode 1, 2, 3 to the security modes 0, 1, 2 (else 0)
// and asks the security service for it.
int pfRequestSecurityMode(PfRun* run, uint32_t deviceSecurityMode);
// Writes the configuration decryption status and logs it.
int pfSetCfgDecryptStatus(PfRun* run, uint32_t value);
// The MAC of "tiwlan0" as twelve upper-case hexadecimal digits (13 bytes).
bool pfMacText(PfRun* run, char out[13]);

// Start steps 5's part, steps 1 to 7 and the end steps 1 to 2 of one run on
// the given table; returns the exit status (-1: the services list could not
// be read). The program's own start and end around it are in provfetch_main.
int pfRunSequence(PfRun* run);

int provfetch_main(int argc, const char* const* argv);
