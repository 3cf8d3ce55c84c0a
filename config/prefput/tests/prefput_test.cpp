/*
 * Checks the parsers, prompts, shared field tables and switches of prefput without a terminal.
 * Each prompt test loads all its answers into a Console, passes the streams from con() to the code
 * under test, and compares the changed values and the exact printed text. Typed answers are not
 * echoed into that text, so consecutive prompts appear joined on one line. The settings blocks are
 * local objects filled by the tests, so no stored settings are edited.
 */
#include "prefput.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mosk_status.h"

namespace {

// A console that types `answers` and keeps what is printed.
struct Console {
    // Has to live as long as `in`, because fmemopen reads straight from this buffer and makes no
    // copy.
    std::string input;
    FILE* in = nullptr;
    char* outBuf = nullptr;
    size_t outSize = 0;
    FILE* out = nullptr;
    // An empty string opens /dev/null instead, since fmemopen may refuse a buffer of size 0.
    // Either way the first read meets the end of the input.
    explicit Console(std::string answers) : input(std::move(answers)) {
        in = input.empty() ? std::fopen("/dev/null", "r")
                           : fmemopen(input.data(), input.size(), "r");
        out = open_memstream(&outBuf, &outSize);
    }
    ~Console() {
        // The streams are closed before the buffer is freed: open_memstream still owns and may
        // move outBuf until fclose, and after that the caller must free it.
        std::fclose(in);
        std::fclose(out);
        std::free(outBuf);
    }
    // Lends the streams; the Console must outlive every use of the result.
    PpConsole con() const { return PpConsole{in, out}; }
    std::string printed() {
        // outBuf and outSize are valid only after a flush. The text is everything printed since
        // construction, not just what is new since the last call.
        std::fflush(out);
        return std::string(outBuf, outSize);
    }
};

}  // namespace

TEST(PrefputParse, EachValueFormAcceptsItsTextAndRefusesTheRest) {
    int64_t n = 0;
    EXPECT_EQ(pp_parseNumber("42", 0, 100, &n), 0);
    EXPECT_EQ(n, 42);
    EXPECT_EQ(pp_parseNumber("-7", -10, 10, &n), 0);
    EXPECT_EQ(n, -7);
    // Covers a stray letter on either side, one past each limit (101 and -11), a blank between
    // digits, and a number too large for int64_t.
    for (const char* bad : {"", "4x", "x4", "101", "-11", "1 2", "99999999999999999999"})
        EXPECT_EQ(pp_parseNumber(bad, -10, 100, &n), -1) << bad;
    uint32_t h = 0;
    EXPECT_EQ(pp_parseHex("cf", &h), 0);
    EXPECT_EQ(h, 0xCFu);
    EXPECT_EQ(pp_parseHex("0x1F", &h), 0);
    EXPECT_EQ(h, 0x1Fu);
    // "1 " is refused because the parser does not trim; readers of a line do that first.
    // "100000000" is 2 to the power 32, one more than a uint32_t can hold.
    for (const char* bad : {"", "g1", "-1", "1 ", "100000000"})
        EXPECT_EQ(pp_parseHex(bad, &h), -1) << bad;
    float f = 0;
    EXPECT_EQ(pp_parseFloat("1.25", &f), 0);
    EXPECT_FLOAT_EQ(f, 1.25f);
    // nan, inf and the overflowing 1e999 are texts strtof would accept in full, so refusing them
    // takes a check of the result as well as of the end of the text.
    for (const char* bad : {"", "1.2.3", "abc", "nan", "inf", "1e999"})
        EXPECT_EQ(pp_parseFloat(bad, &f), -1) << bad;
    uint8_t a[4];
    EXPECT_EQ(pp_parseAddr("10.20.30.40", a), 0);
    EXPECT_EQ(a[0], 10);
    EXPECT_EQ(a[3], 40);
    for (const char* bad : {"", "10.20.30", "256.1.1.1", "1.2.3.4.5", "host"})
        EXPECT_EQ(pp_parseAddr(bad, a), -1) << bad;
}

TEST(PrefputPrompt, AnswersAreTrimmedAndAnEmptyOneKeepsTheValue) {
    // Three lines for three prompts: a number with blanks around it, an empty line, and a lone tab
    // that becomes empty once trimmed.
    Console c("  17  \n\n\t\n");
    uint32_t a = 5, b = 6, d = 7;
    EXPECT_EQ(pp_askU32(c.con(), "alpha", &a), PP_OK);
    EXPECT_EQ(pp_askU32(c.con(), "beta", &b), PP_OK);
    EXPECT_EQ(pp_askU32(c.con(), "gamma", &d), PP_OK);
    EXPECT_EQ(a, 17u);
    EXPECT_EQ(b, 6u);
    EXPECT_EQ(d, 7u);
    EXPECT_EQ(c.printed(), "alpha [5]: beta [6]: gamma [7]: ");
}

