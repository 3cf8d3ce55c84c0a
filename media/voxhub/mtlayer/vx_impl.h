// The media server's implementations behind the MT commands and the audio
// events, one slot each, filled by the module that implements it (the process
// frame, the DSP layers, tones, ringer, paths, channels, RTP, RTCP, ...).
// An empty slot keeps its default, which logs "<what> not built" and fails
// with -1 and errno VX_ERR_NOT_BUILT, never a success.
//
// The slots are filled at start-up, before any thread of the media server
// runs, and only read afterwards; tests fill and reset them between cases.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct VxStreamReport;

enum : int { VX_ERR_NOT_BUILT = 1023 };

// A ringer request (MT StartRinger): the text is NUL-terminated.
struct VxRingRequest {
    uint32_t mode, once, kind, format, user;
    char path[256];
};

struct VxImpl {
    // ---- process frame (the MT commands Start, Stop, DeepSleep, ReStart, Sleep, Wakeup, SetTimer)
    int (*mtStart)(uint32_t debug);
    int (*mtStop)();
    int (*mtDeepSleep)();
    int (*mtReStart)(uint32_t debug);
    int (*mtSleep)();
    int (*mtWakeup)();
    int (*mtSetTimer)(uint32_t op, uint32_t timer, uint32_t value);

    // ---- DSP: boot, threads, message layer, status
    int (*dspStartThreads)();             // the DSP and DSP-signal threads, once per process
    int (*dspMsgLayerReset)();
    int (*dspBoot)(uint32_t debug);       // 0, or -1 with errno
    int (*dspStatus)(uint32_t parameter);
    int (*dspBatteryReading)();
    int (*dspVersions)(void* records, size_t size);  // two 56-byte version records
    int (*dspTrace)(uint32_t level);
    int (*dspClearStartReply)();

    // ---- audio devices, paths and volumes
    int (*audioDevicesPrepare)();
    int (*getVolumeSteps)(uint32_t type);
    int (*setVolume)(uint32_t type, uint32_t volume, uint32_t headsetVolume);
    int (*setVolumeDefault)(uint32_t volume);
    int (*getVolumeDefault)(uint32_t type);
    int (*mute)(uint32_t on);
    int (*setSideTone)(uint32_t on);
    int (*setAudioPath)(uint32_t type, int32_t step);
    int (*initEqualiser)();  // the equaliser's set-up after each DSP boot

    // ---- tones and DTMF
    int (*loadToneFile)();
    int (*dtmfDefaults)();
    int (*startTone)(uint32_t index, uint32_t a2);
    int (*startCustomTone)(const uint32_t entry[9], uint32_t a10);
    int (*stopTone)();
    int (*updateToneTable)(uint32_t type, const uint32_t entry[9]);
    int (*dtmfOn)(uint32_t digit, uint32_t a2);
    int (*dtmfOff)();
    int (*dtmfBurst)(uint32_t digit, uint32_t a2, uint32_t duration);

    // ---- ringer
    int (*ringFilePlayable)(const char* path);  // 1 a ring file the ringer plays
    int (*startRinger)(const VxRingRequest* request);
    int (*stopRinger)();
    int (*stopRingerDsp)();
    int (*setRingOutput)(uint32_t output);
    int (*ringRequest)(uint32_t w0, uint32_t w1, uint32_t w2);
    int (*pcmRingPause)(int pause);  // 1 pause, 0 resume
    int (*ledRefresh)();             // the LED table from the status record (DSP start)

    // ---- media channels and streams (the open arguments are the request's words from a1)
    int (*getVersion)();
    int (*setLocalIPAddr)(uint32_t address);
    int (*openEgCh)(const uint32_t* args, uint32_t count, uint32_t* localPort);
    int (*closeEgCh)(uint32_t s1, uint32_t s2, uint32_t type);
    int (*openInCh)(const uint32_t* args, uint32_t count);
    int (*closeInCh)(uint32_t s1, uint32_t s2, uint32_t type);
    int (*openHNHEgCh)(const uint32_t* args, uint32_t count, uint32_t* localPort);
    int (*closeHNHEgCh)(uint32_t s1, uint32_t s2);
    int (*openHNHInCh)(const uint32_t* args, uint32_t count);
    int (*closeHNHInCh)(uint32_t s1, uint32_t s2);
    int (*getStreamStats)(uint32_t channel, void* record, size_t size);
    int (*reserveChannel)(uint32_t type, uint32_t s1, uint32_t s2, uint32_t port, uint32_t* localPort);
    int (*releaseChannel)(uint32_t type, uint32_t s1, uint32_t s2);
    int (*capabilityCount)();
    int (*getCapability)(uint32_t index, uint32_t* type, uint32_t* value);
    int (*chanMix)(int on, uint32_t channel, uint32_t type, uint32_t mask);
    int (*resetStreamTables)();
    int (*channelOfStream)(uint32_t s1, uint32_t s2);  // the channel, or -1
    int (*channelHasStream)(uint32_t channel);         // 1, 0
    int (*removeChannel)(uint32_t owner, int channel);  // both sides of an owner's channel; -1 another owner's
    int (*fillStreamReport)(uint32_t channel, VxStreamReport* report);
    int (*logStreamSummary)(uint32_t channel);

    // ---- RTP, RTCP, RFC 2833, voice quality
    int (*startRtpThread)();
    int (*rtpReset)();
    int (*rtpReceiveInit)();
    int (*setLocalIPPorts)(uint32_t first, uint32_t range);
    int (*assignLocalPort)();
    int (*closeRtpSockets)();
    int (*stopRtcp)(int32_t channel);  // -1: every session
    int (*resetRtcpMembers)();         // the member slots of the source table
    int (*rfc2833Event)(uint32_t kind, uint32_t digit, int32_t duration);
    int (*setEventVolume)(uint32_t volume);
    int (*startVqThread)();

    // ---- diagnostics and FIPS
    int (*paramPrepare)();
    int (*internalEvent)(const void* body, size_t size);  // "/tmp/mqMT" type 2
    int (*aecProcess)(long type, const void* body, size_t size);  // types 3..100
    int (*dspxDispatch)(const uint8_t* area, size_t size);
    int (*fipsTest)(const char* requestPath);
};

// The slots in use. Read them only after start-up filled them.
extern VxImpl vxImpl;

// Fills the non-null slots of `mine` (a module's own).
void vxImplFill(const VxImpl& mine);
// Every slot back to its default (tests).
void vxImplReset();

// Logs "<what> not built", sets errno to VX_ERR_NOT_BUILT and returns -1.
int vxNotBuilt(const char* what);
