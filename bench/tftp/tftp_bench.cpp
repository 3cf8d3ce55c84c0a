// GetFileUsingTFTP of a 4 KB, a 108,000-byte and a 1 MB file through the TFTP
// daemon (its server and workers in this process, on a socket of their own)
// from Debian's in.tftpd on loopback, beside this program's own bare RFC 1350
// read of the same files into a file of the same folder, in the same run.
// The program runs in a private site of its own (tftp_bench_site.h).
#include <benchmark/benchmark.h>

#include <string>

#include "tftp_bench_site.h"
#include "tftp_client.h"

namespace {

using namespace tftpbench;

void writeFiles() {
    for (size_t n : {4096ul, 108000ul, 1048576ul}) {
        std::string b(n, '\0');
        for (size_t i = 0; i < n; ++i)
            b[i] = static_cast<char>(i * 131 + i / 512);
        writeFile(std::string(kRoot) + "/f" + std::to_string(n), b);
    }
}

__attribute__((constructor)) void privateSite() { enterSite("bench_tftp", writeFiles); }

void theDaemon() { startDaemon("f4096"); }

std::string fileName(const benchmark::State& state) { return "f" + std::to_string(state.range(0)); }

void BM_Channel(benchmark::State& state) {
    theDaemon();
    const std::string name = fileName(state);
    for (auto _ : state) {
        int status = -1;
        if (GetFileUsingTFTP(name.c_str(), kOut, 1, 0, 0, &status) != 0 || status != 0) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Channel)->Arg(4096)->Arg(108000)->Arg(1048576)->UseRealTime();

void BM_BareRead(benchmark::State& state) {
    theDaemon();
    const std::string name = fileName(state);
    for (auto _ : state) {
        size_t n = 0;
        if (!bareRead(name.c_str(), kOut, &n) || n != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("bare read failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareRead)->Arg(4096)->Arg(108000)->Arg(1048576)->UseRealTime();

}  // namespace
