// The installation's verification (certificates made with openssl over the
// key GC_genKey wrote), the info file against openssl's own reading, the
// modes of the tree and its removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "certs_status.h"
#include "encfile.h"
#include "gc_common.h"
#include "gc_config.h"
#include "gc_key.h"
#include "gc_verify.h"
#include "gc_test_tree.h"
#include "kit_peers.h"
#include "product_settings.h"
#include "sec_kit.h"

using kitpeers::quote;
using kitpeers::run;

namespace {

using gctest::kCn;

// Fixture for a complete installation except the handset certificate: the folders, the CA file and
// the key files are in place, and each test puts its own phone.crt beside them. The files made
// with pki.py stay in the test folder, outside the tree, until copyTo brings one in.
class GcVerify : public gctest::GcTree {
protected:
    // The base goes first, because treeConfig needs the test folder and the fixed platform readers
    // it installs; the common name treeConfig checks is built from them.
    void SetUp() override {
        GcTree::SetUp();
        treeConfig(&cfg_);
        // InfoFileAgainstOpenssl expects these two texts word for word in the info file, so change
        // them in both places.
        snprintf(cfg_.caUrl, sizeof cfg_.caUrl, "http://ca.test.example/certsrv/mscep/mscep.dll");
        snprintf(cfg_.caIssuerName, sizeof cfg_.caIssuerName, "o=Varlo, cn=Varlo Root CA");
        app_.lib = secKit_libNew();
        // The flags are set by hand, since the fixture makes the library context itself and does
        // not go through GC_setup.
        app_.libReady = app_.configured = 1;
        // The details for the info file are kept outside cfg_ and app_, so those of an earlier
        // test would still be there without this call.
        GC_clearInfo();
        // The CA, and the handset's key as GC_genKey wrote it, in pki.py's forms.
        ASSERT_TRUE(kitpeers::pki("cert " + quote(at("ca")) +
                                  " --subject '/O=Varlo/CN=Varlo Root CA' --ca --bits 1024"));
        // The second CA has the same subject as the first but a key of its own. A certificate it
        // issues names the expected issuer, so only the signature can tell the two apart.
        ASSERT_TRUE(kitpeers::pki("cert " + quote(at("ca2")) +
                                  " --subject '/O=Varlo/CN=Varlo Root CA' --ca --bits 1024"));
        // The key has to exist before exportKey, which reads the PKCS#1 file written here and
        // leaves the phone.* files that the tests pass as --key.
        ASSERT_EQ(GC_genKey(&cfg_, &app_), 0);
        exportKey(cfg_, at("phone"));
        // A key unrelated to the handset's, for the mismatch cases: its certificate form in
        // VerificationCases, its PKCS#8 file in CaFilesAndPrivateKey.
        ASSERT_TRUE(kitpeers::pki("key " + quote(at("other")) + " --bits 1024"));
        copyTo("ca.der", cfg_.caRootCertFile);
    }
    // The library context goes before the base closes the log and deletes the folder.
    void TearDown() override {
        secKit_libFree(app_.lib);
        GcTree::TearDown();
    }
    // baseDir is a character array, so one operand has to be made a std::string before + can join
    // the parts.
    std::string certs(const std::string& n) const { return cfg_.baseDir + std::string("/certs/") + n; }
    // The two names are relative to different folders: from to the test folder, name to the tree's
    // certs folder. The bytes are copied as they are, in DER.
    void copyTo(const std::string& from, const std::string& name) {
        ASSERT_TRUE(kitpeers::writeFile(certs(name), kitpeers::readFile(at(from))));
    }
    GC_config cfg_;
    GC_app app_{};
};

}  // namespace

