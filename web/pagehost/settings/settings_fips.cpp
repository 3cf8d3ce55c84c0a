// The FIPS 140-2 test pages: "/PhoneFIPSAccess" with its upload form and
// progress window, the test thread that hands the uploaded request file to
// the security daemon or the media server, and "/PhoneFIPSAccessResults".
// The folder listing of a 32-bit target sees every entry only with the
// large-file calls (a directory's offsets are 64-bit).
#define _FILE_OFFSET_BITS 64

#include <glob.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "fips_pages.h"
#include "mosk_audio.h"
#include "mosk_fips.h"
#include "mosk_status.h"
#include "pagehost.h"
#include "sec_req_api.h"
#include "settings_text.h"

namespace {

constexpr const char* kUploadDefault = "/htdocs/log/";
constexpr const char* kResultsDefault = "/var/log";
constexpr const char* kInputMessage = "Unable to retrieve FIPS 140-2 input test results.";
constexpr const char* kOutputMessage = "Unable to retrieve FIPS 140-2 output test results.";

// gStopLock guards gStopping (set by the program's stop, read by the wait)
// and wakes a wait that sleeps on the real clock.
std::mutex gStopLock;
std::condition_variable gStopWake;
bool gStopping = false;

bool stopping() {
    std::lock_guard<std::mutex> lock(gStopLock);
    return gStopping;
}
void realSleep(uint32_t ms) {
    std::unique_lock<std::mutex> lock(gStopLock);
    gStopWake.wait_for(lock, std::chrono::milliseconds(ms), [] { return gStopping; });
}

const FipsHooks kDefaults = {sendAudioEventMsgQueue, secReq_initClient, secReq_fipsTest,
                             secReq_closeClient, realSleep};
// gConfigLock guards the hooks and the folders (set by tests between
// requests, read by the test thread).
std::mutex gConfigLock;
FipsHooks gHooks = kDefaults;
std::string gUploadDir = kUploadDefault, gResultsDir = kResultsDefault;

FipsHooks hooks() {
    std::lock_guard<std::mutex> lock(gConfigLock);
    return gHooks;
}
std::string uploadDir() {
    std::lock_guard<std::mutex> lock(gConfigLock);
    return gUploadDir;
}
std::string resultsDir() {
    std::lock_guard<std::mutex> lock(gConfigLock);
    return gResultsDir;
}

// Engine thread only: the upload window's state, the input of the last
// test started, the results page's text and its back link.
int64_t gContentLength = -1;
bool gUploadShown = false;
std::string gInput;
std::string gResults;
std::string gBackLink = "/index.html";
std::string gTitle, gCall;

// The test: gRunning is taken by one test-and-set on the engine thread when
// a post starts a test and given back by the thread at its end. gThreadLock
// guards the thread object. gInRequest is set while the thread waits in the
// security daemon's request, which no stop can cut short.
std::atomic<bool> gRunning{false};
std::atomic<bool> gInRequest{false};
std::mutex gThreadLock;
std::thread gWorker;
// gKitLock guards gKitGone, set by the program's stop before the engine is
// freed; the thread makes its kit calls under it.
std::mutex gKitLock;
bool gKitGone = false;

// "rm -f <folder>/*_results" without a shell: the glob's matches that are
// not folders are unlinked (a link itself, never what it names). The test's
// own input is kept, whatever its name.
void removeOldResults(const std::string& keep) {
    const std::string folder = resultsDir();
    std::string pattern;
    for (const char c : folder) {
        if (c == '*' || c == '?' || c == '[' || c == '\\')
            pattern += '\\';
        pattern += c;
    }
    pattern += "/*_results";
    glob_t g{};
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &g) == 0) {
        struct stat keepSt {};
        const bool haveKeep = stat(keep.c_str(), &keepSt) == 0;
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            struct stat st {};
            if (lstat(g.gl_pathv[i], &st) != 0 || S_ISDIR(st.st_mode))
                continue;
            if (haveKeep && st.st_dev == keepSt.st_dev && st.st_ino == keepSt.st_ino)
                continue;
            if (unlink(g.gl_pathv[i]) != 0)
                phLog(LOG_WARNING, "sendFIPSTestMsg: %s not removed: %m", g.gl_pathv[i]);
        }
    }
    globfree(&g);
}

