// The trust-list library over trust lists of the signed-file builder, signed
// by the openssl command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "ctl_util.h"
#include "sec_log.h"
#include "sec_kit.h"
#include "sec_log_capture.h"
#include "sgn_fixture.h"

namespace {

using sgnfix::Bytes;
using sgnfix::q;

// Records and, unless a test says otherwise, list headers carry this issuer, so the serial alone
// decides which record a signer refers to.
constexpr const char* kIssuer = "CN=Test CA;O=Example";

// One record of a trust list: role, key name (pki.py key), serial, DNS name.
struct Rec {
    int role;
    std::string key;
    std::string serial;
    std::string dns;
    std::string extra;   // more JSON members
};

// The library under test keeps process-wide state, such as the directory, the table and the
// settings, so SetUp resets it before each test. The folder and the signing keys are made once and
// shared by the whole suite.
class Ctl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        f_ = new sgnfix::Folder();
        for (const char* k : {"sast", "sast2", "hvm", "tftp"})
            ASSERT_TRUE(sgnfix::makeKey(*f_, k));
    }
    static void TearDownTestSuite() {
        delete f_;
        f_ = nullptr;
    }
    // Each test gets a directory of its own, ctl1/, ctl2/ and so on, set before ctlFactoryReset
    // runs. The result of making dl is ignored because it exists from the second test on. The log
    // capture is cleared last, so that tests do not see messages of the set-up.
    void SetUp() override {
        static int n = 0;
        dir_ = at("ctl" + std::to_string(++n) + "/");
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        ASSERT_EQ(ctlSetDirectory(dir_.c_str()), 0);
        mkdir(at("dl").c_str(), 0755);
        ctlSetDownloadPath(at("dl/CTLFile.tlv").c_str());
        ctlFactoryReset();
        ctlSetRefuseRollback(0);
        fileAuth_setChunkPauseMs(0);
        secLog_setTestSink(secLogCaptureSink);
        secSetSyslog(1);
        secLogCaptureClear();
    }
    void TearDown() override {
        ctlFactoryReset();
        ctlSetDownloadPath(nullptr);
        fileAuth_setChunkPauseMs(5);
        secLog_setTestSink(nullptr);
        secSetSyslog(0);
    }
    static std::string at(const std::string& n) { return f_->at(n); }
    // Turns the records into the JSON array the builder takes. An empty dns or key leaves that
    // member out altogether, which gives a record without a name or public key. extra goes in as
    // raw JSON, so it must be whole members such as "reclen": 30.
    static std::string records(const std::vector<Rec>& recs) {
        std::string out = "[";
        for (size_t i = 0; i < recs.size(); ++i) {
            const Rec& r = recs[i];
            out += std::string(i ? ", " : "") + "{\"role\": " + std::to_string(r.role) +
                   ", \"issuer\": " + q(kIssuer) + ", \"serial\": " + q(r.serial) +
                   ", \"subject\": " + q("CN=" + r.key + ";OU=Test;O=Example") +
                   (r.dns.empty() ? "" : ", \"dns\": " + q(r.dns)) +
                   (r.key.empty() ? "" : ", \"pubkey\": " + q(at(r.key) + ".pem")) +
                   (r.extra.empty() ? "" : ", " + r.extra) + "}";
        }
        return out + "]";
    }
    // A trust list signed by key `by`, naming serial `bySerial` and issuer
    // `issuer` in its header.
    static Bytes list(const std::string& out, const std::vector<Rec>& recs, const std::string& by,
                      const std::string& bySerial, uint32_t ts, const std::string& more = "",
                      const std::string& issuer = kIssuer) {
        // The file is written under `out` and its bytes are returned, so a test can use either.
        // The signed name is CTLFile.tlv whatever `out` is, so a list built as a.tlv still passes
        // when validate() hands it over under its default name.
        return sgnfix::build("{\"out\": " + q(at(out)) + ", \"key\": " + q(at(by) + ".pem") +
                             ", \"filename\": \"CTLFile.tlv\", \"timestamp\": " +
                             std::to_string(ts) + ", \"signer\": {\"name\": \"CN=SAST\", " +
                             "\"serial\": " + q(bySerial) + ", \"issuer\": " + q(issuer) +
                             "}, \"ctl\": " + records(recs) + (more.empty() ? "" : ", " + more) +
                             "}");
    }
    // SAST 01, HVM 02 and TFTP 03, in this order: tests rely on these serials, on the index of a
    // record and on the count of 3.
    static std::vector<Rec> base() {
        return {{0, "sast", "01", "sast.example.com", ""},
                {1, "hvm", "02", "hvm.example.com", "\"ip\": \"10.0.0.2\""},
                {3, "tftp", "03", "tftp.example.com", ""}};
    }
    // The table's entries point into `file`, so the caller must keep those bytes alive as long as
    // it uses the table. Parsing starts behind the header, whose length comes from
    // memFileGetHdrLen.
    static CtlTable parse(const Bytes& file, int* rc, int* flag = nullptr) {
        CtlTable t{};
        int hdr = 0;
        EXPECT_EQ(memFileGetHdrLen(file.data(), static_cast<int>(file.size()), &hdr), 0);
        *rc = ctlParseRecords(&t, file.data() + hdr, static_cast<int>(file.size()) - hdr, flag);
        return t;
    }
    // Hands the list over under a path ending in `name`, which has to agree with the signed name,
    // and installs the list when it is accepted.
    static int validate(const Bytes& file, const std::string& name = "CTLFile.tlv") {
        return CTL_ValidateSignedCTL(at(name).c_str(), file.data(), static_cast<int>(file.size()));
    }
    static bool sameFile(const std::string& path, const Bytes& b) {
        return kitpeers::readFile(path) == b;
    }
    static bool exists(const std::string& path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0;
    }
    std::string dir_;
    static sgnfix::Folder* f_;
};
sgnfix::Folder* Ctl::f_ = nullptr;

