// The SRST state cache of dialcore: the answers that describe the handset's buttons and lines,
// kept so they can be given back when the peer asks for them, and saved to "/etc/srststate.dat"
// so they survive a restart. Also the registration-data request sequence.
#pragma once

#include "sccp.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr const char* kSrstStatePath = "/etc/srststate.dat";
constexpr uint32_t kSrstEntries = 9;   // lines and speed dials 1..9
constexpr uint32_t kSrstServers = 5;

// ---- The cached messages, as they travel (id first, little-endian) ---------------------------

struct SrstButtonTemplateMsg {   // 0x0097
    uint32_t id;
    uint32_t offset;
    uint32_t count;
    uint32_t total;
    SccpButtonDef defs[kSccpButtonDefs];
};
static_assert(sizeof(SrstButtonTemplateMsg) == 100);
static_assert(offsetof(SrstButtonTemplateMsg, defs) == 16);

struct SrstLineStateMsg {        // 0x0092
    uint32_t id;
    uint32_t line;
    char dirNumber[24];
    char fqName[40];
    char label[40];
    uint32_t displayOptions;
};
static_assert(sizeof(SrstLineStateMsg) == 116);
static_assert(offsetof(SrstLineStateMsg, dirNumber) == 8);
static_assert(offsetof(SrstLineStateMsg, fqName) == 32);
static_assert(offsetof(SrstLineStateMsg, label) == 72);
static_assert(offsetof(SrstLineStateMsg, displayOptions) == 112);

struct SrstForwardStateMsg {     // 0x0090
    uint32_t id;
    uint32_t active;
    uint32_t line;
    uint32_t allActive;
    char allNumber[24];
    uint32_t busyActive;
    char busyNumber[24];
    uint32_t noAnswerActive;
    char noAnswerNumber[24];
};
static_assert(sizeof(SrstForwardStateMsg) == 96);
static_assert(offsetof(SrstForwardStateMsg, line) == 8);
static_assert(offsetof(SrstForwardStateMsg, allNumber) == 16);
static_assert(offsetof(SrstForwardStateMsg, busyActive) == 40);
static_assert(offsetof(SrstForwardStateMsg, busyNumber) == 44);
static_assert(offsetof(SrstForwardStateMsg, noAnswerActive) == 68);
static_assert(offsetof(SrstForwardStateMsg, noAnswerNumber) == 72);

struct SrstSpeedDialMsg {        // 0x0091
    uint32_t id;
    uint32_t number;
    char dirNumber[24];
    char name[40];
};
static_assert(sizeof(SrstSpeedDialMsg) == 72);
static_assert(offsetof(SrstSpeedDialMsg, name) == 32);

struct SrstServerListMsg {       // 0x009E
    uint32_t id;
    char names[kSrstServers][48];
    uint32_t ports[kSrstServers];
    uint32_t addresses[kSrstServers];   // network order
};
static_assert(sizeof(SrstServerListMsg) == 284);
static_assert(offsetof(SrstServerListMsg, ports) == 244);
static_assert(offsetof(SrstServerListMsg, addresses) == 264);

// ---- The record: the file holds exactly one ---------------------------------------------------

enum SrstPresence : uint32_t {
    SRST_HAS_TEMPLATE = 1u << 0,
    SRST_HAS_LINES = 1u << 1,
    SRST_HAS_FORWARDS = 1u << 2,
    SRST_HAS_SERVERS = 1u << 7,   // shares its bit with speed dial 5: the file format says so
};
constexpr uint32_t srstSpeedDialBit(uint32_t number) { return 1u << (2 + number); }   // 1..9
constexpr uint32_t kSrstKnownFlags = 0xFFFu;

