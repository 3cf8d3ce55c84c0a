// The phone book pages' rules: display names, the search's URL state, paging, the editor's
// phone and speed-dial fields, the pop-up's page and the export's URL.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "pb_priv.h"

namespace {

// Checks the phone book's plain rules directly, with no engine or store. Most tests walk a table
// of inputs and expected results, and SCOPED_TRACE names the row that failed. This helper builds a
// zeroed record with just the four name fields, which the display-name test passes to
// pbDisplayLines and pbDisplayName.
PerDirRecord contact(const char* first, const char* last, const char* nick, const char* company) {
    PerDirRecord r{};
    std::snprintf(r.firstName, sizeof r.firstName, "%s", first);
    std::snprintf(r.lastName, sizeof r.lastName, "%s", last);
    std::snprintf(r.nickname, sizeof r.nickname, "%s", nick);
    std::snprintf(r.company, sizeof r.company, "%s", company);
    return r;
}

TEST(PbDisplayName, TheFieldsPresentAndTheMatchFlagsGiveBothLines) {
    struct Case {
        const char *first, *last, *nick, *company;
        const char* flags;   // first, last, nickname, company
        const char *line1, *line2;
    } const cases[] = {
        {"Ann", "Lee", "", "", "0000", "Ann Lee", ""},
        {"Ann", "", "", "", "0000", "Ann", ""},
        {"", "Lee", "", "", "0000", "Lee", ""},
        {"", "", "Annie", "", "0000", "Annie", ""},
        {"", "", "", "Acme", "0000", "Acme", ""},
        {"", "", "Annie", "Acme", "0000", "Annie", ""},
        {"Ann", "Lee", "Annie", "", "0000", "Ann Lee", ""},
        {"Ann", "Lee", "Annie", "", "0010", "Ann Lee", "Annie"},
        {"Ann", "Lee", "Annie", "", "1010", "Ann Lee", ""},
        {"Ann", "Lee", "", "Acme", "0001", "Ann Lee", "Acme"},
        {"Ann", "Lee", "", "Acme", "0101", "Ann Lee", ""},
        {"Ann", "Lee", "Annie", "Acme", "0011", "Ann Lee", "Annie"},
        {"Ann", "", "Annie", "Acme", "0001", "Ann", "Acme"},
        {"", "", "", "", "0000", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.first) + "|" + c.last + "|" + c.nick + "|" + c.company + " " +
                     c.flags);
        const PerDirRecord r = contact(c.first, c.last, c.nick, c.company);
        uint8_t m[4];
        // Position in the flags string is the index into the match array, so the string must keep
        // the order first, last, nickname, company.
        for (int i = 0; i < 4; i++)
            m[i] = c.flags[i] == '1';
        std::string l1, l2;
        pbDisplayLines(r, m, l1, l2);
        EXPECT_EQ(l1, c.line1);
        EXPECT_EQ(l2, c.line2);
        const std::string shown = pbDisplayName(r, m);
        // The joined text can be compared without escaping because no name in the table holds a
        // markup character.
        EXPECT_EQ(shown, l2.empty() ? l1 : l1 + "<br />" + l2);
    }
    // Markup in a name is escaped once; each line keeps 128 characters.
    const uint8_t none[4] = {};
    EXPECT_EQ(pbDisplayName(contact("<b>&x", "", "", ""), none), "&lt;b&gt;&amp;x");
    std::string l1, l2;
    const uint8_t nick[4] = {0, 0, 1, 0};
    PerDirRecord r = contact(std::string(63, 'a').c_str(), std::string(63, 'b').c_str(),
                             "n", "");
    pbDisplayLines(r, nick, l1, l2);
    EXPECT_EQ(l1.size(), 127u);
    EXPECT_EQ(l2, "n");
}

