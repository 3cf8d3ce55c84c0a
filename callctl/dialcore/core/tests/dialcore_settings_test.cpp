// The call-server list, change detection and write-back, prompts and glue.
#include "dialcore_test_util.h"

#include "cfg_record.h"
#include "mosk_gui.h"
#include "mosk_status.h"

#include <arpa/inet.h>

#include "mosk_audio.h"
#include "mosk_clock.h"
#include "mosk_line.h"

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <cstdarg>
#include <cstdio>
#include <utility>

#include <map>
#include <memory>
#include <string>

namespace {

// Replaces the station's settings source with an in-memory one and checks what the station makes
// of it: the server slots, the options, the change detection and the write-back. The getters copy
// from the Fake that gFake points to, setSccp stores into it and counts, and resolve answers from
// a small name table while noting each name asked. A test fills the block, calls
// readSCCPSettings() and then looks at the slots. The later tests cover LEDs, headset and system
// events, resets, and station set-up, where process-wide state and System V objects have to be put
// back by the test.
struct Fake {
    SecuritySettings sec{};
    bool secOk = true;
    std::unique_ptr<SCCPSettings> sccp = std::make_unique<SCCPSettings>();
    StatusInfo status{};
    NetworkSettings net{};
    std::map<std::string, uint32_t> dns;
    std::vector<std::string> asked;
    int sets = 0;
};
// Set by useFake() before a settings function runs, because the captureless lambdas below follow
// it without a null check.
Fake* gFake = nullptr;

uint32_t ip(const char* s) { return inet_addr(s); }

void useFake(Fake& f) {
    gFake = &f;
    // The struct is filled even when the result reports a failure, so a caller that ignored the
    // result would get plausible settings.
    gSkSettings.getSecurity = [](SecuritySettings* o) { *o = gFake->sec; return gFake->secOk ? 1 : 0; };
    gSkSettings.getSccp = [](SCCPSettings* o) { *o = *gFake->sccp; return 1; };
    // The write lands in the same block that getSccp reads, so a later comparison sees what was
    // written back.
    gSkSettings.setSccp = [](const SCCPSettings* i) { *gFake->sccp = *i; ++gFake->sets; return 1; };
    gSkSettings.getStatus = [](StatusInfo* o) { *o = gFake->status; return 1; };
    gSkSettings.getNetwork = [](NetworkSettings* o) { *o = gFake->net; return 0; };
    // Notes the name before looking it up, so failed queries are logged too. An unknown name gives
    // 0, which stands for not resolved.
    gSkSettings.resolve = [](const char* n) -> uint32_t {
        gFake->asked.push_back(n);
        auto it = gFake->dns.find(n);
        return it == gFake->dns.end() ? 0 : it->second;
    };
}

void server(Fake& f, int i, const char* name, const char* addr, uint32_t port) {
    // The block starts zeroed and at most 127 bytes are copied, so the name keeps its terminator.
    // A null addr below stores address 0, a server known by name only.
    strncpy(f.sccp->HalvaneName[i], name, 127);
    uint32_t a = addr ? ip(addr) : 0;
    memcpy(f.sccp->HalvaneIP[i], &a, 4);
    f.sccp->HalvaneRemotePort[i] = port;
}

// The settings source is process-wide, so the fixture saves it, points it at its own Fake, and
// puts it back at the end.
class Settings : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        saved = gSkSettings;
        useFake(f);
        f.net.tftp_addr[0] = ip("10.1.1.1");
        f.net.tftp_addr[1] = ip("10.1.1.2");
        // Option 1 means no SRST server, so the fifth slot stays empty unless a test asks for one.
        f.sccp->SRSTReferenceOption = 1;
    }
    void TearDown() override {
        // Must happen before the fixture goes, since the installed functions reach f through
        // gFake.
        gSkSettings = saved;
        DialcoreTest::TearDown();
    }
    Fake f;
    SkSettingsSource saved{};
};

TEST_F(Settings, NothingConfiguredAndNoDefaultServerTakesTheTftpServers) {
    EXPECT_EQ(readSCCPSettings(st), 1);
    // The default name is tried first, and once; only when it gives 0 do the TFTP servers take
    // slots 0 and 1.
    EXPECT_EQ(f.asked, std::vector<std::string>{"VarloCM1"});
    // A slot filled from a bare address gets that address in dotted form as its name, and port
    // 2000.
    EXPECT_STREQ(st->slots[0].name, "10.1.1.1");
    EXPECT_EQ(st->slots[0].address, 0x0a010101u);
    EXPECT_EQ(st->slots[0].port, 2000u);
    EXPECT_EQ(st->slots[1].address, 0x0a010102u);
    EXPECT_EQ(st->slots[1].state, SK_SLOT_CANDIDATE);
}

