// Default slots: each names what is missing and fails.
#include "vx_impl.h"

#include <cerrno>
#include <cstring>

#include "vxlog.h"

// Holds the one table of function pointers through which the MT commands and audio events reach
// their implementations. The table starts as a copy of the constant defaults; modules lay their
// own slots over it with vxImplFill, and vxImplReset puts the defaults back. A slot nobody filled
// can still be called without a null check: it ends in vxNotBuilt, apart from two stream lookups
// that answer quietly. Nothing here locks the table, so filling and resetting must not overlap
// with calls through it.
int vxNotBuilt(const char* what) {
    vxLog(LOG_WARNING, "%s not built\n", what);
    // Set after the log call, so that nothing the logging does to errno can replace it. The value
    // equals MT_ERR_NOT_SERVED (both 1023), so errno alone does not tell the two apart.
    errno = VX_ERR_NOT_BUILT;
    return -1;
}

namespace {

// These names sit at namespace scope so the lambdas below can use them without a capture; a lambda
// with a capture would not convert to a plain function pointer.
constexpr const char* kFrame = "MT process frame";
constexpr const char* kDsp = "DSP layers";
constexpr const char* kPaths = "audio paths";
// Also the name that ringFilePlayable logs, although that slot stands with the ringer's.
constexpr const char* kTones = "tones";
constexpr const char* kRinger = "ringer";
constexpr const char* kChannels = "media channels";
constexpr const char* kRtp = "RTP";
constexpr const char* kRtcp = "RTCP";

// Every member of VxImpl needs an entry here, in the order of its declaration: one left out would
// be null, and calling it would crash instead of failing with -1. For example, an unfilled
// startRinger logs "ringer not built", sets errno to 1023 and returns -1. The yes/no slot
// ringFilePlayable gives -1 too, which is non-zero, so compare its answer with 1.
const VxImpl kDefaults = {
    .mtStart = [](uint32_t) { return vxNotBuilt(kFrame); },
    .mtStop = [] { return vxNotBuilt(kFrame); },
    .mtDeepSleep = [] { return vxNotBuilt(kFrame); },
    .mtReStart = [](uint32_t) { return vxNotBuilt(kFrame); },
    .mtSleep = [] { return vxNotBuilt(kFrame); },
    .mtWakeup = [] { return vxNotBuilt(kFrame); },
    .mtSetTimer = [](uint32_t, uint32_t, uint32_t) { return vxNotBuilt(kFrame); },

    .dspStartThreads = [] { return vxNotBuilt("DSP threads"); },
    .dspMsgLayerReset = [] { return vxNotBuilt("DSP message layer"); },
    .dspBoot = [](uint32_t) { return vxNotBuilt("DSP boot"); },
    .dspStatus = [](uint32_t) { return vxNotBuilt("DSP status"); },
    .dspBatteryReading = [] { return vxNotBuilt("DSP battery reading"); },
    .dspVersions = [](void*, size_t) { return vxNotBuilt("DSP version records"); },
    .dspTrace = [](uint32_t) { return vxNotBuilt(kDsp); },
    .dspClearStartReply = [] { return vxNotBuilt("DSP message layer"); },

    .audioDevicesPrepare = [] { return vxNotBuilt(kPaths); },
    .getVolumeSteps = [](uint32_t) { return vxNotBuilt(kPaths); },
    .setVolume = [](uint32_t, uint32_t, uint32_t) { return vxNotBuilt(kPaths); },
    .setVolumeDefault = [](uint32_t) { return vxNotBuilt(kPaths); },
    .getVolumeDefault = [](uint32_t) { return vxNotBuilt(kPaths); },
    .mute = [](uint32_t) { return vxNotBuilt(kPaths); },
    .setSideTone = [](uint32_t) { return vxNotBuilt(kPaths); },
    .setAudioPath = [](uint32_t, int32_t) { return vxNotBuilt(kPaths); },
    .initEqualiser = [] { return vxNotBuilt(kPaths); },

    .loadToneFile = [] { return vxNotBuilt("tone file"); },
    .dtmfDefaults = [] { return vxNotBuilt(kTones); },
    .startTone = [](uint32_t, uint32_t) { return vxNotBuilt(kTones); },
    .startCustomTone = [](const uint32_t*, uint32_t) { return vxNotBuilt(kTones); },
    .stopTone = [] { return vxNotBuilt(kTones); },
    .updateToneTable = [](uint32_t, const uint32_t*) { return vxNotBuilt(kTones); },
    .dtmfOn = [](uint32_t, uint32_t) { return vxNotBuilt(kTones); },
    .dtmfOff = [] { return vxNotBuilt(kTones); },
    .dtmfBurst = [](uint32_t, uint32_t, uint32_t) { return vxNotBuilt(kTones); },

    .ringFilePlayable = [](const char*) { return vxNotBuilt(kTones); },
    .startRinger = [](const VxRingRequest*) { return vxNotBuilt(kRinger); },
    .stopRinger = [] { return vxNotBuilt(kRinger); },
    .stopRingerDsp = [] { return vxNotBuilt(kRinger); },
    .setRingOutput = [](uint32_t) { return vxNotBuilt(kRinger); },
    .ringRequest = [](uint32_t, uint32_t, uint32_t) { return vxNotBuilt(kRinger); },
    .pcmRingPause = [](int) { return vxNotBuilt(kRinger); },
    .ledRefresh = [] { return vxNotBuilt("LED table"); },

    .getVersion = [] { return vxNotBuilt(kChannels); },
    .setLocalIPAddr = [](uint32_t) { return vxNotBuilt(kChannels); },
    .openEgCh = [](const uint32_t*, uint32_t, uint32_t*) { return vxNotBuilt(kChannels); },
    .closeEgCh = [](uint32_t, uint32_t, uint32_t) { return vxNotBuilt(kChannels); },
    .openInCh = [](const uint32_t*, uint32_t) { return vxNotBuilt(kChannels); },
    .closeInCh = [](uint32_t, uint32_t, uint32_t) { return vxNotBuilt(kChannels); },
    .openHNHEgCh = [](const uint32_t*, uint32_t, uint32_t*) { return vxNotBuilt(kChannels); },
    .closeHNHEgCh = [](uint32_t, uint32_t) { return vxNotBuilt(kChannels); },
    .openHNHInCh = [](const uint32_t*, uint32_t) { return vxNotBuilt(kChannels); },
    .closeHNHInCh = [](uint32_t, uint32_t) { return vxNotBuilt(kChannels); },
    .getStreamStats = [](uint32_t, void*, size_t) { return vxNotBuilt(kChannels); },
    .reserveChannel = [](uint32_t, uint32_t, uint32_t, uint32_t, uint32_t*) { return vxNotBuilt(kChannels); },
    .releaseChannel = [](uint32_t, uint32_t, uint32_t) { return vxNotBuilt(kChannels); },
    .capabilityCount = [] { return vxNotBuilt("stream mixing"); },
    .getCapability = [](uint32_t, uint32_t*, uint32_t*) { return vxNotBuilt("stream mixing"); },
    .chanMix = [](int, uint32_t, uint32_t, uint32_t) { return vxNotBuilt("stream mixing"); },
    .resetStreamTables = [] { return vxNotBuilt("stream mixing"); },
    // Without the channels no stream exists: quiet answers, as a later Part's tables would give.
    .channelOfStream = [](uint32_t, uint32_t) { return -1; },
    .channelHasStream = [](uint32_t) { return 0; },
    .removeChannel = [](uint32_t, int) { return vxNotBuilt(kChannels); },
    .fillStreamReport = [](uint32_t, VxStreamReport*) { return vxNotBuilt(kChannels); },
    .logStreamSummary = [](uint32_t) { return vxNotBuilt(kChannels); },

    .startRtpThread = [] { return vxNotBuilt(kRtp); },
    .rtpReset = [] { return vxNotBuilt(kRtp); },
    .rtpReceiveInit = [] { return vxNotBuilt(kRtp); },
    .setLocalIPPorts = [](uint32_t, uint32_t) { return vxNotBuilt(kRtp); },
    .assignLocalPort = [] { return vxNotBuilt(kRtp); },
    .closeRtpSockets = [] { return vxNotBuilt(kRtp); },
    .stopRtcp = [](int32_t) { return vxNotBuilt(kRtcp); },
    .resetRtcpMembers = [] { return vxNotBuilt(kRtcp); },
    .rfc2833Event = [](uint32_t, uint32_t, int32_t) { return vxNotBuilt("RFC 2833 events"); },
    .setEventVolume = [](uint32_t) { return vxNotBuilt("RFC 2833 events"); },
    .startVqThread = [] { return vxNotBuilt("KFACTOR"); },

    .paramPrepare = [] { return vxNotBuilt("DSPX parameter files"); },
    .internalEvent = [](const void*, size_t) { return vxNotBuilt("DSPX internal events"); },
    .aecProcess = [](long, const void*, size_t) { return vxNotBuilt("DSPX requests"); },
    .dspxDispatch = [](const uint8_t*, size_t) { return vxNotBuilt("DSPX"); },
    .fipsTest = [](const char*) { return vxNotBuilt("FIPS tests"); },
};

// Copies every non-null slot of `from` over `to`, slot by slot.
void fillFrom(VxImpl& to, const VxImpl& from) {
    using Slot = void (*)();
    // The loop below walks the struct in strides of one pointer, so VxImpl may hold nothing but
    // function pointers. This compares the total size only.
    static_assert(sizeof(VxImpl) % sizeof(Slot) == 0, "VxImpl holds function pointers only");
    auto* dst = reinterpret_cast<unsigned char*>(&to);
    const auto* src = reinterpret_cast<const unsigned char*>(&from);
    // With 8-byte pointers, offset 0 is mtStart, 8 is mtStop, 16 is mtDeepSleep, and so on.
    for (size_t off = 0; off < sizeof(VxImpl); off += sizeof(Slot)) {
        Slot p;
        // The slots have different signatures, so the bytes are copied rather than read through a
        // cast pointer. The copy is only tested for null, never called through this type.
        memcpy(&p, src + off, sizeof p);
        // A null slot means the module does not provide it, so what `to` already holds stays, be
        // it a default or an earlier module's function.
        if (p)
            memcpy(dst + off, &p, sizeof p);
    }
}

}  // namespace

// Initialised at program start. A fill from another source file's static initialiser could run
// before this and be overwritten, so fill from start-up code.
VxImpl vxImpl = kDefaults;

// Fills add up, and for the same slot the last one wins. Start from a zeroed struct, as the ring
// tests do with `VxImpl dsp{}`: they set five slots and leave the others as they were.
void vxImplFill(const VxImpl& mine) { fillFrom(vxImpl, mine); }

// Drops the slots of all modules, not just the caller's. A fill cannot do this, since it skips
// nulls.
void vxImplReset() { vxImpl = kDefaults; }
