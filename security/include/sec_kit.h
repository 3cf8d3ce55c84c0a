// The kit adapter: the security code's one way into the crypto and TLS kit
// (OpenSSL 3). Nothing else includes the kit's headers; its objects cross
// this line only as the opaque types below. Status results are 0 for success
// and 1 for failure unless said otherwise; the kit's own error stays in its
// error queue for secKit_errGet and print_ssl_lib_err.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- memory -------------------------------------------------------------------
// Every allocation of the kit goes through these once set; they must be set
// before the kit allocates anything (0, or 1 when it is too late).
using SecKitMallocFn = void* (*)(size_t num, const char* file, int line);
using SecKitReallocFn = void* (*)(void* ptr, size_t num, const char* file, int line);
using SecKitFreeFn = void (*)(void* ptr, const char* file, int line);
int secKit_setMemFunctions(SecKitMallocFn m, SecKitReallocFn r, SecKitFreeFn f);

void* secKit_malloc(size_t num);              // from the kit's allocator
void secKit_free(void* ptr);
void secKit_clearFree(void* ptr, size_t num); // cleared, then freed
void secKit_cleanse(void* ptr, size_t num);   // never optimised away

const char* secKit_version();                 // the kit's version text

// ---- errors -------------------------------------------------------------------
// A kit error packed as lib << 24 | func << 12 | reason. The kit has no
// function codes, so func is 0; reasons above 4095 keep their low 12 bits.
uint32_t secKit_errGet();                      // takes the oldest queued error; 0 when none
uint32_t secKit_errPeekLast();                 // the newest, left queued; 0 when none
void secKit_errClear();
inline uint32_t secKit_errLib(uint32_t packed) { return packed >> 24; }
inline uint32_t secKit_errFunc(uint32_t packed) { return (packed >> 12) & 0xFFFu; }
inline uint32_t secKit_errReason(uint32_t packed) { return packed & 0xFFFu; }

// ---- random bytes ---------------------------------------------------------------
int secKit_randBytes(unsigned char* out, size_t num);

// ---- digests --------------------------------------------------------------------
enum SecKitDigest : int { SEC_KIT_MD5 = 1, SEC_KIT_SHA1 = 2, SEC_KIT_SHA256 = 3 };
constexpr unsigned kSecKitMd5Len = 16;
constexpr unsigned kSecKitSha1Len = 20;
constexpr unsigned kSecKitMaxDigestLen = 64;

// out holds kSecKitMaxDigestLen bytes; *outLen the digest's length.
int secKit_digest(SecKitDigest alg, const void* data, size_t len, unsigned char* out,
                  unsigned* outLen);

// ---- block ciphers ----------------------------------------------------------------
enum SecKitCipherAlg : int { SEC_KIT_AES128_CBC = 1 };
struct SecKitCipher;

// New, then setup (algorithm and direction), then key (key and IV of the
// lengths setup gives), then update and final; PKCS#5 padding.
SecKitCipher* secKit_cipherNew();
void secKit_cipherFree(SecKitCipher* c);
int secKit_cipherSetup(SecKitCipher* c, SecKitCipherAlg alg, int encrypt);
int secKit_cipherIvLen(const SecKitCipher* c);
int secKit_cipherKeyLen(const SecKitCipher* c);
int secKit_cipherKey(SecKitCipher* c, const unsigned char* key, const unsigned char* iv);
// out has room for inLen plus one block.
int secKit_cipherUpdate(SecKitCipher* c, unsigned char* out, int* outLen, const unsigned char* in,
                        int inLen);
int secKit_cipherFinal(SecKitCipher* c, unsigned char* out, int* outLen);
