// Audio paths, the echo-canceller and equaliser sets that go with them,
// volumes, mute, side tone, the equaliser switch and the battery reading.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio_internal.h"
#include "mosk_cfg.h"
#include "vx_audio.h"
#include "vx_dsp.h"
#include "vx_mt.h"
#include "vxlog.h"

// Turns an audio type, such as handset or speaker, into the device sets, DSP messages and gains
// that make it the active path. mtSetAudioPath picks a row of kPaths through kTypes, loads the
// echo-canceller and equaliser sets, and may hand over to mtSetVolume for the gain. Path type,
// equaliser state and requested mute live in gSt, the volume steps in gSteps, and later calls
// reuse them. The ring volumes sit apart in gRing under this mutex, because other threads read
// them. The handset gains stay zero until buildHandsetVolumeTable has run.
std::mutex gAudioLock;

namespace {

struct TypeInfo {
    const char* name;
    int path;  // -1: none
};
// Indexed by audio type, while kPaths is indexed by path, and the two orders differ: type 0 takes
// path 1 and type 1 takes path 0. Type 3 has no path, so mtSetAudioPath refuses it. Type 8 names
// path 8, which has no row in kPaths and is handled before any row is read.
const TypeInfo kTypes[kAudioTypes] = {
    {"Handset", 1},
    {"Headset", 0},
    {"Speaker", 2},
    {"Ringer(invalid!)", -1},
    {"AllMic_IntSpeaker", 3},
    {"IntMic_ExternalSpeaker", 4},
    {"ExtMic_ExternalSpeaker", 5},
    {"BTHeadset", 7},
    {"", 8},
};

const AudioPath kPaths[kAudioPaths] = {
    {4, 4, 2, 24, "FdsMode0Prms_1_HEADSET", "FdsMode0Prms_2", EQ_SEND, EQ_RCV_DEFAULT},
    {2, 2, 1, 24, "FdsMode0Prms_1_HANDSET", "FdsMode0Prms_2", EQ_SEND, EQ_RCV_HANDSET},
    {8, 8, 4, 24, "FdsMode1Prms_1", "FdsMode1Prms_2", EQ_SEND, EQ_RCV_DEFAULT},
    {24, 8, 20, 8, "FdsMode2Prms_1", "FdsMode2Prms_2", EQ_SEND, EQ_RCV_DEFAULT},
    {8, 16, 8, 20, "FdsMode3Prms_1", "FdsMode3Prms_2", EQ_SEND, EQ_RCV_DEFAULT},
    {16, 16, 24, 4, "FdsMode4Prms_1", "FdsMode4Prms_2", EQ_SEND_EXT, EQ_RCV_DEFAULT},
    {24, 16, 4, 24, "FdsMode0Prms_1_HEADSET", "FdsMode4Prms_2", EQ_SEND, EQ_RCV_DEFAULT},
    {64, 64, 64, 0, "FdsMode0Prms_1_BTHEADSET", "FdsMode4Prms_2", EQ_SEND, EQ_RCV_DEFAULT},
};

int16_t gHandset[kVolumeSteps];  // built at start
const int16_t kHeadset[kVolumeSteps] = {10, 13, 17, 23, 30, 40, 54, 71, 95, 127, 169, 226, 301, 402, 536, 714};
const int16_t kBluetooth[kVolumeSteps] = {128, 128, 128, 128, 128, 128, 128, 128,
                                          128, 128, 128, 128, 128, 128, 128, 128};
const int16_t kExternal[kVolumeSteps] = {40, 53, 70, 94, 125, 167, 222, 296, 395, 527, 703, 937, 1250, 1667, 2222, 2964};
const int16_t kSpeaker[kVolumeSteps] = {180,  240,  319,  426,  568,  757,  1010, 1347,
                                        1796, 2395, 3194, 4259, 5679, 7574, 10100, 13468};
const int16_t kRing[kVolumeSteps] = {0,    82,   258,  649,  1295, 2053,  2584,  3254,
                                     4096, 5157, 6492, 8173, 10289, 12953, 16306, 20529};

// Types 0 to 7 each have a table and any other type gives nullptr. audioGain turns that into a
// gain of 0; mtSetVolume rules such types out before it indexes the result.
const int16_t* gainTable(int type) {
    switch (type) {
        case 0: return gHandset;
        case 1: return kHeadset;
        case 2:
        case 4:
        case 5: return kSpeaker;
        case 3: return kRing;
        case 6: return kExternal;
        case 7: return kBluetooth;
        default: return nullptr;
    }
}

// Audio state, the MT thread's; the ring volumes are read by the ringer (gAudioLock).
struct AudioStateRec {
    // -1 means not chosen since the reset, which dspcallInitEQ tells apart from an explicit off
    // (0) or on (1).
    int eqState = -1;
    int type = 0;
    int spkEnabled = 0, spkType = 0;
    int requestedMute = 0;
};
AudioStateRec gSt;
int gSteps[8] = {10, 10, 10, 10, 10, 10, 10, 10};  // kept across resets
AudioRingVolumes gRing{6492, 0};  // guarded by gAudioLock

// The value goes through a local that starts at 0, so the caller's variable is written even when
// the element can't be read.
int fetchMfg(uint32_t element, uint32_t* value) {
    uint32_t v = 0;
    const int rc = getMfgInfoElem(element, &v);
    *value = v;
    return rc;
}
MfgElemReader gMfg = fetchMfg;

// Ring volume messages need this handle as their target. mtSetVolume and mtMute also take a zero
// handle as a sign to send nothing and return 0.
bool ringerOpen() { return dspVcdHandles().ringer != 0; }

int fail(int err) {
    errno = err;
    return -1;
}

// The device hooks: they only log; the words select nothing further here.
int devHook(const char* name, int rv = 0) {
    vxLog(LOG_DEBUG, "|->MT:HAL %s\n", name);
    return rv;
}
bool hooksSkipped() { return vxDebug(VX_DBG_NO_DSP); }
void devPrint() {
    if ((debugFlags & 0xF) != 0)
        devHook("_audevPrint");
}

}  // namespace

