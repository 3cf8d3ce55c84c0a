/*
 * Recovers the symmetric key of an encrypted signed file and uses it to replace the file with its
 * plain content. pkeyDecrSymKey opens the wrapped key with the device's MIC or LSC private key and
 * hands the caller a buffer to release with symKeyFree. symkeyDecrFile decrypts into a temporary
 * file, hashes the plain bytes as it writes them, and renames over the original only if the hash
 * matches. Apart from that, saveSymmKey keeps the last key in one mutex-guarded memory record, and
 * the first use of that record removes any plain key file from disk. Failures in the two
 * decryption calls go to both the caller's record and the daemon's.
 */
#include "sec_filedecr.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "sec_fileauth.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_res.h"

static const char kSecLogModule[] = "vaultd_fileauth/sec_filedecr";

namespace {

// Our own buffers come from malloc, not the kit's pool.
void wipeFree(void* p, size_t n) {
    if (!p)
        return;
    secKit_cleanse(p, n);
    free(p);
}

constexpr int kAes128Bits = 128;
constexpr int kAesBlock = 16;
constexpr int kIvLen = 16;
constexpr int kMaxPadLen = 128;
constexpr uint32_t kSysShortIo = 0xFFFFFFFFu;   // -1: an incomplete read or write

// The daemon's record is set even when the caller passes no err. desc must not be null, since it
// is printed with %s.
void rec(SecErrRecord* err, uint32_t cls, uint32_t sub, const char* desc) {
    fileAuthErr_set(cls, sub, desc);
    if (err) {
        err->errClass = cls;
        err->subcode = sub;
        snprintf(err->desc, sizeof err->desc, "%s", desc);
    }
}
void vrec(SecErrRecord* err, uint32_t sub, const char* desc) { rec(err, SEC_ERR_VERIFY, sub, desc); }

// Any source but 0 is named LSC, so the caller has to reject other values first.
const char* sourceName(int src) { return src == 0 ? "MIC" : "LSC"; }

// The in-memory key record; its lock is taken by the calls below only.
struct KeyCache {
    std::mutex lock;   // guards all fields
    bool loaded = false;
    // -1 marks an empty record. saveSymmKey refuses negative ids, so its "unchanged" test cannot
    // match a record that holds no key.
    int algId = -1;
    int len = 0;
    unsigned char key[kSymKeyMaxLen]{};
};
KeyCache& cache() {
    static KeyCache c;
    return c;
}

// The caller must hold c.lock. It is not taken here because a std::mutex must not be locked twice
// by one thread.
void loadLocked(KeyCache& c) {
    if (c.loaded)
        return;
    // Set before the work, so the removal is tried once and not repeated on each save, even if the
    // unlink fails.
    c.loaded = true;
    c.algId = -1;
    c.len = 0;
    secKit_cleanse(c.key, sizeof c.key);
    // The key in the clear on disk is never kept: a file from any version goes.
    const std::string path = std::string(secRes_varDir()) + "/symmKey";
    struct stat st {};
    // lstat sees a link itself, even one that points nowhere, and unlink then removes the link and
    // not its target.
    if (lstat(path.c_str(), &st) == 0) {
        SEC_LOG(SEC_WARN, "removing plain key file, <%s>", path.c_str());
        if (unlink(path.c_str()) != 0)
            SEC_LOG(SEC_EROR, "failed to remove key file, errno %d, <%s>", errno, path.c_str());
    }
}

// Reads exactly n bytes; 0, or -1 at the end of the file, or errno.
int readAll(int fd, unsigned char* p, size_t n, size_t* got) {
    *got = 0;
    // read may return less than asked, so it is repeated until n bytes are in. got is kept up to
    // date and is right even when the call fails part way.
    while (*got < n) {
        const ssize_t r = read(fd, p + *got, n - *got);
        if (r < 0 && errno == EINTR)
            continue;
        // errno values are positive and the early end of the file is -1, so the caller can tell
        // the two apart by sign.
        if (r < 0)
            return errno;
        if (r == 0)
            return -1;
        *got += static_cast<size_t>(r);
    }
    return 0;
}

// Returns 0 when all is written, a positive errno, or -1 when write took nothing and set no errno.
int writeAll(int fd, const unsigned char* p, size_t n) {
    size_t put = 0;
    while (put < n) {
        const ssize_t w = write(fd, p + put, n - put);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return w < 0 ? errno : -1;
        put += static_cast<size_t>(w);
    }
    return 0;
}

}  // namespace

