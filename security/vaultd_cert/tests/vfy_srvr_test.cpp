// The server-certificate check: vaultd's TLS context connects to an
// `openssl s_server` presenting each certificate, with a registered view
// saying what the connection is for; trust lists from the signed-file
// builder, certificates from pki.py.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "ctl_util.h"
#include "lsc_fixture.h"
#include "sec_ctl.h"
#include "sec_err.h"
#include "sgn_fixture.h"
#include "vfy_srvr.h"

namespace {

using lscfix::Bytes;
using sgnfix::q;

// The keys and certificates the tests share. The && chain stops at the first command that fails
// and leaves ok false, which SetUp() turns into a test failure.
struct Certs {
    sgnfix::Folder f;
    bool ok = false;
    Certs() {
        auto at = [&](const std::string& n) { return kitpeers::quote(f.at(n)); };
        auto cert = [&](const std::string& n, const std::string& args) {
            return kitpeers::pki("cert " + at(n) + " " + args);
        };
        // The order matters: a CA must exist before --issuer names it, and cmsame comes after cm
        // because it is made with cm's key. cm, cmsame and cmother share issuer and serial 0x11,
        // so only their bytes tell them apart. capf2 and web2 have serials that the trust list
        // does not contain, and stranger has the same subject as gw but another CA.
        ok = sgnfix::makeKey(f, "sast") &&
             cert("ca", "--ca --subject '/O=Example/CN=Test CA'") &&
             cert("webca", "--ca --subject '/O=Example/OU=Web/CN=Web CA'") &&
             cert("srstca", "--ca --subject '/O=Example/CN=SRST CA'") &&
             cert("otherca", "--ca --subject '/O=Example/CN=Other CA'") &&
             cert("cm", "--issuer " + at("ca") + " --serial 0x11 --subject '/O=Example/CN=cm'") &&
             // Re-issues under the same issuer and serial: the same key, another key.
             cert("cmsame", "--issuer " + at("ca") + " --serial 0x11 --key " + at("cm.key") +
                  " --start 20240101000000Z --end 20340101000000Z --subject '/O=Example/CN=cm'") &&
             cert("cmother", "--issuer " + at("ca") + " --serial 0x11 --subject '/O=Example/CN=cm'") &&
             cert("tftp", "--issuer " + at("ca") + " --serial 0x12 --subject '/O=Example/CN=tftp'") &&
             cert("capf", "--issuer " + at("ca") + " --serial 0x13 --subject '/O=Example/CN=capf'") &&
             cert("capf2", "--issuer " + at("ca") + " --serial 0x23 --subject '/O=Example/CN=capf'") &&
             cert("web", "--issuer " + at("webca") +
                  " --serial 0x14ab --subject '/O=Example/CN=web.example.com'") &&
             cert("web2", "--issuer " + at("webca") + " --serial 0x24 --subject '/O=Example/CN=web'") &&
             cert("gw", "--issuer " + at("srstca") + " --serial 0x31 --subject '/O=Example/CN=gw'") &&
             cert("stranger", "--issuer " + at("otherca") +
                  " --serial 0x32 --subject '/O=Example/CN=gw'");
    }
    std::string der(const std::string& n) const { return f.at(n + ".der"); }
};

// The local static is built on first use and kept until the program ends, so the pki.py commands
// run once however many tests ask for certificates.
const Certs& certs() {
    static Certs c;
    return c;
}

// Gives each test a freshly loaded trust list and a way to run one real handshake through the
// installed verifier.
class VfySrvr : public lscfix::Roots {
protected:
    // A failed ASSERT in here makes gtest skip the test body but still run TearDown(), so
    // TearDown() must cope with a set-up that stopped half way.
    void SetUp() override {
        Roots::SetUp();
        ASSERT_TRUE(certs().ok) << "pki.py made no certificates";
        ASSERT_EQ(initResources(), 0);
        vfySrvr_install();
        ASSERT_EQ(ctlSetDirectory((dir_ + "/flash0sec/ctl/").c_str()), 0);
        ctlSetDownloadPath((dir_ + "/CTLFile.tlv").c_str());
        fileAuth_setChunkPauseMs(0);
        // Removes any list left behind, so that the updateCTL() below is a first load and returns
        // SEC_RES_OK_INITIAL.
        deleteCTL();
        const std::string ca = "CN=Test CA;O=Example";
        // Writes one record as JSON. The text in more is inserted as it stands right after the
        // serial, so it has to begin with a comma.
        auto rec = [&](int role, const std::string& serial, const std::string& more,
                       const std::string& issuer) {
            return "{\"role\": " + std::to_string(role) + ", \"issuer\": " + q(issuer) +
                   ", \"serial\": " + q(serial) + more + "}";
        };
        const std::string recs =
            "[" + rec(0, "0a0b", ", \"pubkey\": " + q(certs().f.at("sast.pem")), ca) + ", " +
            rec(1, "11", ", \"ip\": \"10.0.0.2\", \"dns\": \"cm.example.com\", \"cert\": " +
                q(certs().der("cm")), ca) + ", " +
            rec(3, "12", ", \"ip\": \"10.0.0.2\", \"cert\": " + q(certs().der("tftp")), ca) + ", " +
            rec(4, "13", ", \"cert\": " + q(certs().der("capf")), ca) + ", " +
            // The issuer's attributes in another order than the certificate's.
            rec(7, "14ab", ", \"ip\": \"10.0.0.7\", \"cert\": " + q(certs().der("web")),
                "CN=Web CA;OU=Web;O=Example") + "]";
        // The signer is named by the same issuer and serial 0a0b as the first record, and the list
        // is signed with that record's key.
        ASSERT_FALSE(sgnfix::build("{\"out\": " + q(dir_ + "/CTLFile.tlv") + ", \"key\": " +
                                   q(certs().f.at("sast.pem")) +
                                   ", \"filename\": \"CTLFile.tlv\", \"timestamp\": 100, "
                                   "\"signer\": {\"name\": \"CN=SAST\", \"serial\": \"0a0b\", "
                                   "\"issuer\": " + q(ca) + "}, \"ctl\": " + recs + "}")
                         .empty());
        ASSERT_EQ(updateCTL(), SEC_RES_OK_INITIAL);
        initSRST();
    }
    // The lists, paths and chunk pause are set through free functions and would outlast this
    // fixture, so they are put back here before the base class cleans up.
    void TearDown() override {
        server_.stop();
        clearSRSTList();
        deleteCTL();
        ctlSetDownloadPath(nullptr);
        fileAuth_setChunkPauseMs(5);
        Roots::TearDown();
    }

