// The phone book pages on the engine with the in-memory port, the configuration record in the
// test's own IPC namespace and the store in a private /var/tmp.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "mosk_pdir.h"
#include "mosk_testns.h"
#include "page_fixture.h"
#include "pagehost.h"
#include "phonebook_pages.h"

// The file port stands apart from these pages: the upload is the test's.
namespace {
// Sends real HTTP requests to the engine and checks the redirects, the markup and what ends up in
// the phone-book store. The PbPages fixture prepares the folders, store, configuration record and
// page table before it starts the engine, and takes them down in the opposite direction. Tests
// fill the store through add or the library calls, then go through get and post. gUpload is the
// path the replaced upload call reports.
std::string gUpload;
}
void SfBeginRequest(stcpConnection) {}
// The length is taken from the buffer after the copy, so it is right even when the path was cut to
// fit.
size_t SfUploadedFile(stcpConnection, char* out, size_t size) {
    std::snprintf(out, size, "%s", gUpload.c_str());
    return std::strlen(out);
}
// Takes the hook and drops it, so no served hook runs in this test program.
void phFilesAddServedHook(void (*)(const char*)) {}

namespace {

constexpr const char* kStore = "/var/tmp/pb-pages/pdir.dat";

// Each test gets a fresh store, web access switched on and its own engine run; only the registered
// pages last from one test to the next.
class PbPages : public ::testing::Test {
protected:
    pagetest::Record record;
    pagetest::Engine engine;

