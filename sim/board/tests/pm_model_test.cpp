// The board's power management through devio, as powerwise reaches it: the
// power manager's objects and refusals, the seconds counter and the big-sleep
// record, on the virtual clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "devio.h"
#include "devio_server.h"
#include "kapi.h"
#include "pm_model.h"

namespace {

class PmModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The virtual clock comes before the attach, so the model runs on it from its start and
        // time moves by kapi_clock_advance.
        kapi_clock_use_virtual(true);
        char tmpl[] = "/tmp/pm-model-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::string sock = dir_ + "/devio.sock";
        ASSERT_EQ(devioServer_start(sock.c_str()), 0);
        setenv("DEVIO_SOCKET", sock.c_str(), 1);
        ASSERT_EQ(pmModel_attach(), 0);
    }
    static void TearDownTestSuite() {
        pmModel_detach();
        devioServer_stop();
        rmdir(dir_.c_str());
    }
    // The server and the model are shared by the whole suite, so each test starts by resetting the
    // model.
    void SetUp() override { pmModel_reset(); }
    static std::string dir_;
};
std::string PmModel::dir_;

const int kVector[DPM_OPT_PARAMS] = {1500, 4, 1, 1, 2, 2, 2, 2, 2};

// The four helpers fill the same DpmParam: a name, a list of names with its count, and a parameter
// vector. A point uses only the name and the vector.
int point(const char* name) {
    DpmParam p{name, nullptr, 0, kVector};
    return devio_dpm(DPM_CREATE_OPT, &p);
}
int klass(const char* name, const char* const* points, int n) {
    DpmParam p{name, points, n, nullptr};
    return devio_dpm(DPM_CREATE_CLASS, &p);
}
// Names the same class for every task state, so one unknown class name is enough to have the whole
// policy refused.
int policy(const char* name, const char* cls) {
    const char* classes[DPM_TASK_STATES];
    for (auto& c : classes)
        c = cls;
    DpmParam p{name, classes, DPM_TASK_STATES, nullptr};
    return devio_dpm(DPM_CREATE_POLICY, &p);
}
int select(const char* name) {
    DpmParam p{name, nullptr, 0, nullptr};
    return devio_dpm(DPM_SET_POLICY, &p);
}

}  // namespace

// Objects are kept by name, their references checked, the active policy recorded with its history.
TEST_F(PmModel, KeepsObjectsByNameAndRefusesBadOnes) {
    DpmParam none{};
    // Terminate then init gives a manager without objects; the counts of exactly 1 further down
    // rely on that.
    ASSERT_EQ(devio_dpm(DPM_TERMINATE, &none), 0);
    ASSERT_EQ(devio_dpm(DPM_INIT, &none), 0);
    const char* a[] = {"op_a"};
    const char* ghost[] = {"op_ghost"};
    EXPECT_EQ(point("op_a"), 0);
    EXPECT_EQ(klass("class_a", a, 1), 0);
    EXPECT_EQ(policy("policy_a", "class_a"), 0);

    // Each case runs against the one point, class and policy made above. Points and classes share
    // their names, which is why a class called op_a is a duplicate and not a new object.
    struct Case {
        const char* what;
        std::function<int()> call;
        int err;
    } cases[] = {
        {"duplicate point", [] { return point("op_a"); }, EEXIST},
        {"a class named like a point", [&] { return klass("op_a", a, 1); }, EEXIST},
        {"class of an unknown point", [&] { return klass("class_b", ghost, 1); }, ENOENT},
        {"class of no point", [&] { return klass("class_c", a, 0); }, EINVAL},
        {"policy of an unknown class", [] { return policy("policy_b", "class_ghost"); }, ENOENT},
        {"unknown active policy", [] { return select("policy_ghost"); }, ENOENT},
        {"a point as the policy", [] { return select("op_a"); }, ENOENT},
        {"empty name", [] { return point(""); }, EINVAL},
        {"a name too long", [] { return point("op_0123456789012345678901234567890123456789"); }, EINVAL},
        {"another function", [] {
             DpmParam p{"x", nullptr, 0, nullptr};
             return devio_dpm(7, &p);
         }, EINVAL},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so an errno left by the case before cannot pass for this one's.
        errno = 0;
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }

    EXPECT_EQ(select("policy_a"), 0);
    std::string s = pmModel_command("");
    ASSERT_EQ(s.rfind("now ", 0), 0u);
    // Drops the "now" line, whose time varies. What follows up to the first "set " is fixed text,
    // and its counts of 1 show that no refused call left an object behind.
    s.erase(0, s.find('\n') + 1);
    EXPECT_EQ(s.substr(0, s.find("set ")), "points 1\nclasses 1\npolicies 1\nactive policy_a\n");
    EXPECT_NE(s.find(" policy_a\n"), std::string::npos);
    EXPECT_EQ(pmModel_command("x").rfind("error:", 0), 0u);

    ASSERT_EQ(devio_dpm(DPM_TERMINATE, &none), 0);
    std::string after = pmModel_command("");
    after.erase(0, after.find('\n') + 1);
    EXPECT_EQ(after.substr(0, after.find("set ")), "points 0\nclasses 0\npolicies 0\nactive -\n");
    // The active line now reads "-", so the name can only be found in the recorded history.
    EXPECT_NE(after.find(" policy_a\n"), std::string::npos);  // the history stays
    // Terminate dropped the objects, so a policy that was valid a moment ago is now unknown.
    EXPECT_EQ(select("policy_a"), -1);
    EXPECT_EQ(errno, ENOENT);
}

// "/proc/velk_tod" gives the board's seconds; "/proc/pm" how often and how long big sleep was on.
TEST_F(PmModel, SecondsCounterAndBigSleepRecord) {
    int fd = devio_open("/proc/velk_tod", O_RDONLY);
    ASSERT_GE(fd, 0);
    int before = -1, after = -1;
    ASSERT_EQ(devio_ioctl(fd, 0, &before), 0);
    kapi_clock_advance(3 * HZ);
    ASSERT_EQ(devio_ioctl(fd, 0, &after), 0);
    // Only the difference is checked, as the counter's starting value is the board's own: 3 * HZ
    // ticks are 3 seconds.
    EXPECT_EQ(after - before, 3);
    EXPECT_LT(devio_ioctl(fd, 1, &after), 0);
    devio_close(fd);

    // Two rounds of 50 ticks on and 20 off. At 10 ms a tick that is 2 x 500 = 1000 ms asleep;
    // counting the pauses as well would give 1400.
    for (int round = 0; round < 2; ++round) {
        {
            // The guard's scope closes before the clock advances, so the flag changes with
            // interrupts masked but the ticks run with them open.
            kapi_mask_guard m;
            big_sleep_enabled = 1;
        }
        kapi_clock_advance(50);  // 500 ms asleep
        {
            kapi_mask_guard m;
            big_sleep_enabled = 0;
        }
        kapi_clock_advance(20);
    }
    PmSleepRecord r = pmModel_sleepRecord();
    EXPECT_EQ(r.entries, 2u);
    // The 20 ms of slack is one 10 ms tick for each of the two rounds.
    EXPECT_NEAR(static_cast<double>(r.totalMs), 1000.0, 20.0);

    fd = devio_open("/proc/pm", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[256] = {};
    // One byte less than the zeroed buffer is read, so the text stays terminated for the
    // std::string made from it.
    ssize_t n = devio_read(fd, buf, sizeof buf - 1);
    devio_close(fd);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf), pmModel_pmText());
    EXPECT_EQ(std::string(buf).rfind("bigsleep entered: 2\n", 0), 0u);
}
