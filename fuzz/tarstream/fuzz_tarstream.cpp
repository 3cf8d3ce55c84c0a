// The unpack stream's member check over arbitrary bytes, fed in pieces whose
// sizes the input's first byte picks: it must end in a verdict, and pass on
// only bytes of the input (or the end blocks it writes itself).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ph_tarcheck.h"

namespace {

struct Out {
    const uint8_t* in;
    size_t inSize;
    size_t passed = 0;
};

int sink(void* ctx, const uint8_t* data, size_t length) {
    auto* o = static_cast<Out*>(ctx);
    bool zeros = true;
    for (size_t i = 0; i < length && zeros; i++)
        zeros = data[i] == 0;
    if (!zeros && (o->passed + length > o->inSize || memcmp(o->in + o->passed, data, length) != 0))
        abort();
    o->passed += length;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] * 7u;
    data++;
    size--;
    PhTarCheck t;
    phTarInit(&t);
    Out o{data, size};
    int rc = 0;
    for (size_t at = 0; at < size && rc == 0; at += piece)
        rc = phTarFeed(&t, data + at, size - at < piece ? size - at : piece, sink, &o);
    const int end = phTarFinish(&t);
    if (rc != 0 && end == 0)
        abort();
    return 0;
}
