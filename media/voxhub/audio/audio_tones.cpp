// The tone and DTMF generators: their tables, the tone file, starts and stops,
// the generator's connection, the end of a tone and the RFC 2833 digit queue.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "audio_internal.h"
#include "voxhub_tones.h"
#include "vx_audev.h"
#include "vx_audio.h"
#include "vx_dsp.h"
#include "vxlog.h"

// Turns tone and digit requests into messages for two DSP generators and keeps the tables those
// messages are built from. toneTableReset computes the built-in rows; mtUpdateToneTable replaces
// single ones, also for loadToneFile. A start stops, disconnects and reconnects its generator
// before it sends the payload, and ToneDone later clears the on word and calls this hook. RFC 2833
// digits go through toneExecute, at once or by way of a ring that mtDtmfAdd fills and mtDtmfRemove
// drains. The on word, tone index and mute-off flag are shared between threads under gAudioLock.
void (*gAudioPacingWake)() = audPacingWake;

namespace {

struct HzGain {
    int hz;
    int16_t gain;
};
// One gain per frequency, the same in the tone and the DTMF tables.
const HzGain kGains[] = {
    {350, -814},   {440, -2032}, {450, -1384}, {480, -1104}, {500, -1148}, {548, -1252},
    {600, -2270},  {620, -1404}, {697, -1561}, {770, -1706}, {852, -1861}, {941, -2021},
    {1000, -1414}, {1004, -2879}, {1209, -2439}, {1336, -2601}, {1400, -5346}, {1477, -2750},
};

// An unlisted frequency gets gain 0, so a frequency new to the tone or DTMF tables needs a row in
// kGains too.
int16_t gainOf(int hz) {
    for (const HzGain& g : kGains)
        if (g.hz == hz)
            return g.gain;
    return 0;
}

// The cadence alternates on and off durations, on first. A zero in hz marks an unused component.
struct ToneDefault {
    uint16_t pattern;
    uint16_t cadence[8];
    uint16_t repeat;
    int hz[4];
};
// Both are 65535: C is written in cadence places and E in repeat places.
constexpr uint16_t C = 0xFFFF, E = 65535;
// The row number is the tone index. Rows 1 to 5 are the ones the tone file can name, from reorder
// to ringing; indexes 0 and 31 mean tone off in mtStartTone, so their rows are never played.
const ToneDefault kDefaults[kToneEntries] = {
    {2, {250, 250}, E, {480, 620}},
    {2, {250, 250}, E, {480, 620}},
    {2, {500, 500}, E, {480, 620}},
    {2, {C, 0}, E, {450, 548}},
    {2, {C, 0}, E, {440, 350}},
    {2, {2000, 4000}, E, {440, 480}},
    {1, {400, 0}, 1, {440}},
    {1, {300, 100}, 1, {480}},
    {1, {2000, 0}, 1, {1000}},
    {1, {100, 150}, 3, {500}},
    {1, {0, 0}, 1, {1004}},
    {1, {300, 100}, 2, {480}},
    {2, {1640, 360}, E, {440, 480}},
    {2, {C, 0}, E, {440, 620}},
    {0x1111, {80, 20, 80, 20, 80, 0}, 1, {440, 440, 440}},
    {1, {100, 100}, 1, {600}},
    {1, {100, 100}, 2, {600}},
    {2, {2000, 100}, 0, {440}},
    {0x22, {100, 100, C, 0}, E, {350, 440, 350, 440}},
    {2, {100, 100}, 9, {350, 440}},
    {1, {100, 100}, 1, {440}},
    {1, {100, 100}, 2, {440}},
    {0x111, {100, 100, 300, 100, 100, 0}, 0, {440, 440, 440, 440}},
    {1, {100, 100}, 2, {440, 350}},
    {1, {C, 0}, E, {480}},
    {1, {500, 500}, 0, {440, 480}},
    {1, {420, 14580}, 0, {1400}},
    {0x11, {1500, 8000, 500, 8000}, 0, {480, 480}},
    {1, {420, 14580}, E, {1400}},
    {0x11, {1500, 8000, 500, 8000}, E, {480, 480}},
    {0, {}, 0, {}},
    {0, {}, 0, {}},
};

struct DtmfEntry {
    uint16_t pattern;
    ToneCoef pair[2];
};
// Rows 0 to 9 are the digits, 10 is star and 11 is hash. Row 12 is a single 500 Hz tone that
// dtmfStart uses for every key when the audio type is not a handset.
const int kDtmfHz[kDtmfEntries][2] = {
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336}, {770, 1477},
    {852, 1209}, {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477}, {500, 0},
};

