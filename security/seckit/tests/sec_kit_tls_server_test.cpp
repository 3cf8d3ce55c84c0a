/*
 * Runs the kit's TLS server side over loopback against openssl s_client and against a bare TCP
 * client. The suite makes two identities once, one with a 1024-bit key, and each test gets a fresh
 * listener. A test sets ctx_, starts the client on its own thread and then drives the handshake
 * with acceptOne() on the test thread. The client's output and status may be read only after
 * client_ is joined. TearDown releases whatever the test left in the members.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kit_peers.h"
#include "sec_kit.h"

using kitpeers::Bytes;

namespace {

class TlsServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        char tmpl[] = "/tmp/seckit_tlssrv.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_TRUE(kitpeers::pki("cert " + at("srv") + " --subject '/CN=handset2048'"));
        ASSERT_TRUE(kitpeers::pki("cert " + at("small") + " --subject '/CN=handset1024' "
                                  "--bits 1024"));
    }
    static void TearDownTestSuite() { kitpeers::run("rm -rf " + kitpeers::quote(dir_)); }
    static std::string at(const std::string& name) { return dir_ + "/" + name; }

    void SetUp() override {
        secKit_errClear();
        lsn_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(lsn_, 0);
        // The zeroed address leaves the port at 0, which lets the kernel pick a free one;
        // getsockname then reads it back into port_.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(lsn_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Once listening, the kernel queues connections by itself, so a client may connect before
        // the test calls accept.
        ASSERT_EQ(listen(lsn_, 4), 0);
        socklen_t len = sizeof a;
        ASSERT_EQ(getsockname(lsn_, reinterpret_cast<sockaddr*>(&a), &len), 0);
        port_ = ntohs(a.sin_port);
    }
    // The join comes first, because destroying a joinable std::thread ends the process and the
    // thread writes to members of this fixture. The connection is freed before its context. Either
    // may still be null here, as in tests that never set them.
    void TearDown() override {
        if (client_.joinable())
            client_.join();
        secKit_tlsFree(tls_);
        secKit_tlsCtxFree(ctx_);
        if (fd_ >= 0)
            close(fd_);
        close(lsn_);
    }

    // Returns null when the kit refuses the pair. The caller owns the context; tests that store it
    // in ctx_ leave the freeing to TearDown.
    SecKitTlsCtx* serverCtx(const std::string& name) {
        const Bytes c = kitpeers::readFile(at(name + ".der"));
        const Bytes k = kitpeers::readFile(at(name + ".key.pkcs1.der"));
        SecKitCert* cert = secKit_certFromDer(nullptr, c.data(), c.size());
        SecKitPkey* key = secKit_pkeyFromRsaDer(nullptr, k.data(), k.size());
        SecKitTlsCtx* ctx = secKit_tlsServerCtxNew(nullptr, cert, key, nullptr);
        secKit_certFree(cert);  // the context keeps its own references
        secKit_pkeyFree(key);
        return ctx;
    }

    // s_client on its own thread with one line on its standard input.
    void startClient(const std::string& versionFlag) {
        // With -ign_eof the client stays connected after printf's input ends, so it can still
        // receive the echo. The timeout bounds a stuck client to 20 seconds, and with it every
        // join.
        const std::string cmd = "printf 'ping\\n' | timeout 20 openssl s_client -connect 127.0.0.1:" +
                                std::to_string(port_) + " " + versionFlag + " -ign_eof";
        // cmd is captured by value because the thread outlives this function.
        client_ = std::thread([this, cmd] { clientOut_ = kitpeers::run(cmd, &clientStatus_, true); });
    }

    // Accepts one connection and drives its handshake: the accept's result.
    int acceptOne() {
        // Blocks until the client connects. A set-up failure gives -9, which cannot be confused
        // with the 1, 0 and -1 that the tests expect from secKit_tlsAccept.
        fd_ = accept4(lsn_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd_ < 0)
            return -9;
        tls_ = secKit_tlsNew(ctx_);
        if (!tls_ || secKit_tlsSetFd(tls_, fd_) != 0)
            return -9;
        return secKit_tlsAccept(tls_);
    }

    // Echoes the one line back and closes the TLS connection.
    void echoLine() {
        char buf[64];
        int got = 0;
        // "ping\n" is 5 bytes, and one receive may return fewer, so the loop collects until the
        // line is complete.
        while (got < 5) {
            const int n = secKit_tlsRecv(tls_, buf + got, static_cast<int>(sizeof buf) - got);
            ASSERT_GT(n, 0);
            got += n;
        }
        ASSERT_EQ(secKit_tlsSend(tls_, buf, got), got);
        // TLS is shut down before the socket's write side, since nothing more can be sent after
        // SHUT_WR. The end of the stream lets s_client finish despite -ign_eof, and so lets the
        // join return.
        secKit_tlsShutdown(tls_);
        shutdown(fd_, SHUT_WR);
    }

    static std::string dir_;
    int lsn_ = -1;
    int port_ = 0;
    int fd_ = -1;
    SecKitTlsCtx* ctx_ = nullptr;
    SecKitTls* tls_ = nullptr;
    std::thread client_;
    std::string clientOut_;
    int clientStatus_ = -1;
};
std::string TlsServer::dir_;

// One row of the version matrix: the base name of the identity's files, its common name, the
// s_client option and the version name the server should report.
struct VersionCase {
    const char* file;
    const char* identity;
    const char* flag;
    const char* protocol;
};
// GoogleTest finds this by argument-dependent lookup and prints it for a failing case in place of
// the struct's raw bytes.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.identity << " " << c.flag; }

// The inherited static set-up runs again for this suite, so dir_ then names a new folder with new
// identities.
class TlsServerVersions : public TlsServer, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(TlsServerVersions, AClientOfTls12Or13GetsTheIdentityAndItsLineEchoed) {
    // s_client with TLS 1.2 or 1.3 sees the context's certificate and its line back, also
    // when the identity's key has 1024 bits.
    const VersionCase& c = GetParam();
    ctx_ = serverCtx(c.file);
    ASSERT_NE(ctx_, nullptr);
    startClient(c.flag);
    ASSERT_EQ(acceptOne(), 1);
    EXPECT_EQ(std::string(secKit_tlsVersionName(tls_)), c.protocol);
    echoLine();
    // Joining makes clientOut_ complete and readable here, and leaves nothing for TearDown to
    // join.
    client_.join();
    EXPECT_NE(clientOut_.find(std::string("subject=CN = ") + c.identity), std::string::npos)
        << clientOut_;
    // The newlines on both sides demand a line that is exactly "ping".
    EXPECT_NE(clientOut_.find("\nping\n"), std::string::npos) << clientOut_;
}

INSTANTIATE_TEST_SUITE_P(, TlsServerVersions,
                         ::testing::Values(VersionCase{"srv", "handset2048", "-tls1_2", "TLSv1.2"},
                                           VersionCase{"srv", "handset2048", "-tls1_3", "TLSv1.3"},
                                           VersionCase{"small", "handset1024", "-tls1_2", "TLSv1.2"},
                                           VersionCase{"small", "handset1024", "-tls1_3", "TLSv1.3"}),
                         [](const auto& tp) {
                             // Adding 1 skips the option's dash, which test names may not contain:
                             // "-tls1_2" gives handset2048_tls1_2.
                             return std::string(tp.param.identity) + "_" + (tp.param.flag + 1);
                         });

TEST_F(TlsServer, ATls10Or11ClientIsRefused) {
    // The server context answers a TLS 1.0 or 1.1 hello (from a client that allows it)
    // with a protocol-version alert.
    ctx_ = serverCtx("srv");
    ASSERT_NE(ctx_, nullptr);
    for (const char* flag : {"-tls1 -cipher DEFAULT@SECLEVEL=0", "-tls1_1 -cipher DEFAULT@SECLEVEL=0"}) {
        startClient(flag);
        EXPECT_EQ(acceptOne(), 0) << flag;
        client_.join();
        EXPECT_NE(clientStatus_, 0) << clientOut_;
        EXPECT_EQ(clientOut_.find("\nping\n"), std::string::npos) << clientOut_;
        // The client did offer its version: the server's alert answered it.
        EXPECT_NE(clientOut_.find("alert protocol version"), std::string::npos) << clientOut_;
        // Each round needs a new connection. Resetting the members keeps TearDown from freeing or
        // closing the same things again.
        secKit_tlsFree(tls_);
        tls_ = nullptr;
        close(fd_);
        fd_ = -1;
    }
}

TEST_F(TlsServer, TheContextTakesTls12To13AtLevel2OrLevel1ForASmallKey) {
    // The context's versions and options; a 1024-bit identity lowers the level to 1 only.
    for (const auto& [name, level] : {std::pair{"srv", 2}, std::pair{"small", 1}}) {
        SecKitTlsCtx* ctx = serverCtx(name);
        ASSERT_NE(ctx, nullptr) << name;
        SecKitTlsCtxInfo info{};
        ASSERT_EQ(secKit_tlsCtxInfo(ctx, &info), 0);
        EXPECT_EQ(info.minVersion, 0x0303);
        EXPECT_EQ(info.maxVersion, 0x0304);
        EXPECT_EQ(info.securityLevel, level) << name;
        EXPECT_EQ(info.bugWorkarounds, 1);
        EXPECT_EQ(info.legacyRenegotiation, 0);
        EXPECT_EQ(info.extendedMasterSecret, 1);
        EXPECT_EQ(info.verifyPeer, 0);
        secKit_tlsCtxFree(ctx);
    }
    // A key of another certificate is refused.
    const Bytes c = kitpeers::readFile(at("srv.der"));
    const Bytes k = kitpeers::readFile(at("small.key.pkcs1.der"));
    SecKitCert* cert = secKit_certFromDer(nullptr, c.data(), c.size());
    SecKitPkey* key = secKit_pkeyFromRsaDer(nullptr, k.data(), k.size());
    // On refusal the certificate and key still belong to the test, which uses cert again in the
    // next call and frees both below.
    EXPECT_EQ(secKit_tlsServerCtxNew(nullptr, cert, key, nullptr), nullptr);
    EXPECT_EQ(secKit_tlsServerCtxNew(nullptr, cert, nullptr, nullptr), nullptr);
    secKit_certFree(cert);
    secKit_pkeyFree(key);
}

TEST_F(TlsServer, ANonBlockingHandshakeWaitsForASilentClientWithoutBlocking) {
    // On a non-blocking socket, a client that sends nothing makes the accept ask to
    // wait for reading, and a closed one ends it as failed.
    ctx_ = serverCtx("srv");
    ASSERT_NE(ctx_, nullptr);
    const int silent = kitpeers::connectLoopback(port_);
    ASSERT_GE(silent, 0);
    // The non-blocking flag applies to the accepted socket only, which is why acceptOne() is not
    // used here. The listener still blocks, but the connection is already queued.
    fd_ = accept4(lsn_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    ASSERT_GE(fd_, 0);
    tls_ = secKit_tlsNew(ctx_);
    ASSERT_EQ(secKit_tlsSetFd(tls_, fd_), 0);
    // -1 means unfinished, not failed; the 0 from secKit_tlsWantsWrite then says that the wait is
    // for reading.
    EXPECT_EQ(secKit_tlsAccept(tls_), -1);
    EXPECT_EQ(secKit_tlsWantsWrite(tls_), 0);
    char buf[8];
    EXPECT_EQ(secKit_tlsPending(tls_), 0);
    close(silent);
    // The close may take a moment to arrive, so -1 is retried every 10 ms, for about 2 seconds at
    // most (200 x 10 ms).
    for (int i = 0; i < 200; ++i) {
        const int r = secKit_tlsAccept(tls_);
        if (r != -1) {
            EXPECT_EQ(r, 0);
            break;
        }
        usleep(10000);
    }
    EXPECT_EQ(secKit_tlsRecv(tls_, buf, sizeof buf), -1);
}

}  // namespace
