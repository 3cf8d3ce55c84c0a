// Applying a parsed device file (or the fallback file) to the settings
// blocks, the security service's trust entities, the FIPS-mode file and the
// services list. Each block is read, changed and written whole; a failure is
// logged and the other blocks are still applied.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "mosk_gui.h"
#include "provfetch.h"
#include "xml_devicecfg.h"

namespace {

// The path is never opened as it stands: pfFlashPath puts the run's root, and /sysroot where that
// mount is found, in front of it.
constexpr const char* kFipsFile = "/flash0/sec/fipsMode";
constexpr const char* kEnglish = "English_United_States";

// Copies a record text into a block text, bounded by both widths and always
// ending with a NUL.
template <size_t N, size_t M>
void copyText(char (&dst)[N], const char (&src)[M]) {
    // strnlen stops at the source width, so a source that fills its array without a NUL is still
    // read within bounds. A 40-character text copied into a 32-byte field keeps 31 characters and
    // the NUL.
    size_t n = strnlen(src, M);
    if (n > N - 1)
        n = N - 1;
    std::memcpy(dst, src, n);
    // The whole tail is cleared, not just one byte, so nothing of a longer earlier value stays in
    // a block that is written back whole.
    std::memset(dst + n, 0, N - n);
}

// Matches the four letters in any case and nothing longer: "TRUE" is true, while "1", "yes", "true
// " with a trailing space and an empty text are all false.
bool isTrue(const char* text, size_t width) {
    return strnlen(text, width) == 4 && strncasecmp(text, "true", 4) == 0;
}

// Takes the width from the array type, so a caller cannot pass a bound that disagrees with the
// field.
template <size_t N>
bool isTrue(const char (&text)[N]) {
    return isTrue(text, N);
}

// A file that is already gone counts as success, because callers remove files that may never have
// been downloaded. If pfLocalPath cannot build the path, nothing is removed and nothing is logged.
void removeFile(PfRun* run, const char* path) {
    char full[512];
    if (pfLocalPath(run, path, full, sizeof full) && unlink(full) != 0 && errno != ENOENT)
        pfLog(run, LOG_ERR, "Unable to remove %s\n", path);
}

// These are deleted on every accepted user locale change, whatever the new locale is, while the
// installed set below goes only when the name is empty or English_United_States.
const char* const kUserLocaleNew[] = {"/etc/Mosk-dictionary-new.bin", "/etc/Mosk-kate-new.bin",
                                      "/etc/Mosk-font-new.dat"};
const char* const kUserLocaleInstalled[] = {"/etc/Mosk-dictionary.bin", "/etc/Mosk-kate.bin",
                                            "/etc/Mosk-font.dat"};

// Only the first 32 characters count. The comparison is case-sensitive, so a change of case alone
// is treated as a new locale.
template <size_t N>
bool sameText(const char* a, const char (&b)[N]) {
    return std::strncmp(a, b, 32) == 0;
}

// Step 2: the UI flags, locks, display schedule and both locale rules.
void applyUI(PfRun* run, const XmlDeviceArea& dev) {
    // The stored block is read first because setUI writes all of it back; fields not assigned
    // below keep their stored values. If the read fails, nothing is written, since saving the
    // zeroed block would wipe those fields.
    UISettings ui{};
    if (!run->ops->getUI(run->ops->user, &ui)) {
        pfLog(run, LOG_ERR, "Unable to get UI settings\n");
        return;
    }
    const XmlVendorConfigArea& vc = dev.vendorConfig;
    ui.disableSpeaker = isTrue(vc.disableSpeaker) ? 1 : 0;
    ui.disableSpeakerAndHeadset = isTrue(vc.disableSpeakerAndHeadset) ? 1 : 0;
    ui.settingsAccess = vc.display.settingsAccess;
    // Four separately named profile locks in the record become slots 0 to 3 of one array, so
    // WlanProfile1 is index 0.
    ui.lockWlanProfile[0] = vc.WlanProfile1;
    ui.lockWlanProfile[1] = vc.WlanProfile2;
    ui.lockWlanProfile[2] = vc.WlanProfile3;
    ui.lockWlanProfile[3] = vc.WlanProfile4;
    copyText(ui.specialNumbers, vc.specialNumbers);
    copyText(ui.daysDisplayNotActive, vc.display.daysDisplayNotActive);
    copyText(ui.displayOnTime, vc.display.displayOnTime);
    copyText(ui.displayOnDuration, vc.display.displayOnDuration);
    copyText(ui.displayIdleTimeout, vc.display.displayIdleTimeout);

    bool localeChanged = false;
    const XmlUserLocaleArea& ul = dev.userLocale;
    // A new version under the same name is also a change. When both match, no file is removed and
    // the download status is left alone, so applying the same device file again does not disturb
    // an installed locale.
    if (!sameText(ui.userLocaleName, ul.name) || !sameText(ui.userLocaleVersion, ul.version)) {
        if (!pfLocaleNameSafe(ul.name, sizeof ul.name)) {
            // The name is a folder of the locale downloads' remote paths.
            pfLog(run, LOG_ERR, "Refused user locale name %.32s, %s kept\n", ul.name,
                  ui.userLocaleName);
        } else {
            copyText(ui.userLocaleName, ul.name);
            copyText(ui.userLocaleVersion, ul.version);
            // Any "-new" file still present belongs to the earlier name or version, and has to go
            // before it can be taken for the locale just stored.
            for (const char* p : kUserLocaleNew)
                removeFile(run, p);
            // Three outcomes follow. An empty name removes the installed files and sets
            // PF_LOCALE_USER; English_United_States removes them and clears the bit; any other
            // name leaves them in place and clears the bit. Only the first two tell the GUI here,
            // as only they change the installed files at once.
            if (ul.name[0] == '\0') {
                pfLog(run, LOG_INFO, "UserLocale is NULL\n");
                for (const char* p : kUserLocaleInstalled)
                    removeFile(run, p);
                ui.localeDownloadStatus |= PF_LOCALE_USER;
                localeChanged = true;
            } else {
                if (std::strcmp(ul.name, kEnglish) == 0) {
                    pfLog(run, LOG_INFO, "UserLocale is English_United_States\n");
                    for (const char* p : kUserLocaleInstalled)
                        removeFile(run, p);
                    localeChanged = true;
                }
                ui.localeDownloadStatus &= ~PF_LOCALE_USER;
            }
        }
    }
    copyText(ui.userLocaleWinCharSet, ul.winCharSet);
    copyText(ui.langCode, ul.langCode);

    const XmlNetworkLocaleInfoArea& nl = dev.networkLocaleInfo;
    // Same scheme as the user locale, with a single tones file and its own status bit,
    // PF_LOCALE_TONES. No GUI message is posted for a change here.
    if (!sameText(ui.networkLocaleName, nl.name) || !sameText(ui.networkLocaleVersion, nl.version)) {
        if (!pfLocaleNameSafe(nl.name, sizeof nl.name)) {
            pfLog(run, LOG_ERR, "Refused network locale name %.32s, %s kept\n", nl.name,
                  ui.networkLocaleName);
        } else {
            copyText(ui.networkLocaleName, nl.name);
            copyText(ui.networkLocaleVersion, nl.version);
            if (nl.name[0] == '\0') {
                pfLog(run, LOG_INFO, "NetworkLocale is NULL\n");
                removeFile(run, "/etc/Tarn-tones.bin");
                ui.localeDownloadStatus |= PF_LOCALE_TONES;
            } else {
                // United_States drops the tones file just as an empty name does, but ends with the
                // status bit cleared instead of set.
                if (std::strcmp(nl.name, "United_States") == 0) {
                    pfLog(run, LOG_INFO, "NetworkLocale is United_States\n");
                    removeFile(run, "/etc/Tarn-tones.bin");
                }
                ui.localeDownloadStatus &= ~PF_LOCALE_TONES;
            }
        }
    }
    if (!run->ops->setUI(run->ops->user, &ui))
        pfLog(run, LOG_ERR, "Unable to set UI settings\n");
    // Posted after setUI, so that a GUI reading the settings in answer to the message finds the
    // new locale names rather than the old ones.
    if (localeChanged)
        run->ops->postGui(run->ops->user, GUIQ_LOCALE_CHANGED);
}

void applyURL(PfRun* run, const XmlDeviceArea& dev) {
    // Read, change and write back as in applyUI. Each URL is copied even when the record holds an
    // empty one, so a URL dropped from the device file is also cleared from the settings.
    URLSettings url{};
    if (!run->ops->getURL(run->ops->user, &url)) {
        pfLog(run, LOG_ERR, "Unable to get URL settings\n");
        return;
    }
    copyText(url.serUrl, dev.servicesURL);
    copyText(url.dirUrl, dev.directoryURL);
    copyText(url.authUrl, dev.authenticationURL);
    copyText(url.msgUrl, dev.messagesURL);
    copyText(url.proxyServerURL, dev.proxyServerURL);
    copyText(url.informationURL, dev.informationURL);
    copyText(url.idleURL, dev.idleURL);
    url.idleTimeout = dev.idleTimeout;
    copyText(url.pushToTalkURL, dev.vendorConfig.PushToTalkURL);
    if (!run->ops->setURL(run->ops->user, &url))
        pfLog(run, LOG_ERR, "Unable to set URL settings\n");
}

void applyGlobalMode(PfRun* run, const XmlDeviceArea& dev) {
    auto gm = std::make_unique<GlobalModeSettings>();
    if (!run->ops->getGlobalMode(run->ops->user, gm.get())) {
        pfLog(run, LOG_ERR, "Unable to get global mode settings\n");
        return;
    }
    // The home screen choice is the one field taken from the device file; the rest of the block
    // goes back as it was read.
    gm->lineview = dev.vendorConfig.homeScreen;
    pfLog(run, LOG_DEBUG, "Lineview =%d", gm->lineview);
    if (!run->ops->setGlobalMode(run->ops->user, gm.get()))
        pfLog(run, LOG_ERR, "Unable to set global mode settings\n");
}

// Shared by the device file and the fallback file. All kXmlMemberCount slots are written,
// including those the record left empty, so a server from an earlier configuration does not linger
// behind a shorter list. The three SCCP arrays must hold at least that many entries.
void putCallServers(SCCPSettings& sccp, const XmlHalvaneGroupArea& group) {
    for (int i = 0; i < kXmlMemberCount; ++i) {
        const XmlMemberArea& m = group.members.member[i];
        sccp.HalvanePriority[i] = m.priority;
        sccp.HalvaneRemotePort[i] = m.halvane.ports.ethernetPhonePort;
        copyText(sccp.HalvaneName[i], m.halvane.processNodeName);
    }
}

// The selected WLAN profile's scan mode and data-rate restriction.
void applyWlanScan(PfRun* run, const XmlVendorConfigArea& vc) {
    auto profile = std::make_unique<WlanProfile>();
    int index = -1;
    // The call yields both the profile and its index, and setWlan needs that same index to store
    // the change in the slot it came from.
    if (!run->ops->getSelectedWlan(run->ops->user, profile.get(), &index)) {
        pfLog(run, LOG_ERR, "Error reading SelectedWlanProfile information");
        return;
    }
    profile->scanMode = vc.scanningMode;
    // The restriction lives in the byte after callPowerSave.
    profile->carriedByte = static_cast<uint8_t>(vc.restrictDataRates);
    pfLog(run, LOG_INFO,
          "Applying parameter scanBehavior =%d,restrictDataRates =%d to WLAN Profile %d",
          static_cast<int>(vc.scanningMode), static_cast<int>(vc.restrictDataRates), index);
    if (!run->ops->setWlan(run->ops->user, profile.get(), index))
        pfLog(run, LOG_ERR, "Unable to set WLAN profile %d\n", index);
}

void applySCCP(PfRun* run, const XmlConfigParmRecord& rec) {
    const XmlDeviceArea& dev = rec.device;
    const XmlVendorConfigArea& vc = dev.vendorConfig;
    auto sccp = std::make_unique<SCCPSettings>();
    // The WLAN profile is a separate block with its own read and write, so it is still applied
    // when the SCCP block cannot be read.
    if (!run->ops->getSCCP(run->ops->user, sccp.get())) {
        pfLog(run, LOG_ERR, "Unable to get the SCCP settings\n");
        applyWlanScan(run, vc);
        return;
    }
    SCCPSettings& s = *sccp;
    copyText(s.userId, dev.userId);
    s.webAccess = vc.display.webAccess;
    s.phoneBookWebAccess = vc.phoneBookWebAccess;
    s.sendKeyAction = vc.sendKeyAction;
    s.advertiseG722Codec = dev.advertiseG722Codec;
    s.AutoSelectLineEnable = vc.autoSelectLineEnable;
    s.appButtonTimer = vc.appButtonTimer;
    s.appButtonPriority = vc.appButtonPriority;
    s.outOfRangeAlert = vc.outOfRangeAlert;
    s.powerOffWhenCharging = vc.powerOffWhenCharging;
    s.g722CodecSupport = vc.g722CodecSupport;
    s.fileSystemVerificationEnable = vc.fileSystemVerificationEnable;
    s.barCodeSymbologyGroup = vc.barCodeSymbologyGroup;
    copyText(s.scannerCommands, vc.scannerCommands);
    s.minimumRingVolume = vc.minimumRingVolume;

    applyWlanScan(run, vc);

    // Records that the password element was present in the file, even if it was empty. applyMisc
    // is stricter and stores a password only when the element also has text.
    s.admin_password_tag_exists = rec.presence.adminPasswordSeen ? 1 : 0;
    s.callLogBlfEnabled = dev.commonProfile.callLogBlfEnabled;
    s.gEnableGARP = vc.garp;
    copyText(s.loadInformation, dev.loadInformation);
    const XmlDevicePoolArea& pool = dev.devicePool;
    s.connMonDuration = pool.connectionMonitorDuration;
    s.dscpForCm2Dvce = dev.dscpForCm2Dvce;
    s.dscpForSCCPPhoneConfig = dev.dscpForSCCPPhoneConfig;
    s.dscpForSCCPPhoneServices = dev.dscpForSCCPPhoneServices;
    s.revertPriority = pool.revertPriority;
    copyText(s.thumbButton1, vc.thumbButton1);
    s.phonePersonalization = dev.phonePersonalization;

    putCallServers(s, pool.halvaneGroup);

    const XmlSrstInfoArea& srst = pool.srstInfo;
    // The option text becomes a number, ignoring case: "user specific" gives 2, "disable" gives 1,
    // and any other text, including an empty one, gives 0.
    s.SRSTReferencePort = srst.port1;
    s.SRSTReferenceOption = strcasecmp(srst.srstOption, "user specific") == 0 ? 2
                            : strcasecmp(srst.srstOption, "disable") == 0     ? 1
                                                                              : 0;
    copyText(s.SRSTReferenceName, srst.name);
    // Cleared before the address is looked at, so a missing or unconvertible address leaves zeros
    // instead of the previous reference's address.
    std::memset(s.SRSTReferenceIP, 0, sizeof s.SRSTReferenceIP);
    if (srst.ipAddr1[0] != '\0') {
        char dotted[16];
        uint32_t address = 0;
        if (pfDottedAddress(srst.ipAddr1, sizeof srst.ipAddr1, dotted, &address))
            std::memcpy(s.SRSTReferenceIP, &address, 4);
        else
            pfLog(run, LOG_ERR, "Unable to convert srst ip address: %.63s", srst.ipAddr1);
    }
    s.mlppDomainId = static_cast<uint32_t>(pool.mlppDomainId);
    copyText(s.mlppIndicationStatus, pool.mlppIndicationStatus);
    copyText(s.preemption, pool.preemption);
    if (!run->ops->setSCCP(run->ops->user, sccp.get()))
        pfLog(run, LOG_ERR, "Unable to set the SCCP settings\n");
}

// The mode the FIPS-mode file holds: anything but "FipsMode=0" counts as 1.
// -1 when the file does not open.
int readFipsFile(PfRun* run, const char* path) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. That, a
    // missing file and any other open error all give -1, which syncFipsFile handles apart from a
    // known mode.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // Eleven bytes for at most ten read: the last one stays zero, so the text can be logged as a
    // string.
    char head[11] = {};
    ssize_t n = read(fd, head, 10);
    close(fd);
    // An empty file or a failed read counts as mode 1, the same answer as for unknown content, so
    // damage to the file is never read as FIPS being off.
    if (n <= 0) {
        pfLog(run, LOG_ERR, "empty fipsMode file");
        return 1;
    }
    pfLog(run, LOG_DEBUG, "fips oldMode is %s", head);
    // All ten bytes must match. "FipsMode=0" gives 0; "FipsMode=1", or a file cut short to
    // "FipsMode=", gives 1.
    return n == 10 && std::memcmp(head, "FipsMode=0", 10) == 0 ? 0 : 1;
}