TEST_F(Ctl, RecordsParseIntoTheTableWithRolesAddressesAndTheTftpKeyFlag) {
    // Three records give three entries pointing into the bytes; the TFTP
    // record's key sets the flag.
    const Bytes file = list("p.tlv", base(), "sast", "01", 100);
    int rc = -1, flag = 0;
    const CtlTable t = parse(file, &rc, &flag);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(t.count, 3);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(t.entry[1].role, CTL_ROLE_HVM);
    EXPECT_EQ(t.entry[1].ip, 0x0A000002u);
    EXPECT_STREQ(reinterpret_cast<const char*>(t.entry[0].dns.value), "sast.example.com");
    // 16 characters and the NUL, which counts as part of the value.
    EXPECT_EQ(t.entry[0].dns.len, 17u);
    EXPECT_GE(t.entry[0].dns.value, file.data());
    EXPECT_LT(t.entry[0].dns.value, file.data() + file.size());
    EXPECT_GT(t.entry[2].pubkey.len, 200u);
    EXPECT_EQ(CTL_FindByRoleAndIPAddress(&t, CTL_ROLE_HVM, inet_addr("10.0.0.2")), &t.entry[1]);
    EXPECT_EQ(CTL_FindByRoleAndIPAddress(&t, CTL_ROLE_TFTP, inet_addr("10.0.0.2")), nullptr);
    EXPECT_STREQ(ctlRoleName(2), "HVM_TFTP");
    EXPECT_STREQ(ctlRoleName(5), "unknown");
    // Without a TFTP or HVM_TFTP key there is no flag.
    const Bytes noTftp = list("p2.tlv", {{0, "sast", "01", "", ""}, {3, "", "03", "t", ""}},
                              "sast", "01", 100);
    // flag still holds 1 from the first list, so the 0 checked next shows that the parser clears
    // it and does not just leave it alone.
    parse(noTftp, &rc, &flag);
    EXPECT_EQ(flag, 0);
}

struct ParseRow {
    const char* what;
    std::vector<Rec> recs;
    int rc;
    int count;
};

