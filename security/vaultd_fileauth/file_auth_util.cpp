/*
 * Verifies signed files, which carry a header of tag-length-value items in front of their content.
 * The disk and memory entry points meet in verifySignedFile: parseHdr turns the header into a
 * table of pointers into the buffer, file name and signer are compared, a digest is taken over
 * everything but the signature item, and rsa recovers the signed payload to compare with it. The
 * header buffer, the block list and the encryption info exist once and are shared, so a caller
 * holds faLock across a check and the use of its results. A profile switch selects the stricter
 * 1.1 rules and their printed trace.
 */
#include "file_auth_util.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "product_settings.h"
#include "sec_kit.h"
#include "sec_log.h"

static const char kSecLogModule[] = "vaultd_fileauth/file_auth_util";

// Library messages begin with the routine's name.
#define FA_LOG(level, fmt, ...) SEC_LOG(level, "%s(): " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

namespace {

// The file-check lock: a word taken by one verification at a time, waited
// for on a condition by those that block.
struct FaLockWord {
    // The mutex is held just long enough to look at or change busy, which is the actual lock.
    // Unlike a std::mutex, the word may be released by another thread than the one that took it.
    std::mutex m;
    std::condition_variable cv;
    bool busy = false;
};
FaLockWord& lockWord() {
    static FaLockWord w;
    return w;
}

// Guarded by the file-check lock.
struct FaShared {
    // Holds the header last read for a disk check. Names returned by diskFileGetSigner point into
    // it, so the next read changes what they show.
    uint8_t hdrBuf[kFaHdrBufLen];
    SignedBlockList blocks;
    // Its byte fields point into the header verified last: hdrBuf for a disk file, the caller's
    // buffer for a memory file, which must then outlive their use.
    FileEncInfo enc;
};
FaShared& shared() {
    static FaShared s;
    return s;
}

// Set at start or by tests, before verifications run.
std::atomic<int> gAcceptMd5{0};
// Milliseconds slept after each chunk that findDiskFileHash reads; 0 turns the pause off.
std::atomic<unsigned> gPauseMs{5};
std::atomic<FaSleepFn> gSleep{nullptr};
// While this is null, diskVerifyFile finds no signer and ends with FA_SIGNER_NOT_IN_CTL.
std::atomic<FaSignerKeyFn> gSignerKey{nullptr};
std::atomic<int> gProfile{FA_PROFILE_V20};

bool v11() { return gProfile.load() == FA_PROFILE_V11; }

// Version 1.1's trace lines, on standard output.
__attribute__((format(printf, 1, 2))) void tr11(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    fflush(stdout);
}

// The big-number arithmetic itself failed: seald cannot check anything.
[[noreturn]] void bignumFailure(const char* why) {
    printf("FAILURE IN BIGNUM ROUTINES: %s\n", why);
    fflush(stdout);
    exit(1);
}

constexpr int kV11Items = 13;   // tags 1 to 12 and 14

// Indexed by the FA_ result codes, so the order must follow them. A new code needs its text at the
// matching place and a higher bound in fileAuthErrText.
const char* const kErrText[] = {
    "success", "invalid param", "buffer too small", "file not found", "file i/o error",
    "file too small", "file format err", "file data error", "bad signer", "bad digest alg",
    "bad signature alg", "bad modulus length", "signature failed", "timestamp failed",
    "wrong filename", "misc error", "signer not in CTL", "bad encr alg", "bad encr padlen",
    "bad encr key usage", "bad encr key size", "bad encr key source", "bad encr key",
    "bad iv len/data", "bad content hash",
};

void realSleep(unsigned ms) {
    // Splits the time because the nanosecond part must stay below one second: 1500 ms becomes 1 s
    // and 500000000 ns. On EINTR nanosleep has stored the remaining time in ts, so the loop sleeps
    // the rest and not the whole time again.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void chunkPause() {
    const unsigned ms = gPauseMs.load();
    if (ms == 0)
        return;
    FaSleepFn fn = gSleep.load();
    (fn ? fn : realSleep)(ms);
}

// Numbers in the header are big-endian: the bytes 0x01 0x2C give 300.
uint32_t be16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more, shifted by 24 as an int,
    // would run into the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Algorithm numbers are those of the header: 0 is MD5 with 16 bytes, 1 is SHA1 with 20. Callers
// refuse other numbers first, since kitAlg would treat them as SHA1.
int digestLen(int alg) { return alg == 0 ? 16 : alg == 1 ? 20 : 0; }
SecKitDigest kitAlg(int alg) { return alg == 0 ? SEC_KIT_MD5 : SEC_KIT_SHA1; }

// Nonzero marks an item whose value is itself a run of items; parseHdr steps into it instead of
// over it. The code here tests for zero or nonzero and does not tell 1 from 2.
uint8_t compoundOf(int tag) {
    switch (tag) {
    case SGN_SIGNER_ID: case SGN_SIG_INFO: case SGN_ENC_INFO: return 1;
    case SGN_SIG_ALG_INFO: case SGN_CIPHER_GROUP: case SGN_KEY_GROUP: return 2;
    default: return 0;
    }
}

// Gives each row its tag with length 0 and no value, which is how an item that never turned up
// looks afterwards. Tag 13 has no row and is passed over.
void initTable(SgnHdrItem* t) {
    for (int tag = 1; tag <= 27; ++tag) {
        const int row = sgnHdrRow(tag);
        if (row >= 0)
            t[row] = SgnHdrItem{static_cast<uint8_t>(tag), 0, nullptr, compoundOf(tag)};
    }
}

// lenOf and valOf index the table without a check, so the tag must have a row: for tag 13
// sgnHdrRow gives -1, which lies before the table.
uint16_t lenOf(const SgnHdrItem* t, int tag) { return t[sgnHdrRow(tag)].len; }
const uint8_t* valOf(const SgnHdrItem* t, int tag) { return t[sgnHdrRow(tag)].value; }
// False for compound items even when they are there, because the parser stores no value for them;
// test those by their length.
bool has(const SgnHdrItem* t, int tag) { return lenOf(t, tag) > 0 && valOf(t, tag); }

bool fieldOk(const FaBytes& b, size_t max) { return b.p && b.len >= 1 && b.len <= max; }

// Bounds every field before any of it reaches the crypto kit, and treats an unknown key form as
// incomplete. Since no field may be empty, an item missing from the header cannot match the signer
// later.
bool signerComplete(const FileSigner* s) {
    if (!fieldOk(s->name, kFaMaxNameLen) || !fieldOk(s->serial, kFaMaxNameLen) ||
        !fieldOk(s->issuer, kFaMaxNameLen))
        return false;
    switch (s->keyForm) {
    case FA_KEY_MODEXP:
        return fieldOk(s->exponent, kFaMaxModExpLen) && fieldOk(s->modulus, kFaMaxModExpLen);
    case FA_KEY_DER_PKCS1: return fieldOk(s->der, kFaMaxDerKeyLen);
    case FA_KEY_CERT: return fieldOk(s->der, kFaMaxCertLen);
    default: return false;
    }
}

// The key belongs to the caller, who frees it with secKit_pkeyFree. Null means that the form is
// unknown or the key could not be built.
SecKitPkey* keyOf(const FileSigner* k) {
    switch (k->keyForm) {
    case FA_KEY_MODEXP:
        return secKit_rsaPubFromModExp(nullptr, k->modulus.p, k->modulus.len, k->exponent.p,
                                       k->exponent.len);
    case FA_KEY_DER_PKCS1: return secKit_rsaPubFromDer(nullptr, k->der.p, k->der.len);
    case FA_KEY_CERT: {
        SecKitCert* c = secKit_certFromDer(nullptr, k->der.p, k->der.len);
        SecKitPkey* p = secKit_certPubkey(c);
        secKit_certFree(c);
        return p;
    }
    default: return nullptr;
    }
}

bool sameBytes(const uint8_t* a, size_t alen, const FaBytes& b) {
    // With length 0 memcmp is skipped, because both pointers may then be null.
    return alen == b.len && (alen == 0 || memcmp(a, b.p, alen) == 0);
}

// read may deliver less than asked, so this goes on until want bytes or the end of the file.
// Reaching the end early still returns 0 with a smaller *got, so callers that need an exact length
// must compare it themselves.
int readFully(int fd, uint8_t* buf, size_t want, size_t* got) {
    *got = 0;
    while (*got < want) {
        const ssize_t n = read(fd, buf + *got, want - *got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        *got += static_cast<size_t>(n);
    }
    return 0;
}

}  // namespace

// ---- lock and settings ------------------------------------------------------------

void faLock() {
    // The condition is tested again after each wake-up, as another thread may have taken the word
    // in between. The lock is not recursive: a thread that calls this twice without faUnlock waits
    // for itself forever.
    std::unique_lock<std::mutex> g(lockWord().m);
    lockWord().cv.wait(g, [] { return !lockWord().busy; });
    lockWord().busy = true;
}

// Returns 1 when the lock was taken and 0 when a check is running; it does not wait for that check
// to end.
int faTryLock() {
    std::lock_guard<std::mutex> g(lockWord().m);
    if (lockWord().busy)
        return 0;
    lockWord().busy = true;
    return 1;
}

void faUnlock() {
    {
        std::lock_guard<std::mutex> g(lockWord().m);
        lockWord().busy = false;
    }
    // Notifies after the mutex is released, so the woken thread does not block on it at once. One
    // waiter is enough, as one alone can take the word.
    lockWord().cv.notify_one();
}

void fileAuth_setAcceptMd5(int on) { gAcceptMd5.store(on ? 1 : 0); }
int fileAuth_acceptMd5() { return gAcceptMd5.load(); }
void fileAuth_loadSettings() {
    char v[kProductSettingMax] = {};
    // Only the exact text "1" switches MD5 on. A setting that is absent, unreadable or different
    // switches it off, even if it was on before.
    fileAuth_setAcceptMd5(prodSet_get("vaultd.fileauth.acceptMd5", v, sizeof v) == 0 &&
                          strcmp(v, "1") == 0);
}
void fileAuth_setSleep(FaSleepFn fn) { gSleep.store(fn); }
void fileAuth_setChunkPauseMs(unsigned ms) { gPauseMs.store(ms); }
void fileAuth_setSignerKeyLookup(FaSignerKeyFn fn) { gSignerKey.store(fn); }
void fileAuth_setProfile(int profile) {
    // Any value other than FA_PROFILE_V11 selects 2.0, so the profile is always one of the two.
    gProfile.store(profile == FA_PROFILE_V11 ? FA_PROFILE_V11 : FA_PROFILE_V20);
}
int fileAuth_profile() { return gProfile.load(); }

const char* fileAuthErrText(int code) {
    if (code >= 1 && code <= FA_BAD_CONTENT_HASH)
        return kErrText[code];
    return "unknown error";
}

// Rows are dense although tag 13, the pad, has none: tag 12 is in row 11, tag 14 in row 12 and tag
// 27 in row 25. Other tags give -1.
int sgnHdrRow(int tag) {
    if (tag >= 1 && tag <= 12)
        return tag - 1;
    if (tag >= 14 && tag <= 27)
        return tag - 2;
    return -1;
}

const SgnHdrItem* sgnHdrItem(const SgnHdrItem* table, int tag) {
    const int row = sgnHdrRow(tag);
    return table && row >= 0 ? &table[row] : nullptr;
}

// ---- the header ------------------------------------------------------------------

namespace {

// Version 1.1 after the item walk: every item there with a value, the
// compound lengths, then the algorithms and the signature's length.
int parseV11Tail(SgnHdrItem* t, int pos, int hdrLen, SgnHdrItem* table) {
    // A version other than 1.1 is reported but not refused. The length is tested first because
    // both bytes are read.
    if (has(t, SGN_VERSION) && lenOf(t, SGN_VERSION) == 2 &&
        (valOf(t, SGN_VERSION)[0] != 1 || valOf(t, SGN_VERSION)[1] != 1))
        tr11("parseHdr(): WARN!: got hdr version <%d.%d>, expected <%d.%d>\n\r",
             valOf(t, SGN_VERSION)[0], valOf(t, SGN_VERSION)[1], 1, 1);
    if (hdrLen >= 0 && pos < hdrLen)
        tr11("parseHdr(): skipping %d trailing bytes of padding and/or unknown TLVs\n",
             hdrLen - pos);
    for (int tag = SGN_VERSION; tag <= SGN_FILENAME; ++tag) {
        if (tag == SGN_PAD)
            continue;
        const SgnHdrItem& it = t[sgnHdrRow(tag)];
        // Each of the 13 items must have a length, and the plain ones a value too. The reads of
        // first bytes further down depend on this, so the loop has to stay ahead of them.
        if (it.len == 0) {
            tr11("parseHdr(): TLV with Tag 0x%02x has no Length set\n\r", tag);
            return FA_FILE_DATA_ERR;
        }
        if (!it.compound && !it.value) {
            tr11("parseHdr(): TLV with Tag 0x%02x has no Value set\n\r", tag);
            return FA_FILE_DATA_ERR;
        }
    }
    // A compound's length counts its inner items with their 3 bytes of tag and length each. With
    // inner values of 20, 8 and 30 bytes the signer id must say 20 + 8 + 30 + 9 = 67. The two
    // compounds below hold two items each, hence their 6.
    if (lenOf(t, SGN_SIGNER_ID) != lenOf(t, 4) + lenOf(t, 5) + lenOf(t, 6) + 9) {
        tr11("parseHdr(): 'signer-id' compound item has wrong length\n\r");
        return FA_FILE_DATA_ERR;
    }
    if (lenOf(t, SGN_SIG_ALG_INFO) != lenOf(t, 10) + lenOf(t, 11) + 6) {
        tr11("parseHdr(): 'sig-alg-info' compound item has wrong length\n\r");
        return FA_FILE_DATA_ERR;
    }
    if (lenOf(t, SGN_SIG_INFO) != lenOf(t, 8) + lenOf(t, 9) + 6) {
        tr11("parseHdr(): 'signature-info' compound item has wrong length\n\r");
        return FA_FILE_DATA_ERR;
    }
    if (lenOf(t, SGN_VERSION) != 2) {
        tr11("parseHdr(): version item of %d byte, need 2\n\r", lenOf(t, SGN_VERSION));
        return FA_FILE_DATA_ERR;
    }
    if (valOf(t, SGN_DGST_ALG)[0] != 1) {
        tr11("parseHdr(): unsupported dgst alg (not SHA1)\n\r");
        return FA_BAD_DGST_ALG;
    }
    if (valOf(t, SGN_SIGN_ALG)[0] != 0) {
        tr11("parseHdr(): unsupported signing alg (not RSA)\n\r");
        return FA_BAD_SIGN_ALG;
    }
    const int mod = valOf(t, SGN_MOD_LEN)[0];
    if (mod >= 3) {
        tr11(mod == 3 ? "parseHdr(): keys larger than 2048 bits not supported\n\r"
                      : "parseHdr(): invalid mod len\n\r");
        return FA_BAD_MOD_LEN;
    }
    // The modulus code 0, 1 or 2 stands for 64, 128 or 256 bytes, that is 512, 1024 or 2048 bits.
    const int modLen = 64 << mod;
    const int sigLen = lenOf(t, SGN_SIGNATURE);
    // The additional byte is the leading zero that rsa strips.
    if (sigLen != modLen && sigLen != modLen + 1) {
        tr11("parseHdr(): bad sig len (%d) for mod len of %d\n\r", sigLen, modLen);
        return FA_FILE_DATA_ERR;
    }
    memcpy(table, t, sizeof(SgnHdrItem) * kSgnHdrRows);
    return FA_OK;
}

}  // namespace

int parseHdr(const uint8_t* buf, int len, SgnHdrItem table[kSgnHdrRows]) {
    // Walks items of one tag byte, two length bytes and a value, filling a local table that
    // reaches the caller only when all checks have passed. The values stored there point into buf,
    // so buf must stay alive and unchanged while the table is in use. len may exceed the header,
    // since callers pass whatever the first read of the file brought.
    if (!buf || !table) {
        FA_LOG(SEC_EROR, "invalid arg(s)\n");
        return FA_INVALID_PARAM;
    }
    const bool p11 = v11();
    // Also turns away zero and negative lengths before any byte is read.
    if (len < kFaMinHdrLen) {
        if (p11)
            tr11("parseHdr(): hdr buffer too small (%d byte), need >= %d byte\n\r", len,
                 kFaMinHdrLen);
        else
            FA_LOG(SEC_EROR, "file too small (%d bytes), need >= %d bytes\n", len, kFaMinHdrLen);
        return FA_FILE_TOO_SMALL;
    }
    SgnHdrItem t[kSgnHdrRows];
    initTable(t);
    // tlv counts every item met and serves the messages, while items counts the known ones and can
    // end the loop. hdrLen is -1 until the header length item has been read.
    int pos = 0, tlv = 0, items = 0, hdrLen = -1;
    // The walk ends when enough known items were seen, at the header's end or at the pad. A
    // repeated tag overwrites its row and counts again.
    while (items < (p11 ? kV11Items : kSgnHdrRows)) {
        if (hdrLen >= 0 && pos >= hdrLen) {
            if (p11) {
                // Version 1.1 has no optional items: one missing is a wrong header.
                tr11("parseHdr(): hdrLen only %d, already processed %d at TLV %d\n\r", hdrLen,
                     pos, tlv + 1);
                tr11("parseHdr(): some required TLVs still not found\n\r");
                return FA_FILE_FMT_ERR;
            }
            // Under 2.0 a header may end before every known item was seen. The checks after the
            // loop decide which ones it cannot do without.
            FA_LOG(SEC_WARN, "early exit from parser loop; old version header?\n");
            break;
        }
        ++tlv;
        if (pos >= len) {
            if (p11)
                tr11("parseHdr(): buffer overrun at Tag of TLV %d\n\r", tlv);
            else
                FA_LOG(SEC_EROR, "buf overrun at 'T' of TLV %d", tlv);
            return FA_FILE_DATA_ERR;
        }
        const uint8_t tag = buf[pos];
        // Version and header length must be the first two items. So hdrLen is known from the third
        // item on and can stop the walk before it runs into the file's content.
        if (tlv <= 2 && tag != tlv) {
            if (p11)
                tr11("parseHdr(): TLV %d has Tag 0x%02x, must be 0x%02x\n\r", tlv, tag, tlv);
            else
                FA_LOG(SEC_EROR, "TLV %d has 'T' 0x%02x, must be 0x%02x\n", tlv, tag, tlv);
            return FA_FILE_FMT_ERR;
        }
        // The pad has no length field, so nothing behind it can be walked as items; the rest of
        // the header is filling.
        if (tag == SGN_PAD) {
            if (!p11)
                FA_LOG(SEC_GENR, "start of pad ('T' 0x0d) at TLV %d", tlv);
            break;
        }
        // Tag and length must lie inside the buffer before be16 reads them.
        if (pos + 3 > len) {
            if (p11)
                tr11("parseHdr(): buffer overrun at Length of TLV %d (Tag 0x%02x)\n\r", tlv, tag);
            else
                FA_LOG(SEC_EROR, "buf overrun at 'L' of TLV %d ('T' 0x%02x)", tlv, tag);
            return FA_FILE_DATA_ERR;
        }
        const int l = static_cast<int>(be16(buf + pos + 1));
        // An item at 100 with length 5 takes the bytes 100 to 107, so len must be at least 108.
        // For a compound, l covers its inner items, so those must fit as well.
        if (pos + 3 + l > len) {
            if (p11)
                tr11("parseHdr(): buffer overrun at Value of TLV %d (Tag 0x%02x, Length %d)\n\r",
                     tlv, tag, l);
            else
                FA_LOG(SEC_EROR, "buf overrun at 'V' of TLV %d ('T' 0x%02x, 'L' %d)", tlv, tag,
                       l);
            return FA_FILE_DATA_ERR;
        }
        // Version 1.1 knows no items after the file name.
        const int row = p11 && tag > SGN_FILENAME ? -1 : sgnHdrRow(tag);
        if (row < 0) {
            if (p11) {
                tr11("parseHdr(): got TLV %d with UNKNOWN Tag <0x%02x>\n\r", tlv, tag);
                tr11("parseHdr(): skipping %d byte Value of the unknown Tag <0x%02x>\n\r", l,
                     tag);
            } else {
                FA_LOG(SEC_WARN, "got TLV %d with unknown 'T' <0x%02x>", tlv, tag);
                FA_LOG(SEC_WARN, "skipping %d byte 'V' of unknown 'T' <0x%02x>", l, tag);
            }
            // Unknown items are stepped over by their length and not counted, so newer headers can
            // carry items this parser does not know.
            pos += 3 + l;
            continue;
        }
        t[row].len = static_cast<uint16_t>(l);
        if (t[row].compound) {
            // Moves on by 3 bytes only, so the next round reads the first inner item. Inner items
            // thus get rows of their own, and the compound keeps just its length for the checks
            // below.
            t[row].value = nullptr;
            pos += 3;
        } else {
            t[row].value = buf + pos + 3;
            pos += 3 + l;
        }
        if (tag == SGN_HDR_LEN) {
            // The length must be 2 before the value is read as a 16-bit number.
            if (l != 2) {
                if (p11)
                    tr11("parseHdr(): hdr-len item of %d byte, need 2\n\r", l);
                else
                    FA_LOG(SEC_EROR, "hdr len item of %d bytes, need 2", l);
                return FA_FILE_DATA_ERR;
            }
            hdrLen = static_cast<int>(be16(t[row].value));
            if (hdrLen % 4 != 0) {
                if (p11)
                    tr11("parseHdr(): %d byte hdr not ending at 32-bit boundary\n\r", hdrLen);
                else
                    FA_LOG(SEC_EROR, "%d byte hdr not ending at 32-bit boundary", hdrLen);
                return FA_FILE_FMT_ERR;
            }
        }
        ++items;
    }
    if (p11)
        return parseV11Tail(t, pos, hdrLen, table);
    // The version affects logging alone; an older or newer header is still judged by the checks
    // that follow.
    if (has(t, SGN_VERSION) && lenOf(t, SGN_VERSION) == 2) {
        const int maj = valOf(t, SGN_VERSION)[0], min = valOf(t, SGN_VERSION)[1];
        if (maj < kFaKnownMajor)
            FA_LOG(SEC_GENR, "hdr ver %d.%d (knows upto %d.%d)", maj, min, kFaKnownMajor,
                   kFaKnownMinor);
        else if (maj > kFaKnownMajor || min > kFaKnownMinor)
            FA_LOG(SEC_WARN, "hdr ver %d.%d (knows only upto %d.%d)", maj, min, kFaKnownMajor,
                   kFaKnownMinor);
    }
    if (hdrLen >= 0 && hdrLen != pos)
        FA_LOG(SEC_GENR, "skipping %d trail bytes (pad and/or unknown TLVs)", hdrLen - pos);

    // The 9 and the 6s are the 3 bytes of tag and length of each inner item, as in the 1.1 checks.
    const uint16_t sid = static_cast<uint16_t>(lenOf(t, 4) + lenOf(t, 5) + lenOf(t, 6) + 9);
    if (lenOf(t, SGN_SIGNER_ID) != sid) {
        FA_LOG(SEC_EROR, "'signer-id' compound item has wrong length");
        return FA_FILE_DATA_ERR;
    }
    const uint16_t sai = static_cast<uint16_t>(lenOf(t, 10) + lenOf(t, 11) + 6);
    if (lenOf(t, SGN_SIG_ALG_INFO) != sai) {
        FA_LOG(SEC_EROR, "'sig-alg-info' compound item has wrong length");
        return FA_FILE_DATA_ERR;
    }
    const uint16_t si = static_cast<uint16_t>(lenOf(t, 8) + lenOf(t, 9) + 6);
    if (lenOf(t, SGN_SIG_INFO) != si) {
        FA_LOG(SEC_EROR, "'signature-info' compound item has wrong length");
        return FA_FILE_DATA_ERR;
    }
    // Items that later steps read must be there, whatever the compound lengths said.
    static const int kNeeded[] = {SGN_VERSION, SGN_HDR_LEN, SGN_DGST_ALG, SGN_SIGN_ALG,
                                  SGN_MOD_LEN, SGN_SIGNATURE, SGN_FILENAME};
    for (int tag : kNeeded) {
        if (!has(t, tag) || (tag == SGN_VERSION && lenOf(t, tag) != 2)) {
            FA_LOG(SEC_EROR, "hdr lacks item 'T' 0x%02x", tag);
            return FA_FILE_DATA_ERR;
        }
    }
    // MD5 passes here, so the header can still be read for its signer. verifySignedFile refuses it
    // later unless fileAuth_setAcceptMd5 allowed it.
    const int dgst = valOf(t, SGN_DGST_ALG)[0];
    if (dgst > 1) {
        FA_LOG(SEC_EROR, "unsupported dgst alg %d (not MD5 or SHA1)", dgst);
        return FA_BAD_DGST_ALG;
    }
    const int salg = valOf(t, SGN_SIGN_ALG)[0];
    if (salg != 0) {
        FA_LOG(SEC_EROR, "unsupported signing alg %d (not RSA)", salg);
        return FA_BAD_SIGN_ALG;
    }
    const int mod = valOf(t, SGN_MOD_LEN)[0];
    if (mod > 3) {
        FA_LOG(SEC_EROR, "invalid mod len %d", mod);
        return FA_BAD_MOD_LEN;
    }
    if (mod == 3) {
        FA_LOG(SEC_EROR, "keys larger than 2048 bits not supported");
        return FA_BAD_MOD_LEN;
    }
    const int modLen = 64 << mod;
    const int sigLen = lenOf(t, SGN_SIGNATURE);
    if (sigLen != modLen && sigLen != modLen + 1) {
        FA_LOG(SEC_EROR, "bad sig len (%d byte) for mod len of %d byte", sigLen, modLen);
        return FA_FILE_DATA_ERR;
    }
    memcpy(table, t, sizeof t);
    return FA_OK;
}

// *len is the room in buf on entry and the number of bytes read on return. A file shorter than the
// buffer is no error. An empty one fails here under 1.1, while under 2.0 it gives length 0, which
// parseHdr then finds too small.
int readDiskFileHdr(const char* path, uint8_t* buf, int* len) {
    if (!path || !buf || !len || *len <= 0)
        return FA_INVALID_PARAM;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (v11())
            tr11("readDiskFileHdr(): fopen failed <%s>\n\r", path);
        else
            FA_LOG(SEC_EROR, "can't open <%s>, errno %d", path, errno);
        return FA_FILE_NOT_FOUND;
    }
    size_t got = 0;
    const int rc = readFully(fd, buf, static_cast<size_t>(*len), &got);
    close(fd);
    if (rc != 0 || (got == 0 && v11())) {
        if (v11())
            tr11("readDiskFileHdr(): read failed <%s>\n\r", path);
        else
            FA_LOG(SEC_EROR, "read of <%s> failed, errno %d", path, errno);
        return FA_FILE_IO_ERR;
    }
    *len = static_cast<int>(got);
    return FA_OK;
}

