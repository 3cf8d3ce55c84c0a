// The user certificate's installation: the subject and the issuing CA
// certificate, the request's generation on a thread of its own, the request
// text to copy, and the signed certificate's import.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cert_priv.h"
#include "keysmith.h"
#include "mosk_status.h"
#include "mosk_syslog.h"
#include "sec_kit.h"

namespace {

// Walks a user certificate through its installation, one page per step, with the form handlers
// redirecting from page to page. The subject is collected in gReq and copied to a worker thread
// that generates the request; the posts waiting for it are answered when it ends. The request text
// is then loaded for display, and an upload is checked against the waiting CA certificate and the
// private key before it is imported. IsCertificateInstallationComplete tells whether a request is
// still pending, so an installation can be left and resumed.
constexpr const char* kCnFile = "/flash0/sec/usr/misc/user_cert_cn";
constexpr const char* kCnCopy = "/voice/user_cert_cn";
constexpr size_t kKept = kCsrFieldLen - 1;   // characters a subject field keeps

// Engine thread only: the request being edited, the request text shown and
// the signed certificate's path.
CsrRequest gReq{};
char* gCsrText = nullptr;     // the kit's allocation
char gCertPath[256] = {};

// The generation: gGenerating is taken by one atomic test-and-set when a
// generation starts and given back by its thread when it ends. gLock guards
// the held connections waiting for its end and the thread object.
std::atomic<bool> gGenerating{false};
// processCertGenCSR takes it to add a connection and start the thread, CertCreationTask to collect
// the connections, and certPagesStop to take over the thread object.
std::mutex gLock;
std::vector<int> gWaiting;
// Stays joinable after its function has ended, until the next start or certPagesStop joins it.
std::thread gWorker;

// The result is copied into a std::string before the local buffer goes out of scope.
std::string storePath(const char* abs) {
    char out[300];
    return keysmith_path(abs, out, sizeof out);
}

// Cuts a value to what the field can hold and terminates it; null becomes empty text. The text
// setters go through here, so a long post cannot run past its field.
void keep(char* field, const char* value) {
    std::snprintf(field, kCsrFieldLen, "%.*s", static_cast<int>(kKept), value ? value : "");
}

// ---- the subject fields ----
const char* getCn(RpHandle, int) { return gReq.commonName; }
const char* getOrg(RpHandle, int) { return gReq.organization; }
const char* getUnit(RpHandle, int) { return gReq.organizationalUnit; }
const char* getCity(RpHandle, int) { return gReq.locality; }
const char* getState(RpHandle, int) { return gReq.state; }
const char* getCountry(RpHandle, int) { return gReq.country; }
void setCn(RpHandle, const char* v, int) {
    keep(gReq.commonName, v);
    phLog(LOG_DEBUG, "Common Name=%s", gReq.commonName);
}
void setOrg(RpHandle, const char* v, int) {
    keep(gReq.organization, v);
    phLog(LOG_DEBUG, "certReq.org =%s", gReq.organization);
}
void setUnit(RpHandle, const char* v, int) {
    keep(gReq.organizationalUnit, v);
    phLog(LOG_DEBUG, "certReq.orgUnit =%s", gReq.organizationalUnit);
}
void setCity(RpHandle, const char* v, int) {
    keep(gReq.locality, v);
    phLog(LOG_DEBUG, "certReq.location =%s", gReq.locality);
}
void setState(RpHandle, const char* v, int) {
    keep(gReq.state, v);
    phLog(LOG_DEBUG, "certReq.state =%s", gReq.state);
}
void setCountry(RpHandle, const char* v, int) {
    keep(gReq.country, v);
    phLog(LOG_DEBUG, "certReq.country =%s", gReq.country);
}
// The choice travels as an index into kKeySizes, 0 for 1024 and 1 for 2048. Reordering that array
// means changing this getter and its setter too.
uint32_t getKeySize(RpHandle, int) { return gReq.keySize == 2048 ? 1 : 0; }
// An index other than 1 falls back to 1024, so a post can set no third size.
void setKeySize(RpHandle, uint32_t v, int) {
    gReq.keySize = v == 1 ? 2048 : 1024;
    phLog(LOG_DEBUG, "certReq.keySize =%d", static_cast<int>(gReq.keySize));
}

const RpFormStart kReqForm = {"/Forms/CertReq"};
const RpTextField kCn = {"CommonName", eRpConvPlain, 32, 32, getCn, setCn, nullptr, nullptr};
const RpTextField kOrg = {"Organization", eRpConvPlain, 64, 64, getOrg, setOrg, nullptr, nullptr};
const RpTextField kUnit = {"OrganizationUnit", eRpConvPlain, 64, 64, getUnit, setUnit, nullptr,
                           nullptr};
const RpTextField kCity = {"City", eRpConvPlain, 64, 64, getCity, setCity, nullptr, nullptr};
const RpTextField kState = {"State", eRpConvPlain, 64, 64, getState, setState, nullptr, nullptr};
const RpTextField kCountry = {"Country", eRpConvPlain, 2, 2, getCountry, setCountry, nullptr,
                              nullptr};
const char* const kKeySizes[] = {"1024", "2048"};
const RpChoice kKeySize = {"KeySize", kKeySizes, 2, getKeySize, setKeySize};
const RpFileField kCaFile = {"CACertFile", 40, 0};
const RpButton kNext = {"submit", "Next"};
const RpItem kReq[] = {
    {eRpItemStatic, "<h3>Certificate Install: Step 1 - Certificate Request</h3>\n"},
    {eRpItemFormStart, &kReqForm},
    {eRpItemStatic, "<table>\n<tr><td>Common Name:</td><td>"},
    {eRpItemText, &kCn},
    {eRpItemStatic, "</td></tr>\n<tr><td>Organization:</td><td>"},
    {eRpItemText, &kOrg},
    {eRpItemStatic, "</td></tr>\n<tr><td>Organization Unit:</td><td>"},
    {eRpItemText, &kUnit},
    {eRpItemStatic, "</td></tr>\n<tr><td>City:</td><td>"},
    {eRpItemText, &kCity},
    {eRpItemStatic, "</td></tr>\n<tr><td>State:</td><td>"},
    {eRpItemText, &kState},
    {eRpItemStatic, "</td></tr>\n<tr><td>Country:</td><td>"},
    {eRpItemText, &kCountry},
    {eRpItemStatic, "</td></tr>\n<tr><td>Key Size:</td><td>"},
    {eRpItemSelect, &kKeySize},
    {eRpItemStatic, "</td></tr>\n<tr><td>CA Certificate File:</td><td>"},
    {eRpItemFile, &kCaFile},
    {eRpItemStatic, "</td></tr>\n</table>\n"},
    {eRpItemSubmit, &kNext},
    {eRpItemFormEnd, nullptr},
    {eRpItemEnd, nullptr}};

// ---- continue ----
const RpFormStart kContinueForm = {"/Forms/CertContinue"};
const RpButton kResume = {"submit", "Resume"};
const RpButton kRedo = {"submit", "Redo"};
const RpButton kBack = {"submit", "Back"};
const RpItem kContinue[] = {
    {eRpItemStatic, "<h3>Certificate Install</h3>\n<p>A Certificate Signing Request is pending. "
                    "Resume its installation, or create a new one.</p>\n"},
    {eRpItemFormStart, &kContinueForm},
    {eRpItemSubmit, &kResume},
    {eRpItemSubmit, &kRedo},
    {eRpItemSubmit, &kBack},
    {eRpItemFormEnd, nullptr},
    {eRpItemEnd, nullptr}};

// ---- the waiting page ----
const RpFormStart kGenForm = {"/Forms/CertGenCSR"};
const RpButton kGenerate = {"submit", "Generate"};
// The page posts itself: its script clicks Generate as soon as it loads, and the browser goes on
// showing this text while the reply to that post is held.
const RpItem kGen[] = {
    {eRpItemStatic, "<h3>Certificate Install: Step 2</h3>\n<p><b>Generating Certificate Signing "
                    "Request, Please wait...</b></p>\n"},
    {eRpItemFormStart, &kGenForm},
    {eRpItemSubmit, &kGenerate},
    {eRpItemFormEnd, nullptr},
    // The button, not form.submit(): the button named "submit" hides that method.
    {eRpItemStatic, "<script>document.forms[document.forms.length-1].elements['submit'].click();"
                    "</script>\n"},
    {eRpItemEnd, nullptr}};

// ---- the request text ----
const char* getCsr(RpHandle, int) { return gCsrText ? gCsrText : ""; }
// The area's text comes back with the post and is dropped, so an edit in the browser has no effect
// on the stored request.
void ignoreCsr(RpHandle, const char*, int) {}
const RpFormStart kSignForm = {"/Forms/CertSignRequest"};
// Refresh has a form and path of its own, so its handler need not tell it apart from the two
// buttons of the first form.
const RpFormStart kSignForm1 = {"/Forms/CertSignRequest_1"};
const RpTextArea kCsrArea = {"CSRTextArea", 20, 70, 0, getCsr, ignoreCsr};
const RpButton kPostpone = {"submit", "Postpone"};
const RpButton kImportStep = {"submit", "Import Step"};
const RpButton kRefresh = {"submit", "Refresh"};
const RpItem kSign[] = {
    {eRpItemStatic, "<h3>Certificate Install: Step 3 - Certificate Signing Request</h3>\n"
                    "<p>Copy the request below to your certificate authority.</p>\n"},
    {eRpItemFormStart, &kSignForm},
    {eRpItemTextArea, &kCsrArea},
    {eRpItemStatic, "<script>document.getElementsByName('CSRTextArea')[0].readOnly=true;"
                    "</script><br>\n"},
    {eRpItemSubmit, &kPostpone},
    {eRpItemSubmit, &kImportStep},
    {eRpItemFormEnd, nullptr},
    {eRpItemFormStart, &kSignForm1},
    {eRpItemSubmit, &kRefresh},
    {eRpItemFormEnd, nullptr},
    {eRpItemEnd, nullptr}};

// ---- the signed certificate ----
const RpFormStart kUploadForm = {"/Forms/CertUpload"};
const RpFileField kPhoneFile = {"PhoneCertFile", 40, 0};
const RpButton kImport = {"submit", "Import"};
const RpItem kUpload[] = {
    {eRpItemStatic, "<h3>Certificate Install: Step 4 - Import Signed Certificate</h3>\n"},
    {eRpItemFormStart, &kUploadForm},
    {eRpItemStatic, "<table><tr><td>Signed Certificate File:</td><td>"},
    {eRpItemFile, &kPhoneFile},
    {eRpItemStatic, "</td></tr></table>\n"},
    {eRpItemSubmit, &kImport},
    {eRpItemFormEnd, nullptr},
    {eRpItemEnd, nullptr}};

// True means go on. False means that the switch to HTTPS or the refusal has taken over the reply,
// and the caller has to return without adding to it.
bool pageStart(RpHandle h) {
    if (WPForceHttps(h))
        return false;
    siteSetPage(kPageCertificates, 0);
    return !denyUnlessFull(h);
}

// Clearing the pointer makes a second call harmless and lets getCsr see that nothing is loaded.
void freeCsrText() {
    if (gCsrText)
        secKit_free(gCsrText);
    gCsrText = nullptr;
}

// Reads the request text anew. The old text is freed first, so a failure leaves gCsrText null,
// which prepareCertSignRequest takes to mean that there is no request.
void TextAreaBufGet() {
    phLog(LOG_DEBUG, "TextAreaBufGet");
    freeCsrText();
    char* text = nullptr;
    const int rc = getUserCSRData(&text);
    if (rc != 0 || !text) {
        if (rc == 1)
            phLog(LOG_DEBUG, "CSR Data does not exit");
        // A failing call may still have handed over a buffer. It is freed here because gCsrText
        // does not take it over.
        if (text)
            secKit_free(text);
        return;
    }
    gCsrText = text;
    phLog(LOG_DEBUG, "CSR Data:%s", gCsrText);
}

int CreateUsrCertCN(const char* cn) {
    if (!cn) {
        phLog(LOG_ERR, "%s Null Common Name", "CreateUsrCertCN");
        return -1;
    }
    const std::string path = storePath(kCnFile);
    // The mode empties an existing file, so a longer name from before leaves no tail.
    FILE* f = std::fopen(path.c_str(), "w+");
    if (!f) {
        phLog(LOG_ERR, "%s Error opening file %s", "CreateUsrCertCN", kCnFile);
        return -1;
    }
    const bool ok = std::fputs(cn, f) >= 0;
    // fclose stands on the left, so it runs even if fputs failed. Its result counts as well,
    // because buffered text may reach the file only then.
    return std::fclose(f) == 0 && ok ? 0 : -1;
}

// Copies the common-name file beside the voice settings: read whole, written
// aside and renamed over the copy; no link is followed on either side.
int copyCnFile(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0)
        return -1;
    char buf[512];
    std::string data;
    // Reads up to end of file. An interrupted read is repeated; other errors close the descriptor
    // and give up.
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(in);
            return -1;
        }
        if (n == 0)
            break;
        data.append(buf, static_cast<size_t>(n));
        // A file of 4096 bytes is accepted and one of 4097 is refused. Testing inside the loop
        // also stops a huge file from filling the memory.
        if (data.size() > 4096) {
            close(in);
            return -1;
        }
    }
    close(in);
    const std::string aside = to + ".new";
    // A leftover from an interrupted run would make O_EXCL fail below, so it is removed first.
    unlink(aside.c_str());
    const int out = open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0)
        return -1;
    // A short write counts as a failure. fsync and close stand to the left of ok, so both run even
    // after an earlier failure and the descriptor does not leak.
    bool ok = write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
    ok = fsync(out) == 0 && ok;
    ok = close(out) == 0 && ok;
    // The new file lies in the target's directory, so rename can replace the copy in one step: a
    // reader finds the old contents or the new, not a half-written file. The fsync before it keeps
    // the new name from pointing at unsaved data.
    if (!ok || rename(aside.c_str(), to.c_str()) != 0) {
        unlink(aside.c_str());
        return -1;
    }
    return 0;
}

