// The personal directory's store, shared by the record calls and the import and export.
#pragma once

#include "mosk_pdir.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pdir {

constexpr uint32_t kMagic = 0x52494450;   // "PDIR"
constexpr uint32_t kVersion1 = 1;         // 100 DirRecords
constexpr uint32_t kVersion2 = 2;         // 200 PerDirRecords

struct Store {
    uint32_t magic;
    uint32_t version;
    uint32_t nextId;
    uint32_t count;                        // records in use, first in the table
    PerDirRecord record[PERDIR_MAX_ENTRIES];
    SpeedDialEntry speed[PDIR_SPEED_DIALS];
};

// 1 read (an absent file reads as an empty book; a version-1 file as the same contacts), 0
// damaged or unreadable.
int load(Store& s);
// Runs change(s) under the exclusive lock; when it answers true, sorts the store, brings the
// records' speed-dial bytes in line with the table and writes it aside: 0, or -1.
int update(bool (*change)(Store& s, void* ctx), void* ctx);
template <typename F>
int update(F& f) {
    return update([](Store& s, void* ctx) { return (*static_cast<F*>(ctx))(s); }, &f);
}

// Copies text into a field, cut at a whole UTF-8 character, always terminated.
void setText(char* field, size_t size, const char* text);
template <size_t N>
void setText(char (&field)[N], const char* text) {
    setText(field, N, text);
}
// Terminates every text of a record inside its field.
void terminate(PerDirRecord& r);
// Line 1 of the display name (first and last, else nickname, else company).
void sortName(const PerDirRecord& r, char* out, size_t size);
// A new contact: the next id, a uid when it has none; false when full.
bool addRecord(Store& s, const PerDirRecord& r, uint32_t* id);
PerDirRecord* findRecord(Store& s, uint32_t id);
void removeRecord(Store& s, uint32_t id);
// Assigns speed dial n (2..99) to (id, phone): the number's and the phone's earlier ones go.
void assignSpeed(Store& s, uint32_t n, uint32_t id, int phone);
// Case-insensitive (ASCII) equality and substring.
bool sameText(const char* a, const char* b);
bool containsText(const char* hay, const char* needle);

}  // namespace pdir