// Writes "FipsMode=%d" beside the file and renames it over it.
bool writeFipsFile(const char* path, int mode) {
    char tmp[520];
    // A path too long for the buffer is refused, because a truncated temporary name would point at
    // some other file.
    if (std::snprintf(tmp, sizeof tmp, "%s.new", path) >= static_cast<int>(sizeof tmp))
        return false;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    char text[16];
    int len = std::snprintf(text, sizeof text, "FipsMode=%d", mode);
    // A short write counts as failure. The fsync comes before the rename so that the new name
    // cannot end up on data that never reached the flash.
    bool ok = write(fd, text, static_cast<size_t>(len)) == len && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is released even after a failed
    // write; its own failure also spoils the result.
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp, path) == 0)
        return true;
    // Reached on a failed write, sync, close or rename. The old mode file is still intact and only
    // the temporary one is removed.
    unlink(tmp);
    return false;
}

void restartForFips(PfRun* run) {
    // The LSC files are destroyed before the restart is requested, so the key made under the old
    // mode is not there at the next start.
    zeroizeLscFiles(run);
    pfLog(run, LOG_ERR, "Resetting phone to pickup changed FIPS mode");
    if (run->ops->restart(run->ops->user) != 0)
        pfLog(run, LOG_ERR, "Unable to ask init for a restart\n");
}