// Each way an installation is broken fails the verification with its own line; a sound one passes, also with attributes after the common name.
TEST_F(GcVerify, VerificationCases) {
    // One case: pki holds the arguments that follow "cert <output>", keySize is what the
    // configuration claims, line is a piece of text the log must contain and want is the result of
    // GC_verifyInstall.
    struct Row {
        const char* name;
        std::string pki;  // the handset certificate (empty: none)
        int keySize;
        const char* line;
        int want;
    };
    const std::string cn = kCn;
    // The right key and the right CA, shared by the rows whose defect lies elsewhere.
    const std::string ok = "--key " + quote(at("phone")) + " --issuer " + quote(at("ca"));
    // Each broken row departs from the sound one in the point under test, so its log line shows
    // which check stopped it. The common name has to match exactly: lower case fails, and so does
    // the right name with one X added, which a comparison of the beginning alone would let
    // through.
    const std::vector<Row> rows = {
        {"sound", "--subject '/C=US/O=Varlo/CN=" + cn + "' " + ok, 1024,
         "GC_verifyInstall: installation verified", 0},
        {"attributes after the name", "--subject '/C=US/CN=" + cn + "/OU=EVRBU' " + ok, 1024,
         "GC_verifyInstall: installation verified", 0},
        {"name in another case", "--subject '/C=US/CN=zr-moskg-qdn001122aabbcc' " + ok, 1024,
         "GC_checkNameInCert: cert common-name and phone name DO NOT match", kGcErrFailed},
        {"a longer name", "--subject '/CN=" + cn + "X' " + ok, 1024,
         "GC_verifyInstall: phoneCert common-name doesn't match phone's name", kGcErrFailed},
        {"no common name", "--subject '/C=US/O=Varlo' " + ok, 1024,
         "GC_checkNameInCert: CN not found in cert subject name ", kGcErrBadKey},
        {"another key", "--subject '/CN=" + cn + "' --key " + quote(at("other")) + " --issuer " +
                            quote(at("ca")),
         1024, "GC_checkRsaPubKeyInCert: pubkey in cert and saved pubkey don't match", kGcErrFailed},
        {"configured 2048 bits", "--subject '/CN=" + cn + "' " + ok, 2048,
         "GC_checkRsaPubKeyInCert: key <1024> bit, specified <2048> bit, don't match", kGcErrFailed},
        {"another CA", "--subject '/CN=" + cn + "' --key " + quote(at("phone")) + " --issuer " +
                           quote(at("ca2")),
         1024, "GC_verifyInstall: GC_verifyCert error, phoneCert", kGcErrFailed},
        {"expired", "--subject '/CN=" + cn + "' " + ok + " --start 20000101000000Z --end 20010101000000Z",
         1024, "GC_verifyInstall: phoneCert expired", kGcErrFailed},
        {"no certificate", "", 1024, "GC_verifyInstall: GC_loadCert failed for phone cert", kGcErrFile},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Removes the certificate of the row before; otherwise the last row, which makes none,
        // would find the expired one.
        unlink(certs("phone.crt").c_str());
        if (!r.pki.empty()) {
            // n goes up here, before the serial is formed: the first row writes leaf0 and gets
            // serial 0x100 + 1, passed in decimal as 257.
            const std::string out = at("leaf" + std::to_string(n++));
            ASSERT_TRUE(kitpeers::pki("cert " + quote(out) + " " + r.pki + " --serial " + std::to_string(0x100 + n)));
            // out is a full path while copyTo wants a name within the folder, so the root and its
            // slash are cut off: "<root>/leaf0" becomes "leaf0.der".
            copyTo(out.substr(root_.size() + 1) + ".der", "phone.crt");
        }
        // Set for each row, so that the 2048 of one case does not carry over into the next.
        cfg_.keySize = r.keySize;
        logText();
        // The log grows over all rows. Its length before the call marks where this row's lines
        // begin, so a line logged for an earlier row cannot satisfy the search.
        const size_t before = logText().size();
        EXPECT_EQ(GC_verifyInstall(&cfg_, &app_), r.want);
        const std::string log = logText().substr(before);
        EXPECT_NE(log.find(r.line), std::string::npos) << log;
        // The particular line is not enough: a failure must also end with the general FAILED line,
        // and a success must have gone through the signing test with the private key.
        if (r.want != 0)
            EXPECT_NE(log.find("GC_verifyInstall: installation verification FAILED"), std::string::npos);
        else
            EXPECT_NE(log.find("GC_verifyInstall: PK sign/verify passed"), std::string::npos);
    }
}

