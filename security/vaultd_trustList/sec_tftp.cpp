/*
 * Keeps a list of TFTP servers, each with a certificate file or marked non-secure, and answers
 * whether a server counts as secure. One static list behind one mutex holds the state; functions
 * ending in Locked must be called with that mutex held. Adding or deleting an entry saves the
 * cache file at once, and initTFTP empties the list and fills it again from that file. lookupTFTP
 * combines membership in this list with the state of the CTL.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ctl_util.h"
#include "sec_ctl.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_res.h"
#include "sec_srvlist.h"
#include "sec_util.h"

static const char kSecLogModule[] = "vaultd_trustList/sec_tftp";

namespace {

// lock: every entry, the save flag and the cache file (as for the SRST list).
struct TftpList {
    std::mutex lock;
    SrvListEntry entries[kTftpMaxEntries] = {};
    // Off while loadTFTPcache replays the file through addLocked; otherwise the first add would
    // overwrite the cache with a list of one entry.
    bool save = true;
};

TftpList& tl() {
    static TftpList s;
    return s;
}

void cachePath(char* out, size_t size) { secRes_path(out, size, secRes_varDir(), "tftpCache"); }

int saveLocked() {
    if (!tl().save)
        return 0;
    char path[256];
    cachePath(path, sizeof path);
    return srvList_saveCache("TFTP", path, tl().entries, kTftpMaxEntries);
}

// The checks, the load and the decoding work on a local entry, so a failure leaves the list and
// the cache as they were. The literal path "non_secure" marks an entry without a certificate and
// skips the file steps.
int addLocked(const char* ip, const char* certPath, SecErrOut* err) {
    if (!ip || !ip[0]) {
        SEC_LOG(SEC_EROR, "NULL/bad ipAddr for TFTP");
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL/bad ip addr");
        return 1;
    }
    if (!certPath || !certPath[0]) {
        SEC_LOG(SEC_EROR, "no cert/non-secure info for TFTP");
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "no cert/non-secure info");
        return 1;
    }
    const bool nonSecure = strcmp(certPath, "non_secure") == 0;
    int notFound = 0;
    if (!nonSecure && srvList_checkCertPath("TFTP", ip, certPath, err, &notFound) != 0)
        return 1;
    SrvListEntry* slot = nullptr;
    for (auto& e : tl().entries)
        if (!e.inUse && !slot)
            slot = &e;
    if (!slot) {
        SEC_LOG(SEC_EROR, "failed to add TFTP %s, list is full", ip);
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE, "TFTP list full");
        return 1;
    }
    SrvListEntry e{};
    snprintf(e.ip, sizeof e.ip, "%.19s", ip);
    snprintf(e.certPath, sizeof e.certPath, "%.127s", certPath);
    e.nonSecure = nonSecure ? 1 : 0;
    if (!nonSecure) {
        int loadErr = 0;
        if (srvList_loadFile(certPath, &e.file, &loadErr) != 0) {
            SEC_LOG(SEC_EROR, "TFTP %s certFile <%s> failed to load, errno %d %s", ip, certPath,
                    loadErr, loadErr == 0 ? " (empty file?)" : "");
            if (loadErr == 0)
                secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_TOO_SMALL, "empty TFTP cert");
            else
                secErrOut_set(err, SEC_ERR_SYS, static_cast<uint32_t>(loadErr),
                              strerror(loadErr));
            srvList_free(&e);
            return 1;
        }
        e.cert = secKit_certFromDer(secRes_kitLib(), e.file.data, e.file.len);
        if (!e.cert) {
            SEC_LOG(SEC_EROR, "TFTP %s certFile <%s> has bad cert?!", ip, certPath);
            secErrOut_set(err, SEC_ERR_CERT, SEC_CERT_BAD_SRVR_CERT, "bad TFTP cert");
            srvList_free(&e);
            return 1;
        }
        e.certValid = 1;
    }
    // After the copy the slot owns the bytes and the certificate reference held in e, so e must
    // not be passed to srvList_free any more.
    e.inUse = 1;
    *slot = e;   // the entry appears whole, under the lock
    saveLocked();
    return 0;
}

}  // namespace

// Adds to what the list already holds, which is why initTFTP empties it first. An entry whose
// certificate file no longer loads is left out of the list, and drops out of the cache at the next
// save.
int loadTFTPcache() {
    std::lock_guard<std::mutex> g(tl().lock);
    char path[256];
    cachePath(path, sizeof path);
    if (secFindFile(path) != 0)
        return 0;
    char ips[kTftpMaxEntries][20];
    char paths[kTftpMaxEntries][128];
    int n = 0;
    const int rc = srvList_readCache("TFTP", path, ips, paths, kTftpMaxEntries, &n);
    tl().save = false;
    for (int i = 0; i < n; ++i)
        addLocked(ips[i], paths[i], nullptr);
    tl().save = true;
    return rc;
}

int saveTFTPcache() {
    std::lock_guard<std::mutex> g(tl().lock);
    return saveLocked();
}

// Takes no lock, because clearTFTPList calls it with the mutex held and one thread cannot lock a
// std::mutex twice.
int delTFTPcache() {
    char path[256];
    cachePath(path, sizeof path);
    return secDelFile(path);
}

int initTFTP() {
    {
        // The block releases the mutex before loadTFTPcache takes it again.
        std::lock_guard<std::mutex> g(tl().lock);
        for (auto& e : tl().entries)
            srvList_free(&e);
        tl().save = true;
    }
    loadTFTPcache();
    return 0;
}

int addTFTP(const char* ip, const char* certPath, SecErrOut* err) {
    std::lock_guard<std::mutex> g(tl().lock);
    return addLocked(ip, certPath, err);
}

int delTFTP(const char* ip, SecErrOut* err) {
    if (!ip || !ip[0]) {
        SEC_LOG(SEC_EROR, "NULL/empty ipAddr for TFTP");
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL/empty ip addr");
        return 1;
    }
    std::lock_guard<std::mutex> g(tl().lock);
    for (auto& e : tl().entries) {
        if (e.inUse && strncmp(e.ip, ip, sizeof e.ip) == 0) {
            srvList_free(&e);
            saveLocked();
            return 0;
        }
    }
    // An address that is not listed is no error: the wanted state is already reached.
    SEC_LOG(SEC_GENR, "TFTP %s not in list", ip);
    return 0;
}

int clearTFTPList() {
    std::lock_guard<std::mutex> g(tl().lock);
    for (auto& e : tl().entries)
        srvList_free(&e);
    delTFTPcache();
    return 0;
}

int countTFTPUsed() {
    std::lock_guard<std::mutex> g(tl().lock);
    int n = 0;
    for (const auto& e : tl().entries)
        n += e.inUse ? 1 : 0;
    return n;
}

int findTFTPEntry(const char* ip) {
    if (!ip || !ip[0]) {
        SEC_LOG(SEC_EROR, "NULL/empty ip address");
        return -1;
    }
    std::lock_guard<std::mutex> g(tl().lock);
    for (int i = 0; i < kTftpMaxEntries; ++i)
        if (tl().entries[i].inUse && strncmp(tl().entries[i].ip, ip, 20) == 0)
            return i;
    return -1;
}

// The CTL is asked first, so without one even a null address gives NONSECURE. With a CTL, a listed
// server is SECURE only if ctlTftpKeyFlag() is set; the entry's nonSecure mark is not consulted.
// An unlisted address gives NOT_FOUND with err still at SEC_ERR_NONE.
int lookupTFTP(const char* ip, SecErrOut* err) {
    secErrOut_set(err, SEC_ERR_NONE, 0, "");
    if (!ctlHasCtl()) {
        SEC_LOG(SEC_GENR, "no CTL, treat TFTP %s as non-secure", ip ? ip : "");
        secErrOut_set(err, SEC_ERR_CTL, SEC_CTL_NOT_FOUND, "no CTL");
        return SEC_RES_NONSECURE;
    }
    if (!ip || !ip[0]) {
        secErrOut_set(err, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "NULL/empty ip addr");
        return SEC_RES_NOT_FOUND;
    }
    // findTFTPEntry takes and drops the lock itself, so the slot may change once it returns; only
    // the sign of the index is used here.
    if (findTFTPEntry(ip) < 0) {
        SEC_LOG(SEC_GENR, "TFTP %s not in list, NOT_FOUND", ip);
        return SEC_RES_NOT_FOUND;
    }
    // The entry's own certificate does not take part: the trust list's TFTP
    // key signs what the server hands out.
    return ctlTftpKeyFlag() ? SEC_RES_SECURE : SEC_RES_NONSECURE;
}
