// The stand-in GUI's answers to the web server: the credentials and their lock-out, the
// screenshot, and the command language, with the keys caught before dialcore's queue.
#include "gui_http.h"
#include "gui_screen.h"
#include "gui_sim.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs guiHttp_answer against fake callbacks, and guiCommand_parse on its own. The fixture's SetUp
// resets the file-scope globals and fills a GuiHttpService whose function pointers read and write
// them; a test then changes a global or a service field and sends a request, mostly through ask.
// Keys the service accepts land in gSent in order, so a test can compare the returned code, the
// answer text and that list. Code 7 means the pair was refused and comes with no answer text,
// while a faulty command still returns 0 and reports its error in the XML.
struct SentKey {
    uint32_t event, value;
    std::string text;
    bool hasText;
    bool operator==(const SentKey&) const = default;
};

// One test at a time uses these through the service's plain function pointers.
std::vector<SentKey> gSent;
int gRefuseFrom = -1;  // the index of the first key the queue refuses, -1 none
int gDelivered = 0;
// The service reads its time from here, so the lock-out tests step the clock by hand and need no
// sleeping.
uint64_t gNow = 1000;
const char* gPassword = "S3cret-pw";
std::string gKeysCard;

int sendKey(uint32_t event, uint32_t value, const char* text) {
    // The limit is compared with the number of keys already recorded: with 1, the first key is
    // taken and the second gets -3.
    if (gRefuseFrom >= 0 && static_cast<int>(gSent.size()) >= gRefuseFrom)
        return -3;
    // A null text and an empty one are both stored as "", so hasText keeps them apart for the
    // comparison.
    gSent.push_back({event, value, text ? text : "", text != nullptr});
    return 0;
}

int password(char* out, size_t size) {
    // A null gPassword is the failing lookup, while an empty string succeeds and yields an empty
    // password. The two cases must stay distinct because both are tested.
    if (!gPassword)
        return -1;
    snprintf(out, size, "%s", gPassword);
    return 0;
}

void screen(GuiScreen* s) {
    *s = GuiScreen{};
    s->title = "Bob";
    s->items = {"1001", "1002"};
    s->highlight = 1;
}

class GuiHttp : public ::testing::Test {
protected:
    void SetUp() override {
        gSent.clear();
        gRefuseFrom = -1;
        gDelivered = 0;
        gNow = 1000;
        gPassword = "S3cret-pw";
        // This card is what the pick commands look their ids up in, so KEY_5 and Dial in the tests
        // depend on its items.
        gKeysCard = guiSim_ownKeyCard("card=newonkeys");
        svc.user = "admin";
        svc.password = password;
        svc.screen = screen;
        svc.keysCard = [] { return gKeysCard; };
        svc.sendKey = sendKey;
        svc.keyDelivered = [] { ++gDelivered; };
        svc.nowMs = [] { return gNow; };
    }

    // The code and the answer's text of one request with Execute's room.
    uint32_t ask(const char* command, std::string* out = nullptr, const char* user = "admin",
                 const char* pw = "S3cret-pw") {
        char answer[999];
        // The start value is larger than the 999-byte buffer, so an answer that leaves the length
        // unset fails the check below.
        size_t length = 12345;
        const uint32_t code = guiHttp_answer(&svc, command, user, pw, answer, sizeof answer, &length);
        EXPECT_LE(length, sizeof answer);
        // A length beyond the buffer is taken as 0, so a failed check above does not turn into a
        // read past the array.
        if (out)
            out->assign(answer, length > sizeof answer ? 0 : length);
        if (code == 7) {
            EXPECT_EQ(length, 0u) << command;
        }
        return code;
    }

    GuiHttpService svc;
};