// Takes the header length from its fixed place without a walk: the version item fills bytes 0 to 4
// and the length item bytes 5 to 9, so the number itself is at 8. It is not compared with len, as
// buf may hold just the start of the header; callers with the whole file check that themselves.
int memFileGetHdrLen(const uint8_t* buf, int len, int* hdrLen) {
    if (!hdrLen || !buf)
        return FA_INVALID_PARAM;
    *hdrLen = 0;
    const bool p11 = v11();
    if (len < kFaMinHdrLen) {
        if (p11)
            tr11("memFileGetHdrLen(): hdr buffer too small (%d byte), need >= %d byte\n\r", len,
                 kFaMinHdrLen);
        else
            FA_LOG(SEC_EROR, "hdr buf too small (%d byte), need >= %d byte\n", len,
                   kFaMinHdrLen);
        return FA_FILE_TOO_SMALL;
    }
    static const uint8_t kVer[3] = {1, 0, 2}, kLen[3] = {2, 0, 2};
    if (memcmp(buf, kVer, 3) != 0 || memcmp(buf + 5, kLen, 3) != 0) {
        if (p11)
            tr11("memFileGetHdrLen(): Tag/Len of version/header-len field(s) wrong\n\r");
        else
            FA_LOG(SEC_EROR, "'T'/'L' of version/hdr-len TLV(s) wrong\n");
        return FA_FILE_FMT_ERR;
    }
    const int n = static_cast<int>(be16(buf + 8));
    if (n < kFaMinHdrLen) {
        if (p11)
            tr11("memFileGetHdrLen(): hdr-len too small (%d byte), must be  >= %d byte\n\r", n,
                 kFaMinHdrLen);
        else
            FA_LOG(SEC_EROR, "hdr len %d below %d", n, kFaMinHdrLen);
        return FA_FILE_DATA_ERR;
    }
    *hdrLen = n;
    return FA_OK;
}

