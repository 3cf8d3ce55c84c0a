/*
 * Holds the kit's X.509 and RSA functions against files that the openssl tools write and values
 * they read back. Pki builds a small CA with its leaves in a temporary folder, and RsaPub adds a
 * signer with exported public keys and two signatures. Both do this once per suite, and the tests
 * only read the results. cert() and key() load a file into a new object, which the calling test
 * owns and must free.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kit_peers.h"
#include "sec_kit.h"

using kitpeers::Bytes;

namespace {

// Follows the form of openssl's fingerprint line, upper case with colons between bytes: 0x0A, 0xFF
// gives "0A:FF". The buffer holds a colon, two digits and the terminator.
std::string hexColons(const unsigned char* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, i ? ":%02X" : "%02X", p[i]);
        s += b;
    }
    return s;
}

// The same digits without colons, as openssl prints a serial number, so three bytes of buffer are
// enough.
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
        // The CA has to come first, because the certificates below name its files as their issuer.
        ASSERT_TRUE(kitpeers::pki("cert " + at("ca") + " --ca --serial 7 --bits 1024 "
                                  "--subject '/O=Example/OU=Lab/CN=Test CA'"));
        // The fixed serial and start date let the field test compare against literal values as
        // well as against openssl's output.
        ASSERT_TRUE(kitpeers::pki("cert " + at("leaf") + " --issuer " + at("ca") +
                                  " --serial 0x00C1A2B3 --bits 1024 --start 20240102030405Z "
                                  "--end 20391231235959Z "
                                  "--subject '/CN=SEP001122334455/OU=Phones/O=Example'"));
        // Re-issues the leaf: same key, subject and issuer, but another serial. That gives two
        // different certificates which one private key fits.
        ASSERT_TRUE(kitpeers::pki("cert " + at("again") + " --issuer " + at("ca") +
                                  " --key " + at("leaf.key") + " --serial 0x99 "
                                  "--subject '/CN=SEP001122334455/OU=Phones/O=Example'"));
    }
    static void TearDownTestSuite() { kitpeers::run("rm -rf " + kitpeers::quote(dir_)); }
    static std::string at(const std::string& name) { return dir_ + "/" + name; }
    static Bytes file(const std::string& name) { return kitpeers::readFile(at(name)); }

    // Gives null when the file is not an acceptable DER certificate, so callers check the result
    // before using it.
    static SecKitCert* cert(const std::string& name) {
        const Bytes b = file(name);
        return secKit_certFromDer(nullptr, b.data(), b.size());
    }
    // Accepts only a PKCS#1 private key. The parsing test passes other files through here on
    // purpose and expects null.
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
    // The kit hands out a pointer instead of filling a buffer. The test reads it while c is alive
    // and does not free it.
    ASSERT_EQ(secKit_certSerial(c, &serial, &serialLen), 0);
    EXPECT_EQ(hexPlain(serial, serialLen), kitpeers::field(x, "serial"));
    // The serial was given as 0x00C1A2B3, and its leading zero byte does not appear: three bytes
    // come back, not four.
    EXPECT_EQ(hexPlain(serial, serialLen), "C1A2B3");
    char name[256];
    const std::string subject = kitpeers::field(x, "subject");
    // The result is the line's length without the terminator, so it can be compared with the
    // string's size directly.
    EXPECT_EQ(secKit_certNameLine(c, SEC_KIT_SUBJECT, name, sizeof name),
              static_cast<int>(subject.size()));
    EXPECT_EQ(std::string(name), subject);
    // Pins the literal too, so the order of the name's parts is fixed and not merely the same as
    // openssl's.
    EXPECT_EQ(subject, "/CN=SEP001122334455/OU=Phones/O=Example");
    ASSERT_GT(secKit_certNameLine(c, SEC_KIT_ISSUER, name, sizeof name), 0);
    EXPECT_EQ(std::string(name), kitpeers::field(x, "issuer"));
    EXPECT_EQ(std::string(name), "/O=Example/OU=Lab/CN=Test CA");
    int64_t from = 0, to = 0;
    ASSERT_EQ(secKit_certValidity(c, &from, &to), 0);
    EXPECT_EQ(from, kitpeers::opensslTime(kitpeers::field(x, "notBefore")));
    EXPECT_EQ(to, kitpeers::opensslTime(kitpeers::field(x, "notAfter")));
    // The leaf starts at 2024-01-02 03:04:05 UTC. Midnight of that day is 1704153600, and 3 h 4
    // min 5 s add 11045 seconds.
    EXPECT_EQ(from, 1704164645);
    // A short buffer gets the start of the line and the whole length.
    char small[8];
    // Eight bytes hold seven characters and the terminator, here "/CN=SEP". The result is still
    // 39, so a caller sees the cut by comparing it with its buffer's size.
    EXPECT_EQ(secKit_certNameLine(c, SEC_KIT_SUBJECT, small, sizeof small),
              static_cast<int>(subject.size()));
    EXPECT_EQ(std::string(small), subject.substr(0, 7));
    secKit_certFree(c);
}

TEST_F(Pki, OnlyWholeDerCertificatesAndPkcs1KeysParse) {
    // PEM, a cut DER and a PKCS#8 key are refused; DER and PKCS#1 parse.
    const Bytes der = file("leaf.der");
    const Bytes pem = file("leaf.pem");
    // The first half keeps a valid start, but its outer length field promises more bytes than are
    // there.
    const Bytes cut(der.begin(), der.begin() + static_cast<long>(der.size() / 2));
    EXPECT_EQ(secKit_certFromDer(nullptr, pem.data(), pem.size()), nullptr);
    EXPECT_EQ(secKit_certFromDer(nullptr, cut.data(), cut.size()), nullptr);
    EXPECT_EQ(secKit_certFromDer(nullptr, der.data(), 0), nullptr);
    SecKitPkey* k = key("leaf.key.pkcs1.der");
    EXPECT_NE(k, nullptr);
    secKit_pkeyFree(k);
    // PKCS#8 wraps the same RSA key in an outer structure that names the algorithm, so its bytes
    // do not start as a PKCS#1 key does.
    EXPECT_EQ(key("leaf.key.pkcs8.der"), nullptr);
    EXPECT_EQ(key("leaf.der"), nullptr);
    const Bytes p1 = file("leaf.key.pkcs1.der");
    // Dropping the last 10 bytes leaves the key's outer length larger than the input.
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
    // This call answers a question, so 1 means a match and 0 means none, unlike the status calls
    // where 0 is success.
    EXPECT_EQ(secKit_certMatchesKey(leaf, leafKey), 1);
    EXPECT_EQ(secKit_certMatchesKey(again, leafKey), 1);
    EXPECT_EQ(secKit_certMatchesKey(leaf, caKey), 0);
    // A null certificate counts as no match. The queue is checked after this call, so the check
    // covers this case as well as the plain mismatch.
    EXPECT_EQ(secKit_certMatchesKey(nullptr, leafKey), 0);
    EXPECT_EQ(secKit_errPeekLast(), 0u) << "a mismatch leaves no kit error";
    // The re-issue has other bytes, so another fingerprint.
    unsigned char a[kSecKitMaxDigestLen], b[kSecKitMaxDigestLen];
    unsigned al = 0, bl = 0;
    ASSERT_EQ(secKit_certDigest(leaf, SEC_KIT_MD5, a, &al), 0);
    ASSERT_EQ(secKit_certDigest(again, SEC_KIT_MD5, b, &bl), 0);
    // A fingerprint covers the whole certificate, so a changed serial is enough to change it
    // although the key is the same.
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
    // Taking a reference returns the same pointer and adds an owner, so each object now needs two
    // frees, one through each variable.
    SecKitCert* cRef = secKit_certRef(c);
    SecKitPkey* kRef = secKit_pkeyRef(k);
    EXPECT_EQ(cRef, c);
    EXPECT_EQ(kRef, k);
    secKit_certFree(c);
    secKit_pkeyFree(k);
    // Works only because the references still hold the objects; c and k themselves must no longer
    // be used, even though they have the same addresses.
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
    // The objects are freed before the library context they were parsed in, which goes last.
    secKit_certFree(c);
    secKit_pkeyFree(p);
    secKit_libFree(lib);
}

// A 2048-bit key's public halves as openssl writes them, and a payload signed
// raw (PKCS#1 type 1, no DigestInfo) and as a SHA-1 signature.
class RsaPub : public Pki {
protected:
    // This function hides the one in Pki, and GoogleTest runs only this one, so the base set-up is
    // called by hand. Without it there would be no folder and no CA to issue the signer.
    static void SetUpTestSuite() {
        Pki::SetUpTestSuite();
        ASSERT_TRUE(kitpeers::pki("cert " + at("signer") + " --issuer " + at("ca") +
                                  " --subject '/CN=Signer/O=Example'"));
        const std::string pem = kitpeers::quote(at("signer.key.pem"));
        // Each command's exit status lands here and is checked at once, so a failing openssl stops
        // the set-up rather than showing up later as a missing file.
        int st = 0;
        kitpeers::run("openssl rsa -in " + pem + " -RSAPublicKey_out -outform DER -out " +
                      kitpeers::quote(at("pub.pkcs1.der")), &st);
        ASSERT_EQ(st, 0);
        kitpeers::run("openssl rsa -in " + pem + " -pubout -outform DER -out " +
                      kitpeers::quote(at("pub.spki.der")), &st);
        ASSERT_EQ(st, 0);
        modulusHex_ = kitpeers::field(kitpeers::run("openssl rsa -in " + pem + " -noout -modulus"),
                                      "Modulus");
        // 512 hex digits are 256 bytes, which confirms the 2048-bit key that the size checks in
        // the tests rely on.
        ASSERT_EQ(modulusHex_.size(), 512u);
        ASSERT_TRUE(kitpeers::writeFile(at("payload"), Bytes(kPayload, kPayload + 24)));
        // No digest is named, so openssl pads the payload itself and signs that. The 256-byte
        // block holds 3 marker bytes, 229 bytes of 0xFF and the 24 payload bytes.
        kitpeers::run("openssl pkeyutl -sign -inkey " + pem +
                      " -pkeyopt rsa_padding_mode:pkcs1 -in " + kitpeers::quote(at("payload")) +
                      " -out " + kitpeers::quote(at("payload.sig")), &st);
        ASSERT_EQ(st, 0);
        // Here openssl hashes the payload first and signs the SHA-1 digest with its algorithm
        // identifier, the form that secKit_rsaVerify is tested with.
        kitpeers::run("openssl dgst -sha1 -sign " + pem + " -out " +
                      kitpeers::quote(at("payload.sha1sig")) + " " +
                      kitpeers::quote(at("payload")), &st);
        ASSERT_EQ(st, 0);
    }
    static Bytes unhex(const std::string& h) {
        Bytes b;
        // Written as i + 1 < size because size() - 1 would wrap around to a huge number for an
        // empty string. An odd last digit is ignored.
        for (size_t i = 0; i + 1 < h.size(); i += 2)
            b.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
        return b;
    }
    // The zero bytes near the start make sure that recovery goes by length and does not stop at a
    // zero.
    static constexpr unsigned char kPayload[24] = {0x65, 0x00, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 7, 8,
                                                   9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    static std::string modulusHex_;
};
std::string RsaPub::modulusHex_;

TEST_F(RsaPub, EachKeyFormRecoversTheRawSignedPayload) {
    // The key as a PKCS#1 public key, as modulus and exponent and as the
    // certificate's key each give back the 24 signed bytes; another key does not.
    const Bytes pub = file("pub.pkcs1.der");
    const Bytes n = unhex(modulusHex_);
    // The public exponent 65537 in big-endian bytes. It has to be the signer's own exponent, or
    // the key built from it would not recover the payload.
    const unsigned char e[] = {0x01, 0x00, 0x01};
    SecKitCert* c = cert("signer.der");
    // Three separate objects for one key, each freed at the end of its round. The one taken from
    // the certificate is freed apart from c, which stays alive until the end.
    SecKitPkey* keys[] = {secKit_rsaPubFromDer(nullptr, pub.data(), pub.size()),
                          secKit_rsaPubFromModExp(nullptr, n.data(), n.size(), e, sizeof e),
                          secKit_certPubkey(c)};
    const Bytes sig = file("payload.sig");
    for (SecKitPkey* k : keys) {
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(secKit_pkeyIsRsa(k), 1);
        // The size is in bytes: 2048 / 8 = 256, the same as the length of a signature.
        EXPECT_EQ(secKit_pkeySize(k), 256);
        unsigned char out[512];
        // Goes in as the buffer's capacity and comes out as the number of bytes recovered.
        size_t outLen = sizeof out;
        ASSERT_EQ(secKit_rsaPublicRecover(k, sig.data(), sig.size(), out, &outLen), 0);
        EXPECT_EQ(Bytes(out, out + outLen), Bytes(kPayload, kPayload + 24));
        Bytes bad = sig;
        // One flipped bit changes the whole result of the RSA operation, so the expected padding
        // is no longer found.
        bad[100] ^= 1;
        // The first call left 24 here. Restoring the full capacity makes sure that the refusal
        // comes from the changed signature and not from a small buffer.
        outLen = sizeof out;
        EXPECT_EQ(secKit_rsaPublicRecover(k, bad.data(), bad.size(), out, &outLen), 1);
        secKit_pkeyFree(k);
    }
    // The leaf's key has 1024 bits, so besides being the wrong key its 128-byte modulus does not
    // suit a 256-byte signature.
    SecKitCert* other = cert("leaf.der");
    SecKitPkey* wrong = secKit_certPubkey(other);
    unsigned char out[512];
    size_t outLen = sizeof out;
    EXPECT_EQ(secKit_rsaPublicRecover(wrong, sig.data(), sig.size(), out, &outLen), 1);
    secKit_pkeyFree(wrong);
    secKit_certFree(other);
    secKit_certFree(c);
    // Removes anything the deliberate failures queued, so that it cannot reach a later test in
    // this process.
    secKit_errClear();
}

TEST_F(RsaPub, OnlyAWholePkcs1PublicKeyParsesAsOne) {
    // A SubjectPublicKeyInfo, a private key, a cut key and one with a byte
    // behind it are refused.
    const Bytes pub = file("pub.pkcs1.der");
    // Both file() results are temporaries that last until the whole statement ends, so the pointer
    // stays valid during the call.
    EXPECT_EQ(secKit_rsaPubFromDer(nullptr, file("pub.spki.der").data(),
                                   file("pub.spki.der").size()), nullptr);
    const Bytes priv = file("signer.key.pkcs1.der");
    // A PKCS#1 private key is also a sequence of integers, but it starts with a version number and
    // has more fields than modulus and exponent.
    SecKitPkey* p = secKit_rsaPubFromDer(nullptr, priv.data(), priv.size());
    EXPECT_EQ(p, nullptr);
    secKit_pkeyFree(p);
    EXPECT_EQ(secKit_rsaPubFromDer(nullptr, pub.data(), pub.size() - 1), nullptr);
    // The key inside is complete here; the extra byte alone must cause the refusal, so the parser
    // has to use up its whole input.
    Bytes longer = pub;
    longer.push_back(0);
    EXPECT_EQ(secKit_rsaPubFromDer(nullptr, longer.data(), longer.size()), nullptr);
    EXPECT_EQ(secKit_rsaPubFromModExp(nullptr, nullptr, 0, nullptr, 0), nullptr);
}

TEST_F(RsaPub, ASha1SignatureOfOpensslVerifiesAndAChangedOneDoesNot) {
    // openssl dgst -sha1 -sign verifies over its bytes, not over other bytes
    // or with another digest.
    const Bytes pub = file("pub.pkcs1.der");
    SecKitPkey* k = secKit_rsaPubFromDer(nullptr, pub.data(), pub.size());
    const Bytes sig = file("payload.sha1sig");
    EXPECT_EQ(secKit_rsaVerify(k, SEC_KIT_SHA1, kPayload, 24, sig.data(), sig.size()), 0);
    // One byte less gives another SHA-1 digest, so the same signature no longer fits.
    EXPECT_EQ(secKit_rsaVerify(k, SEC_KIT_SHA1, kPayload, 23, sig.data(), sig.size()), 1);
    // The signature names SHA-1 inside, so checking it as SHA-256 fails although payload and key
    // are right.
    EXPECT_EQ(secKit_rsaVerify(k, SEC_KIT_SHA256, kPayload, 24, sig.data(), sig.size()), 1);
    secKit_pkeyFree(k);
}

TEST_F(RsaPub, ACertificateVerifiesWithItsIssuersKeyOnly) {
    // The leaf's signature verifies with the CA's key, not with its own key.
    SecKitCert* leaf = cert("leaf.der");
    SecKitCert* ca = cert("ca.der");
    SecKitPkey* caKey = secKit_certPubkey(ca);
    SecKitPkey* own = secKit_certPubkey(leaf);
    // 0 means verified here, the opposite sense of secKit_certMatchesKey, where 1 is the good
    // answer.
    EXPECT_EQ(secKit_certVerifiedBy(leaf, caKey), 0);
    // Both keys have 1024 bits, so the refusal comes from the key's value and not from its size.
    EXPECT_EQ(secKit_certVerifiedBy(leaf, own), 1);
    // The CA signed its own certificate, so its own key verifies it.
    EXPECT_EQ(secKit_certVerifiedBy(ca, caKey), 0);
    secKit_pkeyFree(caKey);
    secKit_pkeyFree(own);
    secKit_certFree(leaf);
    secKit_certFree(ca);
}

}  // namespace
