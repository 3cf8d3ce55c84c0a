// The enrolment's key pair and SCEP request beside the openssl command line,
// measured in the same run (medians over repetitions):
//   GC_genKey (2048 bits, six EncFiles)  vs  openssl genpkey 2048
//   the PKCSReq on a given key (request, self-signed certificate, 3DES
//   envelope, signature: GC_InitializePkiProtectInfo)  vs  openssl req -new,
//   openssl req -x509, openssl cms -encrypt -des3 and openssl cms -sign
// The openssl figures include starting its processes (four per run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "encfile.h"
#include "gc_acquire.h"
#include "gc_common.h"
#include "gc_config.h"
#include "gc_extn.h"
#include "gc_key.h"
#include "product_settings.h"
#include "sec_kit.h"

namespace {

// Scratch directory, configuration and application state shared by the benchmarks here. The
// constructor prepares everything up to the point where a key can be generated, and aborts if a
// step fails.
struct Tree {
    std::string root;
    GC_config cfg{};
    GC_app app{};
    FILE* sink = nullptr;
    Tree() {
        char tmpl[] = "/tmp/bench_gckey.XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        root = tmpl;
        const std::string conf = root + "/product.conf";
        FILE* f = fopen(conf.c_str(), "w");
        if (!f)
            abort();
        fputs("encfile.syskey.piece1=benchbenchbenchbench\n"
              "encfile.syskey.piece2=hcnebhcnebhcnebhcneb\n"
              "encfile.syskey.piece3=01234567890123456789\n",
              f);
        fclose(f);
        chmod(conf.c_str(), 0600);
        prodSet_setPath(conf.c_str());
        // Stands in for the device's manufacturing data with a constant block of 0x11 bytes;
        // returning 0 reports success.
        encfile_setMfgInfoSource([](unsigned char* out) {
            memset(out, 0x11, kEncMfgInfoLen);
            return 0;
        });
        sink = fopen("/dev/null", "w");
        GC_setStdStreams(sink, sink);
        GC_setLogOptions(1, 0, 0);
        snprintf(cfg.baseDir, sizeof cfg.baseDir, "%s/dovrCert", root.c_str());
        snprintf(cfg.certDir, sizeof cfg.certDir, "certs");
        snprintf(cfg.keyDir, sizeof cfg.keyDir, "keys");
        snprintf(cfg.miscDir, sizeof cfg.miscDir, "misc");
        snprintf(cfg.phoneKeyBaseName, sizeof cfg.phoneKeyBaseName, "phoneKey");
        snprintf(cfg.phoneNameFile, sizeof cfg.phoneNameFile, "phone_name.ber");
        snprintf(cfg.phoneExtnFile, sizeof cfg.phoneExtnFile, "phone_extn.ber");
        snprintf(cfg.caRootCertFile, sizeof cfg.caRootCertFile, "CA_root.crt");
        snprintf(cfg.subjectText[GC_SUBJ_O], kGcSubjLen, "Varlo Systems Inc.");
        snprintf(cfg.subjectText[GC_SUBJ_CN], kGcSubjLen, "ZR-MoskG-QDN001122AABBCC");
        snprintf(cfg.scepChallenge, sizeof cfg.scepChallenge, "FCH1234ABCD");
        for (int& k : cfg.keyUsageEnable) k = 1;
        cfg.extKeyUsageEnable[0] = cfg.extKeyUsageEnable[1] = cfg.extKeyUsageEnable[2] = 1;
        cfg.readOk = cfg.configured = 1;
        cfg.caType = GC_CA_VERISIGN;
        cfg.keyType = 1;
        cfg.keySize = 2048;
        cfg.hashType = 2;
        app.lib = secKit_libNew();
        app.libReady = app.configured = 1;
        GC_name name;
        GC_initName(&name);
        GC_crtExtn extn;
        // Makes a throwaway CA. The PEM copy stays in the root for the openssl envelope step, and
        // the DER copy goes to dovrCert/certs/CA_root.crt, the path that baseDir, certDir and
        // caRootCertFile spell out above.
        const std::string ca = "cd '" + root + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key "
                               "-subj /O=Varlo/CN=CA -days 30 -out ca.pem 2>/dev/null && openssl x509 -in ca.pem "
                               "-outform DER -out dovrCert/certs/CA_root.crt";
        // The order matters: the directories come first because the openssl command writes into
        // dovrCert/certs and does not create it. The name is filled in before it is encoded, and
        // the extensions are initialised, given defaults and then encoded.
        if (GC_setupDirs(&cfg) != 0 || GC_setName(&cfg, &name) != 0 ||
            GC_createName(&cfg, &app, &name) != 0 || GC_initCrtExtn(&extn) != 0 ||
            GC_setCrtExtnDefaults(&cfg, &extn) != 0 || GC_createCrtExtn(&cfg, &app, &extn) != 0 ||
            system(ca.c_str()) != 0)
            abort();
    }
    // Write permission is restored first because rm cannot delete entries from a directory its
    // owner may not write to. A failed cleanup is only reported.
    ~Tree() {
        GC_cleanup(&app);
        const std::string cmd = "chmod -R u+w '" + root + "'; rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cleanup of %s failed\n", root.c_str());
    }
};

