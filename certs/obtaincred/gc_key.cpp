// The handset's RSA key pair and its six key files.
#include <cstdio>
#include <cstring>

#include "certs_status.h"
#include "encfile.h"
#include "gc_common.h"
#include "gc_key.h"
#include "sec_kit.h"

// Generates the RSA key pair and writes it out as six encrypted files. GC_genKey checks the
// settings and the library handle, generates the pair under a surrender context through which a
// stop request can cancel, then goes through the files in enum order, encoding, saving and setting
// the mode of each. The first failure ends the walk; files already written stay, and their removal
// is left to the caller.
#define GC_SRCFILE "gc_key.c"

namespace {

// Indexed by GcKeyFile, so the order must match that enum.
const char* const kSuffix[kGcKeyFiles] = {"pub", "pvtPKCS8", "pvtPKCS1", "pvtexp", "pubexp", "mod"};

// Reverses the meaning: Surrender returns non-zero to cancel, while this callback returns 1 to go
// on.
int keepGoing(void* arg) { return Surrender(static_cast<GC_surrender*>(arg)) == 0 ? 1 : 0; }

int GC_generateRSAkeyPair(int bits, GC_app* app, GC_surrender* surr, SecKitPkey** pair) {
    GC_LOGF(GC_DBUG, 0, "GC_generateRSAkeyPair: generating RSA keypair for %d bits", bits);
    *pair = secKit_rsaGenerateEx(app->lib, bits, 2, keepGoing, surr);
    if (!*pair) {
        secKit_errClear();
        GC_LOG(GC_EROR, kGcErrFailed, "GC_generateRSAkeyPair: B_GenerateKeyPair failed");
        return kGcErrFailed;
    }
    return 0;
}

// Writes an EncFile, then clears and frees the buffer.
int saveEnc(unsigned char* der, size_t len, const char* path) {
    // The buffer is gone on success and failure alike, so a caller must not touch or free der
    // afterwards.
    const int st = WriteDataToEncryptFile(der, static_cast<unsigned int>(len), path);
    secKit_clearFree(der, len);
    return st == 0 ? 0 : kGcErrFile;
}

// A component as big-endian bytes, a 0x00 first when its top bit is set.
int savePvtParam(const SecKitBytes& part, const char* path) {
    if (!part.data || part.len == 0)
        return kGcErrFailed;
    // The leading zero keeps the number from reading as negative in a signed big-endian form. A
    // 256-byte modulus starting with C1 is saved as 257 bytes, 00 C1 and so on; the exponent 01 00
    // 01 stays at three.
    const bool pad = (part.data[0] & 0x80) != 0;
    const size_t n = part.len + (pad ? 1 : 0);
    unsigned char* buf = static_cast<unsigned char*>(secKit_malloc(n));
    if (!buf)
        return kGcErrMemory;
    // Without padding, the copy below overwrites this byte; the length check above guarantees
    // there is at least one.
    buf[0] = 0;
    memcpy(buf + (pad ? 1 : 0), part.data, part.len);
    return saveEnc(buf, n, path);
}

}  // namespace

const char* GC_keySuffix(int which) {
    return which >= 0 && which < kGcKeyFiles ? kSuffix[which] : "";
}

const char* GC_keyPath(const GC_config* cfg, int which, char* out, unsigned size) {
    // An empty workDir drops its slash too: "/a", "", "k" and "p" give "/a/k/p.pub", while workDir
    // "w" gives "/a/w/k/p.pub". A path too long for size is cut but still terminated.
    snprintf(out, size, "%s/%s%s%s/%s.%s", cfg->baseDir, cfg->workDir, cfg->workDir[0] ? "/" : "",
             cfg->keyDir, cfg->phoneKeyBaseName, GC_keySuffix(which));
    return out;
}

