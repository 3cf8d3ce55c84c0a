/*
 * Runs the TLS server proxy end to end: a TLS or bare TCP client connects to a loopback port, the
 * proxy ends the TLS there and relays plaintext to a Unix-socket server owned by the test. The
 * fixture sets the directory, clock and command path before it initialises the loop. A relay test
 * then loads an identity, starts the local server, opens the listener and starts the loop in a
 * thread. The handshake limit is tested on a fake clock that the tests advance, so no test waits
 * for it in real time. Path checks and cache parsing are tested without the loop.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

#include "lsc_fixture.h"
#include "sec_apploop.h"
#include "sec_err.h"
#include "sec_ssl_srv.h"

using kitpeers::Bytes;
using lscfix::files;

namespace {

// Milliseconds, as the handshake limit is added to it directly. It is atomic because tests advance
// it while the loop thread is running.
std::atomic<int64_t> gNow{1000};
int64_t fakeNow() { return gNow.load(); }

// A local plaintext server: echoes each connection (and then closes it when
// closeAfterEcho), keeps the peers' paths.
class EchoServer {
public:
    explicit EchoServer(bool closeAfterEcho = false) : closeAfterEcho_(closeAfterEcho) {}
    bool start(const std::string& path) {
        sd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        // The socket already listens when the thread starts, so a client may connect as soon as
        // start() has returned; the backlog holds it until the first accept. After a failure sd_
        // stays open until stop() closes it.
        if (sd_ < 0 || bind(sd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(sd_, 8) != 0)
            return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // May run twice, as TearDown calls it and then the destructor does. The join must come before
    // the closes, because conns_ has no lock and belongs to the server thread while that runs.
    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (int fd : conns_)
            close(fd);
        conns_.clear();
        if (sd_ >= 0)
            close(sd_);
        sd_ = -1;
    }
    ~EchoServer() { stop(); }
    // Returns a copy taken under the lock, since the server thread may append to the list at the
    // same time.
    std::vector<std::string> peers() {
        std::lock_guard<std::mutex> g(lock_);
        return peers_;
    }

private:
    void run() {
        while (!stop_) {
            // Entry 0 is the listening socket and the rest mirror conns_ as it was at the start of
            // this pass. A connection accepted below joins conns_ but not p, so it is first read
            // on the next pass.
            std::vector<pollfd> p{{sd_, POLLIN, 0}};
            for (int fd : conns_)
                p.push_back({fd, POLLIN, 0});
            // The 20 ms timeout bounds how long stop() waits for the thread to see its flag.
            // Timeouts and interrupted polls both just start another pass.
            if (poll(p.data(), p.size(), 20) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                sockaddr_un from{};
                socklen_t len = sizeof from;
                const int c = accept4(sd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns_.push_back(c);
                    std::lock_guard<std::mutex> g(lock_);
                    // The peer's path is the one the proxy bound its own end to, which is where
                    // the endpoints are encoded. The zeroed structure makes an unbound peer an
                    // empty string.
                    peers_.push_back(from.sun_path);
                }
            }
            for (size_t i = 1; i < p.size(); ++i) {
                // POLLHUP counts too, so a peer that left without sending more is read to end of
                // file and removed.
                if (!(p[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                const ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    close(p[i].fd);
                    conns_.erase(std::find(conns_.begin(), conns_.end(), p[i].fd));
                    // Leaving the scan loses nothing: poll reports data still waiting on the other
                    // connections again on the next pass.
                    break;
                }
                (void)!write(p[i].fd, buf, static_cast<size_t>(n));
                // Here the local server is the side that ends the connection, which is what makes
                // the proxy finish the TLS side by itself.
                if (closeAfterEcho_) {
                    close(p[i].fd);
                    conns_.erase(std::find(conns_.begin(), conns_.end(), p[i].fd));
                    break;
                }
            }
        }
    }
    const bool closeAfterEcho_;
    int sd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<int> conns_;  // the server thread's own
    std::mutex lock_;
    std::vector<std::string> peers_;  // under lock_
};

// n distinct loopback ports free at the call (held together while picked, so none
// repeats; a neighbour of a free port may be taken by anyone).
std::vector<int> freePorts(int n) {
    std::vector<int> fds, ports;
    for (int i = 0; i < n; ++i) {
        const int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // Port 0 lets the kernel choose; getsockname then writes the chosen port back into a.
        bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        getsockname(sd, reinterpret_cast<sockaddr*>(&a), &len);
        fds.push_back(sd);
        ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds)
        close(fd);
    return ports;
}

int freePort() { return freePorts(1)[0]; }

// Gives each test its own var directory, a clock starting at 1000 and an initialised loop that is
// not yet running. Tests start the loop themselves, after their listeners are open.
class SslSrv : public lscfix::Roots {
protected:
    void SetUp() override {
        Roots::SetUp();
        var_ = dir_ + "/var";
        mkdir(var_.c_str(), 0755);
        secSslSrv_setVarDir(var_.c_str());
        gNow = 1000;
        secSslSrv_setClock(fakeNow);
        secLoop_setCmdPath((dir_ + "/cmd").c_str());
        ASSERT_EQ(secLoop_init(), 0);
    }
    // The loop thread is joined first, so the proxy is shut down with no loop running. The local
    // servers stop after the proxy has let go of them, and the overridden clock and directory go
    // back to their defaults last.
    void TearDown() override {
        stopLoop();
        secSslSrv_shutdown();
        for (auto& e : echo_)
            e->stop();
        secLoop_cleanup(0);
        secSslSrv_setClock(nullptr);
        secSslSrv_setVarDir(nullptr);
        Roots::TearDown();
    }
    void startWithMic() {
        // The certificate and key must be in place before initResources, which otherwise leaves
        // the proxy without an identity and makes listens fail.
        plantMic(files().micCert, files().micKey);
        ASSERT_EQ(initResources(), 0);
    }
    void startLoop() {
        loop_ = std::thread([] { appLoop(); });
    }
    // Does nothing when the loop was never started or is already joined, so a test may call it
    // ahead of TearDown. The wake follows the exit request so that a waiting loop notices it.
    void stopLoop() {
        if (!loop_.joinable())
            return;
        secLoop_requestExit();
        secLoop_wake();
        loop_.join();
    }
    // A local server for port; its socket path.
    std::string localServer(int port, bool closeAfterEcho = false) {
        char p[160];
        snprintf(p, sizeof p, "%s/secServer.sd.%x.%x", var_.c_str(), htonl(INADDR_LOOPBACK),
                 static_cast<unsigned>(port));
        // Held by pointer because the server's thread captures this: the object must not move when
        // the vector grows.
        echo_.push_back(std::make_unique<EchoServer>(closeAfterEcho));
        EXPECT_TRUE(echo_.back()->start(p));
        return p;
    }
    int listenOn(int port, const std::string& path) {
        return sec_server_socket_listen(htonl(INADDR_LOOPBACK), static_cast<uint32_t>(port), 4,
                                        path.c_str());
    }
    // s_client with one line: its output and status.
    static std::string sClient(int port, const std::string& flags, int* status) {
        // The -ign_eof flag keeps s_client reading after its one input line has ended, so the echo
        // can still arrive. If nobody closes the connection, timeout kills the run after 20
        // seconds and the status is then nonzero, although the output is still good.
        return kitpeers::run("printf 'ping\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                 std::to_string(port) + " " + flags + " -ign_eof",
                             status, true);
    }
    // Polls for about five seconds (500 times 10 ms). The last call after the loop counts a change
    // that came during the final sleep.
    static bool waitUntil(const std::function<bool()>& f) {
        for (int i = 0; i < 500; ++i) {
            if (f())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return f();
    }

    std::string var_;
    std::thread loop_;
    std::vector<std::unique_ptr<EchoServer>> echo_;
};

TEST(SslSrvPath, TheProxyPathNamesBothEndpointsAsTheyAreStored) {
    // A peer 192.168.1.10:1025 on 192.168.1.20:443 gives the fields in stored byte order.
    secSslSrv_setVarDir(nullptr);
    sockaddr_in peer{}, local{};
    inet_pton(AF_INET, "192.168.1.10", &peer.sin_addr);
    peer.sin_port = htons(1025);
    inet_pton(AF_INET, "192.168.1.20", &local.sin_addr);
    local.sin_port = htons(443);
    char out[64];
    ASSERT_EQ(secSslSrv_prxyPath(peer, local, out, sizeof out), 0);
    EXPECT_STREQ(out, "/var/secServerPrxy0A01A8C0:0104:1401A8C0:BB01");
    // The whole path needs 45 characters and a terminator, so a 20-byte buffer is refused rather
    // than given a cut path.
    EXPECT_EQ(secSslSrv_prxyPath(peer, local, out, 20), 1);
}

TEST(SslSrvPath, OnlyAPathOfTheClientLibrarysFormThatIsASocketMayBeListenedFor) {
    // The local path must be "<var>/secServer.sd.<hex>.<hex>" and an existing socket.
    char tmpl[] = "/tmp/vaultd_sslpath.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    secSslSrv_setVarDir(dir.c_str());
    const std::string good = dir + "/secServer.sd.7f000001.1bb";
    const int sd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", good.c_str());
    ASSERT_EQ(bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // This link leads to the valid socket and has a well-formed name, so its refusal below shows
    // that the check looks at the link itself and does not follow it.
    ASSERT_EQ(symlink(good.c_str(), (dir + "/secServer.sd.7f000001.1bc").c_str()), 0);
    ASSERT_TRUE(kitpeers::writeFile(dir + "/secServer.sd.7f000001.1bd", Bytes{1}));
    EXPECT_EQ(secSslSrv_validLocalPath(good.c_str()), 1);
    // In order: a symlink, a regular file, a missing name, a name without its second number, a
    // slash inside the first number, a tail after the second, a wrong prefix and a directory other
    // than the one set.
    for (const std::string& bad :
         {dir + "/secServer.sd.7f000001.1bc", dir + "/secServer.sd.7f000001.1bd",
          dir + "/secServer.sd.7f000001.1be", dir + "/secServer.sd.7f000001",
          dir + "/secServer.sd.../x.1bb", dir + "/secServer.sd.7f000001.1bb/..",
          dir + "/other.7f000001.1bb", std::string("/tmp/secServer.sd.7f000001.1bb")})
        EXPECT_EQ(secSslSrv_validLocalPath(bad.c_str()), 0) << bad;
    EXPECT_EQ(secSslSrv_validLocalPath(nullptr), 0);
    close(sd);
    kitpeers::run("rm -rf " + kitpeers::quote(dir));
    secSslSrv_setVarDir(nullptr);
}

TEST(SslSrvCache, OnlyCompleteRecordsAreRead) {
    // A cut last record is left out; each path ends within its field.
    Bytes data(140 * 2 + 60, 'A');
    SslSrvCacheRec recs[3];
    EXPECT_EQ(secSslSrv_parseCache(data.data(), data.size(), recs, 3), 2);
    // The input holds no terminator, so a length of 127 shows that the parser ends the 128-byte
    // field itself.
    EXPECT_EQ(strlen(recs[1].localPath), 127u);
    EXPECT_EQ(secSslSrv_parseCache(data.data(), 139, recs, 3), 0);
    // Two records are complete, but the caller has room for one, and that limit wins.
    EXPECT_EQ(secSslSrv_parseCache(data.data(), data.size(), recs, 1), 1);
}

TEST_F(SslSrv, AClientGetsTheMicAndItsLineEchoedByTheLocalServerThatSeesItsAddress) {
    // s_client gets the MIC's certificate and its line back through the local server,
    // which sees the client's and the listener's endpoints in the proxy path.
    startWithMic();
    const int port = freePort();
    const std::string path = localServer(port);
    ASSERT_EQ(listenOn(port, path), 0);
    startLoop();
    int st = -1;
    const std::string out = sClient(port, "-tls1_2", &st);
    EXPECT_NE(out.find("subject=CN = SEP0011MIC"), std::string::npos) << out;
    EXPECT_NE(out.find("\nping\n"), std::string::npos) << out;
    const auto peers = echo_[0]->peers();
    ASSERT_EQ(peers.size(), 1u);
    char want[64];
    snprintf(want, sizeof want, "%.8X:", htonl(INADDR_LOOPBACK));
    // rfind from position 0 is a prefix test. The client's own port follows the address and is not
    // compared, since the kernel picks it.
    EXPECT_EQ(peers[0].rfind(var_ + "/secServerPrxy" + want, 0), 0u) << peers[0];
    char localPort[16];
    snprintf(localPort, sizeof localPort, ":%.4X", htons(static_cast<uint16_t>(port)));
    // The last five characters are the colon and the four digits of the listener's port, in stored
    // byte order.
    EXPECT_EQ(peers[0].substr(peers[0].size() - 5), localPort) << peers[0];
    // The connection is gone with the client, and its proxy path with it.
    EXPECT_TRUE(waitUntil([] { return secSslSrv_numConnections() == 0; }));
    EXPECT_FALSE(lscfix::exists(peers[0]));
    // TLS 1.0 is refused.
    sClient(port, "-tls1 -cipher DEFAULT@SECLEVEL=0", &st);
    EXPECT_NE(st, 0);
}

TEST_F(SslSrv, AnAnswerEndedByTheLocalServerEndsWithACloseNotify) {
    // When the local server closes after its answer, the client gets a close-notify: s_client
    // ends cleanly instead of reporting a cut stream.
    startWithMic();
    const int port = freePort();
    ASSERT_EQ(listenOn(port, localServer(port, true)), 0);
    startLoop();
    // Both versions are run because a missing close-notify shows in the same way for each: OpenSSL
    // 3 reports an unexpected eof and s_client fails.
    for (const char* version : {"-tls1_2", "-tls1_3"}) {
        int st = -1;
        const std::string out = sClient(port, version, &st);
        EXPECT_NE(out.find("\nping\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("unexpected eof"), std::string::npos) << out;
        EXPECT_EQ(st, 0) << out;
    }
}

TEST_F(SslSrv, AClientFasterThanItsLocalServerIsHeldBackNotCut) {
    // A local server that reads nothing for a while (as a web server that stores an
    // upload piece by piece) still gets every byte the client sent, and answers.
    startWithMic();
    const int port = freePort();
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The same path form as localServer builds, but with a hand-made server behind it, because
    // EchoServer would start reading at once.
    snprintf(a.sun_path, sizeof a.sun_path, "%s/secServer.sd.%x.%x", var_.c_str(),
             htonl(INADDR_LOOPBACK), static_cast<unsigned>(port));
    const std::string path = a.sun_path;
    const int sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(sd, 1), 0);
    // Far more than the socket buffers on the way normally hold, so during the reader's 1.5 second
    // pause the proxy has to stop taking data from the client.
    constexpr size_t kSent = 3000000;
    std::atomic<size_t> got{0};
    std::thread slow([&] {
        const int c = accept4(sd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        char buf[65536];
        // The loop ends on the byte count, not on end of file: with -quiet s_client stays
        // connected after its input ends and waits for the answer.
        while (got.load() < kSent) {
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        const std::string answer = "got=" + std::to_string(got.load()) + "\n";
        (void)!write(c, answer.data(), answer.size());
        close(c);
    });
    ASSERT_EQ(listenOn(port, path), 0);
    startLoop();
    int st = -1;
    const std::string out = kitpeers::run("head -c " + std::to_string(kSent) +
                                              " /dev/zero | timeout 30 openssl s_client -quiet -connect 127.0.0.1:" +
                                              std::to_string(port),
                                          &st, true);
    // The thread accepts on sd, so it must have ended before sd is closed.
    slow.join();
    close(sd);
    EXPECT_EQ(got.load(), kSent);
    EXPECT_NE(out.find("got=3000000"), std::string::npos) << out;
}

TEST_F(SslSrv, TwoSlotsTheSameListenerAgainAndClosesByPathInAnyCase) {
    // A third listener is refused with -1, the same address and port again is 0, a close
    // matches its path without letter case and an unknown path gives -1.
    startWithMic();
    const std::vector<int> p = freePorts(3);
    const std::string a = localServer(p[0]);
    const std::string b = localServer(p[1]);
    const std::string c = localServer(p[2]);
    ASSERT_EQ(listenOn(p[0], a), 0);
    ASSERT_EQ(listenOn(p[1], b), 0);
    // Both slots are taken, so the valid path and free port do not help.
    EXPECT_EQ(listenOn(p[2], c), -1);
    // The repeat succeeds even with both slots full and, as the count below shows, uses no new
    // one.
    EXPECT_EQ(listenOn(p[0], a), 0);
    EXPECT_EQ(secSslSrv_numListeners(), 2);
    std::string upper = a;
    // Only the part behind the directory is changed, for example to /SECSERVER.SD. and upper-case
    // hex digits.
    for (size_t i = var_.size(); i < upper.size(); ++i)
        upper[i] = static_cast<char>(toupper(upper[i]));
    EXPECT_EQ(sec_server_socket_close(upper.c_str()), 0);
    // The same path fails the second time because the first close really emptied the slot.
    EXPECT_EQ(sec_server_socket_close(upper.c_str()), -1);
    EXPECT_EQ(secSslSrv_numListeners(), 1);
    EXPECT_EQ(listenOn(p[2], c), 0);
}

TEST_F(SslSrv, WithoutAnIdentityTheListenFailsAndFreesItsSlot) {
    // Neither LSC nor MIC: 10001, and a later listen finds both slots free.
    ASSERT_EQ(initResources(), 0);
    const std::vector<int> p = freePorts(2);
    const int port = p[0];
    const std::string path = localServer(port);
    EXPECT_EQ(listenOn(port, path), kSslSrvOpenFailed);
    EXPECT_EQ(secSslSrv_numListeners(), 0);
    // A path outside the required form gives the same code as a missing identity.
    EXPECT_EQ(listenOn(port, var_ + "/elsewhere"), kSslSrvOpenFailed);
    // The resources are dropped first so that the next initResources loads the certificate planted
    // in between.
    freeResources();
    startWithMic();
    EXPECT_EQ(listenOn(port, path), 0);
    // With two slots in total, two successful listens prove that neither failed attempt kept one.
    EXPECT_EQ(listenOn(p[1], localServer(p[1])), 0);
}

TEST_F(SslSrv, ASilentClientStallsNobodyAndIsClosedAfterTenSeconds) {
    // While a TCP client sends nothing, another completes its handshake and echo; the
    // silent one is released once the handshake limit has passed on the proxy's clock.
    startWithMic();
    const int port = freePort();
    ASSERT_EQ(listenOn(port, localServer(port)), 0);
    startLoop();
    // Only the TCP connection is made; without a ClientHello the handshake cannot progress.
    const int silent = kitpeers::connectLoopback(port);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(waitUntil([] { return secSslSrv_numConnections() == 1; }));
    int st = -1;
    const std::string out = sClient(port, "-tls1_3", &st);
    EXPECT_NE(out.find("\nping\n"), std::string::npos) << out;
    // Back to one connection means that the s_client one is gone and just the silent one is left.
    ASSERT_TRUE(waitUntil([] { return secSslSrv_numConnections() == 1; }));
    // The boundary is exact: one millisecond short of the limit releases nothing, and the limit
    // itself releases one. The real seconds spent in s_client do not count, as gNow stood still.
    gNow += kSslSrvHandshakeLimitMs - 1;
    EXPECT_EQ(secSslSrv_sweep(), 0);
    gNow += 1;
    EXPECT_EQ(secSslSrv_sweep(), 1);
    char buf[8];
    // A read of 0 is end of file: the proxy closed the connection without sending anything.
    EXPECT_EQ(read(silent, buf, sizeof buf), 0);
    close(silent);
}

TEST_F(SslSrv, TheLoopKeepsReleasingSilentClientsPastTheLimit) {
    // The loop's own timer releases a silent client past the limit, and again for a
    // later one: the sweep re-arms itself, the loop's timers firing once.
    secLoop_setClock(fakeNow);
    startWithMic();
    const int port = freePort();
    ASSERT_EQ(listenOn(port, localServer(port)), 0);
    startLoop();
    // One round would pass with a timer that fires once; the second needs it to have been armed
    // again.
    for (int round = 0; round < 2; ++round) {
        const int silent = kitpeers::connectLoopback(port);
        ASSERT_GE(silent, 0);
        ASSERT_TRUE(waitUntil([] { return secSslSrv_numConnections() == 1; })) << round;
        gNow += kSslSrvHandshakeLimitMs;
        // Makes the loop look at the changed clock now instead of sleeping out the wait it had
        // already worked out.
        secLoop_wake();
        EXPECT_TRUE(waitUntil([] { return secSslSrv_numConnections() == 0; })) << round;
        char buf[8];
        EXPECT_EQ(read(silent, buf, sizeof buf), 0) << round;
        close(silent);
    }
    // The loop is joined before its clock is swapped back, so the running thread never sees the
    // change.
    stopLoop();
    secLoop_setClock(nullptr);
}

TEST_F(SslSrv, AnAbortedAcceptKeepsTheListenerServing) {
    // An accept that fails with ECONNABORTED drops that attempt only.
    startWithMic();
    const int port = freePort();
    ASSERT_EQ(listenOn(port, localServer(port)), 0);
    // Set before the loop starts, so the first accept is the one that fails.
    secSslSrv_injectAcceptErrno(ECONNABORTED);
    startLoop();
    int st = -1;
    const std::string out = sClient(port, "-tls1_2", &st);
    // 103 is ECONNABORTED on Linux. The same s_client run is served afterwards, by a later accept.
    EXPECT_TRUE(secLogCaptured("AcceptSSLServerConnection accept failed errno=103"));
    EXPECT_EQ(secSslSrv_numListeners(), 1);
    EXPECT_NE(out.find("\nping\n"), std::string::npos) << out;
}

TEST_F(SslSrv, TheCacheReopensTheCompleteRecordsAtStart) {
    // Two listeners written to the cache come back at start; a cut last record does not.
    startWithMic();
    const std::vector<int> p = freePorts(2);
    const int port = p[0];
    const std::string a = localServer(port);
    const std::string b = localServer(p[1]);
    ASSERT_EQ(listenOn(port, a), 0);
    ASSERT_EQ(listenOn(p[1], b), 0);
    ASSERT_EQ(WriteToSSLServerListenCache(), 0);
    const std::string cache = var_ + "/.sslsrvlisencache";
    // Two records of 140 bytes each.
    EXPECT_EQ(kitpeers::readFile(cache).size(), 280u);
    EXPECT_EQ(lscfix::modeOf(cache), 0600u);
    // Closing the listeners here leaves the cache file alone, which is what lets the next call
    // bring them back. The local servers keep running, because a path is accepted only if its
    // socket exists.
    secSslSrv_shutdown();
    ASSERT_EQ(InitSSLServerSystem(), 0);
    EXPECT_EQ(secSslSrv_numListeners(), 2);
    secSslSrv_shutdown();
    // 200 bytes are one record of 140 and 60 bytes of the second, so only the listener on p[0]
    // returns.
    ASSERT_EQ(truncate(cache.c_str(), 200), 0);
    ASSERT_EQ(InitSSLServerSystem(), 0);
    EXPECT_EQ(secSslSrv_numListeners(), 1);
    startLoop();
    int st = -1;
    EXPECT_NE(sClient(port, "-tls1_2", &st).find("\nping\n"), std::string::npos);
}

// A request 18 or 19 of the client library's layout.
struct Req {
    unsigned char b[156] = {};
    size_t len = 156;
    Req(uint8_t type, uint32_t addr, int32_t port, int32_t backlog, const std::string& path) {
        b[0] = type;
        // A listen carries address, port and backlog after the 16-byte header, so its path starts
        // at 28 and ends at 156. A close has the path right at 16, ending at 144.
        const size_t at = type == SEC_REQ_SERVER_SOCKET_LISTEN ? 28 : 16;
        if (type == SEC_REQ_SERVER_SOCKET_LISTEN) {
            memcpy(b + 16, &addr, 4);
            memcpy(b + 20, &port, 4);
            memcpy(b + 24, &backlog, 4);
        }
        // Shorter paths are followed by the zeroes of b; one of 128 bytes or more is cut and has
        // no terminator.
        memcpy(b + at, path.data(), std::min(path.size(), size_t{128}));
    }
};

// The context starts as FAILED with an unknown error, so an OK or a specific refusal must come
// from the handler. The returned copy still points into r, which may be a temporary, so callers
// read only its result fields.
SecReqCtx run(void (*handler)(SecReqCtx&), const Req& r, unsigned char* rep) {
    SecReqCtx ctx{r.b, r.len, rep, 84, SEC_RES_FAILED, SEC_ERR_UNKNOWN_ERR, 0, {}};
    handler(ctx);
    return ctx;
}

TEST_F(SslSrv, RequestsOpenAndCloseListenersAndKeepTheCacheInStep) {
    // A good listen is OK and cached; bad arguments or a path outside the form are refused
    // as invalid; a close of an unknown path gives FAILED with -1; a close empties the cache.
    startWithMic();
    const int port = freePort();
    const std::string path = localServer(port);
    const std::string cache = var_ + "/.sslsrvlisencache";
    unsigned char rep[kSecRepMaxLen] = {};
    const uint32_t lo = htonl(INADDR_LOOPBACK);
    struct Bad {
        int32_t port, backlog;
        std::string path;
        size_t len;
    };
    // In order: port 0, backlog 0, a port above 65535, a path outside the test's directory, a name
    // of the wrong form, and a length of 144, which is right for a close but not for a listen.
    for (const Bad& b : {Bad{0, 4, path, 156}, Bad{port, 0, path, 156}, Bad{70000, 4, path, 156},
                         Bad{port, 4, "/var/secServer.sd.7f000001.1bb", 156},
                         Bad{port, 4, var_ + "/secServerPrxy", 156}, Bad{port, 4, path, 144}}) {
        Req r(SEC_REQ_SERVER_SOCKET_LISTEN, lo, b.port, b.backlog, b.path);
        r.len = b.len;
        const SecReqCtx c = run(handleSecServerSocketListenReq, r, rep);
        EXPECT_EQ(c.status, SEC_RES_FAILED) << b.path;
        EXPECT_EQ(c.errClass, SEC_ERR_INTERNAL);
        EXPECT_EQ(c.subcode, SEC_INTERNAL_BAD_ARG);
        EXPECT_STREQ(c.desc, "invalid arguments");
    }
    // None of the refused requests may have created the cache file.
    EXPECT_FALSE(lscfix::exists(cache));
    SecReqCtx c = run(handleSecServerSocketListenReq, Req(SEC_REQ_SERVER_SOCKET_LISTEN, lo, port, 4, path), rep);
    EXPECT_EQ(c.status, SEC_RES_OK) << c.desc;
    EXPECT_EQ(kitpeers::readFile(cache).size(), 140u);
    c = run(handleSecServerSocketCloseReq, Req(SEC_REQ_SERVER_SOCKET_CLOSE, 0, 0, 0, path + "x"), rep);
    EXPECT_EQ(c.status, SEC_RES_FAILED);
    // The close's -1 travels in the unsigned subcode, hence the cast.
    EXPECT_EQ(c.subcode, static_cast<uint32_t>(-1));
    Req close144(SEC_REQ_SERVER_SOCKET_CLOSE, 0, 0, 0, path);
    // The previous close had all 156 bytes and got as far as the lookup; this one ends right after
    // the path (16 + 128), and that length is accepted too.
    close144.len = 144;
    c = run(handleSecServerSocketCloseReq, close144, rep);
    EXPECT_EQ(c.status, SEC_RES_OK) << c.desc;
    EXPECT_EQ(kitpeers::readFile(cache).size(), 0u);
    EXPECT_EQ(secSslSrv_numListeners(), 0);
}

}  // namespace
