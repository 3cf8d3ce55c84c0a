/*
 * Checks the text that dumpSecReq() and dumpSecRep() log, above all that secrets stay out of it.
 * The helpers dumpReq() and dumpRep() route the log lines through a test sink into the shared
 * string gOut, and the tests search the returned copy for text that must or must not be there. The
 * sink is installed before secSetSyslog(1) and removed after secSetSyslog(0).
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sec_log.h"
#include "sec_req.h"

namespace {

std::string gOut;
// Lines are joined as they arrive, so a search finds its text whichever line holds it.
void sink(int, const char* line) { gOut += line; }

std::string dumpReq(const void* p, size_t n) {
    // Output of an earlier dump would otherwise meet or break the next test's expectations.
    gOut.clear();
    secLog_setTestSink(sink);
    secSetSyslog(1);
    dumpSecReq(p, n);
    secSetSyslog(0);
    secLog_setTestSink(nullptr);
    return gOut;
}

std::string dumpRep(const void* p, size_t n) {
    gOut.clear();
    secLog_setTestSink(sink);
    secSetSyslog(1);
    dumpSecRep(p, n);
    secSetSyslog(0);
    secLog_setTestSink(nullptr);
    return gOut;
}

TEST(SecReqDump, ACapfStartRequestIsDumpedWithoutItsAuthenticationString) {
    unsigned char req[88] = {};
    req[0] = SEC_REQ_CAPF_START;
    const uint32_t mode = 2, reason = 1;
    memcpy(req + 16, &mode, 4);
    memcpy(req + 20, &reason, 4);
    memcpy(req + 24, "s3cr3t-auth", 11);
    const std::string out = dumpReq(req, sizeof req);
    EXPECT_NE(out.find("   auth mode   : 2 (AUTH_LSC_PRECED)"), std::string::npos) << out;
    EXPECT_NE(out.find("   init reason : 1 (MANUAL)"), std::string::npos);
    EXPECT_NE(out.find("auth string is not printed"), std::string::npos);
    EXPECT_EQ(out.find("REQ DUMP"), std::string::npos);
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
    // These are the hex codes of "s3c", so a hex dump of the secret is caught as well as the plain
    // text.
    EXPECT_EQ(out.find("73 33 63"), std::string::npos);
}

TEST(SecReqDump, ARandomBytesReplyIsDumpedWithoutItsData) {
    SecRandRep rep{};
    rep.hdr.type = SEC_REQ_RAND_BYTES;
    rep.count = 4;
    memcpy(rep.data, "\xDE\xAD\xBE\xEF", 4);
    const std::string out = dumpRep(&rep, sizeof rep);
    EXPECT_NE(out.find("   num bytes : 4"), std::string::npos) << out;
    EXPECT_EQ(out.find("REP DUMP"), std::string::npos);
    EXPECT_EQ(out.find("DE AD"), std::string::npos);
}

TEST(SecReqDump, ALookupRequestShowsItsNameTypeAndHexPart) {
    SecLookupReq rq{};
    rq.hdr.type = SEC_REQ_LOOKUP_SRVR;
    // The sequence takes the low 14 bits and the pid the bits above: 123 * 16384 + 45 = 2015277
    // must print as pid 123, seq 45.
    rq.hdr.id = (123u << 14) | 45;
    rq.srvrType = SEC_SRVR_CAPF;
    snprintf(rq.name, sizeof rq.name, "capf.example");
    const std::string out = dumpReq(&rq, sizeof rq);
    EXPECT_NE(out.find("   req-type     : 4 (LOOKUP_SRVR)"), std::string::npos) << out;
    EXPECT_NE(out.find("(pid:123/seq:45)"), std::string::npos);
    EXPECT_NE(out.find("   srvr name     : capf.example"), std::string::npos);
    EXPECT_NE(out.find("   srvr type     : 4 (CAPF)"), std::string::npos);
    EXPECT_NE(out.find("  REQ DUMP (84 b):"), std::string::npos);
}

TEST(SecReqDump, ShortDatagramsAndUnknownNamesAreShownAsSuch) {
    // The first byte is a known type number, yet five bytes are too short to be dumped as a
    // request or reply.
    const unsigned char tiny[5] = {4};
    EXPECT_NE(dumpReq(tiny, sizeof tiny).find("*** null/bad req ***"), std::string::npos);
    EXPECT_NE(dumpRep(tiny, sizeof tiny).find("*** null/bad rep ***"), std::string::npos);
    EXPECT_STREQ(secReqTypeName(20), "UNKNOWN");
    EXPECT_STREQ(secReqTypeName(21), "MIDLET_VERIFY");
    EXPECT_STREQ(secReqTypeName(200), "UNKNOWN");
    EXPECT_STREQ(secResultName(10), "NONSECURE");
    EXPECT_STREQ(secResultName(18), "???");
}

}  // namespace
