// AudioEventDispatch: one table indexed by the code, each entry with the
// bytes of the argument area it reads; the handlers turn events into MT
// client calls, ring plays, LED and GUI updates and replies.
#include "vx_audev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "cfg_record.h"
#include "mosk_audio.h"
#include "mosk_gui.h"
#include "mosk_status.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "voxhub_streams.h"
#include "vxlog.h"

namespace {

// One received event, checked against its entry before the handler runs.
struct Ev {
    // The low byte of the sender's id, cut by AudioEventDispatch. The open handlers pass it on as
    // the first argument word.
    uint32_t client;
    uint32_t code;
    // Borrowed from the caller of AudioEventDispatch, with no promise of alignment, which is why
    // the readers below use memcpy.
    const uint8_t* area;
    size_t len;
    // Sampled once before the handler starts, so a handler that sleeps keeps deciding on the state
    // at arrival.
    uint32_t callState;
    // Reads word i, or 0 when it doesn't lie wholly inside the area: with len 10, w(1) reads bytes
    // 4 to 7, while w(2) would need 12 bytes and gives 0. Handlers can therefore read optional
    // words without a length test.
    uint32_t w(size_t i) const {
        uint32_t v = 0;
        if (4 * i + 4 <= len)
            memcpy(&v, area + 4 * i, 4);
        return v;
    }
    // Like w(), but takes a byte offset, for fields that follow a 16-bit one or are easier to
    // count in bytes.
    uint32_t at(size_t byte) const {
        uint32_t v = 0;
        if (byte + 4 <= len)
            memcpy(&v, area + byte, 4);
        return v;
    }
    uint16_t u16(size_t byte) const {
        uint16_t v = 0;
        if (byte + 2 <= len)
            memcpy(&v, area + byte, 2);
        return v;
    }
    // There is no bounds check here. The pointer is a terminated string only because the
    // dispatcher looked for a NUL from the entry's textAt, so the byte given here must be the one
    // in the table.
    const char* text(size_t byte) const { return reinterpret_cast<const char*>(area + byte); }
};

using Handler = void (*)(const Ev& e);
// 0 can't be the marker, because some events have their text at byte 0.
constexpr uint8_t kNoText = 0xFF;
struct Entry {
    Handler fn;
    // The dispatcher drops shorter events, which is what lets handlers index area directly or copy
    // fixed blocks out of it.
    uint16_t minLen;  // bytes of the area the handler reads
    uint8_t textAt;   // a NUL-terminated text from this byte, or kNoText
};

const AudEnv& E() { return audEnv(); }
AudState& St() { return audState(); }

int mt(uint32_t cmd, std::initializer_list<uint32_t> a = {}) {
    return E().mt(cmd, a.begin(), static_cast<uint32_t>(a.size()), nullptr, 0, nullptr, 0);
}
uint32_t u(int v) { return static_cast<uint32_t>(v); }

uint32_t vol(int index) { return audVolume(AUD_VOL_VOICE, index); }
int value(int index) { return E().value(index); }

// Gives the index of the stored setting that holds a path's volume: path 1 gives 23, and the three
// paths 4, 5 and 6 share 24. An unknown path falls back to 19, the setting of path 2.
int valueIndexOfPath(int path) {
    switch (path) {
        case 2: return 19;
        case 1: return 23;
        case 7: return 26;
        case 0: return 20;
        case 4: case 5: case 6: return 24;
        default: return 19;
    }
}

// Replies go where w1 says, with the size w0 asks for but never more than the code's body.
void reply(const Ev& e, const void* body, size_t bodySize) {
    // A request for 1000 bytes of a 256-byte body sends 256, and one for 40 sends the first 40.
    // The event code travels as the message type, so the requester can pick out its answer.
    // Entries whose handler replies must require at least two words, or the queue number would
    // read as 0.
    const size_t size = std::min<size_t>(e.w(0), bodySize);
    if (E().sendReply(static_cast<int>(e.w(1)), static_cast<long>(e.code), body, size) != 0)
        vxLog(LOG_WARNING, "audio event %u: reply to queue %d not sent: %s\n", e.code, static_cast<int>(e.w(1)),
              strerror(errno));
}

// Starts the interval that toneGap() measures. Handlers that start a sound call it after the
// start.
void noteTime() { St().lastToneMs = E().nowMs(); }

// Keeps at least 30 ms between the last noted sound and the stop that follows: 12 ms after the
// start it sleeps 18 more. The sleep blocks the calling thread.
void toneGap() {
    const uint64_t since = E().nowMs() - St().lastToneMs;
    if (since < 30)
        E().sleepMs(static_cast<uint32_t>(30 - since));
}

// Side tone is on for path 0 only. evKeyTone uses a wider rule of its own.
void sideToneForPath(int path) { mt(MT_SIDE_TONE, {path == 0 ? 1u : 0u}); }

void waitRingerStop() {
    if (!St().ringPlaying)
        return;
    // Cleared before the wait, so the stop is done once per flag. With the flag at 0 the whole
    // function costs nothing.
    St().ringPlaying = 0;
    vxLog(LOG_INFO, "wait and stop ringer \n");
    E().sleepMs(200);
    mt(MT_STOP_RINGER);
    // During a call the audio path is sent again after the ringer stop, then the side tone that
    // belongs to it. The path comes from audioPath() and not from the state's own copy.
    if (E().callOn()) {
        const int path = E().audioPath();
        mt(MT_AUDIO_PATH, {u(path), u(-1)});
        sideToneForPath(path);
    }
}

// ---- paths and volumes --------------------------------------------------------

void setPath(int path, uint32_t volume, bool sideTone, const char* text, uint32_t logged) {
    // Path first, then its volume and side tone. The state's path is updated last, and later
    // volume, ring and key events choose their target by it.
    mt(MT_AUDIO_PATH, {u(path), u(-1)});
    mt(MT_SET_VOLUME, {u(path), volume, 0});
    mt(MT_SIDE_TONE, {sideTone ? 1u : 0u});
    St().path = path;
    vxLog(LOG_INFO, "%s Path has been set !!!, vol=%d\n", text, static_cast<int>(logged));
}

void evSpeaker(const Ev&) {
    // Two steps: the stored setting holds a volume index, and the voice table turns that index
    // into the level sent. The handset and headset handlers do the same with settings 20 and 23.
    const uint32_t v = vol(value(19));
    setPath(2, v, false, "SPEAKER", v);
}
void evHandset(const Ev&) {
    const uint32_t v = vol(value(20));
    setPath(0, v, true, "HANDSET", v);
}
void evHeadset(const Ev& e) {
    // In call state 4 the event is dropped, so neither the MT side nor the state's path changes.
    if (e.callState == 4)
        return;
    const uint32_t v = vol(value(23));
    setPath(1, v, true, "HEADSET", v);
}
void evDockSpeaker(const Ev& e) {
    if (e.callState == 4)
        return;
    const uint32_t v = audVolume(AUD_VOL_DOCK_SPEAKER, value(24));
    setPath(6, v, false, "DOCSPEAKER", v);
}
void evBtHeadset(const Ev&) { setPath(7, vol(3), false, "BT HEADSET", vol(value(23))); }

void evRingVolume(const Ev& e) {
    const uint32_t r = audVolume(AUD_VOL_RING, static_cast<int>(e.w(0)));
    // Volume kind 3 carries two levels, ring and headset ring. The event brings just one of them,
    // so the other is taken from its stored setting again; otherwise this call would overwrite it.
    const uint32_t h = audVolume(AUD_VOL_HSRING, value(22));
    mt(MT_SET_VOLUME, {3, r, h});
    vxLog(LOG_INFO, ">>> ring volume = %d / %d headset ring %d / %d \n", static_cast<int>(e.w(0)),
          static_cast<int>(r), value(22), static_cast<int>(h));
}
void evHeadsetRingVolume(const Ev& e) {
    const uint32_t h = audVolume(AUD_VOL_HSRING, static_cast<int>(e.w(0)));
    // The mirror case of evRingVolume: the headset ring level is new, and the ring level is read
    // from setting 21.
    mt(MT_SET_VOLUME, {3, audVolume(AUD_VOL_RING, value(21)), h});
    vxLog(LOG_INFO, ">>> headset ring volume = %d / %d\n", static_cast<int>(e.w(0)), static_cast<int>(h));
}
void evDockRingVolume(const Ev& e) {
    GlobalModeSettings g{};
    // The dock volume is held back only when all of these hold: headset path, call state 4, and a
    // mode record that was read and has its ring output set. A failed read lets the volume
    // through.
    if (St().path == 1 && e.callState == 4 && E().globalMode(&g) == 1 && g.ringOutput != 0)
        return;
    const uint32_t r = audVolume(AUD_VOL_DOCK_RING, static_cast<int>(e.w(0)));
    mt(MT_SET_VOLUME, {3, r, audVolume(AUD_VOL_HSRING, value(22))});
    vxLog(LOG_INFO, ">>> DocRing volume = %d / %d\n", static_cast<int>(e.w(0)), static_cast<int>(r));
}

// Codes 6 and 7 follow the path: the headset and BT paths take their own kind.
void voiceVolume(const Ev& e, uint32_t kind, const char* text) {
    const uint32_t v = vol(static_cast<int>(e.w(0)));
    // The kind numbers match the path numbers. A speaker volume event on path 1 is sent as kind 1,
    // and on path 7 as kind 7; on other paths the kind of the event stays.
    if (St().path == 1) {
        kind = 1;
        text = "headset";
    } else if (St().path == 7) {
        kind = 7;
        text = "BT headset";
    }
    mt(MT_SET_VOLUME, {kind, v, 0});
    vxLog(LOG_INFO, ">>> %s volume = %d / %d\n", text, static_cast<int>(e.w(0)), static_cast<int>(v));
}
void evSpeakerVolume(const Ev& e) { voiceVolume(e, 2, "speaker"); }
void evHandsetVolume(const Ev& e) { voiceVolume(e, 0, "handset"); }
void evHeadsetVolume(const Ev& e) {
    const uint32_t v = vol(static_cast<int>(e.w(0)));
    mt(MT_SET_VOLUME, {1, v, 0});
    vxLog(LOG_INFO, ">>> headset volume = %d / %d\n", static_cast<int>(e.w(0)), static_cast<int>(v));
}
void evBtVolume(const Ev& e) {
    const uint32_t v = vol(static_cast<int>(e.w(0)));
    mt(MT_SET_VOLUME, {7, v, 0});
    vxLog(LOG_INFO, ">>> BT headset volume = %d / %d\n", static_cast<int>(e.w(0)), static_cast<int>(v));
}
void evDockSpeakerVolume(const Ev& e) {
    const uint32_t v = audVolume(AUD_VOL_DOCK_SPEAKER, static_cast<int>(e.w(0)));
    mt(MT_SET_VOLUME, {6, v, 0});
    vxLog(LOG_INFO, ">>> dock speaker volume = %d / %d\n", static_cast<int>(e.w(0)), static_cast<int>(v));
}

void evSteps(const Ev& e) {
    // As in voiceVolume(), speaker and handset requests turn to kind 1 on the headset path. Here
    // path 7 has no such redirection.
    const bool headset = St().path == 1;
    uint32_t kind = 0;
    switch (e.code) {
        case AUD_EV_STEPS_RING: kind = 3; break;
        case AUD_EV_STEPS_SPEAKER: kind = headset ? 1 : 2; break;
        case AUD_EV_STEPS_HANDSET: kind = headset ? 1 : 0; break;
        case AUD_EV_STEPS_HEADSET: kind = 1; break;
        case AUD_EV_STEPS_DOCK: kind = 6; break;
        case AUD_EV_STEPS_BT: kind = 7; break;
        // Only the general steps event gets here. Its entry requires one word, while the
        // fixed-kind codes need no argument at all.
        default: kind = e.w(0); break;
    }
    mt(MT_VOLUME_STEPS, {kind});
}
void evSetVolume(const Ev& e) {
    // Word 0 is the kind as sent. Both indexes go through the voice table whatever the kind is.
    mt(MT_SET_VOLUME, {e.w(0), vol(static_cast<int>(e.w(1))), vol(static_cast<int>(e.w(2)))});
}
void evVolumeDefault(const Ev& e) { mt(MT_VOLUME_DEFAULT, {vol(static_cast<int>(e.w(0)))}); }
void evGetVolumeDefault(const Ev& e) { mt(MT_GET_VOLUME_DEFAULT, {vol(static_cast<int>(e.w(0)))}); }
void evSideTone(const Ev& e) { mt(MT_SIDE_TONE, {e.w(0)}); }
void evAudioPath(const Ev& e) { mt(MT_AUDIO_PATH, {e.w(0), e.w(1)}); }
void evMixOn(const Ev& e) { mt(MT_MIX_ON, {e.w(0), e.w(1), e.w(2)}); }
void evMixOff(const Ev& e) { mt(MT_MIX_OFF, {e.w(0), e.w(1), e.w(2)}); }
void evMute(const Ev& e) {
    mt(MT_MUTE, {e.w(0)});
    // Posted after the mute call, so the GUI is told once the request has been made.
    E().guiPost(GUIQ_AUDIO_STATUS, nullptr);
}

// ---- ring files ---------------------------------------------------------------

bool present(const char* path) {
    struct stat sb {};
    // lstat does not follow a link, so a symbolic link counts as missing, and so does an empty
    // file. The callers then fetch the file or give up.
    return lstat(path, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0;
}

// Fetches a missing ring file by its name into "<dir><name>.tmp" (made here, exclusively),
// then moves it into place. 0 fetched.
int fetchRing(const char* path) {
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    char tmp[300];
    // A name that would be cut off is refused, since the shortened path would name a different
    // file.
    if (snprintf(tmp, sizeof tmp, "%s%s.tmp", audAudioDir(), name) >= static_cast<int>(sizeof tmp))
        return -1;
    // O_EXCL makes the open fail if the temporary file already exists, and O_NOFOLLOW refuses a
    // link in its place. Only the creation matters here: the descriptor is closed at once and
    // fetch gets the name.
    const int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        vxLog(LOG_ERR, "loading file <%s> failed !!\n", name);
        return -1;
    }
    close(fd);
    // The file must have arrived and be non-empty before rename puts it at its final path, so that
    // path never shows a partly loaded file. The unlink on failure is needed for the next attempt,
    // which the exclusive open would otherwise refuse.
    if (E().fetch(name, tmp) != 0 || !present(tmp) || rename(tmp, path) != 0) {
        unlink(tmp);
        vxLog(LOG_ERR, "loading file <%s> failed !!\n", name);
        return -1;
    }
    return 0;
}

// What differs between the ring events that share playRing().
struct RingPlay {
    const char* tag;  // the number of the log lines
    // These become words 0, 1 and 3 of the ringer start call.
    uint32_t mode, once, format;
    // When false, the two levels below are ignored and playRing() takes the current stored
    // settings.
    bool volumeGiven;
    uint32_t ringVol, hsRingVol;
};

uint32_t ringVolumeNow() {
    // Input 2 decides between the normal ring setting (21) and the dock ring setting (25), each
    // with its own volume table.
    return E().gpioStat(2) != 0 ? audVolume(AUD_VOL_RING, value(21)) : audVolume(AUD_VOL_DOCK_RING, value(25));
}

// Plays a ring file that is there (or fetched): the volumes, a pending ringer stop, the ringer.
bool playRing(const RingPlay& p, const char* path) {
    // Checked before anything is touched, so an unsupported file leaves a running ringer and the
    // volumes as they are.
    if (!vxImpl.ringFilePlayable(path)) {
        vxLog(LOG_WARNING, "%s: ringer file %s not supported\n", p.tag, path);
        return false;
    }
    vxLog(LOG_INFO, "%s: play file: %s\n", p.tag, path);
    const uint32_t ring = p.volumeGiven ? p.ringVol : ringVolumeNow();
    const uint32_t hsRing = p.volumeGiven ? p.hsRingVol : audVolume(AUD_VOL_HSRING, value(22));
    // The old ringer has to end before the new volumes and start go out. During a call this step
    // also sends the audio path again, which is another reason to set the volumes after it.
    waitRingerStop();
    mt(MT_SET_VOLUME, {3, ring, hsRing});
    const uint32_t w[5] = {p.mode, p.once, 2, p.format, 0};
    // The path is sent with its NUL, hence the + 1 on the length.
    E().mt(MT_START_RINGER, w, 5, path, static_cast<uint32_t>(strlen(path) + 1), nullptr, 0);
    // A stop that arrives right after this start is delayed by toneGap().
    noteTime();
    mt(MT_SIDE_TONE, {St().path == 0 ? 1u : 0u});
    return true;
}

void evRingPlay1(const Ev& e) {
    // Byte 0 is the mode and the name starts at byte 1, so the entry asks for two bytes: the mode
    // and at least a NUL.
    const uint32_t mode = e.area[0];
    const char* name = e.text(1)[0] ? e.text(1) : "ring.raw";
    char path[256];
    char l16[256];
    snprintf(l16, sizeof l16, "%sring.l16", audAudioDir());
    uint32_t format = 16;
    // If ring.l16 exists in the audio directory it wins over the name in the event, and the format
    // changes from 16 to 176.
    if (present(l16)) {
        snprintf(path, sizeof path, "%s", l16);
        format = 176;
    } else if (audRingPath(name, false, path, sizeof path) != 0) {
        return;
    } else if (!present(path) && fetchRing(path) != 0) {
        // When the named file can't be fetched, the path is rebuilt for ring.raw, and playRing()
        // decides whether that one can be played.
        audRingPath("ring.raw", false, path, sizeof path);
    }
    // Remembered before the play attempt, so the state holds this path even if playRing() refuses
    // the file.
    snprintf(St().ringPath, sizeof St().ringPath, "%s", path);
    playRing(RingPlay{"1", mode, 0, format, false, 0, 0}, path);
}

void evRingPlaySaved(const Ev& e) {
    char name[81] = {};
    // The two codes differ only in the name length they accept, 80 or 50 characters. The array has
    // 81 bytes, so the terminator at name[size] fits in both cases.
    const size_t size = e.code == AUD_EV_RING_PLAY_SAVED ? 80 : 50;
    if (E().savedRingName(name, size + 1) != 0)
        name[0] = 0;
    name[size] = 0;
    char path[256];
    if (audRingPath(name[0] ? name : "ring.raw", false, path, sizeof path) != 0)
        return;
    // Unlike evRingPlay1, there is no second choice here: if the fetch fails, nothing is played.
    if (!present(path) && fetchRing(path) != 0)
        return;
    // The dock volume is chosen by path 6 here, not by the input that ringVolumeNow() looks at.
    const uint32_t ring =
        St().path == 6 ? audVolume(AUD_VOL_DOCK_RING, value(25)) : audVolume(AUD_VOL_RING, value(21));
    vxLog(LOG_INFO, ">>> AUD_RING_PLAY_SAVED: %d, vol: %d\n", static_cast<int>(e.code), static_cast<int>(ring));
    snprintf(St().ringPath, sizeof St().ringPath, "%s", path);
    playRing(RingPlay{"4", 2, 1, 16, true, ring, audVolume(AUD_VOL_HSRING, value(22))}, path);
}

void evRingPlayPath(const Ev& e) {
    char path[256];
    if (audRingPath(e.text(0)[0] ? e.text(0) : "ring.raw", true, path, sizeof path) != 0)
        return;
    // The LED changes as soon as the name gives a path, before it is known whether the file exists
    // or can be fetched.
    setLedSlot(0, 5, 0, 0);
    // Set ahead of playRing(), so its waitRingerStop() does the full 200 ms wait and ringer stop
    // before the new start, and clears the flag again.
    St().ringPlaying = 1;
    if (!present(path) && fetchRing(path) != 0)
        return;
    const uint32_t ring =
        St().path == 6 ? audVolume(AUD_VOL_DOCK_RING, value(25)) : audVolume(AUD_VOL_RING, value(21));
    snprintf(St().ringPath, sizeof St().ringPath, "%s", path);
    playRing(RingPlay{"3", 2, 1, 16, true, ring, audVolume(AUD_VOL_HSRING, value(22))}, path);
}

void evRingPlayVolume(const Ev& e) {
    if (e.callState == 4)
        return;
    // Byte 0 is used directly as the level for both ring and headset ring, without a volume table.
    // This event neither fetches a missing file nor updates the remembered ring path.
    const uint32_t v = e.area[0];
    char path[256];
    if (audRingPath(e.text(1), false, path, sizeof path) != 0 || !present(path))
        return;
    vxLog(LOG_INFO, "2: play file: %s, vol = %d\n", path, static_cast<int>(v));
    playRing(RingPlay{"2", 2, 1, 16, true, v, v}, path);
}

void evRingPlayAnswer(const Ev& e) {
    const uint32_t cmd = e.w(2);
    // Commands 3 and 4 only pause (1) or resume (0) the PCM ring. They return without a reply.
    if (cmd == 3 || cmd == 4) {
        vxImpl.pcmRingPause(cmd == 3 ? 1 : 0);
        return;
    }
    // After the reply's two words: w2 the command, a u16 at 6 the format, the text from 8.
    char path[256];
    // Those offsets count from after the two reply words (8 bytes), so the format is at area byte
    // 14 and the text at 16. The entry requires 17 bytes, enough for an empty text.
    const bool named = audRingPath(e.text(16), true, path, sizeof path) == 0;
    const uint32_t format = e.u16(14);
    if (cmd == 2) {
        uint32_t status = 0;
        // Command 2 plays the ring once more, and only while the flag set by an earlier start is
        // still up and the call state is not 4. A skipped play is answered with status 0, the same
        // as a successful one.
        if (!St().ringPlaying || e.callState == 4) {
            vxLog(LOG_INFO, "Ringing, skip\n");
        } else if (named) {
            vxLog(LOG_INFO, "10: play file: cmd %d %s\n", static_cast<int>(cmd), path);
            const uint32_t w[5] = {2, 1, 2, format, 0};
            const int rc = E().mt(MT_START_RINGER, w, 5, path, static_cast<uint32_t>(strlen(path) + 1), nullptr, 0);
            status = rc < 0 ? 1u : 0u;
        }
        // The status appears twice, in words 0 and 2. Only a failed ringer start makes it 1.
        const uint32_t body[3] = {status, 1, status};
        vxLog(LOG_INFO, "rsp %x %x %d\n", body[0], body[1], static_cast<int>(body[2]));
        reply(e, body, sizeof body);
        return;
    }
    // Commands other than 2, 3 and 4 are a first start: volumes, ringer, side tone off, reply,
    // then the playing flag.
    GlobalModeSettings g{};
    const bool ringOutput = E().globalMode(&g) == 1 && g.ringOutput != 0;
    uint32_t ring = ringVolumeNow(), hsRing = audVolume(AUD_VOL_HSRING, value(22));
    // On the headset path with ring output set, the level for setting 21 comes from the voice
    // table and not the ring table.
    if (St().path == 1 && ringOutput) {
        ring = vol(value(21));
        hsRing = audVolume(AUD_VOL_HSRING, value(22));
    }
    mt(MT_SET_VOLUME, {3, ring, hsRing});
    vxLog(LOG_INFO, ">>> AudioPath: %d, vol: %d, output: %d\n", static_cast<int>(St().path), static_cast<int>(ring),
          ringOutput ? 1 : 0);
    if (named) {
        vxLog(LOG_INFO, "10: play file: cmd %d %s\n", static_cast<int>(cmd), path);
        const uint32_t w[5] = {2, 1, 2, format, 0};
        E().mt(MT_START_RINGER, w, 5, path, static_cast<uint32_t>(strlen(path) + 1), nullptr, 0);
    }
    mt(MT_SIDE_TONE, {0});
    const uint32_t body[1] = {0};
    reply(e, body, sizeof body);
    // From here on command 2 may repeat the ring, and the next waitRingerStop() has something to
    // stop.
    St().ringPlaying = 1;
}

void evRingStop(const Ev& e) {
    // In call state 4 the two tone-stop codes are ignored. The ring stop is still carried out.
    if ((e.code == AUD_EV_TONE_STOP || e.code == AUD_EV_TONE_STOP_B) && e.callState == 4)
        return;
    toneGap();
    if (e.code == AUD_EV_RING_STOP) {
        // Both ring levels go to 0 before the stop, so the ringer is already silent when it is
        // cut.
        mt(MT_SET_VOLUME, {3, 0, 0});
        mt(MT_STOP_RINGER);
        St().ringPlaying = 0;
    } else {
        mt(MT_STOP_TONE);
    }
}

void evLocalRingStop(const Ev&) {
    // Sent before the check of the ring flag, because a ring that still waits may not have set it.
    mt(MT_VIB_STOP);  // a ring still waiting behind its vibration ends too
    if (!E().ringOn())
        return;
    // The flag is cleared before the DSP ringer is stopped, so a second stop event ends at the
    // check above.
    E().clearRingOn();
    toneGap();
    vxImpl.stopRingerDsp();
    // A call in progress gets its path and side tone back, here from the state's own path.
    if (E().callOn()) {
        mt(MT_AUDIO_PATH, {u(St().path), u(-1)});
        sideToneForPath(St().path);
    }
}

// The timed ring after the vibration: the saved request, without the vibrator policy again.
void evRingAgain(const Ev&) {
    mt(MT_RING_AGAIN);
    noteTime();
}

// ---- tones ----------------------------------------------------------------------

void evToneOff(const Ev&) {
    // Once this is 0, evTone ignores negative tone numbers until a tone has been started again.
    St().toneOn = 0;
    toneGap();
    mt(MT_STOP_TONE);
}

void evKeyTone(const Ev& e) {
    // Key tones are dropped in call states 3 and 4. evKeyToneEnd has the same test, so an ignored
    // press has no end either.
    if (e.callState == 3 || e.callState == 4)
        return;
    E().restartTimer("dspSleepTimer", 10000);
    const uint32_t on = e.w(0), key = e.w(1), burst = e.w(2);
    // Tells evKeyToneEnd how the tone was made: 3 for a burst, 4 for a tone that stays on, and 2,
    // set further down, for the file played by the ringer.
    St().keyToneMode = burst ? 3 : 4;
    waitRingerStop();
    const int path = St().path;
    const bool earPath = path == 0 || path == 1 || path == 7;
    // Keys 0 to 12 are their own index, 14 becomes 10, 15 becomes 11, and other values such as 13
    // or 20 become 12.
    uint32_t index = key == 14 ? 10 : key == 15 ? 11 : key < 13 ? key : 12;
    // With w0 set, paths other than 0, 1 and 7 use index 12 for every key.
    if (on && !earPath)
        index = 12;
    // The case with w0 at 0 and call state 0 or 2. Paths 1 and 7 get tone 12 whatever the key was,
    // and the other paths play a file through the ringer.
    if (on == 0 && (e.callState == 2 || e.callState < 1)) {
        if (path == 1 || path == 7) {
            if (burst)
                mt(MT_DTMF_BURST, {12, 1, burst});
            else
                mt(MT_DTMF_ON, {12, 1});
        } else {
            // Makes evKeyToneEnd return at once: no DTMF tone was started, so there is none to
            // switch off.
            St().keyToneMode = 2;
            GlobalModeSettings g{};
            // The level is 6 only if the mode record could be read and its keypad tone is 2.
            // Otherwise it is 3.
            const uint32_t keyVolume = E().globalMode(&g) == 1 && g.keypadTone == 2 ? 6 : 3;
            mt(MT_SET_VOLUME, {3, keyVolume, audVolume(AUD_VOL_HSRING, value(22))});
            char file[256];
            snprintf(file, sizeof file, "%sKeyPadTone.raw", audAudioDir());
            // Without the file the press stays silent, and nothing is fetched. The time and side
            // tone below are still set.
            if (present(file)) {
                const uint32_t w[5] = {2, 1, 2, 16, 0};
                E().mt(MT_START_RINGER, w, 5, file, static_cast<uint32_t>(strlen(file) + 1), nullptr, 0);
            }
        }
    } else if (burst) {
        mt(MT_DTMF_BURST, {index, 1, burst});
    } else {
        mt(MT_DTMF_ON, {index, 1});
    }
    noteTime();
    mt(MT_SIDE_TONE, {earPath ? 1u : 0u});
}

void evKeyToneEnd(const Ev& e) {
    if (e.callState == 3 || e.callState == 4 || St().keyToneMode == 2)
        return;
    toneGap();
    // The volume goes to 0 before the tone is switched off, so the cut can't be heard. Then path,
    // volume and side tone are put back in that order.
    mt(MT_SET_VOLUME, {u(St().path), 0, 0});
    mt(MT_DTMF_OFF);
    const int path = E().audioPath();
    mt(MT_AUDIO_PATH, {u(path), u(-1)});
    // The level comes from the stored setting of the current path: on path 1 that is setting 23,
    // passed through the voice table.
    mt(MT_SET_VOLUME, {u(path), vol(value(valueIndexOfPath(path))), 0});
    sideToneForPath(path);
}

void evTone(const Ev& e) {
    // The sign carries a condition. -5 plays tone 5 only while a tone is marked on, 5 plays it in
    // any case, and 0 does nothing.
    const int32_t w0 = static_cast<int32_t>(e.w(0));
    uint32_t tone = static_cast<uint32_t>(w0);
    if (w0 < 0) {
        if (!St().toneOn)
            return;
        // Negated in 64 bits, because the smallest 32-bit value has no positive counterpart:
        // -2147483648 gives 2147483648.
        tone = static_cast<uint32_t>(-static_cast<int64_t>(w0));
    } else if (w0 == 0) {
        return;
    }
    mt(MT_START_TONE, {tone, e.w(1)});
    St().toneOn = 1;
}
void evTone6(const Ev&) {
    mt(MT_START_TONE, {6, 1});
    St().toneOn = 1;
}
void evCustomTone(const Ev& e) {
    audPacingSet(1, false);
    uint32_t w[10];
    // The event supplies nine words. The tenth is a fixed 1 added here.
    for (size_t i = 0; i < 9; ++i)
        w[i] = e.w(i);
    w[9] = 1;
    E().mt(MT_CUSTOM_TONE, w, 10, nullptr, 0, nullptr, 0);
    noteTime();
}
void evTonePause(const Ev&) { audPacingSet(2, false); }
void evToneResume(const Ev&) { audPacingSet(1, true); }
void evToneEnd(const Ev& e) {
    // The tone is stopped first, with its 30 ms gap, and only then is the pacing changed.
    evToneOff(e);
    audPacingSet(3, true);
}
void evUpdateToneTable(const Ev& e) {
    uint32_t w[10];
    for (size_t i = 0; i < 10; ++i)
        w[i] = e.w(i);
    E().mt(MT_UPDATE_TONES, w, 10, nullptr, 0, nullptr, 0);
}
void evDtmfOn(const Ev& e) { mt(MT_DTMF_ON, {e.w(0), e.w(1)}); }
void evDtmfOff(const Ev&) { mt(MT_DTMF_OFF); }
void evDtmfBurst(const Ev& e) { mt(MT_DTMF_BURST, {e.w(0), e.w(1), e.w(2)}); }
void evRingOutput(const Ev& e) { mt(MT_RING_OUTPUT, {e.w(0)}); }
void evEventVolume(const Ev& e) { mt(MT_EVENT_VOLUME, {e.w(0)}); }

// ---- the DSP side ---------------------------------------------------------------

void evMtStart(const Ev&) { mt(MT_START); }
void evMtStop(const Ev&) { mt(MT_STOP); }
void evGetVersion(const Ev& e) {
    // The result of the call is the answer itself, so a negative return reaches the requester as
    // the same bits.
    const uint32_t v = static_cast<uint32_t>(mt(MT_GET_VERSION));
    reply(e, &v, sizeof v);
}
void evSetLocalIp(const Ev& e) { mt(MT_SET_LOCAL_IP, {e.w(0)}); }
void evLastError(const Ev&) { vxLog(LOG_INFO, "last error %d\n", vxLastError); }
void evEgQuery(const Ev& e) { mt(MT_EG_QUERY, {e.w(0)}); }
void evInQuery(const Ev& e) { mt(MT_IN_QUERY, {e.w(0)}); }

// The event and the MT call number the two directions the opposite way round. 1 and 2 change
// places and other values pass unchanged, for both egress and ingress opens.
uint32_t swapDirection(uint32_t d) { return d == 1 ? 2 : d == 2 ? 1 : d; }

void evOpenEgress(const Ev& e) {
    // The event's area and audio variable 3 laid over it from byte 20: 20 + 1980 bytes.
    uint8_t area[20 + 1980] = {};
    // The table requires just the first 20 bytes of this event. The copy is bounded, and the
    // fields from byte 20 on are meant to come from the audio variable.
    memcpy(area, e.area, std::min<size_t>(e.len, sizeof area));
    // A block marked as taken is released once it has been copied: its four head bytes are written
    // back with the mark cleared. The mark's index must therefore stay below 4.
    if (E().audioVar(3, 1980, area + 20) == 0 && area[20 + VX_EGRESS_VAR_TAKEN] != 0) {
        // Copied: the writer may fill the block for the next open.
        uint8_t head[4];
        memcpy(head, area + 20, sizeof head);
        head[VX_EGRESS_VAR_TAKEN] = 0;
        if (E().audioVarSet)
            E().audioVarSet(3, sizeof head, head);
    }
    // A second view over the merged bytes, so the same readers work on the combined area. Reading
    // through e instead would miss the variable.
    Ev x = e;
    x.area = area;
    x.len = sizeof area;
    uint32_t a[MT_EG_ARGS] = {};
    a[0] = e.client;
    for (size_t i = 0; i < 5; ++i)
        a[1 + i] = x.w(i);
    a[6] = x.u16(20);
    a[7] = x.at(28);
    a[8] = x.at(32);
    a[9] = x.u16(36);
    a[10] = x.u16(38);
    // Key and salt are 16 bytes each, eight words in all, which lie between a[10] and a[19]. Their
    // position in the area is fixed by the offsets 40 and 56.
    memcpy(&a[MT_EG_KEY], area + 40, 16);
    memcpy(&a[MT_EG_SALT], area + 56, 16);
    a[19] = x.at(72);
    a[20] = swapDirection(x.at(76));
    a[21] = x.at(80);
    uint32_t port = 0;
    const int rc = E().mt(MT_OPEN_EG, a, MT_EG_ARGS, nullptr, 0, &port, sizeof port);
    // Only a successful open counts. The channel it returns is the fallback that channelOf() uses
    // when a request names no stream.
    if (rc >= 0) {
        St().lastChannel = rc;
        ++St().egOpens;
    }
}

// Copies the channel's statistics into the saved table. Channels 0 to 6 are accepted, so that
// table needs seven rows; -1 from the lookup is ignored.
void refreshSaved(int channel) {
    if (channel < 0 || channel > 6)
        return;
    const uint32_t w = static_cast<uint32_t>(channel);
    E().mt(MT_STREAM_STATS, &w, 1, nullptr, 0, St().saved[channel], sizeof St().saved[channel]);
}

void evCloseEgress(const Ev& e) {
    // Done before the close, while the channel can still be found by its stream.
    refreshSaved(vxImpl.channelOfStream(e.w(0), e.w(1)));
    mt(MT_CLOSE_EG, {e.w(0), e.w(1), e.w(2)});
}

void setLocalAddress() {
    // When no address can be read nothing is sent, and the open that follows still goes ahead.
    uint32_t address = 0;
    if (E().localAddress(&address) == 0)
        mt(MT_SET_LOCAL_IP, {address});
}

void evOpenIngress(const Ev& e) {
    vxLog(LOG_INFO, "OpenInCh- keyLen=%d saltLen=%d max_len=%d\n", e.u16(40), e.u16(42), 16);
    setLocalAddress();
    uint32_t a[MT_IN_ARGS] = {};
    a[0] = e.client;
    for (size_t i = 0; i < 4; ++i)
        a[1 + i] = e.w(i);
    // Widened with its sign: 0xFFFF arrives as 0xFFFFFFFF (-1), while 101 stays 101.
    a[5] = static_cast<uint32_t>(static_cast<int16_t>(e.u16(16)));
    // Five words from bytes 20 to 39. They are read by byte offset because the 16-bit field at 16
    // breaks the word sequence.
    for (size_t i = 0; i < 5; ++i)
        a[6 + i] = e.at(20 + 4 * i);
    a[11] = e.u16(40);
    a[12] = e.u16(42);
    // 16 bytes are copied for each, whatever lengths a[11] and a[12] carry. The last field read
    // ends at byte 88, which is the entry's minimum length.
    memcpy(&a[MT_IN_KEY], e.area + 44, 16);
    memcpy(&a[MT_IN_SALT], e.area + 60, 16);
    a[21] = e.at(76);
    a[22] = swapDirection(e.at(80));
    a[23] = e.at(84);
    const int rc = E().mt(MT_OPEN_IN, a, MT_IN_ARGS, nullptr, 0, nullptr, 0);
    if (rc >= 0) {
        St().lastChannel = rc;
        ++St().inOpens;
    }
}
void evCloseIngress(const Ev& e) { mt(MT_CLOSE_IN, {e.w(0), e.w(1), e.w(2)}); }
void evCapCount(const Ev&) { mt(MT_CAP_COUNT); }
void evCapability(const Ev& e) {
    uint32_t out[4] = {};
    const uint32_t w = e.w(0);
    E().mt(MT_GET_CAP, &w, 1, nullptr, 0, out, sizeof out);
}
void evDspStatus(const Ev& e) { mt(MT_DSP_STATUS, {e.w(0)}); }

// The channel of the stream named by w3 when there is one, else the last opened one while it
// still carries a stream; -1 (an all-zero answer) when neither does.
int32_t channelOf(const Ev& e) {
    // Taken as signed, so 0 and negative values mean that no stream is named.
    const int32_t w3 = static_cast<int32_t>(e.w(3));
    if (w3 > 0) {
        const int ch = vxImpl.channelOfStream(0, static_cast<uint32_t>(w3));
        if (ch >= 0)
            return ch;
    }
    // The last opened channel may have been closed since, so it is used only while it still
    // carries a stream.
    const int32_t last = St().lastChannel;
    return last >= 0 && vxImpl.channelHasStream(static_cast<uint32_t>(last)) ? last : -1;
}

void evStreamStats(const Ev& e) {
    uint8_t body[256] = {};
    const int32_t ch = channelOf(e);
    // Without a valid channel the call is left out and the zeroed body is still sent, so the
    // requester gets an answer either way.
    if (ch >= 0 && ch < 6) {
        const uint32_t w = static_cast<uint32_t>(ch);
        E().mt(MT_STREAM_STATS, &w, 1, nullptr, 0, body, sizeof body);
    }
    reply(e, body, sizeof body);
}

void evOpenHnhEgress(const Ev& e) {
    // Word 2 is skipped. The signed 16-bit field sits at byte 24, and the last field ends at 36,
    // the minimum length in the table.
    const uint32_t a[MT_HNH_ARGS] = {e.client, e.w(0), e.w(1), e.w(3), e.w(4), e.at(28),
                                     static_cast<uint32_t>(static_cast<int16_t>(e.u16(24))), e.at(32)};
    uint32_t port = 0;
    const int rc = E().mt(MT_OPEN_HNH_EG, a, MT_HNH_ARGS, nullptr, 0, &port, sizeof port);
    if (rc >= 0)
        St().lastChannel = rc;
    // Counts requests, whatever the open returned. The two HNH close handlers lower it again, but
    // not below 0.
    ++St().mcOpens;
}
void evCloseHnhEgress(const Ev& e) {
    refreshSaved(vxImpl.channelOfStream(e.w(0), e.w(1)));
    mt(MT_CLOSE_HNH_EG, {e.w(0), e.w(1)});
    if (St().mcOpens > 0)
        --St().mcOpens;
}
void evOpenHnhIngress(const Ev& e) {
    setLocalAddress();
    // A different layout from the egress event: the signed 16-bit field is at byte 16 and the last
    // field ends at 32, again the entry's minimum.
    const uint32_t a[MT_HNH_ARGS] = {e.client, e.w(0), e.w(1), e.at(20), e.at(24), e.w(3),
                                     static_cast<uint32_t>(static_cast<int16_t>(e.u16(16))), e.at(28)};
    const int rc = E().mt(MT_OPEN_HNH_IN, a, MT_HNH_ARGS, nullptr, 0, nullptr, 0);
    if (rc >= 0)
        St().lastChannel = rc;
    ++St().mcOpens;
}
void evCloseHnhIngress(const Ev& e) {
    mt(MT_CLOSE_HNH_IN, {e.w(0), e.w(1)});
    if (St().mcOpens > 0)
        --St().mcOpens;
}
void evConstA(const Ev&) { mt(MT_CONST_A); }
void evConstB(const Ev&) { mt(MT_CONST_B); }
void evDspVersionOld(const Ev&) { vxLog(LOG_INFO, "not implement the AUD_GetDSPVersion API yet\n"); }
void evReserve(const Ev&) { vxLog(LOG_INFO, "not implement the AUD_ReserveChannel API yet\n"); }
void evRelease(const Ev&) { vxLog(LOG_INFO, "not implement the AUD_ReleaseChannel API yet\n"); }
void evTestBuffer(const Ev& e) {
    const uint32_t n = e.w(0);
    // The entry guarantees four bytes, so the subtraction can't wrap. An event of 20 bytes can
    // carry a buffer of at most 16.
    if (n > e.len - 4) {
        vxLog(LOG_WARNING, "audio event %u: a test buffer of %u bytes is longer than the event\n", e.code, n);
        return;
    }
    E().mt(MT_TEST_BUFFER, &n, 1, e.area + 4, n, nullptr, 0);
}
void evAsyncCallback(const Ev& e) {
    vxLog(LOG_WARNING, "audio event 45: a callback address of another process (event %u) refused\n", e.w(0));
}
void evLocalPorts(const Ev& e) { mt(MT_LOCAL_PORTS, {e.w(0), e.w(1)}); }
void evPowerDown(const Ev&) { mt(MT_POWER_DOWN); }
void evSleep(const Ev&) { mt(MT_SLEEP); }
void evWakeup(const Ev&) { mt(MT_WAKEUP); }
void evDspReady(const Ev&) { mt(MT_RESTART); }
void evDeepSleepRequest(const Ev&) { mt(MT_DEEP_SLEEP_REQUEST); }
void evSetState(const Ev& e) { mt(MT_SET_STATE, {e.w(0)}); }
void evNothing(const Ev&) {}

void evCheckDsp(const Ev&) {
    StatusInfo s{};
    // Continues only if the DSP is not ready while the status record was read and reports it
    // active. The record is not fetched when the DSP is ready.
    if (E().dspReady() || E().statusRecord(&s) != 1 || s.dsp_active < 1)
        return;
    vxImpl.dspTrace(0);
    mt(MT_RESTART);
    E().restartTimer("dspSleepTimer", 120);
}

// Both sides of every channel of the sender are closed (a close by stream id would find none).
void evCloseAll(const Ev& e) {
    bool anyEmpty = false;
    for (uint32_t ch = 0; ch < 6; ++ch) {
        if (!vxImpl.channelHasStream(ch)) {
            // Notes a channel that was empty when the event came, not one emptied by this loop.
            // The two sleep calls below depend on it, so they are not sent when all six channels
            // were in use.
            anyEmpty = true;
            continue;
        }
        vxImpl.removeChannel(e.client, static_cast<int>(ch));
        vxImpl.stopRtcp(static_cast<int32_t>(ch));
    }
    // After the loop, since channelHasStream() was needed to find the channels to close.
    vxImpl.resetStreamTables();
    if (anyEmpty) {
        mt(MT_SLEEP);
        mt(MT_DEEP_SLEEP);
    }
}

void evAssignPort(const Ev& e) {
    const uint32_t port = static_cast<uint32_t>(vxImpl.assignLocalPort());
    reply(e, &port, sizeof port);
}
void evRingRequest(const Ev& e) { vxImpl.ringRequest(e.w(0), e.w(1), e.w(2)); }
void evDtmfEvent(const Ev& e) {
    // The top byte of word 2 is the event and the low 16 bits are the duration; the byte between
    // is dropped. 0x050000A0 gives event 5 with duration 160. The start and stop handlers pass
    // word 2 whole, with -1 or 0 as duration.
    vxImpl.rfc2833Event(2, e.w(2) >> 24, static_cast<int32_t>(e.w(2) & 0xFFFF));
}
void evDtmfEventStart(const Ev& e) { vxImpl.rfc2833Event(1, e.w(2), -1); }
void evDtmfEventStop(const Ev& e) { vxImpl.rfc2833Event(0, e.w(2), 0); }
void evStreamSummary(const Ev&) { vxImpl.logStreamSummary(0); }
void evFipsTest(const Ev& e) { vxImpl.fipsTest(e.text(0)); }
void evLed(const Ev& e) { setLedSlot(e.w(0), e.w(1), e.w(2), e.w(3)); }

void evStreamReport(const Ev& e) {
    VxStreamReport r;
    streamReport(static_cast<int32_t>(e.w(3)), &r);
    reply(e, &r, sizeof r);
}

// ---- battery -------------------------------------------------------------------

void evBatteryToGui(const Ev&) {
    const int level = mt(MT_BATTERY);
    char text[16];
    snprintf(text, sizeof text, "%d", level);
    E().guiPost(GUIQ_BATTERY_LEVEL, text);
}

std::string gBatteryFile = VX_CHKBAT_FILE;  // the audio-event thread's

void evBatteryCheck(const Ev&) {
    const int level = mt(MT_BATTERY);
    char text[64];
    // A level of 56000 gives "BAT=56000, offset=300". The text goes to the console first, so it
    // appears even if the file can't be opened.
    snprintf(text, sizeof text, "BAT=%d, offset=%d\n", level, 56300 - level);
    E().console(text);
    // Each check appends one line. The file is created when missing, and a symbolic link at that
    // name is refused.
    const int fd = open(gBatteryFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        vxLog(LOG_ERR, "%s: %s\n", gBatteryFile.c_str(), strerror(errno));
        return;
    }
    const ssize_t n = write(fd, text, strlen(text));
    if (n != static_cast<ssize_t>(strlen(text)))
        vxLog(LOG_ERR, "%s: not written\n", gBatteryFile.c_str());
    close(fd);
}

void evBatteryOffset(const Ev&) {
    int32_t stored = 0;
    if (E().mfgElem(16, &stored) != 1) {
        vxLog(LOG_ERR, "failed to read battery offset\n");
        return;
    }
    const int level = mt(MT_BATTERY);
    // The offset that would bring the reading to 56375: a level of 56200 gives 175.
    int offset = 56375 - level;
    // A stored offset is kept if the new one is within 199 of it. With 175 measured, a stored 100
    // stays (difference 75) and a stored 400 is replaced (225).
    if (stored != 0 && std::abs(offset - stored) <= 199) {
        vxLog(LOG_INFO, "existing battery offset = %d(read %d)\n", stored, offset);
        return;
    }
    // A stored 0 counts as no offset in the test above, so a measured 0 is written as 1.
    if (offset == 0)
        offset = 1;
    // This accepts levels from 55376 (offset 999) to 56974 (offset -599). Others are reported and
    // not written.
    if (offset < -599 || offset > 999) {
        vxLog(LOG_ERR, "battery offset is out of range: %d\n", offset);
        return;
    }
    vxLog(LOG_INFO, "writing battery offset %d(prev=%d) to mfg data\n", offset, stored);
    char text[16];
    snprintf(text, sizeof text, "%d", offset);
    // The GUI is told before the exec call, since nothing after that call can be counted on to
    // run.
    E().guiPost(GUIQ_BATTERY_OFFSET, text);
    E().execFabstamp(offset);
    // Coming back from the exec call is treated as failure, as with the exec family, which does
    // not return on success.
    vxLog(LOG_ERR, "cannot execute fabstamp:%s\n", strerror(errno));
}

void evDebug(const Ev& e) { audDebugRequest(e.area, e.len); }

// The table: codes 1..115 and 255, by code - 1. An empty entry does nothing.
constexpr size_t kCodes = 255;
constexpr uint16_t W(size_t words) { return static_cast<uint16_t>(4 * words); }

const std::array<Entry, kCodes> kTable = [] {
    std::array<Entry, kCodes> t{};
    // The code must be from 1 to 255, and a second set for the same code replaces the first. A
    // text entry needs minLen above textAt, because the dispatcher subtracts textAt from the
    // length.
    auto set = [&t](uint32_t code, Handler fn, uint16_t minLen, uint8_t textAt = kNoText) {
        t[code - 1] = Entry{fn, minLen, textAt};
    };
    set(AUD_EV_PATH_SPEAKER, evSpeaker, 0);
    set(AUD_EV_PATH_HANDSET, evHandset, 0);
    set(AUD_EV_PATH_HEADSET, evHeadset, 0);
    set(AUD_EV_PATH_DOCK_SPEAKER, evDockSpeaker, 0);
    set(AUD_EV_PATH_BT, evBtHeadset, 0);
    set(AUD_EV_RING_VOLUME, evRingVolume, W(1));
    set(AUD_EV_HEADSET_RING_VOLUME, evHeadsetRingVolume, W(1));
    set(AUD_EV_DOCK_RING_VOLUME, evDockRingVolume, W(1));
    set(AUD_EV_SPEAKER_VOLUME, evSpeakerVolume, W(1));
    set(AUD_EV_HANDSET_VOLUME, evHandsetVolume, W(1));
    set(AUD_EV_HEADSET_VOLUME, evHeadsetVolume, W(1));
    set(AUD_EV_BT_VOLUME, evBtVolume, W(1));
    set(AUD_EV_DOCK_SPEAKER_VOLUME, evDockSpeakerVolume, W(1));
    // The kind follows from the code, so these six need no argument bytes.
    for (uint32_t c : {AUD_EV_STEPS_RING, AUD_EV_STEPS_SPEAKER, AUD_EV_STEPS_HANDSET, AUD_EV_STEPS_HEADSET,
                       AUD_EV_STEPS_DOCK, AUD_EV_STEPS_BT})
        set(c, evSteps, 0);
    set(AUD_EV_STEPS, evSteps, W(1));
    set(AUD_EV_SET_VOLUME, evSetVolume, W(3));
    set(AUD_EV_SET_VOLUME_DEFAULT, evVolumeDefault, W(1));
    set(AUD_EV_SIDE_TONE, evSideTone, W(1));
    set(AUD_EV_SET_PATH, evAudioPath, W(2));
    set(AUD_EV_CHAN_MIX_ON, evMixOn, W(3));
    set(AUD_EV_CHAN_MIX_OFF, evMixOff, W(3));
    set(AUD_EV_GET_VOLUME_DEFAULT, evGetVolumeDefault, W(1));
    set(AUD_EV_MUTE, evMute, W(1));
    set(AUD_EV_RING_PLAY, evRingPlay1, 2, 1);
    set(AUD_EV_RING_PLAY_SAVED, evRingPlaySaved, 0);
    set(AUD_EV_RING_PLAY_SAVED_SHORT, evRingPlaySaved, 0);
    set(AUD_EV_RING_PLAY_PATH, evRingPlayPath, 1, 0);
    set(AUD_EV_RING_PLAY_VOLUME, evRingPlayVolume, 2, 1);
    set(AUD_EV_RING_PLAY_ANSWER, evRingPlayAnswer, 17, 16);
    set(AUD_EV_RING_STOP, evRingStop, 0);
    set(AUD_EV_TONE_STOP, evRingStop, 0);
    set(AUD_EV_TONE_STOP_B, evRingStop, 0);
    set(AUD_EV_LOCAL_RING_STOP, evLocalRingStop, 0);
    set(AUD_EV_TONE_OFF, evToneOff, 0);
    set(AUD_EV_TONE_PAUSE, evTonePause, 0);
    set(AUD_EV_TONE_RESUME, evToneResume, 0);
    set(AUD_EV_TONE_END, evToneEnd, 0);
    set(AUD_EV_KEY_TONE, evKeyTone, W(3));
    set(AUD_EV_KEY_TONE_END, evKeyToneEnd, 0);
    set(AUD_EV_RING_AGAIN, evRingAgain, 0);
    set(AUD_EV_ASYNC_CALLBACK, evAsyncCallback, 0);
    set(AUD_EV_TONE, evTone, W(2));
    set(AUD_EV_TONE_6, evTone6, 0);
    set(AUD_EV_CUSTOM_TONE, evCustomTone, W(9));
    set(AUD_EV_UPDATE_TONE_TABLE, evUpdateToneTable, W(10));
    set(AUD_EV_DTMF_ON, evDtmfOn, W(2));
    set(AUD_EV_DTMF_OFF, evDtmfOff, 0);
    set(AUD_EV_DTMF_BURST, evDtmfBurst, W(3));
    set(AUD_EV_RING_OUTPUT, evRingOutput, W(1));
    set(AUD_EV_EVENT_VOLUME, evEventVolume, W(1));
    set(AUD_EV_MT_START, evMtStart, 0);
    set(AUD_EV_MT_STOP, evMtStop, 0);
    set(AUD_EV_GET_VERSION, evGetVersion, W(2));
    set(AUD_EV_SET_LOCAL_IP, evSetLocalIp, W(1));
    set(AUD_EV_LAST_ERROR, evLastError, 0);
    set(AUD_EV_EG_QUERY, evEgQuery, W(1));
    set(AUD_EV_OPEN_EGRESS, evOpenEgress, W(5));
    set(AUD_EV_CLOSE_EGRESS, evCloseEgress, W(3));
    set(AUD_EV_IN_QUERY, evInQuery, W(1));
    set(AUD_EV_OPEN_INGRESS, evOpenIngress, 88);
    set(AUD_EV_CLOSE_INGRESS, evCloseIngress, W(3));
    set(AUD_EV_CAP_COUNT, evCapCount, 0);
    set(AUD_EV_CAPABILITY, evCapability, W(1));
    set(AUD_EV_DSP_STATUS, evDspStatus, W(1));
    set(AUD_EV_STREAM_STATS, evStreamStats, W(4));
    set(AUD_EV_OPEN_MC_EGRESS, evOpenHnhEgress, 36);
    set(AUD_EV_CLOSE_MC_EGRESS, evCloseHnhEgress, W(2));
    set(AUD_EV_OPEN_MC_INGRESS, evOpenHnhIngress, 32);
    set(AUD_EV_CLOSE_MC_INGRESS, evCloseHnhIngress, W(2));
    set(AUD_EV_CONST_QUERY_A, evConstA, 0);
    set(AUD_EV_CONST_QUERY_B, evConstB, 0);
    set(AUD_EV_DSP_VERSION_OLD, evDspVersionOld, 0);
    set(AUD_EV_RESERVE_CHANNEL, evReserve, 0);
    set(AUD_EV_RELEASE_CHANNEL, evRelease, 0);
    set(AUD_EV_TEST_BUFFER, evTestBuffer, W(1));
    set(AUD_EV_LOCAL_PORTS, evLocalPorts, W(2));
    set(AUD_EV_POWER_DOWN, evPowerDown, 0);
    set(AUD_EV_SLEEP, evSleep, 0);
    set(AUD_EV_WAKEUP, evWakeup, 0);
    set(AUD_EV_DSP_READY, evDspReady, 0);
    set(AUD_EV_DEEP_SLEEP_REQUEST, evDeepSleepRequest, 0);
    set(AUD_EV_SET_STATE, evSetState, W(1));
    set(AUD_EV_NOTHING, evNothing, 0);
    set(AUD_EV_BATTERY_TO_GUI, evBatteryToGui, 0);
    set(AUD_EV_BATTERY_CHECK, evBatteryCheck, 0);
    set(AUD_EV_BATTERY_OFFSET, evBatteryOffset, 0);
    set(AUD_EV_DEBUG, evDebug, W(5));
    set(AUD_EV_STREAM_REPORT, evStreamReport, W(4));
    set(AUD_EV_CHECK_DSP, evCheckDsp, 0);
    set(AUD_EV_CLOSE_ALL, evCloseAll, 0);
    set(AUD_EV_ASSIGN_PORT, evAssignPort, W(2));
    set(AUD_EV_RING_REPLAY, evRingRequest, W(3));
    set(AUD_EV_DTMF_EVENT, evDtmfEvent, W(3));
    set(AUD_EV_DTMF_EVENT_START, evDtmfEventStart, W(3));
    set(AUD_EV_DTMF_EVENT_STOP, evDtmfEventStop, W(3));
    set(AUD_EV_STREAM_SUMMARY, evStreamSummary, 0);
    set(AUD_EV_FIPS_TEST, evFipsTest, 1, 0);
    set(AUD_EV_LED, evLed, W(4));
    return t;
}();

}  // namespace

