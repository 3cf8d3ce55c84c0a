#include "mosk_cid.h"

#include "mosk_testns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

CidRecord entry(const char* number, uint32_t id = 0, const char* name = "n") {
    CidRecord r{};
    r.id = id;
    r.line = 1;
    snprintf(r.number, sizeof r.number, "%s", number);
    snprintf(r.name, sizeof r.name, "%s", name);
    r.dateTime[0] = 12;
    return r;
}

int64_t add(uint32_t list, const CidRecord& r) { return SIG3GUI_addToCidList(list, &r); }

std::vector<std::string> numbers(uint32_t list) {
    std::vector<std::string> out;
    SIG3GUI_iterateCidList(
        [](void* ctx, CidRecord* e) {
            static_cast<std::vector<std::string>*>(ctx)->push_back(e->number);
            return 1;
        },
        &out, list, 0x11000000);
    return out;
}

class CidLists : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gFolders = moskTest_privateVolatileFolders(); }
    void SetUp() override {
        ASSERT_TRUE(gFolders) << "no private /var/tmp";
        char tmpl[] = "/tmp/cid_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        flash = dir + "/cid/cidlists.dat";
        ASSERT_EQ(SIG3GUI_setCidFlashPath(flash.c_str()), 0);
        unlink(CID_LISTS_PATH);
    }
    void TearDown() override {
        SIG3GUI_setCidFlashPath(nullptr);
        unlink(flash.c_str());
        rmdir((dir + "/cid").c_str());
        rmdir(dir.c_str());
    }
    // A new boot of the handset: /var is fresh, so the next user loads the lists from flash.
    void boot() { ASSERT_EQ(unlink(CID_LISTS_PATH), 0); }
    std::string dir, flash;
    static bool gFolders;
};
bool CidLists::gFolders = false;

// A list is walked newest first; entries are read by index (0 and CID_NEWEST the newest),
// taken out, and the newest one replaced in place.
TEST_F(CidLists, AListIsWalkedNewestFirstAndEditedByIndex) {
    for (const char* n : {"100", "200", "300"}) ASSERT_GT(add(CID_LIST_PLACED, entry(n)), 0);
    EXPECT_EQ(numbers(CID_LIST_PLACED), (std::vector<std::string>{"300", "200", "100"}));
    CidRecord r{};
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &r, CID_NEWEST), 0);
    EXPECT_STREQ(r.number, "300");
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &r, 2), 0);
    EXPECT_STREQ(r.number, "100");
    EXPECT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &r, 3), -1);
    ASSERT_EQ(SIG3GUI_removeFromCidList(CID_LIST_PLACED, &r, 1), 0);
    EXPECT_STREQ(r.number, "200");
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &r, CID_NEWEST), 0);
    const uint32_t id = r.id;
    CidRecord again = entry("301");
    ASSERT_EQ(SIG3GUI_replaceLastInCidList(CID_LIST_PLACED, &again), 0);
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &r, 0), 0);
    EXPECT_STREQ(r.number, "301");
    EXPECT_EQ(r.id, id) << "the replaced entry keeps its subscription id";
    EXPECT_EQ(numbers(CID_LIST_PLACED), (std::vector<std::string>{"301", "100"}));
    EXPECT_EQ(numbers(CID_LIST_MISSED), std::vector<std::string>{});
    EXPECT_EQ(SIG3GUI_removeFromCidList(CID_LIST_MISSED, nullptr, CID_NEWEST), -1);
    EXPECT_EQ(SIG3GUI_replaceLastInCidList(CID_LIST_MISSED, &again), -1);
    EXPECT_EQ(SIG3GUI_addToCidList(CID_LISTS, &again), -1);
}

// Subscription ids name their list in the low 4 bits; a given id is kept (intercom calls are
// keyed by their call reference); a full list drops its oldest entry.
TEST_F(CidLists, IdsNameTheirListAndAFullListDropsItsOldest) {
    const int64_t a = add(CID_LIST_RECEIVED, entry("1"));
    const int64_t b = add(CID_LIST_MISSED, entry("2"));
    ASSERT_GT(a, 0);
    EXPECT_EQ(a & 0xF, CID_LIST_RECEIVED);
    EXPECT_EQ(b & 0xF, CID_LIST_MISSED);
    EXPECT_NE(a >> 4, b >> 4);
    EXPECT_EQ(add(CID_LIST_INTERCOM, entry("3", 0x5A5A)), 0x5A5A);
    for (int i = 0; i < CID_ENTRIES; ++i)
        add(CID_LIST_RECEIVED, entry(std::to_string(1000 + i).c_str()));
    const auto walked = numbers(CID_LIST_RECEIVED);
    ASSERT_EQ(walked.size(), static_cast<size_t>(CID_ENTRIES));
    EXPECT_EQ(walked.front(), "1099");
    EXPECT_EQ(walked.back(), "1000");
}

