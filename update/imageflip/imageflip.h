// imageflip's modules as a library: the configuration record, the messages,
// the counting allocator, the journal and history (jnlparse), the archive
// reader and installer (update), the command runner and flash copy (utils)
// and the device state and init requests (extif).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- configuration and messages ----

struct IflCfg {
    char rootPrefix[64];     // "" on the main image, "/sysroot" on the recovery image
    char devPrefix[64];      // "/dev": character devices, reached through devio
    char blockPrefix[64];    // where "mtdblock/N" lies: devPrefix on the handset; tests move it
    char varPrefix[64];
    char jrnlPath[64];
    char histPath[64];
    char addonHistPath[64];
    char mfgPart[64];
    char dnldDir[64];
    char altDnldDir[64];
    char workDir[64];
    char scriptPath[64];     // the deferred-install script
    uint32_t osMode;         // 0 main image, 1 recovery image
    char targetLoad[64];
    char version[64];
    char loadServer[128];
    int keepDownloads;
    int useSyslog;
    FILE* out;               // messages when not on syslog; NULL: standard error
    int noAuth;
    int localMode;
    int dnOnly;
    int noGui;
    int gc;
    int restartAtEnd;
    uint32_t memchkUptime;
    uint32_t memAvail;
};
extern IflCfg Cfg;

// Fills the prefixes and the paths that follow from them (rootPrefix and
// varPrefix given; devPrefix "/dev" when empty). Returns -1 when a path does
// not fit its 64 characters.
int ifl_setPaths(const char* rootPrefix, const char* devPrefix, const char* varPrefix);

