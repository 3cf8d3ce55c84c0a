// The decision, the run and the poll of enlistc against a fake vaultd, GUI
// and settings store on a virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enlistc.h"
#include "mosk_gui.h"
#include "sec_capf_names.h"
#include "sec_log.h"

namespace {

// Stands in for vaultd, the GUI queue, the settings store, the resolver and the clock, so that
// enlistc's decision, run and poll can be tested without a handset. A test scripts return codes
// and status records in a Fake, opsFor wraps it in an EnlistcOps table, and the callbacks record
// what the code under test did. CapfRun adds a plan and a stop flag and calls enlistc_run once
// through go(), after which the test reads the records. Sleeps return at once and are only noted,
// and a signal is imitated by writing the stop flag during a chosen sleep.
struct Fake {
    // vaultd
    int clearRc = 0, setRc = 0, startRc = 0, cancelRc = 0;
    std::vector<SecCapfStatusRec> statuses;  // one per status request, then failures
    // Counts the status requests answered so far, including the one made before the clear.
    size_t statusAt = 0;
    int clears = 0, cancels = 0, starts = 0;
    std::vector<SecCapfSrvrEntry> sets;
    uint32_t startMode = 0, startReason = 0;
    std::string startStr = "<none>";
    // platform
    SecuritySettings stored{};
    int writes = 0, resetRc = 0, resets = 0;
    uint32_t decrypt = 0;
    int decryptReads = 0;
    std::vector<std::pair<uint32_t, std::string>> posts;
    std::vector<uint32_t> phrases;
    int resolveRc = 0;
    std::string resolvedName;
    // virtual clock; stopAfterSleeps: the signal arrives during that sleep
    std::vector<unsigned> sleeps;
    // At -1 no signal comes. A value of N lets N sleeps finish and cuts the next one: with 1, the
    // second sleep is cut.
    int stopAfterSleeps = -1;
    // Has to be set before stopAfterSleeps is used, because the sleep callback writes through it;
    // CapfRun::go does this.
    volatile sig_atomic_t* stop = nullptr;
    std::vector<std::string> lines, printed;

