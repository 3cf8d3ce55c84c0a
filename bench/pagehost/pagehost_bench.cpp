// "/NetworkInformation" beside a 16-byte static object of the same engine: one
// process, the server's own task layer and TCP port, the same loopback client
// (one connection a request), and Debian's libmicrohttpd serving the page's
// rendered bytes on its own thread to the same client. The access check is
// the engine's realm check: the server's own hook sends every page on the
// plain port to https. The
// configuration record is prefsd's defaults, made in IPC, mount and network
// namespaces of the program's own, so it never meets a real record or port.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <microhttpd.h>

#include "pagehost.h"
#include "ph_site.h"
#include "prefsd.h"
#include "status_pages.h"

namespace {

constexpr uint16_t kPort = 8080, kReferencePort = 8081;
const char kStatic[] = "0123456789abcdef";

void die(const char* what) {
    std::perror(what);
    std::exit(1);
}

// Writes 256 KiB of 0xFF, the state of erased flash, so the partition holds no stored
// configuration.
void makePartition(const char* path) {
    std::vector<uint8_t> erased(256 * 1024, 0xFF);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || write(fd, erased.data(), erased.size()) < 0)
        die("partition");
    close(fd);
}

// The engine under test with all it needs: private namespaces, a configuration record in shared
// memory, the page objects and the thread that runs the engine's loop.
struct Server {
    PrefsdState st;
    RpHandle h = nullptr;
    std::thread engine;
    std::vector<RpObject> objects;

    Server() {
        // This has to precede any thread start: unshare moves only the calling thread, and threads
        // created later inherit its namespaces. Making the mounts private keeps the two tmpfs
        // mounts from spreading to the host, and they hide the real /tmp and /var.
        if (unshare(CLONE_NEWIPC | CLONE_NEWNS | CLONE_NEWNET) < 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("bench-tmp", "/tmp", "tmpfs", 0, "mode=1777") < 0 ||
            mount("bench-var", "/var", "tmpfs", 0, "mode=0755") < 0)
            die("bench_pagehost: private namespaces (run as root)");
        setlogmask(LOG_UPTO(LOG_CRIT));
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        if (s < 0 || ioctl(s, SIOCGIFFLAGS, &ifr) < 0)
            die("lo");
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &ifr) < 0)
            die("lo up");
        close(s);
        // The fresh tmpfs on /var is empty, so these directories have to be made again.
        mkdir("/var/tmp", 01777);
        mkdir("/var/run", 0755);
        makePartition("/tmp/bench-mtd3");
        makePartition("/tmp/bench-mtd7");
        st.primaryPartition = "/tmp/bench-mtd3";
        st.backupPartition = "/tmp/bench-mtd7";
        if (prefsd_allocState(st) != PREFSD_OK || createShmCfg(st) != PREFSD_OK ||
            createSemaphores(st) != PREFSD_OK)
            die("prefsd defaults");
        loadPhoneConfig(st);

        // The status pages are registered before the site's list is read. The list is then copied
        // so that the bench's own object can be appended.
        size_t n = 0;
        const SitePage* pages = statusPages(&n);
        siteAddPages(pages, n);
        const PhSite* site = phSite();
        objects.assign(site->objects, site->objects + site->count);
        RpObject o{};
        o.url = "/static16";
        o.kind = eRpObjectData;
        o.type = RpDataTypeForName("x.txt");
        o.data = kStatic;
        // Leaves out the terminating NUL, since the array itself is 17 bytes long.
        o.length = 16;
        objects.push_back(o);

        RpConfig cfg{};
        h = RpInitEngine(&cfg);
        if (!h || RpAddPort(h, kPort, 0) != 0 ||
            RpAddObjects(h, objects.data(), objects.size()) != 0 || RpStartEngine(h) != 0 ||
            RpFirstPass(h) != 0)
            die("engine");
        // Started last, because the loop uses h and expects an engine that is already running.
        engine = std::thread([this] { loop(); });
    }
    // The server's main loop on mailbox 2500, until the stop word.
    void loop() {
        for (;;) {
            phWaitMailbox(kPhMailboxEngine);
            // Empties the mailbox before waiting again, so several words posted close together are
            // handled in one wake-up.
            while (PendingInMailbox(kPhMailboxEngine) > 0) {
                const uint32_t word = ReadFromMailbox(kPhMailboxEngine);
                phTakeWord(word);
                // Three word values are reserved: a tick runs the timers, the stop word ends the
                // thread, and the empty word is ignored. Any other value is a connection handle,
                // which is served right here, one at a time.
                if (word == kPhTickWord)
                    RpHandleTimer(h);
                else if (word == kPhStopWord)
                    return;
                else if (word != kPhEmptyWord)
                    AllegroConnectionTask(h, static_cast<stcpConnection>(word));
            }
        }
    }
    ~Server() {
        // The thread is told to stop and joined before the engine is shut down, so the loop cannot
        // touch a stopped engine. The shared memory and semaphores go afterwards.
        PostToMailbox(kPhMailboxEngine, kPhStopWord);
        engine.join();
        RpStopEngine(h);
        deleteShmCfg(st);
        deleteSemaphores(st);
        prefsd_freeState(st);
    }
};