int diskFileGetHdrLen(const char* path, int* hdrLen) {
    if (!path || !hdrLen)
        return FA_INVALID_PARAM;
    *hdrLen = 0;
    // Uses a buffer of its own and not the shared one, so the length can be asked for without the
    // lock.
    uint8_t buf[kFaHdrBufLen];
    int n = sizeof buf;
    const int rc = readDiskFileHdr(path, buf, &n);
    return rc != FA_OK ? rc : memFileGetHdrLen(buf, n, hdrLen);
}

int memFileGetSigner(const uint8_t* buf, int len, FaBytes* name, FaBytes* serial,
                     FaBytes* issuer, uint32_t* timestamp) {
    // On success the three names point into buf and live as long as it does. They are cleared
    // first, so a failure leaves no old pointers behind.
    if (!name || !serial || !issuer)
        return FA_INVALID_PARAM;
    *name = *serial = *issuer = FaBytes{nullptr, 0};
    if (timestamp)
        *timestamp = 0;
    SgnHdrItem t[kSgnHdrRows];
    const int rc = parseHdr(buf, len, t);
    if (rc != FA_OK)
        return rc;
    if (!has(t, SGN_SIGNER_NAME) || !has(t, SGN_SIGNER_SERIAL) || !has(t, SGN_ISSUER_NAME)) {
        FA_LOG(SEC_EROR, "hdr names no signer");
        return FA_BAD_SIGNER;
    }
    *name = FaBytes{valOf(t, SGN_SIGNER_NAME), lenOf(t, SGN_SIGNER_NAME)};
    *serial = FaBytes{valOf(t, SGN_SIGNER_SERIAL), lenOf(t, SGN_SIGNER_SERIAL)};
    *issuer = FaBytes{valOf(t, SGN_ISSUER_NAME), lenOf(t, SGN_ISSUER_NAME)};
    // A time stamp that is absent or not 4 bytes long is no error and is reported as 0.
    if (timestamp && lenOf(t, SGN_TIMESTAMP) == 4)
        *timestamp = be32(valOf(t, SGN_TIMESTAMP));
    return FA_OK;
}

