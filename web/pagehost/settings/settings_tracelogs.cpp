// The trace log page: the system logs and the preserved ones as links to
// the file port, and their archive built for download.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pagehost.h"
#include "settings_priv.h"
#include "settings_text.h"
#include "trace_pages.h"

extern char** environ;

namespace {

constexpr const char* kLogDefault = "/var/log";
constexpr const char* kPreserveDefault = "/etc/preserve";
constexpr const char* kTarDefault = "/bin/tar";

// gPathLock guards the folders and the tar program (set by tests between
// requests, read by the archive thread).
std::mutex gPathLock;
std::string gLogFolder = kLogDefault, gPreserveFolder = kPreserveDefault, gTar = kTarDefault;

// Engine thread only: the listings the page shows (-1: the scan failed).
std::vector<std::string> gLogs, gPreserved;
int gLogCount = -1, gPreservedCount = -1;

// The archive: gKitLock guards gKitGone (set by the program's stop before
// the engine is freed), gWaiting (the held replies waiting for the running
// archive), gBuilding and the thread object; the thread makes its kit calls
// under it. gTarPid is the running tar (0 none), ended at the stop.
std::mutex gKitLock;
bool gKitGone = false;
bool gBuilding = false;
std::vector<int> gWaiting;
std::thread gWorker;
std::atomic<pid_t> gTarPid{0};

struct Paths {
    std::string log, preserve, tar;
};
Paths paths() {
    std::lock_guard<std::mutex> lock(gPathLock);
    return {gLogFolder, gPreserveFolder, gTar};
}

// The rows of one listing, last name first.
void linkRows(std::string& out, const std::vector<std::string>& names, const char* folder) {
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        out += "<tr><td><a href=\"/FS/" + std::string(folder) + "/" + settingsUrlPiece(*it) +
               "\"><font color=\"#000000\">" + settingsHtmlText(*it) + "</font></a></td></tr>\n";
}

const char* listingRows(RpHandle, int) {
    static std::string out;
    out = "<tr bgcolor=\"#669999\"><td><font color=\"#FFFFFF\"><b>System Trace Logs</b></font>"
          "</td></tr>\n";
    linkRows(out, gLogs, "log");
    if (gPreservedCount > 0) {
        out += "<tr bgcolor=\"#669999\"><td><font color=\"#FFFFFF\"><b>Preserved Trace Logs"
               "</b></font></td></tr>\n";
        linkRows(out, gPreserved, "preserve");
    } else {
        out += "<tr><td></td></tr>\n";
    }
    // Each link is produced once: the listing goes with the page.
    gLogs.clear();
    gPreserved.clear();
    return out.c_str();
}

const RpFormStart kForm = {"/Forms/SystemTraceDownload"};
const RpButton kDownload = {"Download", "Download Logs"};

const char* kLogsScript =
    "<script type=\"text/javascript\">\n"
    "(function () {\n"
    "  var f = document.querySelector('form[action=\"/Forms/SystemTraceDownload\"]');\n"
    "  if (!f) return;\n"
    "  f.name = 'systemTraceForm';\n"
    "  var b = f.querySelector('input[type=\"submit\"]');\n"
    "  f.onsubmit = function () {\n"
    "    if (b.dataset.busy) return false;\n"
    "    b.dataset.busy = '1';\n"
    "    setTimeout(function () { b.disabled = true; }, 0);\n"
    "    setTimeout(function () { b.disabled = false; delete b.dataset.busy; }, 10000);\n"
    "    return true;\n"
    "  };\n"
    "})();\n"
    "</script>\n";

const RpItem* logsContent() {
    SettingsBuilder b;
    b.html("<table width=\"520\" border=\"0\" cellspacing=\"1\" cellpadding=\"3\" "
           "class=\"logs\">\n");
    b.text(listingRows, true);
    b.html("</table>\n");
    b.item(eRpItemFormStart, &kForm);
    b.html("<p align=\"center\">");
    b.item(eRpItemSubmit, &kDownload);
    b.html("</p>\n");
    b.item(eRpItemFormEnd, nullptr);
    b.html(kLogsScript);
    return b.done();
}

void prepareTraceLogs(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageTraceLogs, 0);
    const Paths p = paths();
    gLogCount = traceLogsScan(p.log.c_str(), &gLogs);
    gPreservedCount = traceLogsScan(p.preserve.c_str(), &gPreserved);
}

// The exit status as a shell gives it: a tar killed by a signal is 128 + it.
int exitStatus(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 255;
}

// tar (which runs gzip itself) on the listed files, without a shell; the
// members keep their path below "/", since both folders hold a "messages".
int runTar(const std::string& tar, const std::string& out, const std::vector<std::string>& files) {
    std::vector<std::string> args = {tar, "-czf", out, "-C", "/", "--"};
    for (const std::string& f : files)
        args.push_back(f.substr(f.find_first_not_of('/')));
    std::vector<char*> argv;
    std::string line;
    for (std::string& a : args) {
        argv.push_back(a.data());
        line += (line.empty() ? "" : " ") + a;
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, tar.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        errno = rc;
        phLog(LOG_ERR, "TraceLogsCreateCompressedLogs(): %m");
        return -1;
    }
    gTarPid = pid;
    // Its end is awaited without reaping it, so the stop never signals a
    // reused pid.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    gTarPid = 0;
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    const int e = r == pid ? exitStatus(status) : -1;
    phLog(e == 0 ? LOG_DEBUG : LOG_ERR, "spawn(%s)=>%d", line.c_str(), e);
    return e;
}

