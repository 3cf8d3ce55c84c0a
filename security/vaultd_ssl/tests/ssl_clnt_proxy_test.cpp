/*
 * Drives the TLS client proxy end to end: a raw client connects to its Unix socket, sends a
 * fixed-size request, reads back a status, and then uses the same socket for plain text that the
 * proxy relays over TLS to a test server. The proxy's loop runs on a thread of its own, so tests
 * wait for its state and log lines to change instead of reading them once. The socket path and any
 * replacement clock are set before start(), and serve() must run before at() can name its port.
 * The last tests also run random connections from several threads and call the socket option
 * handlers directly.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "lsc_fixture.h"
#include "mosk_sig3.h"
#include "mosk_testns.h"
#include "sec_apploop.h"
#include "sec_ctl.h"
#include "sec_err.h"
#include "sec_req.h"
#include "ssl_clnt_cache.h"
#include "ssl_clnt_proxy.h"
#include "ssl_clnt_sock.h"
#include "vfy_srvr.h"

using kitpeers::Bytes;
using lscfix::files;

namespace {

// The call-state bridge's file lives in /var/tmp: a private one, before any thread.
const bool kPrivateVarTmp = moskTest_privateVolatileFolders();

// Passes any chain that holds at least one certificate and refuses an empty one, so most tests
// need no trust list.
int acceptAll(SecKitTls*, SecKitCert* const*, int count, int*) { return count > 0 ? 1 : 0; }

// Tries f every 10 ms, then once more after the last sleep: 5000 ms gives 500 tries plus the final
// one. Time spent inside f is not counted, and an ms below 10 means a single try.
bool waitUntil(const std::function<bool()>& f, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (f())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

// Everything a client gets from the proxy: the socket and the status.
struct Conn {
    // Owned by this struct. A test that closes early sets it back to -1, or the destructor would
    // close the same number again, which by then may belong to another socket.
    int fd = -1;
    ClntProxyStatus st{};
    // Bytes of st received so far. st starts zeroed and errcode 0 also means success, so only a
    // full count here tells a real status from none at all.
    ssize_t got = 0;
    ~Conn() {
        if (fd >= 0)
            close(fd);
    }
};

// A raw client: the request in pieces as given, then the status (up to ms).
void rawConnect(Conn* c, const ClntProxyConnReq& rq, const std::vector<size_t>& pieces,
                int ms = 20000) {
    c->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", clp_sockPath());
    // ASSERT macros need a void function, which is why the result goes through c. A failure
    // returns from rawConnect only: the caller carries on with got at 0.
    ASSERT_EQ(connect(c->fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    size_t off = 0;
    for (size_t n : pieces) {
        // A client refused at once may find the socket closed: its status still waits.
        if (send(c->fd, reinterpret_cast<const char*>(&rq) + off, n, MSG_NOSIGNAL) !=
            static_cast<ssize_t>(n))
            break;
        off += n;
        // The pause makes the pieces arrive as separate reads. It also follows the last piece, so
        // a one-piece call takes at least 100 ms even when ms is 0.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    pollfd p{c->fd, POLLIN, 0};
    // The limit applies to each poll, not to the whole wait, and 0 looks once without waiting.
    // Stopping at exactly the size of the status leaves relayed bytes behind it in the socket for
    // readSome().
    while (c->got < static_cast<ssize_t>(sizeof c->st) && poll(&p, 1, ms) > 0) {
        const ssize_t n =
            recv(c->fd, reinterpret_cast<char*>(&c->st) + c->got, sizeof c->st - static_cast<size_t>(c->got), 0);
        if (n <= 0)
            break;
        c->got += n;
    }
}

// Builds a zeroed request and fills in the fields the proxy is tested on. The connection id is the
// same in each request, so a test can pass rq.connId to clp_stateOf() or clpRenegSsl(), but must
// let one connection end before looking up the next.
ClntProxyConnReq request(uint32_t type, const std::string& target, int timeout = 0) {
    ClntProxyConnReq rq{};
    rq.appType = type;
    snprintf(rq.target, sizeof rq.target, "%s", target.c_str());
    rq.connId = 0x40000000 + 7;
    rq.setupTimeout = timeout;
    return rq;
}

// Counts lines, not occurrences: a line holding the text twice adds one. The lock is needed
// because the loop thread is running while the test reads.
int logCount(const std::string& text) {
    SecLogCapture& log = secLogCapture();
    std::lock_guard<std::mutex> g(log.lock);
    int n = 0;
    for (const std::string& l : log.lines)
        n += l.find(text) != std::string::npos;
    return n;
}

// Stops once want bytes are in, on a close or error, or when one poll waits ms without data. It
// may return fewer or more than want, since a single recv takes up to 4096 bytes, so callers
// compare the whole string.
std::string readSome(int fd, size_t want, int ms = 5000) {
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (out.size() < want && poll(&p, 1, ms) > 0) {
        char b[4096];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            break;
        out.append(b, static_cast<size_t>(n));
    }
    return out;
}

// Fixture that owns the loop thread, the TLS server and the silent listeners. The server's key
// pair is made once for the suite, while sockets and logs go under dir_.
class ClntProxy : public lscfix::Roots {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/clnt_proxy_pki.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        pki_ = tmpl;
        ASSERT_TRUE(kitpeers::pki("cert " + pki_ + "/srv --subject '/CN=callserver'"));
    }
    static void TearDownTestSuite() { kitpeers::run("rm -rf " + kitpeers::quote(pki_)); }
    void SetUp() override {
        Roots::SetUp();
        // The command path is set before secLoop_init(), and the proxy's socket path before
        // start() reaches initClntProxy().
        secLoop_setCmdPath((dir_ + "/cmd").c_str());
        ASSERT_EQ(secLoop_init(), 0);
        clp_setSockPath((dir_ + "/sslClntProxySock").c_str());
        SecResHooks h{};
        h.verifyServer = acceptAll;
        secRes_setHooks(h);
    }
    void TearDown() override {
        // The loop is joined first, so nothing below changes the clock, the proxy or the listeners
        // while another thread still uses them.
        stopLoop();
        secLoop_setClock(nullptr);
        cleanupClntProxy();
        server_.stop();
        for (int fd : silent_)
            close(fd);
        secLoop_cleanup(0);
        clp_setSockPath(nullptr);
        Roots::TearDown();
    }
    // Brings up resources, then the proxy, then the loop thread. The certificate is planted before
    // initResources(), so a test that wants none passes false. If an assert fails here the thread
    // never starts, and stopLoop() copes through its joinable() check.
    void start(bool mic = true) {
        if (mic)
            plantMic(files().micCert, files().micKey);
        ASSERT_EQ(initResources(), 0);
        ASSERT_EQ(initClntProxy(), 0);
        loop_ = std::thread([] { appLoop(); });
    }
    void stopLoop() {
        if (!loop_.joinable())
            return;
        // The exit request goes in before the wake, so the loop finds it when it wakes up. A
        // second call returns at joinable(), which lets a test stop the loop itself before
        // TearDown does.
        secLoop_requestExit();
        secLoop_wake();
        loop_.join();
    }
    // Starts openssl s_server. With -rev it sends each line back reversed, which proves both
    // directions at once; without it, received text shows in its output and lines given to
    // server_.send() go to the client.
    void serve(const std::vector<std::string>& extra, bool reverse = true) {
        // Security level 0 keeps OpenSSL from turning down old ciphers or small keys, so the
        // outcome depends on the proxy and not on the host's policy.
        std::vector<std::string> args = {"-cert", pki_ + "/srv.pem", "-key", pki_ + "/srv.key.pem",
                                         "-cipher", "ALL:@SECLEVEL=0"};
        if (reverse)
            args.push_back("-rev");
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(server_.start(args, dir_ + "/s_server.log"));
    }
    std::string at() const { return "127.0.0.1:" + std::to_string(server_.port()); }
    // A listener that never accepts: connects succeed, handshakes hang.
    int silentPort() {
        // The zeroed port lets the kernel pick a free one, which getsockname then reads back. The
        // kernel completes TCP connects into the backlog of 16 without any accept, so the client
        // sees a connection on which no handshake bytes ever come back.
        const int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(sd, 16);
        getsockname(sd, reinterpret_cast<sockaddr*>(&a), &len);
        // Kept open until TearDown: closing the listener would reset the waiting connections and
        // end the handshakes early.
        silent_.push_back(sd);
        return ntohs(a.sin_port);
    }
    static std::string pki_;
    kitpeers::SServer server_;
    std::thread loop_;
    std::vector<int> silent_;
};
std::string ClntProxy::pki_;

TEST(ClntProxyAddr, TargetsTakeTheirTypesDefaultPortAndRefusePortsOutOfRange) {
    struct Row {
        const char* in;
        uint32_t type;
        int rc;
        const char* target;
        const char* ip;
        int port;
    };
    const Row rows[] = {
        {"10.1.1.1", CLNT_PROXY_APP_SCCP, 0, "10.1.1.1:2443", "10.1.1.1", 2443},
        {"10.1.1.1", CLNT_PROXY_APP_CAPF, 0, "10.1.1.1:3804", "10.1.1.1", 3804},
        {"10.1.1.1", CLNT_PROXY_APP_HTTPS_TLS1, 0, "10.1.1.1:443", "10.1.1.1", 443},
        {"10.1.1.1:", CLNT_PROXY_APP_SCCP, 0, "10.1.1.1:2443", "10.1.1.1", 2443},
        {"cs.example:2444", CLNT_PROXY_APP_SCCP, 0, "cs.example:2444", "", 2444},
        {"10.1.1.1:65535", CLNT_PROXY_APP_SCCP, 0, "10.1.1.1:65535", "10.1.1.1", 65535},
        {"10.1.1.1:0", CLNT_PROXY_APP_SCCP, 1, "", "", 0},
        {"10.1.1.1:65536", CLNT_PROXY_APP_SCCP, 1, "", "", 0},
        {"10.1.1.1:12x", CLNT_PROXY_APP_SCCP, 1, "", "", 0},
        {"10.1.1.1:-5", CLNT_PROXY_APP_SCCP, 1, "", "", 0},
        {"/tmp/local.sock", CLNT_PROXY_APP_CAPF, 0, "/tmp/local.sock", "", -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        char target[kClntProxyTargetLen], name[64], ip[20];
        int port = 0;
        ASSERT_EQ(clpParseAddr(r.in, r.type, target, name, ip, &port), r.rc);
        // On a refusal only the return code is checked; the other columns of those rows are not
        // compared.
        if (r.rc != 0)
            continue;
        EXPECT_STREQ(target, r.target);
        EXPECT_STREQ(ip, r.ip);
        EXPECT_EQ(port, r.port);
    }
}

TEST_F(ClntProxy, AConnectionIsSetUpReportedAndRelaysBothWays) {
    start();
    serve({"-tls1_2"});
    Conn c;
    rawConnect(&c, request(CLNT_PROXY_APP_CAPF, at()), {sizeof(ClntProxyConnReq)});
    ASSERT_EQ(c.got, static_cast<ssize_t>(sizeof c.st)) << server_.output();
    EXPECT_EQ(c.st.errcode, 0u) << c.st.description;
    EXPECT_GT(c.st.localPort, 0);
    // 3.3 is the protocol number TLS 1.2 carries on the wire, matching the server's -tls1_2.
    EXPECT_STREQ(c.st.info.version, "3.3");
    EXPECT_STREQ(c.st.info.protocol, "TLS");
    EXPECT_STREQ(c.st.info.appTypeName, "CAPF");
    struct stat sb {};
    ASSERT_EQ(stat(clp_sockPath(), &sb), 0);
    // Only the owner may connect to the proxy's socket.
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    const std::string line = "hello through the proxy\n";
    ASSERT_EQ(send(c.fd, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    // The server keeps the newline at the end and reverses the rest of the line.
    EXPECT_EQ(readSome(c.fd, line.size()), "yxorp eht hguorht olleh\n");
    EXPECT_EQ(clp_numActive(), 1);
    close(c.fd);
    c.fd = -1;
    EXPECT_TRUE(waitUntil([] { return clp_numActive() == 0; }));
}

TEST_F(ClntProxy, AServerTheCertificateCheckRefusesGivesItsCertErrorInTheStatus) {
    start();
    // Goes in before the connection is made, since acceptAll from SetUp would let this server's
    // certificate through.
    vfySrvr_install();  // the trust list's check: no list, so no server is known
    serve({"-tls1_2"});
    Conn c;
    rawConnect(&c, request(CLNT_PROXY_APP_CAPF, at()), {sizeof(ClntProxyConnReq)});
    ASSERT_EQ(c.got, static_cast<ssize_t>(sizeof c.st));
    EXPECT_EQ(c.st.errcode, SEC_ERR_CERT) << c.st.subcode << " " << c.st.description;
    EXPECT_NE(c.st.description[0], '\0');
    EXPECT_TRUE(waitUntil([] { return clp_numActive() == 0; }));
}

TEST_F(ClntProxy, RequestsRefusedBeforeAnyNetworkActivity) {
    start();
    struct Row {
        const char* what;
        uint32_t type;
        const char* target;
        uint32_t code, sub;
        const char* desc;
    };
    // No server runs in this test: each row has to fail on the request alone. SCCP is refused
    // because no security mode has been set, and type 9 because the proxy has no such type.
    const Row rows[] = {
        {"SCCP in mode none", CLNT_PROXY_APP_SCCP, "127.0.0.1:1", SEC_ERR_INTERNAL,
         SEC_INTERNAL_NOT_ALLOWED, "security mode non-secure"},
        {"SSL 3.0", CLNT_PROXY_APP_HTTPS_SSL3, "127.0.0.1:1", SEC_ERR_INTERNAL,
         SEC_INTERNAL_UNSUPPORTED, "SSLv3 not supported"},
        {"port 0", CLNT_PROXY_APP_CAPF, "127.0.0.1:0", SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_ADDR,
         "bad target addr"},
        {"port 65536", CLNT_PROXY_APP_CAPF, "127.0.0.1:65536", SEC_ERR_INTERNAL,
         SEC_INTERNAL_BAD_ADDR, "bad target addr"},
        {"type 9", 9, "127.0.0.1:1", SEC_ERR_INTERNAL, SEC_INTERNAL_BAD_REQ,
         "invalid/no app type"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Conn c;
        rawConnect(&c, request(r.type, r.target), {sizeof(ClntProxyConnReq)});
        ASSERT_EQ(c.got, static_cast<ssize_t>(sizeof c.st));
        EXPECT_EQ(c.st.errcode, r.code);
        EXPECT_EQ(c.st.subcode, r.sub);
        EXPECT_STREQ(c.st.description, r.desc);
        // A local port of -1 shows that no connection towards the target was set up.
        EXPECT_EQ(c.st.localPort, -1);
    }
    EXPECT_TRUE(waitUntil([] { return clp_numActive() == 0; }));
}

TEST_F(ClntProxy, ARequestSplitOverTwoReadsIsTakenAndAShortOneIsRefusedAfterASecond) {
    start();
    serve({"-tls1_2"});
    Conn whole;
    // The request is 88 bytes long: 40 and 48 make it whole across two reads, while the 87 sent
    // further down leave it one byte short.
    rawConnect(&whole, request(CLNT_PROXY_APP_CAPF, at()), {40, 48});
    ASSERT_EQ(whole.got, static_cast<ssize_t>(sizeof whole.st));
    EXPECT_EQ(whole.st.errcode, 0u) << whole.st.description;
    Conn cut;
    const auto t0 = std::chrono::steady_clock::now();
    rawConnect(&cut, request(CLNT_PROXY_APP_CAPF, at()), {87});
    ASSERT_EQ(cut.got, static_cast<ssize_t>(sizeof cut.st));
    // The bound sits 100 ms under the full second to allow for timer rounding. It proves that the
    // proxy waited for the missing byte and did not refuse at the first short read.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(cut.st.errcode, SEC_ERR_INTERNAL);
    EXPECT_EQ(cut.st.subcode, SEC_INTERNAL_BAD_REQ);
    EXPECT_STREQ(cut.st.description, "bad conn req msg");
}

TEST_F(ClntProxy, WithoutIdentity8021xHasNoCertificateWhileCapfGoesOn) {
    start(false);
    serve({"-tls1_2"});
    Conn dot1x;
    rawConnect(&dot1x, request(CLNT_PROXY_APP_802_1X, at()), {sizeof(ClntProxyConnReq)});
    ASSERT_EQ(dot1x.got, static_cast<ssize_t>(sizeof dot1x.st));
    // 802.1X needs a client certificate and start(false) planted none, so set-up ends with a
    // certificate error. CAPF below succeeds in the same state.
    EXPECT_EQ(dot1x.st.errcode, SEC_ERR_CERT);
    EXPECT_EQ(dot1x.st.subcode, SEC_CERT_NO_CLNT_CERT);
    EXPECT_STREQ(dot1x.st.description, "no cert");
    Conn capf;
    rawConnect(&capf, request(CLNT_PROXY_APP_CAPF, at()), {sizeof(ClntProxyConnReq)});
    ASSERT_EQ(capf.got, static_cast<ssize_t>(sizeof capf.st));
    EXPECT_EQ(capf.st.errcode, 0u) << capf.st.description;
}

TEST_F(ClntProxy, SevenSetUpsHoldThePoolTheEighthIsRefusedAndASilentServerTimesOut) {
    start();
    const int port = silentPort();
    std::vector<std::unique_ptr<Conn>> held;
    // Each call takes about 101 ms, the pause plus a 1 ms poll, so seven take roughly 0.7 s. That
    // leaves the first connection's 1 s timer still running when the pool is counted and the
    // eighth client arrives; the others ask for 30 s and stay put.
    for (int i = 0; i < kClpPoolSize; ++i) {
        held.push_back(std::make_unique<Conn>());
        rawConnect(held.back().get(),
                   request(CLNT_PROXY_APP_CAPF, "127.0.0.1:" + std::to_string(port), i == 0 ? 1 : 30),
                   {sizeof(ClntProxyConnReq)}, 1);
        EXPECT_EQ(held.back()->got, 0);
    }
    ASSERT_TRUE(waitUntil([] { return clp_numActive() == kClpPoolSize; }));
    Conn eighth;
    rawConnect(&eighth, request(CLNT_PROXY_APP_CAPF, "127.0.0.1:1"), {sizeof(ClntProxyConnReq)});
    ASSERT_EQ(eighth.got, static_cast<ssize_t>(sizeof eighth.st));
    EXPECT_EQ(eighth.st.errcode, SEC_ERR_INTERNAL);
    EXPECT_EQ(eighth.st.subcode, SEC_INTERNAL_NO_RESOURCE);
    // Seven handshakes also fill the default pool: which check refuses first varies.
    const std::string why = eighth.st.description;
    EXPECT_TRUE(why == "too many SSL/TLS conns." || why == "not enough memory") << why;
    // The first asked for 1 s: its handshake never ends, so the timer does.
    Conn& first = *held[0];
    pollfd p{first.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // MSG_WAITALL blocks until the whole status is in, so a split delivery cannot leave it half
    // filled.
    ASSERT_EQ(recv(first.fd, &first.st, sizeof first.st, MSG_WAITALL),
              static_cast<ssize_t>(sizeof first.st));
    EXPECT_EQ(first.st.subcode, SEC_INTERNAL_TIMEOUT);
    EXPECT_STREQ(first.st.description, "conn setup timeout");
    EXPECT_TRUE(waitUntil([] { return clp_numActive() == kClpPoolSize - 1; }));
    // A client closing in the handshake frees its record, with no status.
    held.resize(3);
    // Six were left after the timeout. Shrinking to three closes the clients at 3 to 6, and of the
    // three that stay, number 0 has already timed out, so 2 remain.
    EXPECT_TRUE(waitUntil([] { return clp_numActive() == 2; }));
}

// The loop's clock in milliseconds for the next test. It is atomic because the test thread moves
// it while the loop thread reads it.
std::atomic<int64_t> gLoopMs{1000000};
int64_t loopNow() { return gLoopMs.load(); }

TEST_F(ClntProxy, SetUpTimeoutsRunOnTheLoopsClockAndEveryValueArmsOne) {
    // Set before start(), so the loop takes its times from this clock from the beginning.
    secLoop_setClock(loopNow);
    start();
    const int port = silentPort();
    struct Row {
        int asked;
        int seconds;
    };
    // 0 gives the default of 15 s, negative values and anything over 75 give 75 s, and 30 is used
    // as asked.
    const Row rows[] = {{0, 15}, {-1, 75}, {-2, 75}, {76, 75}, {30, 30}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.asked);
        ClntProxyConnReq rq = request(CLNT_PROXY_APP_CAPF, "127.0.0.1:" + std::to_string(port),
                                      r.asked);
        Conn c;
        rawConnect(&c, rq, {sizeof rq}, 1);
        // The clock may move only once the set-up is under way. Moved earlier, the timer would be
        // armed from the later time and expire later than the steps below expect.
        ASSERT_TRUE(waitUntil([&] { return clp_stateOf(rq.connId) == CLP_IN_NEG; }));
        // For the first row this adds 14900 ms, just short of 15 s, and the 100 ms further down
        // complete it. The wake is needed because the loop sleeps in real time and would not
        // notice the jump.
        gLoopMs += r.seconds * 1000 - 100;
        secLoop_wake();
        pollfd p{c.fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 300), 0) << "a status before the time";
        gLoopMs += 100;
        secLoop_wake();
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_EQ(recv(c.fd, &c.st, sizeof c.st, MSG_WAITALL), static_cast<ssize_t>(sizeof c.st));
        EXPECT_EQ(c.st.subcode, SEC_INTERNAL_TIMEOUT);
        // The next row uses the same connection id, so this record has to be gone before
        // clp_stateOf() looks it up again.
        EXPECT_TRUE(waitUntil([] { return clp_numActive() == 0; }));
    }
    // The loop ends before its clock is taken away, so no timer is ever compared with a different
    // time source.
    stopLoop();
    secLoop_setClock(nullptr);
}

TEST_F(ClntProxy, AClientRenegotiationKeepsDataFlowing) {
    start();
    // Renegotiation exists up to TLS 1.2 only, and recent s_server versions refuse one started by
    // the client unless this option is given.
    serve({"-tls1_2", "-client_renegotiation"});
    Conn c;
    ClntProxyConnReq rq = request(CLNT_PROXY_APP_CAPF, at());
    rawConnect(&c, rq, {sizeof rq});
    ASSERT_EQ(c.st.errcode, 0u) << c.st.description;
    ASSERT_EQ(send(c.fd, "abc\n", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(readSome(c.fd, 4), "cba\n");
    ASSERT_EQ(clpRenegSsl(rq.connId), 0);
    // Sent without waiting for the new handshake to finish, so the line may meet it halfway and
    // must still arrive complete.
    ASSERT_EQ(send(c.fd, "renegotiated\n", 13, MSG_NOSIGNAL), 13);
    EXPECT_EQ(readSome(c.fd, 13), "detaitogener\n") << server_.output();
    EXPECT_TRUE(waitUntil([&] { return clp_stateOf(rq.connId) == CLP_ACTIVE; }));
    // One such line belongs to the first handshake and one to the renegotiation.
    EXPECT_TRUE(waitUntil([] { return logCount("SSL/TLS conn info") == 2; }));
}

TEST_F(ClntProxy, AServerRenegotiationStopsNothingAndDataFlowsOnAfterIt) {
    start();
    // Without -rev, s_server reads commands from its input, and the r sent below tells it to
    // renegotiate.
    serve({"-tls1_2"}, false);
    Conn c;
    rawConnect(&c, request(CLNT_PROXY_APP_CAPF, at()), {sizeof(ClntProxyConnReq)});
    ASSERT_EQ(c.st.errcode, 0u) << c.st.description;
    ASSERT_TRUE(server_.send("r\n"));
    ASSERT_TRUE(server_.waitFor("SSL_do_handshake -> 1")) << server_.output();
    ASSERT_EQ(send(c.fd, "after reneg\n", 12, MSG_NOSIGNAL), 12);
    EXPECT_TRUE(server_.waitFor("after reneg")) << server_.output();
    ASSERT_TRUE(server_.send("from server\n"));
    EXPECT_EQ(readSome(c.fd, 12), "from server\n");
    ASSERT_EQ(send(c.fd, "again\n", 6, MSG_NOSIGNAL), 6);
    EXPECT_TRUE(server_.waitFor("again"));
}

TEST_F(ClntProxy, A16kRecordReachesASlowReaderWholeAndAClosingClientsLastBytesReachTheServer) {
    start();
    serve({"-tls1_2"});
    Conn c;
    rawConnect(&c, request(CLNT_PROXY_APP_CAPF, at()), {sizeof(ClntProxyConnReq)});
    ASSERT_EQ(c.st.errcode, 0u) << c.st.description;
    std::string line;
    for (int i = 0; i < 16000; ++i)
        line.push_back(static_cast<char>('a' + i % 26));
    // 16001 bytes with the newline, which still fits the 16384 bytes that one TLS record can hold.
    const std::string sent = line + "\n";
    ASSERT_EQ(send(c.fd, sent.data(), sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(sent.size()));
    // One 16 KB record back, read 1 KB at a time with pauses: nothing is lost.
    std::string got;
    pollfd p{c.fd, POLLIN, 0};
    while (got.size() < sent.size() && poll(&p, 1, 5000) > 0) {
        char b[1024];
        const ssize_t n = recv(c.fd, b, sizeof b, 0);
        if (n <= 0)
            break;
        got.append(b, static_cast<size_t>(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, std::string(line.rbegin(), line.rend()) + "\n");

    // The second half needs a server that prints what it receives, so this one is replaced by one
    // without -rev.
    server_.stop();
    serve({"-tls1_2"}, false);
    Conn last;
    rawConnect(&last, request(CLNT_PROXY_APP_CAPF, at()), {sizeof(ClntProxyConnReq)});
    ASSERT_EQ(last.st.errcode, 0u) << last.st.description;
    std::string tail(6000, 'z');
    tail += "END-OF-CLIENT\n";
    // 6014 bytes are sent and the socket is closed at once. The proxy has to pass on what it can
    // still read before it acts on the close, or the marker at the very end would be lost.
    ASSERT_EQ(send(last.fd, tail.data(), tail.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(tail.size()));
    close(last.fd);
    last.fd = -1;
    EXPECT_TRUE(server_.waitFor("END-OF-CLIENT")) << server_.output().substr(0, 400);
    // The first client c is still open at this point, so zero also means that its record was freed
    // when its server stopped.
    EXPECT_TRUE(waitUntil([] { return clp_numActive() == 0; }));
}

TEST_F(ClntProxy, ASccpSessionIsResumedFromTheCacheByTheNextConnection) {
    start();
    ctlStateSet(CTL_STATE_INSTALLED);
    // SCCP is refused while the mode is non-secure, so encrypted mode is set before the first
    // connection.
    ASSERT_EQ(setSecMode(SEC_MODE_ENCR), 0);
    serve({"-tls1_2"});
    for (int round = 0; round < 2; ++round) {
        Conn c;
        rawConnect(&c, request(CLNT_PROXY_APP_SCCP, at()), {sizeof(ClntProxyConnReq)});
        ASSERT_EQ(c.st.errcode, 0u) << c.st.description;
        // A single letter reads the same reversed, so the reply equals the request.
        ASSERT_EQ(send(c.fd, "x\n", 2, MSG_NOSIGNAL), 2);
        EXPECT_EQ(readSome(c.fd, 2), "x\n");
    }
    EXPECT_TRUE(waitUntil([] { return clp_numActive() == 0; }));
    // Without the private folder, the files checked below would be the machine's own in /var/tmp.
    ASSERT_TRUE(kPrivateVarTmp);
    Sig3CosInfo cos{};
    ASSERT_EQ(SIG3GUI_getSccpCosInfo(&cos), 0);
    EXPECT_EQ(cos.address, htonl(INADDR_LOOPBACK));
    // The port is stored less 443: a server on port 40443 would show as 40000. The address stays
    // in network byte order.
    EXPECT_EQ(cos.port, static_cast<uint16_t>(server_.port() - 443));
    ClpCacheEntry e{};
    ASSERT_EQ(clpCache_entry(0, &e), 0);
    EXPECT_EQ(e.appType, CLNT_PROXY_APP_SCCP);
    struct stat sb {};
    ASSERT_EQ(stat(clpCache_path(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    int fresh = 0, reused = 0;
    {
        SecLogCapture& log = secLogCapture();
        std::lock_guard<std::mutex> g(log.lock);
        for (const std::string& l : log.lines) {
            fresh += l.find("SSL session new") != std::string::npos;
            reused += l.find("SSL session reused") != std::string::npos;
        }
    }
    // The first round has to make a full handshake and the second has to resume it; two new
    // sessions would mean the cache was not used.
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(reused, 1);
}

TEST_F(ClntProxy, AnSccpTargetInTheSrstListIsShownAsSrstInTheTable) {
    // The table names an SCCP target by the list it is in: SRST here (no trust list).
    start();
    ctlStateSet(CTL_STATE_INSTALLED);
    ASSERT_EQ(setSecMode(SEC_MODE_ENCR), 0);
    ASSERT_EQ(addSRST("127.0.0.1", "non_secure", nullptr), 0);
    serve({"-tls1_2"});
    // clpDumpTbl() writes its table to the log, so this searches the captured lines for a target
    // line that also holds the given text.
    auto shown = [](const char* what) {
        SecLogCapture& log = secLogCapture();
        std::lock_guard<std::mutex> g(log.lock);
        for (const std::string& l : log.lines)
            if (l.find("target        : ") != std::string::npos && l.find(what) != std::string::npos)
                return true;
        return false;
    };
    {
        Conn c;
        rawConnect(&c, request(CLNT_PROXY_APP_SCCP, at()), {sizeof(ClntProxyConnReq)});
        ASSERT_EQ(c.st.errcode, 0u) << c.st.description;
        // The dump is made while c is still open, because its record is freed once the client
        // closes.
        clpDumpTbl();
        EXPECT_TRUE(shown("(SRST)"));
    }
    delSRST("127.0.0.1", nullptr);
    EXPECT_TRUE(waitUntil([] { return clp_numActive() == 0; }));
    Conn c;
    rawConnect(&c, request(CLNT_PROXY_APP_CAPF, at()), {sizeof(ClntProxyConnReq)});
    ASSERT_EQ(c.st.errcode, 0u) << c.st.description;
    clpDumpTbl();
    EXPECT_TRUE(shown("(CAPF)"));
}

TEST_F(ClntProxy, ConnectionsOpenedAndClosedAtRandomFromThreadsLeaveEveryRecordFree) {
    start();
    serve({"-tls1_2"});
    const int silent = silentPort();
    const std::string good = at(), hung = "127.0.0.1:" + std::to_string(silent);
    std::vector<std::thread> threads;
    std::atomic<int> statuses{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is shared by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // Each thread has its own seed, so its picks repeat from run to run even though the
            // interleaving does not.
            unsigned seed = 7u + static_cast<unsigned>(t);
            for (int i = 0; i < 8; ++i) {
                // One pick in four goes to the silent listener and one to a refused port, and the
                // other two go to the working server.
                const int pick = static_cast<int>(rand_r(&seed) % 4);
                const std::string target = pick == 0 ? hung : pick == 1 ? "127.0.0.1:0" : good;
                Conn c;
                // A wait of 0 ms closes right after the request; otherwise the status,
                // and for the good server one line before the close.
                const int wait = static_cast<int>(rand_r(&seed) % 3) * 300;
                // The waits are 0, 300 or 600 ms, all shorter than the 2 s set-up timeout, so with
                // the silent listener it is the client's close that has to free the record.
                rawConnect(&c, request(CLNT_PROXY_APP_CAPF, target, 2), {sizeof(ClntProxyConnReq)},
                           wait);
                if (c.got == static_cast<ssize_t>(sizeof c.st)) {
                    ++statuses;
                    if (c.st.errcode == 0 && send(c.fd, "r\n", 2, MSG_NOSIGNAL) == 2)
                        readSome(c.fd, 2, 500);
                }
            }
        });
    }
    for (auto& th : threads)
        th.join();
    // Guards against a run in which each client left before its status and the relay was never
    // tried.
    EXPECT_GT(statuses.load(), 0);
    EXPECT_TRUE(waitUntil([] { return clp_numActive() == 0; }, 15000)) << clp_numActive();
}

// Request 22 or 23 with these words after the header, as a request thread runs it.
int32_t sockOptReq(void (*handler)(SecReqCtx&), std::vector<int32_t> words, pid_t pid,
                   uint8_t* status) {
    unsigned char req[64] = {}, rep[1024] = {};
    // The words follow a 16-byte header: for {fd, 0, 1} the descriptor is at offset 16, the option
    // at 20 and the value at 24, giving a length of 28. The buffer has room for 12 words.
    memcpy(req + 16, words.data(), words.size() * 4);
    SecReqCtx ctx{};
    ctx.req = req;
    ctx.reqLen = 16 + words.size() * 4;
    ctx.rep = rep;
    ctx.repLen = sizeof(SecRepHdr);
    // Starts as failed, so an OK seen by the caller must have been set by the handler.
    ctx.status = SEC_RES_FAILED;
    ctx.senderPid = pid;
    handler(ctx);
    EXPECT_EQ(ctx.repLen, 88u);
    *status = ctx.status;
    int32_t r = 0;
    // The result is the last 4 bytes of the 88-byte reply, at offset 84.
    memcpy(&r, rep + 84, 4);
    return r;
}

TEST_F(ClntProxy, SocketOptionsReachTheServerSocketOfTheRequestersOwnConnection) {
    // secSock_connectEx() is given no socket path, so the proxy has to listen on the fixed one
    // here and not under dir_.
    clp_setSockPath(kSslClntProxySockPath);  // the test's own /tmp
    start();
    serve({"-tls1_2"});
    ClntProxyConnInfo info{};
    const int fd = secSock_connectEx(CLNT_PROXY_APP_CAPF, at().c_str(), 1, 0, 0, &info);
    ASSERT_GE(fd, 0) << secErr_getLast().desc;
    EXPECT_STREQ(info.version, "3.3");
    char own[32];
    snprintf(own, sizeof own, "/tmp/clntSock_%d", fd);
    EXPECT_EQ(access(own, F_OK), -1) << "the client removes its own name";
    uint8_t st = 0;
    const pid_t me = getpid();
    // A set takes descriptor, option and value, and a get takes descriptor and option and returns
    // the value. Each set is read back, including option 1 going from 7 to 0, so a get that echoed
    // an old value would show.
    EXPECT_EQ(sockOptReq(handleSetSockOptReq, {fd, 0, 1}, me, &st), 0);
    EXPECT_EQ(st, SEC_RES_OK);
    EXPECT_EQ(sockOptReq(handleGetSockOptReq, {fd, 0}, me, &st), 1);
    EXPECT_EQ(sockOptReq(handleSetSockOptReq, {fd, 1, 7}, me, &st), 0);
    EXPECT_EQ(sockOptReq(handleGetSockOptReq, {fd, 1}, me, &st), 7);
    EXPECT_EQ(sockOptReq(handleSetSockOptReq, {fd, 1, 0}, me, &st), 0);
    EXPECT_EQ(sockOptReq(handleGetSockOptReq, {fd, 1}, me, &st), 0);
    EXPECT_EQ(st, SEC_RES_OK);
    // An option number that neither handler knows gives -5 from both, with a failed status.
    EXPECT_EQ(sockOptReq(handleSetSockOptReq, {fd, 9, 1}, me, &st), -5);
    EXPECT_EQ(st, SEC_RES_FAILED);
    EXPECT_EQ(sockOptReq(handleGetSockOptReq, {fd, 9}, me, &st), -5);
    // Another process's socket of the same number is not this connection.
    EXPECT_EQ(sockOptReq(handleSetSockOptReq, {fd, 0, 1}, me + 1, &st), -5);
    // The descriptor number alone does not identify a connection: the sender's process id has to
    // match too. When no connection matches, a get answers -2 where a set answers -5.
    EXPECT_EQ(sockOptReq(handleGetSockOptReq, {fd, 0}, me + 1, &st), -2);
    EXPECT_EQ(st, SEC_RES_FAILED);
    EXPECT_EQ(sockOptReq(handleGetSockOptReq, {fd + 1, 0}, me, &st), -2);
    // After the changed options and the refused requests, the connection still relays in both
    // directions.
    ASSERT_EQ(send(fd, "ok\n", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(readSome(fd, 3), "ko\n");
    close(fd);
}

}  // namespace