// The name is copied into the string, so the caller's buffer may go away afterwards. Null brings
// back the default file.
void audSetBatteryFile(const char* path) { gBatteryFile = path ? path : VX_CHKBAT_FILE; }

// Runs the handler on the calling thread, including any sleeps in it. Codes without an entry are
// dropped silently, while short or unterminated events leave a warning.
void AudioEventDispatch(uint32_t clientId, uint32_t code, const uint8_t* area, size_t len) {
    const uint32_t callState = E().callState();
    if (code == 0 || code > kCodes || !kTable[code - 1].fn)
        return;
    const Entry& entry = kTable[code - 1];
    // Capped before the checks below, so the minimum length, the text search and the handler all
    // work with the same limit.
    if (len > AUD_EVENT_ARG_BYTES)
        len = AUD_EVENT_ARG_BYTES;
    if (len < entry.minLen) {
        vxLog(LOG_WARNING, "audio event %u of %zu bytes is shorter than its %u: dropped\n", code, len,
              entry.minLen);
        return;
    }
    // The NUL must lie inside the event: with 20 bytes and a text at 16, only bytes 16 to 19 are
    // searched. The length check has to come first so that the subtraction can't wrap.
    if (entry.textAt != kNoText && !memchr(area + entry.textAt, 0, len - entry.textAt)) {
        vxLog(LOG_WARNING, "audio event %u: its text has no end: dropped\n", code);
        return;
    }
    // Only the low byte of the client id is passed on: 0x1234 becomes 0x34.
    entry.fn(Ev{clientId & 0xFF, code, area, len, callState});
}
