// The server side of the MT commands: one handler per command, indexed by the
// command, each unpacking its words and calling the implementing module.
#include "vx_mt.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vxlog.h"

uint32_t debugFlags = 0;
int vxLastError = 0;

namespace {

using MtHandler = int (*)(MTRequest& r, uint32_t& replyLen);

std::atomic<uint32_t> gTraceMask{0};
std::atomic<uint32_t> gDoorCalls{0};
// Written by hDspStatus and read by hCapCount, so the answer to MT_CAP_COUNT depends on the status
// command that came before it.
uint32_t gLastStatusParameter = 0;  // the audio-event thread's, as every command

// Word 0 is the command itself and the arguments start at 1. args() points one word further, so
// args(r)[0] is a(r, 1); the MT_EG_ and MT_IN_ indices count from args().
uint32_t a(const MTRequest& r, uint32_t i) { return r.w[MT_HEAD_WORDS + i]; }
const uint32_t* args(const MTRequest& r) { return &r.w[MT_HEAD_WORDS + 1]; }

int refuse(int err) {
    errno = err;
    return -1;
}

int hSignon(MTRequest&, uint32_t&) { return vxDebug(VX_DBG_SIGNON_ZERO) ? 0 : static_cast<int>(getpid()); }
int hTestAdd(MTRequest& r, uint32_t&) { return static_cast<int>(a(r, 1) + a(r, 2)); }
// Shows the convention for outputs: they overwrite the words after the command, and `len` is the
// reply payload in bytes with the command word included, here 4 + 4. A handler without outputs
// leaves `len` at the 4 set by _MTDispatch.
int hTestAddOut(MTRequest& r, uint32_t& len) {
    r.w[MT_HEAD_WORDS + 1] = a(r, 1) + a(r, 2);
    len = 8;
    return 0;
}
// Adds words 1 to 4 to words 5 to 8. The sums replace the first vector, so {1, 2, 3, 4} and {10,
// 20, 30, 40} answer {11, 22, 33, 44} in 4 + 16 = 20 bytes.
int hTestVectorAdd(MTRequest& r, uint32_t& len) {
    uint32_t sum[4];
    for (uint32_t i = 0; i < 4; ++i)
        sum[i] = a(r, 1 + i) + a(r, 5 + i);
    memcpy(&r.w[MT_HEAD_WORDS + 1], sum, sizeof sum);
    len = 20;
    return 0;
}
// Blocks for about a thousand seconds. Dispatch is a direct call, so it is the calling thread that
// waits.
int hTestSleep(MTRequest&, uint32_t&) {
    for (int i = 0; i < 1000; ++i)
        sleep(1);
    return 0;
}
int hStart(MTRequest& r, uint32_t&) { return vxImpl.mtStart(a(r, 1)); }
int hStop(MTRequest&, uint32_t&) { return vxImpl.mtStop(); }
int hGetVersion(MTRequest&, uint32_t&) { return vxImpl.getVersion(); }
int hSetLocalIP(MTRequest& r, uint32_t&) { return vxImpl.setLocalIPAddr(a(r, 1)); }
// No client sends it; it answers like the other refusals.
int hGetLastError(MTRequest&, uint32_t&) { return refuse(MT_ERR_RANGE); }
int hChannelQuery(MTRequest&, uint32_t&) { return 6; }
// The port word is written even when the open fails, and is then 0 unless the module has set it.
int hOpenEg(MTRequest& r, uint32_t& len) {
    uint32_t port = 0;
    const int rc = vxImpl.openEgCh(args(r), MT_EG_ARGS, &port);
    r.w[MT_HEAD_WORDS + 1] = port;
    len = 8;
    return rc;
}
int hCloseEg(MTRequest& r, uint32_t&) { return vxImpl.closeEgCh(a(r, 1), a(r, 2), a(r, 3)); }
int hOpenIn(MTRequest& r, uint32_t&) { return vxImpl.openInCh(args(r), MT_IN_ARGS); }
int hCloseIn(MTRequest& r, uint32_t&) { return vxImpl.closeInCh(a(r, 1), a(r, 2), a(r, 3)); }
int hCapCount(MTRequest&, uint32_t&) { return gLastStatusParameter == 1 ? 4 : vxImpl.capabilityCount(); }
// The index asked for stays in word 1, so type and value follow in words 2 and 3 and the reply is
// four words long.
int hGetCap(MTRequest& r, uint32_t& len) {
    uint32_t type = 0, value = 0;
    const int rc = vxImpl.getCapability(a(r, 1), &type, &value);
    r.w[MT_HEAD_WORDS + 2] = type;
    r.w[MT_HEAD_WORDS + 3] = value;
    len = 16;
    return rc;
}
int hDspStatus(MTRequest& r, uint32_t&) {
    gLastStatusParameter = a(r, 1);
    return vxImpl.dspStatus(a(r, 1));
}
int hStreamStats(MTRequest& r, uint32_t& len) {
    // Read out first because the next line wipes the argument. This reply starts at the command
    // word itself, so the command is gone from the message afterwards.
    const uint32_t ch = a(r, 1);
    memset(&r.w[MT_HEAD_WORDS], 0, MT_STREAM_STATS_BYTES);
    len = MT_STREAM_STATS_BYTES;
    return vxImpl.getStreamStats(ch, &r.w[MT_HEAD_WORDS], MT_STREAM_STATS_BYTES);
}
int hStartRinger(MTRequest& r, uint32_t&) {
    VxRingRequest q{};
    q.mode = a(r, 1);
    q.once = a(r, 2);
    q.kind = a(r, 3);
    q.format = a(r, 4);
    q.user = a(r, 5);
    // One byte less than the field is copied; the last byte keeps its zero from the
    // initialisation, so the path is terminated even if the sender filled all of it.
    memcpy(q.path, &r.w[MT_HEAD_WORDS + 6], sizeof q.path - 1);
    return vxImpl.startRinger(&q);
}
int hStopRinger(MTRequest&, uint32_t&) { return vxImpl.stopRinger(); }
int hNop(MTRequest&, uint32_t&) { return 0; }
int hStartTone(MTRequest& r, uint32_t&) { return vxImpl.startTone(a(r, 1), a(r, 2)); }
// The first nine argument words go over as an array, the tenth as a value of its own.
int hCustomTone(MTRequest& r, uint32_t&) { return vxImpl.startCustomTone(args(r), a(r, 10)); }
int hStopTone(MTRequest&, uint32_t&) { return vxImpl.stopTone(); }
int hUpdateTones(MTRequest& r, uint32_t&) { return vxImpl.updateToneTable(a(r, 1), args(r) + 1); }
int hDtmfOn(MTRequest& r, uint32_t&) { return vxImpl.dtmfOn(a(r, 1), a(r, 2)); }
int hDtmfOff(MTRequest&, uint32_t&) { return vxImpl.dtmfOff(); }
int hVolumeSteps(MTRequest& r, uint32_t&) { return vxImpl.getVolumeSteps(a(r, 1)); }
int hSetVolume(MTRequest& r, uint32_t&) { return vxImpl.setVolume(a(r, 1), a(r, 2), a(r, 3)); }
int hVolumeDefault(MTRequest& r, uint32_t&) { return vxImpl.setVolumeDefault(a(r, 1)); }
int hMute(MTRequest& r, uint32_t&) { return vxImpl.mute(a(r, 1)); }
int hSideTone(MTRequest& r, uint32_t&) { return vxImpl.setSideTone(a(r, 1)); }
int hAudioPath(MTRequest& r, uint32_t&) { return vxImpl.setAudioPath(a(r, 1), static_cast<int32_t>(a(r, 2))); }
int hMixOn(MTRequest& r, uint32_t&) { return vxImpl.chanMix(1, a(r, 1), a(r, 2), a(r, 3)); }
int hMixOff(MTRequest& r, uint32_t&) { return vxImpl.chanMix(0, a(r, 1), a(r, 2), a(r, 3)); }
// The top bit is cleared because a negative result counts as a failure. A mask of 0x80000001 is
// stored whole but answered as 1.
int hTraceMask(MTRequest& r, uint32_t&) { return static_cast<int>(mtTraceMaskSet(a(r, 1), a(r, 2)) & 0x7FFFFFFF); }
int hOpenHnhEg(MTRequest& r, uint32_t& len) {
    uint32_t port = 0;
    const int rc = vxImpl.openHNHEgCh(args(r), MT_HNH_ARGS, &port);
    r.w[MT_HEAD_WORDS + 1] = port;
    len = 8;
    return rc;
}
int hCloseHnhEg(MTRequest& r, uint32_t&) { return vxImpl.closeHNHEgCh(a(r, 1), a(r, 2)); }
int hOpenHnhIn(MTRequest& r, uint32_t&) { return vxImpl.openHNHInCh(args(r), MT_HNH_ARGS); }
int hCloseHnhIn(MTRequest& r, uint32_t&) { return vxImpl.closeHNHInCh(a(r, 1), a(r, 2)); }
int hConstA(MTRequest&, uint32_t&) { return 3; }
int hConstB(MTRequest&, uint32_t&) { return 7; }
int hGetVolumeDefault(MTRequest& r, uint32_t&) { return vxImpl.getVolumeDefault(a(r, 1)); }
int hDtmfBurst(MTRequest& r, uint32_t&) { return vxImpl.dtmfBurst(a(r, 1), a(r, 2), a(r, 3)); }
int hRingOutput(MTRequest& r, uint32_t&) { return vxImpl.setRingOutput(a(r, 1)); }
int hGetVersions(MTRequest& r, uint32_t& len) {
    // The whole reply area is cleared from the command word on. The versions start 16 bytes in,
    // and 16 + 112 makes the 128 bytes announced.
    memset(&r.w[MT_HEAD_WORDS], 0, 128);
    len = 128;
    return vxImpl.dspVersions(&r.w[MT_HEAD_WORDS + 4], 112);
}
int hTestBuffer(MTRequest& r, uint32_t& len) {
    // A length out of range is refused before the reply words are written. Otherwise the answer is
    // a fixed pattern and does not depend on the bytes sent.
    if (a(r, 1) < 1 || a(r, 1) > MT_TEST_BUFFER_MAX)
        return refuse(MT_ERR_RANGE);
    r.w[MT_HEAD_WORDS + 2] = 0;
    r.w[MT_HEAD_WORDS + 3] = 1;
    r.w[MT_HEAD_WORDS + 4] = 2;
    len = 408;
    return 16;
}
int hReserve(MTRequest& r, uint32_t& len) {
    uint32_t port = 0;
    const int rc = vxImpl.reserveChannel(a(r, 1), a(r, 2), a(r, 3), a(r, 4) & 0xFFFF, &port);
    vxLog(LOG_INFO, "MTReserveChannel- local port %x\n", port);
    r.w[MT_HEAD_WORDS + 1] = port;
    len = 8;
    return rc;
}
int hRelease(MTRequest& r, uint32_t&) { return vxImpl.releaseChannel(a(r, 1), a(r, 2), a(r, 3)); }
int hEventVolume(MTRequest& r, uint32_t&) { return vxImpl.setEventVolume(a(r, 1) & 0xFFFF); }
int hLocalPorts(MTRequest& r, uint32_t&) { return vxImpl.setLocalIPPorts(a(r, 1), a(r, 2)); }
int hDeepSleep(MTRequest&, uint32_t&) { return vxImpl.mtDeepSleep(); }
int hReStart(MTRequest& r, uint32_t&) { return vxImpl.mtReStart(a(r, 1)); }
int hSleep(MTRequest&, uint32_t&) { return vxImpl.mtSleep(); }
int hWakeup(MTRequest&, uint32_t&) { return vxImpl.mtWakeup(); }
int hBattery(MTRequest&, uint32_t&) { return vxImpl.dspBatteryReading(); }
int hSetTimer(MTRequest& r, uint32_t&) { return vxImpl.mtSetTimer(a(r, 1), a(r, 2), a(r, 3)); }

// One handler per command; every slot is filled.
const std::array<MtHandler, MT_COMMANDS> kHandlers = [] {
    // Filled by command name, so the order of these lines does not matter. A new command needs its
    // line here: a slot left out stays a null pointer, and _MTDispatch calls through the table
    // without looking.
    std::array<MtHandler, MT_COMMANDS> t{};
    t[MT_SIGNON] = hSignon;
    t[MT_TEST_ADD] = hTestAdd;
    t[MT_TEST_ADD_OUT] = hTestAddOut;
    t[MT_TEST_VECTOR_ADD] = hTestVectorAdd;
    t[MT_TEST_SLEEP] = hTestSleep;
    t[MT_START] = hStart;
    t[MT_STOP] = hStop;
    t[MT_GET_VERSION] = hGetVersion;
    t[MT_SET_LOCAL_IP] = hSetLocalIP;
    t[MT_GET_LAST_ERROR] = hGetLastError;
    t[MT_EG_QUERY] = hChannelQuery;
    t[MT_OPEN_EG] = hOpenEg;
    t[MT_CLOSE_EG] = hCloseEg;
    t[MT_IN_QUERY] = hChannelQuery;
    t[MT_OPEN_IN] = hOpenIn;
    t[MT_CLOSE_IN] = hCloseIn;
    t[MT_CAP_COUNT] = hCapCount;
    t[MT_GET_CAP] = hGetCap;
    t[MT_DSP_STATUS] = hDspStatus;
    t[MT_STREAM_STATS] = hStreamStats;
    t[MT_START_RINGER] = hStartRinger;
    t[MT_STOP_RINGER] = hStopRinger;
    t[MT_NOP] = hNop;
    t[MT_START_TONE] = hStartTone;
    t[MT_CUSTOM_TONE] = hCustomTone;
    t[MT_STOP_TONE] = hStopTone;
    t[MT_UPDATE_TONES] = hUpdateTones;
    t[MT_DTMF_ON] = hDtmfOn;
    t[MT_DTMF_OFF] = hDtmfOff;
    t[MT_VOLUME_STEPS] = hVolumeSteps;
    t[MT_SET_VOLUME] = hSetVolume;
    t[MT_VOLUME_DEFAULT] = hVolumeDefault;
    t[MT_MUTE] = hMute;
    t[MT_SIDE_TONE] = hSideTone;
    t[MT_AUDIO_PATH] = hAudioPath;
    t[MT_MIX_ON] = hMixOn;
    t[MT_MIX_OFF] = hMixOff;
    t[MT_TRACE_MASK] = hTraceMask;
    t[MT_OPEN_HNH_EG] = hOpenHnhEg;
    t[MT_CLOSE_HNH_EG] = hCloseHnhEg;
    t[MT_OPEN_HNH_IN] = hOpenHnhIn;
    t[MT_CLOSE_HNH_IN] = hCloseHnhIn;
    t[MT_CONST_A] = hConstA;
    t[MT_CONST_B] = hConstB;
    t[MT_GET_VOLUME_DEFAULT] = hGetVolumeDefault;
    t[MT_DTMF_BURST] = hDtmfBurst;
    t[MT_RING_OUTPUT] = hRingOutput;
    t[MT_GET_VERSIONS] = hGetVersions;
    t[MT_TEST_BUFFER] = hTestBuffer;
    t[MT_RESERVE] = hReserve;
    t[MT_RELEASE] = hRelease;
    t[MT_EVENT_VOLUME] = hEventVolume;
    t[MT_LOCAL_PORTS] = hLocalPorts;
    t[MT_DEEP_SLEEP] = hDeepSleep;
    t[MT_RESTART] = hReStart;
    t[MT_SLEEP] = hSleep;
    t[MT_WAKEUP] = hWakeup;
    t[MT_BATTERY] = hBattery;
    t[MT_SET_TIMER] = hSetTimer;
    return t;
}();

// Words of the opens that hold SRTP key and salt: never printed.
void blankKeys(MTRequest& r) {
    // Changes the message it is given, so it must be handed a copy; the module still needs the
    // keys in the real one. The field indices count from the arguments, hence the + 1 past the
    // command word.
    const uint32_t cmd = r.w[MT_HEAD_WORDS];
    uint32_t key = 0, salt = 0;
    if (cmd == MT_OPEN_EG) {
        key = MT_EG_KEY;
        salt = MT_EG_SALT;
    } else if (cmd == MT_OPEN_IN) {
        key = MT_IN_KEY;
        salt = MT_IN_SALT;
    } else {
        return;
    }
    memset(&r.w[MT_HEAD_WORDS + 1 + key], 0, 16);
    memset(&r.w[MT_HEAD_WORDS + 1 + salt], 0, 16);
}

}  // namespace

