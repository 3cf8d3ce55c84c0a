// Inside the kit adapter: its opaque types are the kit's own objects.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "sec_kit.h"

inline OSSL_LIB_CTX* secKitLibOf(SecKitLib* lib) { return reinterpret_cast<OSSL_LIB_CTX*>(lib); }
inline X509* secKitX509Of(SecKitCert* c) { return reinterpret_cast<X509*>(c); }
inline const X509* secKitX509Of(const SecKitCert* c) { return reinterpret_cast<const X509*>(c); }
inline SecKitCert* secKitCertOf(X509* x) { return reinterpret_cast<SecKitCert*>(x); }
inline EVP_PKEY* secKitEvpOf(SecKitPkey* k) { return reinterpret_cast<EVP_PKEY*>(k); }
inline const EVP_PKEY* secKitEvpOf(const SecKitPkey* k) {
    return reinterpret_cast<const EVP_PKEY*>(k);
}
inline SecKitPkey* secKitPkeyOf(EVP_PKEY* k) { return reinterpret_cast<SecKitPkey*>(k); }
inline SSL* secKitSslOf(SecKitTls* t) { return reinterpret_cast<SSL*>(t); }
inline const SSL* secKitSslOf(const SecKitTls* t) { return reinterpret_cast<const SSL*>(t); }
inline SecKitTls* secKitTlsOf(SSL* s) { return reinterpret_cast<SecKitTls*>(s); }

const EVP_MD* secKitMdOf(SecKitDigest alg);  // null for an unknown algorithm

// The subject or issuer name of a certificate; null for another choice.
const X509_NAME* secKitNameOf(const SecKitCert* cert, SecKitName which);
// A DER key of the given structure ("SubjectPublicKeyInfo", "PrivateKeyInfo",
// "type-specific") and selection; null unless the whole input is one key
// (the kit's error queue is then empty).
EVP_PKEY* secKitDecodeKey(SecKitLib* lib, const unsigned char* der, size_t len,
                          const char* structure, int selection);
// Unloads what secKit_libSetRandomFilter loaded into the context (before it goes).
void secKitRandRelease(SecKitLib* lib);
