// The CA chain fetch against a scripted HTTP server on loopback: the
// request as sent, direct and through a proxy, the answer forms, the retries
// on a virtual clock and the limit on a silent CA.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "gc_chain.h"
#include "gc_common.h"
#include "gc_config.h"
#include "gc_http.h"
#include "kit_peers.h"
#include "product_settings.h"

using kitpeers::Bytes;
using kitpeers::quote;
using kitpeers::readFile;
using kitpeers::run;

namespace {

// One answer per accepted connection, in order; "" keeps the connection
// open and silent until the server stops, "close" closes it at once.
class Server {
public:
    // The listener is ready before the constructor returns, so a client may connect at once: the
    // connection waits in the queue until the thread accepts it.
    explicit Server(std::vector<std::string> answers) : answers_(std::move(answers)) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The address was zeroed, so the port is 0 and the system picks a free one. getsockname
        // then reads it back, which lets servers run side by side without a fixed port.
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        port_ = ntohs(a.sin_port);
        listen(fd_, 8);
        // Started last, since loop() uses the listening socket and the answers straight away.
        thread_ = std::thread([this] { loop(); });
    }
    // The order matters: the flag ends the loop, join waits for it, and only then is the socket
    // closed, so the thread does not poll a descriptor that is already gone.
    ~Server() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // Returns a copy made under the lock, so the caller can look at it while the thread goes on
    // adding requests.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }

private:
    // Connections are served one after the other, and the n-th accepted gets the n-th answer,
    // whatever it asked for.
    void loop() {
        size_t next = 0;
        std::vector<int> held;
        while (!stop_) {
            // Waits at most 20 ms at a time, so that the loop notices stop_ soon even if no client
            // comes.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            // Connections beyond the script are closed at once, so an extra attempt by the client
            // does not wait for an answer.
            const std::string answer = next < answers_.size() ? answers_[next] : "close";
            ++next;
            if (answer == "close") {
                // Closed before anything is read, so such a connection leaves no entry in
                // requests_.
                close(c);
                continue;
            }
            std::string req;
            char buf[2048];
            // A GET has no body, so the request is complete at the first blank line. The 2 s limit
            // on each wait keeps a client that sends half a request from blocking the thread.
            while (req.find("\r\n\r\n") == std::string::npos) {
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 2000) <= 0)
                    break;
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                req.append(buf, static_cast<size_t>(n));
            }
            {
                // The request is recorded before the answer goes out, so a client that has its
                // answer will find the request in requests().
                std::lock_guard<std::mutex> g(lock_);
                requests_.push_back(req);
            }
            if (answer.empty()) {
                held.push_back(c);  // silent until the end
                continue;
            }
            (void)!send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            // For an answer without a length this close is what marks the end of the body.
            close(c);
        }
        // The silent connections stay open until here. Closing them earlier would give the client
        // an end of stream instead of the silence the test needs.
        for (int c : held)
            close(c);
    }
    std::vector<std::string> answers_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Assigned in the constructor's body, when lock_ and requests_ below already exist, so the
    // thread can use them although they are declared after it.
    std::thread thread_;
    std::mutex lock_;  // guards requests_
    std::vector<std::string> requests_;
};

// Builds a complete 200 answer. The chunked form cuts the body into pieces of 100 bytes, so 250
// bytes become chunks of 100, 100 and 50, and the client has to join them again.
std::string answer(const std::string& type, const Bytes& body, bool chunked = false) {
    std::string b(body.begin(), body.end());
    if (!chunked)
        return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
               std::to_string(b.size()) + "\r\n\r\n" + b;
    char size[16];
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < b.size(); i += 100) {
        const std::string part = b.substr(i, 100);
        // Chunk sizes are written in hexadecimal: a full piece of 100 bytes is announced as 64.
        snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    // A chunk of size 0 followed by an empty line ends the body.
    return out + "0\r\n\r\n";
}

// The virtual clock: sleeps advance it and are recorded.
std::atomic<int64_t> gNow{0};
std::vector<int64_t> gSleeps;
std::vector<std::string> gGui;
int64_t fakeNow() { return gNow.load(); }
// Returns at once and moves the clock forward instead, so waits of 5 s cost the test no time and
// can be compared exactly.
void fakeSleep(int64_t ms) {
    gSleeps.push_back(ms);
    gNow += ms;
}
const GcClock kFake = {fakeNow, fakeSleep};
// Collects the texts meant for the phone's screen in the order they are posted.
int gui(const char* text) {
    gGui.emplace_back(text);
    return 0;
}

