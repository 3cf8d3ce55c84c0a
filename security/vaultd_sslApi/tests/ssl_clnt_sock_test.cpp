/*
 * Runs the secSock client calls against FakeProxy, which takes over the real proxy path and serves
 * one connection on its own thread. The library's sleeps go through countingSleep, so long
 * timeouts pass quickly and their length can still be checked. After a call the tests compare the
 * returned value, the last-error record and the request the proxy received. As the socket path is
 * shared and gets unlinked, these tests must not run in parallel or beside a live vaultd.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "sec_err.h"
#include "sec_req_api.h"
#include "ssl_clnt_sock.h"

namespace {

std::atomic<long> gVirtualMs{0};
// Counts the full time asked for but really sleeps 100 microseconds, which gives the proxy thread
// a chance to run between two polls.
void countingSleep(unsigned ms) {
    gVirtualMs += static_cast<long>(ms);
    usleep(100);
}

// Full sends the whole status, Partial its first 100 bytes and Close nothing before closing.
// Silent also sends nothing but holds the connection open.
enum class Answer { Full, Partial, Close, Silent };

// A stand-in for vaultd's client proxy: one connection, one answer.
class FakeProxy {
public:
    // The socket is listening before the thread starts, so a client may connect as soon as the
    // constructor returns; the backlog holds it until accept().
    FakeProxy(Answer a, uint32_t code, uint32_t sub, const char* desc) {
        unlink(kSslClntProxySockPath);
        lsn_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, kSslClntProxySockPath);
        if (bind(lsn_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(lsn_, 5) != 0)
            abort();
        // The thread writes req_, got_ and kept_ without a lock, so call join() before reading
        // them. desc is captured as a pointer and must outlive the thread.
        thread_ = std::thread([=, this] {
            const int c = accept(lsn_, nullptr, nullptr);
            if (c < 0)
                return;
            // MSG_WAITALL gathers the whole request even if it comes in pieces; a smaller count
            // means that the client closed or failed early.
            got_ = recv(c, &req_, sizeof req_, MSG_WAITALL);
            ClntProxyStatus st{};
            st.errcode = code;
            st.subcode = sub;
            st.localPort = code ? -1 : 40000;
            snprintf(st.description, sizeof st.description, "%s", desc);
            strcpy(st.info.protocol, "TLS");
            if (a == Answer::Full)
                send(c, &st, sizeof st, MSG_NOSIGNAL);
            else if (a == Answer::Partial)
                send(c, &st, 100, MSG_NOSIGNAL);
            if (a == Answer::Silent) {
                char b;
                (void)!recv(c, &b, 1, 0);  // until the client gives up
            }
            // A successful connection stays open, as a tunnel would, until the destructor closes
            // it. The other answers end theirs here.
            if (a != Answer::Full || code)
                close(c);
            else
                kept_ = c;
        });
    }
    // Joining first makes kept_ final before it is tested. If no client has connected, the thread
    // still sits in accept() and this join would hang, so a test must connect once per proxy.
    ~FakeProxy() {
        join();
        if (kept_ >= 0)
            close(kept_);
        close(lsn_);
        unlink(kSslClntProxySockPath);
    }
    void join() {
        // Tests join early and the destructor joins again; joinable() makes the second call
        // harmless.
        if (thread_.joinable())
            thread_.join();
    }
    ClntProxyConnReq req_{};
    ssize_t got_ = -1;

private:
    int lsn_ = -1;
    int kept_ = -1;
    std::thread thread_;
};

void expectLastErr(uint32_t cls, uint32_t sub, const char* desc) {
    const SecErrRecord e = secErr_getLast();
    EXPECT_EQ(e.errClass, cls);
    EXPECT_EQ(e.subcode, sub);
    EXPECT_STREQ(e.desc, desc);
}

class TlsSocket : public ::testing::Test {
protected:
    void SetUp() override {
        secReq_setSleepHook(countingSleep);
        gVirtualMs = 0;
    }
    void TearDown() override { secReq_setSleepHook(nullptr); }
};

TEST_F(TlsSocket, EachProxyStatusGivesItsResult) {
    // The first four fields are what the proxy sends, the others what the client must report.
    // Partial and Close carry code 0, so their errors come from the client itself.
    struct Case {
        Answer answer;
        uint32_t code, sub;
        const char* desc;
        bool ok;
        uint32_t wantCode, wantSub;
        const char* wantDesc;
    } cases[] = {
        {Answer::Full, 0, 0, "", true, 0, 0, ""},
        {Answer::Full, SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE, "too many SSL/TLS conns.", false,
         SEC_ERR_INTERNAL, SEC_INTERNAL_NO_RESOURCE, "too many SSL/TLS conns."},
        {Answer::Full, SEC_ERR_CERT, SEC_CERT_NOT_IN_CTL, "not in CTL", false, SEC_ERR_CERT,
         SEC_CERT_NOT_IN_CTL, "not in CTL"},
        {Answer::Partial, 0, 0, "", false, SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REP,
         "bad internal status response"},
        {Answer::Close, 0, 0, "", false, SEC_ERR_INTERNAL, SEC_INTERNAL_RESOURCE_BUSY,
         "vaultd out of resources?!"},
    };
    for (const Case& c : cases) {
        FakeProxy proxy(c.answer, c.code, c.sub, c.desc);
        const int s = secSock_connect(CLNT_PROXY_APP_SCCP, "10.1.2.3:2443", 1, 0, 0x60);
        // The proxy thread must have finished before got_ and req_ are read below.
        proxy.join();
        if (c.ok) {
            EXPECT_GE(s, 0);
            close(s);
        } else {
            EXPECT_EQ(s, -1) << c.wantDesc;
        }
        expectLastErr(c.wantCode, c.wantSub, c.wantDesc);
        // 88 bytes is the size of the request on the wire; a field added to ClntProxyConnReq would
        // change it and fail here.
        ASSERT_EQ(proxy.got_, 88);
        EXPECT_EQ(proxy.req_.appType, CLNT_PROXY_APP_SCCP);
        EXPECT_STREQ(proxy.req_.target, "10.1.2.3:2443");
        EXPECT_EQ(proxy.req_.setupTimeout, 0);
        EXPECT_EQ(proxy.req_.ipTos, 0x60);
        EXPECT_EQ((static_cast<uint32_t>(proxy.req_.connId) >> 14) & 0xFFFFu,
                  static_cast<uint32_t>(getpid()) & 0xFFFFu);
        EXPECT_EQ(static_cast<uint32_t>(proxy.req_.connId) & 0xC0000000u, 0x40000000u);
    }
}

TEST_F(TlsSocket, ASilentProxyTimesOutAfterTheSetupLimitAndTwoSeconds) {
    FakeProxy proxy(Answer::Silent, 0, 0, "");
    EXPECT_EQ(secSock_connect(CLNT_PROXY_APP_SCCP, "10.1.2.3:2443", 1, 0, 0), -1);
    // Setup timeout 0 stands for 15 seconds, plus 2 of grace: 340 polls of 50 ms are 17000 ms.
    EXPECT_EQ(gVirtualMs.load(), 17 * 1000);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_TIMEOUT, "ssl setup timeout");
}

TEST_F(TlsSocket, WithoutWaitingTheStatusIsPolled) {
    FakeProxy proxy(Answer::Full, 0, 0, "");
    ClntProxyConnInfo info{};
    const int s = secSock_connectEx(CLNT_PROXY_APP_CAPF, "10.1.2.3:3804", 0, -1, 0, &info);
    ASSERT_GE(s, 0);
    int r = 2;
    // The pause here is real, because with wait 0 the library does no sleeping of its own. The
    // bound of 2000 rounds turns a lost status into a failure after some seconds instead of a
    // hang.
    for (int i = 0; i < 2000 && r == 2; ++i) {
        r = secSock_isConnectedEx(s, &info);
        if (r == 2)
            usleep(1000);
    }
    EXPECT_EQ(r, 0);
    EXPECT_STREQ(info.protocol, "TLS");
    close(s);
    // The client removes its own name once connected; vaultd never does.
    const std::string own = "/tmp/clntSock_" + std::to_string(s);
    EXPECT_EQ(access(own.c_str(), F_OK), -1);
}

TEST_F(TlsSocket, NoProxyOrNoListenerFailsAtOnce) {
    unlink(kSslClntProxySockPath);
    EXPECT_EQ(secSock_connect(CLNT_PROXY_APP_SCCP, "h:1", 1, 0, 0), -1);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_NO_SERVICE, "vaultd not running");

    const int d = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strcpy(a.sun_path, kSslClntProxySockPath);
    ASSERT_EQ(bind(d, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // bound, not listening
    // The path now exists, so the stat() check passes and connect() is what fails, with
    // ECONNREFUSED; hence the different text.
    EXPECT_EQ(secSock_connect(CLNT_PROXY_APP_SCCP, "h:1", 1, 0, 0), -1);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_NO_SERVICE, "vaultd nor running?!");
    close(d);
    unlink(kSslClntProxySockPath);

    EXPECT_EQ(secSock_connect(CLNT_PROXY_APP_SCCP, nullptr, 1, 0, 0), -1);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "bad srvr addr arg");
    EXPECT_EQ(secSock_isConnected(-1), 1);
    expectLastErr(SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ARG, "bad client socket");
    // None of these failures may go through the retry or poll sleeps.
    EXPECT_EQ(gVirtualMs.load(), 0);
}

TEST_F(TlsSocket, ConnIdPacksPidAndSocket) {
    EXPECT_EQ(secSock_connId(-1), -1);
    // The descriptor need not be open, since only its number is used. 0x1234 is wider than 12
    // bits, so 0x234 is what remains.
    const uint32_t id = static_cast<uint32_t>(secSock_connId(0x1234));
    EXPECT_EQ(id & 0xFFFu, 0x234u);
    EXPECT_EQ((id >> 14) & 0xFFFFu, static_cast<uint32_t>(getpid()) & 0xFFFFu);
}

}  // namespace