// The value after the file's first "=" up to the end of its line, without
// the blanks and carriage return around it.
std::string libraryOf(const char* buffer, size_t length) {
    const std::string text(buffer, length);
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
        return "";
    const size_t end = text.find('\n', eq + 1);
    std::string v = text.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!v.empty() && blank(v.back()))
        v.pop_back();
    size_t first = 0;
    while (first < v.size() && blank(v[first]))
        ++first;
    v.erase(0, first);
    for (char& c : v)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v;
}

// Waits for the component to set the test word to finished: a read, then
// up to 361 sleeps of 5 s each followed by a read.
void awaitTestEnd(const FipsHooks& h) {
    const char* const fn = "sendFIPSTestMsg";
    int sleeps = 0;
    while (getFIPSTestStatus() != kFipsTestDone) {
        if (stopping()) {
            phLog(LOG_INFO, "%s: the server stops", fn);
            return;
        }
        if (sleeps == kFipsWaitRounds) {
            phLog(LOG_ERR, "%s: Timeout waiting for test to finish!", fn);
            setFIPSTestStatus(kFipsTestDone);
            return;
        }
        h.sleepMs(kFipsWaitMs);
        ++sleeps;
    }
}

int runRsaTest(const FipsHooks& h, const char* path) {
    const char* const fn = "sendFIPSTestMsg";
    phLog(LOG_ERR, "%s: File (%s) RSA Test", fn, path);
    secLog_setProgName("FIPS Testing");
    secLog_setDebug(1);
    secLog_setVerbose(1);
    secLog_setSyslog(1);
    const auto outputsOff = [] {
        secLog_setDebug(0);
        secLog_setVerbose(0);
        secLog_setSyslog(0);
    };
    const int init = h.initClient();
    if (init != 0) {
        phLog(LOG_ERR, "%s: Error setting up communication to vaultd (%d)", fn, init);
        outputsOff();
        return -1;
    }
    phLog(LOG_ERR, "calling secReq_fipsTest");
    gInRequest = true;
    const int rc = h.fipsTest(path);
    gInRequest = false;
    outputsOff();
    h.closeClient();
    if (rc != 0) {
        // vaultd ends every test it ran with the word at 2; one it never
        // ran would leave the wait to run out for nothing.
        phLog(LOG_ERR, "%s: the security daemon's test failed (%d)", fn, rc);
        setFIPSTestStatus(kFipsTestDone);
    }
    return 0;
}

void fipsTask(RpHandle h, int connection, std::string path) {
    const int previous = RpSetCurrentConnection(h, connection);
    sendFIPSTestMsg(path.c_str());
    // Free before the answer: the results page it leads to sees no test.
    gRunning = false;
    {
        std::lock_guard<std::mutex> kit(gKitLock);
        if (gKitGone)
            phLog(LOG_INFO, "processPhoneFIPSAccess: the server stops");
        else
            RpCompleteDelayedFunction(h, connection);
    }
    RpSetCurrentConnection(h, previous);
}

// Removes an upload the form will not use (a refused post).
void dropUpload(const char* file) {
    const std::string dir = uploadDir();
    if (*file && std::strncmp(file, dir.c_str(), dir.size()) == 0)
        unlink(file);
}

// ---------------------------------------------------------------------------
// "/PhoneFIPSAccess", its form and the upload window.

const char* getHidden(RpHandle, int) { return "hidden"; }
void setHidden(RpHandle h, const char*, int) {
    gContentLength = RpGetContentLength(h);
    phLog(LOG_INFO, "Uploaded file content size: %d", static_cast<int>(gContentLength));
}

