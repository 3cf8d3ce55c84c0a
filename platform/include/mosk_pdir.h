// The personal directory: the user's own contacts and the speed dials that name them, kept in
// one store file on flash (MOSK_PDIR_PATH, read and written whole under a lock on the file, a
// change written aside and renamed). The phone-book pages and call control's speed dial read it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MOSK_PDIR_PATH "/flash0/pdir/pdir.dat"

enum {
    PDIR_RECORDS = 100,        // contacts
    PDIR_SPEED_DIALS = 100,    // speed-dial indexes 0..99 (2..99 are the user's)
    PDIR_NUMBER_TYPES = 4,     // work, home, cell, fax
    PDIR_NUMBER_MAX = 32,
    PDIR_READY = 4,            // gDir_get_status: the directory can be used
};

// A contact (512 bytes). Texts end in a NUL inside their field; the display name is the first
// and last name, else the company, else the nickname.
struct DirRecord {
    uint32_t id;                                 // 1..; 0: a free record
    uint8_t reserved0[28];
    char firstName[64];                          // byte 32
    char lastName[64];                           // byte 96
    char company[96];                            // byte 160
    char nickname[122];                          // byte 256
    char number[PDIR_NUMBER_TYPES][PDIR_NUMBER_MAX];   // byte 378: work, home, cell, fax
    uint8_t reserved1[6];
};
static_assert(sizeof(DirRecord) == 512, "DirRecord layout");
static_assert(offsetof(DirRecord, firstName) == 32, "DirRecord layout");
static_assert(offsetof(DirRecord, lastName) == 96, "DirRecord layout");
static_assert(offsetof(DirRecord, company) == 160, "DirRecord layout");
static_assert(offsetof(DirRecord, nickname) == 256, "DirRecord layout");
static_assert(offsetof(DirRecord, number) == 378, "DirRecord layout");

// A speed dial: the contact and which of its numbers.
struct SpeedDialEntry {
    uint32_t recordId;                           // 0: the index is free
    uint16_t numberType;                         // 0..3
    uint16_t reserved;
};
static_assert(sizeof(SpeedDialEntry) == 8, "SpeedDialEntry layout");

// PDIR_READY when the store can be read (no file is an empty directory), 1 when it is damaged.
int gDir_get_status(void);
// Speed dial `index`: 1 with its entry and the contact it names (either may be NULL); 0 for an
// index without a speed dial, one naming no contact or a number type out of range, or a store
// that cannot be read.
int spddial_get_entry(uint32_t index, SpeedDialEntry* entry, DirRecord* record);
// Adds a contact (its id given by the store): the id, or -1 when full or not written.
int64_t gDir_add_record(const DirRecord* record);
// Sets speed dial `index` (2..99) to a contact's number: 0, or -1 (bad index, type or contact).
int spddial_set_entry(uint32_t index, uint32_t recordId, uint16_t numberType);
// Tests point the store elsewhere (NULL: the default): 0, or -1 for a relative path.
int gDir_setStorePath(const char* path);
