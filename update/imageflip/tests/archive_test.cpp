// The archive reader: a good table becomes the entry records with their data
// offsets; a name, count, offset or size that does not hold refuses the
// whole archive and keeps nothing.
#include <cstring>

#include "ifl_fixture.h"

namespace {

// Each test builds an archive in the download folder with dl(), describes it with arch() and reads
// it with upd_readArchive. The progress callback is a plain function, so what it records lives in
// a static member.
class Archive : public IflTest {
protected:
    // Keeps just event 4, which gives an entry's type and size.
    static void progress(int event, int type, uint32_t value) {
        if (event == 4)
            seen_.push_back({type, value});
    }
    static std::vector<std::pair<int, uint32_t>> seen_;
    // Makes a new load holding one archive record. It overwrites li_, so a test that calls it
    // again must free the previous load first. hdrLen is the number of bytes in front of the
    // archive proper.
    ArchiveInfo* arch(const std::string& file, uint32_t hdrLen = 0) {
        li_ = jnl_newLoad("L");
        ArchiveInfo* ai = jnl_addArchive(li_, file.c_str());
        ai->hdrLen = hdrLen;
        return ai;
    }
    // In a test that does not call arch(), li_ is still null here, so jnl_freeLoad has to accept
    // that.
    void TearDown() override {
        jnl_freeLoad(li_);
        ifl_setProgress(nullptr);
        IflTest::TearDown();
    }
    // Builds into the download folder.
    std::string dl(const std::string& name, const std::string& spec) { return build("var/fwdnld/" + name, spec); }
    LoadInfo* li_ = nullptr;
};
std::vector<std::pair<int, uint32_t>> Archive::seen_;

TEST_F(Archive, EveryEntryKindIsReadWithItsDataOffset) {
    dl("a.sbn",
       R"("header": "a5a5a5a5a5a5a5a5", "load_id": "CORE-7", "words": "0102",
          "entries": [
            {"type": 8, "name": "/etc/motd", "text": "hello\n", "mode": 420, "owner": 65538, "reserved": 9},
            {"type": 8, "name": "/etc/z", "text": "zip me", "gzip": true},
            {"type": 9, "name": "/usr/lib/libx.so", "target": "libx.so.1"},
            {"type": 10, "name": "/audio"},
            {"type": 8, "action": 1, "name": "/etc/old"},
            {"type": 6, "name": "/velk", "image": {"length": 200}},
            {"type": 5, "name": "/velkr", "image": {"length": 100}},
            {"type": 8, "name": "/etc/motd", "text": "again", "action": 2}])");
    // Static, so it would still hold another test's events.
    seen_.clear();
    ifl_setProgress(progress);
    // The 8 matches the eight header bytes in the spec above; a different value would make the
    // reader start at the wrong place.
    ArchiveInfo* ai = arch("a.sbn", 8);
    // The expected load_ID goes into the record before the read, which compares it with the one in
    // the file.
    std::snprintf(ai->hdr.loadId, sizeof ai->hdr.loadId, "CORE-7");
    ASSERT_EQ(upd_readArchive(ai), 0) << log();
    EXPECT_NE(log().find("Parsing " + std::string(Cfg.dnldDir) + "/a.sbn\n"), std::string::npos);
    EXPECT_EQ(ai->hdr.count, 8u);
    EXPECT_EQ(ai->hdr.words[0], 1);
    EXPECT_EQ(ai->hdr.words[1], 2);
    // Eight entries in the table give seven records, because a repeated name reuses its record.
    // /etc/motd keeps its first position but takes the later action, size and data.
    ASSERT_EQ(ai->files.count, 7) << "the second /etc/motd updates the first in place";
    FileInfo* f = ai->files.first;
    EXPECT_STREQ(f->name, "/etc/motd");
    EXPECT_EQ(f->action, 2u);
    EXPECT_EQ(f->size, 5u);
    // Data offsets in the records count from the start of the file, so the 8 header bytes are
    // added to the table's own offset.
    uint64_t dataStart = 8 + ai->hdr.dataOff;
    auto file = readFile(std::string(Cfg.dnldDir) + "/a.sbn");
    EXPECT_EQ(std::string(file.begin() + static_cast<long>(f->dataOff), file.begin() + static_cast<long>(f->dataOff) + 5),
              "again");
    // The first entry's "hello\n" lies at the start of the data, so the updated record must point
    // further on.
    EXPECT_GT(f->dataOff, dataStart);
    // The second entry is the one marked gzip in the spec.
    EXPECT_EQ(f->next->flags, 1u);
    EXPECT_STREQ(f->next->next->target, "libx.so.1");
    EXPECT_EQ(f->next->next->next->type, FT_DIR);
    EXPECT_EQ(ai->files.last->type, FT_VELKR);
    EXPECT_EQ(ai->files.last->size, 100u);
    ASSERT_EQ(seen_.size(), 8u) << "one event 4 an entry";
    // Index 5 is the sixth entry, /velk: type 6 with the image length of 200.
    EXPECT_EQ(seen_[5], (std::pair<int, uint32_t>{6, 200}));
}

// Several rows put a valid entry before the bad one. An error found late must therefore also drop
// the records already made, which the two count checks below confirm.
TEST_F(Archive, AMalformedArchiveIsRefusedWithNothingKept) {
    const std::string good = R"({"type": 8, "name": "/etc/ok", "text": "x"})";
    // The text names the broken rule and is printed when a row fails.
    struct Row {
        const char* what;
        std::string spec;
        int rc;
    } rows[] = {
        {"dot-dot", R"("entries": [)" + good + R"(, {"type": 8, "name": "/etc/../x", "text": "x"}])", -1},
        {"a dot part", R"("entries": [{"type": 8, "name": "/./etc", "text": "x"}])", -1},
        {"relative", R"("entries": [{"type": 8, "name": "etc/x", "text": "x"}])", -1},
        {"the root", R"("entries": [{"type": 8, "action": 1, "name": "/"}])", -1},
        {"double slash", R"("entries": [{"type": 10, "name": "/a//b"}])", -1},
        {"trailing slash", R"("entries": [{"type": 10, "name": "/a/"}])", -1},
        {"a blank", R"("entries": [{"type": 8, "action": 1, "name": "/x /etc"}])", -1},
        {"a tab", R"("entries": [{"type": 8, "name": "/x\t", "text": "x"}])", -1},
        {"a newline", R"("entries": [{"type": 8, "name": "/x\nrm -rf /", "text": "x"}])", -1},
        {"256 bytes", R"("entries": [{"type": 8, "name": "/)" + std::string(255, 'n') + R"(", "text": "x"}])", -1},
        {"a newline in a target", R"("entries": [{"type": 9, "name": "/l", "target": "a\nb"}])", -1},
        {"an empty target", R"("entries": [{"type": 9, "name": "/l", "target": ""}])", -1},
        {"a target without NUL", R"("entries": [{"type": 9, "name": "/l", "data": "6162"}])", -1},
        {"N too large", R"("entries": [)" + good + R"(], "count": 100000)", -1},
        {"N past the file", R"("entries": [)" + good + R"(], "count": 3)", -1},
        {"a name offset outside", R"("entries": [{"type": 8, "name": "/a", "text": "x", "name_off": 4000}])", -1},
        {"a name offset past the data offset", R"("entries": [{"type": 8, "name": "/a", "text": "x", "name_off": 3}])", -1},
        {"a name without NUL", R"("entries": [{"type": 8, "name_hex": "2f61", "data": "78787878"}], "data_off": 618)", -1},
        {"data past the end", R"("entries": [{"type": 8, "name": "/a", "text": "x", "size": 2}])", -1},
        {"a huge size", R"("entries": [)" + good + R"(, {"type": 8, "name": "/b", "text": "x", "size": 4294967295}])", -1},
        {"a data offset past the end", R"("entries": [)" + good + R"(], "data_off": 100000, "truncate": 5000)", -1},
        {"a data offset inside the table", R"("entries": [)" + good + R"(], "data_off": 600)", -1},
        {"cut in the header", R"("entries": [], "truncate": 500)", -1},
        {"another load_ID", R"("load_id": "OTHER", "entries": [)" + good + "]", -1},
    };
    for (const Row& r : rows) {
        dl("bad.sbn", r.spec);
        ArchiveInfo* ai = arch("bad.sbn");
        // LOAD1 is what the builder writes when a spec gives no load_id, so rows without one fail
        // for their own reason and not for the ID.
        std::snprintf(ai->hdr.loadId, sizeof ai->hdr.loadId, "LOAD1");
        EXPECT_EQ(upd_readArchive(ai), r.rc) << r.what;
        EXPECT_EQ(ai->files.count, 0) << r.what;
        // The header's count must be zero too, so that later code does not trust a table that was
        // refused.
        EXPECT_EQ(ai->hdr.count, 0u) << r.what;
        jnl_freeLoad(li_);
        // arch() will assign a new load, but after the last row TearDown must not free this one
        // twice.
        li_ = nullptr;
    }
    EXPECT_NE(log().find("load_ID doesn't match: LOAD1, OTHER\n"), std::string::npos);
    ArchiveInfo* ai = arch("absent.sbn");
    // A file that cannot be found gives the positive errno value, distinct from -1 for a malformed
    // archive.
    EXPECT_EQ(upd_readArchive(ai), ENOENT);
    dl("ok.sbn", R"("entries": [)" + good + "]");
    // Frees the load made for absent.sbn before arch() overwrites the pointer.
    jnl_freeLoad(li_);
    ai = arch("ok.sbn");
    // No ID was put into the record this time, so the check is skipped and the file's own ID is
    // stored, as the next line verifies.
    EXPECT_EQ(upd_readArchive(ai), 0) << "no load_ID expected: any is taken";
    EXPECT_STREQ(ai->hdr.loadId, "LOAD1");
}

// Checks upd_nameOk directly, without building an archive.
TEST_F(Archive, NameRules) {
    EXPECT_TRUE(upd_nameOk("/usr/lib/libx.so.1"));
    // Dots within a part are fine; a part that is exactly "." or ".." is what gets refused.
    EXPECT_TRUE(upd_nameOk("/a..b/.c"));
    EXPECT_FALSE(upd_nameOk("/a/.."));
    EXPECT_FALSE(upd_nameOk(""));
    // 0x7f is the DEL control character, refused like the tab and newline in the rows above.
    EXPECT_FALSE(upd_nameOk("/a\x7f"));
    // The slash and 254 letters make 255 bytes, the longest name accepted; the "256 bytes" row
    // above has one more and is refused.
    EXPECT_TRUE(upd_nameOk(("/" + std::string(254, 'n')).c_str()));
}

}  // namespace
