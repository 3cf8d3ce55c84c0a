// libkeysmith over a private store root, checked with the openssl command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "encfile.h"
#include "gc_common.h"
#include "keysmith.h"
#include "kit_peers.h"
#include "product_settings.h"
#include "sec_rng.h"

using kitpeers::Bytes;
using kitpeers::quote;
using kitpeers::readFile;
using kitpeers::run;
using kitpeers::writeFile;

namespace {

// These three vectors outlive a single test because the hooks are plain functions without a
// context argument. SetUp empties them, and GenerateCsrTable empties them again before each row.
std::vector<std::string> gLog;
std::vector<uint32_t> gGenStatus;
std::vector<int> gCsrStatusAtKeygen;

// Besides keeping the text, the sink samples the request status in the middle of generateCSR, at
// the moment key generation is logged. It depends on the wording of that message: if the library's
// text changes, nothing is sampled and the check for a status of 1 fails.
void sink(int /*priority*/, const char* text) {
    gLog.emplace_back(text);
    if (strstr(text, "generateRSAkeyPair: generating"))
        gCsrStatusAtKeygen.push_back(getCSRGenStatus());
}
int genStatus(uint32_t v) {
    gGenStatus.push_back(v);
    return 1;
}
// Fixed bytes, 0x33, 0x32, 0x31 and so on, so that a file encrypted during a test can be decrypted
// later in the same test without the handset's own manufacturing data.
int fakeMfg(unsigned char out[kEncMfgInfoLen]) {
    for (unsigned i = 0; i < kEncMfgInfoLen; ++i) out[i] = static_cast<unsigned char>(0x33u ^ i);
    return 0;
}

// Matches a part of a line, so callers can leave out variable text such as paths. It searches
// everything logged since the last clear.
bool logHas(const std::string& text) {
    for (const auto& l : gLog)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// keyUsage (critical, digitalSignature keyEncipherment) and extKeyUsage clientAuth.
const char kExtnConf[] =
    "asn1=SEQUENCE:exts\n[exts]\nku=SEQUENCE:ku\neku=SEQUENCE:eku\n"
    "[ku]\noid=OID:keyUsage\ncritical=BOOLEAN:true\nval=FORMAT:HEX,OCTETSTRING:030205A0\n"
    "[eku]\noid=OID:extendedKeyUsage\nval=FORMAT:HEX,OCTETSTRING:300A06082B06010505070302\n";

// Each text is bounded by its field. The table below relies on two different ways to give no
// value: a single blank leaves the attribute out of the subject, while an empty string keeps it
// there with an empty value.
CsrRequest request(const char* cn, const char* o, const char* ou, const char* l, const char* st,
                   const char* c, const char* email, int bits) {
    CsrRequest r{};
    snprintf(r.commonName, sizeof r.commonName, "%s", cn);
    snprintf(r.organization, sizeof r.organization, "%s", o);
    snprintf(r.organizationalUnit, sizeof r.organizationalUnit, "%s", ou);
    snprintf(r.locality, sizeof r.locality, "%s", l);
    snprintf(r.state, sizeof r.state, "%s", st);
    snprintf(r.country, sizeof r.country, "%s", c);
    snprintf(r.email, sizeof r.email, "%s", email);
    r.keySize = bits;
    return r;
}

// Gives each test a temporary directory tree that stands in for the handset's flash, and points
// the library's path, log, status, settings and random hooks at it. Those hooks are process-wide,
// so tests using this fixture cannot run in parallel within one process, and TearDown has to undo
// what SetUp set.
class Keysmith : public ::testing::Test {
public:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/keysmith_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The folders are made beforehand for the files the tests plant and the library writes.
        // The work folder is outside /flash0, so scratch files there do not show up in listings or
        // hashes of the store.
        for (const char* d : {"/flash0/sec/usr/keys", "/flash0/sec/usr/misc", "/flash0/sec/usr/certs",
                              "/flash0/sec/misc", "/flash0/sec/mic/certs", "/flash0/sec/mic/keys",
                              "/flash0/sec/lsc0/keys", "/flash1/dovrCert/misc",
                              "/flash1/dovrCert/keys", "/htdocs", "/work"})
            ASSERT_EQ(system(("mkdir -p " + quote(root_ + d)).c_str()), 0);
        const std::string conf = root_ + "/product.conf";
        // The tests use a private copy of the product settings, so a change made through the
        // library stays in the temporary tree. The copy is given mode 0600 whatever the mode of
        // the source.
        ASSERT_EQ(system(("cp " + quote(HANDSET_PRODUCT_CONF) + " " + quote(conf) +
                          " && chmod 0600 " + quote(conf)).c_str()), 0);
        prodSet_setPath(conf.c_str());
        encfile_setMfgInfoSource(fakeMfg);
        sinkFile_ = tmpfile();
        GC_setStdStreams(sinkFile_, sinkFile_);
        GC_setLogOptions(1, 0, 0);
        // Nothing creates no_rng, so the hardware generator's path leads to no device and the
        // tests do not depend on the machine having one.
        GC_setHwRngPath((root_ + "/no_rng").c_str());
        keysmith_setStoreRoot(root_.c_str());
        keysmith_setLogSink(sink);
        keysmith_setGenStatusFn(genStatus);
        gLog.clear();
        gGenStatus.clear();
        gCsrStatusAtKeygen.clear();
        // The extension block is built by openssl from readable text instead of being stored as
        // bytes. The DER goes where the library looks for it, and extn_ keeps a copy so that a
        // test can put a deleted file back and search for the exact bytes inside a request.
        ASSERT_TRUE(writeFile(work("extn.conf"), Bytes(kExtnConf, kExtnConf + strlen(kExtnConf))));
        ASSERT_EQ(ossl("asn1parse -genconf " + quote(work("extn.conf")) + " -out " +
                       quote(at(KS_EXTN_FILE)) + " -noout"), 0);
        extn_ = readFile(at(KS_EXTN_FILE));
        ASSERT_FALSE(extn_.empty());
    }
    void TearDown() override {
        keysmith_setStoreRoot(nullptr);
        keysmith_setLogSink(nullptr);
        keysmith_setGenStatusFn(nullptr);
        GC_setHwRngPath(nullptr);
        // The library must let go of the stream before the next line closes it; otherwise later
        // output would go to a closed FILE.
        GC_setStdStreams(nullptr, nullptr);
        fclose(sinkFile_);
        prodSet_setPath(nullptr);
        encfile_setMfgInfoSource(nullptr);
        ASSERT_EQ(system(("rm -rf " + quote(root_)).c_str()), 0);
    }
    std::string at(const char* abs) const { return root_ + abs; }
    std::string work(const std::string& name) const { return root_ + "/work/" + name; }
    bool exists(const char* abs) const {
        struct stat st {};
        return stat(at(abs).c_str(), &st) == 0;
    }
    // The output is handed back even when the command fails, which lets a failed expectation print
    // openssl's own text.
    int ossl(const std::string& args, std::string* out = nullptr) {
        int st = 0;
        const std::string o = run("openssl " + args, &st, true);
        if (out)
            *out = o;
        return st;
    }
    // The plain content of an EncFile, written to a work file for openssl.
    std::string decrypted(const char* abs, const std::string& name) {
        // The encrypted file is opened with the library's reader, and the release length is len +
        // 1, as in getBERdataFromEncryptFile. The plain copy is written with mode 0600 because it
        // may be a private key.
        unsigned char* data = nullptr;
        unsigned int len = 0;
        EXPECT_EQ(ReadDataFromEncryptFile(&data, &len, at(abs).c_str()), 0) << abs;
        Bytes b(data, data + len);
        EncFile_free(data, len + 1);
        EXPECT_TRUE(writeFile(work(name), b, 0600));
        return work(name);
    }
    // A certificate (DER at work/<name>.der) from pki.py; ca signs it when given.
    std::string pki(const std::string& name, const std::string& subject,
                    const std::string& extra = "") {
        EXPECT_TRUE(kitpeers::pki("cert " + quote(work(name)) + " --subject " + quote(subject) +
                                  " " + extra));
        return work(name + ".der");
    }
    // Encrypts a plain file into the store.
    void plantEnc(const std::string& plain, const char* abs) {
        const Bytes b = readFile(plain);
        ASSERT_FALSE(b.empty()) << plain;
        ASSERT_EQ(WriteDataToEncryptFile(b.data(), static_cast<unsigned>(b.size()), at(abs).c_str()), 0);
    }
    // The exports protect their PKCS#12 files with this password, so the tests need it to open
    // them with openssl. The returned string is released with free, unlike the secKit and EncFile
    // buffers.
    std::string password() {
        char* pw = nullptr;
        EXPECT_EQ(ObtainCredProtectPassword(&pw), 0);
        std::string s = pw ? pw : "";
        free(pw);
        return s;
    }
    std::string root_;
    Bytes extn_;
    FILE* sinkFile_ = nullptr;
};

// One row of GenerateCsrTable: the request, whether the extension file is present, and the state
// expected afterwards. The subject pairs must be listed in the order in which they are encoded,
// because the test searches forward from one name to the next.
struct CsrCase {
    const char* what;
    CsrRequest req;
    bool withExtn;
    int result;              // 0 success; otherwise any non-zero unless exact
    bool exact;
    bool keyFiles;           // the three key files are written
    const char* logLine;     // a line the log must hold
    std::vector<std::pair<std::string, std::string>> subject;  // name, string type
};

// Leaves the DER form beside the request as csr.der, which GenerateCsrTable reads again for its
// byte search. The return value is openssl's listing, one line for each element.
std::string csrAsn1(Keysmith* t, const std::string& csr) {
    std::string out;
    t->ossl("req -in " + quote(csr) + " -outform DER -out " + quote(csr + ".der"));
    t->ossl("asn1parse -inform DER -in " + quote(csr + ".der"), &out);
    return out;
}

}  // namespace