uint32_t mtTraceMask() { return gTraceMask.load(); }

// 0 replaces the mask, 1 adds bits, 2 removes them, and any other operation just reads. With 0x0F
// set, operation 2 with 0x05 leaves 0x0A.
uint32_t mtTraceMaskSet(uint32_t operation, uint32_t mask) {
    switch (operation) {
        case 0: gTraceMask = mask; break;
        case 1: gTraceMask |= mask; break;
        case 2: gTraceMask &= ~mask; break;
        default: break;
    }
    return gTraceMask.load();
}
uint32_t mtDoorCalls() { return gDoorCalls.load(); }

// Runs the handler in the caller's thread and writes the reply header into the same message: total
// length, return value, errno. The result is the total length, at least 20 bytes after a handler
// ran, so 0 is free to mean that none did.
int _MTDispatch(MTRequest* r) {
    // Cleared so that an errno left from earlier work is not reported as this command's.
    errno = 0;
    const uint32_t index = r->w[MT_HEAD_WORDS];
    if (index >= MT_COMMANDS) {
        vxLog(LOG_ERR, "@@@ get a message with invalid index = %ld\n", static_cast<long>(index));
        return 0;
    }
    uint32_t len = 4;
    const int rc = kHandlers[index](*r, len);
    // Taken at once, because the logging below may change errno.
    const int err = errno;
    r->w[1] = len + 16;
    r->w[2] = static_cast<uint32_t>(rc);
    r->w[3] = static_cast<uint32_t>(err);
    if (rc < 0)
        vxLog(LOG_ERR, "MT: MTHANDLER[%ld]- retv %d, errno %d, len %d\n", static_cast<long>(index), rc, err,
              static_cast<int>(len));
    return static_cast<int>(r->w[1]);
}

