// vaultd's FIPS code: the power-up self-tests, the algorithm tests of a
// test-vector file, and the midlet signature check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "mosk_fips.h"
#include "sec_kit.h"

struct SecFipsErr {  // a refusal: class, subcode and description
    uint32_t errClass;
    uint32_t subcode;
    char desc[64];
};

// ---- power-up self-tests --------------------------------------------------------
// Known answers: SHA-1 of FIPS 180's 56-byte message, RFC 2202's "Hi There"
// HMAC, AES-128 of the zero block, the 3DES "Now is the time for" message,
// an RSA-1024 test key with its signature, and the FIPS 186-2 example.
struct SecFipsVectors {
    unsigned char shaMsg[56], shaMd[20];
    unsigned char hmacKey[20], hmacMsg[8], hmacMac[20];
    unsigned char aesBlock[16], aesCt[16];  // key and IV all zero
    unsigned char tdesKey[24], tdesIv[8], tdesMsg[40], tdesCt[40];
    const unsigned char* rsaKeyDer;         // PKCS#1 RSAPrivateKey, CRT parts included
    size_t rsaKeyDerLen;
    unsigned char rsaMsg[144], rsaMd[20], rsaSig[128];
    unsigned char rngXkey[20], rngXseed[20], rngOut[20];
};
const SecFipsVectors& secFips_builtInVectors();

// Runs the six tests in order, each line to syslog at priority 3, stopping
// at the first failure: 7 all passed, 1 one failed. lib may be null.
int secFips_selfTests(SecKitLib* lib, const SecFipsVectors& v);
// Start-up's step: the tests over the vectors set for it (built-in unless a
// test set its own), then the platform's FIPS mode word and the summary line.
int secFips_powerUp(SecKitLib* lib);
void secFips_setPowerUpVectors(const SecFipsVectors* v);  // tests; null: built-in

// ---- algorithm tests on request ----------------------------------------------------

// The tests over a parsed file, writing the results to out; 0, or 1 with err set.
int performShaTest(const fipsTestData& d, FILE* out, SecFipsErr* err);
int performHmacTest(const fipsTestData& d, FILE* out, SecFipsErr* err);
int performAesTest(const fipsTestData& d, FILE* out, SecFipsErr* err);
int performTdesTest(const fipsTestData& d, FILE* out, SecFipsErr* err);
int performRngTest(const fipsTestData& d, FILE* out, SecFipsErr* err);

// The request's work: the file (a regular file right in the upload folder,
// never a link) read and parsed, the results file made beside it, the test
// run, and setFIPSTestStatus(2) whatever happened. 0, or 1 with err set.
int secFips_runTestFile(const char* path, SecFipsErr* err);
// Tests: the folder test files must be in (null: kFipsUploadDir).
void secFips_setUploadDir(const char* dir);

// ---- midlets ----------------------------------------------------------------------
enum SecFileHashAlg : int { SEC_FILE_HASH_MD5 = 0, SEC_FILE_HASH_SHA1 = 1 };
// Digest of an absolute path's regular file (never through a link), read in
// 4096-byte blocks with a pause of 5 ms after each. *outLen: room on entry,
// digest length on return. 0; 1 bad arguments; 2 room too small; 3 cannot
// open; 4 read error; 9 unknown algorithm. Each call has its own context.
int computeFileHash(const char* path, int alg, unsigned char* out, unsigned* outLen);
// 12 (VFY_SUCCESS) when sigB64 (sigLen characters of Base64) is the midlet
// signing key's PKCS#1 v1.5 SHA-1 signature over the file; else 13.
int verifyMidletSignature(const char* path, const char* sigB64, unsigned sigLen);

// The signing key is a product setting: the modulus in hexadecimal in four
// pieces (kSecMidletKeyN "1" to "4", joined in order) and the exponent.
constexpr const char* kSecMidletKeyN = "vaultd.midlet.key.n";
constexpr const char* kSecMidletKeyE = "vaultd.midlet.key.e";
// Tests: the pause after each block (null: sleep 5 ms).
using SecFipsPause = void (*)(unsigned ms);
void secFips_setHashPause(SecFipsPause pause);
