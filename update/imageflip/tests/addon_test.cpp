// Add-on modules: the nine-rule decision, which archives need an update, and
// the update's fetches (the load's folder, then the root for the rest).
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "ifl_fixture.h"

namespace {

// The rows prove the order of the rules as well as their results: a row meant for one rule often
// also satisfies later ones. The first row, for example, sets noUpdate, noAom and fips too, yet
// expects rule 1. When a rule is added or moved, its row should keep such later conditions set.
TEST(AomDecide, TheFirstMatchingRuleDecides) {
    // recoveryImage, noUpdate, noAom, hasHist, addonState, forceAom, targetDiffers, reload, recoveryPending, fips
    struct Case {
        AomInput in;
        int rule, action, prio;
        const char* msg;
    } cases[] = {
        {{1, 1, 1, 0, 0, 0, 0, 0, 0, 1}, 1, AOM_SKIP, LOG_INFO, "Skip AOM update: OS=VELKR\n"},
        {{0, 1, 1, 0, 0, 0, 0, 0, 0, 1}, 2, AOM_SKIP, LOG_INFO, "Skip AOM update: no update requested\n"},
        {{0, 0, 1, 0, 0, 0, 0, 0, 0, 1}, 3, AOM_SKIP, LOG_INFO, "Skip AOM update: do not update aom\n"},
        {{0, 0, 0, 0, -1, 0, 0, 0, 0, 1}, 4, AOM_SKIP, LOG_INFO, "Skip AOM update: no hist_info\n"},
        {{0, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 5, AOM_SKIP, LOG_DEBUG, "addon.hist not found. No need to update AOM\n"},
        {{0, 0, 0, 1, -1, 0, 1, 0, 0, 1}, 6, AOM_SKIP, LOG_ERR, "addon.hist corrupted. Cannot update AOM\n"},
        {{0, 0, 0, 1, 2, 0, 1, 1, 1, 1}, 7, AOM_SKIP, LOG_INFO, "Skip AOM update: non-aom target != current\n"},
        {{0, 0, 0, 1, 2, 0, 0, 1, 1, 1}, 7, AOM_SKIP, LOG_INFO, "Skip AOM update: non-aom will be reload\n"},
        {{0, 0, 0, 1, 2, 0, 0, 0, 1, 1}, 7, AOM_SKIP, LOG_INFO, "Skip AOM update: non-aom recovery required\n"},
        {{0, 0, 0, 1, 2, 0, 0, 0, 0, 1}, 8, AOM_FIPS, LOG_ERR, "FIPS 140-2 Mode, disabling the device.\n"},
        {{0, 0, 0, 1, 2, 1, 1, 1, 1, 1}, 8, AOM_FIPS, LOG_ERR, "FIPS 140-2 Mode, disabling the device.\n"},  // forceaom
        {{0, 0, 0, 1, 2, 1, 1, 1, 1, 0}, 9, AOM_UPDATE, LOG_INFO, "Starting AOM update\n"},  // forceaom, target pending
        {{0, 0, 0, 1, 2, 0, 0, 0, 0, 0}, 9, AOM_UPDATE, LOG_INFO, "Starting AOM update\n"},
    };
    // The rule number is checked beside the action because several rules share AOM_SKIP; the
    // message tells the three variants of rule 7 apart.
    for (const Case& c : cases) {
        AomDecision d = aom_decide(&c.in);
        EXPECT_EQ(d.rule, c.rule) << c.msg;
        EXPECT_EQ(d.action, c.action) << c.msg;
        EXPECT_EQ(d.prio, c.prio) << c.msg;
        EXPECT_STREQ(d.msg, c.msg);
    }
}

// Status -1 and 0 both call for an update and 1 does not. The archive must also be marked as an
// add-on and have an image suffix, matched without regard to case: a.BIN counts, a.tar does not.
TEST(AomNeeds, OnlyDamagedAddOnImagesNeedAnUpdate) {
    struct Case {
        const char* name;
        int addon, status, want;
    } cases[] = {
        {"a.sbn", 1, -1, 1}, {"a.BIN", 1, 0, 1}, {"a.sbn", 1, 1, 0}, {"a.sbn", 0, -1, 0}, {"a.tar", 1, -1, 0},
    };
    for (const Case& c : cases) {
        ArchiveInfo ai{};
        // The name points at a literal, so this record must not be passed to code that frees or
        // edits it.
        ai.name = const_cast<char*>(c.name);
        ai.addon = c.addon;
        ai.status = c.status;
        EXPECT_EQ(aom_needsUpdate(&ai), c.want) << c.name << " " << c.status;
    }
}

std::string gSrv;
std::vector<std::string> gRemotes;

// Copies from the served folder instead of using the network. A missing file gives status 2 with a
// return of 0: the call itself worked and the status carries the outcome.
int srvGet(const char* remote, const char* local, int* status) {
    // Recorded before the file is opened, so requests for missing files appear in the list as
    // well.
    gRemotes.push_back(remote);
    FILE* in = std::fopen((gSrv + "/" + remote).c_str(), "rb");
    *status = in ? 0 : 2;
    if (!in)
        return 0;
    FILE* out = std::fopen(local, "wb");
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
        std::fwrite(buf, 1, n, out);
    std::fclose(in);
    std::fclose(out);
    return 0;
}
int srvServer(uint32_t) { return 1; }
int headerOnly(const char* path, int* hdr) { return ext_headerLength(path, hdr); }
// Filled by position; the order must follow the members of ExtFetchOps.
const ExtFetchOps kSrv = {srvGet, srvServer, headerOnly};

// Points the update at a local folder and gives it an empty history for the load L-1.LOADS, whose
// folder on the server is L-1. Tests then add archives with addon() and put files on the server
// with serve().
class Aom : public IflTest {
protected:
    void SetUp() override {
        // The base class goes first, since the paths below are built on root_ and the Cfg change
        // must come after its set-up.
        IflTest::SetUp();
        gSrv = root_ + "/srv";
        mkdir(gSrv.c_str(), 0755);
        mkdir((gSrv + "/L-1").c_str(), 0755);
        gRemotes.clear();
        ext_setFetchOps(&kSrv);
        Cfg.noGui = 1;
        hist_ = jnl_newLoad("L-1.LOADS");
    }
    // Undoes SetUp in reverse, taking the fetch table out before the base class finishes.
    void TearDown() override {
        jnl_freeLoad(hist_);
        ext_setFetchOps(nullptr);
        IflTest::TearDown();
    }
    // Builds an archive whose single entry installs a file of the archive's own name, which is how
    // installed() can tell the add-ons apart. at is empty for the root or a folder ending in a
    // slash.
    void serve(const std::string& at, const std::string& name) {
        build("srv/" + at + name, R"("load_id": "AOM-1", "entries": [{"type": 8, "name": "/usr/share/aom/)" + name +
                                      R"(", "text": "module"}])");
    }
    void addon(const char* name, int status) {
        ArchiveInfo* ai = jnl_addArchive(hist_, name);
        ai->addon = 1;
        ai->status = status;
    }
    // Checks existence alone, not the content.
    bool installed(const std::string& name) {
        struct stat st{};
        return stat((root_ + "/usr/share/aom/" + name).c_str(), &st) == 0;
    }
    LoadInfo* hist_ = nullptr;
};

