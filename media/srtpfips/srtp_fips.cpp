/*
 * Guards the start of the SRTP library with power-up tests. srtp_init runs crypto_kernel_init,
 * then known answers for AES and SHA-1, and goes on to the library's own start only when all of
 * them passed. crypto_kernel_init tests raw bytes of the random source, seeds the counter-mode
 * generator from that same source and tests the generator's output in turn. The generator is one
 * process-wide object behind its own lock, and ctr_prng_get yields bytes only after ctr_prng_init
 * has succeeded. Builds without VX_HAVE_SRTP leave out the library's self-tests and its start.
 */
#include "srtp_fips.h"
#include "srtp_fips_priv.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <syslog.h>
#include <vector>

#include "mosk_fips.h"
#include "mosk_status.h"
#include "sec_kit.h"
#include "vxlog.h"

#ifdef VX_HAVE_SRTP
#include <srtp2/auth.h>
#include <srtp2/cipher.h>
#include <srtp2/srtp.h>
// The library's cipher and authentication types, exported as data.
extern "C" const srtp_cipher_type_t srtp_aes_icm_128;
extern "C" const srtp_auth_type_t srtp_hmac;
#endif

namespace vox_fips {

namespace {

// The counter-mode generator: the lock's; set up by ctr_prng_init.
struct Prng {
    std::mutex lock;
    bool firstRun = true;
    // The last accepted seed, kept whole so that the next ctr_prng_init can tell a source that
    // repeats itself.
    unsigned char prev[kSeedLen] = {};
    unsigned char key[16] = {};
    unsigned char counter[16] = {};
    bool keyed = false;
    size_t octets = 0;
};

Prng& prng() {
    // Built on first use, which the language makes thread-safe, so no caller depends on the order
    // of static initialisation.
    static Prng p;
    return p;
}

// Atomic because it is read and replaced without the generator's lock.
std::atomic<RandomSource> gSource{getrandomSource};

}  // namespace

// ECB takes no IV; the adapter asks for one all the same.
int aesEcb(const unsigned char key[16], bool encrypt, const unsigned char* in, size_t len,
           unsigned char* out) {
    static const unsigned char kNoIv[16] = {};
    SecKitCipher* c = secKit_cipherNew();
    int n = 0;
    // The chain stops at the first step that fails. Padding is off, so output is exactly as long
    // as input; len must therefore be a multiple of 16, and the check on n catches a short result.
    const int rc = c && secKit_cipherSetup(c, SEC_KIT_AES128_ECB, encrypt ? 1 : 0) == 0 &&
                           secKit_cipherSetPadding(c, 0) == 0 &&
                           secKit_cipherKey(c, key, kNoIv) == 0 &&
                           secKit_cipherUpdate(c, out, &n, in, static_cast<int>(len)) == 0 &&
                           n == static_cast<int>(len)
                       ? 0
                       : 1;
    secKit_cipherFree(c);
    return rc;
}

int getrandomSource(unsigned char* out, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = getrandom(out + got, len - got, 0);
        // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the
        // loop asks for the rest until out is full.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        got += static_cast<size_t>(n);
    }
    return 0;
}

int statTest(const unsigned char bits[2500]) {
    int ones = 0;
    int poker[16] = {};
    int runs[2][7] = {};  // [bit][length 1..6, 6 = six or more]
    int run = 0, last = -1, longest = 0;
    for (int i = 0; i < 2500; ++i) {
        poker[bits[i] >> 4]++;
        poker[bits[i] & 15]++;
        for (int k = 7; k >= 0; --k) {
            const int b = (bits[i] >> k) & 1;
            ones += b;
            if (b == last) {
                ++run;
            } else {
                // A run is counted when the bit changes; last is -1 before the first bit, when
                // there is no run to close. Runs of six or more share slot 6.
                if (last >= 0)
                    runs[last][run < 6 ? run : 6]++;
                last = b;
                run = 1;
            }
            longest = run > longest ? run : longest;
        }
    }
    // No change of bit follows the last run, so it is closed here.
    runs[last][run < 6 ? run : 6]++;
    // Of the 20000 bits, 9655 to 10345 must be ones, and no run may reach 34 bits.
    if (ones <= 9654 || ones >= 10346 || longest >= 34)
        return kAlgoFail;
    long sum = 0;
    for (int f : poker)
        sum += static_cast<long>(f) * f;
    // Chi-square over the 5000 four-bit values. A perfectly even spread, 312.5 of each, gives a
    // sum of 1562500 and x = 0, which fails too: suspiciously even bits are refused like uneven
    // ones.
    const double x = 16.0 / 5000.0 * static_cast<double>(sum) - 5000.0;
    if (x <= 1.03 || x >= 57.4)
        return kAlgoFail;
    // Inclusive bounds by run length, applied to runs of zeros and runs of ones separately. Index
    // 0 is a filler, as no run has length 0.
    static const int kLo[7] = {0, 2267, 1079, 502, 223, 90, 90};
    static const int kHi[7] = {0, 2733, 1421, 748, 402, 223, 223};
    for (int b = 0; b < 2; ++b)
        for (int l = 1; l <= 6; ++l)
            if (runs[b][l] < kLo[l] || runs[b][l] > kHi[l])
                return kAlgoFail;
    return kOk;
}