struct SrstRecord {
    uint32_t unused0;                         // always 0
    uint32_t present;                         // SrstPresence bits
    SrstButtonTemplateMsg buttonTemplate;
    SrstLineStateMsg lines[kSrstEntries];
    SrstForwardStateMsg forwards[kSrstEntries];
    SrstSpeedDialMsg speedDials[kSrstEntries];
    SrstServerListMsg servers;
    uint8_t unused[8];
};
static_assert(sizeof(SrstRecord) == 2956);
static_assert(offsetof(SrstRecord, present) == 4);
static_assert(offsetof(SrstRecord, buttonTemplate) == 8);
static_assert(offsetof(SrstRecord, lines) == 108);
static_assert(offsetof(SrstRecord, forwards) == 1152);
static_assert(offsetof(SrstRecord, speedDials) == 2016);
static_assert(offsetof(SrstRecord, servers) == 2664);
static_assert(offsetof(SrstRecord, servers) + offsetof(SrstServerListMsg, names) == 2668);
static_assert(offsetof(SrstRecord, servers) + offsetof(SrstServerListMsg, ports) == 2908);
static_assert(offsetof(SrstRecord, servers) + offsetof(SrstServerListMsg, addresses) == 2928);
static_assert(offsetof(SrstRecord, unused) == 2948);

// ---- The cache --------------------------------------------------------------------------------

struct SrstCache {
    std::mutex lock;
    bool allocated = false;    // both copies exist (after the first load)
    bool modified = false;     // current changed since it was loaded or saved
    SrstRecord current{};
    SrstRecord saved{};
    char path[256] = {};       // empty: kSrstStatePath
    // Tests: runs after the new file is complete and before it replaces the old one; a
    // non-zero result abandons the save there (as a crash would).
    int (*beforeRename)(const char* tempPath) = nullptr;
};

enum SrstLoadResult : int {
    SRST_LOAD_OK = 0,
    SRST_LOAD_MISSING = 1,     // no file: the cache starts empty
    SRST_LOAD_REFUSED = 2,     // a file that is not one whole good record: the cache starts empty
};

// Checks one file image; 0 and the record when it is good, else -1 and the reason.
int srstCheckImage(const uint8_t* data, size_t length, SrstRecord& out, char* why,
                   size_t whySize);

const char* srstPath(const SrstCache& c);
int srstLoad(SrstCache& c);
// 1 written, 0 nothing to write, -1 the write failed (the modified flag stays set).
int srstSave(SrstCache& c);
// 0 stored, 2 unchanged or index out of range, 1 id not cached. Version-2 line and speed-dial
// states are stored as their version-1 records.
int srstStoreAnswer(SrstCache& c, const SccpRxMsg& msg);
// Answers one request of the peer on channel 0; a negative index sends nothing. Returns what
// SccpSendMessage gave (0 when nothing was sent).
int srstAnswer(SrstCache& c, SccpLink& link, uint32_t requestId, int index);
// Addresses in host order (as the server slots hold them).
void srstSetServerList(SrstCache& c, const char* const names[], const uint32_t addresses[],
                       const uint16_t ports[], int count);
// The button template answered while none is stored.
void srstDefaultTemplate(SrstButtonTemplateMsg& out);

// ---- The process's cache ----------------------------------------------------------------------

// The one cache of the process; dialcore reaches it through skrecv/sk_srst_glue.h.
SrstCache& SK_SrstCache();
int SK_LoadSrstState();                  // 0
void SK_SrstCacheSave();
void SK_SrstCacheSetServerList(const char* const names[], const uint32_t addresses[],
                               const uint16_t ports[], int count);
int SK_StoreSrstAnswer(const SccpRxMsg& msg);
void SK_AnswerFromSrstCache(SccpLink& link, uint32_t requestId, int index);

// ---- Registration data --------------------------------------------------------------------------

constexpr uint32_t kSrstButtons = 9;     // the station's button table
using SrstSleepFn = void (*)(uint32_t ms);

// The button table a template gives: its definitions in order, those of instance 0 skipped, at
// most nine; the rest of the table is zero. Returns the buttons filled.
uint32_t srstButtonsFromTemplate(const SrstButtonTemplateMsg& t,
                                 SccpButtonDef buttons[kSrstButtons]);

// The requests that follow a registration (soft keys, line, feature and speed-dial states,
// available lines, date and time), each followed by a 100 ms pause. `buttons` is the station's
// button table; `sleep` nullptr pauses with NU_Sleep. Selecting line 1 and loading the ring
// list belong to the caller.
void SK_RequestRegistrationData(SccpLink& link, const SccpButtonDef buttons[kSrstButtons],
                                SrstSleepFn sleep);
