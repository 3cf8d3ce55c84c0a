// Loading and saving the record on flash, export and import files, resets.
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "airlink.h"
#include "cfg_image.h"
#include "cfg_logmask.h"
#include "cfg_mfg.h"
#include "encfile.h"
#include "prefsd.h"
#include "product_settings.h"

namespace {

// Folders that export and import files may name (the console tools' folders
// join this table when they arrive).
const char* const kCfgFileFolders[] = {"/var/log", "/htdocs/log", "/var/tmp"};

// Compares whole path components and wants a name after the folder. With "/var/tmp", n is 8:
// "/var/tmp/a" passes, "/var/tmpx/a" fails on the slash, "/var/tmp/" on the empty rest.
bool underFolder(const char* path, const char* folder) {
    size_t n = std::strlen(folder);
    return std::strncmp(path, folder, n) == 0 && path[n] == '/' && path[n + 1] != '\0';
}

bool inAllowedFolder(const char* path) {
    for (const char* f : kCfgFileFolders)
        if (underFolder(path, f))
            return true;
    return false;
}

// Using pwrite at offset done lets a short write go on where it stopped. A return of 0 counts as
// failure, or the loop could spin forever.
bool writeAll(int fd, const uint8_t* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = pwrite(fd, data + done, len - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A partition is a fixed-size device: written from offset 0, never truncated.
bool writePartition(const char* path, const uint8_t* image, size_t len) {
    // Without O_CREAT a missing device is an error, not a new ordinary file.
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to open the %s for write\n", path);
        return false;
    }
    bool ok = writeAll(fd, image, len);
    if (!ok)
        syslog(LOG_ERR, "Unable to write the configuration image to %s: %m", path);
    // Only a sync shows a write-back error: before it, the partition does not
    // count as written.
    if (ok && fsync(fd) < 0) {
        syslog(LOG_ERR, "Unable to sync the configuration image to %s: %m", path);
        ok = false;
    }
    if (close(fd) < 0) {
        syslog(LOG_ERR, "Unable to close %s after writing the configuration image: %m", path);
        ok = false;
    }
    return ok;
}

// The walk is depth first, so a folder arrives as FTW_DP after its contents and rmdir finds it
// empty. An entry already gone counts as removed; -1 stops the walk.
int removeEntry(const char* path, const struct stat*, int type, struct FTW*) {
    int r = type == FTW_DP ? rmdir(path) : unlink(path);
    return r < 0 && errno != ENOENT ? -1 : 0;
}

// The security files go with a factory reset; the tree is removed without a shell.
bool removeTree(const char* dir) {
    struct stat sb;
    if (lstat(dir, &sb) < 0)
        return errno == ENOENT;
    // FTW_PHYS has a link itself removed instead of the tree it points to.
    return nftw(dir, removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

void setDefaultAdminPassword(MiscSettings& misc) {
    // Cleared first, so no tail of a longer old password stays behind a shorter new one.
    std::memset(misc.adminPassword, 0, sizeof misc.adminPassword);
    char value[kProductSettingMax] = {};
    if (prodSet_get("prefsd.admin.defaultPassword", value, sizeof value) != 0) {
        syslog(LOG_ERR, "No factory-default administrator password in the product settings");
        return;
    }
    // Cut to one byte less than the field, whose last byte stays zero as terminator.
    size_t n = strnlen(value, sizeof misc.adminPassword - 1);
    std::memcpy(misc.adminPassword, value, n);
    explicit_bzero(value, sizeof value);
}

// Works in place on the shared record, so the caller holds the semaphores. Syslog, global mode,
// manufacturing blocks and the rest of misc are left as they are.
void resetUserConfig(PhoneConfig& rec) {
    for (int i = 0; i < kCfgProfileCount; ++i) {
        std::memset(&rec.wlanProfiles[i], 0, sizeof rec.wlanProfiles[i]);
        wlanAPI_default_profile(&rec.wlanProfiles[i], i);
        std::memset(rec.profileNames[i], 0, sizeof rec.profileNames[i]);
        std::memset(&rec.networkProfiles[i], 0, sizeof rec.networkProfiles[i]);
    }
    rec.misc.xnp_enabled = 1;
    setDefaultAdminPassword(rec.misc);
    std::memset(&rec.usb, 0, sizeof rec.usb);
    setUSBDefaults(rec.usb);
    std::memset(&rec.sccp, 0, sizeof rec.sccp);
    std::memset(&rec.url, 0, sizeof rec.url);
    std::memset(&rec.security, 0, sizeof rec.security);
    UISettings ui{};
    // Three display values are carried into a zeroed block before setUIDefaults, so the rest of
    // the old UI settings is lost.
    ui.backlightOn = rec.ui.backlightOn;
    ui.brightness = rec.ui.brightness;
    ui.contrast = rec.ui.contrast;
    setUIDefaults(ui);
    rec.ui = ui;
    setWavelinkDefaults(rec.wavelink);
    std::memset(&rec.services, 0, sizeof rec.services);
    rec.services.provisioning = 1;
}

const char* const kFactoryResetFiles[] = {
    "/voice/eap-fast-pacs",        "/voice/validity_time",   "/etc/Mosk-dictionary-new.bin",
    "/etc/Mosk-kate-new.bin",      "/etc/Mosk-font-new.dat", "/etc/Mosk-dictionary.bin",
    "/etc/Mosk-kate.bin",          "/etc/Mosk-font.dat",     "/etc/Tarn-tones.bin",
};

}  // namespace

// Checks the text first, then the resolved folder. The folder has to exist but the file need not,
// so the name of an export still to be made can pass.
bool prefsd_pathAllowed(const char* path) {
    if (!path || path[0] != '/' || std::strlen(path) >= PATH_MAX)
        return false;
    std::string p(path);
    size_t pos = 0;
    // Looks at one component per pass: "/var/tmp/.." yields "", "var", "tmp", ".." and is refused,
    // while a name such as "..x" is no match.
    while (pos <= p.size()) {
        size_t next = p.find('/', pos);
        if (next == std::string::npos)
            next = p.size();
        if (p.compare(pos, next - pos, "..") == 0 && next - pos == 2)
            return false;
        pos = next + 1;
    }
    if (!inAllowedFolder(path))
        return false;
    // The folder that holds the file must resolve inside the table too, so a
    // link on the way cannot lead the file elsewhere.
    std::string dir = p.substr(0, p.rfind('/'));
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real))
        return false;
    // underFolder wants a name after the folder, so a dummy one is added: "/var/tmp" becomes
    // "/var/tmp/x" and passes, "/etc" becomes "/etc/x" and fails.
    std::string resolved = std::string(real) + "/x";
    return inAllowedFolder(resolved.c_str());
}

void initDefaultConfig(PhoneConfig& rec) {
    cfgInitDefaults(rec);
    for (int i = 0; i < kCfgProfileCount; ++i)
        wlanAPI_default_profile(&rec.wlanProfiles[i], i);
    rec.misc.xnp_enabled = 1;
    rec.misc.unlockSettingsSequence = 1;
    setDefaultAdminPassword(rec.misc);
    rec.sccp.phoneBookWebAccess = 1;
}

void prefsd_setLogLevel(unsigned level) {
    // Logged under the old mask, before the new one can suppress it.
    syslog(LOG_INFO, "Changing syslog setting to: %d\n", static_cast<int>(level));
    setlogmask(cfgLogMaskForLevel(level));
}

void prefsd_setLogMaskFromRecord(const PhoneConfig& rec) {
    prefsd_setLogLevel(cfgTraceLevel(rec.syslog, TRACE_SLOT_PREFSD));
}

// Builds the record in st.copy, so the semaphores are held for one memcpy and not during flash
// reads. PREFSD_FAIL still means a usable shared record, filled with defaults; PREFSD_NO_RECORD
// means the shared record was not written.
int loadPhoneConfig(PrefsdState& st) {
    PhoneConfig& rec = *st.copy;
    initDefaultConfig(rec);
    readMfgRecord(&rec.mfgInfo, &rec.mfgVar);
    int result = PREFSD_FAIL;
    for (const char* part : {st.primaryPartition, st.backupPartition}) {
        int fd = open(part, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            syslog(LOG_ERR, "Unable to open the %s for read\n", part);
            continue;
        }
        CfgImageStatus s = cfgReadImageFd(rec, fd, part);
        close(fd);
        if (s == CFG_IMAGE_OK) {
            result = PREFSD_OK;
            break;
        }
    }
    if (result != PREFSD_OK)
        syslog(LOG_ERR, "No readable configuration image on %s or %s: keeping the defaults",
               st.primaryPartition, st.backupPartition);
    // The segment may be a left-over one that other programs still read.
    if (LockAllSems(st) != PREFSD_OK)
        return PREFSD_NO_RECORD;
    std::memcpy(st.shared, &rec, sizeof rec);
    UnlockAllSems(st);
    return result;
}

// Both partitions get the same bytes from st.image, the buffer exportCfgImage uses too, so the two
// must not run at once. The primary is synced and closed before the backup is opened.
int savePhoneConfig(PrefsdState& st, const PhoneConfig& rec) {
    size_t n = cfgBuildImage(rec, CFG_FORM_FLASH, st.image, kCfgImageMaxSize);
    if (n == 0) {
        syslog(LOG_ERR, "Unable to build the configuration image");
        return PREFSD_FAIL;
    }
    // One partition written whole is enough: the other is its backup.
    int written = 0;
    for (const char* part : {st.primaryPartition, st.backupPartition})
        written += writePartition(part, st.image, n) ? 1 : 0;
    return written > 0 ? PREFSD_OK : PREFSD_FAIL;
}

// Does not consult the folder table: a path from a request has to pass prefsd_pathAllowed first.
int exportCfgImage(PrefsdState& st, const PhoneConfig& rec, const char* path) {
    size_t n = cfgBuildImage(rec, CFG_FORM_EXPORT, st.image, kCfgImageMaxSize);
    if (n == 0)
        return PREFSD_FAIL;
    // A fresh file of our own: never an existing file or a link put there.
    if (unlink(path) < 0 && errno != ENOENT) {
        syslog(LOG_ERR, "Unable to open the export config file %s\n", path);
        return PREFSD_FAIL;
    }
    // O_EXCL makes the open fail if something appeared at the path since the unlink.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to open the export config file %s\n", path);
        return PREFSD_FAIL;
    }
    bool ok = writeAll(fd, st.image, n);
    if (close(fd) < 0)
        ok = false;
    if (!ok) {
        syslog(LOG_ERR, "Unable to write the export config file %s: %m", path);
        // A cut export is removed, so that it cannot be taken for a whole one.
        unlink(path);
        return PREFSD_FAIL;
    }
    return PREFSD_OK;
}