int UpdateUsrCertCN() {
    const std::string from = storePath(kCnFile), to = storePath(kCnCopy);
    const int rc = copyCnFile(from, to);
    // The copy command is just log text; copyCnFile has done the work without a shell.
    phLog(LOG_INFO, "%s : %s return %d", "UpdateUsrCertCN", ("copy " + from + " " + to).c_str(),
          rc);
    unlink(from.c_str());
    return rc;
}

// The generation thread: one request at a time; every held reply waiting
// for it gets the page its outcome leads to.
void CertCreationTask(RpHandle h, CsrRequest req, int first) {
    // Makes the first poster's connection current for the status call, then puts the previous one
    // back before the long generation starts.
    const int prev = RpSetCurrentConnection(h, first);
    phLog(LOG_DEBUG, "RpSetCurrentConnection()");
    phLog(LOG_INFO, "Certificate request creation started");
    setCertGenerationStatus(1);
    RpSetCurrentConnection(h, prev);

    // The page for success; the failure branches overwrite it. The longer text,
    // /StatusMessage?19,2, has 19 characters and fits easily.
    char next[40] = "/CertSignRequest";
    if (generateCSR(req) != 0) {
        phLog(LOG_ERR, "Certificate request creation failed");
        std::snprintf(next, sizeof next, "/StatusMessage?%d,%d", 19, 2);
    } else if (CreateUsrCertCN(req.commonName) != 0) {
        std::snprintf(next, sizeof next, "/StatusMessage?%d,%d", 19, 2);
        phLog(LOG_ERR, "Certificate request creation failed while creating CN file");
        // Takes the finished request away again, since UpdateUsrCertCN would later have no
        // common-name file to copy for it.
        unlink(storePath(KS_USR_CSR).c_str());
    } else {
        phLog(LOG_INFO, "Certificate request creation done");
    }

    std::vector<int> waiting;
    {
        // The list is taken and the flag cleared in one locked step. With the flag cleared later,
        // a post in between would still see a running generation, add itself to the list and not
        // be answered.
        std::lock_guard<std::mutex> lock(gLock);
        waiting.swap(gWaiting);
        gGenerating = false;
    }
    // Runs without the lock, so new posts are not held up by these replies. The redirect is
    // written while the waiting connection is the current one, and then its held reply is
    // completed.
    for (int c : waiting) {
        const int saved = RpSetCurrentConnection(h, c);
        WPRedirectToHttps(h, next);
        RpCompleteDelayedFunction(h, c);
        phLog(LOG_DEBUG, "CertCreationTask: RpCompleteDelayedFunction()");
        RpSetCurrentConnection(h, saved);
    }
    // A following generation cannot set the status to 1 before this has run, because
    // processCertGenCSR joins this thread before it starts another.
    setCertGenerationStatus(0);
}

