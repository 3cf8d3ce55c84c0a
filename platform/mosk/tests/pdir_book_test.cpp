// The phone book's calls: the 716-byte records in their sorted store, search, updates, speed
// dials, the version-1 store read as the same contacts, and the import and export files.
#include "mosk_pdir.h"

#include "mosk_testns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Drives the phone book through its public calls, with the store in a private tmpfs. A test starts
// without a store file, fills the book through add, an import or a hand-made store, and reads it
// back by search, by id or through the speed dials. Search results arrive through a callback,
// which collect turns into Hit values for the tests to compare. The store path, export folder and
// loading mark are settings shared by the whole process, so SetUp sets them for each test.
constexpr const char* kPath = "/var/tmp/pdir-book/pdir.dat";
constexpr const char* kFolder = "/var/tmp/pdir-book";

class Book : public ::testing::Test {
protected:
    // Runs once, before the first SetUp touches /var/tmp. If the mounts fail, folders stays false
    // and each test stops at its first assertion, before it creates or removes anything in the
    // host's folder.
    static void SetUpTestSuite() { folders = moskTest_privateVolatileFolders(); }
    void SetUp() override {
        ASSERT_TRUE(folders);
        // From the second test on the folder is already there, so the result is not checked.
        mkdir(kFolder, 0700);
        // The tmpfs lasts for the whole run, so the store of the test before must go or its
        // contacts and ids would carry over.
        unlink(kPath);
        ASSERT_EQ(gDir_setStorePath(kPath), 0);
        ASSERT_EQ(perdir_set_export_folder(kFolder), 0);
        // Clears a mark that the loading test would leave behind if an assertion ended it early.
        gDir_set_loading(0);
    }
    void TearDown() override {
        gDir_setStorePath(nullptr);
        perdir_set_export_folder(nullptr);
    }
    // Gives the new contact's id, or 0 when the book takes no more or its store is damaged. The
    // record starts zeroed, so fields not named here are empty, and work goes into phone[0].
    static uint32_t add(const char* first, const char* last = "", const char* nick = "",
                        const char* company = "", const char* work = "") {
        PerDirRecord r{};
        snprintf(r.firstName, sizeof r.firstName, "%s", first);
        snprintf(r.lastName, sizeof r.lastName, "%s", last);
        snprintf(r.nickname, sizeof r.nickname, "%s", nick);
        snprintf(r.company, sizeof r.company, "%s", company);
        snprintf(r.phone[0], sizeof r.phone[0], "%s", work);
        return perdir_add_entry(&r);
    }
    // flags holds one digit per name field, in the order first, last, nickname, company: "1010"
    // means the text was found in the first name and the nickname. first falls back to the
    // nickname and is empty for a contact that has only a company.
    struct Hit {
        int index;
        std::string first;
        std::string flags;
    };
    static int collect(void* ctx, int index, const PerDirRecord* r, const uint8_t m[4]) {
        auto* hits = static_cast<std::vector<Hit>*>(ctx);
        std::string f;
        for (int i = 0; i < 4; i++)
            f += m[i] ? '1' : '0';
        hits->push_back({index, r->firstName[0] ? r->firstName : r->nickname, f});
        // A nonzero result tells the search to deliver no more, so one call collects at most ten
        // hits.
        return hits->size() >= 10;
    }
    // total is the number of matches in the whole book, whatever start is and however many hits
    // were collected.
    static std::vector<Hit> search(const char* text, int start, int* total = nullptr) {
        std::vector<Hit> hits;
        const int t = perdir_search_multi_fields(text, start, collect, &hits);
        if (total)
            *total = t;
        return hits;
    }
    // Joins the first ten contacts in sorted order, since collect stops there. It suits small
    // books only.
    static std::string names() {
        std::string out;
        for (const Hit& h : search("", 0, nullptr))
            out += h.first + ";";
        return out;
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void put(const std::string& path, const std::string& data) {
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before the next call reads it.
        std::ofstream(path, std::ios::binary) << data;
    }
    // Static because SetUpTestSuite runs without a fixture object, while each test gets a new one.
    static bool folders;
};
bool Book::folders = false;

TEST_F(Book, ContactsAreSortedByDisplayNameIgnoringCaseThenId) {
    // In use first, by the name the list shows (first and last, else nickname, else company).
    add("bob", "Ray");
    add("", "", "", "Acme");
    add("", "", "zed");
    add("Ann", "Lee");
    add("ann", "lee");
    const std::vector<Hit> all = search("", 0);
    ASSERT_EQ(all.size(), 5u);
    // The contacts were added in another order than this one, so the list can only come from
    // sorting: Acme, Ann Lee, ann lee, bob Ray, zed.
    EXPECT_EQ(names(), ";Ann;ann;bob;zed;");   // Acme has no first name or nickname: ""
    PerDirRecord first{};
    // The two "Ann Lee" keep the order they were added in.
    int total = 0;
    // The text holds a space, so it matches neither name alone but the first and last name joined.
    // Both fields are then flagged, which gives "1100".
    std::vector<Hit> h = search("ann lee", 0, &total);
    ASSERT_EQ(total, 2);
    EXPECT_EQ(h[0].first, "Ann");
    EXPECT_EQ(h[0].flags, "1100");
    EXPECT_EQ(perdir_get_count_sorted_item(0), 5);
    (void)first;
}

TEST_F(Book, SearchMatchesEachNameFieldAndGivesItsFlags) {
    add("Ann", "Lee", "Annie", "Lee Corp");
    add("Bob", "Stone", "Bobby", "Annex Ltd");
    add("Cy", "Ng", "", "");
    // first and flags are null where no hit is expected, and the loop then checks the total alone.
    // "ann" finds two contacts: Ann by first name and nickname, and Bob only by his company, Annex
    // Ltd. "n l" spans the end of Ann and the start of Lee, and empty text matches everyone
    // without setting a flag.
    struct Case {
        const char* text;
        int total;
        const char* first;   // first hit
        const char* flags;
    } const cases[] = {
        {"ann", 2, "Ann", "1010"}, {"ANNEX", 1, "Bob", "0001"}, {"lee", 1, "Ann", "0101"},
        {"bobby", 1, "Bob", "0010"}, {"zz", 0, nullptr, nullptr}, {"", 3, "Ann", "0000"},
        {"n l", 1, "Ann", "1100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int total = -1;
        const std::vector<Hit> h = search(c.text, 0, &total);
        EXPECT_EQ(total, c.total);
        if (c.first) {
            ASSERT_FALSE(h.empty());
            EXPECT_EQ(h[0].first, c.first);
            EXPECT_EQ(h[0].flags, c.flags);
        }
    }
}

TEST_F(Book, TheCollectorStartsAtItsIndexStopsWhenFullAndTheTotalCountsAll) {
    for (int i = 0; i < 23; i++) {
        char n[8];
        // Two digits make the text order equal to the number order, so index 20 is "n20". With one
        // digit, "n10" would sort before "n2".
        snprintf(n, sizeof n, "n%02d", i);
        ASSERT_NE(add(n), 0u);
    }
    int total = 0;
    std::vector<Hit> h = search("", 20, &total);
    EXPECT_EQ(total, 23);
    // Of the indexes 0 to 22 only 20, 21 and 22 are left from the start index, while the total
    // still says 23.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0].index, 20);
    EXPECT_EQ(h[0].first, "n20");
    h = search("n", 0, &total);
    EXPECT_EQ(total, 23) << "the count goes on after the collector stops";
    EXPECT_EQ(h.size(), 10u);
}

TEST_F(Book, TheBookHoldsTwoHundredAndAddingMoreGivesZero) {
    // The same name is added over and over: add does not merge twins, so each call takes a place
    // of its own.
    for (int i = 0; i < PERDIR_MAX_ENTRIES; i++)
        ASSERT_NE(add("x"), 0u) << i;
    EXPECT_EQ(add("one more"), 0u);
    EXPECT_EQ(perdir_get_count_sorted_item(0), PERDIR_MAX_ENTRIES);
    ASSERT_EQ(gDir_delete_all(0), 0);
    EXPECT_EQ(perdir_get_count_sorted_item(0), 0);
    // Deleting the contacts gives their places back, so a full book can be filled again.
    EXPECT_NE(add("again"), 0u);
}

TEST_F(Book, EachUpdateChangesItsOwnFieldGroupOnly) {
    const uint32_t id = add("Ann", "Lee", "Annie", "Acme", "5550101");
    ASSERT_NE(id, 0u);
    // The rows run in order on one contact. A row whose call does nothing checks what an earlier
    // row left behind, so rows must not be reordered. In the names row, null keeps the last name
    // "Lee" while empty text clears the nickname.
    struct Case {
        const char* what;
        int (*call)(uint32_t);
        const char* (*field)(const PerDirRecord&);
        const char* want;
    } const cases[] = {
        {"names", [](uint32_t i) { return perdir_update_personal_name(i, "Anna", nullptr, "", "Co"); },
         [](const PerDirRecord& r) { return r.firstName; }, "Anna"},
        {"nickname emptied", [](uint32_t) { return 0; },
         [](const PerDirRecord& r) { return r.nickname; }, ""},
        {"last kept", [](uint32_t) { return 0; }, [](const PerDirRecord& r) { return r.lastName; },
         "Lee"},
        {"phone", [](uint32_t i) { return perdir_update_phone_number(i, "777", 2); },
         [](const PerDirRecord& r) { return r.phone[2]; }, "777"},
        {"work kept", [](uint32_t) { return 0; }, [](const PerDirRecord& r) { return r.phone[0]; },
         "5550101"},
        {"email", [](uint32_t i) { return perdir_update_email_addr(i, "a@b.c"); },
         [](const PerDirRecord& r) { return r.email; }, "a@b.c"},
        {"im", [](uint32_t i) { return perdir_update_im_addr(i, "ann@im"); },
         [](const PerDirRecord& r) { return r.im; }, "ann@im"},
        {"street", [](uint32_t i) { return perdir_update_street_addr(i, "1 Main", "Oslo", "OS", "0150", "NO"); },
         [](const PerDirRecord& r) { return r.postalCode; }, "0150"},
        {"country", [](uint32_t) { return 0; }, [](const PerDirRecord& r) { return r.country; },
         "NO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.call(id), 0);
        PerDirRecord r{};
        // Reads the contact again by id after each call, so the check sees the stored value and
        // not the argument.
        ASSERT_EQ(perdir_get_info_by_item_id(id, &r), 1);
        EXPECT_STREQ(c.field(r), c.want);
    }
    EXPECT_EQ(perdir_update_default_phone_item(id, 2), 0);
    // The phones are numbered 0 to 3, so 4 is the first number out of range, here and in the next
    // call.
    EXPECT_EQ(perdir_update_default_phone_item(id, 4), -1);
    EXPECT_EQ(perdir_update_phone_number(id, "1", 4), -1);
    // Only one contact was ever added, so the id after it belongs to nobody.
    EXPECT_EQ(perdir_update_email_addr(id + 1, "x"), -1) << "no such contact";
    PerDirRecord r{};
    ASSERT_EQ(perdir_get_info_by_item_id(id, &r), 1);
    // Still the 2 set above: the refused 4 changed nothing.
    EXPECT_EQ(r.defaultPhone, 2);
    EXPECT_EQ(perdir_get_info_by_item_id(id + 1, &r), 0);
    EXPECT_EQ(r.itemId, 0u) << "cleared when not found";
}

TEST_F(Book, SpeedDialsMoveFollowTheirContactAndGoWithIt) {
    const uint32_t ann = add("Ann", "", "", "", "5550101");
    const uint32_t bob = add("Bob", "", "", "", "5550202");
    ASSERT_EQ(spddial_add_entry(5, ann, 0), 0);
    PerDirRecord r{};
    ASSERT_EQ(perdir_get_info_by_item_id(ann, &r), 1);
    // The record mirrors the speed-dial table: speedDial[0] holds the number that dials phone[0],
    // and 0 means none.
    EXPECT_EQ(r.speedDial[0], 5);
    // One phone holds one speed dial, so giving it 6 takes 5 away from it.
    ASSERT_EQ(spddial_add_entry(6, ann, 0), 0) << "the phone's own 5 is freed";
    // Null outputs are allowed when only the answer matters: 0 for a free number, 1 for one in
    // use.
    EXPECT_EQ(spddial_get_entry(5, nullptr, nullptr), 0);
    ASSERT_EQ(spddial_add_entry(6, bob, 0), 0) << "a number taken before moves";
    // Bob took 6, so Ann's record must have lost it too, though no call named her.
    ASSERT_EQ(perdir_get_info_by_item_id(ann, &r), 1);
    EXPECT_EQ(r.speedDial[0], 0);
    EXPECT_EQ(spddial_add_entry(1, bob, 0), -1) << "1 is the voicemail";
    // One past the highest number, as 99 is accepted in the walk test below.
    EXPECT_EQ(spddial_add_entry(100, bob, 0), -1);
    EXPECT_EQ(spddial_add_entry(7, 999, 0), -1);
    EXPECT_EQ(spddial_delete_entry(6), 0);
    EXPECT_EQ(spddial_delete_entry(6), -1) << "already free";
    // The number sits on Bob's second phone, so deleting him must clear more than the first one.
    ASSERT_EQ(spddial_add_entry(9, bob, 1), 0);
    ASSERT_EQ(perdir_delete_entry(bob), 0);
    EXPECT_EQ(spddial_get_entry(9, nullptr, nullptr), 0) << "the contact's speed dials go too";
    EXPECT_EQ(perdir_delete_entry(bob), -1);
    // Call control's view of the same contact.
    ASSERT_EQ(spddial_set_entry(12, ann, 0), 0);
    DirRecord d{};
    SpeedDialEntry e{};
    // This call fills a DirRecord, whose number[0] is the same phone as phone[0] in a
    // PerDirRecord.
    ASSERT_EQ(spddial_get_entry(12, &e, &d), 1);
    EXPECT_STREQ(d.firstName, "Ann");
    EXPECT_STREQ(d.number[0], "5550101");
}

TEST_F(Book, TheWalkReportsVoicemailAndAssignedNumbersWithinItsBudget) {
    // Each phone holds one speed dial, so the five are spread over three contacts.
    const uint32_t ids[] = {add("Ann"), add("Bob"), add("Cy")};
    const struct {
        uint32_t n;
        int who;
    } assigned[] = {{3, 0}, {8, 0}, {15, 1}, {16, 1}, {99, 2}};
    // The phone is the number modulo 4: 3 gives 3, 8 gives 0, 15 gives 3, 16 gives 0 and 99 gives
    // 3. No contact gets the same phone twice, which would free the earlier number.
    for (const auto& a : assigned)
        ASSERT_EQ(spddial_add_entry(a.n, ids[a.who], static_cast<int>(a.n % 4)), 0);
    // want lists number/phone pairs. The budget limits the entries reported, not the numbers
    // looked at: from 1 with budget 2 the walk gives voicemail and 3, and from 91 it goes on to
    // 99. Voicemail counts against the budget, so from 0 with budget 1 it is the only entry.
    struct Case {
        uint32_t first;
        int budget;
        const char* want;
    } const cases[] = {
        {1, 10, "1/255 3/3 8/0 15/3 16/0 99/3 "},
        {1, 2, "1/255 3/3 "},
        {9, 10, "15/3 16/0 99/3 "},
        {0, 1, "1/255 "},
        {91, 10, "99/3 "},
        {5, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        std::string got;
        const int n = spddial_walk_list(c.first, c.budget,
                                        [](void* ctx, uint32_t num, const PerDirRecord* r,
                                           uint8_t phone) {
                                            *static_cast<std::string*>(ctx) +=
                                                std::to_string(num) + "/" +
                                                std::to_string(phone) + " ";
                                            // Voicemail has no contact, so its record is null and
                                            // its phone is given as 255. The other entries must
                                            // bring a record.
                                            EXPECT_EQ(num == 1, r == nullptr);
                                            return 0;
                                        },
                                        &got);
        EXPECT_EQ(got, c.want);
        // Each entry ends with one space, so counting spaces counts the callback's calls, which
        // the walk must return.
        EXPECT_EQ(n, static_cast<int>(std::count(got.begin(), got.end(), ' ')));
    }
}

TEST_F(Book, AVersionOneStoreIsReadAsTheSameContactsAndKeptAtTheNextChange) {
    // The earlier store: 100 DirRecords and the speed-dial table.
    struct V1 {
        uint32_t magic, version, nextId, reserved;
        DirRecord record[PDIR_RECORDS];
        SpeedDialEntry speed[PDIR_SPEED_DIALS];
    };
    auto v1 = std::make_unique<V1>();
    // Clears the padding as well, so the bytes written are fully determined, and gives the unused
    // records id 0.
    memset(v1.get(), 0, sizeof *v1);
    v1->magic = 0x52494450;
    v1->version = 1;
    // One above the highest id in use, 7. The contact added further down must get exactly this 8.
    v1->nextId = 8;
    // The two contacts sit in slots 3 and 10 with empty ones around them, so the reader has to
    // skip gaps. The ids do not follow the slots either.
    v1->record[3].id = 7;
    snprintf(v1->record[3].firstName, 64, "Zoe");
    snprintf(v1->record[3].number[2], 32, "5557");
    v1->record[10].id = 4;
    snprintf(v1->record[10].company, 96, "Acme");
    // Speed dial 5 points to contact 7, phone 2. Read back, it shows up in that contact's record
    // as speedDial[2] == 5.
    v1->speed[5] = SpeedDialEntry{7, 2, 0};
    // The store path was set before this file existed, so the calls below must pick up its
    // contents on their own.
    put(kPath, std::string(reinterpret_cast<const char*>(v1.get()), sizeof *v1));
    EXPECT_EQ(gDir_get_status(), PDIR_READY);
    EXPECT_EQ(perdir_get_count_sorted_item(0), 2);
    PerDirRecord r{};
    ASSERT_EQ(perdir_get_info_by_item_id(7, &r), 1);
    EXPECT_STREQ(r.phone[2], "5557");
    EXPECT_EQ(r.speedDial[2], 5);
    ASSERT_EQ(perdir_get_info_by_item_id(4, &r), 1);
    EXPECT_STREQ(r.company, "Acme");
    // A change writes version 2 with the same contacts and a fresh id after the old ones.
    const uint32_t id = add("Ann");
    EXPECT_EQ(id, 8u);
    EXPECT_EQ(perdir_get_count_sorted_item(0), 3);
    EXPECT_EQ(spddial_get_entry(5, nullptr, nullptr), 1);
    struct stat st {};
    ASSERT_EQ(stat(kPath, &st), 0);
    // A size other than the old layout's shows that the add rewrote the store in the new form.
    EXPECT_NE(static_cast<size_t>(st.st_size), sizeof *v1);
    // A store of neither form is damaged and nothing is written over it.
    ASSERT_EQ(truncate(kPath, 1000), 0);
    EXPECT_EQ(gDir_get_status(), 1);
    EXPECT_EQ(add("Bo"), 0u);
}

TEST_F(Book, TheLoadingMarkHoldsTheBookInItsLoadingState) {
    EXPECT_EQ(gDir_get_status(), PDIR_READY);
    ASSERT_EQ(gDir_set_loading(1), 0);
    // The mark overrides a store that was ready a moment ago, and clearing it brings ready back
    // without any change to the contacts.
    EXPECT_EQ(gDir_get_status(), PDIR_LOADING);
    ASSERT_EQ(gDir_set_loading(0), 0);
    EXPECT_EQ(gDir_get_status(), PDIR_READY);
}

TEST_F(Book, TextsAreEscapedForMarkupWithoutCuttingAnEscape) {
    // size is the room in the output, ending zero included. For "ab&cd" with 6, "ab" takes 2 and
    // "&amp;" would need 5 more plus the zero, 8 in total, so the text ends at "ab". The "cd"
    // after it is dropped too, although it would fit.
    struct Case {
        const char* in;
        size_t size;
        const char* want;
    } const cases[] = {
        {"<b>&x", 64, "&lt;b&gt;&amp;x"},
        {"a\"b'c", 64, "a&quot;b&#39;c"},
        {"ab&cd", 6, "ab"},   // "&amp;" does not fit after "ab"
        {"plain", 3, "pl"},
        {"", 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        char out[64];
        // Filled with a letter so that a missing ending zero shows up as extra text in the
        // comparison.
        memset(out, 'z', sizeof out);
        // The result is the length written, without the ending zero.
        EXPECT_EQ(perdir_strcpy_to_xml_str(out, c.in, c.size), strlen(c.want));
        EXPECT_STREQ(out, c.want);
    }
    char line[32] = "Ann";
    // Only the added text is escaped, and the size is that of the whole buffer: 3 characters are
    // there, 12 are added and the zero makes 16 of 32.
    perdir_strcat_to_xml_str(line, "<br />", sizeof line);
    EXPECT_STREQ(line, "Ann&lt;br /&gt;");
}

TEST_F(Book, ACsvExportReadsBackAsTheSameBook) {
    // Quoted commas, a line break inside a field, UTF-8 names, and speed dials survive a round.
    const std::string csv =
        "First Name,Last Name,Company,Work Phone,Mobile Phone,Mobile Speed Dial,Default Phone,UID\r\n"
        "Ann,Lee,\"Acme, Inc.\",555 0101,+1 (555) 123-4567,5,Mobile,u-1\r\n"
        "C\xc3\xa9line,\"Two\nLines\",,,777,,,u-2\r\n"
        "\"Bo \"\"B\"\"\",Ray,,1,,,Work,u-3\r\n";
    EXPECT_EQ(perdir_import_from_bytes(csv.data(), csv.size(), PERDIR_IMPORT_MERGE, PERDIR_MATCH_UID, 1), 3);
    PerDirRecord r{};
    int hits = 0;
    // Copies the first match and returns 1 to stop, so r holds Ann's full record, which Hit would
    // not keep.
    perdir_search_multi_fields("ann", 0, [](void* ctx, int, const PerDirRecord* p, const uint8_t*) {
        *static_cast<PerDirRecord*>(ctx) = *p;
        return 1;
    }, &r);
    EXPECT_STREQ(r.company, "Acme, Inc.");
    // The spaces, brackets and dash are gone and the leading plus is kept.
    EXPECT_STREQ(r.phone[2], "+15551234567");
    // The Mobile columns belong to phone 2, so both the speed dial and the default phone name that
    // index.
    EXPECT_EQ(r.speedDial[2], 5);
    EXPECT_EQ(r.defaultPhone, 2);
    (void)hits;
    char csvPath[256], xmlPath[256];
    ASSERT_EQ(perdir_export_to_file(PERDIR_EXPORT_CSV, csvPath, sizeof csvPath), 0);
    ASSERT_EQ(perdir_export_to_file(PERDIR_EXPORT_XML, xmlPath, sizeof xmlPath), 0);
    // Each format counts its files separately, so both first exports get number 1.
    EXPECT_EQ(std::string(csvPath), std::string(kFolder) + "/perdir_1.csv");
    EXPECT_EQ(std::string(xmlPath), std::string(kFolder) + "/perdir_1.xml");
    struct stat st {};
    ASSERT_EQ(stat(csvPath, &st), 0);
    // Only the owner may read or write the exported contacts.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string before = slurp(csvPath);
    EXPECT_NE(before.find("\"Two\nLines\""), std::string::npos) << before;
    // Each export, imported over an emptied book, gives the same book again.
    for (const char* path : {csvPath, xmlPath}) {
        SCOPED_TRACE(path);
        // Replacing the whole book leaves only what the file holds, so an equal export below
        // cannot come from contacts that were there before.
        ASSERT_EQ(perdir_import_from_file(path, PERDIR_IMPORT_REPLACE_ALL, PERDIR_MATCH_UID), 3);
        char again[256];
        // Both rounds are compared as CSV, so the XML file must carry whatever the CSV shows. The
        // first exports still exist, so this one gets another name.
        ASSERT_EQ(perdir_export_to_file(PERDIR_EXPORT_CSV, again, sizeof again), 0);
        EXPECT_EQ(slurp(again), before);
        unlink(again);
    }
}

TEST_F(Book, MergingByUidAndByNameEachKeepTheirOwnKindOfDuplicate) {
    const std::string base = "UID,First Name,Last Name,Work Phone,Home Phone\r\n"
                             "u-1,Ann,Lee,111,\r\n";
    // Each row is imported over one contact, u-1 Ann Lee with work phone 111. On a merge the empty
    // work cell keeps 111 and 222 fills the home phone; when a match is replaced, the same empty
    // cell clears the work phone. Matching by names ignores case, so "ann,LEE" meets Ann Lee
    // although the UID differs.
    struct Case {
        const char* what;
        int handling;
        int match;
        const char* row;
        int count;            // contacts after
        const char* annWork;  // the first "Ann"'s work phone
        const char* annHome;
    } const cases[] = {
        {"uid merge", PERDIR_IMPORT_MERGE, PERDIR_MATCH_UID, "u-1,Ann,Lee,,222", 1, "111", "222"},
        {"uid: a name twin stays", PERDIR_IMPORT_MERGE, PERDIR_MATCH_UID, "u-9,Ann,Lee,,222", 2,
         "111", ""},
        {"names merge", PERDIR_IMPORT_MERGE, PERDIR_MATCH_NAMES, "u-9,ann,LEE,333,", 1, "333", ""},
        {"names: a uid twin stays", PERDIR_IMPORT_MERGE, PERDIR_MATCH_NAMES, "u-1,Bob,Ray,,", 2,
         "111", ""},
        {"replace matched", PERDIR_IMPORT_REPLACE_MATCHED, PERDIR_MATCH_UID, "u-1,Ann,Lee,,222", 1,
         "", "222"},
        {"replace all", PERDIR_IMPORT_REPLACE_ALL, PERDIR_MATCH_UID, "u-5,Cy,,4,", 1, nullptr,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(gDir_delete_all(0), 0);
        ASSERT_EQ(perdir_import_from_bytes(base.data(), base.size(), 3, 1, 1), 1);
        const std::string file = "UID,First Name,Last Name,Work Phone,Home Phone\r\n" +
                                 std::string(c.row) + "\r\n";
        // Gives 1 for each row here, as it counts the contacts taken from the file, whether
        // merged, replaced or new.
        EXPECT_EQ(perdir_import_from_bytes(file.data(), file.size(), c.handling, c.match, 1), 1);
        EXPECT_EQ(perdir_get_count_sorted_item(0), c.count);
        // After replacing the whole book no Ann is left to look at.
        if (!c.annWork)
            continue;
        std::vector<Hit> h;
        PerDirRecord r{};
        // Twins sort by id, so the first hit is the older Ann. In the "name twin" row that is the
        // base contact, whose home phone is still empty.
        perdir_search_multi_fields("Ann", 0, [](void* ctx, int, const PerDirRecord* p, const uint8_t*) {
            *static_cast<PerDirRecord*>(ctx) = *p;
            return 1;
        }, &r);
        EXPECT_STREQ(r.phone[0], c.annWork);
        EXPECT_STREQ(r.phone[1], c.annHome);
    }
}

TEST_F(Book, ADamagedFileImportsWhatParsesAndLeavesTheRest) {
    const std::string longName(64, 'n');
    // count is what must get through. In the first case only Ann Lee and Cy Ng do. An open quote
    // swallows the rest of the file, so Cy is no row of its own. In the cut XML, Ann's contact was
    // closed before the damage, while Bo's first name never ends. The binary text gives its length
    // because it starts with a zero byte.
    struct Case {
        const char* what;
        std::string data;
        int count;
    } const cases[] = {
        {"short row, long field, bad UTF-8, no name skipped",
         "First Name,Last Name\nAnn,Lee\nshort\n" + longName + ",x\nB\xff,x\n,\nCy,Ng\n", 2},
        {"a quote that never closes ends the file", "First Name\nAnn\n\"Bo\nCy\n", 1},
        {"no known column", "Name,Phone\nAnn,1\n", 0},
        {"XML cut after a contact", "<PhoneBook><Contact><FirstName>Ann</FirstName></Contact>"
                                    "<Contact><FirstName>Bo</Contact>", 1},
        {"XML of another root", "<Other><Contact><FirstName>Ann</FirstName></Contact></Other>", 0},
        {"empty", "", 0},
        {"binary", std::string("\0\1\2<\xff", 5), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(gDir_delete_all(0), 0);
        // A contact from before the import must survive it, hence the 1 added to the expected
        // count below.
        ASSERT_NE(add("Keep"), 0u);
        EXPECT_EQ(perdir_import_from_bytes(c.data.data(), c.data.size(), 3, 1, 1), c.count);
        EXPECT_EQ(perdir_get_count_sorted_item(0), 1 + c.count);
    }
    EXPECT_EQ(perdir_import_from_file("/var/tmp/pdir-book/none.csv", 3, 1), 0);
    // The 13 bytes are a valid file with one contact, so the handling value 4 alone is the reason
    // for 0.
    EXPECT_EQ(perdir_import_from_bytes("First Name\nA\n", 13, 4, 1, 1), 0) << "bad handling";
}

}  // namespace
