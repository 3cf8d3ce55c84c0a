// The certificate extensions and their DER file.
#include <cstdio>
#include <cstring>

#include "certs_status.h"
#include "gc_common.h"
#include "gc_extn.h"

// Turns the key-usage switches of the configuration into one DER block of certificate extensions
// and saves it in the misc directory. A settings record must pass through GC_initCrtExtn,
// GC_setCrtExtnDefaults and GC_createCrtExtn in that order: the first two set the ready and
// configured flags, and the step after each refuses a record without its flag. GC_createCrtExtn
// collects encoded values in a local set through createAndAddCrtExtn, then GC_extensionsDer wraps
// that set for the file. Encoding runs from the inside out, because a DER header needs the length
// of its finished body.
#define GC_SRCFILE "gc_extn.c"

namespace {

// OID contents (after tag and length).
const unsigned char kOidBasic[] = {0x55, 0x1d, 0x13};
const unsigned char kOidSan[] = {0x55, 0x1d, 0x11};
const unsigned char kOidKu[] = {0x55, 0x1d, 0x0f};
const unsigned char kOidEku[] = {0x55, 0x1d, 0x25};
const unsigned char kEkuOids[kGcEkuCount][8] = {
    {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01},  // serverAuth
    {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02},  // clientAuth
    {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x05},  // ipsecEndSystem
    {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x06},  // ipsecTunnel
    {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x07},  // ipsecUser
    {0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x08},  // timeStamping
};
// Position matters here: entry i is switched by keyUsageEnable[i] of the configuration, as row i
// of kEkuOids is by extKeyUsageEnable[i].
const int32_t kKuBits[kGcKuCount] = {kGcKuDigitalSignature, kGcKuNonRepudiation,
                                     kGcKuKeyEncipherment, kGcKuDataEncipherment,
                                     kGcKuKeyAgreement};

// The kit's named key-usage bits and their X.509 bit numbers.
struct KuName {
    int32_t kit;
    int x509;
};
const KuName kKuNames[] = {
    {0x100, 0},  // digitalSignature
    {0x80, 1},   // nonRepudiation
    {0x40, 2},   // keyEncipherment
    {0x20, 3},   // dataEncipherment
    {0x10, 4},   // keyAgreement
    {0x08, 5},   // keyCertSign
    {0x04, 6},   // cRLSign
    {0x02, 7},   // encipherOnly
    {0x01, 8},   // decipherOnly
};

// Encodes one DER element. A body under 128 bytes takes a single length byte; a longer one takes
// 0x80 plus the number of length bytes, then the length itself. A 300-byte body (0x12C) gets 82 01
// 2C.
std::string tlv(unsigned char tag, const std::string& body) {
    std::string o(1, static_cast<char>(tag));
    const size_t n = body.size();
    if (n < 0x80) {
        o += static_cast<char>(n);
    } else {
        unsigned char b[sizeof(size_t)];
        int k = 0;
        // Collects the length bytes lowest first; the loop below emits them in reverse, since DER
        // wants the highest first.
        for (size_t v = n; v; v >>= 8) b[k++] = static_cast<unsigned char>(v & 0xFF);
        o += static_cast<char>(0x80 | k);
        while (k) o += static_cast<char>(b[--k]);
    }
    return o + body;
}
std::string bytes(const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// The result points at a static array with no terminating NUL, so callers must use *n. The fixed 3
// holds for these four OIDs only; one of another length needs its own count.
const char* oidOf(GcExtnType t, size_t* n) {
    const unsigned char* p = t == GC_EXT_BASIC ? kOidBasic
                             : t == GC_EXT_SAN ? kOidSan
                             : t == GC_EXT_KU  ? kOidKu
                                               : kOidEku;
    *n = 3;
    return reinterpret_cast<const char*>(p);
}

int critOf(int any1, int any0) { return any1 ? 1 : any0 ? 0 : kGcUnset; }

}  // namespace

// Maps bit by bit through kKuNames, and bits outside the table are dropped. For example 0x140
// (digitalSignature and keyEncipherment) gives 0x8000 | 0x2000 = 0xA000.
unsigned GC_kuToX509(int32_t kitBits) {
    unsigned out = 0;
    for (const KuName& k : kKuNames)
        if (kitBits & k.kit)
            out |= 0x8000u >> k.x509;
    return out;
}

int GC_initCrtExtn(GC_crtExtn* extn) {
    if (!extn) {
        GC_LOG(GC_EROR, 1, "GC_initCrtExtn: null arg");
        return 1;
    }
    memset(extn, 0, sizeof *extn);
    // Enabled and critical, not a CA, no path length. GC_setCrtExtnDefaults leaves the last two as
    // set here.
    extn->basic = {1, 1, 0, kGcUnset};
    for (int i = 0; i < kGcKuCount; ++i) extn->ku[i] = {0, kGcUnset, kKuBits[i]};
    // The oid pointers refer to the static table, so the record owns nothing and needs no release.
    for (int i = 0; i < kGcEkuCount; ++i) extn->eku[i] = {0, kGcUnset, kEkuOids[i], 8};
    extn->ready = 1;
    return 0;
}

// Needs a configuration that was read and a record from GC_initCrtExtn. Both usage extensions end
// up non-critical, because every entry gets critical 0, enabled or not.
int GC_setCrtExtnDefaults(const GC_config* cfg, GC_crtExtn* extn) {
    if (!cfg || !cfg->readOk) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_setCrtExtnDefaults: config not populated");
        return kGcErrBadArg;
    }
    if (!extn || !extn->ready) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_setCrtExtnDefaults: extn not initialized");
        return kGcErrBadArg;
    }
    extn->basic.enabled = 1;
    extn->basic.critical = 1;
    for (int i = 0; i < kGcKuCount; ++i) {
        extn->ku[i].enabled = cfg->keyUsageEnable[i] != 0;
        extn->ku[i].critical = 0;
    }
    for (int i = 0; i < kGcEkuCount; ++i) {
        extn->eku[i].enabled = cfg->extKeyUsageEnable[i] != 0;
        extn->eku[i].critical = 0;
    }
    extn->configured = 1;
    return 0;
}