void prepareCertContinue(RpHandle h) {
    if (!pageStart(h))
        return;
    // Without a pending request there is nothing to resume, so the visitor goes to the first step.
    if (IsCertificateInstallationComplete()) {
        phLog(LOG_DEBUG, "Certificate Request was not created. Redirect to install page\n");
        WPRedirectToHttps(h, "/CertReq");
    }
}

void processCertContinue(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    const std::string button = RpGetSubmitButtonValue(h);
    phLog(LOG_DEBUG, "%s: Process submit button '%s'\n", "processCertContinue", button.c_str());
    // Back, like a value that matches neither name, leads to the overview.
    WPRedirectToHttps(h, button == "Resume" ? "/CertUpload"
                         : button == "Redo" ? "/CertReq"
                                            : "/CertMain");
}

void prepareCertReq(RpHandle h) {
    if (!pageStart(h))
        return;
    phLog(LOG_DEBUG, "%s: prepare\n", "prepareCertReq");
    // A visit starts from blank fields, so what was entered earlier does not reappear.
    gReq = CsrRequest{};
    gReq.keySize = 1024;
    char mac[16] = {};
    if (getWLANMacAddress(mac) != 0 || !mac[0]) {
        phLog(LOG_ERR, "Error getting deviceID\n");
        certStatus(h, 19, 1);
        return;
    }
    // At most 3 + 10 + 4 + 12 = 29 characters, within the 32 that the form field allows. The
    // precisions cut a longer model name or address.
    std::snprintf(gReq.commonName, sizeof gReq.commonName, "ZR-%.10s-QDN%.12s", modelName(), mac);
}

