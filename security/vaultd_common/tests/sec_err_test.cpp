/*
 * Checks the last-error record, the names given to error codes, the log lines of an error dump and
 * the CAPF name tables. The name tests compare returned strings directly. The dump test routes the
 * log through sink into gLines, which works just while the syslog switch is on, and puts the log
 * settings back at its end.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sec_capf_names.h"
#include "sec_err.h"
#include "sec_log.h"

namespace {

std::vector<std::string> gLines;
// Drops the priority and takes no lock; the tests here log from the test thread alone.
void sink(int, const char* line) { gLines.emplace_back(line); }

TEST(SecErrTest, LastErrorKeepsClassSubcodeAndAtMost63Characters) {
    // 100 characters go in and 63 come back, so an overlong description is cut, not refused.
    const std::string longDesc(100, 'd');
    secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT, longDesc.c_str());
    const SecErrRecord e = secErr_getLast();
    EXPECT_EQ(e.errClass, SEC_ERR_INTERNAL);
    EXPECT_EQ(e.subcode, SEC_INTERNAL_TIMEOUT);
    EXPECT_EQ(std::string(e.desc), std::string(63, 'd'));
    secErr_clear();
    EXPECT_EQ(secErr_getLast().errClass, SEC_ERR_NONE);
}

// Rows pair known codes with ones outside the tables. An unlisted subcode of INTERNAL, CERT, CTL,
// VERIFY or CAPF reads "INVALID_ERR", while TFTP has no subcode names and reads "N/A". For the
// handshake class 199 is "UNKNOWN_ERR" but 41000 is "SSL_LIB_ERR"; alert 200 is also
// "SSL_LIB_ERR".
TEST(SecErrTest, NamesOfClassesSubcodesAndAlerts) {
    const struct {
        uint32_t cls;
        uint32_t sub;
        const char* className;
        const char* subName;
    } cases[] = {
        {0, 0, "NONE", "N/A"},
        {SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE, "INTERNAL", "NO_RESOURCE"},
        {SEC_ERR_INTERNAL, 17, "INTERNAL", "INVALID_ERR"},
        {SEC_ERR_CERT, SEC_CERT_NOT_IN_CTL, "CERT", "NOT_IN_CTL"},
        {SEC_ERR_CERT, 15, "CERT", "INVALID_ERR"},
        {SEC_ERR_SSL_ALERT, 42, "SSL_ALERT", "BAD_CERT"},
        {SEC_ERR_SSL_ALERT, 200, "SSL_ALERT", "SSL_LIB_ERR"},
        {SEC_ERR_SSL_HANDSHAKE, 40, "SSL_HANDSHAKE", "HANDSHAKE_FAIL"},
        {SEC_ERR_SSL_HANDSHAKE, 41000, "SSL_HANDSHAKE", "SSL_LIB_ERR"},
        {SEC_ERR_SSL_HANDSHAKE, 199, "SSL_HANDSHAKE", "UNKNOWN_ERR"},
        {SEC_ERR_SSL_LIB, 5, "SSL_LIB", "SSL_LIB_ERR"},
        {SEC_ERR_CTL, SEC_CTL_NAME_TOO_LONG, "CTL", "NAME_TOO_LONG"},
        {SEC_ERR_CTL, 21, "CTL", "INVALID_ERR"},
        {SEC_ERR_VERIFY, SEC_VERIFY_DECR_FAILURE, "VERIFY", "DECR_FAILURE"},
        {SEC_ERR_VERIFY, 31, "VERIFY", "INVALID_ERR"},
        {SEC_ERR_TFTP, 2, "TFTP", "N/A"},
        {SEC_ERR_CAPF, SEC_CAPF_BAD_INIT_REASON, "CAPF", "BAD_INIT_REASON"},
        {SEC_ERR_CAPF, 12, "CAPF", "INVALID_ERR"},
        {SEC_ERR_UNKNOWN_ERR, 0, "UNKNOWN_ERR", "N/A"},
        {12, 0, "INVALID_ERR", "N/A"},
    };
    for (const auto& c : cases) {
        // Names the failing row, for example "12/0" for the unknown class 12.
        SCOPED_TRACE(std::to_string(c.cls) + "/" + std::to_string(c.sub));
        EXPECT_STREQ(secErr_codeName(c.cls), c.className);
        EXPECT_STREQ(secErr_subcodeName(c.cls, c.sub), c.subName);
    }
    // SYS subcodes are errno values. The expected text comes from strerror because the wording
    // depends on the C library.
    EXPECT_STREQ(secErr_subcodeName(SEC_ERR_SYS, ENOENT), strerror(ENOENT));
    EXPECT_STREQ(secErr_alertName(0), "CLOSE_NOTIFY");
    EXPECT_STREQ(secErr_alertName(100), "NO_RENEGOTIATION");
    EXPECT_STREQ(secErr_alertName(101), "UNKNOWN_ERR");
}

TEST(SecErrTest, DumpLogsClassSubcodeKitErrorAndDescription) {
    secLog_setTestSink(sink);
    // Without this the lines would go to standard output and gLines would stay empty.
    secSetSyslog(1);
    secSetLogFmt(0);
    gLines.clear();
    secErr_clear();
    secErr_dumpLast("caller");
    EXPECT_TRUE(gLines.empty()) << "nothing to dump";

    // Packs library 20, function 123 and reason 45 as 8, 12 and 12 bits, which makes 336048173.
    // The dump must print the whole number and also split it back into the three parts.
    secErr_set(SEC_ERR_SSL_LIB, (20u << 24) | (123u << 12) | 45u, "handshake");
    // With a null caller the lines carry secErr_dumpLast's own name.
    secErr_dumpLast(nullptr);
    // A fatal check, since the lines below index gLines and would read past its end if fewer had
    // arrived.
    ASSERT_EQ(gLines.size(), 3u);
    EXPECT_EQ(gLines[0], "EROR:secErr_dumpLast: ** SEC-ERR: code:6(SSL_LIB) subcode:" +
                             std::to_string((20u << 24) | (123u << 12) | 45u) + "(SSL_LIB_ERR)\n");
    EXPECT_EQ(gLines[1], "EROR:secErr_dumpLast: ** SSL-LIB-ERR: lib:20/func:123/reason:45\n");
    EXPECT_EQ(gLines[2], "EROR:secErr_dumpLast: ** SEC-ERR: desc <handshake>\n");

    gLines.clear();
    secErr_set(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ, "bad request");
    secErr_dumpLast("secSrv_dispatch");
    // One line fewer than before: the library breakdown belongs to the SSL_LIB class, leaving the
    // code line and the description.
    ASSERT_EQ(gLines.size(), 2u);
    EXPECT_EQ(gLines[0], "EROR:secSrv_dispatch: ** SEC-ERR: code:1(INTERNAL) subcode:4(BAD_REQ)\n");
    // The sink and the syslog switch are process-wide, so they would otherwise carry over into
    // later tests.
    secLog_setTestSink(nullptr);
    secSetSyslog(0);
    secErr_clear();
}

// Status 18 is the last one with a text; 19 and -1 both fall back to "UNKNOWN". Among the end
// reasons -1 is a real entry, "END_NA", so the fallback is tried with -2. The double space in the
// text for status 6 is part of what must match.
TEST(CapfNames, StatusEndReasonAndModeNamesWithTheirFallbacks) {
    // The CAPF status texts by index, the end reasons and the modes, with what
    // lies outside each.
    const struct { int status; const char* text; } statuses[] = {
        {0, "NONE"}, {6, "LSC  authentication error"}, {9, "LSC operation in progress"},
        {15, "Success"}, {18, "LSC deleted"}, {19, "UNKNOWN"}, {-1, "UNKNOWN"},
    };
    for (const auto& c : statuses)
        EXPECT_STREQ(capfStatusName(c.status), c.text) << c.status;
    const struct { int reason; const char* text; } reasons[] = {
        {-1, "END_NA"}, {0, "END_NO_ACTION"}, {1, "END_CERT_UPDATE"}, {2, "END_UNEXPECTED"},
        {-2, "END_UNEXPECTED"},
    };
    for (const auto& c : reasons)
        EXPECT_STREQ(capfEndReasonName(c.reason), c.text) << c.reason;
    EXPECT_STREQ(capfAuthModeName(AUTH_DEFAULT), "AUTH_DEFAULT");
    EXPECT_STREQ(capfAuthModeName(AUTH_LSC_PRECED), "AUTH_LSC_PRECED");
    EXPECT_STREQ(capfAuthModeName(AUTH_MIC_PRECED), "AUTH_MIC_PRECED");
    // 0 is not a mode and must give the fallback, so none of the mode constants may take that
    // value.
    EXPECT_STREQ(capfAuthModeName(0), "UNKNOWN");
}

}  // namespace