// The certificates and the PKCS#7 file are made once for the suite. Each test gets its own
// settings, anchor, log and certificate directory, points the configuration at a scripted server
// and runs GC_fetchCAcerts as a whole.
class GcFetch : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/gc_fetch_pki.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        pki_ = tmpl;
        const std::string ra = " --bc CA:FALSE --issuer " + quote(pki_ + "/root");
        // Made first, because auth and encr below are signed with it.
        ASSERT_TRUE(kitpeers::pki("cert " + quote(pki_ + "/root") + " --subject '/O=Varlo/CN=Varlo Root CA' --ca"));
        ASSERT_TRUE(kitpeers::pki("cert " + quote(pki_ + "/auth") +
                                  " --subject '/CN=RA sign' --ku critical,digitalSignature --serial 2" + ra));
        ASSERT_TRUE(kitpeers::pki("cert " + quote(pki_ + "/encr") +
                                  " --subject '/CN=RA encr' --ku critical,keyEncipherment --serial 3" + ra));
        // The degenerate PKCS#7 as a CA sends it, the certificates in this order.
        ASSERT_EQ(system(("cd " + quote(pki_) + " && openssl crl2pkcs7 -nocrl -certfile encr.pem "
                          "-certfile root.pem -certfile auth.pem -outform DER -out chain.p7b").c_str()), 0);
    }
    static void TearDownTestSuite() { run("rm -rf " + quote(pki_)); }
    void SetUp() override {
        char tmpl[] = "/tmp/gc_fetch_case.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const std::string conf = root_ + "/product.conf";
        FILE* f = fopen(conf.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Limits the wait for the CA to 1 s, which keeps the test of a silent CA short.
        fputs("obtaincred.ca.timeoutSec=1\n", f);
        fclose(f);
        chmod(conf.c_str(), 0600);
        prodSet_setPath(conf.c_str());
        run("mkdir -p " + quote(root_ + "/anchors") + " " + quote(root_ + "/dovrCert/certs"));
        // Only the root is planted, as anchor 1, and it has to be there before GC_LoadTrustCerts
        // runs further down.
        run("cp " + quote(pki_ + "/root.der") + " " + quote(root_ + "/anchors/anchor1.der"));
        GC_setAnchorDir((root_ + "/anchors").c_str());
        log_ = tmpfile();
        GC_setStdStreams(log_, log_);
        GC_setLogOptions(1, 1, 1);
        ASSERT_EQ(GC_initLog((root_ + "/gc.log").c_str()), 0);
        GC_setGuiPoster(gui);
        gSleeps.clear();
        gGui.clear();
        memset(&cfg_, 0, sizeof cfg_);
        snprintf(cfg_.baseDir, sizeof cfg_.baseDir, "%s/dovrCert", root_.c_str());
        snprintf(cfg_.certDir, sizeof cfg_.certDir, "certs");
        snprintf(cfg_.caTrustedCertFile, sizeof cfg_.caTrustedCertFile, "CA_auth.crt");
        snprintf(cfg_.caRecipientCertFile, sizeof cfg_.caRecipientCertFile, "CA_encr.crt");
        snprintf(cfg_.caRootCertFile, sizeof cfg_.caRootCertFile, "CA_root.crt");
        cfg_.caType = GC_CA_MICROSOFT;
        // Two retries make three attempts in all, with 5 s between them.
        cfg_.fetchRetries = 2;
        cfg_.retrySeconds = 5;
        memset(&trust_, 0, sizeof trust_);
        memset(&chain_, 0, sizeof chain_);
        ASSERT_EQ(GC_LoadTrustCerts(&trust_, nullptr), 0);
        // Set by hand because GC_configApp, which normally does this after its checks, is not run
        // here.
        app_.configured = 1;
    }
    void TearDown() override {
        // Puts the real clock back, so a test that installed the virtual one does not affect the
        // next.
        GC_setClock(nullptr);
        GC_emptyTrust(&trust_);
        GC_emptyChain(&chain_);
        GC_closeLog();
        GC_setGuiPoster(nullptr);
        GC_setStdStreams(nullptr, nullptr);
        GC_setLogOptions(0, 0, 0);
        fclose(log_);
        GC_setAnchorDir(nullptr);
        prodSet_setPath(nullptr);
        run("rm -rf " + quote(root_));
    }
    // The port is known once the Server exists, so the server has to be created before this call.
    void caAt(int port) {
        snprintf(cfg_.caUrl, sizeof cfg_.caUrl, "http://127.0.0.1:%d/certsrv/mscep/mscep.dll", port);
    }
    std::string logText() { return run("cat " + quote(root_ + "/gc.log")); }
    std::string saved() { return run("cd " + quote(root_ + "/dovrCert/certs") + " && ls"); }

    static std::string pki_;
    std::string root_;
    FILE* log_ = nullptr;
    GC_config cfg_;
    GC_app app_{};
    TrustTable trust_;
    CaChain chain_;
};
std::string GcFetch::pki_;

}  // namespace

