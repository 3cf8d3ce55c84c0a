// The CAPF server table over trust lists of the signed-file builder, its
// cache file and the operation's status, on private resource folders.
#include <gtest/gtest.h>

#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capf_clnt.h"
#include "capf_crypto.h"
#include "capf_glue.h"
#include "ctl_util.h"
#include "lsc_fixture.h"
#include "sec_apploop.h"
#include "sec_capf.h"
#include "sec_ctl.h"
#include "sec_err.h"
#include "sec_kit.h"
#include "sec_res.h"
#include "sec_log_capture.h"
#include "sgn_fixture.h"
#include "ssl_clnt_sock.h"

namespace {

using lscfix::Bytes;
using sgnfix::q;

// Used for all the records install() writes and for the signer block, so records differ by serial
// and address, not by issuer.
constexpr const char* kIssuer = "CN=Test CA;O=Example";

// Gives each test an empty server table and no trust list; a test that needs one calls install()
// itself. The signing key is made once for the suite and shared through k_, while the paths under
// dir_ are set up again for each test.
class CapfTable : public lscfix::Roots {
protected:
    static void SetUpTestSuite() {
        k_ = new sgnfix::Folder();
        ASSERT_TRUE(sgnfix::makeKey(*k_, "sast"));
    }
    static void TearDownTestSuite() {
        delete k_;
        k_ = nullptr;
    }
    void SetUp() override {
        // The base set-up runs first because the paths below are built from dir_.
        Roots::SetUp();
        ASSERT_EQ(initResources(), 0);
        ASSERT_EQ(ctlSetDirectory((dir_ + "/flash0sec/ctl/").c_str()), 0);
        mkdir((dir_ + "/dl").c_str(), 0755);
        ctlSetDownloadPath((dir_ + "/dl/CTLFile.tlv").c_str());
        // No pause between chunks, so file checks don't slow the tests; TearDown sets 5 ms again.
        fileAuth_setChunkPauseMs(0);
        // install() names this file as the certificate of its four complete CAPF records, so it
        // has to exist before a list is built.
        ASSERT_TRUE(kitpeers::writeFile(dir_ + "/capf.der", lscfix::files().certB));
        // capfTableInit() can load a table from the cache file, so the trust list and the cache
        // path are settled before it runs.
        deleteCTL();
        capf_setCachePath(nullptr);
        capfTableInit();
    }
    void TearDown() override {
        // Clearing the table also deletes its cache file, so this comes before the base class
        // takes its folders down.
        clearCapfTable();
        deleteCTL();
        ctlSetDownloadPath(nullptr);
        fileAuth_setChunkPauseMs(5);
        Roots::TearDown();
    }
    // A trust list with CAPF records: four with certificates (the first with
    // a DNS name), one without.
    void install() {
        // The role 0 record has the serial, issuer and public key of the signer used below, so the
        // list contains its own signer.
        std::string recs = "[{\"role\": 0, \"issuer\": " + q(kIssuer) +
                           ", \"serial\": \"0a0b\", \"pubkey\": " + q(k_->at("sast.pem")) +
                           ", \"subject\": \"CN=sast;O=Example\"}";
        const char* ips[] = {"10.0.0.4", "10.0.0.6", "10.0.0.8", "10.0.0.9"};
        for (int i = 0; i < 4; ++i)
            recs += ", {\"role\": 4, \"issuer\": " + q(kIssuer) + ", \"serial\": \"0" +
                    std::to_string(i + 4) + "\", \"ip\": " + q(ips[i]) +
                    (i == 0 ? ", \"dns\": \"capf.example.com\"" : "") +
                    ", \"cert\": " + q(dir_ + "/capf.der") + "}";
        // This record has a hash in place of a certificate. It lets a test tell "address is listed
        // but has no certificate" from "address is not listed".
        recs += ", {\"role\": 4, \"issuer\": " + q(kIssuer) +
                ", \"serial\": \"09\", \"ip\": \"10.0.0.7\", \"hash\": \"00112233\"}]";
        // The output path is the download path set in SetUp(), which is how updateCTL() below
        // finds the new list. An empty result means the build failed.
        const Bytes b = sgnfix::build(
            "{\"out\": " + q(dir_ + "/dl/CTLFile.tlv") + ", \"key\": " + q(k_->at("sast.pem")) +
            ", \"filename\": \"CTLFile.tlv\", \"timestamp\": 100, \"signer\": {\"name\": "
            "\"CN=SAST signer\", \"serial\": \"0a0b\", \"issuer\": " + q(kIssuer) +
            "}, \"ctl\": " + recs + "}");
        ASSERT_FALSE(b.empty());
        CtlErr e{};
        ASSERT_EQ(updateCTL(&e), SEC_RES_OK_INITIAL) << e.desc;
    }
    // Everything not passed in stays zero, including the valid field. Text too long for its field
    // is cut and still terminated by snprintf.
    static CapfInfo info(const char* ip, const char* dns = "", int port = 0, int pri = 0) {
        CapfInfo e{};
        snprintf(e.ip, sizeof e.ip, "%s", ip);
        snprintf(e.dns, sizeof e.dns, "%s", dns);
        e.port = port;
        e.priority = pri;
        return e;
    }
    static sgnfix::Folder* k_;
};
sgnfix::Folder* CapfTable::k_ = nullptr;

// One action on the table and what must hold right after it. The rows form a sequence, so moving
// or removing one changes what the later ones should expect.
struct Step {
    const char* what;        // "cfg", "ctl" (empty address) or "clear"
    const char* ip;
    const char* dns;
    int port, priority;
    int rc;
    uint32_t errClass, subcode;
    int count;
    uint32_t mode;
};

TEST_F(CapfTable, EntriesFollowTheTrustListAndConfigurationRules) {
    // Each step on the table left by the one before: the entry's result, its
    // error, the number of entries and the init mode.
    install();
    constexpr uint32_t C = SEC_ERR_CAPF;
    const Step steps[] = {
        {"cfg", "10.0.0.5", "", 0, 0, 1, C, SEC_CAPF_NOT_IN_CTL, 0, CAPF_TBL_CFG},
        {"cfg", "10.0.0.4", "other.example.com", 0, 0, 1, C, SEC_CAPF_NOT_IN_CTL, 0,
         CAPF_TBL_CFG},
        {"cfg", "10.0.0.7", "", 0, 0, 1, C, SEC_CAPF_NO_CAPF_CERT, 0, CAPF_TBL_CFG},
        {"cfg", "10.0.0.4", "capf.example.com", 0, 0, 0, 0, 0, 1, CAPF_TBL_CFG},
        {"cfg", "10.0.0.6", "", 4000, 2, 0, 0, 0, 2, CAPF_TBL_CFG},
        {"cfg", "10.0.0.8", "", 0, 0, 0, 0, 0, 3, CAPF_TBL_CFG},
        {"cfg", "10.0.0.9", "", 0, 0, 1, C, SEC_CAPF_TABLE_FULL, 3, CAPF_TBL_CFG},
        {"cfg", "10.0.0.6", "", 5000, 0, 0, 0, 0, 3, CAPF_TBL_CFG},   // updated in place
        {"ctl", "", "", 0, 0, 1, C, SEC_CAPF_UNKNOWN_ERR, 3, CAPF_TBL_CFG},
        {"clear", "", "", 0, 0, 0, 0, 0, 0, CAPF_TBL_NONE},
        // From the trust list: the first three with certificates, port as asked.
        {"ctl", "", "", 3805, 0, 0, 0, 0, 3, CAPF_TBL_CTL},
        {"cfg", "10.0.0.4", "", 0, 0, 1, C, SEC_CAPF_UNKNOWN_ERR, 3, CAPF_TBL_CTL},
        {"clear", "", "", 0, 0, 0, 0, 0, 0, CAPF_TBL_NONE},
        {"ctl", "", "capf.example.com", 0, 0, 0, 0, 0, 3, CAPF_TBL_CTL},   // no address
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(std::string(s.what) + " " + s.ip + " " + s.dns);
        // Both start at zero for every step, so a "clear" row, which returns nothing, is checked
        // against zeros.
        SecErrOut e{};
        int rc = 0;
        if (!strcmp(s.what, "clear")) {
            clearCapfTable();
        } else {
            const CapfInfo in = info(s.ip, s.dns, s.port, s.priority);
            rc = addCapfEntry(&in, &e);
        }
        EXPECT_EQ(rc, s.rc) << e.desc;
        EXPECT_EQ(e.errClass, s.errClass);
        EXPECT_EQ(e.subcode, s.subcode);
        EXPECT_EQ(capfEntryCount(), s.count);
        EXPECT_EQ(capfInitMode(), s.mode);
        if (!strcmp(s.ip, "10.0.0.6") && rc == 0) {
            CapfInfo got{};
            ASSERT_EQ(getCapfEntry(1, &got, &e), 0);
            EXPECT_STREQ(got.ip, "10.0.0.6");
            EXPECT_EQ(got.port, s.port);
            EXPECT_EQ(got.priority, s.priority);
        }
    }
    // The trust list's entries in its order, with their DNS names.
    CapfInfo got{};
    SecErrOut e{};
    ASSERT_EQ(getCapfEntry(0, &got, &e), 0);
    EXPECT_STREQ(got.ip, "10.0.0.4");
    EXPECT_STREQ(got.dns, "capf.example.com");
    // The last step asked for port 0, and the stored entry shows the default port in its place.
    EXPECT_EQ(got.port, kCapfDefaultPort);
    EXPECT_EQ(got.valid, 1);
    ASSERT_EQ(getCapfEntry(2, &got, &e), 0);
    EXPECT_STREQ(got.ip, "10.0.0.8");
    // Index 3 is one past the last entry. That is not an error: the call returns 0 and hands back
    // a blank record, so a caller has to look at valid and not just at the result.
    ASSERT_EQ(getCapfEntry(3, &got, &e), 0);
    EXPECT_EQ(got.valid, 0);
    EXPECT_EQ(got.ip[0], '\0');
    EXPECT_EQ(getCapfEntry(0, nullptr, &e), 1);
    EXPECT_EQ(e.errClass, SEC_ERR_INTERNAL);
}

// SetUp() leaves no trust list and install() is not called here, so even an address that the other
// tests accept is refused.
TEST_F(CapfTable, WithoutATrustListNothingIsAddedAndAMissingEntryIsAnError) {
    // No trust list: NO_CTL; no entry: INTERNAL/BAD_ARG "NULL info".
    const CapfInfo in = info("10.0.0.4");
    SecErrOut e{};
    EXPECT_EQ(addCapfEntry(&in, &e), 1);
    EXPECT_EQ(e.errClass, SEC_ERR_CAPF);
    EXPECT_EQ(e.subcode, SEC_CAPF_NO_CTL);
    EXPECT_STREQ(e.desc, "no CTL, can't use CAPF");
    EXPECT_EQ(addCapfEntry(nullptr, &e), 1);
    EXPECT_EQ(e.errClass, SEC_ERR_INTERNAL);
    EXPECT_STREQ(e.desc, "NULL info");
    EXPECT_EQ(capfEntryCount(), 0);
}

TEST_F(CapfTable, TheCacheKeepsTheTableAcrossARestartAndAClaimOfFiveLoadsThree) {
    // The cache file (0600) brings the table back; one claiming 5 entries
    // loads 3; a cut one is deleted with an empty table; without a trust list
    // it is deleted unread; a cleared table deletes it.
    install();
    for (const char* ip : {"10.0.0.4", "10.0.0.6"}) {
        const CapfInfo in = info(ip, "", 0, 0);
        SecErrOut e{};
        ASSERT_EQ(addCapfEntry(&in, &e), 0) << e.desc;
    }
    struct stat sb {};
    ASSERT_EQ(stat(capf_cachePath(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    Bytes file = kitpeers::readFile(capf_cachePath());
    // The file is an 8-byte header followed by the entries as whole CapfInfo records, so a change
    // to that struct changes the file's size.
    ASSERT_EQ(file.size(), 8u + 2 * sizeof(CapfInfo));

    // Stands in for a restart: the table is set up again and takes its entries, and the CFG mode,
    // from the file.
    capfTableInit();
    EXPECT_EQ(capfEntryCount(), 2);
    EXPECT_EQ(capfInitMode(), CAPF_TBL_CFG);
    CapfInfo got{};
    ASSERT_EQ(getCapfEntry(1, &got, nullptr), 0);
    EXPECT_STREQ(got.ip, "10.0.0.6");

    // Byte 4 of the header belongs to the entry count. Two records plus three more copies of the
    // first make five, so the size agrees with the claim and the limit of three is what decides.
    Bytes five = file;
    five[4] = 5;
    for (int i = 0; i < 3; ++i)   // five entries' worth of bytes
        five.insert(five.end(), file.begin() + 8, file.begin() + 8 + sizeof(CapfInfo));
    ASSERT_TRUE(kitpeers::writeFile(capf_cachePath(), five, 0600));
    EXPECT_EQ(loadCapfCache(), 0);
    EXPECT_EQ(capfEntryCount(), 3);
    EXPECT_TRUE(secLogCaptured("CAPF cache file has 5 entries, will load only 3"));

    // The header still announces two entries, but the second is 10 bytes short. The first one is
    // complete and is dropped all the same: a damaged file gives an empty table, not a partial
    // one.
    Bytes cut(file.begin(), file.end() - 10);
    ASSERT_TRUE(kitpeers::writeFile(capf_cachePath(), cut, 0600));
    EXPECT_EQ(loadCapfCache(), 1);
    EXPECT_EQ(capfEntryCount(), 0);
    EXPECT_NE(stat(capf_cachePath(), &sb), 0);

    // The file is intact again, so the missing trust list is the sole reason for its removal.
    // Unlike the cut file, this counts as a normal outcome and returns 0.
    ASSERT_TRUE(kitpeers::writeFile(capf_cachePath(), file, 0600));
    deleteCTL();
    EXPECT_EQ(loadCapfCache(), 0);
    EXPECT_EQ(capfEntryCount(), 0);
    EXPECT_NE(stat(capf_cachePath(), &sb), 0);
    EXPECT_TRUE(secLogCaptured("no CTL, deleting CAPF cache"));

    // The trust list was deleted above, so it has to be installed again before an entry can be
    // added.
    install();
    const CapfInfo in = info("10.0.0.4");
    ASSERT_EQ(addCapfEntry(&in, nullptr), 0);
    // Proves that the file was there before the clear; otherwise the check after it would pass
    // without showing anything.
    ASSERT_EQ(stat(capf_cachePath(), &sb), 0);
    clearCapfTable();
    EXPECT_NE(stat(capf_cachePath(), &sb), 0);
}

TEST_F(CapfTable, TheStatusKeepsWhatIsNotGivenAndAnEndWithoutActionIsASuccess) {
    // Index and address stay when not given; the end reason is always taken;
    // end reason 0 turns "in progress" into "Success".
    CapfStatus s = capfStatusGet();
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.endReason, -1);
    capfStatusSet("10.0.0.4", 2, -1);
    capfStatusSet(nullptr, 9, -1);
    s = capfStatusGet();
    EXPECT_STREQ(s.ip, "10.0.0.4");
    EXPECT_EQ(s.status, 9);
    // Here -1 stands for "no status given". The stored 9 would stay, but end reason 0 turns it
    // into 15.
    capfStatusSet(nullptr, -1, 0);
    s = capfStatusGet();
    EXPECT_EQ(s.status, 15);
    EXPECT_STREQ(capfStatusText(s.status), "Success");
    // The text has 22 characters, so the last two are lost. Status 16 comes with end reason 1 and
    // is kept as given, since the change to "Success" was seen for end reason 0.
    capfStatusSet("10.0.0.123456789012345", 16, 1);   // 20 characters kept
    s = capfStatusGet();
    EXPECT_EQ(strlen(s.ip), 20u);
    EXPECT_EQ(s.status, 16);
    EXPECT_EQ(s.endReason, 1);
}

TEST_F(CapfTable, AnIssuedCertificateIsCheckedStoredAsTheLscAndDeleted) {
    // The check takes only a certificate of the generated key; the first
    // store installs the LSC, the next updates it, the delete removes it; the
    // LSC-change flags follow.
    const lscfix::Files& f = lscfix::files();
    // keyA and certA belong together, and certB belongs to another key. The public half is
    // exported because the check compares a certificate with the generated key pair held in
    // CapfKeys.
    SecKitPkey* key = secKit_pkeyFromRsaDer(nullptr, f.keyA.data(), f.keyA.size());
    ASSERT_NE(key, nullptr);
    unsigned char* pub = nullptr;
    size_t pubLen = 0;
    ASSERT_EQ(secKit_rsaToPkcs1Der(key, 0, &pub, &pubLen), 0);
    // This struct just points at pub and at the fixture's key bytes. The const_cast is needed as
    // its private key field is not const; pub is released at the end of the test, the fixture's
    // bytes are not.
    CapfKeys keys{CAPF_CLNT_SUCCESS, 2048, pub, pubLen, const_cast<uint8_t*>(f.keyA.data()),
                  f.keyA.size()};
    // The flags last from one operation to the next, so they are cleared wherever a check must see
    // the effect of the following calls alone.
    capf_clnt_clear_lsc_flags();
    EXPECT_EQ(capf_clnt_check_cert(f.certB.data(), f.certB.size(), &keys), CAPF_CLNT_FAILED);
    EXPECT_EQ(capf_lsc_flags().failed, 1);
    EXPECT_EQ(capf_clnt_check_cert(f.certA.data(), f.certA.size(), &keys), CAPF_CLNT_SUCCESS);

    capf_clnt_clear_lsc_flags();
    ASSERT_EQ(secRes_lscPresent(), 0);
    ASSERT_EQ(capf_clnt_store_cert(f.certA.data(), f.certA.size(), f.keyA.data(), f.keyA.size()),
              CAPF_CLNT_SUCCESS);
    EXPECT_EQ(secRes_lscPresent(), 1);
    CapfLscFlags fl = capf_lsc_flags();
    EXPECT_EQ(fl.installed, 1);
    EXPECT_EQ(fl.updated, 0);
    // The same pair is stored again. What makes it an update is that an LSC is already present,
    // not that the content differs.
    ASSERT_EQ(capf_clnt_store_cert(f.certA.data(), f.certA.size(), f.keyA.data(), f.keyA.size()),
              CAPF_CLNT_SUCCESS);
    EXPECT_EQ(capf_lsc_flags().updated, 1);
    // A certificate that is not the key's: the store refuses it and keeps the LSC.
    EXPECT_EQ(capf_clnt_store_cert(f.certB.data(), f.certB.size(), f.keyA.data(), f.keyA.size()),
              CAPF_CLNT_FAILED);
    EXPECT_EQ(capf_lsc_flags().failed, 1);
    EXPECT_EQ(secRes_lscPresent(), 1);
    EXPECT_EQ(capf_clnt_del_cert(), CAPF_CLNT_SUCCESS);
    EXPECT_EQ(capf_lsc_flags().deleted, 1);
    EXPECT_EQ(secRes_lscPresent(), 0);
    // Without this the deleted flag from the call above would still be set. Deleting when there is
    // no LSC succeeds but raises no flag, so no change is reported.
    capf_clnt_clear_lsc_flags();
    EXPECT_EQ(capf_clnt_del_cert(), CAPF_CLNT_SUCCESS);   // nothing left to delete
    EXPECT_EQ(capf_lsc_flags().deleted, 0);
    secKit_clearFree(pub, pubLen);
    secKit_pkeyFree(key);
}


// ---- the operation's checks and the connection glue ------------------------------

int gSleptMs = 0;
// Adds up the requested waits without sleeping, so a test can check the exact total and takes no
// real time for it.
void virtualSleep(int ms) { gSleptMs += ms; }

// One call to runEnlistc() with its expected result. The entry field says whether a server is put
// in the table first, which is what the "no server" row leaves out.
struct StartRow {
    const char* what;
    bool entry;
    uint32_t mode, reason;
    const char* str;
    int rc;
    uint32_t subcode;
    int status, endReason;   // after the check
};

TEST_F(CapfTable, AStartIsCheckedForServerModeReasonAndStringBeforeItRuns) {
    // start 0 only checks: each refusal names its subcode and leaves its
    // status; strings of 4 to 10 characters and an empty one pass.
    install();
    capf_op_setSleep(virtualSleep);
    // The refused values lie just outside the limits: modes 0 and 4, reasons 0 and 5, lengths 3
    // and 11. A bad server, mode or reason leaves status 14 with end reason 0, while a bad string
    // leaves status 0 with end reason 2, so the two kinds can be told apart afterwards.
    const StartRow rows[] = {
        {"no server", false, 2, 1, "", 1, SEC_CAPF_NO_CAPF, 14, 0},
        {"mode 0", true, 0, 1, "", 1, SEC_CAPF_BAD_AUTH_MODE, 14, 0},
        {"mode 4", true, 4, 1, "", 1, SEC_CAPF_BAD_AUTH_MODE, 14, 0},
        {"reason 0", true, 1, 0, "", 1, SEC_CAPF_BAD_INIT_REASON, 14, 0},
        {"reason 5", true, 1, 5, "", 1, SEC_CAPF_BAD_INIT_REASON, 14, 0},
        {"3 characters", true, 1, 1, "123", 1, SEC_CAPF_BAD_AUTH_STR, 0, 2},
        {"11 characters", true, 1, 1, "12345678901", 1, SEC_CAPF_BAD_AUTH_STR, 0, 2},
        {"empty", true, 2, 1, "", 0, 0, 0, -1},
        {"4 characters", true, 1, 1, "1234", 0, 0, 0, -1},
        {"10 characters", true, 3, 4, "1234567890", 0, 0, 0, -1},
    };
    for (const StartRow& r : rows) {
        SCOPED_TRACE(r.what);
        // Every row starts from an empty table. The expected status does not carry over either:
        // "11 characters" ends with reason 2 and the "empty" row after it with -1.
        clearCapfTable();
        if (r.entry) {
            const CapfInfo e = info("10.0.0.4");
            ASSERT_EQ(addCapfEntry(&e, nullptr), 0);
        }
        SecErrOut err{};
        EXPECT_EQ(runEnlistc(r.mode, r.reason, r.str, 0, &err), r.rc);
        EXPECT_EQ(err.errClass, r.rc ? SEC_ERR_CAPF : SEC_ERR_NONE);
        EXPECT_EQ(err.subcode, r.subcode);
        EXPECT_EQ(capfStatusGet().status, r.status);
        EXPECT_EQ(capfStatusGet().endReason, r.endReason);
        EXPECT_EQ(capfOpRunning(), 0);   // a check leaves the client free
    }
    EXPECT_EQ(gSleptMs, 0);   // nothing ran, nothing waited
    capf_op_setSleep(nullptr);
}

TEST_F(CapfTable, ASecondStartWhileASessionExistsWaitsFiveAndAHalfSecondsAndIsBusy) {
    install();
    const CapfInfo e = info("10.0.0.4");
    ASSERT_EQ(addCapfEntry(&e, nullptr), 0);
    capf_op_setSleep(virtualSleep);
    gSleptMs = 0;
    // The session is created directly and not through runEnlistc(), so it exists but does no work,
    // and it stays in the way until it is cancelled.
    capf_clnt_set_ops(capf_clnt_vaultd_ops());
    ASSERT_EQ(capf_clnt_new_session("QDN00AABBCCDDEE", "", CAPF_CHOICE_LSC_FIRST, 0),
              CAPF_CLNT_SUCCESS);
    SecErrOut err{};
    // Even a start that just checks waits for the running session to end. The wait goes through
    // virtualSleep(), so its full length is counted below without being spent.
    EXPECT_EQ(runEnlistc(2, 1, "", 0, &err), 1);
    EXPECT_EQ(err.subcode, SEC_CAPF_RESOURCE_BUSY);
    EXPECT_STREQ(err.desc, "last CAPF session running");
    EXPECT_EQ(gSleptMs, 5500);
    capf_clnt_post_cancel();   // ends the idle session
    // The second start is meaningful once the session is gone. With the counter reset, it then has
    // to succeed without any wait at all.
    ASSERT_EQ(capf_clnt_session_exists(), 0);
    gSleptMs = 0;
    EXPECT_EQ(runEnlistc(2, 1, "", 0, &err), 0);
    EXPECT_EQ(gSleptMs, 0);
    capf_op_setSleep(nullptr);
}

// The proxy and the socket as a test scripts them.
struct FakeIo {
    std::string target;
    uint32_t appType = 0;
    // These start values differ from the 0, -1 and 0 the test expects, so the checks fail if the
    // connect hook was not called with them.
    int wait = 1, timeout = 0, tos = -1;
    // A real socket pair: the first descriptor is handed to the code under test as its connection,
    // the second is the far end.
    int pair[2] = {-1, -1};
    int connected = 0;            // what isConnected answers
    std::vector<int> writes;      // per call: -errno, or the bytes taken (0: all)
    // Index into writes and also the number of write calls made. It keeps counting past the end of
    // the script.
    size_t call = 0;
    std::string written;
    int slept = 0;
};
// The hooks are plain functions without a context argument, so they reach the running test's
// FakeIo through this pointer. It must be set before a hook can run and cleared after the hooks
// are removed.
FakeIo* gIo = nullptr;

// Keeps the arguments for the test to inspect and hands out the ready-made socket, so no proxy is
// needed.
int fakeConnect(uint32_t appType, const char* target, int wait, int timeout, int tos) {
    gIo->appType = appType;
    gIo->target = target;
    gIo->wait = wait;
    gIo->timeout = timeout;
    gIo->tos = tos;
    return gIo->pair[0];
}
// The scripted answers used here are 0 for connected, 2 for still in progress and 1 for refused.
int fakeIsConnected(int) { return gIo->connected; }
// Plays one step of the script per call. A negative step becomes errno with a result of -1, as a
// real write reports it; a call beyond the script takes all the data.
ssize_t fakeWrite(int, const void* data, size_t length) {
    const int w = gIo->call < gIo->writes.size() ? gIo->writes[gIo->call] : 0;
    ++gIo->call;
    if (w < 0) {
        errno = -w;
        return -1;
    }
    // A step larger than what is left is cut to the length offered, so the hook never claims more
    // bytes than it was given.
    const size_t n = w == 0 || static_cast<size_t>(w) > length ? length : static_cast<size_t>(w);
    gIo->written.append(static_cast<const char*>(data), n);
    return static_cast<ssize_t>(n);
}
// MSG_DONTWAIT makes an empty socket return at once with an error, where a plain recv could block
// the test.
ssize_t fakeRead(int fd, void* data, size_t length) { return recv(fd, data, length, MSG_DONTWAIT); }
void fakeSleep(int ms) { gIo->slept += ms; }

struct SendRow {
    const char* what;
    std::vector<int> writes;
    int rc;
    size_t calls;
    int slept;
    bool allTriesLog;
};

TEST_F(CapfTable, TheConnectionGoesThroughTheProxyAndASendTriesElevenTimes) {
    // Entry 0 without a port connects as CAPF to port 3804 without waiting;
    // the proxy's answer makes it connected; a send retries EAGAIN and EINTR
    // after 20 ms, continues a partial write after 50 ms, stops at another
    // error, and gives up after eleven tries.
    install();
    const CapfInfo e = info("10.0.0.4");
    ASSERT_EQ(addCapfEntry(&e, nullptr), 0);
    FakeIo fio;
    gIo = &fio;
    const CapfGlueIo hooks{fakeConnect, fakeIsConnected, fakeWrite, fakeRead, fakeSleep};
    capf_glue_set_io(&hooks);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fio.pair), 0);
    // The hooks and the socket pair are ready, but no connect has been made, so the send has to
    // fail.
    EXPECT_EQ(capf_clnt_send(reinterpret_cast<const uint8_t*>("12345678"), 8), CAPF_CLNT_FAILED);
    ASSERT_EQ(capf_clnt_connect(), fio.pair[0]);
    EXPECT_EQ(fio.target, "10.0.0.4:3804");
    EXPECT_EQ(fio.appType, static_cast<uint32_t>(CLNT_PROXY_APP_CAPF));
    EXPECT_EQ(fio.wait, 0);
    EXPECT_EQ(fio.timeout, -1);
    EXPECT_EQ(fio.tos, 0);
    EXPECT_EQ(capf_clnt_conn_state(), CAPF_CONN_CONNECTING);
    EXPECT_STREQ(capfStatusGet().ip, "10.0.0.4");
    // An answer of 2 leaves the state at connecting, so the caller can poll again; the 0 after it
    // completes the connection.
    fio.connected = 2;
    EXPECT_EQ(capf_clnt_poll_connect(), CAPF_CONN_CONNECTING);
    fio.connected = 0;
    EXPECT_EQ(capf_clnt_poll_connect(), CAPF_CONN_CONNECTED);

    // The last four bytes are one element in tag, length, value form: tag 7, length 1, value 2.
    // The 0, 4 before them matches their size.
    const uint8_t msg[12] = {85, 1, 0, 0, 0, 1, 0, 4, 7, 0, 1, 2};
    const int A = -EAGAIN;
    // EAGAIN and EINTR cost 2 x 20 = 40 ms. "In pieces" takes 5, 4 and the remaining 3 of 12
    // bytes, with 2 x 50 = 100 ms between them. Eleven EAGAIN cost 11 x 20 = 220 ms, so there is a
    // wait after the last try too, and the 0 that would have succeeded is not reached. EPIPE ends
    // the send at once.
    const SendRow rows[] = {
        {"whole", {}, CAPF_CLNT_SUCCESS, 1, 0, false},
        {"EAGAIN, EINTR, then whole", {A, -EINTR, 0}, CAPF_CLNT_SUCCESS, 3, 40, false},
        {"in pieces", {5, 4, 0}, CAPF_CLNT_SUCCESS, 3, 100, false},
        {"EAGAIN eleven times", {A, A, A, A, A, A, A, A, A, A, A, 0}, CAPF_CLNT_FAILED, 11, 220,
         true},
        {"a broken pipe", {-EPIPE, 0}, CAPF_CLNT_FAILED, 1, 0, false},
        {"short", {}, CAPF_CLNT_FAILED, 0, 0, false},
    };
    for (const SendRow& r : rows) {
        SCOPED_TRACE(r.what);
        fio.writes = r.writes;
        fio.call = 0;
        fio.written.clear();
        fio.slept = 0;
        // The log is cleared per row; otherwise the line from the eleven failed tries would also
        // be found in the rows after it.
        secLogCaptureClear();
        // A 7-byte message is refused before the write hook is called, hence the expected zero
        // calls.
        const size_t len = std::string(r.what) == "short" ? 7 : sizeof msg;
        EXPECT_EQ(capf_clnt_send(msg, len), r.rc);
        EXPECT_EQ(fio.call, r.calls);
        EXPECT_EQ(fio.slept, r.slept);
        EXPECT_EQ(secLogCaptured("** all send retries failed **"), r.allTriesLog);
        if (r.rc == CAPF_CLNT_SUCCESS) {
            // Comparing the collected bytes shows that a continued send resumes where the last one
            // stopped, with nothing repeated or skipped.
            EXPECT_EQ(fio.written, std::string(reinterpret_cast<const char*>(msg), sizeof msg));
        }
    }
    fio.slept = 0;
    capf_clnt_close();
    // Closing waits 100 ms through the sleep hook, which is why the counter was reset just before.
    EXPECT_EQ(fio.slept, 100);
    EXPECT_EQ(capf_clnt_sock(), -1);
    EXPECT_EQ(capf_clnt_conn_state(), CAPF_CONN_NONE);
    // The proxy's refusal: failed, and a connect without an entry is refused.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fio.pair), 0);
    close(fio.pair[1]);
    ASSERT_EQ(capf_clnt_connect(), fio.pair[0]);
    // An answer of 1 is final: the state becomes failed, and the connection still has to be closed
    // by the caller.
    fio.connected = 1;
    EXPECT_EQ(capf_clnt_poll_connect(), CAPF_CONN_FAILED);
    capf_clnt_close();
    clearCapfTable();
    EXPECT_EQ(capf_clnt_connect(), -1);
    // The hooks go first, since they use gIo without checking it.
    capf_glue_set_io(nullptr);
    gIo = nullptr;
}

TEST_F(CapfTable, TheCertificateListHoldsTheLscBeforeTheMicAsDerCopies) {
    // The LSC's entry carries its certificate and a private key the kit reads.
    const lscfix::Files& f = lscfix::files();
    // With no LSC stored there is no entry to return, which shows that the one found below comes
    // from storeLSC().
    EXPECT_EQ(capf_clnt_get_LSC(), nullptr);
    ASSERT_EQ(storeLSC(f.certA.data(), static_cast<uint32_t>(f.certA.size()), f.keyA.data(),
                       static_cast<uint32_t>(f.keyA.size())), 0);
    CapfCertParm* list = capf_clnt_get_cert();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->kind, CAPF_CERT_LSC);
    EXPECT_EQ(Bytes(list->cert, list->cert + list->certLen), f.certA);
    SecKitPkey* k = secKit_pkeyFromRsaDer(nullptr, list->privKey, list->privKeyLen);
    EXPECT_NE(k, nullptr);
    secKit_pkeyFree(k);
    // The MIC is optional here, as a test machine may have none. The comparison after this block
    // ties the second entry to the MIC's presence both ways.
    if (list->next) {
        EXPECT_EQ(list->next->kind, CAPF_CERT_MIC);
    }
    EXPECT_EQ(secRes_micPresent() != 0, list->next != nullptr);
    capf_clnt_free_cert_parm(list);
    deleteLSC();
}


