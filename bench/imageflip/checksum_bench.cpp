// The history's keyed checksum of an 8 MiB image beside zlib's crc32 of the
// same bytes: the start-up check sums every installed file and image.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <vector>

#include "imageflip.h"

namespace {

const std::vector<uint8_t>& image() {
    static const std::vector<uint8_t> v = [] {
        std::vector<uint8_t> b(8u << 20);
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<uint8_t>(i * 131 + 17);
        return b;
    }();
    return v;
}

void BM_keyedChecksum(benchmark::State& st) {
    const auto& buf = image();
    for (auto _ : st)
        benchmark::DoNotOptimize(jnl_checksum(buf.data(), buf.size()));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(buf.size()));
}

void BM_zlibCrc32Reference(benchmark::State& st) {
    const auto& buf = image();
    for (auto _ : st)
        benchmark::DoNotOptimize(crc32(0L, buf.data(), static_cast<uInt>(buf.size())));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * static_cast<int64_t>(buf.size()));
}

}  // namespace

BENCHMARK(BM_keyedChecksum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_zlibCrc32Reference)->Unit(benchmark::kMillisecond);
