// The enrolment tool's certificate and key loaders, printer and fingerprint,
// checked against openssl's view of the same files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "certs_status.h"
#include "encfile.h"
#include "gc_common.h"
#include "kit_peers.h"
#include "product_settings.h"
#include "sec_kit.h"

using kitpeers::Bytes;
using kitpeers::quote;
using kitpeers::readFile;
using kitpeers::run;

namespace {

// Loads a generated certificate and its keys through the tool's own functions and compares the
// results with files and output made by openssl. Each test runs in the GcCert fixture, which
// builds a scratch folder with a test CA and a leaf signed by it, and captures the logger's output
// in a temporary file. fakeMfg supplies fixed bytes (0x21, 0x20, 0x23 and so on) in place of
// device data, so EncFiles can be written and read back on any machine. The overrides are
// process-wide, so TearDown has to undo them.
int fakeMfg(unsigned char out[kEncMfgInfoLen]) {
    for (unsigned i = 0; i < kEncMfgInfoLen; ++i) out[i] = static_cast<unsigned char>(0x21u ^ i);
    return 0;
}

// Holds the scratch folder root_ and the capture stream out_; at() names a file in the folder.
class GcCert : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/gc_cert_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const std::string conf = root_ + "/product.conf";
        // The settings are copied so the test works on a private file and leaves the shared one
        // alone.
        ASSERT_EQ(system(("cp " + quote(HANDSET_PRODUCT_CONF) + " " + quote(conf) +
                          " && chmod 0600 " + quote(conf)).c_str()), 0);
        prodSet_setPath(conf.c_str());
        encfile_setMfgInfoSource(fakeMfg);
        out_ = tmpfile();
        GC_setStdStreams(out_, out_);
        // Console on, info and debug on. With no log file open, GC_log still drops levels outside
        // WARN to SYSL.
        GC_setLogOptions(0, 1, 1);
        ASSERT_TRUE(kitpeers::pki("cert " + quote(at("ca")) + " --subject '/C=US/O=Example/CN=Test CA' --ca"));
        // The CA has to exist first, since the leaf names it as issuer. The five-byte serial is
        // what the printer test looks for.
        ASSERT_TRUE(kitpeers::pki("cert " + quote(at("leaf")) +
                                  " --subject '/C=US/ST=Oregon/O=Example/OU=Phones/CN=SEP00FF'"
                                  " --issuer " + quote(at("ca")) + " --serial 0x0102030405"));
    }
    void TearDown() override {
        // The logger must let go of out_ before it is closed, or a later message would write to a
        // closed stream.
        GC_setStdStreams(nullptr, nullptr);
        GC_setLogOptions(0, 0, 0);
        fclose(out_);
        prodSet_setPath(nullptr);
        encfile_setMfgInfoSource(nullptr);
        ASSERT_EQ(system(("rm -rf " + quote(root_)).c_str()), 0);
    }
    std::string at(const std::string& n) const { return root_ + "/" + n; }
    // Returns everything captured so far, from the start of the stream. The flush and rewind are
    // needed before switching from writing to reading.
    std::string printed() {
        fflush(out_);
        rewind(out_);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, out_)) > 0) s.append(buf, n);
        return s;
    }
    // Returns void because the ASSERT macros need it. The empty check catches a key or certificate
    // file that was never produced, which would otherwise surface as a confusing loader error.
    void encrypt(const std::string& plain, const std::string& enc) {
        const Bytes b = readFile(plain);
        ASSERT_FALSE(b.empty());
        ASSERT_EQ(WriteDataToEncryptFile(b.data(), static_cast<unsigned>(b.size()), enc.c_str()), 0);
    }
    std::string root_;
    FILE* out_ = nullptr;
};

}  // namespace

