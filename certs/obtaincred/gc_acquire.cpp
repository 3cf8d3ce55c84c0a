// The SCEP certificate request (PKCSReq) and its answer (CertRep).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "certs_status.h"
#include "gc_acquire.h"
#include "gc_common.h"
#include "gc_http.h"
#include "gc_key.h"
#include "gc_verify.h"
#include "product_settings.h"
#include "sec_kit.h"

// Enrols the phone with a CA over SCEP: it loads keys, certificates and name data, builds a signed
// and enveloped request, sends it, checks the reply and stores the granted certificate.
// GC_acquireCert drives the sequence and owns the two working structures, GC_pkInfo for the loaded
// inputs and GC_pkiProtect for what is derived from them. The reply check reads both again, since
// transaction id, nonce and self-signed certificate tie an answer to its request. The exchange
// itself goes through a replaceable function, so the retry and polling loop does not depend on
// HTTP. An exchange must be installed before GC_acquireCert reaches its loop to take effect.
#define GC_SRCFILE "gc_acquire.c"

namespace {

GcScepExchange gExchange = nullptr;  // one thread: the enrolment's
constexpr int kSelfSignedDays = 365;
constexpr int kMaxReturned = 8;

// Indexed directly by the numeric status, so the order of the entries is significant and their
// number must agree with the bound 7 in GC_pkiStatusText.
const char* const kStatusText[] = {"PKI_STATUS_GRANTED",          "PKI_STATUS_GRANTED_MODS",
                                   "PKI_STATUS_REJECTED",         "PKI_STATUS_WAITING",
                                   "PKI_STATUS_WARNING_REVOCATION", "PKI_STATUS_REVOCATION",
                                   "PKI_STATUS_WARNING_KEY_UPDATE"};
// Indexed by the failInfo number; the order is significant and the number of entries must agree
// with the bound 12 in GC_pkiFailText.
const char* const kFailText[] = {"PKI_FAIL_BAD_ALG",          "PKI_FAIL_BAD_MESSAGE_CHECK",
                                 "PKI_FAIL_BAD_REQUEST",      "PKI_FAIL_BAD_TIME",
                                 "PKI_FAIL_BAD_CERT_ID",      "PKI_FAIL_BAD_DATA_FORMAT",
                                 "PKI_FAIL_WRONG_AUTHORITY",  "PKI_FAIL_INCORRECT_DATA",
                                 "PKI_FAIL_MISSING_TIMESTAMP", "PKI_FAIL_BAD_POP",
                                 "PKI_FAIL_SERVER_ERROR",     "PKI_FAIL_REMOTE_SERVER_ERROR"};

// Returning a std::string copies the path out of the local buffer, which is gone once the helper
// returns. keyPath and miscPath work the same way.
std::string certPath(const GC_config* cfg, const char* name) {
    char p[4 * kGcTextLen + 16];
    return GC_certPath(cfg, name, p, sizeof p);
}
std::string keyPath(const GC_config* cfg, int which) {
    char p[4 * kGcTextLen + 16];
    return GC_keyPath(cfg, which, p, sizeof p);
}
std::string miscPath(const GC_config* cfg, const char* name) {
    char d[3 * kGcTextLen + 3];
    return std::string(GC_dirPath(cfg, GC_DIR_MISC, d, sizeof d)) + "/" + name;
}

// Writes two upper-case digits per byte, high nibble first, plus a terminator, so out needs 2 * n
// + 1 bytes. A 20-byte SHA-1 digest therefore takes 41.
void hex(const unsigned char* d, size_t n, char* out) {
    static const char h[] = "0123456789ABCDEF";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = h[d[i] >> 4];
        out[2 * i + 1] = h[d[i] & 15];
    }
    out[2 * n] = '\0';
}

// Falls back to 60 seconds when the setting cannot be read, is not a number, or is zero or
// negative, so callers get a positive timeout in each case.
int timeoutSetting() {
    char limit[kProductSettingMax] = "";
    if (prodSet_get("obtaincred.ca.timeoutSec", limit, sizeof limit) == 0 && atoi(limit) > 0)
        return atoi(limit);
    return 60;
}

// Widens to 64 bits before multiplying, so a large number of seconds does not overflow int on the
// way to milliseconds.
void sleepSec(int sec) { GC_clock().sleepMs(static_cast<int64_t>(sec) * 1000); }

}  // namespace

// Passing null restores the default, because GC_acquireCert falls back to GC_scepHttpExchange when
// no function is set.
void GC_setScepExchange(GcScepExchange fn) { gExchange = fn; }