TEST_F(Settings, DefaultServerWhenItResolves) {
    f.dns["VarloCM1"] = ip("10.2.2.2");
    EXPECT_EQ(readSCCPSettings(st), 1);
    EXPECT_STREQ(st->slots[0].name, "VarloCM1");
    EXPECT_EQ(st->slots[0].address, 0x0a020202u);
    // The resolved default server is the only candidate: the two TFTP servers are not added behind
    // it.
    EXPECT_EQ(st->slots[1].state, SK_SLOT_NONE);
}

TEST_F(Settings, UnresolvedConfiguredNameSkipsTheDefaultServer) {
    // This name would resolve, so its absence from the asked list shows that it was passed over
    // and not merely unavailable.
    f.dns["VarloCM1"] = ip("10.2.2.2");
    server(f, 0, "cm.nowhere", nullptr, 2000);
    EXPECT_EQ(readSCCPSettings(st), 1);
    EXPECT_EQ(f.asked, std::vector<std::string>{"cm.nowhere"});
    // A configured name that fails still rules out the default server, and the list then falls
    // back to the TFTP addresses.
    EXPECT_EQ(st->slots[0].address, 0x0a010101u);
    EXPECT_EQ(st->slots[1].address, 0x0a010102u);
}

TEST_F(Settings, ServerByNameAndTheWrittenBackAddressIsNoChange) {
    f.dns["cm2.example"] = ip("10.3.3.3");
    // The position counts: entry 2 of the block becomes slot 2, and the slots before it are not
    // closed up.
    server(f, 2, "cm2.example", nullptr, 2443);
    ASSERT_EQ(readSCCPSettings(st), 1);
    EXPECT_STREQ(st->slots[2].name, "cm2.example");
    EXPECT_EQ(st->slots[2].address, 0x0a030303u);
    EXPECT_EQ(st->slots[2].port, 2443u);
    // The configured address (0) differs from the resolved one: write it back.
    EXPECT_EQ(SK_SccpSettingsChanged(st), 1);
    EXPECT_EQ(writeSCCPSettings(st), 1);
    EXPECT_EQ(f.sets, 1);
    uint32_t back;
    memcpy(&back, f.sccp->HalvaneIP[2], 4);
    EXPECT_EQ(back, ip("10.3.3.3"));
    // The block now holds the resolved address, so the station's own write does not look like a
    // change. Otherwise each write-back would lead to another.
    EXPECT_EQ(SK_SccpSettingsChanged(st), 0);
    // With nothing to change the function returns 0 and leaves the store alone, so the count stays
    // at 1.
    EXPECT_EQ(writeSCCPSettings(st), 0);
    EXPECT_EQ(f.sets, 1);
    // A new port is a change.
    f.sccp->HalvaneRemotePort[2] = 2000;
    EXPECT_EQ(SK_SccpSettingsChanged(st), 1);
}

TEST_F(Settings, SrstOptions) {
    f.net.defaultgw = ip("10.9.9.1");
    struct {
        uint32_t option;
        const char* addr;
        uint32_t port;
        uint32_t wantSlot4;
        uint32_t wantPort;
    } cases[] = {
        {1, nullptr, 0, 0, 0},                          // none, even with a gateway
        {0, nullptr, 0, 0x0a090901, 2000},              // the default gateway
        {2, "10.8.8.8", 2100, 0x0a080808, 2100},        // configured
        {2, "10.8.8.8", 0, 0x0a090901, 2000},           // configured without port: the gateway
    };
    for (auto& c : cases) {
        f.sccp->SRSTReferenceOption = c.option;
        uint32_t a = c.addr ? ip(c.addr) : 0;
        memcpy(f.sccp->SRSTReferenceIP, &a, 4);
        f.sccp->SRSTReferencePort = c.port;
        readSCCPSettings(st);
        EXPECT_EQ(st->slots[SK_SRST_SLOT].address, c.wantSlot4) << "option " << c.option;
        EXPECT_EQ(st->slots[SK_SRST_SLOT].port, c.wantPort) << "option " << c.option;
    }
}

