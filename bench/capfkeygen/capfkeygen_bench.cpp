// The CAPF client's key generation (its worker thread, started and polled as
// the session does, with the pause of its progress callback off) beside the
// kit's own generation of the same size and primes, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "capf_keygen.h"
#include "sec_kit.h"
#include "sec_log.h"

namespace {

void discard(int, const char*) {}

void BM_CapfGenerateKeys(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    secLog_setTestSink(discard);
    capf_keygen_set_pause(0, 1);
    for (auto _ : state) {
        if (capf_clnt_generate_keys(bits) != CAPF_CLNT_SUCCESS) {
            state.SkipWithError("not started");
            break;
        }
        while (capf_keygen_state() != CAPF_KG_DONE)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        CapfKeys k{};
        capf_keygen_take(&k);
        if (k.status != CAPF_CLNT_SUCCESS)
            state.SkipWithError("generation failed");
        capf_keys_free(&k);
    }
    capf_keygen_join();
}

void BM_KitRsaGenerate(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    for (auto _ : state) {
        SecKitPkey* k = secKit_rsaGenerateEx(nullptr, bits, kCapfKeyPrimes, nullptr, nullptr);
        if (!k) {
            state.SkipWithError("generation failed");
            break;
        }
        secKit_pkeyFree(k);
    }
}

BENCHMARK(BM_CapfGenerateKeys)->ArgName("bits")->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2);
BENCHMARK(BM_KitRsaGenerate)->ArgName("bits")->Arg(1024)->Arg(2048)->Unit(benchmark::kMillisecond)
    ->UseRealTime()->MinTime(2);

}  // namespace
