// initevent run as a program against a private init queue; nswrap's process 1
// stands in for init and records the signals it gets.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mosk_init.h"
#include "mosk_testns.h"

namespace {

// A started program and the read end of the pipe that carries its stdout. finish() closes the
// descriptor and reaps the process, so it is called once per Child.
struct Child {
    pid_t pid = -1;
    int outFd = -1;
};

Child start(const std::vector<std::string>& args) {
    int p[2];
    if (pipe(p) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        close(p[0]);
        // Descriptor 1 now refers to the pipe, so both original descriptors can go.
        close(p[1]);
        // execv wants mutable pointers but does not write through them. They point into args,
        // which stays alive until the exec replaces the process.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(INITEVENT_PATH));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(INITEVENT_PATH, argv.data());
        // Reached when execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and 127 is the shell's status for a command that could not be run.
        _exit(127);
    }
    // The parent must drop its copy of the write end, or the read loop in finish() would never see
    // end of file.
    close(p[1]);
    return {pid, p[0]};
}

// Waits for the program's end; its exit status and what it printed.
int finish(const Child& r, std::string* out) {
    std::string text;
    char buf[512];
    ssize_t n;
    // The pipe is drained before waitpid: a program blocked on a full pipe could not exit, and
    // both sides would wait for ever.
    while ((n = read(r.outFd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    close(r.outFd);
    int st = 0;
    waitpid(r.pid, &st, 0);
    if (out)
        *out = text;
    // An exit status keeps the low 8 bits, so -1 from main arrives as 255 and -2 as 254. Death by
    // a signal gives 128 plus its number, 137 for SIGKILL.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

int runInitevent(const std::vector<std::string>& args, std::string* out = nullptr, pid_t* pid = nullptr) {
    Child r = start(args);
    if (pid)
        *pid = r.pid;
    return finish(r, out);
}

// The message expected for one command. data selects the payload that the test builds, and length
// is the value expected in the message, 0 where there is no payload.
struct CommandCase {
    const char* arg;
    long mtype;
    int32_t action;
    int32_t length;
    enum { None, Pid, NetPid, One, Zero } data;
};

// upgrading is absent because it blocks until a SIGCONT arrives, which the plain run-and-check
// loop does not send; it has its own test.
const CommandCase kCommands[] = {
    {"chargingstart", 255, INIT_CHARGING_UPDATE, 4, CommandCase::One},
    {"chargingstop", 255, INIT_CHARGING_UPDATE, 4, CommandCase::Zero},
    {"poweron", 255, INIT_POWERON, 0, CommandCase::None},
    {"powerdown", 254, INIT_POWERDOWN, 0, CommandCase::None},
    {"networkup", 255, INIT_NETWORKUP, 16, CommandCase::NetPid},
    {"networkdown", 254, INIT_NETWORKDOWN, 16, CommandCase::NetPid},
    {"restart", 254, INIT_SHUTDOWN, 4, CommandCase::Pid},
    {"reset", 254, INIT_RESET, 4, CommandCase::Pid},
    {"shutdown", 254, INIT_SHUTDOWN, 4, CommandCase::Pid},
};

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Raises every second letter from the first, so "reset" becomes "ReSeT".
std::string mixed(std::string s) {
    for (size_t i = 0; i < s.size(); i += 2)
        s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
    return s;
}

class InitEvent : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gFolders = moskTest_privateVolatileFolders(); }

    // A fatal failure here keeps the test body from running. The sandbox mark is created again for
    // each test because one of them deletes it.
    void SetUp() override {
        ASSERT_TRUE(gFolders) << "no private /run and /var/tmp";
        ASSERT_TRUE(moskTest_inPrivatePidNamespace()) << "run through nswrap";
        ASSERT_NE(moskTest_signalLog(), nullptr) << "NSWRAP_SIGNAL_LOG is not set";
        ASSERT_TRUE(moskTest_createFile(moskTest_signalLog()));
        ASSERT_TRUE(moskTest_createFile(INIT_SANDBOX_MARK));
    }

    void makeQueue() {
        ASSERT_TRUE(moskTest_createFile(INIT_MSGQ_PATH));
        // ftok derives the key from an existing file, so the file has to be there before this
        // call, and replacing it can change the key.
        queue_ = msgget(ftok(INIT_MSGQ_PATH, 0), IPC_CREAT | 0666);
        ASSERT_GE(queue_, 0);
    }

    // No init queue and no file: as before init has started.
    void removeQueue() {
        // The key needs the file, so the queue is looked up and removed before the unlink. A
        // failed lookup means there is no queue to remove.
        int id = msgget(ftok(INIT_MSGQ_PATH, 0), 0);
        if (id >= 0)
            msgctl(id, IPC_RMID, nullptr);
        unlink(INIT_MSGQ_PATH);
    }

    // With wait, gives a sender 10 s: a program that fails before it posts
    // makes the case fail instead of hanging it.
    bool receive(InitMsg& m, bool wait = false) {
        // 1000 tries 10 ms apart make up the 10 s. Without wait there is a single try, which is
        // enough once the sender has exited.
        for (int i = 0; i < (wait ? 1000 : 1); ++i) {
            m = InitMsg{};
            // Type 0 takes the oldest message whatever its mtype, so the tests see requests in the
            // order they were posted. A message with a shorter body does not count as received.
            if (msgrcv(queue_, &m, INIT_MSG_BODY, 0, IPC_NOWAIT) == static_cast<ssize_t>(INIT_MSG_BODY))
                return true;
            if (wait)
                usleep(10000);
        }
        return false;
    }

    // The signals that reached process 1 so far; a SIGUSR2 of our own, sent
    // last, is logged after any earlier SIGUSR1 (the lower number).
    std::string signalsSoFar() {
        if (!moskTest_inPrivatePidNamespace())
            return {};
        EXPECT_EQ(kill(1, SIGUSR2), 0);
        // Signal delivery to process 1 is asynchronous, so the log is read only after our own
        // marker line (12 is SIGUSR2) has shown up in it.
        EXPECT_TRUE(moskTest_waitForText(moskTest_signalLog(),
                                         "signal 12 from " + std::to_string(getpid()) + "\n"));
        std::string log = moskTest_readFile(moskTest_signalLog());
        moskTest_createFile(moskTest_signalLog());
        return log;
    }

    static bool gFolders;
    int queue_ = -1;
};

bool InitEvent::gFolders = false;

TEST_F(InitEvent, EachCommandInAnyCasePostsItsRequest) {
    makeQueue();
    for (const CommandCase& c : kCommands) {
        for (const std::string& arg : {std::string(c.arg), upper(c.arg), mixed(c.arg)}) {
            SCOPED_TRACE(arg);
            pid_t pid = -1;
            // The program has ended by the time this returns, so its message is already queued and
            // receive() need not wait.
            ASSERT_EQ(runInitevent({arg}, nullptr, &pid), 0);
            InitMsg m{};
            ASSERT_TRUE(receive(m));
            EXPECT_EQ(m.mtype, c.mtype);
            EXPECT_EQ(m.action, c.action);
            EXPECT_EQ(m.length, c.length);
            uint8_t want[INIT_MSG_DATA_MAX] = {};
            int32_t p = pid, one = 1;
            if (c.data == CommandCase::Pid)
                std::memcpy(want, &p, 4);
            // The name starts at 0, zeros fill up to offset 12 and the sender's pid takes the last
            // four bytes: 12 + 4 gives the length of 16.
            if (c.data == CommandCase::NetPid) {
                std::memcpy(want, "tiwlan0", 7);
                std::memcpy(want + 12, &p, 4);
            }
            if (c.data == CommandCase::One)
                std::memcpy(want, &one, 4);
            // Compares the whole data array, so bytes beyond the payload must be zero too.
            EXPECT_EQ(std::memcmp(m.data, want, sizeof want), 0);
            bool signalled = signalsSoFar().find("signal 10 from " + std::to_string(pid) + "\n") !=
                             std::string::npos;
            // Signal 10 is SIGUSR1. Requests of type 254 must come with one from the sender and
            // those of type 255 without, so both directions are checked.
            EXPECT_EQ(signalled, c.mtype == 254);
        }
    }
}

TEST_F(InitEvent, UpgradingWaitsForInitsAnswer) {
    makeQueue();
    Child r = start({"Upgrading"});
    InitMsg m{};
    // The program is still running here, waiting for its answer, so the test has to poll for the
    // message.
    ASSERT_TRUE(receive(m, true));
    EXPECT_EQ(m.mtype, 254);
    EXPECT_EQ(m.action, INIT_UPGRADING);
    int32_t pid = 0;
    std::memcpy(&pid, m.data, 4);
    EXPECT_EQ(pid, r.pid);
    // The test answers in init's place, using the pid from the message. The signal may arrive
    // before the program begins to wait; it then stays pending because SIGCONT is blocked there.
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    std::string out;
    EXPECT_EQ(finish(r, &out), 0);
    EXPECT_EQ(out, "Received sigcont.....\nReady for upgrade........\n");
}

TEST_F(InitEvent, AFailedUpgradeRequestEndsAtOnce) {
    removeQueue();  // init could never answer
    // A return value of -4 is seen as exit status 252. No SIGCONT is sent, so a program that went
    // on waiting would hang the test.
    EXPECT_EQ(runInitevent({"upgrading"}), 256 - 4);
}

TEST_F(InitEvent, BadCommandLinesGiveTheirStatusAndText) {
    makeQueue();
    const std::string usage = std::string("usage:") + INITEVENT_PATH +
                              " -[chargingstart| chargingstop | poweron | powerdown | networkup | "
                              "networkdown | restart | reset | shutdown | upgrading]\n";
    struct {
        std::vector<std::string> args;
        int status;
        std::string text;
    } cases[] = {
        {{}, 255, usage},
        {{"reset", "reset"}, 255, usage},
        {{"reboot"}, 254, " invalid init cmd reboot\n"},
        {{"-reset"}, 254, " invalid init cmd -reset\n"},
        {{"resetx"}, 254, " invalid init cmd resetx\n"},
        {{""}, 254, " invalid init cmd \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out;
        EXPECT_EQ(runInitevent(c.args, &out), c.status);
        EXPECT_EQ(out, c.text);
    }
    // Checked once after the loop: a message posted by any of the bad command lines would still be
    // in the queue.
    InitMsg m{};
    EXPECT_FALSE(receive(m)) << "nothing posted";
}

TEST_F(InitEvent, WithoutInitsQueueTheStatusCarriesTheError) {
    removeQueue();
    EXPECT_EQ(runInitevent({"reset"}), ENOENT);
    EXPECT_EQ(runInitevent({"networkup"}), 0) << "networkup succeeds whatever the result";
    EXPECT_EQ(runInitevent({"networkdown"}), ENOENT);

    ASSERT_TRUE(moskTest_createFile(INIT_MSGQ_PATH));  // the file, but no queue yet
    EXPECT_EQ(runInitevent({"shutdown"}), ENOENT);
}

TEST_F(InitEvent, OutsideASandboxSignallingCommandsFail) {
    makeQueue();
    ASSERT_EQ(unlink(INIT_SANDBOX_MARK), 0);
    EXPECT_EQ(runInitevent({"reset"}), EPERM);
    EXPECT_EQ(runInitevent({"poweron"}), 0);
    InitMsg m{};
    // The first message found is poweron's and nothing follows it, which shows that the refused
    // reset did not leave a request behind.
    ASSERT_TRUE(receive(m));
    EXPECT_EQ(m.action, INIT_POWERON);
    EXPECT_FALSE(receive(m));
    EXPECT_EQ(signalsSoFar().find("signal 10 "), std::string::npos);
}

}  // namespace
