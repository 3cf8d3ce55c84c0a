/*
 * Decides during a TLS handshake whether the server's certificate is accepted for that connection.
 * The connection registers its TLS object with a SecVfyView; the hook then enters srvr_cert_vfy(),
 * which finds the view and chooses the check by its appType. Trust-list checks look up a record by
 * issuer and serial, filter it by role, address and name, and compare whole certificates in
 * verifyCertHash(). SCCP asks the SRST list first, and 802_1x follows the chain to a root file.
 * The reason for a refusal is kept in the view. Registration must come before the handshake, and
 * removal before the TLS object is freed.
 */
#include "vfy_srvr.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mutex>
#include <strings.h>

#include "ctl_util.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_res.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_cert/vfy_srvr";

namespace {

// Serves both as the failure code of the inner checks and as the alert handed back, so it must not
// be 0, which means accepted.
constexpr int kAlert = 50;
constexpr int kMaxViews = 16;

// lock: the slots (which TLS object has which view); a view itself belongs
// to its connection's set-up thread.
struct Registry {
    std::mutex lock;
    // A null entry marks a free slot; tls[i] and view[i] belong together and change under the same
    // lock.
    const SecKitTls* tls[kMaxViews] = {};
    SecVfyView* view[kMaxViews] = {};
};

Registry& reg() {
    static Registry r;
    return r;
}

// The lock is released before the caller uses the view, so the connection must not unregister or
// destroy the view while its handshake is running.
SecVfyView* findView(const SecKitTls* tls) {
    std::lock_guard<std::mutex> g(reg().lock);
    for (int i = 0; i < kMaxViews; ++i)
        if (reg().tls[i] == tls)
            return reg().view[i];
    return nullptr;
}

const char* kindName(int kind) {
    switch (kind) {
    case SEC_VFY_HVM: return "HVM";
    case SEC_VFY_SRST: return "SRST";
    case SEC_VFY_CAPF: return "CAPF";
    default: return "HTTPS";
    }
}

// The roles a connection's certificate may have in the trust list, and the
// address and name it was made to.
struct ConnFilter {
    // Only the first nRoles entries count. Callers with a single role pass it twice and set nRoles
    // to 1.
    uint32_t roles[2];
    int nRoles;
    const SecVfyView* v;
};

// Decides whether a record found by issuer and serial also fits the connection. The role must
// match; an address or DNS name that the record does not have restricts nothing.
bool keepForConn(const CtlRecord& rec, const void* ctx) {
    const auto* f = static_cast<const ConnFilter*>(ctx);
    bool role = false;
    for (int i = 0; i < f->nRoles; ++i)
        role = role || rec.role == f->roles[i];
    if (!role)
        return false;
    if (rec.ip != 0) {
        in_addr a{};
        if (inet_pton(AF_INET, f->v->targetIp, &a) != 1 || ntohl(a.s_addr) != rec.ip)
            return false;
    }
    // Names are compared only when both sides have one, and without regard to case. strnlen copes
    // with a stored name that has a NUL within its length as well as one that fills it without a
    // NUL.
    if (rec.dns.len > 0 && f->v->targetName[0]) {
        const size_t n = strnlen(reinterpret_cast<const char*>(rec.dns.value), rec.dns.len);
        if (n != strlen(f->v->targetName) ||
            strncasecmp(reinterpret_cast<const char*>(rec.dns.value), f->v->targetName, n) != 0)
            return false;
    }
    return true;
}

// The value of one part ("cn=" or "CN=" at the start of a ';' segment) of a
// "cn=..;ou=..;o=.." text.
void dnPart(const char* text, size_t len, const char* upper, const char* lower,
            const char** at, size_t* n) {
    *at = nullptr;
    *n = 0;
    // The length of upper is used for lower as well, so both labels must be equally long.
    const size_t k = strlen(upper);
    for (size_t i = 0; i + k <= len; ++i) {
        // A label counts only at the start of a segment. Otherwise a search for "O=" in
        // "cn=FOO=1;o=x" would hit inside the CN value.
        if ((i == 0 || text[i - 1] == ';') &&
            (strncmp(text + i, upper, k) == 0 || strncmp(text + i, lower, k) == 0)) {
            const char* start = text + i + k;
            const char* end = start;
            // The value ends at ';', at a NUL or at len, so OU in "cn=Web CA;ou=Web" gives "Web"
            // with length 3. The first matching segment wins.
            while (end < text + len && *end != ';' && *end != '\0')
                ++end;
            *at = start;
            *n = static_cast<size_t>(end - start);
            return;
        }
    }
}

bool samePart(const char* a, size_t aLen, const char* b, size_t bLen, const char* upper,
              const char* lower) {
    const char *pa = nullptr, *pb = nullptr;
    size_t na = 0, nb = 0;
    dnPart(a, aLen, upper, lower, &pa, &na);
    dnPart(b, bLen, upper, lower, &pb, &nb);
    // A missing part and an empty one both have length 0 and count as equal. The test for 0 also
    // keeps null pointers out of memcmp.
    return na == nb && (na == 0 || memcmp(pa, pb, na) == 0);
}

// Compares part by part, so the order in the text does not matter: "CN=Web CA;OU=Web;O=Example"
// equals "o=Example;ou=Web;cn=Web CA". The values are compared with regard to case, and attributes
// other than these three have no influence. This only selects a record; verifyCertHash() compares
// the certificates themselves.
bool sameDn(const char* a, size_t aLen, const char* b, size_t bLen) {
    return samePart(a, aLen, b, bLen, "CN=", "cn=") && samePart(a, aLen, b, bLen, "OU=", "ou=") &&
           samePart(a, aLen, b, bLen, "O=", "o=");
}

// Skipping SEC_ERR_NONE matters, because clpSetClntErr() would otherwise write a placeholder text
// into a view that has no error.
void copyErr(SecVfyView* v, const SecErrOut& e) {
    if (e.errClass != SEC_ERR_NONE)
        clpSetClntErr(v, e.errClass, e.subcode, e.desc);
}

// A certificate of the trust list or the SRST list that the connection may
// present: the record's role and address are the connection's.
const CtlRecord* ctlEntryFor(const CtlTable& t, const SecVfyView* v, const SecKitCert* cert,
                             uint32_t role1, uint32_t role2, int nRoles) {
    // The filter may live on the stack, since the lookup uses it only during the call. The
    // returned record points into t, so the caller must hold the read lock as long as it uses the
    // record.
    const ConnFilter f{{role1, role2}, nRoles, v};
    return getSubjectCTLentry(t, cert, keepForConn, &f);
}

// 802_1x: the chain must lead to one of the authentication-server roots.
int authSrvrVfy(SecVfyView* v, SecKitCert* const* chain, int count) {
    char dir[256];
    secRes_path(dir, sizeof dir, secRes_flashDir(), "misc");
    DIR* d = opendir(dir);
    SecKitCert* roots[8] = {};
    int nRoots = 0;
    // At most 8 roots are taken, in whatever order readdir gives them. If the folder cannot be
    // opened, the loop does not run, no root is loaded and the chain is refused.
    for (dirent* e = d ? readdir(d) : nullptr; e && nRoots < 8; e = readdir(d)) {
        const size_t n = strlen(e->d_name);
        // 15 is the 11-character prefix plus the 4-character suffix, so the two cannot overlap:
        // "authsrvroot.cer" is the shortest name taken.
        if (strncmp(e->d_name, "authsrvroot", 11) != 0 || n < 15 ||
            strcmp(e->d_name + n - 4, ".cer") != 0)
            continue;
        char path[512];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        SecFile f{};
        // A file that cannot be loaded or parsed is passed over and does not stop the other roots
        // from being tried.
        if (secLoadFile(path, &f) != 0)
            continue;
        if (SecKitCert* c = secKit_certFromDer(secRes_kitLib(), f.data, f.len))
            roots[nRoots++] = c;
        secFreeFile(&f);
    }
    if (d)
        closedir(d);
    int rc = kAlert;
    // chain[0] .. chain[i] each signed by the next, chain[i] by a root.
    for (int i = 0; i < count && rc != 0 && chain[i]; ++i) {
        // The link from the previous certificate is checked before chain[i] is tried against the
        // roots, so a root found higher up counts only if every link below it held. For a server
        // certificate and one intermediate, the server's issuer is tried first, then the link
        // between the two, then the intermediate's issuer.
        if (i > 0 && vfyCertWithIssCert(chain[i - 1], chain[i], nullptr) != 0)
            break;
        // A root with the right name but a failing signature does not end the search, as another
        // root file may have the same subject.
        for (int r = 0; r < nRoots && rc != 0; ++r)
            if (secKit_certNamesEqual(chain[i], SEC_KIT_ISSUER, roots[r], SEC_KIT_SUBJECT) == 0 &&
                vfyCertWithIssCert(chain[i], roots[r], nullptr) == 0)
                rc = 0;
    }
    // The roots belong to this call and are released whether or not one of them matched.
    for (int r = 0; r < nRoots; ++r)
        secKit_certFree(roots[r]);
    if (rc != 0) {
        SEC_LOG(SEC_EROR, "802_1x srvr cert not from an auth srvr root (%d roots), <%s>", nRoots,
                v->target);
        clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT,
                      nRoots ? "802_1x cert not from auth root" : "no auth srvr root");
    }
    return rc;
}

}  // namespace