// Pass the length pkeyDecrSymKey returned: with 0 or less the buffer is freed but not wiped. A
// null key is ignored.
void symKeyFree(unsigned char* key, int len) {
    if (key)
        wipeFree(key, len > 0 ? static_cast<size_t>(len) : 0);
}

// Returns the key length in bytes, or 0 with the reason recorded and *key null once the arguments
// are accepted. The steps are: check the info, fetch the private key for its source, decrypt into
// a buffer of modulus size, then copy out only the key.
int pkeyDecrSymKey(const FileEncInfo* enc, unsigned char** key, SecErrRecord* err) {
    if (!enc || !key) {
        SEC_LOG(SEC_EROR, "bad enc_info or sym_key arg");
        vrec(err, SEC_VERIFY_INVALID_PARAM, "bad arg to pkey decr");
        return 0;
    }
    *key = nullptr;
    if (enc->keyUsage != 0) {
        SEC_LOG(SEC_EROR, "key-usage (%d) is not 'pub-key-encryption'", enc->keyUsage);
        vrec(err, SEC_VERIFY_BAD_ENC_KEY_USAGE, "key-usage not pubkey");
        return 0;
    }
    if (!enc->encKey.p || enc->encKey.len == 0) {
        SEC_LOG(SEC_EROR, "bad size (%d) or data (0x%08x) for encrypted sym key",
                static_cast<int>(enc->encKey.len), enc->encKey.p ? 1u : 0u);
        vrec(err, SEC_VERIFY_FILE_DATA_ERR, "bad encr sym key");
        return 0;
    }
    if (enc->keySource > 1) {
        SEC_LOG(SEC_EROR, "key-source (%d) is not MIC or LSC", enc->keySource);
        vrec(err, SEC_VERIFY_BAD_ENC_KEY_SOURCE, "key-source not MIC/LSC");
        return 0;
    }
    // Source 0 takes the MIC and source 1 the LSC, as larger values were refused above.
    const int which = enc->keySource == 0 ? SEC_ID_MIC : SEC_ID_LSC;
    const char* name = sourceName(enc->keySource);
    SecKitCert* cert = nullptr;
    SecKitPkey* pkey = nullptr;
    if (!secRes_present(which) || secRes_identity(which, &cert, &pkey) != 0) {
        SEC_LOG(SEC_EROR, "key-source needed is %s, but no %s exists", name, name);
        vrec(err, SEC_VERIFY_PUBKEY_MISMATCH, which == SEC_ID_MIC ? "no MIC" : "no LSC");
        return 0;
    }
    // Only the private key is needed, so the certificate goes at once. pkey has to be freed on
    // every path from here on.
    secKit_certFree(cert);
    // RSA output is never longer than the modulus, so a buffer of this size fits any result. A
    // size of 0 or less skips malloc, and the branch below uses modLen to tell an unusable key
    // from a lack of memory.
    const int modLen = secKit_pkeySize(pkey);
    unsigned char* out = modLen > 0 ? static_cast<unsigned char*>(malloc(static_cast<size_t>(modLen)))
                                    : nullptr;
    if (!out) {
        secKit_pkeyFree(pkey);
        if (modLen > 0) {
            rec(err, SEC_ERR_SYS, 12, "malloc pkey decr buf");
        } else {
            SEC_LOG(SEC_EROR, "failed to convert %s pkey from ASN1 to RSA format", name);
            vrec(err, SEC_VERIFY_MISC_ERR, "pkey convert");
        }
        return 0;
    }
    // Goes in as the room in out and comes back as the length of the decrypted key.
    size_t len = static_cast<size_t>(modLen);
    const int rc = secKit_rsaPrivateDecrypt(pkey, enc->encKey.p, enc->encKey.len, out, &len);
    secKit_pkeyFree(pkey);
    if (rc != 0 || len == 0) {
        SEC_LOG(SEC_EROR, "pkey decryption using %s key failed", name);
        vrec(err, SEC_VERIFY_DECR_FAILURE, "pkey decr failure");
        // Clears the full buffer and not just len bytes, as a failed decryption may have left part
        // of its output there.
        wipeFree(out, static_cast<size_t>(modLen));
        return 0;
    }
    // keySize is in bits and len in bytes. For a keySize of 128, 16 bytes give 128 and pass, while
    // 15 give 120 and are refused. A longer key passes here up to kSymKeyMaxLen, but
    // symkeyDecrFile then insists on an exact match.
    if (len * 8 < enc->keySize || len > static_cast<size_t>(kSymKeyMaxLen)) {
        SEC_LOG(SEC_EROR, "decrypted sym key (%d bit) smaller than 'key-size' (%d bit)",
                static_cast<int>(len * 8), static_cast<int>(enc->keySize));
        vrec(err, SEC_VERIFY_DECR_FAILURE,
             len > static_cast<size_t>(kSymKeyMaxLen) ? "sym key too big" : "sym key too small");
        wipeFree(out, static_cast<size_t>(modLen));
        return 0;
    }
    // The key alone, in a buffer of its own size; the rest is cleared.
    unsigned char* k = static_cast<unsigned char*>(malloc(len));
    if (!k) {
        wipeFree(out, static_cast<size_t>(modLen));
        rec(err, SEC_ERR_SYS, 12, "malloc pkey");
        return 0;
    }
    memcpy(k, out, len);
    wipeFree(out, static_cast<size_t>(modLen));
    *key = k;
    return static_cast<int>(len);
}

