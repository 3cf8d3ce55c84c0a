/*
 * Runs the CERT_INFO handler against planted certificates and checks that the summary it returns
 * agrees with what the openssl command prints for the same files. ask() builds the request and
 * reply buffers by hand, calls the handler and copies the CertInfo out from behind the reply
 * header. asOpenssl() and fromOpenssl() then bring both sides into one text, so a single
 * comparison covers fingerprint, serial, names and dates. Where a test plants files, it does so
 * before initResources(). The other tests cover an absent certificate, oversized values, a wrong
 * request length and the text dump.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lsc_fixture.h"
#include "sec_cert_info.h"
#include "sec_err.h"
#include "sec_req_handlers.h"

using lscfix::Bytes;
using lscfix::files;

namespace {

// The separator goes before each byte but the first: {0x0A, 0xFF} gives "0A:FF" with ":" and
// "0AFF" with "". The buffer b holds one separator character, two digits and the NUL, so sep may
// be at most one character long.
std::string hex(const uint8_t* p, size_t n, const char* sep) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, "%s%02X", i ? sep : "", p[i]);
        s += b;
    }
    return s;
}

class CertInfoTest : public lscfix::Roots {
protected:
    // The summary as CERT_INFO's handler gives it: status and body.
    CertInfo ask(uint32_t type, uint8_t* status = nullptr) {
        SecCertInfoReq rq{};
        rq.hdr.type = SEC_REQ_CERT_INFO;
        rq.certType = type;
        unsigned char rep[kSecRepMaxLen] = {};
        // The context starts out as a failure with a header-only reply, so an OK status or a
        // longer reply seen afterwards was set by the handler.
        SecReqCtx ctx{reinterpret_cast<const unsigned char*>(&rq), sizeof rq, rep,
                      sizeof(SecRepHdr), SEC_RES_FAILED, SEC_ERR_UNKNOWN_ERR, 0, {}};
        handleCertInfoReq(ctx);
        // An ASSERT would not compile here, because it returns without a value and ask() returns a
        // CertInfo.
        EXPECT_EQ(ctx.repLen, sizeof(SecCertInfoRep));
        if (status)
            *status = ctx.status;
        CertInfo info{};
        memcpy(&info, rep + sizeof(SecRepHdr), sizeof info);
        return info;
    }

    // The summary's fields in the form `openssl x509` prints them.
    static std::string asOpenssl(const CertInfo& i) {
        char dates[64];
        snprintf(dates, sizeof dates, "%u %u", i.notBefore, i.notAfter);
        return "md5 Fingerprint=" + hex(i.fingerprint, i.fingerprintLength, ":") + "\n" +
               "serial=" + hex(i.serial, i.serialLength, "") + "\n" + "subject=" +
               std::string(i.subject) + "\n" + "issuer=" + std::string(i.issuer) + "\n" + dates;
    }
    static std::string fromOpenssl(const std::string& der) {
        const std::string x = kitpeers::x509Fields(
            der, "-fingerprint -md5 -serial -subject -issuer -startdate -enddate");
        // openssl prints the dates as text; they are turned into numbers here so that they compare
        // with the summary's second counts.
        char dates[64];
        snprintf(dates, sizeof dates, "%lld %lld",
                 kitpeers::opensslTime(kitpeers::field(x, "notBefore")),
                 kitpeers::opensslTime(kitpeers::field(x, "notAfter")));
        return "md5 Fingerprint=" + kitpeers::field(x, "md5 Fingerprint") + "\n" + "serial=" +
               kitpeers::field(x, "serial") + "\n" + "subject=" + kitpeers::field(x, "subject") +
               "\n" + "issuer=" + kitpeers::field(x, "issuer") + "\n" + dates;
    }
};

TEST_F(CertInfoTest, TheSummariesOfMicAndLscAreWhatOpensslReadsInTheirFiles) {
    // CERT_INFO for the MIC and the LSC gives the fingerprint, serial, names
    // and validity that openssl x509 reads in the same files.
    plantMic(files().micCert, files().micKey);
    plantLsc(files().certA, files().keyA);
    ASSERT_EQ(initResources(), 0);
    struct Case {
        uint32_t type;
        std::string der;
    } cases[] = {{SEC_ID_MIC, files().dir + "/mic.der"}, {SEC_ID_LSC, files().dir + "/a.der"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // Preset to 9, so that a status ask() did not store would show up as 9 in the check.
        uint8_t status = 9;
        const CertInfo i = ask(c.type, &status);
        EXPECT_EQ(status, SEC_RES_OK);
        EXPECT_EQ(i.certType, c.type);
        EXPECT_EQ(i.hasCert, 1u);
        EXPECT_EQ(i.isValid, 1u);
        EXPECT_EQ(i.fingerprintLength, 16u);
        // The stored lengths count the terminating NUL: "/CN=x" has 5 characters and gives 6.
        EXPECT_EQ(i.subjectLength, strlen(i.subject) + 1);
        EXPECT_EQ(i.issuerLength, strlen(i.issuer) + 1);
        EXPECT_EQ(asOpenssl(i), fromOpenssl(c.der));
    }
}

TEST_F(CertInfoTest, WithoutTheCertificateOrForAnUnknownTypeTheSummaryIsEmptyAndOk) {
    // No LSC gives hasCert 0 with result OK; so does a type that is neither.
    ASSERT_EQ(initResources(), 0);
    for (uint32_t type : {1u, 5u}) {
        uint8_t status = 9;
        const CertInfo i = ask(type, &status);
        EXPECT_EQ(status, SEC_RES_OK);
        EXPECT_EQ(i.certType, type);
        EXPECT_EQ(i.hasCert, 0u);
        EXPECT_EQ(i.isValid, 0u);
        EXPECT_EQ(i.subjectLength, 0u);
        EXPECT_EQ(i.notAfter, 0u);
    }
    EXPECT_TRUE(secLogCaptured("** phone has no LSC"));
    EXPECT_TRUE(secLogCaptured("unknown cert type specified (5), not MIC or LSC"));
    EXPECT_EQ(obtainCredInfo(nullptr), 1);
}

TEST_F(CertInfoTest, LongNamesAreCutLongSerialsLeftOutAndFarDatesKeptInRange) {
    // A subject of more than 79 characters is cut with its warning, a 33-byte
    // serial gives length 0 and a notAfter past 2106 the field's last second.
    const std::string d = dir_ + "/pki";
    // The subject comes to 4 + 60 + 4 + 40 = 108 characters, while each single value stays below
    // the 64 that X.509 allows for these attributes.
    const std::string longCn(60, 'x'), longOu(40, 'y');
    // 66 hex digits make 33 serial bytes of 0x77; their top bit is clear, so DER adds no leading
    // zero byte. The start date lies before 1970 and the end date beyond 32 bits of seconds, one
    // for each end of the range.
    ASSERT_TRUE(kitpeers::pki("cert " + d + "/long --key " + files().dir + "/a.key --issuer " +
                              files().dir + "/ca --serial 0x" +
                              std::string(66, '7') + " --end 99991231235959Z --start "
                              "19690101000000Z --subject '/CN=" + longCn + "/OU=" + longOu + "'"));
    const Bytes cert = kitpeers::readFile(d + "/long.der");
    plantLsc(cert, files().keyA);
    ASSERT_EQ(initResources(), 0);
    const CertInfo i = ask(SEC_ID_LSC);
    ASSERT_EQ(i.hasCert, 1u);
    // Of the 79 characters kept, 68 are "/CN=", the 60 x and "/OU=", which leaves 11 of the 40 y.
    // The length of 80 below includes the NUL.
    EXPECT_EQ(std::string(i.subject), ("/CN=" + longCn + "/OU=" + longOu).substr(0, 79));
    EXPECT_EQ(i.subjectLength, 80u);
    EXPECT_TRUE(secLogCaptured("subject name too big, may be truncated"));
    EXPECT_FALSE(secLogCaptured("issuer name too big"));
    EXPECT_EQ(i.serialLength, 0u);
    EXPECT_EQ(i.notBefore, 0u);
    EXPECT_EQ(i.notAfter, UINT32_MAX);
}

TEST_F(CertInfoTest, AWrongSizedRequestIsRefused) {
    // A request of another length than 20 bytes gets the bad-size reply.
    ASSERT_EQ(initResources(), 0);
    // Only the type byte is set and the rest is zero, so the length, 4 bytes over, is what gets
    // the request refused.
    unsigned char req[24] = {SEC_REQ_CERT_INFO};
    unsigned char rep[kSecRepMaxLen] = {};
    SecReqCtx ctx{req, sizeof req, rep, sizeof(SecRepHdr), SEC_RES_FAILED, SEC_ERR_UNKNOWN_ERR,
                  0, {}};
    handleCertInfoReq(ctx);
    EXPECT_EQ(ctx.repLen, sizeof(SecRepHdr));
    EXPECT_EQ(ctx.status, SEC_RES_FAILED);
    EXPECT_EQ(ctx.errClass, SEC_ERR_INTERNAL);
    EXPECT_STREQ(ctx.desc, "bad req size");
    EXPECT_TRUE(secLogCaptured("bad Cert info req (wrong size)"));
}

TEST_F(CertInfoTest, TheCertSectionShowsBothIdentities) {
    // The "CE" dump prints the MIC's summary and the LSC's absence between its markers.
    plantMic(files().micCert, files().micKey);
    ASSERT_EQ(initResources(), 0);
    // Drops what initResources() logged, so that the lines found below come from the dump.
    secLogCaptureClear();
    dumpAllCertInfo();
    const char* expected[] = {" * BEGIN cert info", "    cert type   : MIC", "      has cert  : YES",
                              "      is valid  : YES", "      fingerprt : 16 bytes",
                              "    cert type   : LSC", "      has cert  : ** NO **",
                              "      is valid  : NO", "      not befor : 0 (seconds, gmtime)",
                              " * END   cert info"};
    for (const char* line : expected)
        EXPECT_TRUE(secLogCaptured(line)) << line;
    // The expected date is taken from the handler's own answer, so the test does not depend on
    // when the MIC was made.
    const CertInfo mic = ask(SEC_ID_MIC);
    char after[64];
    snprintf(after, sizeof after, "      not after : %u (seconds, gmtime)", mic.notAfter);
    EXPECT_TRUE(secLogCaptured(after));
}

}  // namespace
