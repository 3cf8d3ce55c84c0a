// The user CSR generation beside the openssl command line, measured in the
// same run (medians over repetitions: key generation varies widely):
//   genPKCS10CSR (key pair, three key files, request) at 1024 and 2048 bits
//     vs  openssl genpkey, then openssl req -new -sha1 with the same subject
//   the request alone on a given key (CreatePkcs10Object, RSA_SignPkcs10Obj,
//   DER and file) vs  openssl req -new -key
// The openssl figures include starting its processes (one or two per run).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "encfile.h"
#include "keysmith.h"
#include "product_settings.h"

namespace {

// Must name the same subject as request() below, so that both sides encode the same C, O, OU and
// CN.
constexpr const char* kSubject = "/C=US/O=Example/OU=Phones/CN=SEP001122334455";

void quiet(int, const char*) {}

// Scratch key store in a temporary directory, with the settings the encrypted key files need. Its
// constructor also redirects the library to that directory, so each benchmark calls store() before
// any other library call.
struct Store {
    std::string root;
    Store() {
        char tmpl[] = "/tmp/bench_keysmith.XXXXXX";
        if (!mkdtemp(tmpl))
            abort();
        root = tmpl;
        // Creates the store's directories, then has openssl compile a small ASN.1 description into
        // phone_extn.ber: an outer SEQUENCE holding one SEQUENCE with the keyUsage OID and an
        // octet string. The doubled backslashes leave \n for the shell's printf to turn into line
        // breaks.
        const std::string setup =
            "cd '" + root + "' && mkdir -p flash0/sec/usr/keys flash0/sec/usr/misc "
            "flash1/dovrCert/misc && printf 'asn1=SEQUENCE:e\\n[e]\\nku=SEQUENCE:ku\\n[ku]\\n"
            "oid=OID:keyUsage\\nval=FORMAT:HEX,OCTETSTRING:030205A0\\n' > extn.conf && "
            "openssl asn1parse -genconf extn.conf -noout -out flash1/dovrCert/misc/phone_extn.ber";
        if (system(setup.c_str()) != 0)
            abort();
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
        encfile_setMfgInfoSource([](unsigned char* out) {
            memset(out, 0x11, kEncMfgInfoLen);
            return 0;
        });
        keysmith_setStoreRoot(root.c_str());
        keysmith_setLogSink(quiet);
    }
    ~Store() {
        const std::string cmd = "rm -rf '" + root + "'";
        if (system(cmd.c_str()) != 0)
            fprintf(stderr, "cleanup of %s failed\n", root.c_str());
    }
};

Store& store() {
    static Store s;
    return s;
}

// Fills the request with the fields of kSubject. Locality, state and email hold a single space,
// and kSubject has no counterpart for them.
CsrRequest request(int bits) {
    CsrRequest r{};
    snprintf(r.commonName, sizeof r.commonName, "SEP001122334455");
    snprintf(r.organization, sizeof r.organization, "Example");
    snprintf(r.organizationalUnit, sizeof r.organizationalUnit, "Phones");
    snprintf(r.country, sizeof r.country, "US");
    snprintf(r.locality, sizeof r.locality, " ");
    snprintf(r.state, sizeof r.state, " ");
    snprintf(r.email, sizeof r.email, " ");
    r.keySize = bits;
    return r;
}

void BM_GenPkcs10Csr(benchmark::State& state) {
    store();
    // The range value is the key size in bits given by Arg in the registration, 1024 or 2048.
    const CsrRequest req = request(static_cast<int>(state.range(0)));
    for (auto _ : state)
        if (genPKCS10CSR(req) != 0)
            state.SkipWithError("genPKCS10CSR failed");
}

void BM_OpensslGenpkeyReq(benchmark::State& state) {
    const std::string r = store().root;
    // Key generation and request are two processes joined by &&, so the request is attempted only
    // when the key file was written.
    const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                            std::to_string(state.range(0)) + " -out '" + r + "/k.pem' 2>/dev/null" +
                            " && openssl req -new -sha1 -key '" + r + "/k.pem' -subj '" +
                            kSubject + "' -out '" + r + "/r.pem'";
    for (auto _ : state)
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("openssl failed");
}

// Times building, signing, encoding and saving a request. The key pair, name slots, attributes and
// output path are prepared once before the loop and reused, so the cost of key generation stays
// out of the figure.
void BM_RequestOnGivenKey(benchmark::State& state) {
    store();
    KsApp app{};
    if (csr_app_init(&app) != 0) {
        state.SkipWithError("csr_app_init failed");
        return;
    }
    SecKitPkey* pub = nullptr;
    SecKitPkey* pvt = nullptr;
    if (generateRSAkeyPair(static_cast<int>(state.range(0)), &app, &pub, &pvt) != 0)
        abort();
    const CsrRequest req = request(static_cast<int>(state.range(0)));
    KsNameSlot slots[kKsNameSlots];
    initNameObj(slots, &req);
    KsAttributes attrs{};
    GetAttributesObject(&attrs, &app);
    char out[PATH_MAX];
    keysmith_path(KS_USR_CSR, out, sizeof out);
    for (auto _ : state) {
        // Reset in each round, so a round that fails early cannot release the previous round's
        // objects a second time.
        SecKitCsr* csr = nullptr;
        unsigned char* der = nullptr;
        size_t len = 0;
        // Signing has to come before the DER encoding, because the encoded request carries the
        // signature. The file is overwritten at the same path in each round.
        if (CreatePkcs10Object(&csr, &app, slots, pub, &attrs) != 0 ||
            RSA_SignPkcs10Obj(csr, pvt) != 0 || secKit_csrToDer(csr, &der, &len) != 0 ||
            saveToFile(der, static_cast<unsigned>(len), nullptr, nullptr, out) != 0)
            state.SkipWithError("request failed");
        // Releasing the buffer and the request belongs to each round and is therefore timed too.
        secKit_clearFree(der, len);
        secKit_csrFree(csr);
    }
    ks_attributesFree(&attrs);
    secKit_pkeyFree(pub);
    secKit_pkeyFree(pvt);
    cleanup_csr_app(&app);
}

void BM_OpensslReqOnGivenKey(benchmark::State& state) {
    const std::string r = store().root;
    // The key is made once, before the loop, so the timed command starts a single openssl process.
    const std::string gen = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" +
                            std::to_string(state.range(0)) + " -out '" + r + "/g.pem' 2>/dev/null";
    if (system(gen.c_str()) != 0)
        abort();
    const std::string cmd = "openssl req -new -sha1 -key '" + r + "/g.pem' -subj '" + kSubject +
                            "' -outform DER -out '" + r + "/g.der'";
    for (auto _ : state)
        if (system(cmd.c_str()) != 0)
            state.SkipWithError("openssl failed");
}

}  // namespace

// Each key size gets 15 samples of one key each; more iterations per sample would average slow and
// fast prime searches together.
BENCHMARK(BM_GenPkcs10Csr)->Arg(1024)->Arg(2048)->Iterations(1)->Repetitions(15)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpensslGenpkeyReq)->Arg(1024)->Arg(2048)->Iterations(1)->Repetitions(15)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
// With the key fixed, the work per round is steady, so the library chooses the iteration count and
// five repetitions are enough.
BENCHMARK(BM_RequestOnGivenKey)->Arg(1024)->Arg(2048)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpensslReqOnGivenKey)->Arg(1024)->Arg(2048)->Repetitions(5)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);
