// The extension file (read back with openssl asn1parse), the key pair's six
// EncFiles (decrypted and checked with openssl) and the surrender service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "certs_status.h"
#include "encfile.h"
#include "gc_common.h"
#include "gc_config.h"
#include "gc_extn.h"
#include "gc_http.h"
#include "gc_key.h"
#include "gc_test_tree.h"
#include "kit_peers.h"
#include "product_settings.h"
#include "sec_kit.h"

using kitpeers::quote;
using kitpeers::run;

namespace {

int64_t gNowMs = 0;
int64_t fakeNow() { return gNowMs; }
void fakeSleep(int64_t ms) { gNowMs += ms; }
const GcClock kVirtual = {fakeNow, fakeSleep};

class GcKey : public gctest::GcTree {
protected:
    void SetUp() override {
        GcTree::SetUp();
        treeConfig(&cfg_);  // the defaults: every key usage, the first three purposes
    }
    void TearDown() override {
        GC_setClock(nullptr);
        GC_clearStop();
        if (app_.lib)
            secKit_libFree(app_.lib);
        GcTree::TearDown();
    }
    GC_app* app() {
        if (!app_.lib) {
            app_.lib = secKit_libNew();
            app_.libReady = 1;
            app_.configured = 1;
        }
        return &app_;
    }
    // The plain content of an EncFile, written beside it for openssl.
    std::string plain(const std::string& enc) {
        unsigned char* d = nullptr;
        unsigned int n = 0;
        EXPECT_EQ(ReadDataFromEncryptFile(&d, &n, enc.c_str()), 0) << enc;
        const std::string out = at("plain." + std::to_string(counter_++));
        kitpeers::writeFile(out, kitpeers::Bytes(d, d + n));
        free(d);
        return out;
    }
    GC_config cfg_;
    GC_app app_{};
    int counter_ = 0;
};

std::string lowerHex(const kitpeers::Bytes& b) {
    static const char h[] = "0123456789ABCDEF";
    std::string s;
    for (unsigned char c : b) {
        s += h[c >> 4];
        s += h[c & 15];
    }
    return s;
}

}  // namespace

// With the defaults the file holds four extensions in order, only basicConstraints critical, the URI the common name alone, five key usages and three purposes.
TEST_F(GcKey, ExtensionFileUnderOpenssl) {
    GC_crtExtn e;
    EXPECT_EQ(GC_initCrtExtn(nullptr), 1);
    ASSERT_EQ(GC_initCrtExtn(&e), 0);
    EXPECT_EQ(GC_createCrtExtn(&cfg_, nullptr, &e), kGcErrBadArg);
    EXPECT_NE(logText().find("GC_createCrtExtn: extn not confgiured"), std::string::npos);
    GC_config unread = cfg_;
    unread.readOk = 0;
    EXPECT_EQ(GC_setCrtExtnDefaults(&unread, &e), kGcErrBadArg);
    EXPECT_NE(logText().find("GC_setCrtExtnDefaults: config not populated"), std::string::npos);
    ASSERT_EQ(GC_setCrtExtnDefaults(&cfg_, &e), 0);
    ASSERT_EQ(GC_createCrtExtn(&cfg_, nullptr, &e), 0);
    const std::string file = cfg_.baseDir + std::string("/misc/phone_extn.ber");
    EXPECT_NE(logText().find("CG_createCrtExtn: saved extensions to <" + file + ">"), std::string::npos);

    const std::string asn = run("openssl asn1parse -inform DER -in " + quote(file));
    // Each extension: its OID, then (critical) a BOOLEAN, then the OCTET STRING.
    std::vector<std::string> lines;
    for (size_t p = 0, q; (q = asn.find('\n', p)) != std::string::npos; p = q + 1) {
        const std::string l = asn.substr(p, q - p);
        if (l.find("d=2") != std::string::npos) lines.push_back(l.substr(l.find("prim:") + 6));
    }
    ASSERT_EQ(lines.size(), 9u) << asn;
    EXPECT_NE(lines[0].find("X509v3 Basic Constraints"), std::string::npos);
    EXPECT_NE(lines[1].find("BOOLEAN           :255"), std::string::npos);
    EXPECT_NE(lines[2].find("OCTET STRING      [HEX DUMP]:3000"), std::string::npos);
    EXPECT_NE(lines[3].find("X509v3 Subject Alternative Name"), std::string::npos);
    const std::string cn = cfg_.subjectText[GC_SUBJ_CN];
    const kitpeers::Bytes uri(cn.begin(), cn.end());
    // SEQUENCE { [6] cn }: no NUL after the name.
    char sanHex[16];
    snprintf(sanHex, sizeof sanHex, "30%02X86%02X", static_cast<unsigned>(cn.size() + 2),
             static_cast<unsigned>(cn.size()));
    EXPECT_NE(lines[4].find("[HEX DUMP]:" + std::string(sanHex) + lowerHex(uri)), std::string::npos)
        << lines[4];
    EXPECT_NE(lines[5].find("X509v3 Key Usage"), std::string::npos);
    EXPECT_NE(lines[6].find("[HEX DUMP]:030203F8"), std::string::npos) << lines[6];
    EXPECT_NE(lines[7].find("X509v3 Extended Key Usage"), std::string::npos);
    EXPECT_NE(lines[8].find("[HEX DUMP]:301E06082B0601050507030106082B0601050507030206082B06010505070305"),
              std::string::npos) << lines[8];

    // Nothing else in the file: exactly four extensions.
    size_t count = 0;
    for (size_t p = 0; (p = asn.find("OBJECT", p)) != std::string::npos; ++p) ++count;
    EXPECT_EQ(count, 4u);
}