// The CA file past its end, a private key that is not the certificate's partner, and a CA-type-3 chain whose recipient certificate the root did not sign.
TEST_F(GcVerify, CaFilesAndPrivateKey) {
    const std::string cn = kCn;
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("leaf")) + " --subject '/CN=" + cn + "' --key " +
                              quote(at("phone")) + " --issuer " + quote(at("ca"))));
    copyTo("leaf.der", "phone.crt");
    // The unchanged installation has to pass first, so that each failure below comes from the one
    // thing altered after it.
    ASSERT_EQ(GC_verifyInstall(&cfg_, &app_), 0);

    // Another private key in the PKCS#8 file: the encryption test fails.
    char p8[600];
    GC_keyPath(&cfg_, GC_KF_PKCS8, p8, sizeof p8);
    // The file's bytes as they lie on disk, still encrypted; writing them back later restores the
    // file without encrypting again.
    const kitpeers::Bytes saved = kitpeers::readFile(p8);
    const kitpeers::Bytes other = kitpeers::readFile(at("other.pkcs8.der"));
    // Makes sure the owner may write the file before it is replaced.
    ASSERT_EQ(chmod(p8, 0600), 0);
    // The foreign key is stored through the same encryption as the real one. The file can then
    // still be read, and the failure comes from the key not fitting the certificate.
    ASSERT_EQ(WriteDataToEncryptFile(other.data(), static_cast<unsigned>(other.size()), p8), 0);
    EXPECT_EQ(GC_verifyInstall(&cfg_, &app_), kGcErrFailed);
    EXPECT_NE(logText().find("GC_verifyInstall: PK encr/decr FAILED"), std::string::npos);
    ASSERT_TRUE(kitpeers::writeFile(p8, saved));

    // This CA type has separate recipient and trusted files. The recipient comes from ca2 and the
    // trusted file is ca, whose name is the same but whose key is not, so the signature check must
    // fail.
    cfg_.caType = GC_CA_MICROSOFT;
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("ra")) + " --subject '/O=Varlo/CN=RA' --issuer " +
                              quote(at("ca2")) + " --bits 1024"));
    copyTo("ra.der", cfg_.caRecipientCertFile);
    copyTo("ca.der", cfg_.caTrustedCertFile);
    EXPECT_EQ(GC_verifyInstall(&cfg_, &app_), kGcErrFailed);
    EXPECT_NE(logText().find("GC_verifyInstall: GC_verifyCert error, CA-recipientCert"), std::string::npos);
    // With the trusted file gone the result changes from kGcErrFailed to kGcErrFile: a file that
    // cannot be loaded is told apart from a certificate that is refused.
    unlink(certs(cfg_.caTrustedCertFile).c_str());
    copyTo("ca.der", cfg_.caRecipientCertFile);
    EXPECT_EQ(GC_verifyInstall(&cfg_, &app_), kGcErrFile);
    EXPECT_NE(logText().find("GC_verifyInstall: GC_loadCert failed for CA 'trusted cert'"), std::string::npos);

    // Back to the type with a single CA file. The leaf is signed by the expired CA with the right
    // key and name and has no past dates set, so the CA's end in 2001 is what remains to be
    // refused. The root file also serves as recipient here, hence the log's wording.
    cfg_.caType = GC_CA_VERISIGN;
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("old")) + " --subject '/O=Varlo/CN=Varlo Root CA' --ca --bits 1024"
                              " --start 20000101000000Z --end 20010101000000Z"));
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("leaf2")) + " --subject '/CN=" + cn + "' --key " +
                              quote(at("phone")) + " --issuer " + quote(at("old"))));
    copyTo("old.der", cfg_.caRootCertFile);
    copyTo("leaf2.der", "phone.crt");
    EXPECT_EQ(GC_verifyInstall(&cfg_, &app_), kGcErrFailed);
    EXPECT_NE(logText().find("GC_verifyInstall: CA-recipientCert expired"), std::string::npos);
}