// Atomic because the test moves the clock while the loop's thread reads it.
std::atomic<int64_t> gLoopMs{5000000};
int64_t loopNow() { return gLoopMs.load(); }

// Moves the loop's clock forward for good and wakes the loop so that it looks at its timers again.
// The loop works in its own thread, so the state is polled for up to 100 x 5 = 500 ms of real
// time; a false result takes that long. Successive calls add up.
bool expiresWithin(int64_t ms) {
    gLoopMs += ms;
    secLoop_wake();
    for (int i = 0; i < 100; ++i) {
        if (capf_clnt_timer_state() == CAPF_TMR_EXPIRED)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(CapfTable, TheSessionTimerIsOneLoopTimerOnTheLoopsClock) {
    // It expires once at its time, a restart replaces it, a stop cancels it,
    // and the session thread takes an expiry once.
    secLoop_setCmdPath((dir_ + "/cmd").c_str());
    secLoop_setExitMode(LOOP_EXIT_NONE);
    ASSERT_EQ(secLoop_init(), 0);
    secLoop_setClock(loopNow);
    std::thread loop([] { appLoop(); });
    // Timers are counted relative to this number, as the loop may hold some of its own.
    const int before = secLoop_numTimers();
    capf_clnt_start_timer(60);
    EXPECT_EQ(capf_clnt_timer_state(), CAPF_TMR_RUNNING);
    EXPECT_EQ(secLoop_numTimers(), before + 1);
    // 59,900 ms is just short of the 60 s timer; the 200 ms further on bring the total to 60,100
    // and it expires.
    EXPECT_FALSE(expiresWithin(59900));
    EXPECT_EQ(capf_clnt_take_expiry(), 0);
    EXPECT_TRUE(expiresWithin(200));
    EXPECT_EQ(secLoop_numTimers(), before);
    EXPECT_EQ(capf_clnt_take_expiry(), 1);
    EXPECT_EQ(capf_clnt_take_expiry(), 0);

    capf_clnt_start_timer(5);
    capf_clnt_restart_timer(30);
    EXPECT_EQ(secLoop_numTimers(), before + 1);
    // 6 s is past the first timer's 5 s, so no expiry here means the restart really replaced it.
    // 6,000 + 24,100 = 30,100 ms then passes the new 30 s.
    EXPECT_FALSE(expiresWithin(6000));
    EXPECT_TRUE(expiresWithin(24100));
    EXPECT_EQ(capf_clnt_take_expiry(), 1);

    capf_clnt_start_timer(5);
    capf_clnt_stop_timer();
    EXPECT_EQ(secLoop_numTimers(), before);
    EXPECT_FALSE(expiresWithin(6000));
    EXPECT_EQ(capf_clnt_timer_state(), CAPF_TMR_NONE);
    // The thread has to be joined before the loop is cleaned up, and the test clock is taken away
    // last, when nothing can read it.
    secLoop_requestExit();
    loop.join();
    secLoop_cleanup(0);
    secLoop_setClock(nullptr);
}

TEST_F(CapfTable, AVerboseDumpOfASentMessageWithholdsTheAuthStringAndKeyData) {
    // The header and the other IEs are dumped; IE 11 and IE 6 only by length.
    install();
    const CapfInfo e = info("10.0.0.4");
    ASSERT_EQ(addCapfEntry(&e, nullptr), 0);
    FakeIo fio;
    gIo = &fio;
    const CapfGlueIo hooks{fakeConnect, fakeIsConnected, fakeWrite, fakeRead, fakeSleep};
    capf_glue_set_io(&hooks);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fio.pair), 0);
    ASSERT_EQ(capf_clnt_connect(), fio.pair[0]);
    // FakeIo answers 0 from the start, so the first poll already reports the connection.
    ASSERT_EQ(capf_clnt_poll_connect(), CAPF_CONN_CONNECTED);
    CapfIe* head = capfIeAddDeviceName(nullptr, "QDNABCDEF");
    // head stays the start of the list and is what gets built and freed; last is just the element
    // the signature is appended to.
    CapfIe* last = capfIeAddAuthStr(head, "4711SECRET");
    const uint8_t sig[4] = {0xde, 0xad, 0xbe, 0xef};
    ASSERT_NE(capfIeAddData(last, sig, sizeof sig), nullptr);
    uint8_t* msg = nullptr;
    size_t len = 0;
    ASSERT_EQ(capfMsgBuild(CAPF_MSG_AUTH_RES, 7, head, &msg, &len), CAPF_BUILD_OK);
    // The built message is a buffer of its own, so the elements can go before it is sent. It is
    // released separately with capfFree().
    capfIeFree(head);
    capf_set_verbose(1);
    secLogCaptureClear();
    EXPECT_EQ(capf_clnt_send(msg, len), CAPF_CLNT_SUCCESS);
    capf_set_verbose(0);
    EXPECT_TRUE(secLogCaptured("tx AUTH_RES"));
    // "4711SECRET" has 10 characters and the length includes the terminator, which makes 11. The
    // two checks for hex bytes further down make sure the values don't show up in the dump in
    // another form.
    EXPECT_TRUE(secLogCaptured("IE 11: 11 byte (withheld)"));
    EXPECT_TRUE(secLogCaptured("IE 6: 4 byte (withheld)"));
    EXPECT_TRUE(secLogCaptured("51 44 4E"));           // "QDN" is dumped
    EXPECT_FALSE(secLogCaptured("53 45 43 52 45 54"));  // "SECRET" is not
    EXPECT_FALSE(secLogCaptured("DE AD BE EF"));
    capfFree(msg);
    capf_clnt_close();
    capf_glue_set_io(nullptr);
    gIo = nullptr;
}

}  // namespace
