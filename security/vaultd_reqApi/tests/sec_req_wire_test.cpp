// Every request function's datagram as vaultd's own request server takes it:
// length, type and limit from the header, and the body as the server's
// request dump reads it at its offsets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sec_apploop.h"
#include "sec_err.h"
#include "sec_log.h"
#include "sec_req_api.h"
#include "sec_req_handlers.h"
#include "sec_res.h"
#include "sec_srv.h"
#include "tftp_client.h"

namespace {

const int gPoolInstalled = secRes_installPool();

std::mutex gLock;
std::vector<std::string> gLog;
std::vector<std::vector<unsigned char>> gReqs;

void sink(int, const char* line) {
    std::lock_guard<std::mutex> g(gLock);
    gLog.emplace_back(line);
}

// Keeps what the server handed over, then lets vaultd's own handler answer.
void capture(SecReqCtx& ctx) {
    {
        std::lock_guard<std::mutex> g(gLock);
        gReqs.emplace_back(ctx.req, ctx.req + ctx.reqLen);
    }
    const uint8_t type = ctx.req[0];
    if (SecHandler h = secReq_defaultHandlers()->handlers[type])
        h(ctx);
    else
        secReq_setResult(ctx, SEC_RES_FAILED, SEC_ERR_INTERNAL, SEC_INTERNAL_UNSUPPORTED,
                         "unsupported req");
}

SecHandlerTable captureTable() {
    SecHandlerTable t{};
    for (unsigned i = 1; i < kSecReqTypeCount; ++i)
        t.handlers[i] = capture;
    return t;
}
const SecHandlerTable gTable = captureTable();

class AgainstVaultd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(gPoolInstalled, 0);
        char tmpl[] = "/tmp/wireXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        secLog_setProgName("wiretest");
        secLog_setTestSink(sink);
        secSetSyslog(1);
        secRes_setRoots((dir_ + "/flash0sec").c_str(), (dir_ + "/varsec").c_str());
        setEmemSize(256);
        ASSERT_EQ(initResources(), 0);
        secLoop_setCmdPath((dir_ + "/cmd").c_str());
        secLoop_setExitMode(LOOP_EXIT_NONE);
        ASSERT_EQ(secLoop_init(), 0);
        ASSERT_EQ(initReqSrvr(kSecSrvrSockPath, &gTable), 0);
        loop_ = std::thread([] { appLoop(); });
        tftpClient_setPaths(dir_.c_str(), (dir_ + "/no-tftpd").c_str());
        secReq_setFilePaths(dir_.c_str(), (dir_ + "/CTLFile.tlv").c_str());
        secReq_setMacSource([](char* t, size_t n) {
            snprintf(t, n, "0011223344AA");
            return 0;
        });
    }
    void TearDown() override {
        secReq_closeClient();
        secLoop_requestExit();
        loop_.join();
        cleanupReqSrvr();
        secLoop_cleanup(0);
        secLog_setTestSink(nullptr);
        secSetSyslog(0);
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static void clear() {
        std::lock_guard<std::mutex> g(gLock);
        gLog.clear();
        gReqs.clear();
    }
    static bool logged(const std::string& text) {
        std::lock_guard<std::mutex> g(gLock);
        for (const auto& l : gLog)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string dir_;
    std::thread loop_;
};

uint32_t u32(const std::vector<unsigned char>& b, size_t off) {
    uint32_t v = 0;
    memcpy(&v, b.data() + off, 4);
    return v;
}

TEST_F(AgainstVaultd, EveryRequestIsTakenWithItsLengthTypeLimitAndBody) {
    unsigned char buf[400];
    const unsigned char hash[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    SecCapfSrvrEntry capf{};
    strcpy(capf.ip, "10.1.1.1");
    strcpy(capf.dns, "capf.example");
    capf.port = 3804;
    capf.priority = 2;
    SecCapfStatusRec status{};
    SecCapfSrvrEntry got{};
    int tftp = 0;
    struct Case {
        const char* name;
        std::function<int()> call;
        uint8_t type;
        size_t len;
        uint32_t maxSec;
        std::vector<std::string> dump;   // lines of vaultd's request dump
        std::function<void(const std::vector<unsigned char>&)> body;  // fields it has no printer for
    } cases[] = {
        {"setMode", [] { return secReq_setMode(2); }, SEC_REQ_SET_MODE, 20, 20,
         {"   requested mode : 2 (ENCR)"}, nullptr},
        {"CTLupdate", [&] { return secReq_CTLupdate(&tftp); }, SEC_REQ_CTL_UPDATE, 16, 0,
         {"   max-sec      : 0 (no timeout)"}, nullptr},
        {"CTLdelete", [] { return secReq_CTLdelete(); }, SEC_REQ_CTL_DELETE, 16, 120,
         {"   max-sec      : 120 (timeout)"}, nullptr},
        {"LookupSrvr", [] { return secReq_LookupSrvr("cm.example", SEC_SRVR_HVM); },
         SEC_REQ_LOOKUP_SRVR, 84, 120, {"   srvr name     : cm.example", "   srvr type     : 2 (HVM)"},
         nullptr},
        {"getCTLInfo", [&] { return secReq_getCTLInfo(buf); }, SEC_REQ_CTL_INFO, 16, 120, {}, nullptr},
        {"obtainCredInfo", [&] { return secReq_obtainCredInfo(1, buf); }, SEC_REQ_CERT_INFO, 20, 120,
         {"   cert type : 1 (LSC)"}, nullptr},
        {"AddEntity",
         [&] { return secReq_AddEntity(3, "10.0.0.5", "web.example", "/flash0/x.crt", hash, 1); },
         SEC_REQ_ADD_ENTITY, 256, 120,
         {"   type       : 3 (HTTPS_SRVR)", "   ipAddr     : 10.0.0.5", "   dnsName    : web.example",
          "   certFile   : /flash0/x.crt", "   certHash   : 000102030405060708090A0B0C0D0E0F",
          "   persist    : yes"},
         nullptr},
        {"DelEntity", [] { return secReq_DelEntity(1, "10.0.0.9"); }, SEC_REQ_DEL_ENTITY, 40, 120,
         {"   type       : 1 (SRST)", "   ipAddr     : 10.0.0.9"}, nullptr},
        {"getCTLItem", [&] { return secReq_getCTLItem(7, buf); }, SEC_REQ_CTL_ITEM, 20, 120,
         {"   item index : 7"}, nullptr},
        {"clearCapf", [] { return secReq_clearCapf(); }, SEC_REQ_CAPF_CLEAR, 16, 20, {}, nullptr},
        {"setCapf", [&] { return secReq_setCapf(&capf); }, SEC_REQ_CAPF_SET, 112, 20,
         {"   ip       : 10.1.1.1", "   dns      : capf.example", "   port     : 3804",
          "   priority : 2"},
         nullptr},
        {"getCapf", [&] { return secReq_getCapf(3, &got); }, SEC_REQ_CAPF_GET, 20, 20,
         {"   index   : 3"}, nullptr},
        {"initiateCapf", [] { return secReq_initiateCapf(2, 1, "s3cr3t-pin"); }, SEC_REQ_CAPF_START,
         88, 20, {"   auth mode   : 2 (AUTH_LSC_PRECED)", "   init reason : 1 (MANUAL)"},
         [](const std::vector<unsigned char>& b) {
             EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 24), "s3cr3t-pin");
         }},
        {"cancelCapf", [] { return secReq_cancelCapf(); }, SEC_REQ_CAPF_CANCEL, 16, 20, {}, nullptr},
        {"getCapfStatus", [&] { return secReq_getCapfStatus(&status); }, SEC_REQ_CAPF_STATUS, 16, 20,
         {}, nullptr},
        {"fipsTest", [] { return secReq_fipsTest("/tmp/fips.req"); }, SEC_REQ_FIPS_TEST, 272, 1800,
         {}, [](const std::vector<unsigned char>& b) {
             EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 16), "/tmp/fips.req");
         }},
        {"listen",
         [] { return sendSecServerSocketListenReq2Vaultd(htonl(0x0A000001), 443, 5, "/var/secServer.sd.a000001.1bb"); },
         SEC_REQ_SERVER_SOCKET_LISTEN, 156, 20, {},
         [](const std::vector<unsigned char>& b) {
             EXPECT_EQ(u32(b, 16), htonl(0x0A000001));
             EXPECT_EQ(u32(b, 20), 443u);
             EXPECT_EQ(u32(b, 24), 5u);
             EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 28), "/var/secServer.sd.a000001.1bb");
         }},
        {"close", [] { return sendSecServerSocketCloseReq2Vaultd("/var/secServer.sd.0.1bb"); },
         SEC_REQ_SERVER_SOCKET_CLOSE, 156, 20, {},
         [](const std::vector<unsigned char>& b) {
             EXPECT_STREQ(reinterpret_cast<const char*>(b.data() + 16), "/var/secServer.sd.0.1bb");
         }},
    };
    for (const Case& c : cases) {
        clear();
        (void)c.call();
        std::vector<std::vector<unsigned char>> reqs;
        {
            std::lock_guard<std::mutex> g(gLock);
            reqs = gReqs;
        }
        ASSERT_EQ(reqs.size(), 1u) << c.name;
        const auto& b = reqs[0];
        EXPECT_EQ(b.size(), c.len) << c.name;
        EXPECT_EQ(b[0], c.type) << c.name;
        EXPECT_EQ(u32(b, 8), static_cast<uint32_t>(getpid())) << c.name;
        EXPECT_EQ(u32(b, 12), c.maxSec) << c.name;
        char typeLine[64];
        snprintf(typeLine, sizeof typeLine, "   req-type     : %d (%s)", c.type, secReqTypeName(c.type));
        EXPECT_TRUE(logged(typeLine)) << c.name;
        for (const std::string& line : c.dump)
            EXPECT_TRUE(logged(line)) << c.name << ": " << line;
        if (c.body)
            c.body(b);
    }
    // The authentication string reached vaultd but not its log.
    EXPECT_FALSE(logged("s3cr3t-pin"));
}

TEST_F(AgainstVaultd, RepliesOfVaultdComeBackAsResults) {
    // No trust list: a call server is taken as non-secure.
    EXPECT_EQ(secReq_LookupSrvr("cm.example", SEC_SRVR_HVM), SEC_RES_NONSECURE);
    EXPECT_EQ(secReq_CTLdelete(), SEC_RES_FAILED);
    const SecErrRecord e = secErr_getLast();
    EXPECT_EQ(e.errClass, SEC_ERR_INTERNAL);
    EXPECT_EQ(e.subcode, SEC_INTERNAL_UNSUPPORTED);
    // The trust-list update goes out although the download failed.
    int tftp = 5;
    EXPECT_EQ(secReq_CTLupdate(&tftp), SEC_RES_FAILED);
    EXPECT_TRUE(logged("   req-type     : 2 (CTL_UPDATE)"));
}

}  // namespace