TEST_F(Settings, SecurityChanges) {
    struct {
        uint32_t word;
        bool readable;
        uint32_t stationMode;
        int changed;
    } cases[] = {
        {0, true, 0, 0},   // word 0 and mode 0: not a change
        {1, true, 0, 0},   // non-secure is mode 0
        {3, true, 0, 1},   // encrypted
        {0, false, 0, 0},
        {0, false, 2, 1},  // unreadable settings while secure
    };
    server(f, 0, "", "10.5.5.5", 2000);   // slots equal to the block: only security can differ
    for (auto& c : cases) {
        // Read while the settings are readable and non-secure, so the slots match the block before
        // the case's own values are put in.
        readSCCPSettings(st);
        f.sec.deviceSecurityMode = c.word;
        f.secOk = c.readable;
        st->securityMode = c.stationMode;
        // Words 0 and 1 both count as mode 0, so neither differs from a station in mode 0, while 3
        // does. Unreadable settings also compare as mode 0: no change for a station in mode 0, a
        // change for one in mode 2.
        EXPECT_EQ(SK_SccpSettingsChanged(st), c.changed) << "word " << c.word;
        // Back to readable and non-secure, since the next case begins by reading the settings.
        f.sec.deviceSecurityMode = 0;
        f.secOk = true;
    }
}

TEST_F(Settings, OptionsTakenFromTheBlock) {
    f.sccp->connMonDuration = -5;
    f.sccp->dscpForCm2Dvce = 300;
    // Six characters without a terminator; the zeroed block supplies it.
    memcpy(f.sccp->thumbButton1, "PTTH12", 6);
    f.sccp->g722CodecSupport = 3;
    f.sccp->advertiseG722Codec = 7;
    f.sccp->AutoSelectLineEnable = 9;
    readSCCPSettings(st);
    // A negative duration is replaced by 120, and a DSCP of 300, more than its six bits can hold,
    // gives a type of service of 0.
    EXPECT_EQ(st->connMonDuration, 120);
    EXPECT_EQ(st->signalTos, 0u);
    // The line number is taken from the digits after the letters: PTTH12 gives 12.
    EXPECT_EQ(st->pttLine, 12);
    EXPECT_EQ(st->wideBand, 2u);
    EXPECT_EQ(st->callOptionB, 1u);
}

TEST_F(Settings, TftpServerOrder) {
    // The order is load server, alternate server, DHCP server, then tftp_siaddr. The fourth case
    // sets bit 16 of the status flags, and then neither the DHCP server nor tftp_siaddr is used,
    // so the result is 0.
    struct {
        uint32_t loadServer, alt0, dhcp0, flags, si;
        uint32_t first;
    } cases[] = {
        {ip("10.0.0.1"), ip("10.0.0.2"), ip("10.0.0.3"), 0, 0, ip("10.0.0.1")},
        {0, ip("10.0.0.2"), ip("10.0.0.3"), 0, 0, ip("10.0.0.2")},
        {0, 0, ip("10.0.0.3"), 0, 0, ip("10.0.0.3")},
        {0, 0, ip("10.0.0.3"), 1u << 16, ip("10.0.0.4"), 0},
        {0, 0, 0, 0, ip("10.0.0.4"), ip("10.0.0.4")},
    };
    for (auto& c : cases) {
        NetworkSettings net{};
        StatusInfo status{};
        status.load_server = c.loadServer;
        net.tftp_alt[0] = c.alt0;
        net.tftp_addr[0] = c.dhcp0;
        net.status = c.flags;
        net.tftp_siaddr = c.si;
        uint32_t a, b;
        SK_GetTftpServers(net, status, &a, &b);
        EXPECT_EQ(a, c.first);
    }
}

TEST_F(Settings, WriteEventSkippedOnSrst) {
    f.dns["cm2.example"] = ip("10.3.3.3");
    server(f, 2, "cm2.example", nullptr, 2443);
    readSCCPSettings(st);
    st->srstFlag = 1;
    // The resolved address is not in the block yet, so there is something to write, and only the
    // SRST flag holds it back.
    SK_PostEvent(0, SK_EV_WRITE_SETTINGS);
    drain();
    EXPECT_EQ(f.sets, 0);
    st->srstFlag = 0;
    // The same event with the same settings now writes, which shows that the difference was still
    // pending and not lost by the skipped one.
    SK_PostEvent(0, SK_EV_WRITE_SETTINGS);
    drain();
    EXPECT_EQ(f.sets, 1);
}