// Stores an error only in a view that has none yet, so the check that fails first determines the
// text the connection sees. A null view is ignored.
void clpSetClntErr(SecVfyView* v, uint32_t errClass, uint32_t subcode, const char* text) {
    if (!v || v->errClass != SEC_ERR_NONE)
        return;
    v->errClass = errClass;
    v->subcode = subcode;
    // Without a text, a SEC_ERR_SYS error takes its subcode as an errno, so ENOENT gives the
    // system's text for it, and a subcode of 0 gives "N/A". The other classes get "n/a".
    const char* t = text && text[0] ? text
                    : errClass == SEC_ERR_SYS ? (subcode ? strerror(static_cast<int>(subcode))
                                                         : "N/A")
                                              : "n/a";
    snprintf(v->desc, sizeof v->desc, "%s", t);
}

// Opens the view for a new error, which sccp_cert_vfy() needs when a second check replaces the
// result of the first. The certificate summary in info is left alone.
void clpClearClntErr(SecVfyView* v) {
    if (!v)
        return;
    v->errClass = SEC_ERR_NONE;
    v->subcode = 0;
    v->desc[0] = '\0';
}

// Takes the first free slot and returns 1 when all 16 are in use. Only the pointer is stored, so
// the view must live until vfySrvr_unregister(). An object registered twice takes two slots, and
// findView() returns the lower one.
int vfySrvr_register(const SecKitTls* tls, SecVfyView* view) {
    std::lock_guard<std::mutex> g(reg().lock);
    for (int i = 0; i < kMaxViews; ++i) {
        if (!reg().tls[i]) {
            reg().tls[i] = tls;
            reg().view[i] = view;
            return 0;
        }
    }
    return 1;
}

