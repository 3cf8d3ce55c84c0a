// DSPX requests as "/tmp/mqMT" delivers them: the first byte picks the message
// type, the rest is the body. Every length is checked before a copy; the DSP
// layer answers itself, replies go nowhere and the exec hooks do not pause.
#include <cstdint>
#include <cstdlib>

#include "vx_dsp.h"
#include "vx_dspx.h"
#include "vx_jitrec.h"
#include "vxlog.h"

namespace {
void quietLog(int, const char*) {}
void noPause(unsigned) {}
int noSend(long, const void* body, size_t size) {
    if (size > sizeof(DspxBody) || body == nullptr)
        abort();
    return 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        vxLogSetSink(quietLog);
        dspSetNoDsp(true);
        dspxSetSender(noSend);
        dspxSetPause(noPause);
        // The recorder's files go nowhere the host keeps.
        jitterSetPath("/nonexistent/jitter");
        ready = true;
    }
    if (size < 1)
        return 0;
    AECprocess(static_cast<long>(data[0] % 110), data + 1, size - 1);
    return 0;
}
