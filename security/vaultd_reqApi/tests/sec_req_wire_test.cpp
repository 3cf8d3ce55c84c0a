// The request datagrams against the protocol's layout, written out here field by field: every
// request function's datagram byte for byte, and vaultd's request server and dump reading a
// datagram built from that layout alone at the same offsets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ctl_util.h"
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
        setEmemSize(1024);  // vaultd's default: the TLS context takes about half of it
        ASSERT_EQ(initResources(), 0);
        secLoop_setCmdPath((dir_ + "/cmd").c_str());
        secLoop_setExitMode(LOOP_EXIT_NONE);
        ASSERT_EQ(secLoop_init(), 0);
        ASSERT_EQ(initReqSrvr(kSecSrvrSockPath, &gTable), 0);
        loop_ = std::thread([] { appLoop(); });
        tftpClient_setPaths(dir_.c_str(), (dir_ + "/no-tftpd").c_str());
        secReq_setFilePaths(dir_.c_str(), (dir_ + "/CTLFile.tlv").c_str());
        // vaultd installs what the client fetched there.
        ctlSetDownloadPath((dir_ + "/CTLFile.tlv").c_str());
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
        ctlSetDownloadPath(nullptr);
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

// The request protocol written out by hand, field by field with one sample value each, from
// the protocol's own layout: neither the shared structs nor the code's offsets are used here, so
// an offset that the client and vaultd get wrong together still fails.
enum class Kind { U32, Text, Bytes };

struct WireField {
    size_t off;
    size_t width;
    Kind kind;
    uint32_t num;          // U32
    const char* text;      // Text; Bytes: `width` bytes
    const char* dump;      // the line vaultd's request dump prints for it, or null
};

struct WireRequest {
    uint8_t type;
    const char* name;      // as dumps print it
    size_t len;
    std::vector<WireField> body;
};

