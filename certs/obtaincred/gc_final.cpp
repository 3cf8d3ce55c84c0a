// The installation's info file and summary, the modes of the finished tree
// and its removal.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "certs_status.h"
#include "gc_common.h"
#include "gc_key.h"
#include "gc_verify.h"

// Closes an installation: writes a readable summary of the certificate, keys and paths, copies it
// to the log, and sets the modes of the finished tree; it can also remove that tree.
// GC_createInfoFile takes its facts from the configuration and the shared GC_info record, so the
// fingerprints, serial number and dates must be in that record beforehand. GC_printSummary reads
// the file back, so it has to run after it. GC_setAccessRights belongs after the last write, since
// it leaves files and folders read-only.
#define GC_SRCFILE "gc_final.c"

namespace {

std::string basePath(const GC_config* cfg, const char* name) {
    return std::string(cfg->baseDir) + "/" + name;
}
// The local buffer is copied into the returned string, so the result outlives the call; keyPath
// does the same.
std::string dirPath(const GC_config* cfg, GcDir d, const char* name) {
    char dir[3 * kGcTextLen + 3];
    return std::string(GC_dirPath(cfg, d, dir, sizeof dir)) + "/" + name;
}
std::string keyPath(const GC_config* cfg, int which) {
    char p[4 * kGcTextLen + 16];
    return GC_keyPath(cfg, which, p, sizeof p);
}
const char* orNotDetermined(const char* s) { return s[0] ? s : "<not determined>"; }

}  // namespace

// A null configuration or an empty file name counts as "no summary wanted": it warns and returns
// 0. A file that can't be opened or written returns kGcErrFile.
int GC_createInfoFile(const GC_config* cfg) {
    if (!cfg || !cfg->infoFile[0]) {
        GC_LOG(GC_WARN, 0, "GC_createInfoFile: no file specified");
        return 0;
    }
    const std::string path = basePath(cfg, cfg->infoFile);
    // Mode "w" empties an existing file, so a repeated run replaces the old summary.
    FILE* f = fopen(path.c_str(), "w");
    if (!f) {
        GC_LOGF(GC_EROR, kGcErrFile, "GC_createInfoFile: fopen failed <%s>", path.c_str());
        return kGcErrFile;
    }
    const GC_installInfo* in = GC_info();
    const bool rsa = cfg->keyType == 1;
    fprintf(f, "\n cert installation info summary\n ------------------------------\n\n");
    fprintf(f, " CA url                     : %s\n\n", cfg->caUrl);
    fprintf(f, " Issuer CA                  : %s\n", cfg->caIssuerName);
    fprintf(f, " Issuer CA cert fingerprint : %s\n\n",
            in->issuerFingerprint[0] ? in->issuerFingerprint : "<<not determined>");
    fprintf(f, " phone cert common name     : %s\n", cfg->subjectText[GC_SUBJ_CN]);
    fprintf(f, " phone cert fingerprint     : %s\n", orNotDetermined(in->phoneFingerprint));
    fprintf(f, " phone cert serial number   : %s\n", orNotDetermined(in->phoneSerial));
    fprintf(f, " phone RSA key size         : %d bits\n", cfg->keySize);
    fprintf(f, " phone signing alg          : %s with %s\n", cfg->hashType == 1 ? "MD5" : "SHA1",
            rsa ? "RSA" : "DSA");
    fprintf(f, " cert validty start time    : %s\n", orNotDetermined(in->validFrom));
    fprintf(f, " cert validty end time      : %s\n\n", orNotDetermined(in->validTo));
    // Refilled for each line below, so a single fprintf should take no more than one path from it.
    char p[4 * kGcTextLen + 16];
    fprintf(f, " CA recipient cert   (encr) : %s\n", GC_certPath(cfg, GC_recipientCertName(cfg), p, sizeof p));
    fprintf(f, " CA trusted cert     (auth) : %s\n", GC_certPath(cfg, GC_trustedCertName(cfg), p, sizeof p));
    fprintf(f, " CA issuer cert      (sign) : %s\n\n", GC_certPath(cfg, cfg->caRootCertFile, p, sizeof p));
    fprintf(f, " phone public key           : %s\n", keyPath(cfg, GC_KF_PUB).c_str());
    fprintf(f, " phone private key (PKCS#8) : %s\n", keyPath(cfg, GC_KF_PKCS8).c_str());
    // These four files are listed for RSA keys only; GC_setAccessRights makes the same choice and
    // must stay in step.
    if (rsa) {
        fprintf(f, " phone private key (PKCS#1) : %s\n", keyPath(cfg, GC_KF_PKCS1).c_str());
        fprintf(f, " phone raw private exponent : %s\n", keyPath(cfg, GC_KF_PVTEXP).c_str());
        fprintf(f, " phone raw public  exponent : %s\n", keyPath(cfg, GC_KF_PUBEXP).c_str());
        fprintf(f, " phone raw modulus          : %s\n", keyPath(cfg, GC_KF_MOD).c_str());
    }
    fprintf(f, " phone cert issued by CA    : %s\n", GC_certPath(cfg, cfg->phoneCertFile, p, sizeof p));
    const std::string self = std::string(cfg->phoneCertFile) + ".self";
    fprintf(f, " phone self-signed cert     : %s\n\n", GC_certPath(cfg, self.c_str(), p, sizeof p));
    fprintf(f, " 'all well' indication file : %s\n\n", basePath(cfg, cfg->allWellFile).c_str());
    fprintf(f, " cert installer application : obtaincred.vxr, %s\n\n", kGcInstallerVersion);
    // The error flag has to be read before fclose ends the stream. fclose is then called first in
    // the condition, so the file is closed even after a failed write, and its own result catches
    // errors in flushing the last buffered text.
    const bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad) {
        GC_LOGF(GC_EROR, kGcErrFile, "GC_createInfoFile: fopen failed <%s>", path.c_str());
        return kGcErrFile;
    }
    GC_LOGF(GC_INFO, 0, "GC_createInfoFile: created info file <%s>", path.c_str());
    return 0;
}

