// Installation: each entry into the root file system or a flash partition,
// each archive with its journal section, and the load under init's upgrade
// handshake, ending in the sealed history.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "imageflip.h"
#include "mosk_flash.h"

// Carries out an update once the archives are downloaded and parsed. upd_installLoad waits for a
// good moment, asks init for the upgrade, and runs upd_installArchive for each archive not yet
// installed; that maps the file and passes each entry to upd_installEntry, which chooses the
// action by type. Entries that must wait become lines of a script held in the DeferCtx that all
// archives share. The journal grows alongside and replaces the history at the end, before a
// waiting recovery image is flashed.
static const char* const kIflModule = "update";

namespace {

// Script lines name paths below this prefix, immediate work uses Cfg.rootPrefix.
constexpr char kSysroot[] = "/sysroot";

// One argument of a script line, in single quotes.
std::string q(const std::string& s) {
    // A quote inside closes the string, adds an escaped quote and opens a new string: it's becomes
    // 'it'\''s'.
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string rootPath(const char* name) { return std::string(Cfg.rootPrefix) + name; }
std::string workPath(const char* leaf) { return std::string(Cfg.workDir) + "/" + leaf; }

// Without a context, or with osMode 1, even flagged entries are installed at once.
bool deferred(const FileInfo* fi, const DeferCtx* d) { return d && (fi->flags & 8) && Cfg.osMode != 1; }

// The script, created by the first deferred entry.
FILE* script(DeferCtx* d) {
    if (!d->script) {
        // fopen would follow a link at this path, so whatever is there goes first. If the open
        // fails, script stays null and the next deferred entry tries again.
        const char* rm[] = {"rm", "-rf", Cfg.scriptPath, nullptr};
        utl_run(rm);
        d->script = std::fopen(Cfg.scriptPath, "w");
        if (d->script)
            std::fputs("#!/bin/nash --force\n\n", d->script);
        else
            IFL_LOG(LOG_ERR, "Cannot open file %s for write\n", Cfg.scriptPath);
    }
    return d->script;
}

int scriptLine(DeferCtx* d, const std::string& line) {
    FILE* s = script(d);
    if (!s)
        return -1;
    std::fputs(line.c_str(), s);
    return 0;
}

// The entry's data into path (".gz" first for a compressed entry, which is
// then unpacked). path becomes the file written.
int writeData(std::string& path, const FileInfo* fi, const uint8_t* data) {
    bool gz = fi->flags & 1;
    std::string out = gz ? path + ".gz" : path;
    // With O_NOFOLLOW below, this makes the data go into a new file and not through a link left at
    // this name.
    unlink(out.c_str());
    int fd = open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        IFL_LOG(LOG_ERR, "Cannot open file %s for write\n", out.c_str());
        return -1;
    }
    size_t done = 0;
    // write may take less than asked or be interrupted, so the loop goes on from done. fi->size is
    // the size in the archive, before any unpacking.
    while (done < fi->size) {
        ssize_t n = write(fd, data + done, fi->size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            IFL_LOG(LOG_ERR, "Write error: nwritten = %d, errno %d %s\n", static_cast<int>(n), errno,
                    std::strerror(errno));
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done != fi->size) {
        IFL_LOG(LOG_ERR, "Write %s incomplete\n", out.c_str());
        return -1;
    }
    if (gz) {
        // gunzip drops the ".gz", which leaves the unpacked file under path itself.
        const char* gunzip[] = {"gunzip", "-f", out.c_str(), nullptr};
        if (utl_run(gunzip) != 0) {
            IFL_LOG(LOG_ERR, "gunzip %s failed\n", out.c_str());
            return -1;
        }
    }
    return 0;
}

struct ImgProgress {
    int type;
};

// Both phases of a copy share one scale of 0 to 100: kind 0 fills the first half, kind 1 the
// second. At 30 of 120 they report 12 and 62. A total of 0 reports nothing, which avoids a
// division by zero.
void imageProgress(void* ctx, int kind, uint32_t n, uint32_t total, const char*) {
    int type = static_cast<ImgProgress*>(ctx)->type;
    if (kind == 0 && total)
        ifl_progress(6, type, n * 50 / total);
    else if (kind == 1 && total)
        ifl_progress(6, type, 50 + static_cast<uint32_t>(uint64_t(n) * 50 / total));
}

// Unprotect, copy, protect again: a failed copy is logged and the next
// integrity check finds the partition damaged.
int flashImage(const std::string& file, int part, int type) {
    char mtd[96];
    std::snprintf(mtd, sizeof mtd, "%s/mtd/%d", Cfg.devPrefix, part);
    ProtectMtd(part, 0);
    ImgProgress p{type};
    int rc = utl_copyToMtd(file.c_str(), mtd, imageProgress, &p);
    // Runs after a failed copy as well, so the partition is not left unprotected.
    ProtectMtd(part, 1);
    return rc;
}

int runRemove(const std::string& path) {
    const char* rm[] = {"rm", "-f", path.c_str(), nullptr};
    if (utl_run(rm) != 0) {
        IFL_LOG(LOG_ERR, "%s rm fail. trying unlink\n", path.c_str());
        unlink(path.c_str());
    }
    return 0;
}

// Unpacks the image into the work directory and compares it with the partition, so an unchanged
// image costs no flash write. FT_VELK goes to partition 5 at once. FT_VELKR stays behind as the
// file velkr, which upd_installLoad picks up near its end.
int installImage(FileInfo* fi, const uint8_t* data) {
    bool main = fi->type == FT_VELK;
    std::string tmp = workPath(main ? "velk" : "velkr");
    if (writeData(tmp, fi, data) != 0)
        return -1;
    // Taken before the skip test, so a skipped image has its checksum on record too.
    fi->cksum = jnl_fileChecksum(tmp.c_str());
    int part = main ? 5 : 4;
    char block[96];
    std::snprintf(block, sizeof block, "%s/mtdblock/%d", Cfg.blockPrefix, part);
    struct stat st{};
    stat(tmp.c_str(), &st);
    if (jnl_checkImage(fi) && utl_filesEqual(tmp.c_str(), block, static_cast<uint64_t>(st.st_size))) {
        IFL_LOG(LOG_INFO, "Skip %s\n", fi->name);
        unlink(tmp.c_str());
        return 0;
    }
    if (!main) {
        // The running recovery image is never rewritten; under the main
        // image the file waits for the end of the installation.
        if (Cfg.osMode == 1)
            unlink(tmp.c_str());
        return 0;
    }
    IFL_LOG(LOG_INFO, "Updating %s\n", fi->name);
    int rc = flashImage(tmp, 5, FT_VELK);
    unlink(tmp.c_str());
    return rc;
}

int installFile(FileInfo* fi, const uint8_t* data, DeferCtx* d) {
    std::string tmp = workPath("tmpfile");
    if (writeData(tmp, fi, data) != 0)
        return -1;
    // Mode and owner are set on the temporary file, before it reaches its destination.
    chmod(tmp.c_str(), fi->mode & 07777);
    // The high half is the user, the low half the group: 0x03E80064 is user 1000, group 100. For 0
    // the call is left out, and a failure is only logged.
    if (fi->owner && chown(tmp.c_str(), fi->owner >> 16, fi->owner & 0xFFFF) != 0)
        IFL_LOG(LOG_ERR, "chown %s: %s\n", fi->name, std::strerror(errno));
    fi->cksum = jnl_fileChecksum(tmp.c_str());
    std::string dest = rootPath(fi->name);
    // With an action other than 2 the file is replaced even when it is identical.
    if (fi->action == 2 && jnl_checkFile(fi) && utl_filesEqual(tmp.c_str(), dest.c_str(), 0)) {
        IFL_LOG(LOG_INFO, "Skip %s\n", fi->name);
        unlink(tmp.c_str());
        return 0;
    }
    IFL_LOG(LOG_INFO, "Updating %s\n", fi->name);
    if (deferred(fi, d)) {
        if (utl_mkdir(Cfg.rootPrefix, "/upgtmp", 1) != 0)
            return -1;
        // The counter runs on across archives, so held files do not overwrite each other. The
        // first is /upgtmp/0 below Cfg.rootPrefix, and the script finds it as /sysroot/upgtmp/0.
        std::string n = std::to_string(d->counter);
        std::string held = rootPath("/upgtmp/") + n;
        const char* mv[] = {"mv", tmp.c_str(), held.c_str(), nullptr};
        if (utl_run(mv) != 0)
            return -1;
        std::string sys = std::string(kSysroot) + fi->name;
        std::string sysDir = sys.substr(0, sys.rfind('/'));
        int rc = scriptLine(d, "mkdir -p " + q(sysDir) + "\n");
        // Combined with |= so that one failed line is enough to report the entry as not installed.
        rc |= scriptLine(d, "rm -rf " + q(sys) + "\n");
        rc |= scriptLine(d, "mv -f " + q(std::string(kSysroot) + "/upgtmp/" + n) + " " + q(sys) + "\n");
        ++d->counter;
        return rc;
    }
    if (utl_mkdir(Cfg.rootPrefix, fi->name, 0) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    // If dest were a link to a directory, mv would put the file inside that directory, so the link
    // is removed first.
    runRemove(dest);
    const char* mv[] = {"mv", tmp.c_str(), dest.c_str(), nullptr};
    return utl_run(mv) == 0 ? 0 : -1;
}

int installLink(FileInfo* fi, DeferCtx* d) {
    if (jnl_checkLink(fi)) {
        IFL_LOG(LOG_INFO, "Skip %s\n", fi->name);
        return 0;
    }
    IFL_LOG(LOG_INFO, "Updating %s\n", fi->name);
    if (deferred(fi, d)) {
        std::string sys = std::string(kSysroot) + fi->name;
        int rc = scriptLine(d, "mkdir -p " + q(sys.substr(0, sys.rfind('/'))) + "\n");
        rc |= scriptLine(d, "rm -rf " + q(sys) + "\n");
        // The target is the link's text and not a path the script opens, so it gets no /sysroot
        // prefix.
        rc |= scriptLine(d, "ln -s " + q(fi->target) + " " + q(sys) + "\n");
        return rc;
    }
    if (utl_mkdir(Cfg.rootPrefix, fi->name, 0) != 0)
        return -1;
    std::string dest = rootPath(fi->name);
    runRemove(dest);
    const char* ln[] = {"ln", "-s", fi->target, dest.c_str(), nullptr};
    return utl_run(ln) == 0 ? 0 : -1;
}

}  // namespace

// Action 1 deletes, whatever the type; otherwise the type decides. data is read for images and
// files alone. An unknown type returns 0, so it is logged but does not count as a failed entry.
int upd_installEntry(ArchiveInfo*, FileInfo* fi, const uint8_t* data, DeferCtx* d) {
    if (fi->action == 1) {
        if (deferred(fi, d))
            return scriptLine(d, "rm -rf " + q(std::string(kSysroot) + fi->name) + "\n");
        // rm -rf follows links in the leading directories of a path, so the parents are checked
        // first.
        if (utl_parentsOk(Cfg.rootPrefix, fi->name) != 0)
            return -1;
        std::string path = rootPath(fi->name);
        const char* rm[] = {"rm", "-rf", path.c_str(), nullptr};
        return utl_run(rm);
    }
    switch (fi->type) {
    case FT_VELK:
    case FT_VELKR: return installImage(fi, data);
    case FT_FILE: return installFile(fi, data, d);
    case FT_LINK: return installLink(fi, d);
    case FT_DIR:
        IFL_LOG(LOG_INFO, "Updating %s\n", fi->name);
        if (deferred(fi, d))
            return scriptLine(d, "mkdir -p " + q(std::string(kSysroot) + fi->name) + "\n");
        return utl_mkdir(Cfg.rootPrefix, fi->name, 1);
    default:
        IFL_LOG(LOG_WARNING, "Unknown file type %d in %s\n", static_cast<int>(fi->type), fi->name);
        return 0;
    }
}

// Returns non-zero when the archive cannot be named, opened or mapped. A failing entry does not
// stop the others: it is logged and sets Cfg.keepDownloads, which also keeps this archive and
// those after it on disk.
int upd_installArchive(ArchiveInfo* ai, FILE* jrnl, DeferCtx* d) {
    IFL_LOG(LOG_INFO, "Installing %s\n", ai->name);
    char path[320];
    if (upd_archivePath(ai, path, sizeof path) != 0)
        return ENAMETOOLONG;
    mkdir(Cfg.workDir, 0755);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_size == 0) {
        int e = st.st_size == 0 ? EINVAL : errno;
        close(fd);
        return e;
    }
    size_t len = static_cast<size_t>(st.st_size);
    void* m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    if (m == MAP_FAILED) {
        int e = errno;
        close(fd);
        return e;
    }
    const auto* base = static_cast<const uint8_t*>(m);
    for (FileInfo* fi = ai->files.first; fi; fi = fi->next) {
        // dataOff is compared first so that the subtraction cannot wrap. With len 1000 and dataOff
        // 900, a size of 200 exceeds the remaining 100 and the entry is refused.
        int rc;
        // The file may have changed since it was read.
        if (fi->dataOff > len || fi->size > len - fi->dataOff) {
            IFL_LOG(LOG_ERR, "%s: %s: data past the end\n", ai->name, fi->name);
            rc = -1;
        } else {
            rc = upd_installEntry(ai, fi, base + fi->dataOff, d);
        }
        if (rc != 0) {
            IFL_LOG(LOG_ERR, "%s: %s not installed\n", ai->name, fi->name);
            Cfg.keepDownloads = 1;
        }
        // FT_VELKR reports nothing here; upd_installLoad does so when it deals with the waiting
        // file.
        if (fi->type == FT_VELK)
            ifl_progress(6, FT_VELK, 100);
        else if (fi->type != FT_VELKR)
            ifl_progress(6, static_cast<int>(fi->type), fi->size);
    }
    // Written after the loop, because installing is what fills in the checksums.
    jnl_writeSection(ai, jrnl);
    munmap(m, len);
    close(fd);
    if (!Cfg.keepDownloads)
        unlink(path);
    return 0;
}

namespace {

void syncClose(FILE* fp) {
    // fflush hands the buffer to the kernel and fsync brings that to storage; the other way round,
    // buffered text would be missed.
    std::fflush(fp);
    fsync(fileno(fp));
    std::fclose(fp);
}

}  // namespace

int upd_installLoad(LoadInfo* li) {
    // 1. A call or a low battery holds the update back.
    int charger = 0;
    // Waits without a limit, trying again every five seconds. A negative battery result means low;
    // one above 0 sets charger.
    for (;;) {
        if (ext_callActive()) {
            IFL_LOG(LOG_INFO, "Line is busy. Waiting ......\n");
        } else {
            int b = ext_batteryCheck();
            if (b >= 0) {
                charger = b > 0;
                break;
            }
            if (!Cfg.noGui)
                ext_showPhrase(7996, 255);
            IFL_LOG(LOG_INFO, "Battery low. Waiting ......\n");
        }
        ext_sleepSec(5);
    }
    // 2. Nothing has changed until init grants the upgrade.
    signal(SIGTERM, SIG_IGN);
    // SIGTERM is already ignored at this point, so it cannot end the process between the grant and
    // the end of the installation.
    int rc = ext_initRequest(EXT_INIT_UPGRADING);
    if (rc != 0)
        return rc;
    // 3.
    ext_updateLeds();
    Cfg.useSyslog = 0;
    ifl_progress(5, 0, static_cast<uint32_t>(charger));
    // 4. The journal's head.
    FILE* jrnl = std::fopen(Cfg.jrnlPath, "w");
    if (!jrnl) {
        IFL_LOG(LOG_ERR, "Cannot open file %s for write\n", Cfg.jrnlPath);
        return -1;
    }
    std::fprintf(jrnl, "[%s]\n", li->name);
    // The load's name reaches storage before the first entry is installed, so an interruption
    // leaves a journal that names it.
    std::fflush(jrnl);
    fsync(fileno(jrnl));
    for (ArchiveInfo* ai = li->first; ai; ai = ai->next)
        std::fprintf(jrnl, "  %s\n", ai->name);
    std::fprintf(jrnl, "\n");
    // 5. Each archive; one that cannot be opened fails the update and
    // leaves the journal, so the next start reports the interrupted load.
    DeferCtx defer{nullptr, 0};
    for (ArchiveInfo* ai = li->first; ai; ai = ai->next) {
        if (ai->installed) {
            // The new history replaces the old file as a whole, so an archive that is already
            // installed needs its section here too.
            jnl_writeSection(ai, jrnl);
            continue;
        }
        rc = upd_installArchive(ai, jrnl, &defer);
        if (rc != 0) {
            IFL_LOG(LOG_ERR, "Installing %s failed: %s\n", ai->name, std::strerror(rc));
            break;
        }
    }
    // 6. The script ends by removing what it moved.
    if (defer.script) {
        // Also reached when an archive failed, so the lines collected up to then still form a
        // complete script.
        std::fprintf(defer.script, "rm -rf %s%s\n", kSysroot, "/upgtmp");
        syncClose(defer.script);
        chmod(Cfg.scriptPath, 0755);
    }
    // 7. The sealed journal replaces the history in one rename.
    syncClose(jrnl);
    // After a failure the journal is closed but neither sealed nor renamed, and the old history
    // stays in place.
    if (rc != 0)
        return rc;
    // Sealing comes first, so a journal that could not be sealed does not become the history.
    if (jnl_seal(Cfg.jrnlPath) != 0 || rename(Cfg.jrnlPath, Cfg.histPath) != 0) {
        IFL_LOG(LOG_ERR, "%s: %s\n", Cfg.histPath, std::strerror(errno));
        return -1;
    }
    {
        // The rename is a change to the directory, which needs its own fsync to survive a power
        // loss. A history file directly below the root leaves dir empty, hence "/".
        std::string dir = std::string(Cfg.histPath).substr(0, std::string(Cfg.histPath).rfind('/'));
        int dfd = open(dir.empty() ? "/" : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    // 8. A recovery image waiting from step 5.
    std::string velkr = workPath("velkr");
    if (access(velkr.c_str(), F_OK) == 0) {
        IFL_LOG(LOG_INFO, "Updating VELKR\n");
        sync();
        // In other modes nothing is flashed, but the progress report and the removal of the file
        // still follow.
        if (Cfg.osMode == 0)
            flashImage(velkr, 4, FT_VELKR);
        ifl_progress(6, FT_VELKR, 100);
        unlink(velkr.c_str());
        sync();
    }
    // 9.
    ifl_progress(7, FT_VELKR, 0);
    return 0;
}