// Requests of every shape: absent, empty and refused attributes, key sizes, a missing extension file.
TEST_F(Keysmith, GenerateCsrTable) {
    // The failing rows also fix the order of work. The refused '&' leaves no key files, so
    // attributes are checked before a key is stored; the missing extension file returns 1862 with
    // all three key files present, so that file is needed only after the key has been saved.
    const std::vector<CsrCase> cases = {
        {"every attribute, 1024 bits",
         request("SEP001122334455", "Example", "Phones", "Springfield", "Oregon", "US",
                 "a@example.com", 1024),
         true, 0, true, true, nullptr,
         {{"countryName", "PRINTABLESTRING"}, {"stateOrProvinceName", "PRINTABLESTRING"},
          {"localityName", "PRINTABLESTRING"}, {"organizationName", "PRINTABLESTRING"},
          {"organizationalUnitName", "PRINTABLESTRING"}, {"emailAddress", "IA5STRING"},
          {"commonName", "PRINTABLESTRING"}}},
        {"blank fields left out, 512 bits", request("SEP1", "Example", " ", " ", " ", "US", " ", 512),
         true, 0, true, true, nullptr,
         {{"countryName", "PRINTABLESTRING"}, {"organizationName", "PRINTABLESTRING"},
          {"commonName", "PRINTABLESTRING"}}},
        {"an empty field kept empty, 2048 bits", request("SEP2", " ", " ", " ", "", " ", " ", 2048),
         true, 0, true, true, nullptr,
         {{"stateOrProvinceName", "PRINTABLESTRING"}, {"commonName", "PRINTABLESTRING"}}},
        {"'&' refused in a PrintableString", request("SEP3", "A&B", " ", " ", " ", "US", " ", 1024),
         true, 1, false, false, "value tag is incompatible with attr type for <A&B>", {}},
        {"4096 bits refused", request("SEP4", "Example", " ", " ", " ", "US", " ", 4096), true, -1,
         true, false, "csr_genkey: unsupported key size <4096>", {}},
        {"no extension file", request("SEP5", "Example", " ", " ", " ", "US", " ", 512), false, 1862,
         true, true, nullptr, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removing the results of the row before makes the existence checks below speak for this
        // row alone.
        for (const char* f : {KS_USR_PUB, KS_USR_PVT8, KS_USR_PVT1, KS_USR_CSR})
            unlink(at(f).c_str());
        // An empty pending file is planted so that the later check can show generateCSR removes
        // it, on success and on failure alike.
        ASSERT_TRUE(writeFile(at(KS_USR_PENDING), Bytes{}));
        if (!c.withExtn)
            unlink(at(KS_EXTN_FILE).c_str());
        gLog.clear();
        gGenStatus.clear();
        gCsrStatusAtKeygen.clear();
        const int before = getCSRGenStatus();
        const int st = generateCSR(c.req);
        if (c.exact) {
            EXPECT_EQ(st, c.result);
        } else {
            EXPECT_NE(st, 0);
        }
        if (c.logLine) {
            EXPECT_TRUE(logHas(c.logLine));
        }
        // The status goes to 1 and back to 0 in every row, including the refused ones, so a failed
        // request does not leave the handset marked as busy.
        EXPECT_EQ(gGenStatus, (std::vector<uint32_t>{1, 0}));
        EXPECT_EQ(getCSRGenStatus(), 2);
        if (c.keyFiles) {
            // Sampled by the sink while the key was being made: the request status is 1 during the
            // work and 2 once generateCSR has returned. The exact vector also shows that one key
            // was generated, not several.
            EXPECT_EQ(gCsrStatusAtKeygen, std::vector<int>{1});
        }
        (void)before;
        EXPECT_FALSE(exists(KS_USR_PENDING));
        for (const char* f : {KS_USR_PUB, KS_USR_PVT8, KS_USR_PVT1}) {
            EXPECT_EQ(exists(f), c.keyFiles) << f;
        }
        EXPECT_EQ(exists(KS_USR_CSR), st == 0);
        // An outstanding request makes the installation incomplete, which reads as 0. With no
        // request on file the answer is 1, so a failed row reads the same as a store that has not
        // asked for a certificate.
        EXPECT_EQ(IsCertificateInstallationComplete(), st == 0 ? 0 : 1);
        // Put back before the early continue below, so that a row added after this one would find
        // the file again.
        if (!c.withExtn) {
            ASSERT_TRUE(writeFile(at(KS_EXTN_FILE), extn_));
        }
        if (st != 0)
            continue;

        const std::string csr = at(KS_USR_CSR);
        const Bytes text = readFile(csr);
        const std::string s(text.begin(), text.end());
        EXPECT_EQ(s.rfind("-----BEGIN CERTIFICATE REQUEST-----\r\n", 0), 0u);
        // The trailer is 33 characters plus CR and LF, hence 35. The size test comes first because
        // a shorter string would make the subtraction wrap.
        EXPECT_TRUE(s.size() > 40 &&
                    s.compare(s.size() - 35, 35, "-----END CERTIFICATE REQUEST-----\r\n") == 0);
        // Walks the lines after the header: p is the start of a line and q its CRLF. Lines of
        // base64 may hold at most 64 characters, and the trailer is passed over by its dashes.
        for (size_t p = s.find("\r\n") + 2, q; (q = s.find("\r\n", p)) != std::string::npos;
             p = q + 2)
            if (s.compare(p, 5, "-----") != 0) {
                EXPECT_LE(q - p, 64u);
            }
        char* data = nullptr;
        ASSERT_EQ(getUserCSRData(&data), 0);
        EXPECT_EQ(std::string(data), s);
        free(data);

        std::string out;
        // The request is signed with its own key, so this verification needs no certificate and
        // shows that the signature matches the public key inside.
        EXPECT_EQ(ossl("req -in " + quote(csr) + " -verify -noout", &out), 0) << out;
        const std::string asn = csrAsn1(this, csr);
        size_t pos = 0;
        // The listing shows an attribute's type on one line and its value on the next, so the
        // string type is looked for in the line after the name. Moving pos forward each time makes
        // the check cover order as well: a name encoded too early is not found again.
        for (const auto& [name, type] : c.subject) {
            const size_t o = asn.find(":" + name, pos);
            ASSERT_NE(o, std::string::npos) << name << "\n" << asn;
            const size_t v = asn.find('\n', o);
            const std::string valueLine = asn.substr(v + 1, asn.find('\n', v + 1) - v - 1);
            EXPECT_NE(valueLine.find(type), std::string::npos) << valueLine;
            pos = v;
        }
        // Counting object identifiers catches attributes that should have been left out. The first
        // row gives 7 + 5 = 12 and the blank-field row 3 + 5 = 8. The clientAuth identifier is not
        // counted, since it lies inside an OCTET STRING that asn1parse does not open.
        size_t attrs = 0;
        for (size_t p = 0; (p = asn.find("prim: OBJECT", p)) != std::string::npos; ++p) ++attrs;
        // The subject's types, the key's algorithm, the request and its two extensions, the signature.
        EXPECT_EQ(attrs, c.subject.size() + 5) << asn;
        EXPECT_NE(asn.find(":Extension Request"), std::string::npos);
        EXPECT_NE(asn.find(":sha1WithRSAEncryption"), std::string::npos);
        const Bytes der = readFile(csr + ".der");
        // The extension file must appear in the request byte for byte, not merely with the same
        // meaning.
        EXPECT_NE(std::search(der.begin(), der.end(), extn_.begin(), extn_.end()), der.end());

        // Equal moduli tie the request and the three stored key files to one RSA key. The private
        // key is read in both its PKCS#1 and PKCS#8 forms, and the public file must parse as a
        // public key.
        std::string csrMod, keyMod;
        ossl("req -in " + quote(csr) + " -noout -modulus", &csrMod);
        const std::string p1 = decrypted(KS_USR_PVT1, "pvt1.der");
        const std::string p8 = decrypted(KS_USR_PVT8, "pvt8.der");
        const std::string pub = decrypted(KS_USR_PUB, "pub.der");
        EXPECT_EQ(ossl("rsa -inform DER -in " + quote(p1) + " -check -noout", &out), 0) << out;
        EXPECT_NE(out.find("RSA key ok"), std::string::npos);
        EXPECT_EQ(ossl("rsa -inform DER -in " + quote(p1) + " -noout -modulus", &keyMod), 0);
        EXPECT_EQ(keyMod, csrMod);
        EXPECT_EQ(ossl("pkey -inform DER -in " + quote(p8) + " -noout", &out), 0) << out;
        EXPECT_EQ(ossl("rsa -inform DER -in " + quote(p8) + " -noout -modulus", &keyMod), 0);
        EXPECT_EQ(keyMod, csrMod);
        EXPECT_EQ(ossl("pkey -pubin -inform DER -in " + quote(pub) + " -noout", &out), 0) << out;
        EXPECT_EQ(ossl("rsa -pubin -inform DER -in " + quote(pub) + " -noout -modulus", &keyMod), 0);
        EXPECT_EQ(keyMod, csrMod);
        // PKCS#1 exactly as the kit itself writes it from the same key.
        ossl("rsa -inform DER -in " + quote(p8) + " -traditional -outform DER -out " +
             quote(work("kit1.der")));
        EXPECT_EQ(readFile(p1), readFile(work("kit1.der")));
    }
}

// The PKCS#1 encoder puts one 0x00 before a magnitude whose top bit is set, and none otherwise.
TEST(KeysmithPkcs1, ZeroByteRuleAndLayout) {
    // The values cover the cases that matter for a signed DER INTEGER: top bit set, top bit clear,
    // zero, and surplus leading zeros. {hi, 1} uses just the byte 0x80, which has to become 00 80.
    unsigned char hi[] = {0x80, 0x01}, lo[] = {0x7F}, zero[] = {0x00}, lead[] = {0x00, 0x00, 0x05};
    SecKitBytes parts[kSecKitRsaParts] = {{hi, 2}, {lo, 1}, {zero, 1}, {lead, 3},
                                          {hi, 2}, {lo, 1}, {hi, 1},   {lo, 1}};
    unsigned char* der = nullptr;
    size_t len = 0;
    ASSERT_EQ(ks_encodePkcs1(parts, &der, &len), 0);
    const Bytes body = {0x02, 1, 0x00,                    // version
                        0x02, 3, 0x00, 0x80, 0x01,        // top bit set: one 0x00 before
                        0x02, 1, 0x7F,                    // none
                        0x02, 1, 0x00,                    // zero
                        0x02, 1, 0x05,                    // redundant zeros dropped
                        0x02, 3, 0x00, 0x80, 0x01, 0x02, 1, 0x7F,
                        0x02, 2, 0x00, 0x80, 0x02, 1, 0x7F};
    // The nine integers take 3+5+3+3+3+5+3+4+3 = 32 bytes. That is below 128, so the SEQUENCE
    // length fits in a single byte here.
    Bytes full = {0x30, static_cast<unsigned char>(body.size())};
    full.insert(full.end(), body.begin(), body.end());
    const Bytes got(der, der + len);
    secKit_clearFree(der, len);
    EXPECT_EQ(got, full);
}

// The user certificate's whole life: request, CA, signature by openssl, import, PKCS#12, deletion.
TEST_F(Keysmith, StoreTransitionWithOpensslAsTheCa) {
    EXPECT_EQ(IsCertificateInstallationComplete(), 1);
    const std::string ca = pki("ca", "/CN=Test CA/O=Example", "--ca --serial 1");
    ASSERT_EQ(generateCSR(request("SEP00AA", "Example", "Phones", " ", " ", "US", " ", 1024)), 0);
    EXPECT_EQ(IsCertificateInstallationComplete(), 0);
    EXPECT_EQ(ImportCARootCertificate(ca.c_str()), 0);
    // The CA certificate waits in the store as an exact copy until the signed certificate arrives.
    EXPECT_EQ(readFile(at(KS_USR_CA_WAITING)), readFile(ca));
    std::string out;
    // openssl plays the CA and signs the request the library wrote. Copying the extensions carries
    // the requested key usages into the certificate.
    ASSERT_EQ(ossl("x509 -req -in " + quote(at(KS_USR_CSR)) + " -CA " + quote(work("ca.pem")) +
                       " -CAkey " + quote(work("ca.key.pem")) + " -set_serial 77 -days 30 " +
                       "-copy_extensions copy -outform DER -out " + quote(work("phone.der")),
                   &out),
              0)
        << out;
    const std::string phone = work("phone.der");
    EXPECT_EQ(VerifySignedCert(phone.c_str(), at(KS_USR_CA_WAITING).c_str()), 0);
    EXPECT_EQ(verifyCertWithPvtKey(phone.c_str(), at(KS_USR_PVT1).c_str()), 0);
    // The import takes the waiting CA file as its second argument and also uses it up: the copy
    // moves to the root's place, and the request, the waiting CA and the pending mark are gone
    // afterwards. The two checks before it show that the same files pass separately.
    EXPECT_EQ(ImportSignedCertificate(phone.c_str(), at(KS_USR_CA_WAITING).c_str()), 0);
    EXPECT_EQ(readFile(at(KS_USR_CERT)), readFile(phone));
    EXPECT_EQ(readFile(at(KS_USR_ROOT)), readFile(ca));
    for (const char* gone : {KS_USR_CSR, KS_USR_CA_WAITING, KS_USR_PENDING})
        EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_EQ(IsCertificateInstallationComplete(), 1);

    const std::string pass = "pass:" + password();
    const std::string pfx = quote(at(KS_USR_PFX));
    ASSERT_EQ(ossl("pkcs12 -in " + pfx + " -info -noout -passin " + quote(pass), &out), 0) << out;
    EXPECT_NE(out.find("AES-256-CBC"), std::string::npos) << out;
    // The phone's certificate, the CA certificate and the key are taken out one at a time, so each
    // must be present in its proper role. openssl tells the first two apart by whether a
    // certificate belongs to the key.
    ASSERT_EQ(ossl("pkcs12 -in " + pfx + " -passin " + quote(pass) + " -clcerts -nokeys -out " +
                   quote(work("p12cert.pem"))), 0);
    ASSERT_EQ(ossl("pkcs12 -in " + pfx + " -passin " + quote(pass) + " -cacerts -nokeys -out " +
                   quote(work("p12ca.pem"))), 0);
    ASSERT_EQ(ossl("pkcs12 -in " + pfx + " -passin " + quote(pass) + " -nocerts -nodes -out " +
                   quote(work("p12key.pem"))), 0);
    std::string a, b;
    // The PEM files written by pkcs12 also carry descriptive text, so they are turned back into
    // DER before being compared with the originals byte for byte.
    ossl("x509 -in " + quote(work("p12cert.pem")) + " -outform DER -out " + quote(work("c1.der")));
    ossl("x509 -in " + quote(work("p12ca.pem")) + " -outform DER -out " + quote(work("c2.der")));
    EXPECT_EQ(readFile(work("c1.der")), readFile(phone));
    EXPECT_EQ(readFile(work("c2.der")), readFile(ca));
    ossl("rsa -in " + quote(work("p12key.pem")) + " -noout -modulus", &a);
    ossl("x509 -in " + quote(work("p12cert.pem")) + " -noout -modulus", &b);
    EXPECT_EQ(a, b);
    // A wrong password has to fail, or the successful reads above would say nothing about
    // protection.
    EXPECT_NE(ossl("pkcs12 -in " + pfx + " -info -noout -passin pass:wrong", &out), 0);

    EXPECT_EQ(DeleteUserCertificate(), 0);
    // Of all the files under /flash0/sec/usr, the public key is the one that deletion leaves
    // behind; the private keys, certificates and PKCS#12 file are gone.
    EXPECT_EQ(run("cd " + quote(at("/flash0/sec/usr")) + " && find . -type f | sort"),
              "./keys/phoneKey.pub\n");
}

// Refusals change nothing in the store: another CA, a flipped signature, expiry, PEM, another key, bad key files.
TEST_F(Keysmith, RefusalsLeaveTheStoreAsItWas) {
    const std::string ca = pki("ca", "/CN=Test CA/O=Example", "--ca --serial 1");
    const std::string other = pki("other", "/CN=Other CA/O=Example", "--ca --serial 2");
    ASSERT_EQ(generateCSR(request("SEP00BB", "Example", " ", " ", " ", "US", " ", 1024)), 0);
    ASSERT_EQ(ImportCARootCertificate(ca.c_str()), 0);
    const std::string sign = "x509 -req -in " + quote(at(KS_USR_CSR)) + " -CA " +
                             quote(work("ca.pem")) + " -CAkey " + quote(work("ca.key.pem")) +
                             " -outform DER ";
    ASSERT_EQ(ossl(sign + "-set_serial 5 -days 30 -out " + quote(work("good.der"))), 0);
    // Expired: validity ended yesterday.
    pki("expired", "/CN=SEP00BB/O=Example",
        "--issuer " + quote(work("ca")) + " --serial 6 --start 20200101000000Z --end 20200201000000Z");
    // A DER certificate ends with its signature, so changing a bit in the third byte from the end
    // leaves the structure readable and makes the signature alone wrong.
    Bytes flipped = readFile(work("good.der"));
    flipped[flipped.size() - 3] ^= 0x01;
    ASSERT_TRUE(writeFile(work("flipped.der"), flipped));
    // This certificate is in date and signed by the right CA but made for another key, so checking
    // the signature cannot refuse it. It has to be caught by comparing it with the phone's private
    // key.
    const std::string stranger = pki("stranger", "/CN=SEP00BB/O=Example",
                                     "--issuer " + quote(work("ca")) + " --serial 9");
    ossl("x509 -in " + quote(work("ca.der")) + " -inform DER -out " + quote(work("ca.pem2")));
    // Two different kinds of bad key: corrupt.key is not an encrypted file at all, while
    // corrupt.enc decrypts properly to well-formed DER that is not a key. They must give -2 and
    // -4.
    ASSERT_TRUE(writeFile(work("corrupt.key"), Bytes{1, 2, 3, 4, 5}));
    Bytes junk = {0x30, 0x03, 0x02, 0x01, 0x00};
    ASSERT_EQ(WriteDataToEncryptFile(junk.data(), 5, work("corrupt.enc").c_str()), 0);

    // Hashes every regular file under /flash0 in sorted order, so an added, removed or altered
    // file changes the text. Rewriting a file with the same content would not be noticed.
    auto snapshot = [&] {
        return run("cd " + quote(at("/flash0")) + " && find . -type f | sort | xargs sha1sum");
    };
    const std::string before = snapshot();
    const std::string waiting = at(KS_USR_CA_WAITING);
    const std::string pvt1 = at(KS_USR_PVT1);
    // The three functions under test share one signature, two paths in and a status out, which
    // lets one loop run them all. For verifyCertWithPvtKey the second path is a key, otherwise a
    // CA certificate.
    struct Row {
        const char* what;
        int (*fn)(const char*, const char*);
        std::string a, b;
        int want;
    };
    // The codes separate the stages of verifyCertWithPvtKey: -1 certificate unreadable, -2 key
    // unreadable, -3 certificate not DER, -4 key not parsed, -5 the two do not match. The expired
    // certificate has fixed dates in January 2020, so its row does not depend on when the test
    // runs.
    const std::vector<Row> rows = {
        {"another CA", VerifySignedCert, work("good.der"), other, 1},
        {"a flipped signature byte", VerifySignedCert, work("flipped.der"), waiting, 1},
        {"expired", VerifySignedCert, work("expired.der"), waiting, 1},
        {"PEM certificate", VerifySignedCert, work("ca.pem2"), waiting, 1},
        {"missing certificate", VerifySignedCert, work("none.der"), waiting, 1862},
        {"another key", verifyCertWithPvtKey, stranger, pvt1, -5},
        {"another key, imported", ImportSignedCertificate, stranger, waiting, 1873},
        {"unreadable certificate", verifyCertWithPvtKey, work("none.der"), pvt1, -1},
        {"unreadable key", verifyCertWithPvtKey, work("good.der"), work("corrupt.key"), -2},
        {"corrupt key", verifyCertWithPvtKey, work("good.der"), work("corrupt.enc"), -4},
        {"PEM as the certificate", verifyCertWithPvtKey, work("ca.pem2"), pvt1, -3},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.fn(r.a.c_str(), r.b.c_str()), r.want);
        EXPECT_EQ(snapshot(), before);
    }
    EXPECT_EQ(ImportCARootCertificate(work("ca.pem2").c_str()), -1);
    EXPECT_TRUE(logHas("Certificate is not in DER format"));
    EXPECT_EQ(snapshot(), before);
    // A good certificate still passes at the end, so the refusals above were not caused by a
    // damaged CA file.
    EXPECT_EQ(VerifySignedCert(work("good.der").c_str(), waiting.c_str()), 0);
}