// The RA chain as PKCS#7 (chunked) is fetched whole, in its order, and saved; the request is GetCACert with "keon".
TEST_F(GcFetch, RaChainFetchedAndSaved) {
    Server ca({answer("application/x-x509-ca-ra-cert", readFile(pki_ + "/chain.p7b"), true)});
    caAt(ca.port());
    ASSERT_EQ(GC_fetchCAcerts(&cfg_, &app_, &chain_, &trust_), 0) << logText();
    const auto reqs = ca.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // rfind with position 0 can match at the start only, so this checks that the request begins
    // with the line.
    EXPECT_EQ(reqs[0].rfind("GET /certsrv/mscep/mscep.dll?operation=GetCACert&message=keon HTTP/1.1\r\n", 0), 0u)
        << reqs[0];
    EXPECT_NE(reqs[0].find("\r\nHost: 127.0.0.1:" + std::to_string(ca.port()) + "\r\n"), std::string::npos);
    EXPECT_EQ(saved(), "CA_auth.crt\nCA_encr.crt\nCA_root.crt\n");
    EXPECT_EQ(readFile(root_ + "/dovrCert/certs/CA_auth.crt"), readFile(pki_ + "/auth.der"));
    EXPECT_EQ(readFile(root_ + "/dovrCert/certs/CA_encr.crt"), readFile(pki_ + "/encr.der"));
    EXPECT_EQ(readFile(root_ + "/dovrCert/certs/CA_root.crt"), readFile(pki_ + "/root.der"));
    // The order the CA sent: encr, root, auth.
    EXPECT_EQ(chain_.entry[0].role, GC_ROLE_ENCR);
    // The roles follow the order of the PKCS#7 file, so the table keeps the CA's order and each
    // certificate gets its role from its content.
    EXPECT_EQ(chain_.entry[1].role, GC_ROLE_SIGN);
    EXPECT_EQ(chain_.entry[2].role, GC_ROLE_AUTH);
    // Compares the whole list, so a successful fetch posts these two texts once each and no
    // failure text.
    EXPECT_EQ(gGui, (std::vector<std::string>{"contacting CA...", "Waiting for CA to respond"}));
}

// Through a proxy the request goes to the proxy in absolute form; one DER certificate is a keon CA's answer.
TEST_F(GcFetch, ThroughAProxyWithOneCertificate) {
    Server proxy({answer("application/x-x509-ca-cert", readFile(pki_ + "/root.der"))});
    // Names under .invalid are reserved and do not resolve, so the fetch can succeed only if the
    // client leaves the name to the proxy.
    snprintf(cfg_.caUrl, sizeof cfg_.caUrl, "http://ca.invalid:8080/certsrv/mscep/mscep.dll");
    snprintf(cfg_.httpProxyUrl, sizeof cfg_.httpProxyUrl, "http://127.0.0.1:%d", proxy.port());
    // This type accepts a single self-signed certificate. The default type of the fixture would
    // refuse it when saving.
    cfg_.caType = GC_CA_KEON;
    ASSERT_EQ(GC_fetchCAcerts(&cfg_, &app_, &chain_, &trust_), 0) << logText();
    const auto reqs = proxy.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rfind("GET http://ca.invalid:8080/certsrv/mscep/mscep.dll?operation=GetCACert&message=keon HTTP/1.1\r\n", 0), 0u)
        << reqs[0];
    // The Host field names the CA with its port and not the proxy that the connection goes to.
    EXPECT_NE(reqs[0].find("\r\nHost: ca.invalid:8080\r\n"), std::string::npos);
    EXPECT_EQ(saved(), "CA_root.crt\n");
}

// An answer with neither a length nor chunks runs to the close: one DER certificate so sent is saved.
TEST_F(GcFetch, AnAnswerWithoutALengthRunsToTheClose) {
    const Bytes der = readFile(pki_ + "/root.der");
    Server ca({"HTTP/1.0 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\n\r\n" +
               std::string(der.begin(), der.end())});
    caAt(ca.port());
    // Again a lone root, so the CA type is changed to the one that accepts it.
    cfg_.caType = GC_CA_KEON;
    ASSERT_EQ(GC_fetchCAcerts(&cfg_, &app_, &chain_, &trust_), 0) << logText();
    EXPECT_EQ(readFile(root_ + "/dovrCert/certs/CA_root.crt"), der);
}