// The loop does not stop at the first hit, so it also clears an object that was registered more
// than once. An unknown object changes nothing.
void vfySrvr_unregister(const SecKitTls* tls) {
    std::lock_guard<std::mutex> g(reg().lock);
    for (int i = 0; i < kMaxViews; ++i) {
        if (reg().tls[i] == tls) {
            reg().tls[i] = nullptr;
            reg().view[i] = nullptr;
        }
    }
}

// Sets only the server check; the other members of the hooks structure are handed over zeroed.
void vfySrvr_install() {
    SecResHooks h{};
    h.verifyServer = srvr_cert_vfy;
    secRes_setHooks(h);
}

// Returns 1 for accepted and 0 for refused, the reverse of the inner checks, where 0 is success.
// The alert says the same the other way round: 0 when accepted, non-zero when refused.
int srvr_cert_vfy(SecKitTls* tls, SecKitCert* const* chain, int count, int* alert) {
    SEC_LOG(SEC_INFO, "Verifying Certificate");
    int dummy = 0;
    // The failure alert is stored before anything is checked, so each early return leaves it set.
    // The dummy lets callers pass no alert pointer.
    int* out = alert ? alert : &dummy;
    *out = kAlert;
    if (!tls) {
        SEC_LOG(SEC_EROR, "NULL ssl");
        return 0;
    }
    SecVfyView* v = findView(tls);
    if (!v) {
        SEC_LOG(SEC_EROR, "conn not found!");
        return 0;
    }
    if (!chain || count <= 0) {
        SEC_LOG(SEC_EROR, "rcvd no srvr cert, <%s>", v->target);
        clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_NO_SRVR_CERT, "no srvr cert rcvd");
        return 0;
    }
    if (!chain[0]) {
        SEC_LOG(SEC_EROR, "null srvr cert, <%s>", v->target);
        clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_NO_SRVR_CERT, "null srvr cert");
        return 0;
    }
    // This loop only writes to the debug log. A null certificate after the first is noted here and
    // refuses nothing by itself.
    for (int i = 0; i < count; ++i) {
        if (chain[i])
            sslPrintCert(chain[i], 1);
        else
            SEC_LOG(SEC_DBUG, "** cert at index %d  NULL **", i);
    }
    int rc = kAlert;
    // The list checks need the server's own certificate, chain[0], while 802_1x needs the whole
    // chain to reach a root. An unknown appType leaves rc at kAlert, so it is refused, but with no
    // error recorded in the view.
    switch (v->appType) {
    case CLNT_PROXY_APP_SCCP: rc = sccp_cert_vfy(v, chain[0]); break;
    case CLNT_PROXY_APP_CAPF: rc = capf_cert_vfy(v, chain[0]); break;
    case CLNT_PROXY_APP_HTTPS_SSL3:
    case CLNT_PROXY_APP_HTTPS_TLS1: rc = https_cert_vfy(v, chain[0]); break;
    case CLNT_PROXY_APP_802_1X: rc = authSrvrVfy(v, chain, count); break;
    default:
        SEC_LOG(SEC_EROR, "unable to verify srvr cert for appType %d", static_cast<int>(v->appType));
        break;
    }
    if (rc == 0) {
        *out = 0;
        return 1;
    }
    *out = rc;
    return 0;
}

