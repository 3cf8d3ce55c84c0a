// One exchange of a TLS client on loopback - a 1 KB request, a 10 KB answer -
// through vaultd's TLS listener to a local plaintext server, beside the same
// exchange with a TLS server of the benchmark itself, over the same identity
// and kit, in the same run. Arg 0: on an established connection; arg 1: a new
// connection (handshake included) per exchange. The counter pool_kB is what
// one established connection adds to the kit's pool, client side included.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "encfile.h"
#include "kit_peers.h"
#include "product_settings.h"
#include "sec_apploop.h"
#include "sec_kit.h"
#include "sec_log.h"
#include "sec_res.h"
#include "sec_ssl_srv.h"

namespace {

// Both ends count on these sizes: Answerer replies only after a full kRequest and Client reads
// exactly kAnswer, so the messages need no length field.
constexpr int kRequest = 1024;
constexpr int kAnswer = 10240;

void discard(int, const char*) {}

[[noreturn]] void fail(const char* step) {
    fprintf(stderr, "bench_tlsserver: %s failed\n", step);
    std::abort();
}

// Gives the same bytes on every call, so data encrypted under them can still be read back later in
// the run. The sum is cut to 8 bits: index 0 gives 3, index 1 gives 10, and a sum of 262 would be
// stored as 6.
int fakeMfg(unsigned char out[kEncMfgInfoLen]) {
    for (unsigned i = 0; i < kEncMfgInfoLen; ++i)
        out[i] = static_cast<unsigned char>(i * 7 + 3);
    return 0;
}

int acceptAll(SecKitTls*, SecKitCert* const*, int, int*) { return 1; }

// False on an error or when the peer closes, even after part of the message, so a short message is
// never taken for a whole one.
bool readFull(int fd, char* p, int n) {
    for (int got = 0; got < n;) {
        const ssize_t r = read(fd, p + got, static_cast<size_t>(n - got));
        if (r <= 0)
            return false;
        got += static_cast<int>(r);
    }
    return true;
}

bool writeFull(int fd, const char* p, int n) {
    for (int put = 0; put < n;) {
        const ssize_t w = write(fd, p + put, static_cast<size_t>(n - put));
        if (w <= 0)
            return false;
        put += static_cast<int>(w);
    }
    return true;
}

// A thread serving one listening socket: per connection, each full request
// gets the answer. With a context the connections speak TLS (the reference
// server), else plaintext (the local server behind the listener). Stopped by
// closing the connections and joining.
class Answerer {
public:
    // Takes ownership of listenFd, but ctx stays the caller's and must outlive the object. The
    // thread starts in the body, after the other members have been initialised, as run() uses them
    // at once.
    Answerer(int listenFd, SecKitTlsCtx* ctx) : sd_(listenFd), ctx_(ctx) {
        thread_ = std::thread([this] { run(); });
    }
    // run() looks at stop_ after each poll of at most 20 ms, so join returns soon unless a client
    // stalls it mid-message. The socket is closed only after the join, as the thread still polls
    // it until then.
    ~Answerer() {
        stop_ = true;
        thread_.join();
        close(sd_);
    }

private:
    struct Conn {
        int fd;
        SecKitTls* tls;
    };
    // Blocks until a whole request is in and a whole answer is out, so connections are served one
    // at a time and a slow peer holds up the others on this thread.
    bool serveOne(Conn& c) {
        char req[kRequest], ans[kAnswer];
        memset(ans, 'a', sizeof ans);
        if (!c.tls)
            return readFull(c.fd, req, kRequest) && writeFull(c.fd, ans, kAnswer);
        for (int got = 0; got < kRequest;) {
            const int r = secKit_tlsRecv(c.tls, req + got, kRequest - got);
            if (r <= 0)
                return false;
            got += r;
        }
        for (int put = 0; put < kAnswer;) {
            const int w = secKit_tlsSend(c.tls, ans + put, kAnswer - put);
            if (w <= 0)
                return false;
            put += w;
        }
        return true;
    }
    // The TLS object goes before the descriptor it uses. An fd of -1 marks the entry for the
    // erase_if in run().
    void drop(Conn& c) {
        if (c.tls)
            secKit_tlsFree(c.tls);
        close(c.fd);
        c.fd = -1;
    }
    void run() {
        std::vector<Conn> conns;  // this thread's own
        while (!stop_) {
            // Rebuilt each round: entry 0 is the listener and entry i belongs to conns[i - 1].
            // That match must hold until the serving loop is over.
            std::vector<pollfd> p{{sd_, POLLIN, 0}};
            for (const Conn& c : conns)
                p.push_back({c.fd, POLLIN, 0});
            if (poll(p.data(), p.size(), 20) <= 0)
                continue;
            if (p[0].revents & POLLIN) {
                const int fd = accept4(sd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    Conn c{fd, nullptr};
                    if (ctx_) {
                        c.tls = secKit_tlsNew(ctx_);
                        if (!c.tls || secKit_tlsSetFd(c.tls, fd) != 0 ||
                            secKit_tlsAccept(c.tls) != 1) {
                            drop(c);
                            continue;
                        }
                    }
                    // Added at the end, after p was filled, so earlier indexes stay valid and the
                    // new connection is first polled in the next round.
                    conns.push_back(c);
                }
            }
            for (size_t i = 1; i < p.size(); ++i)
                if ((p[i].revents & (POLLIN | POLLHUP)) && !serveOne(conns[i - 1]))
                    drop(conns[i - 1]);
            // Removal waits until here because erasing inside the loop would shift conns against
            // p.
            std::erase_if(conns, [](const Conn& c) { return c.fd < 0; });
        }
        for (Conn& c : conns)
            drop(c);
    }
    int sd_;
    SecKitTlsCtx* ctx_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Binds to port 0, so the kernel picks a free port, handed back through port in host byte order.
// The caller owns the descriptor.
int tcpListener(int* port) {
    const int sd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (sd < 0 || bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(sd, 16) != 0 || getsockname(sd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        fail("listener socket");
    *port = ntohs(a.sin_port);
    return sd;
}

int unixListener(const std::string& path) {
    const int sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (sd < 0 || bind(sd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(sd, 16) != 0)
        fail("local socket");
    return sd;
}

// vaultd's resources with a MIC, the loop running the listener, the local
// server behind it, and the reference server; made once, ended at exit.
struct World {
    std::string dir;
    int proxyPort = 0, directPort = 0;
    SecKitTlsCtx* clientCtx = nullptr;
    SecKitTlsCtx* directCtx = nullptr;
    Answerer* local = nullptr;
    Answerer* direct = nullptr;
    std::thread loop;
};

World& world() {
    // A pointer to an object that is never deleted, so world() still works in the exit handler.
    // The lambda runs once, on the first call.
    static World* w = [] {
        // Comes before the first use of the kit, so that its allocations show in the pool figures
        // read later.
        secRes_installPool();
        signal(SIGPIPE, SIG_IGN);  // as vaultd: a peer gone is a write error
        auto* r = new World;
        secLog_setTestSink(discard);
        secSetSyslog(1);
        char tmpl[] = "/tmp/bench_tlsserver.XXXXXX";
        if (!mkdtemp(tmpl))
            fail("temporary folder");
        r->dir = tmpl;
        const std::string d = r->dir;
        const std::string conf = d + "/product.conf";
        if (!kitpeers::writeFile(conf, kitpeers::readFile(HANDSET_PRODUCT_CONF), 0600))
            fail("product settings");
        prodSet_setPath(conf.c_str());
        encfile_setMfgInfoSource(fakeMfg);
        secRes_setRoots((d + "/flash0sec").c_str(), (d + "/varsec").c_str());
        secRes_setMicDir((d + "/dovrCert").c_str());
        setEmemSize(kSecPoolMaxKb);  // vaultd's own default
        for (const char* sub : {"/dovrCert", "/dovrCert/certs", "/dovrCert/keys", "/var"})
            mkdir((d + sub).c_str(), 0755);
        if (secRes_createDirTree() != 0 ||
            !kitpeers::pki("cert " + d + "/ca --ca --subject '/O=Example/CN=Bench CA'") ||
            !kitpeers::pki("cert " + d + "/mic --issuer " + d +
                           "/ca --subject '/CN=SEP0054BENCH/O=Example'"))
            fail("identity files");
        const kitpeers::Bytes key = kitpeers::readFile(d + "/mic.key.pkcs1.der");
        // The || chain fixes the order: certificate, then encrypted key, then initResources, which
        // is reached only with both files in place.
        if (!kitpeers::writeFile(d + "/dovrCert/certs/phone.crt",
                                 kitpeers::readFile(d + "/mic.der")) ||
            WriteDataToEncryptFile(key.data(), static_cast<unsigned>(key.size()),
                                   (d + "/dovrCert/keys/phoneKey.pvtPKCS1").c_str()) != 0 ||
            initResources() != 0)
            fail("MIC");

        SecKitCert* cert = nullptr;
        SecKitPkey* pkey = nullptr;
        if (secRes_identity(SEC_ID_MIC, &cert, &pkey) != 0)
            fail("identity");
        r->directCtx = secKit_tlsServerCtxNew(secRes_kitLib(), cert, pkey, nullptr);
        secKit_certFree(cert);
        secKit_pkeyFree(pkey);
        r->clientCtx = secKit_tlsClientCtxNew(secRes_kitLib(), acceptAll, nullptr);
        if (!r->directCtx || !r->clientCtx)
            fail("contexts");
        r->direct = new Answerer(tcpListener(&r->directPort), r->directCtx);

        // The listener takes the port the reference would get: one free now.
        const int probe = tcpListener(&r->proxyPort);
        close(probe);
        char path[160];
        snprintf(path, sizeof path, "%s/var/secServer.sd.%x.%x", d.c_str(),
                 htonl(INADDR_LOOPBACK), static_cast<unsigned>(r->proxyPort));
        // The local server is listening before the listener in front of it is started, so the
        // first connection finds it.
        r->local = new Answerer(unixListener(path), nullptr);
        secSslSrv_setVarDir((d + "/var").c_str());
        secLoop_setCmdPath((d + "/cmd").c_str());
        if (secLoop_init() != 0 ||
            sec_server_socket_listen(htonl(INADDR_LOOPBACK),
                                     static_cast<uint32_t>(r->proxyPort), 16, path) != 0)
            fail("listen");
        r->loop = std::thread([] { appLoop(); });
        // The loop thread is stopped and joined first, so it no longer runs while the listener and
        // loop are taken down. The two Answerers go next, each joining its own thread, and only
        // then the contexts, as the reference server's connections are made from directCtx.
        std::atexit([] {
            World& x = world();
            secLoop_requestExit();
            secLoop_wake();
            x.loop.join();
            secSslSrv_shutdown();
            secLoop_cleanup(0);
            delete x.local;
            delete x.direct;
            secKit_tlsCtxFree(x.directCtx);
            secKit_tlsCtxFree(x.clientCtx);
            freeResources();
            kitpeers::run("rm -rf " + kitpeers::quote(x.dir));
        });
        return r;
    }();
    return *w;
}

// One client connection, to either server by port. The destructor copes with an open that stopped
// early: without a TLS object there is no shutdown, without a socket no close.
struct Client {
    int fd = -1;
    SecKitTls* tls = nullptr;
    bool open(int port) {
        fd = kitpeers::connectLoopback(port);
        tls = fd >= 0 ? secKit_tlsNew(world().clientCtx) : nullptr;
        return tls && secKit_tlsSetFd(tls, fd) == 0 && secKit_tlsConnect(tls) == 1;
    }
    bool exchange() {
        char req[kRequest], ans[kAnswer];
        memset(req, 'q', sizeof req);
        if (secKit_tlsWrite(tls, req, kRequest) != kRequest)
            return false;
        for (int got = 0; got < kAnswer;) {
            const int r = secKit_tlsRead(tls, ans + got, kAnswer - got);
            if (r <= 0)
                return false;
            got += r;
        }
        return true;
    }
    ~Client() {
        if (tls) {
            secKit_tlsShutdown(tls);
            secKit_tlsFree(tls);
        }
        if (fd >= 0)
            close(fd);
    }
};

// The pool once the servers' threads have freed what earlier connections held.
size_t settledPool() {
    // Samples 20 ms apart until two agree, for at most 50 rounds or about one second; after that
    // the latest value is taken as it is.
    size_t now = secRes_poolInUse();
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const size_t again = secRes_poolInUse();
        if (again == now)
            break;
        now = again;
    }
    return now;
}

void exchanges(benchmark::State& state, int port) {
    if (state.range(0) == 0) {
        // Taken before the client exists. One exchange is made before the second reading, so
        // buffers set up on first use are counted as well.
        const size_t before = settledPool();
        Client c;
        if (!c.open(port) || !c.exchange()) {
            state.SkipWithError("no exchange");
            return;
        }
        const size_t with = settledPool();
        // Subtracted as doubles, so a pool that shrank gives a negative figure instead of
        // wrapping. A rise from 20,480 to 61,440 bytes is reported as 40.
        state.counters["pool_kB"] =
            (static_cast<double>(with) - static_cast<double>(before)) / 1024.0;
        for (auto _ : state)
            if (!c.exchange()) {
                state.SkipWithError("exchange failed");
                break;
            }
    } else {
        for (auto _ : state) {
            // Lives for one iteration, so the time covers connect, handshake, exchange and the
            // closing.
            Client c;
            if (!c.open(port) || !c.exchange()) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
    }
    // Counts both directions: 1024 + 10240 = 11264 bytes per iteration.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (kRequest + kAnswer));
}

// Reference: the benchmark's own TLS server answers.
void BM_reference_directTlsServer(benchmark::State& state) {
    // world() is complete before exchanges() enters its timed loop, so building it is not
    // measured.
    exchanges(state, world().directPort);
}

void BM_serverProxy(benchmark::State& state) { exchanges(state, world().proxyPort); }

}  // namespace

BENCHMARK(BM_reference_directTlsServer)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_serverProxy)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
