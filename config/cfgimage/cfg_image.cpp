// ConfigImage codec: header checks, tuple framing, category dispatch and the
// table-driven sub-tuple codecs of every stored block.
#include "cfg_image.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "airlink.h"
#include "cfg_crc32.h"
#include "encfile.h"
#include "product_settings.h"

namespace {

// Largest stream a single category or nested element may take, end tuple included. Going past it
// fails the whole write, so a bigger block needs a bigger buffer here.
constexpr size_t kCategoryBuffer = 4096;

// Rounds up to the next multiple of four: 5 gives 8, while 4 and 0 stay as they are.
size_t padded(size_t len) { return (len + 3u) & ~size_t{3}; }

// Copies instead of casting the pointer, since the data may start at any address. The value is
// taken in the host's byte order, just as TupleWriter stores it.
uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Appends tuples to a buffer; any overflow marks the whole stream failed.
struct TupleWriter {
    uint8_t* buf;
    size_t cap;
    size_t pos = 0;
    bool ok = true;

    // The header holds the real length and the value is filled up with zeros. A 5-byte value takes
    // 4 + 8 = 12 bytes, with 5 in its header.
    void put(uint16_t type, const void* value, size_t len) {
        size_t need = 4 + padded(len);
        // A failed writer takes nothing more, even a tuple that would fit, so a gap cannot go
        // unnoticed. The length limit comes from the 16-bit header field.
        if (!ok || len > 0xFFFF || pos + need > cap) {
            ok = false;
            return;
        }
        ConfigTupleHeader h{type, static_cast<uint16_t>(len)};
        std::memcpy(buf + pos, &h, sizeof h);
        // The end tuple passes a null value, which memcpy must not be given even for zero bytes.
        if (len)
            std::memcpy(buf + pos + 4, value, len);
        // Without this the padding would carry old buffer contents into the image and its CRC.
        std::memset(buf + pos + 4 + len, 0, padded(len) - len);
        pos += need;
    }
    void end() { put(CFG_TUPLE_END, nullptr, 0); }
};

// Calls fn(type, value, length) for each tuple of a stream up to its end
// tuple or the end of the data. A tuple running past the data ends the walk
// (logged); what came before it stays read.
template <typename Fn>
void walkTuples(const uint8_t* data, size_t len, Fn fn) {
    size_t pos = 0;
    // Fewer than four bytes left cannot hold a header, so the walk ends quietly. The condition
    // also keeps the subtraction below from wrapping.
    while (pos + 4 <= len) {
        uint16_t type = rd16(data + pos);
        uint16_t tlen = rd16(data + pos + 2);
        if (type == CFG_TUPLE_END)
            return;
        if (tlen > len - pos - 4) {
            syslog(LOG_WARNING, "Tuple type %d of length %d runs past its stream\n", type, tlen);
            return;
        }
        fn(type, data + pos + 4, static_cast<size_t>(tlen));
        // The stored length leaves out the padding, so it is added back here. If the last tuple's
        // padding is cut off, as with a 5-byte value in a 9-byte stream, pos becomes 12 and the
        // loop ends.
        pos += 4 + padded(tlen);
    }
}

// ---- secrets ------------------------------------------------------------------

// Item keys of the secret sub-tuples: built from labels in the product settings.
enum SecretItem : uint8_t {
    // These values index kItemKeySettings, so both lists must keep the same order; a mismatch
    // would build a key from another item's label.
    SECRET_ADMIN_PASSWORD,
    SECRET_WLAN_PASSWORD,
    SECRET_PRE_SHARED_KEY,
    SECRET_WEP_KEY,
};

const char* const kItemKeySettings[] = {
    "prefsd.itemkey.adminPassword",
    "prefsd.itemkey.wlanPassword",
    "prefsd.itemkey.preSharedKey",
    "prefsd.itemkey.wepKey",
};

// Owns the key and hands it back through EncFile_free when it goes out of scope. Pass it by
// reference: a copy would release the same key twice.
struct ItemKey {
    unsigned char* key = nullptr;
    unsigned int len = 0;
    ~ItemKey() {
        if (key)
            EncFile_free(key, len);
    }
};

// Looks up the item's label and derives the key from it; the derivation is skipped if the lookup
// fails. On false the caller gives up on this secret alone and the rest carries on.
bool buildItemKey(SecretItem item, ItemKey& k) {
    char label[kProductSettingMax] = {};
    bool ok = prodSet_get(kItemKeySettings[item], label, sizeof label) == 0 &&
              getEncryptKeyUsingPhrase(label, &k.key, &k.len) == 0;
    explicit_bzero(label, sizeof label);
    if (!ok)
        syslog(LOG_ERR, "Unable to generate the encryption key");
    return ok;
}

// Encrypts `n` bytes and the byte after them (the module's convention; the
// caller's buffer holds n + 1). Writes the sub-tuple, or nothing on failure.
void putSecret(TupleWriter& w, uint16_t type, SecretItem item, const uint8_t* plain, size_t n) {
    ItemKey k;
    if (!buildItemKey(item, k))
        return;
    unsigned char* out = nullptr;
    unsigned int outLen = 0;
    // A failure here leaves the sub-tuple out but does not mark the writer as failed, so the image
    // is still built, without this secret.
    if (EncryptData(plain, static_cast<unsigned>(n), k.key, k.len, &out, &outLen) != 0) {
        syslog(LOG_ERR, "Unable to encrypt the data");
        return;
    }
    w.put(type, out, outLen);
    EncFile_free(out, outLen);
}

// Decrypts into the field (at most width - 1 bytes, then NUL); a failure
// leaves the field as it was.
void readSecret(SecretItem item, uint8_t* field, size_t width, const uint8_t* v, size_t len) {
    // Also keeps len - 1 below from wrapping on an empty value.
    if (len < 1)
        return;
    ItemKey k;
    if (!buildItemKey(item, k))
        return;
    unsigned char* out = nullptr;
    unsigned int outLen = 0;
    // The count passed is one less than the bytes stored, mirroring the write side, which passes n
    // for a buffer of n + 1.
    int rc = DecryptData(v, static_cast<unsigned>(len - 1), k.key, k.len, &out, &outLen);
    if (rc != 0) {
        syslog(LOG_ERR, "Unable to decrypt the data: %d", rc);
        return;
    }
    // Leaves room for the NUL: a 66-byte field takes at most 65 decrypted bytes. Longer output is
    // cut without a message.
    size_t n = outLen < width - 1 ? outLen : width - 1;
    std::memset(field, 0, width);
    std::memcpy(field, out, n);
    EncFile_free(out, outLen);
}

// ---- field tables ---------------------------------------------------------------

enum FieldKind : uint8_t {
    FK_RAW,       // the shorter of the stored length and the width
    FK_TEXT,      // as RAW, but a full-width text keeps its last byte NUL
    FK_LOWBYTE,   // only the first stored byte counts
    FK_SPAN,      // `store` bytes from the field on, overlapping the next field
    FK_NAMES,     // `stride`-byte names, each kept NUL-terminated
    FK_SECRET,    // encrypted under an item key
    FK_NESTED,    // a nested stream per element (`count` elements of `stride`)
};

struct BlockCodec;

// One row ties a stored type number to a place in a block. field() narrows offset, width and store
// to 16 bits without a check, so a block described this way has to stay below 64 KiB.
struct FieldDesc {
    uint16_t type;
    uint16_t offset;
    uint16_t width;          // field width in the block
    uint16_t store;          // bytes written (0: not written, only read)
    FieldKind kind;
    uint8_t flags;           // FF_* below
    uint8_t item;            // SecretItem of FK_SECRET
    uint8_t count;           // FK_NESTED
    uint16_t stride;         // FK_NESTED
    const BlockCodec* nested;
};

constexpr uint8_t FF_FLASH_ONLY = 0x1;  // left out of export files
constexpr uint8_t FF_SECRET_TEXT = 0x2; // the secret's plain length is its text length

// Rows are written in table order but found by type when reading, so moving one changes the output
// and not what can be read. The first row with a matching type wins, which means a type must
// appear only once per table.
struct BlockCodec {
    const FieldDesc* fields;
    size_t count;
    // Both texts are used as syslog formats with a single int argument, so they need exactly one
    // %d. overflowText may be null only where the table has no FK_NESTED row.
    const char* unknownText;   // logged for a sub-tuple of another type
    const char* overflowText;  // logged for an element beyond FK_NESTED's count
};

// SIZE_MAX stands for a store left unset, meaning the full width. Zero cannot serve as that
// default because it marks a row that is read but not written.
constexpr FieldDesc field(uint16_t type, size_t offset, size_t width, FieldKind kind = FK_RAW,
                          size_t store = SIZE_MAX, uint8_t flags = 0) {
    return FieldDesc{type,
                     static_cast<uint16_t>(offset),
                     static_cast<uint16_t>(width),
                     static_cast<uint16_t>(store == SIZE_MAX ? width : store),
                     kind,
                     flags,
                     0,
                     0,
                     0,
                     nullptr};
}

constexpr FieldDesc secret(uint16_t type, size_t offset, size_t width, SecretItem item,
                           uint8_t flags = 0) {
    FieldDesc d = field(type, offset, width, FK_SECRET, width, flags);
    d.item = item;
    return d;
}

// The width must be a whole number of strides, or the last partial name gets no terminator of its
// own.
constexpr FieldDesc names(uint16_t type, size_t offset, size_t width, size_t stride) {
    FieldDesc d = field(type, offset, width, FK_NAMES);
    d.stride = static_cast<uint16_t>(stride);
    return d;
}

#define F(T, type, f, ...) field(type, offsetof(T, f), sizeof(T::f) __VA_OPT__(, ) __VA_ARGS__)
#define T_(T, type, f) field(type, offsetof(T, f), sizeof(T::f), FK_TEXT)
#define READ_ONLY(T, type, f, kind) field(type, offsetof(T, f), sizeof(T::f), kind, 0)

// MiscSettings: 108 is written, the plain 105 also read.
constexpr FieldDesc kMiscFields[] = {
    T_(MiscSettings, 101, greetingMsg),
    T_(MiscSettings, 102, welcomeMsg),
    F(MiscSettings, 103, languageChoice),
    F(MiscSettings, 104, xnp_enabled),
    secret(108, offsetof(MiscSettings, adminPassword), sizeof(MiscSettings::adminPassword),
           SECRET_ADMIN_PASSWORD, FF_SECRET_TEXT),
    F(MiscSettings, 120, unlockSettingsSequence),
    F(MiscSettings, 121, leftSoftkey, FK_LOWBYTE, 1),
    F(MiscSettings, 106, mwi_enabled),
    F(MiscSettings, 107, network_led_enabled),
    F(MiscSettings, 122, promptMode),
    READ_ONLY(MiscSettings, 105, adminPassword, FK_TEXT),
};

constexpr FieldDesc kSyslogFields[] = {
    F(SyslogSettings, 601, filesize),
    F(SyslogSettings, 602, num_files),
    F(SyslogSettings, 603, destination),
    F(SyslogSettings, 604, debug_timer),
    F(SyslogSettings, 605, remote_addr),
    F(SyslogSettings, 606, remot_port),
    F(SyslogSettings, 607, kernel_level),
    F(SyslogSettings, 608, kernel_console_level),
    F(SyslogSettings, 609, trace_level),
    T_(SyslogSettings, 610, file_path),
    F(SyslogSettings, 611, reset_on_reboot),
    F(SyslogSettings, 612, firstWord),
};

constexpr FieldDesc kUsbFields[] = {
    F(USBSettings, 301, useStaticDhcp),
    F(USBSettings, 302, ipAddr),
    F(USBSettings, 303, subnetMask),
    F(USBSettings, 304, gateways),
    F(USBSettings, 305, dnsServers),
};

constexpr FieldDesc kGlobalModeFields[] = {
    F(GlobalModeSettings, 401, speakerVolume),
    F(GlobalModeSettings, 402, handsetVolume),
    F(GlobalModeSettings, 403, headsetVolume),
    F(GlobalModeSettings, 404, docSpeakerVolume),
    F(GlobalModeSettings, 405, docRingVolume),
    F(GlobalModeSettings, 406, docRingType),
    F(GlobalModeSettings, 407, lcdBrightness),
    F(GlobalModeSettings, 408, screenSaverTimeout),
    F(GlobalModeSettings, 409, anyKeyAnswer),
    F(GlobalModeSettings, 410, autoKeypadLockTimeout),
    names(411, offsetof(GlobalModeSettings, rings), sizeof(GlobalModeSettings::rings), 32),
    F(GlobalModeSettings, 412, ringVolume),
    F(GlobalModeSettings, 413, keypadTone),
    F(GlobalModeSettings, 414, alertPattern),
    F(GlobalModeSettings, 415, vibrateMode),
    F(GlobalModeSettings, 416, silentMode),
    F(GlobalModeSettings, 417, LEDindicator),
    F(GlobalModeSettings, 423, FontSize),
    F(GlobalModeSettings, 418, ringOutput),
    F(GlobalModeSettings, 419, background),
    F(GlobalModeSettings, 420, lineview),
    F(GlobalModeSettings, 421, defaultAudioPath),
    F(GlobalModeSettings, 422, headsetRingVolume),
};

constexpr FieldDesc kSccpFields[] = {
    names(701, offsetof(SCCPSettings, HalvaneName), sizeof(SCCPSettings::HalvaneName), 128),
    F(SCCPSettings, 702, HalvaneIP),
    F(SCCPSettings, 703, HalvaneRemotePort),
    F(SCCPSettings, 704, HalvanePriority),
    T_(SCCPSettings, 705, SRSTReferenceName),
    F(SCCPSettings, 706, SRSTReferenceIP),
    F(SCCPSettings, 707, SRSTReferencePort),
    F(SCCPSettings, 708, SRSTReferenceOption),
    F(SCCPSettings, 709, mlppDomainId),
    T_(SCCPSettings, 710, mlppIndicationStatus),
    T_(SCCPSettings, 711, preemption),
    F(SCCPSettings, 712, connMonDuration),
    F(SCCPSettings, 713, dscpForCm2Dvce),
    F(SCCPSettings, 714, dscpForSCCPPhoneConfig),
    F(SCCPSettings, 715, dscpForSCCPPhoneServices),
    T_(SCCPSettings, 716, loadInformation),
    F(SCCPSettings, 717, gEnableGARP),
    F(SCCPSettings, 743, advertiseG722Codec),
    F(SCCPSettings, 744, callLogBlfEnabled),
    F(SCCPSettings, 718, webAccess),
    F(SCCPSettings, 719, admin_password_tag_exists),
    F(SCCPSettings, 740, revertPriority),
    T_(SCCPSettings, 720, thumbButton1),
    F(SCCPSettings, 721, sendKeyAction),
    F(SCCPSettings, 741, phonePersonalization),
    F(SCCPSettings, 742, phoneBookWebAccess),
    T_(SCCPSettings, 751, userId),
    F(SCCPSettings, 745, appButtonTimer),
    F(SCCPSettings, 746, appButtonPriority),
    F(SCCPSettings, 747, outOfRangeAlert),
    F(SCCPSettings, 748, powerOffWhenCharging),
    F(SCCPSettings, 749, g722CodecSupport),
    F(SCCPSettings, 750, AutoSelectLineEnable, FK_LOWBYTE),
    F(SCCPSettings, 752, fileSystemVerificationEnable),
    F(SCCPSettings, 753, barCodeSymbologyGroup),
    T_(SCCPSettings, 754, scannerCommands),
    F(SCCPSettings, 755, minimumRingVolume),
};

constexpr FieldDesc kSecurityFields[] = {
    F(SecuritySettings, 1001, deviceSecurityMode),
    F(SecuritySettings, 1002, IsSRSTSecure),
    F(SecuritySettings, 1003, capfAuthMode),
    F(SecuritySettings, 1004, capfPort),
    T_(SecuritySettings, 1005, processNodeName),
    F(SecuritySettings, 1006, encrConfig),
    F(SecuritySettings, 1007, fipsMode),
};

// The display schedule (818 to 821) is read but never written: it comes back
// to its defaults at every start unless provisioning sets it again.
constexpr FieldDesc kUiFields[] = {
    F(UISettings, 801, backlightOn),
    F(UISettings, 802, brightness),
    F(UISettings, 803, contrast),
    F(UISettings, 804, settingsAccess),
    F(UISettings, 805, disableSpeaker),
    F(UISettings, 806, disableSpeakerAndHeadset),
    T_(UISettings, 807, userLocaleName),
    T_(UISettings, 808, langCode),
    T_(UISettings, 809, userLocaleVersion),
    T_(UISettings, 810, userLocaleWinCharSet),
    T_(UISettings, 811, networkLocaleName),
    T_(UISettings, 812, networkLocaleVersion),
    F(UISettings, 813, dictEncoding),
    F(UISettings, 817, newDictEncoding),
    F(UISettings, 814, lockWlanProfile),
    T_(UISettings, 815, specialNumbers),
    F(UISettings, 816, localeDownloadStatus),
    READ_ONLY(UISettings, 818, daysDisplayNotActive, FK_TEXT),
    READ_ONLY(UISettings, 819, displayOnTime, FK_TEXT),
    READ_ONLY(UISettings, 820, displayOnDuration, FK_TEXT),
    READ_ONLY(UISettings, 821, displayIdleTimeout, FK_TEXT),
};

constexpr FieldDesc kUrlFields[] = {
    T_(URLSettings, 901, serUrl),
    T_(URLSettings, 902, dirUrl),
    T_(URLSettings, 903, authUrl),
    T_(URLSettings, 904, msgUrl),
    T_(URLSettings, 905, proxyServerURL),
    T_(URLSettings, 906, informationURL),
    T_(URLSettings, 907, idleURL),
    F(URLSettings, 908, idleTimeout),
    T_(URLSettings, 909, pushToTalkURL),
};

// Each text carries the first byte of the field after it and is read back in
// this order, so the following field is rewritten after the overlap.
constexpr FieldDesc kWavelinkFields[] = {
    F(WavelinkSettings, 1301, enable),
    F(WavelinkSettings, 1302, server, FK_SPAN, 65),
    F(WavelinkSettings, 1303, useAltServer),
    F(WavelinkSettings, 1304, altServer, FK_SPAN, 65),
    F(WavelinkSettings, 1305, port),
    F(WavelinkSettings, 1306, enablerVersion, FK_SPAN, 256),
    field(1307, offsetof(WavelinkSettings, custom) + 0 * 100, 100, FK_SPAN, 101),
    field(1308, offsetof(WavelinkSettings, custom) + 1 * 100, 100, FK_SPAN, 101),
    field(1309, offsetof(WavelinkSettings, custom) + 2 * 100, 100, FK_SPAN, 101),
    field(1310, offsetof(WavelinkSettings, custom) + 3 * 100, 100, FK_SPAN, 101),
    field(1311, offsetof(WavelinkSettings, custom) + 4 * 100, 100, FK_SPAN, 101),
    field(1312, offsetof(WavelinkSettings, custom) + 5 * 100, 100, FK_SPAN, 101),
    field(1313, offsetof(WavelinkSettings, custom) + 6 * 100, 100, FK_SPAN, 101),
    field(1314, offsetof(WavelinkSettings, custom) + 7 * 100, 100, FK_SPAN, 101),
};
// The last custom text spans bytes 700 to 800 of custom, one past its 800 bytes. This keeps that
// extra byte on finalByte, inside the structure.
static_assert(offsetof(WavelinkSettings, custom) + 8 * 100 == offsetof(WavelinkSettings, finalByte));

// cfgWriteTuples applies these offsets to a local three-word header instead of ServicesSettings. A
// new row here needs the matching member there too.
constexpr FieldDesc kServicesHeaderFields[] = {
    F(ServicesSettings, 1501, provisioning),
    F(ServicesSettings, 1502, pkiAuthForHttps),
    F(ServicesSettings, 1503, numOfServices),
};

constexpr FieldDesc kServiceEntryFields[] = {
    F(ServiceEntry, 1602, category),
    F(ServiceEntry, 1601, type),
    T_(ServiceEntry, 1603, displayName),
    T_(ServiceEntry, 1604, name),
    T_(ServiceEntry, 1605, url),
    T_(ServiceEntry, 1606, vendor),
    T_(ServiceEntry, 1607, version),
    T_(ServiceEntry, 1608, id),
};

constexpr FieldDesc kNetworkProfileFields[] = {
    F(NetworkProfile, 201, useStaticDhcp),
    F(NetworkProfile, 202, useStaticTftp),
    F(NetworkProfile, 203, profileModifiable),
    F(NetworkProfile, 204, ipAddr),
    F(NetworkProfile, 205, subnetMask),
    F(NetworkProfile, 206, gateways),
    F(NetworkProfile, 207, tftpServers),
    F(NetworkProfile, 208, dnsServers),
    T_(NetworkProfile, 209, domainName),
};

// A WLAN profile goes through a working copy: the stored form holds values
// that the profile keeps in another shape (its name, the widened enabled byte,
// the SSID length, the key-format flags, a 66-byte pre-shared key).
struct WlanWork {
    WlanProfile p;
    char name[64];
    uint32_t enabled;
    uint32_t ssidLen;
    uint32_t singleAp;       // always 0
    uint32_t keyFlags;
    uint32_t carried;        // the carried byte in the first byte
    char preSharedKey[66];
};

// 1123 holds the key encrypted and 1120 holds it plain. Both fill keyValue, so if a stream has the
// two, the later one that can be read stands.
constexpr FieldDesc kWepKeyFields[] = {
    F(WepKey, 1117, word0),
    F(WepKey, 1118, word1),
    F(WepKey, 1119, keyLength),
    secret(1123, offsetof(WepKey, keyValue), sizeof(WepKey::keyValue), SECRET_WEP_KEY),
    READ_ONLY(WepKey, 1120, keyValue, FK_TEXT),
};

const BlockCodec kWepKeyCodec{kWepKeyFields, std::size(kWepKeyFields),
                              "WLAN WEP key settings unknown type: %d\n", nullptr};

#define WP(type, f, ...) field(type, offsetof(WlanWork, p) + offsetof(WlanProfile, f), \
                               sizeof(WlanProfile::f) __VA_OPT__(, ) __VA_ARGS__)