Server& server() {
    static Server s;
    return s;
}

// Declared early because Reference calls it in its constructor. The default arguments stand here
// only, as C++ does not allow the definition to repeat them.
size_t fetch(const char* path, std::string* head = nullptr, uint16_t port = kPort);

// The reference: Debian's libmicrohttpd on its own thread, serving the page's
// rendered bytes as the engine sent them.
struct Reference {
    std::string body;
    MHD_Daemon* d = nullptr;
    static MHD_Result answer(void* cls, MHD_Connection* c, const char*, const char*, const char*,
                             const char*, size_t*, void**) {
        const std::string& b = static_cast<Reference*>(cls)->body;
        // PERSISTENT makes the library send straight from body without copying, so body must stay
        // unchanged while the daemon runs.
        MHD_Response* r = MHD_create_response_from_buffer(b.size(), const_cast<char*>(b.data()),
                                                          MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(r, "Content-Type", "text/html");
        const MHD_Result rc = MHD_queue_response(c, MHD_HTTP_OK, r);
        // Drops only this function's reference; the queued response holds its own until it has
        // been sent.
        MHD_destroy_response(r);
        return rc;
    }
    Reference() {
        // Ensures that the namespaces exist and the engine answers before the page is fetched and
        // the daemon's thread starts.
        server();
        std::string all;
        fetch("/NetworkInformation", &all);
        const size_t at = all.find("\r\n\r\n");
        // Skips the four characters of the blank line that ends the head: found at 120, the body
        // starts at 124. Without a blank line the whole answer is kept.
        body = at == std::string::npos ? all : all.substr(at + 4);
        // The daemon starts only after body is complete, since its thread reads body without a
        // lock.
        d = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD, kReferencePort, nullptr, nullptr,
                             answer, this, MHD_OPTION_END);
        if (!d)
            die("libmicrohttpd");
    }
    ~Reference() { MHD_stop_daemon(d); }
};

// One request on a connection of its own; the bytes of the answer (its head
// into `head` when given).
size_t fetch(const char* path, std::string* head, uint16_t port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        die("connect");
    // Asking for the connection to be closed lets the read loop below find the end of the answer
    // by end of file, without parsing a length.
    const std::string req =
        std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
        die("send");
    char buf[16384];
    size_t total = 0;
    ssize_t n;
    while ((n = read(s, buf, sizeof buf)) > 0) {
        if (head)
            head->append(buf, static_cast<size_t>(n));
        total += static_cast<size_t>(n);
    }
    close(s);
    return total;
}

void run(benchmark::State& state, const char* path, uint16_t port = kPort) {
    server();
    std::string head;
    // An untimed trial request confirms that the object exists, so an error page is not measured
    // by mistake. rfind with position 0 matches only at the very start.
    fetch(path, &head, port);
    if (head.rfind("HTTP/1.1 200", 0) != 0)
        state.SkipWithError("the object did not answer 200");
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(fetch(path, nullptr, port));
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                         .count());
    }
    // Percentiles are picked by index from the sorted times: with 200 samples, p50 is element 100
    // and p99 element 198. The min keeps the index within the vector.
    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    }
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_NetworkInformation(benchmark::State& state) { run(state, "/NetworkInformation"); }
void BM_ReferenceMicrohttpd(benchmark::State& state) {
    // Static, so the daemon starts once however often the library calls this function. The server
    // is completed inside this constructor, so at exit the daemon stops before the server is torn
    // down.
    static Reference reference;
    run(state, "/NetworkInformation", kReferencePort);
}
void BM_Static16(benchmark::State& state) { run(state, "/static16"); }
// The client mostly waits while another thread does the serving, so its own CPU time would miss
// most of the cost.
BENCHMARK(BM_Static16)->UseRealTime();
BENCHMARK(BM_NetworkInformation)->UseRealTime();
BENCHMARK(BM_ReferenceMicrohttpd)->UseRealTime();

}  // namespace