const RpFormStart kForm = {"/Forms/PhoneFIPSAccess"};
const RpTextField kHidden = {"FIPSAccessHidden", eRpConvPlain, 20, 20,
                             getHidden, setHidden, nullptr, nullptr};
const RpFileField kFile = {"FIPSAccessFile", 40, 0};
const RpButton kUpload = {"submit", "Upload"};
// Names the form and opens the progress window as the upload starts.
const char* const kScript =
    "<script>\n"
    "for (var i = 0; i < document.forms.length; i++) {\n"
    "  var f = document.forms[i];\n"
    "  if (f.getAttribute('action') == '/Forms/PhoneFIPSAccess') {\n"
    "    f.setAttribute('name', 'phonefipsaccessform');\n"
    "    f.onsubmit = function () {\n"
    "      window.open('/PhoneFIPSAccessUpload', 'fipsupload',\n"
    "                  'height=40,width=375,toolbar=no,menubar=no,scrollbars=no,status=no');\n"
    "      return true;\n"
    "    };\n"
    "  }\n"
    "}\n"
    "</script>\n";

// The hidden field goes first, so that its setter records the length
// before the file's bytes arrive.
const RpItem kAccess[] = {
    {eRpItemStatic, "<h3 id=\"fipstitle\">FIPS 140-2 Test Interface</h3>\n"},
    {eRpItemFormStart, &kForm},
    {eRpItemHidden, &kHidden},
    {eRpItemStatic, "<table><tr><td>FIPS 140-2 Test File:</td><td>"},
    {eRpItemFile, &kFile},
    {eRpItemStatic, "</td></tr></table>\n"},
    {eRpItemSubmit, &kUpload},
    {eRpItemFormEnd, nullptr},
    {eRpItemStatic, kScript},
    {eRpItemEnd, nullptr}};

int uploadPercent() {
    if (!gUploadShown || gContentLength == 0)
        return 100;
    if (gContentLength < 0)
        return 0;
    const uint64_t stored = SfUploadedBytes();
    return static_cast<int>(
        std::min<uint64_t>(100, stored * 100 / static_cast<uint64_t>(gContentLength)));
}

// The call, and a reload a second later until the upload is through.
const char* getCall(RpHandle, int) {
    char call[32];
    std::snprintf(call, sizeof call, "setCount(%d)", uploadPercent());
    gCall = std::string("<script>if (") + call +
            " < 100) setTimeout(function () { location.reload(); }, 1000);</script>\n";
    return gCall.c_str();
}
const RpDynamicText kCall = {getCall, 1};
const RpItem kProgress[] = {
    {eRpItemStatic, "<html><head><title>FIPS 140-2 Upload Status</title></head><body>\n"
                    "<script src=\"/FS/percent_bar.js\"></script>\n"},
    {eRpItemDynamic, &kCall},
    {eRpItemStatic, "</body></html>\n"},
    {eRpItemEnd, nullptr}};

void preparePhoneFIPSAccess(RpHandle h) {
    gContentLength = -1;
    gUploadShown = true;
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageFips, 0);
    denyIfReadOnly(h);
}

void processPhoneFIPSAccess(RpHandle h) {
    char file[512] = {};
    SfUploadedFile(RpGetConnection(h), file, sizeof file);
    if (denyIfReadOnly(h)) {
        dropUpload(file);
        return;
    }
    if (gRunning.exchange(true)) {
        phLog(LOG_ERR, "processPhoneFIPSAccess: a test runs already");
        dropUpload(file);
        RpSetErrorStatus(h, 409, "A FIPS 140-2 test is running; try again when it has finished.");
        return;
    }
    gUploadShown = false;
    gInput = file;
    const int connection = RpInitiateDelayedFunction(h);
    WPRedirectToHttps(h, "/PhoneFIPSAccessResults");
    std::lock_guard<std::mutex> lock(gThreadLock);
    if (gWorker.joinable())
        gWorker.join();   // it has ended: gRunning was free
    gWorker = std::thread(fipsTask, h, connection, std::string(file));
}