// Built on first use and destroyed at normal exit. An abort skips the destructor and leaves the
// directory behind.
Tree& tree() {
    static Tree t;
    return t;
}

void BM_GcGenKey(benchmark::State& state) {
    Tree& t = tree();
    for (auto _ : state)
        if (GC_genKey(&t.cfg, &t.app) != 0)
            state.SkipWithError("GC_genKey failed");
}

void BM_OpensslGenpkey(benchmark::State& state) {
    const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" +
                            tree().root + "/k.pem' 2>/dev/null";
    for (auto _ : state)
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("openssl failed");
}

// Times the request alone: the key pair is generated and loaded before the loop, and the same info
// serves every iteration. The protect structure is new each time, so its release is part of the
// measured time.
void BM_GcPkcsReqOnGivenKey(benchmark::State& state) {
    Tree& t = tree();
    if (GC_genKey(&t.cfg, &t.app) != 0) {
        state.SkipWithError("GC_genKey failed");
        return;
    }
    GC_pkInfo info;
    if (GC_loadPKinfo(&t.cfg, &t.app, &info) != 0) {
        state.SkipWithError("GC_loadPKinfo failed");
        return;
    }
    for (auto _ : state) {
        GC_pkiProtect prot{};
        if (GC_InitializePkiProtectInfo(&t.cfg, &t.app, &info, &prot) != 0)
            state.SkipWithError("PKCSReq failed");
        GC_freePkiProtect(&prot);
    }
    GC_freePKinfo(&info);
}

void BM_OpensslPkcsReqOnGivenKey(benchmark::State& state) {
    // The prefix opens a single quote that each use closes after the file name: r + "g.pem'" gives
    // one quoted path inside the scratch directory.
    const std::string r = "'" + tree().root + "/";
    const std::string gen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + r + "g.pem' 2>/dev/null";
    if (system(gen.c_str()) != 0)
        abort();
    // Each command reads what an earlier one wrote: g.csr is the request, g.self a certificate for
    // the same key, g.env the request encrypted to the CA, and g.p7 the envelope signed with
    // g.self. The && makes any failure fail the whole iteration.
    const std::string cmd =
        "openssl req -new -sha1 -key " + r + "g.pem' -subj '/O=Varlo Systems Inc./CN=ZR-MoskG-QDN001122AABBCC' "
        "-outform DER -out " + r + "g.csr' && openssl req -x509 -sha1 -key " + r + "g.pem' -in " + r + "g.csr' "
        "-inform DER -days 365 -set_serial 0 -out " + r + "g.self' 2>/dev/null && openssl cms -encrypt -des3 -binary "
        "-in " + r + "g.csr' -outform DER -out " + r + "g.env' " + r + "ca.pem' && openssl cms -sign -binary -nodetach "
        "-md sha1 -signer " + r + "g.self' -inkey " + r + "g.pem' -inform DER -in " + r + "g.env' -outform DER -out " +
        r + "g.p7'";
    for (auto _ : state)
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("openssl failed");
}

}  // namespace

// With one iteration per repetition, each of the 15 samples is a single key. The median is then
// taken over keys and not over averages of batches, so one long prime search does not shift it
// much.
BENCHMARK(BM_GcGenKey)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslGenpkey)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
// The library picks the iteration count here, since the work per request is steady. It may call
// the function several times to do so, and each call generates a new key before its loop.
BENCHMARK(BM_GcPkcsReqOnGivenKey)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslPkcsReqOnGivenKey)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