// Authentication-server CA certificates: first name, numbering after the highest, the limit of ten, gaps.
TEST_F(Keysmith, AuthServerNumberingAndLimit) {
    const std::string ca = pki("auth", "/CN=Auth CA/O=Example", "--ca --serial 3");
    const std::string dir = at(KS_AUTH_DIR);
    int count = -1;
    // A folder without certificates has no highest number, which is reported as -1 with a count of
    // 0. The -1 cannot be confused with the first certificate, whose number is 0.
    EXPECT_EQ(getMaxAuthCACertId(&count), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ImportAuthSrvRootCertificate(ca.c_str()), 0);
    EXPECT_TRUE(exists(KS_AUTH_FIRST));
    // With 0 and 3 present the next import becomes 4: numbering continues after the highest and
    // does not fill 1 and 2.
    ASSERT_TRUE(writeFile(dir + "/authsrvroot3.cer", readFile(ca)));
    EXPECT_EQ(ImportAuthSrvRootCertificate(ca.c_str()), 0);
    EXPECT_EQ(readFile(dir + "/authsrvroot4.cer"), readFile(ca));
    EXPECT_EQ(ImportAuthSrvRootCertificate(work("none.der").c_str()), -2);
    ASSERT_TRUE(writeFile(work("junk.cer"), Bytes{'h', 'i'}));
    EXPECT_EQ(ImportAuthSrvRootCertificate(work("junk.cer").c_str()), -2);
    struct Name {
        const char* name;
        long id;
    };
    // A name without digits has number 0, and text after .cer is tolerated. A missing .cer, a
    // letter in place of the number, or a number of twelve digits gives -1.
    for (const Name& n : std::vector<Name>{{"authsrvroot.cer", 0}, {"authsrvroot12.cer", 12},
                                           {"authsrvroot.cer.bak", 0}, {"authsrvroot7", -1},
                                           {"authsrvrootx.cer", -1}, {"other.cer", -1},
                                           {"authsrvroot123456789012.cer", -1}})
        EXPECT_EQ(getIDFromFileName(n.name), n.id) << n.name;
    ASSERT_TRUE(writeFile(dir + "/authsrvrootx.cer", Bytes{1}));  // no number: ignored
    // Seven imports, numbers 5 to 11, join 0, 3 and 4 to reach the limit of ten. The highest
    // number is then 11 while the count is 10, so the limit has to be judged by the count.
    for (int i = 5; i < 12; ++i)
        EXPECT_EQ(ImportAuthSrvRootCertificate(ca.c_str()), 0) << i;
    EXPECT_EQ(getMaxAuthCACertId(&count), 11);
    EXPECT_EQ(count, 10);
    const std::string listing = run("ls " + quote(dir));
    EXPECT_EQ(ImportAuthSrvRootCertificate(ca.c_str()), -100);
    EXPECT_EQ(run("ls " + quote(dir)), listing);
    CertData list[kKsMaxAuthCerts];
    memset(list, 0, sizeof list);
    EXPECT_EQ(loadAuthCACertList(list, &count), 0);
    EXPECT_EQ(count, 10);
    std::vector<int> ids;
    for (int i = 0; i < count; ++i) {
        ids.push_back(list[i].id);
        EXPECT_EQ(list[i].present, 1);
        EXPECT_STREQ(list[i].subject, "cn=Auth CA, o=Example");
    }
    // The list follows no promised order, so the numbers are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int>{0, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Once 4 and 11 are deleted the highest is 10, so the next import takes 11 again and the gap
    // at 4 stays open. Deleting a number that does not exist counts as success.
    EXPECT_EQ(DeleteAuthCACertById(4), 0);   // a gap below
    EXPECT_EQ(DeleteAuthCACertById(11), 0);  // the highest: freed
    EXPECT_EQ(DeleteAuthCACertById(42), 0);  // missing: no error
    EXPECT_EQ(ImportAuthSrvRootCertificate(ca.c_str()), 0);
    EXPECT_TRUE(exists("/flash0/sec/misc/authsrvroot11.cer"));
    EXPECT_FALSE(exists("/flash0/sec/misc/authsrvroot4.cer"));
    EXPECT_EQ(DeleteAuthCACertById(0), 0);
    EXPECT_FALSE(exists(KS_AUTH_FIRST));
    // With the folder itself gone, both calls must report -1 instead of an empty list.
    ASSERT_EQ(system(("rm -rf " + quote(dir)).c_str()), 0);
    EXPECT_EQ(loadAuthCACertList(list, &count), -1);
    EXPECT_EQ(getMaxAuthCACertId(&count), -1);
}