// ---- tables ------------------------------------------------------------------------

const AudioPath& audioPathEntry(int path) { return kPaths[path >= 0 && path < kAudioPaths ? path : 1]; }
int audioPathOfType(int type) { return type >= 0 && type < kAudioTypes ? kTypes[type].path : -1; }

int16_t audioGain(int type, int step) {
    const int16_t* t = gainTable(type);
    return t && step >= 0 && step < kVolumeSteps ? t[step] : 0;
}

void audioSetMfgReader(MfgElemReader reader) { gMfg = reader ? reader : fetchMfg; }

// The offset is the gain at step 9, and each step is 2.5 dB. With 132, step 0 gives 10, step 9
// gives 132 and step 15 gives 742. The smaller offset 74 needs both elements read and either e32
// at 2 or more or e64 at 4 or more; a failed read keeps 132.
void buildHandsetVolumeTable() {
    uint32_t e64 = 0, e32 = 0;
    const bool have64 = gMfg(64, &e64) == 1;
    const bool have32 = gMfg(32, &e32) == 1;
    double offset = 132;
    if (!have64 || !have32) {
        vxLog(LOG_INFO, "handset volume offset rest\n");
    } else if (e32 < 2 && e64 < 4) {
        vxLog(LOG_INFO, "handset volume offset 132\n");
    } else {
        offset = 74;
        vxLog(LOG_INFO, "handset volume offset %d \n", 74);
    }
    for (int s = 0; s < kVolumeSteps; ++s)
        gHandset[s] = static_cast<int16_t>(std::lround(offset * std::pow(10.0, (s - 9) * 2.5 / 20.0)));
}

// gSteps is left alone, so the chosen volumes outlive the reset. 6492 is kRing[10], and the
// headset ring starts silent.
void audioVolumeReset() {
    gSt = AudioStateRec{};
    std::lock_guard<std::mutex> lk(gAudioLock);
    gRing = {6492, 0};
}

// The index needs no check: the type starts at 0, and mtSetAudioPath stores a new one only after
// its range test.
int currentAudioPath() { return kTypes[gSt.type].path; }
bool audioTypeIsHandset() { return gSt.type == 0; }
int audioCurrentType() { return gSt.type; }
int audioVolumeStep(int type) { return type >= 0 && type < 8 ? gSteps[type] : -1; }
int audioRequestedMute() { return gSt.requestedMute; }
int audioEqState() { return gSt.eqState; }