void processCertReq(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    char file[256] = {};
    SfUploadedFile(RpGetConnection(h), file, sizeof file);
    // While a generation runs, a posted CA file is deleted without being imported.
    if (gGenerating) {
        if (file[0])
            unlink(file);
        return;
    }
    // The form has no field for this, so a single blank is filled in here.
    keep(gReq.email, " ");
    const bool ok = file[0] && ImportCARootCertificate(file) == 0;
    if (file[0])
        unlink(file);   // imported as the issuing CA waiting for the signed certificate
    if (ok) {
        // The generation does not start here: the page this leads to posts the form that starts
        // it.
        WPRedirectToHttps(h, "/CertGenCSRStatus");
        return;
    }
    phLog(LOG_ERR, "CA Certificate file not uploaded");
    certStatus(h, 19, 9);
}

void prepareCertGenCSRStatus(RpHandle h) { pageStart(h); }

// Holds the reply and leaves the work to the thread, so the engine can serve other pages during a
// long generation.
void processCertGenCSR(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    phLog(LOG_DEBUG, "%s: Generating Cert Signing Request...\n", "processCertGenCSR");
    const int c = RpInitiateDelayedFunction(h);
    phLog(LOG_DEBUG, "processCertReq :RpInitiateDelayedFunction()");
    {
        std::lock_guard<std::mutex> lock(gLock);
        // Added under the lock and before the flag is tested, so a newly started thread cannot
        // collect the list without this connection. Say connection 4 posts: exchange returns false
        // and a thread starts. Connection 7 posts next: exchange returns true and it just waits.
        // Both get the same redirect.
        gWaiting.push_back(c);
        // A second post while one runs waits for the same request.
        if (!gGenerating.exchange(true)) {
            // A finished thread still has to be joined, as assigning to a joinable std::thread
            // terminates the program. Joining with gLock held does not deadlock: the flag was
            // false, so the old thread is past its locked section.
            if (gWorker.joinable())
                gWorker.join();
            // gReq is copied into the thread's arguments, so later edits on the engine thread do
            // not reach the request being generated.
            gWorker = std::thread(CertCreationTask, h, gReq, c);
        }
    }
    phLog(LOG_DEBUG, "%s: Completed...\n", "processCertGenCSR");
}

