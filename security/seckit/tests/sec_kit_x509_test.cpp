#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kit_peers.h"
#include "sec_kit.h"

using kitpeers::Bytes;

namespace {

std::string hexColons(const unsigned char* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, i ? ":%02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

std::string hexPlain(const unsigned char* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%02X", p[i]);
        s += b;
    }
    return s;
}

// One CA and two leaves in a folder of the test; built once per process.
class Pki : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/seckit_pki.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(kitpeers::pki("cert " + at("ca") + " --ca --serial 7 --bits 1024 "
                                  "--subject '/O=Example/OU=Lab/CN=Test CA'"));
        ASSERT_TRUE(kitpeers::pki("cert " + at("leaf") + " --issuer " + at("ca") +
                                  " --serial 0x00C1A2B3 --bits 1024 --start 20240102030405Z "
                                  "--end 20391231235959Z "
                                  "--subject '/CN=SEP001122334455/OU=Phones/O=Example'"));
        ASSERT_TRUE(kitpeers::pki("cert " + at("again") + " --issuer " + at("ca") +
                                  " --key " + at("leaf.key") + " --serial 0x99 "
                                  "--subject '/CN=SEP001122334455/OU=Phones/O=Example'"));
    }
    static void TearDownTestSuite() { kitpeers::run("rm -rf " + kitpeers::quote(dir_)); }
    static std::string at(const std::string& name) { return dir_ + "/" + name; }
    static Bytes file(const std::string& name) { return kitpeers::readFile(at(name)); }

    static SecKitCert* cert(const std::string& name) {
        const Bytes b = file(name);
        return secKit_certFromDer(nullptr, b.data(), b.size());
    }
    static SecKitPkey* key(const std::string& name) {
        const Bytes b = file(name);
        return secKit_pkeyFromRsaDer(nullptr, b.data(), b.size());
    }

    static std::string dir_;
};
std::string Pki::dir_;

TEST_F(Pki, ACertificatesFieldsAreWhatTheOpensslCommandReads) {
    // Fingerprint, serial, both names and the validity equal openssl x509's reading.
    const std::string x = kitpeers::x509Fields(at("leaf.der"),
                                               "-fingerprint -md5 -serial -subject -issuer "
                                               "-startdate -enddate");
    SecKitCert* c = cert("leaf.der");
    ASSERT_NE(c, nullptr);
    unsigned char md[kSecKitMaxDigestLen];
    unsigned mdLen = 0;
    ASSERT_EQ(secKit_certDigest(c, SEC_KIT_MD5, md, &mdLen), 0);
    EXPECT_EQ(mdLen, kSecKitMd5Len);
    EXPECT_EQ(hexColons(md, mdLen), kitpeers::field(x, "md5 Fingerprint"));
    const unsigned char* serial = nullptr;
    size_t serialLen = 0;
    ASSERT_EQ(secKit_certSerial(c, &serial, &serialLen), 0);
    EXPECT_EQ(hexPlain(serial, serialLen), kitpeers::field(x, "serial"));
    EXPECT_EQ(hexPlain(serial, serialLen), "C1A2B3");
    char name[256];
    const std::string subject = kitpeers::field(x, "subject");
    EXPECT_EQ(secKit_certNameLine(c, SEC_KIT_SUBJECT, name, sizeof name),
              static_cast<int>(subject.size()));
    EXPECT_EQ(std::string(name), subject);
    EXPECT_EQ(subject, "/CN=SEP001122334455/OU=Phones/O=Example");
    ASSERT_GT(secKit_certNameLine(c, SEC_KIT_ISSUER, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), kitpeers::field(x, "issuer"));
    EXPECT_EQ(std::string(name), "/O=Example/OU=Lab/CN=Test CA");
    int64_t from = 0, to = 0;
    ASSERT_EQ(secKit_certValidity(c, &from, &to), 0);
    EXPECT_EQ(from, kitpeers::opensslTime(kitpeers::field(x, "notBefore")));
    EXPECT_EQ(to, kitpeers::opensslTime(kitpeers::field(x, "notAfter")));
    EXPECT_EQ(from, 1704164645);
    // A short buffer gets the start of the line and the whole length.
    char small[8];
    EXPECT_EQ(secKit_certNameLine(c, SEC_KIT_SUBJECT, small, sizeof small),
              static_cast<int>(subject.size()));
    EXPECT_EQ(std::string(small), subject.substr(0, 7));
    secKit_certFree(c);
}

