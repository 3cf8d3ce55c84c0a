// The personal directory: the user's own contacts and the speed dials that name them, kept in
// one store file on flash (MOSK_PDIR_PATH, read and written whole under a lock on the file, a
// change written aside and renamed). The phone-book pages and call control's speed dial read it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define MOSK_PDIR_PATH "/flash0/pdir/pdir.dat"

enum {
    PDIR_RECORDS = 100,        // contacts of a version-1 store
    PDIR_SPEED_DIALS = 100,    // speed-dial indexes 0..99 (2..99 are the user's)
    PDIR_NUMBER_TYPES = 4,     // work, home, cell, fax
    PDIR_NUMBER_MAX = 32,
    PDIR_READY = 4,            // gDir_get_status: the directory can be used
    PDIR_LOADING = 3,          // gDir_get_status: the directory is being loaded
    PERDIR_MAX_ENTRIES = 200,  // contacts of the store
    PERDIR_NO_PHONE = 255,     // a speed dial's phone index when it names none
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

// PDIR_READY when the store can be read (no file is an empty directory), PDIR_LOADING while it
// is marked as being loaded, 1 when it is damaged.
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

// ---------------------------------------------------------------------------
// The phone book's view of the same contacts: the whole record, as the pages fill and take it
// (716 bytes). The store keeps these; call control's DirRecord is a view of the same contact.
struct PerDirRecord {
    char uid[32];                                // byte 0: unique identifier, text
    char firstName[64];                          // 32
    char lastName[64];                           // 96
    char nickname[64];                           // 160
    uint8_t reserved0[32];                       // 224
    char company[64];                            // 256
    char street[64];                             // 320
    char city[32];                               // 384
    char state[32];                              // 416
    char postalCode[16];                         // 448
    char country[32];                            // 464
    char email[32];                              // 496
    char im[32];                                 // 528
    char phone[PDIR_NUMBER_TYPES][PDIR_NUMBER_MAX];   // 560: work, home, mobile, other
    uint32_t itemId;                             // 688: 1..; 0 none
    uint8_t reserved1[4];                        // 692
    uint8_t speedDial[PDIR_NUMBER_TYPES];        // 696: each phone's speed dial, 0 none
    uint8_t reserved2[2];                        // 700
    uint16_t defaultPhone;                       // 702: 0 work, 1 home, 2 mobile, 3 other
    uint8_t reserved3[12];                       // 704
};
static_assert(sizeof(PerDirRecord) == 716, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, firstName) == 32, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, nickname) == 160, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, company) == 256, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, street) == 320, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, postalCode) == 448, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, email) == 496, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, phone) == 560, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, itemId) == 688, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, speedDial) == 696, "PerDirRecord layout");
static_assert(offsetof(PerDirRecord, defaultPhone) == 702, "PerDirRecord layout");

// Match flags of a search, in this order.
enum { PERDIR_MATCH_FIRST = 0, PERDIR_MATCH_LAST, PERDIR_MATCH_NICK, PERDIR_MATCH_COMPANY,
       PERDIR_MATCH_FLAGS };

// Entries in use (kind 0; any other kind answers 0 too).
int perdir_get_count_sorted_item(int kind);
// The contact with this id: 1 and the record, else 0 (the record cleared).
int perdir_get_info_by_item_id(uint32_t itemId, PerDirRecord* record);
// Called for each match at or after the start index, in the sorted order, with its running
// index and the four match flags; a non-zero answer stops the calls (the count goes on).
typedef int (*PerDirCollector)(void* ctx, int index, const PerDirRecord* record,
                               const uint8_t match[PERDIR_MATCH_FLAGS]);
// A case-insensitive substring search over first name, last name, "first last", nickname and
// company (an empty text matches every contact, flags 0): the total number of matches.
int perdir_search_multi_fields(const char* text, int startIndex, PerDirCollector collect,
                               void* ctx);
// Adds a contact (texts cut inside their fields, a uid given when it has none, its speed dials
// ignored): the new item id, or 0 when the book is full or not written.
uint32_t perdir_add_entry(const PerDirRecord* record);
// Removes a contact and its speed dials: 0, or -1 when there is none or it is not written.
int perdir_delete_entry(uint32_t itemId);
// The field groups of a contact (NULL leaves a text as it is): 0, or -1.
int perdir_update_personal_name(uint32_t itemId, const char* first, const char* last,
                                const char* nickname, const char* company);
int perdir_update_phone_number(uint32_t itemId, const char* number, int index);
int perdir_update_default_phone_item(uint32_t itemId, int index);
int perdir_update_email_addr(uint32_t itemId, const char* email);
int perdir_update_im_addr(uint32_t itemId, const char* im);
int perdir_update_street_addr(uint32_t itemId, const char* street, const char* city,
                              const char* state, const char* postalCode, const char* country);
// Empties the book and its speed dials: 0, or -1.
int gDir_delete_all(int kind);
// Speed dial number (2..99) to phone index (0..3) of a contact; a number taken before is
// moved, the phone's own earlier number freed: 0, or -1.
int spddial_add_entry(uint32_t number, uint32_t itemId, int phoneIndex);
// Frees speed dial number: 0, or -1 when it was free or not written.
int spddial_delete_entry(uint32_t number);
// Reported for each assigned speed dial from the first number on (1, the voicemail, always,
// with no record and PERDIR_NO_PHONE); a non-zero answer stops the walk.
typedef int (*SpdDialReport)(void* ctx, uint32_t number, const PerDirRecord* record,
                             uint8_t phoneIndex);
// Each report uses one unit of the budget: the number of reports.
int spddial_walk_list(uint32_t firstNumber, int budget, SpdDialReport report, void* ctx);

// Import handling and matching, and export types.
enum { PERDIR_IMPORT_REPLACE_ALL = 1, PERDIR_IMPORT_REPLACE_MATCHED = 2, PERDIR_IMPORT_MERGE = 3 };
enum { PERDIR_MATCH_UID = 1, PERDIR_MATCH_NAMES = 2 };
enum { PERDIR_EXPORT_XML = 1, PERDIR_EXPORT_CSV = 2 };
// Reads a phone-book file (XML or CSV, told by its first bytes) and applies it in one write of
// the store: the number of contacts taken; rows that do not parse are skipped; 0 on a file that
// cannot be read or a store that cannot be written.
int perdir_import_from_file(const char* path, int handling, int match);
// The same for bytes in memory (the fuzz target); applies nothing when apply is 0.
int perdir_import_from_bytes(const char* data, size_t length, int handling, int match, int apply);
// Writes the book to a new file "/var/log/perdir_<n>.xml" or ".csv" (mode 0600) and gives its
// path: 0, or -1.
int perdir_export_to_file(int type, char* path, size_t size);
// Tests: the export folder (NULL: "/var/log"): 0, or -1 for a relative path.
int perdir_set_export_folder(const char* folder);
// Copies (or appends) text escaped for markup (& < > " '), never cutting an escape, always
// terminated: the length of the result.
size_t perdir_strcpy_to_xml_str(char* out, const char* in, size_t size);
size_t perdir_strcat_to_xml_str(char* out, const char* in, size_t size);
// Marks the book as being loaded (a "<store>.loading" file) or clears the mark: 0, or -1.
int gDir_set_loading(int loading);
