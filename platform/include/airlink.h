// libairlink: the WLAN library of the radio. Every call talks to the radio
// model of the handset (sim/airlinkd) over its socket; see platform/README.md,
// "WLAN library model". Results: 0 success, -1 failure, unless noted.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- registration ---------------------------------------------------------

// Registers the calling process under `programName` (at most 31 characters
// are kept). A second call without wlanAPI_deinit registers again. When the
// radio model cannot be reached the result is -1 and the registration is
// made by the first later call that reaches it.
int wlanAPI_init(const char* programName);
// Ends the registration and stops the event thread. Safe to call from a
// termination handler: it takes no lock and never blocks for long.
int wlanAPI_deinit(void);

// ---- events ----------------------------------------------------------------

// `state` -1: the WLAN is out of service; >= 0: in service (the model sends
// WLAN_STATE_UP). `info` is unused and null.
using WlanEventCallback = void (*)(int state, int reason, const void* info);
constexpr int WLAN_STATE_DOWN = -1;
constexpr int WLAN_STATE_UP = 4;
constexpr int WLAN_REASON_LINK = 0;

// What a granted admission reserved; a refusal passes a null pointer.
struct WlanAdmissionResult {
    uint32_t packetSize;
    uint32_t bandwidth;
};
using WlanAdmissionCallback = void (*)(const WlanAdmissionResult* result);

// Seven words; callers zero it and fill the two callbacks.
struct WlanSubscription {
    void* reserved0;
    WlanEventCallback onEvent;
    void* reserved2;
    WlanAdmissionCallback onAdmission;
    void* reserved4;
    void* reserved5;
    void* reserved6;
};
static_assert(sizeof(WlanSubscription) == 7 * sizeof(void*));

// Copies the record; `flags` is reserved (0). Needs wlanAPI_init first.
int wlanAPI_SubscribeEvents(const WlanSubscription* subscription, int flags);
// Starts the library's event thread, on which both callbacks run. When the
// WLAN is out of service at that moment, the thread reports state -1 first.
// Without the radio model the thread waits for it.
int wlanAPI_StartEventThread(void);

// ---- call admission and call status ---------------------------------------

// Asks the access point for `bandwidth` (0 releases). A new bandwidth is
// answered later through the admission callback; a release, or a changed
// packet size alone, is not answered.
int wlanAPI_update_call_bandwidth(uint32_t packetSize, uint32_t bandwidth);

// Open media streams (0 none, non-zero open).
int wlanAPI_update_call_status_rtpIn(int open);
int wlanAPI_update_call_status_rtpOut(int open);
int wlanAPI_update_call_status_rx_multicast(int open);
int wlanAPI_update_call_status_tx_multicast(int open);

// ---- traffic classifiers (addresses in network byte order, ports in host order)

constexpr int WLAN_CLASSIFIER_IDS = 16;  // ids 0..15, one classifier per id and direction

// Received traffic to dstAddr:dstPort (srcAddr/srcPort 0: any) of IP protocol
// `protocol` gets user priority `priority`. Adding an id again replaces it.
int wlanAPI_add_rx_classifier(uint32_t dstAddr, uint32_t srcAddr, uint32_t dstPort,
                              uint32_t srcPort, int protocol, int priority, int id);
// Sent traffic to dstAddr:dstPort gets user priority `priority`.
int wlanAPI_add_tx_classifier(uint32_t dstAddr, uint32_t dstPort, int priority, int id);
int wlanAPI_remove_rx_classifier(int id);
int wlanAPI_remove_tx_classifier(int id);

// ---- multicast address filters ---------------------------------------------

constexpr int WLAN_MULTICAST_FILTERS = 8;  // per process

// `mac` must be a group address (low bit of the first byte set). Adding one
// that is already there succeeds and keeps one entry.
int wlanAPI_add_multicast_address_filter(const unsigned char mac[6]);
int wlanAPI_remove_multicast_address_filter(const unsigned char mac[6]);

// ---- power state -----------------------------------------------------------

// Keeps the radio awake (out of power save) until the matching not-active call.
int wlanAPI_make_wlan_active(void);
int wlanAPI_make_wlan_not_active(void);

// ---- profiles --------------------------------------------------------------

// The profile record of the configuration service (1,184 bytes); the library
// reads and writes it by its fixed layout.
struct WlanProfile;
constexpr size_t WLAN_PROFILE_SIZE = 1184;
constexpr int WLAN_PROFILES = 4;
// The EAP-TLS private-key file of every default profile.
constexpr const char* WLAN_DEFAULT_KEY_FILE = "/flash0/wlan/eaptls_client.key";

// Fills `profile` with the library's defaults for profile `index` (0..3).
int wlanAPI_default_profile(WlanProfile* profile, int index);
// Hands a profile to the radio (its `index` field names the slot, 0..3).
int wlanAPI_update_profile(const WlanProfile* profile);
// Prints every field of a profile on standard output, one "  name: value"
// line each (the 2.4 and 5 GHz channels by number). The password, the
// pre-shared key and the WEP keys are never shown: "******" when set, nothing
// when empty. Needs no radio model; -1 for a null profile.
int dump_wlan_profile(const WlanProfile* profile);

// ---- statistics, transmit power, MAC address --------------------------------

struct WlanStatistics {
    uint32_t counter[90];
};
static_assert(sizeof(WlanStatistics) == 360);

// Fills the 90 counters; they are not reset by reading. Negative on failure.
int wlanAPI_get_wlan_statistics(WlanStatistics* stats);
// The current transmit power in dBm.
int wlanAPI_get_tx_power(float* dBm);

// The MAC address of "tiwlan0"; without that interface, WLAN_FALLBACK_MAC.
constexpr unsigned char WLAN_FALLBACK_MAC[6] = {0x02, 0x4D, 0x4B, 0x00, 0x00, 0x01};
int wlanAPI_get_mac_address(unsigned char mac[6]);