// The printer shows the names, the serial and the signature algorithm; the fingerprint is openssl's MD5 with dashes.
TEST_F(GcCert, PrintAndFingerprintMatchOpenssl) {
    SecKitCert* cert = nullptr;
    ASSERT_EQ(GC_loadCert(&cert, at("leaf.der").c_str(), nullptr), 0);
    GC_printCertInfo(cert, "phone");
    GC_printCertInfo(cert, nullptr);
    GC_printCertInfo(nullptr, "none");
    const std::string p = printed();
    EXPECT_NE(p.find("---------- cert BEGIN <phone> ----------\n\r"), std::string::npos) << p;
    EXPECT_NE(p.find("Subject: c=US, st=Oregon, o=Example, ou=Phones, cn=SEP00FF\n\r"), std::string::npos);
    EXPECT_NE(p.find("Issuer : c=US, o=Example, cn=Test CA\n\r"), std::string::npos);
    EXPECT_NE(p.find("<Serial Number> (5 bytes):\n\r 01 02 03 04 05"), std::string::npos);
    EXPECT_NE(p.find("sigAlg : unsupported combination\n\r"), std::string::npos);  // SHA-256
    EXPECT_NE(p.find("---------- cert END   <\"????\"> ----------"), std::string::npos);
    EXPECT_NE(p.find("GC_printCertInfo: null cert"), std::string::npos);
    // An MD5 digest is 16 bytes, so the text takes 47 characters plus the NUL and fits in 64.
    char fp[64];
    ASSERT_EQ(GC_certFingerprint(cert, fp, sizeof fp), 0);
    std::string want = run("openssl x509 -inform DER -in " + quote(at("leaf.der")) +
                           " -noout -fingerprint -md5");
    // Keeps what follows the '=' in openssl's output line, then drops the trailing newline; the
    // loop turns AA:BB into AA-BB to match the tool's form.
    want = want.substr(want.find('=') + 1);
    want.pop_back();
    for (char& c : want)
        if (c == ':') c = '-';
    EXPECT_EQ(std::string(fp), want);
    // Saving must reproduce the loaded DER byte for byte.
    ASSERT_EQ(GC_saveCertToFile(cert, at("copy.der").c_str()), 0);
    EXPECT_EQ(readFile(at("copy.der")), readFile(at("leaf.der")));
    // again takes over cert's pointer and the loader disposes of that object, so cert must not be
    // used or freed after this. The PEM file is refused because the loader expects DER.
    SecKitCert* again = cert;
    EXPECT_EQ(GC_loadCert(&again, at("leaf.pem").c_str(), nullptr), kGcErrFailed);
    EXPECT_EQ(again, nullptr);  // the old object went first
    EXPECT_EQ(GC_loadCert(&again, at("none").c_str(), nullptr), kGcErrFile);
}

// Keys load from EncFiles in every form the handset keeps; others are refused by their status.
TEST_F(GcCert, KeyLoaderTakesPkcs8Pkcs1AndSubjectPublicKeyInfo) {
    encrypt(at("leaf.key.pkcs8.der"), at("k8"));
    encrypt(at("leaf.key.pkcs1.der"), at("k1"));
    // Extracts the public half with openssl, which serves both as a loader input and as the
    // expected export below.
    run("openssl rsa -in " + quote(at("leaf.key.pem")) + " -pubout -outform DER -out " + quote(at("pub.der")));
    encrypt(at("pub.der"), at("kpub"));
    encrypt(at("leaf.der"), at("kcert"));
    SecKitCert* cert = nullptr;
    ASSERT_EQ(GC_loadCert(&cert, at("leaf.der").c_str(), nullptr), 0);
    struct Row {
        int type;
        const char* file;
        int want;
    };
    // The refusals cover a private key asked for as public, a certificate in place of a key, an
    // unknown type 3, and a plain DER file that was never encrypted, which fails as a file error
    // before any key parsing.
    for (const Row& r : {Row{GC_KEY_PRIVATE, "k8", 0}, Row{GC_KEY_PRIVATE, "k1", 0},
                         Row{GC_KEY_PUBLIC, "kpub", 0}, Row{GC_KEY_PUBLIC, "k8", kGcErrBadKey},
                         Row{GC_KEY_PRIVATE, "kcert", kGcErrBadKey}, Row{3, "k8", kGcErrBadArg},
                         Row{GC_KEY_PRIVATE, "leaf.key.pkcs8.der", kGcErrFile}}) {
        SCOPED_TRACE(std::string(r.file) + " " + std::to_string(r.type));
        SecKitPkey* key = nullptr;
        EXPECT_EQ(GC_loadKey(r.type, &key, at(r.file).c_str(), nullptr), r.want);
        // The key pointer must be set exactly when the load succeeds, so a refusal leaves nothing
        // to free.
        EXPECT_EQ(key != nullptr, r.want == 0);
        if (!key) continue;
        if (r.type == GC_KEY_PRIVATE) {
            EXPECT_EQ(secKit_certMatchesKey(cert, key), 1);
            unsigned char* der = nullptr;
            unsigned int len = 0;
            ASSERT_EQ(GC_getKeyBER(GC_KEY_PRIVATE, key, &der, &len), 0);
            // Both k8 and k1 must export the same PKCS#8 bytes, so the input form does not show in
            // the result.
            EXPECT_EQ(Bytes(der, der + len), readFile(at("leaf.key.pkcs8.der")));
            GC_freeKeyBER(der, len);
        }
        unsigned char* der = nullptr;
        unsigned int len = 0;
        // Runs for private keys too: the public half taken from a private key must equal
        // openssl's.
        ASSERT_EQ(GC_getKeyBER(GC_KEY_PUBLIC, key, &der, &len), 0);
        EXPECT_EQ(Bytes(der, der + len), readFile(at("pub.der")));
        GC_freeKeyBER(der, len);
        secKit_pkeyFree(key);
    }
    secKit_certFree(cert);
}
