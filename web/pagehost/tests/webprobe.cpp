// pagehost with the tests' own pages:
//   /open       an open page;
//   /Secret     the administrator's page, showing the connection's endpoints;
//   /StreamingStatisticsX  an open feed whose reply is held until SIGUSR1
//               releases the oldest held one (a feed, so port 80 serves it);
//   /PhoneStatusX.xml  an open feed;
//   /Upload     a multipart form, a text field before its file field;
//   /Firmware   a form like the firmware form: its hidden field records the
//               request's length before its file field, which is unpacked.
// Both forms answer "uploaded=<what the request uploaded> label=<label>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>

#include <syslog.h>

#include <cstdio>
#include <deque>
#include <mutex>

#include "pagehost.h"

namespace {

// Runs the page host on a fixed object table, kObjects, which main() hands to pagehostMain(). A
// request for the held feed enters holdReply() on the engine's side, which queues its number in
// gHeld; SIGUSR1 posts gRelease, and the releaser thread then takes the oldest number and
// completes that reply. The two forms pass their data through setters into per-connection storage,
// and the page they lead to prints it through uploadResult(). The semaphore has to exist before
// the signal handler and the thread that use it.
sem_t gRelease;
std::mutex gHeldMutex;               // guards gHeld and gEngine
std::deque<int> gHeld;
// Set again by each held reply; the releaser copies it together with the queue entry under the
// same lock.
RpHandle gEngine = nullptr;

const char* endpoints(RpHandle h, int) {
    // One static buffer for all requests: the text holds only until the next call.
    static char text[128];
    sockaddr_in peer{}, local{};
    if (phConnectionAddresses(RpGetConnection(h), &peer, &local) != 0)
        return "none";
    // INET_ADDRSTRLEN covers the longest dotted address, 15 characters, and its NUL.
    char p[INET_ADDRSTRLEN], l[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &peer.sin_addr, p, sizeof p);
    inet_ntop(AF_INET, &local.sin_addr, l, sizeof l);
    std::snprintf(text, sizeof text, "peer=%s:%u local=%s:%u engine-port=%u", p,
                  ntohs(peer.sin_port), l, ntohs(local.sin_port), RpGetLocalPort(h));
    return text;
}

// A negative number means that nothing was put on hold, so nothing is queued and the releaser
// never sees it.
void holdReply(RpHandle h) {
    const int c = RpInitiateDelayedFunction(h);
    if (c < 0)
        return;
    std::lock_guard<std::mutex> lock(gHeldMutex);
    gEngine = h;
    gHeld.push_back(c);
}

void* releaser(void*) {
    for (;;) {
        // sem_wait() also returns when a signal interrupts it, for instance SIGUSR1 delivered to
        // this very thread; only a return of 0 means a release was asked for.
        while (sem_wait(&gRelease) != 0) {
        }
        int c = -1;
        RpHandle h = nullptr;
        {
            std::lock_guard<std::mutex> lock(gHeldMutex);
            // A signal with nothing held is used up here, so it does not release a reply that is
            // held later.
            if (gHeld.empty())
                continue;
            c = gHeld.front();
            gHeld.pop_front();
            h = gEngine;
        }
        // Called after the lock is dropped, so holdReply() can queue another reply in the
        // meantime.
        RpCompleteDelayedFunction(h, c);
    }
}

// Only the post happens here, since sem_post() may be called from a signal handler while locking a
// mutex may not; the queue work is left to releaser().
void onRelease(int) { sem_post(&gRelease); }

// Engine thread only: the label of the form being processed.
char gLabel[kRpConnections][48];

const char* getLabel(RpHandle, int) { return ""; }
// Stored by connection, so forms on different connections keep their own labels. Text beyond 47
// characters is cut, and a connection outside the array is ignored.
void setLabel(RpHandle h, const char* value, int) {
    const int c = RpGetConnection(h);
    if (c >= 0 && c < kRpConnections)
        std::snprintf(gLabel[c], sizeof gLabel[c], "%s", value);
}
const char* getHidden(RpHandle, int) { return "hidden"; }
// The submitted value is ignored: the setter serves as a hook that runs when the field is read.
// Its place before kFirmware in kFirmwareItems puts it ahead of the file in the form.
void setHidden(RpHandle h, const char*, int) {
    phLog(LOG_INFO, "Uploaded file content size: %u", RpGetContentLength(h));
    SfSetContentLength(RpGetConnection(h), RpGetContentLength(h));
}
// Shows the label once: it is cleared after printing, so a later form on the same connection that
// sends none does not show the old one. The longest text, 9 + 255 + 7 + 47 = 318 characters, fits
// the 400.
const char* uploadResult(RpHandle h, int) {
    static char text[400];
    const int c = RpGetConnection(h);
    char name[256];
    SfUploadedFile(c, name, sizeof name);
    const bool ok = c >= 0 && c < kRpConnections;
    std::snprintf(text, sizeof text, "uploaded=%s label=%s", name, ok ? gLabel[c] : "");
    if (ok)
        gLabel[c][0] = '\0';
    return text;
}

const RpDynamicText kEndpoints = {endpoints, 0};
const RpItem kOpenItems[] = {{eRpItemStatic, "<p>open page</p>"}, {eRpItemEnd, nullptr}};
const RpItem kSecretItems[] = {{eRpItemStatic, "<p>secret page "},
                               {eRpItemDynamic, &kEndpoints},
                               {eRpItemStatic, "</p>"},
                               {eRpItemEnd, nullptr}};
const RpItem kHoldItems[] = {{eRpItemStatic, "<p>released</p>"}, {eRpItemEnd, nullptr}};
const RpTextField kLabel = {"Label", eRpConvPlain, 20, 40, getLabel, setLabel, nullptr, nullptr};
const RpFileField kFile = {"File", 30, 0};
const RpFormStart kUploadForm = {"/Forms/Upload"};
const RpButton kSend = {"Send", "Send"};
const RpItem kUploadItems[] = {{eRpItemFormStart, &kUploadForm}, {eRpItemText, &kLabel},
                               {eRpItemFile, &kFile}, {eRpItemSubmit, &kSend},
                               {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};
const RpTextField kHidden = {"UpgradeHidden", eRpConvPlain, 20, 20, getHidden, setHidden, nullptr, nullptr};
// Besides the name, only the last value differs from kFile: 1 marks the file that is unpacked.
const RpFileField kFirmware = {"UpgradeFile", 30, 1};
const RpFormStart kFirmwareForm = {"/Forms/Firmware"};
const RpItem kFirmwareItems[] = {{eRpItemFormStart, &kFirmwareForm}, {eRpItemHidden, &kHidden},
                                 {eRpItemFile, &kFirmware}, {eRpItemSubmit, &kSend},
                                 {eRpItemFormEnd, nullptr}, {eRpItemEnd, nullptr}};
const RpDynamicText kUploadResult = {uploadResult, 0};
const RpItem kUploadedItems[] = {{eRpItemDynamic, &kUploadResult}, {eRpItemEnd, nullptr}};

const char kStatus[] = "<?xml version=\"1.0\"?><PhoneStatus>ok</PhoneStatus>";

// The third value is 0 for the three open objects and 1 for the rest. Each form object names the
// page that answers it, "/Uploaded", and repeats the item list of the page that shows the form, so
// the fields shown and the fields accepted stay the same.
const RpObject kObjects[] = {
    {"/open", eRpObjectPage, 0, kOpenItems, nullptr, nullptr, nullptr, nullptr, eRpDataTypeNone,
     nullptr, 0},
    {"/Secret", eRpObjectPage, 1, kSecretItems, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/StreamingStatisticsX", eRpObjectPage, 0, kHoldItems, holdReply, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
    {"/PhoneStatusX.xml", eRpObjectData, 0, nullptr, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeXml, kStatus, sizeof kStatus - 1},
    {"/Upload", eRpObjectPage, 1, kUploadItems, nullptr, nullptr, nullptr, nullptr, eRpDataTypeNone,
     nullptr, 0},
    {"/Forms/Upload", eRpObjectFormMultipart, 1, nullptr, nullptr, nullptr, "/Uploaded", kUploadItems,
     eRpDataTypeNone, nullptr, 0},
    {"/Firmware", eRpObjectPage, 1, kFirmwareItems, nullptr, nullptr, nullptr, nullptr, eRpDataTypeNone,
     nullptr, 0},
    {"/Forms/Firmware", eRpObjectFormMultipart, 1, nullptr, nullptr, nullptr, "/Uploaded",
     kFirmwareItems, eRpDataTypeNone, nullptr, 0},
    {"/Uploaded", eRpObjectPage, 1, kUploadedItems, nullptr, nullptr, nullptr, nullptr,
     eRpDataTypeNone, nullptr, 0},
};

}  // namespace

int main() {
    // Starts at zero, so releaser() sleeps until the first signal. It comes before sigaction(),
    // because the handler may post at any moment after that.
    sem_init(&gRelease, 0, 0);
    struct sigaction sa {};
    // The flags stay zero, without SA_RESTART, which is why releaser() has to expect interrupted
    // waits.
    sa.sa_handler = onRelease;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, nullptr);
    pthread_t t;
    pthread_create(&t, nullptr, releaser, nullptr);
    // releaser() has no way out of its loop, so nothing could ever join it.
    pthread_detach(t);
    const PhSite site = {kObjects, sizeof kObjects / sizeof kObjects[0], nullptr};
    return pagehostMain(&site);
}