const unsigned char kHash[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

WireField u32f(size_t off, uint32_t v, const char* dump = nullptr) { return {off, 4, Kind::U32, v, nullptr, dump}; }
WireField textf(size_t off, size_t width, const char* t, const char* dump = nullptr) {
    return {off, width, Kind::Text, 0, t, dump};
}

const std::vector<WireRequest>& protocol() {
    static const std::vector<WireRequest> t = {
        {1, "SET_MODE", 20, {u32f(16, 2, "   requested mode : 2 (ENCR)")}},
        {2, "CTL_UPDATE", 16, {}},
        {3, "CTL_DELETE", 16, {}},
        {4, "LOOKUP_SRVR", 84,
         {u32f(16, 2, "   srvr type     : 2 (HVM)"), textf(20, 64, "cm.example", "   srvr name     : cm.example")}},
        {5, "VERIFY_FILE", 276,
         {textf(16, 128, "/flash0/a.sgn", "   file path     : /flash0/a.sgn"),
          textf(144, 128, "a.sgn", "   expected name : a.sgn"), u32f(272, 1, "   expect encr   : yes")}},
        {6, "CTL_INFO", 16, {}},
        {7, "CERT_INFO", 20, {u32f(16, 1, "   cert type : 1 (LSC)")}},
        {8, "ADD_ENTITY", 256,
         {u32f(16, 3, "   type       : 3 (HTTPS_SRVR)"), textf(20, 20, "10.0.0.5", "   ipAddr     : 10.0.0.5"),
          textf(40, 64, "web.example", "   dnsName    : web.example"),
          textf(104, 128, "/flash0/x.crt", "   certFile   : /flash0/x.crt"), u32f(232, 1),
          {236, 16, Kind::Bytes, 0, reinterpret_cast<const char*>(kHash),
           "   certHash   : 000102030405060708090A0B0C0D0E0F"},
          u32f(252, 1, "   persist    : yes")}},
        {9, "DEL_ENTITY", 40,
         {u32f(16, 1, "   type       : 1 (SRST)"), textf(20, 20, "10.0.0.9", "   ipAddr     : 10.0.0.9")}},
        {10, "CTL_ITEM", 20, {u32f(16, 7, "   item index : 7")}},
        {11, "CAPF_CLEAR", 16, {}},
        // A CAPF server entry: address, name, port, priority, valid (spare here).
        {12, "CAPF_SET", 112,
         {textf(16, 20, "10.1.1.1", "   ip       : 10.1.1.1"), textf(36, 64, "capf.example", "   dns      : capf.example"),
          u32f(100, 3804, "   port     : 3804"), u32f(104, 2, "   priority : 2"), u32f(108, 0)}},
        {13, "CAPF_GET", 20, {u32f(16, 3, "   index   : 3")}},
        // The authentication string never reaches a dump.
        {14, "CAPF_START", 88,
         {u32f(16, 2, "   auth mode   : 2 (AUTH_LSC_PRECED)"), u32f(20, 1, "   init reason : 1 (MANUAL)"),
          textf(24, 64, "s3cr3t-pin")}},
        {15, "CAPF_CANCEL", 16, {}},
        {16, "CAPF_STATUS", 16, {}},
        {17, "RAND_BYTES", 20, {u32f(16, 1000, "   num bytes : 1000")}},
        {18, "SERVER_SOCKET_LISTEN", 156,
         {u32f(16, htonl(0x0A000001)), u32f(20, 443), u32f(24, 5), textf(28, 128, "/var/secServer.sd.a000001.1bb")}},
        // The hand-off client sends its path in 156 bytes, the rest zero.
        {19, "SEC_REQ_SERVER_SOCKET_CLOSE", 156, {textf(16, 128, "/var/secServer.sd.0.1bb")}},
        {20, "UNKNOWN", 272, {textf(16, 256, "/tmp/fips.req")}},
        {21, "MIDLET_VERIFY", 660,
         {textf(16, 128, "/flash0/m.jar", "   filename : /flash0/m.jar"),
          textf(144, 512, "QUJDRA==", "   signature : QUJDRA=="), u32f(656, 8)}},
        {22, "UNKNOWN", 28, {u32f(16, 6), u32f(20, 1), u32f(24, 2)}},
        {23, "UNKNOWN", 24, {u32f(16, 6), u32f(20, 2)}},
    };
    return t;
}

const WireRequest& layoutOf(uint8_t type) {
    for (const WireRequest& w : protocol())
        if (w.type == type)
            return w;
    ADD_FAILURE() << "no layout for type " << int(type);
    return protocol()[0];
}

// The datagram the layout gives for this header.
std::vector<unsigned char> datagram(const WireRequest& w, uint32_t id, uint32_t pid, uint32_t maxSec) {
    std::vector<unsigned char> b(w.len, 0);
    auto put32 = [&](size_t off, uint32_t v) { memcpy(b.data() + off, &v, 4); };
    b[0] = w.type;
    put32(4, id);
    put32(8, pid);
    put32(12, maxSec);
    for (const WireField& f : w.body) {
        if (f.kind == Kind::U32)
            put32(f.off, f.num);
        else if (f.kind == Kind::Text)
            memcpy(b.data() + f.off, f.text, strlen(f.text));
        else
            memcpy(b.data() + f.off, f.text, f.width);
    }
    return b;
}

// The offsets at which two datagrams differ, for a readable failure.
std::string differences(const std::vector<unsigned char>& got, const std::vector<unsigned char>& want) {
    std::string out;
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const int g = i < got.size() ? got[i] : -1, w = i < want.size() ? want[i] : -1;
        if (g != w && out.size() < 400)
            out += " @" + std::to_string(i) + ":" + std::to_string(g) + "!=" + std::to_string(w);
    }
    return out;
}

// Vaultd's dump of a request from the layout shows each field the dump prints, where it lies.
void expectDumped(const WireRequest& w, const std::string& who, bool (*logged)(const std::string&)) {
    char line[96];
    snprintf(line, sizeof line, "   req-type     : %d (%s)", w.type, w.name);
    EXPECT_TRUE(logged(line)) << who << ": " << line;
    for (const WireField& f : w.body)
        if (f.dump) {
            EXPECT_TRUE(logged(f.dump)) << who << ": " << f.dump;
        }
}

