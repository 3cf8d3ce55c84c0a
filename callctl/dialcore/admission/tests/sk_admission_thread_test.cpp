// The admission between threads: reservations from the receive side while the dispatcher runs
// the answers and replies, always in the lock order (call table, then admission).
#include "dialcore_test_util.h"
#include "sk_admission.h"
#include "sk_vclock.h"

#include "mosk_misc.h"

#include <atomic>
#include <thread>

bool DialcoreTest::gFolders = false;

namespace {

std::atomic<uint32_t> gAsked{0};

// The WLAN layer grants every new bandwidth at once (the answer goes to the dispatcher).
int grantAtOnce(uint32_t, uint32_t bandwidth) {
    if (bandwidth) {
        ++gAsked;
        PostTspecResponse(1, 0);
    }
    return 0;
}
void noTimer(int) {}

class AdmitThreads : public DialcoreTest {
protected:
    void SetUp() override {
        DialcoreTest::SetUp();
        SkVirtualClock::install();
        SK_InstallAdmission();
        saved = gSkAdmitOps;
        gSkAdmitOps.updateBandwidth = grantAtOnce;
        gSkAdmitOps.requestTimer = noTimer;
        SK_AdmitInit();
        gAsked = 0;
    }
    void TearDown() override {
        SK_StopThreads(st);
        SkVirtualClock::release();
        if (dispatcher.joinable()) dispatcher.join();
        if (receiver.joinable()) receiver.join();
        SkVirtualClock::uninstall();
        gSkAdmitOps = saved;
        DialcoreTest::TearDown();
    }
    std::thread dispatcher, receiver;
    SkAdmitOps saved{};
};

TEST_F(AdmitThreads, ReservationsAgainstAnswersKeepTheLockOrder) {
    // Streams opened and closed on one thread while answers run on the dispatcher end with
    // every entry released, every stream answered and no lock taken out of order.
    constexpr int kCalls = 6, kRounds = 40;
    for (int c = 0; c < kCalls; ++c) putCall(c, static_cast<uint32_t>(100 + c), 1, SK_CS_CONNECTED, c == 0);
    const uint32_t violationsBefore = SK_AdmitOrderViolations();
    std::atomic<bool> done{false};
    SkVirtualClock::expectThread();
    dispatcher = std::thread(SK_CPDispatcher, st);
    SkVirtualClock::expectThread();
    receiver = std::thread([&] {
        SkTimeThread onClock;
        for (int round = 0; round < kRounds; ++round) {
            for (int c = 0; c < kCalls; ++c)
                SK_AdmitReceive(st, c, static_cast<uint32_t>(500 + c), static_cast<uint32_t>(1 + round),
                                c % 2 ? 11 : 4, 20, round % 3 == 0);
            SkVirtualClock::sleepMs(5);
            for (int c = 0; c < kCalls; ++c) {
                SK_ReleaseCallBandwidth(st, c);
                SkCallLock g(SK_CallTableLock());
                st->calls.slot[c].conferenceId = 0;
            }
        }
        done = true;
    });
    ASSERT_TRUE(SkVirtualClock::waitFor(600000, [&] { return done.load(); }));
    // The last answers and replies run out.
    SkVirtualClock::waitFor(2000, [] { return false; });
    EXPECT_EQ(SK_AdmitOrderViolations(), violationsBefore);
    EXPECT_GT(gAsked.load(), 0u);
    {
        SkAdmitGuard g;
        EXPECT_EQ(SK_AdmitState().tx.count + SK_AdmitState().rx.count, 0u);
        EXPECT_EQ(SK_AdmitState().reserved, 0u);
    }
}

}  // namespace
