// The midlet signature check and the file digest it uses.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "product_settings.h"
#include "sec_fips.h"
#include "sec_fips_priv.h"
#include "sec_log.h"
#include "sec_req.h"
#include "sec_req_api.h"

namespace {

// Checks a file's RSA signature by comparing the file's SHA-1 digest with the digest that the
// public key recovers from a Base64 signature. verifyMidletSignature decodes the signature, has
// computeFileHash digest the file, and only then builds the key with midletKey, so bad Base64 or
// an unreadable file ends the check early. computeFileHash reads block by block and calls the
// function held in gPause after each block. That pointer is the one piece of state here shared
// between calls; keys, digest contexts and buffers belong to a single call.
void sleepMs(unsigned ms) {
    struct timespec ts {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time still left back into ts, so a sleep cut short by a signal resumes
    // for the remainder instead of starting over.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Atomic because a digest on one thread may load it while another thread replaces it; the new
// function then takes effect at the next block.
std::atomic<SecFipsPause> gPause{sleepMs};

// A whole hexadecimal text into bytes; false for anything else.
bool hexBytes(const std::string& text, unsigned char* out, size_t room, size_t* len) {
    // Two digits make one byte, so an odd count is refused, and room counts bytes: 512 digits need
    // a room of 256.
    if (text.empty() || text.size() % 2 != 0 || text.size() / 2 > room)
        return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = hexVal(text[i]), lo = hexVal(text[i + 1]);
        // On a bad digit, out may already hold earlier bytes, but len is left as it was.
        if (hi < 0 || lo < 0)
            return false;
        out[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
    }
    *len = text.size() / 2;
    return true;
}

// The signing key from the product settings; null when they hold none.
SecKitPkey* midletKey() {
    // The modulus is spread over four settings, numbered 1 to 4, and joined in that order before
    // parsing. Only the joined text must be valid hex; one missing piece means no key.
    std::string n;
    char piece[kProductSettingMax];
    for (int i = 1; i <= 4; ++i) {
        const std::string name = std::string(kSecMidletKeyN) + std::to_string(i);
        if (prodSet_get(name.c_str(), piece, sizeof piece) != 0)
            return nullptr;
        n += piece;
    }
    unsigned char mod[256], exp[4];
    size_t modLen = 0, expLen = 0;
    // The order matters: piece is reused for the exponent, so the setting must be read before
    // hexBytes parses it. The modulus must fill exactly 256 bytes, while the exponent may be
    // shorter: "010001" gives an expLen of 3.
    if (prodSet_get(kSecMidletKeyE, piece, sizeof piece) != 0 ||
        !hexBytes(n, mod, sizeof mod, &modLen) || modLen != sizeof mod ||
        !hexBytes(piece, exp, sizeof exp, &expLen))
        return nullptr;
    // The caller owns the key and releases it with secKit_pkeyFree.
    return secKit_rsaPubFromModExp(nullptr, mod, modLen, exp, expLen);
}

}  // namespace

// Null brings back sleepMs, so gPause never holds null and the read loop can call it unchecked.
void secFips_setHashPause(SecFipsPause pause) { gPause = pause ? pause : sleepMs; }

// Returns 0 on success, 1 for a null argument or no digest context, 2 for a small buffer, 3 for a
// file that can't be used, 4 for a read or digest failure and 9 for an unknown algorithm. outLen
// carries the buffer size in and the digest length out; neither it nor out is written on failure.
int computeFileHash(const char* path, int alg, unsigned char* out, unsigned* outLen) {
    if (!path || !out || !outLen) {
        secSyslogLine(LOG_ERR, "computeFileHash(): invalid arg(s)\n");
        return 1;
    }
    if (alg != SEC_FILE_HASH_MD5 && alg != SEC_FILE_HASH_SHA1) {
        secSyslogLine(LOG_ERR, "computeFileHash(): unsupported dgst alg %d\n", alg);
        return 9;
    }
    const unsigned need = alg == SEC_FILE_HASH_MD5 ? kSecKitMd5Len : kSecKitSha1Len;
    if (*outLen < need) {
        secSyslogLine(LOG_ERR, "computeFileHash(): buffer too small\n");
        return 2;
    }
    // An absolute path to a regular file, never through a link.
    const int fd = path[0] == '/' ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1;
    struct stat st {};
    // The type is checked on the open descriptor, so it describes the very file that will be read,
    // even if the path is replaced meanwhile. O_NONBLOCK lets the open of a FIFO return at once,
    // to be refused here.
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            close(fd);
        secSyslogLine(LOG_ERR, "computeFileHash(): fopen failed <%s>\n", path);
        return 3;
    }
    // A context of this call's own: two checks at once never share one.
    SecKitMd* d = secKit_mdNew(alg == SEC_FILE_HASH_MD5 ? SEC_KIT_MD5 : SEC_KIT_SHA1);
    if (!d) {
        close(fd);
        secSyslogLine(LOG_ERR, "computeFileHash(): invalid arg(s)\n");
        return 1;
    }
    unsigned char block[4096];
    int rc = 0;
    for (;;) {
        const ssize_t n = read(fd, block, sizeof block);
        // A signal arrived before any data was read, so the same read is simply tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            secSyslogLine(LOG_ERR, "findDiskFileHash(): fread file failed <%s>, error %d\n", path, errno);
            rc = 4;
            break;
        }
        if (n == 0)
            break;
        if (secKit_mdUpdate(d, block, static_cast<size_t>(n)) != 0) {
            rc = 4;
            break;
        }
        // Other requests' threads get the machine between blocks.
        gPause.load()(5);
    }
    close(fd);
    unsigned char md[kSecKitMaxDigestLen];
    unsigned mdLen = 0;
    // The digest lands in md first, so a failure at this last step still leaves the caller's
    // buffer untouched.
    if (rc == 0 && (secKit_mdFinal(d, md, &mdLen) != 0 || mdLen != need))
        rc = 4;
    secKit_mdFree(d);
    if (rc == 0) {
        memcpy(out, md, need);
        *outLen = need;
    }
    return rc;
}

