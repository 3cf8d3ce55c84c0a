// CRC-32/BZIP2 of the configuration image beside zlib's crc32 (the reflected
// CRC-32, same table-driven work per byte).
#include "cfg_crc32.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

namespace {

// Runs both checksums over identical, repeatable buffers of 64 bytes, 4 KB and 128 KB, built
// before the timed loop, and reports bytes per second so that the two rates compare directly.
std::vector<uint8_t> image(size_t n) {
    std::vector<uint8_t> v(n);
    // The bytes go 17, 148, 23 and so on; as 131 is odd, all 256 values occur before the pattern
    // repeats.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 131 + 17);
    return v;
}

void BM_computeCrc32(benchmark::State& st) {
    const auto buf = image(static_cast<size_t>(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(computeCrc32(buf.data(), buf.size()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

void BM_zlibCrc32Reference(benchmark::State& st) {
    const auto buf = image(static_cast<size_t>(st.range(0)));
    for (auto _ : st)
        benchmark::DoNotOptimize(crc32(0L, buf.data(), static_cast<uInt>(buf.size())));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * st.range(0));
}

}  // namespace

BENCHMARK(BM_computeCrc32)->Arg(64)->Arg(4096)->Arg(131072);
BENCHMARK(BM_zlibCrc32Reference)->Arg(64)->Arg(4096)->Arg(131072);