// Compares the received certificate with the stored one. SEC_VFY_SRST takes the stored one from
// srst, the other kinds from rec; the pointer that is not used may be null. Returns 0 on a match,
// otherwise kAlert with the reason in the view.
int verifyCertHash(SecVfyView* v, const SecKitCert* rcvd, int kind, const CtlRecord* rec,
                   const SrstMatch* srst) {
    const bool srstKind = kind == SEC_VFY_SRST;
    // The range test relies on SEC_VFY_HVM being the lowest kind and SEC_VFY_HTTPS the highest.
    if (!v || !rcvd || kind < SEC_VFY_HVM || kind > SEC_VFY_HTTPS || (srstKind ? !srst : !rec)) {
        SEC_LOG(SEC_EROR, "null/invalid arg(s)");
        clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_VERIFY_FAILED, "invalid verify args");
        return kAlert;
    }
    const char* k = kindName(kind);
    const char* list = srstKind ? "SRSTList" : "CTL";
    char text[64];
    unsigned char md[kSecKitMaxDigestLen];
    unsigned mdLen = 0;
    // The digest does not decide the match, which is done on whole bytes further down. A
    // certificate that cannot be hashed, or gives fewer than the 16 bytes of an MD5, is refused
    // here.
    if (secKit_certDigest(rcvd, SEC_KIT_MD5, md, &mdLen) != 0 || mdLen < 16) {
        SEC_LOG(SEC_EROR, "rcvd %s cert hash calc failed, <%s>", k, v->target);
        snprintf(text, sizeof text, "%s rcvd-cert hash fail", k);
        clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_HASHCHECK_FAILED, text);
        return kAlert;
    }
    const bool present = srstKind ? srst->fileLen > 0 : rec->cert.len > 0;
    if (!present) {
        SEC_LOG(SEC_EROR, "empty %s cert data in %s, for <%s>", k, list, v->target);
        // An empty record is reported by kind: HVM as not in the trust list, HTTPS as a failed
        // hash check, SRST and CAPF as an unknown certificate.
        const uint32_t sub = kind == SEC_VFY_HVM ? SEC_CERT_NOT_IN_CTL
                             : kind == SEC_VFY_HTTPS ? SEC_CERT_HASHCHECK_FAILED
                                                     : SEC_CERT_UNKNOWN_CERT;
        snprintf(text, sizeof text, "empty %s cert in %s", k, list);
        clpSetClntErr(v, SEC_ERR_CERT, sub, text);
        return kAlert;
    }
    // Either branch gives this function a reference of its own, so one secKit_certFree() at the
    // end serves both and the caller's srst->cert stays valid. An SRST entry whose file gave no
    // certificate ends up null and is refused below.
    SecKitCert* stored = srstKind ? (srst->cert ? secKit_certRef(srst->cert) : nullptr)
                                  : secKit_certFromDer(secRes_kitLib(), rec->cert.value,
                                                       rec->cert.len);
    if (!stored) {
        SEC_LOG(SEC_EROR, "failed to extract %s cert from %s for <%s>", k, list, v->target);
        snprintf(text, sizeof text, "bad %s cert in %s", k, list);
        clpSetClntErr(v, SEC_ERR_CERT,
                      kind == SEC_VFY_HTTPS ? SEC_CERT_HASHCHECK_FAILED : SEC_CERT_VERIFY_FAILED,
                      text);
        return kAlert;
    }
    unsigned char smd[kSecKitMaxDigestLen];
    unsigned smdLen = 0;
    int rc = 0;
    if (secKit_certDigest(stored, SEC_KIT_MD5, smd, &smdLen) != 0 || smdLen < 16) {
        SEC_LOG(SEC_EROR, "%s's %s cert hash calc failed, for <%s>", list, k, v->target);
        snprintf(text, sizeof text, "%s %s-cert hash fail", k, srstKind ? "SRSTList" : "CTL");
        clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_HASHCHECK_FAILED, text);
        rc = kAlert;
    } else if (!secKit_certSameDer(rcvd, stored)) {
        // Whole bytes, not the fingerprints: equal bytes have equal MD5s, but
        // an MD5 collision no longer passes.
        SEC_LOG(SEC_EROR, "%s cert doesn't match %s, <%s>", k, list, v->target);
        snprintf(text, sizeof text, "%s cert hash match fail", k);
        clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_HASHCHECK_FAILED, text);
        rc = kAlert;
    }
    // From the point where stored exists there is no early return, so it is released on success
    // and on failure.
    secKit_certFree(stored);
    return rc;
}