int memFileParseHdrInfo(const uint8_t* buf, int len, FaBytes* name, FaBytes* serial,
                        FaBytes* issuer, uint32_t* timestamp) {
    if (!timestamp)
        return FA_INVALID_PARAM;
    return memFileGetSigner(buf, len, name, serial, issuer, timestamp);
}

// The names point into the shared header buffer. The caller must hold the lock and copy them
// before the next header is read.
int diskFileGetSigner(const char* path, FaBytes* name, FaBytes* serial, FaBytes* issuer) {
    if (!path || !name || !serial || !issuer)
        return FA_INVALID_PARAM;
    *name = *serial = *issuer = FaBytes{nullptr, 0};
    int n = kFaHdrBufLen;
    const int rc = readDiskFileHdr(path, shared().hdrBuf, &n);
    return rc != FA_OK ? rc : memFileGetSigner(shared().hdrBuf, n, name, serial, issuer, nullptr);
}

// ---- digests -------------------------------------------------------------------

int findDiskFileHash(const char* path, int hdrLen, int sigOff, int sigLen, int alg,
                     uint8_t* out, int* outLen) {
    // With sigLen above 0 the header is hashed without those bytes: for hdrLen 400, sigOff 200 and
    // sigLen 131 the digest covers 0 to 199, 331 to 399 and everything from 400 on. With sigLen 0
    // the header is read past and left out of the digest, unlike in findMemFileHash, which then
    // hashes all of it.
    if (!path || !out || !outLen || hdrLen < 0)
        return FA_INVALID_PARAM;
    if ((alg != 0 && alg != 1) || (alg != 1 && v11())) {
        if (v11())
            tr11("findDiskFileHash(): unsupported dgst alg\n\r");
        return FA_BAD_DGST_ALG;
    }
    if (*outLen < digestLen(alg))
        return FA_BUFFER_TOO_SMALL;
    // The header is read in one piece into buf, so it must fit there.
    if (hdrLen > kFaHdrBufLen) {
        if (v11())
            tr11("findDiskFileHash(): hdrLen too big (%d) for buffer\n\r", hdrLen);
        else
            FA_LOG(SEC_EROR, "hdrLen too big (%d) for buffer", hdrLen);
        return FA_BUFFER_TOO_SMALL;
    }
    const bool skipSig = sigLen > 0;
    // Keeps the signature inside the header. Otherwise hdrLen - sigOff - sigLen would be negative
    // and become a huge size in the second update.
    if (skipSig && (sigOff < 0 || sigOff + sigLen > hdrLen))
        return FA_FILE_DATA_ERR;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        FA_LOG(SEC_EROR, "can't open <%s>, errno %d", path, errno);
        return FA_FILE_NOT_FOUND;
    }
    SecKitMd* md = secKit_mdNew(kitAlg(alg));
    uint8_t buf[kFaHdrBufLen];
    // Failures from here on are carried in rc instead of returned, so that the descriptor and the
    // digest are released in one place.
    int rc = md ? FA_OK : FA_MISC_ERR;
    size_t got = 0;
    if (rc == FA_OK && hdrLen > 0) {
        // A file that ends inside its own header is an error, although readFully reports no
        // failure for it.
        if (readFully(fd, buf, static_cast<size_t>(hdrLen), &got) != 0 ||
            got != static_cast<size_t>(hdrLen))
            rc = FA_FILE_IO_ERR;
        else if (skipSig && (secKit_mdUpdate(md, buf, static_cast<size_t>(sigOff)) != 0 ||
                             secKit_mdUpdate(md, buf + sigOff + sigLen,
                                             static_cast<size_t>(hdrLen - sigOff - sigLen)) != 0))
            rc = FA_MISC_ERR;
    }
    while (rc == FA_OK) {
        if (readFully(fd, buf, sizeof buf, &got) != 0) {
            FA_LOG(SEC_EROR, "read of <%s> failed, errno %d", path, errno);
            rc = FA_FILE_IO_ERR;
            break;
        }
        // Covers a file whose content ends exactly at a chunk's end, or that has no content.
        if (got == 0)
            break;
        if (secKit_mdUpdate(md, buf, got) != 0)
            rc = FA_MISC_ERR;
        chunkPause();
        // readFully stops short only at the end of the file, so a partly filled buffer is the last
        // one.
        if (got < sizeof buf)
            break;
    }
    close(fd);
    unsigned n = 0;
    if (rc == FA_OK && secKit_mdFinal(md, out, &n) != 0)
        rc = FA_MISC_ERR;
    secKit_mdFree(md);
    if (rc == FA_OK)
        *outLen = static_cast<int>(n);
    return rc;
}