namespace {
// Lines of eight u16 in hex, as the TFTP client's dump prints them.
void dumpHalfwords(const void* p, size_t bytes) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t off = 0; off < bytes; off += 16) {
        // Eight halfwords of five characters make 40, which leaves room to spare.
        char line[64];
        int n = 0;
        // Needs two whole bytes for each halfword, so an odd last byte is not printed.
        for (size_t i = off; i + 1 < bytes && i < off + 16; i += 2) {
            uint16_t h;
            // Copied rather than read through a cast, so the buffer needs no alignment; the value
            // shows in the machine's byte order.
            memcpy(&h, b + i, 2);
            n += snprintf(line + n, sizeof line - static_cast<size_t>(n), "%4x ", h);
        }
        vxLog(LOG_DEBUG, "%s\n", line);
    }
}
}  // namespace

void doorDump(const char* label, const MTRequest* r) {
    // The keys are blanked in this copy, so a request can be dumped before dispatch without
    // spoiling what the handler will read.
    MTRequest copy = *r;
    blankKeys(copy);
    vxLog(LOG_DEBUG, "LIBMT/MT- \t%s --- \n", label);
    vxLog(LOG_DEBUG, "LIBMT/MT- \tIPC message hdr :\n");
    dumpHalfwords(copy.w, 16);
    vxLog(LOG_DEBUG, "LIBMT/MT- \tIPC message data:\n");
    // The length word includes the 16-byte header. A smaller value gives an empty payload instead
    // of wrapping round, and the cap below keeps the dump inside the message.
    uint32_t payload = copy.w[1] >= 16 ? copy.w[1] - 16 : 0;
    if (payload > 4 * MT_PAYLOAD_WORDS)
        payload = 4 * MT_PAYLOAD_WORDS;
    dumpHalfwords(&copy.w[MT_HEAD_WORDS], payload);
}