#define WW(type, f, ...) field(type, offsetof(WlanWork, f), sizeof(WlanWork::f) __VA_OPT__(, ) __VA_ARGS__)

// Describes four tuples of one type. Their order in the stream is the only thing that says which
// key is meant, so all four are written, used or not.
constexpr FieldDesc wepKeys() {
    FieldDesc d = field(1116, offsetof(WlanWork, p) + offsetof(WlanProfile, wepKeys),
                        sizeof(WepKey), FK_NESTED);
    d.count = 4;
    d.stride = sizeof(WepKey);
    d.nested = &kWepKeyCodec;
    return d;
}

// exportCredentials is marked flash-only, so a profile read from an export written here has it
// zero. channelPower is split into two tuples, bytes 0 to 13 and 14 to 193. The last two rows
// accept password and preSharedKey in plain form but, with store 0, do not write them.
constexpr FieldDesc kWlanProfileFields[] = {
    WW(1101, name, FK_TEXT),
    WW(1102, enabled),
    WP(1103, wlanMode),
    WP(1129, antennaA),
    WP(1130, antennaG),
    WW(1105, ssidLen),
    WP(1104, ssid, FK_RAW, 32),
    WW(1106, singleAp),
    WP(1107, callPowerSave),
    WP(1108, minPhyRate),
    WP(1109, surplusBandwidth),
    WP(1126, exportCredentials, FK_RAW, 4, FF_FLASH_ONLY),
    WP(1110, authMode),
    WP(1111, username, FK_TEXT),
    secret(1124, offsetof(WlanWork, p) + offsetof(WlanProfile, password),
           sizeof(WlanProfile::password), SECRET_WLAN_PASSWORD),
    secret(1125, offsetof(WlanWork, preSharedKey), sizeof(WlanWork::preSharedKey),
           SECRET_PRE_SHARED_KEY),
    WW(1114, keyFlags),
    WP(1115, wepTxKey),
    wepKeys(),
    field(1121, offsetof(WlanWork, p) + offsetof(WlanProfile, channelPower), 14),
    field(1122, offsetof(WlanWork, p) + offsetof(WlanProfile, channelPower) + 14, 180),
    WP(1127, certFile, FK_RAW, 64),
    WP(1128, certType),
    WP(1131, checkPeapServerCert),
    WW(1132, carried),
    WP(1133, scanMode),
    WP(1112, password, FK_TEXT, 0),
    WW(1113, preSharedKey, FK_TEXT, 0),
};