// The wrong rows come close to the right pair: one character short, one too many, another case, a
// trailing blank, an empty half. The comparison therefore has to be exact over the full length.
TEST_F(GuiHttp, OnlyTheGivenPairIsAnswered) {
    struct Row {
        const char* user;
        const char* password;
        uint32_t code;
    } rows[] = {
        {"admin", "S3cret-pw", 0},  {"admin", "S3cret-p", 7},   {"admin", "S3cret-pw2", 7},
        {"admin", "s3cret-pw", 7},  {"Admin", "S3cret-pw", 7},  {"admin ", "S3cret-pw", 7},
        {"", "S3cret-pw", 7},       {"admin", "", 7},           {"", "", 7},
    };
    for (const Row& r : rows) {
        SetUp();  // a fresh lock-out count for each
        EXPECT_EQ(ask("key 3", nullptr, r.user, r.password), r.code) << r.user << "/" << r.password;
        // The code alone is not enough: a refused pair must also leave the queue untouched, and
        // the right one must send exactly one key.
        EXPECT_EQ(gSent.size(), r.code == 0 ? 1u : 0u) << r.user << "/" << r.password;
    }
}

TEST_F(GuiHttp, NoPairToCheckAgainstRefusesEveryone) {
    svc.user = nullptr;
    EXPECT_EQ(ask("key 3"), 7u);
    svc.user = "";
    // Here the request's user equals the service's and the password is right, yet it is refused:
    // an empty configured user matches nobody. The empty password further down follows the same
    // rule.
    EXPECT_EQ(ask("key 3", nullptr, "", "S3cret-pw"), 7u);
    svc.user = "admin";
    gPassword = nullptr;   // no stored password and no product default
    EXPECT_EQ(ask("key 3", nullptr, "admin", ""), 7u);
    gPassword = "";
    EXPECT_EQ(ask("key 3", nullptr, "admin", ""), 7u);
    EXPECT_TRUE(gSent.empty());
}

TEST_F(GuiHttp, FiveWrongPairsLockEveryoneOutFor30Seconds) {
    for (int i = 0; i < GUI_HTTP_FAILS_MAX; ++i) {
        gNow = 1000 + 1000 * static_cast<uint64_t>(i);
        EXPECT_EQ(ask("key 3"), 0u);   // a right pair between does not end the count
        EXPECT_EQ(ask("key 3", nullptr, "admin", "guess"), 7u);
    }
    // The lock is counted from the last wrong pair. It still holds one millisecond before
    // GUI_HTTP_LOCK_MS has passed and is gone exactly at it, and the refused requests in between
    // do not lengthen it.
    const uint64_t last = gNow;
    EXPECT_EQ(ask("key 3"), 7u);
    gNow = last + GUI_HTTP_LOCK_MS - 1;
    EXPECT_EQ(ask("key 3"), 7u);
    gNow = last + GUI_HTTP_LOCK_MS;
    EXPECT_EQ(ask("key 3"), 0u);
    // One right key went through in each round and one after the lock; those sent while locked
    // left nothing.
    EXPECT_EQ(gSent.size(), static_cast<size_t>(GUI_HTTP_FAILS_MAX) + 1);
}

TEST_F(GuiHttp, WrongPairsSpreadOverMoreThanAMinuteDoNotLock) {
    for (int i = 0; i < 2 * GUI_HTTP_FAILS_MAX; ++i) {
        EXPECT_EQ(ask("key 3", nullptr, "admin", "guess"), 7u);
        // With a maximum of 5 the step is a third of the window, so no window holds five wrong
        // pairs although ten are made in all.
        gNow += GUI_HTTP_FAIL_WINDOW_MS / (GUI_HTTP_FAILS_MAX - 2);
    }
    EXPECT_EQ(ask("key 3"), 0u);
}