int GC_kuCritical(const GC_crtExtn* e) {
    int any1 = 0, any0 = 0;
    for (const GC_keyUsage& k : e->ku) {
        if (!k.enabled)
            continue;
        any1 |= k.critical == 1;
        any0 |= k.critical == 0;
    }
    return critOf(any1, any0);
}

int GC_ekuCritical(const GC_crtExtn* e) {
    int any1 = 0, any0 = 0;
    // Unlike GC_kuCritical, there is no enabled test, so a disabled entry's criticality counts
    // too.
    for (const GC_extKeyUsage& k : e->eku) {
        any1 |= k.critical == 1;
        any0 |= k.critical == 0;
    }
    return critOf(any1, any0);
}

int createAndAddCrtExtn(GcExtensions* set, GcExtnType type, int critical, const std::string& value) {
    if (!set) {
        GC_LOG(GC_EROR, kGcErrFailed, "createAndAddCrtExtn: C_CreateExtension failed");
        return kGcErrFailed;
    }
    for (GcExtension& x : set->list) {
        if (x.type != type)
            continue;
        // Only these two types hold a list of values. A second value for basicConstraints or
        // keyUsage is an error, as their content is a single element.
        if (type != GC_EXT_EKU && type != GC_EXT_SAN) {
            GC_LOG(GC_EROR, kGcErrFailed, "createAndAddCrtExtn: C_AddExtensionValue failed");
            return kGcErrFailed;  // a single-valued extension
        }
        x.values.push_back(value);
        return 0;
    }
    // The first value fixes the criticality; the argument is ignored when later values join the
    // same extension. Comparing with 1 makes kGcUnset count as non-critical.
    set->list.push_back({type, critical == 1, {value}});
    return 0;
}

// Writes *der only once the whole block is built. Each extension becomes a SEQUENCE of OID,
// optional critical flag and an OCTET STRING holding the value. A critical basicConstraints with
// an empty body comes out as 30 0C 06 03 55 1D 13 01 01 FF 04 02 30 00.
int GC_extensionsDer(const GcExtensions* set, std::string* der) {
    if (!set || !der)
        return kGcErrFailed;
    std::string all;
    for (const GcExtension& x : set->list) {
        std::string inner;
        for (const std::string& v : x.values) inner += v;
        // Multi-valued extensions are a SEQUENCE of their values.
        const std::string extnValue =
            x.type == GC_EXT_SAN || x.type == GC_EXT_EKU ? tlv(0x30, inner) : inner;
        size_t n = 0;
        const char* oid = oidOf(x.type, &n);
        std::string ext = tlv(0x06, std::string(oid, n));
        // DER leaves out a field equal to its default, so FALSE is never written, and TRUE must be
        // the byte FF.
        if (x.critical)
            ext += tlv(0x01, std::string(1, '\xff'));
        ext += tlv(0x04, extnValue);
        all += tlv(0x30, ext);
    }
    *der = tlv(0x30, all);
    return 0;
}

