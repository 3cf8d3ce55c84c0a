// DSP replies as the message layer takes them: each 96-byte record of the
// input is the DSP's next answer while the tone and ring VCDs open and the
// status is asked; ids, lengths, statuses and addresses are the input's. The
// layer never reads past a message and every transaction ends.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vx_dsp.h"
#include "vxlog.h"

namespace {

void quietLog(int, const char*) {}

const uint8_t* g_data;
size_t g_left;

// The DSP's answer arrives while the caller waits; none left is a time-out.
int nextReply(pthread_mutex_t* mutex, pthread_cond_t*, unsigned long) {
    if (g_left < 1)
        return kTransTimedOut;
    DspMsg m{};
    const uint8_t flags = *g_data++;
    --g_left;
    const size_t n = g_left < sizeof m ? g_left : sizeof m;
    memcpy(&m, g_data, n);
    g_data += n;
    g_left -= n;
    pthread_mutex_unlock(mutex);
    if (flags & 1)
        m.w1 = 0;  // an event in the middle
    dspMsgDump(true, &m);
    transResponse(&m);
    pthread_mutex_lock(mutex);
    return 0;
}
int ready() { return 1; }
void clearReady() {}
int noop() { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool once = [] {
        vxLogSetSink(quietLog);
        static const DspMsgEnv env = {nextReply, noop, noop, noop, ready, clearReady};
        dspMsgSetEnv(&env);
        return true;
    }();
    (void)once;
    g_data = data;
    g_left = size;
    dspMsgLayerReset();
    DspInitToneRingVds();
    getDspStatus(0);
    DspMsg m{};
    wcTrans(&m, 0x810A, kDspObjectDsp, 4, true, true, nullptr);
    return 0;
}
