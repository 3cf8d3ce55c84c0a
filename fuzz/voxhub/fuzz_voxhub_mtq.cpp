// The reader of the media server's own queue: any type and body, delivered as
// mtQueueServe delivers them, and the internal-event check that the type-2
// handler makes: its text always ends inside the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "voxhub.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

void quietLog(int, const char*) {}

int checkInternal(void*, const void* body, size_t size) {
    static VxInternalEvent ev;
    if (mtParseInternalEvent(body, size, &ev) == 0) {
        if (ev.length >= sizeof ev.text || ev.text[ev.length] != 0 || ev.length + 8 > size)
            std::abort();
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static MtQueueSlot slots[VX_MTQ_SLOTS];
    static MtQueue q = [] {
        vxLogSetSink(quietLog);
        MtQueue x{};
        mtQueueOpen(0, VX_MT_QUEUE, &x, slots, VX_MTQ_SLOTS);
        mtQueueAddHandler(&x, VX_MTQ_INTERNAL, checkInternal, nullptr);
        return x;
    }();
    if (size < 1)
        return 0;
    const long type = data[0] % (VX_MTQ_TYPE_MAX + 1);
    const size_t n = size - 1 > size_t{VX_MTQ_BODY_MAX} ? size_t{VX_MTQ_BODY_MAX} : size - 1;
    auto* body = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    memcpy(body, data + 1, n);
    mtQueueDeliver(&q, type, body, n);
    std::free(body);
    return 0;
}