TEST_F(Settings, PromptsReachTheGuiQueue) {
    int q = guiQueueCreate(GUI_QUEUE_XMLMSG);
    ASSERT_GE(q, 0);
    // The address goes into the text in dotted form, and the prompt number and the style are
    // different things: prompt 2 has style 5 and prompt 10 style 9.
    SK_ShowPrompt(2, ip("10.0.0.1"));
    SK_ShowPrompt(10, 0);
    SK_ShowPrompt(7, 0);
    const char* want[] = {"style=5&text=Opening 10.0.0.1", "style=9&text=Registration Rejected",
                          "style=0&text="};
    auto m = std::make_unique<GuiQueueMessage>();
    for (const char* w : want) {
        ASSERT_EQ(guiQueueRead(q, m.get(), 0), GUI_OK);
        EXPECT_EQ(m->kind, GUIQ_STATUS_PROMPT);
        std::string t(m->text);
        // The comparison begins at style=, so whatever the message has in front of it is not
        // checked.
        EXPECT_EQ(t.substr(t.find("style=")), w);
    }
    guiQueueDestroy(q);
}

using Glue = DialcoreTest;

TEST_F(Glue, StatusLedFollowsRegistrationWlanAndGlobalMode) {
    // State 4 with colour 1 needs all three inputs. Each of the other rows takes one away and must
    // give state 0 with colour 2.
    struct {
        uint32_t globalMode, wlanUp, registered;
        uint32_t state, colour;
    } cases[] = {
        {1, 1, 1, 4, 1}, {1, 1, 0, 0, 2}, {1, 0, 1, 0, 2}, {0, 1, 1, 0, 2},
    };
    for (auto& c : cases) {
        gSk.globalModeLed = c.globalMode;
        gSk.wlanUpLed = c.wlanUp;
        SK_SetRegistered(c.registered);
        SK_UpdateStatusLed();
        StatusInfo s{};
        ASSERT_TRUE(getStatusInfo(&s));
        EXPECT_EQ(s.led_status[3], c.state);
        EXPECT_EQ(s.led_color[3], c.colour);
    }
    // gSk belongs to the process and not to the test, so the LED inputs are put back.
    gSk.globalModeLed = 0;
    gSk.wlanUpLed = 1;
}

TEST_F(Glue, SlotsByState) {
    st->slots[2].state = SK_SLOT_ACTIVE;
    st->slots[3].state = SK_SLOT_STANDBY;
    st->slots[4].state = SK_SLOT_TEMP_GRANTED;
    EXPECT_EQ(SK_FindActive(st), 2);
    EXPECT_EQ(SK_FindStandby(st), 3);
    EXPECT_EQ(SK_FindTemporary(st), 4);
    // Slot 4 is the SRST slot by its position, whatever state it is in.
    EXPECT_EQ(SK_IsSrstSlot(4), 1);
    EXPECT_EQ(SK_IsSrstSlot(0), 0);
    EXPECT_EQ(SK_GetSignalTos(1), -1);
}

TEST_F(Glue, HeadsetModeRecomputedOnEveryHeadsetEvent) {
    SIG3_setRegisterOk(1);
    gSk.headsetMode = 2;
    // messages is a running total, not a count per event: the second event sends the first
    // message, the third and fourth send none, and the fifth sends the second.
    struct {
        uint32_t d0, d1;
        size_t messages;
    } cases[] = {{0, 2, 0}, {0, 1, 1}, {1, 1, 1}, {0, 0, 1}, {1, 0, 2}};
    for (auto& c : cases) {
        EventRecord r{};
        r.eventClass = 32;
        r.count = 2;
        r.data[0] = c.d0;
        r.data[1] = c.d1;
        SK_OnSystemEvent(&r);
        EXPECT_EQ(countSent(SCCP_HEADSET_STATUS), c.messages);
    }
}

TEST_F(Glue, StoreReadersFallBack) {
    EXPECT_EQ(Sccp_get_IPconnect(), 0);   // the store answers: zero
    uint8_t one = 1;
    // The reader must return this byte, which shows that the zero above came from the store and is
    // not a fixed answer.
    setGGuiVarVal(1, 1, &one);
    EXPECT_EQ(Sccp_get_Basic_bActive(), 1);
}


using Process = DialcoreTest;