int GC_genKey(const GC_config* cfg, GC_app* app) {
    GC_LOGF(GC_DBUG, 0, "GC_genKey: will try %d times with timeout <%d> sec", 1, 0);
    if (!cfg || (cfg->keyType != 1 && cfg->keyType != 2)) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_genKey: invalid key type");
        return kGcErrBadArg;
    }
    if (cfg->keySize != 512 && cfg->keySize != 1024 && cfg->keySize != 2048) {
        GC_LOGF(GC_EROR, kGcErrBadArg, "GC_genkey: unsupported key size <%d>, should be 512/1024/2048",
                cfg->keySize);
        return kGcErrBadArg;
    }
    if (!app || !app->libReady || !app->lib) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_genKey: C_getRandomObject failed");
        return kGcErrBadArg;
    }
    if (cfg->keyType == 2) {
        // The configuration check refuses DSA before this step.
        GC_LOG(GC_EROR, kGcErrFailed, "GC_generateDSAkeyPair: DSA keys not supported");
        return kGcErrFailed;
    }
    GC_surrender* surr = nullptr;
    int st = GC_initializeSurrender(&surr);
    if (st != 0)
        return st;
    // With no time-out, only a stop request can cancel the generation.
    surr->timeout = 0;
    GC_LOG(GC_DBUG, 0, "GC_genKey: last try, so let run to completion");
    GC_LOGF(GC_INFO, 0, "GC_genKey: generating <%d> bit RSA keypair\n\r", cfg->keySize);
    GC_LOG(GC_INFO, 0, "GC_genKey: **** PLEASE WAIT......");
    SecKitPkey* pair = nullptr;
    st = GC_generateRSAkeyPair(cfg->keySize, app, surr, &pair);
    // The context serves the generation alone, so it is freed before the result is looked at and
    // neither outcome leaks it.
    GC_freeSurrender(surr);
    if (st != 0) {
        GC_LOG(GC_EROR, st, "GC_genKey: GC_generateRSAkeyPair failed");
        return st;
    }
    GC_LOG(GC_DBUG, 0, "GC_genKey: GC_generateRSAkeyPair ok");

    SecKitBytes parts[kSecKitRsaParts] = {};
    if (secKit_rsaComponents(pair, parts) != 0) {
        secKit_pkeyFree(pair);
        GC_LOG(GC_EROR, kGcErrFailed, "GC_genKey: GC_savePvtParamToFile failed for pvt exponent");
        return kGcErrFailed;
    }
    struct Step {
        const char* saved;
        const char* saveFail;
        const char* modeFail;  // null: the mode is set later
        unsigned mode;
    };
    // One row for each file in GcKeyFile order, as the loop index selects it. The first text is a
    // format that takes the path. Files with private parts become readable by the owner only, the
    // public exponent and modulus by everyone.
    const Step steps[kGcKeyFiles] = {
        {"GC_genKey: saved public key to <%s>", "GC_genKey: GC_SaveEncryptKeyToFile failed for pub key",
         nullptr, 0},
        {"GC_genKey: saved pkcs8 private key to <%s>",
         "GC_genKey: GC_SaveEncryptKeyToFile failed for pkcs8 pvt key",
         "GC_genKey: GC_setPermission failed for pkcs8 pvt key file", 0400},
        {"GC_genKey: saved pkcs1 private key to <%s>",
         "GC_genKey: GC_savePKCS1KeyToFile failed for pkcs1 pvt key",
         "GC_genKey: GC_setPermission failed for pkcs1 pvt key file", 0400},
        {"GC_genKey: saved private exponent to <%s>",
         "GC_genKey: GC_savePvtParamToFile failed for pvt exponent",
         "GC_genKey: GC_setPermission failed for pvt exp file", 0400},
        {"GC_genKey: saved public exponent to <%s>",
         "GC_genKey: GC_savePvtParamToFile failed for pub exponent",
         "GC_genKey: GC_setPermission failed for pub exp file", 0444},
        {"GC_genKey: saved modulus to <%s>", "GC_genKey: GC_savePvtParamToFile failed for modulus",
         "GC_genKey: GC_setPermission failed for modulus file", 0444},
    };
    // Of the 16 extra bytes 13 are needed: four separators, the longest suffix of eight characters
    // and the terminator.
    char path[4 * kGcTextLen + 16];
    for (int i = 0; i < kGcKeyFiles && st == 0; ++i) {
        GC_keyPath(cfg, i, path, sizeof path);
        unsigned char* der = nullptr;
        size_t len = 0;
        switch (i) {
        case GC_KF_PUB:
        case GC_KF_PKCS8:
            st = secKit_pkeyToDer(pair, i == GC_KF_PUB ? SEC_KIT_SPKI : SEC_KIT_PKCS8, &der, &len) == 0
                     ? saveEnc(der, len, path)
                     : kGcErrFailed;
            break;
        case GC_KF_PKCS1:
            st = secKit_rsaToPkcs1Der(pair, 1, &der, &len) == 0 ? saveEnc(der, len, path)
                                                                 : kGcErrFailed;
            break;
        // The kit's components are ordered modulus, public exponent, private exponent, which is
        // the reverse of the order in which they are written.
        case GC_KF_PVTEXP: st = savePvtParam(parts[2], path); break;
        case GC_KF_PUBEXP: st = savePvtParam(parts[1], path); break;
        default: st = savePvtParam(parts[0], path); break;
        }
        if (st != 0) {
            GC_LOG(GC_EROR, st, steps[i].saveFail);
            break;
        }
        GC_LOGF(GC_DBUG, 0, steps[i].saved, path);
        // A failed mode needs no break: st is assigned here, and the loop condition ends the walk.
        if (steps[i].modeFail && (st = GC_setPermission(path, steps[i].mode)) != 0)
            GC_LOG(GC_EROR, st, steps[i].modeFail);
    }
    // Reached after failures as well, since the loop leaves without returning; the private
    // components are wiped on both paths.
    secKit_bytesClear(parts, kSecKitRsaParts);
    secKit_pkeyFree(pair);
    return st;
}
