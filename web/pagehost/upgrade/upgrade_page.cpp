// "/PhoneUpgrade" and its form, the check thread, "/PhoneUpgradeStatus" and
// the progress pop-up "/PhoneUpgradeUpload".
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mosk_misc.h"
#include "mosk_status.h"
#include "upgrade_priv.h"

extern char** environ;

namespace {

// Engine thread only: the upload's length as its form recorded it (-1 until
// then) and whether the page armed an upload.
int64_t gContentLength = -1;
bool gUploadExpected = false;
std::string gCall;   // the pop-up's call, copied by the engine at once

// The check: gChecking is taken by one test-and-set on the engine thread
// when a post starts a check and given back by the check thread when it
// ends. gThreadLock guards the thread object.
std::atomic<bool> gChecking{false};
std::mutex gThreadLock;
std::thread gChecker;
// The engine's end: gKitLock guards gKitGone, which the program's stop sets
// before it frees the engine; the check thread makes its kit calls under it.
// gCheckPid is the running check program (0 none), ended at the stop.
std::mutex gKitLock;
bool gKitGone = false;
std::atomic<pid_t> gCheckPid{0};

// gProgramLock guards the programs' paths and the children not reaped yet.
std::mutex gProgramLock;
std::string gCheck = "/sbin/fwcheck", gInstall = "/sbin/fwinstall",
            gReboot = "/sbin/delayreboot", gFolder = kPhUnpackFolder;
std::vector<pid_t> gChildren;

// Starts the program; -1 when it could not be (errno kept).
pid_t startProgram(UpgradeProgram program) {
    std::string path, folder;
    {
        std::lock_guard<std::mutex> lock(gProgramLock);
        path = program == kProgramCheck ? gCheck : program == kProgramInstall ? gInstall : gReboot;
        folder = gFolder;
    }
    char* argv[3] = {path.data(), program == kProgramReboot ? nullptr : folder.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

// The exit status as the shell reports it: a check killed by a signal is
// 128 + its number, never a pass.
int exitStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 255;
}

void checkTask(RpHandle h, int connection) {
    const char* const prefix = "processPhoneUpgrade";
    bool started = false;
    int e = -1;
    const pid_t pid = startProgram(kProgramCheck);
    gCheckPid = pid > 0 ? pid : 0;
    if (pid < 0) {
        phLog(LOG_ERR, "%s: %m", prefix);
    } else {
        // Its end is awaited without reaping it, so the stop never signals
        // a reused pid.
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        gCheckPid = 0;
        int status = 0;
        pid_t r;
        while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        started = r == pid;
        if (!started)
            phLog(LOG_ERR, "%s: %m", prefix);
        e = started ? exitStatus(status) : -1;
    }
    if (started && e != 127 && ((e & 0x7f) == 2 || (e & 0x7f) == 3 || (e & 0x7f) == 13))
        phLog(LOG_ERR, "%s: signal %d received during the image check", prefix, e & 0x7f);
    phLog(LOG_DEBUG, "%s: the image check gave %d", prefix, e);
    std::lock_guard<std::mutex> kit(gKitLock);
    if (gKitGone) {
        phLog(LOG_INFO, "%s: the server stops: nothing is installed", prefix);
        gChecking = false;
        return;
    }
    const int previous = RpSetCurrentConnection(h, connection);
    phLog(LOG_DEBUG, "RpSetCurrentConnection()");
    const char* next;
    if (!started || e != 0) {
        next = "/StatusMessage?13,1";
        phLog(LOG_ERR, " Inside PhoneUpgrade_v , about to remove image files");
        RemoveImageFiles();
        phLog(LOG_ERR, " Inside PhoneUpgrade_v , removed image files");
    } else {
        next = "/PhoneUpgradeStatus";
        phLog(LOG_DEBUG, "%s: launching the install program", prefix);
        if (!upgradeSpawn(kProgramInstall))
            phLog(LOG_ERR, "%s: the install program did not start: %m", prefix);
        phLog(LOG_DEBUG, "%s: the install program is launched", prefix);
    }
    WPRedirectToHttps(h, next);
    RpCompleteDelayedFunction(h, connection);
    phLog(LOG_DEBUG, "RpCompleteDelayedFunction()");
    RpSetCurrentConnection(h, previous);
    gChecking = false;
}

// Archives are unpacked only with full access, outside FIPS mode and while
// no check reads the folder.
int unpackAllowed(stcpConnection) {
    return getWebAccess() == kWebFullAccess && getFipsMode() != 1 && !gChecking.load();
}

const char* getHidden(RpHandle, int) { return "hidden"; }
void setHidden(RpHandle h, const char*, int) {
    const uint32_t length = RpGetContentLength(h);
    gContentLength = length;
    SfSetContentLength(RpGetConnection(h), length);
    phLog(LOG_INFO, "Uploaded file content size: %d", static_cast<int>(length));
}

const RpFormStart kForm = {"/Forms/PhoneUpgrade"};
const RpTextField kHidden = {"UpgradeHidden", eRpConvPlain, 20, 20,
                             getHidden, setHidden, nullptr, nullptr};
const RpFileField kFile = {"UpgradeFile", 40, 1};
const RpButton kUpload = {"submit", "Upload"};
// Names the form and opens the progress pop-up as the upload starts.
const char* const kScript =
    "<script>\n"
    "for (var i = 0; i < document.forms.length; i++) {\n"
    "  var f = document.forms[i];\n"
    "  if (f.getAttribute('action') == '/Forms/PhoneUpgrade') {\n"
    "    f.setAttribute('name', 'phoneupgradeform');\n"
    "    f.onsubmit = function () {\n"
    "      window.open('/PhoneUpgradeUpload', 'upload',\n"
    "                  'height=40,width=375,toolbar=no,menubar=no,scrollbars=no,status=no');\n"
    "      return true;\n"
    "    };\n"
    "  }\n"
    "}\n"
    "</script>\n";

const RpItem kUpgrade[] = {
    {eRpItemStatic, "<h3>Phone Upgrade</h3>\n"},
    {eRpItemFormStart, &kForm},
    {eRpItemHidden, &kHidden},
    {eRpItemStatic, "<table><tr><td>Phone Software TAR File:</td><td>"},
    {eRpItemFile, &kFile},
    {eRpItemStatic, "</td></tr></table>\n"},
    {eRpItemSubmit, &kUpload},
    {eRpItemFormEnd, nullptr},
    {eRpItemStatic, kScript},
    {eRpItemEnd, nullptr}};

const RpItem kStatus[] = {
    {eRpItemStatic, "<h3 id=\"upgradestatus\">Phone Upgrade Status: Writing to flash. Please "
                    "wait...</h3>\n<script src=\"/FS/timerbar.js\"></script>\n"},
    {eRpItemEnd, nullptr}};

// The call, and a reload a second later until the upload is through.
const char* getCall(RpHandle, int) {
    gCall = std::string("<script>if (") + upgradeProgressCall() +
            " < 100) setTimeout(function () { location.reload(); }, 1000);</script>\n";
    return gCall.c_str();
}
const RpDynamicText kCall = {getCall, 1};
const RpItem kProgress[] = {
    {eRpItemStatic, "<html><head><title>Phone Upload Status</title></head><body>\n"
                    "<script src=\"/FS/percent_bar.js\"></script>\n"},
    {eRpItemDynamic, &kCall},
    {eRpItemStatic, "</body></html>\n"},
    {eRpItemEnd, nullptr}};

void prepareUpgrade(RpHandle h) {
    if (getFipsMode() == 1) {
        upgradeStatus(h, 13, 2);
        return;
    }
    // A running check reads the folder: it stays as it is.
    if (gChecking.load())
        phLog(LOG_WARNING, "an image check runs: %s is kept", kPhUnpackFolder);
    else
        RemoveImageFiles();
    gUploadExpected = true;
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageUpgrade, 0);
    denyIfReadOnly(h);
}

void processUpgrade(RpHandle h) {
    char file[256] = {};
    SfUploadedFile(RpGetConnection(h), file, sizeof file);
    // An upload stored as a plain file (not unpacked) is no image.
    if (std::strncmp(file, "/htdocs/log/", 12) == 0)
        unlink(file);
    if (denyIfReadOnly(h))
        return;
    gContentLength = -1;
    gUploadExpected = false;
    if (getFipsMode() == 1) {
        upgradeStatus(h, 13, 2);
        return;
    }
    if (gChecking.exchange(true)) {
        phLog(LOG_ERR, "processPhoneUpgrade: a check runs already");
        upgradeStatus(h, 13, 1);
        return;
    }
    const int connection = RpInitiateDelayedFunction(h);
    phLog(LOG_DEBUG, "RpInitiateDelayedFunction()");
    std::lock_guard<std::mutex> lock(gThreadLock);
    if (gChecker.joinable())
        gChecker.join();   // it has ended: gChecking was free
    gChecker = std::thread(checkTask, h, connection);
}

void prepareUpgradeStatus(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageUpgrade, 0);
}

