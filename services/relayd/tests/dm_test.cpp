// relayd's device-management server and power-input watcher on fake devices
// and a virtual clock, with clients registered through the platform library
// in the test's own /var/tmp.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <deque>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dm_fakes.h"
#include "mosk_dm.h"
#include "mosk_testns.h"
#include "relayd_dm.h"

namespace {

using Strings = std::vector<std::string>;

std::string hex(uint32_t v) {
    char t[16];
    std::snprintf(t, sizeof t, "%x", v);
    return t;
}

class Dm : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(moskTest_privateVolatileFolders()); }

    void SetUp() override {
        dmFakeReset(&clock);
        s = std::make_unique<DmServer>();
        s->hw = dmFakeHw();
        s->clock = DmClock{&clock, dmVNow, dmVSleep, dmVInterrupt};
        s->allowedUid = geteuid();
        ASSERT_EQ(dmServer_setUp(*s), 0);
    }
    void TearDown() override {
        if (watcher.joinable())
            inject(kEvTypeDeviceGone, 0, 0), watcher.join();
        for (DmClient& c : clients)
            dmClient_close(&c);
        clients.clear();
        dmServer_stop(*s);
        dmFakeReset(nullptr);
    }

    // Starts the watcher with the power chip's input status `status` and
    // forgets what its start-up reported.
    void startWatcher(int status, bool keepStartUp = false) {
        {
            std::lock_guard<std::mutex> l(gDmFake.lock);
            gDmFake.inputStatus = status;
        }
        watcher = std::thread([this] { watchResult = dmWatch_run(*s); });
        settle();
        if (!keepStartUp)
            forget();
    }
    void forget() {
        {
            std::lock_guard<std::mutex> l(gDmFake.lock);
            gDmFake.calls.clear();
            gDmFake.callTimes.clear();
        }
        for (DmClient& c : clients)
            notes(c);
    }
    // Until both of the watcher's threads wait: for an event, a change or the clock.
    void settle() {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        int stable = 0;
        while (stable < 3) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "the watcher never settled";
            int waiting = dmWatch_debounceIdle(*s) ? 1 : 0;
            {
                std::lock_guard<std::mutex> l(gDmFake.lock);
                if (gDmFake.events.empty())
                    waiting += gDmFake.blockedReaders;
            }
            {
                // A sleeper whose time has come is on its way out, not waiting.
                std::lock_guard<std::mutex> l(clock.lock);
                waiting += static_cast<int>(std::distance(clock.deadlines.upper_bound(clock.now), clock.deadlines.end()));
            }
            stable = waiting == 2 ? stable + 1 : 0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    // Moves the clock by us, waking each sleeper at its time.
    void runFor(uint64_t us) {
        uint64_t target = dmVNow(&clock) + us;
        for (;;) {
            settle();
            std::lock_guard<std::mutex> l(clock.lock);
            bool step = !clock.deadlines.empty() && *clock.deadlines.begin() <= target;
            clock.now = step ? *clock.deadlines.begin() : target;
            clock.cv.notify_all();
            if (!step)
                break;
        }
        settle();
    }
    void inject(uint16_t type, uint16_t code, int32_t value) {
        {
            std::lock_guard<std::mutex> l(gDmFake.lock);
            gDmFake.events.push_back(dmEventRecord(type, code, value));
        }
        gDmFake.cv.notify_all();
        if (type != kEvTypeDeviceGone)
            settle();
    }
    Strings calls() {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        return gDmFake.calls;
    }
    DmClient& client(uint32_t mask, const char* tag = "t") {
        clients.emplace_back();
        EXPECT_EQ(dmClient_register(&clients.back(), mask, tag, 2000), 0);
        return clients.back();
    }
    // The datagrams waiting for c, as "ID W2 W3 ..." in hex.
    static Strings notes(DmClient& c, int waitMs = 0) {
        Strings out;
        DmCommand m;
        int n;
        while ((n = dmClient_recv(&c, &m, out.empty() ? waitMs : 0)) > 0) {
            std::string t = hex(m.id);
            for (int i = 0; i < (n - 8) / 4; ++i)
                t += " " + hex(m.arg[i]);
            out.push_back(t);
        }
        return out;
    }
    void send(DmClient& c, std::vector<uint32_t> words) {
        ASSERT_EQ(dmClient_send(&c, words.data(), 4 * words.size()), 0);
    }
    // A command answered with DM_RESULT: what arrives before it came first.
    Strings syncNotes(DmClient& c) {
        send(c, {DM_POWER_RAIL_FIRST + 3, 0, 1});
        Strings got;
        for (int i = 0; i < 10; ++i) {  // a lost answer fails in 5 s
            Strings more = notes(c, 500);
            got.insert(got.end(), more.begin(), more.end());
            if (!got.empty() && got.back() == "200010 400033")
                break;
        }
        EXPECT_FALSE(got.empty());
        if (!got.empty() && got.back() == "200010 400033")
            got.pop_back();
        return got;
    }

    DmVirtualClock clock;
    std::unique_ptr<DmServer> s;
    std::thread watcher;
    int watchResult = -1;
    std::deque<DmClient> clients;  // references stay valid as it grows
};

