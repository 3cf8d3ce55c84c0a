/*
 * Checks the line splitter and the option parser on in-memory data, with no kernel log. The
 * splitter tests pass a list through ctx, let collect fill it with priority and text pairs, and
 * compare it with the expected lines; two of them also look at what stays in the carry.
 */
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kmsg_core.h"

namespace {

using Lines = std::vector<std::pair<int, std::string>>;

// Copies the text into a string, since the pointer refers to a buffer that km_feed clears after
// the callback.
void collect(int pri, const char* line, void* ctx) {
    static_cast<Lines*>(ctx)->emplace_back(pri, line);
}

}  // namespace

TEST(KmSplit, PrioritiesAndDefault) {
    KmSplitter s;
    Lines got;
    // 9999 is above 1023, so that line falls back to 6 but still loses its prefix. "<a>" has no
    // digit after the bracket, so it stays part of the text.
    std::string read = "<3>disk on fire\n<7>debug chatter\nplain line\n<12>x\n<9999>big\n<a>odd\n";
    EXPECT_EQ(km_feed(s, read.data(), read.size(), collect, &got), 6);
    Lines want{{3, "disk on fire"}, {7, "debug chatter"}, {6, "plain line"},
               {12, "x"},           {6, "big"},          {6, "<a>odd"}};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(s.carry.empty());
}

TEST(KmSplit, APartialLineWaitsForTheNextRead) {
    // Cut at every position of the same text: the lines come out the same.
    const std::string text = "<4>first line\n<6>second\n";
    // The first and last cuts make one of the reads empty. A cut inside "<4>" shows that the
    // prefix is parsed once the line is complete.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        KmSplitter s;
        Lines got;
        km_feed(s, text.data(), cut, collect, &got);
        km_feed(s, text.data() + cut, text.size() - cut, collect, &got);
        Lines want{{4, "first line"}, {6, "second"}};
        EXPECT_EQ(got, want) << "cut at " << cut;
    }
}

TEST(KmSplit, AnEndlessLineIsPassedOnInPieces) {
    KmSplitter s;
    Lines got;
    // 8202 bytes without a newline: two pieces of 4096 are passed on and 10 bytes stay in the
    // carry.
    std::string big(kKmCarryMax * 2 + 10, 'k');
    km_feed(s, big.data(), big.size(), collect, &got);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].second.size(), kKmCarryMax);
    EXPECT_EQ(s.carry.size(), 10u);
}

// An invalid -c is accepted and leaves -1, whereas an invalid -s fails the whole parse.
TEST(KmOptionsTest, ConsoleLevelsOutsideOneToEightAreIgnored) {
    struct Case {
        std::vector<const char*> args;
        bool ok;
        int level, console;
        bool fg;
    } cases[] = {
        {{}, true, 3, -1, false},
        {{"-s", "7", "-c", "5", "-n"}, true, 7, 5, true},
        {{"-c", "8"}, true, 3, 8, false},
        {{"-c", "9"}, true, 3, -1, false},
        {{"-c", "10"}, true, 3, -1, false},
        {{"-c", "0"}, true, 3, -1, false},
        {{"-s", "8"}, false, 0, 0, false},
        {{"-s", "x"}, false, 0, 0, false},
        {{"-z"}, false, 0, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv{const_cast<char*>("kmsgpump")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        argv.push_back(nullptr);
        KmOptions o;
        std::string err;
        // The closing null is not counted in argc.
        int rc = km_parseOptions(static_cast<int>(argv.size() - 1), argv.data(), o, err);
        ASSERT_EQ(rc == 0, c.ok) << err;
        // After a failure the options are not compared, so the numbers in those rows have no
        // effect.
        if (!c.ok)
            continue;
        EXPECT_EQ(o.level, c.level);
        EXPECT_EQ(o.consoleLevel, c.console);
        EXPECT_EQ(o.foreground, c.fg);
    }
}