void prepareUpgradeUpload(RpHandle h) { WPForceHttps(h); }

}  // namespace

void upgradeStatus(RpHandle h, int section, int message) {
    char url[40];
    std::snprintf(url, sizeof url, "/StatusMessage?%d,%d", section, message);
    WPRedirectToHttps(h, url);
}

bool upgradeSpawn(UpgradeProgram program) {
    upgradeReapChildren();
    const pid_t pid = startProgram(program);
    if (pid < 0)
        return false;
    std::lock_guard<std::mutex> lock(gProgramLock);
    gChildren.push_back(pid);
    return true;
}

void upgradeReapChildren() {
    std::lock_guard<std::mutex> lock(gProgramLock);
    for (size_t i = 0; i < gChildren.size();)
        if (waitpid(gChildren[i], nullptr, WNOHANG) != 0)
            gChildren.erase(gChildren.begin() + static_cast<std::ptrdiff_t>(i));
        else
            i++;
}

const char* upgradeProgressCall() {
    static char call[32];
    const uint64_t unpacked = SfUploadedBytes();
    phLog(LOG_INFO, "UploadProgess uploadContentLength: %d currentUploadedLength: %d ",
          static_cast<int>(gContentLength), static_cast<int>(unpacked));
    incrWlanActiveTimeStatus(30000);
    std::snprintf(call, sizeof call, "setCount(%d)",
                  upgradeProgress(gUploadExpected, gContentLength, unpacked));
    return call;
}