// ---- the watcher ---------------------------------------------------------

// A line that changes and changes back within 100 ms reports nothing.
TEST_F(Dm, ALineThatBouncesBackWithinTheWindowReportsNothing) {
    struct Line {
        const char* what;
        uint16_t type, code;
        int32_t changed, back;
    };
    const Line lines[] = {
        {"AC", 5, 7, 1, 0}, {"headset", 7, 45, 0, 0x1000}, {"docking", 9, 1, 1, 0}, {"USB", 9, 6, 1, 0}};
    DmClient& c = client(0x200);
    startWatcher(0);
    for (const Line& l : lines) {
        SCOPED_TRACE(l.what);
        inject(l.type, l.code, l.changed);
        runFor(60000);
        inject(l.type, l.code, l.back);
        runFor(400000);
        for (const std::string& call : calls())
            EXPECT_EQ(call.rfind("gadget", 0), 0u) << call;  // only the USB unplug's reset
        EXPECT_EQ(notes(c), Strings{});
        forget();
    }
}

// Headset value 0 means inserted, any other value (the driver's 0x1000) removed.
TEST_F(Dm, HeadsetZeroIsInsertedAndOtherValuesRemoved) {
    DmClient& c = client(0x200);
    startWatcher(0);
    inject(7, 45, 0);
    runFor(99999);
    EXPECT_EQ(calls(), Strings{});
    runFor(1);
    EXPECT_EQ(calls(), (Strings{"gpio 3 1", "event 32 0 1 0"}));
    EXPECT_EQ(notes(c), Strings{"200000a2 2"});
    forget();
    inject(7, 45, 0x1000);
    runFor(100000);
    EXPECT_EQ(calls(), (Strings{"gpio 3 0", "event 32 0 0 0"}));
    EXPECT_EQ(notes(c), Strings{"200000a2 0"});
}

// AC and docking in one window give one "Docking Connected" and no AC report, in either order.
TEST_F(Dm, AcAndDockingInOneWindowAreOneDocking) {
    struct Order {
        const char* what;
        std::vector<std::vector<int>> events;  // type, code, value
    };
    const Order orders[] = {
        {"AC first", {{5, 7, 1}, {9, 1, 1}}},
        {"docking first", {{9, 1, 1}, {5, 7, 1}}},
    };
    for (const Order& o : orders) {
        SCOPED_TRACE(o.what);
        if (&o != orders) {  // a fresh server and watcher for each order
            TearDown();
            SetUp();
        }
        DmClient& c = client(0x200);
        startWatcher(0);
        for (const auto& e : o.events) {
            inject(static_cast<uint16_t>(e[0]), static_cast<uint16_t>(e[1]), e[2]);
            runFor(20000);
        }
        runFor(2000000);
        EXPECT_EQ(calls(), (Strings{"gpio 2 0", "event 16 0 0", "init 1"}));
        EXPECT_EQ(notes(c), Strings{"200000a3 1"});
    }
}

