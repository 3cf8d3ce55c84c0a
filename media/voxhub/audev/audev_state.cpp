// The dispatcher's state and environment, the volume tables, the LED state
// table and the statistics report.
#include "vx_audev.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "airlink.h"
#include "cfg_record.h"
#include "mosk_audio.h"
#include "mosk_audiopath.h"
#include "mosk_audiovar.h"
#include "mosk_cfg.h"
#include "mosk_fifo.h"
#include "mosk_gpio.h"
#include "mosk_gui.h"
#include "mosk_ktm.h"
#include "mosk_power.h"
#include "mosk_sig3.h"
#include "mosk_status.h"
#include "tftp_client.h"
#include "tps65010.h"
#include "vx_impl.h"
#include "vx_mt.h"
#include "vxlog.h"

namespace {

// Platform calls made through audEnv() go to the table gEnv points at, so one audSetEnv call swaps
// the MT layer, GUI, LED driver, clock and reply queue together. An LED update passes from
// setLedSlot into gLeds, and LED_Display_Curr_Setting reduces the four slots to two driver
// commands. Ring paths are built on gAudioDir; audReset also copies that directory into the state,
// so a new directory has to be set before the reset. gState and gLeds carry no lock.
const AudEnv* gEnv = &kAudEnvReal;  // set before the threads start
AudState gState{};                  // the audio-event thread's
std::string gAudioDir = VX_AUDIO_DIR;

uint64_t hostNowMs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The WLAN is held active for the whole transfer and released on failure too. Success needs both
// the return code and the status at 0.
int fetchByTftp(const char* remote, const char* local) {
    wlanAPI_make_wlan_active();
    int status = 0;
    const int rc = GetFileUsingTFTP(remote, local, 1, 0, 0, &status);
    wlanAPI_make_wlan_not_active();
    return rc == 0 && status == 0 ? 0 : -1;
}

int localAddressOf(const char* ifname, uint32_t* address) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct ifreq r {};
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname);
    int rc = -1;
    unsigned char mac[6] = {};
    if (ioctl(s, SIOCGIFHWADDR, &r) == 0) {
        // The hardware and IP addresses share a union in ifreq, so the MAC must be copied out
        // before the next ioctl overwrites it.
        memcpy(mac, r.ifr_hwaddr.sa_data, 6);
        if (ioctl(s, SIOCGIFADDR, &r) == 0) {
            struct sockaddr_in in {};
            memcpy(&in, &r.ifr_addr, sizeof in);
            *address = in.sin_addr.s_addr;
            const auto* b = reinterpret_cast<const unsigned char*>(address);
            vxLog(LOG_INFO, "MAC[%02x:%02x:%02x:%02x:%02x:%02x] IP[%02x:%02x:%02x:%02x]\n", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5], b[0], b[1], b[2], b[3]);
            rc = 0;
        }
    }
    close(s);
    return rc;
}

// Each character has its own GUI variable, at consecutive ids. A long name is cut to size - 1
// characters, so size must be at least 1; after -1 the buffer may lack its terminator.
int readSavedRingName(char* name, size_t size) {
    for (size_t i = 0; i + 1 < size; ++i) {
        uint8_t c = 0;
        if (getGGuiVarVal(1, GVAR_GUI_RING_NAME + static_cast<uint32_t>(i), &c) != 0)
            return -1;
        name[i] = static_cast<char>(c);
        if (!c)
            return 0;
    }
    name[size - 1] = 0;
    return 0;
}

struct ReplyWire {
    long type;
    uint8_t body[AUD_EVENT_ARG_BYTES];
};

// The size given to msgsnd leaves out the leading type, as System V queues require. IPC_NOWAIT
// makes a full queue an error instead of stalling the caller.
int sendReplyReal(int queue, long type, const void* body, size_t size) {
    ReplyWire w{};
    w.type = type;
    memcpy(w.body, body, std::min(size, sizeof w.body));
    return msgsnd(queue, &w, std::min(size, sizeof w.body), IPC_NOWAIT);
}