// Returns the number of plain bytes now in the file, or 0 with the file as it was and the reason
// recorded. The key stays the caller's to free.
int symkeyDecrFile(const char* path, const FileEncInfo* enc, const unsigned char* key,
                   int keyLen, SecErrRecord* err) {
    if (!path || !enc || !key || keyLen <= 0) {
        SEC_LOG(SEC_EROR, "bad %s%s%s%s arg(s)", path ? "" : "enc_file ", enc ? "" : "enc_info ",
                key ? "" : "kev_val ", keyLen > 0 ? "" : "kev_len ");
        vrec(err, SEC_VERIFY_INVALID_PARAM, "bad arg to symkey decr");
        return 0;
    }
    // Usage 1 and source 2 must occur together or not at all; either one alone is refused.
    if ((enc->keyUsage == 1) != (enc->keySource == 2)) {
        SEC_LOG(SEC_EROR, "key-usage (%d) and key-source (%d) don't match", enc->keyUsage,
                enc->keySource);
        vrec(err, SEC_VERIFY_FILE_DATA_ERR, "key usage/source mismatch");
        return 0;
    }
    const int in = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0 || st.st_size <= 0) {
        // errno is saved before close can change it. An empty file is no system error and sets no
        // errno, so it is recorded as EINVAL.
        const int e = in < 0 || st.st_size > 0 ? errno : EINVAL;
        if (in >= 0)
            close(in);
        rec(err, SEC_ERR_SYS, static_cast<uint32_t>(e), in < 0 ? "encr file rd fopen"
                                                                : "get file size fail");
        return 0;
    }
    int result = 0;
    SecKitCipher* cipher = nullptr;
    SecKitMd* md = nullptr;
    std::string tmp;
    int out = -1;
    unsigned char inBuf[kDecrChunk];
    // One cipher block longer than the input buffer, because a block cipher can give out a block
    // held back from the call before along with the new data.
    unsigned char outBuf[kDecrChunk + kAesBlock];
    unsigned char iv[kIvLen];
    const long long size = st.st_size;
    const long long hdrLen = enc->hdrLen;
    const long long padLen = static_cast<long long>(enc->padLen);
    long long encLen = 0, plainLen = 0, left = 0, written = 0;
    // Any id but 0 selects SHA1 here, but ids above 1 are refused below before the digest is
    // created.
    const SecKitDigest dgst = enc->dgstAlg == 0 ? SEC_KIT_MD5 : SEC_KIT_SHA1;
    const unsigned dgstLen = enc->dgstAlg == 0 ? kSecKitMd5Len : kSecKitSha1Len;
    auto fail = [&](uint32_t cls, uint32_t sub, const char* desc) {
        rec(err, cls, sub, desc);
        result = 0;
    };
    // Runs once. A break from any check leads to the shared clean-up below, with result still 0,
    // so new steps inside must break and not return.
    do {
        if (hdrLen > size) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_UNKNOWN_ERR, "offset > filesize");
            break;
        }
        if (!enc->padLenValid || padLen > kMaxPadLen) {
            SEC_LOG(SEC_EROR, "bad encr pad len (%d byte) in FileEncInfo", static_cast<int>(padLen));
            fail(SEC_ERR_VERIFY, SEC_VERIFY_BAD_ENC_PADLEN, "bad padlen in encr info");
            break;
        }
        // This and the two checks above must come before the subtractions, or plainLen could be
        // negative.
        if (hdrLen + padLen > size) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_UNKNOWN_ERR, "offset+padlen > size");
            break;
        }
        // For a 1000-byte file with a 200-byte header and 16 bytes of padding, encLen is 800 and
        // plainLen 784.
        encLen = size - hdrLen;
        plainLen = encLen - padLen;
        if (enc->encAlg != 0) {
            SEC_LOG(SEC_EROR, "invalid/unsupported decr alg id %d", enc->encAlg);
            fail(SEC_ERR_VERIFY, SEC_VERIFY_BAD_ENC_ALG, "bad cipher id");
            break;
        }
        if (enc->keySize != kAes128Bits) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_BAD_ENC_KEY_SIZE, "wrong key size in encr info");
            break;
        }
        // Compares bits with bytes times 8. As keySize must already be 128, only a 16-byte key
        // passes, the length AES-128 needs.
        if (enc->keySize != static_cast<uint32_t>(keyLen) * 8) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_BAD_ENC_KEY_SIZE, "key size mismatch");
            break;
        }
        // The copy into iv below takes kIvLen bytes without looking at the length again, so it
        // depends on this check.
        if (enc->iv.len != kIvLen) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_BAD_ENC_IV, "bad iv size in encr info");
            break;
        }
        if (!enc->iv.p) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_BAD_ENC_IV, "null iv data");
            break;
        }
        if (enc->dgstAlg > 1) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_BAD_DGST_ALG, "bad content dgst id");
            break;
        }
        // Ties the signed hash's length to the chosen digest, so that the comparison at the end
        // covers the full digest.
        if (enc->contentHash.len != dgstLen) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_BAD_CONTENT_HASH, "wrong hash size in encr info");
            break;
        }
        if (!enc->contentHash.p) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_BAD_CONTENT_HASH, "null content hash");
            break;
        }
        if (padLen > kAesBlock)
            SEC_LOG(SEC_GENR, "non-standard %d byte padding, alg id %d[%s] block size %d byte, <%s>",
                    static_cast<int>(padLen), enc->encAlg, "AES128-CBC", kAesBlock, path);
        if (lseek(in, static_cast<off_t>(hdrLen), SEEK_SET) != static_cast<off_t>(hdrLen)) {
            fail(SEC_ERR_SYS, static_cast<uint32_t>(errno), "enc file rd fseek");
            break;
        }
        // The plain bytes go beside the file, private until they are checked.
        const std::string p(path);
        tmp = p.substr(0, p.rfind('/') + 1) + ".decXXXXXX";
        out = mkstemp(tmp.data());
        if (out < 0) {
            // mkstemp made no file, so the name is cleared to keep the clean-up from unlinking it.
            tmp.clear();
            fail(SEC_ERR_SYS, static_cast<uint32_t>(errno), "tmp decr file wr fopen");
            break;
        }
        memcpy(iv, enc->iv.p, kIvLen);
        cipher = secKit_cipherNew();
        if (!cipher) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_UNKNOWN_ERR, "get cipher ctx fail");
            break;
        }
        if (secKit_cipherSetup(cipher, SEC_KIT_AES128_CBC, 0) != 0) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_UNKNOWN_ERR, "get cipher fail");
            break;
        }
        if (secKit_cipherKey(cipher, key, iv) != 0) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "decr init fail");
            break;
        }
        md = secKit_mdNew(dgst);
        if (!md) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_MISC_ERR, "decr dgst init fail");
            break;
        }
        left = encLen;
        bool ok = true;
        bool dropped = false;
        // Passes with data left decrypt one chunk each. Once left is 0, one last pass finalizes
        // the cipher, and its output goes through the same size, hash and write steps below.
        for (bool last = false; ok && !last;) {
            int n = 0;
            if (left > 0) {
                const size_t want = left < kDecrChunk ? static_cast<size_t>(left) : kDecrChunk;
                size_t got = 0;
                // want never exceeds what fstat reported, so an early end means the file became
                // shorter during the run. It is recorded as kSysShortIo.
                const int r = readAll(in, inBuf, want, &got);
                if (r != 0) {
                    fail(SEC_ERR_SYS, r < 0 ? kSysShortIo : static_cast<uint32_t>(r),
                         "fread encr in file");
                    ok = false;
                    break;
                }
                left -= static_cast<long long>(got);
                if (secKit_cipherUpdate(cipher, outBuf, &n, inBuf, static_cast<int>(got)) != 0) {
                    fail(SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "decr update fail");
                    ok = false;
                    break;
                }
            } else {
                last = true;
                if (secKit_cipherFinal(cipher, outBuf, &n) != 0) {
                    SEC_LOG(SEC_EROR, "decryption failed, <%s>", path);
                    fail(SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "decr finalize fail");
                    ok = false;
                    break;
                }
            }
            // n is used as a byte count into outBuf, so a negative or oversized value must stop
            // here.
            if (n < 0 || n > kDecrChunk) {
                fail(SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "bad decr out size");
                ok = false;
                break;
            }
            long long put = n;
            // Cuts the output at plainLen. With plainLen 784, 768 bytes written and n at 32, put
            // becomes 16 and the other 16 bytes are dropped. Later passes get put 0, but the loop
            // goes on so that the cipher is still finalized. The log appears once.
            if (written + put > plainLen) {
                put = plainLen - written;
                if (!dropped) {
                    SEC_LOG(SEC_GENR, "writes done, %d byte more decr data exists!! not writing, <%s>",
                            static_cast<int>(n - put), path);
                    SEC_LOG(SEC_GENR, "encryption may have used non-standard padding");
                    dropped = true;
                }
            }
            if (put > 0) {
                // Hashes just the bytes that are written, so dropped padding does not enter the
                // digest.
                secKit_mdUpdate(md, outBuf, static_cast<size_t>(put));
                const int w = writeAll(out, outBuf, static_cast<size_t>(put));
                if (w != 0) {
                    fail(SEC_ERR_SYS, w < 0 ? kSysShortIo : static_cast<uint32_t>(w),
                         "fwrite decr out file");
                    ok = false;
                    break;
                }
                written += put;
            }
        }
        // Plain content is wiped as soon as the loop ends, before any later step can fail.
        secKit_cleanse(outBuf, sizeof outBuf);
        if (!ok)
            break;
        unsigned char d[kSecKitMaxDigestLen];
        unsigned dl = 0;
        // The length must equal that of the signed hash, because the memcmp below reads dl bytes
        // from both.
        if (secKit_mdFinal(md, d, &dl) != 0 || dl != enc->contentHash.len) {
            fail(SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "dgst finalize fail");
            break;
        }
        // 0 is the failure value of this function, so a file with no plain content counts as
        // failed decryption.
        if (written <= 0) {
            SEC_LOG(SEC_EROR, "decryption failed, <%s>", path);
            fail(SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "decryption failed");
            break;
        }
        // Has to come before the rename: until it passes, the plain bytes exist only in the
        // temporary file, which the clean-up deletes.
        if (memcmp(d, enc->contentHash.p, dl) != 0) {
            SEC_LOG(SEC_EROR, "content hash verification failed, <%s>", path);
            fail(SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "content hash mismatch");
            break;
        }
        if (fchmod(out, st.st_mode & 07777) != 0 || fsync(out) != 0 || close(out) != 0) {
            out = -1;
            fail(SEC_ERR_SYS, static_cast<uint32_t>(errno), "tmp decr to input copy");
            break;
        }
        // Marks the descriptor as closed, so the clean-up does not close a number that another
        // thread may have been given since.
        out = -1;
        if (rename(tmp.c_str(), path) != 0) {
            const int e = errno;
            SEC_LOG(SEC_EROR, "failed to copy tmp decr onto orig encr file, errno %d", e);
            fail(SEC_ERR_SYS, static_cast<uint32_t>(e), "tmp decr to input copy");
            break;
        }
        // The temporary name is gone after the rename. An empty tmp tells the clean-up that there
        // is nothing to delete.
        tmp.clear();
        result = static_cast<int>(written);
    } while (false);
    // Reached from every break as well as from success. cipher and md may still be null if a check
    // failed early, and out and tmp show whether a temporary file is left.
    secKit_cleanse(inBuf, sizeof inBuf);
    secKit_cleanse(outBuf, sizeof outBuf);
    secKit_cipherFree(cipher);
    secKit_mdFree(md);
    if (out >= 0)
        close(out);
    if (!tmp.empty())
        unlink(tmp.c_str());
    close(in);
    return result;
}