// Criticality: keyUsage counts its enabled entries, extKeyUsage all six; any 1 makes it critical, else any 0 not, else unset.
TEST_F(GcKey, CriticalityRules) {
    struct Row {
        const char* name;
        int kuEnabled[5];
        int kuCrit[5];
        int ekuCrit[6];
        int wantKu, wantEku;
    };
    const int U = kGcUnset;
    const Row rows[] = {
        {"defaults", {1, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 0, 0},
        {"one critical", {1, 1, 1, 1, 1}, {0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 1}, 1, 1},
        {"critical but disabled", {1, 1, 0, 1, 1}, {0, 0, 1, 0, 0}, {U, U, U, U, U, 0}, 0, 0},
        {"all unset", {1, 1, 1, 1, 1}, {U, U, U, U, U}, {U, U, U, U, U, U}, U, U},
        {"unset and zero", {0, 1, 0, 0, 0}, {1, U, 0, 0, 0}, {U, 1, U, U, U, U}, U, 1},
        {"one enabled zero", {0, 0, 0, 0, 1}, {1, 1, 1, 1, 0}, {U, U, U, 0, U, U}, 0, 0},
    };
    for (const Row& r : rows) {
        GC_crtExtn e;
        ASSERT_EQ(GC_initCrtExtn(&e), 0);
        for (int i = 0; i < 5; ++i) e.ku[i].enabled = r.kuEnabled[i], e.ku[i].critical = r.kuCrit[i];
        for (int i = 0; i < 6; ++i) e.eku[i].critical = r.ekuCrit[i];
        EXPECT_EQ(GC_kuCritical(&e), r.wantKu) << r.name;
        EXPECT_EQ(GC_ekuCritical(&e), r.wantEku) << r.name;
    }
    // The kit's bits by name onto X.509's: digitalSignature is bit 0, keyAgreement bit 4.
    EXPECT_EQ(GC_kuToX509(kGcKuDigitalSignature), 0x8000u);
    EXPECT_EQ(GC_kuToX509(kGcKuKeyAgreement), 0x0800u);
    EXPECT_EQ(GC_kuToX509(0x1F0), 0xF800u);
    EXPECT_EQ(GC_kuToX509(0x01), 0x0080u);  // decipherOnly
}

// A critical keyUsage and one purpose only: the file says so, and a second basicConstraints is refused.
TEST_F(GcKey, ExtensionFileVariants) {
    GC_crtExtn e;
    ASSERT_EQ(GC_initCrtExtn(&e), 0);
    ASSERT_EQ(GC_setCrtExtnDefaults(&cfg_, &e), 0);
    e.ku[0].critical = 1;
    e.ku[1].enabled = e.ku[2].enabled = e.ku[3].enabled = e.ku[4].enabled = 0;
    e.eku[0].enabled = e.eku[2].enabled = 0;
    e.eku[5].enabled = 1;
    ASSERT_EQ(GC_createCrtExtn(&cfg_, nullptr, &e), 0);
    const std::string asn =
        run("openssl asn1parse -inform DER -in " + quote(cfg_.baseDir + std::string("/misc/phone_extn.ber")));
    const size_t ku = asn.find("X509v3 Key Usage");
    ASSERT_NE(ku, std::string::npos) << asn;
    EXPECT_NE(asn.find("BOOLEAN           :255", ku), std::string::npos);
    EXPECT_NE(asn.find("[HEX DUMP]:03020780", ku), std::string::npos) << asn;
    EXPECT_NE(asn.find("[HEX DUMP]:301406082B0601050507030206082B06010505070308", ku), std::string::npos)
        << asn;
    GcExtensions set;
    EXPECT_EQ(createAndAddCrtExtn(&set, GC_EXT_BASIC, 1, "\x30\x00"), 0);
    EXPECT_EQ(createAndAddCrtExtn(&set, GC_EXT_BASIC, 1, "\x30\x00"), kGcErrFailed);
    EXPECT_NE(logText().find("createAndAddCrtExtn: C_AddExtensionValue failed"), std::string::npos);
}

// 512, 1024 and 2048 bits: six EncFiles with their modes; decrypted, openssl takes the keys, and the raw parts equal what it prints, with the 0x00 rule.
TEST_F(GcKey, KeyFilesAtEverySize) {
    for (int bits : {512, 1024, 2048}) {
        SCOPED_TRACE(bits);
        cfg_.keySize = bits;
        ASSERT_EQ(GC_genKey(&cfg_, app()), 0);
        const std::string log = logText();
        EXPECT_NE(log.find("GC_genKey: generating <" + std::to_string(bits) + "> bit RSA keypair"),
                  std::string::npos);
        char p[6][600];
        const unsigned wantMode[6] = {0644, 0400, 0400, 0400, 0444, 0444};
        size_t pos = 0;
        const char* saved[6] = {"saved public key", "saved pkcs8 private key", "saved pkcs1 private key",
                                "saved private exponent", "saved public exponent", "saved modulus"};
        for (int i = 0; i < 6; ++i) {
            GC_keyPath(&cfg_, i, p[i], sizeof p[i]);
            struct stat st {};
            ASSERT_EQ(stat(p[i], &st), 0) << p[i];
            if (i > 0) {
                EXPECT_EQ(st.st_mode & 0777, wantMode[i]) << p[i];
            }
            const size_t at = log.find(std::string("GC_genKey: ") + saved[i] + " to <" + p[i] + ">", pos);
            EXPECT_NE(at, std::string::npos) << saved[i];  // in the table's order
            pos = at;
        }
        const std::string pub = plain(p[0]), p8 = plain(p[1]), p1 = plain(p[2]);
        int rc = -1;
        run("openssl pkey -pubin -inform DER -in " + quote(pub) + " -noout", &rc);
        EXPECT_EQ(rc, 0);
        run("openssl pkey -inform DER -in " + quote(p8) + " -noout", &rc);
        EXPECT_EQ(rc, 0);
        const std::string chk = run("openssl rsa -check -inform DER -in " + quote(p1) + " -noout 2>&1", &rc);
        EXPECT_EQ(rc, 0) << chk;
        EXPECT_NE(chk.find("RSA key ok"), std::string::npos) << chk;
        // openssl prints each part as hex with its own 00 sign byte; ours follow the same rule.
        const std::string text = run("openssl rsa -text -inform DER -in " + quote(p8) + " -noout 2>/dev/null");
        auto part = [&](const char* label) {
            size_t a = text.find(label);
            std::string hex;
            for (size_t i = text.find('\n', a) + 1; i < text.size() && (text[i] == ' ' || isxdigit(text[i]) || text[i] == ':' || text[i] == '\n'); ++i)
                if (isxdigit(text[i])) hex += static_cast<char>(toupper(text[i]));
            return hex;
        };
        const std::string modHex = part("modulus:"), dHex = part("privateExponent:");
        EXPECT_EQ(lowerHex(kitpeers::readFile(plain(p[5]))), modHex);
        EXPECT_EQ(lowerHex(kitpeers::readFile(plain(p[3]))), dHex);
        EXPECT_EQ(lowerHex(kitpeers::readFile(plain(p[4]))), "010001");
        EXPECT_EQ(modHex.substr(0, 2), "00");  // the modulus's top bit is always set
        // The public key file's DER equals openssl's public key of the private one.
        const std::string fromPriv = at("pubFromPriv.der");
        run("openssl pkey -inform DER -in " + quote(p8) + " -pubout -outform DER -out " + quote(fromPriv));
        EXPECT_EQ(kitpeers::readFile(fromPriv), kitpeers::readFile(pub));
    }
}

// Refusals: a key type or size out of range, no library context, and DSA, which is not generated.
TEST_F(GcKey, KeyRefusals) {
    struct Row {
        int type, size;
        bool lib;
        const char* line;
        int want;
    } rows[] = {
        {3, 1024, true, "GC_genKey: invalid key type", kGcErrBadArg},
        {1, 4096, true, "GC_genkey: unsupported key size <4096>, should be 512/1024/2048", kGcErrBadArg},
        {1, 1024, false, "GC_genKey: C_getRandomObject failed", kGcErrBadArg},
        {2, 1024, true, "GC_generateDSAkeyPair: DSA keys not supported", kGcErrFailed},
    };
    for (const Row& r : rows) {
        cfg_.keyType = r.type;
        cfg_.keySize = r.size;
        GC_app none{};
        EXPECT_EQ(GC_genKey(&cfg_, r.lib ? app() : &none), r.want) << r.line;
        EXPECT_NE(logText().find(r.line), std::string::npos) << r.line;
    }
    char path[600];
    EXPECT_NE(access(GC_keyPath(&cfg_, GC_KF_PUB, path, sizeof path), F_OK), 0);
    // A key folder that cannot be written: the first file fails and nothing else is tried.
    cfg_.keyType = 1;
    cfg_.keySize = 512;
    snprintf(cfg_.keyDir, sizeof cfg_.keyDir, "nokeys");
    EXPECT_NE(GC_genKey(&cfg_, app()), 0);
    const std::string log = logText();
    EXPECT_NE(log.find("GC_genKey: GC_SaveEncryptKeyToFile failed for pub key"), std::string::npos);
    EXPECT_EQ(log.find("GC_genKey: saved pkcs8"), std::string::npos);
}

// The surrender service: a "*" at most once a minute by the clock, the time-out cancels, and so does the stop flag, which ends a key generation.
TEST_F(GcKey, SurrenderByTimeAndStop) {
    GC_setClock(&kVirtual);
    gNowMs = 1000000;
    EXPECT_EQ(GC_initializeSurrender(nullptr), kGcErrBadArg);
    GC_surrender* s = nullptr;
    ASSERT_EQ(GC_initializeSurrender(&s), 0);
    EXPECT_EQ(s->calls, 0);
    EXPECT_EQ(s->spare, -1);
    EXPECT_EQ(s->timeout, 0);
    auto stars = [&] {
        const std::string l = logText();
        size_t n = 0;
        for (size_t p = 0; (p = l.find("*\n", p)) != std::string::npos; ++p)
            if (p == 0 || l[p - 1] == ' ') ++n;
        return n;
    };
    for (int i = 0; i < 500; ++i) EXPECT_EQ(Surrender(s), 0);  // no time passed
    EXPECT_EQ(stars(), 0u);
    gNowMs += 61000;
    for (int i = 0; i < 49; ++i) Surrender(s);
    EXPECT_EQ(stars(), 0u);  // only on the 50th call
    Surrender(s);
    EXPECT_EQ(stars(), 1u);
    for (int i = 0; i < 5000; ++i) Surrender(s);  // a high call rate adds no mark
    EXPECT_EQ(stars(), 1u);
    s->timeout = 30;
    EXPECT_EQ(Surrender(s), 1);  // 61 s since the start
    EXPECT_NE(logText().find("Surrender: exceeded timeout (30 sec), CANCELING"), std::string::npos);
    GC_resetSurrender(s);
    EXPECT_EQ(s->calls, 0);
    EXPECT_EQ(Surrender(s), 0);
    GC_requestStop();
    EXPECT_EQ(Surrender(s), 1);
    GC_freeSurrender(s);
    cfg_.keySize = 2048;
    EXPECT_EQ(GC_genKey(&cfg_, app()), kGcErrFailed);
    EXPECT_NE(logText().find("GC_generateRSAkeyPair: B_GenerateKeyPair failed"), std::string::npos);
    GC_clearStop();
}