#undef WP
#undef WW
#undef F
#undef T_
#undef READ_ONLY

const BlockCodec kMiscCodec{kMiscFields, std::size(kMiscFields),
                            "Misc Settings unknown type: %d\n", nullptr};
const BlockCodec kSyslogCodec{kSyslogFields, std::size(kSyslogFields),
                              "SYSLOG settings unknown type: %d\n", nullptr};
const BlockCodec kUsbCodec{kUsbFields, std::size(kUsbFields), "USB settings unknown type: %d\n",
                           nullptr};
const BlockCodec kGlobalModeCodec{kGlobalModeFields, std::size(kGlobalModeFields),
                                  "GMODE settings unknown type: %d\n", nullptr};
const BlockCodec kSccpCodec{kSccpFields, std::size(kSccpFields),
                            "SCCP settings unknown type: %d\n", nullptr};
const BlockCodec kSecurityCodec{kSecurityFields, std::size(kSecurityFields),
                                "URL settings unknown type: %d\n", nullptr};
const BlockCodec kUiCodec{kUiFields, std::size(kUiFields), "UI settings unknown type: %d\n",
                          nullptr};
const BlockCodec kUrlCodec{kUrlFields, std::size(kUrlFields), "URL settings unknown type: %d\n",
                           nullptr};
