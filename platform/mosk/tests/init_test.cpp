// Init requests against a private init queue; nswrap's process 1 stands in for
// init and records the signals it gets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mosk_init.h"
#include "mosk_testns.h"

namespace {

// Kinds of message data, kept as names because the process id that some of them contain is only
// known when the test runs. expectedData turns them into bytes.
enum class Data { None, Pid, NetPid, FlagOn, FlagOff };

// One request and the message it must leave in the queue. The field signals tells whether process
// 1 must also get SIGUSR1, which in this table goes together with mtype 254.
struct RequestCase {
    const char* name;
    int (*send)();
    long mtype;
    int32_t action;
    int32_t length;
    Data data;
    bool signals;
};

// A network message has 16 data bytes: 12 for the name and 4 for the process id. Any network state
// but 1 in these rows counts as down, as the row with 7 shows.
const RequestCase kRequests[] = {
    {"power on key", SendPowerOnKeyEventToInit, 255, INIT_POWERON, 0, Data::None, false},
    {"power down key", SendPowerDownKeyEventToInit, 254, INIT_POWERDOWN, 0, Data::None, true},
    {"network up", [] { return SendNetworkEventToInit("tiwlan0", 1); }, 255, INIT_NETWORKUP, 16,
     Data::NetPid, false},
    {"network down", [] { return SendNetworkEventToInit("tiwlan0", 0); }, 254, INIT_NETWORKDOWN,
     16, Data::NetPid, true},
    {"network other state", [] { return SendNetworkEventToInit("tiwlan0", 7); }, 254,
     INIT_NETWORKDOWN, 16, Data::NetPid, true},
    {"reset", SendResetEventToInit, 254, INIT_RESET, 4, Data::Pid, true},
    {"shutdown", SendShutdownEventToInit, 254, INIT_SHUTDOWN, 4, Data::Pid, true},
    {"restart posts the shutdown action", SendRestartEventToInit, 254, INIT_SHUTDOWN, 4, Data::Pid,
     true},
    {"upgrading", SendUpgradeEventToInit, 254, INIT_UPGRADING, 4, Data::Pid, true},
    {"charging connected", [] { return SendBatteryChargingUpdateEventToInit(1); }, 255,
     INIT_CHARGING_UPDATE, 4, Data::FlagOn, false},
    {"charging disconnected", [] { return SendBatteryChargingUpdateEventToInit(0); }, 255,
     INIT_CHARGING_UPDATE, 4, Data::FlagOff, false},
};

// Taking the array by reference keeps its full size for sizeof. The whole area is cleared first,
// as the test compares all of it and so also checks the bytes beyond the message's length.
void expectedData(Data kind, uint8_t (&out)[INIT_MSG_DATA_MAX]) {
    std::memset(out, 0, sizeof out);
    int32_t pid = static_cast<int32_t>(getpid());
    int32_t word = 0;
    switch (kind) {
    case Data::None:
        break;
    case Data::Pid:
        std::memcpy(out, &pid, 4);
        break;
    case Data::NetPid:
        // The name fills 7 bytes and zeros pad it up to offset 12, where the process id starts.
        std::memcpy(out, "tiwlan0", 7);
        std::memcpy(out + 12, &pid, 4);
        break;
    case Data::FlagOn:
        word = 1;
        std::memcpy(out, &word, 4);
        break;
    case Data::FlagOff:
        // This writes the same zeros as no data at all; the expected length of 4 is what sets the
        // two cases apart.
        std::memcpy(out, &word, 4);
        break;
    }
}

class InitRequest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        gFolders = moskTest_privateVolatileFolders();
        // LOG_PERROR copies log messages to stderr, where the test without the sandbox mark
        // captures them.
        openlog("mosk_init_test", LOG_PERROR, LOG_USER);
    }

    void SetUp() override {
        ASSERT_TRUE(gFolders) << "no private /run and /var/tmp";
        // The requests signal process 1, so outside a private process namespace they would be
        // aimed at the machine's real init. This check has to come before any test body.
        ASSERT_TRUE(moskTest_inPrivatePidNamespace()) << "run through nswrap";
        ASSERT_NE(moskTest_signalLog(), nullptr) << "NSWRAP_SIGNAL_LOG is not set";
        ASSERT_TRUE(moskTest_createFile(INIT_MSGQ_PATH));
        queue_ = msgget(ftok(INIT_MSGQ_PATH, 0), IPC_CREAT | 0666);
        ASSERT_GE(queue_, 0);
        // Messages left by an earlier test are drained, or they would be taken for the answer to
        // the first request. The loop ends when the read without waiting finds the queue empty.
        InitMsg m{};
        while (msgrcv(queue_, &m, INIT_MSG_BODY, 0, IPC_NOWAIT) >= 0) {
        }
        ASSERT_TRUE(moskTest_createFile(moskTest_signalLog()));
        // The mark makes the process count as running in a device sandbox. Tests of the opposite
        // case remove it themselves.
        ASSERT_TRUE(moskTest_createFile(INIT_SANDBOX_MARK));
    }

    // Clears the message first, so old contents cannot satisfy a check, and accepts only a body of
    // full size. False also serves as the sign of an empty queue.
    bool receive(InitMsg& m) {
        m = InitMsg{};
        return msgrcv(queue_, &m, INIT_MSG_BODY, 0, IPC_NOWAIT) == static_cast<ssize_t>(INIT_MSG_BODY);
    }

    // Everything this process signalled to process 1 so far: a SIGUSR2 sent
    // last is logged after any earlier SIGUSR1, which has the lower number.
    std::string signalsSoFar() {
        // The closing newline keeps process id 12 from matching a line for 123.
        std::string mine = " from " + std::to_string(getpid()) + "\n";
        if (!moskTest_inPrivatePidNamespace())
            return {};
        EXPECT_EQ(kill(1, SIGUSR2), 0);
        EXPECT_TRUE(moskTest_waitForText(moskTest_signalLog(), "signal 12" + mine));
        std::string log = moskTest_readFile(moskTest_signalLog());
        // The log starts anew after each call, so the next one reports only later signals.
        moskTest_createFile(moskTest_signalLog());
        return log;
    }

    std::string usr1Line() { return "signal 10 from " + std::to_string(getpid()) + "\n"; }

    static bool gFolders;
    int queue_ = -1;
};