// Summaries of every type equal openssl's view of the same file; wrong types and missing files fail.
TEST_F(Keysmith, SummariesMatchOpenssl) {
    const std::string root = pki("root", "/C=US/O=Example Root/CN=Root CA", "--ca --serial 1");
    const std::string leaf = pki("leaf", "/C=US/ST=Oregon/O=Example/OU=Phones/CN=SEP00CC",
                                 "--issuer " + quote(work("root")) +
                                     " --serial 4660 --start 20240101000000Z --end 20340101000000Z");
    // The index is the certificate type passed to obtainCredData, so the order of these paths must
    // follow the type numbers.
    const char* const files[kKsCertTypes] = {KS_MIC_CERT, KS_LSC_CERT,  KS_USR_CERT,
                                             KS_AUTH_FIRST, KS_MIC_ROOT, KS_MIC_CA};
    for (int type = 0; type < kKsCertTypes; ++type) {
        SCOPED_TRACE(type);
        CertData d;
        // Filling the structure with 0x55 exposes fields the call does not set. Even when the file
        // is missing, present must be cleared to 0, while id belongs to the caller and keeps its
        // 99 on failure and success.
        memset(&d, 0x55, sizeof d);
        d.id = 99;
        EXPECT_EQ(obtainCredData(type, &d), -2);
        EXPECT_EQ(d.present, 0);
        const std::string& src = type == 4 ? root : leaf;
        ASSERT_TRUE(writeFile(at(files[type]), readFile(src)));
        ASSERT_EQ(obtainCredData(type, &d), 0);
        EXPECT_EQ(d.present, 1);
        EXPECT_EQ(d.id, 99);
        std::string dates;
        ossl("x509 -inform DER -in " + quote(src) + " -noout -dates", &dates);
        std::string osslSubj, osslIss;
        ossl("x509 -inform DER -in " + quote(src) + " -noout -subject -nameopt compat", &osslSubj);
        ossl("x509 -inform DER -in " + quote(src) + " -noout -issuer -nameopt compat", &osslIss);
        // openssl's compat form is "/C=US/O=..."; ours is "c=US, o=...".
        auto compat = [](std::string s) {
            std::string out;
            s = s.substr(s.find('=') + 1);
            while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
            bool label = true;
            for (size_t i = 1; i < s.size() + 1; ++i) {
                const char c = i < s.size() ? s[i] : '/';
                if (c == '/') {
                    label = true;
                    if (i < s.size()) out += ", ";
                } else if (c == '=' && label) {
                    label = false;
                    out += '=';
                } else {
                    out += label ? static_cast<char>(tolower(c)) : c;
                }
            }
            return out;
        };
        EXPECT_EQ(std::string(d.subject), compat(osslSubj));
        EXPECT_EQ(std::string(d.issuer), compat(osslIss));
        // Type 4 was given the root certificate; the other types hold the leaf, whose names and
        // dates are known. The fixed strings guard against an error shared with the conversion
        // above.
        if (type != 4) {
            EXPECT_STREQ(d.subject, "c=US, st=Oregon, o=Example, ou=Phones, cn=SEP00CC");
            EXPECT_STREQ(d.issuer, "c=US, o=Example Root, cn=Root CA");
            EXPECT_NE(dates.find("notBefore=Jan  1 00:00:00 2024 GMT"), std::string::npos) << dates;
            // Seconds since 1970 in UTC: 1 January 2024, and 3653 days later 1 January 2034, since
            // three leap days fall between them.
            EXPECT_EQ(d.notBefore, 1704067200u);
            EXPECT_EQ(d.notAfter, 2019686400u);
        }
    }
    CertData d{};
    EXPECT_EQ(obtainCredData(6, &d), -1);
    EXPECT_EQ(obtainCredData(-1, &d), -1);
    EXPECT_EQ(obtainCredData(0, nullptr), -1);
    // A file that exists but is not a certificate gives -3, apart from -2 for a missing file and
    // -1 for a bad type or a null structure.
    ASSERT_TRUE(writeFile(at(KS_MIC_CERT), Bytes{'-', '-', '-'}));
    EXPECT_EQ(obtainCredData(0, &d), -3);
    EXPECT_EQ(d.present, 0);
}