int consoleReal(const char* text) {
    const int fd = open("/dev/console", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n < 0 ? -1 : 0;
}

// execl replaces the whole process, other threads included, so this belongs in a forked child. It
// returns only when the exec fails.
void execFabstampReal(int offset) {
    char text[16];
    snprintf(text, sizeof text, "%d", offset);
    execl("/bin/fabstamp", "fabstamp", "-r", "--lcdadj", text, "/dev/mtdblock/1", static_cast<char*>(nullptr));
}

// ---- LEDs -------------------------------------------------------------------------

struct LedSlot {
    // state is a row of kLedPattern, 0 to 6, with 0 for an unlit slot; colour 2 is resolved to 0
    // or 1 at display time.
    uint32_t state, colour;
};
LedSlot gLeds[4];          // the audio-event thread's
bool gLedsReady = false;
constexpr uint32_t kLedPattern[7][3] = {{2, 0, 0}, {3, 0, 0}, {1, 10, 20}, {1, 2, 33},
                                        {1, 1, 18}, {1, 7, 5}, {1, 1, 1}};

}  // namespace

const AudEnv kAudEnvReal = {
    .mt = mtClientCall,
    .callState = getCurrentCallState,
    .audioPath = AUD_getAudioPath,
    .value = AUD_getValue,
    .gpioStat = getGPIOStat,
    .globalMode = getGlobalModeSettings,
    .guiPost = [](uint32_t kind, const char* text) { return SendMsgToGuiNamedQ(GUI_QUEUE_XMLMSG, kind, text); },
    .ledCommand = [](const TpsLedCmd* c) {
        TpsLedCmd copy = *c;
        return tps_ioctl(TPS_IOCTL_LED, &copy);
    },
    .setLedStatus = setLEDStatusInfo,
    .statusRecord = getStatusInfo,
    .dspReady = [] { return static_cast<int>(mtClientState().dspReady); },
    .ringOn = [] { return static_cast<int>(mtClientState().ringOn); },
    .clearRingOn = [] {
        mtClientState().ringOn = 0;
        return 0;
    },
    .callOn = [] { return static_cast<int>(mtClientState().callOn); },
    .fetch = fetchByTftp,
    .mfgElem = getMfgInfoElem,
    .execFabstamp = execFabstampReal,
    .audioVar = getGAudioVarVal,
    .audioVarSet = setGAudioVarVal,
    .savedRingName = readSavedRingName,
    .sleepMs = [](uint32_t ms) { usleep(ms * 1000u); },
    .nowMs = hostNowMs,
    .restartTimer = [](const char* name, uint32_t ms) {
        const int h = KTM_FindTimer(name);
        return h < 0 ? -1 : KTM_RestartTimer(h, ms);
    },
    .sendReply = sendReplyReal,
    .mtqSend = mtQueuePost,
    .console = consoleReal,
    .localAddress = [](uint32_t* a) { return localAddressOf("eth0", a) == 0 ? 0 : localAddressOf("tiwlan0", a); },
};

void audSetEnv(const AudEnv* env) { gEnv = env ? env : &kAudEnvReal; }
const AudEnv& audEnv() { return *gEnv; }

// The string is copied, and null restores VX_AUDIO_DIR. Paths are formed by plain concatenation,
// so dir needs its trailing slash.
void audSetAudioDir(const char* dir) { gAudioDir = dir ? dir : VX_AUDIO_DIR; }
const char* audAudioDir() { return gAudioDir.c_str(); }

AudState& audState() { return gState; }
// lastChannel -1 makes streamReport(-1) return zeros until a channel is recorded. ringPlaying
// starts at 1, so a ringer left running still counts as playing.
void audReset() {
    gState = AudState{};
    gState.ringPlaying = 1;
    gState.lastChannel = -1;
    snprintf(gState.ringPath, sizeof gState.ringPath, "%s", audAudioDir());
}