// The SRST list is asked first, by address. If it has an entry, that entry alone decides and the
// trust list is not consulted; without one, the certificate must be in the trust list under one of
// the two HVM roles.
int sccp_cert_vfy(SecVfyView* v, const SecKitCert* cert) {
    SrstMatch m[kSrstMaxEntries];
    const int n = findSRSTEntry(v->targetIp, m, kSrstMaxEntries);
    if (n > 0) {
        int rc = kAlert;
        const int cas = countSRSTCA();
        // The first match speaks for the address: if it is marked non-secure, no certificate is
        // compared at all.
        if (m[0].nonSecure) {
            SEC_LOG(SEC_EROR, "SRST marked non-secure in SRSTList, <%s>", v->target);
            clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT, "SRST marked non-secure");
        } else if (!m[0].certValid && cas == 0) {
            SEC_LOG(SEC_EROR, "no SRST cert or Issuer in SRSTList for <%s>", v->target);
            clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT, "cert or issuer not in SRSTList");
        } else {
            // Tries each entry that has a certificate until one matches. An earlier mismatch has
            // by then left its error in the view, which is why a match clears it.
            for (int i = 0; i < n && rc != 0; ++i)
                if (m[i].certValid)
                    rc = verifyCertHash(v, cert, SEC_VFY_SRST, nullptr, &m[i]);
            if (rc == 0) {
                clpClearClntErr(v);
            } else if (cas > 0) {
                // No entry's certificate matched, so a listed authority may still vouch for this
                // one. Its verdict replaces the earlier mismatch, and the clear is needed because
                // the view would otherwise keep the first error. A gateway signed by another CA
                // thus reports "no issuer for SRST cert" and not the hash mismatch.
                SecErrOut e{};
                rc = verifySRSTcert(cert, &e);
                clpClearClntErr(v);
                copyErr(v, e);
            } else {
                SEC_LOG(SEC_EROR, "no Issuer cert to verify SRST, <%s>", v->target);
            }
        }
        // All branches meet here, so the matches are released exactly once.
        srstMatchFree(m, n);
        return rc;
    }
    // rec points into the table, so the lock is held until verifyCertHash() has finished with it.
    CtlReadLock lock;
    const CtlRecord* rec = ctlEntryFor(lock.table(), v, cert, CTL_ROLE_HVM, CTL_ROLE_HVM_TFTP, 2);
    if (!rec) {
        SEC_LOG(SEC_EROR, "cert not in CTL or SRSTlist for <%s>", v->target);
        clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT, "cert not in CTL/SRSTList");
        return kAlert;
    }
    const int rc = verifyCertHash(v, cert, SEC_VFY_HVM, rec, nullptr);
    if (rc != 0)
        SEC_LOG(SEC_EROR, "HVM cert verify failed, <%s>", v->target);
    return rc;
}

int capf_cert_vfy(SecVfyView* v, const SecKitCert* cert) {
    CtlReadLock lock;
    // CAPF has a single role, given twice with a count of 1. As the role is part of the lookup, a
    // call server's certificate is reported as not listed even though the list contains it.
    const CtlRecord* rec = ctlEntryFor(lock.table(), v, cert, CTL_ROLE_CAPF, CTL_ROLE_CAPF, 1);
    if (!rec) {
        SEC_LOG(SEC_EROR, "CAPF cert not in CTL, <%s>", v->target);
        clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT, "CAPF cert not in CTL");
        return kAlert;
    }
    return verifyCertHash(v, cert, SEC_VFY_CAPF, rec, nullptr);
}

int https_cert_vfy(SecVfyView* v, const SecKitCert* cert) {
    int rc = kAlert;
    {
        // The inner block releases the lock before the summary is written, which needs only the
        // received certificate. rec must not be used after the block.
        CtlReadLock lock;
        const CtlRecord* rec =
            ctlEntryFor(lock.table(), v, cert, CTL_ROLE_HTTPS, CTL_ROLE_HTTPS, 1);
        if (!rec) {
            SEC_LOG(SEC_EROR, "HTTPS cert not in CTL, <%s>", v->target);
            clpSetClntErr(v, SEC_ERR_CERT, SEC_CERT_NOT_IN_CTL, "HTTPS cert not in CTL");
            return kAlert;
        }
        rc = verifyCertHash(v, cert, SEC_VFY_HTTPS, rec, nullptr);
    }
    if (rc != 0) {
        SEC_LOG(SEC_EROR, "HASH verification failed");
        return rc;
    }
    // Only an accepted HTTPS certificate fills v->info; the other connection types leave it as it
    // was.
    clpSaveSrvrCertInfo(cert, v);
    return 0;
}

