// The program's run with the update, init and the platform stubbed: SIGCONT
// for a good load, the reset and then the recovery for a damaged one, a new
// target, the prompts by code, FIPS, revoked loads and the clean-up.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ifl_fixture.h"

namespace {

// The platform and update tables hold plain function pointers, so the stubs share this one global
// record. A test sets os, fips, updRc, setting and signalInUpdate to steer the stubs; the other
// fields are what the stubs write down. SetUp clears it, and a test that runs the program again
// without clearing it sees counts that cover both runs.
struct Seen {
    int os = 0, fips = 0, updRc = 0;
    int sigconts = 0, resets = 0, restarts = 0, updates = 0;
    std::vector<uint32_t> fwStatus;
    std::string updName, setting;
    bool signalInUpdate = false;
};
Seen gSeen;

int osMode() { return gSeen.os; }
int fipsMode() { return gSeen.fips; }
int fwStatus(uint32_t v) {
    gSeen.fwStatus.push_back(v);
    return 1;
}
int wlanInit(const char*) { return 0; }
int wlanDeinit() { return 0; }
int sigcont() { return ++gSeen.sigconts, 0; }
// raise() returns only after the handler has run in this thread, so with signalInUpdate the signal
// is already pending when updRc goes back to the caller. That lets a test tell an end by signal
// from a failed update.
int update(const char* name, const LoadInfo*) {
    ++gSeen.updates;
    gSeen.updName = name;
    if (gSeen.signalInUpdate)
        raise(SIGTERM);
    return gSeen.updRc;
}
int addon(LoadInfo*, int) { return 0; }
int priv(int) { return -1; }
int setting(char* buf, size_t size) {
    std::snprintf(buf, size, "%s", gSeen.setting.c_str());
    return 0;
}
uint32_t bgCheck() { return 0; }

int zero() { return 0; }
int one() { return 1; }
int reset() { return ++gSeen.resets, 0; }
int restart() { return ++gSeen.restarts, 0; }
// init ends a program waiting for its reset with SIGTERM.
void sleepSec(unsigned) {
    // Before a reset is counted the stub returns at once, so no wait in the program costs real
    // time. After one it must raise the signal, or a loop waiting for the reset would have nothing
    // to end it.
    if (gSeen.resets)
        raise(SIGTERM);
}
// The entries are positional and many share a signature, so a wrong order would still compile.
// They read: charging status, level and charger 1, no call, upgrade request accepted, then the
// counted restart and reset.
const ExtPlatform kPlat = {one, one, one, zero, zero, restart, reset, zero, sleepSec, nullptr};

// The current load is L-1.LOADS with one archive whose only entry is the folder /a. The core check
// therefore stands or falls with that folder, which SetUp creates and damage() removes.
const char kHist[] = "[L-1.LOADS]\n  a.sbn\n\n[a.sbn] [IDA]\n  FT_DIR  /a\n\n";

class Flow : public IflTest {
protected:
    // The base SetUp has to come first: it makes the root, its /etc and /var, and the log stream
    // that ops_ is given here.
    void SetUp() override {
        IflTest::SetUp();
        gSeen = Seen{};
        var_ = root_ + "/var";
        for (const char* d : {"/run", "/tmp"})
            mkdir((var_ + d).c_str(), 0755);
        writeFile(root_ + "/etc/loads.hist", kHist);
        mkdir((root_ + "/a").c_str(), 0755);
        ops_ = IflMainOps{osMode, fipsMode, fwStatus, wlanInit, wlanDeinit, sigcont, update, addon,
                          priv,   setting,  bgCheck,  nullptr,  nullptr,    nullptr};
        ops_.rootPrefix = root_.c_str();
        ops_.varPrefix = var_.c_str();
        ops_.out = log_;
        ifl_setMainOps(&ops_);
        ext_setPlatform(&kPlat);
        // The pending signal belongs to the process and not to the case, so one left by an earlier
        // test would otherwise reach the first run here.
        ifl_clearPendingSignal();
        setenv("DFLTLOAD", "terma1.default.loads", 1);
        // The environment also outlives a case: the test of a new target sets LOADFILE and leaves
        // it set.
        unsetenv("LOADFILE");
        unsetenv("TFTPSVR");
    }
    // The program is detached from ops_ before the base closes log_, because ops_.out points to
    // that stream.
    void TearDown() override {
        ifl_setMainOps(nullptr);
        ext_setPlatform(nullptr);
        ifl_clearPendingSignal();
        IflTest::TearDown();
    }
    // Builds argv as a process would get it: run({"--cont"}) passes argc 2 and {"imageflip",
    // "--cont", null}. Only the pointers are copied, so the strings must live until the call
    // returns. A signal raised by a stub is cleared afterwards, so that a second run in the same
    // test starts without it.
    int run(std::vector<const char*> args) {
        args.insert(args.begin(), "imageflip");
        args.push_back(nullptr);
        int rc = ifl_main(static_cast<int>(args.size() - 1), const_cast<char**>(args.data()));
        ifl_clearPendingSignal();
        return rc;
    }
    bool exists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }
    // rmdir removes only an empty folder, so a test that put a file into /a would no longer damage
    // the load with this.
    void damage() { rmdir((root_ + "/a").c_str()); }