// Undocking hands over to an adapter still plugged in, unless USB power is there.
TEST_F(Dm, UndockingReportsTheAdapterLeftByTheUsbRule) {
    {
        SCOPED_TRACE("AC left, no USB");
        client(0x200);
        startWatcher(0x5);  // power and docking: the adapter is latched absent
        std::lock_guard<std::mutex> l(gDmFake.lock);
        gDmFake.inputStatus = 0x1;
    }
    inject(9, 1, 0);
    runFor(100000);
    EXPECT_EQ(notes(clients.back()), (Strings{"200000a3 0", "200000a0 1"}));
    EXPECT_EQ(calls(), (Strings{"gpio 2 1", "event 16 1 0", "init 0", "gpio 0 1", "event 1 1 0", "init 1"}));
    inject(kEvTypeDeviceGone, 0, 0);
    watcher.join();
    TearDown();

    SetUp();
    SCOPED_TRACE("AC latched with USB");
    DmClient& c = client(0x200);
    startWatcher(0xD);  // power, docking and USB
    inject(5, 7, 1);
    runFor(100000);
    EXPECT_EQ(notes(c), Strings{"200000a0 1"});
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        gDmFake.inputStatus = 0x9;
        gDmFake.chargerConnected = 1;
    }
    forget();
    inject(9, 1, 0);
    runFor(100000);
    EXPECT_EQ(notes(c), (Strings{"200000a3 0", "200000a0 0"}));
    // USB still charges: neither disconnection reaches init.
    EXPECT_EQ(calls(), (Strings{"gpio 2 1", "event 16 1 0", "gpio 0 0", "event 1 0 0"}));
}

// At start with docking and AC present, AC is reported disconnected and docking connected,
// both flagged initial, then one charging update to init.
TEST_F(Dm, StartWithDockAndAcReplaysFlaggedInitialAndUpdatesInitOnce) {
    DmClient& c = client(0x202);
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        gDmFake.chargerConnected = 1;
    }
    startWatcher(0x5, true);
    EXPECT_EQ(calls(), (Strings{"gpio 0 0", "event 1 0 1", "gpio 3 0", "event 32 0 0 1", "gpio 2 0",
                                "event 16 0 1", "gpio 1 2", "event 8 3 1", "init 1"}));
    EXPECT_EQ(notes(c), (Strings{"200000a0 0", "200000a2 0", "200000a3 4", "200000a1 0"}));
    // A replay asked for later is no longer initial: each power input tells init its own state
    // (the disconnected ones nothing, as a charger is still connected).
    forget();
    send(c, {DM_REREAD_INPUTS, 0});
    Strings got = syncNotes(c);
    EXPECT_EQ(got, (Strings{"200000a0 0", "200000a2 0", "200000a3 4", "200000a1 0"}));
    EXPECT_EQ(calls(), (Strings{"gpio 0 0", "event 1 0 0", "gpio 3 0", "event 32 0 0 0", "gpio 2 0",
                                "event 16 0 0", "init 1", "gpio 1 2", "event 8 3 0", "tps 27 1"}));
}

// USB unplugged: the gadget is reset at once, 60 ms a step, and the unplug reported after 100 ms.
TEST_F(Dm, UsbUnplugResetsTheGadgetAtOnceAndReportsAfterTheWindow) {
    DmClient& c = client(0x200);
    startWatcher(0x9);
    uint64_t t0 = dmVNow(&clock);
    inject(9, 6, 0);
    runFor(400000);
    Strings got;
    std::vector<uint64_t> at;
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        got = gDmFake.calls;
        for (uint64_t t : gDmFake.callTimes)
            at.push_back(t - t0);
    }
    EXPECT_EQ(got, (Strings{"gadget /dev/g_ether 513", "gadget /dev/omap_udc 515", "gpio 1 2", "event 8 3 0",
                            "init 0", "gadget /dev/omap_udc 516", "gadget /dev/g_ether 514"}));
    EXPECT_EQ(at, (std::vector<uint64_t>{0, 60000, 100000, 100000, 100000, 120000, 180000}));
    EXPECT_EQ(notes(c), Strings{"200000a1 0"});
}