// Searches in two passes: first by the issuer text and serial stored in each record, then by
// parsing each record's certificate. keep, if given, is applied in both passes. The result points
// into t, or is null.
const CtlRecord* getSubjectCTLentry(const CtlTable& t, const SecKitCert* cert,
                                    CtlRecordFilter keep, const void* ctx) {
    const unsigned char* serial = nullptr;
    size_t serialLen = 0;
    if (!cert || secKit_certSerial(cert, &serial, &serialLen) != 0 || serialLen == 0) {
        SEC_LOG(SEC_EROR, "failed to get Serial number in cert");
        return nullptr;
    }
    if (serialLen > 64) {
        SEC_LOG(SEC_EROR, "serial number too big");
        return nullptr;
    }
    // getDNfromCert() wants 14 bytes beyond the values, so an issuer whose CN, OU and O exceed 242
    // characters together ends the search here.
    char dn[256];
    int len = sizeof dn;
    if (getDNfromCert(cert, 1, dn, &len) != 0 || len == 0) {
        SEC_LOG(SEC_EROR, "failed to get issuer DN in cert");
        return nullptr;
    }
    if (const CtlRecord* r = getCTLentryByDN(t, dn, static_cast<size_t>(len), serial, serialLen,
                                             keep, ctx))
        return r;
    SEC_LOG(SEC_GENR, "default lookup failed, try lookup using DN");
    // Finds records whose stored issuer text differs from the certificate's names, because this
    // pass compares the names inside the certificates.
    return getCTLentryByCert(t, cert, keep, ctx);
}

const CtlRecord* getCTLentryByDN(const CtlTable& t, const char* issuerDn, size_t dnLen,
                                 const unsigned char* serial, size_t serialLen,
                                 CtlRecordFilter keep, const void* ctx) {
    if (!issuerDn || !serial)
        return nullptr;
    for (int i = 0; i < t.count; ++i) {
        const CtlRecord& r = t.entry[i];
        // The serials must agree in length and bytes, so 00 14 AB does not match 14 AB.
        if (r.serial.len != serialLen || memcmp(r.serial.value, serial, serialLen) != 0)
            continue;
        const char* iss = reinterpret_cast<const char*>(r.issuer.value);
        const size_t issLen = iss ? strnlen(iss, r.issuer.len) : 0;
        // A record that keep rejects does not end the search; a later one with the same issuer and
        // serial but a fitting role can still be found.
        if (sameDn(issuerDn, dnLen, iss ? iss : "", issLen) && (!keep || keep(r, ctx)))
            return &r;
    }
    return nullptr;
}

const CtlRecord* getCTLentryByCert(const CtlTable& t, const SecKitCert* cert,
                                   CtlRecordFilter keep, const void* ctx) {
    const unsigned char* serial = nullptr;
    size_t serialLen = 0;
    if (!cert || secKit_certSerial(cert, &serial, &serialLen) != 0)
        return nullptr;
    for (int i = 0; i < t.count; ++i) {
        const CtlRecord& r = t.entry[i];
        // Records with 99 bytes or fewer, including those without a certificate, are skipped
        // before parsing.
        if (r.cert.len <= 99)
            continue;
        SecKitCert* c = secKit_certFromDer(secRes_kitLib(), r.cert.value, r.cert.len);
        if (!c)
            continue;
        const unsigned char* s = nullptr;
        size_t sLen = 0;
        // s points into c, so the comparison has to be finished before c is released; only the
        // result is kept.
        const bool same = secKit_certSerial(c, &s, &sLen) == 0 && sLen == serialLen &&
                          memcmp(s, serial, sLen) == 0 &&
                          secKit_certNamesEqual(c, SEC_KIT_ISSUER, cert, SEC_KIT_ISSUER) == 0;
        secKit_certFree(c);
        if (same && (!keep || keep(r, ctx)))
            return &r;
    }
    return nullptr;
}

const CtlRecord* getCTLentryByRoleAndDN(const CtlTable& t, uint32_t role, const char* dn,
                                        size_t len) {
    if (!dn)
        return nullptr;
    // No serial is involved here, so the first record with this role and subject wins.
    for (int i = 0; i < t.count; ++i) {
        const CtlRecord& r = t.entry[i];
        const char* sub = reinterpret_cast<const char*>(r.subject.value);
        if (r.role == role && sub && sameDn(dn, len, sub, strnlen(sub, r.subject.len)))
            return &r;
    }
    return nullptr;
}