// Returns either a static string or buf, so the caller has to keep buf alive as long as it uses
// the result. Unlisted values are shown as 16 bits of hex: 7 gives "<0x0007>" and -1 gives
// "<0xffff>".
const char* GC_pkiStatusText(int status, char* buf, size_t size) {
    if (status >= 0 && status < 7)
        return kStatusText[status];
    snprintf(buf, size, "<0x%04x>", static_cast<unsigned>(status) & 0xFFFFu);
    return buf;
}

// Values outside the table are printed as a bit mask rather than as the number: 12 gives
// "<0x1000>". A negative value, such as the -1 that stands for no failInfo, gives "<0x0000>".
const char* GC_pkiFailText(int failInfo, char* buf, size_t size) {
    if (failInfo >= 0 && failInfo < 12)
        return kFailText[failInfo];
    snprintf(buf, size, "<0x%04x>", failInfo < 0 ? 0u : (1u << (failInfo & 15)) & 0xFFFFu);
    return buf;
}

// Encodes the message as base64 and then percent-escapes '+', '/' and '=', which have a meaning of
// their own in a URL query. The single byte 0xFB becomes "+w==" and leaves as "%2Bw%3D%3D". Empty
// input gives an empty string.
std::string GC_scepQueryMessage(const std::vector<unsigned char>& d) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (size_t i = 0; i < d.size(); i += 3) {
        // Missing bytes of the last group count as zero here; the two '=' choices below then mark
        // how many were missing.
        const unsigned v = static_cast<unsigned>(d[i] << 16 | (i + 1 < d.size() ? d[i + 1] << 8 : 0) |
                                                 (i + 2 < d.size() ? d[i + 2] : 0));
        b64 += a[(v >> 18) & 63];
        b64 += a[(v >> 12) & 63];
        b64 += i + 1 < d.size() ? a[(v >> 6) & 63] : '=';
        b64 += i + 2 < d.size() ? a[v & 63] : '=';
    }
    std::string q;
    for (char c : b64) q += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : std::string(1, c);
    return q;
}

// Stops at the first item that fails and leaves the earlier ones in info, so the caller must run
// GC_freePKinfo on failure as well as on success.
int GC_loadPKinfo(const GC_config* cfg, GC_app* app, GC_pkInfo* info) {
    // Clearing first lets GC_freePKinfo run after a partial load, since members not reached are
    // then null instead of garbage.
    memset(info, 0, sizeof *info);
    SecKitLib* lib = app->lib;
    struct CertLoad {
        SecKitCert** cert;
        const char* name;
        const char* loaded;
        const char* fail;
    };
    const CertLoad certs[] = {
        {&info->recipient, GC_recipientCertName(cfg), "GC_loadPKinfo: loaded CA recipient cert <%s>",
         "GC_loadPKinfo: GC_loadCert failed for CA 'recipient cert'"},
        {&info->trusted, GC_trustedCertName(cfg), "GC_loadPKinfo: loaded CA trusted cert <%s>",
         "GC_loadPKinfo: GC_loadCert failed for CA 'trusted cert'"},
        {&info->other, cfg->caRootCertFile, "GC_loadPKinfo: loaded CA other cert <%s>",
         "GC_loadPKinfo: GC_loadCert failed for CA 'other cert'"},
    };
    int st = 0;
    for (const CertLoad& c : certs) {
        const std::string p = certPath(cfg, c.name);
        if ((st = GC_loadCert(c.cert, p.c_str(), lib)) != 0) {
            GC_LOG(GC_EROR, st, c.fail);
            return st;
        }
        GC_LOGF(GC_DBUG, 0, c.loaded, p.c_str());
    }
    std::string p = keyPath(cfg, GC_KF_PUB);
    if ((st = GC_loadKey(GC_KEY_PUBLIC, &info->pub, p.c_str(), lib)) != 0) {
        GC_LOG(GC_EROR, st, "GC_loadPKinfo: GC_loadKey failed for public key");
        return st;
    }
    GC_LOGF(GC_DBUG, 0, "GC_loadPKinfo: loaded phone pub key <%s>", p.c_str());
    p = keyPath(cfg, GC_KF_PKCS8);
    if ((st = GC_loadKey(GC_KEY_PRIVATE, &info->pvt, p.c_str(), lib)) != 0) {
        GC_LOG(GC_EROR, st, "GC_loadPKinfo: GC_loadKey failed for private key");
        return st;
    }
    GC_LOGF(GC_DBUG, 0, "GC_loadPKinfo: loaded phone pvt key <%s>", p.c_str());
    p = miscPath(cfg, cfg->phoneNameFile);
    if ((st = GC_getBERdataFromFile(&info->name, &info->nameLen, p.c_str())) != 0) {
        GC_LOG(GC_EROR, st, "GC_loadPKinfo: GC_getBERdataFromFile failed for name obj");
        return st;
    }
    GC_LOGF(GC_DBUG, 0, "GC_loadPKinfo: loaded phone name <%s>", p.c_str());
    p = miscPath(cfg, cfg->phoneExtnFile);
    if ((st = GC_getBERdataFromFile(&info->extn, &info->extnLen, p.c_str())) != 0) {
        GC_LOG(GC_EROR, st, "GC_loadPKinfo: GC_getBERdataFromFile failed for cert extn obj");
        return st;
    }
    GC_LOGF(GC_DBUG, 0, "GC_loadPKinfo: loaded phone crt extn <%s>", p.c_str());
    return 0;
}