// Keeps the FIPS-mode file in step; a changed mode zeroes the LSC and
// restarts the handset. A file that cannot be written asks no restart: the
// next start would find the old mode again and restart once more.
void syncFipsFile(PfRun* run, uint8_t fipsMode) {
    char path[512];
    if (!pfFlashPath(run, kFipsFile, path, sizeof path))
        return;
    // Any nonzero setting becomes 1, since the file and readFipsFile know only 0 and 1; without
    // this a setting of 2 would differ from the file on every run and restart the handset each
    // time.
    int mode = fipsMode ? 1 : 0;
    int old = readFipsFile(run, path);
    // A known old mode equal to the new one ends here without a write. With old 0 and new 1, the
    // file is rewritten, the LSC files are zeroized and a restart is requested.
    if (old >= 0) {
        if (old == mode)
            return;
        pfLog(run, LOG_INFO, "updating persistent fipsMode file with value %d", mode);
        if (!writeFipsFile(path, mode)) {
            pfLog(run, LOG_ERR, "failed opening fipsMode file for writing");
            return;
        }
        restartForFips(run);
        return;
    }
    pfLog(run, LOG_ERR, "failed opening fipsMode file for reading");
    if (!writeFipsFile(path, mode)) {
        pfLog(run, LOG_ERR, "failed opening fipsMode file for writing");
        return;
    }
    // With no readable file before, the handset is taken to have been running with FIPS off:
    // writing 0 changes nothing and needs no restart, while writing 1 does.
    if (mode != 0)
        restartForFips(run);
}

