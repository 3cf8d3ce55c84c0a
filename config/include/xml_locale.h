// Parse records of the ring lists, the locale files and the tone file. Each is
// byte for byte the fixed file that provfetch writes for the GUI process and
// voxhub, so the record is written as parsed. Numbers in host byte order;
// bytes that no element fills stay zero.
#pragma once

#include <cstddef>
#include <cstdint>

#include "xml_schema.h"

// --- Ring lists (root VarloIPPhoneRingList): 2,600 bytes ---------------------------
inline constexpr int kXmlRingCount = 50;

struct XmlRingEntry {                 // 52 bytes
    char DisplayName[25];
    char FileName[25];
    uint8_t reserved[2];
};
static_assert(sizeof(XmlRingEntry) == 52);
static_assert(offsetof(XmlRingEntry, FileName) == 25);

struct XmlRingListRecord { XmlRingEntry Ring[kXmlRingCount]; };
static_assert(sizeof(XmlRingListRecord) == 2600);

extern const XmlElement XmlRingListObject[];

// --- Select lists, the kate file (root selectLists): 2,700 bytes --------------------
inline constexpr int kXmlSelectListCount = 5;
inline constexpr int kXmlSelectItemCount = 12;

struct XmlSelectItem {                // 44 bytes
    uint16_t i;
    char l[41];
    uint8_t reserved;
};
static_assert(sizeof(XmlSelectItem) == 44);
static_assert(offsetof(XmlSelectItem, l) == 2);

struct XmlSelectList {                // 540 bytes
    char t[10];
    uint8_t reserved[2];
    XmlSelectItem list[kXmlSelectItemCount];
};
static_assert(sizeof(XmlSelectList) == 540);
static_assert(offsetof(XmlSelectList, list) == 12);

struct XmlSelectListsRecord { XmlSelectList selectList[kXmlSelectListCount]; };
static_assert(sizeof(XmlSelectListsRecord) == 2700);

extern const XmlElement XmlSelectListsObject[];

// --- Tones (root tones): 520 bytes, voxhub's tone table ------------------------------
inline constexpr int kXmlToneCount = 5;
inline constexpr int kXmlTonePartCount = 8;

struct XmlTonePart {                  // 8 bytes
    char m[4];
    uint16_t t;
    uint8_t reserved[2];
};
static_assert(sizeof(XmlTonePart) == 8);

struct XmlToneRepeat {
    uint16_t c;
    uint8_t reserved[2];
};

struct XmlToneRecord {                // 104 bytes
    char t[15];
    uint8_t reserved0;
    uint16_t d;
    uint16_t i4;
    uint16_t c4;
    uint16_t i3;
    uint16_t c3;
    uint16_t i2;
    uint16_t c2;
    uint16_t i1;
    uint16_t c1;
    uint8_t reserved1[2];
    XmlTonePart part[kXmlTonePartCount];
    XmlToneRepeat repeat;
};
static_assert(sizeof(XmlToneRecord) == 104);
static_assert(offsetof(XmlToneRecord, d) == 16);
static_assert(offsetof(XmlToneRecord, c1) == 32);
static_assert(offsetof(XmlToneRecord, part) == 36);
static_assert(offsetof(XmlToneRecord, repeat) == 100);

struct XmlTonesRecord { XmlToneRecord tone[kXmlToneCount]; };
static_assert(sizeof(XmlTonesRecord) == 520);

extern const XmlElement XmlTonesObject[];

// --- Phrases, the dictionary (root phrases): 108,000 bytes ---------------------------
inline constexpr int kXmlPhraseCount = 1500;

struct XmlPhraseEntry {               // 72 bytes
    uint32_t i;
    char t[66];
    uint8_t a;
    uint8_t r;
};
static_assert(sizeof(XmlPhraseEntry) == 72);
static_assert(offsetof(XmlPhraseEntry, a) == 70);

struct XmlPhrasesRecord { XmlPhraseEntry phrase[kXmlPhraseCount]; };
static_assert(sizeof(XmlPhrasesRecord) == 108000);

extern const XmlElement XmlPhrasesObject[];
