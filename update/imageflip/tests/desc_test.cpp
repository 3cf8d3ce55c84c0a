// The load description: its grammar, the hardware revision, serial number
// and capability tests, the up-to-date links by load_ID or name, the plain
// names a download may use, and the default load's sources.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cfg_record.h"
#include "ifl_fixture.h"

namespace {

// The fake handset that the three functions below answer from. They look at gHw when called, so a
// test changes the hardware by assigning it, but the assignment has to come before read() or
// ext_setHwSource, which drop what was cached earlier.
struct Hw {
    uint32_t major, minor;
    const char* sn;  // NULL: the manufacturing record cannot be read
    int enabled[4];
    uint32_t auth[4];
    int profileFails;
} gHw;

// Any element other than MFGVAR_HWMAJ is answered with the minor revision.
int hwElem(uint32_t element, uint32_t* v) {
    *v = element == MFGVAR_HWMAJ ? gHw.major : gHw.minor;
    return 1;
}
int hwInfo(MfgInfo* mi) {
    if (!gHw.sn)
        return 0;
    // The + 1 takes the terminator along, and the min keeps the copy inside mi->sn whatever serial
    // a case sets.
    std::memcpy(mi->sn, gHw.sn, std::min(sizeof mi->sn, std::strlen(gHw.sn) + 1));
    return 1;
}
int hwProfile(int i, int* enabled, uint32_t* auth) {
    // Zero reports a failed read and leaves both outputs unwritten; the "a profile unreadable"
    // case expects -1 from it.
    if (gHw.profileFails)
        return 0;
    *enabled = gHw.enabled[i];
    *auth = gHw.auth[i];
    return 1;
}
const ExtHwSource kTestHw = {hwElem, hwInfo, hwProfile};

class Desc : public IflTest {
protected:
    // The default handset has revision 2.1, a readable serial and no enabled profile, so a test
    // that sets nothing else meets no profile refusal.
    void SetUp() override {
        IflTest::SetUp();
        gHw = Hw{2, 1, "SN0150", {}, {}, 0};
        ext_setHwSource(&kTestHw);
    }
    void TearDown() override {
        ext_setHwSource(nullptr);
        IflTest::TearDown();
    }
    // Parses text through an in-memory stream and returns the code of upd_readDesc. The stream
    // reads text's own buffer, so it is closed before returning, and mode "r" means the const_cast
    // leads to no write. The size leaves out the terminator. A caller that does not need the byte
    // count omits total; the parser still gets a valid pointer, to t.
    int read(const std::string& text, LoadInfo* li, const LoadInfo* hist = nullptr, uint64_t* total = nullptr) {
        ext_setHwSource(&kTestHw);  // forget what the last read cached
        FILE* fp = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
        uint64_t t = 0;
        int rc = upd_readDesc(fp, li, hist, &t);
        std::fclose(fp);
        if (total)
            *total = t;
        return rc;
    }
};

// Each description gives the code the procedure stops with, for the handset
// it names.
TEST_F(Desc, DirectivesAndLinesGiveTheProceduresCodes) {
    // Cases about other rules start with this line, because a description without VSFIX stops with
    // -9 and would hide the code under test.
    const std::string ok = "#? SW_CAP VSFIX\n";
    // In "2-.1-3" major and minor are bounded separately: major from 2 without an upper limit,
    // minor from 1 to 3, so 9.3 passes while 2.4 and 1.2 fail. The bound in "-010" is octal 8, so
    // major 9 is refused. Profiles go by index: an enabled one with 6 at index 1, or 7 at index 3,
    // gives -8 unless SW_CAP names its method. For the lengths, 60 letters plus ".sbn" make 64
    // bytes, and 9 characters plus 118 make 127, each one too many.
    struct Case {
        const char* what;
        Hw hw;
        std::string text;
        int rc;
    } cases[] = {
        {"no SW_CAP line", {2, 1, "SN0150", {}, {}, 0}, "a.sbn 10\n", -9},
        {"SW_CAP without VSFIX", {2, 1, "SN0150", {}, {}, 0}, "#? SW_CAP EAP-TLS,PEAP\n", -9},
        {"a later SW_CAP replaces", {2, 1, "SN0150", {}, {}, 0}, ok + "#? SW_CAP PEAP\n", -9},
        {"VSFIX alone", {2, 1, "SN0150", {}, {}, 0}, ok, 0},
        {"VSFIX inside a list", {2, 1, "SN0150", {}, {}, 0}, "#? SW_CAP PEAP,VSFIX,X\n", 0},
        {"* then !3 refuses 3", {3, 0, "SN0150", {}, {}, 0}, ok + "#? HW_REV *\n#? !HW_REV 3\n", -4},
        {"* then !3 accepts 4", {4, 0, "SN0150", {}, {}, 0}, ok + "#? HW_REV *\n#? !HW_REV 3\n", 0},
        {"only !HW_REV refuses all", {5, 0, "SN0150", {}, {}, 0}, ok + "#? !HW_REV 3\n", -4},
        {"2-.1-3 with 2.1", {2, 1, "SN0150", {}, {}, 0}, ok + "#? HW_REV 2-.1-3\n", 0},
        {"2-.1-3 with 9.3", {9, 3, "SN0150", {}, {}, 0}, ok + "#? HW_REV 2-.1-3\n", 0},
        {"2-.1-3 with 2.4", {2, 4, "SN0150", {}, {}, 0}, ok + "#? HW_REV 2-.1-3\n", -4},
        {"2-.1-3 with 1.2", {1, 2, "SN0150", {}, {}, 0}, ok + "#? HW_REV 2-.1-3\n", -4},
        {"bit 15 cleared", {0x8003, 0, "SN0150", {}, {}, 0}, ok + "#? HW_REV 3\n", 0},
        {"hex bounds", {0x10, 0, "SN0150", {}, {}, 0}, ok + "#? HW_REV 0x0f-0x10\n", 0},
        {"octal upper bound", {9, 0, "SN0150", {}, {}, 0}, ok + "#? HW_REV -010\n", -4},
        {"a malformed range", {2, 0, "SN0150", {}, {}, 0}, ok + "#? HW_REV 2x\n", -4},
        {"SN * readable", {2, 1, "SN0150", {}, {}, 0}, ok + "#? SN *\n", 0},
        {"SN * unreadable", {2, 1, nullptr, {}, {}, 0}, ok + "#? SN *\n", -7},
        {"SN inside", {2, 1, "SN0150", {}, {}, 0}, ok + "#? SN SN0100-SN0200\n", 0},
        {"SN after", {2, 1, "SN0300", {}, {}, 0}, ok + "#? SN SN0100-SN0200\n", -7},
        {"SN open upper", {2, 1, "SN0300", {}, {}, 0}, ok + "#? SN SN0100-\n", 0},
        {"SN exact mismatch", {2, 1, "SN0300", {}, {}, 0}, ok + "#? SN SN0150\n", -7},
        {"!SN excludes", {2, 1, "SN0150", {}, {}, 0}, ok + "#? SN *\n#? !SN SN0150\n", -7},
        {"EAP-TLS profile refused", {2, 1, "S", {0, 1}, {0, 6}, 0}, ok, -8},
        {"EAP-TLS profile supported", {2, 1, "S", {0, 1}, {0, 6}, 0}, "#? SW_CAP VSFIX,EAP-TLS\n", 0},
        {"PEAP profile refused", {2, 1, "S", {0, 0, 0, 1}, {0, 0, 0, 7}, 0}, ok, -8},
        {"a disabled profile", {2, 1, "S", {0}, {6, 7}, 0}, ok, 0},
        {"a profile unreadable", {2, 1, "S", {}, {}, 1}, ok, -1},
        {"one-token and unknown directives", {2, 1, "S", {}, {}, 0}, ok + "#? HW_REV\n#? OTHER 9\n", 0},
        {"a size not a number", {2, 1, "S", {}, {}, 0}, ok + "a.sbn 12x\n", -1},
        {"a size past 32 bits", {2, 1, "S", {}, {}, 0}, ok + "a.sbn 0x100000000\n", -1},
        {"a negative size", {2, 1, "S", {}, {}, 0}, ok + "a.sbn -1\n", -1},
        {"a traversing name", {2, 1, "S", {}, {}, 0}, ok + "../etc/x.sbn 10\n", -1},
        {"a name '..'", {2, 1, "S", {}, {}, 0}, ok + ".. 10\n", -1},
        {"a name of 64 bytes", {2, 1, "S", {}, {}, 0}, ok + std::string(60, 'a') + ".sbn\n", -1},
        {"a line of 127 characters", {2, 1, "S", {}, {}, 0}, ok + "a.sbn 1 #" + std::string(118, 'c') + "\n", -1},
        {"a line of 126 characters", {2, 1, "S", {}, {}, 0}, ok + "a.sbn 1 #" + std::string(117, 'c') + "\n", 0},
    };
    for (const Case& c : cases) {
        gHw = c.hw;
        // A new load for each case keeps archives listed by one description out of the next.
        LoadInfo* li = jnl_newLoad("L.LOADS");
        EXPECT_EQ(read(c.text, li), c.rc) << c.what << "\n" << log();
        jnl_freeLoad(li);
    }
}

// The ranges log what they compared, with the handset's major as read.
TEST_F(Desc, RangeTestsLogTheirBounds) {
    gHw = Hw{0x8002, 3, "SN0150", {}, {}, 0};
    // The range functions are called directly here, not through read(), so the cache has to be
    // dropped by hand after gHw changes.
    ext_setHwSource(&kTestHw);
    EXPECT_EQ(ext_hwRevInRange("2-.1-3"), 1);
    EXPECT_EQ(ext_snInRange("SN0100-SN0120"), 0);
    std::string l = log();
    EXPECT_NE(l.find("HW_REV: 32770.3\n"), std::string::npos) << l;
    EXPECT_NE(l.find("revstr = 2-.1-3\n"), std::string::npos) << l;
    // The missing upper major is logged as 4294967295, the largest 32-bit value, and 0x8002 as
    // 32770, with bit 15 still in it.
    EXPECT_NE(l.find("within range: 32770.3, 2-4294967295.1-3\n"), std::string::npos) << l;
    EXPECT_NE(l.find("sn out of range: \"SN0150\", \"SN0100-SN0120\"\n"), std::string::npos) << l;
}

// Archive lines keep their name, size (any base) and load_ID; comments and a
// fourth token are dropped; only archives not up to date count toward the
// download, and a load_ID finds an installed archive under any name.
TEST_F(Desc, ArchivesAreListedAndLinkedToVerifiedInstalledOnes) {
    LoadInfo* hist = jnl_newLoad("OLD.LOADS");
    // The new description lists this archive as core-2.sbn, so its load_ID is the one thing that
    // can link the two. h2 is the opposite case: no load_ID, the same name.
    ArchiveInfo* h1 = jnl_addArchive(hist, "core-1.sbn");
    std::strcpy(h1->hdr.loadId, "CORE-1");
    h1->status = 1;
    ArchiveInfo* h2 = jnl_addArchive(hist, "web.sbn");
    h2->status = 1;
    ArchiveInfo* h3 = jnl_addArchive(hist, "voice.sbn");
    h3->status = -1;  // damaged: downloaded again
    LoadInfo* li = jnl_newLoad("NEW.LOADS");
    uint64_t total = 0;
    // The sizes come in three bases: 0x100 is 256, 010 is octal 8, and 300 is decimal. The leading
    // tab, the carriage return and the blank line must neither end up in a name nor add an entry.
    const std::string text = "# the new load\n#? SW_CAP VSFIX\n"
                             "core-2.sbn 0x100 CORE-1 extra # renamed, same content\n"
                             "\tweb.sbn 010\r\n"
                             "voice.sbn 300\n"
                             "\n   # only a comment\n"
                             "notes.txt\n";
    ASSERT_EQ(read(text, li, hist, &total), 0) << log();
    // The fourth entry is notes.txt, which is listed although it has no size and no archive type.
    ASSERT_EQ(li->count, 4);
    ArchiveInfo* a = li->first;
    EXPECT_STREQ(a->name, "core-2.sbn");
    EXPECT_EQ(a->expSize, 0x100u);
    EXPECT_STREQ(a->hdr.loadId, "CORE-1");
    EXPECT_EQ(a->installed, h1);
    a = a->next;
    EXPECT_EQ(a->expSize, 8u);
    EXPECT_EQ(a->installed, h2);
    a = a->next;
    // The name voice.sbn is in hist too, but its status of -1 prevents the link.
    EXPECT_EQ(a->installed, nullptr);
    EXPECT_STREQ(a->next->name, "notes.txt");
    EXPECT_EQ(upd_archiveType(a->next->name), UPD_ARCH_NONE);
    // The 256 and 8 bytes belong to linked archives and notes.txt gives no size, which leaves the
    // 300 of voice.sbn.
    EXPECT_EQ(total, 300u);
    std::string l = log();
    EXPECT_NE(l.find("Archive core-2.sbn is up-to-date. (trust:core-1.sbn)\n"), std::string::npos) << l;
    EXPECT_NE(l.find("voice.sbn: 300 bytes\n"), std::string::npos) << l;
    // The new load goes first because its archives point into hist through installed.
    jnl_freeLoad(li);
    jnl_freeLoad(hist);
}

// Names a download may use: plain, at most 63 bytes; types by extension.
TEST_F(Desc, PlainNamesAndArchiveTypes) {
    // "..." passes while "." and ".." do not, so those two are refused as whole names and not
    // because of the dot itself.
    const struct {
        const char* name;
        int plain;
    } names[] = {{"LOAD-1.0_a.LOADS", 1}, {".", 0},      {"..", 0},     {"...", 1}, {"", 0},
                 {"a/b", 0},              {"a b", 0},    {"a\\b", 0},   {"é", 0},   {"x\n", 0}};
    for (const auto& n : names)
        EXPECT_EQ(upd_plainName(n.name), n.plain) << n.name;
    // The limit counts bytes without the terminator.
    EXPECT_EQ(upd_plainName(std::string(63, 'a').c_str()), 1);
    EXPECT_EQ(upd_plainName(std::string(64, 'a').c_str()), 0);
    // Letter case in the extension does not matter, but the dot does: a bare "sbn" has no type.
    EXPECT_EQ(upd_archiveType("a.BIN"), UPD_ARCH_BIN);
    EXPECT_EQ(upd_archiveType("a.Sbn"), UPD_ARCH_SBN);
    EXPECT_EQ(upd_archiveType("a.loads"), UPD_ARCH_NONE);
    EXPECT_EQ(upd_archiveType("sbn"), UPD_ARCH_NONE);
}

// The default load: the environment, else the record's printable field,
// else the built-in name.
TEST_F(Desc, DefaultLoadFromEnvironmentRecordOrBuiltIn) {
    const std::string mfg = root_ + "/mfg";  // never the real /dev
    // Stops the test before the strcpy could overrun Cfg.mfgPart when the temporary root is a long
    // path.
    ASSERT_LT(mfg.size(), sizeof Cfg.mfgPart);
    std::strcpy(Cfg.mfgPart, mfg.c_str());
    // The name goes at offset 104 of a zero-filled record, so the zero after its 13 characters
    // ends it.
    std::string rec(168, '\0');
    rec.replace(104, 13, "FACTORY.LOADS");
    writeFile(Cfg.mfgPart, rec);
    char buf[80];
    setenv("DFLTLOAD", "ENV.LOADS", 1);
    upd_defaultLoad(buf, sizeof buf);
    EXPECT_STREQ(buf, "ENV.LOADS");
    // The variable wins over the record and lasts for the whole process, so it must go before the
    // record can be tested.
    unsetenv("DFLTLOAD");
    upd_defaultLoad(buf, sizeof buf);
    EXPECT_STREQ(buf, "FACTORY.LOADS");
    // Index 107 is the fourth byte of the field, which becomes "FAC ORY.LOADS"; one space is
    // enough to reject it.
    rec[107] = ' ';  // not printable in the first 8 bytes
    writeFile(Cfg.mfgPart, rec);
    upd_defaultLoad(buf, sizeof buf);
    EXPECT_STREQ(buf, "terma1.default.loads");
    // 100 bytes end before the field at offset 104 begins.
    writeFile(Cfg.mfgPart, rec.substr(0, 100));  // short record
    upd_defaultLoad(buf, sizeof buf);
    EXPECT_STREQ(buf, "terma1.default.loads");
}

}  // namespace