void applySecurity(PfRun* run, const XmlDeviceArea& dev) {
    SecuritySettings sec{};
    if (!run->ops->getSecurity(run->ops->user, &sec)) {
        pfLog(run, LOG_ERR, "Unable to get security settings\n");
        return;
    }
    sec.capfAuthMode = dev.capfAuthMode;
    sec.capfPort = dev.capfList.capf.phonePort;
    copyText(sec.processNodeName, dev.capfList.capf.processNodeName);
    sec.fipsMode = dev.vendorConfig.fipsMode;
    sec.deviceSecurityMode = dev.deviceSecurityMode;
    // The block keeps the value as the record gave it; syncFipsFile reduces it to 0 or 1 for the
    // file and asks for the restart itself if the mode changed.
    syncFipsFile(run, sec.fipsMode);
    sec.encrConfig = isTrue(dev.encrConfig) ? 1 : 0;
    pfLog(run, LOG_INFO, "Cert hash=%.127s", dev.certHash);
    // A hash of a single space counts as no hash. Either form marks the decrypt status as needing
    // enrollment, and the rest of the security block is still applied.
    if (dev.certHash[0] == '\0' || std::strcmp(dev.certHash, " ") == 0) {
        pfLog(run, LOG_ERR, "Phone public key is not exits in HVMDB, enrollment required");
        pfSetCfgDecryptStatus(run, PF_DECR_ENROL);
    }
    // Modes run from 1 to 3; 0 or 4 becomes 1. The correction comes before both
    // pfRequestSecurityMode and setSecurity so that the requested and the stored mode agree.
    if (sec.deviceSecurityMode < 1 || sec.deviceSecurityMode > 3)
        sec.deviceSecurityMode = 1;
    pfRequestSecurityMode(run, sec.deviceSecurityMode);
    sec.IsSRSTSecure = isTrue(dev.devicePool.srstInfo.isSecure) ? 1 : 0;
    if (!run->ops->setSecurity(run->ops->user, &sec))
        pfLog(run, LOG_ERR, "Unable to set security settings\n");
}