bool InitRequest::gFolders = false;

TEST_F(InitRequest, EachRequestPostsItsMessageAndSignalsOnlyForMtype254) {
    for (const RequestCase& c : kRequests) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.send(), 0);
        InitMsg m{};
        ASSERT_TRUE(receive(m));
        EXPECT_EQ(m.mtype, c.mtype);
        EXPECT_EQ(m.action, c.action);
        EXPECT_EQ(m.length, c.length);
        uint8_t want[INIT_MSG_DATA_MAX];
        expectedData(c.data, want);
        EXPECT_EQ(std::memcmp(m.data, want, sizeof want), 0);
        EXPECT_FALSE(receive(m)) << "one message per request";
        // The log is read after every row, also those without a signal, so a SIGUSR1 is counted
        // for the request that caused it.
        bool signalled = signalsSoFar().find(usr1Line()) != std::string::npos;
        EXPECT_EQ(signalled, c.signals);
    }
}

TEST_F(InitRequest, OutsideASandboxSignallingRequestsFailAndQueueNothing) {
    ASSERT_EQ(unlink(INIT_SANDBOX_MARK), 0);
    EXPECT_FALSE(initInDeviceSandbox());
    for (const RequestCase& c : kRequests) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        int ret = c.send();
        std::string err = ::testing::internal::GetCapturedStderr();
        InitMsg m{};
        // A request that must signal is refused before its message is posted, so init gets
        // neither. Requests that need no signal still work without the mark.
        if (c.signals) {
            EXPECT_NE(ret, 0);
            EXPECT_NE(err.find("not signalling process 1 outside a device sandbox"), std::string::npos);
            EXPECT_FALSE(receive(m));
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_TRUE(receive(m));
        }
    }
    // The same refusal is reported differently: the upgrade request has its own code -4, while the
    // reset request passes on the error number.
    EXPECT_EQ(SendUpgradeEventToInit(), -4);
    EXPECT_EQ(SendResetEventToInit(), EPERM);
    EXPECT_EQ(sendSignalToInit(SIGCONT), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(signalsSoFar().find("signal 10 "), std::string::npos);
    EXPECT_EQ(signalsSoFar().find("signal 18 "), std::string::npos);
}