// Releases everything GC_loadPKinfo put in, whole or partial. The final memset drops the stale
// pointers, so a repeated call finds nothing left to free twice.
void GC_freePKinfo(GC_pkInfo* info) {
    if (!info)
        return;
    for (SecKitCert* c : {info->recipient, info->trusted, info->other}) secKit_certFree(c);
    secKit_pkeyFree(info->pub);
    secKit_pkeyFree(info->pvt);
    GC_freeData(info->name, info->nameLen);
    GC_freeData(info->extn, info->extnLen);
    memset(info, 0, sizeof *info);
}

// Builds the request in dependency order: the PKCS#10 request and a self-signed certificate over
// the same key, then transaction id and nonce, then the SCEP message made from all of them. A late
// failure can leave prot->self set, so the caller runs GC_freePkiProtect whatever the result.
int GC_InitializePkiProtectInfo(const GC_config* cfg, GC_app* app, const GC_pkInfo* info,
                                GC_pkiProtect* prot) {
    const SecKitDigest alg = cfg->hashType == 1 ? SEC_KIT_MD5 : SEC_KIT_SHA1;
    GC_LOG(GC_DBUG, 0, cfg->hashType == 1 ? "GC_acquireCert: phone's signing alg is <MD5 with RSA encr>"
                                          : "GC_acquireCert: phone's signing alg is <SHA1 with RSA encr>");
    SecKitCsr* csr = secKit_csrNew(app->lib);
    if (!csr) {
        GC_LOG(GC_EROR, kGcErrMemory, "GC_InitializePkiProtectInfo: C_CreatePKIMsgObject failed");
        return kGcErrMemory;
    }
    int st = 0;
    // The chain ends at the first step that fails, leaving st set so that nothing gets signed; csr
    // is still freed below.
    if (secKit_csrSetSubjectDer(csr, info->name, info->nameLen) != 0) {
        st = kGcErrFailed;
        GC_LOG(GC_EROR, st, "GC_InitializePkiProtectInfo: C_SetPKIMsgSender failed");
    } else if (secKit_csrSetKey(csr, info->pub, info->extn, info->extnLen) != 0) {
        st = kGcErrFailed;
        GC_LOG(GC_EROR, st, "GC_acquireCert: C_SetCertRequestFields failed");
    } else if (secKit_csrAddChallenge(csr, cfg->scepChallenge) != 0) {
        st = kGcErrFailed;
        GC_LOG(GC_EROR, st, "GC_acquireCert: C_AddStringAttribute failed");
    }
    if (st == 0) {
        GC_LOG(GC_DBUG, 0, "GC_acquireCert: cert request fields filled in");
        unsigned char* der = nullptr;
        size_t len = 0;
        // The self-signed certificate stands in for the one the phone does not have yet: it
        // accompanies the request as signer, and GC_scepCheckAnswer later uses it with the private
        // key to open the reply.
        if (secKit_csrSignWith(csr, info->pvt, alg) != 0 || secKit_csrToDer(csr, &der, &len) != 0 ||
            !(prot->self = secKit_csrSelfSigned(csr, info->pvt, alg, kSelfSignedDays))) {
            st = kGcErrFailed;
            GC_LOG(GC_EROR, st, "GC_acquireCert: C_GeneratePKIMsgProof failed");
        } else {
            prot->csr.assign(der, der + len);
            GC_LOG(GC_DBUG, 0, "GC_acquireCert: proof of possession generated");
        }
        // Kept outside the success branch because the encoding may already exist when the
        // self-signing after it fails.
        if (der)
            secKit_clearFree(der, len);
    }
    secKit_csrFree(csr);
    if (st != 0)
        return st;
    // The transaction is named by the key: the SHA-1 of its SubjectPublicKeyInfo.
    unsigned char* spki = nullptr;
    // The id uses SHA-1 whatever cfg->hashType selects for signing, so the same key yields the
    // same id on every run: 20 digest bytes become 40 hex digits. The nonce, in contrast, is drawn
    // afresh for each request built.
    size_t spkiLen = 0;
    unsigned char md[kSecKitMaxDigestLen];
    unsigned mdLen = 0;
    if (secKit_pkeyToDer(info->pub, SEC_KIT_SPKI, &spki, &spkiLen) != 0 ||
        secKit_digest(SEC_KIT_SHA1, spki, spkiLen, md, &mdLen) != 0 ||
        secKit_randBytes(prot->nonce, sizeof prot->nonce) != 0) {
        if (spki)
            secKit_clearFree(spki, spkiLen);
        GC_LOG(GC_EROR, kGcErrFailed, "GC_InitializePkiProtectInfo: C_SetPKIMsgRecipient failed");
        return kGcErrFailed;
    }
    secKit_clearFree(spki, spkiLen);
    hex(md, mdLen, prot->transId);
    unsigned char* msg = nullptr;
    size_t msgLen = 0;
    if (secKit_scepPkcsReq(app->lib, prot->csr.data(), prot->csr.size(), info->recipient, prot->self,
                           info->pvt, alg, prot->transId, prot->nonce, &msg, &msgLen) != 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_InitializePkiProtectInfo: C_InsertCert failed for recipientCert");
        return kGcErrFailed;
    }
    prot->message.assign(msg, msg + msgLen);
    secKit_clearFree(msg, msgLen);
    return 0;
}