// Used before new SRST entities are added and also by the fallback path, which adds none. A
// failure is only logged, and the caller goes on.
void deleteSrstEntities(PfRun* run) {
    if (run->ops->delEntity(run->ops->user, PF_ENTITY_SRST, nullptr) != 0)
        pfLog(run, LOG_ERR, "secReq_DelEntity( ENTITY_SRST ) failed....\n");
}

void applyTrustEntities(PfRun* run, const XmlDeviceArea& dev, bool srstSecure) {
    // The old entities go first, before the address is checked, so a device file with no SRST
    // address, or a bad one, leaves no earlier SRST server trusted.
    deleteSrstEntities(run);
    const XmlSrstInfoArea& srst = dev.devicePool.srstInfo;
    if (srst.ipAddr1[0] == '\0')
        return;
    // The security service names a file after the address: only an address
    // in its own dotted form reaches it.
    char dotted[16];
    uint32_t address = 0;
    if (!pfDottedAddress(srst.ipAddr1, sizeof srst.ipAddr1, dotted, &address)) {
        pfLog(run, LOG_ERR, "SRST address %.63s is not an IPv4 address, no entity added\n",
              srst.ipAddr1);
        return;
    }
    char name[sizeof srst.name];
    copyText(name, srst.name);
    // An empty name is passed as a null pointer, which tells the service calls below that there is
    // no DNS name.
    const char* dns = name[0] ? name : nullptr;
    // A secure reference is registered together with its certificate; otherwise the entity is
    // added as "non_secure". Exactly one of the two calls is made, and a failed secure one does
    // not fall back to the other.
    if (srstSecure) {
        if (run->ops->addSrstEntity(run->ops->user, dotted, dns, srst.certificate) == 0)
            pfLog(run, LOG_DEBUG, "secReq_AddSRSTEntityEx(%s) done.\n", dotted);
        else
            pfLog(run, LOG_ERR, "secReq_AddSRSTEntityEx(%s) failed.\n", dotted);
        return;
    }
    if (run->ops->addEntity(run->ops->user, PF_ENTITY_SRST, dotted, dns, "non_secure") == 0)
        pfLog(run, LOG_INFO, "secReq_AddEntity( ENTITY_SRST, %s,DEVICE_NONSECURE ) done....\n",
              dotted);
    else
        pfLog(run, LOG_ERR, "secReq_AddEntity( ENTITY_SRST, %s, DEVICE_NONSECURE) failed....\n",
              dotted);
}