TEST_F(Ctl, MalformedRecordsEndTheParseAndUnknownRolesAreDropped) {
    // A record starting with tag 2 fails with 1; role 9 and a record without
    // a role are dropped; 40 records give 32; wrong lengths 2 and 3.
    std::vector<Rec> forty;
    // Serials "10" to "49"; the 8 records past the table's 32 places are dropped without an error.
    for (int i = 0; i < 40; ++i)
        forty.push_back({1, "", std::to_string(10 + i), "h" + std::to_string(i), ""});
    // Rows with a result other than 0 expect a count of 0, even where a good record came first as
    // in the first row. Both 4000 and 4097 reach past the data, but 4097 gives 2: the 4096 limit
    // is tested before the fit.
    const ParseRow rows[] = {
        {"first tag 2", {{0, "sast", "01", "", ""}, {1, "", "02", "x", "\"first_tag\": 2"}}, 1, 0},
        {"role 9 dropped", {{0, "sast", "01", "", ""}, {9, "", "02", "x", ""}, {1, "", "03", "y", ""}},
         0, 2},
        {"40 records", forty, 0, 32},
        {"record length one short", {{1, "", "02", "x", "\"reclen\": 30"}}, 3, 0},
        {"record length past the data", {{1, "", "02", "x", "\"reclen\": 4000"}}, 3, 0},
        {"record longer than 4096", {{1, "", "02", "x", "\"reclen\": 4097"}}, 2, 0},
        {"an unknown tag skipped", {{1, "", "02", "x", "\"extra\": [[77, \"0102\"]]"}}, 0, 1},
        {"a zero-length value", {{1, "", "02", "", "\"extra\": [[2, \"\"]]"}}, 0, 1},
    };
    for (const ParseRow& r : rows) {
        SCOPED_TRACE(r.what);
        const Bytes file = list("m.tlv", r.recs, "sast", "01", 100);
        int rc = -1;
        const CtlTable t = parse(file, &rc);
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(t.count, r.count);
    }
    // A RECORD_LENGTH whose value is 3 bytes.
    const uint8_t rec[] = {1, 0, 3, 0, 8, 0, 4, 0, 2, 0, 1};
    CtlRecord e;
    int rl = 0;
    EXPECT_EQ(parseCTLRecord(&e, rec, sizeof rec, &rl), CTL_LIB_INVALID_RECORD_LENGTH);
    EXPECT_EQ(parseCTLRecord(nullptr, rec, sizeof rec, &rl), CTL_LIB_INVALID_ARG);
    // A role value of one byte is no role.
    const uint8_t shortRole[] = {1, 0, 2, 0, 9, 4, 0, 1, 0};
    EXPECT_EQ(parseCTLRecord(&e, shortRole, sizeof shortRole, &rl), CTL_LIB_UNKNOWN_ROLE);
    // The length comes back although the role is unknown: 9 is the size of the whole array. That
    // lets a parser step over a dropped record to the next one.
    EXPECT_EQ(rl, 9);
}