// Only the certificate needs explicit release; the request and message bytes sit in containers
// that clean up after themselves.
void GC_freePkiProtect(GC_pkiProtect* prot) {
    if (!prot)
        return;
    secKit_certFree(prot->self);
    prot->self = nullptr;
}

// Lets the kit check the signature against the trusted CA certificate and open the envelope, then
// compares the decoded attributes with the request. On success out->cert belongs to the caller; it
// may be null, as with a pending or rejected request. On failure out keeps -1, -1 and null.
int GC_scepCheckAnswer(const GcScepRequest* req, const unsigned char* der, size_t len,
                       GcScepAnswer* out) {
    out->pkiStatus = -1;
    out->failInfo = -1;
    out->cert = nullptr;
    SecKitScepRep rep;
    SecKitCert* certs[kMaxReturned] = {};
    const int rc = secKit_scepCertRep(req->app->lib, der, len, req->info->trusted, req->prot->self,
                                      req->info->pvt, &rep, certs, kMaxReturned);
    if (rc != 0) {
        GC_LOG(GC_EROR, kGcErrScepCheck,
               rc == kSecKitScepBadSigner ? "GC_acquireCert: answer not signed by the CA's trusted cert"
               : rc == kSecKitScepEnvelope ? "GC_acquireCert: answer's envelope does not open"
                                           : "GC_acquireCert: answer is no CertRep");
        return kGcErrScepCheck;
    }
    // A correct CA signature alone does not show that the reply is meant for this request, hence
    // the comparison of transaction id and nonce. Accepted statuses are 0 granted, 2 rejected and
    // 3 waiting.
    const char* fault = nullptr;
    if (strcmp(rep.messageType, "3") != 0)
        fault = "GC_acquireCert: answer is no CertRep";
    else if (strcmp(rep.transactionId, req->prot->transId) != 0)
        fault = "GC_acquireCert: answer's transactionID is not ours";
    else if (!rep.hasRecipientNonce ||
             memcmp(rep.recipientNonce, req->prot->nonce, sizeof req->prot->nonce) != 0)
        fault = "GC_acquireCert: answer's recipientNonce is not our senderNonce";
    else if (rep.pkiStatus != 0 && rep.pkiStatus != 2 && rep.pkiStatus != 3)
        fault = "GC_acquireCert: answer's pkiStatus unknown";
    if (fault) {
        for (int i = 0; i < rep.certCount; ++i) secKit_certFree(certs[i]);
        GC_LOG(GC_EROR, kGcErrScepCheck, fault);
        return kGcErrScepCheck;
    }
    out->pkiStatus = rep.pkiStatus;
    out->failInfo = rep.failInfo;
    // The reply may carry CA certificates beside the phone's, so the one matching the private key
    // is chosen, not simply the first. If only the second of three matches, pick is 1 and the loop
    // below frees numbers 0 and 2.
    int pick = -1;
    for (int i = 0; i < rep.certCount && pick < 0; ++i)
        if (secKit_certMatchesKey(certs[i], req->info->pvt) == 1)
            pick = i;
    if (pick < 0 && rep.certCount > 0)
        pick = 0;  // the verification then names what is wrong with it
    for (int i = 0; i < rep.certCount; ++i) {
        if (i == pick)
            out->cert = certs[i];
        else
            secKit_certFree(certs[i]);
    }
    return 0;
}

