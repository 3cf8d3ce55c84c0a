#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

#include "ph_site.h"

namespace {

class SiteText : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// DSCP names: EF, assured forwarding, class selectors, default, and the
// classes and odd codes that have no name.
TEST_F(SiteText, DscpNamesFollowTheClassAndDropPrecedence) {
    const struct {
        uint32_t tos;
        const char* name;
    } cases[] = {{0xB8, "EF"},           {0x28, "AF11"},         {0x20, "CS1"},
                 {0xA8, "Unknown(42)"},  {0x00, "Default"},      {0x04, "Unknown(1)"},
                 {0x88, "AF41"},         {0x58, "AF23"},         {0xE0, "CS7"},
                 {0x9C, "Unknown(39)"}};
    for (const auto& k : cases) {
        char buf[16];
        EXPECT_STREQ(dscpName(buf, k.tos), k.name) << std::hex << k.tos;
    }
}

SiteDate date(int day, int month, int year, int hours, int minutes, int seconds = 0) {
    return SiteDate{seconds, minutes, hours, day, month, year};
}

// The pattern letters give the date's fields; others are copied, and a
// backslash copies the next letter as it is.
TEST_F(SiteText, FormatDateReplacesEachLetterOfThePattern) {
    const struct {
        const char* pattern;
        SiteDate d;
        const char* text;
    } cases[] = {
        {"d M Y H:i", date(3, 2, 2007, 9, 5), "03 Feb 2007 09:05"},
        {"h a A", date(1, 1, 2020, 0, 0), "12 a A"},
        {"h a A", date(1, 1, 2020, 12, 0), "12 p P"},
        {"h a", date(1, 1, 2020, 11, 59), "11 a"},
        {"h A", date(1, 1, 2020, 23, 1), "11 P"},
        {"[M][F]", date(1, 0, 2020, 0, 0), "[   ][   ]"},
        {"[M][F]", date(1, 13, 2020, 0, 0), "[   ][   ]"},
        {"F y m D s S I", date(9, 12, 2099, 1, 2, 3), "December 99 12 09 03 03 02"},
        {"\\d\\\\d-", date(7, 5, 2021, 0, 0), "d\\07-"},
        {"x\\", date(7, 5, 2021, 0, 0), "x"},
    };
    for (const auto& k : cases) {
        char buf[64];
        EXPECT_STREQ(formatDate(k.pattern, buf, sizeof buf, &k.d), k.text) << k.pattern;
    }
    char small[5];
    const SiteDate d = date(3, 2, 2007, 9, 5);
    EXPECT_STREQ(formatDate("d M Y", small, sizeof small, &d), "03 F");
}

// Each field at its limit converts and one past it gives -1; a day past the
// month's end is carried into the next month.
TEST_F(SiteText, DateToTimeTakesFieldsUpToTheirLimits) {
    const SiteDate y2k = date(1, 1, 2000, 0, 0);
    const time_t base = dateToTime(&y2k);
    EXPECT_EQ(base, 946684800);
    const struct {
        SiteDate d;
        bool ok;
    } cases[] = {
        {date(1, 1, 2000, 23, 59, 59), true}, {date(1, 1, 2000, 24, 0, 0), false},
        {date(1, 1, 2000, 0, 60, 0), false},  {date(1, 1, 2000, 0, 0, 60), false},
        {date(31, 1, 2000, 0, 0), true},      {date(32, 1, 2000, 0, 0), false},
        {date(0, 1, 2000, 0, 0), false},      {date(1, 12, 2000, 0, 0), true},
        {date(1, 13, 2000, 0, 0), false},     {date(1, 0, 2000, 0, 0), false},
        {date(1, 1, 1901, 0, 0), true},       {date(1, 1, 1900, 0, 0), false},
        {date(1, 1, 3000, 0, 0), true},       {date(1, 1, 3001, 0, 0), false},
        {date(1, 1, 2000, -1, 0), false},
    };
    for (const auto& k : cases) {
        const time_t t = dateToTime(&k.d);
        if (!k.ok) {
            EXPECT_EQ(t, -1) << k.d.day << "." << k.d.month << "." << k.d.year << " " << k.d.hours
                             << ":" << k.d.minutes << ":" << k.d.seconds;
            continue;
        }
        if (sizeof(time_t) < 8 && (k.d.year < 1902 || k.d.year > 2037))
            continue;   // outside a 32-bit time
        EXPECT_NE(t, -1) << k.d.year;
    }
    const SiteDate feb31 = date(31, 2, 2007, 10, 0);
    const SiteDate mar3 = date(3, 3, 2007, 10, 0);
    EXPECT_EQ(dateToTime(&feb31), dateToTime(&mar3));
    SiteDate back{};
    timeToDate(dateToTime(&feb31), &back);
    EXPECT_EQ(back.day, 3);
    EXPECT_EQ(back.month, 3);
    EXPECT_EQ(back.year, 2007);
    EXPECT_EQ(back.hours, 10);
}

// A time that local time cannot hold gives all six fields zero.
TEST_F(SiteText, TimeToDateOfATimeThatCannotBeConvertedIsAllZero) {
    if (sizeof(time_t) < 8)
        GTEST_SKIP() << "every 32-bit time converts";
    SiteDate d = date(1, 2, 3, 4, 5, 6);
    timeToDate(std::numeric_limits<time_t>::max(), &d);
    EXPECT_EQ(d.seconds + d.minutes + d.hours + d.day + d.month + d.year, 0);
}

// Only the exact month names have numbers; numbers outside 1..12 have
// three blanks for a name.
TEST_F(SiteText, MonthNumbersOfExactNamesOnly) {
    const struct {
        const char* name;
        int n;
    } cases[] = {{"January", 1}, {"December", 12}, {"june", 0},   {"Jun", 0},
                 {"June ", 0},   {"", 0},          {"Junee", 0}, {"September", 9}};
    for (const auto& k : cases)
        EXPECT_EQ(monthNumber(k.name), k.n) << k.name;
    EXPECT_STREQ(monthName(0), "   ");
    EXPECT_STREQ(monthName(13), "   ");
    EXPECT_STREQ(monthName(5), "May");
}

// Addresses: trimmed, empty gives 0, and a text that is not a whole
// address gives 0; formatIp writes the word's bytes in memory order.
TEST_F(SiteText, ParseIpAddrTrimsAndRefusesIncompleteAddresses) {
    in_addr a{};
    inet_pton(AF_INET, "10.0.0.1", &a);
    EXPECT_EQ(parseIpAddr(""), 0u);
    EXPECT_EQ(parseIpAddr("   "), 0u);
    EXPECT_EQ(parseIpAddr(" 10.0.0.1 "), a.s_addr);
    EXPECT_EQ(parseIpAddr("10.0.0.1x"), 0u);
    char buf[16];
    EXPECT_STREQ(formatIp(buf, a.s_addr), "10.0.0.1");
    char text[] = " \t a b \n";
    EXPECT_STREQ(trimSpaces(text), "a b");
    // inet_aton takes the short forms: "1.2.3" is 1.2.0.3.
    inet_pton(AF_INET, "1.2.0.3", &a);
    EXPECT_EQ(parseIpAddr("1.2.3"), a.s_addr);
}

}  // namespace