// Builds the archive beside the log folder, then moves it in: a download
// never finds half an archive. The download name, or "" on failure.
std::string buildArchive(const Paths& p, const std::string& download) {
    std::vector<std::string> files, names;
    for (const std::string* folder : {&p.log, &p.preserve}) {
        names.clear();
        if (traceLogsScan(folder->c_str(), &names) > 0)
            for (const std::string& n : names)
                files.push_back(*folder + "/" + n);
    }
    if (files.empty()) {
        phLog(LOG_ERR, "TraceLogsCreateCompressedLogs(): no log file to pack");
        return "";
    }
    const std::string final = p.log + "/" + download;
    const size_t cut = p.log.find_last_of('/');
    const std::string parent = cut == std::string::npos || cut == 0 ? "/" : p.log.substr(0, cut);
    const std::string aside = parent + "/." + download + ".part";
    unlink(aside.c_str());
    const int e = runTar(p.tar, aside, files);
    struct stat st {};
    if (e != 0 || lstat(aside.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        rename(aside.c_str(), final.c_str()) != 0) {
        unlink(aside.c_str());
        return "";
    }
    return download;
}

// Seconds of a monotonic clock, for the time an archive took (logged only).
int64_t secondsNow() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void archiveTask(RpHandle h, std::string download, int64_t start) {
    const Paths p = paths();
    const std::string built = buildArchive(p, download);
    off_t size = 0;
    if (built.empty()) {
        phLog(LOG_ERR, "processSystemTraceDownload(): ran into error");
    } else {
        struct stat st {};
        if (stat((p.log + "/" + built).c_str(), &st) == 0)
            size = st.st_size;
        phLog(LOG_DEBUG, "Download Logs: file=%s, size=%d, time to prepare=%d seconds",
              built.c_str(), static_cast<int>(size),
              static_cast<int>(secondsNow() - start));
    }
    std::lock_guard<std::mutex> kit(gKitLock);
    gBuilding = false;
    std::vector<int> waiting;
    waiting.swap(gWaiting);
    if (gKitGone) {
        phLog(LOG_INFO, "processSystemTraceDownload(): the server stops");
        return;
    }
    for (int c : waiting) {
        const int previous = RpSetCurrentConnection(h, c);
        // No redirect: the form's default next page, the log page.
        if (!built.empty())
            settingsRedirect(h, ("/FS/log/" + built).c_str());
        RpCompleteDelayedFunction(h, c);
        RpSetCurrentConnection(h, previous);
    }
}

void processSystemTraceDownload(RpHandle h) {
    std::lock_guard<std::mutex> kit(gKitLock);
    if (gKitGone)
        return;
    gWaiting.push_back(RpInitiateDelayedFunction(h));
    // A second post while an archive is built waits for the same archive.
    if (gBuilding)
        return;
    gBuilding = true;
    if (gWorker.joinable())
        gWorker.join();   // it has answered and is past its last lock
    gWorker = std::thread(archiveTask, h, std::string(deviceName()) + "_LOGS.tar.gz", secondsNow());
}

const RpItem* logsItems() { return framedPage(logsContent()); }

}  // namespace

int traceLogsScan(const char* folder, std::vector<std::string>* names) {
    names->clear();
    DIR* d = opendir(folder);
    if (!d)
        return -1;
    const int fd = dirfd(d);
    while (const dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "messages", 8) != 0)
            continue;
        struct stat st {};
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode) ||
            !S_ISREG(st.st_mode))
            continue;
        names->push_back(e->d_name);
    }
    closedir(d);
    std::sort(names->begin(), names->end());
    return static_cast<int>(names->size());
}

void traceLogsSetPaths(const char* logFolder, const char* preserveFolder, const char* tar) {
    std::lock_guard<std::mutex> lock(gPathLock);
    gLogFolder = logFolder ? logFolder : kLogDefault;
    gPreserveFolder = preserveFolder ? preserveFolder : kPreserveDefault;
    gTar = tar ? tar : kTarDefault;
}

void traceLogsEngineStopping() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> kit(gKitLock);
        gKitGone = true;
        worker.swap(gWorker);
    }
    if (const pid_t pid = gTarPid.load(); pid > 0)
        kill(pid, SIGTERM);
    if (worker.joinable())
        worker.join();
}

void traceLogsStop() {
    for (;;) {
        std::thread worker;
        {
            std::lock_guard<std::mutex> kit(gKitLock);
            worker.swap(gWorker);
        }
        if (!worker.joinable())
            return;
        worker.join();
    }
}

const SitePage kTraceLogPages[] = {
    {"/TraceLogs", prepareTraceLogs, logsItems},
    {"/Forms/SystemTraceDownload", processSystemTraceDownload, nullptr},
};
const size_t kTraceLogPageCount = sizeof kTraceLogPages / sizeof kTraceLogPages[0];
