#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "mosk_dupaddr.h"

namespace {

// Runs `body` in a child inside a fresh network namespace with a veth pair
// "probe0" / "peer0", the peer holding 10.61.0.2; returns the child's code.
template <typename F>
int onVethPair(F body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(77);
        if (std::system("exec >/dev/null 2>&1; ip link add probe0 type veth peer name peer0 && "
                        "ip addr add 10.61.0.2/24 dev peer0 && ip link set probe0 up && "
                        "ip link set peer0 up") != 0)
            _exit(78);
        _exit(body());
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

// An address a station on the link holds is duplicate, a free one is not,
// and an absent interface or a bad address gives -1.
TEST(DupAddr, ATakenAddressAFreeOneAndAnAbsentInterface) {
    const int rc = onVethPair([] {
        // The peer's link may still be coming up: the first probe decides nothing.
        int taken = 0;
        for (int i = 0; i < 5 && taken != 1; i++)
            taken = isThisAddressDuplicate("probe0", "10.61.0.2");
        if (taken != 1)
            return 1;
        if (isThisAddressDuplicate("probe0", "10.61.0.3") != 0)
            return 2;
        if (isThisAddressDuplicate("nosuch0", "10.61.0.2") != -1)
            return 3;
        if (isThisAddressDuplicate("probe0", "10.61.0") != -1)
            return 4;
        return 0;
    });
    ASSERT_NE(rc, 77) << "no network namespace";
    ASSERT_NE(rc, 78) << "the veth pair could not be made";
    EXPECT_EQ(rc, 0);
}

}  // namespace