// The tables and the generator state are the MT thread's; the words ToneDone
// (main thread) reads or clears are under gAudioLock.
ToneEntry gTones[kToneEntries];
ToneCoef gCoefs[kToneEntries][4];
DtmfEntry gDtmf[kDtmfEntries];
// gUpdated is set by the first accepted table update; gWarned limits the default-table warning to
// one until the next table reset.
bool gUpdated = false, gWarned = false;
// Word 0 of a tone payload. Tones skip the value 0, which DTMF payloads carry.
uint16_t gSeq = 0;
uint16_t gGenerator = kToneGenerator;
// 0 is off and kToneEndless is a tone whose end events are ignored; any other value is a tone that
// ToneDone may end.
uint16_t gToneOn = 0;      // gAudioLock
// Keeps the last table tone while digits play and after a stop, since those pass a negative index
// to setToneOn.
int gIndex = 0;            // gAudioLock
bool gMuteOffPending = false;  // gAudioLock

// A negative index leaves gIndex as it is.
void setToneOn(uint16_t on, int index) {
    std::lock_guard<std::mutex> lk(gAudioLock);
    gToneOn = on;
    if (index >= 0)
        gIndex = index;
}

int toneStop(uint16_t generator) { return wcTransNone(0x8402, generator, true, true, nullptr); }

// Each component takes three payload words: frequency, zero, gain. The gain keeps its two's
// complement bits, so -814 is sent as 64722.
void putPair(uint16_t* w, const ToneCoef& c) {
    w[0] = c.freq;
    w[1] = 0;
    w[2] = static_cast<uint16_t>(c.gain);
}

// Sets errno and gives the -1, so a caller can reject an argument in one return statement.
int range() {
    errno = AUDIO_ERR_RANGE;
    return -1;
}

}  // namespace

// The word is the cosine of the tone's phase step at 8000 samples a second, scaled by 32768. For
// 1000 Hz that is cos(45 degrees), 0.7071, which gives 23170. Above 2000 Hz the cosine is negative
// and the word holds its two's complement.
uint16_t toneFreqWord(double hz) {
    return static_cast<uint16_t>(std::lround(std::cos(2 * M_PI * hz / 8000.0) * 32768.0));
}

// Must run before the first start: the coefficients are computed here, and until then the tables
// are zero.
void toneTableReset() {
    for (int i = 0; i < kToneEntries; ++i) {
        const ToneDefault& d = kDefaults[i];
        gTones[i] = ToneEntry{};
        gTones[i].pattern = d.pattern;
        memcpy(gTones[i].cadence, d.cadence, sizeof d.cadence);
        gTones[i].repeat = d.repeat;
        // An unused component gets an empty coefficient; toneFreqWord(0) would give 32768 instead.
        for (int p = 0; p < 4; ++p)
            gCoefs[i][p] = d.hz[p] ? ToneCoef{gainOf(d.hz[p]), toneFreqWord(d.hz[p])} : ToneCoef{};
    }
    for (int i = 0; i < kDtmfEntries; ++i) {
        gDtmf[i].pattern = kDtmfHz[i][1] ? 2 : 1;
        for (int p = 0; p < 2; ++p) {
            const int hz = kDtmfHz[i][p];
            gDtmf[i].pair[p] = hz ? ToneCoef{gainOf(hz), toneFreqWord(hz)} : ToneCoef{};
        }
    }
    gUpdated = gWarned = false;
}

// An index out of range gives row 0. The reference is to the live row, so a later update shows
// through it.
const ToneEntry& toneEntry(int index) { return gTones[index >= 0 && index < kToneEntries ? index : 0]; }
const ToneCoef* toneCoefs(int index) { return gCoefs[index >= 0 && index < kToneEntries ? index : 0]; }

int toneCurrentIndex() {
    std::lock_guard<std::mutex> lk(gAudioLock);
    return gIndex;
}
uint16_t toneOnWord() {
    std::lock_guard<std::mutex> lk(gAudioLock);
    return gToneOn;
}
bool toneMuteOffPending() {
    std::lock_guard<std::mutex> lk(gAudioLock);
    return gMuteOffPending;
}