    void SetUp() override {
        // This has to come before any path below /var/tmp is touched, or the calls after it would
        // work on the machine's real folder.
        ASSERT_TRUE(moskTest_privateVolatileFolders());
        mkdir("/var/tmp/pb-pages", 0700);
        // The old store file goes before the path is set, so contacts from an earlier test cannot
        // change the counts and row numbers.
        unlink(kStore);
        ASSERT_EQ(gDir_setStorePath(kStore), 0);
        ASSERT_EQ(perdir_set_export_folder("/var/tmp/pb-pages"), 0);
        gDir_set_loading(0);
        record.create();
        record.rec->sccp.phoneBookWebAccess = 1;
        siteSetCertPath("/var/tmp/pb-pages/no-cert");
        // The page table belongs to the process, not to the fixture, so the static flag keeps
        // later tests from adding the same pages again.
        static bool added = false;
        if (!added) {
            size_t n = 0;
            const SitePage* p = phonebookPages(&n);
            siteAddPages(p, n);
            added = true;
        }
        // The engine starts last, when the record, the paths and the pages it serves are all in
        // place.
        engine.start(phSite());
    }
    void TearDown() override {
        // Stopping the engine first means no request can still be using the record or the store
        // path while they are taken away.
        engine.stop();
        record.remove();
        siteSetCertPath(nullptr);
        gDir_setStorePath(nullptr);
        perdir_set_export_folder(nullptr);
    }
    site::Response get(const std::string& url) { return engine.get(url); }
    // Fetches the page first, because the form token must come from a page that was really shown,
    // then posts with that token in front of the body. The body must already be form-encoded, and
    // Content-Length counts the token part as well.
    site::Response post(const std::string& page, const std::string& url, const std::string& body) {
        const std::string token = site::tokenOf(get(page).body);
        EXPECT_FALSE(token.empty()) << page;
        const std::string all = "FormToken=" + token + "&" + body;
        return engine.one("POST " + url + " HTTP/1.1\r\nHost: h\r\nAuthorization: " +
                          site::basic(engine.user, engine.password) +
                          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(all.size()) + "\r\nConnection: close\r\n\r\n" + all);
    }
    // The header name is looked up in lower case; a reply without a redirect gives an empty
    // string, so a comparison fails instead of crashing.
    static std::string location(const site::Response& r) {
        auto it = r.headers.find("location");
        return it == r.headers.end() ? "" : it->second;
    }
    // Only the first phone is filled. The result is the new entry's id, with 0 taken by the tests
    // as a failure.
    static uint32_t add(const char* first, const char* last, const char* work) {
        PerDirRecord r{};
        std::snprintf(r.firstName, sizeof r.firstName, "%s", first);
        std::snprintf(r.lastName, sizeof r.lastName, "%s", last);
        std::snprintf(r.phone[0], sizeof r.phone[0], "%s", work);
        return perdir_add_entry(&r);
    }
    // Collects the targets of the name cells in page order, one for each contact row, leaving out
    // pager and other links.
    static std::vector<std::string> links(const std::string& html) {
        std::vector<std::string> out;
        const std::regex re("<td class=\"name\"><a href=\"([^\"]*)\"");
        for (std::sregex_iterator it(html.begin(), html.end(), re), end; it != end; ++it)
            out.push_back((*it)[1].str());
        return out;
    }
};

// Each page is asked three times: with both guards open, while the book loads, and with web access
// off. The loading mark is cleared before access is closed, so each redirect can be traced to one
// guard.
TEST_F(PbPages, TheGuardsAnswerWithTheSectionOfEachPage) {
    struct Case {
        const char* url;
        const char* loading;   // where it leads while the book loads ("" when it has no guard)
    } const cases[] = {
        {"/PerDirConfigs?0,0", "/StatusMessage?18,3"},
        {"/PerDirConfigsEdit?0,0", "/StatusMessage?18,3"},
        {"/PerDirConfigsImport?0", "/StatusMessage?20,2"},
        {"/SpeedDialSelection?0,1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(get(c.url).status, 200);
        ASSERT_EQ(gDir_set_loading(1), 0);
        const site::Response r = get(c.url);
        // The pop-up has no loading guard and still answers 200, yet the access check below
        // applies to it too.
        if (c.loading[0])
            EXPECT_EQ(location(r), c.loading);
        else
            EXPECT_EQ(r.status, 200);
        ASSERT_EQ(gDir_set_loading(0), 0);
        // The value is 2 rather than 0 to show that bit 0 decides, not whether the word is
        // nonzero.
        record.rec->sccp.phoneBookWebAccess = 2;   // bit 0 clear
        EXPECT_EQ(location(get(c.url)), "/StatusMessage?18,1");
        record.rec->sccp.phoneBookWebAccess = 1;
    }
}

TEST_F(PbPages, TheSearchTravelsAsTheUrlStateThroughThePages) {
    // 21 contacts are called Ann and 2 Bob, so a search for "Ann Lee" has 21 matches on three
    // pages while the whole book has 23.
    for (int i = 0; i < 23; i++) {
        char last[8];
        std::snprintf(last, sizeof last, "Lee%02d", i);
        ASSERT_NE(add(i < 21 ? "Ann" : "Bob", last, "1"), 0u);
    }
    site::Response r = post("/PerDirConfigs?0,0", "/Forms/PerDirConfigs",
                            "SearchText=Ann+Lee&Submit=Search");
    EXPECT_EQ(location(r), "/US/Ann%20Lee/PerDirConfigs?1,0");
    r = get("/US/Ann%20Lee/PerDirConfigs?1,1");
    // Pages count from 0: page 1 starts at match 10, shown as 11, and its pager links lead to
    // pages 0 and 2.
    EXPECT_NE(r.body.find("<b>11-20 of 21</b>"), std::string::npos);
    EXPECT_NE(r.body.find("href=\"/US/Ann%20Lee/PerDirConfigs?1,0\""), std::string::npos);
    EXPECT_NE(r.body.find("href=\"/US/Ann%20Lee/PerDirConfigs?1,2\""), std::string::npos);
    const std::vector<std::string> l = links(r.body);
    ASSERT_EQ(l.size(), 10u);
    for (const std::string& link : l)
        EXPECT_EQ(link.rfind("/US/Ann%20Lee/PerDirConfigsEdit?", 0), 0u) << link;
    // The editor's Cancel goes back to that page with the search.
    r = post("/US/Ann%20Lee/PerDirConfigsEdit?0,1", "/Forms/PerDirConfigsEdit", "Submit=Cancel");
    EXPECT_EQ(location(r), "/US/Ann%20Lee/PerDirConfigs?1,1");
    // Page 7 of 23 entries shows page 2; mode 0 starts afresh.
    r = get("/US/Ann%20Lee/PerDirConfigs?1,7");
    // The search has 21 matches, so page 7 falls back to 20 / 10 = 2, which holds the single row
    // 21.
    EXPECT_NE(r.body.find("<b>21-21 of 21</b>"), std::string::npos);
    r = get("/US/Ann%20Lee/PerDirConfigs?0,7");
    // Mode 0 drops both the search in the URL and the page number 7, so the full book is shown
    // from its first row.
    EXPECT_NE(r.body.find("<b>1-10 of 23</b>"), std::string::npos);
    EXPECT_NE(r.body.find("(23 Contacts)"), std::string::npos);
}

TEST_F(PbPages, SavingAContactMovesItsSpeedDialAndDeleteRemovesCheckedRows) {
    const uint32_t id = add("Ann", "Lee", "5550101");
    ASSERT_EQ(spddial_add_entry(5, id, 0), 0);
    const std::string page = "/PerDirConfigsEdit?" + std::to_string(id) + ",0";
    EXPECT_NE(get(page).body.find("(Edit Contact)"), std::string::npos);
    // In a form body "+" means a blank, so the number's own plus is sent as %2B. The filter then
    // strips the blanks, brackets and dash.
    site::Response r = post(page, "/Forms/PerDirConfigsEdit",
                            "Hidden=" + std::to_string(id) +
                                "&FirstName=Ann&LastName=Lee&WorkPhone=%2B1+(555)+123-4567"
                                "&WorkPhoneSpeedDial=6&DefaultPhoneButtonGroup=1&Submit=Save");
    EXPECT_EQ(location(r), "/StatusMessage?18,0");
    PerDirRecord rec{};
    ASSERT_EQ(perdir_get_info_by_item_id(id, &rec), 1);
    EXPECT_STREQ(rec.phone[0], "+15551234567");
    EXPECT_EQ(rec.speedDial[0], 6);
    // The old key must be free again: going from 5 to 6 has to delete as well as add.
    EXPECT_EQ(spddial_get_entry(5, nullptr, nullptr), 0);

    ASSERT_NE(add("Bob", "Ray", "2"), 0u);
    ASSERT_NE(add("Cy", "Ng", "3"), 0u);
    // The checkbox numbers are row positions on the shown page, not entry ids. Rows 0 and 2 of
    // three are checked, so one contact stays.
    r = post("/PerDirConfigs?0,0", "/Forms/PerDirConfigs",
             "PerDirCheckbox0=on&PerDirCheckbox2=on&Submit=Delete");
    EXPECT_EQ(location(r), "/PerDirConfigs?1,0");
    EXPECT_EQ(perdir_get_count_sorted_item(0), 1);
    EXPECT_EQ(perdir_get_info_by_item_id(id, &rec), 0) << "Ann was row 0";
}

TEST_F(PbPages, ThePopUpShowsItsPageAndReservesVoicemail) {
    const uint32_t id = add("Ann", "Lee", "5550101");
    ASSERT_EQ(spddial_add_entry(93, id, 0), 0);
    // Page 11 is brought down to 10, which starts at 91 and ends at 99, as 100 is no valid speed
    // dial. Entry 93 therefore shows its owner there.
    site::Response r = get("/SpeedDialSelection?11,2");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("value=\"91\""), std::string::npos);
    EXPECT_NE(r.body.find("value=\"99\""), std::string::npos);
    EXPECT_EQ(r.body.find("value=\"100\""), std::string::npos);
    EXPECT_NE(r.body.find("Ann Lee</td><td><img src=\"/Images/icon_work\""), std::string::npos);
    EXPECT_NE(r.body.find("icon_next_page_off"), std::string::npos);
    r = get("/SpeedDialSelection?0,2");
    EXPECT_NE(r.body.find("value=\"1\" onclick=\"select_this(this)\" disabled>"), std::string::npos);
    EXPECT_NE(r.body.find("Voicemail"), std::string::npos);
    EXPECT_NE(r.body.find("(reserved)"), std::string::npos);
    // The posted page 0 wins over the 3 in the page's URL and is raised to 1; the phone type 2
    // comes back as the second number.
    r = post("/SpeedDialSelection?3,2", "/Forms/speeddialSelection", "InputPhoneType=2&PageNumber=0");
    EXPECT_EQ(location(r), "/SpeedDialSelection?1,2");
}

}  // namespace