int GC_createCrtExtn(const GC_config* cfg, GC_app* /*app*/, const GC_crtExtn* e) {
    if (!cfg || !e || !e->configured) {
        GC_LOG(GC_EROR, kGcErrBadArg, "GC_createCrtExtn: extn not confgiured");
        return kGcErrBadArg;
    }
    GcExtensions set;
    if (e->basic.enabled) {
        std::string body;
        if (e->basic.cA)
            body += tlv(0x01, std::string(1, '\xff'));
        // One content byte can hold 0 to 127; from 0x80 up it would read as a negative INTEGER.
        // Values outside that range, kGcUnset among them, leave the field out.
        if (e->basic.pathLen >= 0 && e->basic.pathLen < 128)
            body += tlv(0x02, std::string(1, static_cast<char>(e->basic.pathLen)));
        if (createAndAddCrtExtn(&set, GC_EXT_BASIC, e->basic.critical, tlv(0x30, body)) != 0) {
            GC_LOG(GC_EROR, kGcErrFailed, "GC_createCrtExtn: createAndAddCrtExtn failed, bas.constr.");
            return kGcErrFailed;
        }
    }
    // The URI is the common name itself: a NUL after it would make the DER
    // carry a C terminator, which CAs refuse.
    const char* cn = cfg->subjectText[GC_SUBJ_CN];
    if (createAndAddCrtExtn(&set, GC_EXT_SAN, 0, tlv(0x86, std::string(cn, strlen(cn)))) != 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_createCrtExtn: createAndAddCrtExtn failed, subjectAltName");
        return kGcErrFailed;
    }
    int32_t kit = 0;
    for (const GC_keyUsage& k : e->ku)
        if (k.enabled)
            kit |= k.bit;
    const unsigned x = GC_kuToX509(kit);
    // The bit string's bytes, trailing zero bits counted as unused.
    std::string content;
    int unused = 0;
    // The test also guards the loop below, which would never end on 0 because it waits for a set
    // bit. For 0xA000 the low byte is zero, so only A0 is stored, with 5 unused bits, giving 03 02
    // 05 A0.
    if (x) {
        content += static_cast<char>(x >> 8);
        if (x & 0xFFu)
            content += static_cast<char>(x & 0xFF);
        for (unsigned b = (x & 0xFFu) ? x : x >> 8; !(b & 1); b >>= 1) ++unused;
    }
    if (createAndAddCrtExtn(&set, GC_EXT_KU, GC_kuCritical(e),
                            tlv(0x03, std::string(1, static_cast<char>(unused)) + content)) != 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_createCrtExtn: createAndAddCrtExtn failed, keyUsage");
        return kGcErrFailed;
    }
    // Worked out once for the whole extension. With no entry enabled, the loop adds nothing and
    // the set gets no extKeyUsage at all.
    const int ekuCrit = GC_ekuCritical(e);
    for (int i = 0; i < kGcEkuCount; ++i) {
        if (!e->eku[i].enabled)
            continue;
        if (createAndAddCrtExtn(&set, GC_EXT_EKU, ekuCrit,
                                tlv(0x06, bytes(e->eku[i].oid, static_cast<size_t>(e->eku[i].oidLen)))) != 0) {
            GC_LOGF(GC_EROR, kGcErrFailed, "GC_createCrtExtn: createAndAddCrtExtn failed, ext.keyUsage [%d]", i);
            return kGcErrFailed;
        }
    }
    std::string der;
    if (GC_extensionsDer(&set, &der) != 0) {
        GC_LOG(GC_EROR, kGcErrFailed, "GC_createCrtExtn: C_GetExtensionsObjectDER failed");
        return kGcErrFailed;
    }
    // Sized for the longest names: dir holds up to 386 characters, and a slash, a 127-character
    // file name and the NUL bring the path to 515 of its 516 bytes.
    char dir[3 * kGcTextLen + 3], path[4 * kGcTextLen + 4];
    GC_dirPath(cfg, GC_DIR_MISC, dir, sizeof dir);
    snprintf(path, sizeof path, "%s/%s", dir, cfg->phoneExtnFile);
    const int st = GC_saveToFile(reinterpret_cast<const unsigned char*>(der.data()),
                                 static_cast<unsigned int>(der.size()), path);
    if (st != 0) {
        GC_LOG(GC_EROR, st, "GC_createCrtExtn: GC_saveToFile failed");
        return st;
    }
    GC_LOGF(GC_DBUG, 0, "CG_createCrtExtn: saved extensions to <%s>", path);
    return 0;
}
