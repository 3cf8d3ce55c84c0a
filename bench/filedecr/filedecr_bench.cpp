// symkeyDecrFile over 1 MB of AES-128-CBC content on disk (512-byte chunks,
// SHA-1 of the plain bytes, a temporary renamed over the file), beside the
// kit's AES-128-CBC decryption and SHA-1 of the same bytes in memory, in the
// same run. The encrypted file is rewritten outside the timed part.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sec_filedecr.h"
#include "sec_kit.h"
#include "sec_log.h"

namespace {

using Bytes = std::vector<unsigned char>;
constexpr size_t kLen = 1048576;
const unsigned char kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const unsigned char kIv[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

void discard(int, const char*) {}

// Runs the whole buffer through the cipher in one update and one final call. The output gets 16
// spare bytes, one AES block, because encryption may make it longer than the input, and is then
// cut to the n + m bytes actually written. Returns 0 on success.
int crypt(int encrypt, const Bytes& in, Bytes* out) {
    SecKitCipher* c = secKit_cipherNew();
    out->assign(in.size() + 16, 0);
    int n = 0, m = 0;
    // The chain stops at the first failing step. If set-up or keying fails, n and m are still 0
    // and the output ends up empty.
    const int rc = !c || secKit_cipherSetup(c, SEC_KIT_AES128_CBC, encrypt) != 0 ||
                   secKit_cipherKey(c, kKey, kIv) != 0 ||
                   secKit_cipherUpdate(c, out->data(), &n, in.data(), static_cast<int>(in.size())) != 0 ||
                   secKit_cipherFinal(c, out->data() + n, &m) != 0;
    secKit_cipherFree(c);
    out->resize(static_cast<size_t>(n + m));
    return rc;
}

struct Data {
    Bytes plain, cipher, hash;
    std::string dir, path;
};

// Builds the shared input on the first call; later calls from either benchmark return the same
// object.
const Data& data() {
    static Data d = [] {
        Data r;
        secLog_setTestSink(discard);
        secSetSyslog(1);
        r.plain.resize(kLen);
        // The pattern repeats every 256 bytes and starts 7, 138, 13 (2 * 131 + 7 = 269, less 256).
        for (size_t i = 0; i < kLen; ++i)
            r.plain[i] = static_cast<unsigned char>(i * 131 + 7);
        if (crypt(1, r.plain, &r.cipher) != 0)
            std::abort();
        unsigned char h[kSecKitMaxDigestLen];
        unsigned hl = 0;
        secKit_digest(SEC_KIT_SHA1, r.plain.data(), r.plain.size(), h, &hl);
        r.hash.assign(h, h + hl);
        char tmpl[] = "/tmp/bench_filedecr.XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        r.dir = tmpl;
        r.path = r.dir + "/f.enc";
        // A handler for atexit cannot capture, so the path is kept in a static. Removing the
        // directory works only once it is empty, which is why the benchmark deletes its file at
        // the end.
        static std::string dir = r.dir;
        std::atexit([] { remove(dir.c_str()); });
        return r;
    }();
    return d;
}

void writeCipher(const Data& d) {
    FILE* f = fopen(d.path.c_str(), "wb");
    if (!f || fwrite(d.cipher.data(), 1, d.cipher.size(), f) != d.cipher.size() || fclose(f) != 0)
        std::abort();
}

void BM_symkeyDecrFile(benchmark::State& state) {
    const Data& d = data();
    FileEncInfo e{};
    e.encrypted = 1;
    e.hdrLen = 0;
    e.iv = FaBytes{kIv, 16};
    e.padLenValid = 1;
    // The padding is whatever encryption added beyond the kLen plain bytes, so a good run returns
    // exactly kLen.
    e.padLen = d.cipher.size() - d.plain.size();
    e.keySize = 128;
    e.dgstAlg = 1;
    e.contentHash = FaBytes{d.hash.data(), d.hash.size()};
    for (auto _ : state) {
        // Each call leaves plain bytes in the file, so the encrypted content has to be put back
        // before the next one.
        state.PauseTiming();
        writeCipher(d);
        state.ResumeTiming();
        if (symkeyDecrFile(d.path.c_str(), &e, kKey, 16) != static_cast<int>(kLen))
            state.SkipWithError("decryption failed");
    }
    remove(d.path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLen));
}

// Reference: the same decryption and digest in memory.
void BM_reference_aesSha1InMemory(benchmark::State& state) {
    const Data& d = data();
    Bytes out;
    for (auto _ : state) {
        if (crypt(0, d.cipher, &out) != 0)
            state.SkipWithError("decryption failed");
        unsigned char h[kSecKitMaxDigestLen];
        unsigned hl = 0;
        secKit_digest(SEC_KIT_SHA1, out.data(), out.size(), h, &hl);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLen));
}

}  // namespace

BENCHMARK(BM_reference_aesSha1InMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_symkeyDecrFile)->Unit(benchmark::kMicrosecond);