const BlockCodec kWavelinkCodec{kWavelinkFields, std::size(kWavelinkFields),
                                "URL settings unknown type: %d\n", nullptr};
const BlockCodec kServicesHeaderCodec{kServicesHeaderFields, std::size(kServicesHeaderFields),
                                      "Services settings unknown type: %d\n", nullptr};
const BlockCodec kServiceEntryCodec{kServiceEntryFields, std::size(kServiceEntryFields),
                                    "read_services_data unknown type: %d\n", nullptr};
const BlockCodec kNetworkProfileCodec{kNetworkProfileFields, std::size(kNetworkProfileFields),
                                      "Network profile settings unknown type: %d\n", nullptr};
const BlockCodec kWlanProfileCodec{kWlanProfileFields, std::size(kWlanProfileFields),
                                   "WLAN profile settings unknown type: %d\n",
                                   "WLAN profile invalid wep key index: %d\n"};

// ---- block codec ----------------------------------------------------------------

void writeFields(TupleWriter& w, const BlockCodec& codec, const uint8_t* base, bool flash);

// Handles the kinds that need work on the way out; the rest fall to default, which stores the
// bytes as they lie in the block. FK_SPAN relies on this, as its store reaches past its width.
void writeField(TupleWriter& w, const FieldDesc& f, const uint8_t* base, bool flash) {
    if (f.store == 0 || (!flash && (f.flags & FF_FLASH_ONLY)))
        return;
    const uint8_t* at = base + f.offset;
    switch (f.kind) {
    case FK_SECRET: {
        // The plain bytes and one zero byte after them.
        uint8_t plain[128] = {};
        // Without the flag the full width is encrypted, zeros included. With FF_SECRET_TEXT a
        // 5-character password gives n = 5, so only the text and its extra zero byte are used.
        size_t n = f.width;
        if (f.flags & FF_SECRET_TEXT)
            n = strnlen(reinterpret_cast<const char*>(at), f.width);
        // plain has to stay larger than the widest secret field, because the encryption also reads
        // the zero byte behind the n copied ones.
        std::memcpy(plain, at, n);
        putSecret(w, f.type, static_cast<SecretItem>(f.item), plain, n);
        explicit_bzero(plain, sizeof plain);
        return;
    }
    case FK_NESTED:
        for (unsigned i = 0; i < f.count; ++i) {
            uint8_t sub[kCategoryBuffer];
            // A tuple header needs the length up front, so the element is built in its own buffer
            // first. The separate writer also gives it its own end tuple.
            TupleWriter nw{sub, sizeof sub};
            writeFields(nw, *f.nested, at + i * f.stride, flash);
            nw.end();
            if (!nw.ok) {
                w.ok = false;
                return;
            }
            w.put(f.type, sub, nw.pos);
            explicit_bzero(sub, nw.pos);
        }
        return;
    default:
        w.put(f.type, at, f.store);
        return;
    }
}

