/*
 * Checks the phrase catalogue and its two lookups, by id and by English text. The first test walks
 * the raw table to its end marker. The others call the lookups with a caller's buffer and check
 * both the text written there and the returned pointer, which is the buffer itself, or null when
 * the buffer is null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mosk_phrase.h"

// The array is declared without a size, so sizeof cannot give its length; the tests rely on the
// count or the end marker.
extern "C" const GuiPhrase guiPhrases[];
extern const unsigned guiPhraseCount;

namespace {

TEST(GuiPhrases, CatalogueHoldsAllPhrasesInAscendingOrderThenTheEndMarker) {
    EXPECT_EQ(guiPhraseCount, 1494u);
    unsigned n = 0;
    uint32_t last = 0;
    // Only an entry with id 0 stops this walk, so the table must keep its marker last.
    while (guiPhrases[n].id != 0) {
        // Strictly greater also rules out duplicate ids.
        EXPECT_GT(guiPhrases[n].id, last) << "entry " << n;
        last = guiPhrases[n].id;
        ++n;
    }
    EXPECT_EQ(n, 1494u);
    EXPECT_STREQ(guiPhrases[n].text, "") << "the 1,495th entry ends the catalogue";
    EXPECT_EQ(guiPhrases[0].id, 2u);
    EXPECT_EQ(guiPhrases[n - 1].id, 8004u);
    EXPECT_EQ(GUI_phraseTable(), guiPhrases) << "the lookup finds this program's table";
}

TEST(GuiPhrases, LookupGivesEachSampledTextExactly) {
    const struct {
        uint32_t id;
        const char* text;
    } cases[] = {
        {2, "Acct"},
        {9, "Call(s) Available For Pickup"},
        {108, "&lt;&lt;"},
        {123, "From "},
        {342, "%d days, "},
        {352, "CM down, features disabled"},
        {419, "TFTP Timeout"},
        {420, "CFG File Not Found"},
        {432, " Active"},
        {454, "HTTP Error [%d]!"},
        {460, "Configuring CM List"},
        {487, "TFTP Error"},
        {526, "From "},
        {676, "AbbrDial"},
        {5851, "CTL installed"},
        {5852, "CTL update failed"},
        {5853, "Bad MIC on phone"},
        {5873, "LSC operation failed"},
        {5889, "LSC operation complete"},
        {7986, " "},
        {7999, "Downloading firmware...%d%%"},
        {8004, "Downloading MIDlets..."},
    };
    for (const auto& c : cases) {
        char buf[GUI_PHRASE_MAX];
        EXPECT_EQ(GUI_lookupPhraseByIndex(c.id, buf), buf);
        EXPECT_STREQ(buf, c.text) << c.id;
    }
}

TEST(GuiPhrases, UnknownIdsGiveAnEmptyText) {
    // Covers the marker's own id 0, 1 just below the first id, gaps at 66 and 100, and 8005 just
    // past the last.
    for (uint32_t id : {0u, 1u, 66u, 100u, 8005u, 0xFFFFFFFFu}) {
        char buf[GUI_PHRASE_MAX] = "stale";
        EXPECT_STREQ(GUI_lookupPhraseByIndex(id, buf), "") << id;
    }
    EXPECT_EQ(GUI_lookupPhraseByIndex(2, nullptr), nullptr);
}

TEST(GuiPhrases, LookupByTextGivesThePhraseOrTheTextItselfCutToTheBuffer) {
    // These strings must outlive the cases, which keep only their c_str pointers.
    const std::string long99(99, 'x');
    const std::string long120(120, 'y');
    const struct {
        const char* english;
        std::string want;
    } cases[] = {
        {"LSC operation complete", "LSC operation complete"},
        {"Generating key for LSC", "Generating key for LSC"},
        {"From ", "From "},
        {"not a phrase of the catalogue", "not a phrase of the catalogue"},
        {"", ""},
        {long99.c_str(), long99},
        {long120.c_str(), std::string(99, 'y')},
    };
    for (const auto& c : cases) {
        char buf[GUI_PHRASE_TEXT_MAX];
        // The fill leaves no zero byte, so the comparison passes only if the lookup terminates its
        // text.
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(GUI_lookupPhrase(c.english, buf), buf);
        EXPECT_EQ(std::string(buf), c.want) << c.english;
    }
    char buf[GUI_PHRASE_TEXT_MAX] = "stale";
    EXPECT_STREQ(GUI_lookupPhrase(nullptr, buf), "");
    EXPECT_EQ(GUI_lookupPhrase("Success", nullptr), nullptr);
}

}  // namespace