const CtlRecord* getIssuerCTLentry(const SecKitCert* cert, uint32_t subjectRole) {
    char dn[256];
    int len = sizeof dn;
    if (getDNfromCert(cert, 1, dn, &len) != 0 || len == 0)
        SEC_LOG(SEC_EROR, "failed to get issuer DN in cert");
    else if (subjectRole == CTL_ROLE_HVM)
        SEC_LOG(SEC_EROR, "** no support for HVM cert issuers **");
    else
        SEC_LOG(SEC_EROR, "cert issuer role unknown for subject role %d",
                static_cast<int>(subjectRole));
    return nullptr;
}

// Builds "cn=..;ou=..;o=.." from the subject when which is 0, otherwise from the issuer. On entry
// *len is the size of buf, on return the length of the text without its NUL. A buffer that is too
// small gives 1 and a length of 0.
int getDNfromCert(const SecKitCert* cert, int which, char* buf, int* len) {
    if (!cert || !buf || !len) {
        SEC_LOG(SEC_EROR, "null arg");
        return 1;
    }
    const SecKitName w = which == 0 ? SEC_KIT_SUBJECT : SEC_KIT_ISSUER;
    static const char* const kParts[3] = {"CN", "OU", "O"};
    static const char* const kLabels[3] = {"cn=", "ou=", "o="};
    char values[3][256];
    int lens[3];
    // 14 covers the labels (3 + 3 + 2), two ';' and the NUL, with 3 to spare. For "Web CA", "Web"
    // and "Example" need is 30, while the text with its NUL takes 27.
    size_t need = 14;
    for (int i = 0; i < 3; ++i) {
        lens[i] = secKit_certNamePart(cert, w, kParts[i], values[i], sizeof values[i]);
        need += lens[i] > 0 ? static_cast<size_t>(lens[i]) : 0;
    }
    // The sign is tested first, because a negative size cast to size_t would pass as a huge
    // buffer.
    if (*len < 0 || static_cast<size_t>(*len) < need) {
        SEC_LOG(SEC_EROR, "buf too small");
        if (*len > 0)
            buf[0] = '\0';
        *len = 0;
        return 1;
    }
    size_t at = 0;
    buf[0] = '\0';
    for (int i = 0; i < 3; ++i) {
        // A missing part is left out together with its label, and the ';' is written only after
        // earlier text, so no stray separator appears. With no part at all the result is an empty
        // text and 0, which callers catch by testing for length 0.
        if (lens[i] < 0)
            continue;
        at += static_cast<size_t>(snprintf(buf + at, static_cast<size_t>(*len) - at, "%s%s%s",
                                           at ? ";" : "", kLabels[i], values[i]));
    }
    *len = static_cast<int>(at);
    return 0;
}

// Gives 10001 for bad arguments as well as for a part the name does not have, and leaves *len
// unchanged in both cases.
int getDNpart(const SecKitCert* cert, int which, const char* part, char* value, int* len) {
    if (!cert || !part || !value || !len || *len <= 0)
        return 10001;
    const int n = secKit_certNamePart(cert, which == 0 ? SEC_KIT_SUBJECT : SEC_KIT_ISSUER, part,
                                      value, static_cast<size_t>(*len));
    if (n < 0)
        return 10001;
    *len = static_cast<int>(strlen(value));
    return 0;
}