int findMemFileHash(const uint8_t* hdr, int hdrLen, int sigOff, int sigLen,
                    const SignedBlockList* list, int alg, uint8_t* out, int* outLen) {
    // Accepts no list but the shared one from getSignedBlockList, whose entries have gone through
    // the checks in addSignedBlock.
    if (!out || !outLen || !list || list != &shared().blocks || list->count <= 0)
        return FA_INVALID_PARAM;
    if (alg != 0 && alg != 1)
        return FA_BAD_DGST_ALG;
    if (*outLen < digestLen(alg))
        return FA_BUFFER_TOO_SMALL;
    // hdr may be null, as when memFileGetHash wants a digest over the blocks alone.
    const bool skipSig = hdr && sigLen > 0;
    if (hdr && (hdrLen < 0 || (skipSig && (sigOff < 0 || sigOff + sigLen > hdrLen))))
        return FA_FILE_DATA_ERR;
    SecKitMd* md = secKit_mdNew(kitAlg(alg));
    if (!md)
        return FA_MISC_ERR;
    bool ok = true;
    if (hdr && skipSig)
        ok = secKit_mdUpdate(md, hdr, static_cast<size_t>(sigOff)) == 0 &&
             secKit_mdUpdate(md, hdr + sigOff + sigLen,
                             static_cast<size_t>(hdrLen - sigOff - sigLen)) == 0;
    else if (hdr)
        ok = secKit_mdUpdate(md, hdr, static_cast<size_t>(hdrLen)) == 0;
    // Blocks are hashed in the order they were added, so they must be added in file order to give
    // the digest of the whole content.
    for (int i = 0; ok && i < list->count; ++i)
        ok = secKit_mdUpdate(md, list->ptr[i], list->len[i]) == 0;
    unsigned n = 0;
    ok = ok && secKit_mdFinal(md, out, &n) == 0;
    secKit_mdFree(md);
    if (!ok)
        return FA_MISC_ERR;
    *outLen = static_cast<int>(n);
    return FA_OK;
}

int memFileGetHash(const SignedBlockList* list, int alg, uint8_t* out, int* outLen) {
    const int rc = findMemFileHash(nullptr, 0, 0, 0, list, alg, out, outLen);
    return rc == FA_OK && *outLen < 16 ? FA_MISC_ERR : rc;
}

int diskFileGetHash(const char* path, int alg, uint8_t* out, int* outLen) {
    int hdrLen = 0;
    // Under 1.1 the file must have a readable header, and the digest covers what follows it. Under
    // 2.0 hdrLen stays 0 and the digest covers the whole file.
    if (v11()) {
        if (!path || !*path || !out || !outLen)
            return FA_INVALID_PARAM;
        if (alg != 1) {
            tr11("findDiskFileHash(): unsupported dgst alg\n\r");
            return FA_BAD_DGST_ALG;
        }
        if (*outLen < 20) {
            tr11("diskFileGetHash(): digest buffer of %d byte, need %d\n\r", *outLen, 20);
            return FA_BUFFER_TOO_SMALL;
        }
        if (const int rc = diskFileGetHdrLen(path, &hdrLen))
            return rc;
    }
    const int rc = findDiskFileHash(path, hdrLen, 0, 0, alg, out, outLen);
    return rc == FA_OK && *outLen < 16 ? FA_MISC_ERR : rc;
}

// Empties and returns the one shared list, so a list obtained earlier is emptied too. The caller
// needs the lock until the digest is taken.
SignedBlockList* getSignedBlockList() {
    SignedBlockList* l = &shared().blocks;
    memset(l, 0, sizeof *l);
    return l;
}

// Stores the pointer, not the data, so the block must stay in place until the digest is taken.
int addSignedBlock(SignedBlockList* list, const uint8_t* p, long len) {
    if (list != &shared().blocks || !p || len <= 0)
        return FA_INVALID_PARAM;
    // A full list is an error and not a silent stop, since a digest over part of the blocks would
    // not be the file's.
    if (list->count >= kFaMaxBlocks)
        return FA_BUFFER_TOO_SMALL;
    list->ptr[list->count] = p;
    list->len[list->count] = static_cast<size_t>(len);
    ++list->count;
    return FA_OK;
}

// ---- RSA ----------------------------------------------------------------------------

int rsa(uint8_t* sig, int sigLen, const FileSigner* key, int* payloadLen) {
    // Opens the signature with the public key and writes the payload over the end of sig, so
    // callers pass a copy. With sigLen 128 and a payload of 24 bytes the result is in bytes 104 to
    // 127. Returns 1 on success and 0 on failure.
    if (!sig || sigLen <= 0 || !key || !payloadLen)
        return 0;
    *payloadLen = 0;
    SecKitPkey* k = keyOf(key);
    if (!k && v11())
        bignumFailure("public key set-up");
    const int modLen = secKit_pkeySize(k);
    const uint8_t* in = sig;
    size_t inLen = static_cast<size_t>(sigLen);
    // A signature one byte longer than the modulus carries a leading zero.
    if (modLen > 0 && sigLen == modLen + 1 && sig[0] == 0) {
        ++in;
        --inLen;
    }
    uint8_t out[1024];
    size_t outLen = sizeof out;
    // The last condition keeps the copy below inside sig, because sig + sigLen - outLen must not
    // lie before its start.
    const bool ok = k && modLen > 0 && inLen <= static_cast<size_t>(modLen) &&
                    secKit_rsaPublicRecover(k, in, inLen, out, &outLen) == 0 &&
                    outLen <= static_cast<size_t>(sigLen);
    secKit_pkeyFree(k);
    if (!ok)
        return 0;
    memcpy(sig + sigLen - outLen, out, outLen);
    *payloadLen = static_cast<int>(outLen);
    return 1;
}

