// The command line and its usage text, the target load's normal form, the
// version string, the revoked loads and the unsigned-load setting.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "ifl_fixture.h"
#include "mosk_misc.h"

namespace {

class Opts : public IflTest {
protected:
    int parse(std::vector<std::string> args, IflOpts* o) {
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        return ifl_parseOptions(static_cast<int>(args.size()), argv.data(), o);
    }
};

// An unknown option prints the usage text with the base name, one padded
// line per long option in order, and fails.
TEST_F(Opts, UnknownOptionPrintsTheUsageText) {
    IflOpts o;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(parse({"/sbin/imageflip", "--bogus"}, &o), -1);
    std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.substr(0, out.find("--tftpsvr")),
              "Usage: imageflip [options]\nOptions:\n"
              "       -v, --verbose            Turn on verbose mode\n"
              "       -t, ");
    EXPECT_NE(out.find("\n       --cont                   Send SIGCONT to init\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n       --factory-reset          Do factory reset\n"), std::string::npos) << out;
    const std::string last = "       --nobgchk                Do not perform background image integrity check\n";
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
    int lines = 0;
    for (char c : out)
        lines += c == '\n';
    EXPECT_EQ(lines, 2 + 23);
}

// Each option lands in its field; "dnonly" keeps downloads; the check-only
// options and "nogui" turn the prompts off.
TEST_F(Opts, OptionsSetTheirFields) {
    IflOpts o;
    ASSERT_EQ(parse({"imageflip", "-t", "local:/flash0/dl", "-l", "abc-1.2", "-s", "--cont", "--dnonly",
                     "--memchk", "300", "--cpulimit", "5", "--norevoke", "--reinst", "--gc", "-v"},
                    &o),
              0);
    EXPECT_STREQ(Cfg.loadServer, "local:/flash0/dl");
    EXPECT_STREQ(o.load, "abc-1.2");
    EXPECT_TRUE(o.loadGiven && o.cont && o.noRevoke && o.reinst);
    EXPECT_TRUE(Cfg.useSyslog && Cfg.dnOnly && Cfg.keepDownloads && Cfg.gc);
    EXPECT_EQ(Cfg.memchkUptime, 300u);
    EXPECT_EQ(o.cpulimit, 5);
    EXPECT_FALSE(Cfg.noGui);
    for (const char* opt : {"-n", "--priv", "--factory-reset", "--nogui"}) {
        std::memset(&Cfg, 0, sizeof Cfg);
        ASSERT_EQ(parse({"imageflip", opt}, &o), 0) << opt;
        EXPECT_EQ(Cfg.noGui, 1) << opt;
    }
}

// Arguments that do not fit or are not numbers are refused, never cut.
TEST_F(Opts, BadArgumentsAreRefused) {
    const std::vector<std::vector<std::string>> bad = {
        {"imageflip", "-l", std::string(64, 'A')},
        {"imageflip", "-t", std::string(128, '1')},
        {"imageflip", "--cpulimit", "101"},
        {"imageflip", "--cpulimit", "5x"},
        {"imageflip", "--memchk", "-1"},
        {"imageflip", "--memchk"},
        {"imageflip", "stray"},
    };
    for (const auto& args : bad) {
        IflOpts o;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = parse(args, &o);
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, -1) << args.back();
        EXPECT_EQ(out.rfind("Usage: imageflip [options]\n", 0), 0u) << args.back();
    }
    IflOpts o;
    EXPECT_EQ(parse({"imageflip", "-l", std::string(63, 'A')}, &o), 0);
}