// Resets the generator state alone; the tables and their update flags stay.
void toneStateReset() {
    gSeq = 0;
    gGenerator = kToneGenerator;
    std::lock_guard<std::mutex> lk(gAudioLock);
    gToneOn = 0;
    gIndex = 0;
    gMuteOffPending = false;
}

// ---- the tone file --------------------------------------------------------------------

namespace {
const char* gToneFile = kTonesFilePath;  // set before the threads start
}  // namespace

// The pointer is kept, not the text, so the string must outlive later loads. Null brings back the
// built-in path.
void audioSetToneFilePath(const char* path) { gToneFile = path ? path : kTonesFilePath; }

// Returns the number of full records read, or 0 if the file can't be opened. A record that
// mtUpdateToneTable rejects is counted as well.
int loadToneFile(const char* path) {
    if (!path)
        path = gToneFile;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // The type outlives a record: one with an unknown name goes to the row of the record before
    // it, or to row 0 if it is the first.
    int handed = 0, type = 0;
    ToneRecord rec;
    for (;;) {
        size_t got = 0;
        // A read may return less than a record, so the pieces are gathered. End of file and a read
        // error both leave got short, which ends the outer loop.
        while (got < sizeof rec) {
            const ssize_t n = read(fd, reinterpret_cast<char*>(&rec) + got, sizeof rec - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got < sizeof rec)
            break;  // end of file; a short last record is dropped
        static const char* const kNames[] = {"reorder", "busy", "odial", "idial", "ringing"};
        // The comparison takes in the terminating zero, so a longer name that merely begins with
        // "busy" does not match.
        for (int t = 0; t < 5; ++t)
            if (memcmp(rec.name, kNames[t], strlen(kNames[t]) + 1) == 0)
                type = t + 1;
        uint16_t entry[18] = {};
        int on = 0, off = 0;
        // The n-th "on" goes to word 2n and the n-th "off" to word 2n+1, counting from 0. On 500,
        // off 250, on 100 gives 500, 250, 100, 0. Parts beyond four of a kind are ignored.
        for (const TonePart& part : rec.part) {
            if (memcmp(part.tag, "on", 3) == 0 && on < 4)
                entry[2 * on++] = part.duration;
            else if (memcmp(part.tag, "off", 4) == 0 && off < 4)
                entry[2 * off++ + 1] = part.duration;
        }
        // Gain comes before frequency in each pair, the order in which mtUpdateToneTable takes
        // them apart.
        const uint16_t coef[8] = {rec.gain1, rec.freq1, rec.gain2, rec.freq2, rec.gain3, rec.freq3, rec.gain4, rec.freq4};
        memcpy(entry + 8, coef, sizeof coef);
        entry[16] = rec.repeat;
        entry[17] = rec.pattern;
        mtUpdateToneTable(static_cast<uint32_t>(type), entry);
        ++handed;
    }
    close(fd);
    if (handed > 0)
        vxLog(LOG_INFO, "Update Tone Table from %s\n", path);
    return handed;
}

// The entry holds eight cadence words, four gain and frequency pairs in words 8 to 15, the repeat
// count in 16 and the pattern in 17. Both checks come before the first write, so a rejected entry
// leaves the row unchanged.
int mtUpdateToneTable(uint32_t type, const uint16_t e[18]) {
    if (type >= static_cast<uint32_t>(kToneEntries))
        return range();
    // A repeat count of 0 is refused from outside, though some built-in rows have it.
    if (e[16] == 0) {
        vxLog(LOG_ERR, " mtUpdateToneTable- Data Error repeatCnt=0 toneType=%d\n", static_cast<int>(type));
        vxLog(LOG_ERR, " *cadence* %4x, %4x, %4x, %4x, %4x, %4x, %4x, %4x\n", e[0], e[1], e[2], e[3], e[4], e[5], e[6],
              e[7]);
        vxLog(LOG_ERR, " *coef* %4x, %4x, %4x, %4x, %4x, %4x, %4x, %4x\n", e[9], e[8], e[11], e[10], e[13], e[12], e[15],
              e[14]);
        return range();
    }
    ToneEntry& t = gTones[type];
    t.repeat = e[16];
    t.pattern = e[17];
    memcpy(t.cadence, e, sizeof t.cadence);
    for (int p = 0; p < 4; ++p)
        gCoefs[type][p] = ToneCoef{static_cast<int16_t>(e[8 + 2 * p]), e[9 + 2 * p]};
    gUpdated = true;
    return 0;
}

// ---- starts and stops -------------------------------------------------------------------

int toneConnect(uint16_t generator, bool disconnect, uint32_t mode) {
    uint16_t p[8] = {generator};
    const uint16_t out = mode & 1 ? 0x80FF : 0, enc = mode & 2 ? 0x0300 : 0;
    int rv;
    if (disconnect) {
        rv = wcTransData(0x8119, kDspObjectDsp, p, 16, true, true, nullptr);
    } else {
        p[1] = 2;
        p[2] = out;
        p[3] = enc;
        rv = wcTransData(0x8108, kDspObjectDsp, p, 16, true, true, nullptr);
    }
    if (rv != 0)
        vxLog(LOG_ERR, "toneConnect- fail rv=%d\n", rv);
    else if (disconnect)
        vxLog(LOG_DEBUG, "Tone -Disconnected\n");
    else
        vxLog(LOG_DEBUG, "Tone -Connect tone=x%x->x%x encoder=%d rv=%d\n", generator, out, enc, rv);
    return rv;
}

int mtStartTone(uint32_t index, uint32_t mode) {
    // Without a tone handle the request is dropped and reported as success.
    if (dspVcdHandles().tone == 0) {
        vxLog(LOG_INFO, "mtStartTone- *** exit toneHdl=0\n");
        return 0;
    }
    if (index >= static_cast<uint32_t>(kToneEntries)) {
        vxLog(LOG_ERR, "mtStartTone- *** exit invalid ToneIdx=%d\n", static_cast<int>(index));
        return range();
    }
    if (index == 0 || index == 31) {
        gGenerator = kToneGenerator;
        // Cleared before the stop is sent, so an end event that follows it finds the tone already
        // off and wakes nothing.
        setToneOn(0, -1);
        const int rc = toneStop(kToneGenerator);
        vxLog(LOG_DEBUG, "mtStartTone- TONE_OFF Idx=%d toneOn=%d rc=%d\n", static_cast<int>(index), 0, rc);
        toneConnect(kToneGenerator, true, 0);
        return rc;
    }
    if (!gUpdated && !gWarned) {
        gWarned = true;
        vxLog(LOG_WARNING, "mtStartTone- Default Tone Table is used before Update!!\n");
    }
    const ToneEntry& t = gTones[index];
    // Endless tones play on kToneGenerator, finite ones on the generator that also plays DTMF.
    gGenerator = t.repeat == kToneEndless ? kToneGenerator : kDtmfGenerator;
    toneStop(gGenerator);
    toneConnect(gGenerator, true, 0);
    toneConnect(gGenerator, false, mode);
    // After 65535 the sequence goes on with 1.
    if (++gSeq == 0)
        gSeq = 1;
    // Payload layout: sequence in word 0, four three-word components in 1 to 12, cadence in 13 to
    // 20, repeat in 21, pattern in 22.
    uint16_t w[kTonePayloadWords] = {gSeq};
    for (int p = 0; p < 4; ++p)
        putPair(w + 1 + 3 * p, gCoefs[index][p]);
    memcpy(w + 13, t.cadence, sizeof t.cadence);
    w[21] = t.repeat;
    w[22] = t.pattern;
    // A repeat count of 0 plays one pass: it counts as on until its end event.
    const uint16_t on = t.repeat == 0 ? 1 : t.repeat;
    // Set before the start is sent, so that the end event of a very short tone does not find the
    // on word still 0.
    setToneOn(on, static_cast<int>(index));
    const int rv = wcTransData(0x8401, gGenerator, w, sizeof w, true, true, nullptr);
    vxLog(LOG_DEBUG, "mtStartTone- TONE_ON idx=%d toneOn=%d rv=%d\n", static_cast<int>(index), on, rv);
    return rv;
}

// The entry stays in the kCustomTone row after playing. If the update refuses it, nothing is
// started and the tone now playing goes on.
int mtStartCustomTone(const uint16_t entry[18], uint32_t mode) {
    if (mtUpdateToneTable(kCustomTone, entry) != 0)
        return -1;
    return mtStartTone(kCustomTone, mode);
}

namespace {
// Writes the chosen row to *index for the caller's log; for a digit out of range it is left alone
// and the log shows -1.
int dtmfStart(uint32_t digit, uint32_t mode, uint16_t on0, uint16_t repeat, int* index) {
    if (digit >= static_cast<uint32_t>(kDtmfEntries))
        return range();
    const int idx = audioTypeIsHandset() ? static_cast<int>(digit) : 12;
    *index = idx;
    toneStop(kDtmfGenerator);
    toneConnect(kDtmfGenerator, true, 0);
    toneConnect(kDtmfGenerator, false, mode);
    uint16_t w[kTonePayloadWords] = {};  // word 0 stays 0: DTMF has no sequence
    putPair(w + 1, gDtmf[idx].pair[0]);
    putPair(w + 4, gDtmf[idx].pair[1]);
    // Only the first on time is set; the other seven cadence words stay 0.
    w[13] = on0;
    w[21] = repeat;
    w[22] = gDtmf[idx].pattern;
    gGenerator = kDtmfGenerator;
    // The on word is 1 even for a held digit, so ToneDone accepts its end event.
    setToneOn(1, -1);
    return wcTransData(0x8401, kDtmfGenerator, w, sizeof w, true, true, nullptr);
}
}  // namespace

int mtDtmfOn(uint32_t digit, uint32_t mode) {
    if (dspVcdHandles().dtmf == 0)
        return 0;
    int idx = -1;
    // On time and repeat are both 0xFFFF, so the digit is held until mtDtmfOff.
    const int rc = dtmfStart(digit, mode, 0xFFFF, 0xFFFF, &idx);
    vxLog(LOG_DEBUG, " |<-mtDtmfOn- idx=%d conn=%x toneOn=%d, rc=%d\n", idx, mode, 1, rc);
    return rc;
}

int mtDtmfBurst(uint32_t digit, uint32_t mode, uint32_t duration) {
    if (dspVcdHandles().dtmf == 0)
        return 0;
    int idx = -1;
    // The cap keeps a burst below 0xFFFF, the on time of a held digit: a duration of 70000 becomes
    // 65534.
    const uint16_t on0 = static_cast<uint16_t>(duration > 0xFFFE ? 0xFFFE : duration);
    const int rc = dtmfStart(digit, mode, on0, 1, &idx);
    vxLog(LOG_DEBUG, "|<-mtDtmfBurst- idx=%d dur=%d toneOn=%d rc=%d\n", idx, static_cast<int>(duration), 1, rc);
    return rc;
}

int mtDtmfOff() {
    if (dspVcdHandles().dtmf == 0)
        return 0;
    const int rc = toneStop(kDtmfGenerator);
    toneConnect(kDtmfGenerator, true, 0);
    setToneOn(0, -1);
    vxLog(LOG_DEBUG, "|<-mtDtmfOff- disc=x%x\n", kDtmfGenerator);
    return rc;
}

// An end event for an endless tone changes nothing, and a late one finds the on word at 0.
// Otherwise the on word and any pending mute-off are cleared and the pacing is woken.
void ToneDone() {
    {
        std::lock_guard<std::mutex> lk(gAudioLock);
        if (gToneOn == kToneEndless)
            return;
        if (gToneOn == 0) {
            vxLog(LOG_DEBUG, "ToneDone- tone is already off\n");
            return;
        }
        gToneOn = 0;
        gMuteOffPending = false;
    }
    // These calls come after the locked block: toneCurrentIndex takes gAudioLock itself and would
    // deadlock inside it, and the wake hook runs without the lock held.
    vxLog(LOG_DEBUG, "ToneDone- resume the interrupted tone %d\n", toneCurrentIndex());
    vxLog(LOG_DEBUG, "ToneDone- play next queued tone\n");
    gAudioPacingWake();
}

void QueueMuteOff() {
    {
        std::lock_guard<std::mutex> lk(gAudioLock);
        gMuteOffPending = true;
    }
    vxLog(LOG_DEBUG, "QueueMuteOff-\n");
}

// ---- the RFC 2833 digit queue -----------------------------------------------------------

namespace {
struct DtmfSlot {
    uint8_t command, digit;
    uint16_t direction;
    uint32_t duration;
};
// One slot stays empty to tell a full ring from an empty one, so at most 23 requests wait.
constexpr int kDtmfSlots = 24;
// Marks a slot in place of its command; mtDtmfRemove steps over it.
constexpr uint8_t kVoided = 255;
// The audio-event thread's.
DtmfSlot gQueue[kDtmfSlots];
int gRead = 0, gWrite = 0;
int32_t gPendingDuration = 0;  // the duration of the request last run
}  // namespace

void dtmfQueueReset() {
    gRead = gWrite = 0;
    gPendingDuration = 0;
}

// Voided slots count too. With gWrite at 2 and gRead at 22 the result is (2 - 22 + 24) % 24 = 4.
int dtmfQueueCount() { return (gWrite - gRead + kDtmfSlots) % kDtmfSlots; }

// Command 0 stops, and does nothing when no event is active. Any other command becomes a telephone
// event if bit 2 of the direction is set; without that bit it is logged and 0 is returned.
int toneExecute(uint8_t command, uint8_t digit, uint16_t direction, uint32_t duration) {
    gPendingDuration = static_cast<int32_t>(duration);
    if (command == 0) {
        vxLog(LOG_DEBUG, "toneExecute-  DTMF_STOP");
        return rfc2833ActiveCount() > 0 ? rfc2833Event(0, digit, 0) : 0;
    }
    if (direction & 4) {
        vxLog(LOG_DEBUG, "toneExecute-  DTMF (RFC2833), digit %d, direction %d", digit, direction);
        return rfc2833Event(command, digit, static_cast<int32_t>(duration));
    }
    vxLog(LOG_DEBUG, "ftoneExecute-  DTMF (PCM, NETWORK), digit %d, start type %d", digit,
          audioTypeIsHandset() ? digit : 16);
    return 0;
}

// Runs the request at once when nothing is queued or active; otherwise it has to wait for
// mtDtmfRemove. Returns -1 with errno set only for a full ring or a failed execution.
int mtDtmfAdd(uint8_t command, uint8_t digit, uint16_t direction, uint32_t duration) {
    vxLog(LOG_DEBUG, "mtDtmfAdd cmd %d, digit %d, direction %d, duration %d\n\r", command, digit, direction,
          static_cast<int>(duration));
    const bool empty = gRead == gWrite;
    const bool active = rfc2833ActiveCount() > 0;
    if (empty && !active)
        return toneExecute(command, digit, direction, duration);
    // A duration of -1 gives the running event no target, so it would hold up the queue until
    // stopped; the new request stops it.
    if (empty && active && gPendingDuration == -1)
        rfc2833Event(0, digit, 0);
    if (!empty) {
        // A waiting command 1 is dropped by the next request of any kind, so a digit started and
        // stopped while another is active is never sent. A waiting command 2 stays.
        DtmfSlot& tail = gQueue[(gWrite + kDtmfSlots - 1) % kDtmfSlots];
        if (tail.command == 1) {
            tail.command = kVoided;
            vxLog(LOG_DEBUG, "dtmfque_VoidTail\n\r");
        }
    }
    // A stop is never queued: its work is done by the two steps above.
    if (command == 0)
        return 0;
    const int next = (gWrite + 1) % kDtmfSlots;
    if (next == gRead) {
        vxLog(LOG_ERR, "mtDtmfAdd- failed to add entry to rfc2833 tone request queue\n\r");
        errno = AUDIO_ERR_QUEUE_FULL;
        return -1;
    }
    gQueue[gWrite] = {command, digit, direction, duration};
    gWrite = next;
    vxLog(LOG_DEBUG, "dtmfque_Enque\n\r");
    return 0;
}

// Runs at most one request per call and returns its result. With two voided slots ahead of a
// digit, one call consumes all three. An empty ring gives 0.
int mtDtmfRemove() {
    vxLog(LOG_DEBUG, "mtDtmfRemove \n\r");
    while (gRead != gWrite) {
        const DtmfSlot s = gQueue[gRead];
        gRead = (gRead + 1) % kDtmfSlots;
        if (gRead == 0)
            vxLog(LOG_DEBUG, "dtmfque_Deque WRAP ----%x\n\r", static_cast<unsigned>(gRead));
        else
            vxLog(LOG_DEBUG, "dtmfque_Deque %x\n\r", static_cast<unsigned>(gRead));
        if (s.command != kVoided)
            return toneExecute(s.command, s.digit, s.direction, s.duration);
    }
    return 0;
}
