// The security code's random generator. Every draw goes through
// A_SHARandomGenerateBytes, which runs the continuous test: an output equal to
// the one before (same length, same bytes) is a failed generator, recorded in
// the error file (date and length only, never the output) before the handset
// is restarted.
#pragma once

constexpr const char* kSecRngErrorFile = "/etc/preserve/rng_errors";
constexpr unsigned kSecRngSavedMax = 128;  // longer outputs are neither compared nor saved
// An output shorter than this is cut from a block of this many bytes drawn
// for it, and the block is what is compared and saved: two equal short
// outputs in a row come by chance too often (1 in 256 for one byte) to
// restart the handset for, two equal blocks do not.
constexpr unsigned kSecRngBlockMin = 8;

// The FIPS 186-2 generator with b = 160 (G is one SHA-1 compression of
// XVAL padded with zeros, from SHA-1's initial state; XKEY = 1 + XKEY + w),
// used by the algorithm tests and the power-up test. Each object keeps its
// own saved output for the continuous test, so one test's outputs are never
// compared with another's. An object belongs to the thread that made it.
constexpr unsigned kSecShaRngLen = 20;
struct SecShaRng {
    unsigned char xkey[kSecShaRngLen];
    unsigned char xseed[kSecShaRngLen];
    unsigned savedLen;  // 0: nothing saved yet
    unsigned char saved[kSecRngSavedMax];
};
void secShaRng_init(SecShaRng* g, const unsigned char xkey[kSecShaRngLen],
                    const unsigned char xseed[kSecShaRngLen]);
void secShaRng_clear(SecShaRng* g);

// Fills output with length bytes: 0, or the source's non-zero status.
// A null generator draws from the source (the crypto kit's generator) and
// compares with the output saved for every null draw of the process; a
// generator object draws from its FIPS 186 state and compares with its own.
int A_SHARandomGenerateBytes(SecShaRng* generator, unsigned char* output, unsigned int length);

// Tests: where the bytes come from (0 on success; null: the crypto kit),
// the error file (null: kSecRngErrorFile), the restart request (null:
// SendRestartEventToInit), and forgetting the saved output.
using SecRngSource = int (*)(unsigned char* output, unsigned int length);
using SecRngRestart = int (*)();
void secRng_setSource(SecRngSource source);
void secRng_setErrorFile(const char* path);
void secRng_setRestart(SecRngRestart restart);
void secRng_forget();