// Does not add the end tuple; the caller does that once the fields are out.
void writeFields(TupleWriter& w, const BlockCodec& codec, const uint8_t* base, bool flash) {
    for (size_t i = 0; i < codec.count; ++i)
        writeField(w, codec.fields[i], base, flash);
}

void readFields(const BlockCodec& codec, uint8_t* base, const uint8_t* value, size_t len);

// Copies one value into its field within the limits of its kind. nth is the caller's count of
// elements seen for a nested row and moves on only for FK_NESTED; codec is needed just for its
// overflow text.
void readField(const FieldDesc& f, uint8_t* base, const uint8_t* v, size_t len, unsigned& nth,
               const BlockCodec& codec) {
    uint8_t* at = base + f.offset;
    auto shorter = [&](size_t w) { return len < w ? len : w; };
    switch (f.kind) {
    case FK_RAW:
        std::memcpy(at, v, shorter(f.width));
        return;
    case FK_TEXT: {
        size_t n = shorter(f.width);
        // For a 64-byte field a 64-byte value is cut to 63 and byte 63 becomes NUL. A shorter
        // value is copied as it is and needs its own NUL to end the text before older bytes.
        if (n == f.width)
            n = f.width - 1u;
        std::memcpy(at, v, n);
        at[f.width - 1] = 0;
        return;
    }
    case FK_LOWBYTE:
        // The other bytes are cleared, so a value stored as one byte or at full width gives the
        // same result from its first byte. An empty value changes nothing.
        if (len >= 1) {
            std::memset(at, 0, f.width);
            at[0] = v[0];
        }
        return;
    case FK_SPAN:
        // Bounded by store and not width, so this can write the first byte of the next field. That
        // field's own tuple has to come later in the stream to put it right.
        std::memcpy(at, v, shorter(f.store));
        return;
    case FK_NAMES:
        std::memcpy(at, v, shorter(f.width));
        // With a stride of 32 this sets bytes 31, 63, 95 and so on, cutting a name that fills its
        // slot instead of letting it run into the next.
        for (size_t i = f.stride - 1u; i < f.width; i += f.stride)
            at[i] = 0;
        return;
    case FK_SECRET:
        readSecret(static_cast<SecretItem>(f.item), at, f.width, v, len);
        return;
    case FK_NESTED:
        // A surplus element is logged and dropped. Counting it as well makes the next message show
        // the next index.
        if (nth >= f.count) {
            syslog(LOG_WARNING, codec.overflowText, static_cast<int>(nth));
            ++nth;
            return;
        }
        readFields(*f.nested, at + nth * f.stride, v, len);
        ++nth;
        return;
    }
}

void readFields(const BlockCodec& codec, uint8_t* base, const uint8_t* value, size_t len) {
    unsigned nth[4] = {};  // elements read per nested field (at most four per table)
    walkTuples(value, len, [&](uint16_t type, const uint8_t* v, size_t l) {
        // Counts the nested rows passed before the match, which picks the counter belonging to
        // that row. With a shared counter, two nested rows would disturb each other's index.
        unsigned nested = 0;
        for (size_t i = 0; i < codec.count; ++i) {
            const FieldDesc& f = codec.fields[i];
            if (f.type == type) {
                readField(f, base, v, l, nth[nested < 4 ? nested : 3], codec);
                return;
            }
            if (f.kind == FK_NESTED)
                ++nested;
        }
        syslog(LOG_WARNING, codec.unknownText, type);
    });
}

// A category tuple: its fields as sub-tuples, then the end sub-tuple.
void writeCategory(TupleWriter& out, uint16_t type, const BlockCodec& codec, const void* block,
                   bool flash) {
    uint8_t sub[kCategoryBuffer];
    TupleWriter w{sub, sizeof sub};
    writeFields(w, codec, static_cast<const uint8_t*>(block), flash);
    w.end();
    // An overflowing category fails the outer stream, so cfgWriteTuples returns 0 instead of an
    // image with a block missing.
    if (!w.ok) {
        out.ok = false;
        return;
    }
    out.put(type, sub, w.pos);
    explicit_bzero(sub, w.pos);
}