// The call-state reset stops tones and ringing, sets the media idle, clears the call state,
// message waiting, every call slot and the media bookkeeping, publishes the idle state, and then
// initialises the media server again.
TEST_F(Process, ResetCallStateClearsTheCallsBetweenItsAudioSteps) {
    // ftok() needs an existing file to make a key from, so the file comes before the queue.
    ASSERT_TRUE(moskTest_createFile(AUD_EVENT_QUEUE));
    const int q = msgget(ftok(AUD_EVENT_QUEUE, 0), IPC_CREAT | 0600);
    ASSERT_GE(q, 0);
    const int gui = guiQueueCreate(GUI_QUEUE_XMLMSG);
    ASSERT_GE(gui, 0);
    // From here on each piece of state is given a value other than its idle one, so that clearing
    // it can be seen afterwards.
    putCall(3, 0x33, 1, SK_CS_CONNECTED, 1);
    putCall(8, 0x88, 1, SK_CS_HOLD);
    st->calls.rxCount = 1;
    st->calls.rx[0] = SkRxChannel{16384, 7, 8};
    st->calls.mediaTransmitting = 1;
    ASSERT_EQ(setCurrentCallState(SK_CS_CONNECTED), 0);
    ASSERT_EQ(setCallStateStatus(1), 1);
    ASSERT_EQ(setMessageWaiting(1), 0);
    SK_ResetCallState(st);
    std::vector<std::pair<uint32_t, uint32_t>> events;
    struct {
        long mtype;
        AudioEvent ev;
    } got{};
    // Type 0 takes messages in the order they arrived, so the list shows the order of the steps.
    // IPC_NOWAIT makes the call fail on an empty queue, which ends the loop.
    while (msgrcv(q, &got, sizeof got.ev, 0, IPC_NOWAIT) > 0)
        events.emplace_back(got.ev.code, got.ev.arg.w[0]);
    // A System V queue outlives the process, so it is removed before the checks; leftover events
    // would otherwise appear in the next run.
    msgctl(q, IPC_RMID, nullptr);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {AUD_EV_TONE_OFF, 0}, {AUD_EV_RING_STOP, 0}, {AUD_EV_SET_STATE, 0}, {AUD_EV_MT_START, 0}};
    // The last event starts the media server, so it must not come before the tone, the ringing and
    // the media state have been dealt with.
    EXPECT_EQ(events, want);
    EXPECT_FALSE(SK_CallInProgress(st->calls));
    EXPECT_EQ(st->calls.rxCount, 0u);
    EXPECT_EQ(st->calls.mediaTransmitting, 0u);
    EXPECT_EQ(getCurrentCallState(), static_cast<uint32_t>(SK_CS_ONHOOK));
    std::vector<uint32_t> kinds;
    auto m = std::make_unique<GuiQueueMessage>();
    while (guiQueueRead(gui, m.get(), 0) == GUI_OK)
        kinds.push_back(m->kind);
    guiQueueDestroy(gui);
    EXPECT_EQ(kinds, std::vector<uint32_t>{GUIQ_ALL_IDLE});   // no line button: no slot is named
    StatusInfo s{};
    ASSERT_TRUE(getStatusInfo(&s));
    EXPECT_EQ(s.call_rtp_status & STATUS_CALL_ACTIVE, 0u);
    EXPECT_EQ(getMessageWaiting(), 0);
}

// Class 64 sub-id 25 loads the global-mode settings into the process copy (a failed read keeps
// the copy as it was).
TEST_F(Process, GlobalModeEventReloadsTheProcessCopy) {
    GlobalModeSettings none{};
    // Keeps the process copy as it is now, to compare with after the read that fails.
    SK_GlobalMode(&none);
    EventRecord r{};
    r.eventClass = 64;
    r.count = 1;
    r.data[0] = 25;
    SK_OnSystemEvent(&r);   // no settings record yet: nothing read
    GlobalModeSettings copy{};
    SK_GlobalMode(&copy);
    EXPECT_EQ(memcmp(&copy, &none, sizeof copy), 0);
    // The settings record as prefsd keeps it, with a changed global mode.
    const int shm = shmget(ftok("/tmp", 'y'), sizeof(PhoneConfig), IPC_CREAT | 0600);
    ASSERT_GE(shm, 0);
    const int sem = semget(ftok("/tmp", 'x'), 16, IPC_CREAT | 0600);
    ASSERT_GE(sem, 0);
    // A semaphore at 0 blocks whoever wants to take it, so all 16 are set to 1, free to take.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(semctl(sem, i, SETVAL, 1), 0);
    auto* rec = static_cast<PhoneConfig*>(shmat(shm, nullptr, 0));
    // shmat() reports failure with -1 and not with a null pointer.
    ASSERT_NE(rec, reinterpret_cast<PhoneConfig*>(-1));
    memset(rec, 0, sizeof *rec);
    rec->selectedProfile = -1;
    rec->globalMode.LEDindicator = 1;
    SK_OnSystemEvent(&r);
    SK_GlobalMode(&copy);
    EXPECT_EQ(copy.LEDindicator, 1u);
    EXPECT_EQ(gSk.globalModeLed.load(), 0u) << "the LED indicator is on";
    // Shared memory and semaphores also outlive the process. A record left behind would let the
    // first event of the next run succeed, where this test expects nothing to be read.
    shmdt(rec);
    shmctl(shm, IPC_RMID, nullptr);
    semctl(sem, 0, IPC_RMID);
}