// Each row is checked in both directions. "100%" shows that the escape sign is itself escaped, and
// the two bytes c3 a9 show that a character outside ASCII is encoded byte by byte.
TEST(PbUrlState, ASearchTravelsEncodedAndComesBackWhole) {
    struct Case {
        std::string plain;
        std::string encoded;
    } const cases[] = {
        {"Ann Lee", "Ann%20Lee"},
        {"100%", "100%25"},
        {"a/b?c", "a%2fb%3fc"},
        {"C\xc3\xa9line", "C%c3%a9line"},
        {"\x01", "%01"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        EXPECT_EQ(pbEncodeState(c.plain), c.encoded);
        std::string back;
        EXPECT_TRUE(pbDecodeState(c.encoded, back));
        EXPECT_EQ(back, c.plain);
    }
    // The first two end before both digits are there; the other two hold a character that is not
    // hexadecimal.
    for (const char* bad : {"%", "%2", "%zz", "a%g1"}) {
        SCOPED_TRACE(bad);
        // Starting from "x" proves that a failure clears the output; "a%g1" also proves that the
        // "a" decoded before the error is dropped.
        std::string back = "x";
        EXPECT_FALSE(pbDecodeState(bad, back));
        EXPECT_EQ(back, "");
    }
    EXPECT_EQ(pbPrefix("Ann%20Lee"), "/US/Ann%20Lee");
    EXPECT_EQ(pbPrefix(""), "");
}

// Queries read mode, then page. {1, 2} of 20 entries would start at 20, past the last, so it shows
// page 1 from 10. {4} has no mode, which counts as 1, and ends on page 2. An empty query means
// page 1, the second page, not page 0.
TEST(PbPaging, PagesPastTheEndShowTheLastAndModeZeroStartsAfresh) {
    struct Case {
        std::vector<uint32_t> query;
        int entries;
        int page, first;
        bool keep;
    } const cases[] = {
        {{1, 7}, 23, 2, 20, true}, {{1, 0}, 23, 0, 0, true},   {{1, 2}, 23, 2, 20, true},
        {{1, 1}, 23, 1, 10, true}, {{0, 5}, 23, 0, 0, false},  {{1, 3}, 0, 0, 0, false},
        {{1, 2}, 20, 1, 10, true}, {{9, 1, 1}, 23, 1, 10, true}, {{4}, 23, 2, 20, true},
        {{}, 23, 1, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.query) + " of " + std::to_string(c.entries));
        // For the empty query data() may be null; the count of 0 keeps pbPlanPage from reading it.
        const PbPaging p = pbPlanPage(c.query.data(), static_cast<int>(c.query.size()), c.entries);
        EXPECT_EQ(p.page, c.page);
        EXPECT_EQ(p.first, c.first);
        EXPECT_EQ(p.keepSearch, c.keep);
    }
}

TEST(PbEditor, PhoneAndSpeedDialFieldsKeepWhatTheRecordHolds) {
    EXPECT_EQ(pbFilterPhone("+1 (555) 123-4567"), "+15551234567");
    EXPECT_EQ(pbFilterPhone("*86#"), "*86#");
    // 31 characters are kept, which leaves room for the terminator in the record's field.
    EXPECT_EQ(pbFilterPhone(std::string(40, '7').c_str()), std::string(31, '7'));
    EXPECT_EQ(pbFilterPhone("abc"), "");
    // Values above 99 give 0, the same as no speed dial. The row of nineteen nines is cut to
    // fifteen digits and is still far too large.
    struct Speed {
        const char* typed;
        uint32_t value;
    } const speeds[] = {{"7a", 7}, {"150", 0}, {"99", 99}, {"", 0}, {"x", 0}, {" 5 ", 5},
                        {"0012", 12}, {"9999999999999999999", 0}};
    for (const Speed& s : speeds) {
        SCOPED_TRACE(s.typed);
        EXPECT_EQ(pbSpeedDialValue(s.typed), s.value);
    }
    // A new entry never removes, as it owns no speed dial yet. For an existing one, {5, 6} without
    // a number removes 5 and adds nothing, since a speed dial needs a number to call.
    struct Plan {
        uint32_t before, after;
        bool number, isNew;
        bool remove, add;
    } const plans[] = {
        {5, 6, true, false, true, true},   {5, 5, true, false, false, false},
        {0, 7, true, false, false, true},  {0, 7, false, false, false, false},
        {5, 0, true, false, true, false},  {5, 6, false, false, true, false},
        {0, 7, true, true, false, true},   {0, 7, false, true, false, false},
        {0, 0, true, true, false, false},
    };
    for (const Plan& p : plans) {
        SCOPED_TRACE(std::to_string(p.before) + "->" + std::to_string(p.after));
        const PbSpeedPlan got = pbSpeedDialPlan(p.before, p.after, p.number, p.isNew);
        EXPECT_EQ(got.remove, p.remove);
        EXPECT_EQ(got.add, p.add);
    }
}

// {4} is a lone phone number, so the page falls back to 1.
TEST(PbPopup, ThePageIsKeptFromOneToTenAndTheExportGoesThroughFs) {
    struct Case {
        std::vector<uint32_t> query;
        uint32_t page, phone;
    } const cases[] = {{{11, 2}, 10, 2}, {{0, 3}, 1, 3}, {{4, 1}, 4, 1}, {{4}, 1, 4}, {{}, 1, 0}};
    for (const Case& c : cases) {
        // The 99 is there to be overwritten: the empty query must set the phone to 0 rather than
        // leave it alone.
        uint32_t phone = 99;
        EXPECT_EQ(pbSpeedPage(c.query.data(), static_cast<int>(c.query.size()), &phone), c.page);
        EXPECT_EQ(phone, c.phone);
    }
    // The first five characters, "/var/", give way to "/FS/"; a path without "/var" comes back
    // unchanged.
    EXPECT_EQ(pbExportUrl("/var/log/perdir_1.xml"), "/FS/log/perdir_1.xml");
    EXPECT_EQ(pbExportUrl("/tmp/perdir_1.csv"), "/tmp/perdir_1.csv");
}

}  // namespace