TEST_F(AgainstVaultd, EveryRequestIsTakenWithItsLengthTypeLimitAndBody) {
    unsigned char buf[400];
    SecCapfSrvrEntry capf{};
    strcpy(capf.ip, "10.1.1.1");
    strcpy(capf.dns, "capf.example");
    capf.port = 3804;
    capf.priority = 2;
    SecCapfStatusRec status{};
    SecCapfSrvrEntry got{};
    int tftp = 0;
    // Each call with the sample values of its type's layout.
    struct Case {
        const char* name;
        std::function<int()> call;
        uint8_t type;
        uint32_t maxSec;
    } cases[] = {
        {"setMode", [] { return secReq_setMode(2); }, 1, 20},
        {"CTLupdate", [&] { return secReq_CTLupdate(&tftp); }, 2, 0},
        {"CTLdelete", [] { return secReq_CTLdelete(); }, 3, 120},
        {"LookupSrvr", [] { return secReq_LookupSrvr("cm.example", SEC_SRVR_HVM); }, 4, 120},
        {"getCTLInfo", [&] { return secReq_getCTLInfo(buf); }, 6, 120},
        {"obtainCredInfo", [&] { return secReq_obtainCredInfo(1, buf); }, 7, 120},
        {"AddEntity",
         [&] { return secReq_AddEntity(3, "10.0.0.5", "web.example", "/flash0/x.crt", kHash, 1); }, 8,
         120},
        {"DelEntity", [] { return secReq_DelEntity(1, "10.0.0.9"); }, 9, 120},
        {"getCTLItem", [&] { return secReq_getCTLItem(7, buf); }, 10, 120},
        {"clearCapf", [] { return secReq_clearCapf(); }, 11, 20},
        {"setCapf", [&] { return secReq_setCapf(&capf); }, 12, 20},
        {"getCapf", [&] { return secReq_getCapf(3, &got); }, 13, 20},
        {"initiateCapf", [] { return secReq_initiateCapf(2, 1, "s3cr3t-pin"); }, 14, 20},
        {"cancelCapf", [] { return secReq_cancelCapf(); }, 15, 20},
        {"getCapfStatus", [&] { return secReq_getCapfStatus(&status); }, 16, 20},
        {"listen",
         [] { return sendSecServerSocketListenReq2Vaultd(htonl(0x0A000001), 443, 5, "/var/secServer.sd.a000001.1bb"); },
         18, 20},
        {"close", [] { return sendSecServerSocketCloseReq2Vaultd("/var/secServer.sd.0.1bb"); }, 19, 20},
        {"fipsTest", [] { return secReq_fipsTest("/tmp/fips.req"); }, 20, 1800},
    };
    const uint32_t pid = static_cast<uint32_t>(getpid());
    uint32_t lastSeq = 0;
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
        ASSERT_GE(b.size(), 16u) << c.name;
        // The id: the low 16 bits of the pid above a sequence that counts 1, 2, ...
        const uint32_t id = u32(b, 4);
        EXPECT_EQ(id >> 14, pid & 0xFFFFu) << c.name;
        const uint32_t seq = id & 0x3FFFu;
        EXPECT_TRUE(seq >= 1 && seq <= 9999) << c.name << ": " << seq;
        if (lastSeq) {
            EXPECT_EQ(seq, lastSeq + 1) << c.name;
        }
        lastSeq = seq;
        const WireRequest& w = layoutOf(c.type);
        const auto want = datagram(w, id, pid, c.maxSec);
        EXPECT_EQ(b, want) << c.name << ":" << differences(b, want);
        expectDumped(w, c.name, logged);
    }
    // The authentication string reached vaultd but not its log.
    EXPECT_FALSE(logged("s3cr3t-pin"));
}

