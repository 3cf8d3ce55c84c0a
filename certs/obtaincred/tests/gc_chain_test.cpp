// The CA chain over pki.py certificates: analysis, verification against the
// anchors and the saved files, compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "gc_chain.h"
#include "gc_common.h"
#include "gc_config.h"
#include "kit_peers.h"

using kitpeers::Bytes;
using kitpeers::quote;
using kitpeers::readFile;
using kitpeers::run;
using kitpeers::writeFile;

namespace {

// The certificates are made once for the suite and only read afterwards, while each test gets its
// own temporary tree, log file and zeroed structures. A test plants anchors, loads them into
// trust_, then sends a chain through fetched() and compares the return value, the log text and the
// saved files.
class GcChain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gc_chain_test.XXXXXX";
        // mkdtemp replaces the X characters in place, so the template has to be a writable array,
        // and tmpl holds the real path afterwards.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        pki_ = tmpl;
        // The string ends in the --issuer option so that each use appends the issuer's path. An
        // issuer therefore has to be made before the certificates it signs.
        const std::string ra = " --bc CA:FALSE --issuer ";
        make("root", "/O=Varlo/CN=Varlo Root CA", "--ca --serial 1");
        make("auth", "/O=Example/CN=RA sign", "--ku critical,digitalSignature --serial 2" + ra + at("root"));
        make("encr", "/O=Example/CN=RA encr", "--ku critical,keyEncipherment --serial 3" + ra + at("root"));
        // A second CA, unrelated to root. Its oauth and oencr repeat the subjects and key usages
        // of auth and encr, so a test that swaps them in changes the issuer and leaves the names
        // alike.
        make("other", "/O=Example/CN=Other CA", "--ca --serial 4");
        make("oauth", "/O=Example/CN=RA sign", "--ku critical,digitalSignature --serial 5" + ra + at("other"));
        make("oencr", "/O=Example/CN=RA encr", "--ku critical,keyEncipherment --serial 6" + ra + at("other"));
        // A CA certificate signed by root. A chain that ends in inter does not contain root, so
        // its verification depends on the anchor table.
        make("inter", "/O=Varlo/CN=Issuing CA", "--ca --serial 7 --issuer " + at("root"));
        make("iauth", "/O=Example/CN=RA sign 2", "--ku critical,digitalSignature --serial 8" + ra + at("inter"));
        make("iencr", "/O=Example/CN=RA encr 2", "--ku critical,keyEncipherment --serial 9" + ra + at("inter"));
        // Same subject, usage and issuer as auth, but valid from January to March 2020 only, so
        // the dates are what gets it refused.
        make("expired", "/O=Example/CN=RA sign", "--ku critical,digitalSignature --serial 10 --start "
             "20200101000000Z --end 20200301000000Z" + ra + at("root"));
        // A DER certificate ends with its signature bits. Flipping the lowest bit of the fifth
        // byte from the end leaves every length and field readable, so the chain still passes
        // analysis and fails at the signature check.
        Bytes flipped = readFile(at("auth") + ".der");
        flipped[flipped.size() - 5] ^= 0x01;
        writeFile(at("flipped") + ".der", flipped);
    }
    static void TearDownTestSuite() { run("rm -rf " + quote(pki_)); }
    static void make(const std::string& name, const std::string& subject, const std::string& extra) {
        // A failed ASSERT returns from make alone, not from SetUpTestSuite, so the later
        // certificates are still attempted.
        ASSERT_TRUE(kitpeers::pki("cert " + quote(at(name)) + " --subject " + quote(subject) + " " + extra));
    }
    static std::string at(const std::string& n) { return pki_ + "/" + n; }
    static Bytes der(const std::string& n) { return readFile(at(n) + ".der"); }

    // Streams and log options are set before GC_initLog opens the log, and the anchor directory is
    // set before a test calls GC_LoadTrustCerts.
    void SetUp() override {
        char tmpl[] = "/tmp/gc_chain_case.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/anchors").c_str(), 0755), 0);
        GC_setAnchorDir((root_ + "/anchors").c_str());
        log_ = tmpfile();
        GC_setStdStreams(log_, log_);
        GC_setLogOptions(1, 1, 1);
        ASSERT_EQ(GC_initLog((root_ + "/gc.log").c_str()), 0);
        // GC_initConfig is not used here, so every field not set below stays zero or empty.
        memset(&cfg_, 0, sizeof cfg_);
        snprintf(cfg_.baseDir, sizeof cfg_.baseDir, "%s/dovrCert", root_.c_str());
        snprintf(cfg_.certDir, sizeof cfg_.certDir, "certs");
        snprintf(cfg_.caTrustedCertFile, sizeof cfg_.caTrustedCertFile, "CA_auth.crt");
        snprintf(cfg_.caRecipientCertFile, sizeof cfg_.caRecipientCertFile, "CA_encr.crt");
        snprintf(cfg_.caRootCertFile, sizeof cfg_.caRootCertFile, "CA_root.crt");
        cfg_.caType = GC_CA_MICROSOFT;
        // No test here calls GC_setupDirs, so the certificate directory is made by hand. It is the
        // one that saved() lists.
        run("mkdir -p " + quote(root_ + "/dovrCert/certs"));
        // Both structures are plain members without initialisers. They must be zero before the
        // first load or fill, and before TearDown empties them.
        memset(&trust_, 0, sizeof trust_);
        memset(&chain_, 0, sizeof chain_);
    }
    // The tables are emptied while the log is still open, and the streams are detached before
    // fclose so that the library does not keep a closed FILE pointer.
    void TearDown() override {
        GC_emptyTrust(&trust_);
        GC_emptyChain(&chain_);
        GC_closeLog();
        GC_setStdStreams(nullptr, nullptr);
        GC_setLogOptions(0, 0, 0);
        fclose(log_);
        GC_setAnchorDir(nullptr);
        run("rm -rf " + quote(root_));
    }
    std::string logText() { return run("cat " + quote(root_ + "/gc.log")); }
    std::string saved() { return run("cd " + quote(root_ + "/dovrCert/certs") + " && ls"); }
    Bytes savedFile(const std::string& n) { return readFile(root_ + "/dovrCert/certs/" + n); }

    // Fill, analyse, verify, save: the first failing step's number (1..4), or 0.
    int fetched(const std::vector<std::string>& names) {
        // bytes owns the DER data and list merely points into it, so bytes has to outlive every
        // use of list.
        std::vector<Bytes> bytes;
        for (const auto& n : names) bytes.push_back(der(n));
        std::vector<GcDer> list;
        for (const auto& b : bytes) list.push_back(GcDer{b.data(), b.size()});
        if (GC_FillCAcertsTbl(&chain_, nullptr, list.data(), static_cast<int>(list.size())) != 0) return 1;
        if (GC_AnalyzeCAchain(&chain_, &cfg_) != 0) return 2;
        if (GC_VerifyCAchain(&chain_, &trust_) != 0) return 3;
        if (GC_saveCAchain(&chain_, &cfg_) != 0) return 4;
        return 0;
    }
    // The id becomes part of the file name, so anchor(1, "root") writes anchor1.der. It has to run
    // before GC_LoadTrustCerts, which reads the directory.
    void anchor(int id, const std::string& name) {
        ASSERT_TRUE(writeFile(root_ + "/anchors/anchor" + std::to_string(id) + ".der", der(name)));
    }

    static std::string pki_;
    std::string root_;
    FILE* log_ = nullptr;
    GC_config cfg_;
    TrustTable trust_;
    CaChain chain_;
};
std::string GcChain::pki_;

}  // namespace