void prepareCertSignRequest(RpHandle h) {
    if (!pageStart(h))
        return;
    phLog(LOG_DEBUG, "%s: prepare\n", "prepareCertSignRequest");
    TextAreaBufGet();
    if (!gCsrText) {
        phLog(LOG_INFO, "Certificate Request is not created.  Redirect to creation page");
        certStatus(h, 19, 3);
    }
}

void processCertSignRequest(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    const std::string button = RpGetSubmitButtonValue(h);
    phLog(LOG_DEBUG, "%s: Process submit button '%s'\n", "processCertSignRequest", button.c_str());
    // The reply leads away from the page, so the text is released; the next view loads it again.
    freeCsrText();
    WPRedirectToHttps(h, button == "Postpone" ? "/CertMain" : "/CertUpload");
}

// Refresh leads back to the page, whose prepare function reads the request text again.
void processCertSignRequest1(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    WPRedirectToHttps(h, "/CertSignRequest");
}

void prepareCertUpload(RpHandle h) {
    if (!pageStart(h))
        return;
    phLog(LOG_DEBUG, "%s: prepare\n", "prepareCertUpload");
    gCertPath[0] = '\0';
    // Complete here means that no request is waiting for a signed certificate.
    if (IsCertificateInstallationComplete()) {
        phLog(LOG_INFO, "Certificate Request was not created. Redirect to creation page\n");
        certStatus(h, 19, 3);
    }
}