TEST_F(Aom, AnImageMissingFromTheLoadsFolderComesFromTheRootAndSoDoTheRest) {
    serve("L-1/", "first.sbn");  // never asked for there
    serve("", "a1.sbn");
    serve("", "a2.sbn");
    serve("L-1/", "a2.sbn");
    addon("ok.sbn", 1);
    addon("a1.sbn", -1);
    jnl_addArchive(hist_, "core.sbn")->status = -1;  // not an add-on
    addon("a2.sbn", 0);
    ASSERT_EQ(aom_update(hist_), 0) << log();
    // a1.sbn is missing from L-1/, so the root is tried and then kept: a2.sbn comes from the root
    // although L-1/ has it too. ok.sbn is healthy and core.sbn is no add-on, so neither is
    // requested.
    EXPECT_EQ(gRemotes, (std::vector<std::string>{"L-1/a1.sbn", "a1.sbn", "a2.sbn"}));
    EXPECT_TRUE(installed("a1.sbn"));
    EXPECT_TRUE(installed("a2.sbn"));
    std::string l = log();
    EXPECT_NE(l.find("No need to update ok.sbn\n"), std::string::npos);
    EXPECT_NE(l.find("Requesting add-on image a1.sbn\n"), std::string::npos);
    // No journal: the history is what it was.
    struct stat st{};
    EXPECT_NE(stat(Cfg.jrnlPath, &st), 0);
    // The four archives added above; the update must not append its own to the history.
    EXPECT_EQ(hist_->count, 4);
}