// The manufacturing exports answer with the web path only when the file is there.
TEST_F(Keysmith, ManufacturingExports) {
    char buf[32];
    // Filled with x so that the empty string checked after a refusal must have been written by the
    // call.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(ExportManufacturingCACert(buf), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(ExportManufacturingRootCert(buf), -1);
    EXPECT_STREQ(buf, "");
    // One byte is enough, because the exports look for the file and do not parse it.
    ASSERT_TRUE(writeFile(at(KS_MFG_CA), Bytes{1}));
    ASSERT_TRUE(writeFile(at(KS_MFG_ROOT), Bytes{1}));
    EXPECT_EQ(ExportManufacturingCACert(buf), 0);
    EXPECT_STREQ(buf, "/FS/varloCA.cer");
    EXPECT_EQ(ExportManufacturingRootCert(buf), 0);
    EXPECT_STREQ(buf, "/FS/varloRoot.cer");
}

// The PKCS#12 password form: 0x00 before each character, two zero bytes after.
TEST(KeysmithPassword, Pkcs12Form) {
    unsigned char* out = nullptr;
    // Starts at a value that neither result has, so a length left unset would be noticed. Two
    // characters give 2 * 2 + 2 = 6 bytes, and an empty password still gives the two closing zero
    // bytes.
    unsigned int len = 7;
    ASSERT_EQ(RSA_FormatPkcs12Password("ab", &out, &len), 0);
    EXPECT_EQ(Bytes(out, out + len), (Bytes{0, 'a', 0, 'b', 0, 0}));
    secKit_clearFree(out, len);
    ASSERT_EQ(RSA_FormatPkcs12Password("", &out, &len), 0);
    EXPECT_EQ(len, 2u);
    secKit_clearFree(out, len);
}