// Sends one request and turns the reply header back into a return value and errno, so callers see
// it as an ordinary function call.
int doorCall(MTRequest* r, uint32_t payloadLen) {
    ++gDoorCalls;
    if (vxDebug(VX_DBG_DUMP_REQUESTS)) {
        // Set only for the dump, which takes the payload size from it; _MTDispatch does not read
        // it and overwrites it with the reply length.
        r->w[1] = payloadLen + 16;
        doorDump("doorCall request", r);
    }
    // _MTDispatch clears errno even for an invalid command. In that case no header was written, so
    // the caller's value is put back and the answer is 0.
    const int saved = errno;
    if (_MTDispatch(r) == 0) {
        errno = saved;
        return 0;
    }
    const int rc = static_cast<int>(r->w[2]);
    const int err = static_cast<int>(r->w[3]);
    if (vxDebug(VX_DBG_DUMP_REPLIES))
        doorDump("doorCall reply", r);
    // Failures with an errno from 1000 to 1019 are dumped even when the debug flags are off.
    if (rc < 0 && err >= 1000 && err <= 1019) {
        vxLog(LOG_ERR, "%s- IPC doorcall detects a return value %d with errno %d ***\n", "doorCall", rc, err);
        doorDump("doorCall", r);
    }
    // Set last, since the dumps and log calls above may have changed it.
    errno = err;
    return rc;
}

// Waits for the handler like doorCall does, but drops the result, leaves the call counter alone
// and dumps nothing.
void doorSend(MTRequest* r) { _MTDispatch(r); }