void clpSaveSrvrCertInfo(const SecKitCert* cert, SecVfyView* v) {
    if (!cert || !v)
        return;
    ClntProxyConnInfo& ci = v->info;
    // Everything is cleared first, so a field that cannot be read stays empty and does not keep a
    // value from an earlier certificate.
    ci = ClntProxyConnInfo{};
    int64_t nb = 0, na = 0;
    if (secKit_certValidity(cert, &nb, &na) == 0) {
        // In the pairs the arrays become plain char pointers, so sizeof out would be a pointer's
        // size; the snprintf below therefore gets its limit as a number.
        for (auto [secs, out] : {std::pair{nb, ci.notBefore}, std::pair{na, ci.notAfter}}) {
            const time_t t = static_cast<time_t>(secs);
            struct tm tmv {};
            char text[32];
            // The cast back detects a time_t too narrow for the date. Such a date, or one that
            // cannot be converted, leaves its field empty.
            if (static_cast<int64_t>(t) == secs && gmtime_r(&t, &tmv) && asctime_r(&tmv, text)) {
                text[strcspn(text, "\n")] = '\0';
                snprintf(out, 100, "%s", text);
            }
        }
    }
    secKit_certNameLine(cert, SEC_KIT_SUBJECT, ci.subject, sizeof ci.subject);
    secKit_certNameLine(cert, SEC_KIT_ISSUER, ci.issuer, sizeof ci.issuer);
    snprintf(ci.cipherList, sizeof ci.cipherList, "%s", v->cipherList);
    const char* app = v->appType == CLNT_PROXY_APP_SCCP           ? "SCCP"
                      : v->appType == CLNT_PROXY_APP_HTTPS_SSL3 ||
                                v->appType == CLNT_PROXY_APP_HTTPS_TLS1
                          ? "HTTPS"
                      : v->appType == CLNT_PROXY_APP_802_1X ? "802_1x"
                      : v->appType == CLNT_PROXY_APP_CAPF   ? "CAPF"
                                                            : "(unknown type)";
    snprintf(ci.appTypeName, sizeof ci.appTypeName, "%s", app);
    snprintf(ci.certVersion, sizeof ci.certVersion, "%d", secKit_certVersion(cert));
    const char* md = "";
    const char* key = "";
    secKit_certSigAlgs(cert, &md, &key);
    // Only these three digests are named, so a SHA-256 certificate with an RSA key gives
    // "UnknownwithRSA".
    const char* mdName = !strcmp(md, "MD2") || !strcmp(md, "MD5") || !strcmp(md, "SHA1")
                             ? md : "Unknown";
    const char* keyName = !strcmp(key, "rsaEncryption") ? "RSA"
                          : !strcmp(key, "DSA")         ? "DSA"
                                                        : "Unknown";
    snprintf(ci.signatureAlgorithm, sizeof ci.signatureAlgorithm, "%swith%s", mdName, keyName);
    snprintf(ci.version, sizeof ci.version, "%s", v->tlsV1 ? "3.1" : "3.0");
    snprintf(ci.protocol, sizeof ci.protocol, "%s", v->tlsV1 ? "TLS" : "SSL");
    const unsigned char* s = nullptr;
    size_t sLen = 0;
    // Each byte takes two digits, and the limit leaves room for the NUL, so a serial that is too
    // long is cut after a whole byte. The bytes 14 and AB give "14AB".
    if (secKit_certSerial(cert, &s, &sLen) == 0)
        for (size_t i = 0; i < sLen && 2 * i + 2 < sizeof ci.serial; ++i)
            snprintf(ci.serial + 2 * i, 3, "%02X", s[i]);
}

// Only writes to the debug log and has no part in the decision. With detail 0 it stops after names
// and serial.
void sslPrintCert(const SecKitCert* cert, int detail) {
    if (!cert)
        return;
    char line[256];
    SEC_LOG(SEC_DBUG, "ssl cert info:");
    secKit_certNameLine(cert, SEC_KIT_SUBJECT, line, sizeof line);
    SEC_LOG(SEC_DBUG, "  Subject: %s", line);
    secKit_certNameLine(cert, SEC_KIT_ISSUER, line, sizeof line);
    SEC_LOG(SEC_DBUG, "  Issuer : %s", line);
    const unsigned char* s = nullptr;
    size_t sLen = 0;
    if (secKit_certSerial(cert, &s, &sLen) == 0) {
        // Up to 32 bytes are shown in hex; for a longer serial the line still gives the full byte
        // count.
        char hex[2 * 32 + 1] = {};
        for (size_t i = 0; i < sLen && i < 32; ++i)
            snprintf(hex + 2 * i, 3, "%02X", s[i]);
        SEC_LOG(SEC_DBUG, "  Serial (%d bytes): %s", static_cast<int>(sLen), hex);
        if (detail)
            SEC_LOG(SEC_DBUG, "  Serial type: integer");
    }
    if (!detail)
        return;
    SEC_LOG(SEC_DBUG, "  Version: %d", secKit_certVersion(cert));
    const char *md = "", *key = "";
    secKit_certSigAlgs(cert, &md, &key);
    SEC_LOG(SEC_DBUG, "  Signature: %s, digest %s", key, md);
    uint32_t ku = 0;
    // Key usage and basic constraints are logged only when the kit reports them for this
    // certificate.
    if (secKit_certKeyUsage(cert, &ku))
        SEC_LOG(SEC_DBUG, "  Key usage: 0x%02X", static_cast<unsigned>(ku));
    int ca = 0;
    if (secKit_certBasicConstraints(cert, &ca))
        SEC_LOG(SEC_DBUG, "  Basic constraints: CA %s", ca ? "TRUE" : "FALSE");
}
