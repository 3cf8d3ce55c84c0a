// "/Backup": the configuration export and import through prefsd, and the
// delayed restart after an import.
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mosk_cfg.h"
#include "mosk_misc.h"
#include "mosk_syslog.h"
#include "upgrade_priv.h"

namespace {

// Serves a page with an import form and an export form and carries both out by asking prefsd. The
// field setters leave the pass phrases in two static buffers; processImport() and processExport()
// then check access and length, call prefsd, wipe the buffer and answer with a status page or a
// redirect. A requested export is listed with a deadline and leaves the list through
// backupServed() or backupReap(), whichever comes first. gExportLock covers that list, and
// backupStop() must run to end the reaper thread.
constexpr size_t kPassBuffer = 64;
// Checked again here because the page's script may not have run: 7 characters are refused, 8 pass.
constexpr size_t kMinPass = 8;

// The pass-phrase buffers: engine thread only; wiped once used.
char gImportPass[kPassBuffer] = {};
char gExportPass[kPassBuffer] = {};

// explicit_bzero() is not optimised away, as a plain memset() on a buffer that is not read again
// might be.
void wipe(char* p, size_t n) { explicit_bzero(p, n); }

// Steady time, so setting the phone's clock neither shortens nor extends a deadline. 2 s and
// 500000000 ns give 2500.
uint64_t monotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The exports waiting for their download: gExportLock guards the list, the
// folder, the clock and the reaper's stop flag (the engine adds, a worker's
// served hook and the reaper remove).
struct Export {
    std::string file;     // the export itself
    // For example "/htdocs/log/QDN….cfg" for a file in /var/log; backupServed() compares against
    // this name, never against file.
    std::string served;   // the name the file port serves it by
    // In gClock's milliseconds; the export is due as soon as the clock equals it.
    uint64_t deadline;
};
std::mutex gExportLock;
std::condition_variable gExportWake;
std::vector<Export> gExports;
std::string gExportFolder = "/var/log";
uint64_t (*gClock)() = monotonicMs;
bool gReaperStop = false;
int (*gMacReader)(char*) = getWLANMacAddress;   // engine thread
std::thread gReaper;   // started by the first export; engine thread and stop only

// Both callers hold gExportLock and drop the list entry afterwards whatever happens here. A file
// that is already gone gives no log line.
void removeExport(const Export& e, const char* why) {
    if (unlink(e.file.c_str()) == 0)
        phLog(LOG_INFO, "%s removed (%s)", e.file.c_str(), why);
}

// Makes a pass about once a second until told to stop. The wait gives up the lock while it sleeps,
// and a spurious wake only means an early pass.
void reaperLoop() {
    std::unique_lock<std::mutex> lock(gExportLock);
    while (!gReaperStop) {
        gExportWake.wait_for(lock, std::chrono::seconds(1));
        // backupReap() takes the same mutex, which is not recursive, so calling it with the lock
        // held would hang the thread.
        lock.unlock();
        backupReap();
        lock.lock();
    }
}

void addExport(const std::string& file, const std::string& served) {
    std::lock_guard<std::mutex> lock(gExportLock);
    const uint64_t deadline = gClock() + kBackupExportLifeMs;
    // Exporting the same file again renews its deadline instead of adding a second entry, so the
    // old deadline cannot delete the new export.
    for (Export& e : gExports)
        if (e.file == file) {
            e.deadline = deadline;
            return;
        }
    gExports.push_back({file, served, deadline});
    // Not joinable means no thread yet, or one already joined by backupStop(); the stop flag is
    // cleared so that the new thread does not leave at once.
    if (!gReaper.joinable()) {
        gReaperStop = false;
        gReaper = std::thread(reaperLoop);
    }
}

// Returns a copy made under the lock, so the caller can go on using it while the folder is being
// changed.
std::string exportFolder() {
    std::lock_guard<std::mutex> lock(gExportLock);
    return gExportFolder;
}

const char* getEmpty(RpHandle, int) { return ""; }
// A null value becomes an empty phrase, which the length check then refuses.
void setImportPass(RpHandle, const char* value, int) {
    std::snprintf(gImportPass, sizeof gImportPass, "%s", value ? value : "");
}
void setExportPass(RpHandle, const char* value, int) {
    std::snprintf(gExportPass, sizeof gExportPass, "%s", value ? value : "");
}

const RpFormStart kImportForm = {"/Forms/ImportConfiguration"};
const RpFormStart kExportForm = {"/Forms/ExportConfiguration"};
// Password fields: the pass phrase never shows on the screen.
const RpTextField kImportPass = {"ImportPassword", eRpConvPlain, 20, 20,
                                 getEmpty, setImportPass, nullptr, nullptr};
const RpTextField kExportPass = {"ExportPassword", eRpConvPlain, 20, 20,
                                 getEmpty, setExportPass, nullptr, nullptr};
const RpFileField kFile = {"FileUpload", 40, 0};
const RpButton kImport = {"submit", "Import"};
const RpButton kExport = {"submit", "Export"};

// Names the two forms and checks the pass phrase before either is sent.
const char* const kScript =
    "<script>\n"
    "function validate_password(word) {\n"
    "  var f = document.forms[word == 'Import' ? 'importform' : 'exportform'];\n"
    "  var p = f.elements[word + 'Password'].value;\n"
    "  if (p.length < 8) { alert(word + ' Password must be atleast 8 characters'); return false; }\n"
    "  if (p.length > 20) { alert(word + ' Password must be less than 20 characters'); return false; }\n"
    "  return true;\n"
    "}\n"
    "[['/Forms/ImportConfiguration', 'importform', 'Import'],\n"
    " ['/Forms/ExportConfiguration', 'exportform', 'Export']].forEach(function (a) {\n"
    "  for (var i = 0; i < document.forms.length; i++) {\n"
    "    var f = document.forms[i];\n"
    "    if (f.getAttribute('action') == a[0]) {\n"
    "      f.setAttribute('name', a[1]);\n"
    "      f.onsubmit = function () { return validate_password(a[2]); };\n"
    "    }\n"
    "  }\n"
    "});\n"
    "</script>\n";

const RpItem kBackup[] = {
    {eRpItemStatic, "<h3>Backup Settings</h3>\n<h4>Import Configuration</h4>\n"},
    {eRpItemFormStart, &kImportForm},
    {eRpItemStatic, "<table><tr><td>Encryption Key:</td><td>"},
    {eRpItemPassword, &kImportPass},
    {eRpItemStatic, "</td></tr><tr><td>Configuration File:</td><td>"},
    {eRpItemFile, &kFile},
    {eRpItemStatic, "</td></tr></table>\n"},
    {eRpItemSubmit, &kImport},
    {eRpItemFormEnd, nullptr},
    {eRpItemStatic, "<h4>Export Configuration</h4>\n"},
    {eRpItemFormStart, &kExportForm},
    {eRpItemStatic, "<table><tr><td>Encryption Key:</td><td>"},
    {eRpItemPassword, &kExportPass},
    {eRpItemStatic, "</td></tr></table>\n"},
    {eRpItemSubmit, &kExport},
    {eRpItemFormEnd, nullptr},
    {eRpItemStatic, kScript},
    {eRpItemEnd, nullptr}};

// Clears phrases left by a form whose processing never ran, for instance one refused because of
// another field. When WPForceHttps() reports nonzero the page is not set up any further.
void prepareBackup(RpHandle h) {
    wipe(gImportPass, sizeof gImportPass);
    wipe(gExportPass, sizeof gExportPass);
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageBackup, 0);
    denyIfReadOnly(h);
}