TEST_F(Ctl, LookupsMatchWholeDnsNamesIssuersInAnyCaseAndRolesThatInclude) {
    // A DNS prefix does not match; HVM and TFTP lookups find HVM_TFTP;
    // an issuer in other case with a leading '/' finds the record.
    const Bytes file = list("l.tlv",
                            {{0, "sast", "01", "sast.example.com", ""},
                             {2, "hvm", "02", "both.example.com", ""},
                             {7, "", "07", "web.example.com", ""}},
                            "sast", "01", 100);
    int rc = -1;
    const CtlTable t = parse(file, &rc);
    ASSERT_EQ(rc, 0);
    const std::string both = "both.example.com";
    EXPECT_EQ(CTL_FindByRoleAndDnsName(&t, CTL_ROLE_HVM, both.c_str(), both.size() + 1),
              &t.entry[1]);
    EXPECT_EQ(CTL_FindByRoleAndDnsName(&t, CTL_ROLE_TFTP, both.c_str(), both.size() + 1),
              &t.entry[1]);
    EXPECT_EQ(CTL_FindByRoleAndDnsName(&t, CTL_ROLE_SAST, both.c_str(), both.size() + 1), nullptr);
    // 12 characters and the NUL make 13, so only the lack of ".com" can cause the mismatch.
    EXPECT_EQ(CTL_FindByRoleAndDnsName(&t, CTL_ROLE_HVM, "both.example", 13), nullptr);
    EXPECT_EQ(CTL_FindByRoleAndDnsName(&t, CTL_ROLE_HTTPS, "web.example.com", 16), &t.entry[2]);
    const std::string other = "/cn=test ca;o=EXAMPLE";
    const uint8_t serial[] = {0x02};
    EXPECT_EQ(CTL_FindByIssuerAndSerial(&t, reinterpret_cast<const uint8_t*>(other.data()),
                                        other.size(), serial, 1),
              &t.entry[1]);
    // Serials compare byte by byte: 00 02 is the same number as 02 but does not match.
    const uint8_t longer[] = {0x00, 0x02};
    EXPECT_EQ(CTL_FindByIssuerAndSerial(&t, reinterpret_cast<const uint8_t*>(other.data()),
                                        other.size(), longer, 2),
              nullptr);
    const auto u = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
    EXPECT_EQ(ctlNameCmp(u("/a=b"), 4, u("A=B"), 3), 0);
    EXPECT_EQ(ctlNameCmp(u("a=b"), 3, u("/A=B"), 5), 0);   // the NUL ends the text
    // Only one leading '/' is skipped; a second one counts as text.
    EXPECT_EQ(ctlNameCmp(u("//a=b"), 5, u("a=b"), 3), CTL_LIB_BAD_SIGNER);
    EXPECT_EQ(ctlNameCmp(u("a=b"), 3, u("a=c"), 3), CTL_LIB_BAD_SIGNER);
    EXPECT_EQ(ctlNameCmp(u(""), 0, u("a"), 1), CTL_LIB_INVALID_ARG);
    // The one hit is the HVM_TFTP record, since a list by role takes in the combined role too. The
    // caller has to free the list.
    CtlList* l = CTL_ListByRole(&t, CTL_ROLE_HVM);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count, 1);
    CTL_FreeList(l);
    CtlTable copy = t;
    EXPECT_EQ(CTL_CompareTables(&t, &copy), 0);
    copy.count = 2;
    EXPECT_EQ(CTL_CompareTables(&t, &copy), CTL_LIB_BAD_SIGNER);
    FileSigner s;
    memset(&s, 0, sizeof s);
    uint32_t ts = 0;
    // Success returns not 0 but the number stored high byte first in bytes 8 and 9 of the file.
    // s.der is then the public key of sast, whose record in t has the issuer and serial named in
    // the header.
    EXPECT_EQ(CTL_GetFileSigner(file.data(), static_cast<int>(file.size()), &t, &s, &ts),
              (file[8] << 8) | file[9]);
    EXPECT_EQ(ts, 100u);
    EXPECT_EQ(s.keyForm, FA_KEY_DER_PKCS1);
    EXPECT_EQ(Bytes(s.der.p, s.der.p + s.der.len), kitpeers::readFile(at("sast.pub.der")));
    EXPECT_EQ(CTL_GetFileSigner(file.data(), 99, &t, &s, &ts), -1);
}

TEST_F(Ctl, AnEntryGivesAKeyObjectFromItsKeyOrItsCertificate) {
    // The HVM's PKCS#1 key, a CAPF entry's certificate; an entry not in the
    // list or a given key that does not parse give none.
    ASSERT_TRUE(kitpeers::pki("cert " + kitpeers::quote(at("capf")) + " --subject /CN=CAPF"));
    std::vector<Rec> recs = base();
    recs.push_back({4, "", "04", "capf.example.com", "\"cert\": " + q(at("capf.der"))});
    recs.back().key.clear();
    ASSERT_EQ(validate(list("k.tlv", recs, "sast", "01", 5)), CTL_LIB_INSTALLED);
    // Names a signer by issuer and serial only; keyForm stays 0, so the key has to come from the
    // installed list. Serials are read as hex, and the caller must free the key object returned.
    auto keyOf = [](const char* serial) {
        static FileSigner s;
        memset(&s, 0, sizeof s);
        static const std::string iss = kIssuer;
        static uint8_t ser[1];
        ser[0] = static_cast<uint8_t>(std::stoi(serial, nullptr, 16));
        s.issuer = FaBytes{reinterpret_cast<const uint8_t*>(iss.data()), iss.size()};
        s.serial = FaBytes{ser, 1};
        return ctlPubKey_to_EVP_PKEY(&s);
    };
    SecKitPkey* hvm = keyOf("02");
    ASSERT_NE(hvm, nullptr);
    // 256 bytes is the modulus of a 2048-bit RSA key.
    EXPECT_EQ(secKit_pkeySize(hvm), 256);
    secKit_pkeyFree(hvm);
    SecKitPkey* capf = keyOf("04");
    ASSERT_NE(capf, nullptr);
    SecKitCert* c = secKit_certFromDer(nullptr, kitpeers::readFile(at("capf.der")).data(),
                                       kitpeers::readFile(at("capf.der")).size());
    SecKitPkey* want = secKit_certPubkey(c);
    EXPECT_EQ(secKit_pkeySize(capf), secKit_pkeySize(want));
    secKit_pkeyFree(want);
    secKit_certFree(c);
    secKit_pkeyFree(capf);
    EXPECT_EQ(keyOf("09"), nullptr);
    // This signer carries its own key bytes instead of naming a record. Junk bytes, a keyForm of 7
    // and a null signer each give no key.
    FileSigner given{};
    const uint8_t junk[] = {0x30, 0x00};
    given.keyForm = FA_KEY_DER_PKCS1;
    given.der = FaBytes{junk, sizeof junk};
    EXPECT_EQ(ctlPubKey_to_EVP_PKEY(&given), nullptr);
    EXPECT_TRUE(secLogCaptured("FA_KEY_DER_PKCS1 to RSA failed"));
    given.keyForm = 7;
    EXPECT_EQ(ctlPubKey_to_EVP_PKEY(&given), nullptr);
    EXPECT_EQ(ctlPubKey_to_EVP_PKEY(nullptr), nullptr);
}