    std::string var_;
    IflMainOps ops_{};
};

bool has(const std::string& log, const char* text) { return log.find(text) != std::string::npos; }

TEST_F(Flow, AGoodLoadAtBootContinuesInitAndInstallsNothing) {
    EXPECT_EQ(run({"--cont"}), 0);
    // log() hands out each message once, so the text is kept for the checks that follow.
    std::string l = log();
    EXPECT_TRUE(has(l, "CUR_LOAD     : L-1.LOADS\n")) << l;
    EXPECT_TRUE(has(l, "TARGET_LOAD  : NONE\n"));
    EXPECT_TRUE(has(l, "Sending SIGCONT signal to init\n"));
    EXPECT_TRUE(has(l, "Current load(L-1.LOADS) is good\n"));
    EXPECT_EQ(gSeen.sigconts, 1);
    EXPECT_EQ(gSeen.updates, 0);
    EXPECT_EQ(gSeen.restarts, 0);
    EXPECT_EQ(gSeen.fwStatus, (std::vector<uint32_t>{1, 0})) << "set at start, cleared at the clean-up";
    EXPECT_FALSE(exists(var_ + "/upgtmp")) << "the work folder goes at the clean-up";
    EXPECT_TRUE(has(l, "addon.hist not found\n"));
    EXPECT_FALSE(exists(var_ + "/tmp/imageflip.aomok"));
}