// One message line "[place@module]: text" to syslog (priority) or the output
// stream, flushed.
void ifl_msg(int place, const char* module, int prio, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
#define IFL_LOG(prio, ...) ifl_msg(__LINE__, kIflModule, prio, __VA_ARGS__)

// The counting allocator: every record of the journal lists comes from here.
void* ifl_calloc(size_t n, size_t size);
char* ifl_strdup(const char* s);
void ifl_free(void* p);
int ifl_allocCount();

// Progress events: 4 an archive entry read (type, size), 5 the update starts
// (charger flag), 6 an entry or image installed (type, value), 7 finished.
typedef void (*IflProgressFn)(int event, int type, uint32_t value);
void ifl_setProgress(IflProgressFn fn);  // NULL: log lines
void ifl_progress(int event, int type, uint32_t value);

// ---- journal, history and verification (jnlparse) ----

enum : uint32_t { FT_VELKR = 5, FT_VELK = 6, FT_FILE = 8, FT_LINK = 9, FT_DIR = 10 };

struct FileInfo;
struct ArchiveInfo;
struct LoadInfo;

struct FileList {
    FileInfo* first;
    FileInfo* last;
    int count;
};

struct FileInfo {
    FileInfo* next;
    FileInfo* prev;
    FileList* list;
    char* name;       // absolute, below the root prefix
    char* target;     // FT_LINK only
    uint32_t cksum;
    uint32_t type;
    uint32_t action;  // 1 delete, 2 replace when different, else install
    uint32_t size;
    uint32_t reserved;
    uint32_t nameOff;
    uint32_t flags;   // 1 gzip, 8 deferred under the main image
    uint32_t mode;
    uint32_t owner;   // uid << 16 | gid; 0 leaves it
    uint64_t dataOff; // within the downloaded file
};

// The archive body's header, as stored.
struct ArchHdr {
    char loadId[16];
    uint8_t words[32];
    uint32_t count;
    uint32_t dataOff;
    uint8_t block[512];
    uint8_t tail[16];
};

struct ArchiveInfo {
    ArchiveInfo* next;
    ArchiveInfo* prev;
    LoadInfo* list;
    FileList files;
    char* name;
    uint32_t hdrLen;          // of the signed header before the body
    ArchiveInfo* installed;   // the installed archive that makes it up to date
    int32_t status;           // 0 not checked, 1 intact, -1 damaged
    uint32_t expSize;
    ArchHdr hdr;
    int alt;                  // downloaded to the alternate directory
    int addon;
};

struct LoadInfo {
    char* name;
    ArchiveInfo* first;
    ArchiveInfo* last;
    int count;
};

LoadInfo* jnl_newLoad(const char* name);
void jnl_freeLoad(LoadInfo* li);
ArchiveInfo* jnl_addArchive(LoadInfo* li, const char* name);  // appended
void jnl_removeArchive(ArchiveInfo* ai);
ArchiveInfo* jnl_findArchive(LoadInfo* li, const char* name);
FileInfo* jnl_addFile(ArchiveInfo* ai, const char* name);  // appended
FileInfo* jnl_findFile(ArchiveInfo* ai, const char* name);
void jnl_removeFile(FileInfo* fi);

// Splits line at any of delims into at most max tokens (in place); the text
// from the first '#' on is dropped. Returns the count.
int jnl_tokenize(char* line, const char* delims, char** tok, int max);

uint32_t jnl_checksum(const void* data, size_t n);
uint32_t jnl_fileChecksum(const char* path);  // 0 when it cannot be read

// mode 0: journal or history (head, then sections); 1: the add-on history.
// NULL when the file cannot be opened.
LoadInfo* parse_load_info(const char* path, LoadInfo* li, int mode);
void jnl_writeSection(const ArchiveInfo* ai, FILE* fp);
int jnl_currentLoad(const char* histPath, char* buf, size_t size);  // -1: "unknown"
int jnl_interruptedLoad(char* buf, size_t size);                     // -1: none

// The seal: atime = mtime = checksum of the contents.
int jnl_seal(const char* path);
int jnl_sealOk(const char* path);  // 1 sealed; 0 logs "%s checksum error"

int jnl_checkFile(const FileInfo* fi);
int jnl_checkLink(const FileInfo* fi);
int jnl_checkDir(const FileInfo* fi);
int jnl_checkImage(const FileInfo* fi);
// filter 1 add-on archives, 2 core archives, else all. 1 when all intact.
int jnl_verify(LoadInfo* li, int filter);
// Under the main image with pct > 0 the verification runs under cpulimit.
int jnl_verifyLimited(LoadInfo* li, int filter, int pct);
void jnl_setCpulimitPath(const char* path);  // NULL: "/sbin/cpulimit"

// ---- archives and installation (update) ----

enum : uint32_t {
    ARCH_BODY_HDR = 584,     // body bytes before the entry table
    ARCH_MAX_ENTRIES = 65536,
    ARCH_MAX_NAME = 255,
};

// 1 when name is an absolute, normalised path of at most 255 bytes without
// "." or ".." parts, blanks or control characters.
int upd_nameOk(const char* name);
// Reads the entries of the archive body at data (the whole downloaded file,
// hdrLen bytes of signed header first) into ai. 0; -1 a different load_ID or
// a malformed table, name or size; ENOMEM.
int upd_parseArchive(ArchiveInfo* ai, const uint8_t* data, size_t size);
// The downloaded file of ai (download or alternate directory).
int upd_archivePath(const ArchiveInfo* ai, char* buf, size_t size);
int upd_readArchive(ArchiveInfo* ai);  // 0, -1, errno, ENOMEM

// The deferred-install context of one installation: the open script and the
// counter of the names under "/upgtmp".
struct DeferCtx {
    FILE* script;
    int counter;
};

// Installs one entry whose data is at data (fi->size bytes). 0, or -1 when
// it could not be installed.
int upd_installEntry(ArchiveInfo* ai, FileInfo* fi, const uint8_t* data, DeferCtx* defer);
// Installs every entry of a read archive and writes its journal section.
// 0, or the errno of opening, examining or mapping the downloaded file.
int upd_installArchive(ArchiveInfo* ai, FILE* jrnl, DeferCtx* defer);
// The whole installation under init's upgrade handshake. 0; -1 when the
// journal cannot be created; the init request's error (nothing changed);
// the errno of an archive that could not be opened (the journal stays).
int upd_installLoad(LoadInfo* li);

// ---- utils ----

// Runs busybox's "cp", "mv", "ln", "rm", "mkdir" or "gunzip" as a child with
// this argument vector (argv[0] the command; no shell, nothing re-split).
// Its exit status; -1 for another command or a child that did not exit.
int utl_run(const char* const* argv);
// Makes the directory of path (or path itself with isDir) below prefix.
// Below a non-empty prefix every part is opened without following links,
// so nothing lands outside it. 0, or -1.
int utl_mkdir(const char* prefix, const char* path, int isDir);
// 0 when every parent of path below prefix is a real directory (or absent).
int utl_parentsOk(const char* prefix, const char* path);
// 1 when the files are equal over len bytes (len 0: over their equal sizes).
int utl_filesEqual(const char* a, const char* b, uint64_t len);
// kind 0 erase (block, blocks), 1 write (bytes, total, "Bytes"), 2 verify.
typedef void (*UtlMtdProgress)(void* ctx, int kind, uint32_t n, uint32_t total, const char* unit);
// Erases, writes and reads back the image on the MTD character device
// (through devio). 0, or -1 with the reason on standard output.
int utl_copyToMtd(const char* image, const char* mtd, UtlMtdProgress fn, void* ctx);

// ---- extif ----

// The platform calls extif makes, replaceable in tests.
struct ExtPlatform {
    int (*chargingStatus)();
    int (*batteryLevel)();
    int (*chargerConnected)();
    int (*callActive)();
    int (*sendUpgrade)();
    int (*sendRestart)();
    int (*sendReset)();
    int (*sendShutdown)();
    void (*sleepSec)(unsigned);
};
void ext_setPlatform(const ExtPlatform* p);  // NULL: the platform library's
void ext_setInitPid(int pid);                // whose SIGCONT counts: 1 by default

enum : uint32_t { EXT_INIT_SHUTDOWN = 0x20, EXT_INIT_RESTART = 0x40, EXT_INIT_RESET = 0x200, EXT_INIT_UPGRADING = 0x400 };
int ext_initRequest(uint32_t action);  // 0, or the send's error
uint32_t ext_lastInitRequest();
int ext_batteryCheck();                // 0 go, 1 low with the charger, -1 too low
int ext_callActive();
void ext_setWlanActivity(int state);   // 1 active, 2 inactive
void ext_updateLeds();
uint32_t ext_bgCheckSetting();
int ext_targetLoadSetting(char* buf, size_t size);
int fw_setFIPSModeStatus(uint8_t status);
void ext_setSyslogMask();
void ext_sleepSec(unsigned s);  // the platform's sleep (a test's clock)
void ext_showPhrase(int id, int duration);  // log lines until the progress screen exists