int rsa_validate_cert(const uint8_t* der, int len, const FileSigner* key) {
    if (!der || len <= 0 || !key)
        return 0;
    // Certificate and key are both built before either is tested, and both are released whatever
    // the outcome.
    SecKitCert* c = secKit_certFromDer(nullptr, der, static_cast<size_t>(len));
    SecKitPkey* k = keyOf(key);
    const int ok = c && k && secKit_certVerifiedBy(c, k) == 0;
    secKit_pkeyFree(k);
    secKit_certFree(c);
    return ok ? 1 : 0;
}

int PK_compute_md5_hash(uint8_t* out, const void* data, size_t len) {
    // Returns 1 for success and 0 for failure, as its SHA1 counterpart does. out needs room for 16
    // bytes here and 20 there.
    unsigned n = 0;
    return out && secKit_digest(SEC_KIT_MD5, data, len, out, &n) == 0 ? 1 : 0;
}

int PK_compute_sha1_hash(uint8_t* out, const void* data, size_t len) {
    unsigned n = 0;
    return out && secKit_digest(SEC_KIT_SHA1, data, len, out, &n) == 0 ? 1 : 0;
}

// ---- the signature check -------------------------------------------------------------

int verifySignedFile(int type, const char* pathOrName, const char* expectedName,
                     const uint8_t* hdr, int hdrLen, const SignedBlockList* list,
                     const FileSigner* signer, int* hdrLenOut) {
    // Arguments, signer, header, name and signer match are checked before the file is hashed and
    // the signature opened. *hdrLenOut stays -1 until everything has passed, so it is not a usable
    // offset after a failure.
    if (!hdrLenOut)
        return FA_INVALID_PARAM;
    *hdrLenOut = -1;
    if (!pathOrName || !*pathOrName)
        return FA_INVALID_PARAM;
    // For a disk file pathOrName is the path and the name to match comes separately; for a memory
    // file pathOrName is itself the name to match and expectedName is not looked at.
    if (type == FA_FILE_DISK) {
        if (!expectedName || !*expectedName)
            return FA_INVALID_PARAM;
    } else if (type == FA_FILE_MEM) {
        if (!hdr || hdrLen <= 0)
            return FA_INVALID_PARAM;
        if (!list || list != &shared().blocks || list->count <= 0) {
            FA_LOG(SEC_EROR, "invalid or empty data block list");
            return FA_INVALID_PARAM;
        }
    } else {
        return FA_INVALID_PARAM;
    }
    if (!signer) {
        FA_LOG(SEC_EROR, "NULL signer");
        return FA_INVALID_PARAM;
    }
    const bool p11 = v11();
    // Profile 1.1 takes a key only as modulus and exponent.
    if (!signerComplete(signer) || (p11 && signer->keyForm != FA_KEY_MODEXP)) {
        if (p11)
            tr11("verifySignedFile(): incomplete signer\n\r");
        else
            FA_LOG(SEC_EROR, "incomplete signer");
        return FA_BAD_SIGNER;
    }
    const uint8_t* h = hdr;
    int hLen = hdrLen;
    if (type == FA_FILE_DISK) {
        hLen = kFaHdrBufLen;
        const int rc = readDiskFileHdr(pathOrName, shared().hdrBuf, &hLen);
        if (rc != FA_OK) {
            if (!p11)
                FA_LOG(SEC_EROR, "reading header failed, <%s>", pathOrName);
            return rc;
        }
        h = shared().hdrBuf;
    }
    SgnHdrItem t[kSgnHdrRows];
    int rc = parseHdr(h, hLen, t);
    if (rc != FA_OK) {
        if (!p11)
            FA_LOG(SEC_EROR, "hdr processing failed, <%s>", pathOrName);
        return rc;
    }
    const char* want = type == FA_FILE_DISK ? expectedName : pathOrName;
    const size_t wantLen = strlen(want);
    const uint8_t* fn = valOf(t, SGN_FILENAME);
    const size_t fnLen = lenOf(t, SGN_FILENAME);
    // The stored name includes its closing zero: "app.bin" has 7 letters, so the item must be 8
    // bytes long. The length is compared first because it makes the reads of fn within bounds.
    // Upper and lower case count as equal.
    if (!fn || fnLen != wantLen + 1 || fn[wantLen] != 0 ||
        strncasecmp(reinterpret_cast<const char*>(fn), want, wantLen) != 0) {
        // The name in the header need not end in a zero, so its printed length is bounded by the
        // item.
        const int shown = fn ? static_cast<int>(strnlen(reinterpret_cast<const char*>(fn), fnLen))
                             : 0;
        if (p11) {
            tr11("verifySignedFile(): actual filename <%s>\n\r", want);
            tr11("verifySignedFile(): filename in hdr <%.*s>\n\r", shown,
                 fn ? reinterpret_cast<const char*>(fn) : "");
            tr11("verifySignedFile(): filename in hdr DOESN'T match actual name\n\r");
        } else {
            FA_LOG(SEC_EROR, "hdr has wrong filename; expected <%s>, got <%.*s>", want, shown,
                   fn ? reinterpret_cast<const char*>(fn) : "");
        }
        return FA_BAD_FILENAME;
    }
    const int itemHdrLen = static_cast<int>(be16(valOf(t, SGN_HDR_LEN)));
    // Only a warning at this point. For a disk file findDiskFileHash then refuses the length,
    // while a memory header needs no copy and may be longer.
    if (itemHdrLen > kFaHdrBufLen) {
        if (p11)
            tr11("verifySignedFile(): WARN!: hdr too big (> %d)\n\r", kFaHdrBufLen);
        else
            FA_LOG(SEC_WARN, "hdr len %d above %d", itemHdrLen, kFaHdrBufLen);
    }
    // The caller split header and content at hdrLen. If the header names another length, the
    // blocks do not begin where the content does.
    if (type == FA_FILE_MEM && itemHdrLen != hdrLen) {
        FA_LOG(SEC_EROR, "hdr len %d, given %d", itemHdrLen, hdrLen);
        return FA_FILE_DATA_ERR;
    }
    const int sigLen = lenOf(t, SGN_SIGNATURE);
    if (sigLen > kFaMaxSigLen) {
        if (p11)
            tr11("verifySignedFile(): sig too big (%d byte)\n\r", sigLen);
        return FA_BUFFER_TOO_SMALL;
    }
    uint8_t work[kFaMaxSigLen];
    // rsa writes its result over the signature, so it gets a copy; the header itself is still
    // needed unchanged for the digest.
    memcpy(work, valOf(t, SGN_SIGNATURE), static_cast<size_t>(sigLen));
    const struct {
        int tag;
        const FaBytes* want;
        const char* text;
    } kSignerParts[] = {{SGN_SIGNER_NAME, &signer->name, "bad signer name"},
                        {SGN_SIGNER_SERIAL, &signer->serial, "bad signer serial"},
                        {SGN_ISSUER_NAME, &signer->issuer, "bad issuer name"}};
    for (const auto& part : kSignerParts) {
        const SgnHdrItem& it = t[part.tag - 1];   // tags 4 to 6 sit in rows 3 to 5
        if (!sameBytes(it.value, it.len, *part.want)) {
            if (p11)
                tr11("verifySignedFile(): %s\n\r", part.text);
            else
                FA_LOG(SEC_EROR, "%s", part.text);
            return FA_BAD_SIGNER;
        }
    }
    const int alg = valOf(t, SGN_DGST_ALG)[0];
    // Refused before any hashing; MD5 is off unless it was switched on.
    if (alg == 0 && !fileAuth_acceptMd5()) {
        FA_LOG(SEC_EROR, "MD5 signature digest refused, <%s>", pathOrName);
        return FA_BAD_DGST_ALG;
    }
    // Moves back over tag and length to the start of the signature item, and sigLen + 3 then
    // leaves out the whole item. With the value at 203 and 128 bytes of signature, the 131 bytes
    // from 200 on are skipped. The signature cannot be part of the digest it signs.
    const int sigOff = static_cast<int>(valOf(t, SGN_SIGNATURE) - h) - 3;
    uint8_t dg[kSecKitMaxDigestLen];
    int dgLen = sizeof dg;
    rc = type == FA_FILE_DISK
             ? findDiskFileHash(pathOrName, itemHdrLen, sigOff, sigLen + 3, alg, dg, &dgLen)
             : findMemFileHash(h, hdrLen, sigOff, sigLen + 3, list, alg, dg, &dgLen);
    if (rc != FA_OK) {
        if (p11)
            tr11("verifySignedFile(): hash calculation failed\n\r");
        else
            FA_LOG(SEC_EROR, "hash calculation failed");
        return rc;
    }
    // rsa takes only the block 00 01 FF..FF 00 payload over the modulus's
    // length, from a signature below the modulus.
    int payloadLen = 0;
    if (rsa(work, sigLen, signer, &payloadLen) != 1) {
        if (p11)
            tr11("verifySignedFile(): rsa decryption of signature failed\n\r");
        else
            FA_LOG(SEC_EROR, "RSA decr of sig failed");
        return FA_SIGNATURE_FAILED;
    }
    // The payload is the time stamp and the digest, nothing else: a payload
    // whose tail only matched would let a small exponent forge signatures.
    if (payloadLen != 4 + dgLen) {
        if (p11)
            tr11("verifySignedFile(): signed block of %d byte, need %d\n\r", payloadLen,
                 4 + dgLen);
        else
            FA_LOG(SEC_EROR, "signed payload of %d bytes, need %d", payloadLen, 4 + dgLen);
        return FA_SIGNATURE_FAILED;
    }
    // rsa left the payload at the end of work, so it is counted back from there.
    const uint8_t* payload = work + sigLen - payloadLen;
    const uint32_t ts = be32(payload);
    const uint32_t now = static_cast<uint32_t>(time(nullptr));
    // A stamp ahead of the clock is logged but does not fail the check.
    if (ts > now) {
        if (p11)
            tr11("verifySignedFile(): WARN! has future timestamp <%u>, current <%u>\n\r", ts,
                 now);
        else
            FA_LOG(SEC_WARN, "has future timestamp <%u>, current <%u>", ts, now);
    }
    if (memcmp(payload + 4, dg, static_cast<size_t>(dgLen)) != 0) {
        if (p11)
            tr11("verifySignedFile(): file hash doesn't match hash in signature\n\r");
        else
            FA_LOG(SEC_EROR, "file hash doesn't match hash in sig");
        return FA_SIGNATURE_FAILED;
    }
    *hdrLenOut = itemHdrLen;
    // Runs only after the signature matched, so the stored info belongs to a verified header. Its
    // result is not used here: faulty encryption items do not undo the signature check and are
    // reported by getFileEncInfo.
    saveFileEncInfo(t, itemHdrLen);
    return FA_OK;
}