// Only informative: a summary that can't be opened gives a warning, and the caller gets no status.
void GC_printSummary(const GC_config* cfg) {
    if (!cfg)
        return;
    const std::string path = basePath(cfg, cfg->infoFile);
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        GC_LOGF(GC_WARN, 0, "GC_printSummary: fopen failed, <%s>", path.c_str());
        return;
    }
    // fgets keeps the newline, so each full line is logged ending in "\n\r". A line over 511
    // characters arrives in pieces, each followed by its own "\r".
    char line[512];
    while (fgets(line, sizeof line, f)) GC_logPrintf("%s\r", line);
    fclose(f);
}

// Builds the full list of paths and modes first, then applies it in order: files, their folders,
// workDir and finally baseDir.
int GC_setAccessRights(const GC_config* cfg) {
    if (!cfg)
        return kGcErrBadArg;
    struct Entry {
        std::string path;
        unsigned mode;
    };
    std::vector<Entry> e;
    e.push_back({basePath(cfg, cfg->allWellFile), 0444});
    e.push_back({basePath(cfg, cfg->infoFile), 0444});
    e.push_back({dirPath(cfg, GC_DIR_MISC, cfg->phoneExtnFile), 0444});
    e.push_back({dirPath(cfg, GC_DIR_MISC, cfg->phoneNameFile), 0444});
    e.push_back({keyPath(cfg, GC_KF_PUB), 0444});
    // Files holding private key material are readable by the owner only (0400); the public parts
    // and certificates are readable by everyone (0444).
    e.push_back({keyPath(cfg, GC_KF_PKCS8), 0400});
    if (cfg->keyType == 1) {
        e.push_back({keyPath(cfg, GC_KF_PKCS1), 0400});
        e.push_back({keyPath(cfg, GC_KF_PVTEXP), 0400});
        e.push_back({keyPath(cfg, GC_KF_PUBEXP), 0444});
        e.push_back({keyPath(cfg, GC_KF_MOD), 0444});
    }
    // Kept in a named string because the loop below holds a bare pointer to its text.
    const std::string self = std::string(cfg->phoneCertFile) + ".self";
    for (const char* n : {cfg->phoneCertFile, self.c_str(), cfg->caRecipientCertFile,
                          cfg->caTrustedCertFile, cfg->caRootCertFile})
        e.push_back({dirPath(cfg, GC_DIR_CERT, n), 0444});
    // One buffer serves all three folders, as each Entry copies the path into its own string
    // before the next call. Folders get 0555 rather than 0444: without the search bit the files
    // inside could not be reached.
    char d[3 * kGcTextLen + 3];
    e.push_back({GC_dirPath(cfg, GC_DIR_MISC, d, sizeof d), 0555});
    e.push_back({GC_dirPath(cfg, GC_DIR_KEY, d, sizeof d), 0555});
    e.push_back({GC_dirPath(cfg, GC_DIR_CERT, d, sizeof d), 0555});
    // With an empty workDir this path would be baseDir again, which has its own entry below.
    if (cfg->workDir[0])
        e.push_back({basePath(cfg, cfg->workDir), 0555});
    e.push_back({cfg->baseDir, 0555});
    for (const Entry& x : e) {
        // A missing file is skipped (GC_setPermission answers 0).
        const int st = GC_setPermission(x.path.c_str(), x.mode);
        // Stops at the first failure; entries already handled keep their new modes.
        if (st != 0) {
            GC_LOG(GC_EROR, st, "GC_setAccessRights: failed");
            return st;
        }
    }
    return 0;
}

// Without a configuration or a base directory there is nothing to remove, and that counts as
// success. A failed removal is logged as a warning, but its status still goes back to the caller.
int GC_deleteInstall(const GC_config* cfg) {
    if (!cfg || !cfg->baseDir[0])
        return 0;
    // The delete opens each read-only folder (0700) before emptying it.
    const int st = GC_deleteDirTree(cfg->baseDir);
    if (st != 0) {
        GC_LOG(GC_WARN, st, "GC_deleteInstall: installation removal failed");
        return st;
    }
    GC_LOG(GC_DBUG, 0, "GC_deleteInstall: installation removed (if any)");
    return 0;
}