// Charger states are reported at once, as notification and class-4 event; line 12 as notification only.
TEST_F(Dm, ChargerStatesAreReportedAtOnce) {
    struct Case {
        uint16_t code;
        const char* note;
        const char* event;
    };
    const Case cases[] = {{2, "200000a8 0", "event 4 5"},  {7, "200000a9 0", "event 4 0"},
                          {8, "200000aa 0", "event 4 1"},  {9, "200000ab 0", "event 4 2"},
                          {10, "200000ac 0", "event 4 3"}, {12, "200000ae 0", nullptr}};
    DmClient& c = client(0x200);
    startWatcher(0);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        inject(9, k.code, 1);
        EXPECT_EQ(notes(c), Strings{k.note});
        EXPECT_EQ(calls(), k.event ? Strings{k.event} : Strings{});
        forget();
    }
}

// Type 31 ends the watcher; the server goes on answering.
TEST_F(Dm, TypeThirtyOneEndsTheWatcherAndTheServerGoesOn) {
    DmClient& c = client(0x202);
    startWatcher(0x1);
    inject(kEvTypeDeviceGone, 0, 0);
    watcher.join();
    EXPECT_EQ(watchResult, 0);
    send(c, {DM_REREAD_INPUTS, 0});
    EXPECT_EQ(syncNotes(c), (Strings{"200000a0 1", "200000a2 0", "200000a3 0", "200000a1 0"}));
}

// An event node that cannot be opened or read is tried again every second; bad records are skipped.
TEST_F(Dm, AMissingOrFailingEventNodeIsTriedAgainEverySecond) {
    DmClient& c = client(0x200);
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        gDmFake.openFailures = 2;
    }
    startWatcher(0);
    runFor(999999);
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        EXPECT_EQ(gDmFake.openFailures, 1);
    }
    runFor(1000001);
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        EXPECT_EQ(gDmFake.openFailures, 0);
        EXPECT_EQ(gDmFake.blockedReaders, 1);
        gDmFake.eventsClosed = true;  // the next read fails
        gDmFake.events.push_back({1, 2, 3});  // a short record
    }
    gDmFake.cv.notify_all();
    runFor(1000000);
    inject(99, 1, 1);
    inject(5, 7, 1);
    runFor(100000);
    EXPECT_EQ(notes(c), Strings{"200000a0 1"});
}

// ---- the server ------------------------------------------------------------