// Both runs use the same folders. The first leaves the marker imageflip.nocont in var/tmp, and the
// second finds it and recovers instead of asking for another reset.
TEST_F(Flow, ADamagedLoadAtBootResetsWithTheMarkerAndTheNextRunRecoversIt) {
    damage();
    // The reset stub returns, then the next sleep raises SIGTERM, and the run ends with -1.
    EXPECT_EQ(run({"--cont"}), -1);
    std::string l = log();
    EXPECT_TRUE(has(l, "Current load(L-1.LOADS): update or recovery required\n")) << l;
    EXPECT_EQ(gSeen.resets, 1);
    EXPECT_EQ(gSeen.sigconts, 1) << "sent before the check found the damage";
    EXPECT_EQ(gSeen.updates, 0);
    struct stat st{};
    ASSERT_EQ(stat((var_ + "/tmp/imageflip.nocont").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Only the stubs' record is cleared; the marker and the damage stay, as they would over a
    // reboot.
    gSeen = Seen{};
    EXPECT_EQ(run({"--cont"}), 0);
    l = log();
    EXPECT_TRUE(has(l, "Non-AOM recovery required\n")) << l;
    EXPECT_TRUE(has(l, "Skip Sending SIGCONT. Recovery required\n"));
    EXPECT_EQ(gSeen.sigconts, 0);
    EXPECT_EQ(gSeen.resets, 0);
    EXPECT_EQ(gSeen.updName, "L-1.LOADS");
    EXPECT_TRUE(has(l, "phrase 7998 (255)\n")) << "recovering";
    // The update stub repairs nothing, so this success rests on its return value 0 and not on a
    // second look at /a.
    EXPECT_TRUE(has(l, "Load L-1.LOADS was updated successfully.\n"));
    EXPECT_EQ(gSeen.restarts, 1);
}

// The name is put in upper case and given its suffix once: "l-2" becomes L-2.LOADS, and
// "l-3.loads" becomes L-3.LOADS. The version is the part after the dash, here "2".
TEST_F(Flow, ANewTargetIsNormalisedAndInstalledWithoutSIGCONT) {
    gSeen.setting = "l-2";
    EXPECT_EQ(run({"--cont"}), 0);
    std::string l = log();
    EXPECT_TRUE(has(l, "TARGET_LOAD  : L-2.LOADS\n")) << l;
    EXPECT_TRUE(has(l, "Current_load != Target load\n"));
    EXPECT_TRUE(has(l, "Skip Sending SIGCONT. New target load\n"));
    EXPECT_TRUE(has(l, "phrase 8000 (255)\n"));
    EXPECT_STREQ(Cfg.version, "2");
    EXPECT_EQ(gSeen.sigconts, 0);
    EXPECT_EQ(gSeen.updName, "L-2.LOADS");
    EXPECT_EQ(gSeen.restarts, 1);

    gSeen = Seen{};
    gSeen.setting = "l-2";
    setenv("LOADFILE", "l-3.loads", 1);
    EXPECT_EQ(run({"-l", "l-4", "--dnonly"}), 0);
    EXPECT_EQ(gSeen.updName, "L-4.LOADS") << "the option before LOADFILE and the setting";
    EXPECT_EQ(gSeen.restarts, 0) << "nothing installed with dnonly";
    // LOADFILE is still set from above, so with no option it decides, although the setting names
    // l-2.
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(gSeen.updName, "L-3.LOADS") << "LOADFILE before the setting";
}

TEST_F(Flow, AFailedUpdateShowsTheCodesPromptsAndExitsWithTheCode) {
    // rc is both what the update stub returns and what the program must return. Of these codes
    // only -5 leads to a restart.
    struct Case {
        int rc;
        std::vector<const char*> phrases;
        int restarts;
    } cases[] = {
        {-5, {"phrase 7993 (255)"}, 1},
        {-2, {"phrase 7995 (255)", "phrase 7997 (5)"}, 0},
        {-3, {"phrase 7994 (255)", "phrase 7997 (5)"}, 0},
        {-8, {"phrase 7992 (255)", "phrase 7997 (5)"}, 0},
        {-4, {"phrase 7997 (5)"}, 0},
    };
    for (const Case& c : cases) {
        gSeen = Seen{};
        gSeen.updRc = c.rc;
        EXPECT_EQ(run({"-l", "L-2"}), c.rc);
        std::string l = log();
        EXPECT_TRUE(has(l, ("Error " + std::to_string(c.rc) + ": Load L-2.LOADS update fail\n").c_str())) << l;
        // Each search starts where the last phrase was found, so the prompts must appear in the
        // listed order. After a miss the position is npos and the later searches fail too.
        size_t at = 0;
        for (const char* p : c.phrases) {
            at = l.find(p, at);
            EXPECT_NE(at, std::string::npos) << c.rc << " " << p;
        }
        EXPECT_EQ(gSeen.restarts, c.restarts) << c.rc;
    }
    gSeen = Seen{};
    gSeen.updRc = -2;
    EXPECT_EQ(run({"-l", "L-2", "--nogui"}), -2);
    EXPECT_FALSE(has(log(), "phrase ")) << "no prompt without the GUI";
}

TEST_F(Flow, NoupdateOnlyReportsTheCoreCheck) {
    EXPECT_EQ(run({"-n"}), 0);
    EXPECT_TRUE(has(log(), "Core verification success\n"));
    damage();
    // Even with --cont and a damaged load the check is only reported: -1 comes back, and neither
    // an update nor a reset follows.
    EXPECT_EQ(run({"--noupdate", "--cont"}), -1);
    EXPECT_TRUE(has(log(), "Core verification fail\n"));
    EXPECT_EQ(gSeen.updates, 0);
    EXPECT_EQ(gSeen.resets, 0);
}

TEST_F(Flow, FipsModeRefusesAnUpdateAndDisablesADamagedHandset) {
    gSeen.fips = 1;
    EXPECT_EQ(run({"-l", "L-2"}), -1);
    std::string l = log();
    EXPECT_TRUE(has(l, "FIPS 140-2 Mode, upgrade disabled!!!\n")) << l;
    EXPECT_EQ(gSeen.updates, 0);
    // The record is not cleared between the two runs, so the counts below cover both: one reset
    // from the damaged load and no update from either.
    damage();
    EXPECT_EQ(run({}), -1);
    l = log();
    EXPECT_TRUE(has(l, "FIPS 140-2 Mode, disabling the device.\n")) << l;
    EXPECT_TRUE(has(l, "phrase 7987 (3)\n"));
    EXPECT_EQ(gSeen.resets, 1);
    EXPECT_EQ(gSeen.updates, 0);
}

TEST_F(Flow, ARevokedTargetIsRefusedUnlessNorevoke) {
    // The name is typed in lower case without its suffix, and the message shows it normalised, so
    // the spelling does not get a load past the refusal.
    EXPECT_EQ(run({"-l", "zrmoskg-1.0.1"}), -1);
    EXPECT_TRUE(has(log(), "Revoked Load: ZRMOSKG-1.0.1.LOADS\n"));
    EXPECT_EQ(gSeen.updates, 0);
    EXPECT_EQ(run({"-l", "zrmoskg-1.0.2.loads", "--norevoke"}), 0);
    EXPECT_EQ(gSeen.updName, "ZRMOSKG-1.0.2.LOADS");
}

TEST_F(Flow, RefusalsAtStartTouchNothing) {
    // Modes 0 and 1 are used by the other tests as the main and the recovery image; 2 is the first
    // value outside them.
    struct Case {
        std::vector<const char*> args;
        int os;
        const char* text;
    } cases[] = {
        {{}, 2, "Unknown OS_MODE\n"},
        {{"-l", "../x"}, 0, "Target load refused: ../x\n"},
        {{"--noauth"}, 0, "noauth refused"},
        {{"--bogus"}, 0, ""},
    };
    for (const Case& c : cases) {
        gSeen = Seen{};
        gSeen.os = c.os;
        EXPECT_EQ(run(c.args), -1) << c.text;
        EXPECT_TRUE(has(log(), c.text)) << c.text;
        EXPECT_EQ(gSeen.updates, 0);
    }
    EXPECT_EQ(run({"--priv"}), -1) << "private files are not built";
}

// The same damage that leads to a reset in mode 0 goes straight to the update here, so the run
// returns 0 and leaves no reset counted. The firmware status is not touched at all, neither set
// nor cleared.
TEST_F(Flow, TheRecoveryImageSendsNoSIGCONTAndShowsNoPrompt) {
    gSeen.os = 1;
    damage();
    EXPECT_EQ(run({"--cont"}), 0);
    std::string l = log();
    EXPECT_TRUE(has(l, "OS_MODE      : OS_VELKR\n")) << l;
    EXPECT_EQ(gSeen.sigconts, 0);
    EXPECT_EQ(gSeen.resets, 0) << "the recovery image reinstalls at once";
    EXPECT_EQ(gSeen.updName, "L-1.LOADS");
    EXPECT_FALSE(has(l, "phrase "));
    EXPECT_TRUE(gSeen.fwStatus.empty());
}

TEST_F(Flow, AnInterruptedJournalIsReportedAndMovedAside) {
    // The first header of the journal names the load that was being installed. Moving the file to
    // .bak keeps the next run from finding it under its journal name again.
    writeFile(root_ + "/etc/loads.jrnl", "[L-2.LOADS]\n  a.sbn\n");
    EXPECT_EQ(run({}), 0);
    EXPECT_TRUE(has(log(), "Previous update to L-2.LOADS was interrupted.\n"));
    EXPECT_FALSE(exists(root_ + "/etc/loads.jrnl"));
    EXPECT_TRUE(exists(root_ + "/etc/loads.jrnl.bak"));
}

TEST_F(Flow, TheCleanUpEmptiesTheDownloadsButNeverALocalFolder) {
    std::string up = root_ + "/upload";
    mkdir(up.c_str(), 0755);
    writeFile(up + "/L-2.LOADS", "x");
    writeFile(var_ + "/fwdnld/old", "x");
    // Needs a name of its own because run() keeps only the pointer from c_str().
    std::string server = "local:" + up;
    EXPECT_EQ(run({"-t", server.c_str(), "-l", "L-2"}), 0);
    EXPECT_TRUE(exists(up + "/L-2.LOADS")) << "the upload is the update's to consume";
    EXPECT_TRUE(exists(var_ + "/fwdnld/old")) << "local mode leaves the download folder";
    // Without -t the run is no longer in local mode, so this time the clean-up empties the
    // download folder.
    EXPECT_EQ(run({"-l", "L-2"}), 0);
    EXPECT_FALSE(exists(var_ + "/fwdnld/old"));
}

// The update stub still returns 0 after raising SIGTERM (15), so the -1 comes from the signal
// alone. The status list ends with 0, which shows that the clean-up ran.
TEST_F(Flow, ASignalDuringTheUpdateEndsTheRunWithTheCleanUp) {
    gSeen.signalInUpdate = true;
    EXPECT_EQ(run({"-l", "L-2"}), -1);
    EXPECT_TRUE(has(log(), "Signal 15 received, exiting\n"));
    EXPECT_EQ(gSeen.restarts, 0);
    EXPECT_EQ(gSeen.fwStatus, (std::vector<uint32_t>{1, 0}));
}

}  // namespace

namespace {

// 99 is not a state the rows expect from a call, so finding it afterwards means that the decision
// was not asked.
int gAddonRc = 0, gAddonState = 99, gNotified = 0;
int addonRecord(LoadInfo*, int state) {
    gAddonState = state;
    return gAddonRc;
}
int notify() { return ++gNotified, 0; }

// The add-on history listed with the checksum of the file in the root (or a
// wrong one): the add-on stage is skipped with the marker and the launcher
// told, or it decides, and its reset endings end the run.
TEST_F(Flow, TheAddOnStageEndsTheRunOnAResetAndTellsTheLauncherWhenVerified) {
    const std::string addonHist = "[L-1.LOADS]\n  aom.sbn\n\n[aom.sbn] [IDM]\n  FT_DIR  /a\n\n";
    writeFile(root_ + "/etc/addon.hist", addonHist);
    // The mode has to agree with the history line built below, where 000001A0 is 0640 in
    // hexadecimal; otherwise the intact row would fail too.
    chmod((root_ + "/etc/addon.hist").c_str(), 0640);
    ops_.addonDecision = addonRecord;
    ops_.notifyLauncher = notify;
    // In the first row the check passes, so the decision is skipped. In the second the decision
    // returns 0 and the run goes on to the core check. The last two return AOM_EXIT codes, which
    // end the run there with 0 or -1.
    struct Case {
        bool intact;
        int addonRc, rc, state, notified, updates;
        bool marker;
    } cases[] = {
        {true, 0, 0, 99, 1, 0, true},
        {false, 0, -1, -1, 0, 0, false},  // the core load lists the damaged file too: a reset
        {false, AOM_EXIT_OK, 0, -1, 0, 0, false},
        {false, AOM_EXIT_FAIL, -1, -1, 0, 0, false},
    };
    for (const Case& c : cases) {
        // Flipping the lowest bit gives a checksum that cannot match the file, while the file
        // itself stays the same in every row.
        uint32_t sum = jnl_checksum(addonHist.data(), addonHist.size()) ^ (c.intact ? 0 : 1);
        char line[160];
        std::snprintf(line, sizeof line, "  FT_FILE %-25s %08X 00000000 00000000 000001A0 00000000\n",
                      "/etc/addon.hist", sum);
        writeFile(root_ + "/etc/loads.hist", std::string("[L-1.LOADS]\n  a.sbn\n\n[a.sbn] [IDA]\n  FT_DIR  /a\n") + line + "\n");
        gAddonRc = c.addonRc;
        gAddonState = 99;
        gNotified = 0;
        gSeen = Seen{};
        EXPECT_EQ(run({"--cont"}), c.rc) << c.addonRc;
        EXPECT_EQ(gAddonState, c.state) << c.addonRc;
        EXPECT_EQ(gNotified, c.notified) << c.addonRc;
        EXPECT_EQ(exists(var_ + "/tmp/imageflip.aomok"), c.marker) << c.addonRc;
        // A reset ending stops before the core load is examined.
        EXPECT_EQ(gSeen.sigconts, c.addonRc >= AOM_EXIT_OK ? 0 : 1) << c.addonRc;
        // Removes the marker of this row so that the next one cannot pass or fail because of it.
        unlink((var_ + "/tmp/imageflip.aomok").c_str());
    }
}

}  // namespace