// Each connection cycle starts from the station's defaults: the shown time, date and server
// names, the call-preservation flag, and the connection side's own (through its hook).
TEST_F(Process, StationDefaultsPutTheShownTextsBack) {
    static int connectionDefaults = 0;
    // A static keeps its value when the test is repeated in one process, so it is zeroed on each
    // run.
    connectionDefaults = 0;
    gSkHooks.connectionDefaults = [](StationContext*) { ++connectionDefaults; };
    // None of these values is a default, so the texts and flags found afterwards must come from
    // SK_StationDefaults().
    snprintf(st->timeText, sizeof st->timeText, "12:34");
    snprintf(st->dateText, sizeof st->dateText, "12/31/26");
    snprintf(st->serverNameText[1], sizeof st->serverNameText[1], "cm-two");
    st->callPreservation = 2;
    st->registerRejected = 1;
    SK_StationDefaults(st);
    EXPECT_STREQ(st->timeText, "00:00");
    EXPECT_STREQ(st->dateText, "00/00/00");
    EXPECT_STREQ(st->serverNameText[0], "None");
    EXPECT_STREQ(st->serverNameText[1], "None");
    EXPECT_EQ(st->callPreservation, 0u);
    EXPECT_EQ(st->registerRejected, 0u);
    EXPECT_EQ(st->keepAliveInterval, 10u);
    EXPECT_EQ(connectionDefaults, 1);
}

// The receive watchdog's trace: bytes read, bytes needed and phase of each channel as the
// receive thread last saw them, and the current message id.
TEST_F(Process, RecvStateTraceShowsEachChannelsReassembly) {
    static std::string logged;
    logged.clear();
    sccp_setLogger([](int, const char* fmt, va_list ap) {
        char line[256];
        vsnprintf(line, sizeof line, fmt, ap);
        logged += line;
    });
    auto rx = std::make_unique<SccpRx>();
    sccpRxInit(*rx);
    const uint8_t half[10] = {20, 0, 0, 0, 0, 0, 0, 0, 0x81, 0};   // a header, 2 bytes of 20
    // Only channel 1 gets data. Of the 20 bytes announced 2 have come, so 18 are still needed, the
    // middle number of NS in the trace; the other two channels keep their starting values.
    sccpFeed(*rx, 1, half, sizeof half, nullptr, nullptr);
    rx->currentMsgId = 0x9B;
    // The trace prints the state noted here and not the live buffers, so noting has to come first.
    SK_NoteRecvState(*rx);
    SK_LogRecvState();
    // The logger is taken out before the check, so messages from later tests do not end up in
    // logged.
    sccp_setLogger(nullptr);
    EXPECT_EQ(logged, "sccp(BS:0|2|0 NS:8|18|8 ST:0|1|0 buf:9b)\n");
}


TEST_F(Process, RestartAndResetAreAskedForOnce) {
    static int coldStarts = 0;
    coldStarts = 0;
    gSkHooks.needColdStart = [] { ++coldStarts; };
    // This flag is what holds back repeated requests, so one left at 1 by an earlier test would
    // suppress the first call too.
    gSk.initRequestSent = 0;
    SK_RequestRestart();
    SK_RequestRestart();
    SK_RequestReset();
    // One cold start for three calls: the restart and the reset share the flag, so a reset asked
    // after a restart adds nothing.
    EXPECT_EQ(coldStarts, 1);
    EXPECT_EQ(gSk.initRequestSent.load(), 1u);
}