// ---- WLAN profiles ----------------------------------------------------------------

void toWork(const WlanProfile& p, const char* name, WlanWork& w) {
    // Zeroing covers singleAp, which is not set again, and whatever part of the 66-byte key the
    // profile's own key does not fill.
    std::memset(&w, 0, sizeof w);
    w.p = p;
    std::memcpy(w.name, name, sizeof w.name);
    w.enabled = p.enabled;
    w.ssidLen = static_cast<uint32_t>(strnlen(p.ssid, sizeof p.ssid));
    // Keeps only the flag that matters for the authentication mode: CFG_KEYFMT_PSK_HEX under
    // CFG_AUTH_AUTO_AKM, CFG_KEYFMT_WEP_ASCII under anything else. Other bits are dropped here and
    // do not reach the stored form.
    w.keyFlags = p.authMode == CFG_AUTH_AUTO_AKM ? (p.keyFormat & CFG_KEYFMT_PSK_HEX)
                                                 : (p.keyFormat & CFG_KEYFMT_WEP_ASCII);
    w.carried = p.carriedByte;
    std::memcpy(w.preSharedKey, p.preSharedKey, sizeof p.preSharedKey);
}

// The profile from its stored form: the WLAN library's defaults, then every
// stored field of the working copy.
void fromWork(const WlanWork& w, int index, WlanProfile& p, char* name) {
    // Runs first, so a field without a stored form keeps the library's default. It overwrites p,
    // so w must already hold a full copy, as it does in cfgRebuildWlanProfile, where p is the
    // source as well.
    wlanAPI_default_profile(&p, index);
    const WlanProfile& s = w.p;
    p.index = static_cast<uint32_t>(index);
    p.enabled = static_cast<uint8_t>(w.enabled);
    // A stored length of 40 is taken as 32, the most that is stored for an SSID. Clearing the
    // field first removes what the defaults put there.
    size_t ssidLen = w.ssidLen > 32 ? 32 : w.ssidLen;
    std::memset(p.ssid, 0, sizeof p.ssid);
    std::memcpy(p.ssid, s.ssid, ssidLen);
    p.wlanMode = s.wlanMode;
    p.antennaA = s.antennaA;
    p.antennaG = s.antennaG;
    p.scanMode = s.scanMode;
    p.callPowerSave = s.callPowerSave;
    p.carriedByte = static_cast<uint8_t>(w.carried);
    p.minPhyRate = s.minPhyRate;
    p.surplusBandwidth = s.surplusBandwidth;
    p.ccaThresholds[0] = -70;
    p.ccaThresholds[1] = -70;
    p.exportCredentials = s.exportCredentials;
    p.checkPeapServerCert = s.checkPeapServerCert;
    p.authMode = s.authMode;
    std::memcpy(p.username, s.username, sizeof p.username);
    std::memcpy(p.password, s.password, sizeof p.password);
    std::memcpy(p.preSharedKey, w.preSharedKey, sizeof p.preSharedKey - 1);
    p.preSharedKey[sizeof p.preSharedKey - 1] = 0;
    // Applies the mask from toWork again, this time with the mode just read, so a stored flag that
    // does not suit the mode is discarded.
    p.keyFormat = w.keyFlags & (s.authMode == CFG_AUTH_AUTO_AKM ? CFG_KEYFMT_PSK_HEX
                                                                : CFG_KEYFMT_WEP_ASCII);
    p.wepTxKey = s.wepTxKey;
    std::memcpy(p.wepKeys, s.wepKeys, sizeof p.wepKeys);
    std::memcpy(p.certFile, s.certFile, sizeof p.certFile);
    p.certType = s.certType;
    std::memcpy(p.channelPower, s.channelPower, sizeof p.channelPower);
    std::memcpy(name, w.name, sizeof w.name);
}

void readWlanProfile(PhoneConfig& rec, int index, const uint8_t* v, size_t len) {
    WlanWork w;
    // The working copy starts at zero, so a field whose tuple is missing from the stream ends up
    // zero in the profile. The other categories are read over the record and keep the old value
    // instead.
    std::memset(&w, 0, sizeof w);
    readFields(kWlanProfileCodec, reinterpret_cast<uint8_t*>(&w), v, len);
    fromWork(w, index, rec.wlanProfiles[index], rec.profileNames[index]);
    explicit_bzero(&w, sizeof w);
}

// ---- top level ----------------------------------------------------------------------

struct ParseState {
    PhoneConfig& rec;
    // Profiles and services carry no index in the stream. These count the tuples seen so far, and
    // that count is the index of the next one.
    int wlanProfiles = 0;
    int networkProfiles = 0;
    int services = 0;
};

using TupleHandler = void (*)(ParseState&, const uint8_t*, size_t);

uint8_t* bytes(void* p) { return static_cast<uint8_t*>(p); }

void onAux(ParseState& s, const uint8_t* v, size_t len) {
    // Seeded with the current word, so a value under four bytes changes only the bytes it has.
    uint32_t w = s.rec.auxWord;
    std::memcpy(&w, v, len < 4 ? len : 4);
    s.rec.auxWord = w;
}
// Like the other plain handlers below, this reads over the block in place, so values the caller
// set beforehand survive for fields the image lacks.
void onMisc(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kMiscCodec, bytes(&s.rec.misc), v, len);
}
void onSyslog(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kSyslogCodec, bytes(&s.rec.syslog), v, len);
}
void onUsb(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kUsbCodec, bytes(&s.rec.usb), v, len);
}
void onGlobalMode(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kGlobalModeCodec, bytes(&s.rec.globalMode), v, len);
}
void onSccp(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kSccpCodec, bytes(&s.rec.sccp), v, len);
}
void onUi(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kUiCodec, bytes(&s.rec.ui), v, len);
}
void onUrl(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kUrlCodec, bytes(&s.rec.url), v, len);
}
void onSecurity(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kSecurityCodec, bytes(&s.rec.security), v, len);
}
void onWavelink(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kWavelinkCodec, bytes(&s.rec.wavelink), v, len);
}
void onWlanProfile(ParseState& s, const uint8_t* v, size_t len) {
    if (s.wlanProfiles >= kCfgProfileCount) {
        syslog(LOG_WARNING, "Invalid current WLAN profile: %d\n", s.wlanProfiles);
        return;
    }
    readWlanProfile(s.rec, s.wlanProfiles++, v, len);
}
void onNetworkProfile(ParseState& s, const uint8_t* v, size_t len) {
    if (s.networkProfiles >= kCfgProfileCount) {
        syslog(LOG_WARNING, "Invalid current Network profile: %d\n", s.networkProfiles);
        return;
    }
    readFields(kNetworkProfileCodec, bytes(&s.rec.networkProfiles[s.networkProfiles++]), v, len);
}
// Has to come before the entries, because onServiceEntry measures positions against the count read
// here.
void onServicesHeader(ParseState& s, const uint8_t* v, size_t len) {
    readFields(kServicesHeaderCodec, bytes(&s.rec.services), v, len);
    // A count past the array is set to 0 and not cut to the maximum, so the entries that follow
    // are refused.
    if (s.rec.services.numOfServices > static_cast<uint32_t>(kCfgServiceCount)) {
        syslog(LOG_WARNING, "Invalid num of services=%d, resetting to 0",
               static_cast<int>(s.rec.services.numOfServices));
        s.rec.services.numOfServices = 0;
    }
    s.services = 0;
}
// Entries are positions 0 .. numOfServices - 1.
void onServiceEntry(ParseState& s, const uint8_t* v, size_t len) {
    // Counts refused entries too. With numOfServices 2, positions 0 and 1 are read and a third
    // entry is logged and dropped.
    int pos = s.services++;
    if (pos >= kCfgServiceCount || static_cast<uint32_t>(pos) >= s.rec.services.numOfServices) {
        syslog(LOG_WARNING, "Invalid current Service: %d\n", pos);
        return;
    }
    readFields(kServiceEntryCodec, bytes(&s.rec.services.services[pos]), v, len);
}