// The info file, line by line, against one built from openssl x509 -fingerprint -md5 -serial -dates.
TEST_F(GcVerify, InfoFileAgainstOpenssl) {
    // The serial begins with a zero digit, which must not be lost in print, and the end date,
    // 2524607999 seconds after 1970, lies beyond the 2147483647 a signed 32-bit time can hold.
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("leaf")) + " --subject '/CN=" + std::string(kCn) +
                              "' --key " + quote(at("phone")) + " --issuer " + quote(at("ca")) +
                              " --serial 0x0A0B0C0D0E --start 19990101000000Z --end 20491231235959Z"));
    copyTo("leaf.der", "phone.crt");
    // Verification comes before the info file because it collects the fingerprints, the serial and
    // the dates printed there; after GC_clearInfo the same call prints that they are not
    // determined.
    ASSERT_EQ(GC_verifyInstall(&cfg_, &app_), 0);
    ASSERT_EQ(GC_createInfoFile(&cfg_), 0);
    const std::string info = cfg_.baseDir + std::string("/installInfo.txt");
    EXPECT_NE(logText().find("GC_createInfoFile: created info file <" + info + ">"), std::string::npos);

    // openssl prints one "name=value" line. The text after the first equals sign is kept and the
    // line end dropped, so "serial=0A0B0C0D0E" gives "0A0B0C0D0E".
    auto x509 = [&](const std::string& der, const std::string& opt) {
        std::string s = run("openssl x509 -inform DER -in " + quote(der) + " -noout " + opt);
        s = s.substr(s.find('=') + 1);
        s.erase(s.find_last_not_of("\n") + 1);
        return s;
    };
    // openssl puts colons between the bytes of a fingerprint, the info file dashes.
    auto dashed = [](std::string s) {
        for (char& c : s) if (c == ':') c = '-';
        return s;
    };
    // Splits the serial into bytes: "0A0B0C0D0E" becomes "0A-0B-0C-0D-0E", with no dash before the
    // first.
    auto pairs = [](const std::string& hex) {
        std::string s;
        for (size_t i = 0; i < hex.size(); i += 2) s += (i ? "-" : "") + hex.substr(i, 2);
        return s;
    };
    // asctime's form of the time, from date(1) (64-bit on every build).
    auto asc = [](long long t) {
        // %e pads a one-digit day with a blank, as asctime does, which gives "Jan  1" with two
        // blanks.
        std::string d = run("date -u -d @" + std::to_string(t) + " '+%a %b %e %H:%M:%S %Y'");
        d.erase(d.find_last_not_of("\n") + 1);
        return "[UTC] " + d;
    };
    const std::string leaf = at("leaf.der"), ca = at("ca.der");
    const std::string c = cfg_.baseDir + std::string("/certs/"), k = cfg_.baseDir + std::string("/keys/phoneKey.");
    // The whole text is compared, so blanks and empty lines count too. With this CA type one file
    // fills the three CA roles, which is why CA_root.crt is listed three times.
    const std::string want =
        "\n cert installation info summary\n ------------------------------\n\n"
        " CA url                     : http://ca.test.example/certsrv/mscep/mscep.dll\n\n"
        " Issuer CA                  : o=Varlo, cn=Varlo Root CA\n"
        " Issuer CA cert fingerprint : " + dashed(x509(ca, "-fingerprint -md5")) + "\n\n"
        " phone cert common name     : " + std::string(kCn) + "\n"
        " phone cert fingerprint     : " + dashed(x509(leaf, "-fingerprint -md5")) + "\n"
        " phone cert serial number   : " + pairs(x509(leaf, "-serial")) + "\n"
        " phone RSA key size         : 1024 bits\n"
        " phone signing alg          : SHA1 with RSA\n"
        " cert validty start time    : " + asc(kitpeers::opensslTime(x509(leaf, "-startdate"))) + "\n"
        " cert validty end time      : " + asc(kitpeers::opensslTime(x509(leaf, "-enddate"))) + "\n\n"
        " CA recipient cert   (encr) : " + c + "CA_root.crt\n"
        " CA trusted cert     (auth) : " + c + "CA_root.crt\n"
        " CA issuer cert      (sign) : " + c + "CA_root.crt\n\n"
        " phone public key           : " + k + "pub\n"
        " phone private key (PKCS#8) : " + k + "pvtPKCS8\n"
        " phone private key (PKCS#1) : " + k + "pvtPKCS1\n"
        " phone raw private exponent : " + k + "pvtexp\n"
        " phone raw public  exponent : " + k + "pubexp\n"
        " phone raw modulus          : " + k + "mod\n"
        " phone cert issued by CA    : " + c + "phone.crt\n"
        " phone self-signed cert     : " + c + "phone.crt.self\n\n"
        " 'all well' indication file : " + cfg_.baseDir + "/certOK\n\n"
        " cert installer application : obtaincred.vxr, 1.0, built with <CertC-2.0.1/CryptoC-5.2.2>\n\n";
    const std::string got = run("cat " + quote(info));
    EXPECT_EQ(got, want);
    // Tests the expected text itself: the start date has to come through the helpers as this
    // literal, so a helper that returned nothing could not go unnoticed.
    EXPECT_NE(want.find("[UTC] Fri Jan  1 00:00:00 1999"), std::string::npos);
    // Replaced at each installation; MD5 shows in the signing line.
    cfg_.hashType = 1;
    // Drops what the verification had collected, so the second file must show the placeholders in
    // place of the old fingerprint and dates.
    GC_clearInfo();
    ASSERT_EQ(GC_createInfoFile(&cfg_), 0);
    const std::string again = run("cat " + quote(info));
    EXPECT_NE(again.find(" phone signing alg          : MD5 with RSA\n"), std::string::npos);
    EXPECT_NE(again.find(" Issuer CA cert fingerprint : <<not determined>\n"), std::string::npos);
    EXPECT_NE(again.find(" cert validty start time    : <not determined>\n"), std::string::npos);
    // The summary copies it into the log, each line with a carriage return.
    GC_printSummary(&cfg_);
    EXPECT_NE(logText().find(" cert installation info summary\n\r"), std::string::npos);
    // An empty name means that no info file is wanted: this is logged and counts as success,
    // unlike a file that cannot be created, tried next.
    cfg_.infoFile[0] = '\0';
    EXPECT_EQ(GC_createInfoFile(&cfg_), 0);
    EXPECT_NE(logText().find("GC_createInfoFile: no file specified"), std::string::npos);
    snprintf(cfg_.infoFile, sizeof cfg_.infoFile, "nofolder/x.txt");
    EXPECT_EQ(GC_createInfoFile(&cfg_), kGcErrFile);
}

