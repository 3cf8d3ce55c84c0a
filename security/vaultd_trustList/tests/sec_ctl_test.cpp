// The trust-list service over trust lists of the signed-file builder and
// certificates of pki.py, on private resource folders.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "ctl_util.h"
#include "lsc_fixture.h"
#include "sec_ctl.h"
#include "sec_err.h"
#include "sgn_fixture.h"

namespace {

using lscfix::Bytes;
using lscfix::exists;
using sgnfix::q;

// Every record and signer header built here carries this issuer, so entries differ by serial. With
// serial 0a0b it names the role 0 record, with serial 02 the HVM record.
constexpr const char* kIssuer = "CN=Test CA;O=Example";

// SetUp zeroes this before its own deleteCTL(), which may raise it again, so a test that counts
// hook calls has to zero it once more just before the step it measures.
int gCapfCleared = 0;
void countCapfClear() { ++gCapfCleared; }

// Keys live as long as the suite; folders, settings and the trust list are set up anew for each
// test. A test starts with no list installed: it calls download() to place one at the download
// path and updateCTL() to install it.
class CtlSvc : public lscfix::Roots {
protected:
    // A derived fixture inherits this pair, so its suite makes a key folder of its own after the
    // previous suite has deleted and nulled the shared pointer.
    static void SetUpTestSuite() {
        k_ = new sgnfix::Folder();
        for (const char* k : {"sast", "hvm", "tftp", "capf"})
            ASSERT_TRUE(sgnfix::makeKey(*k_, k));
    }
    static void TearDownTestSuite() {
        delete k_;
        k_ = nullptr;
    }
    void SetUp() override {
        // The base fixture goes first here and last in TearDown(), so the steps between them run
        // while its folders are in place.
        Roots::SetUp();
        ASSERT_EQ(initResources(), 0);
        ASSERT_EQ(ctlSetDirectory((dir_ + "/flash0sec/ctl/").c_str()), 0);
        mkdir((dir_ + "/dl").c_str(), 0755);
        ctlSetDownloadPath(dl().c_str());
        // No pause between chunks keeps the tests quick. The setting outlives the test, which is
        // why TearDown() puts 5 back.
        fileAuth_setChunkPauseMs(0);
        ctlSetRefuseRollback(0);
        ctlSetCapfClearHook(countCapfClear);
        gCapfCleared = 0;
        // The trust-list records name these two files by path, so they have to exist before
        // download() runs the builder.
        ASSERT_TRUE(kitpeers::writeFile(dir_ + "/hvm.der", lscfix::files().certA));
        ASSERT_TRUE(kitpeers::writeFile(dir_ + "/capf.der", lscfix::files().certB));
        // The service keeps its state in the process, so whatever an earlier test left is dropped
        // here. Deleting with no list logs a message too, hence the capture is cleared afterwards
        // and later log checks see just the test's own output.
        deleteCTL();
        secLogCaptureClear();
    }
    void TearDown() override {
        // Done while the folders and the hook are still there; the base TearDown() has to come
        // after it.
        deleteCTL();
        ctlSetCapfClearHook(nullptr);
        ctlSetDownloadPath(nullptr);
        fileAuth_setChunkPauseMs(5);
        Roots::TearDown();
    }
    // The one path shared by both sides: the builder writes its output here and the service is
    // told to fetch from here.
    std::string dl() const { return dir_ + "/dl/CTLFile.tlv"; }
    // A trust list signed by the SAST key as "/usr/tmp/CTLFile.tlv" would be.
    Bytes download(uint32_t ts, const std::string& extraRec = "") const {
        // Five records, at index 0 to 4, with roles 0, 1, 3, 4 and 7. They differ on purpose in
        // what they carry: a key for 0 and 3, a certificate for 1 and 4, a bare hash for 7, and an
        // address, a DNS name, both or neither. The expected rows of the item, lookup and dump
        // tests depend on this order. extraRec is pasted in before the closing bracket, so a
        // non-empty one has to start with a comma.
        const std::string recs =
            "[{\"role\": 0, \"issuer\": " + q(kIssuer) + ", \"serial\": \"0a0b\", \"pubkey\": " +
            q(k_->at("sast.pem")) + ", \"subject\": \"CN=sast;O=Example\"}, "
            "{\"role\": 1, \"issuer\": " + q(kIssuer) + ", \"serial\": \"02\", \"ip\": "
            "\"10.0.0.2\", \"dns\": \"hvm.example.com\", \"subject\": \"CN=hvm;O=Example\", "
            "\"cert\": " + q(dir_ + "/hvm.der") + "}, "
            "{\"role\": 3, \"issuer\": " + q(kIssuer) + ", \"serial\": \"03\", \"ip\": "
            "\"10.0.0.3\", \"pubkey\": " + q(k_->at("tftp.pem")) + "}, "
            "{\"role\": 4, \"issuer\": " + q(kIssuer) + ", \"serial\": \"04\", \"dns\": "
            "\"capf.example.com\", \"cert\": " + q(dir_ + "/capf.der") + "}, "
            "{\"role\": 7, \"issuer\": " + q(kIssuer) + ", \"serial\": \"05\", \"ip\": "
            "\"10.0.0.5\", \"hash\": \"00112233\"}" + extraRec + "]";
        // The signer's serial, issuer and key are those of the role 0 record, so the list vouches
        // for its own signer and a later list built here is accepted over an earlier one. Callers
        // take an empty result as a failed build.
        return sgnfix::build("{\"out\": " + q(dl()) + ", \"key\": " + q(k_->at("sast.pem")) +
                             ", \"filename\": \"CTLFile.tlv\", \"timestamp\": " +
                             std::to_string(ts) + ", \"signer\": {\"name\": \"CN=SAST signer\", "
                             "\"serial\": \"0a0b\", \"issuer\": " + q(kIssuer) +
                             "}, \"ctl\": " + recs + "}");
    }
    // The content is arbitrary, since the tests look only at whether the file is still there.
    void touchCache() { ASSERT_TRUE(kitpeers::writeFile(cache(), Bytes{1, 2, 3})); }
    static sgnfix::Folder* k_;
};
sgnfix::Folder* CtlSvc::k_ = nullptr;

TEST_F(CtlSvc, UpdatesInstallOnceFlushOnlyOnAChangeAndReportAFailedDownloadAsTftp) {
    // No download fails as a TFTP error; the first list gives 6 and AUTH, the
    // same list 7 with the cache kept, a later one 8 with the cache flushed.
    CtlErr e{};
    EXPECT_EQ(updateCTL(&e), SEC_RES_FAILED_NO_CTL);
    EXPECT_EQ(e.code, SEC_CTL_INVALID_ERR);
    EXPECT_EQ(e.tftpErr, 0u);
    EXPECT_STREQ(e.desc, "tftp error");
    EXPECT_EQ(ctlState(), CTL_STATE_NONE);

    ASSERT_FALSE(download(100).empty());
    EXPECT_EQ(updateCTL(&e), SEC_RES_OK_INITIAL);
    // e still holds the error of the failed update, so a zero here shows that success resets it.
    EXPECT_EQ(e.code, 0u);
    EXPECT_EQ(ctlState(), CTL_STATE_INSTALLED);
    EXPECT_EQ(getSecMode(), SEC_MODE_AUTH);
    EXPECT_TRUE(ctlHasCtl());

    // Planted before the update, so that finding it afterwards proves the flush was skipped.
    touchCache();
    // Built again because an update leaves no usable download behind: the last update of this test
    // runs without a new build and fails.
    ASSERT_FALSE(download(100).empty());
    EXPECT_EQ(updateCTL(&e), SEC_RES_CTL_OK);
    EXPECT_TRUE(exists(cache()));

    ASSERT_FALSE(download(200).empty());
    EXPECT_EQ(updateCTL(&e), SEC_RES_UPDATED);
    EXPECT_FALSE(exists(cache()));
    EXPECT_TRUE(secLogCaptured("CTL changed, flushing clnt SSL session cache"));
    EXPECT_EQ(ctlTimestamp(), 200u);

    // With a list installed a failure keeps it.
    EXPECT_EQ(updateCTL(&e), SEC_RES_CTL_FAILED);
    EXPECT_EQ(e.code, SEC_CTL_INVALID_ERR);
    EXPECT_EQ(ctlState(), CTL_STATE_INSTALLED);
    EXPECT_TRUE(secLogCaptured("** CTL tftp FAILED (have old CTL) ** tftp-err 0"));
    // The table still answers from the list stamped 200, so the failed update touched neither the
    // state nor the lookups.
    EXPECT_EQ(lookupCTL("10.0.0.3", SEC_SRVR_TFTP), SEC_RES_SECURE);
}

TEST_F(CtlSvc, AnUpdateSignedOutsideTheInstalledListIsRefusedAndTheOldListKept) {
    // A later list signed by a key the installed list does not hold as SAST
    // gives 5 with the signer error; the installed bytes stay.
    ASSERT_FALSE(download(100).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    // Read before the bad update, to compare the whole file and not just its time stamp.
    const Bytes installed = kitpeers::readFile(ctlFilePath());
    // Issuer and serial 02 do name a record of the installed list, but that record has role 1, not
    // role 0. The stamp 300 is later than the installed 100, so age is no reason for the refusal.
    sgnfix::build("{\"out\": " + q(dl()) + ", \"key\": " + q(k_->at("hvm.pem")) +
                  ", \"filename\": \"CTLFile.tlv\", \"timestamp\": 300, \"signer\": {\"name\": "
                  "\"x\", \"serial\": \"02\", \"issuer\": " + q(kIssuer) + "}, \"ctl\": []}");
    CtlErr e{};
    EXPECT_EQ(updateCTL(&e), SEC_RES_CTL_FAILED);
    EXPECT_EQ(e.code, SEC_CTL_BAD_SIGNER);
    EXPECT_STREQ(e.desc, "signer is bad/not-found");
    EXPECT_EQ(kitpeers::readFile(ctlFilePath()), installed);
    EXPECT_EQ(ctlTimestamp(), 100u);
}

TEST_F(CtlSvc, TheSummaryMatchesTheBuilderAndOpenssl) {
    // Signer name, issuer, serial and time stamp are the header's; the hash
    // is `openssl dgst -md5` of the installed file.
    CtlInfo info{};
    // Having no list is not an error: the call returns 0 and reports it through hasCtl. A null
    // output pointer gives 1.
    ASSERT_EQ(getCTLInfo(&info), 0);
    EXPECT_EQ(info.hasCtl, 0u);
    EXPECT_EQ(getCTLInfo(nullptr), 1);

    ASSERT_FALSE(download(1234).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    ASSERT_EQ(getCTLInfo(&info), 0);
    EXPECT_EQ(info.hasCtl, 1u);
    EXPECT_EQ(info.valid, 1u);
    EXPECT_EQ(info.entries, 5u);
    EXPECT_STREQ(info.signerName, "CN=SAST signer");
    EXPECT_EQ(info.signerNameLength, strlen("CN=SAST signer"));
    EXPECT_STREQ(info.signerIssuer, kIssuer);
    // The builder takes the serial as hex text, so "0a0b" comes back as the two bytes 0x0a and
    // 0x0b.
    ASSERT_EQ(info.signerSerialLength, 2u);
    EXPECT_EQ(info.signerSerial[0], 0x0a);
    EXPECT_EQ(info.signerSerial[1], 0x0b);
    EXPECT_EQ(info.timestamp, 1234u);
    ASSERT_EQ(info.hashLength, 16u);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        // Two hex digits and the terminating NUL; the zero padding keeps a byte such as 0x0a at
        // two characters, as openssl prints it.
        char b[3];
        snprintf(b, sizeof b, "%02x", info.hash[i]);
        hex += b;
    }
    const std::string out =
        kitpeers::run("openssl dgst -md5 -r " + kitpeers::quote(ctlFilePath()));
    // With -r the digest comes first on the line and the file name after it, so the first 32
    // characters are the 16 bytes in hex.
    EXPECT_EQ(out.substr(0, 32), hex);
}

// Expected reading of one index. An errCode of 0 means that no error is due, and the description
// is then left unchecked.
struct ItemRow {
    int index;
    uint32_t found;
    int role;
    const char* ip;
    const char* dns;
    uint32_t hasCert;
    const char* subject;
    uint32_t errCode;
};

TEST_F(CtlSvc, ItemsGiveEachRecordAndABadIndexIsAnError) {
    // Each record reads as built; -1 is "bad index", the count found 0 alone.
    ASSERT_FALSE(download(100).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    // The list has five records, so 5 is the first index past the end: found is 0 and role -1, yet
    // no error is set. That is how a caller walking the table notices the end, while -1 is
    // reported as a bad argument. Both calls still return 0.
    const ItemRow rows[] = {
        {0, 1, 0, "", "", 0, "CN=sast;O=Example", 0},
        {1, 1, 1, "10.0.0.2", "hvm.example.com", 1, "CN=hvm;O=Example", 0},
        {2, 1, 3, "10.0.0.3", "", 0, "", 0},
        {3, 1, 4, "", "capf.example.com", 1, "", 0},
        {4, 1, 7, "10.0.0.5", "", 0, "", 0},
        {5, 0, -1, "", "", 0, "", 0},
        {-1, 0, -1, "", "", 0, "", SEC_CTL_INVALID_ARG},
    };
    for (const ItemRow& r : rows) {
        SCOPED_TRACE(r.index);
        // The item goes both ways: index is the question and the other fields are the answer. A
        // fresh one per row keeps an earlier record from showing through.
        CtlItem it{};
        it.index = r.index;
        CtlErr e{};
        ASSERT_EQ(getCTLItem(&it, &e), 0);
        EXPECT_EQ(it.index, r.index);
        EXPECT_EQ(it.found, r.found);
        EXPECT_EQ(it.role, r.role);
        EXPECT_STREQ(it.ip, r.ip);
        EXPECT_STREQ(it.dnsName, r.dns);
        EXPECT_EQ(it.hasCert, r.hasCert);
        EXPECT_STREQ(it.subject, r.subject);
        EXPECT_EQ(e.code, r.errCode);
        if (r.errCode) {
            EXPECT_STREQ(e.desc, "bad index");
        }
    }
}

// The type is a plain integer so that a row can also pass a value outside the known server types,
// such as 6.
struct LookupRow {
    const char* what;
    const char* name;
    uint32_t type;
    int result;
};

TEST_F(CtlSvc, LookupsAnswerFromTheInstalledTable) {
    // The role, address or DNS name and the record's certificate decide; an
    // HVM needs a phone certificate and a secure mode.
    plantMic(lscfix::files().micCert, lscfix::files().micKey);
    // SetUp() ran initResources() before the phone certificate was planted, so the resources are
    // released and loaded again to pick it up. Without this the HVM rows would come out
    // non-secure.
    freeResources();
    ASSERT_EQ(initResources(), 0);
    ASSERT_TRUE(secRes_micPresent());
    ASSERT_FALSE(download(100).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    const LookupRow rows[] = {
        {"HVM by address", "10.0.0.2", SEC_SRVR_HVM, SEC_RES_SECURE},
        {"HVM by DNS name", "hvm.example.com", SEC_SRVR_HVM, SEC_RES_SECURE},
        {"SRST as an HVM", "10.0.0.2", SEC_SRVR_SRST, SEC_RES_SECURE},
        {"TFTP through the key flag", "10.0.0.3", SEC_SRVR_TFTP, SEC_RES_SECURE},
        {"CAPF by DNS name", "capf.example.com", SEC_SRVR_CAPF, SEC_RES_SECURE},
        {"HTTPS listed", "10.0.0.5", SEC_SRVR_HTTPS, SEC_RES_NONSECURE},
        {"HTTPS not listed", "10.0.0.9", SEC_SRVR_HTTPS, SEC_RES_NOT_FOUND},
        {"HVM of another role", "10.0.0.3", SEC_SRVR_HVM, SEC_RES_NOT_FOUND},
        {"a DNS name prefix", "hvm.example", SEC_SRVR_HVM, SEC_RES_NOT_FOUND},
        {"unknown address", "10.9.9.9", SEC_SRVR_CAPF, SEC_RES_NOT_FOUND},
        {"unknown type", "10.0.0.2", 6, SEC_RES_NOT_FOUND},
    };
    for (const LookupRow& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(lookupCTL(r.name, r.type), r.result);
    }
    // The record still matches, so the answer falls from secure to non-secure because of the mode
    // alone.
    ASSERT_EQ(setSecMode(SEC_MODE_NONE), 0);
    EXPECT_EQ(lookupCTL("10.0.0.2", SEC_SRVR_HVM), SEC_RES_NONSECURE);
    EXPECT_TRUE(secLogCaptured("** sec mode non-secure, ** try HVM 10.0.0.2 NONSECURE"));
    // The mode goes back first, so that the missing phone certificate is the sole reason for the
    // next non-secure answer, as the log line confirms.
    ASSERT_EQ(setSecMode(SEC_MODE_AUTH), 0);
    freeResources();
    EXPECT_EQ(lookupCTL("10.0.0.2", SEC_SRVR_HVM), SEC_RES_NONSECURE);
    EXPECT_TRUE(secLogCaptured("** phone has NO cert ** try HVM 10.0.0.2 NONSECURE"));
    // Same state, with the phone certificate gone: a CAPF lookup does not depend on it and stays
    // secure.
    EXPECT_EQ(lookupCTL("capf.example.com", SEC_SRVR_CAPF), SEC_RES_SECURE);
}

TEST_F(CtlSvc, DeleteLeavesEveryServerNonSecureAndClearsWhatHungOnTheList) {
    // Files, table, mode, session cache, SRST list and CAPF table go.
    ASSERT_FALSE(download(100).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    touchCache();
    // The installation may have called the hook as well; zeroing here makes the count of 1 below
    // belong to this delete.
    gCapfCleared = 0;
    EXPECT_EQ(deleteCTL(), 0);
    EXPECT_FALSE(exists(ctlFilePath()));
    EXPECT_FALSE(exists(cache()));
    EXPECT_EQ(ctlState(), CTL_STATE_NONE);
    EXPECT_FALSE(ctlHasCtl());
    EXPECT_EQ(getSecMode(), SEC_MODE_NONE);
    EXPECT_EQ(gCapfCleared, 1);
    EXPECT_EQ(countSRSTUsed(), 0);
    // With no list the answer is non-secure for each type, where the installed list would say not
    // found for a type that does not fit the record. The loop counts upwards, so it relies on the
    // server types being consecutive from TFTP to HTTPS.
    for (uint32_t t = SEC_SRVR_TFTP; t <= SEC_SRVR_HTTPS; ++t)
        EXPECT_EQ(lookupCTL("10.0.0.2", t), SEC_RES_NONSECURE) << t;
    CtlItem it{};
    EXPECT_EQ(getCTLItem(&it), 0);
    EXPECT_EQ(it.found, 0u);
    // A second delete only says so.
    secLogCaptureClear();
    EXPECT_EQ(deleteCTL(), 0);
    EXPECT_TRUE(secLogCaptured("no ctl exists ?!"));
    // The next list is a first installation again.
    ASSERT_FALSE(download(50).empty());
    // The stamp 50 is earlier than the deleted list's 100, and the result is still that of a first
    // installation.
    EXPECT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
}

TEST_F(CtlSvc, AGatewayAddedAgainIsKeptOnceAndTheListStillFillsUp) {
    // An equal entry (address and certificate path) is not added twice; five
    // different ones fill the list and the sixth is refused.
    ASSERT_FALSE(download(100).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    SecErrOut e{};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(addSRST("10.1.1.1", "non_secure", &e), 0) << i;
    // Three adds of the same pair all succeed and take one place, which leaves four for the loop
    // below.
    EXPECT_EQ(countSRSTUsed(), 1);
    for (const char* ip : {"10.1.1.2", "10.1.1.3", "10.1.1.4", "10.1.1.5"})
        ASSERT_EQ(addSRST(ip, "non_secure", &e), 0) << ip;
    EXPECT_EQ(countSRSTUsed(), 5);
    EXPECT_EQ(addSRST("10.1.1.6", "non_secure", &e), 1);
    EXPECT_STREQ(e.desc, "SRST list full");
    // The list is full, yet adding a known entry again succeeds, so the check for an equal entry
    // comes before the check for room.
    EXPECT_EQ(addSRST("10.1.1.5", "non_secure", &e), 0);
    EXPECT_EQ(deleteCTL(), 0);
    EXPECT_EQ(countSRSTUsed(), 0);
}

TEST_F(CtlSvc, TheStatusDumpListsEachRecord) {
    // The "CT" section prints the hash and each record with its n/a forms.
    ASSERT_FALSE(download(100).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    // The installation logs too; after this the captured lines come from the dump.
    secLogCaptureClear();
    dumpCtlInfo();
    // The lines mix several records: index 1 is the HVM, the 4-byte hash is "00112233" of the role
    // 7 record, and the missing address belongs to records 0 and 3. Role 7 has no printed name.
    for (const char* line :
         {"   hash of CTL  (16 bytes):", "   num current entries  : 5", "   phone has CTL",
          "    CTL-tbl [1]", "      role: 1 (HVM)", "      ip  : 10.0.0.2",
          "      dns : hvm.example.com", "      cert: available, ", "      hash: available, 4 bytes",
          "      ip  : n/a", "      role: 7 (unknown)", " * END   ctl info"})
        EXPECT_TRUE(secLogCaptured(line)) << line;
}


// Certificates for the server lists: an SRST authority, authorities without
// keyCertSign or basic constraints, gateways signed by it or by another CA.
struct ListCerts {
    sgnfix::Folder f;
    bool ok = false;
    // An assertion cannot be used in a constructor, so the outcome is kept in ok and the fixture
    // asserts on it.
    ListCerts() {
        auto at = [&](const char* n) { return kitpeers::quote(f.at(n)); };
        // The authorities come first because the gateways are signed with them, and the chain
        // stops at the first failure. gw, gw2 and stranger share one subject: gw and gw2 differ by
        // serial, stranger by its issuer, so a test that tells them apart cannot be relying on the
        // name.
        ok = kitpeers::pki("cert " + at("srstca") + " --ca --subject '/O=Example/OU=SRST/CN=SRST CA'") &&
             kitpeers::pki("cert " + at("other") + " --ca --subject '/O=Example/CN=Other CA'") &&
             kitpeers::pki("cert " + at("nosign") + " --subject '/O=Example/CN=No Sign' "
                           "--ku critical,cRLSign --bc critical,CA:TRUE") &&
             kitpeers::pki("cert " + at("nobc") + " --subject '/O=Example/CN=No BC' "
                           "--ku critical,keyCertSign --bc ''") &&
             kitpeers::pki("cert " + at("gw") + " --issuer " + at("srstca") +
                           " --serial 0x31 --subject '/O=Example/CN=gw'") &&
             kitpeers::pki("cert " + at("gw2") + " --issuer " + at("srstca") +
                           " --serial 0x32 --subject '/O=Example/CN=gw'") &&
             kitpeers::pki("cert " + at("stranger") + " --issuer " + at("other") +
                           " --serial 0x33 --subject '/O=Example/CN=gw'");
    }
    Bytes der(const std::string& n) const { return kitpeers::readFile(f.at(n + ".der")); }
};

// Built on first use and kept for the rest of the run, since each certificate costs a run of the
// tool. The tests read these files and copy them into their own folders.
const ListCerts& listCerts() {
    static ListCerts c;
    return c;
}

// Adds the SRST and TFTP server lists to the trust-list fixture. A test starts with both lists
// empty and no trust list; install() supplies one where SRST adds need it.
class SrvLists : public CtlSvc {
protected:
    void SetUp() override {
        CtlSvc::SetUp();
        ASSERT_TRUE(listCerts().ok) << "pki.py made no list certificates";
        // Both lists live in the process. The TFTP list has to be cleared by name, here and in
        // TearDown(), because deleteCTL() leaves it alone.
        initSRST();
        clearTFTPList();
        for (const char* n : {"srstca", "nosign", "nobc", "gw", "gw2", "stranger"})
            ASSERT_TRUE(kitpeers::writeFile(misc(n), listCerts().der(n)));
    }
    void TearDown() override {
        clearTFTPList();
        CtlSvc::TearDown();
    }
    // Server certificates are accepted from this folder; the service's error text calls it
    // /flash0/sec/misc.
    std::string misc(const std::string& n) const { return dir_ + "/flash0sec/misc/" + n + ".crt"; }
    std::string varsec(const std::string& n) const { return dir_ + "/varsec/" + n; }
    void install() {
        ASSERT_FALSE(download(100).empty());
        ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    }
    // A cache file of the given count and these entries.
    void writeCache(const std::string& name, uint32_t count,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
        // The file is a 4-byte count followed by entries of 148 bytes: the address at offset 0 of
        // an entry and the path at offset 20. The second entry thus starts at byte 152 and its
        // path at 172. Zero filling ends both strings, so an address has to stay below 20
        // characters and a path below 128.
        Bytes b(4 + 148 * entries.size(), 0);
        // The count is the caller's, in host byte order, and is not tied to the number of entries,
        // so that a test can write a file whose count is wrong.
        memcpy(b.data(), &count, 4);
        for (size_t i = 0; i < entries.size(); ++i) {
            memcpy(b.data() + 4 + 148 * i, entries[i].first.c_str(), entries[i].first.size());
            memcpy(b.data() + 24 + 148 * i, entries[i].second.c_str(), entries[i].second.size());
        }
        ASSERT_TRUE(kitpeers::writeFile(varsec(name), b, 0600));
    }
};

TEST_F(SrvLists, EntitiesFollowTheListRules) {
    // Each add in turn gives its result and error; the list fills at five.
    ASSERT_EQ(symlink(misc("gw").c_str(), misc("link").c_str()), 0);
    // One add and its expected outcome. srst picks the list; an empty ip on the SRST list means an
    // authority and not a gateway.
    struct Row {
        const char* what;
        bool srst;
        std::string ip, path;
        int rc;
        uint32_t errClass, subcode;
        const char* desc;
    } before[] = {
        {"gateway without a list", true, "10.2.0.1", "non_secure", 1, SEC_ERR_CTL,
         SEC_CTL_NOT_FOUND, "no CTL"},
        {"TFTP without a list", false, "10.3.0.1", "non_secure", 0, 0, 0, ""},
    };
    // This file exists and holds a certificate, so it is refused for its place alone.
    const std::string outside = dir_ + "/hvm.der";
    Row after[] = {
        {"authority", true, "", misc("srstca"), 0, 0, 0, ""},
        {"authority without keyCertSign", true, "", misc("nosign"), 1, SEC_ERR_CERT,
         SEC_CERT_BAD_SRVR_CERT, "SRST CA has no 'sign' extn"},
        {"authority without constraints", true, "", misc("nobc"), 1, SEC_ERR_CERT,
         SEC_CERT_BAD_SRVR_CERT, "SRST CA no basic constraints"},
        {"authority without a file", true, "", "non_secure", 1, SEC_ERR_INTERNAL,
         SEC_INTERNAL_BAD_ARG, "no SRST CA cert"},
        {"the same certificate as a gateway", true, "10.2.0.1", misc("nosign"), 0, 0, 0, ""},
        {"a non-secure gateway", true, "10.2.0.2", "non_secure", 0, 0, 0, ""},
        {"a short address", true, "1.2.3", "non_secure", 1, SEC_ERR_INTERNAL,
         SEC_INTERNAL_BAD_ARG, "NULL/bad ip addr"},
        {"a file outside misc", true, "10.2.0.9", outside, 1, SEC_ERR_INTERNAL,
         SEC_INTERNAL_NOT_ALLOWED, "certFile not a file in /flash0/sec/misc"},
        {"a link in misc", true, "10.2.0.9", misc("link"), 1, SEC_ERR_INTERNAL,
         SEC_INTERNAL_NOT_ALLOWED, "certFile not a file in /flash0/sec/misc"},
        {"a dotted escape", true, "10.2.0.9", dir_ + "/flash0sec/misc/../../hvm.der", 1,
         SEC_ERR_INTERNAL, SEC_INTERNAL_NOT_ALLOWED, "certFile not a file in /flash0/sec/misc"},
        {"a missing file", true, "10.2.0.9", misc("none"), 1, SEC_ERR_SYS, ENOENT,
         "No such file or directory"},
        {"a file not a certificate", true, "10.2.0.9", misc("junk"), 1, SEC_ERR_CERT,
         SEC_CERT_BAD_SRVR_CERT, "bad SRST cert"},
        {"one address, a first certificate", true, "10.2.0.3", misc("gw"), 0, 0, 0, ""},
        {"one address, a second certificate", true, "10.2.0.3", misc("gw2"), 0, 0, 0, ""},
        {"a sixth entry", true, "10.2.0.4", "non_secure", 1, SEC_ERR_INTERNAL,
         SEC_INTERNAL_NO_RESOURCE, "SRST list full"},
        {"TFTP again", false, "10.3.0.1", "non_secure", 0, 0, 0, ""},
        {"TFTP with a file outside misc", false, "10.3.0.2", outside, 1, SEC_ERR_INTERNAL,
         SEC_INTERNAL_NOT_ALLOWED, "certFile not a file in /flash0/sec/misc"},
        {"TFTP with a certificate", false, "10.3.0.2", misc("gw"), 0, 0, 0, ""},
        {"TFTP without a path", false, "10.3.0.3", "", 1, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG,
         "no cert/non-secure info"},
    };
    // The file has to be there before the rows run, so that its row fails on the content and not,
    // like the row for the missing file, with ENOENT.
    ASSERT_TRUE(kitpeers::writeFile(misc("junk"), Bytes{0x30, 0x03, 1, 2, 3}));
    auto check = [](const Row& r) {
        // Fresh for each row, so the zeros expected of a good add cannot hide an error left by the
        // row before.
        SecErrOut e{};
        const int rc = r.srst ? addSRST(r.ip.c_str(), r.path.c_str(), &e)
                              : addTFTP(r.ip.c_str(), r.path.c_str(), &e);
        EXPECT_EQ(rc, r.rc) << r.what;
        EXPECT_EQ(e.errClass, r.errClass) << r.what;
        EXPECT_EQ(e.subcode, r.subcode) << r.what;
        EXPECT_STREQ(e.desc, r.desc) << r.what;
    };
    // These run before install(): an SRST add needs a trust list and a TFTP add does not.
    for (const Row& r : before)
        check(r);
    install();
    for (const Row& r : after)
        check(r);
    EXPECT_EQ(countSRSTUsed(), 5);
    EXPECT_EQ(countSRSTCA(), 2);   // the gateway's certificate says CA:TRUE too
    EXPECT_EQ(countTFTPUsed(), 3);
    SecErrOut e{};
    EXPECT_EQ(lookupSRST("10.2.0.2", &e), SEC_RES_NONSECURE);
    EXPECT_EQ(lookupSRST("10.2.0.8", &e), SEC_RES_NOT_FOUND);

    SrstMatch m[kSrstMaxEntries];
    // Two entries may share an address as long as their certificate paths differ, so the search
    // returns a count and fills an array.
    ASSERT_EQ(findSRSTEntry("10.2.0.3", m, kSrstMaxEntries), 2);
    EXPECT_EQ(std::string(m[1].certPath), misc("gw2"));
    EXPECT_TRUE(m[0].certValid && m[0].cert && m[0].fileLen > 0);
    // Each match carries a loaded certificate, so the matches are handed back before the array is
    // used again. The next search finds none and leaves nothing to free.
    srstMatchFree(m, 2);
    EXPECT_EQ(delSRST("10.2.0.3", &e), 0);   // both entries of the address
    EXPECT_EQ(findSRSTEntry("10.2.0.3", m, kSrstMaxEntries), 0);
    EXPECT_EQ(countSRSTUsed(), 3);
    // Deleting an address that is not listed succeeds and is merely logged; an empty address is an
    // error.
    EXPECT_EQ(delSRST("10.2.0.7", &e), 0);
    EXPECT_TRUE(secLogCaptured("SRST 10.2.0.7 not in list"));
    EXPECT_EQ(delSRST("", &e), 1);
    EXPECT_STREQ(e.desc, "NULL/bad ip addr");

    EXPECT_EQ(delTFTP("10.3.0.1", &e), 0);   // only the first of the two
    EXPECT_EQ(findTFTPEntry("10.3.0.1"), 1);
    EXPECT_EQ(countTFTPUsed(), 2);
    EXPECT_EQ(delTFTP("", &e), 1);
    EXPECT_STREQ(e.desc, "NULL/empty ip addr");
}

TEST_F(SrvLists, TheListsComeBackFromTheirCachesAndADamagedCacheGoes) {
    // Every change rewrites the cache (mode 0600); a start reloads it; a
    // count of 7 loads 5 entries, a count of 0 deletes the file; without a
    // trust list the SRST cache is not trusted.
    install();
    SecErrOut e{};
    ASSERT_EQ(addSRST("", misc("srstca").c_str(), &e), 0);
    ASSERT_EQ(addSRST("10.2.0.1", misc("gw").c_str(), &e), 0);
    ASSERT_EQ(addTFTP("10.3.0.1", "non_secure", &e), 0);
    ASSERT_EQ(addTFTP("10.3.0.2", misc("gw").c_str(), &e), 0);
    EXPECT_EQ(lscfix::modeOf(varsec("srstCache")), 0600u);
    // Two entries make 4 + 2 * 148 = 300 bytes.
    EXPECT_EQ(kitpeers::readFile(varsec("srstCache")).size(), 4u + 2 * 148);
    const Bytes srstBytes = kitpeers::readFile(varsec("srstCache"));
    // Stands in for a restart: the lists are filled again from their files, and the counts match
    // what was added above.
    initSRST();
    initTFTP();
    EXPECT_EQ(countSRSTUsed(), 2);
    EXPECT_EQ(countSRSTCA(), 1);
    EXPECT_EQ(countTFTPUsed(), 2);
    EXPECT_EQ(findTFTPEntry("10.3.0.2"), 1);
    EXPECT_EQ(kitpeers::readFile(varsec("srstCache")), srstBytes);   // loading wrote nothing

    std::vector<std::pair<std::string, std::string>> seven;
    for (int i = 1; i <= 7; ++i)
        seven.push_back({"10.4.0." + std::to_string(i), "non_secure"});
    writeCache("tftpCache", 7, seven);
    initTFTP();
    EXPECT_EQ(countTFTPUsed(), 5);
    EXPECT_TRUE(secLogCaptured("TFTP cache file has 7 entries, will load only 5"));
    writeCache("srstCache", 0, {});
    initSRST();
    EXPECT_EQ(countSRSTUsed(), 0);
    EXPECT_FALSE(exists(varsec("srstCache")));
    EXPECT_TRUE(secLogCaptured("no entries in SRST cache file ?!"));
    // The count promises 300 bytes but the file has 152. Not even the complete first entry is
    // loaded, and the file is removed.
    writeCache("srstCache", 2, {{"10.2.0.1", "non_secure"}});   // cut short
    initSRST();
    EXPECT_EQ(countSRSTUsed(), 0);
    EXPECT_FALSE(exists(varsec("srstCache")));

    // Written behind the service's back, so the list in memory is empty; deleteCTL() has to remove
    // the file all the same.
    writeCache("srstCache", 1, {{"10.2.0.1", "non_secure"}});
    deleteCTL();   // clears the SRST list and its cache, keeps the TFTP list
    EXPECT_FALSE(exists(varsec("srstCache")));
    EXPECT_EQ(countTFTPUsed(), 5);
    // This file is well formed, so the missing trust list is what gets it dropped.
    writeCache("srstCache", 1, {{"10.2.0.1", "non_secure"}});
    initSRST();
    EXPECT_EQ(countSRSTUsed(), 0);
    EXPECT_FALSE(exists(varsec("srstCache")));
    EXPECT_TRUE(secLogCaptured("no CTL, can't trust SRST cache, deleting"));
}

TEST_F(SrvLists, AGatewayCertificateIsCheckedAgainstTheAuthorityEntries) {
    // A gateway signed by the listed authority verifies; one signed by
    // another CA finds no issuer; without authorities none is found.
    install();
    SecErrOut e{};
    // The caller owns the parsed certificate; the loop further down frees all three.
    auto cert = [](const char* n) {
        const Bytes d = listCerts().der(n);
        return secKit_certFromDer(nullptr, d.data(), d.size());
    };
    SecKitCert* gw = cert("gw");
    SecKitCert* stranger = cert("stranger");
    SecKitCert* other = cert("other");
    // No authority is listed yet, so even a properly signed gateway gets 2, the same result as for
    // an unknown issuer later on.
    EXPECT_EQ(verifySRSTcert(gw, &e), 2);
    EXPECT_STREQ(e.desc, "no issuer for SRST cert");
    ASSERT_EQ(addSRST("", misc("srstca").c_str(), &e), 0);
    // Cleared because the failed check left its error behind; the zero class below then shows that
    // a good check reports none.
    e = SecErrOut{};
    EXPECT_EQ(verifySRSTcert(gw, &e), 0);
    EXPECT_EQ(e.errClass, 0u);
    EXPECT_EQ(verifySRSTcert(stranger, &e), 2);
    EXPECT_EQ(e.errClass, SEC_ERR_CERT);
    EXPECT_EQ(e.subcode, SEC_CERT_UNKNOWN_CERT);
    // Here the issuer is given and is the wrong one, so the signature check itself fails with 7,
    // where the search through the list gives 2 for want of a candidate.
    EXPECT_EQ(vfyCertWithIssCert(gw, other, &e), 7);
    EXPECT_EQ(verifySRSTcert(nullptr, &e), 50);
    for (SecKitCert* c : {gw, stranger, other})
        secKit_certFree(c);

    // A gateway without a certificate of its own is secure through the
    // authority, once the phone has a certificate.
    ASSERT_EQ(addSRST("10.2.0.5", "", &e), 0);
    // The entry was added with an empty path, which addTFTP() refuses. The listed authority is not
    // enough while the phone has no certificate.
    EXPECT_EQ(lookupSRST("10.2.0.5", &e), SEC_RES_NONSECURE);
    EXPECT_TRUE(secLogCaptured("** phone has NO cert ** try SRST 10.2.0.5 NONSECURE"));
    // Loading this one certificate is enough; the next lookup of the same entry changes from
    // non-secure to secure with no change to the list.
    plantMic(lscfix::files().micCert, lscfix::files().micKey);
    ASSERT_EQ(loadCert(SEC_ID_MIC), 0);
    EXPECT_EQ(lookupSRST("10.2.0.5", &e), SEC_RES_SECURE);
    EXPECT_EQ(lookupTFTP("10.3.0.9", &e), SEC_RES_NOT_FOUND);
    ASSERT_EQ(addTFTP("10.3.0.9", "non_secure", &e), 0);
    EXPECT_EQ(lookupTFTP("10.3.0.9", &e), SEC_RES_SECURE);   // the list holds a TFTP key
    dumpSRSTList();
    // The authority was added with an empty address, so the dump shows n/a and marks the entry as
    // a CA.
    EXPECT_TRUE(secLogCaptured("      ip addr       : n/a (is CA ?!)"));
    EXPECT_TRUE(secLogCaptured("      could be CA ? : yes"));
}

}  // namespace