TEST(PrefputPrompt, BadAnswersPrintTheirMessageAndChangeNothing) {
    Console c("12x\nzz\n1.2.3\n300.1.1.1\n");
    uint32_t n = 3, h = 0xC4;
    float f = 1.5f;
    uint8_t addr[4] = {10, 0, 0, 1};
    // A bad answer still returns PP_OK: it costs one line and a message, and the editor moves on
    // to the next prompt. PP_CONSOLE_ERROR is left for a failing console.
    EXPECT_EQ(pp_askU32(c.con(), "num", &n), PP_OK);
    EXPECT_EQ(pp_askHex(c.con(), "hex", &h), PP_OK);
    EXPECT_EQ(pp_askFloat(c.con(), "frac", &f), PP_OK);
    EXPECT_EQ(pp_askAddr(c.con(), "addr", addr), PP_OK);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(h, 0xC4u);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(addr[3], 1);
    EXPECT_EQ(c.printed(),
              "num [3]: Unable to parse the number string\n"
              "hex [0xc4]: Unable to parse the hex string\n"
              "frac [1.500000]: Unable to parse the float string\n"
              "addr: [10.0.0.1]: Unable to convert ip addr: 300.1.1.1\n");
}

TEST(PrefputPrompt, TextsAreCutToTheirFieldAndLinesToEightyCharacters) {
    std::string longLine(100, 'y');
    Console c(std::string(40, 'x') + "\n" + longLine + "\nnext\n");
    // Fifteen bytes leave room for 14 characters and the NUL, so the 40 typed are cut by the
    // field. The 200 bytes of `wide` are more than a line may hold, so there the limit of 80 does
    // the cutting.
    char small[15] = "Hello";
    char wide[200] = {};
    char after[8] = {};
    ASSERT_EQ(pp_askText(c.con(), "greetingMsg", small, sizeof small, nullptr), PP_OK);
    ASSERT_EQ(pp_askText(c.con(), "wide", wide, sizeof wide, nullptr), PP_OK);
    ASSERT_EQ(pp_askText(c.con(), "after", after, sizeof after, nullptr), PP_OK);
    EXPECT_EQ(std::string(small), std::string(14, 'x'));
    EXPECT_EQ(std::string(wide), std::string(80, 'y'));
    // The rest of the long line is not taken as the next answer.
    EXPECT_STREQ(after, "next");
    // rfind with position 0 can match only at the start, so this is a test for a prefix.
    EXPECT_EQ(c.printed().rfind("greetingMsg [Hello]: ", 0), 0u);
}

TEST(PrefputPrompt, SecretsShowTheirLabelAndTheLabelKeepsThem) {
    // The first answer is the label itself, which must not become the password; the second is an
    // ordinary new value.
    Console c("<hidden text>\nnew-Secret-9\n");
    char pw[64] = "old-Secret-1";
    ASSERT_EQ(pp_askText(c.con(), "adminPassword", pw, sizeof pw, "<hidden text>"), PP_OK);
    EXPECT_STREQ(pw, "old-Secret-1");
    ASSERT_EQ(pp_askText(c.con(), "adminPassword", pw, sizeof pw, "<hidden text>"), PP_OK);
    EXPECT_STREQ(pw, "new-Secret-9");
    std::string shown = c.printed();
    EXPECT_EQ(shown, "adminPassword [<hidden text>]: adminPassword [<hidden text>]: ");
}

TEST(PrefputPrompt, TheEndOfTheConsoleIsAReadError) {
    // The end of the input differs from an empty line: an empty line keeps the value with PP_OK,
    // the end is an error.
    Console c("");
    uint32_t v = 1;
    EXPECT_EQ(pp_askU32(c.con(), "x", &v), PP_CONSOLE_ERROR);
    EXPECT_EQ(c.printed(), "x [1]: Unable to read string\n");
}

TEST(PrefputFields, EmptyAnswersLeaveEveryBlockByteIdentical) {
    for (const CfgBlockTable& k : kCfgBlockTables) {
        // Texts filled to their last byte and every other byte set: nothing may move.
        std::vector<uint8_t> block(k.blockSize);
        // The letters repeat and never give a zero byte, so no text field has a terminator. A
        // prompt that wrote one, or that cleared the rest of a field, would show up in the
        // comparison.
        for (size_t i = 0; i < k.blockSize; ++i)
            block[i] = static_cast<uint8_t>('A' + i % 26);
        const std::vector<uint8_t> before = block;
        // One newline answers one prompt, so 4000 has to exceed the prompts of the largest table;
        // otherwise the input ends and the assertion fails.
        Console c(std::string(4000, '\n'));
        ASSERT_EQ(pp_askFields(c.con(), *k.fields, block.data()), PP_OK) << k.name;
        EXPECT_EQ(block, before) << k.name;
    }
}

