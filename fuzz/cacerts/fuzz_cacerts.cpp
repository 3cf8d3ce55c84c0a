// The CA's GetCACert answer as it comes off the network: the HTTP parser,
// the certificates of its body, then the chain's fill, analysis and check
// against one anchor, without reading past the bytes.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "gc_chain.h"
#include "gc_common.h"
#include "gc_config.h"
#include "gc_http.h"

namespace {

// A fixed self-signed anchor would need a file; an empty table exercises
// every refusal of the check the same way.
TrustTable gTrust{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static FILE* sink = nullptr;
    if (!sink) {
        sink = fopen("/dev/null", "w");
        GC_setStdStreams(sink, sink);
        GC_setLogOptions(1, 1, 1);
    }
    GcHttpAnswer answer{};
    int st = GC_httpParse(data, size, &answer);
    if (st == 1)
        st = GC_httpParse(data, size, &answer, true);  // the peer closed after these bytes
    if (st != 0)
        return 0;
    std::vector<std::vector<unsigned char>> ders;
    if (GC_caCertsFromAnswer(answer, nullptr, &ders) != 0)
        return 0;
    std::vector<GcDer> list;
    for (const auto& d : ders) list.push_back(GcDer{d.data(), d.size()});
    CaChain chain{};
    GC_config cfg{};
    if (GC_FillCAcertsTbl(&chain, nullptr, list.data(), static_cast<int>(list.size())) == 0 &&
        GC_AnalyzeCAchain(&chain, &cfg) == 0)
        GC_VerifyCAchain(&chain, &gTrust);
    GC_emptyChain(&chain);
    return 0;
}