    // A handshake to s_server presenting the certificate, for a connection
    // of the view's kind: 1 accepted, else the kit's failure.
    int connect(const std::string& cert, SecVfyView& v) {
        const std::string key = certs().f.at(cert + ".key.pem");
        // With -naccept 1 the server ends after one connection, so each call starts its own. A
        // server that did not start gives -100, and a set-up that did not reach the handshake
        // gives -101, both distinct from the 1 of an accepted certificate.
        if (!server_.start({"-cert", certs().f.at(cert + ".pem"), "-key", key, "-tls1_2",
                            "-naccept", "1"},
                           dir_ + "/s_server.log"))
            return -100;
        SecKitTls* tls = secKit_tlsNew(secRes_tlsCtx());
        const int fd = kitpeers::connectLoopback(server_.port());
        int rc = -101;
        // The view must be registered before the handshake starts, because the verifier finds it
        // by the TLS pointer while the handshake runs. It is unregistered before the TLS object is
        // freed; otherwise a new object at the same address would find the old view.
        if (tls && fd >= 0 && secKit_tlsSetFd(tls, fd) == 0 && vfySrvr_register(tls, &v) == 0) {
            rc = secKit_tlsConnect(tls);
            vfySrvr_unregister(tls);
        }
        secKit_tlsFree(tls);
        if (fd >= 0)
            close(fd);
        server_.stop();
        return rc;
    }

    // The verifier uses target in its log lines, while targetIp and targetName decide which
    // trust-list records fit. An empty name means a connection made by address alone, and target
    // then shows the address.
    static SecVfyView view(uint32_t app, const char* ip, const char* name = "") {
        SecVfyView v{};
        v.appType = app;
        snprintf(v.target, sizeof v.target, "%s", name[0] ? name : ip);
        snprintf(v.targetIp, sizeof v.targetIp, "%s", ip);
        snprintf(v.targetName, sizeof v.targetName, "%s", name);
        snprintf(v.cipherList, sizeof v.cipherList, "AES256-SHA:AES128-SHA");
        v.tlsV1 = 1;
        return v;
    }
    std::string misc(const std::string& n) const { return dir_ + "/flash0sec/misc/" + n; }
    void plantMisc(const std::string& name, const std::string& cert) {
        ASSERT_TRUE(kitpeers::writeFile(misc(name), kitpeers::readFile(certs().der(cert))));
    }