// The first client is addressed at client1_socket in its own folder; registering again keeps the number.
TEST_F(Dm, TheFirstClientIsClientOneInItsOwnFolder) {
    DmClient& c = client(0x202, "probe");
    EXPECT_EQ(c.number, 1);
    std::string folder = std::string(DM_CLIENT_ROOT) + "/" + std::to_string(getpid()) + "-probe";
    EXPECT_EQ(std::string(c.folder), folder);
    EXPECT_EQ(std::string(c.path), folder + "/client1_socket");
    struct stat st;
    ASSERT_EQ(stat(c.folder, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(DM_SERVER_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    DmClient& other = client(0x2, "other");
    EXPECT_EQ(other.number, 2);
    dmClient_close(&c);
    DmClient& again = client(0x2, "probe");
    EXPECT_EQ(again.number, 1);
    EXPECT_EQ(dmServer_clientCount(*s), 2);
}

// Mask 0x200 gets input notifications and no DM_RESULT; 0x202 both.
TEST_F(Dm, NotificationsGoByCategory) {
    DmClient& inputs = client(0x200, "inputs");
    DmClient& both = client(0x202, "both");
    startWatcher(0);
    send(both, {DM_POWER_RAIL_LCD, 0, 0});
    send(both, {DM_POWER_RAIL_LCD, 0, 1});
    EXPECT_EQ(syncNotes(both), (Strings{"200010 400035", "200010 400035"}));
    EXPECT_EQ(calls(), (Strings{"tps 23 0", "tps 23 1", "tps 27 1"}));
    inject(5, 7, 1);
    runFor(100000);
    EXPECT_EQ(notes(inputs), Strings{"200000a0 1"});
    EXPECT_EQ(notes(both), Strings{"200000a0 1"});
}

// Each command reaches its device call and gives the answer its table gives.
TEST_F(Dm, CommandsReachTheirDevicesWithTheirAnswers) {
    struct Case {
        const char* what;
        std::vector<uint32_t> cmd;
        Strings calls;
        Strings answers;  // to a client of mask 0x302
    };
    const Case cases[] = {
        {"rail AIC", {0x400030, 0, 5}, {"tps 26 1"}, {"200010 400030"}},
        {"rail WLAN off", {0x400038, 0, 0}, {"tps 29 0"}, {"200010 400038"}},
        {"backlight rail", {0x400036, 0, 1}, {"fb 0x361 0"}, {"200010 400036"}},
        {"vibrator", {DM_VIBRATOR, 0, 1, 700, 300}, {"tps 21 1 700 300"}, {}},
        {"LED blink", {DM_LED_BLINK, 0, 1, 500, 500}, {"led 0x2000061 1 500 500"}, {}},
        {"big sleep", {DM_BIG_SLEEP_START, 0}, {"tps 16 1"}, {"10000090 0"}},
        {"big sleep cancel", {DM_BIG_SLEEP_CANCEL, 0}, {"tps 16 0"}, {"10000091 0"}},
        {"query", {DM_BIG_SLEEP_QUERY, 0, DM_BIG_SLEEP_QUERY_ARG}, {}, {"10000099 1000009a 1"}},
        {"query, other argument", {DM_BIG_SLEEP_QUERY, 0, 5}, {}, {}},
        {"display on", {DM_DISPLAY, 0, DM_DISPLAY_POWER, 1}, {"fbpriv 0x731"}, {}},
        {"backlight off", {DM_DISPLAY, 0, DM_POWER_RAIL_BACKLIGHT, 0}, {"fbpriv 0x360"}, {}},
        {"backlight 2 does nothing", {DM_DISPLAY, 0, DM_POWER_RAIL_BACKLIGHT, 2}, {}, {}},
        {"level", {DM_DISPLAY, 0, DM_DISPLAY_LEVEL, 200}, {"fbpriv 0x720 200"}, {}},
        {"fb standby", {DM_FB_IOCTL, 0, 0x401}, {"fb 0x401 0"}, {}},
        {"fb level", {DM_FB_IOCTL2, 0, 0x720, 7}, {"fb 0x720 7"}, {}},
        {"fb standard request", {DM_FB_IOCTL, 0, 0x4600}, {}, {"200010 4000075"}},
        {"fb level without one", {DM_FB_IOCTL, 0, 0x720}, {}, {"200010 4000075"}},
    };
    DmClient& c = client(0x302);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        forget();
        send(c, k.cmd);
        EXPECT_EQ(syncNotes(c), k.answers);
        Strings got = calls();
        ASSERT_FALSE(got.empty());
        got.pop_back();  // the sync command's
        EXPECT_EQ(got, k.calls);
    }
}

// Driver answers: a refused big sleep is -99, a query failure its error, a missing or failing fb its code.
TEST_F(Dm, DeviceFailuresGiveTheirCodes) {
    DmClient& c = client(0x302);
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        gDmFake.bigSleepResult = -16;
        gDmFake.fbResult = 999;
    }
    send(c, {DM_BIG_SLEEP_START, 0});
    send(c, {DM_FB_IOCTL, 0, 0x402});  // the standby codes' 999 is answered
    EXPECT_EQ(syncNotes(c), (Strings{"10000090 ffffff9d", "200010 3e7"}));
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        gDmFake.fbResult = -5;
    }
    send(c, {DM_FB_IOCTL, 0, 0x360});
    send(c, {0x400036, 0, 0});
    EXPECT_EQ(syncNotes(c), (Strings{"200010 4000075", "200010 4000075"}));
    {
        std::lock_guard<std::mutex> l(gDmFake.lock);
        gDmFake.fbMissing = true;
    }
    send(c, {DM_FB_IOCTL, 0, 0x360});
    send(c, {0x400036, 0, 1});
    EXPECT_EQ(syncNotes(c), (Strings{"200010 4000074", "200010 4000074"}));
}