// The MIC and LSC exports: status returned, kept files kept unless forced, CA only when present.
TEST_F(Keysmith, MicAndLscExports) {
    // A chain of three: the root signs the manufacturing CA, which signs the phone's certificate
    // and later the LSC. The CA certificate can therefore serve as the issuer in both exports.
    const std::string root = pki("microot", "/CN=Mfg Root", "--ca --serial 1");
    const std::string mica = pki("mica", "/CN=Mfg CA", "--ca --serial 2 --issuer " + quote(work("microot")));
    const std::string mic = pki("mic", "/CN=SEP00DD", "--serial 3 --issuer " + quote(work("mica")));
    ASSERT_TRUE(writeFile(at(KS_MIC_CERT), readFile(mic)));
    ASSERT_TRUE(writeFile(at(KS_MIC_CA), readFile(mica)));
    EXPECT_NE(Convert_MIC_To_PKCS12(), 0);  // no key
    EXPECT_FALSE(exists(KS_MIC_PFX));
    // This key is stored as PKCS#8 and the LSC key further down as PKCS#1, so the exports are
    // tried with both forms of private key.
    plantEnc(work("mic.key.pkcs8.der"), KS_MIC_KEY);
    EXPECT_EQ(Convert_MIC_To_PKCS12(), 0);
    const std::string pass = quote("pass:" + password());
    std::string out;
    EXPECT_EQ(ossl("pkcs12 -in " + quote(at(KS_MIC_PFX)) + " -noout -passin " + pass, &out), 0) << out;
    ossl("pkcs12 -in " + quote(at(KS_MIC_PFX)) + " -nokeys -passin " + pass, &out);
    EXPECT_NE(out.find("CN = SEP00DD"), std::string::npos);
    EXPECT_NE(out.find("subject=CN = Mfg CA"), std::string::npos);
    // A PKCS#12 file is built with random salts, so a rebuilt one would differ. Equal bytes after
    // the second call show that the existing file was kept.
    const Bytes kept = readFile(at(KS_MIC_PFX));
    EXPECT_EQ(Convert_MIC_To_PKCS12(), 0);
    EXPECT_TRUE(logHas("PFX file exist for MIC"));
    EXPECT_EQ(readFile(at(KS_MIC_PFX)), kept);

    // Having no LSC is an ordinary state, so the export logs it and returns 0, whereas the missing
    // MIC key above was an error.
    EXPECT_EQ(Convert_LSC_To_PKCS12(0), 0);  // no LSC
    EXPECT_TRUE(logHas("Phone LSC issued by CAPF not exist"));
    const std::string lsc = pki("lsc", "/CN=SEP00DD LSC", "--serial 8 --issuer " + quote(work("mica")));
    ASSERT_TRUE(writeFile(at(KS_LSC_CERT), readFile(lsc)));
    plantEnc(work("lsc.key.pkcs1.der"), KS_LSC_KEY);
    EXPECT_EQ(Convert_LSC_To_PKCS12(0), 0);
    ossl("pkcs12 -in " + quote(at(KS_LSC_PFX)) + " -nokeys -passin " + pass, &out);
    // The first and the last match are at the same place, so there is no second certificate in the
    // file.
    EXPECT_EQ(out.find("subject="), out.rfind("subject=")) << out;  // no CA certificate inside
    const Bytes first = readFile(at(KS_LSC_PFX));
    // Adding the CA certificate alone does not renew an existing export. An argument of 0 keeps
    // the old file; 1 forces a new one, which then includes the CA certificate.
    ASSERT_TRUE(writeFile(at(KS_LSC_ROOT), readFile(mica)));
    EXPECT_EQ(Convert_LSC_To_PKCS12(0), 0);
    EXPECT_EQ(readFile(at(KS_LSC_PFX)), first);
    EXPECT_EQ(Convert_LSC_To_PKCS12(1), 0);
    EXPECT_NE(readFile(at(KS_LSC_PFX)), first);
    ossl("pkcs12 -in " + quote(at(KS_LSC_PFX)) + " -nokeys -passin " + pass, &out);
    EXPECT_NE(out.find("subject=CN = Mfg CA"), std::string::npos) << out;
    EXPECT_EQ(ossl("pkcs12 -in " + quote(at(KS_LSC_PFX)) + " -nocerts -nodes -passin " + pass +
                   " -out " + quote(work("lsckey.pem"))), 0);
    std::string a, b;
    ossl("rsa -in " + quote(work("lsckey.pem")) + " -noout -modulus", &a);
    ossl("x509 -inform DER -in " + quote(lsc) + " -noout -modulus", &b);
    EXPECT_EQ(a, b);
}

