// The factory certificate's X.509 extensions: their settings and the DER
// file ("phone_extn.ber") that the request and the user CSRs carry. One thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gc_config.h"

constexpr int kGcKuCount = 5;
constexpr int kGcEkuCount = 6;
constexpr int32_t kGcUnset = -2;

// The kit's key-usage bits (not X.509's bit positions, nor OpenSSL's KU_).
constexpr int32_t kGcKuDigitalSignature = 0x100;
constexpr int32_t kGcKuNonRepudiation = 0x80;
constexpr int32_t kGcKuKeyEncipherment = 0x40;
constexpr int32_t kGcKuDataEncipherment = 0x20;
constexpr int32_t kGcKuKeyAgreement = 0x10;

struct GC_basicConstr {
    int32_t enabled;
    int32_t critical;
    int32_t cA;
    int32_t pathLen;  // kGcUnset: absent
};
struct GC_keyUsage {
    int32_t enabled;
    int32_t critical;  // kGcUnset until the defaults
    int32_t bit;
};
struct GC_extKeyUsage {
    int32_t enabled;
    int32_t critical;
    const unsigned char* oid;  // DER content of the OID
    int32_t oidLen;
};
struct GC_crtExtn {
    int32_t ready;
    int32_t configured;
    GC_basicConstr basic;
    GC_keyUsage ku[kGcKuCount];
    GC_extKeyUsage eku[kGcEkuCount];
};

// An extensions object under construction: each extension once, its values
// in the order they were added.
enum GcExtnType { GC_EXT_BASIC = 0, GC_EXT_SAN, GC_EXT_KU, GC_EXT_EKU };
struct GcExtension {
    GcExtnType type;
    int critical;
    std::vector<std::string> values;  // DER of each value
};
struct GcExtensions {
    std::vector<GcExtension> list;
};

int GC_initCrtExtn(GC_crtExtn* extn);
int GC_setCrtExtnDefaults(const GC_config* cfg, GC_crtExtn* extn);
int GC_createCrtExtn(const GC_config* cfg, GC_app* app, const GC_crtExtn* extn);
int createAndAddCrtExtn(GcExtensions* set, GcExtnType type, int critical, const std::string& value);
// The criticality of keyUsage (enabled entries) and extKeyUsage (all six):
// 1 when any is 1, else 0 when any is 0, else kGcUnset.
int GC_kuCritical(const GC_crtExtn* extn);
int GC_ekuCritical(const GC_crtExtn* extn);
// X.509 KeyUsage's bit string of an OR of the kit's bits, as two bytes
// (bit n is 0x8000 >> n: digitalSignature 0x8000 .. decipherOnly 0x0080).
unsigned GC_kuToX509(int32_t kitBits);
// The DER Extensions of a set: 0, else 1873.
int GC_extensionsDer(const GcExtensions* set, std::string* der);