struct InstallRow {
    const char* what;
    const char* by;        // key of the new list's signer
    const char* serial;    // the serial its header names
    uint32_t ts;
    bool otherContent;     // the new list has a fourth record
    bool refuse;           // vaultd.ctl.refuseRollback
    int rc;
    bool warned;           // "not newer" logged
};

TEST_F(Ctl, AnUpdateNeedsTheInstalledSastAndAnOlderListFollowsTheSetting) {
    // Over an installed list of time 1000, each new list gives its result;
    // a refused or unchanged one leaves the files and the table as they were.
    const InstallRow rows[] = {
        {"identical", "sast", "01", 1000, false, false, 0, false},
        {"later time stamp, same records", "sast", "01", 2000, false, false, 20, false},
        {"later with other records", "sast", "01", 2000, true, false, 20, false},
        {"earlier", "sast", "01", 500, true, false, 20, true},
        {"earlier, refused", "sast", "01", 500, true, true, 9, true},
        {"same time other content", "sast", "01", 1000, true, false, 20, true},
        {"same time other content, refused", "sast", "01", 1000, true, true, 9, true},
        {"signed by the installed HVM", "hvm", "02", 2000, true, false, 8, false},
        {"signed by a SAST not installed", "sast2", "09", 2000, true, false, 8, false},
        {"the installed SAST's serial, another key", "sast2", "01", 2000, true, false, 10, false},
    };
    std::vector<Rec> recs = base();
    for (const InstallRow& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from nothing, so `first` has no earlier list to be checked against. The
        // row's own refusal setting is applied only once `first` is in place.
        ctlFactoryReset();
        ctlSetRefuseRollback(0);
        const Bytes first = list("first.tlv", recs, "sast", "01", 1000);
        ASSERT_EQ(validate(first), CTL_LIB_INSTALLED);
        struct stat before {};
        ASSERT_EQ(stat(ctlFilePath(), &before), 0);
        std::vector<Rec> next = recs;
        if (r.otherContent)
            next.push_back({1, "", "05", "new.example.com", ""});
        // With other content the new list has 3 + 2 = 5 records, the last a SAST with key sast2
        // and serial 09. The row signed by that key still gives 8: the signer is looked up in the
        // installed list, not in the new one. Without other content the record is taken off again
        // and 3 remain.
        next.push_back({0, "sast2", "09", "", ""});
        if (!r.otherContent)
            next.pop_back();
        const Bytes file = list("next.tlv", next, r.by, r.serial, r.ts);
        ctlSetRefuseRollback(r.refuse ? 1 : 0);
        secLogCaptureClear();
        EXPECT_EQ(validate(file), r.rc);
        EXPECT_EQ(secLogCaptured("not newer than installed"), r.warned);
        EXPECT_FALSE(exists(ctlBakPath()));
        const uint32_t ts = ctlTimestamp();
        // Held to the end of this round, so it is released before the next ctlFactoryReset.
        CtlReadLock g;
        if (r.rc == CTL_LIB_INSTALLED) {
            EXPECT_TRUE(sameFile(ctlFilePath(), file));
            EXPECT_EQ(g.table().count, next.size());
            EXPECT_EQ(ts, r.ts);
        } else {
            EXPECT_TRUE(sameFile(ctlFilePath(), first));
            EXPECT_EQ(g.table().count, recs.size());
            EXPECT_EQ(ts, 1000u);
            struct stat after {};
            ASSERT_EQ(stat(ctlFilePath(), &after), 0);
            // Equal bytes would not reveal a rewrite with the same content; the same inode and
            // modification time show that the file was neither replaced nor written again.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
    }
}

TEST_F(Ctl, AFirstInstallNeedsASastOfTheNewListItself) {
    // Signed by its own SAST 20; by its own HVM, or by a key it does not
    // list, 8; tampered 10; malformed records 4; too short 7.
    EXPECT_EQ(validate(list("a.tlv", base(), "hvm", "02", 1)), CTL_LIB_BAD_SIGNER);
    EXPECT_EQ(validate(list("b.tlv", base(), "sast2", "09", 1)), CTL_LIB_BAD_SIGNER);
    Bytes tampered = list("c.tlv", base(), "sast", "01", 1);
    // One flipped bit in the last record: the signer, named in the header and listed first, is
    // still found, and the signature check catches the change.
    tampered[tampered.size() - 1] ^= 1;
    EXPECT_EQ(validate(tampered), CTL_LIB_VALIDATION_FAILED);
    std::vector<Rec> bad = base();
    bad[2].extra = "\"first_tag\": 2";
    EXPECT_EQ(validate(list("d.tlv", bad, "sast", "01", 1)), CTL_LIB_NO_SIGNER);
    const Bytes good = list("e.tlv", base(), "sast", "01", 1);
    EXPECT_EQ(CTL_ValidateSignedCTL("x", good.data(), 99), CTL_LIB_INVALID_ARG);
    EXPECT_EQ(validate(good, "other.tlv"), CTL_LIB_VALIDATION_FAILED);   // the name is signed
    // None of the refused lists left a file, so the next install is again a first one, checked
    // against its own SAST.
    EXPECT_FALSE(exists(ctlFilePath()));
    EXPECT_EQ(validate(good), CTL_LIB_INSTALLED);
    EXPECT_TRUE(sameFile(ctlFilePath(), good));
    EXPECT_EQ(ctlTftpKeyFlag(), 1);
    CtlReadLock g;
    EXPECT_EQ(g.table().count, 3);
    uint8_t md5[16];
    ASSERT_EQ(PK_compute_md5_hash(md5, good.data(), good.size()), 1);
    EXPECT_EQ(memcmp(g.md5(), md5, 16), 0);
}

TEST_F(Ctl, TheDownloadIsCheckedInstalledAndDeleted) {
    // No download: 18 with last result 23; a download installs (20) and is
    // gone after; the same again gives 0.
    EXPECT_EQ(ctlUpdateFromDownload(), CTL_LIB_REQUEST_FAILED);
    // The return value says only that the request failed; ctlLastResult() keeps the reason.
    EXPECT_EQ(ctlLastResult(), CTL_LIB_NO_DOWNLOAD);
    const Bytes file = list("dl/CTLFile.tlv", base(), "sast", "01", 7);
    EXPECT_EQ(ctlUpdateFromDownload(), CTL_LIB_INSTALLED);
    EXPECT_FALSE(exists(at("dl/CTLFile.tlv")));
    // The install above deleted the download, so the same list is built again; it matches the
    // installed one, which gives 0.
    list("dl/CTLFile.tlv", base(), "sast", "01", 7);
    EXPECT_EQ(ctlUpdateFromDownload(), CTL_LIB_OK);
    EXPECT_FALSE(exists(at("dl/CTLFile.tlv")));
    Bytes bad = file;
    bad[200] ^= 1;
    ASSERT_TRUE(kitpeers::writeFile(at("dl/CTLFile.tlv"), bad));
    EXPECT_EQ(ctlUpdateFromDownload(), CTL_LIB_REQUEST_FAILED);
    EXPECT_EQ(ctlLastResult(), CTL_LIB_VALIDATION_FAILED);
    EXPECT_TRUE(sameFile(ctlFilePath(), file));
}

TEST_F(Ctl, AtStartTheInstalledListLoadsOnlyWhenItVerifies) {
    // No file 1; a good file 0; a tampered one 18 with last result 16 and an
    // empty table; a left-over backup replaces the file and is deleted.
    EXPECT_EQ(ctlInit(), 1);
    const Bytes good = list("g.tlv", base(), "sast", "01", 5);
    // Written straight to the installed path, past CTL_ValidateSignedCTL, so ctlInit has to do the
    // verifying itself.
    ASSERT_TRUE(kitpeers::writeFile(ctlFilePath(), good));
    EXPECT_EQ(ctlInit(), 0);
    {
        CtlReadLock g;
        EXPECT_EQ(g.table().count, 3);
    }
    EXPECT_EQ(ctlTimestamp(), 5u);
    Bytes bad = good;
    bad[bad.size() - 2] ^= 1;
    ASSERT_TRUE(kitpeers::writeFile(ctlFilePath(), bad));
    secLogCaptureClear();
    EXPECT_EQ(ctlInit(), CTL_LIB_REQUEST_FAILED);
    EXPECT_EQ(ctlLastResult(), CTL_LIB_VERIFY_FAILED);
    EXPECT_TRUE(secLogCaptured("CTL failed verification"));
    {
        CtlReadLock g;
        // The table from the earlier successful ctlInit is emptied, so a list that fails to verify
        // leaves no old entries in use.
        EXPECT_EQ(g.table().count, 0);
    }
    // The tampered file is still in place, so the result of 0 can only come from the backup.
    ASSERT_TRUE(kitpeers::writeFile(ctlBakPath(), good));
    EXPECT_EQ(ctlInit(), 0);
    EXPECT_TRUE(sameFile(ctlFilePath(), good));
    EXPECT_FALSE(exists(ctlBakPath()));
    // A list signed by its HVM does not load.
    ASSERT_TRUE(kitpeers::writeFile(ctlFilePath(), list("h.tlv", base(), "hvm", "02", 5)));
    // The signature is good and its signer is in the list, but that signer's role is HVM, and a
    // list counts only when a SAST signed it.
    EXPECT_EQ(ctlInit(), CTL_LIB_REQUEST_FAILED);
}

TEST_F(Ctl, SignedFilesVerifyOnlyWithASastOrTftpEntryOfTheInstalledList) {
    // diskVerifyFile: the SAST and the TFTP key sign files (0); the HVM's
    // key 8; a signer the list lacks 16; no list 16.
    const std::string spec = ", \"filename\": \"cfg.xml\", \"content\": \"0102030405\"";
    auto file = [&](const std::string& out, const std::string& key, const std::string& serial) {
        sgnfix::build("{\"out\": " + q(at(out)) + ", \"key\": " + q(at(key) + ".pem") + spec +
                      ", \"signer\": {\"name\": \"x\", \"serial\": " + q(serial) +
                      ", \"issuer\": " + q(kIssuer) + "}}");
        return at(out);
    };
    const std::string bySast = file("s.sgn", "sast", "01");
    int hdr = 0;
    faLock();
    // Without an installed list this file gives 16; after the install the same file gives 0 in the
    // first row below.
    EXPECT_EQ(diskVerifyFile(bySast.c_str(), "cfg.xml", &hdr), FA_SIGNER_NOT_IN_CTL);
    faUnlock();
    ASSERT_EQ(validate(list("i.tlv", base(), "sast", "01", 5)), CTL_LIB_INSTALLED);
    // The HVM is in the list but has the wrong role, hence 8; sast2 has no record there, hence 16.
    const struct { std::string path; int rc; } rows[] = {
        {bySast, 0},
        {file("t.sgn", "tftp", "03"), 0},
        {file("h.sgn", "hvm", "02"), FA_BAD_SIGNER},
        {file("n.sgn", "sast2", "09"), FA_SIGNER_NOT_IN_CTL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        // The check between faLock and faUnlock is an EXPECT: a failing ASSERT would return from
        // the test with the lock still held.
        faLock();
        EXPECT_EQ(diskVerifyFile(r.path.c_str(), "cfg.xml", &hdr), r.rc);
        faUnlock();
    }
}

TEST_F(Ctl, FileCopiesKeepTheirLimits) {
    // 32 to 32,768 bytes copy; shorter or longer 15; a missing source 12
    // and no destination left behind.
    ASSERT_TRUE(kitpeers::writeFile(at("c32"), Bytes(32, 1)));
    ASSERT_TRUE(kitpeers::writeFile(at("c31"), Bytes(31, 1)));
    ASSERT_TRUE(kitpeers::writeFile(at("cbig"), Bytes(kCtlMaxFileLen + 1, 1)));
    EXPECT_EQ(ctlFileCopy(at("c32").c_str(), at("d32").c_str()), 0);
    EXPECT_EQ(kitpeers::readFile(at("d32")), Bytes(32, 1));
    EXPECT_EQ(ctlFileCopy(at("c31").c_str(), at("d31").c_str()), CTL_LIB_COPY_FAILED);
    EXPECT_EQ(ctlFileCopy(at("cbig").c_str(), at("dbig").c_str()), CTL_LIB_COPY_FAILED);
    // d32 exists from the first copy, so this also shows that a failed copy removes an older
    // destination; the check for d32 below depends on it.
    EXPECT_EQ(ctlFileCopy(at("none").c_str(), at("d32").c_str()), CTL_LIB_FILE_NOT_FOUND);
    EXPECT_FALSE(exists(at("d31")));
    EXPECT_FALSE(exists(at("d32")));
    EXPECT_EQ(ctlFileCopy(at("c32").c_str(), at("no/such").c_str()), CTL_LIB_FILE_NOT_FOUND);
    EXPECT_EQ(ctlSetDirectory(std::string(226, 'a').c_str()), CTL_LIB_PATH_TOO_LONG);
    EXPECT_EQ(ctlSetFilename(std::string(31, 'a').c_str()), CTL_LIB_NAME_TOO_LONG);
    // The filename is process-wide and SetUp does not set it, so the usual name goes back for the
    // tests that follow.
    EXPECT_EQ(ctlSetFilename("CTLFile.tlv"), 0);
}

TEST_F(Ctl, LookupsNeverSeeAListHalfReplaced) {
    // Readers holding the table see either list whole (its count and its
    // records' names agree) while a writer installs the two in turn.
    std::vector<Rec> a = base(), b = base();
    // Every name in b starts with "b-", and b has 4 records to a's 3, so a reader can tell from
    // the count what each name must look like.
    for (Rec& r : b)
        r.dns = "b-" + r.dns;
    b.push_back({1, "", "04", "b-extra.example.com", ""});
    // Installed before the readers start; otherwise they could meet an empty table, whose count of
    // 0 is taken as bad.
    const Bytes la = list("la.tlv", a, "sast", "01", 10);
    ASSERT_EQ(validate(la), CTL_LIB_INSTALLED);
    std::vector<Bytes> lists;
    // Time stamps 11 to 30 rise; odd ones carry b, even ones a. Following the first list, an a
    // with time 10, each install is newer and different, so each must return INSTALLED.
    for (uint32_t ts = 11; ts < 31; ++ts)
        lists.push_back(list("l" + std::to_string(ts) + ".tlv", ts % 2 ? b : a, "sast", "01", ts));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, seen{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop.load()) {
                CtlReadLock g;
                const CtlTable& t = g.table();
                const bool isB = t.count == 4;
                for (int k = 0; k < t.count; ++k) {
                    const char* dns = reinterpret_cast<const char*>(t.entry[k].dns.value);
                    if (!dns || (strncmp(dns, "b-", 2) == 0) != isB)
                        ++bad;
                }
                if (t.count != 3 && t.count != 4)
                    ++bad;
                ++seen;
            }
        });
    // EXPECT lets the loop run on after a failure: leaving the test here with threads not joined
    // would end the process through std::terminate.
    for (size_t i = 0; i < lists.size(); ++i)
        EXPECT_EQ(validate(lists[i]), CTL_LIB_INSTALLED);
    stop = true;
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Guards against a pass in which no reader ever got to look.
    EXPECT_GT(seen.load(), 0);
}

}  // namespace