    // Matches a part of a line, so a test can leave out any text around the piece it looks for.
    bool logged(const std::string& text) const {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
    bool printedHas(const std::string& text) const {
        for (const auto& l : printed)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }
};

Fake& F(void* c) { return *static_cast<Fake*>(c); }

// The table keeps a pointer to f, so f must outlive it. Entries follow the field order of
// EnlistcOps, and the comma expressions record the call first and then yield the scripted result.
EnlistcOps opsFor(Fake& f) {
    return EnlistcOps{
        &f,
        [](void* c) { return ++F(c).clears, F(c).clearRc; },
        [](void* c, const SecCapfSrvrEntry* e) { return F(c).sets.push_back(*e), F(c).setRc; },
        [](void* c, uint32_t m, uint32_t r, const char* a) {
            Fake& fk = F(c);
            ++fk.starts;
            fk.startMode = m;
            fk.startReason = r;
            fk.startStr = a ? a : "<none>";
            return fk.startRc;
        },
        [](void* c, SecCapfStatusRec* st) {
            Fake& fk = F(c);
            // Once the script is used up, each further request fails and leaves *st alone. The
            // "status lost" case is made this way, by ending its script on a record that is still
            // running.
            if (fk.statusAt >= fk.statuses.size())
                return 1;
            *st = fk.statuses[fk.statusAt++];
            return 0;
        },
        [](void* c) { return ++F(c).cancels, F(c).cancelRc; },
        [](void* c, const char* func) { F(c).lines.push_back(std::string("dump ") + func); },
        [](void* c, SecuritySettings* s) { return *s = F(c).stored, 1; },
        [](void* c, const SecuritySettings* s) { return F(c).stored = *s, ++F(c).writes, 1; },
        [](void* c, uint32_t kind, const char* text) {
            // std::string cannot be built from a null pointer, so a null text is recorded as an
            // empty one.
            F(c).posts.emplace_back(kind, text ? text : "");
            return 0;
        },
        [](void* c, uint32_t id) { return F(c).phrases.push_back(id), 0; },
        [](void* c) { return ++F(c).resets, F(c).resetRc; },
        [](void* c, const char* name, char* out) {
            F(c).resolvedName = name;
            // The address is written even when resolveRc reports a failure, so the return code
            // alone tells the caller that there is no result.
            std::strcpy(out, "10.9.0.4");
            return F(c).resolveRc;
        },
        [](void* c, unsigned s) {
            Fake& fk = F(c);
            // Recorded before the check, so the size includes the current sleep. With
            // stopAfterSleeps at 1 the first sleep gives 1 > 1 and passes; the second gives 2 > 1,
            // sets SIGTERM and returns 1, as realSleepSec does when stopped.
            fk.sleeps.push_back(s);
            if (fk.stopAfterSleeps >= 0 && static_cast<int>(fk.sleeps.size()) > fk.stopAfterSleeps) {
                *fk.stop = SIGTERM;
                return 1;
            }
            return 0;
        },
        [](void* c, int, const char* line) { F(c).lines.emplace_back(line); },
        [](void* c, const char* text) { F(c).printed.emplace_back(text); },
    };
}

SecuritySettings settings(uint32_t mode, uint32_t encr = 0) {
    SecuritySettings s{};
    s.capfAuthMode = mode;
    s.encrConfig = encr;
    s.capfPort = 3804;
    std::strcpy(s.processNodeName, "capf.test");
    return s;
}

// Reason -1 marks an operation that has not ended; the poll tests use 0, 1 and 2 as end reasons.
SecCapfStatusRec rec(int status, int reason) {
    SecCapfStatusRec r{};
    std::strcpy(r.ip, "10.9.0.4");
    r.status = status;
    r.reason = reason;
    return r;
}

uint32_t fakeDecrypt(void* c) { return ++F(c).decryptReads, F(c).decrypt; }

// The decryption status counts only in mode 0 with encr set: 3 and 4 lead to a run, each with its
// own reason and a reset afterwards, while 0, 2 and 5 lead to nothing. Mode 1 depends on the
// string, and modes 2 to 5 run without it, even when one is given.
TEST(EnlistcDecide, SettingsAndTheStringGiveTheModeReasonAndFlagsOrNothingToDo) {
    const struct {
        uint32_t mode, encr, decrypt;
        const char* str;
        EnlistcAction action;
        uint32_t authMode, reason;
        // decryptReads is the expected number of status reads. It is 0 wherever the answer could
        // not matter, as in mode 0 with encr at 0, even though that row has a status of 3.
        int translate, reset, useString, decryptReads;
    } cases[] = {
        {0, 0, 3, nullptr, ENLISTC_NOTHING, 0, 0, 1, 0, 0, 0},
        {0, 1, 0, nullptr, ENLISTC_NOTHING, 0, 0, 1, 0, 0, 1},
        {0, 1, 2, nullptr, ENLISTC_NOTHING, 0, 0, 1, 0, 0, 1},
        {0, 1, 3, nullptr, ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_PKEY_MISMATCH, 1, 1, 0, 1},
        {0, 1, 4, "ignored", ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_DECR_FAILURE, 1, 1, 0, 1},
        {0, 1, 5, nullptr, ENLISTC_NOTHING, 0, 0, 1, 0, 0, 1},
        {1, 0, 0, "123456", ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_MANUAL, 0, 0, 1, 0},
        {1, 1, 3, "123456", ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_MANUAL, 0, 0, 1, 0},
        {1, 0, 0, nullptr, ENLISTC_BAD_AUTH, 0, 0, 1, 0, 0, 0},
        {1, 0, 0, "", ENLISTC_BAD_AUTH, 0, 0, 1, 0, 0, 0},
        {2, 0, 0, "ignored", ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_AUTO, 1, 0, 0, 0},
        {2, 1, 3, nullptr, ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_AUTO, 1, 0, 0, 0},
        {3, 0, 0, nullptr, ENLISTC_RUN, AUTH_LSC_PRECED, CAPF_REQ_AUTO, 1, 0, 0, 0},
        {4, 0, 0, nullptr, ENLISTC_RUN, AUTH_MIC_PRECED, CAPF_REQ_AUTO, 1, 0, 0, 0},
        {5, 1, 4, nullptr, ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_AUTO, 1, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "capfAuthMode " << c.mode << " encr " << c.encr
                                        << " decrypt " << c.decrypt);
        Fake f;
        f.decrypt = c.decrypt;
        const EnlistcOps ops = opsFor(f);
        const SecuritySettings s = settings(c.mode, c.encr);
        const EnlistcPlan p = enlistc_decide(&ops, &s, c.str, fakeDecrypt);
        EXPECT_EQ(p.action, c.action);
        EXPECT_EQ(f.decryptReads, c.decryptReads);
        if (c.action == ENLISTC_BAD_AUTH) {
            EXPECT_TRUE(f.logged("LSC update terminated:invalid auth string\n"));
        }
        // Without a run the remaining plan fields are not compared, so those columns assert
        // nothing in such rows.
        if (c.action != ENLISTC_RUN)
            continue;
        EXPECT_EQ(p.mode, c.authMode);
        EXPECT_EQ(p.reason, c.reason);
        EXPECT_EQ(p.guiTranslate, c.translate);
        EXPECT_EQ(p.resetAfter, c.reset);
        EXPECT_EQ(p.useString, c.useString);
        EXPECT_TRUE(f.logged("Connecting Capf Server with authmode=" + std::to_string(c.authMode) +
                             ",reason=" + std::to_string(c.reason)));
    }
}

TEST(EnlistcDecide, AStringTooLongForTheRequestIsInvalid) {
    Fake f;
    const EnlistcOps ops = opsFor(f);
    const SecuritySettings s = settings(1);
    // The limit is exclusive: kEnlistcAuthMax characters are refused, and the same string with one
    // character dropped is accepted.
    const std::string longStr(kEnlistcAuthMax, '7');
    EXPECT_EQ(enlistc_decide(&ops, &s, longStr.c_str(), fakeDecrypt).action, ENLISTC_BAD_AUTH);
    EXPECT_EQ(enlistc_decide(&ops, &s, longStr.substr(1).c_str(), fakeDecrypt).action, ENLISTC_RUN);
}

struct CapfRun {
    Fake f;
    // The values after the action are mode, reason, guiTranslate, resetAfter and useString; the
    // tests that assign a whole plan rely on this order.
    EnlistcPlan plan{ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_AUTO, 1, 0, 0};
    volatile sig_atomic_t stop = 0;
    // Starts at a value the tests do not expect, so a check for 0 proves that enlistc_run's result
    // was stored.
    int rc = -1;
    SecCapfStatusRec before = rec(0, -1);  // what the check before the clear reads
    // Call it once per object: each call puts `before` at the front of the script again. The stop
    // flag is left as it is, so a test can raise it beforehand.
    void go(uint32_t mode = 2, const char* str = nullptr) {
        f.statuses.insert(f.statuses.begin(), before);
        f.stop = &stop;
        f.stored = settings(mode);
        // A copy, so what the run writes back shows up in f.stored while its input stays
        // unchanged.
        const SecuritySettings s = f.stored;
        const EnlistcOps ops = opsFor(f);
        rc = enlistc_run(&ops, &plan, &s, str, &stop);
    }
};

// Kind-59 texts as the poll posted them.
std::vector<std::string> posted(const Fake& f, uint32_t kind) {
    std::vector<std::string> v;
    for (const auto& p : f.posts)
        if (p.first == kind)
            v.push_back(p.second);
    return v;
}

// Each script runs until a record carries an end reason or the records run out. In the first case
// reason -1 comes three times, giving three 10-second sleeps; status 0 posts nothing, 1 and 7 post
// their texts, and 15 with reason 1 ends the poll with the complete text, its phrase and one
// settings write.
TEST(EnlistcRun, ThePollOutcomesGiveTheirLinesPostsPhrasesSleepsAndSettingsWrite) {
    using V = std::vector<std::string>;
    const struct {
        const char* name;
        std::vector<SecCapfStatusRec> statuses;
        int translate;
        V want59, want61;
        std::vector<uint32_t> phrases;
        std::vector<unsigned> sleeps;
        // Null where the case has no log line to check.
        const char* line;
        int writes;
    } cases[] = {
        {"running then updated", {rec(0, -1), rec(1, -1), rec(7, -1), rec(15, 1)}, 1,
         V{"LSC operation started", "Generating key for LSC", "LSC operation complete"}, V{},
         {kEnlistcPhraseComplete}, {10, 10, 10}, "CAPF clnt: CERT UPDATE !!\n", 1},
        {"updated, English", {rec(9, -1), rec(17, 1)}, 0, V{},
         V{"LSC operation in progress", "LSC operation complete", "Success"},
         {kEnlistcPhraseComplete}, {10}, "CAPF clnt: CERT UPDATE !!\n", 1},
        {"no action", {rec(15, 0)}, 1, V{"Success"}, V{}, {kEnlistcPhraseFailed}, {1},
         "CAPF clnt: finished, NO ACTION SCHEDULED\n", 0},
        {"no action, English", {rec(15, 0)}, 0, V{}, V{"Success", "Failed"},
         {kEnlistcPhraseFailed}, {1}, "CAPF clnt: finished, NO ACTION SCHEDULED\n", 0},
        {"unexpected end, cancelled", {rec(4, -1), rec(11, 2)}, 1,
         V{"Connected to CAPF server", "LSC operation cancelled"}, V{}, {}, {10, 2}, nullptr, 0},
        {"unexpected end, failed", {rec(6, 2)}, 0, V{}, V{"LSC  authentication error", "Failed"},
         {kEnlistcPhraseFailed}, {2}, nullptr, 0},
        {"invalid reason", {rec(1, 7)}, 1, V{}, V{}, {kEnlistcPhraseFailed}, {},
         "CAPF clnt: ** invalid reason code ** 7\n", 0},
        {"status lost", {rec(0, -1)}, 0, V{}, V{"Failed"}, {kEnlistcPhraseFailed}, {10},
         "enlistc: get CAPF status, FAILED\n\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CapfRun r;
        r.plan.guiTranslate = c.translate;
        // Holds only what the poll reads; go() puts the record for the earlier check in front.
        r.f.statuses = c.statuses;
        r.go();
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.f.starts, 1);
        EXPECT_EQ(posted(r.f, GUIQ_CAPF_STATUS_LOCAL), c.want59);
        EXPECT_EQ(posted(r.f, GUIQ_CAPF_STATUS), c.want61);
        EXPECT_EQ(r.f.phrases, c.phrases);
        EXPECT_EQ(r.f.sleeps, c.sleeps);
        if (c.line) {
            EXPECT_TRUE(r.f.logged(c.line));
        }
        EXPECT_EQ(r.f.writes, c.writes);
        // go() stores mode 2 by default. A successful update writes it back as 0, and the other
        // outcomes leave it at 2.
        EXPECT_EQ(r.f.stored.capfAuthMode, c.writes ? 0u : 2u);
        // The plan's resetAfter is 0 here, so even an update must not ask for a reset.
        EXPECT_EQ(r.f.resets, 0);
        EXPECT_EQ(r.f.cancels, 0);
    }
}

TEST(EnlistcRun, TheServerGoesToVaultdAsTheDottedAddressWithThePortAndNoDnsName) {
    CapfRun r;
    r.f.statuses = {rec(15, 1)};
    // A string is passed although the plan has useString at 0, to show that the plan decides
    // whether it reaches vaultd.
    r.go(1, "secret12");
    EXPECT_EQ(r.f.clears, 1);
    EXPECT_EQ(r.f.resolvedName, "capf.test");
    // Fatal on failure, because the next lines index the first entry.
    ASSERT_EQ(r.f.sets.size(), 1u);
    EXPECT_STREQ(r.f.sets[0].ip, "10.9.0.4");
    EXPECT_STREQ(r.f.sets[0].dns, "");
    EXPECT_EQ(r.f.sets[0].port, 3804);
    EXPECT_EQ(r.f.sets[0].priority, 0);
    EXPECT_TRUE(r.f.printedHas("Hostname : 10.9.0.4\n"));
    EXPECT_EQ(r.f.startStr, "<none>") << "no string unless the plan sends one";

    CapfRun m;
    m.plan = {ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_MANUAL, 0, 0, 1};
    m.f.statuses = {rec(15, 1)};
    m.go(1, "secret12");
    EXPECT_EQ(m.f.startStr, "secret12");
    EXPECT_EQ(m.f.startReason, static_cast<uint32_t>(CAPF_REQ_MANUAL));
    // Goes through every logged line, since the authentication string must not show up in the log.
    for (const auto& l : m.f.lines)
        EXPECT_EQ(l.find("secret12"), std::string::npos) << l;
}

TEST(EnlistcRun, AFailedSetIsOnlyLoggedAndAFailedStartEndsWithTheStatusLine) {
    CapfRun r;
    r.plan.guiTranslate = 0;
    r.f.setRc = 1;
    r.f.startRc = 1;
    // This record is read after the refused start, for the status line; its emptied address is
    // what gets printed as n/a.
    r.f.statuses = {rec(0, -1)};
    r.f.statuses[0].ip[0] = '\0';
    r.go();
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.f.logged("enlistc: set CAPF, FAILED\n\n"));
    EXPECT_TRUE(r.f.logged("dump secReq_setCapf"));
    EXPECT_EQ(r.f.starts, 1);
    EXPECT_TRUE(r.f.logged("enlistc: start CAPF, FAILED\n\n"));
    EXPECT_TRUE(r.f.logged("CAPF status: ip [n/a], status: 00 (NONE), reason: -1 (END_NA)\n"));
    EXPECT_EQ(posted(r.f, GUIQ_CAPF_STATUS), std::vector<std::string>{"Failed"});
    EXPECT_EQ(r.f.phrases, std::vector<uint32_t>{kEnlistcPhraseFailed});
    // A refused start is never polled, so nothing sleeps.
    EXPECT_TRUE(r.f.sleeps.empty());
}

TEST(EnlistcRun, AnOperationAlreadyRunningIsNotClearedAndTheRefusedStartEndsAsAFailure) {
    CapfRun r;
    // Status 5 with reason -1 counts as running. The default record, status 0 with the same
    // reason, does not, and there the clear goes ahead.
    r.before = rec(5, -1);
    r.f.startRc = 1;
    r.f.statuses = {rec(5, -1)};
    r.go();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.f.clears, 0) << "vaultd's clear would cancel the other operation";
    EXPECT_TRUE(r.f.sets.empty());
    EXPECT_EQ(r.f.starts, 1);
    EXPECT_TRUE(r.f.logged("enlistc: start CAPF, FAILED\n\n"));
    EXPECT_EQ(r.f.phrases, std::vector<uint32_t>{kEnlistcPhraseFailed});
    EXPECT_EQ(r.f.cancels, 0);