// An empty load server leaves both the stored address and the trust entities untouched. A valid
// one is used in two forms: the binary address for the settings and the dotted text for the TFTP
// trust entity.
void applyLoadServer(PfRun* run, const XmlDisplaySettings& display) {
    if (display.loadServer[0] == '\0')
        return;
    char dotted[16];
    uint32_t address = 0;
    if (!pfDottedAddress(display.loadServer, sizeof display.loadServer, dotted, &address)) {
        pfLog(run, LOG_ERR, "unable to convert the load server: %.63s\n", display.loadServer);
        return;
    }
    // A failure to store the address is logged, but the server is still added as a trust entity.
    if (!run->ops->setLoadServer(run->ops->user, address))
        pfLog(run, LOG_ERR, "Unable to set the load server status\n");
    pfLog(run, LOG_DEBUG, "Adding loadserver to trustlist %s.\n", dotted);
    if (run->ops->addEntity(run->ops->user, PF_ENTITY_TFTP, dotted, nullptr, "non_secure") ==
        0)
        pfLog(run, LOG_ERR, "secReq_AddEntity( ENTITY_TFTP, %s ) done....\n", dotted);
    else
        pfLog(run, LOG_ERR, "secReq_AddEntity( ENTITY_TFTP, %s ) failed....\n", dotted);
}

// An admin password replaces the stored one only if its element was seen and is not empty;
// otherwise the password just read goes back unchanged. The other two fields are always taken from
// the record.
void applyMisc(PfRun* run, const XmlConfigParmRecord& rec) {
    MiscSettings misc{};
    if (!run->ops->getMisc(run->ops->user, &misc))
        return;
    const XmlVendorConfigArea& vc = rec.device.vendorConfig;
    // The password is a secret: stored, never logged.
    if (rec.presence.adminPasswordSeen && vc.adminPassword[0] != '\0')
        copyText(misc.adminPassword, vc.adminPassword);
    misc.xnp_enabled = vc.xnpEnable;
    misc.unlockSettingsSequence = vc.unlockSettingsSequence;
    if (!run->ops->setMisc(run->ops->user, &misc))
        pfLog(run, LOG_ERR, "Unable to set misc settings\n");
    std::memset(misc.adminPassword, 0, sizeof misc.adminPassword);
}

// Copies into a local buffer first because strtoul needs a NUL, which a field filled to its full
// width lacks. At most 23 characters are used; "12" gives 12, "7x" gives 7, and an empty or
// non-numeric text gives 0.
uint32_t decimal(const char* text, size_t width) {
    char buf[24];
    size_t n = strnlen(text, width);
    if (n >= sizeof buf)
        n = sizeof buf - 1;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return static_cast<uint32_t>(std::strtoul(buf, nullptr, 10));
}

// The services list, built from scratch; ids are filled by the installer.
void storeServices(PfRun* run, const XmlPhoneServicesArea& ps, uint32_t count, bool fallback) {
    // The stored list is not read first, unlike the other blocks: services absent from this file
    // disappear, and unused slots and the ids are written as zero.
    auto list = std::make_unique<ServicesSettings>();
    std::memset(list.get(), 0, sizeof *list);
    list->provisioning = ps.provisioning;
    list->pkiAuthForHttps = ps.pkiAuthForHttps;
    pfLog(run, LOG_INFO, "Services : provisioning=%d, ", static_cast<int>(ps.provisioning));
    // The fallback's header repeats the provisioning text for this value.
    pfLog(run, LOG_INFO, fallback ? "Services : provisioning=%d, " : "Services : pkiAuthForHttps=%d, ",
          static_cast<int>(ps.pkiAuthForHttps));
    pfLog(run, LOG_INFO,
          fallback ? "Total number of Phone service Info=%d" : "Total number of Phone service xml =%d",
          static_cast<int>(count));
    // The count logged above is the one from the file; from here on it is cut to what the settings
    // block can hold, which keeps the loop inside list->services. Services past the limit are
    // dropped.
    if (count > static_cast<uint32_t>(kCfgServiceCount))
        count = kCfgServiceCount;
    list->numOfServices = count;
    pfLog(run, LOG_INFO, "Services : numOfServices=%d, ", static_cast<int>(count));
    for (uint32_t i = 0; i < count; ++i) {
        const XmlPhoneServiceArea& in = ps.phoneService[i];
        ServiceEntry& out = list->services[i];
        // Type and category arrive as text and are stored as numbers, so the log lines below print
        // the original text, bounded by %.15s, while the other fields are printed from the
        // terminated copies.
        out.type = decimal(in.type, sizeof in.type);
        out.category = decimal(in.category, sizeof in.category);
        copyText(out.displayName, in.displayName);
        copyText(out.name, in.name);
        copyText(out.url, in.url);
        copyText(out.vendor, in.vendor);
        copyText(out.version, in.version);
        pfLog(run, LOG_INFO, "Servcie Index=%d", static_cast<int>(i));
        pfLog(run, LOG_INFO, "type=%.15s\n", in.type);
        pfLog(run, LOG_INFO, "category=%.15s\n", in.category);
        pfLog(run, LOG_INFO, " displayName=%s\n", out.displayName);
        pfLog(run, LOG_INFO, " name=%s\n", out.name);
        pfLog(run, LOG_INFO, " url=%s\n", out.url);
        pfLog(run, LOG_INFO, " vendor=%s\n", out.vendor);
        pfLog(run, LOG_INFO, " version=%s\n", out.version);
    }
    pfLog(run, LOG_INFO, "Storging Services data to config,provision=%d",
          static_cast<int>(list->provisioning));
    if (!run->ops->setServices(run->ops->user, list.get()))
        pfLog(run, LOG_ERR, "Unable to set the services settings\n");
}

