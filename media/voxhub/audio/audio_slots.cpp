// The audio module's slots of the media server and its peer of the frame pumps.
#include <cstring>

#include "audio_internal.h"
#include "voxhub.h"
#include "vx_audio.h"
#include "vx_dsp.h"
#include "vx_impl.h"
#include "vxlog.h"

namespace {

// Fills the media server's table of function slots with the audio entry points, casting unsigned
// arguments to int where the mt functions take int. vxAudioFill resets the tone tables and the
// volume state first, then hands the finished table to vxImplFill. Tone entries come in as nine
// 32-bit words and are unpacked to eighteen 16-bit ones before the tone code reads them. Ends of
// tones come back through the internal-event slot, which calls ToneDone.
int i(uint32_t v) { return static_cast<int>(v); }

// Nine 32-bit words and eighteen 16-bit ones are both 36 bytes; which half of a word comes first
// follows the host's byte order.
void entry18(const uint32_t words[9], uint16_t out[18]) { memcpy(out, words, 36); }

int prepare() {
    buildHandsetVolumeTable();
    audioDeviceInit();
    return 0;
}

// Internal events: 0 a tone's end (the DSP's tone-done), 6 a telephone event done.
int internalEvent(const void* body, size_t size) {
    VxInternalEvent ev{};
    // A longer body is cut to the struct's size; after a shorter one the remaining fields keep
    // their initial values.
    memcpy(&ev, body, size < sizeof ev ? size : sizeof ev);
    switch (ev.event) {
        case 0: ToneDone(); return 0;
        case 6: {
            uint32_t ch = 0;
            memcpy(&ch, ev.text, sizeof ch);
            vxLog(LOG_DEBUG, "rfc2833 event done, channel %u\n", ch);
            return 0;
        }
        default: vxLog(LOG_DEBUG, "internal event %u: not handled here\n", ev.event); return 0;
    }
}

}  // namespace

void vxAudioFill() {
    toneTableReset();
    audioVolumeReset();
    VxImpl m{};
    m.audioDevicesPrepare = prepare;
    m.getVolumeSteps = [](uint32_t t) { return mtGetVolumeSteps(i(t)); };
    m.setVolume = [](uint32_t t, uint32_t v, uint32_t h) { return mtSetVolume(i(t), i(v), i(h)); };
    m.setVolumeDefault = [](uint32_t t) { return mtSetVolumeDefault(i(t)); };
    m.getVolumeDefault = [](uint32_t t) { return mtGetVolumeDefault(i(t)); };
    m.mute = [](uint32_t on) { return mtMute(i(on)); };
    m.setSideTone = [](uint32_t v) { return mtSetSideTone(i(v)); };
    m.setAudioPath = [](uint32_t t, int32_t s) { return mtSetAudioPath(i(t), s); };
    m.initEqualiser = dspcallInitEQ;
    // The DSP state's reset (start and restart) clears the audio state with the message layer.
    m.dspMsgLayerReset = [] {
        audioVolumeReset();
        return dspMsgLayerReset();
    };
    m.dspBatteryReading = readBatteryLevel;
    // A file that can't be opened counts as zero records, so the slot returns 0 and the table in
    // memory stays.
    m.loadToneFile = [] { return loadToneFile(nullptr) >= 0 ? 0 : -1; };
    m.dtmfDefaults = [] {
        rfc2833SetEventVolume(9);
        dtmfQueueReset();
        rfc2833ClearActive();
        return 0;
    };
    m.startTone = mtStartTone;
    m.startCustomTone = [](const uint32_t e[9], uint32_t mode) {
        uint16_t w[18];
        entry18(e, w);
        return mtStartCustomTone(w, mode);
    };
    // Index 0 takes mtStartTone's tone-off branch, which ignores the mode.
    m.stopTone = [] { return mtStartTone(0, 1); };
    m.updateToneTable = [](uint32_t type, const uint32_t e[9]) {
        uint16_t w[18];
        entry18(e, w);
        return mtUpdateToneTable(type, w);
    };
    m.dtmfOn = mtDtmfOn;
    m.dtmfOff = mtDtmfOff;
    m.dtmfBurst = mtDtmfBurst;
    m.rfc2833Event = rfc2833Event;
    m.setEventVolume = rfc2833SetEventVolume;
    m.internalEvent = internalEvent;
    vxImplFill(m);
}

void audioPumpPeers(DspPumpPeers* peers) { peers->rfc2833Step = rfc2833Step; }