// Targets in upper case with ".LOADS", "NONE" for none, and names that could
// leave the download folder refused.
TEST_F(Opts, TargetsAreNormalised) {
    const struct {
        const char* in;
        int rc;
        const char* out;
    } cases[] = {
        {"zrmoskg-2.0.LOADS", 0, "ZRMOSKG-2.0.LOADS"},
        {"abc-1.2.loads", 0, "ABC-1.2.LOADS"},
        {"abc-1.2", 0, "ABC-1.2.LOADS"},
        {"abc.sbn", 0, "ABC.SBN.LOADS"},
        {"none", 1, ""},
        {"", 1, ""},
        {"../x", -1, ""},
        {"a/b.loads", -1, ""},
        {"a b", -1, ""},
        {"a\\b", -1, ""},
        {"..", 0, "...LOADS"},  // a plain name once ".LOADS" follows
    };
    for (const auto& c : cases) {
        char out[64] = "junk";
        EXPECT_EQ(ifl_normaliseTarget(c.in, out, sizeof out), c.rc) << c.in;
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char out[64];
    std::string fits(57, 'A');  // 57 + ".LOADS" = 63
    EXPECT_EQ(ifl_normaliseTarget(fits.c_str(), out, sizeof out), 0);
    EXPECT_EQ(ifl_normaliseTarget((fits + "A").c_str(), out, sizeof out), -1);
}

// The version is between the first "-" and a last "." that starts ".LOADS".
TEST_F(Opts, VersionStrings) {
    const struct {
        const char* load;
        const char* version;
    } cases[] = {
        {"ZRMOSKG-1.0.1.LOADS", "1.0.1"}, {"A-B-2.LOADS", "B-2"},    {"NODASH.LOADS", ""},
        {"A-1.LOADS.LOADS", ""},          {"A-1.loads", ""},        {"unknown", ""},
        {"A.B-1.LOADS", "1"},             {"A-.LOADS", ""},
    };
    for (const auto& c : cases) {
        char out[64] = "junk";
        ifl_versionString(c.load, out, sizeof out);
        EXPECT_STREQ(out, c.version) << c.load;
    }
}

// The built-in revoked loads match in any case.
TEST_F(Opts, RevokedLoadsInAnyCase) {
    EXPECT_TRUE(ifl_isRevoked("ZRMOSKG-1.0.1.LOADS"));
    EXPECT_TRUE(ifl_isRevoked("zrmoskg-1.0.2.loads"));
    EXPECT_FALSE(ifl_isRevoked("ZRMOSKG-1.0.3.LOADS"));
}

// Unsigned loads are allowed only where the product setting says 1.
TEST_F(Opts, UnsignedLoadsFollowTheProductSetting) {
    const std::string conf = root_ + "/product.conf";
    for (const auto& [text, allowed] : std::vector<std::pair<std::string, int>>{
             {"imageflip.allowUnsigned=0\n", 0}, {"imageflip.allowUnsigned=1\n", 1}, {"other=1\n", 0}}) {
        writeFile(conf, text);
        ASSERT_EQ(lib_setProductFile(conf.c_str()), 0);
        EXPECT_EQ(ifl_allowUnsigned(), allowed) << text;
    }
    lib_setProductFile(nullptr);
}

// "noauth" runs only where the product allows unsigned loads, and says so.
TEST_F(Opts, NoAuthIsRefusedUnlessTheProductAllowsIt) {
    const std::string conf = root_ + "/product.conf";
    EXPECT_EQ(ifl_noAuthAllowed(), 1);  // not asked for
    Cfg.noAuth = 1;
    writeFile(conf, "imageflip.allowUnsigned=0\n");
    ASSERT_EQ(lib_setProductFile(conf.c_str()), 0);
    EXPECT_EQ(ifl_noAuthAllowed(), 0);
    EXPECT_NE(log().find("noauth refused"), std::string::npos);
    writeFile(conf, "imageflip.allowUnsigned=1\n");
    EXPECT_EQ(ifl_noAuthAllowed(), 1);
    EXPECT_NE(log().find("noauth: image authentication skipped\n"), std::string::npos);
    lib_setProductFile(nullptr);
}

// A second instance finds the pid file locked; the first wrote its pid.
TEST_F(Opts, ASecondInstanceFindsThePidFileLocked) {
    const std::string pidFile = root_ + "/imageflip.pid";
    int fd = ifl_lockPidFile(pidFile.c_str());
    ASSERT_GE(fd, 0);
    // Read through the locked descriptor: closing any other one would drop the lock.
    char buf[32] = {};
    ASSERT_GT(pread(fd, buf, sizeof buf - 1, 0), 0);
    EXPECT_EQ(std::string(buf), std::to_string(getpid()) + "\n");
    pid_t child = fork();
    if (child == 0)
        _exit(ifl_lockPidFile(pidFile.c_str()) < 0 ? 3 : 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    close(fd);
    child = fork();
    if (child == 0)
        _exit(ifl_lockPidFile(pidFile.c_str()) < 0 ? 3 : 0);
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(WEXITSTATUS(status), 0);  // free again once the first is gone
}

// A journal left behind names the interrupted load and is set aside.
TEST_F(Opts, AnInterruptedJournalIsReportedAndSetAside) {
    char name[128];
    EXPECT_EQ(ifl_takeInterrupted(name, sizeof name), 0);
    writeFile(Cfg.jrnlPath, "# journal\n[NEW-2.0.LOADS]\n[core.sbn] CORE-2\n");
    EXPECT_EQ(ifl_takeInterrupted(name, sizeof name), 1);
    EXPECT_STREQ(name, "NEW-2.0.LOADS");
    EXPECT_NE(log().find("Previous update to NEW-2.0.LOADS was interrupted.\n"), std::string::npos);
    EXPECT_NE(access(Cfg.jrnlPath, F_OK), 0);
    EXPECT_EQ(access((std::string(Cfg.jrnlPath) + ".bak").c_str(), F_OK), 0);
}

// A signal is only recorded: the program goes on, and a blocked read returns
// EINTR rather than being restarted.
TEST_F(Opts, SignalsAreRecordedAndInterruptBlockingCalls) {
    struct sigaction old[4];
    const int sigs[4] = {SIGTERM, SIGINT, SIGHUP, SIGSEGV};
    for (int i = 0; i < 4; ++i)
        sigaction(sigs[i], nullptr, &old[i]);
    ASSERT_EQ(ifl_installSignalHandlers(), 0);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t self = getpid();
    pid_t child = fork();
    if (child == 0) {
        for (;;) {  // until one lands inside the read
            kill(self, SIGTERM);
            usleep(50000);
        }
    }
    char c;
    errno = 0;
    EXPECT_EQ(read(p[0], &c, 1), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(ifl_pendingSignal(), SIGTERM);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(p[0]);
    close(p[1]);
    for (int i = 0; i < 4; ++i)
        sigaction(sigs[i], &old[i], nullptr);
}

}  // namespace