int memFileAuth(const char* name, const uint8_t* hdr, int hdrLen, const SignedBlockList* list,
                const FileSigner* signer) {
    int out = -1;
    const int rc = verifySignedFile(FA_FILE_MEM, name, nullptr, hdr, hdrLen, list, signer, &out);
    if (rc == FA_OK && out != hdrLen)
        return FA_FILE_DATA_ERR;
    return rc;
}

int diskFileAuth(const char* path, const char* expectedName, const FileSigner* signer,
                 int* hdrLenOut) {
    // Does not take the lock although it fills the shared header buffer; the caller must hold it.
    // The three-argument form below takes it itself.
    return verifySignedFile(FA_FILE_DISK, path, expectedName, nullptr, 0, nullptr, signer,
                            hdrLenOut);
}

// Matches the last part of the path against the header, so /tmp/app.bin must be signed as app.bin.
// A path ending in a slash gives an empty name and is refused. The lock is taken in here, so a
// caller that already holds it would wait forever.
int diskFileAuth(const char* path, const FileSigner* signer, int* hdrLenOut) {
    if (!hdrLenOut)
        return FA_INVALID_PARAM;
    *hdrLenOut = -1;
    if (!path || !*path)
        return FA_INVALID_PARAM;
    const char* slash = strrchr(path, '/');
    faLock();
    const int rc = diskFileAuth(path, slash ? slash + 1 : path, signer, hdrLenOut);
    faUnlock();
    return rc;
}

// Learns the signer from the header, asks the registered lookup for that signer's key and then
// runs the full check. Works on the shared header buffer without locking, so the caller holds the
// lock throughout.
int diskVerifyFile(const char* path, const char* expectedName, int* hdrLenOut) {
    if (!path || !expectedName || !hdrLenOut)
        return FA_INVALID_PARAM;
    int rc = diskFileGetHdrLen(path, hdrLenOut);
    if (rc != FA_OK)
        return rc;
    if (*hdrLenOut <= 0)
        return FA_MISC_ERR;
    FaBytes name, serial, issuer;
    rc = diskFileGetSigner(path, &name, &serial, &issuer);
    if (rc != FA_OK)
        return rc;
    // The signer's fields are copied: the check reads the header buffer again.
    // All three lie in the one header, so they fit one header's room.
    FileSigner s;
    // Clears the key fields too, so what the lookup does not fill in stays null.
    memset(&s, 0, sizeof s);
    uint8_t names[kFaHdrBufLen];
    const FaBytes* from[3] = {&name, &serial, &issuer};
    FaBytes* to[3] = {&s.name, &s.serial, &s.issuer};
    size_t at = 0;
    // Packs the fields one after another: lengths of 20, 8 and 30 put them at 0, 20 and 28. names
    // must live until the check is done, as s points into it.
    for (int i = 0; i < 3; ++i) {
        memcpy(names + at, from[i]->p, from[i]->len);
        *to[i] = FaBytes{names + at, from[i]->len};
        at += from[i]->len;
    }
    FaSignerKeyFn lookup = gSignerKey.load();
    // The lookup receives the three names and has to fill in the key. 0 means found, -2 a signer
    // whose role does not cover files, and anything else, or no lookup at all, an unknown signer.
    const int found = lookup ? lookup(&s) : -1;
    if (found == -2) {
        FA_LOG(SEC_EROR, "signer's CTL role signs no files, <%s>", path);
        return FA_BAD_SIGNER;
    }
    if (found != 0) {
        FA_LOG(SEC_EROR, "signer not in CTL, <%s>", path);
        return FA_SIGNER_NOT_IN_CTL;
    }
    rc = diskFileGetHdrLen(path, hdrLenOut);
    if (rc != FA_OK) {
        SEC_LOG(SEC_EROR, "sgn file get header len FAILED, <%s>\n", path);
        return rc;
    }
    SEC_LOG(SEC_GENR, "sgn file get header len SUCCESS, len <%d> bytes, <%s>\n", *hdrLenOut, path);
    // Content that would begin at or beyond kFaMaxDataOffset is refused even if the signature
    // might match.
    if (*hdrLenOut >= kFaMaxDataOffset) {
        SEC_LOG(SEC_EROR, "sgn file dataOffset (%d) out of bounds, <%s>", *hdrLenOut, path);
        return FA_MISC_ERR;
    }
    rc = diskFileAuth(path, expectedName, &s, hdrLenOut);
    if (rc == FA_OK)
        SEC_LOG(SEC_GENR, "file sgn verify SUCCESS, hdr %d byte, <%s>", *hdrLenOut, path);
    else
        SEC_LOG(SEC_EROR, "file sgn verify FAILED, <%s>", path);
    return rc;
}