int ctr_prng_init(RandomSource source) {
    Prng& p = prng();
    std::lock_guard<std::mutex> g(p.lock);
    p.octets = 0;
    unsigned char seed[kSeedLen];
    if (!source || source(seed, sizeof seed) != 0)
        return kAlgoFail;
    // The first seed has nothing to be compared with. The flag is cleared only after a successful
    // draw, so a failed source does not use up the exemption.
    if (p.firstRun) {
        p.firstRun = false;
    } else if (memcmp(seed, p.prev, sizeof seed) == 0) {
        secKit_cleanse(seed, sizeof seed);
        return kAlgoFail;
    }
    memcpy(p.prev, seed, sizeof seed);
    memcpy(p.key, seed, 16);
    memcpy(p.counter, seed + 16, 16);
    p.keyed = true;
    secKit_cleanse(seed, sizeof seed);
    return kOk;
}

int ctr_prng_get(unsigned char* out, size_t len) {
    Prng& p = prng();
    std::lock_guard<std::mutex> g(p.lock);
    if (!p.keyed || !out)
        return kAlgoFail;
    unsigned char block[16];
    // Each block encrypts a fresh counter value, and the unused tail of the last block is dropped:
    // a request for 20 bytes consumes two counter values and discards 12 bytes.
    for (size_t done = 0; done < len; done += 16) {
        if (aesEcb(p.key, true, p.counter, 16, block) != 0)
            return kAlgoFail;
        // Adds one to the counter as a big-endian number: the loop moves to the next higher byte
        // only while the current one wraps to zero, so an ending of 00 ff becomes 01 00.
        for (int i = 15; i >= 0 && ++p.counter[i] == 0; --i) {
        }
        memcpy(out + done, block, len - done < 16 ? len - done : 16);
    }
    p.octets += len;
    secKit_cleanse(block, sizeof block);
    return kOk;
}

void setRandomSource(RandomSource source) { gSource = source ? source : getrandomSource; }

// Key and counter stay in place, but with keyed false nothing uses them until the next
// ctr_prng_init overwrites them. The chosen random source is not reset here.
void resetForTests() {
    Prng& p = prng();
    std::lock_guard<std::mutex> g(p.lock);
    p.firstRun = true;
    p.keyed = false;
    secKit_cleanse(p.prev, sizeof p.prev);
}

int crypto_kernel_init() {
    static const char* const fn = "crypto_kernel_init";
    // Loaded once, so the bytes tested and the seed come from the same source even if
    // setRandomSource is called meanwhile.
    const RandomSource source = gSource.load();
    std::vector<unsigned char> bits(2500);
    if (source(bits.data(), bits.size()) != 0 || statTest(bits.data()) != kOk)
        return kAlgoFail;
    if (ctr_prng_init(source) != kOk) {
        vxLog(LOG_ERR, "%s: Error in RNG testing for AES 128\n", fn);
        return kAlgoFail;
    }
    if (ctr_prng_get(bits.data(), bits.size()) != kOk || statTest(bits.data()) != kOk)
        return kAlgoFail;
#ifdef VX_HAVE_SRTP
    if (srtp_cipher_type_self_test(&srtp_aes_icm_128) != srtp_err_status_ok) {
        vxLog(LOG_ERR, "%s: Error in algorithm testing for AES 128\n", fn);
        return kAlgoFail;
    }
    if (srtp_auth_type_self_test(&srtp_hmac) != srtp_err_status_ok) {
        vxLog(LOG_ERR, "%s: Error in algorithm testing for HMAC SHA1\n", fn);
        return kAlgoFail;
    }
#endif
    return kOk;
}

int srtp_init() {
    if (const int rc = crypto_kernel_init(); rc != kOk)
        return rc;
    // AESAVS variable-key test: 47 one-bits, then zeros; the zero block.
    static const unsigned char kKey[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
    static const unsigned char kCt[16] = {0x04, 0x49, 0x71, 0x10, 0xef, 0xb9, 0xdc, 0xeb,
                                          0x13, 0xe2, 0xb1, 0x3f, 0xb4, 0x46, 0x55, 0x64};
    static const unsigned char kZero[16] = {};
    unsigned char out[16];
    if (aesEcb(kKey, true, kZero, 16, out) != 0 || memcmp(out, kCt, 16) != 0) {
        vxLog(LOG_ERR, "FIPS AES KAT encrypt: selftest failed");
        return kAlgoFail;
    }
    // Decryption is tested on its own, from the ciphertext back to the zero block, since the
    // encrypt test says nothing about the inverse direction.
    if (aesEcb(kKey, false, kCt, 16, out) != 0 || memcmp(out, kZero, 16) != 0) {
        vxLog(LOG_ERR, "FIPS AES KAT decrypt: selftest failed");
        return kAlgoFail;
    }
    // SHA-1 of 64 "a"s.
    static const unsigned char kMd[20] = {0x00, 0x98, 0xba, 0x82, 0x4b, 0x5c, 0x16,
                                          0x42, 0x7b, 0xd7, 0xa1, 0x12, 0x2a, 0x5a,
                                          0x44, 0x2a, 0x25, 0xec, 0x64, 0x4d};
    const std::string msg(64, 'a');
    unsigned char md[kSecKitMaxDigestLen];
    unsigned mdLen = 0;
    // The length is checked before the bytes, so a digest of another size cannot pass on a
    // matching start.
    if (secKit_digest(SEC_KIT_SHA1, msg.data(), msg.size(), md, &mdLen) != 0 || mdLen != 20 ||
        memcmp(md, kMd, 20) != 0) {
        vxLog(LOG_ERR, "FIPS SHA1 KAT: selftest failed");
        return kAlgoFail;
    }
#ifdef VX_HAVE_SRTP
    // The leading colons pick the library's function; without them the name would resolve to this
    // one and recurse.
    return static_cast<int>(::srtp_init());
#else
    return kOk;
#endif
}

}  // namespace vox_fips