struct DisplayDefault {
    uint32_t XmlDisplaySettings::*word;
    uint32_t value;
};

template <size_t N>
void resolveText(char (&vendor)[N], const char (&common)[N], const char (&enterprise)[N],
                 uint8_t places, const char* fallback) {
    // places holds one bit for each section in which the setting appeared. Vendor wins over
    // common, common over enterprise, and the fallback applies only when no bit is set. Common and
    // enterprise together therefore give the common value; with the vendor bit set no branch runs
    // and the vendor value stays.
    if (places == 0) {
        std::memset(vendor, 0, N);
        std::strncpy(vendor, fallback, N - 1);
    } else if ((places & XML_PLACE_COMMON) && !(places & XML_PLACE_VENDOR)) {
        std::memcpy(vendor, common, N);
    } else if (places == XML_PLACE_ENTERPRISE) {
        std::memcpy(vendor, enterprise, N);
    }
}

// The same precedence as resolveText, for numbers. Presence is taken from the bits and not from
// the value, so an explicit 0 in the vendor section is kept and not replaced by the fallback.
void resolveWord(uint32_t& vendor, uint32_t common, uint32_t enterprise, uint8_t places,
                 uint32_t fallback) {
    if (places == 0)
        vendor = fallback;
    else if ((places & XML_PLACE_COMMON) && !(places & XML_PLACE_VENDOR))
        vendor = common;
    else if (places == XML_PLACE_ENTERPRISE)
        vendor = enterprise;
}

}  // namespace

// Accepts a name that can stand as one folder in a path: no control characters, no slash or
// backslash and no "..". "English_United_States" passes, "../etc" does not. An empty name also
// passes, which applyUI relies on to let a locale be cleared.
bool pfLocaleNameSafe(const char* name, size_t width) {
    size_t n = strnlen(name, width);
    // A name without a NUL inside its width is refused; the strstr at the end depends on that
    // terminator.
    if (n == width)
        return false;
    for (size_t i = 0; i < n; ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            return false;
    }
    return std::strstr(name, "..") == nullptr;
}

// Succeeds only for a full IPv4 address in dotted form and gives it back twice: rewritten by
// inet_ntop in out, and in network byte order in address. A host name, an empty text or a short
// form such as "10.1" returns false and leaves address unchanged.
bool pfDottedAddress(const char* text, size_t width, char out[16], uint32_t* address) {
    char buf[64];
    size_t n = strnlen(text, width);
    // Texts of 64 characters or more are refused rather than cut, since a cut text might still
    // parse as a different address.
    if (n == 0 || n >= sizeof buf)
        return false;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    in_addr a{};
    if (inet_pton(AF_INET, buf, &a) != 1 || !inet_ntop(AF_INET, &a, out, 16))
        return false;
    *address = a.s_addr;
    return true;
}

// Builds root, then "/sysroot" if it holds a flash0 directory, then path. With no root and that
// directory present, /flash0/sec/fipsMode becomes /sysroot/flash0/sec/fipsMode; without it the
// path stays as given. Returns false when the result does not fit, and out must not be used then.
bool pfFlashPath(const PfRun* run, const char* path, char* out, size_t size) {
    // The recovery image mounts the main root at /sysroot; the main image's
    // own (empty) /sysroot holds no flash.
    char probe[512];
    struct stat st {};
    bool sysroot = pfLocalPath(run, "/sysroot/flash0", probe, sizeof probe) &&
                   stat(probe, &st) == 0 && S_ISDIR(st.st_mode);
    int n = std::snprintf(out, size, "%s%s%s", run->root ? run->root : "", sysroot ? "/sysroot" : "",
                          path);
    // snprintf returns the length it needed, so a value equal to size already means the last
    // character was cut off.
    return n >= 0 && static_cast<size_t>(n) < size;
}