    CapfRun ended;  // a finished operation's status does not count as running
    ended.before = rec(15, 1);
    ended.f.statuses = {rec(16, 1)};
    ended.go();
    EXPECT_EQ(ended.f.clears, 1);
    EXPECT_EQ(ended.f.sets.size(), 1u);
}

// The name is resolved before the set and the start, so a failure leaves both undone and shows no
// phrase; only the post depends on the plan's guiTranslate.
TEST(EnlistcRun, AnUnresolvableNameIsLoggedAndPostsOnlyInEnglishMode) {
    for (int translate : {1, 0}) {
        CapfRun r;
        r.plan.guiTranslate = translate;
        r.f.resolveRc = -1;
        r.go();
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(r.f.logged("Not able to resolve CAPF Server name : capf.test"));
        EXPECT_EQ(r.f.starts, 0);
        EXPECT_TRUE(r.f.sets.empty());
        EXPECT_TRUE(r.f.phrases.empty());
        EXPECT_EQ(r.f.posts.size(), translate ? 0u : 1u);
        // With translation on there is no post at all, so indexing the first one has to be
        // guarded.
        if (!translate) {
            EXPECT_EQ(r.f.posts[0].second, "Failed");
        }
    }
}

TEST(EnlistcRun, ASignalDuringThePollCutsTheSleepCancelsAndShowsCancelled) {
    CapfRun r;
    r.f.statuses = {rec(7, -1), rec(7, -1), rec(7, -1)};
    // The first sleep finishes and the second is cut. The requests answered are then the check
    // before the clear and two polls, which makes 3, and the last scripted record stays unread.
    r.f.stopAfterSleeps = 1;
    r.go();
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.f.statusAt, 3u) << "no status request after the signal";
    EXPECT_EQ(r.f.cancels, 1);
    // 15 is SIGTERM, the value the fake sleep stores in the stop flag.
    EXPECT_TRUE(r.f.logged("Received signal 15, exiting.\n"));
    EXPECT_EQ(posted(r.f, GUIQ_CAPF_STATUS_LOCAL),
              (std::vector<std::string>{"Generating key for LSC", "Generating key for LSC",
                                        "LSC operation cancelled"}));
    EXPECT_TRUE(r.f.phrases.empty());
    EXPECT_EQ(r.f.writes, 0);

    CapfRun early;  // before the start nothing is started and nothing cancelled
    early.stop = SIGINT;
    early.go();
    EXPECT_EQ(early.f.starts, 0);
    EXPECT_EQ(early.f.cancels, 0);
}