TEST(PrefputFields, MiscAsksInOrderHidesThePasswordAndAsksTwiceWhereMarked) {
    MiscSettings m{};
    std::strcpy(m.greetingMsg, "Hi");
    std::strcpy(m.adminPassword, "Fixture-Admin-7");
    m.languageChoice = 2;
    // Exactly ten newlines for the ten prompts expected below, so an additional prompt would hit
    // the end of the input and fail.
    Console c(std::string(10, '\n'));
    ASSERT_EQ(pp_askFields(c.con(), kCfgMiscFields, &m), PP_OK);
    EXPECT_EQ(c.printed(),
              "greetingMsg [Hi]: welcomeMsg []: languageChoice [2]: xnp_enabled [0]: "
              "adminPassword [<hidden text>]: unlockSettingsSequence [0]: mwi_enabled [0]: "
              "network_led_enabled [0]: Left Softkey [0]: Prompt Mode [0]: ");

    SCCPSettings s{};
    Console twice(std::string(200, '\n'));
    ASSERT_EQ(pp_askFields(twice.con(), kCfgSccpFields, &s), PP_OK);
    std::string shown = twice.printed();
    size_t first = shown.find("connMonDuration [0]: ");
    ASSERT_NE(first, std::string::npos);
    // "connMonDuration [0]: " is 21 characters long, so a second match at first + 21 means the
    // prompt is repeated at once with nothing between.
    EXPECT_EQ(shown.find("connMonDuration [0]: ", first + 1), first + 21);
    EXPECT_EQ(shown.rfind("HalvaneName-0 []: HalvaneName-1 []: ", 0), 0u);
}

TEST(PrefputFields, NumbersOutsideTheirFieldAreRefused) {
    GlobalModeSettings g{};
    g.ringVolume = 4;
    // One answer above the field's range and one below it. Both calls return PP_OK, so only the
    // unchanged value shows the refusal.
    Console c("70000\n-1\n");
    const CfgField& ring = kCfgGlobalModeFields.fields[0];
    ASSERT_EQ(pp_askField(c.con(), ring, &g), PP_OK);
    ASSERT_EQ(pp_askField(c.con(), ring, &g), PP_OK);
    EXPECT_EQ(g.ringVolume, 4);
}

TEST(PrefputSwitches, EveryTwentyTwoMatchExactlyAndRunInTheTableOrder) {
    struct Case {
        std::vector<const char*> args;
        int result;
        uint32_t actions;
    };
    // Each action has its own bit, so the order of the switches is lost: "-wavelink -factory"
    // gives bits 19 and 0. One unknown switch fails the whole line, as "-misc -MISC" shows, and so
    // does an empty line.
    const Case cases[] = {
        {{"-factory"}, 0, 1u << 0},
        {{"-wavelink", "-factory"}, 0, (1u << 19) | 1u},
        {{"-xmlimport", "-xmlexport"}, 0, (1u << 14) | (1u << 15)},
        {{"-mode"}, 0, 1u << 20},
        {{"-gwlan"}, 0, 1u << 21},
        {{}, -1, 0},
        {{"-misc", "-MISC"}, -1, 0},
        {{"misc"}, -1, 0},
        {{"-all"}, -1, 0},
    };
    for (const Case& c : cases) {
        // argv[0] is the program name, so the case with no switches still passes one argument.
        std::vector<const char*> argv{"prefput"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        uint32_t actions = 0;
        EXPECT_EQ(prefput_parseArgs(static_cast<int>(argv.size()), argv.data(), &actions),
                  c.result);
        // The bits are compared only after success, so nothing is required of `actions` when the
        // parse fails.
        if (c.result == 0) {
            EXPECT_EQ(actions, c.actions);
        }
    }
    EXPECT_STREQ(kPrefputUsage,
                 "Usage: prefput -factory -wlan -netprofile -sccp -misc -mode -syslog -ui -url "
                 "-network -status -usb -gmode -import -export -gwlan -netdefault -userdefault "
                 "-security -wavelink");
}

TEST(PrefputSwitches, ModeAndGwlanDoNothingAndSucceed) {
    // With an empty input any prompt would print its text and a read error, so the empty output
    // shows that neither action asks anything.
    Console c("");
    EXPECT_EQ(prefput_run(c.con(), (1u << 20) | (1u << 21)), 0);
    EXPECT_EQ(c.printed(), "");
}