// Exactly one branch answers the request, tested in the order access, phrase length, file, prefsd.
// No branch returns early, so all of them reach the clean-up at the end.
void processImport(RpHandle h) {
    char file[256] = {};
    SfUploadedFile(RpGetConnection(h), file, sizeof file);
    if (denyIfReadOnly(h)) {
        // Nothing is imported.
    } else if (std::strlen(gImportPass) < kMinPass) {
        upgradeStatus(h, 12, 3);
    } else if (!file[0]) {
        phLog(LOG_ERR, "importPhoneConfig: no file was uploaded");
        upgradeStatus(h, 12, 1);
    } else {
        phLog(LOG_INFO, "importPhoneConfig: importing %s", file);
        // Holds up the caller until prefsd answers or kBackupPrefsdSeconds pass. Only 1 counts as
        // taken; a refusal and a timeout both give 12/1.
        const int rc = importPhoneConfigWait(file, gImportPass, kBackupPrefsdSeconds);
        if (rc == 1) {
            upgradeStatus(h, 12, 0);
            // Started only once prefsd has taken the file. A failed start is logged with errno's
            // text through %m, and the answer stays 12/0.
            if (!upgradeSpawn(kProgramReboot))
                phLog(LOG_ERR, "importPhoneConfig: the delayed restart did not start: %m");
        } else {
            phLog(LOG_ERR, "importPhoneConfig: prefsd refused %s or did not answer within %d s",
                  file, kBackupPrefsdSeconds);
            upgradeStatus(h, 12, 1);
        }
    }
    // Reached from every branch, so a refused import leaves neither its phrase in memory nor its
    // upload on disk.
    wipe(gImportPass, sizeof gImportPass);
    if (file[0] && unlink(file) == 0)
        phLog(LOG_DEBUG, "%s removed", file);
}