void prepareUpload(RpHandle h) { WPForceHttps(h); }

// ---------------------------------------------------------------------------
// "/PhoneFIPSAccessResults" and its form.

// A file of fewer than kFipsShowMax bytes as text; false when it cannot be read.
bool readShown(const std::string& path, std::string* text) {
    char* buffer = nullptr;
    const long n = readFIPSTestFile(path.c_str(), &buffer);
    if (n < 0)
        return false;
    text->assign(buffer, static_cast<size_t>(n));
    freeFIPSTestFile(buffer);
    return true;
}

std::string resultsText(const std::string& input) {
    const char* const fn = "GetPhoneFIPSAccessResults";
    struct stat in {}, out {};
    if (input.empty() || stat(input.c_str(), &in) != 0) {
        phLog(LOG_ERR, "%s: File (%s) Stat Error!", fn, input.c_str());
        return kInputMessage;
    }
    // The input goes once it has been shown, but never under a running test.
    const bool keepInput = gRunning.load();
    const auto dropInput = [&] {
        if (!keepInput)
            unlink(input.c_str());
    };
    const std::string results = fipsResultsPath(input);
    if (stat(results.c_str(), &out) != 0) {
        phLog(LOG_ERR, "%s: File (%s) Stat Error!", fn, results.c_str());
        dropInput();
        return kOutputMessage;
    }
    std::string inText = "Input too large to display\n";
    if (in.st_size < kFipsShowMax && !readShown(input, &inText)) {
        dropInput();
        return kInputMessage;
    }
    dropInput();
    std::string outText = "Results too large to display\n";
    if (out.st_size < kFipsShowMax && !readShown(results, &outText))
        return kOutputMessage;
    const std::string dir = uploadDir();
    const std::string name = results.compare(0, dir.size(), dir) == 0
                                 ? results.substr(dir.size())
                                 : results.substr(results.find_last_of('/') + 1);
    return "<pre>Input:\n" + settingsHtmlText(inText) + "\n\nOutput:\n" +
           settingsHtmlText(outText) + "</pre><br><br>Download Results:\n<a href=\"/FS/log/" +
           settingsUrlPiece(name) + "\">" + settingsHtmlText(name) + "</a><br>";
}

const char* getTitle(RpHandle, int) {
    gTitle = "FIPS 140-2 Test Results for " + gInput;
    return gTitle.c_str();
}
const char* getResults(RpHandle, int) { return gResults.c_str(); }

const RpDynamicText kTitle = {getTitle, 0};
const RpDynamicText kResults = {getResults, 1};
const RpFormStart kResultsForm = {"/Forms/PhoneFIPSAccessResults"};
const RpButton kOk = {"OK", " OK "};
const RpItem kResultsItems[] = {
    {eRpItemStatic, "<h3 id=\"fipstitle\">"},
    {eRpItemDynamic, &kTitle},
    {eRpItemStatic, "</h3>\n<div id=\"fipsresults\">"},
    {eRpItemDynamic, &kResults},
    {eRpItemStatic, "</div>\n"},
    {eRpItemFormStart, &kResultsForm},
    {eRpItemSubmit, &kOk},
    {eRpItemFormEnd, nullptr},
    {eRpItemEnd, nullptr}};

void prepareResults(RpHandle h) {
    if (WPForceHttps(h))
        return;
    siteSetPage(kPageFipsResults, 0);
    gResults.clear();
    gBackLink = "/PhoneFIPSAccess";
    gResults = resultsText(gInput);
}

void processResults(RpHandle h) {
    WPRedirectToHttps(h, gBackLink.c_str());
    gResults.clear();
}

