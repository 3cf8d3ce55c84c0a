// The caller-id lists of the platform library: missed, placed, received and intercom calls,
// shared by every process of the handset in "/var/tmp/cidlists" (read and written whole under a
// lock on the file) and kept on flash by SIG3GUI_updateCidListToFlash; a new boot loads them
// from flash on first use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CID_LISTS_PATH "/var/tmp/cidlists"
#define CID_FLASH_PATH "/flash0/cid/cidlists.dat"

enum { CID_LISTS = 4, CID_ENTRIES = 100 };
enum CidListId : uint32_t {
    CID_LIST_MISSED = 0, CID_LIST_PLACED = 1, CID_LIST_RECEIVED = 2, CID_LIST_INTERCOM = 3,
};
// The index that names the newest entry of a list.
constexpr uint32_t CID_NEWEST = 0x70000000;

// One entry (420 bytes, the layout the callers fill). Texts end in a NUL inside their field.
struct CidRecord {
    uint32_t line;                  // line instance
    uint8_t reserved0[33];
    char number[25];
    uint8_t reserved1[8];
    char name[40];
    uint8_t dateTime[4];            // month, day, hour, minute
    uint8_t reserved2[83];
    char lastRedirectNumber[24];
    uint8_t reserved3[9];
    char lastRedirectName[40];
    char calledNumber[25];
    uint8_t reserved4[48];
    char callingNumber[24];         // the calling number of the call information
    uint8_t reserved5[13];
    uint32_t status;                // BLF status; in the intercom list the entry status 1..4
    uint32_t id;                    // subscription id (low 4 bits: the list), or a call reference
    uint32_t subscribed;            // 1 once a presence subscription went out for it
    uint8_t reserved6[28];
};
static_assert(sizeof(CidRecord) == 420, "CidRecord layout");
static_assert(offsetof(CidRecord, number) == 37, "CidRecord layout");
static_assert(offsetof(CidRecord, name) == 70, "CidRecord layout");
static_assert(offsetof(CidRecord, dateTime) == 110, "CidRecord layout");
static_assert(offsetof(CidRecord, lastRedirectNumber) == 197, "CidRecord layout");
static_assert(offsetof(CidRecord, lastRedirectName) == 230, "CidRecord layout");
static_assert(offsetof(CidRecord, calledNumber) == 270, "CidRecord layout");
static_assert(offsetof(CidRecord, callingNumber) == 343, "CidRecord layout");
static_assert(offsetof(CidRecord, status) == 380, "CidRecord layout");
static_assert(offsetof(CidRecord, id) == 384, "CidRecord layout");
static_assert(offsetof(CidRecord, subscribed) == 388, "CidRecord layout");

// Results: 0 done; -1 for a bad list or index, an empty list, or a store that cannot be used
// (logged).

// Calls collector(context, entry) for each entry, newest first, until it returns 0. It runs on a
// copy, without the lock (it may call these functions); what it changes of status and
// subscribed is kept for entries still in the list. `flags` is accepted and not used.
using CidCollector = int (*)(void* context, CidRecord* entry);
int SIG3GUI_iterateCidList(CidCollector collector, void* context, uint32_t list, uint32_t flags);
// Entry `index` (0 the newest, or CID_NEWEST) copied into out.
int SIG3GUI_getCidFromCidList(uint32_t list, CidRecord* out, uint32_t index);
// Takes entry `index` out of the list; out (may be NULL) gets it.
int SIG3GUI_removeFromCidList(uint32_t list, CidRecord* out, uint32_t index);
// Adds an entry as the newest (a full list drops its oldest). An id of 0 gets the list's next
// subscription id. The id given to the entry, or -1.
int64_t SIG3GUI_addToCidList(uint32_t list, const CidRecord* entry);
// Replaces the newest entry (its id kept when the new one has none).
int SIG3GUI_replaceLastInCidList(uint32_t list, const CidRecord* entry);
int SIG3GUI_clearCidList(uint32_t list);
// Sets the subscribed flag of every entry (0: each is subscribed again).
int SIG3GUI_resetBlfStale(uint32_t list, uint32_t value);
// Entries in a list (0 also when the store cannot be used).
uint32_t SIG3GUI_cidListCount(uint32_t list);
// Writes the four lists to flash (aside, then renamed over the file).
int SIG3GUI_updateCidListToFlash(void);
// Tests point the flash file elsewhere (NULL: the default): 0, or -1 for a relative path.
int SIG3GUI_setCidFlashPath(const char* path);