// An RA chain in each of the six orders is saved whole: the three files equal what the CA sent.
TEST_F(GcChain, RaChainInEveryOrder) {
    // Only anchor 1 is planted. The load still returns 0 and logs the missing ones as failed adds,
    // which the checks below look for.
    anchor(1, "root");
    ASSERT_EQ(GC_LoadTrustCerts(&trust_, nullptr), 0);
    const std::string log = logText();
    EXPECT_NE(log.find("GC_AddTrustCert: added Varlo Root CA"), std::string::npos) << log;
    EXPECT_NE(log.find("GC_LoadTrustCerts: Varlo DEV Root CA not supported"), std::string::npos);
    EXPECT_NE(log.find("GC_LoadTrustCerts: add failed, VMCA CA"), std::string::npos);
    std::vector<std::string> order = {"auth", "encr", "root"};
    // next_permutation visits every order only when it starts from the sorted one. The list is
    // already sorted, and this line keeps that true if names are changed.
    std::sort(order.begin(), order.end());
    int n = 0;
    do {
        SCOPED_TRACE(testing::PrintToString(order));
        // The star stays outside the quotes so that the shell expands it. Without the removal,
        // files from the previous order could satisfy the checks.
        run("rm -f " + quote(root_ + "/dovrCert/certs") + "/*");
        EXPECT_EQ(fetched(order), 0) << logText();
        EXPECT_EQ(saved(), "CA_auth.crt\nCA_encr.crt\nCA_root.crt\n");
        EXPECT_EQ(savedFile("CA_auth.crt"), der("auth"));
        EXPECT_EQ(savedFile("CA_encr.crt"), der("encr"));
        EXPECT_EQ(savedFile("CA_root.crt"), der("root"));
        EXPECT_STREQ(cfg_.caIssuerName, "o=Varlo, cn=Varlo Root CA");
        ++n;
    } while (std::next_permutation(order.begin(), order.end()));
    // Three different names give 3 * 2 * 1 = 6 orders, so this proves that the loop did not stop
    // early.
    EXPECT_EQ(n, 6);
    EXPECT_NE(logText().find("  type       : SIGN (self signed)"), std::string::npos);
}

