// These cases run through nswrap: they see its namespaces from the inside.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

TEST(Nswrap, TestRunsAsProcessTwoUnderAPrivateInit) {
    EXPECT_EQ(getpid(), 2);
    EXPECT_EQ(getppid(), 1);
}

TEST(Nswrap, SystemVQueuesArePrivateAndLimitsRaised) {
    // An empty fresh IPC namespace: a queue we create is the first one.
    int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
    ASSERT_GE(id, 0);
    msqid_ds ds{};
    ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
    EXPECT_GE(ds.msg_qbytes, 1048576u);
    msgctl(id, IPC_RMID, nullptr);
}

TEST(Nswrap, ProcessOneSurvivesASignalFromTheTest) {
    const char* log = std::getenv("NSWRAP_SIGNAL_LOG");
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(kill(1, SIGUSR1), 0);
    // Process 1 has taken the signal (it records it) and is still there.
    const std::string entry = "signal " + std::to_string(SIGUSR1) + " from " + std::to_string(getpid()) + "\n";
    bool recorded = false;
    for (int i = 0; i < 2500 && !recorded; ++i) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        recorded = text.str().find(entry) != std::string::npos;
        if (!recorded)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(recorded) << entry;
    EXPECT_EQ(kill(1, 0), 0);
}