const uint8_t* validate_file_envelope(const char* name, long fileLen, const uint8_t* buf,
                                      const FileSigner* signer) {
    static const char kFn[] = "validate_file_envelope";
    // On success the result points into buf, at the first byte after the header, so nothing is
    // copied and buf must outlive it; every failure gives null. The upper bound exists because the
    // length is passed on as an int. The caller holds the lock, as the shared block list is used.
    if (!name || !buf || fileLen <= 0 || static_cast<unsigned long long>(fileLen) > 0x7fffffffULL)
        return nullptr;
    int hdrLen = 0;
    if (memFileGetHdrLen(buf, static_cast<int>(fileLen), &hdrLen) != FA_OK) {
        SEC_LOG(SEC_EROR, "%s: get header len FAILED\n", kFn);
        return nullptr;
    }
    // memFileGetHdrLen does not compare the header length with the buffer, so that happens here,
    // before buf + hdrLen is used.
    if (hdrLen >= kFaMaxDataOffset || hdrLen > fileLen) {
        SEC_LOG(SEC_EROR, "%s: dataOffset (%d) out of bounds\n", kFn, hdrLen);
        return nullptr;
    }
    SignedBlockList* list = getSignedBlockList();
    // Cuts the content into pieces of kFaBlockLen with a shorter last one. A file that is all
    // header adds no block, and memFileAuth then refuses the empty list.
    for (long off = hdrLen; off < fileLen; off += kFaBlockLen) {
        const long n = fileLen - off < kFaBlockLen ? fileLen - off : kFaBlockLen;
        if (addSignedBlock(list, buf + off, n) != FA_OK) {
            SEC_LOG(SEC_EROR, "%s: File chunking exceeds max block count\n", kFn);
            return nullptr;
        }
    }
    if (memFileAuth(name, buf, hdrLen, list, signer) != FA_OK) {
        SEC_LOG(SEC_EROR, "%s: File sign verify FAILED\n", kFn);
        return nullptr;
    }
    SEC_LOG(SEC_GENR, "%s: File sign verify SUCCESS; header length <%d>\n", kFn, hdrLen);
    return buf + hdrLen;
}

// ---- encryption info ------------------------------------------------------------------

int saveFileEncInfo(const SgnHdrItem* t, int hdrLen) {
    FileEncInfo& e = shared().enc;
    // Cleared before anything else, so nothing of an earlier file stays; with a null table that is
    // all that happens.
    memset(&e, 0, sizeof e);
    if (!t)
        return FA_INVALID_PARAM;
    if (lenOf(t, SGN_VERSION) == 2 && valOf(t, SGN_VERSION)) {
        e.verMajor = valOf(t, SGN_VERSION)[0];
        e.verMinor = valOf(t, SGN_VERSION)[1];
    }
    e.fileName = FaBytes{valOf(t, SGN_FILENAME), lenOf(t, SGN_FILENAME)};
    e.hdrLen = hdrLen;
    // Without the encryption item the file counts as plain. The length is tested because this item
    // is a compound and has no value of its own.
    if (lenOf(t, SGN_ENC_INFO) == 0)
        return FA_OK;
    e.encrypted = 1;
    // Takes the first byte of an item and marks it valid; an absent item leaves both at 0, so a
    // real 0 can be told from a missing one.
    auto u8 = [&](int tag, int* valid, uint8_t* v) {
        if (has(t, tag)) {
            *valid = 1;
            *v = valOf(t, tag)[0];
        }
    };
    u8(SGN_ENC_ALG, &e.encAlgValid, &e.encAlg);
    e.iv = FaBytes{valOf(t, SGN_IV), lenOf(t, SGN_IV)};
    if (has(t, SGN_PAD_LEN)) {
        // More than 8 bytes would not fit the 64-bit shift. Returning here leaves encrypted at 1
        // and padLenValid at 0, so getFileEncInfo reports the info as invalid.
        if (lenOf(t, SGN_PAD_LEN) > 8) {
            secFaPrint("pad len item of %d bytes\n", lenOf(t, SGN_PAD_LEN));
            return FA_OK;
        }
        // Builds the number from big-endian bytes of any length up to 8: 0x01 0x00 gives 256.
        for (int i = 0; i < lenOf(t, SGN_PAD_LEN); ++i)
            e.padLen = e.padLen << 8 | valOf(t, SGN_PAD_LEN)[i];
        e.padLenValid = 1;
    }
    u8(SGN_KEY_USAGE, &e.keyUsageValid, &e.keyUsage);
    if (has(t, SGN_KEY_SIZE)) {
        if (lenOf(t, SGN_KEY_SIZE) != 2) {
            secFaPrint("key size item of %d bytes\n", lenOf(t, SGN_KEY_SIZE));
            return FA_OK;
        }
        e.keySize = be16(valOf(t, SGN_KEY_SIZE));
        e.keySizeValid = 1;
    }
    u8(SGN_KEY_SOURCE, &e.keySourceValid, &e.keySource);
    e.encKey = FaBytes{valOf(t, SGN_ENC_KEY), lenOf(t, SGN_ENC_KEY)};
    u8(SGN_CONTENT_DGST_ALG, &e.dgstAlgValid, &e.dgstAlg);
    e.contentHash = FaBytes{valOf(t, SGN_CONTENT_HASH), lenOf(t, SGN_CONTENT_HASH)};
    static const struct { int tag; const char* text; } kNeeded[] = {
        {SGN_ENC_ALG, "NULL enc alg!\n"}, {SGN_KEY_USAGE, "NULL key usage!\n"},
        {SGN_KEY_SOURCE, "NULL key src!\n"}, {SGN_CONTENT_DGST_ALG, "NULL dgst alg!\n"}};
    for (const auto& n : kNeeded) {
        if (!has(t, n.tag)) {
            secFaPrint("%s", n.text);
            e.encrypted = 0;
        }
    }
    return FA_OK;
}

const FileEncInfo* getFileEncInfo() {
    // Judges what saveFileEncInfo stored. The result is never null, so callers must look at its
    // result field. It points to the shared object, which the next verification overwrites, so the
    // lock must be held while it is used.
    FileEncInfo& e = shared().enc;
    auto check = [&]() -> int {
        // A plain file is in order without any of the checks below.
        if (!e.encrypted)
            return FA_OK;
        if (!e.encAlgValid || e.encAlg != 0)
            return FA_BAD_ENC_ALG;
        if (!e.padLenValid || e.padLen > 128)
            return FA_BAD_ENC_PADLEN;
        if (!e.keyUsageValid || e.keyUsage >= 2)
            return FA_BAD_ENC_KEY_USAGE;
        if (!e.keySizeValid || e.keySize == 0 || e.keySize > 256)
            return FA_BAD_ENC_KEY_SIZE;
        if (!e.keySourceValid || e.keySource >= 3)
            return FA_BAD_ENC_KEY_SOURCE;
        // Key sources 0 and 1 require key usage 0 and a key carried in the header; source 2 is
        // bound to neither.
        if (e.keySource <= 1 && e.keyUsage != 0)
            return FA_BAD_ENC_KEY_USAGE;
        if (e.keySource <= 1 && (!e.encKey.p || e.encKey.len == 0))
            return FA_BAD_ENC_KEY;
        if (!e.dgstAlgValid || e.dgstAlg > 1)
            return FA_BAD_DGST_ALG;
        // The hash must have exactly its algorithm's length, 16 or 20 bytes. The algorithm is
        // checked first, so digestLen does not return 0 here.
        if (!e.contentHash.p || e.contentHash.len != static_cast<size_t>(digestLen(e.dgstAlg)))
            return FA_BAD_CONTENT_HASH;
        return FA_OK;
    };
    e.result = check();
    if (e.result != FA_OK)
        secFaPrint("encr info of <%.*s> invalid: %d (%s)\n", static_cast<int>(e.fileName.len),
                   e.fileName.p ? reinterpret_cast<const char*>(e.fileName.p) : "", e.result,
                   fileAuthErrText(e.result));
    return &e;
}

long loadFile(const char* path, uint8_t** out) {
    // Returns the size and a malloc'ed buffer that the caller frees. A missing file gives 0 with
    // *out null, an empty one 0 with a buffer, so the pointer tells the two apart. Other failures
    // give -1.
    if (!path || !out)
        return -1;
    *out = nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    struct stat st {};
    // Takes regular files only, because the size of a pipe or device says nothing about its data.
    // The cast turns a negative size into a huge one, so one comparison covers both ends.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<unsigned long long>(st.st_size) > 0x7fffffffULL) {
        close(fd);
        return -1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // malloc(0) may return null, which would look like lack of memory; asking for 1 byte avoids
    // that for an empty file.
    uint8_t* buf = static_cast<uint8_t*>(malloc(size ? size : 1));
    size_t got = 0;
    // A count below size means the file shrank after fstat. When buf is null the read is skipped,
    // and free accepts the null pointer.
    if (!buf || readFully(fd, buf, size, &got) != 0 || got != size) {
        free(buf);
        close(fd);
        return -1;
    }
    close(fd);
    *out = buf;
    return static_cast<long>(size);
}