TEST_F(GuiHttp, ScreenshotIsTheKeptScreensBmp) {
    // The buffer is exactly as large as the picture, so an exact fit has to be accepted.
    std::vector<uint8_t> got(GUI_SCREEN_BMP_BYTES), want(GUI_SCREEN_BMP_BYTES);
    size_t length = 0;
    EXPECT_EQ(guiHttp_answer(&svc, "Screenshot", "admin", "S3cret-pw",
                             reinterpret_cast<char*>(got.data()), got.size(), &length),
              0u);
    EXPECT_EQ(length, static_cast<size_t>(GUI_SCREEN_BMP_BYTES));
    GuiScreen s;
    screen(&s);
    // The expected bytes come from the same fake screen and the same drawing function, so this
    // checks that the picture passes through unchanged, not how it is drawn.
    guiScreen_bmp(s, want.data(), want.size());
    EXPECT_EQ(got, want);
    EXPECT_EQ(guiHttp_answer(&svc, "Screenshot", "admin", "wrong",
                             reinterpret_cast<char*>(got.data()), got.size(), &length),
              7u);
    // The length still held the picture's size from the first call, so a refusal has to set it
    // back to 0.
    EXPECT_EQ(length, 0u);

    // Posted to Execute, whose answer has no room for it: an error, no picture.
    std::string out;
    EXPECT_EQ(ask("Screenshot", &out), 0u);
    EXPECT_EQ(out, "<ExecuteResponse done=\"0\"><Error line=\"1\">the picture does not fit this "
                   "answer</Error></ExecuteResponse>");
}

TEST_F(GuiHttp, KeysReachTheQueueAsGuictlSendsThem) {
    std::string out;
    // The four lines cover both line ends, decimal and hexadecimal numbers with either x, and a
    // missing value read as 0. Blanks inside and at the end of the text are kept, and the final
    // newline does not start a fifth line.
    EXPECT_EQ(ask("key 3\nkey 0x17 53\r\nkey 43 1 http://10.77.0.1/menu  x \nkey 0X0e 0\n", &out),
              0u);
    EXPECT_EQ(out, "<ExecuteResponse done=\"4\"/>");
    EXPECT_EQ(gSent, (std::vector<SentKey>{{3, 0, "", false},
                                           {0x17, 53, "", false},
                                           {43, 1, "http://10.77.0.1/menu  x ", true},
                                           {0x0E, 0, "", false}}));
    EXPECT_EQ(gDelivered, 4);
}

TEST_F(GuiHttp, PickPressesTheKeptKeysCardsItem) {
    std::string out;
    EXPECT_EQ(ask("pick KEY_5\npick Dial\nkey 5", &out), 0u);
    EXPECT_EQ(out, "<ExecuteResponse done=\"3\"/>");
    EXPECT_EQ(gSent, (std::vector<SentKey>{{0x17, '5', "", false}, {0x03, 0, "", false},
                                           {5, 0, "", false}}));

    // An id the card does not hold sends nothing, not even the lines before it.
    gSent.clear();
    // Ids are looked up before anything is sent, so the good first line is held back too and done
    // stays 0.
    EXPECT_EQ(ask("key 3\npick Nothing", &out), 0u);
    EXPECT_EQ(out, "<ExecuteResponse done=\"0\"><Error line=\"2\">no item with that "
                   "id</Error></ExecuteResponse>");
    gKeysCard.clear();   // no keys card kept
    EXPECT_EQ(ask("pick KEY_5", &out), 0u);
    EXPECT_EQ(out, "<ExecuteResponse done=\"0\"><Error line=\"1\">no item with that "
                   "id</Error></ExecuteResponse>");
    EXPECT_TRUE(gSent.empty());
}

TEST_F(GuiHttp, AKeyTheQueueRefusesStopsTheRest) {
    gRefuseFrom = 1;
    std::string out;
    EXPECT_EQ(ask("key 1\nkey 2\nkey 3", &out), 0u);
    EXPECT_EQ(out, "<ExecuteResponse done=\"1\"><Error line=\"2\">dialcore's queue refused the "
                   "key</Error></ExecuteResponse>");
    EXPECT_EQ(gSent.size(), 1u);
    EXPECT_EQ(gDelivered, 1);
}