// Copies both volumes under one lock, so a reader can't get the ring volume of one change with the
// headset volume of another.
AudioRingVolumes audioRingVolumes() {
    std::lock_guard<std::mutex> lk(gAudioLock);
    return gRing;
}

// ---- device layer ---------------------------------------------------------------------

int audioDeviceInit() {
    if (hooksSkipped())
        return 0;
    devHook("_audevInit");
    return devHook("_audevGetCapability", 33);
}

int audioDeviceAddRemove(uint16_t, uint16_t) {
    if (hooksSkipped())
        return 0;
    devHook("_audevAddRemove");
    devPrint();
    return 0;
}

int audioDeviceAddSpeaker(uint16_t) {
    if (hooksSkipped())
        return 0;
    devHook("_audevAddSpeaker");
    devPrint();
    return 0;
}

int audioDeviceRemoveSpeaker(uint16_t) {
    if (hooksSkipped())
        return 0;
    devHook("_audevRemoveSpeaker");
    devPrint();
    return 0;
}

void ringOutputAdd(int flag) { audioDeviceAddSpeaker(flag ? 12 : 4); }

// The set to remove depends on the current path, not only on the flag. On path 1, flag 1 gives 4 |
// 8 = 12; on path 2, flag 1 gives 8 and flag 0 gives nothing, so no call is made; on path 4, flag
// 1 leaves just 4.
void ringOutputRemove(int flag) {
    const int path = currentAudioPath();
    if (path == 8) {
        audioDeviceRemoveSpeaker(12);
        return;
    }
    uint16_t set = path == 2 || path == 3 ? 0 : 4;
    if (flag == 1 && path != 4 && path != 5)
        set |= 8;
    if (set != 0)
        audioDeviceRemoveSpeaker(set);
}

// ---- DSP messages ---------------------------------------------------------------------

int dspcallMute(int on) {
    const int rv = wcTrans1(0x8601, kDspObjectAec, on ? 1 : 0, true, true, nullptr);
    if (rv != 0)
        vxLog(LOG_ERR, "dspcallMute- %sabled, rv %d\n", on ? "en" : "dis", rv);
    return rv;
}

// The second set is sent only if the first was accepted; the first error is returned as it came.
int setAecParameters(int path) {
    const AudioPath& p = audioPathEntry(path);
    int rv = wcTransData(0x8609, kDspObjectAec, aecTable(p.aec1), 2 * kAecWords, true, true, nullptr);
    if (rv != 0) {
        vxLog(LOG_ERR, "DSP_HDM_AEC_SET_PARAMETERS failed\n");
        return rv;
    }
    rv = wcTransData(0x860D, kDspObjectAec, aecTable(p.aec2), 2 * kAecWords, true, true, nullptr);
    if (rv != 0)
        vxLog(LOG_ERR, "DSP_HDM_AEC_SET_PARAMETERS_2 failed\n");
    return rv;
}

int setEqCoefficients(int path) {
    const AudioPath& p = audioPathEntry(path);
    const int16_t* snd = eqTable(p.eqSend);
    const int16_t* rcv = eqTable(p.eqRcv);
    int rv = wcTransData(0x8610, kDspObjectAec, snd, 40, true, true, nullptr);
    if (rv != 0) {
        vxLog(LOG_ERR, "DSP_HDM_AEC_SET_EQ_SNDCOE failed, rv=%d\n", rv);
        return rv;
    }
    rv = wcTransData(0x8611, kDspObjectAec, rcv, 80, true, true, nullptr);
    if (rv != 0) {
        vxLog(LOG_ERR, "DSP_HDM_AEC_SET_EQ_RCVCOEF failed\n");
        return rv;
    }
    vxLog(LOG_DEBUG, "snd_coef[%d]=[%d,%d,%d,%d] rcv_coef[%d]=[%d,%d,%d,%d]\n", 40, snd[0], snd[1], snd[2], snd[3], 80,
          rcv[0], rcv[1], rcv[2], rcv[3]);
    return 0;
}