TEST_F(InitRequest, AMarkThatIsNotAPlainFileDoesNotCount) {
    ASSERT_EQ(unlink(INIT_SANDBOX_MARK), 0);
    // The link leads to something that exists, so a check that followed it could be misled. The
    // mark has to be a plain file itself, which rules out the directory below as well.
    ASSERT_EQ(symlink("/tmp", INIT_SANDBOX_MARK), 0);
    EXPECT_FALSE(initInDeviceSandbox());
    unlink(INIT_SANDBOX_MARK);
    ASSERT_EQ(mkdir(INIT_SANDBOX_MARK, 0755), 0);
    EXPECT_FALSE(initInDeviceSandbox());
    rmdir(INIT_SANDBOX_MARK);
}

TEST_F(InitRequest, InsideASandboxTheReadinessSignalReachesProcessOne) {
    EXPECT_TRUE(initInDeviceSandbox());
    ASSERT_EQ(sendSignalToInit(SIGCONT), 0);
    EXPECT_NE(signalsSoFar().find("signal 18 from " + std::to_string(getpid()) + "\n"),
              std::string::npos);
}

TEST_F(InitRequest, BadLengthsAndMissingDataAreRefusedBeforeSending) {
    // One byte more than the 32 a message can carry. A length over the limit gives -1, while a
    // negative length or a length without data gives -2.
    uint8_t big[33] = {};
    EXPECT_EQ(sendInitCmd(255, INIT_POWERON, 33, big), -1);
    EXPECT_EQ(sendInitCmd(255, INIT_POWERON, 4, nullptr), -2);
    EXPECT_EQ(sendInitCmd(255, INIT_POWERON, -1, big), -2);
    InitMsg m{};
    EXPECT_FALSE(receive(m));

    // The values 1 to 32 contain no zero, so a byte that was not copied shows up.
    for (int i = 0; i < 32; ++i)
        big[i] = static_cast<uint8_t>(i + 1);
    ASSERT_EQ(sendInitCmd(255, INIT_POWERON, 32, big), 0);
    ASSERT_TRUE(receive(m));
    EXPECT_EQ(m.length, 32);
    EXPECT_EQ(std::memcmp(m.data, big, 32), 0);

    // Only 3 of the bytes may be sent. The fourth in the buffer is 4, so a zero at index 3 proves
    // that the copy stopped at the length.
    ASSERT_EQ(sendInitCmd(255, INIT_POWERON, 3, big), 0);
    ASSERT_TRUE(receive(m));
    EXPECT_EQ(m.data[2], 3);
    EXPECT_EQ(m.data[3], 0) << "bytes beyond the length are zero";
}

TEST_F(InitRequest, NetworkNamesAreCheckedAndCutToTenCharacters) {
    // The result 22 is EINVAL, returned for a null name as well as an empty one, and nothing is
    // queued.
    EXPECT_EQ(SendNetworkEventToInit(nullptr, 1), 22);
    EXPECT_EQ(SendNetworkEventToInit("", 1), 22);
    InitMsg m{};
    EXPECT_FALSE(receive(m));
    // Of 16 letters the first 10 are kept. Bytes 10 and 11 stay zero, which ends the name before
    // the process id at offset 12.
    ASSERT_EQ(SendNetworkEventToInit("abcdefghijklmnop", 1), 0);
    ASSERT_TRUE(receive(m));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.data)), "abcdefghij");
    EXPECT_EQ(m.data[10], 0);
    EXPECT_EQ(m.data[11], 0);
}

TEST_F(InitRequest, AFailedSendIsReportedAndTheNextRequestAttachesAfresh) {
    ASSERT_EQ(SendPowerOnKeyEventToInit(), 0);  // attached
    InitMsg m{};
    ASSERT_TRUE(receive(m));
    // The library has used this queue already, so the next send goes to one that no longer exists.
    // The kernel may report that as EIDRM or EINVAL.
    ASSERT_EQ(msgctl(queue_, IPC_RMID, nullptr), 0);

    int ret = SendResetEventToInit();
    EXPECT_TRUE(ret == EIDRM || ret == EINVAL) << ret;
    EXPECT_EQ(SendUpgradeEventToInit(), -4);
    EXPECT_EQ(signalsSoFar().find(usr1Line()), std::string::npos) << "no signal after a failed send";

    // The same path gives the same key but a new queue. The next request can only arrive if the
    // library looked the queue up again after the failure.
    queue_ = msgget(ftok(INIT_MSGQ_PATH, 0), IPC_CREAT | 0666);
    ASSERT_GE(queue_, 0);
    ASSERT_EQ(SendResetEventToInit(), 0);
    ASSERT_TRUE(receive(m));
    EXPECT_EQ(m.action, INIT_RESET);
}

}  // namespace