TEST_F(Process, WlanLossTurnsTheStatusLedOff) {
    gSk.globalModeLed = 1;
    gSk.wlanUpLed = 1;
    gSk.wlanState = 4;
    SK_SetRegistered(1);
    StatusInfo s{};
    ASSERT_TRUE(getStatusInfo(&s));
    // Registration alone has already updated the LED, without a call to SK_UpdateStatusLed().
    EXPECT_EQ(s.led_status[3], 4u);
    SK_OnWlanEvent(-1, 1, nullptr);   // reason 1: ignored
    EXPECT_EQ(gSk.wlanState.load(), 4);
    // Reason 0 makes the same state count: it is stored and the LED goes to state 0 with colour 2,
    // although the station is still registered.
    SK_OnWlanEvent(-1, 0, nullptr);
    EXPECT_EQ(gSk.wlanState.load(), -1);
    ASSERT_TRUE(getStatusInfo(&s));
    EXPECT_EQ(s.led_status[3], 0u);
    EXPECT_EQ(s.led_color[3], 2u);
    // Coming back to state 4 lights the LED again without a new registration.
    SK_OnWlanEvent(4, 0, nullptr);
    ASSERT_TRUE(getStatusInfo(&s));
    EXPECT_EQ(s.led_status[3], 4u);
    gSk.globalModeLed = 0;
    gSk.wlanState = 0;
}

TEST_F(Process, ResetHereAsksTheReceiveThreadToCloseStandbyAndTemporary) {
    static int coldStarts = 0;
    coldStarts = 0;
    gSkHooks.needColdStart = [] { ++coldStarts; };
    gSk.initRequestSent = 0;
    ASSERT_EQ(TM_Create_Timer(&st->boxReset, "BoxReset", [](void*) {}, st, 1000, 1000, 0), TM_OK);
    SIG3_setRegisterOk(1);
    SK_ResetHere(st);
    // Closing is only asked for: the request words are set and the socket below is still 101,
    // since the receive thread owns the closing.
    EXPECT_EQ(st->closeRequest[1].load(), kSkCloseAny);
    EXPECT_EQ(st->closeRequest[2].load(), kSkCloseAny);
    EXPECT_EQ(st->link.sockets[1], 101);
    EXPECT_EQ(countSent(SCCP_UNREGISTER, 100), 1u);
    EXPECT_EQ(coldStarts, 1);
    TM_Delete_Timer(&st->boxReset);
}

TEST_F(Settings, SccpEventUnregistersOnlyOnARelevantChange) {
    server(f, 0, "", "10.5.5.5", 2000);
    // Makes the slots equal to the block, so the first event finds no difference.
    readSCCPSettings(st);
    SIG3_setRegisterOk(1);
    gSk.settingsChanged = 0;
    // A starting value other than 0 makes it visible that a relevant change sets the pass count
    // back.
    gSk.settingsPassCount = 3;
    EventRecord r{};
    r.eventClass = 64;
    r.count = 1;
    r.data[0] = 4;
    SK_OnSystemEvent(&r);
    // The event says only that the block was written. With equal contents the station stays
    // registered and nothing is flagged.
    EXPECT_EQ(gSk.settingsChanged.load(), 0u);
    EXPECT_EQ(countSent(SCCP_UNREGISTER), 0u);
    // A different address for the same entry is enough to count as relevant.
    server(f, 0, "", "10.5.5.6", 2000);
    SK_OnSystemEvent(&r);
    EXPECT_EQ(gSk.settingsChanged.load(), 1u);
    EXPECT_EQ(gSk.settingsPassCount.load(), 0u);
    EXPECT_EQ(countSent(SCCP_UNREGISTER, 100), 1u);
    gSk.settingsChanged = 0;
}


