/*
 * Binds one DSP firmware engine to the simulated DSP core and gives tests and boardctl a way to
 * steer it. Attaching creates the engine and registers a table of callbacks. The core then drives
 * the engine through that table, and the engine reaches back through the DspFwIo functions.
 * Everything hangs on one global model pointer, used under the interrupt mask, so the calls made
 * with no model attached return an error or an empty value. Text commands are parsed here and
 * mostly end in the same public functions that tests call. WAV files feed the microphone taps and
 * take the speaker recordings.
 */
#include "dspfw_model.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "dsp_core.h"
#include "dspfw_codec.h"
#include "kapi.h"

namespace {

struct Model {
    DspEngine* eng = nullptr;
    // Indexed by tap, as the engine's captures are. An empty string means that no record command
    // waits on that tap, so a capture started by a test stays for the test to take.
    std::string recordPath[kDspFwTaps];  // a boardctl record waiting for its span
};
Model* g = nullptr;  // guarded by the interrupt mask, as the engine

// Masks interrupts for the length of a scope. The previous state is saved and put back, so a
// nested scope leaves interrupts masked until the outermost one ends.
struct Masked {
    unsigned long f;
    Masked() { local_irq_save(f); }
    ~Masked() { local_irq_restore(f); }
};

// ---- the DSP around the engine ----------------------------------------------------
int ioSend(void*, const DspMsg& m) { return dspCore_sendMessage(m); }
uint8_t* ioMem(void*, uint32_t addr, uint32_t len) { return dspCore_dspMemory(addr, len); }
size_t ioRingRead(void*, uint8_t* out, size_t max) { return dspCore_ringRead(out, max); }
void ioRingRestart(void*, uint32_t block) { dspCore_ringRestart(block); }
int ioIngress(void*, uint32_t ch, const DspFrameHeader& h, const uint8_t* data, size_t len) {
    return dspCore_writeIngress(ch, h, data, len);
}
void ioIdle(void*) { dspCore_setIdle(true); }

// Turns each finished boardctl capture into its file. Clearing the path makes the record one-shot:
// the next tick skips this tap until a new command names a path.
void writeRecordings() {
    for (size_t t = 0; t < kDspFwTaps; ++t) {
        if (g->recordPath[t].empty() || !dspEng_captureDone(*g->eng, static_cast<int>(t)))
            continue;
        dspFw_writeWav(g->recordPath[t], dspEng_captureTake(*g->eng, static_cast<int>(t)));
        g->recordPath[t].clear();
    }
}

// The engine callbacks use g with neither a null check nor a mask of their own. They depend on
// being registered only while g is set, and on the caller holding the mask that serialises the
// engine.
void fwStarted(void*) { dspEng_started(*g->eng); }
void fwHostMessage(void*, const DspMsg& m) { dspEng_hostMessage(*g->eng, m); }
void fwEgressFrame(void*, uint32_t ch, const uint8_t* f, size_t len) { dspEng_egressFrame(*g->eng, ch, f, len); }
void fwTick(void*) {
    // The engine runs first, so a capture that gets its last samples in this tick is written in
    // the same tick.
    dspEng_tick(*g->eng);
    writeRecordings();
}
std::string fwCommand(void*, const std::string& args) { return dspFw_command(args); }

const DspFirmwareOps kOps = {.started = fwStarted,
                             .hostMessage = fwHostMessage,
                             .egressFrame = fwEgressFrame,
                             .tick = fwTick,
                             .command = fwCommand};

int tapOf(uint16_t bit) { return dspFw_tapIndex(bit); }

// ---- WAV ----------------------------------------------------------------------------
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>(v >> (8 * i));
}
void put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v);
    s += static_cast<char>(v >> 8);
}

// ---- boardctl -------------------------------------------------------------------------
struct TapName {
    const char* name;
    uint16_t bit;
};
// Both lists use the same bits under different names: 2 is the handset as a microphone and the
// earpiece as a speaker.
const TapName kMics[] = {{"handset", 2}, {"headset", 4}, {"internal", 8}, {"external", 16}, {"bluetooth", 64}};
const TapName kSpeakers[] = {{"earpiece", 2}, {"headset", 4}, {"loudspeaker", 8}, {"external", 16}, {"bluetooth", 64}};