// Unlike the import, this one returns early, so each way out has to wipe the phrase itself; a new
// return needs the same.
void processExport(RpHandle h) {
    if (denyIfReadOnly(h)) {
        wipe(gExportPass, sizeof gExportPass);
        return;
    }
    if (std::strlen(gExportPass) < kMinPass) {
        wipe(gExportPass, sizeof gExportPass);
        upgradeStatus(h, 12, 4);
        return;
    }
    char path[256], url[256];
    if (!backupExportName(path, sizeof path, url, sizeof url)) {
        wipe(gExportPass, sizeof gExportPass);
        upgradeStatus(h, 12, 2);
        return;
    }
    const int rc = exportPhoneConfigWait(path, gExportPass, kBackupPrefsdSeconds);
    // Wiped as soon as prefsd's answer is in, before the outcome is looked at, so both outcomes
    // are covered. The path was built as "folder/name", so strrchr() below does find a slash.
    wipe(gExportPass, sizeof gExportPass);
    // Removed after its download, or at its limit: a late export too.
    addExport(path, std::string("/htdocs/log/") + (std::strrchr(path, '/') + 1));
    if (rc == 1) {
        phLog(LOG_INFO, "exportPhoneConfig: %s written, sending %s", path, url);
        WPRedirectToHttps(h, url);
    } else {
        phLog(LOG_ERR, "exportPhoneConfig: prefsd did not write %s within %d s", path,
              kBackupPrefsdSeconds);
        // Removes whatever part is there now. The entry made by addExport() stays, so a file that
        // prefsd writes after the timeout still goes at its deadline.
        unlink(path);
        upgradeStatus(h, 12, 2);
    }
}

}  // namespace

// Builds the file's path and its download address from one name: "QDN" and the MAC, or, when no
// MAC can be read, "ZR" and the product id without its first three characters. The id
// "ZR-MoskG-HS" gives "ZRMoskG-HS.cfg". False means no usable name, and the buffers are then not
// to be used.
bool backupExportName(char* path, size_t pathSize, char* url, size_t urlSize) {
    char mac[32] = {};
    std::string name;
    if (gMacReader(mac) == 0 && mac[0]) {
        name = std::string("QDN") + mac + ".cfg";
    } else {
        char id[128] = {};
        // An id of three characters or fewer would leave nothing after the prefix, or make id + 3
        // point past its end.
        if (getProductID(id, sizeof id) != 0 || std::strlen(id) <= 3)
            return false;
        name = std::string("ZR") + (id + 3) + ".cfg";
    }
    // The name must stay one plain component of the log folder.
    if (name.find('/') != std::string::npos)
        return false;
    const std::string folder = exportFolder();
    // snprintf() returns the length it wanted to write, so a result equal to the buffer's size
    // already means a cut name; that counts as failure.
    return std::snprintf(path, pathSize, "%s/%s", folder.c_str(), name.c_str()) <
               static_cast<int>(pathSize) &&
           std::snprintf(url, urlSize, "/FS/log/%s", name.c_str()) < static_cast<int>(urlSize);
}

// Reports for files that are not exports match nothing and change nothing. One match is enough, as
// addExport() keeps a single entry per file.
void backupServed(const char* path) {
    if (!path)
        return;
    std::lock_guard<std::mutex> lock(gExportLock);
    for (size_t i = 0; i < gExports.size(); i++)
        if (gExports[i].served == path) {
            removeExport(gExports[i], "sent");
            gExports.erase(gExports.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

void backupReap() {
    std::lock_guard<std::mutex> lock(gExportLock);
    const uint64_t now = gClock();
    // The index moves on only when the entry stays: after an erase the next entry has slid into
    // the same place, and stepping would skip it.
    for (size_t i = 0; i < gExports.size();)
        if (now >= gExports[i].deadline) {
            removeExport(gExports[i], "not fetched in time");
            gExports.erase(gExports.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            i++;
        }
}

void backupSetExportFolder(const char* folder) {
    std::lock_guard<std::mutex> lock(gExportLock);
    gExportFolder = folder ? folder : "/var/log";
}

// Null puts the monotonic clock back. Deadlines already in the list keep their old values and are
// compared with the new clock.
void backupSetClock(uint64_t (*nowMs)()) {
    std::lock_guard<std::mutex> lock(gExportLock);
    gClock = nowMs ? nowMs : monotonicMs;
}

// Takes no lock: the reader is used on the engine thread only, so it must be changed there or
// while the engine is not running.
void backupSetMacReader(int (*read)(char* text)) { gMacReader = read ? read : getWLANMacAddress; }

// The flag is set in its own scope because the reaper needs the lock to leave its loop; joining
// with the lock held would never end. Without any export there is no thread, and the join is
// skipped.
void backupStop() {
    {
        std::lock_guard<std::mutex> lock(gExportLock);
        gReaperStop = true;
    }
    gExportWake.notify_all();
    if (gReaper.joinable())
        gReaper.join();
    std::lock_guard<std::mutex> lock(gExportLock);
    gExports.clear();
}

const RpItem* backupItems() {
    // framedPage() runs at the first call only; later calls return the same list.
    static const RpItem* items = framedPage(kBackup);
    return items;
}

// The two form entries have no items because their process functions answer with a status page or
// a redirect.
const SitePage kBackupPages[] = {
    {"/Backup", prepareBackup, backupItems},
    {"/Forms/ImportConfiguration", processImport, nullptr},
    {"/Forms/ExportConfiguration", processExport, nullptr},
};
const size_t kBackupPageCount = sizeof kBackupPages / sizeof kBackupPages[0];
