// The signed-file check of a file on disk (diskVerifyFile, against an
// installed trust list) and of one in memory (validate_file_envelope), for
// 64 KB and 1 MB of content, with the 5 ms pause per 4 KB and without it;
// beside a plain SHA-1/RSA-2048 signature check (the kit's EVP_DigestVerify
// through the adapter) over the same bytes, in the same run. Keys and files
// come from pki.py and the signed-file builder in a temporary folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ctl_util.h"
#include "file_auth_util.h"
#include "sec_kit.h"
#include "sec_log.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Set by files(), so a benchmark must call that before it builds a path with at().
std::string gDir;

std::string at(const std::string& n) { return gDir + "/" + n; }

// Stops the program when a command fails, because each later setup step needs the files of the
// earlier ones.
void sh(const std::string& cmd) {
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "bench_fileauth: failed: %s\n", cmd.c_str());
        std::abort();
    }
}

// A file that cannot be opened gives an empty vector, not an error.
Bytes readAll(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void discard(int, const char*) {}

struct Files {
    Bytes file64, file1m, sig64, sig1m, pub;
};

// Prepares everything on the first call and hands out the same object afterwards, so the key
// generation and signing stay out of the timed loops. The steps build on each other: key, public
// key, trust list, signed files, then the installation of the list.
const Files& files() {
    static Files f = [] {
        char tmpl[] = "/tmp/bench_fileauth.XXXXXX";
        if (!mkdtemp(tmpl))
            std::abort();
        gDir = tmpl;
        // gDir was constructed before this handler is registered, so it is still alive when the
        // handler runs at exit.
        std::atexit([] { sh("rm -rf '" + gDir + "'"); });
        secLog_setTestSink(discard);
        secSetSyslog(1);
        const std::string py = "/usr/bin/python3 ";
        sh(py + HANDSET_PKI_PY + " key " + at("sast"));
        // Writes the bare PKCS#1 public key, the form that FA_KEY_DER_PKCS1 announces in
        // BM_validateEnvelope.
        sh("openssl rsa -in " + at("sast.pem") + " -RSAPublicKey_out -outform DER -out " +
           at("sast.pub") + " 2>/dev/null");
        const std::string signer =
            "\"signer\": {\"name\": \"S\", \"serial\": \"01\", \"issuer\": \"CN=CA\"}";
        // The list is signed with the same key that it names, and its entry has the issuer and
        // serial of the signer text, so the files signed below match that entry.
        sh(py + HANDSET_SGNFILE_PY + " '{\"out\": \"" + at("CTLFile.tlv") + "\", \"key\": \"" +
           at("sast.pem") + "\", \"filename\": \"CTLFile.tlv\", " + signer +
           ", \"ctl\": [{\"role\": 0, \"issuer\": \"CN=CA\", \"serial\": \"01\", \"pubkey\": \"" +
           at("sast.pem") + "\"}]}'");
        for (const char* n : {"64k", "1m"}) {
            const std::string c = at(std::string("c") + n);
            sh("head -c " + std::string(n[0] == '6' ? "65536" : "1048576") +
               " /dev/urandom > " + c);
            sh(py + HANDSET_SGNFILE_PY + " '{\"out\": \"" + c + ".sgn\", \"key\": \"" +
               at("sast.pem") + "\", \"filename\": \"f.bin\", \"content_file\": \"" + c + "\", " +
               signer + "}'");
            // The plain signature covers the finished .sgn file, not the raw content, so the
            // reference hashes the same bytes as the envelope check reads.
            sh("openssl dgst -sha1 -sign " + at("sast.pem") + " -out " + c + ".sig " + c + ".sgn");
        }
        Files r;
        r.file64 = readAll(at("c64k.sgn"));
        r.file1m = readAll(at("c1m.sgn"));
        r.sig64 = readAll(at("c64k.sig"));
        r.sig1m = readAll(at("c1m.sig"));
        r.pub = readAll(at("sast.pub"));
        ctlSetDirectory((gDir + "/").c_str());
        const Bytes ctl = readAll(at("CTLFile.tlv"));
        fileAuth_setChunkPauseMs(0);
        // The list must be installed before a file on disk is checked against it, so any other
        // result ends the program.
        if (CTL_ValidateSignedCTL(at("CTLFile.tlv").c_str(), ctl.data(),
                                  static_cast<int>(ctl.size())) != CTL_LIB_INSTALLED)
            std::abort();
        return r;
    }();
    return f;
}

// state.range(0): 0 for 64 KB, 1 for 1 MB; range(1): the pause in ms.
void BM_diskVerifyFile(benchmark::State& state) {
    files();
    // The pause is a setting shared by the whole process, so it is put back to 0 after the loop;
    // otherwise the benchmarks that run later would inherit it.
    fileAuth_setChunkPauseMs(static_cast<unsigned>(state.range(1)));
    const std::string p = at(state.range(0) ? "c1m.sgn" : "c64k.sgn");
    for (auto _ : state) {
        int hdr = 0;
        // The lock is taken anew for each check, so its cost is part of the measured time.
        faLock();
        const int rc = diskVerifyFile(p.c_str(), "f.bin", &hdr);
        faUnlock();
        if (rc != 0)
            state.SkipWithError("verify failed");
        benchmark::DoNotOptimize(hdr);
    }
    fileAuth_setChunkPauseMs(0);
}

void BM_validateEnvelope(benchmark::State& state) {
    const Files& f = files();
    const Bytes& b = state.range(0) ? f.file1m : f.file64;
    FileSigner s{};
    static const unsigned char kName[] = {'S'}, kSerial[] = {1}, kIssuer[] = {'C', 'N', '=', 'C', 'A'};
    // Name, serial and issuer repeat what the signer text gave the builder: S, 01 and CN=CA. They
    // point into static arrays and the key into files(), so all outlive the loop.
    s.name = FaBytes{kName, 1};
    s.serial = FaBytes{kSerial, 1};
    s.issuer = FaBytes{kIssuer, 5};
    s.keyForm = FA_KEY_DER_PKCS1;
    s.der = FaBytes{f.pub.data(), f.pub.size()};
    for (auto _ : state) {
        faLock();
        const uint8_t* c = validate_file_envelope("f.bin", static_cast<long>(b.size()), b.data(), &s);
        faUnlock();
        if (!c)
            state.SkipWithError("envelope failed");
        benchmark::DoNotOptimize(c);
    }
}

// The reference: one SHA-1 RSA-2048 signature check over the same bytes.
void BM_refDigestVerify(benchmark::State& state) {
    const Files& f = files();
    const Bytes& b = state.range(0) ? f.file1m : f.file64;
    const Bytes& sig = state.range(0) ? f.sig1m : f.sig64;
    // The key is parsed once outside the loop, which leaves only hashing and the signature check
    // in the timing.
    SecKitPkey* k = secKit_rsaPubFromDer(nullptr, f.pub.data(), f.pub.size());
    for (auto _ : state) {
        if (secKit_rsaVerify(k, SEC_KIT_SHA1, b.data(), b.size(), sig.data(), sig.size()) != 0)
            state.SkipWithError("reference failed");
    }
    secKit_pkeyFree(k);
}

}  // namespace

BENCHMARK(BM_refDigestVerify)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_diskVerifyFile)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMicrosecond);
// At 5 ms per 4 KB, 64 KB pauses for about 80 ms and 1 MB for about 1.3 s, so the count is fixed
// at five iterations to bound the run.
BENCHMARK(BM_diskVerifyFile)->Args({0, 5})->Args({1, 5})->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_validateEnvelope)->Args({0, 0})->Args({1, 0})->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