TEST(EnlistcRun, AnUpdateForTheDecryptionResetsTheHandsetOrEndsWhenInitCannotBeAsked) {
    // 0 means that init accepted the request; 22 is an arbitrary failure code, expected again in
    // the log line.
    for (int resetRc : {0, 22}) {
        SCOPED_TRACE(resetRc);
        CapfRun r;
        r.plan = {ENLISTC_RUN, AUTH_DEFAULT, CAPF_REQ_PKEY_MISMATCH, 1, 1, 0};
        r.f.resetRc = resetRc;
        r.f.statuses = {rec(15, 1)};
        r.go(0);
        EXPECT_EQ(r.rc, 0);
        EXPECT_EQ(r.f.startReason, static_cast<uint32_t>(CAPF_REQ_PKEY_MISMATCH));
        EXPECT_EQ(r.f.writes, 1);
        EXPECT_EQ(r.f.resets, 1);
        EXPECT_TRUE(r.f.logged("Reseting the phone to request a new configuration"));
        if (resetRc == 0) {
            // The first poll already sees the end, so the only sleep recorded is the long wait in
            // which the reset should arrive.
            EXPECT_EQ(r.f.sleeps, std::vector<unsigned>{100000}) << "waits for the reset";
        } else {
            EXPECT_TRUE(r.f.sleeps.empty()) << "no wait for a reset that never comes";
            EXPECT_TRUE(r.f.logged("reset request to init could not be sent (22)"));
        }
    }
}

