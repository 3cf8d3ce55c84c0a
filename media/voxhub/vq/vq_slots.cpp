// The estimator's slots of the media server and its peer of the frame pumps.
#include "vx_dsppump.h"
#include "vx_impl.h"
#include "vx_vq.h"

void vxVqFill() {
    VxImpl m{};
    m.startVqThread = vqTimerThreadStart;
    vxImplFill(m);
}

void vqPumpPeers(DspPumpPeers* peers) {
    peers->estimate = [](uint32_t rtpCh, int kind) { kfactorFrame(rtpCh, static_cast<uint32_t>(kind)); };
}
