// The TLS client proxy beside a direct TLS connection with the same suite
// (AES256-SHA, TLS 1.2), both to one TLS echo server that runs in a child
// process: bulk throughput, 64-byte round trips, and the set-up of a
// connection with a cached session beside a full one. The proxy runs in this
// process with its application loop in a thread, so the kit's pool shows the
// bytes one proxied connection holds (counter pool_bytes_per_conn), with the
// kit's idle-buffer release off (the reference) and on, and what the release
// costs the relay.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kit_peers.h"
#include "product_settings.h"
#include "sec_apploop.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_res.h"
#include "ssl_clnt_cache.h"
#include "ssl_clnt_proxy.h"
#include "ssl_clnt_sock.h"

namespace {

constexpr const char* kSuite = "AES256-SHA";
std::string gDir;
int gPort = 0;
pid_t gChild = -1;
std::thread gLoop;
SecKitTlsCtx* gDirect = nullptr;

void discard(int, const char*) {}
// Accepts a server as soon as it shows at least one certificate; neither name nor chain is looked
// at. Serves both the direct client context and the proxy's verifyServer hook.
int acceptAll(SecKitTls*, SecKitCert* const*, int count, int*) { return count > 0 ? 1 : 0; }

// The child: a TLS echo server, one thread per connection.
[[noreturn]] void echoServer(int listenFd, const kitpeers::Bytes& cert, const kitpeers::Bytes& key) {
    SecKitCert* c = secKit_certFromDer(nullptr, cert.data(), cert.size());
    SecKitPkey* k = secKit_pkeyFromRsaDer(nullptr, key.data(), key.size());
    SecKitTlsCtx* ctx = secKit_tlsServerCtxNew(nullptr, c, k, nullptr);
    // This runs in the forked child, so a failure leaves through _exit and nothing registered with
    // atexit before the fork is run here.
    if (!ctx || secKit_tlsCtxSetCiphers(ctx, "AES256-SHA:@SECLEVEL=0") != 0)
        _exit(3);
    for (;;) {
        const int fd = accept(listenFd, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Whole records go out at once, as a TLS server writes them.
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([ctx, fd] {
            SecKitTls* t = secKit_tlsNew(ctx);
            if (secKit_tlsSetFd(t, fd) == 0 && secKit_tlsAccept(t) == 1) {
                // One buffer per connection thread, kept off its stack. 16384 bytes is the largest
                // plaintext a TLS record carries, so one read can take a whole record.
                static thread_local unsigned char buf[16384];
                for (;;) {
                    const int n = secKit_tlsRead(t, buf, sizeof buf);
                    if (n <= 0 || secKit_tlsWrite(t, buf, n) != n)
                        break;
                }
                secKit_tlsShutdown(t);  // else the kit drops the session from its cache
            }
            secKit_tlsFree(t);
            close(fd);
        }).detach();
    }
}

// Called at the start of each benchmark; gDir, empty until the first call, is the once-only flag.
// The order inside matters: the child is forked before the loop thread starts, because a fork
// copies only the calling thread, and the paths are set before the init calls.
void setUpOnce() {
    if (!gDir.empty())
        return;
    char tmpl[] = "/tmp/bench_tlsproxy.XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    gDir = tmpl;
    if (!kitpeers::pki("cert " + gDir + "/srv --subject '/CN=echo'"))
        std::abort();
    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the kernel choose a free port, which getsockname reads back. As the socket
    // listens before the fork, early connections queue until the child accepts them.
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 16) != 0 ||
        getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    gPort = ntohs(a.sin_port);
    const kitpeers::Bytes cert = kitpeers::readFile(gDir + "/srv.der");
    const kitpeers::Bytes key = kitpeers::readFile(gDir + "/srv.key.pkcs1.der");
    gChild = fork();
    if (gChild == 0)
        echoServer(ls, cert, key);
    close(ls);

    // The proxy, over private folders, in this process.
    secRes_installPool();
    secLog_setTestSink(discard);
    secSetSyslog(1);
    const std::string conf = gDir + "/product.conf";
    kitpeers::writeFile(conf, kitpeers::readFile(HANDSET_PRODUCT_CONF), 0600);
    prodSet_setPath(conf.c_str());
    secRes_setRoots((gDir + "/flash0sec").c_str(), (gDir + "/varsec").c_str());
    secRes_setMicDir((gDir + "/dovrCert").c_str());
    secRes_createDirTree();
    setEmemSize(kSecPoolMaxKb);
    SecResHooks h{};
    h.verifyServer = acceptAll;
    secRes_setHooks(h);
    secLoop_setCmdPath((gDir + "/cmd").c_str());
    clp_setSockPath((gDir + "/proxy").c_str());
    if (initResources() != 0 || secLoop_init() != 0 || initClntProxy() != 0)
        std::abort();
    gLoop = std::thread([] { appLoop(); });
    gDirect = secKit_tlsClientCtxNew(nullptr, acceptAll, nullptr);
    secKit_tlsCtxSetCiphers(gDirect, kSuite);
    // The loop is told to stop, woken in case it is blocked, and joined before cleanupClntProxy
    // takes the proxy down. The echo server loops for ever, hence the kill; waitpid reaps it
    // before the folder goes.
    std::atexit([] {
        secLoop_requestExit();
        secLoop_wake();
        if (gLoop.joinable())
            gLoop.join();
        cleanupClntProxy();
        if (gChild > 0) {
            kill(gChild, SIGKILL);
            waitpid(gChild, nullptr, 0);
        }
        const std::string cmd = "rm -rf " + gDir;
        if (system(cmd.c_str()) != 0)
            std::fprintf(stderr, "bench_tlsproxy: could not remove %s\n", gDir.c_str());
    });
}

// A proxied connection (type CAPF: no client certificate needed); -1 on failure.
int proxyConnect() {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", clp_sockPath());
    ClntProxyConnReq rq{};
    rq.appType = CLNT_PROXY_APP_CAPF;
    snprintf(rq.target, sizeof rq.target, "127.0.0.1:%d", gPort);
    rq.connId = 0x40000001;
    ClntProxyStatus st{};
    // The opening exchange with the proxy is one fixed-size request answered by one fixed-size
    // status; after an errcode of 0 the same socket carries the plain bytes. MSG_WAITALL is there
    // since a stream socket may deliver the status in parts.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, &rq, sizeof rq, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof rq) ||
        recv(fd, &st, sizeof st, MSG_WAITALL) != static_cast<ssize_t>(sizeof st) ||
        st.errcode != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Owns its socket and TLS object; open is for one call per object, as a second would overwrite
// both.
struct Direct {
    int fd = -1;
    SecKitTls* tls = nullptr;
    bool open(const SecKitTlsSession* s = nullptr) {
        fd = kitpeers::connectLoopback(gPort);
        tls = secKit_tlsNew(gDirect);
        if (fd < 0 || !tls || secKit_tlsSetFd(tls, fd) != 0)
            return false;
        // A session to resume has to be offered before the handshake starts; without one the
        // handshake is a full one.
        if (s)
            secKit_tlsSessionSet(tls, s);
        return secKit_tlsConnect(tls) == 1;
    }
    ~Direct() {
        secKit_tlsShutdown(tls);  // a session ended without it is dropped by the server
        secKit_tlsFree(tls);
        if (fd >= 0)
            close(fd);
    }
};

bool readAll(int fd, unsigned char* b, size_t n) {
    while (n > 0) {
        const ssize_t r = recv(fd, b, n, 0);
        if (r <= 0)
            return false;
        b += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool tlsReadAll(SecKitTls* t, unsigned char* b, int n) {
    while (n > 0) {
        const int r = secKit_tlsRead(t, b, n);
        if (r <= 0)
            return false;
        b += r;
        n -= r;
    }
    return true;
}

// Times one message sent and its echo read back in full, over a connection opened before the timed
// loop. Only one message is in flight, so the small size shows latency and the large one
// throughput.
void exchange(benchmark::State& state, bool viaProxy, size_t size) {
    setUpOnce();
    std::vector<unsigned char> out(size, 'x'), in(size);
    Direct d;
    int fd = -1;
    if (viaProxy ? (fd = proxyConnect()) < 0 : !d.open()) {
        state.SkipWithError("no connection");
        return;
    }
    for (auto _ : state) {
        bool ok;
        if (viaProxy)
            ok = send(fd, out.data(), size, MSG_NOSIGNAL) == static_cast<ssize_t>(size) &&
                 readAll(fd, in.data(), size);
        else
            ok = secKit_tlsWrite(d.tls, out.data(), static_cast<int>(size)) ==
                     static_cast<int>(size) &&
                 tlsReadAll(d.tls, in.data(), static_cast<int>(size));
        if (!ok) {
            state.SkipWithError("echo failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    if (fd >= 0)
        close(fd);
}

// The proxy's connections made while it lives free their idle buffers.
struct ReleaseBuffers {
    explicit ReleaseBuffers(bool on) : on_(on) {
        // The switch sits on a shared context, so the destructor puts it back to 0; otherwise the
        // next benchmark with release 0 would inherit it.
        if (on_)
            secKit_tlsCtxSetReleaseBuffers(secRes_tlsCtx(), 1);
    }
    ~ReleaseBuffers() {
        if (on_)
            secKit_tlsCtxSetReleaseBuffers(secRes_tlsCtx(), 0);
    }
    bool on_;
};

void proxyExchange(benchmark::State& s, size_t size) {
    setUpOnce();
    // Declared after setUpOnce, which initialises the resources it asks for the context, and
    // before exchange, so that it is in force when the connection is made.
    ReleaseBuffers r(s.range(0) != 0);
    exchange(s, true, size);
}

// 16000 bytes stay below the 16384-byte record limit, so the message can travel in one TLS record
// and fits the echo server's buffer.
void BM_BulkDirect(benchmark::State& s) { exchange(s, false, 16000); }
void BM_BulkProxy(benchmark::State& s) { proxyExchange(s, 16000); }
void BM_RoundTrip64Direct(benchmark::State& s) { exchange(s, false, 64); }
void BM_RoundTrip64Proxy(benchmark::State& s) { proxyExchange(s, 64); }
BENCHMARK(BM_BulkDirect)->UseRealTime();
BENCHMARK(BM_BulkProxy)->ArgName("release")->Arg(0)->Arg(1)->UseRealTime();
BENCHMARK(BM_RoundTrip64Direct)->UseRealTime();
BENCHMARK(BM_RoundTrip64Proxy)->ArgName("release")->Arg(0)->Arg(1)->UseRealTime();

// Times connecting and closing in four cases. Direct and cached offers the session of one untimed
// connection each time; direct and full offers none. Proxy and full empties the cache before each
// connection; proxy and cached leaves it alone, so a connection can resume what an earlier one
// left there.
void setup(benchmark::State& state, bool viaProxy, bool cached) {
    setUpOnce();
    SecKitTlsSession sess{};
    if (!viaProxy && cached) {
        Direct first;
        // first ends at the closing brace of this block, with a TLS shutdown, so that the server
        // keeps the session sess describes.
        if (!first.open() || secKit_tlsSessionGet(first.tls, &sess) != 0) {
            state.SkipWithError("no session");
            return;
        }
    }
    int reused = 0;
    for (auto _ : state) {
        if (viaProxy && !cached) {
            state.PauseTiming();
            clpCacheFlushAndDelete();
            state.ResumeTiming();
        }
        if (viaProxy) {
            const int fd = proxyConnect();
            if (fd < 0) {
                state.SkipWithError("no connection");
                break;
            }
            close(fd);
            // close only starts the end of the connection; the proxy's loop thread still has to
            // notice it. Waiting keeps the next iteration from overlapping with it, and the wait
            // is part of the time measured.
            while (clp_numActive() > 0)
                usleep(100);
        } else {
            // Destroyed at the end of each iteration, so the shutdown and close are timed too.
            Direct d;
            if (!d.open(cached ? &sess : nullptr)) {
                state.SkipWithError("no connection");
                break;
            }
            reused += secKit_tlsSessionReused(d.tls);
        }
    }
    // Averaged over the iterations, the count tells whether the cached case really resumed: near 1
    // if so, 0 if not. The proxy's client cannot see this, so it gets no counter.
    if (!viaProxy)
        state.counters["reused"] = benchmark::Counter(reused, benchmark::Counter::kAvgIterations);
}

void BM_SetupFullDirect(benchmark::State& s) { setup(s, false, false); }
void BM_SetupCachedDirect(benchmark::State& s) { setup(s, false, true); }
void BM_SetupFullProxy(benchmark::State& s) { setup(s, true, false); }
void BM_SetupCachedProxy(benchmark::State& s) { setup(s, true, true); }
BENCHMARK(BM_SetupFullDirect)->UseRealTime();
BENCHMARK(BM_SetupCachedDirect)->UseRealTime();
BENCHMARK(BM_SetupFullProxy)->UseRealTime();
BENCHMARK(BM_SetupCachedProxy)->UseRealTime();

// The pool bytes that open idle proxied connections hold, per connection.
void BM_PoolPerConnection(benchmark::State& state) {
    setUpOnce();
    ReleaseBuffers r(state.range(1) != 0);
    const int n = static_cast<int>(state.range(0));
    double per = 0;
    int connected = 0;
    for (auto _ : state) {
        const size_t before = secRes_poolInUse();
        std::vector<int> fds;
        for (int i = 0; i < n; ++i)
            fds.push_back(proxyConnect());
        const size_t during = secRes_poolInUse();
        connected = 0;
        for (int fd : fds)
            connected += fd >= 0 ? 1 : 0;
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
        // Waits for the proxy to let go of every connection, so that the next iteration's before
        // does not include them.
        while (clp_numActive() > 0)
            usleep(100);
        // Converted before subtracting, as a size_t difference would wrap if the pool had shrunk.
        // The divisor is n, not connected: a rise of 60,000 bytes with n = 6 gives 10,000. Failed
        // connections lower the figure, so it has to be read together with the connected counter.
        per = (static_cast<double>(during) - static_cast<double>(before)) / n;
    }
    state.counters["pool_bytes_per_conn"] = per;
    state.counters["connected"] = connected;
    state.counters["pool_bytes_total"] = static_cast<double>(secRes_poolBytes());
}
BENCHMARK(BM_PoolPerConnection)->ArgNames({"conns", "release"})
    ->Args({1, 0})->Args({1, 1})->Args({6, 0})->Args({6, 1})->Args({7, 1})
    ->Iterations(3)->UseRealTime();

}  // namespace
