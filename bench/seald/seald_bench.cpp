// seald_verify of 1 MB and 8 MB signed archives through the queue to a seald
// in a child process: once with the server's pauses (500 ms before each
// batch, 5 ms after each 4 KB read) and once without (20 ms before a batch,
// no pause in the reading); beside
// `openssl dgst -sha1 -verify` (a child process) of the same digested bytes
// (the header without its signature, then the content) signed in the standard
// form with the same key, in the same run. The program re-runs itself in
// sim/nswrap, so its queues live in a private IPC namespace.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_auth_util.h"
#include "seald_clnt.h"
#include "seald_srvr.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string gDir;
pid_t gServers[2] = {-1, -1};

std::string at(const std::string& n) { return gDir + "/" + n; }

void sh(const std::string& cmd) {
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "bench_seald: failed: %s\n", cmd.c_str());
        std::abort();
    }
}

Bytes readAll(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void writeAll(const std::string& p, const unsigned char* b, size_t n) {
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b), static_cast<std::streamsize>(n));
}

// A server on queue "q<paused>", its output dropped.
pid_t startServer(bool paused) {
    const std::string q = at(paused ? "q1" : "q0");
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        fileAuth_setChunkPauseMs(paused ? 5 : 0);
        SealdSrvCfg cfg = sealdSrv_defaults();
        cfg.queuePath = q.c_str();
        cfg.ready = [] {};
        cfg.log = [](int, const char*) {};
        if (!paused) {
            // Not 0: a batch reads every message, so a server that never
            // pauses takes its own reply back before the client, which
            // looks every 10 ms, has collected it.
            cfg.batchPauseUs = 20'000;
            cfg.gapUs = 0;
        }
        _exit(sealdSrv_run(&cfg));
    }
    return pid;
}

void stopServers() {
    for (pid_t& p : gServers) {
        if (p > 0) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
            p = -1;
        }
    }
}

// The archives, their digested bytes and reference signatures; the servers.
void setUp() {
    static bool done = false;
    if (done)
        return;
    done = true;
    char tmpl[] = "/tmp/bench_seald.XXXXXX";
    if (!mkdtemp(tmpl))
        std::abort();
    gDir = tmpl;
    std::atexit([] {
        stopServers();
        sh("rm -rf '" + gDir + "'");
    });
    const std::string key = std::string(HANDSET_SEALKEYS) + "/platform-current.pem";
    sh("openssl rsa -in " + key + " -pubout -out " + at("pub.pem") + " 2>/dev/null");
    for (const char* mb : {"1", "8"}) {
        const std::string c = at(std::string("c") + mb);
        sh("head -c " + std::to_string(std::atoi(mb) * 1048576) + " /dev/urandom > " + c);
        const std::string name = std::string("load") + mb + ".img";
        sh("/usr/bin/python3 " HANDSET_SGNFILE_PY " '{\"out\": \"" + at(name) + "\", \"key\": \"" +
           key + "\", \"seal\": \"" HANDSET_SEALD_SIGNERS "/platform-current.signer\", "
           "\"filename\": \"" + name + "\", \"content_file\": \"" + c + "\"}'");
        // The digested bytes: the header up to the signature item, the rest.
        const Bytes f = readAll(at(name));
        const size_t hdr = static_cast<size_t>(f[8] << 8 | f[9]);
        size_t sig = 0;
        for (size_t p = 0; p + 3 <= hdr;) {
            const size_t l = static_cast<size_t>(f[p + 1] << 8 | f[p + 2]);
            if (f[p] == SGN_SIGNATURE) {
                sig = p;
                Bytes d(f.begin(), f.begin() + static_cast<long>(p));
                d.insert(d.end(), f.begin() + static_cast<long>(p + 3 + l), f.end());
                writeAll(c + ".dig", d.data(), d.size());
                break;
            }
            const bool compound = f[p] == SGN_SIGNER_ID || f[p] == SGN_SIG_INFO || f[p] == SGN_SIG_ALG_INFO;
            p += 3 + (compound ? 0 : l);
        }
        if (!sig)
            std::abort();
        sh("openssl dgst -sha1 -sign " + key + " -out " + c + ".sig " + c + ".dig");
    }
    gServers[0] = startServer(false);
    gServers[1] = startServer(true);
    for (int tries = 0; tries < 500; ++tries) {
        if (access(at("q0").c_str(), F_OK) == 0 && access(at("q1").c_str(), F_OK) == 0)
            break;
        usleep(10'000);
    }
    usleep(100'000);   // both queues made after their key files
}

// range(0): MB of content; range(1): 1 with the server's pauses.
void BM_sealdVerify(benchmark::State& state) {
    setUp();
    seald_setQueuePath(at(state.range(1) ? "q1" : "q0").c_str());
    const std::string p = at("load" + std::to_string(state.range(0)) + ".img");
    for (auto _ : state) {
        int hdr = 0;
        if (seald_verify(p.c_str(), &hdr) != 0)
            state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(hdr);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1048576);
}

// The reference: openssl's command line checks a standard signature over the
// same digested bytes.
void BM_refOpensslVerify(benchmark::State& state) {
    setUp();
    const std::string c = at("c" + std::to_string(state.range(0)));
    const std::string cmd = "openssl dgst -sha1 -verify " + at("pub.pem") + " -signature " + c +
                            ".sig " + c + ".dig > /dev/null";
    for (auto _ : state) {
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("reference failed");
    }
    state.SetBytesProcessed(state.iterations() * state.range(0) * 1048576);
}

}  // namespace

// Wall time: the work is done in other processes.
BENCHMARK(BM_refOpensslVerify)->Args({1, 0})->Args({8, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sealdVerify)->Args({1, 0})->Args({8, 0})->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_sealdVerify)->Args({1, 1})->Args({8, 1})->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // Into a private IPC namespace first: the queues are the bench's alone.
    if (!getenv("BENCH_SEALD_INSIDE")) {
        setenv("BENCH_SEALD_INSIDE", "1", 1);
        std::vector<char*> args{const_cast<char*>(HANDSET_NSWRAP_PATH)};
        args.insert(args.end(), argv, argv + argc);
        args.push_back(nullptr);
        execv(HANDSET_NSWRAP_PATH, args.data());
        perror("bench_seald: nswrap");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