int verifyMidletSignature(const char* path, const char* sigB64, unsigned sigLen) {
    secSyslogLine(LOG_INFO, "verifyMidletSignature Using Midlet Dev signing key");
    unsigned char sig[kSecMidletSigLen];
    // Goes in as the room in sig and comes back as the decoded length, which the key operation
    // below needs.
    unsigned sigBytes = sizeof sig;
    if (!sigB64 || C_DecodeBase64(sig, &sigBytes, reinterpret_cast<const unsigned char*>(sigB64),
                                  sigLen) != 0) {
        secSyslogLine(LOG_ERR,
                      "Midlet JAR file signature verification failed (Base64 decode error).");
        return SEC_RES_VFY_FAILED;
    }
    unsigned char md[kSecKitSha1Len];
    unsigned mdLen = sizeof md;
    // A null path is refused inside computeFileHash, which is why the log line below guards
    // against it.
    if (computeFileHash(path, SEC_FILE_HASH_SHA1, md, &mdLen) != 0) {
        secSyslogLine(LOG_ERR, "Error while computing has for file %s", path ? path : "");
        return SEC_RES_VFY_FAILED;
    }
    SecKitPkey* key = midletKey();
    if (!key) {
        secKit_errClear();
        secSyslogLine(LOG_ERR, "Error converting signer public key to RSA internal format failed");
        return SEC_RES_VFY_FAILED;
    }
    // The public-key operation gives back the DigestInfo the signer wrapped
    // the digest in; anything else is a signature of something else.
    unsigned char back[kSecMidletSigLen];
    size_t backLen = sizeof back;
    // The length is compared first, so both memcmp calls stay within the recovered bytes and
    // nothing may follow the digest. With a 15-byte DigestInfo prefix and a 20-byte SHA-1 digest,
    // backLen must be exactly 35.
    const int ok = secKit_rsaPublicRecover(key, sig, sigBytes, back, &backLen) == 0 &&
                           backLen == sizeof kSha1DigestInfo + mdLen &&
                           memcmp(back, kSha1DigestInfo, sizeof kSha1DigestInfo) == 0 &&
                           memcmp(back + sizeof kSha1DigestInfo, md, mdLen) == 0
                       ? 1
                       : 0;
    secKit_pkeyFree(key);
    secKit_errClear();
    secSyslogLine(LOG_INFO, "RSA_verify ret=%d", ok);
    if (ok == 1) {
        secSyslogLine(LOG_INFO, "Midlet JAR file signature verification with Varlo key successful.");
        return SEC_RES_VFY_SUCCESS;
    }
    secSyslogLine(LOG_ERR, "Midlet JAR file signature verification with Varlo key failed.");
    return SEC_RES_VFY_FAILED;
}