// A datagram of each type built from the layout alone, sent from a socket of the test's own:
// vaultd dumps its header and every field it prints from where the layout puts them, echoes
// type and id at the reply's offsets, and answers the requests it handles itself with the reply
// body of their layout.
TEST_F(AgainstVaultd, VaultdReadsEveryRequestWhereTheProtocolPutsIt) {
    const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un me{}, srv{};
    me.sun_family = srv.sun_family = AF_UNIX;
    snprintf(me.sun_path, sizeof me.sun_path, "%s/raw.sock", dir_.c_str());
    snprintf(srv.sun_path, sizeof srv.sun_path, "%s", kSecSrvrSockPath);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
    std::vector<unsigned char> rep(1024);
    auto text = [&](size_t off) { return std::string(reinterpret_cast<const char*>(rep.data() + off)); };
    for (const WireRequest& w : protocol()) {
        SCOPED_TRACE(w.name + std::string(" ") + std::to_string(w.type));
        clear();
        const uint32_t id = (0x1234u << 14) | (100u + w.type);
        const auto d = datagram(w, id, 4321, 7);
        ASSERT_EQ(sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv),
                  static_cast<ssize_t>(d.size()));
        pollfd p{s, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        const ssize_t n = recv(s, rep.data(), rep.size(), 0);
        ASSERT_GE(n, 84);
        rep.resize(static_cast<size_t>(n));
        EXPECT_EQ(rep[0], w.type);
        EXPECT_EQ(u32(rep, 4), id);
        EXPECT_TRUE(logged("   req-id       : " + std::to_string(id) + " (pid:4660/seq:" +
                           std::to_string(100 + w.type) + ") "));
        EXPECT_TRUE(logged("   clnt-pid     : 4321 "));
        EXPECT_TRUE(logged("   max-sec      : 7 (timeout)"));
        expectDumped(w, w.name, logged);
        // Status at 8, class at 12, subcode at 16, description at 20; then the body.
        switch (w.type) {
        case 1:   // no trust list: the encrypted mode is refused
            EXPECT_EQ(n, 84);
            EXPECT_EQ(rep[8], 1);
            EXPECT_EQ(u32(rep, 12), 1u);
            EXPECT_EQ(u32(rep, 16), 16u);
            EXPECT_EQ(text(20), "error in setting sec mode");
            break;
        case 2:   // nothing downloaded, no trust list: FAILED_NO_CTL as a TFTP error
            ASSERT_EQ(n, 88);
            EXPECT_EQ(rep[8], 0);
            EXPECT_EQ(u32(rep, 12), 9u);
            EXPECT_EQ(u32(rep, 16), 0u);
            EXPECT_EQ(text(20), "tftp error");
            EXPECT_EQ(u32(rep, 84), 4u);
            break;
        case 3:   // deleting no trust list is no failure
            EXPECT_EQ(n, 84);
            EXPECT_EQ(rep[8], 0);
            EXPECT_EQ(u32(rep, 12), 0u);
            break;
        case 6:   // the summary of no trust list
            ASSERT_EQ(n, 312);
            EXPECT_EQ(rep[8], 0);
            EXPECT_EQ(u32(rep, 84), 0u);
            EXPECT_EQ(u32(rep, 88), 0u);
            break;
        case 10:  // the index back, nothing found, role -1
            ASSERT_EQ(n, 452);
            EXPECT_EQ(rep[8], 0);
            EXPECT_EQ(u32(rep, 84), 7u);
            EXPECT_EQ(u32(rep, 88), 0u);
            EXPECT_EQ(u32(rep, 92), 0xFFFFFFFFu);
            break;
        case 4:   // server type and name back, and the result
            ASSERT_EQ(n, 156);
            EXPECT_EQ(rep[8], 0);
            EXPECT_EQ(u32(rep, 84), 2u);
            EXPECT_EQ(text(88), "cm.example");
            EXPECT_EQ(u32(rep, 152), 10u);
            break;
        case 5:   // a path outside the temporary folders: refused, echoed back
            ASSERT_EQ(n, 344);
            EXPECT_EQ(rep[8], 1);
            EXPECT_EQ(u32(rep, 12), 1u);
            EXPECT_EQ(u32(rep, 16), 1u);
            EXPECT_EQ(text(20), "bad file path");
            EXPECT_EQ(text(84), "/flash0/a.sgn");
            EXPECT_EQ(text(212), "a.sgn");
            EXPECT_EQ(u32(rep, 340), 13u);
            break;
        case 17:  // at most 256 bytes
            ASSERT_EQ(n, 344);
            EXPECT_EQ(rep[8], 0);
            EXPECT_EQ(u32(rep, 84), 256u);
            break;
        default:
            break;
        }
        rep.resize(1024);
    }
    EXPECT_FALSE(logged("s3cr3t-pin"));
    close(s);
}

TEST_F(AgainstVaultd, RepliesOfVaultdComeBackAsResults) {
    // No trust list: a call server is taken as non-secure.
    EXPECT_EQ(secReq_LookupSrvr("cm.example", SEC_SRVR_HVM), SEC_RES_NONSECURE);
    EXPECT_EQ(secReq_CTLdelete(), SEC_RES_OK);
    // The trust-list update goes out although the download failed; vaultd
    // finds no file and answers with a TFTP error.
    int tftp = 5;
    EXPECT_EQ(secReq_CTLupdate(&tftp), SEC_RES_FAILED_NO_CTL);
    const SecErrRecord e = secErr_getLast();
    EXPECT_EQ(e.errClass, SEC_ERR_TFTP);
    EXPECT_TRUE(logged("   req-type     : 2 (CTL_UPDATE)"));
    EXPECT_TRUE(logged("** had NO CTL and CTL tftp FAILED** tftp-err 0"));
    // An unknown entry of the summary calls is no failure either.
    unsigned char item[368];
    EXPECT_EQ(secReq_getCTLItem(3, item), SEC_RES_OK);
    unsigned char info[228];
    EXPECT_EQ(secReq_getCTLInfo(info), SEC_RES_OK);
}

}  // namespace
