// Records the certificate-utility library shares with its callers (the web
// server's certificate pages pass and read them as they stand).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kCsrFieldLen = 32;
// A text field of exactly one blank leaves its attribute out; any other
// text, the empty one included, becomes an attribute.
struct CsrRequest {
    char commonName[kCsrFieldLen];
    char organization[kCsrFieldLen];
    char organizationalUnit[kCsrFieldLen];
    char locality[kCsrFieldLen];
    char state[kCsrFieldLen];
    char country[kCsrFieldLen];
    char email[kCsrFieldLen];
    int32_t keySize;  // modulus bits: 512, 1024 or 2048
};
static_assert(sizeof(CsrRequest) == 228);
static_assert(offsetof(CsrRequest, organization) == 32);
static_assert(offsetof(CsrRequest, organizationalUnit) == 64);
static_assert(offsetof(CsrRequest, locality) == 96);
static_assert(offsetof(CsrRequest, state) == 128);
static_assert(offsetof(CsrRequest, country) == 160);
static_assert(offsetof(CsrRequest, email) == 192);
static_assert(offsetof(CsrRequest, keySize) == 224);

constexpr int kCertNameLen = 255;
// A certificate's summary; names as one line ("c=US, o=..., cn=...").
struct CertData {
    int32_t id;       // authentication-server number (0 for the first file)
    int32_t present;  // 1 once a certificate was parsed
    char subject[kCertNameLen];
    char issuer[kCertNameLen];
    uint32_t notBefore;  // seconds since 1970, UTC
    uint32_t notAfter;
};
static_assert(sizeof(CertData) == 528);
static_assert(offsetof(CertData, present) == 4);
static_assert(offsetof(CertData, subject) == 8);
static_assert(offsetof(CertData, issuer) == 263);
static_assert(offsetof(CertData, notBefore) == 520);
static_assert(offsetof(CertData, notAfter) == 524);