// Indexes are clamped to the table's ends: for voice, 99 becomes 6 and gives 15, and -1 becomes 0
// and gives 2. n must match the chosen array's length, as nothing else checks the bounds.
uint32_t audVolume(AudVolumeTable table, int index) {
    static constexpr uint32_t kVoice[] = {2, 5, 7, 9, 11, 13, 15};
    static constexpr uint32_t kHsRing[] = {1, 2, 3, 4, 5, 7, 9};
    static constexpr uint32_t kDockRing[] = {0, 1, 2, 3, 4, 5, 7, 9, 11, 13, 15};
    static constexpr uint32_t kDockSpeaker[] = {0, 2, 4, 6, 8, 9, 11, 12, 13, 14, 15};
    const uint32_t* t = kVoice;
    int n = 7;
    switch (table) {
        case AUD_VOL_VOICE: case AUD_VOL_RING: break;
        case AUD_VOL_HSRING: t = kHsRing; break;
        case AUD_VOL_DOCK_RING: t = kDockRing; n = 11; break;
        case AUD_VOL_DOCK_SPEAKER: t = kDockSpeaker; n = 11; break;
    }
    if (index < 0)
        index = 0;
    if (index >= n)
        index = n - 1;
    return t[index];
}

// The lowest lit slot wins; after it only slots in state 1 still count. Example: slot 0 holds
// state 3 colour 2, slot 1 state 1 colour 0. Slot 1 sets secondary and lends colour 0, so LED 1
// gets mode 2 and LED 0 gets mode 1, on time 70, period 33.
void LED_Display_Curr_Setting() {
    uint32_t cmd = 0, colour = 0;
    bool found = false, secondary = false;
    for (const LedSlot& s : gLeds) {
        if (!found) {
            if (s.state != 0) {
                cmd = s.state;
                colour = s.colour;
                found = true;
            }
            continue;
        }
        if (s.state == 1) {
            if (cmd != 1)
                secondary = true;
            if (colour == 2 && s.colour != 2) {
                colour = s.colour;
                break;
            }
        }
    }
    if (colour == 2)
        colour = 0;
    // The XOR picks the other LED of the pair, which works only once colour is reduced to 0 or 1
    // by the step above.
    const TpsLedCmd off{colour ^ 1u, 2, 0, 0};
    TpsLedCmd on{colour, kLedPattern[cmd][0], kLedPattern[cmd][1], kLedPattern[cmd][2]};
    if (cmd == 3 && secondary)
        on.onTime = 70;
    audEnv().ledCommand(&off);
    audEnv().ledCommand(&on);
    vxLog(LOG_INFO, "%s: Color=%d, Cmd=%d, arg: %d %d %d\n", "LED_Display_Curr_Setting", static_cast<int>(colour),
          static_cast<int>(cmd), static_cast<int>(on.mode), static_cast<int>(on.onTime), static_cast<int>(on.period));
}

void setLedSlot(uint32_t owner, uint32_t state, uint32_t colour, uint32_t reset) {
    if (owner >= 4 || state >= 7 || colour >= 3)
        return;
    bool changed = false;
    // Status entries and slots are cleared together so both start equal. Setting changed drives
    // the LEDs even when the new slot is all zero.
    if (reset || !gLedsReady) {
        for (uint32_t i = 0; i < 8; ++i)
            audEnv().setLedStatus(i, 0, 0);
        for (LedSlot& s : gLeds)
            s = LedSlot{};
        gLedsReady = true;
        changed = true;
    }
    LedSlot& s = gLeds[owner];
    if (s.state != state || s.colour != colour) {
        s = LedSlot{state, colour};
        audEnv().setLedStatus(owner, state, colour);
        changed = true;
    }
    if (changed)
        LED_Display_Curr_Setting();
}

// Out-of-range entries leave their slot as it was, since state indexes kLedPattern. Marking the
// table ready keeps the next setLedSlot from wiping what was loaded.
int ledRefreshFromStatus() {
    StatusInfo st{};
    if (audEnv().statusRecord(&st) != 1)
        return -1;
    for (uint32_t i = 0; i < 4; ++i)
        if (st.led_status[i] < 7 && st.led_color[i] < 3)
            gLeds[i] = LedSlot{st.led_status[i], st.led_color[i]};
    gLedsReady = true;
    LED_Display_Curr_Setting();
    return 0;
}