TEST(EnlistcStatus, NoneIsNeverPostedInAnyCaseAndTranslatedTextsGoAsKind59) {
    Fake f;
    const EnlistcOps ops = opsFor(f);
    // The two plans matter here for their fourth value, guiTranslate: 1 sends the text as the
    // local kind, 0 as the plain one.
    const EnlistcPlan local{ENLISTC_RUN, 1, 2, 1, 0, 0};
    const EnlistcPlan english{ENLISTC_RUN, 1, 1, 0, 0, 1};
    for (const char* t : {"NONE", "none", "NoNe"}) {
        enlistc_statusToUI(&ops, &local, t);
        enlistc_statusToUI(&ops, &english, t);
    }
    EXPECT_TRUE(f.posts.empty());
    enlistc_statusToUI(&ops, &local, "LSC installed");
    enlistc_statusToUI(&ops, &english, "LSC installed");
    ASSERT_EQ(f.posts.size(), 2u);
    EXPECT_EQ(f.posts[0], std::make_pair(uint32_t{GUIQ_CAPF_STATUS_LOCAL}, std::string("LSC installed")));
    EXPECT_EQ(f.posts[1], std::make_pair(uint32_t{GUIQ_CAPF_STATUS}, std::string("LSC installed")));
}

// A level L sets bits 0 to L, so 3 gives 0x0F. Levels outside 0 to 7 act as the nearest bound: 9
// gives the mask of 7, and -1 that of 0.
TEST(EnlistcTrace, TheMaskHoldsPriorities0ToTheLevel) {
    EXPECT_EQ(enlistc_traceMask(0), 0x01);
    EXPECT_EQ(enlistc_traceMask(3), 0x0F);
    EXPECT_EQ(enlistc_traceMask(7), 0xFF);
    EXPECT_EQ(enlistc_traceMask(9), 0xFF);
    EXPECT_EQ(enlistc_traceMask(-1), 0x01);
}

}  // namespace
