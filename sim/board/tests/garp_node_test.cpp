// The gratuitous-ARP switch through the device calls and the control
// command: what it reads, the words it takes, and what it refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "board_control.h"
#include "devio.h"
#include "devio_server.h"
#include "garp_node.h"

namespace {

class Garp : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/garp-test.XXXXXX";
        dir_ = mkdtemp(tmpl);
        ASSERT_EQ(garpNode_attach(), 0);
        std::string sock = dir_ + "/devio.sock";
        ASSERT_EQ(devioServer_start(sock.c_str()), 0);
        setenv("DEVIO_SOCKET", sock.c_str(), 1);
    }
    static void TearDownTestSuite() {
        devioServer_stop();
        garpNode_detach();
        std::string cmd = "rm -rf " + dir_;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    static std::string readNode() {
        int fd = devio_open("/proc/net/varlogarp", O_RDONLY);
        if (fd < 0)
            return "(no node)";
        char buf[64] = {};
        ssize_t n = devio_read(fd, buf, sizeof buf - 1);
        devio_close(fd);
        return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
    }
    static std::string dir_;
};
std::string Garp::dir_;

// The switch reads its state with a line end and takes "enable" and
// "disable" (a line end allowed); other words are EINVAL and change nothing.
TEST_F(Garp, TheSwitchReadsItsStateAndTakesItsTwoWords) {
    EXPECT_EQ(readNode(), "enabled\n");
    EXPECT_EQ(devio_writeText("/proc/net/varlogarp", "disable\n"), 8);
    EXPECT_EQ(readNode(), "disabled\n");
    for (const char* bad : {"on", "enabled", "disable please", ""}) {
        errno = 0;
        EXPECT_LT(devio_writeText("/proc/net/varlogarp", bad), 0) << bad;
        EXPECT_EQ(readNode(), "disabled\n") << bad;
    }
    char out[64];
    ASSERT_GE(boardControl_run("garp", out, sizeof out), 0);
    EXPECT_STREQ(out, "disabled\n");
    // No tiwlan0 here: switching on announces nothing and still switches.
    ASSERT_GE(boardControl_run("garp enable", out, sizeof out), 0);
    EXPECT_STREQ(out, "ok\n");
    EXPECT_EQ(readNode(), "enabled\n");
    ASSERT_GE(boardControl_run("garp sideways", out, sizeof out), 0);
    EXPECT_STREQ(out, "error: garp [enable|disable]\n");
}

}  // namespace