// What a walk changes of the BLF status and the subscribed flag is kept; an entry taken out
// meanwhile stays out; marking a list stale clears every subscribed flag.
TEST_F(CidLists, AWalkKeepsItsStatusChangesAndStaleMarksClearThem) {
    for (const char* n : {"1", "2", "3"}) add(CID_LIST_PLACED, entry(n));
    SIG3GUI_iterateCidList(
        [](void*, CidRecord* e) {
            e->subscribed = 1;
            e->status = 2;
            if (std::string(e->number) == "2") SIG3GUI_removeFromCidList(CID_LIST_PLACED, nullptr, CID_NEWEST);
            return 1;
        },
        nullptr, CID_LIST_PLACED, 0);
    EXPECT_EQ(numbers(CID_LIST_PLACED), (std::vector<std::string>{"2", "1"}));
    CidRecord r{};
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &r, 1), 0);
    EXPECT_EQ(r.subscribed, 1u);
    EXPECT_EQ(r.status, 2u);
    ASSERT_EQ(SIG3GUI_resetBlfStale(CID_LIST_PLACED, 0), 0);
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_PLACED, &r, 1), 0);
    EXPECT_EQ(r.subscribed, 0u);
    EXPECT_EQ(r.status, 2u);
}

// The lists survive a flash round trip: written, the handset booted again, read back whole.
TEST_F(CidLists, TheListsSurviveAFlashRoundTrip) {
    add(CID_LIST_MISSED, entry("5550001", 0, "Ana"));
    add(CID_LIST_PLACED, entry("5550002"));
    add(CID_LIST_PLACED, entry("5550003"));
    add(CID_LIST_INTERCOM, entry("5550004", 0x77));
    CidRecord before{};
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_MISSED, &before, 0), 0);
    ASSERT_EQ(SIG3GUI_updateCidListToFlash(), 0);
    struct stat sb {};
    ASSERT_EQ(stat((flash + ".new").c_str(), &sb), -1) << "the file written aside was left";
    boot();
    EXPECT_EQ(numbers(CID_LIST_PLACED), (std::vector<std::string>{"5550003", "5550002"}));
    EXPECT_EQ(SIG3GUI_cidListCount(CID_LIST_INTERCOM), 1u);
    EXPECT_EQ(SIG3GUI_cidListCount(CID_LIST_RECEIVED), 0u);
    CidRecord after{};
    ASSERT_EQ(SIG3GUI_getCidFromCidList(CID_LIST_MISSED, &after, 0), 0);
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    // Ids go on from where the last boot left them.
    const int64_t next = add(CID_LIST_MISSED, entry("6"));
    EXPECT_GT(next >> 4, static_cast<int64_t>(before.id >> 4));
}

struct Damage {
    const char* what;
    void (*apply)(const std::string& path);
};

void patchByte(const std::string& path, off_t at, uint8_t value) {
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, &value, 1, at), 1);
    close(fd);
}

const Damage kDamages[] = {
    // The first record's number, after the 36-byte head.
    {"a record byte changed", [](const std::string& p) { patchByte(p, 36 + 37, 'X'); }},
    {"cut short", [](const std::string& p) { ASSERT_EQ(truncate(p.c_str(), 300), 0); }},
    {"another file's magic", [](const std::string& p) { patchByte(p, 0, 'Z'); }},
    {"a list longer than a list can be", [](const std::string& p) { patchByte(p, 12, 200); }},
    {"a link in the file's place",
     [](const std::string& p) {
         ASSERT_EQ(rename(p.c_str(), (p + ".real").c_str()), 0);
         ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
     }},
};

// A damaged flash file is refused whole: the lists start empty, nothing of it is used.
TEST_F(CidLists, ADamagedFlashFileIsRefused) {
    for (const Damage& d : kDamages) {
        SIG3GUI_clearCidList(CID_LIST_MISSED);
        add(CID_LIST_MISSED, entry("5550001"));
        ASSERT_EQ(SIG3GUI_updateCidListToFlash(), 0) << d.what;
        d.apply(flash);
        boot();
        EXPECT_EQ(SIG3GUI_cidListCount(CID_LIST_MISSED), 0u) << d.what;
        unlink(flash.c_str());
        unlink((flash + ".real").c_str());
    }
}

}  // namespace