// Base 0 accepts decimal, 0x hex and octal with a leading 0, so "010" is 8. Signs are refused up
// front because strtoul would wrap "-1" to a huge value, and errno catches numbers too large for
// the type.
bool number(const std::string& s, unsigned long& v) {
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char* e = nullptr;
    errno = 0;
    v = std::strtoul(s.c_str(), &e, 0);
    return e && !*e && errno == 0;
}

bool real(const std::string& s, double& v) {
    char* e = nullptr;
    v = std::strtod(s.c_str(), &e);
    // strtod also accepts "inf" and "nan", which the finite check turns away.
    return !s.empty() && e && !*e && std::isfinite(v);
}

// Accepts a name from the list or the bit as a number, and returns -1 for anything else.
template <size_t N>
int tapBit(const TapName (&names)[N], const std::string& s) {
    for (const TapName& t : names)
        if (s == t.name)
            return t.bit;
    unsigned long v;
    // The range check matters because the cast drops high bits: 0x10002 would become 2 and pass as
    // a tap.
    return number(s, v) && dspFw_tapIndex(static_cast<uint16_t>(v)) >= 0 && v < 0x10000 ? static_cast<int>(v) : -1;
}

// The member pointer lets one parser serve every boolean knob. The whole set is read and written
// back, so the other knobs keep their values.
std::string onOff(const std::vector<std::string>& a, bool DspFwKnobs::*field, const char* what) {
    if (a.size() != 1 || (a[0] != "on" && a[0] != "off"))
        return std::string("error: dsp ") + what + " on|off\n";
    DspFwKnobs k = dspFw_knobs();
    k.*field = a[0] == "on";
    dspFw_setKnobs(k);
    return "0\n";
}

std::string tapCommand(const std::vector<std::string>& a) {
    const char* usage = "error: dsp tap MIC tone HZ [DBFS] | dsp tap MIC file PATH [loop] | dsp tap MIC off "
                        "(MIC: handset, headset, internal, external, bluetooth)\n";
    if (a.size() < 2)
        return usage;
    int bit = tapBit(kMics, a[0]);
    if (bit < 0)
        return usage;
    auto mic = static_cast<uint16_t>(bit);
    double hz = 0, db = -12;
    if (a[1] == "off" && a.size() == 2) {
        dspFw_tapOff(mic);
        return "0\n";
    }
    // The frequency must lie below half the sample rate, and the level may not exceed full scale.
    if (a[1] == "tone" && (a.size() == 3 || a.size() == 4) && real(a[2], hz) && hz >= 0 && hz < kDspFwRate / 2 &&
        (a.size() == 3 || (real(a[3], db) && db <= 0))) {
        // Converts dB below full scale to a peak: the default of -12 gives 32767 * 10^-0.6, about
        // 8231, and 0 gives 32767.
        dspFw_tapTone(mic, hz, 32767.0 * std::pow(10.0, db / 20.0));
        return "0\n";
    }
    if (a[1] == "file" && (a.size() == 3 || (a.size() == 4 && a[3] == "loop"))) {
        std::vector<int16_t> s;
        // The file is read before dspFw_tapSamples takes the mask, and a bad file leaves the tap
        // as it was.
        std::string why = dspFw_readWav(a[2], s);
        if (!why.empty())
            return "error: " + a[2] + ": " + why + "\n";
        dspFw_tapSamples(mic, std::move(s), a.size() == 4);
        return "0\n";
    }
    return usage;
}

std::string recordCommand(const std::vector<std::string>& a) {
    const char* usage = "error: dsp record SPEAKER MS PATH (SPEAKER: earpiece, headset, loudspeaker, external, "
                        "bluetooth; MS 1 to 600000)\n";
    unsigned long ms;
    int bit = a.size() == 3 ? tapBit(kSpeakers, a[0]) : -1;
    if (bit < 0 || !number(a[1], ms) || ms == 0 || ms > 600000 || a[2].empty() || a[2][0] != '/')
        return usage;
    int t = tapOf(static_cast<uint16_t>(bit));
    // The path and the new capture are set under one mask. A tick between them could find an older
    // capture done and write its samples to the new path.
    Masked m;
    if (!g)
        return "error: no DSP model\n";
    g->recordPath[t] = a[2];
    // Milliseconds become samples at 16 per millisecond, so 20 ms asks for 320.
    dspEng_captureStart(*g->eng, t, ms * (kDspFwRate / 1000));
    return "0\n";
}

}  // namespace