// Every refusal, named by its log line, saves nothing.
TEST_F(GcChain, RefusalsAndEdgeCases) {
    struct Row {
        const char* what;
        std::vector<std::string> chain;
        // The id also selects how the anchor is treated: root planted as 1 is accepted plainly,
        // and the same certificate planted as 7 is accepted with a warning.
        int anchorId;  // where the root CA is planted (0: nowhere)
        // The same lone root passes with type 1 and is saved as CA_root.crt, but with type 3 it
        // verifies and is then refused at step 4, where at least three certificates are needed.
        int caType;
        int failsAt;   // 0: saved
        // A piece of text that must appear in the part of the log this row added. A number such as
        // cert-2 counts from 0 in the order of the chain list, so it means the third name.
        const char* line;
        std::string savedAfter;
    };
    // The rows cover all four steps: nine certificates stop at the fill, wrong counts or roles at
    // the analysis, signatures, dates and anchors at the verification, and too few certificates
    // for the type at the save. A row that fails expects an empty directory, so no partial set of
    // files may be left.
    const std::vector<Row> rows = {
        {"a CA matching no anchor", {"oauth", "oencr", "other"}, 1, 3, 3,
         "GC_VerifyCertChain: cert-2 doesn't match any trusted cert", ""},
        {"a CA issued by anchor 1", {"iauth", "iencr", "inter"}, 1, 3, 0,
         "GC_VerifyCertChain: verify cert-2 w/ Varlo Root cert", "CA_auth.crt\nCA_encr.crt\nCA_root.crt\n"},
        {"two certificates", {"auth", "root"}, 1, 3, 2,
         "GC_AnalyzeCAchain: don't know how to process CA chain w/ 2 certs", ""},
        {"nine certificates", {"auth", "encr", "root", "auth", "encr", "root", "auth", "encr", "root"}, 1, 3, 1,
         "GC_FillCAcertsTbl: chain has 9 certs, can only handle max 8", ""},
        {"one self-signed certificate matching an anchor", {"root"}, 1, 1, 0,
         "GC_VerifyCertChain: cert-0 matches trusted Varlo Root CA", "CA_root.crt\n"},
        {"one self-signed certificate matching none", {"other"}, 1, 1, 3,
         "GC_VerifyCertChain: cert-0 doesn't match any trusted cert", ""},
        {"a flipped RA signature byte", {"flipped", "encr", "root"}, 1, 3, 3,
         "GC_VerifyCertChain: cert-0 ** VERIFY FAILED **", ""},
        {"an expired RA certificate", {"expired", "encr", "root"}, 1, 3, 3,
         "GC_VerifyCertChain: cert-0 expired", ""},
        {"no encr certificate", {"auth", "iauth", "root"}, 1, 3, 2,
         "GC_AnalyzeCAchain: no 'encr' cert in chain", ""},
        {"an auth certificate whose issuer is absent", {"oauth", "encr", "root"}, 1, 3, 2,
         "GC_AnalyzeCAchain: no 'signer' cert in chain", ""},
        {"a warn anchor", {"auth", "encr", "root"}, 7, 3, 0,
         "GC_VerifyCertChain: ** WARN ** using Varlo New  Root CA", "CA_auth.crt\nCA_encr.crt\nCA_root.crt\n"},
        {"ca-type 3 with one certificate", {"root"}, 1, 3, 4, "GC_saveCAchain: got 1 certs, need >= 3", ""},
        {"no anchor at all for a CA issued by anchor 1", {"iauth", "iencr", "inter"}, 0, 3, 3,
         "GC_VerifyCertChain: failed to get Varlo Root cert", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Anchors and saved files of the previous row are removed together, so each row starts
        // with just the anchor it plants.
        run("rm -f " + quote(root_ + "/anchors") + "/* " + quote(root_ + "/dovrCert/certs") + "/*");
        if (r.anchorId)
            anchor(r.anchorId, "root");
        // trust_ is not emptied between rows, yet the last row expects the root anchor to be
        // missing after earlier rows loaded it. Loading must therefore replace the old table, and
        // it must return 0 even when no anchor file exists.
        ASSERT_EQ(GC_LoadTrustCerts(&trust_, nullptr), 0);
        cfg_.caType = r.caType;
        // The log keeps growing through the rows. Remembering its size lets the search look at
        // this row's lines alone, so an equal message from an earlier row cannot pass for it.
        const size_t before = logText().size();
        EXPECT_EQ(fetched(r.chain), r.failsAt);
        const std::string added = logText().substr(before);
        EXPECT_NE(added.find(r.line), std::string::npos) << added;
        EXPECT_EQ(saved(), r.savedAfter);
        if (r.failsAt == 0 && r.chain.size() == 1) {
            EXPECT_EQ(savedFile("CA_root.crt"), der(r.chain[0]));
        }
        // The file named for the root receives the CA certificate that was sent, here inter, and
        // not the anchor that vouched for it.
        if (r.failsAt == 0 && r.chain[0] == "iauth") {
            EXPECT_EQ(savedFile("CA_root.crt"), der("inter"));
        }
    }
}

// The anchor table: a full table, a bad certificate and the labels.
TEST_F(GcChain, TrustTableLimits) {
    const Bytes root = der("root");
    // The same certificate is added under ids 10, 11 and so on until the table is full, so a
    // repeated certificate is not refused.
    for (int i = 0; i < kGcAnchorMax; ++i)
        EXPECT_EQ(GC_AddTrustCert(&trust_, nullptr, 10 + i, nullptr, root.data(), root.size(), 0), 0);
    // A null label is replaced by one made from the id: slot 0 got id 10, hence "id-10".
    EXPECT_STREQ(trust_.slot[0].label, "id-10");
    EXPECT_EQ(GC_AddTrustCert(&trust_, nullptr, 99, "x", root.data(), root.size(), 0), 1);
    EXPECT_NE(logText().find("GC_AddTrustCert: trust cert tbl full, can't add'"), std::string::npos);
    // Emptying the table first makes sure that the next two refusals come from the certificate
    // data and not from the lack of a free slot.
    GC_emptyTrust(&trust_);
    const Bytes junk = {1, 2, 3};
    EXPECT_EQ(GC_AddTrustCert(&trust_, nullptr, 1, "x", junk.data(), junk.size(), 0), 1);
    EXPECT_EQ(GC_AddTrustCert(&trust_, nullptr, 1, "x", nullptr, 0, 0), 1);
    // The last argument is the warn flag. With 1 the certificate is still added, and the log line
    // carries the WARN mark.
    EXPECT_EQ(GC_AddTrustCert(&trust_, nullptr, 7, "Varlo New  Root CA", root.data(), root.size(), 1), 0);
    EXPECT_NE(logText().find("GC_AddTrustCert: **WARN** added Varlo New  Root CA"), std::string::npos);
    EXPECT_NE(logText().find("  fingerprint  : "), std::string::npos);
}

// The shipped anchors all load, in their order, the warn flags as set.
TEST_F(GcChain, ShippedAnchorsLoad) {
    // Replaces the empty per-test directory chosen in SetUp with the one given by the build.
    // TearDown resets it.
    GC_setAnchorDir(HANDSET_ANCHOR_DIR);
    ASSERT_EQ(GC_LoadTrustCerts(&trust_, nullptr), 0);
    // The load returns 0 even when anchors are missing, so the result alone proves little and the
    // log has to be searched too.
    EXPECT_EQ(logText().find("add failed"), std::string::npos) << logText();
    // Slots are filled in load order, which is not the order of the ids: slot 1 holds id 7 and
    // slot 5 holds id 5.
    const int ids[] = {1, 7, 6, 2, 3, 5};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(trust_.slot[i].used, 1);
        EXPECT_EQ(trust_.slot[i].id, ids[i]);
        EXPECT_EQ(trust_.slot[i].warn, i == 0 ? 0 : 1);
    }
    // Together with the six used slots above, a free seventh shows that exactly six anchors were
    // loaded.
    EXPECT_EQ(trust_.slot[6].used, 0);
}