struct TupleRoute {
    uint16_t type;
    TupleHandler handler;
};

// Order has no effect on the result, as types are matched one by one. The version tuple has no
// route because cfgParseTuples handles it first; a second one is logged as invalid.
constexpr TupleRoute kTopLevel[] = {
    {CFG_TUPLE_AUX, onAux},
    {CFG_TUPLE_MISC, onMisc},
    {CFG_TUPLE_NETWORK_PROFILE, onNetworkProfile},
    {CFG_TUPLE_USB, onUsb},
    {CFG_TUPLE_GLOBAL_MODE, onGlobalMode},
    {CFG_TUPLE_SYSLOG, onSyslog},
    {CFG_TUPLE_SCCP, onSccp},
    {CFG_TUPLE_UI, onUi},
    {CFG_TUPLE_URL, onUrl},
    {CFG_TUPLE_SECURITY, onSecurity},
    {CFG_TUPLE_WLAN_PROFILE, onWlanProfile},
    {CFG_TUPLE_WAVELINK, onWavelink},
    {CFG_TUPLE_SERVICES_HEADER, onServicesHeader},
    {CFG_TUPLE_SERVICE_ENTRY, onServiceEntry},
};

TupleHandler findHandler(uint16_t type) {
    for (const TupleRoute& r : kTopLevel)
        if (r.type == type)
            return r.handler;
    return nullptr;
}

}  // namespace

// Returns the number of bytes written, or 0 if a tuple did not fit; out may then hold a partial
// stream. The version goes first because cfgParseTuples accepts nothing else there. The export
// form leaves out the SCCP, UI, URL, security and services blocks.
size_t cfgWriteTuples(const PhoneConfig& rec, CfgImageForm form, uint8_t* out, size_t cap) {
    const bool flash = form == CFG_FORM_FLASH;
    TupleWriter w{out, cap};
    uint32_t version = rec.configVersion;
    w.put(CFG_TUPLE_VERSION, &version, 4);
    writeCategory(w, CFG_TUPLE_MISC, kMiscCodec, &rec.misc, flash);
    uint32_t aux = rec.auxWord;
    w.put(CFG_TUPLE_AUX, &aux, 4);
    // All profiles are written, even unset ones, since the reader numbers them by position and a
    // skipped one would shift the rest.
    for (int i = 0; i < kCfgProfileCount; ++i) {
        WlanWork work;
        toWork(rec.wlanProfiles[i], rec.profileNames[i], work);
        writeCategory(w, CFG_TUPLE_WLAN_PROFILE, kWlanProfileCodec, &work, flash);
        explicit_bzero(&work, sizeof work);
    }
    for (int i = 0; i < kCfgProfileCount; ++i)
        writeCategory(w, CFG_TUPLE_NETWORK_PROFILE, kNetworkProfileCodec,
                      &rec.networkProfiles[i], flash);
    writeCategory(w, CFG_TUPLE_SYSLOG, kSyslogCodec, &rec.syslog, flash);
    if (flash) {
        writeCategory(w, CFG_TUPLE_SCCP, kSccpCodec, &rec.sccp, flash);
        writeCategory(w, CFG_TUPLE_UI, kUiCodec, &rec.ui, flash);
        writeCategory(w, CFG_TUPLE_URL, kUrlCodec, &rec.url, flash);
        writeCategory(w, CFG_TUPLE_SECURITY, kSecurityCodec, &rec.security, flash);
    }
    writeCategory(w, CFG_TUPLE_USB, kUsbCodec, &rec.usb, flash);
    writeCategory(w, CFG_TUPLE_GLOBAL_MODE, kGlobalModeCodec, &rec.globalMode, flash);
    writeCategory(w, CFG_TUPLE_WAVELINK, kWavelinkCodec, &rec.wavelink, flash);
    if (flash) {
        // Cut here because onServicesHeader resets a larger count to 0, which would lose all the
        // entries. The local header carries the cut count, as rec is const.
        uint32_t count = rec.services.numOfServices;
        if (count > static_cast<uint32_t>(kCfgServiceCount))
            count = kCfgServiceCount;
        struct {
            uint32_t provisioning, pkiAuthForHttps, numOfServices;
        } header{rec.services.provisioning, rec.services.pkiAuthForHttps, count};
        static_assert(offsetof(ServicesSettings, numOfServices) == 8);
        writeCategory(w, CFG_TUPLE_SERVICES_HEADER, kServicesHeaderCodec, &header, flash);
        for (uint32_t i = 0; i < count; ++i)
            writeCategory(w, CFG_TUPLE_SERVICE_ENTRY, kServiceEntryCodec,
                          &rec.services.services[i], flash);
    }
    w.end();
    return w.ok ? w.pos : 0;
}