// A second attach gets -EBUSY and leaves the running model alone.
int dspFw_attach() {
    Masked m;
    if (g)
        return -EBUSY;
    DspFwIo io{.ctx = nullptr,
               .send = ioSend,
               .mem = ioMem,
               .ringRead = ioRingRead,
               .ringRestart = ioRingRestart,
               .ingress = ioIngress,
               .idle = ioIdle};
    g = new Model;
    g->eng = dspEng_create(io);
    // Registered last, so the callbacks find g and its engine in place.
    dspCore_setFirmware(&kOps, nullptr);
    return 0;
}

// Under the mask the callbacks are withdrawn and g is cleared together. The engine is destroyed
// afterwards, when neither the core nor a public function can reach it. Without a model this does
// nothing more than clear the registration.
void dspFw_detach() {
    Model* old;
    {
        Masked m;
        dspCore_setFirmware(nullptr, nullptr);
        old = g;
        g = nullptr;
    }
    if (old) {
        dspEng_destroy(old->eng);
        delete old;
    }
}

DspFwState dspFw_state() {
    Masked m;
    return g ? dspEng_state(*g->eng) : DspFwState{};
}

std::string dspFw_stateText() {
    Masked m;
    return g ? dspEng_stateText(*g->eng) : std::string();
}

DspFwKnobs dspFw_knobs() {
    Masked m;
    // Without a model the caller gets the default knobs, and dspFw_setKnobs drops what it is
    // given.
    return g ? dspEng_knobs(*g->eng) : DspFwKnobs{};
}

void dspFw_setKnobs(const DspFwKnobs& k) {
    Masked m;
    if (g)
        dspEng_knobs(*g->eng) = k;
}

int dspFw_tapTone(uint16_t micBit, double hz, double amplitude) {
    Masked m;
    int t = tapOf(micBit);
    if (!g || t < 0)
        return -EINVAL;
    dspEng_tapTone(*g->eng, t, hz, amplitude);
    return 0;
}

int dspFw_tapSamples(uint16_t micBit, std::vector<int16_t> samples, bool loop) {
    Masked m;
    int t = tapOf(micBit);
    if (!g || t < 0)
        return -EINVAL;
    dspEng_tapSamples(*g->eng, t, std::move(samples), loop);
    return 0;
}

int dspFw_tapOff(uint16_t micBit) {
    Masked m;
    int t = tapOf(micBit);
    if (!g || t < 0)
        return -EINVAL;
    dspEng_tapOff(*g->eng, t);
    return 0;
}

int dspFw_captureStart(uint16_t speakerBit, size_t samples) {
    Masked m;
    int t = tapOf(speakerBit);
    if (!g || t < 0)
        return -EINVAL;
    // Cancels a waiting boardctl record on this speaker. Otherwise the tick would take the
    // finished samples for that file before the test could.
    g->recordPath[t].clear();
    dspEng_captureStart(*g->eng, t, samples);
    return 0;
}

bool dspFw_captureDone(uint16_t speakerBit) {
    Masked m;
    int t = tapOf(speakerBit);
    return g && t >= 0 && dspEng_captureDone(*g->eng, t);
}

std::vector<int16_t> dspFw_captureTake(uint16_t speakerBit) {
    Masked m;
    int t = tapOf(speakerBit);
    if (!g || t < 0)
        return {};
    return dspEng_captureTake(*g->eng, t);
}

// Returns an empty string on success, else the reason. The samples are replaced only once a data
// chunk with an accepted format before it is found.
std::string dspFw_readWav(const std::string& path, std::vector<int16_t>& out) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0 && bytes.size() < (64u << 20);)
        bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t size = bytes.size();
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return "not a WAV file";
    bool fmtOk = false;
    for (size_t at = 12; at + 8 <= size;) {
        uint32_t len = le32(p + at + 4);
        const uint8_t* body = p + at + 8;
        // What the file really holds after the chunk header. The length field may claim more, so
        // reads are bounded by this.
        size_t room = size - at - 8;
        if (std::memcmp(p + at, "fmt ", 4) == 0) {
            if (len < 16 || room < 16)
                return "a short format chunk";
            fmtOk = le16(body) == 1 && le16(body + 2) == 1 && le32(body + 4) == kDspFwRate && le16(body + 14) == 16;
            if (!fmtOk)
                return "not 16-bit mono PCM at 16 kHz";
        } else if (std::memcmp(p + at, "data", 4) == 0) {
            if (!fmtOk)
                return "data before its format";
            // A cut-off file yields the samples it has, and an odd last byte is dropped: 5 bytes
            // give 2 samples.
            size_t n = std::min<size_t>(len, room) / 2;
            out.resize(n);
            for (size_t i = 0; i < n; ++i)
                out[i] = static_cast<int16_t>(le16(body + 2 * i));
            return "";
        }
        // Chunks are padded to an even length that the field does not count: a length of 5 moves
        // on by 8 + 5 + 1 = 14.
        at += 8 + static_cast<size_t>(len) + (len & 1);
    }
    return "no data chunk";
}