void audLedReset() {
    for (LedSlot& s : gLeds)
        s = LedSlot{};
    gLedsReady = false;
}

int sendAudioEventRspQueue(uint32_t kind, uint32_t value1, uint32_t value2) {
    const uint32_t data[3] = {kind & 0xFF, value1, value2};
    if (fifoNameSend("/var/tmp/audevrspque", kind & 0xFF, 3, data, 0) != 0) {
        vxLog(LOG_ERR, "sendAudioEventRspQueue failed !!!\n");
        return -1;
    }
    return 0;
}

const char* codec_name(int payloadType, int subType) {
    switch (payloadType) {
        case 0: return "G.711u";
        case 4: return "G.723";
        case 8: return "G.711a";
        case 13: return "SID";
        case 18: return "G.729";
        case 9: return "G.722";
        case 25: return "16KHz";
        case 12: return "8KHz";
        case 26: return "WideBand";
        case 116:
            if (subType == 39 || subType == 40)
                return "iLBC";
            break;
        default: break;
    }
    vxLog(LOG_DEBUG, "codec_name(%d,%d)=NONE\n", payloadType, subType);
    return "None";
}

namespace {
// The bits are read as signed fixed point: 0x4800 with 12 fraction bits is 18432 / 4096, printed
// as 4.50 with two decimals. out must hold 12 bytes.
void fixedText(char* out, uint32_t value, int fractionBits, int decimals) {
    const double v = static_cast<double>(static_cast<int32_t>(value)) / static_cast<double>(1u << fractionBits);
    snprintf(out, 12, "%.*f", decimals, v);
}
}  // namespace

// The report is zeroed first, so a refused channel yields zeros. -1 stands for gState.lastChannel,
// and only 0 to 6 may index gState.saved.
void streamReport(int32_t channel, VxStreamReport* report) {
    memset(report, 0, sizeof *report);
    if (channel == -1)
        channel = gState.lastChannel;
    if (channel < 0 || channel > 6)
        return;
    const uint32_t ch = static_cast<uint32_t>(channel);
    vxImpl.fillStreamReport(ch, report);
    // This has to follow fillStreamReport, which sets txOpen. Without an open stream the report
    // uses the words saved earlier.
    if (report->txOpen == 1) {
        audEnv().mt(MT_STREAM_STATS, &ch, 1, nullptr, 0, gState.saved[ch], sizeof gState.saved[ch]);
    }
    const uint32_t* saved = gState.saved[ch];
    for (int i = 0; i < 4; ++i)
        fixedText(report->vqScores[i], saved[49 + i], 12, 2);
    snprintf(report->vqVersion, sizeof report->vqVersion, "%s", "0.95");
    for (int i = 0; i < 3; ++i)
        fixedText(report->lossRatios[i], saved[53 + i], 16, 4);
    report->vqCounters[0] = saved[47];
    report->vqCounters[1] = saved[48];
}

// With the directory /a/, the text /a/ring.raw is stripped to ring.raw and passes, while /a/../x
// matches the prefix but leaves ../x, which the plain-name check refuses.
int audRingPath(const char* text, bool absoluteAllowed, char* path, size_t size) {
    const char* name = text;
    const size_t dirLen = strlen(audAudioDir());
    if (absoluteAllowed && text[0] == '/') {
        if (strncmp(text, audAudioDir(), dirLen) != 0) {
            vxLog(LOG_WARNING, "ring file %s refused: outside %s\n", text, audAudioDir());
            return -1;
        }
        name = text + dirLen;
    }
    // strnlen stops at 64, so 64 means too long and 63 is the longest name accepted.
    const size_t n = strnlen(name, 64);
    if (n == 0 || n > 63 || name[0] == '.' || strchr(name, '/')) {
        vxLog(LOG_WARNING, "ring file name %.80s refused: not a plain name\n", text);
        return -1;
    }
    // snprintf returns the length it needed, so size or more means a cut path, which would name
    // another file.
    if (snprintf(path, size, "%s%s", audAudioDir(), name) >= static_cast<int>(size))
        return -1;
    return 0;
}