// Times: none (0 or before 1970) "<not determined>", else asctime's text after "[UTC] ", 1999 included.
TEST_F(GcVerify, TimeForms) {
    // The time is in seconds since 1970 in UTC: 915148800 is 10592 days of 86400 seconds, that is
    // 29 years with 7 leap days, hence 1 January 1999.
    struct Row {
        int64_t t;
        const char* want;
    } rows[] = {{0, "<not determined>"},
                {-1, "<not determined>"},
                {915148800, "[UTC] Fri Jan  1 00:00:00 1999"},
                {1000000001, "[UTC] Sun Sep  9 01:46:41 2001"},
                {2000000000, "[UTC] Wed May 18 03:33:20 2033"},
                {2524607999, "[UTC] Fri Dec 31 23:59:59 2049"}};  // past a 32-bit time_t
    for (const Row& r : rows) {
        char b[kGcInfoTextLen];
        GC_formatTime(r.t, b, sizeof b);
        EXPECT_STREQ(b, r.want);
    }
}

// The finished tree's modes; a missing file is skipped; the removal empties read-only folders and never follows a link out of the tree.
TEST_F(GcVerify, ModesAndRemoval) {
    ASSERT_TRUE(kitpeers::pki("cert " + quote(at("leaf")) + " --subject '/CN=" + std::string(kCn) +
                              "' --key " + quote(at("phone")) + " --issuer " + quote(at("ca"))));
    copyTo("leaf.der", "phone.crt");
    ASSERT_EQ(GC_createFile((cfg_.baseDir + std::string("/certOK")).c_str()), 0);
    ASSERT_EQ(GC_createInfoFile(&cfg_), 0);
    // The content does not matter, since only the file's mode is looked at.
    ASSERT_TRUE(kitpeers::writeFile(cfg_.baseDir + std::string("/misc/phone_name.ber"), {0x30, 0x00}));
    ASSERT_EQ(GC_setAccessRights(&cfg_), 0);  // no extension file, no self-signed file
    const std::string b = cfg_.baseDir;
    // Private key material is readable by the owner alone, the other files by everybody, and
    // nothing keeps a write bit, the folders included. The empty last name stands for the base
    // folder.
    const std::vector<std::pair<std::string, unsigned>> want = {
        {"certOK", 0444}, {"installInfo.txt", 0444}, {"misc/phone_name.ber", 0444},
        {"keys/phoneKey.pub", 0444}, {"keys/phoneKey.pvtPKCS8", 0400}, {"keys/phoneKey.pvtPKCS1", 0400},
        {"keys/phoneKey.pvtexp", 0400}, {"keys/phoneKey.pubexp", 0444}, {"keys/phoneKey.mod", 0444},
        {"certs/phone.crt", 0444}, {"certs/CA_root.crt", 0444}, {"misc", 0555}, {"keys", 0555},
        {"certs", 0555}, {"", 0555}};
    for (const auto& [p, mode] : want) {
        struct stat st {};
        ASSERT_EQ(stat((b + "/" + p).c_str(), &st), 0) << p;
        // The mask leaves the permission bits and removes the file type, which st_mode also
        // carries.
        EXPECT_EQ(st.st_mode & 0777, mode) << p;
    }
    // A link inside the tree to a folder outside it.
    const std::string outside = at("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_TRUE(kitpeers::writeFile(outside + "/keep", {1, 2, 3}));
    // The base folder is read-only by now, so it is opened for the moment it takes to add the link
    // and then closed again; the removal must meet it in its finished state.
    ASSERT_EQ(chmod(b.c_str(), 0755), 0);
    // The path climbs out of misc again, so the link lies directly in the base folder.
    ASSERT_EQ(symlink(outside.c_str(), (b + "/misc/../link").c_str()), 0);
    ASSERT_EQ(chmod(b.c_str(), 0555), 0);
    EXPECT_EQ(GC_deleteInstall(&cfg_), 0);
    EXPECT_NE(logText().find("GC_deleteInstall: installation removed (if any)"), std::string::npos);
    EXPECT_NE(access(b.c_str(), F_OK), 0);
    // The link itself must be gone with the tree while the folder it points to keeps its file.
    EXPECT_EQ(kitpeers::readFile(outside + "/keep"), kitpeers::Bytes({1, 2, 3}));
    EXPECT_EQ(GC_deleteInstall(&cfg_), 0);  // nothing left: success
}