// Returns the message number for status section 19: 5 or 6 for a failed check, 4 for a failed
// import, 0 for success. Both checks come before UpdateUsrCertCN and the import, so a wrong file
// is turned away before those steps.
int importSigned(const char* cert) {
    const std::string ca = storePath(KS_USR_CA_WAITING);
    if (VerifySignedCert(cert, ca.c_str()) != 0)
        return 5;
    // The temporary string from storePath lives to the end of the full expression, so its
    // characters stay valid during the call.
    if (verifyCertWithPvtKey(cert, storePath(KS_USR_PVT1).c_str()) != 0)
        return 6;
    UpdateUsrCertCN();
    if (ImportSignedCertificate(cert, ca.c_str()) != 0) {
        phLog(LOG_ERR, "Importing signed certificate failed");
        return 4;
    }
    phLog(LOG_INFO, "Importing signed certificate done");
    return 0;
}

void processCertUpload(RpHandle h) {
    if (denyUnlessFull(h))
        return;
    SfUploadedFile(RpGetConnection(h), gCertPath, sizeof gCertPath);
    phLog(LOG_INFO, "%s: uploadeded file=%s\n", "processCertUpload", gCertPath);
    phLog(LOG_DEBUG, "processCertUpload cert=%s", gCertPath);
    // Has to finish before the upload is removed, as it reads that file. Success and failure go
    // through the same status page and differ in the number alone.
    const int message = importSigned(gCertPath);
    if (gCertPath[0])
        unlink(gCertPath);
    certStatus(h, 19, message);
}