// Failed requests are retried twice 5 s apart on the clock, then given up with the GUI text; nothing is saved.
TEST_F(GcFetch, FailuresRetriedThenGivenUp) {
    // With the virtual clock the two waits of each row return at once but are still recorded in
    // gSleeps.
    GC_setClock(&kFake);
    struct Row {
        const char* what;
        std::vector<std::string> answers;
    };
    const std::string p7 = answer("application/x-x509-ca-ra-cert", readFile(pki_ + "/chain.p7b"));
    // The failures lie at different depths: connection, HTTP status, content type, body format and
    // size. The 70000-byte rows exceed the limit of 64 KB, which is 65536 bytes, once by the
    // announced length alone and once by the data that really arrives.
    const std::vector<Row> rows = {
        {"HTTP 500", {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"}},
        {"garbage", {"this is not HTTP\r\n\r\n"}},
        {"a wrong content type", {answer("text/html", Bytes{'<', 'p', '>'})}},
        {"a body that is no PKCS#7", {answer("application/x-x509-ca-ra-cert", Bytes{1, 2, 3})}},
        {"a close after accept", {"close"}},
        {"a body cut short of its length",
         {"HTTP/1.1 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\nContent-Length: 10\r\n\r\nabc"}},
        {"a proxy's error page to the close",
         {"HTTP/1.1 500 Unable to connect\r\nContent-Type: text/html\r\nConnection: close\r\n\r\n<html/>"}},
        {"over 64 KB", {"HTTP/1.1 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\nContent-Length: 70000\r\n\r\n"}},
        {"over 64 KB to the close",
         {"HTTP/1.1 200 OK\r\nContent-Type: application/x-x509-ca-cert\r\n\r\n" + std::string(70000, 'x')}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        gSleeps.clear();
        gGui.clear();
        // The same answer three times, for the first attempt and the two retries, so each attempt
        // fails for the same reason.
        Server ca({r.answers[0], r.answers[0], r.answers[0]});
        caAt(ca.port());
        EXPECT_NE(GC_fetchCAcerts(&cfg_, &app_, &chain_, &trust_), 0);
        // A connection closed right after accept is never read, so the server has no request to
        // show for it.
        EXPECT_EQ(ca.requests().size(), r.answers[0] == "close" ? 0u : 3u);
        // Three attempts have two waits between them, and there is none after the last.
        EXPECT_EQ(gSleeps, (std::vector<int64_t>{5000, 5000}));
        ASSERT_FALSE(gGui.empty());
        EXPECT_EQ(gGui.back(), "Fetching CA Certificate failed");
        EXPECT_EQ(saved(), "");
    }
    EXPECT_NE(logText().find("GC_fetchCAcerts: failed 2 retries, give up"), std::string::npos);
    EXPECT_NE(logText().find("GC_caCertsFromAnswer: refused HTTP 500, type <>, 0 bytes"), std::string::npos);
    // The 3 bytes are the body "<p>", and the 7 bytes checked below are "<html/>", so the log
    // reports the size of the body without the header.
    EXPECT_NE(logText().find("GC_caCertsFromAnswer: refused HTTP 200, type <text/html>, 3 bytes"),
              std::string::npos);
    EXPECT_NE(logText().find("GC_caCertsFromAnswer: refused HTTP 500, type <text/html>, 7 bytes"),
              std::string::npos);
    // A failure, then the chain: the second attempt saves it.
    gSleeps.clear();
    // Scripts a failure followed by the good chain. A third attempt would be closed at once, but
    // the fetch has to stop after its first success.
    Server ca({"HTTP/1.1 500 x\r\nContent-Length: 0\r\n\r\n", p7});
    caAt(ca.port());
    EXPECT_EQ(GC_fetchCAcerts(&cfg_, &app_, &chain_, &trust_), 0);
    // A single wait shows that the second attempt was the last one made.
    EXPECT_EQ(gSleeps, std::vector<int64_t>{5000});
}

// A silent CA ends each attempt at the product setting's limit (1 s here), on the real clock.
TEST_F(GcFetch, SilentCaEndsAtTheLimit) {
    // With no retries the elapsed time measured below is that of one attempt.
    cfg_.fetchRetries = 0;
    // The empty answer makes the server read the request and then hold the connection open without
    // a word, so the client has to end the wait itself.
    Server ca({""});
    caAt(ca.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(GC_fetchCAcerts(&cfg_, &app_, &chain_, &trust_), 0);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The lower bound leaves a little room for timer rounding under 1 s. The upper bound is wide,
    // so that a busy machine does not fail the test while an endless wait still would.
    EXPECT_GE(s, 0.9);
    EXPECT_LT(s, 10.0);
    EXPECT_NE(logText().find("GC_httpGet: no answer in time"), std::string::npos);
}
