/*
 * Drives the LSC store through real files in a private folder and checks the result in three
 * places: the files on disk, the identity held in memory and the captured log. A test either
 * plants files and calls fixLSC or loadCert on them, or calls storeLSC and deleteLSC and looks at
 * what they leave. Log, key-derivation source, umask and self-test vectors belong to the whole
 * process, so tests clear the log before the call they examine and put changed settings back. Two
 * tests go beyond a single thread of control: one forks to get a file-size limit of its own, one
 * reads identities while another thread replaces them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "lsc_fixture.h"
#include "mosk_status.h"
#include "sec_fips.h"

using lscfix::Bytes;
using lscfix::exists;
using lscfix::Files;
using lscfix::files;
using lscfix::modeOf;

namespace {

class LscStore : public lscfix::Roots {
protected:
    // The base part must run first: it points the roots, the MIC folder and the key source at the
    // test's folder, which initResources then reads.
    void SetUp() override {
        Roots::SetUp();
        // Resources without identities; each test plants its own and loads them.
        ASSERT_EQ(initResources(), 0);
        // The start has its own log lines, for instance about identities that are absent. Dropping
        // them leaves a test with the lines its own calls made.
        secLogCaptureClear();
    }
};

// Takes the bytes by value, so the caller's copy stays good. The offset must lie inside the data.
// In a 42-byte hash file, offsets 1 to 20 hit the certificate digest and 22 to 41 the key digest;
// 0 and 21 are the tags.
Bytes flipped(Bytes b, size_t at) {
    b[at] ^= 0x01;
    return b;
}

// ---- fixLSC ---------------------------------------------------------------------------

enum Set { NONE, A, B };

// One state an interrupted store can leave, and what must be there after fixLSC. The table in the
// test below has one row for each state.
struct FixCase {
    const char* name;
    // Before: the current set and the backup set; which files of each exist.
    Set cur;
    // An empty string means no file of the set. Letters left out are files that are written first
    // and then unlinked.
    const char* curFiles;    // letters of "ckh" (cert, key, hash) present
    bool curHashBad;         // the current hash file holds a wrong certificate digest
    Set old;
    const char* oldFiles;
    bool oldHashBad;
    // After: the set in place and whether any file is left of the other kind.
    Set after;
    // Whether loadCert succeeds on what fixLSC left; in the table this is true in just the rows
    // where a set remains.
    bool lscLoaded;
    // Expected log lines. An empty list also means that fixLSC must report no change and leave the
    // session cache alone.
    std::vector<const char*> logged;
};

bool has(const char* files, char c) { return strchr(files, c) != nullptr; }

// Each row starts from an emptied folder, plants the backup and current sets, runs fixLSC and then
// loads the result. In the second row, B is planted with byte 5 of its hash file flipped and A
// lies complete under the .old names: B's digest does not match, B is deleted, A is renamed into
// place, and certificate A must be both on disk and loaded.
TEST_F(LscStore, FixLscRepairsEachInterruptedState) {
    // fixLSC keeps a good LSC, deletes bad or partial sets and rolls back to a
    // complete backup, with the files' modes and its log lines as below.
    const FixCase cases[] = {
        {"all three good", A, "ckh", false, NONE, "", false, A, true, {}},
        {"wrong certificate digest, complete backup", B, "ckh", true, A, "ckh", false, A, true,
         {"B cert hash mismatch", "latest LSC not good, deleting",
          "has previous LSC, trying to roll back", "repair was attempted/done on LSC"}},
        {"wrong certificate digest, no backup", B, "ckh", true, NONE, "", false, NONE, false,
         {"latest LSC not good, deleting", "has no previous LSC to roll back",
          "repair was attempted/done on LSC"}},
        {"certificate and hash alone", A, "ch", false, NONE, "", false, NONE, false,
         {"found partial latest LSC, will delete", "no previous LSC to roll back",
          "repair was attempted/done on LSC"}},
        {"three backups, no current files", NONE, "", false, A, "ckh", false, A, true,
         {"has previous LSC, trying to roll back", "repair was attempted/done on LSC"}},
        {"partial update over a complete backup", B, "c", false, A, "ckh", false, A, true,
         {"found partial latest LSC, will delete", "has previous LSC, trying to roll back"}},
        {"one backup", A, "ckh", false, B, "c", false, A, true,
         {"found partial old LSC, will delete", "repair was attempted/done on LSC"}},
        {"two backups", A, "ckh", false, B, "kh", false, A, true,
         {"found partial old LSC, will delete", "repair was attempted/done on LSC"}},
        {"good update left its backups", B, "ckh", false, A, "ckh", false, B, true,
         {"deleting previous LSC cert", "deleting previous LSC pkey",
          "deleting previous LSC hash", "repair was attempted/done on LSC"}},
        {"bad roll-back", NONE, "", false, A, "ckh", true, NONE, false,
         {"has previous LSC, trying to roll back", "rolled back LSC is not good, deleting",
          "deleting rolled back LSC cert (bad)", "deleting rolled back LSC pkey (bad)",
          "deleting rolled back LSC hash (bad)", "repair was attempted/done on LSC"}},
    };
    // Runs parallel to letters: index i names the same file in both, so 'k' at 1 stands for
    // phoneKey.pvt.
    const char* const names[3] = {"phone.crt", "phoneKey.pvt", "hash"};
    const char letters[3] = {'c', 'k', 'h'};
    for (const FixCase& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows share one folder, so files of the row before would change the state under test.
        kitpeers::run("rm -f " + lsc("*"));
        // Writes a complete set and then removes the files the row does not list, since plantLsc
        // can only write all three.
        auto plant = [&](Set set, const char* which, bool badHash, const std::string& suffix) {
            if (set == NONE)
                return;
            const Bytes& cert = set == A ? files().certA : files().certB;
            const Bytes& key = set == A ? files().keyA : files().keyB;
            Bytes hash = lscfix::hashOf(cert, key);
            // Byte 5 lies in the certificate digest (bytes 1 to 20), so the tags and the key
            // digest still hold.
            if (badHash)
                hash = flipped(hash, 5);
            // The loose mode 0666 makes the mode checks after a roll-back mean something: 0644 and
            // 0600 cannot simply have been carried over from the planted certificate and hash.
            plantLsc(cert, key, suffix, &hash, 0666);
            for (int i = 0; i < 3; ++i)
                if (!has(which, letters[i]))
                    unlink(lsc(names[i] + suffix).c_str());
        };
        // Backups go first. plantLsc writes a backup key under the current name and renames it, so
        // at this point there is no current key to move out of the way.
        plant(c.old, c.oldFiles, c.oldHashBad, ".old");
        plant(c.cur, c.curFiles, c.curHashBad, "");
        ASSERT_TRUE(kitpeers::writeFile(cache(), Bytes{1, 2, 3}));
        secLogCaptureClear();
        const int changes = fixLSC();
        // fixLSC works on the files alone, so an explicit loadCert has to follow before memory can
        // be checked.
        EXPECT_EQ(secRes_lscPresent(), 0) << "fixLSC leaves the LSC unloaded";
        loadCert(SEC_ID_LSC);
        EXPECT_EQ(secRes_lscPresent(), c.lscLoaded ? 1 : 0);
        for (int i = 0; i < 3; ++i) {
            // No row may end with a backup, and the current files are there all together or not at
            // all.
            EXPECT_FALSE(exists(lsc(names[i] + std::string(".old")))) << names[i];
            EXPECT_EQ(exists(lsc(names[i])), c.after != NONE) << names[i];
        }
        if (c.after != NONE) {
            // The certificate is stored plain and can be compared on disk. The key file is
            // encrypted, so the proof for it is that the LSC loads, which includes the check that
            // certificate and key match.
            EXPECT_EQ(kitpeers::readFile(lsc("phone.crt")),
                      c.after == A ? files().certA : files().certB);
            EXPECT_EQ(loadedCert(SEC_ID_LSC), c.after == A ? files().certA : files().certB);
        }
        // Of the rows, only the one with three backups and no current files gets in here: the bad
        // roll-back also starts without current files but ends with no set.
        if (c.after != NONE && c.old != NONE && c.cur == NONE) {
            // A roll-back sets the modes, whatever the backups had.
            EXPECT_EQ(modeOf(lsc("phone.crt")), 0644u);
            EXPECT_EQ(modeOf(lsc("phoneKey.pvt")), 0600u);
            EXPECT_EQ(modeOf(lsc("hash")), 0600u);
        }
        for (const char* line : c.logged) {
            // The table's "B cert hash mismatch" stands for the log line "LSC cert hash mismatch";
            // other entries are looked up as written.
            const std::string want = strncmp(line, "B cert", 6) == 0 ? "LSC cert hash mismatch" : line;
            EXPECT_TRUE(secLogCaptured(want)) << want;
        }
        EXPECT_EQ(changes > 0, !c.logged.empty());
        // The closing repair line is tied to the return value in all rows, also in the one whose
        // list does not name it.
        EXPECT_EQ(secLogCaptured("repair was attempted/done on LSC"), changes > 0);
        // A repair flushes the session cache, which deletes its file.
        EXPECT_EQ(exists(cache()), changes == 0);
    }
}

// ---- loadCert ---------------------------------------------------------------------------

TEST_F(LscStore, LoadCertRefusesAnLscThatFailsAnyCheck) {
    // Each damaged LSC is refused with its own line and leaves no LSC loaded.
    const Files& f = files();
    // Layout of the 42 bytes: tag 1 at 0, certificate SHA-1 at 1 to 20, tag 2 at 21, key SHA-1 at
    // 22 to 41. The damaged copies below change one tag, one digest bit or the length.
    const Bytes good = lscfix::hashOf(f.certA, f.keyA);
    Bytes badCertTag = good, badKeyTag = good;
    badCertTag[0] = 2;
    badKeyTag[21] = 1;
    // One byte short of the full 42, so only the length is wrong.
    const Bytes shortHash(good.begin(), good.begin() + 41);
    const Bytes garbage(700, 0x30);
    // The last three rows carry a hash made over the very files they plant. The digests therefore
    // agree, and the refusal has to come from the later steps: parsing the certificate, parsing
    // the key, or matching the two.
    struct Case {
        const char* name;
        Bytes cert, key, hash;
        // When false, the hash file is planted with the others and then removed.
        bool hashFile;
        const char* line;
    } cases[] = {
        {"short hash", f.certA, f.keyA, shortHash, true, "phone has bad LSC hash, cert/pkey may be bad"},
        {"wrong certificate tag", f.certA, f.keyA, badCertTag, true,
         "bad cert tag in LSC hash, cert/pkey may be bad"},
        {"wrong key tag", f.certA, f.keyA, badKeyTag, true,
         "bad pkey tag in LSC hash, cert/pkey may be bad"},
        {"wrong certificate digest", f.certA, f.keyA, flipped(good, 3), true,
         "LSC cert hash mismatch, cert may be bad"},
        {"wrong key digest", f.certA, f.keyA, flipped(good, 30), true,
         "LSC pkey hash mismatch, pkey may be bad"},
        {"no hash file", f.certA, f.keyA, good, false, "phone's LSC hash <"},
        {"key of another certificate", f.certA, f.keyB, lscfix::hashOf(f.certA, f.keyB), true,
         "** LSC cert and pkey don't match**"},
        {"certificate that does not parse", garbage, f.keyA, lscfix::hashOf(garbage, f.keyA),
         true, "failed to create LSC cert struct"},
        {"PKCS#8 key", f.certA, f.keyA8, lscfix::hashOf(f.certA, f.keyA8), true,
         "failed to create LSC pkey struct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kitpeers::run("rm -f " + lsc("*"));
        plantLsc(c.cert, c.key, "", &c.hash);
        if (!c.hashFile)
            unlink(lsc("hash").c_str());
        secLogCaptureClear();
        EXPECT_EQ(loadCert(SEC_ID_LSC), 1);
        EXPECT_EQ(secRes_lscPresent(), 0);
        EXPECT_TRUE(secLogCaptured(c.line)) << c.line;
        // Both start as null so that the check below shows that a refused LSC hands out no
        // certificate.
        SecKitCert* cert = nullptr;
        SecKitPkey* key = nullptr;
        EXPECT_EQ(secRes_identity(SEC_ID_LSC, &cert, &key), 1);
        EXPECT_EQ(cert, nullptr);
    }
    // The counter-check: an undamaged set in the same folder loads, so the refusals above came
    // from the damage and not from the surroundings.
    kitpeers::run("rm -f " + lsc("*"));
    plantLsc(f.certA, f.keyA);
    EXPECT_EQ(loadCert(SEC_ID_LSC), 0);
    EXPECT_EQ(loadedCert(SEC_ID_LSC), f.certA);
}

TEST_F(LscStore, LoadCertRefusesAMicWithoutItsFilesOrWithAnEmptyOrForeignKey) {
    // The MIC is refused without a certificate, with an empty key (the status
    // line for the user), and with a key of another certificate.
    const Files& f = files();
    // Nothing has been planted yet, so the MIC folders are empty. The log is not cleared between
    // the steps; this works because each step waits for a different line.
    EXPECT_EQ(loadCert(SEC_ID_MIC), 1);
    EXPECT_TRUE(secLogCaptured("phone has no MIC cert"));
    // The key file is a proper encrypted file whose content is zero bytes long, so it decrypts but
    // holds no key.
    plantMic(f.micCert, Bytes{});
    EXPECT_EQ(loadCert(SEC_ID_MIC), 1);
    EXPECT_TRUE(secLogCaptured("phone has bad MIC pkey"));
    plantMic(f.micCert, f.otherKey);
    EXPECT_EQ(loadCert(SEC_ID_MIC), 1);
    EXPECT_TRUE(secLogCaptured("** MIC cert and pkey don't match**"));
    // This is the right key for the certificate, but written without encryption, so loading stops
    // before any match is tried.
    ASSERT_TRUE(kitpeers::writeFile(dir_ + "/dovrCert/keys/phoneKey.pvtPKCS1", f.micKey));
    EXPECT_EQ(loadCert(SEC_ID_MIC), 1) << "a plain key file is no EncFile";
    EXPECT_TRUE(secLogCaptured("failed to load MIC pkey <"));
    plantMic(f.micCert, f.micKey);
    EXPECT_EQ(loadCert(SEC_ID_MIC), 0);
    EXPECT_EQ(secRes_micPresent(), 1);
    EXPECT_EQ(loadedCert(SEC_ID_MIC), f.micCert);
}

// ---- storeLSC ---------------------------------------------------------------------------

// The mfg source runs inside every key derivation, so also while the store
// writes the new key: it notes whether the backups exist at that moment.
std::string gBackupDir;
// Counts the key derivations during which all three backups existed together. It is atomic, so the
// hook may run on any thread.
std::atomic<int> gBackupsSeen{0};
// Returns the same bytes as fakeMfg. With others, the key file written under this hook could not
// be read once fakeMfg is back.
int mfgNotingBackups(unsigned char out[kEncMfgInfoLen]) {
    if (!gBackupDir.empty() && exists(gBackupDir + "/phone.crt.old") &&
        exists(gBackupDir + "/phoneKey.pvt.old") && exists(gBackupDir + "/hash.old"))
        ++gBackupsSeen;
    return lscfix::fakeMfg(out);
}

TEST_F(LscStore, StoreInstallsThenUpdatesWithBackupsOnlyDuringTheUpdate) {
    // An install writes the three files with their modes; an update keeps
    // the old set as backups while it writes and removes them when done.
    const Files& f = files();
    ASSERT_TRUE(kitpeers::writeFile(cache(), Bytes{1}));
    // With no umask the modes seen below are those the store itself gives. Under 022, a file
    // created with 0666 would show up as 0644 and hide the difference.
    umask(0);
    const int rc = storeLSC(f.certA.data(), static_cast<uint32_t>(f.certA.size()), f.keyA.data(),
                            static_cast<uint32_t>(f.keyA.size()));
    // Set before the assertion, which can leave the test early.
    umask(022);
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(secRes_lscPresent(), 1);
    EXPECT_EQ(loadedCert(SEC_ID_LSC), f.certA);
    EXPECT_EQ(modeOf(lsc("phone.crt")), 0644u);
    EXPECT_EQ(modeOf(lsc("phoneKey.pvt")), 0600u);
    EXPECT_EQ(modeOf(lsc("hash")), 0600u);
    EXPECT_EQ(kitpeers::readFile(lsc("hash")), lscfix::hashOf(f.certA, f.keyA));
    EXPECT_FALSE(exists(cache()));

    // The hook looks for backups only while this folder is set, and the counter starts at zero
    // before the hook goes in, so only the update is counted.
    gBackupDir = dir_ + "/flash0sec/lsc0";
    gBackupsSeen = 0;
    encfile_setMfgInfoSource(mfgNotingBackups);
    ASSERT_EQ(storeLSC(f.certB.data(), static_cast<uint32_t>(f.certB.size()), f.keyB.data(),
                       static_cast<uint32_t>(f.keyB.size())),
              0);
    encfile_setMfgInfoSource(lscfix::fakeMfg);
    gBackupDir.clear();
    // More than zero is enough; how many derivations one store needs is not part of the rule.
    EXPECT_GT(gBackupsSeen.load(), 0) << "the old set was kept while the new one was written";
    EXPECT_EQ(loadedCert(SEC_ID_LSC), f.certB);
    for (const char* n : {"phone.crt.old", "phoneKey.pvt.old", "hash.old"})
        EXPECT_FALSE(exists(lsc(n))) << n;
    EXPECT_EQ(kitpeers::readFile(lsc("phone.crt")), f.certB);
    // What was stored is what the next start loads.
    freeResources();
    // Memory was emptied just before, so the identity found now can only have come from the files.
    ASSERT_EQ(initResources(), 0);
    EXPECT_EQ(loadedCert(SEC_ID_LSC), f.certB);
}

TEST_F(LscStore, AFailedSelfTestIsReportedAndTheStartGoesOn) {
    // The power-up tests report 7 on a good start; a wrong answer reports 1,
    // logs the failure and the start still loads the identities.
    EXPECT_EQ(getFIPSModeStatus(), 7u);
    const Files& f = files();
    // Gives the later start an LSC to load; without it the last check could not show that the
    // start went on.
    ASSERT_EQ(storeLSC(f.certA.data(), static_cast<uint32_t>(f.certA.size()), f.keyA.data(),
                       static_cast<uint32_t>(f.keyA.size())),
              0);
    freeResources();
    SecFipsVectors bad = secFips_builtInVectors();
    // One flipped bit in the expected MAC makes a correct HMAC computation count as a failure.
    bad.hmacMac[0] ^= 1;
    // Has to be set between freeResources and initResources, because the self-tests run during the
    // start.
    secFips_setPowerUpVectors(&bad);
    secLogCaptureClear();
    EXPECT_EQ(initResources(), 0);
    // Taken back while bad is still in scope.
    secFips_setPowerUpVectors(nullptr);
    EXPECT_EQ(getFIPSModeStatus(), 1u);
    EXPECT_TRUE(secLogCaptured("FIPS RSA HMAC-SHA1 Self-Tests Failed"));
    EXPECT_TRUE(secLogCaptured("FIPS Security Failure: RSA Self-Tests Failed"));
    EXPECT_EQ(loadedCert(SEC_ID_LSC), f.certA);
}

TEST_F(LscStore, OversizedOrEmptyInputIsRefusedAndTheOldLscStays) {
    // A 4097-byte certificate, a 2049-byte key or an empty one is refused and
    // the LSC in use stays loaded, its files unchanged.
    const Files& f = files();
    ASSERT_EQ(storeLSC(f.certA.data(), static_cast<uint32_t>(f.certA.size()), f.keyA.data(),
                       static_cast<uint32_t>(f.keyA.size())),
              0);
    // Each is one byte over its limit: 4096 bytes for the certificate, 2048 for the key.
    const Bytes big(4097, 0x30), bigKey(2049, 0x30);
    // Lengths are given apart from the data, so that the empty-key row can pass a valid pointer
    // with length 0.
    struct Case {
        const char* name;
        const Bytes* cert;
        uint32_t certLen;
        const Bytes* key;
        uint32_t keyLen;
        const char* line;
    } cases[] = {
        {"4097-byte certificate", &big, 4097, &f.keyA, static_cast<uint32_t>(f.keyA.size()),
         "LSC cert and/or pkey too big, cert:4097 byte"},
        {"2049-byte key", &f.certA, static_cast<uint32_t>(f.certA.size()), &bigKey, 2049,
         "pkey:2049 byte"},
        {"empty key", &f.certA, static_cast<uint32_t>(f.certA.size()), &f.keyA, 0,
         "NULL/empty LSC cert and/or pkey"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        secLogCaptureClear();
        EXPECT_EQ(storeLSC(c.cert->data(), c.certLen, c.key->data(), c.keyLen), 1);
        EXPECT_TRUE(secLogCaptured(c.line));
        // The wording depends on the state: "update" while an LSC is in use, "install" in the part
        // below where there is none.
        EXPECT_TRUE(secLogCaptured("** LSC update failed **"));
        EXPECT_EQ(secRes_lscPresent(), 1);
        EXPECT_EQ(loadedCert(SEC_ID_LSC), f.certA);
        EXPECT_EQ(kitpeers::readFile(lsc("phone.crt")), f.certA);
    }
    // The same without an LSC: nothing is left behind.
    deleteLSC();
    secLogCaptureClear();
    EXPECT_EQ(storeLSC(big.data(), 4097, f.keyA.data(), static_cast<uint32_t>(f.keyA.size())), 1);
    EXPECT_TRUE(secLogCaptured("** LSC install failed **"));
    EXPECT_TRUE(secLogCaptured("had no previous LSC to roll back"));
    EXPECT_FALSE(exists(lsc("phone.crt")));
}

TEST_F(LscStore, AWriteThatFailsMidUpdateRollsBackToTheOldLsc) {
    // With room for the new certificate but not the new key, the update fails
    // and the old LSC is back in its files and in memory.
    const Files& f = files();
    ASSERT_EQ(storeLSC(f.certA.data(), static_cast<uint32_t>(f.certA.size()), f.keyA.data(),
                       static_cast<uint32_t>(f.keyA.size())),
              0);
    // The limit must fall between the size of the new certificate and that of the encrypted new
    // key. The two assertions check this, so that other key material stops the test here and does
    // not quietly exercise a different failure.
    const rlim_t limit = 1100;
    ASSERT_LT(f.certB.size(), limit);
    ASSERT_GT(EncFile_encLenFor(static_cast<uint32_t>(f.keyB.size())) + 8u, limit);
    // The limit applies to a whole process and, with the hard limit lowered too, an ordinary
    // process cannot raise it again. A child takes it and leaves the test process unlimited.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default this signal ends the process. Ignored, the write that passes the limit fails
        // with an error, which storeLSC can then handle.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        const int rc = storeLSC(f.certB.data(), static_cast<uint32_t>(f.certB.size()),
                                f.keyB.data(), static_cast<uint32_t>(f.keyB.size()));
        // Checked in the child, since the identity in memory and the captured log are its own
        // copies. The parent learns only the exit status.
        const bool ok = rc == 1 && secRes_lscPresent() == 1 && loadedCert(SEC_ID_LSC) == f.certA &&
                        secLogCaptured("WriteDataToEncryptFile(") &&
                        secLogCaptured("had previous LSC, will try to roll back") &&
                        secLogCaptured("has previous LSC, trying to roll back");
        // _exit skips the rest of the test and its TearDown, which would delete the folder the
        // parent still has to look at.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
    EXPECT_EQ(kitpeers::readFile(lsc("phone.crt")), f.certA);
    EXPECT_EQ(kitpeers::readFile(lsc("hash")), lscfix::hashOf(f.certA, f.keyA));
    EXPECT_EQ(modeOf(lsc("phone.crt")), 0644u);
    EXPECT_EQ(modeOf(lsc("phoneKey.pvt")), 0600u);
    for (const char* n : {"phone.crt.old", "phoneKey.pvt.old", "hash.old"})
        EXPECT_FALSE(exists(lsc(n))) << n;
    // The parent's memory still holds the A it stored itself, which proves nothing about the
    // roll-back. Loading afresh shows that the files the child left form a usable LSC, key
    // included.
    freeResources();
    ASSERT_EQ(initResources(), 0);
    EXPECT_EQ(loadedCert(SEC_ID_LSC), f.certA);
}

TEST_F(LscStore, AStoreNeverWritesThroughALinkAtAFilesPath) {
    // Links planted at the LSC's paths are replaced; their targets stay as they were.
    const Files& f = files();
    const std::string target = dir_ + "/target";
    ASSERT_TRUE(kitpeers::writeFile(target, Bytes{9, 9, 9}, 0644));
    // A store that opened these paths for writing would follow the links and overwrite the
    // target's three bytes.
    for (const char* n : {"phone.crt", "hash"})
        ASSERT_EQ(symlink(target.c_str(), lsc(n).c_str()), 0);
    ASSERT_EQ(storeLSC(f.certA.data(), static_cast<uint32_t>(f.certA.size()), f.keyA.data(),
                       static_cast<uint32_t>(f.keyA.size())),
              0);
    EXPECT_EQ(kitpeers::readFile(target), (Bytes{9, 9, 9}));
    EXPECT_EQ(modeOf(target), 0644u);
    struct stat sb {};
    // lstat looks at the path itself; stat would follow a link and report a regular file either
    // way.
    ASSERT_EQ(lstat(lsc("phone.crt").c_str(), &sb), 0);
    EXPECT_TRUE(S_ISREG(sb.st_mode));
    EXPECT_EQ(secRes_lscPresent(), 1);
}

// ---- deleteLSC ----------------------------------------------------------------------------

TEST_F(LscStore, DeleteZeroesTheFilesOwnBlocksBeforeRemovingThem) {
    // The bytes on the files' own blocks are zeros once deleteLSC returns,
    // read through descriptors opened before; the LSC is gone.
    const Files& f = files();
    ASSERT_EQ(storeLSC(f.certA.data(), static_cast<uint32_t>(f.certA.size()), f.keyA.data(),
                       static_cast<uint32_t>(f.keyA.size())),
              0);
    ASSERT_TRUE(kitpeers::writeFile(cache(), Bytes{1}));
    int fds[3];
    off_t sizes[3];
    const char* names[3] = {"phone.crt", "phoneKey.pvt", "hash"};
    for (int i = 0; i < 3; ++i) {
        // An open descriptor keeps an unlinked file's blocks readable, so the contents can still
        // be inspected after deleteLSC.
        fds[i] = open(lsc(names[i]).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fds[i], 0);
        struct stat sb {};
        fstat(fds[i], &sb);
        sizes[i] = sb.st_size;
    }
    secLogCaptureClear();
    deleteLSC();
    EXPECT_TRUE(secLogCaptured("** delete existing LSC cert+pkey **"));
    EXPECT_TRUE(secLogCaptured("delete existing LSC pkey: " + lsc("phoneKey.pvt")));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        // Sixteen bytes more than the file, so growth would show in the count read, and filled
        // with a non-zero value, so only zeros that were really read are counted.
        std::vector<unsigned char> b(static_cast<size_t>(sizes[i]) + 16, 0xEE);
        const ssize_t n = pread(fds[i], b.data(), b.size(), 0);
        // The full old length must still be there: a file that was cut to nothing, and not
        // overwritten in place, would read 0 bytes.
        ASSERT_EQ(n, sizes[i]);
        EXPECT_EQ(std::count(b.begin(), b.begin() + n, 0), n);
        close(fds[i]);
        EXPECT_FALSE(exists(lsc(names[i])));
    }
    EXPECT_EQ(secRes_lscPresent(), 0);
    EXPECT_FALSE(exists(cache()));
    // Without an LSC there is nothing to say or flush.
    ASSERT_TRUE(kitpeers::writeFile(cache(), Bytes{1}));
    secLogCaptureClear();
    deleteLSC();
    EXPECT_FALSE(secLogCaptured("delete existing"));
    EXPECT_TRUE(exists(cache()));
}

// ---- references ---------------------------------------------------------------------------

TEST_F(LscStore, ReferencesTakenBeforeAnUpdateOutliveIt) {
    // A user's references to the old LSC stay valid through an update and a delete.
    const Files& f = files();
    ASSERT_EQ(storeLSC(f.certA.data(), static_cast<uint32_t>(f.certA.size()), f.keyA.data(),
                       static_cast<uint32_t>(f.keyA.size())),
              0);
    SecKitCert* cert = nullptr;
    SecKitPkey* key = nullptr;
    // The caller owns the two references it gets and frees them itself at the end; the update and
    // the delete below drop only what the store holds.
    ASSERT_EQ(secRes_identity(SEC_ID_LSC, &cert, &key), 0);
    ASSERT_EQ(storeLSC(f.certB.data(), static_cast<uint32_t>(f.certB.size()), f.keyB.data(),
                       static_cast<uint32_t>(f.keyB.size())),
              0);
    deleteLSC();
    EXPECT_EQ(secKit_certMatchesKey(cert, key), 1);
    char name[128];
    ASSERT_GT(secKit_certNameLine(cert, SEC_KIT_SUBJECT, name, sizeof name), 0);
    // The subject is that of A, so the reference still names the old certificate and was not
    // switched to B.
    EXPECT_STREQ(name, "/CN=SEP0011AA/OU=LSC/O=Example");
    secKit_certFree(cert);
    secKit_pkeyFree(key);
}

TEST_F(LscStore, ReadersTakingIdentitiesWhileTheLscChangesAlwaysGetAWholeOne) {
    // A thread taking the LSC again and again while another updates and
    // deletes it gets either nothing or a certificate with its own key.
    const Files& f = files();
    ASSERT_EQ(storeLSC(f.certA.data(), static_cast<uint32_t>(f.certA.size()), f.keyA.data(),
                       static_cast<uint32_t>(f.keyA.size())),
              0);
    std::atomic<bool> done{false};
    // taken counts successful reads, torn those whose certificate and key did not belong together.
    std::atomic<int> taken{0}, torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            SecKitCert* c = nullptr;
            SecKitPkey* k = nullptr;
            // A failure only means that no LSC was loaded at that moment; the loop simply tries
            // again.
            if (secRes_identity(SEC_ID_LSC, &c, &k) == 0) {
                ++taken;
                if (secKit_certMatchesKey(c, k) != 1)
                    ++torn;
                secKit_certFree(c);
                secKit_pkeyFree(k);
            }
        }
    });
    // Memory starts with A and the rounds store B, A, B, so each one really changes the identity.
    for (int i = 0; i < 3; ++i) {
        const Bytes& c = i % 2 ? f.certA : f.certB;
        const Bytes& k = i % 2 ? f.keyA : f.keyB;
        // EXPECT and not ASSERT: returning from here with the reader still joinable would end the
        // process.
        EXPECT_EQ(storeLSC(c.data(), static_cast<uint32_t>(c.size()), k.data(),
                           static_cast<uint32_t>(k.size())),
                  0);
    }
    deleteLSC();
    // Must come before join, or the reader would loop for ever.
    done = true;
    reader.join();
    // Without at least one successful read, zero torn pairs would say nothing.
    EXPECT_GT(taken.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