// CopyFile into the store replaces a link at the target and leaves the link's target alone.
TEST_F(Keysmith, CopyNeverWritesThroughALink) {
    ASSERT_TRUE(writeFile(work("outside"), Bytes{'o'}));
    ASSERT_TRUE(writeFile(work("src"), Bytes{'n', 'e', 'w'}));
    // The link sits where the library will write. Opening the target for writing would follow it
    // and overwrite the outside file, while a rename replaces the link itself.
    ASSERT_EQ(symlink(work("outside").c_str(), at(KS_USR_CA_WAITING).c_str()), 0);
    EXPECT_EQ(CopyFile(work("src").c_str(), at(KS_USR_CA_WAITING).c_str()), 0);
    EXPECT_EQ(readFile(work("outside")), Bytes{'o'});
    EXPECT_EQ(readFile(at(KS_USR_CA_WAITING)), (Bytes{'n', 'e', 'w'}));
    struct stat st {};
    // lstat looks at the name itself and does not follow it, so this shows that the link has
    // become a regular file.
    ASSERT_EQ(lstat(at(KS_USR_CA_WAITING).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The missing source is reported with the reader's code, which CopyFile passes on unchanged.
    EXPECT_EQ(CopyFile(work("missing").c_str(), at(KS_USR_CERT).c_str()), 1862);
}

namespace {

// Shared by the random sources and the restart hook below, which take no context argument. The
// test resets them itself before each stage.
int gRestarts = 0;
int gDraws = 0;
bool gRepeated = false;
Bytes gLast;

int countRestart() { return ++gRestarts; }

// The kit's bytes, except that one draw repeats the one before it.
int repeatOnce(unsigned char* out, unsigned int len) {
    ++gDraws;
    // Waits for at least the third draw, and for one as long as the draw before it, because a
    // repeat can be noticed only between outputs of equal length. gRepeated limits this to one
    // repeat, and a request of another length simply gets fresh bytes.
    if (!gRepeated && gDraws > 2 && gLast.size() == len) {
        memcpy(out, gLast.data(), len);
        gRepeated = true;
        return 0;
    }
    if (secKit_libRandomDraw(out, len) != 0)
        return 1;
    gLast.assign(out, out + len);
    return 0;
}

int countDraw(unsigned char* out, unsigned int len) {
    ++gDraws;
    return secKit_libRandomDraw(out, len);
}

}  // namespace

// Key generation draws through the continuous test: a repeated output is recorded and restarts the handset, a sound source never.
TEST_F(Keysmith, KeyGenerationRunsTheContinuousTest) {
    const std::string errors = work("rng_errors");
    secRng_setErrorFile(errors.c_str());
    // The hook counts the restart and returns, so the test process carries on and can look at what
    // was recorded.
    secRng_setRestart(countRestart);
    secRng_forget();
    gRestarts = 0;
    gDraws = 0;
    keysmith_setRandomSource(countDraw);
    const CsrRequest req = request("SEP00EE", "Example", " ", " ", " ", "US", " ", 512);
    EXPECT_EQ(generateCSR(req), 0);
    // Shows that key generation really drew from the installed source, and that the threshold of
    // two draws in repeatOnce will be passed in the next stage.
    EXPECT_GT(gDraws, 2);
    EXPECT_EQ(gRestarts, 0);
    EXPECT_TRUE(readFile(errors).empty());

    gDraws = 0;
    gRepeated = false;
    keysmith_setRandomSource(repeatOnce);
    // The request still succeeds, because the restart hook returns here. The repeat must lead to
    // exactly one restart and a line in the error file.
    EXPECT_EQ(generateCSR(req), 0);
    EXPECT_TRUE(gRepeated);
    EXPECT_EQ(gRestarts, 1);
    const Bytes e = readFile(errors);
    EXPECT_NE(std::string(e.begin(), e.end()).find("RSA: Continuous RNG Test Failed"),
              std::string::npos);

    // TearDown does not reset these hooks, so the test does it itself; otherwise later tests would
    // keep the counting source and an error file in a deleted folder.
    keysmith_setRandomSource(nullptr);
    secRng_setErrorFile(nullptr);
    secRng_setRestart(nullptr);
    secRng_forget();
}
