// Phrase lookup of the platform library. The phrase catalogue is a table
// that a program carries (or not) under the name guiPhrases; the lookup
// finds it in the running program.
#pragma once

#include <cstdint>

// One entry of the catalogue; an empty text with id 0 ends the table.
struct GuiPhrase {
    const char* text;
    uint32_t id;
};

// Buffers handed to the lookup hold this many bytes (a phrase of at most 95
// characters and its NUL).
constexpr unsigned GUI_PHRASE_MAX = 96;

// Fills buffer (GUI_PHRASE_MAX bytes) with the phrase of id in the current
// language and returns buffer. Empty text when the id is not in the catalogue
// or the program carries none. Only English is carried.
char* GUI_lookupPhraseByIndex(uint32_t id, char* buffer);
// The same phrase in English, whatever the current language (soft-key labels).
char* GUI_lookupEngPhraseByIndex(uint32_t id, char* buffer);

// Buffers handed to the lookup by text hold this many bytes.
constexpr unsigned GUI_PHRASE_TEXT_MAX = 100;

// Fills buffer (GUI_PHRASE_TEXT_MAX bytes) with the current language's text
// of the catalogue phrase whose English text is `english`, or with `english`
// itself (cut to 99 characters) when no phrase has it; returns buffer.
char* GUI_lookupPhrase(const char* english, char* buffer);

// The catalogue of the running program, or null when it carries none.
const GuiPhrase* GUI_phraseTable();