TEST_F(Process, LongWlanLossResetsTheHandset) {
    gSkHooks.needColdStart = [] {};
    // Only the first row meets all the conditions. The next two each set one flag that prevents
    // the reset, and the last has been without WLAN for 3 seconds, which is too short where 10 is
    // enough.
    struct {
        uint32_t initialScreen, preservation, lostFor;
        bool reset;
    } cases[] = {{0, 0, 10, true}, {1, 0, 10, false}, {0, 1, 10, false}, {0, 0, 3, false}};
    for (auto& c : cases) {
        gSk.initRequestSent = 0;
        gSk.wlanState = -1;
        // The loss is dated back by lostFor seconds, so the test does not have to wait.
        gSk.wlanLossSecond = lib_getSystemClock() - c.lostFor;
        st->initialScreen = c.initialScreen;
        st->callPreservation = c.preservation;
        SK_CheckWlanLossReset();
        EXPECT_EQ(gSk.initRequestSent.load(), c.reset ? 1u : 0u);
        std::vector<uint32_t> refresh;
        FifoRecord* r = nullptr;
        // Empties the queue for the next case and collects the refresh reasons from word 0. A
        // reset posts 14 and then 10, in that order.
        while (fifoRead(gSk.cpQueue, &r, 0) == 0) {
            refresh.push_back(r->data[0]);
            evqMsgFree(r);
        }
        const std::vector<uint32_t> want = c.reset ? std::vector<uint32_t>{14, 10} : std::vector<uint32_t>();
        EXPECT_EQ(refresh, want);
    }
    gSk.wlanState = 0;
}


TEST_F(Process, InitStationMakesTheStationAndItsQueues) {
    // SK_InitStation() puts new queues into gSk, so the fixture's handle is kept here or it would
    // be lost.
    FifoHandle before = gSk.cpQueue;
    StationContext* s2 = SK_InitStation();
    ASSERT_NE(s2, nullptr);
    EXPECT_EQ(SK_GetStation(0), s2);
    for (int c = 0; c < kSccpChannelCount; ++c)
        EXPECT_EQ(s2->link.sockets[c], -1);
    // Three letters and twelve digits of the hardware address make 15 characters.
    EXPECT_EQ(strlen(s2->deviceName), 15u);
    EXPECT_EQ(std::string(s2->deviceName).substr(0, 3), "QDN");
    EXPECT_NE(gSk.reconnQueue, nullptr);
    fifoClose(gSk.cpQueue);
    fifoClose(gSk.reconnQueue);
    // The new queues are closed first and the old handle is put back after that, because closing
    // goes through the same gSk field.
    gSk.cpQueue = before;
    // Index 0 must name the fixture's station again before s2 is deleted, or the table would point
    // at freed memory.
    SK_SetStation(0, st);
    delete s2;
}


TEST_F(Glue, EntryNames) {
    // First and last name are joined with one space, and a missing one leaves no stray space. The
    // field at 160 is used only when both are empty, and the one at 256 only when that is empty as
    // well.
    struct {
        const char* first;
        const char* last;
        const char* at160;
        const char* at256;
        const char* want;
    } cases[] = {
        {"Ada", "Byron", "x", "y", "Ada Byron"}, {"Ada", "", "x", "y", "Ada"},
        {"", "Byron", "x", "y", "Byron"},       {"", "", "x", "y", "x"},
        {"", "", "", "y", "y"},                 {"", "", "", "", ""},
    };
    for (auto& c : cases) {
        // The entry is zeroed for each case, and that supplies the terminators the copies below
        // leave out.
        uint8_t e[378] = {};
        memcpy(e + 32, c.first, strlen(c.first));
        memcpy(e + 96, c.last, strlen(c.last));
        memcpy(e + 160, c.at160, strlen(c.at160));
        memcpy(e + 256, c.at256, strlen(c.at256));
        EXPECT_STREQ(SK_FormatEntryName(e), c.want);
    }
    EXPECT_STREQ(SK_FormatEntryName(nullptr), "");
    uint8_t e[378];
    // Here the limit has to come from the field and result sizes, because a search for a
    // terminator would run past the entry.
    memset(e, 'a', sizeof e);   // no NUL anywhere: cut, never overrun
    EXPECT_EQ(strlen(SK_FormatEntryName(e)), 126u);
}


TEST_F(Glue, PickupNotifyNeedsPhrase9) {
    int q = guiQueueCreate(GUI_QUEUE_XMLMSG);
    ASSERT_GE(q, 0);
    // dialcore carries no phrase catalogue: phrase 9 stays empty and nothing is posted.
    EXPECT_EQ(SK_CheckPickupNotify(""), 0);
    EXPECT_EQ(SK_CheckPickupNotify("Call Pickup"), 0);
    auto m = std::make_unique<GuiQueueMessage>();
    // A result of 0 alone would not prove that no message was sent, so the queue is checked to be
    // empty.
    EXPECT_EQ(guiQueueRead(q, m.get(), 0), GUI_ERR_EMPTY);
    guiQueueDestroy(q);
}

}  // namespace