// Bad datagrams are refused without an answer and without a device call.
TEST_F(Dm, BadDatagramsGetNoAnswer) {
    DmClient& c = client(0x3ff);
    const std::vector<uint32_t> bad[] = {
        {0x400035},                   // 4 bytes
        {0x400035, 0},                // a rail without its value
        {DM_VIBRATOR, 0, 1, 2},       // one time missing
        {DM_DISPLAY, 0, DM_DISPLAY_LEVEL},
        {0x12345678, 0, 1},           // unknown
        {DM_REGISTER_ACK, 0, 1},      // the server's own
        {DM_REGISTER, 0, 0x200},      // from client1_socket, not a temp_socket
        {DM_DISPLAY, 0, 0x999, 1},
        {DM_DISPLAY, 0, DM_DISPLAY_LEVEL, 256},
    };
    for (const auto& b : bad) {
        if (b.size() == 1)
            ASSERT_EQ(dmSend(b.data(), 4), -EINVAL);  // the library refuses it; the server is fed directly
        else
            send(c, b);
    }
    uint8_t tiny[3] = {1, 2, 3};
    dmServer_handle(*s, tiny, sizeof tiny, "", geteuid());
    uint32_t reg[13] = {DM_REGISTER, 0, 0x200};
    dmServer_handle(*s, reinterpret_cast<uint8_t*>(reg), sizeof reg, "/tmp/x/my_socket", geteuid());
    uint32_t rail[3] = {0x400035, 0, 1};
    dmServer_handle(*s, reinterpret_cast<uint8_t*>(rail), sizeof rail, "", geteuid() + 1);  // another user
    EXPECT_EQ(syncNotes(c), Strings{});
    EXPECT_EQ(calls(), Strings{"tps 27 1"});
    EXPECT_EQ(dmServer_clientCount(*s), 1);
}

// A 41st registration is unanswered while 40 live, and answered once one is gone.
TEST_F(Dm, TheFortyFirstRegistrationWaitsForAFreeEntry) {
    std::vector<DmClient> many(DM_MAX_CLIENTS);
    for (uint32_t i = 0; i < DM_MAX_CLIENTS; ++i)
        ASSERT_EQ(dmClient_register(&many[i], 0x2, ("m" + std::to_string(i)).c_str(), 2000), 0) << i;
    DmClient extra;
    EXPECT_EQ(dmClient_register(&extra, 0x2, "extra", 300), -ETIMEDOUT);
    // A client that never had its socket yet is kept for its grace time.
    dmClient_close(&many[6]);
    EXPECT_EQ(dmClient_register(&extra, 0x2, "extra", 300), -ETIMEDOUT);
    send(many[0], {DM_POWER_RAIL_LCD, 0, 1});
    for (uint32_t i = 0; i < DM_MAX_CLIENTS; ++i)
        if (i != 6) {
            EXPECT_EQ(notes(many[i], 2000), Strings{"200010 400035"}) << i;
        }
    EXPECT_EQ(dmServer_clientCount(*s), 40);
    {
        std::lock_guard<std::mutex> l(clock.lock);
        clock.now += DM_BIND_GRACE_US;
    }
    ASSERT_EQ(dmClient_register(&extra, 0x2, "extra", 2000), 0);
    EXPECT_EQ(extra.number, 7);
    // A gone client that had its socket is freed by a send too, and the others still get theirs.
    dmClient_close(&many[8]);
    send(many[0], {DM_POWER_RAIL_LCD, 0, 1});
    EXPECT_EQ(notes(many[0], 2000), Strings{"200010 400035"});
    EXPECT_EQ(notes(extra, 2000), Strings{"200010 400035"});
    EXPECT_EQ(dmServer_clientCount(*s), 39);
    for (DmClient& m : many)
        dmClient_close(&m);
    dmClient_close(&extra);
}

}  // namespace