void zeroizeLscFiles(PfRun* run) {
    static const char* const kFiles[] = {"/flash0/sec/lsc0/phone.crt",
                                         "/flash0/sec/lsc0/phoneKey.pvt", "/flash0/sec/lsc0/hash"};
    for (const char* f : kFiles) {
        char path[512];
        if (!pfFlashPath(run, f, path, sizeof path))
            continue;
        struct stat st {};
        // lstat looks at the entry itself and not at a link's target, so the S_ISREG test below is
        // false for a symbolic link. A link is only unlinked, and the file it points to is not
        // overwritten. An entry that cannot be examined, normally because it is absent, is skipped
        // without a log line.
        if (lstat(path, &st) != 0)
            continue;
        // The contents are overwritten before the name is removed, because unlink alone leaves the
        // key data on the storage. If zeroizing fails, the file is still unlinked.
        if (S_ISREG(st.st_mode) && run->ops->zeroize(run->ops->user, path) != 0)
            pfLog(run, LOG_ERR, "Unable to zeroize %s\n", f);
        if (unlink(path) != 0)
            pfLog(run, LOG_ERR, "Unable to remove %s\n", f);
    }
}

// Folds the common and enterprise values and the defaults into the vendor section, in place. It
// has to run before applyDeviceConfig, whose steps read the display settings from the vendor
// section only and would miss a value given elsewhere.
void resolveDisplaySettings(XmlConfigParmRecord* record) {
    XmlDeviceArea& d = record->device;
    XmlDisplaySettings& v = d.vendorConfig.display;
    const XmlDisplaySettings& c = d.commonConfig;
    const XmlDisplaySettings& e = d.enterpriseConfig;
    // One byte of place bits for each setting, indexed by the XML_DISP constants. Each index must
    // name the same setting as the fields on its line, or a value would be resolved by another
    // setting's presence.
    const uint8_t* p = record->presence.displayPlaces;
    resolveWord(v.bluetooth, c.bluetooth, e.bluetooth, p[XML_DISP_BLUETOOTH], 1);
    resolveWord(v.settingsAccess, c.settingsAccess, e.settingsAccess, p[XML_DISP_SETTINGS_ACCESS], 1);
    resolveWord(v.webAccess, c.webAccess, e.webAccess, p[XML_DISP_WEB_ACCESS], 2);
    resolveText(v.daysDisplayNotActive, c.daysDisplayNotActive, e.daysDisplayNotActive,
                p[XML_DISP_DAYS_NOT_ACTIVE], "1,7");
    resolveText(v.displayOnTime, c.displayOnTime, e.displayOnTime, p[XML_DISP_ON_TIME], "07:30");
    resolveText(v.displayOnDuration, c.displayOnDuration, e.displayOnDuration,
                p[XML_DISP_ON_DURATION], "10:30");
    resolveText(v.displayIdleTimeout, c.displayIdleTimeout, e.displayIdleTimeout,
                p[XML_DISP_IDLE_TIMEOUT], "01:00");
    resolveText(v.loadServer, c.loadServer, e.loadServer, p[XML_DISP_LOAD_SERVER], "");
}

// Each step reads and writes its own block and returns nothing, so one that fails does not hold
// back those after it. The record must already have been through resolveDisplaySettings.
void applyDeviceConfig(PfRun* run, const XmlConfigParmRecord* record) {
    const XmlDeviceArea& dev = record->device;
    applyURL(run, dev);
    applyUI(run, dev);
    applyGlobalMode(run, dev);
    applySCCP(run, *record);
    applySecurity(run, dev);
    applyTrustEntities(run, dev, isTrue(dev.devicePool.srstInfo.isSecure));
    applyLoadServer(run, dev.vendorConfig.display);
    applyMisc(run, *record);
    storeServices(run, dev.phoneServices, record->presence.phoneServiceCount, false);
}

// Starts from a zeroed block without reading the stored one, so everything except the security
// mode, which is set to 1, is reset on purpose. The FIPS-mode file is not touched, and no restart
// is requested here.
void resetSecuritySettings(PfRun* run) {
    SecuritySettings sec{};
    sec.deviceSecurityMode = 1;
    if (!run->ops->setSecurity(run->ops->user, &sec))
        pfLog(run, LOG_ERR, "Unable to set security settings\n");
    pfRequestSecurityMode(run, 1);
    deleteSrstEntities(run);
}

void applyDefaultDeviceConfig(PfRun* run, const XmlDefaultConfigParmRecord* record) {
    const XmlDefaultArea& def = record->Default;
    resetSecuritySettings(run);
    auto sccp = std::make_unique<SCCPSettings>();
    if (!run->ops->getSCCP(run->ops->user, sccp.get())) {
        pfLog(run, LOG_ERR, "Unable to get the SCCP settings\n");
        return;
    }
    putCallServers(*sccp, def.halvaneGroup);
    // An empty load name keeps the one already stored, in contrast to applySCCP, which copies the
    // device file's name even when it is empty.
    if (def.loadInformation365[0] != '\0')
        copyText(sccp->loadInformation, def.loadInformation365);
    if (!run->ops->setSCCP(run->ops->user, sccp.get()))
        pfLog(run, LOG_ERR, "Unable to set the SCCP settings");
    storeServices(run, def.phoneServices, record->phoneServiceCount, true);
}