// Brings the removal of the plain key file forward to this call. Without it, the first saveSymmKey
// does the same work.
void loadSymmKeys() {
    KeyCache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    loadLocked(c);
}

// Returns 0 if the key is now in the record, also when it was there already, and 1 for bad
// arguments. The bytes are copied, so the caller still has to free its own buffer.
int saveSymmKey(int algId, const unsigned char* key, int keyLen) {
    if (!key || algId < 0 || keyLen < 1) {
        SEC_LOG(SEC_EROR, "bad arg for alg, key_val, or key_len");
        return 1;
    }
    // The record's buffer is kSymKeyMaxLen bytes, so a longer key would overrun it in the memcpy
    // below.
    if (keyLen > kSymKeyMaxLen) {
        SEC_LOG(SEC_EROR, "key_len %d too big, max allowed %d, not saving", keyLen, kSymKeyMaxLen);
        return 1;
    }
    KeyCache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    // Must run before the record is filled. If it ran for the first time later, it would wipe the
    // key just saved.
    loadLocked(c);
    if (c.algId == algId && c.len == keyLen && memcmp(c.key, key, static_cast<size_t>(keyLen)) == 0) {
        SEC_LOG(SEC_GENR, "symmetric key unchanged, not saved again");
        return 0;
    }
    // Clears the whole buffer first, or a shorter new key would leave the tail of the old one
    // behind it.
    secKit_cleanse(c.key, sizeof c.key);
    memcpy(c.key, key, static_cast<size_t>(keyLen));
    c.algId = algId;
    c.len = keyLen;
    return 0;
}

void symmKeys_resetForTest() {
    KeyCache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    // With loaded false, the next load or save looks for the plain key file on disk again.
    c.loaded = false;
    c.algId = -1;
    c.len = 0;
    secKit_cleanse(c.key, sizeof c.key);
}