int importCfgImage(PhoneConfig& rec, const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        syslog(LOG_ERR, "Unable to open the import config file %s\n", path);
        return PREFSD_FAIL;
    }
    struct stat sb;
    CfgImageStatus s = CFG_IMAGE_SHORT;
    // Tested on the open descriptor, so the file checked is the file read. Anything but a regular
    // file leaves s at CFG_IMAGE_SHORT and fails.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode))
        s = cfgReadImageFd(rec, fd, path);
    else
        syslog(LOG_ERR, "Unable to open the import config file %s\n", path);
    close(fd);
    return s == CFG_IMAGE_OK ? PREFSD_OK : PREFSD_FAIL;
}

// Type 0 is the factory reset, type 1 the user settings reset. The semaphores stay held until the
// save is over, so programs that take them wait for the flash. After a failed save the shared
// record stays reset, and a factory reset still removes its files.
int prefsd_resetPhoneConfig(PrefsdState& st, uint32_t resetType) {
    if (resetType > 1) {
        syslog(LOG_ERR, "Unknown reset type: %d\n", static_cast<int>(resetType));
        return PREFSD_FAIL;
    }
    if (LockAllSems(st) != PREFSD_OK)
        return PREFSD_FAIL;
    if (resetType == 0) {
        initDefaultConfig(*st.shared);
        readMfgRecord(&st.shared->mfgInfo, &st.shared->mfgVar);
    } else {
        resetUserConfig(*st.shared);
    }
    std::memcpy(st.copy, st.shared, sizeof(PhoneConfig));
    int r = savePhoneConfig(st, *st.copy);
    UnlockAllSems(st);
    if (r != PREFSD_OK)
        syslog(LOG_ERR, "Unable to reset the phone config");
    if (resetType == 0) {
        // The key files lie inside securityDir, so they must be zeroized before removeTree unlinks
        // them.
        for (const char* f : {"phone.crt", "phoneKey.pvt", "hash"}) {
            std::string p = std::string(st.securityDir) + "/lsc0/" + f;
            if (access(p.c_str(), F_OK) == 0)
                zeroizeLSCFile(p.c_str());
        }
        if (!removeTree(st.securityDir)) {
            syslog(LOG_ERR, "Unable to remove security settings directory");
            r = PREFSD_FAIL;
        }
        for (const char* f : kFactoryResetFiles)
            unlink(f);
    }
    return r;
}