TEST_F(GuiHttp, BadCommandsAreRefusedWholeWithTheirLine) {
    const std::string longText(GUI_COMMAND_TEXT_MAX + 1, 'a');
    std::string seventeen;
    for (int i = 0; i < GUI_COMMAND_LINES_MAX + 1; ++i)
        seventeen += "key 1\n";
    struct Row {
        std::string command;
        int line;
    } rows[] = {
        {"", 1},
        {"\n", 1},
        {"key", 1},
        {"key ", 1},
        {"key 256", 1},
        {"key -1", 1},
        {"key +1", 1},
        {"key 1a", 1},
        {"key 0x", 1},
        {"key 0x100", 1},
        {"key 1234", 1},
        {"key 3 x", 1},
        {"key 3 ", 1},
        {"key 3 4 " + longText, 1},
        {"key\t3", 1},
        {" key 3", 1},
        {"Key 3", 1},
        {"keys 3", 1},
        {"Screenshot now", 1},
        {"pick", 1},
        {"pick ", 1},
        {"pick a b", 1},
        {"pick a/b", 1},
        {"pick a ", 1},
        {"pick " + std::string(GUI_COMMAND_ID_MAX + 1, 'i'), 1},
        {"key 3\n\nkey 4", 2},
        {"key 3\nkey 4\x01", 2},
        {"key 3\nkey 4 5 a\x7f", 2},
        {"key 3\r\r\nkey 4", 1},
        {"key 1\nreboot", 2},
        {seventeen, GUI_COMMAND_LINES_MAX + 1},
    };
    // Every row expects code 0, done 0 and the number of the first bad line, counted from 1. The
    // row with one line too many is reported at that extra line.
    for (const Row& r : rows) {
        std::string out;
        EXPECT_EQ(ask(r.command.c_str(), &out), 0u) << r.command;
        const std::string head = "<ExecuteResponse done=\"0\"><Error line=\"" +
                                 std::to_string(r.line) + "\">";
        EXPECT_EQ(out.compare(0, head.size(), head), 0) << r.command << " -> " << out;
        EXPECT_NE(out.find("</Error></ExecuteResponse>"), std::string::npos) << out;
        EXPECT_EQ(out.find('&'), std::string::npos) << out;
    }
    // Nothing clears gSent between the rows, so a key sent by any of them would show up here.
    EXPECT_TRUE(gSent.empty());
}

TEST(GuiCommand, TheLongestTextAndEveryLineAreTaken) {
    std::vector<GuiCommand> cmds;
    int bad = 0;
    const char* why = nullptr;
    std::string sixteen;
    for (int i = 0; i < GUI_COMMAND_LINES_MAX; ++i)
        sixteen += "key 255 255 " + std::string(GUI_COMMAND_TEXT_MAX, static_cast<char>('a' + i)) + "\n";
    ASSERT_EQ(guiCommand_parse(sixteen.c_str(), &cmds, &bad, &why), 0) << why;
    ASSERT_EQ(cmds.size(), static_cast<size_t>(GUI_COMMAND_LINES_MAX));
    // The sixteenth line is filled with 'a' + 15, which is 'p', so this also proves that the order
    // is kept. Both numbers sit at their upper limit of 255.
    EXPECT_EQ(cmds[15].event, 255u);
    EXPECT_EQ(cmds[15].value, 255u);
    EXPECT_EQ(cmds[15].text, std::string(GUI_COMMAND_TEXT_MAX, 'p'));
    // Bytes above ASCII (UTF-8) are text too.
    ASSERT_EQ(guiCommand_parse("key 1 2 caf\xC3\xA9", &cmds, &bad, &why), 0) << why;
    // The vector still held the sixteen earlier commands, so the parse has to replace them rather
    // than append.
    EXPECT_EQ(cmds[0].text, "caf\xC3\xA9");
}

}  // namespace
