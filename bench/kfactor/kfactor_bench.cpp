// The estimator's cost: one frame event beside an atomic increment (the DSP
// thread's share), and one second's compute (100 events, 2 % loss) beside a
// copy of the 50-byte symbol buffer (the VQ timer thread's share), in one run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "vx_vq.h"

namespace {

uint32_t gTicks = 0;
uint32_t ticks() { return gTicks; }
void noArm(uint32_t) {}
void noStop() {}

void setUp() {
    const VqTimerOps ops{ticks, noArm, noStop};
    vqTimerSetOps(&ops);
    kfactorInit(0);
    kfactorSetup(0, 4, 20);
}

uint32_t lossEvent(std::mt19937& rng) { return (rng() % 50) == 0 ? 1u : 0u; }

void BM_AtomicIncrement(benchmark::State& state) {
    std::atomic<uint32_t> n{0};
    for (auto _ : state)
        n.fetch_add(1, std::memory_order_relaxed);
    benchmark::DoNotOptimize(n.load());
}

void BM_KfactorFrame(benchmark::State& state) {
    setUp();
    std::mt19937 rng(40);
    // A full buffer drops the symbol after the same steps, so no compute is needed here.
    for (auto _ : state)
        kfactorFrame(0, lossEvent(rng));
}

void BM_SymbolCopy(benchmark::State& state) {
    uint8_t from[VQ_SYMBOL_BYTES], to[VQ_SYMBOL_BYTES];
    memset(from, 0x11, sizeof from);
    for (auto _ : state) {
        benchmark::DoNotOptimize(from);
        memcpy(to, from, sizeof to);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(to);
}

void BM_KfactorCompute(benchmark::State& state) {
    setUp();
    std::mt19937 rng(40);
    for (auto _ : state) {
        for (int i = 0; i < 100; ++i)
            kfactorFrame(0, lossEvent(rng));
        const auto t0 = std::chrono::steady_clock::now();
        kfactorCompute(0);
        const auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

}  // namespace

BENCHMARK(BM_AtomicIncrement);
BENCHMARK(BM_KfactorFrame);
BENCHMARK(BM_SymbolCopy);
BENCHMARK(BM_KfactorCompute)->UseManualTime();