    kitpeers::SServer server_;
};

// One row of expectations. An errClass of 0 with an empty desc means that the verifier recorded no
// error.
struct Case {
    const char* what;
    uint32_t app;
    const char* ip;
    const char* name;
    const char* cert;
    bool accepted;
    uint32_t errClass, subcode;
    const char* desc;
};

// Every result but 1 counts as refused, including -100 and -101. A run that never reached the
// verifier is still noticed in rows that expect an error, since the view's errClass would have
// stayed 0.
void expectCase(int rc, const SecVfyView& v, const Case& c) {
    EXPECT_EQ(rc == 1, c.accepted) << c.what << " rc " << rc;
    EXPECT_EQ(v.errClass, c.errClass) << c.what;
    EXPECT_EQ(v.subcode, c.subcode) << c.what;
    EXPECT_STREQ(v.desc, c.desc) << c.what;
}

TEST_F(VfySrvr, AServerIsTakenOnlyWithTheTrustListsCertificateForItsRoleAndAddress) {
    // The listed certificate passes; re-issues with the same issuer and
    // serial fail the byte comparison; a record of another role or address
    // counts as none; CAPF and HTTPS servers not listed are refused.
    const uint32_t sccp = CLNT_PROXY_APP_SCCP, capf = CLNT_PROXY_APP_CAPF,
                   https = CLNT_PROXY_APP_HTTPS_TLS1;
    // The re-issued rows find the record by issuer and serial and fail in the byte comparison. The
    // rows with a wrong role, address or name fail earlier, in the record filter, and so report
    // the certificate as not listed. The first row passes although the record has a DNS name,
    // because names are compared only when the connection has one. The unknown type is refused
    // without any error in the view.
    const Case cases[] = {
        {"the listed call server", sccp, "10.0.0.2", "", "cm", true, 0, 0, ""},
        {"by its DNS name", sccp, "10.0.0.2", "cm.example.com", "cm", true, 0, 0, ""},
        {"re-issued, same key", sccp, "10.0.0.2", "", "cmsame", false, SEC_ERR_CERT,
         SEC_CERT_HASHCHECK_FAILED, "HVM cert hash match fail"},
        {"re-issued, other key", sccp, "10.0.0.2", "", "cmother", false, SEC_ERR_CERT,
         SEC_CERT_HASHCHECK_FAILED, "HVM cert hash match fail"},
        {"a TFTP-role certificate", sccp, "10.0.0.2", "", "tftp", false, SEC_ERR_CERT,
         SEC_CERT_UNKNOWN_CERT, "cert not in CTL/SRSTList"},
        {"the right one at another address", sccp, "10.0.0.9", "", "cm", false, SEC_ERR_CERT,
         SEC_CERT_UNKNOWN_CERT, "cert not in CTL/SRSTList"},
        {"the right one under another name", sccp, "10.0.0.2", "x.example.com", "cm", false,
         SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT, "cert not in CTL/SRSTList"},
        {"the listed CAPF", capf, "10.0.0.4", "", "capf", true, 0, 0, ""},
        {"a CAPF not listed", capf, "10.0.0.4", "", "capf2", false, SEC_ERR_CERT,
         SEC_CERT_UNKNOWN_CERT, "CAPF cert not in CTL"},
        {"the call server as CAPF", capf, "10.0.0.2", "", "cm", false, SEC_ERR_CERT,
         SEC_CERT_UNKNOWN_CERT, "CAPF cert not in CTL"},
        {"an HTTPS server not listed", https, "10.0.0.7", "", "web2", false, SEC_ERR_CERT,
         SEC_CERT_NOT_IN_CTL, "HTTPS cert not in CTL"},
        {"an unknown type", 9, "10.0.0.2", "", "cm", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // Each row needs a fresh view, because a view keeps the first error recorded in it.
        SecVfyView v = view(c.app, c.ip, c.name);
        expectCase(connect(c.cert, v), v, c);
    }
}

TEST_F(VfySrvr, AListedHttpsServerFillsTheSummaryAsOpensslReadsIt) {
    // The issuer stored as CN;OU;O matches the certificate's O/OU/CN, and
    // the summary equals `openssl x509` of the certificate.
    SecVfyView v = view(CLNT_PROXY_APP_HTTPS_TLS1, "10.0.0.7");
    ASSERT_EQ(connect("web", v), 1) << v.desc;
    const std::string x = kitpeers::x509Fields(certs().der("web"),
                                               "-subject -issuer -serial -startdate -enddate");
    const ClntProxyConnInfo& ci = v.info;
    EXPECT_EQ(ci.subject, kitpeers::field(x, "subject"));
    EXPECT_EQ(ci.issuer, kitpeers::field(x, "issuer"));
    EXPECT_EQ(ci.serial, kitpeers::field(x, "serial"));
    // The serial 0x14ab is the two bytes 14 and AB, printed in upper case without a separator.
    EXPECT_STREQ(ci.serial, "14AB");
    EXPECT_STREQ(ci.appTypeName, "HTTPS");
    EXPECT_STREQ(ci.cipherList, "AES256-SHA:AES128-SHA");
    // Version and protocol follow from the tlsV1 = 1 that view() sets.
    EXPECT_STREQ(ci.version, "3.1");
    EXPECT_STREQ(ci.protocol, "TLS");
    EXPECT_STREQ(ci.certVersion, "3");
    EXPECT_STREQ(ci.signatureAlgorithm, "UnknownwithRSA");   // SHA-256 has no name here
    // The summary's date is parsed and printed again in openssl's layout: "Mon Jan  1 00:00:00
    // 2024" becomes "Jan  1 00:00:00 2024 GMT". The %e pads the day with a blank, as openssl does.
    for (auto [mine, theirs] : {std::pair{ci.notBefore, kitpeers::field(x, "notBefore")},
                                std::pair{ci.notAfter, kitpeers::field(x, "notAfter")}}) {
        struct tm tmv {};
        ASSERT_NE(strptime(mine, "%a %b %d %H:%M:%S %Y", &tmv), nullptr) << mine;
        char text[64];
        strftime(text, sizeof text, "%b %e %H:%M:%S %Y GMT", &tmv);
        EXPECT_EQ(text, theirs);
    }

    // The lookups on their own: by issuer text and serial, and by the DN
    // parts of a subject.
    const Bytes d = kitpeers::readFile(certs().der("web"));
    SecKitCert* c = secKit_certFromDer(nullptr, d.data(), d.size());
    char dn[256];
    int len = sizeof dn;
    // The 1 selects the issuer. The parts come out as CN, OU, O, although the certificate has them
    // as O, OU, CN.
    ASSERT_EQ(getDNfromCert(c, 1, dn, &len), 0);
    EXPECT_STREQ(dn, "cn=Web CA;ou=Web;o=Example");
    EXPECT_EQ(len, static_cast<int>(strlen(dn)));
    // The function asks for 14 + 6 + 3 + 7 = 30 bytes for "Web CA", "Web" and "Example", so 20 are
    // refused and the length is set to 0.
    len = 20;
    EXPECT_EQ(getDNfromCert(c, 1, dn, &len), 1);
    EXPECT_EQ(len, 0);
    char part[64];
    len = sizeof part;
    EXPECT_EQ(getDNpart(c, 0, "CN", part, &len), 0);
    EXPECT_STREQ(part, "web.example.com");
    len = sizeof part;
    // The web certificate's subject has no OU, and a missing part gives 10001.
    EXPECT_EQ(getDNpart(c, 0, "OU", part, &len), 10001);
    {
        // The returned record points into the table, so it is used only while the lock is held.
        CtlReadLock lock;
        const CtlRecord* r = getSubjectCTLentry(lock.table(), c);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->role, CTL_ROLE_HTTPS);
        // The text is 19 characters long and has no OU. A missing part has length 0 against the 3
        // of "Web", so the names differ although serial, CN and O agree.
        EXPECT_EQ(getCTLentryByDN(lock.table(), "cn=Web CA;o=Example", 19, r->serial.value,
                                  r->serial.len), nullptr);   // the OU differs
        EXPECT_EQ(getCTLentryByCert(lock.table(), c), r);
    }
    secKit_certFree(c);
}

TEST_F(VfySrvr, SrstGatewaysGoByTheirListEntryOrTheirAuthority) {
    // A non-secure entry refuses even a listed certificate; a gateway's own
    // certificate or one signed by a listed authority passes; one signed by
    // another CA finds no issuer.
    SecErrOut e{};
    ASSERT_EQ(addSRST("10.0.0.2", "non_secure", &e), 0);
    plantMisc("srstca.crt", "srstca");
    plantMisc("gw.crt", "gw");
    ASSERT_EQ(addSRST("10.0.0.30", misc("gw.crt").c_str(), &e), 0) << e.desc;
    const uint32_t sccp = CLNT_PROXY_APP_SCCP;
    const Case noAuthority[] = {
        {"non-secure, certificate in the trust list", sccp, "10.0.0.2", "", "cm", false,
         SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT, "SRST marked non-secure"},
        {"the gateway's own certificate", sccp, "10.0.0.30", "", "gw", true, 0, 0, ""},
        {"another one, no authority", sccp, "10.0.0.30", "", "stranger", false, SEC_ERR_CERT,
         SEC_CERT_HASHCHECK_FAILED, "SRST cert hash match fail"},
    };
    for (const Case& c : noAuthority) {
        SecVfyView v = view(c.app, c.ip, c.name);
        expectCase(connect(c.cert, v), v, c);
    }
    ASSERT_EQ(addSRST("", misc("srstca.crt").c_str(), &e), 0) << e.desc;
    ASSERT_EQ(addSRST("10.0.0.31", "", &e), 0) << e.desc;
    const Case withAuthority[] = {
        {"signed by the authority", sccp, "10.0.0.31", "", "gw", true, 0, 0, ""},
        {"signed by another CA", sccp, "10.0.0.31", "", "stranger", false, SEC_ERR_CERT,
         SEC_CERT_UNKNOWN_CERT, "no issuer for SRST cert"},
    };
    for (const Case& c : withAuthority) {
        SecVfyView v = view(c.app, c.ip, c.name);
        expectCase(connect(c.cert, v), v, c);
    }
}

TEST_F(VfySrvr, An8021xServerNeedsAnAuthenticationServerRoot) {
    // Without a root every server is refused; with the CA as a root its
    // certificates pass and others do not.
    SecVfyView v = view(CLNT_PROXY_APP_802_1X, "10.0.0.8");
    EXPECT_NE(connect("cm", v), 1);
    EXPECT_STREQ(v.desc, "no auth srvr root");
    // The roots are read from the misc folder at each verification, so the next connection sees
    // this file without a reload. The name must begin with "authsrvroot" and end in ".cer".
    plantMisc("authsrvroot1.cer", "ca");
    v = view(CLNT_PROXY_APP_802_1X, "10.0.0.8");
    EXPECT_EQ(connect("cm", v), 1) << v.desc;
    v = view(CLNT_PROXY_APP_802_1X, "10.0.0.8");
    // web is signed by the Web CA. As a root now exists, the refusal has another text than the
    // first one.
    EXPECT_NE(connect("web", v), 1);
    EXPECT_STREQ(v.desc, "802_1x cert not from auth root");
}

TEST_F(VfySrvr, TheFirstErrorRecordedIsKept) {
    // A later error does not replace the first; a SYS error without text
    // takes the errno text.
    SecVfyView v{};
    clpSetClntErr(&v, SEC_ERR_CERT, SEC_CERT_UNKNOWN_CERT, "first");
    clpSetClntErr(&v, SEC_ERR_CERT, SEC_CERT_HASHCHECK_FAILED, "second");
    EXPECT_STREQ(v.desc, "first");
    // Without the clear, the ENOENT error below would be dropped in favour of "first".
    clpClearClntErr(&v);
    clpSetClntErr(&v, SEC_ERR_SYS, ENOENT, nullptr);
    EXPECT_STREQ(v.desc, strerror(ENOENT));
    SecKitTls* none = nullptr;
    int alert = 0;
    // The alert is set before the arguments are checked, so even a call without a TLS object gives
    // 50.
    EXPECT_EQ(srvr_cert_vfy(none, nullptr, 0, &alert), 0);
    EXPECT_EQ(alert, 50);
}

}  // namespace
