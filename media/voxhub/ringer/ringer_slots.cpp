// The ringer's slots of the media server and its peer of the frame pumps.
#include <strings.h>

#include <cstring>
#include <mutex>

#include "vx_dsppump.h"
#include "vx_impl.h"
#include "vx_ringer.h"

namespace {

int startRinger(const VxRingRequest* q) {
    char name[sizeof q->path + 1] = {};
    memcpy(name, q->path, sizeof q->path);
    return mtStartRinger(q->mode, q->once, q->kind, q->format, q->user, name);
}

// The dispatcher's "stop now": a ring still playing is ended first.
int stopRingerNow() {
    mtStopRinger();
    return dspStopRinger();
}

// The ringer plays raw µ-law or 16-bit linear; a WAV file is the audio layer's to convert.
int playable(const char* path) {
    const size_t n = path ? strlen(path) : 0;
    return n > 0 && !(n >= 4 && strcasecmp(path + n - 4, ".wav") == 0) ? 1 : 0;
}

}  // namespace

void vxRingerFill() {
    VxImpl m{};
    m.ringFilePlayable = playable;
    m.startRinger = startRinger;
    m.stopRinger = mtStopRinger;
    m.stopRingerDsp = stopRingerNow;
    m.setRingOutput = mtSetRingOutput;
    // Audio event 98: the block the pump handed over, announced to the DSP.
    m.ringRequest = [](uint32_t frameSize, uint32_t bytes, uint32_t result) {
        return dspPlayPcmFile(ringerStatus().format, frameSize, bytes, result);
    };
    m.pcmRingPause = ringerPause;
    vxImplFill(m);
}

void ringerPumpPeers(DspPumpPeers* peers) { peers->ringPump = ringPump; }
