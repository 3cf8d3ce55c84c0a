// The trust-list service over trust lists of the signed-file builder and
// certificates of pki.py, on private resource folders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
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

constexpr const char* kIssuer = "CN=Test CA;O=Example";

int gCapfCleared = 0;
void countCapfClear() { ++gCapfCleared; }

class CtlSvc : public lscfix::Roots {
protected:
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
        Roots::SetUp();
        ASSERT_EQ(initResources(), 0);
        ASSERT_EQ(ctlSetDirectory((dir_ + "/flash0sec/ctl/").c_str()), 0);
        mkdir((dir_ + "/dl").c_str(), 0755);
        ctlSetDownloadPath(dl().c_str());
        fileAuth_setChunkPauseMs(0);
        ctlSetRefuseRollback(0);
        ctlSetCapfClearHook(countCapfClear);
        gCapfCleared = 0;
        ASSERT_TRUE(kitpeers::writeFile(dir_ + "/hvm.der", lscfix::files().certA));
        ASSERT_TRUE(kitpeers::writeFile(dir_ + "/capf.der", lscfix::files().certB));
        deleteCTL();
        secLogCaptureClear();
    }
    void TearDown() override {
        deleteCTL();
        ctlSetCapfClearHook(nullptr);
        ctlSetDownloadPath(nullptr);
        fileAuth_setChunkPauseMs(5);
        Roots::TearDown();
    }
    std::string dl() const { return dir_ + "/dl/CTLFile.tlv"; }
    // A trust list signed by the SAST key as "/usr/tmp/CTLFile.tlv" would be.
    Bytes download(uint32_t ts, const std::string& extraRec = "") const {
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
        return sgnfix::build("{\"out\": " + q(dl()) + ", \"key\": " + q(k_->at("sast.pem")) +
                             ", \"filename\": \"CTLFile.tlv\", \"timestamp\": " +
                             std::to_string(ts) + ", \"signer\": {\"name\": \"CN=SAST signer\", "
                             "\"serial\": \"0a0b\", \"issuer\": " + q(kIssuer) +
                             "}, \"ctl\": " + recs + "}");
    }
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
    EXPECT_EQ(e.code, 0u);
    EXPECT_EQ(ctlState(), CTL_STATE_INSTALLED);
    EXPECT_EQ(getSecMode(), SEC_MODE_AUTH);
    EXPECT_TRUE(ctlHasCtl());

    touchCache();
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
    EXPECT_EQ(lookupCTL("10.0.0.3", SEC_SRVR_TFTP), SEC_RES_SECURE);
}

TEST_F(CtlSvc, AnUpdateSignedOutsideTheInstalledListIsRefusedAndTheOldListKept) {
    // A later list signed by a key the installed list does not hold as SAST
    // gives 5 with the signer error; the installed bytes stay.
    ASSERT_FALSE(download(100).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    const Bytes installed = kitpeers::readFile(ctlFilePath());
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
    ASSERT_EQ(info.signerSerialLength, 2u);
    EXPECT_EQ(info.signerSerial[0], 0x0a);
    EXPECT_EQ(info.signerSerial[1], 0x0b);
    EXPECT_EQ(info.timestamp, 1234u);
    ASSERT_EQ(info.hashLength, 16u);
    std::string hex;
    for (int i = 0; i < 16; ++i) {
        char b[3];
        snprintf(b, sizeof b, "%02x", info.hash[i]);
        hex += b;
    }
    const std::string out =
        kitpeers::run("openssl dgst -md5 -r " + kitpeers::quote(ctlFilePath()));
    EXPECT_EQ(out.substr(0, 32), hex);
}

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
    ASSERT_EQ(setSecMode(SEC_MODE_NONE), 0);
    EXPECT_EQ(lookupCTL("10.0.0.2", SEC_SRVR_HVM), SEC_RES_NONSECURE);
    EXPECT_TRUE(secLogCaptured("** sec mode non-secure, ** try HVM 10.0.0.2 NONSECURE"));
    ASSERT_EQ(setSecMode(SEC_MODE_AUTH), 0);
    freeResources();
    EXPECT_EQ(lookupCTL("10.0.0.2", SEC_SRVR_HVM), SEC_RES_NONSECURE);
    EXPECT_TRUE(secLogCaptured("** phone has NO cert ** try HVM 10.0.0.2 NONSECURE"));
    EXPECT_EQ(lookupCTL("capf.example.com", SEC_SRVR_CAPF), SEC_RES_SECURE);
}

TEST_F(CtlSvc, DeleteLeavesEveryServerNonSecureAndClearsWhatHungOnTheList) {
    // Files, table, mode, session cache, SRST list and CAPF table go.
    ASSERT_FALSE(download(100).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    touchCache();
    gCapfCleared = 0;
    EXPECT_EQ(deleteCTL(), 0);
    EXPECT_FALSE(exists(ctlFilePath()));
    EXPECT_FALSE(exists(cache()));
    EXPECT_EQ(ctlState(), CTL_STATE_NONE);
    EXPECT_FALSE(ctlHasCtl());
    EXPECT_EQ(getSecMode(), SEC_MODE_NONE);
    EXPECT_EQ(gCapfCleared, 1);
    EXPECT_EQ(countSRSTUsed(), 0);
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
    EXPECT_EQ(countSRSTUsed(), 1);
    for (const char* ip : {"10.1.1.2", "10.1.1.3", "10.1.1.4", "10.1.1.5"})
        ASSERT_EQ(addSRST(ip, "non_secure", &e), 0) << ip;
    EXPECT_EQ(countSRSTUsed(), 5);
    EXPECT_EQ(addSRST("10.1.1.6", "non_secure", &e), 1);
    EXPECT_STREQ(e.desc, "SRST list full");
    EXPECT_EQ(addSRST("10.1.1.5", "non_secure", &e), 0);
    EXPECT_EQ(deleteCTL(), 0);
    EXPECT_EQ(countSRSTUsed(), 0);
}

TEST_F(CtlSvc, TheStatusDumpListsEachRecord) {
    // The "CT" section prints the hash and each record with its n/a forms.
    ASSERT_FALSE(download(100).empty());
    ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
    secLogCaptureClear();
    dumpCtlInfo();
    for (const char* line :
         {"   hash of CTL  (16 bytes):", "   num current entries  : 5", "   phone has CTL",
          "    CTL-tbl [1]", "      role: 1 (HVM)", "      ip  : 10.0.0.2",
          "      dns : hvm.example.com", "      cert: available, ", "      hash: available, 4 bytes",
          "      ip  : n/a", "      role: 7 (unknown)", " * END   ctl info"})
        EXPECT_TRUE(secLogCaptured(line)) << line;
}

}  // namespace
