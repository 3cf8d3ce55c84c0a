// The CA's CertRep as it comes off the network: its signature, attributes,
// envelope and certificates, checked against a fixed request (trusted
// certificate, key, transaction id and nonce), without reading past the bytes.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "gc_acquire.h"
#include "gc_common.h"
#include "gc_config.h"
#include "sec_kit.h"
#include "sceprep_fixed.h"

namespace {

struct Fixed {
    GC_config cfg{};
    GC_app app{};
    GC_pkInfo info{};
    GC_pkiProtect prot{};
    GcScepRequest req{};
    Fixed() {
        app.lib = secKit_libNew();
        app.libReady = app.configured = 1;
        secKit_libLoadLegacy(app.lib);
        info.trusted = secKit_certFromDer(app.lib, kFixedCa, sizeof kFixedCa);
        info.pvt = secKit_pkeyFromPkcs8Der(app.lib, kFixedKey, sizeof kFixedKey);
        prot.self = secKit_certFromDer(app.lib, kFixedSelf, sizeof kFixedSelf);
        snprintf(prot.transId, sizeof prot.transId, "%s", kFixedTransId);
        memcpy(prot.nonce, kFixedNonce, sizeof prot.nonce);
        req = GcScepRequest{&cfg, &app, &info, &prot, 1};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = nullptr;
    if (!sink) {
        sink = fopen("/dev/null", "w");
        GC_setStdStreams(sink, sink);
        GC_setLogOptions(1, 1, 1);
    }
    static Fixed* f = new Fixed;  // kept for the process: the kit's objects are reused
    if (!f->info.trusted || !f->info.pvt || !f->prot.self)
        __builtin_trap();  // the fixed material must load
    GcScepAnswer ans{};
    if (GC_scepCheckAnswer(&f->req, data, size, &ans) == 0)
        secKit_certFree(ans.cert);
    return 0;
}
