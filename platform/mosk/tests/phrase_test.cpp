/*
 * Checks phrase lookup in a program without a catalogue: by index the buffer becomes empty, and by
 * text it receives the very text asked for.
 */
#include <gtest/gtest.h>

#include "mosk_phrase.h"

TEST(PhraseLookup, ProgramWithoutCatalogueGetsEmptyTexts) {
    EXPECT_EQ(GUI_phraseTable(), nullptr);
    char buf[GUI_PHRASE_MAX] = "stale";
    EXPECT_EQ(GUI_lookupPhraseByIndex(5853, buf), buf);
    EXPECT_STREQ(buf, "");
}

TEST(PhraseLookup, ProgramWithoutCatalogueGetsTheTextItselfByText) {
    char buf[GUI_PHRASE_TEXT_MAX] = "stale";
    EXPECT_EQ(GUI_lookupPhrase("LSC operation complete", buf), buf);
    EXPECT_STREQ(buf, "LSC operation complete");
}