const RpItem* accessItems() {
    static const RpItem* items = framedPage(kAccess);
    return items;
}
const RpItem* uploadItems() { return kProgress; }
const RpItem* resultsItems() {
    static const RpItem* items = framedPage(kResultsItems);
    return items;
}

}  // namespace

int sendFIPSTestMsg(const char* path) {
    const char* const fn = "sendFIPSTestMsg";
    const FipsHooks h = hooks();
    char* buffer = nullptr;
    const long length = readFIPSTestFile(path, &buffer);
    if (length < 0) {
        phLog(LOG_ERR, "%s: File (%s) Read Error!", fn, path ? path : "");
        return -1;
    }
    removeOldResults(path);
    const std::string library = libraryOf(buffer, static_cast<size_t>(length));
    int rc = 0;
    if (library == "srtp") {
        phLog(LOG_ERR, "%s: SENDING sRTP Test (%s)", fn, path);
        setFIPSTestStatus(kFipsTestRunning);
        if (h.postAudio(kFipsAudioEvent, std::strlen(path), path) != 0) {
            // Nobody would ever set the word: no wait for it.
            phLog(LOG_ERR, "%s: the media server was not reached", fn);
            setFIPSTestStatus(kFipsTestDone);
            rc = -1;
        }
    } else if (library == "rsa") {
        rc = runRsaTest(h, path);
    } else {
        phLog(LOG_ERR, "%s: File (%s) Unknown Library!", fn, path);
        rc = -1;
    }
    if (rc == 0)
        awaitTestEnd(h);
    freeFIPSTestFile(buffer);
    return rc;
}

std::string fipsResultsPath(const std::string& input) {
    return input.substr(0, kFipsResultsCut) + "_results";
}

void fipsSetHooks(const FipsHooks* hooks) {
    const FipsHooks in = hooks ? *hooks : kDefaults;
    std::lock_guard<std::mutex> lock(gConfigLock);
    gHooks.postAudio = in.postAudio ? in.postAudio : kDefaults.postAudio;
    gHooks.initClient = in.initClient ? in.initClient : kDefaults.initClient;
    gHooks.fipsTest = in.fipsTest ? in.fipsTest : kDefaults.fipsTest;
    gHooks.closeClient = in.closeClient ? in.closeClient : kDefaults.closeClient;
    gHooks.sleepMs = in.sleepMs ? in.sleepMs : kDefaults.sleepMs;
}

void fipsSetPaths(const char* upload, const char* results) {
    std::lock_guard<std::mutex> lock(gConfigLock);
    gUploadDir = upload ? upload : kUploadDefault;
    gResultsDir = results ? results : kResultsDefault;
}

void fipsEngineStopping() {
    {
        std::lock_guard<std::mutex> kit(gKitLock);
        gKitGone = true;
    }
    std::lock_guard<std::mutex> lock(gStopLock);
    gStopping = true;
    gStopWake.notify_all();
}

void fipsPagesStop() {
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(gThreadLock);
        worker.swap(gWorker);
    }
    if (worker.joinable() && gInRequest.load()) {
        // It touches nothing of the server any more, and the marks stay.
        worker.detach();
        return;
    }
    if (worker.joinable())
        worker.join();
    std::lock_guard<std::mutex> kit(gKitLock);
    gKitGone = false;
    std::lock_guard<std::mutex> lock(gStopLock);
    gStopping = false;
}

const SitePage* fipsPages(size_t* count) {
    static const SitePage pages[] = {
        {"/PhoneFIPSAccess", preparePhoneFIPSAccess, accessItems},
        {"/Forms/PhoneFIPSAccess", processPhoneFIPSAccess, nullptr},
        {"/PhoneFIPSAccessUpload", prepareUpload, uploadItems},
        {"/PhoneFIPSAccessResults", prepareResults, resultsItems},
        {"/Forms/PhoneFIPSAccessResults", processResults, nullptr},
    };
    *count = sizeof pages / sizeof pages[0];
    return pages;
}
