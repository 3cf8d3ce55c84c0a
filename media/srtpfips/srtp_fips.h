// The media server's FIPS code: power-up tests around the SRTP library's
// start (the random source with its statistical and continuous tests, the
// counter-mode generator, the library's own algorithm self-tests, two known
// answers) and the on-demand algorithm tests of an uploaded test file.
// The SRTP library exports its own srtp_init, hence the namespace.
#pragma once

#include <cstddef>
#include <cstdio>

namespace vox_fips {

constexpr int kOk = 0;
constexpr int kAlgoFail = 11;  // the SRTP library's algorithm-failure status
constexpr int kAllocFail = 3;
constexpr size_t kSeedLen = 32;

// Fills out with len bytes: 0, or non-zero when it cannot.
using RandomSource = int (*)(unsigned char* out, size_t len);
int getrandomSource(unsigned char* out, size_t len);  // the kernel's generator

// FIPS 140-1 statistical tests (monobit, poker, runs, long run) over the
// first 2500 bytes of bits: 0 or kAlgoFail.
int statTest(const unsigned char bits[2500]);

// Takes kSeedLen bytes from source; every run but the first compares them
// with the last run's and answers kAlgoFail when they are equal; keys the
// AES-128 counter-mode generator with them (key, then counter).
int ctr_prng_init(RandomSource source);
// Bytes of the counter-mode generator: 0, or kAlgoFail before ctr_prng_init.
int ctr_prng_get(unsigned char* out, size_t len);

// The kernel's start with the tests: the source's statistics, ctr_prng_init,
// the generator's statistics, the library's AES counter-mode and HMAC-SHA1
// self-tests. 0, kAlgoFail, or the failing step's status.
int crypto_kernel_init();
// crypto_kernel_init, the AES-128 and SHA-1 known answers, then the SRTP
// library's own srtp_init: 0, kAlgoFail, kAllocFail or the library's status.
int srtp_init();

// Tests: the source crypto_kernel_init uses (null: getrandom), and the
// generator's state back to its first run.
void setRandomSource(RandomSource source);
void resetForTests();

}  // namespace vox_fips

// Test ids and kinds of srtpFipsTest.
enum : int { AUD_FIPS_AES_ECB = 0, AUD_FIPS_HMAC = 1, AUD_FIPS_SHA1 = 2 };
enum : int {
    AUD_FIPS_AES_SINGLE_ENC = 0, AUD_FIPS_AES_MONTE_ENC = 1, AUD_FIPS_AES_SINGLE_DEC = 2,
    AUD_FIPS_AES_MONTE_DEC = 3, AUD_FIPS_SHA1_SINGLE = 4, AUD_FIPS_SHA1_MONTE = 5,
};

// Runs the test file at path (an upload, as the platform library allows),
// its results beside it; always ends with setFIPSTestStatus(2). 0, or -1.
int audFipsTest(const char* path);
// Writes one test's results to out; always 0 (refusals are logged).
int srtpFipsTest(FILE* out, int id, int kind, const char* key, const char* data);
