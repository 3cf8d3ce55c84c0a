// The user's stored audio values as the audio client hands them out: read from
// the global mode settings, with the last good reading kept for when the
// settings cannot be read.
#include "mosk_audio.h"

#include "cfg_record.h"
#include "mosk_cfg.h"

#include <atomic>

namespace {

constexpr int kValues = AUD_VALUE_LAST - AUD_VALUE_FIRST + 1;

// The configuration service's defaults until a reading succeeds.
std::atomic<int> gKept[kValues] = {3, 3, 3, 2, 3, 5, 5, 3};

int valueOf(const GlobalModeSettings& g, int index) {
    switch (index) {
        case 19: return g.speakerVolume;
        case 20: return g.handsetVolume;
        case 21: return g.ringVolume;
        case 22: return g.headsetRingVolume;
        case 23: return g.headsetVolume;
        case 24: return g.docSpeakerVolume;
        case 25: return g.docRingVolume;
        case 26: return g.headsetVolume;
        default: return -1;
    }
}

}  // namespace

int AUD_getValue(int index) {
    if (index < AUD_VALUE_FIRST || index > AUD_VALUE_LAST)
        return -1;
    GlobalModeSettings g{};
    if (getGlobalModeSettings(&g))
        return valueOf(g, index);
    return gKept[index - AUD_VALUE_FIRST].load();
}

int AUD_setInitValues(void) {
    GlobalModeSettings g{};
    if (!getGlobalModeSettings(&g))
        return -1;
    for (int i = AUD_VALUE_FIRST; i <= AUD_VALUE_LAST; ++i)
        gKept[i - AUD_VALUE_FIRST] = valueOf(g, i);
    return 0;
}