// Appends its own "?" query, so caUrl has to come without one. A transport error and any HTTP
// status other than 200 both become kGcErrNetwork, which GC_acquireCert retries.
int GC_scepHttpExchange(const GcScepRequest* req, GcScepAnswer* out) {
    const std::string url = std::string(req->cfg->caUrl) + "?operation=PKIOperation&message=" +
                            GC_scepQueryMessage(req->prot->message);
    GcHttpAnswer answer{};
    if (GC_httpGet(url, req->cfg->httpProxyUrl, req->timeoutSec, &answer) != 0 || answer.status != 200) {
        GC_LOGF(GC_EROR, kGcErrNetwork, "GC_acquireCert: no answer from CA (HTTP %d)", answer.status);
        return kGcErrNetwork;
    }
    return GC_scepCheckAnswer(req, answer.body.data(), answer.body.size(), out);
}

// Uses two nested loops: the inner one polls while the CA answers "waiting", the outer one repeats
// after network or reply-check errors. Success means the certificate was granted, saved to file
// and loaded into app->phoneCert.
int GC_acquireCert(const GC_config* cfg, GC_app* app) {
    if (!cfg || !app || !app->libReady || !app->lib) {
        GC_LOG(GC_EROR, kGcErrBadArg, "acquireCert: app not initialized");
        return kGcErrBadArg;
    }
    // CAs may answer in a DES-CBC envelope, which needs the kit's legacy algorithms.
    if (secKit_libLoadLegacy(app->lib) != 0)
        GC_LOG(GC_WARN, 0, "GC_acquireCert: DES envelopes not available");
    GC_pkInfo info;
    int st = GC_loadPKinfo(cfg, app, &info);
    if (st != 0) {
        GC_LOG(GC_EROR, st, "GC_acquireCert: GC_loadPKinfo failed");
        GC_freePKinfo(&info);
        return st;
    }
    GC_pkiProtect prot{};
    st = GC_InitializePkiProtectInfo(cfg, app, &info, &prot);
    // Failing to save the self-signed certificate or set its mode leaves st non-zero, which skips
    // the exchange loop altogether.
    if (st == 0) {
        const std::string self = certPath(cfg, (std::string(cfg->phoneCertFile) + ".self").c_str());
        GC_LOG(GC_DBUG, 0, "GC_acquireCert: self-signed cert:");
        GC_printCertInfo(prot.self, "phone's self-signed cert");
        if ((st = GC_saveCertToFile(prot.self, self.c_str())) != 0 ||
            (st = GC_setPermission(self.c_str(), 0444)) != 0)
            GC_LOG(GC_EROR, st, "GC_acquireCert: C_InsertCertList failed for self-signed cert");
        else
            GC_LOGF(GC_DBUG, 0, "GC_acquireCert: saved phone's self cert to <%s>", self.c_str());
    }
    // Holds pointers to info and prot, so both must stay untouched until the loops end. Every
    // retry and poll passes this same request, with unchanged transaction id and nonce.
    const GcScepRequest req{cfg, app, &info, &prot, timeoutSetting()};
    const GcScepExchange exchange = gExchange ? gExchange : GC_scepHttpExchange;
    GcScepAnswer ans{-1, -1, nullptr};
    for (int failures = 0; st == 0;) {
        // Starts again at zero after a failed exchange, so each outer round has its full allowance
        // of polls.
        int waits = 0;
        for (;;) {
            // Checked before each exchange, not during one or during a sleep. The code set here is
            // not among the retried ones, so a stop leaves both loops.
            if (GC_stopRequested()) {
                st = kGcErrBadArg;
                GC_LOG(GC_EROR, st, "GC_acquireCert: stopped");
                break;
            }
            GC_LOGF(GC_INFO, 0, "GC_acquireCert: contacting CA: %s", cfg->caUrl);
            GC_postGuiText("Contacting CA....");
            GC_LOG(GC_INFO, 0, "GC_acquireCert: will wait indefinitely for new cert");
            // Releases a certificate left from the previous poll before ans is overwritten;
            // otherwise its only pointer would be lost.
            secKit_certFree(ans.cert);
            ans = {-1, -1, nullptr};
            st = exchange(&req, &ans);
            if (st != 0) {
                GC_LOG(GC_EROR, st, "GC_acquireCert: C_RequestPKICert failed");
                break;
            }
            char a[16], b[16];
            GC_LOG(GC_INFO, 0, "GC_acquireCert: certficate request status:");
            GC_LOGF(GC_INFO, 0, "GC_printPkiStatus: %s, failInfo: %s, respCode: <%d>",
                    GC_pkiStatusText(ans.pkiStatus, a, sizeof a), GC_pkiFailText(ans.failInfo, b, sizeof b), 0);
            if (ans.pkiStatus != 3)
                break;
            // With waitingPolls at 2 the CA is asked up to three times with two sleeps between.
            // Giving up leaves st at 0, and the check after the loops turns the status 3 into
            // kGcErrNoCert.
            if (waits >= cfg->waitingPolls) {
                GC_LOGF(GC_WARN, 0, "GC_acquireCert: PKI_STATUS_WAITING retried %d times, give up", waits);
                break;
            }
            GC_LOGF(GC_INFO, 0, "GC_acquireCert: PKI_STATUS_WAITING, retry %d more times", cfg->waitingPolls - waits);
            GC_LOGF(GC_INFO, 0, "GC_acquireCert: sleep %d sec before retrying", cfg->retrySeconds);
            sleepSec(cfg->retrySeconds);
            ++waits;
        }
        // Leaves on success, on a stop and on a rejection too, since a rejection is a valid answer
        // with st 0 and asking again is not attempted.
        if (st != kGcErrNetwork && st != kGcErrScepCheck && st != kGcErrScepOther)
            break;
        // Counts retries, not attempts: fetchRetries of 2 allows three failing rounds, the last of
        // which keeps its error in st as the result.
        if (failures >= cfg->fetchRetries) {
            GC_LOGF(GC_EROR, st, "GC_acquireCert: failure, retried %d times, give up", failures);
            break;
        }
        GC_LOGF(GC_WARN, 0, "GC_acquireCert: failed, retry %d more times", cfg->fetchRetries - failures);
        GC_LOGF(GC_INFO, 0, "GC_acquireCert: sleep %d sec before retrying", cfg->retrySeconds);
        sleepSec(cfg->retrySeconds);
        ++failures;
        // Without this reset the loop condition would end the retries after the first failure.
        st = 0;
    }
    if (st == 0 && (ans.pkiStatus != 0 || !ans.cert)) {
        GC_LOG(GC_WARN, kGcErrNoCert, "GC_acquireCert: certificate not returned");
        st = kGcErrNoCert;
    }
    if (st == 0) {
        GC_LOG(GC_INFO, 0, "GC_acquireCert: certificate returned");
        GC_LOG(GC_DBUG, 0, "GC_acquireCert: newly granted cert :");
        GC_printCertInfo(ans.cert, cfg->phoneCertFile);
        const std::string p = certPath(cfg, cfg->phoneCertFile);
        if ((st = GC_saveCertToFile(ans.cert, p.c_str())) != 0) {
            GC_LOGF(GC_EROR, st, "GC_acquireCert: GC_saveToFile failed for cert <%s>", p.c_str());
        } else {
            GC_LOGF(GC_DBUG, 0, "GC_acquireCert: saved phone cert to <%s>", p.c_str());
            // Reads the certificate back from the file just written, so app gets its own object
            // and ans.cert can be freed below.
            if ((st = GC_loadCert(&app->phoneCert, p.c_str(), app->lib)) != 0)
                GC_LOG(GC_EROR, st, "GC_acquireCert: GC_loadCert failed for phone'e new cert");
            else
                GC_LOGF(GC_DBUG, 0, "GC_acquireCert: loaded phone's new cert <%s>", p.c_str());
        }
    }
    secKit_certFree(ans.cert);
    if (st == 0)
        GC_LOG(GC_INFO, 0, "GC_acquireCert: operation SUCCESS");
    else
        GC_LOGF(GC_EROR, st, "GC_acquireCert: operation FAILED <%d>", st);
    GC_freePkiProtect(&prot);
    GC_freePKinfo(&info);
    return st;
}