int upgradeProgress(bool expected, int64_t length, uint64_t unpacked) {
    if (!expected || length == 0)
        return 100;
    if (length < 0)
        return 0;
    return static_cast<int>(std::min<uint64_t>(100, unpacked * 100 / static_cast<uint64_t>(length)));
}

void upgradeSetPrograms(const char* check, const char* install, const char* reboot,
                        const char* folder) {
    std::lock_guard<std::mutex> lock(gProgramLock);
    gCheck = check ? check : "/sbin/fwcheck";
    gInstall = install ? install : "/sbin/fwinstall";
    gReboot = reboot ? reboot : "/sbin/delayreboot";
    gFolder = folder ? folder : kPhUnpackFolder;
}

// The program stops: the check thread leaves the engine alone from now on
// and its check program is ended.
void upgradeEngineStopping() {
    {
        std::lock_guard<std::mutex> lock(gKitLock);
        gKitGone = true;
    }
    if (const pid_t pid = gCheckPid.load(); pid > 0)
        kill(pid, SIGTERM);
}

void upgradeInstallHooks() {
    static const bool once = [] {
        phFilesSetUnpackGuard(unpackAllowed);
        phFilesSetServedHook(backupServed);
        phAtEngineStop(upgradeEngineStopping);
        return true;
    }();
    (void)once;
}

void upgradeStopChecks() {
    std::thread checker;
    {
        std::lock_guard<std::mutex> lock(gThreadLock);
        checker = std::move(gChecker);
    }
    if (checker.joinable())
        checker.join();
    upgradeReapChildren();
}

const RpItem* upgradeItems() {
    static const RpItem* items = framedPage(kUpgrade);
    return items;
}
const RpItem* upgradeStatusItems() {
    static const RpItem* items = framedPage(kStatus);
    return items;
}
const RpItem* upgradeUploadItems() { return kProgress; }

const SitePage kUpgradePages[] = {
    {"/PhoneUpgrade", prepareUpgrade, upgradeItems},
    {"/Forms/PhoneUpgrade", processUpgrade, nullptr},
    {"/PhoneUpgradeStatus", prepareUpgradeStatus, upgradeStatusItems},
    {"/PhoneUpgradeUpload", prepareUpgradeUpload, upgradeUploadItems},
};
const size_t kUpgradePageCount = sizeof kUpgradePages / sizeof kUpgradePages[0];

const SitePage* upgradePages(size_t* count) {
    static std::vector<SitePage> all = [] {
        std::vector<SitePage> v(kBackupPages, kBackupPages + kBackupPageCount);
        v.insert(v.end(), kUpgradePages, kUpgradePages + kUpgradePageCount);
        return v;
    }();
    upgradeInstallHooks();
    *count = all.size();
    return all.data();
}

void upgradePagesStop() {
    upgradeStopChecks();
    backupStop();
}