TEST_F(Pki, OnlyWholeDerCertificatesAndPkcs1KeysParse) {
    // PEM, a cut DER and a PKCS#8 key are refused; DER and PKCS#1 parse.
    const Bytes der = file("leaf.der");
    const Bytes pem = file("leaf.pem");
    const Bytes cut(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
    EXPECT_EQ(secKit_certFromDer(nullptr, pem.data(), pem.size()), nullptr);
    EXPECT_EQ(secKit_certFromDer(nullptr, cut.data(), cut.size()), nullptr);
    EXPECT_EQ(secKit_certFromDer(nullptr, der.data(), 0), nullptr);
    SecKitPkey* k = key("leaf.key.pkcs1.der");
    EXPECT_NE(k, nullptr);
    secKit_pkeyFree(k);
    EXPECT_EQ(key("leaf.key.pkcs8.der"), nullptr);
    EXPECT_EQ(key("leaf.der"), nullptr);
    const Bytes p1 = file("leaf.key.pkcs1.der");
    const Bytes p1cut(p1.begin(), p1.end() - 10);
    EXPECT_EQ(secKit_pkeyFromRsaDer(nullptr, p1cut.data(), p1cut.size()), nullptr);
}

TEST_F(Pki, AKeyMatchesTheCertificatesItWasIssuedForAndNoOther) {
    // The leaf's key matches the leaf and its re-issue; the CA's key matches neither.
    SecKitCert* leaf = cert("leaf.der");
    SecKitCert* again = cert("again.der");
    SecKitPkey* leafKey = key("leaf.key.pkcs1.der");
    SecKitPkey* caKey = key("ca.key.pkcs1.der");
    ASSERT_TRUE(leaf && again && leafKey && caKey);
    EXPECT_EQ(secKit_certMatchesKey(leaf, leafKey), 1);
    EXPECT_EQ(secKit_certMatchesKey(again, leafKey), 1);
    EXPECT_EQ(secKit_certMatchesKey(leaf, caKey), 0);
    EXPECT_EQ(secKit_certMatchesKey(nullptr, leafKey), 0);
    EXPECT_EQ(secKit_errPeekLast(), 0u) << "a mismatch leaves no kit error";
    // The re-issue has other bytes, so another fingerprint.
    unsigned char a[kSecKitMaxDigestLen], b[kSecKitMaxDigestLen];
    unsigned al = 0, bl = 0;
    ASSERT_EQ(secKit_certDigest(leaf, SEC_KIT_MD5, a, &al), 0);
    ASSERT_EQ(secKit_certDigest(again, SEC_KIT_MD5, b, &bl), 0);
    EXPECT_NE(hexPlain(a, al), hexPlain(b, bl));
    secKit_certFree(leaf);
    secKit_certFree(again);
    secKit_pkeyFree(leafKey);
    secKit_pkeyFree(caKey);
}

TEST_F(Pki, AReferenceKeepsTheObjectAfterItsFirstOwnerLetsGo) {
    // A certificate and a key stay usable through a reference taken before
    // their first owner freed them.
    SecKitCert* c = cert("leaf.der");
    SecKitPkey* k = key("leaf.key.pkcs1.der");
    SecKitCert* cRef = secKit_certRef(c);
    SecKitPkey* kRef = secKit_pkeyRef(k);
    EXPECT_EQ(cRef, c);
    EXPECT_EQ(kRef, k);
    secKit_certFree(c);
    secKit_pkeyFree(k);
    EXPECT_EQ(secKit_certMatchesKey(cRef, kRef), 1);
    secKit_certFree(cRef);
    secKit_pkeyFree(kRef);
    EXPECT_EQ(secKit_certRef(nullptr), nullptr);
}

TEST_F(Pki, ObjectsOfALibraryContextWorkTogether) {
    // A certificate and key parsed in a library context of their own match.
    SecKitLib* lib = secKit_libNew();
    ASSERT_NE(lib, nullptr);
    const Bytes der = file("leaf.der");
    const Bytes k = file("leaf.key.pkcs1.der");
    SecKitCert* c = secKit_certFromDer(lib, der.data(), der.size());
    SecKitPkey* p = secKit_pkeyFromRsaDer(lib, k.data(), k.size());
    ASSERT_TRUE(c && p);
    EXPECT_EQ(secKit_certMatchesKey(c, p), 1);
    secKit_certFree(c);
    secKit_pkeyFree(p);
    secKit_libFree(lib);
}

}  // namespace