bool dspFw_writeWav(const std::string& path, const std::vector<int16_t>& samples) {
    std::string s = "RIFF";
    auto dataLen = static_cast<uint32_t>(2 * samples.size());
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36. One second of sound is 32000 data bytes, so 32036 is stored.
    put32(s, 36 + dataLen);
    s += "WAVEfmt ";
    put32(s, 16);
    put16(s, 1);
    put16(s, 1);
    put32(s, kDspFwRate);
    put32(s, 2 * kDspFwRate);
    put16(s, 2);
    put16(s, 16);
    s += "data";
    put32(s, dataLen);
    for (int16_t v : samples)
        put16(s, static_cast<uint16_t>(v));
    // Whole or not at all: a reader waiting for the file finds it complete.
    std::string tmp = path + ".part";
    // O_TRUNC clears what an earlier attempt left under this name, and O_NOFOLLOW refuses a
    // symbolic link there.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size());
    // close stands first so that the descriptor is released even when the write came up short.
    ok = close(fd) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Splits the line at white space, so a path cannot contain blanks. An empty answer means that
// there is no model or the command is not one of these; accepted settings answer "0" and refusals
// start with "error:".
std::string dspFw_command(const std::string& args) {
    std::istringstream in(args);
    std::string cmd;
    in >> cmd;
    std::vector<std::string> a;
    for (std::string w; in >> w;)
        a.push_back(w);
    {
        // The mask covers only this check; each command below takes it again where it touches the
        // model.
        Masked m;
        if (!g)
            return "";
    }
    if (cmd == "model")
        return dspFw_stateText();
    if (cmd == "tap")
        return tapCommand(a);
    if (cmd == "record")
        return recordCommand(a);
    if (cmd == "start-ack")
        return onOff(a, &DspFwKnobs::startAck, "start-ack");
    if (cmd == "replies")
        return onOff(a, &DspFwKnobs::replies, "replies");
    unsigned long x = 0, y = 0;
    if (cmd == "error-word") {
        // With one argument y stays 0, which makes the error word apply to every command.
        if (a.empty() || a.size() > 2 || !number(a[0], x) || x > 0xFFFF || (a.size() == 2 && (!number(a[1], y) || y > 0xFFFF)))
            return "error: dsp error-word WORD [COMMAND] (0 turns it off)\n";
        DspFwKnobs k = dspFw_knobs();
        k.errorWord = static_cast<uint16_t>(x);
        k.errorCommand = static_cast<uint16_t>(y);
        dspFw_setKnobs(k);
        return "0\n";
    }
    if (cmd == "battery") {
        if (a.size() != 1 || !number(a[0], x) || x > 0xFFFF)
            return "error: dsp battery LEVEL (0 to 65535)\n";
        DspFwKnobs k = dspFw_knobs();
        k.battery = static_cast<uint16_t>(x);
        dspFw_setKnobs(k);
        return "0\n";
    }
    if (cmd == "late") {
        if (a.size() != 2 || !number(a[0], x) || x >= kDspChannels || !number(a[1], y) || y > 0xFFFF)
            return "error: dsp late CHANNEL(0-2) COUNT\n";
        Masked m;
        uint8_t* c = dspCore_dspMemory(dspCore_egressCtrl(static_cast<uint32_t>(x)), sizeof(DspEgressCtrl));
        if (!c || dspCore_state().phase != DSP_CORE_RUNNING)
            return "error: the DSP is not running\n";
        // Adds to the channel's counter in DSP memory rather than setting it, under the mask taken
        // above. The sum is cut to 16 bits, so 65535 plus 2 becomes 1.
        dspRecSet16(c, kEgLate, static_cast<uint16_t>(dspRecGet16(c, kEgLate) + y));
        return "0\n";
    }
    return "";
}