int mtSetAudioPath(int type, int step) {
    vxLog(LOG_DEBUG, "mtSetAudioPath- audioType=%d initVolStep=%d\n", type, step);
    if (type == 1 && step == 0) {
        vxLog(LOG_WARNING, "breakpoint 0 triggered..\n\r");
        dspBreakpointArm();
    }
    if (!dspIsReady())
        return -1;
    if (type >= kAudioTypes || type < 0 || type == 3) {
        vxLog(LOG_ERR, "***DSP AUDIOPATH- Invalid Audio Type %d\n", type);
        return fail(AUDIO_ERR_RANGE);
    }
    // Stored before any message goes out, so the type counts as current even if a later message
    // fails. A DSP that isn't ready or a refused type returns earlier and keeps the old one.
    gSt.type = type;
    // The path is muted while devices, echo canceller and equaliser change beneath it. The last
    // call of the function puts the requested state back, so a mute set earlier survives the
    // switch.
    dspcallMute(1);
    const int path = kTypes[type].path;
    if (path == 8) {
        audioDeviceAddRemove(0, 0);
        dspcallMute(0);
        return 0;
    }
    const AudioPath& p = kPaths[path];
    audioDeviceAddRemove(p.devA, p.devB);
    wcTrans2(0x810A, kDspObjectDsp, p.mic, p.speaker, true, true, nullptr);
    vxLog(LOG_DEBUG, "SetAudPath- type=%d path=%d:%s\n", type, path, kTypes[type].name);
    setAecParameters(path);
    // Coefficients belong to the path, so they are reloaded at each switch, but only while the
    // equaliser is on.
    if (gSt.eqState == 1)
        setEqCoefficients(path);
    // Step -1, or one past the table, restores the step remembered for this type. A step from 0 to
    // 15 sends no gain here, so a caller passing one has to call mtSetVolume itself.
    if (step == -1 || step >= kVolumeSteps)
        mtSetVolume(type, gSteps[type], 0);
    return dspcallMute(gSt.requestedMute);
}

int mtSetVolume(int type, int step, int headsetStep) {
    vxLog(LOG_DEBUG, "mtSetVolume- audioType=%d Volume=%d, hdset volume %d \n", type, step, headsetStep);
    if (!ringerOpen())
        return 0;
    if (type == 3) {
        uint16_t ring = 0, hs = 0;
        // A negative step leaves both values at 0 and so silences the ring. Step 8 with headset
        // step 0 gives 4096 and 0.
        if (step >= 0) {
            if (step >= kVolumeSteps) {
                vxLog(LOG_ERR, "mtSetvolume- audType=%d vol=%d\n", type, step);
                return fail(AUDIO_ERR_RANGE);
            }
            ring = static_cast<uint16_t>(kRing[step]);
            // A headset step outside the table keeps the headset silent.
            hs = headsetStep >= 0 && headsetStep < kVolumeSteps ? static_cast<uint16_t>(kRing[headsetStep]) : 0;
        }
        {
            // Published before the message is sent, so readers of audioRingVolumes see the new
            // pair even when the DSP refuses it. The lock ends with this block and isn't held
            // during the DSP call.
            std::lock_guard<std::mutex> lk(gAudioLock);
            gRing = {ring, hs};
        }
        const int rv = wcTrans2(0x8503, dspVcdHandles().ringer, ring, hs, true, true, nullptr);
        if (rv != 0) {
            vxLog(LOG_ERR, "SetVolume- Ring Volume failed, rv=%d\n", rv);
            return -1;
        }
        vxLog(LOG_INFO, "mtSetVolume PCM - Ring Volume=%d, hdset Ring Volume %d\n", ring, hs);
        return rv;
    }
    if (type > 9) {
        vxLog(LOG_ERR, "SetVolume- Invalid AudioType=%d Volume=%d\n", type, step);
        return -1;
    }
    if (static_cast<uint16_t>(step) >= kVolumeSteps)
        return fail(AUDIO_ERR_RANGE);
    if (type == 8 || type == 9 || type < 0) {
        vxLog(LOG_ERR, "SetVolume- illegal audioType=%d\n", type);
        return -1;
    }
    // Types 0 to 7 except 3 get here, which fits gSteps and gives a non-null table. The step is
    // remembered even if the message then fails. Ring steps return earlier, so gSteps[3] keeps its
    // 10.
    gSteps[type] = step;
    const int16_t gain = gainTable(type)[step];
    const int rv = wcTrans1(0x8600, kDspObjectAec, static_cast<uint16_t>(gain), true, true, nullptr);
    if (rv != 0) {
        vxLog(LOG_ERR, "SetVolume- failed rv-%d\n", rv);
        return -1;
    }
    vxLog(LOG_DEBUG, "SetVolume- path=%d handle=%x volume=%d db=%d\n", type, kDspObjectAec, step, gain);
    return rv;
}