// False means a missing or unknown version, with rec untouched. Once past that the result is true
// even if the walk stops at a broken tuple, and rec keeps what was read before it.
bool cfgParseTuples(PhoneConfig& rec, const uint8_t* data, size_t len) {
    if (len < 4 || rd16(data) != CFG_TUPLE_VERSION || rd16(data + 2) > len - 4) {
        syslog(LOG_ERR, "Version must be the first tuple\n");
        return false;
    }
    uint16_t vlen = rd16(data + 2);
    uint32_t version = 0;
    std::memcpy(&version, data + 4, vlen < 4 ? vlen : 4);
    if (version >= 2) {
        syslog(LOG_ERR, "Unknown version:%d ignoring data\n", static_cast<int>(version));
        return false;
    }
    size_t first = 4 + padded(vlen);
    // With only a version there is nothing more to read. The test also stops len - first from
    // wrapping: a 1-byte version in 5 bytes of data gives first = 8.
    if (first >= len)
        return true;
    ParseState st{rec};
    walkTuples(data + first, len - first, [&](uint16_t type, const uint8_t* v, size_t l) {
        TupleHandler h = findHandler(type);
        if (h)
            h(st, v, l);
        else
            syslog(LOG_WARNING, "Invalid tuple type: %d\n", type);
    });
    return true;
}

// Sends a profile through the working copy and back without any encoding, so it takes on limits of
// the stored form: the SSID is cut to 32 bytes, unsuited key flags go, and fields with no tuple
// return to the library's defaults. An index out of range is ignored.
void cfgRebuildWlanProfile(PhoneConfig& rec, int index) {
    if (index < 0 || index >= kCfgProfileCount)
        return;
    WlanWork w;
    toWork(rec.wlanProfiles[index], rec.profileNames[index], w);
    // Only the first 64 bytes of the certificate path are stored.
    std::memset(w.p.certFile + 64, 0, sizeof w.p.certFile - 64);
    fromWork(w, index, rec.wlanProfiles[index], rec.profileNames[index]);
    explicit_bzero(&w, sizeof w);
}

// Works on rec itself, so a caller that still needs the credentials must pass a copy. The tuple
// writer does not look at exportCredentials, so this has to run before an export is built. The
// user name goes too, but the certificate fields stay.
void cfgClearUnexportedCredentials(PhoneConfig& rec) {
    for (WlanProfile& p : rec.wlanProfiles) {
        if (p.exportCredentials != 0)
            continue;
        explicit_bzero(p.username, sizeof p.username);
        explicit_bzero(p.password, sizeof p.password);
        explicit_bzero(p.preSharedKey, sizeof p.preSharedKey);
        p.keyFormat = 0;
        p.wepTxKey = 0;
        explicit_bzero(p.wepKeys, sizeof p.wepKeys);
    }
}

size_t cfgBuildImage(const PhoneConfig& rec, CfgImageForm form, uint8_t* out, size_t cap) {
    if (cap < sizeof(ConfigImageHeader))
        return 0;
    size_t dataCap = cap - sizeof(ConfigImageHeader);
    // A larger buffer must not allow more data than cfgReadImage accepts, or the image could not
    // be loaded again.
    if (dataCap > kCfgImageMaxData)
        dataCap = kCfgImageMaxData;
    // The tuples go in behind the space kept for the header, which is filled in last because its
    // CRC and length depend on them.
    size_t n = cfgWriteTuples(rec, form, out + sizeof(ConfigImageHeader), dataCap);
    if (n == 0)
        return 0;
    ConfigImageHeader h{kCfgImageMagic,
                        computeCrc32(out + sizeof(ConfigImageHeader), n),
                        static_cast<uint32_t>(n)};
    std::memcpy(out, &h, sizeof h);
    return sizeof h + n;
}

// Checks the image step by step and touches rec only once magic, length and CRC have passed, so a
// failure status leaves the record as it was. Six bytes with a wrong magic give
// CFG_IMAGE_BAD_MAGIC and not CFG_IMAGE_SHORT, as the magic is judged first.
CfgImageStatus cfgReadImage(PhoneConfig& rec, const uint8_t* buf, size_t len, const char* source) {
    if (len < 4) {
        syslog(LOG_ERR, "Unable to read magic: %s", source);
        return CFG_IMAGE_SHORT;
    }
    uint32_t magic = rd32(buf);
    if (magic != kCfgImageMagic) {
        syslog(LOG_ERR, "Configuration magic incorrect: %x\n", magic);
        return CFG_IMAGE_BAD_MAGIC;
    }
    if (len < 8) {
        syslog(LOG_ERR, "Unable to read CRC: %s", source);
        return CFG_IMAGE_SHORT;
    }
    if (len < 12) {
        syslog(LOG_ERR, "Unable to read data TLV length: %s", source);
        return CFG_IMAGE_SHORT;
    }
    uint32_t crc = rd32(buf + 4);
    uint32_t dataLen = rd32(buf + 8);
    if (dataLen > kCfgImageMaxData) {
        syslog(LOG_ERR, "data TLV length is too long: %u", dataLen);
        return CFG_IMAGE_TOO_LONG;
    }
    // len is at least 12 here, so the subtraction cannot wrap. Bytes beyond dataLen are ignored.
    if (dataLen > len - 12) {
        syslog(LOG_ERR, "Configuration data of %s is shorter than its length %u", source, dataLen);
        return CFG_IMAGE_SHORT;
    }
    if (computeCrc32(buf + 12, dataLen) != crc) {
        syslog(LOG_ERR, " CRC32 failed for %s\n", source);
        return CFG_IMAGE_BAD_CRC;
    }
    // The result is not passed on: CFG_IMAGE_OK speaks for the container, and a refused version
    // shows only in the log.
    cfgParseTuples(rec, buf + 12, dataLen);
    return CFG_IMAGE_OK;
}

// Reads with pread from offset 0, so the descriptor's own position neither matters nor moves. The
// header is fetched first to learn the size, and then the whole image is read into one buffer for
// cfgReadImage to check.
CfgImageStatus cfgReadImageFd(PhoneConfig& rec, int fd, const char* source) {
    uint8_t hdr[sizeof(ConfigImageHeader)];
    ssize_t n;
    do {
        n = pread(fd, hdr, sizeof hdr, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        syslog(LOG_ERR, "Unable to read magic: %m");
        return CFG_IMAGE_SHORT;
    }
    size_t got = static_cast<size_t>(n);
    // The header alone decides whether the data is worth reading.
    if (got < sizeof hdr || rd32(hdr) != kCfgImageMagic || rd32(hdr + 8) > kCfgImageMaxData)
        return cfgReadImage(rec, hdr, got, source);
    // The header test above bounds this at kCfgImageMaxData plus the header, so a damaged length
    // cannot cause a huge allocation.
    size_t total = sizeof hdr + rd32(hdr + 8);
    std::vector<uint8_t> buf(total);
    size_t have = 0;
    while (have < total) {
        n = pread(fd, buf.data() + have, total - have, static_cast<off_t>(have));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file or an error ends the loop with fewer bytes than total, which cfgReadImage
        // then reports as CFG_IMAGE_SHORT.
        if (n <= 0)
            break;
        have += static_cast<size_t>(n);
    }
    return cfgReadImage(rec, buf.data(), have, source);
}