TEST_F(Aom, ALaterFetchFailureEndsTheUpdate) {
    serve("L-1/", "a1.sbn");
    addon("a1.sbn", -1);
    addon("gone.sbn", -1);
    addon("a3.sbn", -1);
    serve("L-1/", "a3.sbn");
    EXPECT_EQ(aom_update(hist_), -2);
    // The first fetch from L-1/ worked, so the root is no longer tried for gone.sbn. Its failure
    // ends the run before a3.sbn is requested, while a1.sbn stays installed.
    EXPECT_EQ(gRemotes, (std::vector<std::string>{"L-1/a1.sbn", "L-1/gone.sbn"}));
    EXPECT_TRUE(installed("a1.sbn"));
    EXPECT_FALSE(installed("a3.sbn"));
}

}  // namespace

namespace {

int gResets = 0;
std::vector<unsigned> gSleeps;
int pZero() { return 0; }
int pOne() { return 1; }
// Counts the call and returns 0, so the test process outlives the reset.
int pReset() { return ++gResets, 0; }
// Records the requested seconds without waiting, which keeps the test fast and lets it compare the
// pauses.
void pSleep(unsigned s) { gSleeps.push_back(s); }
// Also filled by position; pReset and pSleep must stay in their members' places.
const ExtPlatform kAomPlat = {pOne, pOne, pOne, pZero, pZero, pZero, pReset, pZero, pSleep, nullptr};

// Adds a platform that counts resets and records sleeps. Cfg.noGui goes back to 0 after the base
// set-up because these tests look for the phrases in the log.
class AomStage : public Aom {
protected:
    void SetUp() override {
        Aom::SetUp();
        gResets = 0;
        gSleeps.clear();
        ext_setPlatform(&kAomPlat);
        Cfg.noGui = 0;
    }
    void TearDown() override {
        ext_setPlatform(nullptr);
        // An all-zero input replaces the last case's, so its flags do not carry over into another
        // test.
        AomInput none{};
        aom_setInput(&none);
        Aom::TearDown();
    }
};

// FIPS mode disables the handset with a damaged add-on; an update that
// succeeds resets; one that fails shows its phrases and the core goes on.
TEST_F(AomStage, TheEndingsOfTheAddOnStage) {
    serve("L-1/", "good.sbn");
    addon("good.sbn", -1);
    struct Case {
        int fips;
        const char* remove;  // served file taken away first
        int rc, resets;
        std::vector<const char*> lines;
        std::vector<unsigned> sleeps;
    } cases[] = {
        {1, nullptr, AOM_EXIT_FAIL, 1, {"FIPS 140-2 Mode, disabling the device.\n", "phrase 7987 (3)\n"}, {10}},
        {0, nullptr, AOM_EXIT_OK, 1, {"Starting AOM update\n", "AOM update success\n", "phrase 7989 (255): 1 1\n",
                                      "phrase 7988 (255): 1 1 0\n", "phrase 7986 (1)\n"}, {10}},
        {0, "L-1/good.sbn", -2, 0, {"AOM update failed\n", "phrase 7995 (255)\n", "phrase 7990 (3)\n",
                                    "status log: 7990\n"}, {3, 3}},
    };
    // The order of the cases matters. The FIPS case must leave the add-on uninstalled, the second
    // installs it, and the third removes the served file so that its fetches fail.
    for (const Case& c : cases) {
        if (c.remove)
            unlink((gSrv + "/" + c.remove).c_str());
        AomInput in{};
        in.fips = c.fips;
        aom_setInput(&in);
        gResets = 0;
        gSleeps.clear();
        EXPECT_EQ(aom_decision(hist_, 2), c.rc) << c.fips;
        // A reset is expected after the FIPS stop and after a successful update; a failed update
        // expects none, as the run goes on.
        EXPECT_EQ(gResets, c.resets) << c.rc;
        EXPECT_EQ(gSleeps, c.sleeps) << c.rc;
        std::string l = log();
        for (const char* want : c.lines)
            EXPECT_NE(l.find(want), std::string::npos) << want << "\n" << l;
    }
    // The copy installed by the second case is still there after the third one's failed update.
    EXPECT_TRUE(installed("good.sbn"));
}

}  // namespace