int mtSetVolumeDefault(int type) {
    // The same 8 and 10 stand in mtGetVolumeDefault and must change together. For the ring, step 8
    // means 4096, with the headset ring silent because its step is 0.
    const int vol = type == 3 ? 8 : 10;
    const int rv = mtSetVolume(type, vol, 0);
    vxLog(LOG_DEBUG, "mtSetVolumeDefault- path=%d, vol=%d, rv=%d\n", type, vol, rv);
    return rv;
}

int mtGetVolumeDefault(int type) {
    const int vol = type == 3 ? 8 : 10;
    vxLog(LOG_DEBUG, "mtGetVolumeDefault- path=%d vol=%d\n", type, vol);
    return vol;
}

int mtGetVolumeSteps(int type) {
    vxLog(LOG_DEBUG, "mtGetVolumeSteps- audioType=%d rv=%d\n", type, kVolumeSteps);
    return kVolumeSteps;
}

int mtMute(int on) {
    // Recorded before the handle check, so a mute asked for while nothing is open still takes
    // effect at the next mtSetAudioPath.
    gSt.requestedMute = on;
    if (!ringerOpen())
        return 0;
    // While tone 16 is on, the unmute is handed to QueueMuteOff rather than sent from here. A mute
    // request goes out at once in either case.
    if (!on && toneCurrentIndex() == 16 && toneOnWord() != 0) {
        QueueMuteOff();
        return 0;
    }
    const int rv = dspcallMute(on);
    vxLog(LOG_DEBUG, "mtMute- Mute=%s rv=%d\n", on ? "on" : "off", rv);
    return static_cast<int16_t>(rv);
}

int mtSetSideTone(int value) {
    const int rv = wcTrans1(0x810B, kDspObjectDsp, static_cast<uint16_t>(static_cast<int16_t>(value)), true, true,
                            nullptr);
    if (rv != 0)
        vxLog(LOG_ERR, "mtSetSideTone- %d rv=%d\n", value, rv);
    return rv;
}

int readBatteryLevel() {
    DspMsg r{};
    const int rv = wcTransNone(0x811D, kDspObjectDsp, true, false, &r);
    if (rv != 0) {
        vxLog(LOG_WARNING, "Read Battery Level- error\n");
        // Errors are made negative, so a positive code such as 5 comes back as -5 and can't pass
        // for a reading. A reply whose w0 isn't 0x0116 gives 0.
        return rv < 0 ? rv : -rv;
    }
    return r.w0 == 0x0116 ? r.payload[0] : rv;
}

int dspcallEQ(int on) {
    // Kept even if the message fails; mtSetAudioPath reads it to decide whether to load
    // coefficients.
    gSt.eqState = on;
    const int rv = wcTrans1(0x8612, kDspObjectAec, on ? 1 : 0, true, true, nullptr);
    if (rv != 0)
        vxLog(LOG_ERR, "dspcallEQ- on/off=%d rv=%d\n", on, rv);
    else
        vxLog(LOG_DEBUG, "dspcallEQ- on/off=%d\n", on);
    return rv;
}

int dspcallInitEQ() {
    // Switches the equaliser on only when nobody has chosen yet, so an earlier dspcallEQ(0) holds
    // until audioVolumeReset.
    if (gSt.eqState == -1)
        dspcallEQ(1);
    else
        vxLog(LOG_NOTICE, "dspcallInitEQ- Equalizer disabled\n");
    return 0;
}

int speakerButtonSet(int enabled, int type) {
    gSt.spkEnabled = enabled;
    gSt.spkType = type;
    vxLog(LOG_INFO, "EXTE- Spk-btn Enabled=%d, Spk-btn AudioType=%d\n", enabled, type);
    // The button type only decides whether to switch; the target is type 2, the speaker, with its
    // remembered volume (-1).
    if (enabled > 0 && type > 1)
        mtSetAudioPath(2, -1);
    return 0;
}
