#include "mosk_phrase.h"

#include <cstring>

// Defined by the programs that carry the catalogue (security/guiphrases);
// weak, so in every other program it resolves to null.
extern "C" {
extern const GuiPhrase guiPhrases[] __attribute__((weak));
}

const GuiPhrase* GUI_phraseTable() { return guiPhrases; }

// Only English is carried, so both lookups read the one table.
char* GUI_lookupEngPhraseByIndex(uint32_t id, char* buffer) { return GUI_lookupPhraseByIndex(id, buffer); }

char* GUI_lookupPhraseByIndex(uint32_t id, char* buffer) {
    if (!buffer)
        return nullptr;
    buffer[0] = '\0';
    const GuiPhrase* table = GUI_phraseTable();
    if (!table || id == 0)
        return buffer;
    for (const GuiPhrase* p = table; p->text && (p->id != 0 || p->text[0] != '\0'); ++p) {
        if (p->id != id)
            continue;
        const size_t n = strnlen(p->text, GUI_PHRASE_MAX - 1);
        memcpy(buffer, p->text, n);
        buffer[n] = '\0';
        break;
    }
    return buffer;
}

char* GUI_lookupPhrase(const char* english, char* buffer) {
    if (!buffer)
        return nullptr;
    buffer[0] = '\0';
    if (!english)
        return buffer;
    const GuiPhrase* table = GUI_phraseTable();
    for (const GuiPhrase* p = table; p && p->text && (p->id != 0 || p->text[0] != '\0'); ++p) {
        if (std::strcmp(p->text, english) != 0)
            continue;
        char phrase[GUI_PHRASE_MAX];
        GUI_lookupPhraseByIndex(p->id, phrase);
        std::memcpy(buffer, phrase, std::strlen(phrase) + 1);
        return buffer;
    }
    const size_t n = strnlen(english, GUI_PHRASE_TEXT_MAX - 1);
    std::memcpy(buffer, english, n);
    buffer[n] = '\0';
    return buffer;
}
