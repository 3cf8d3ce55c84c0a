// The update of one load: its description fetched (from the load's folder,
// else the server root) and checked, every archive that is not up to date
// downloaded and read, then the installation.
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>

#include "imageflip.h"

// Drives one load from its name to the installed files. upd_updateLoad builds a LoadInfo from the
// fetched description, then passes that record through the memory check, the download loop, the
// installer and the optional cleanup hook. It owns the record and frees it on every way out.
// Wireless activity is set to 1 at the start and back to 2 before any return or the installation.
// The two setters replace the hook and the memory sources, which are kept in file-wide variables.
static const char* const kIflModule = "update";

namespace {

int noGc(LoadInfo*) {
    IFL_LOG(LOG_INFO, "gc: nothing removed\n");
    return 0;
}

// Never null: upd_setGc puts noGc back when given null, so the call needs no check.
UpdGcFn gGc = noGc;
const char* gMemInfo = nullptr;  // NULL: /proc and the handset's RAM folders
const char* gUptime = nullptr;
const char* const* gRamDirs = nullptr;

// gMemInfo alone picks the source; the uptime and RAM folder settings count only when it is set.
int memCheck(uint64_t total) {
    return gMemInfo ? ext_memCheckFrom(total, gMemInfo, gUptime, gRamDirs) : ext_memCheck(total);
}

// Removes the files downloaded for the archives of li (not those kept up to date).
void removeDownloads(LoadInfo* li) {
    // Archives the loop has not reached have no file yet; unlink then fails and its result is
    // ignored.
    if (Cfg.keepDownloads)
        return;
    for (ArchiveInfo* ai = li->first; ai; ai = ai->next) {
        char path[320];
        if (!ai->installed && upd_archivePath(ai, path, sizeof path) == 0)
            unlink(path);
    }
}

bool hasAddonHist(LoadInfo* li) {
    for (ArchiveInfo* ai = li->first; ai; ai = ai->next)
        for (FileInfo* fi = ai->files.first; fi; fi = fi->next)
            if (!std::strcmp(fi->name, "/etc/addon.hist"))
                return true;
    return false;
}

// The list must still exist while its downloads are removed, so it is freed last. Handing rc back
// lets callers leave in one statement.
int fail(LoadInfo* li, int rc) {
    removeDownloads(li);
    ext_setWlanActivity(2);
    jnl_freeLoad(li);
    return rc;
}

}  // namespace

void upd_setGc(UpdGcFn fn) { gGc = fn ? fn : noGc; }

void upd_setMemSources(const char* meminfo, const char* uptime, const char* const* ramDirs) {
    gMemInfo = meminfo;
    gUptime = uptime;
    gRamDirs = ramDirs;
}

int upd_updateLoad(const char* loadName, const LoadInfo* hist) {
    IFL_LOG(LOG_INFO, "Requesting load file %s\n", loadName);
    ext_setWlanActivity(1);
    if (!upd_plainName(loadName)) {
        IFL_LOG(LOG_ERR, "Refused load name %s\n", loadName);
        ext_setWlanActivity(2);
        return -1;
    }
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s", loadName);
    size_t n = std::strlen(prefix);
    // The suffix is matched in any case: "CP.loads" has 8 characters, is cut at index 2 and gives
    // the folder "CP".
    if (n >= 6 && !strcasecmp(prefix + n - 6, ".loads"))
        prefix[n - 6] = 0;
    char descPath[160];
    std::snprintf(descPath, sizeof descPath, "%s/%s", Cfg.dnldDir, loadName);
    int hdrLen = 0;
    int rc = ext_fetch(prefix, loadName, descPath, &hdrLen);
    // Only -2 leads to the second try; any other nonzero result ends the update.
    if (rc == -2) {
        prefix[0] = 0;  // the description at the server root: its archives too
        rc = ext_fetch(prefix, loadName, descPath, &hdrLen);
    }
    if (rc != 0) {
        ext_setWlanActivity(2);
        return rc;
    }
    LoadInfo* li = jnl_newLoad(loadName);
    if (!li) {
        ext_setWlanActivity(2);
        return 2;
    }
    FILE* fp = std::fopen(descPath, "r");
    // Reading starts hdrLen bytes in, past the header length that the fetch reported.
    if (!fp || std::fseek(fp, hdrLen, SEEK_SET) != 0) {
        if (fp)
            std::fclose(fp);
        return fail(li, -1);
    }
    uint64_t total = 0;
    rc = upd_readDesc(fp, li, hist, &total);
    std::fclose(fp);
    if (!Cfg.keepDownloads)
        unlink(descPath);
    if (rc != 0) {
        jnl_freeLoad(li);
        ext_setWlanActivity(2);
        return rc;
    }
    // The total comes from the description, so this can stop the update before any archive is
    // fetched.
    if (memCheck(total) != 0) {
        jnl_freeLoad(li);
        ext_setWlanActivity(2);
        return -5;
    }
    for (ArchiveInfo* ai = li->first; ai; ai = ai->next) {
        if (upd_archiveType(ai->name) == UPD_ARCH_NONE) {
            IFL_LOG(LOG_WARNING, "Unknown file type in .loads: %s\n", ai->name);
            return fail(li, -6);
        }
        if (ai->installed)
            continue;
        IFL_LOG(LOG_INFO, "Requesting archive image %s\n", ai->name);
        ai->alt = ext_useAltDir(ai);
        char path[320];
        if (upd_archivePath(ai, path, sizeof path) != 0)
            return fail(li, -1);
        rc = ext_fetchArchive(prefix, ai->name, path, ai->expSize, &hdrLen);
        if (rc != 0)
            return fail(li, rc);
        ext_archiveArrived(ai);
        // Stored before upd_readArchive, which is given nothing but the record.
        ai->hdrLen = static_cast<uint32_t>(hdrLen);
        rc = upd_readArchive(ai);
        if (rc != 0)
            return fail(li, rc);
    }
    ext_setWlanActivity(2);
    ifl_progress(3, 0, 0);
    if (Cfg.dnOnly) {
        jnl_freeLoad(li);
        return 0;
    }
    rc = upd_installLoad(li);
    if (rc != 0) {
        jnl_freeLoad(li);
        return rc;
    }
    if (hasAddonHist(li))
        parse_load_info(Cfg.addonHistPath, li, 1);
    // The hook runs if configured, or if bit 0x8000 of the hardware major is clear: 0x8001 skips
    // it unless Cfg.gc is set. Its result does not change the return value.
    if (Cfg.gc || !(ext_hwMajor() & 0x8000))
        gGc(li);
    jnl_freeLoad(li);
    return 0;
}
