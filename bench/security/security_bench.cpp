// The encrypted-file module and the generator wrapper, each beside what it
// is built on, measured in the same run:
//   EncFile write+read of a key file   vs  plain write+read of the same bytes
//   a draw through the wrapper          vs  the crypto kit's own draw alone
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "encfile.h"
#include "product_settings.h"
#include "sec_kit.h"
#include "sec_rng.h"

namespace {

// Times a write and read back through the encrypted-file calls, and random draws through the
// wrapper, each with a plainer counterpart at the same sizes. Dir prepares what the encrypted-file
// calls need: a temporary directory with a settings file, and a fixed source for the manufacturing
// information. The benchmarks that need files reach it through dir(), before their timed loops,
// and its destructor removes the directory at normal exit.
struct Dir {
    std::string path;
    Dir() {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array.
        char tmpl[] = "/tmp/bench_security.XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        path = tmpl;
        const std::string conf = path + "/product.conf";
        FILE* f = fopen(conf.c_str(), "w");
        if (!f)
            abort();
        fputs("encfile.syskey.piece1=benchbenchbenchbench\n"
              "encfile.syskey.piece2=hcnebhcnebhcnebhcneb\n"
              "encfile.syskey.piece3=01234567890123456789\n",
              f);
        // Closing flushes the buffered text, so the settings are in the file before its path is
        // handed over.
        fclose(f);
        chmod(conf.c_str(), 0600);
        prodSet_setPath(conf.c_str());
        // Gives the same bytes on every call, so a write and the read that follows see the same
        // value.
        encfile_setMfgInfoSource([](unsigned char* out) {
            memset(out, 0x11, kEncMfgInfoLen);
            return 0;
        });
    }
    ~Dir() {
        const std::string cmd = "rm -rf '" + path + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cleanup of %s failed\n", path.c_str());
    }
};

Dir& dir() {
    // Built on the first call, so a run filtered to BM_RandBytes_Reference, which never asks for
    // it, creates no directory.
    static Dir d;
    return d;
}

void BM_EncFileWriteRead(benchmark::State& state) {
    const std::string p = dir().path + "/phoneKey.pvt";
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        if (WriteDataToEncryptFile(data.data(), static_cast<unsigned>(data.size()), p.c_str()) != 0)
            state.SkipWithError("write failed");
        unsigned char* out = nullptr;
        unsigned int len = 0;
        if (ReadDataFromEncryptFile(&out, &len, p.c_str()) != 0)
            state.SkipWithError("read failed");
        // Each read hands over a new buffer, released every pass; the size given is one more than
        // the data, 1201 for 1200 bytes.
        EncFile_free(out, len + 1u);
    }
    // Counts the content once per pass, although it is both written and read; the plain reference
    // counts the same way, so the rates compare.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncFileWriteRead)->Arg(1200)->Arg(16384);

void BM_PlainWriteRead_Reference(benchmark::State& state) {
    const std::string p = dir().path + "/plain.bin";
    std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x42);
    for (auto _ : state) {
        if (cryptSaveToFile(p.c_str(), data.data(), static_cast<unsigned>(data.size())) != 0)
            state.SkipWithError("write failed");
        unsigned char* out = nullptr;
        unsigned int len = 0;
        if (crptloadFile(p.c_str(), &out, &len) != 0)
            state.SkipWithError("read failed");
        EncFile_free(out, len + 1u);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainWriteRead_Reference)->Arg(1200)->Arg(16384);

// A failed continuous test on the host would go to its real /etc and ask
// its init for a restart: keep both inside the run.
int noRestart() { return 0; }

void BM_RngWrapperDraw(benchmark::State& state) {
    secRng_setErrorFile((dir().path + "/rng_errors").c_str());
    secRng_setRestart(noRestart);
    // Allocated before the loop so that only the draw is timed.
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (A_SHARandomGenerateBytes(nullptr, out.data(), static_cast<unsigned>(out.size())) != 0)
            state.SkipWithError("draw failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RngWrapperDraw)->Arg(20)->Arg(256);

void BM_RandBytes_Reference(benchmark::State& state) {
    std::vector<unsigned char> out(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        if (secKit_randBytes(out.data(), out.size()) != 0)
            state.SkipWithError("draw failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RandBytes_Reference)->Arg(20)->Arg(256);

}  // namespace