const RpItem* framed(const RpItem* content) { return framedPage(content); }
const RpItem* reqItems() {
    // Framed on the first call and reused afterwards, as in the four functions below.
    static const RpItem* items = framed(kReq);
    return items;
}
const RpItem* continueItems() {
    static const RpItem* items = framed(kContinue);
    return items;
}
const RpItem* genItems() {
    static const RpItem* items = framed(kGen);
    return items;
}
const RpItem* signItems() {
    static const RpItem* items = framed(kSign);
    return items;
}
const RpItem* uploadItems() {
    static const RpItem* items = framed(kUpload);
    return items;
}

}  // namespace

// Entries with an item list are pages; those without are posts, whose handlers redirect. The post
// paths have to equal those in the RpFormStart entries above.
const SitePage kCertReqPages[] = {
    {"/CertContinue", prepareCertContinue, continueItems},
    {"/Forms/CertContinue", processCertContinue, nullptr},
    {"/CertReq", prepareCertReq, reqItems},
    {"/Forms/CertReq", processCertReq, nullptr},
    {"/CertGenCSRStatus", prepareCertGenCSRStatus, genItems},
    {"/Forms/CertGenCSR", processCertGenCSR, nullptr},
    {"/CertSignRequest", prepareCertSignRequest, signItems},
    {"/Forms/CertSignRequest", processCertSignRequest, nullptr},
    {"/Forms/CertSignRequest_1", processCertSignRequest1, nullptr},
    {"/CertUpload", prepareCertUpload, uploadItems},
    {"/Forms/CertUpload", processCertUpload, nullptr},
};
const size_t kCertReqPageCount = sizeof kCertReqPages / sizeof kCertReqPages[0];

// Reserves six output characters for one of input plus a terminator, then shrinks to the length
// returned: a text of 10 characters starts with 61 bytes. text must not be null, as strlen reads
// it.
std::string certEscape(const char* text) {
    std::string out(std::strlen(text) * 6 + 1, '\0');
    out.resize(RpHtmlEscape(text, out.data(), out.size()));
    return out;
}

// The fixed part takes 15 of the 32 characters and the terminator one, which leaves 16 for the two
// numbers and the comma; 19 and 2 give /StatusMessage?19,2.
void certStatus(RpHandle h, int section, int message) {
    char url[32];
    std::snprintf(url, sizeof url, "/StatusMessage?%d,%d", section, message);
    WPRedirectToHttps(h, url);
}

const SitePage* certPages(size_t* count) {
    // Joined on the first call and not changed afterwards, so the returned pointer stays valid and
    // later calls hand out the same table.
    static std::vector<SitePage> all = [] {
        std::vector<SitePage> v(kCertMainPages, kCertMainPages + kCertMainPageCount);
        v.insert(v.end(), kCertReqPages, kCertReqPages + kCertReqPageCount);
        return v;
    }();
    *count = all.size();
    return all.data();
}

void certPagesStop() {
    std::thread worker;
    {
        // Just the thread object is taken under the lock, and the join follows after its release.
        // CertCreationTask needs gLock to finish, so joining with it held could wait forever.
        std::lock_guard<std::mutex> lock(gLock);
        worker.swap(gWorker);
    }
    // Not joinable means that no generation was started, or that its thread has already been
    // joined.
    if (worker.joinable())
        worker.join();
}
