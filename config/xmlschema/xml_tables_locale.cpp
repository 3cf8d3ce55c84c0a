// Element tables of the ring lists, the kate and dictionary locale files and
// the tone file.
#include "xml_locale.h"
#include "xml_table_build.h"

namespace {

// Ties the tags of the ring, selection, tone and phrase files to record fields, with one root
// table for each. A root covers its whole record and points to a list table, whose repeated row
// points to the table of a single entry; selection and tone entries go one level deeper. Tables
// are ordered leaf first, and each ends with an empty row.
constexpr uint8_t U16 = XML_TYPE_U16;
constexpr uint8_t NG = XML_GROUP_NONE;

const XmlElement kRing[] = {
    XML_TXT(XmlRingEntry, DisplayName, NG),
    XML_TXT(XmlRingEntry, FileName, NG),
    {},
};
const XmlElement kRingList[] = {XML_REPEAT(XmlRingListRecord, Ring, kRing), {}};

const XmlElement kSelectItem[] = {
    XML_VAL(XmlSelectItem, i, U16, NG),
    XML_TXT(XmlSelectItem, l, NG),
    {},
};
const XmlElement kSelectList[] = {
    XML_TXT(XmlSelectList, t, NG),
    XML_REPEAT(XmlSelectList, list, kSelectItem),
    {},
};
const XmlElement kSelectLists[] = {XML_REPEAT(XmlSelectListsRecord, selectList, kSelectList), {}};

const XmlElement kTonePart[] = {
    XML_TXT(XmlTonePart, m, NG),
    XML_VAL(XmlTonePart, t, U16, NG),
    {},
};
const XmlElement kToneRepeat[] = {XML_VAL(XmlToneRepeat, c, U16, NG), {}};

#define N(f) XML_VAL(XmlToneRecord, f, U16, NG)
// part may occur many times, whereas the row called repeat is a single box: the word is its tag
// and does not make it an XML_REPEAT row.
const XmlElement kTone[] = {
    XML_TXT(XmlToneRecord, t, NG),
    N(d),
    N(i4),
    N(c4),
    N(i3),
    N(c3),
    N(i2),
    N(c2),
    N(i1),
    N(c1),
    XML_REPEAT(XmlToneRecord, part, kTonePart),
    XML_BOX(XmlToneRecord, repeat, kToneRepeat),
    {},
};
#undef N
const XmlElement kTones[] = {XML_REPEAT(XmlTonesRecord, tone, kTone), {}};

const XmlElement kPhrase[] = {
    XML_VAL(XmlPhraseEntry, i, XML_TYPE_U32, NG),
    XML_TXT(XmlPhraseEntry, t, NG),
    XML_VAL(XmlPhraseEntry, a, XML_TYPE_U8, NG),
    XML_VAL(XmlPhraseEntry, r, XML_TYPE_U8, NG),
    {},
};
const XmlElement kPhrases[] = {XML_REPEAT(XmlPhrasesRecord, phrase, kPhrase), {}};

// A root's tag is no member name, so it is passed as a string. Offset 0 and the size of R place
// the children straight in the record, with no enclosing member to step into.
#define ROOT(tag, R, kids)                                                          \
    {                                                                               \
        {.name = tag, .offset = 0, .size = sizeof(R), .type = XML_TYPE_CONTAINER,   \
         .children = kids},                                                         \
        {},                                                                         \
    }

}  // namespace

const XmlElement XmlRingListObject[] = ROOT("VarloIPPhoneRingList", XmlRingListRecord, kRingList);
const XmlElement XmlSelectListsObject[] = ROOT("selectLists", XmlSelectListsRecord, kSelectLists);
const XmlElement XmlTonesObject[] = ROOT("tones", XmlTonesRecord, kTones);
const XmlElement XmlPhrasesObject[] = ROOT("phrases", XmlPhrasesRecord, kPhrases);
