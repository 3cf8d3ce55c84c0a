// imageflip's modules as a library: the configuration record, the messages,
// the counting allocator, the journal and history (jnlparse), the archive
// reader and installer (update), the command runner and flash copy (utils)
// and the device state and init requests (extif).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <pthread.h>

#include <condition_variable>
#include <mutex>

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

// ---- the update of one load (update) ----

// Removes the private files after an update; the default removes nothing.
typedef int (*UpdGcFn)(LoadInfo* newLoad);
void upd_setGc(UpdGcFn fn);
// Tests give the memory check its files (NULL: /proc and the RAM folders).
void upd_setMemSources(const char* meminfo, const char* uptime, const char* const* ramDirs);
// Fetches and checks the load's description, downloads and reads every
// archive that is not up to date against hist, and installs them (not with
// "dnonly"). 0, or the codes of the load description, fetch (-2, -3), -5
// memory, -6 an archive of no known type, the reader's or installer's error.
int upd_updateLoad(const char* loadName, const LoadInfo* hist);

// ---- the command line (main) ----

// What the options set besides Cfg.
struct IflOpts {
    int noUpdate, cont, noAom, forceAom, aomOnly, priv, reinst, reload, factoryReset, noRevoke, noBgChk;
    int cpulimit;        // percent, 0 none
    const char* output;  // NULL: standard error
    int loadGiven;
    char load[64];
};
// Parses the options into Cfg and o. 0; -1 after the usage text on standard
// output (an unknown option, a missing or bad argument, a name too long).
int ifl_parseOptions(int argc, char* const* argv, IflOpts* o);
void ifl_usage(FILE* fp, const char* argv0);
// The target in upper case with ".LOADS" made sure of: 0; 1 none ("NONE" or
// empty); -1 too long for 64 characters or not a plain name.
int ifl_normaliseTarget(const char* in, char* out, size_t size);
// The text after the first "-" up to the last ".", when that "." starts the
// first ".LOADS"; else empty.
void ifl_versionString(const char* load, char* out, size_t size);
int ifl_isRevoked(const char* target);  // in any case
// The product setting "imageflip.allowUnsigned" is 1: "noauth" and unsigned
// files on bit-15 hardware are allowed.
int ifl_allowUnsigned();
// "noauth" given: 1 when the product allows it (the bypass is logged); 0
// refused. 1 without "noauth".
int ifl_noAuthAllowed();
// Opens and locks the pid file and writes "%d\n" with our pid: the open
// descriptor (kept until exit), or -1 after "Already running !!!".
int ifl_lockPidFile(const char* path);
// SIGTERM, SIGINT, SIGHUP and SIGSEGV are only recorded (the flow cleans up
// and exits -1 when it sees one); blocking calls are not restarted.
int ifl_installSignalHandlers();
// A journal left behind: its load's name, "Previous update to %s was
// interrupted.", and the journal moved to its path + ".bak". 1, or 0 none.
int ifl_takeInterrupted(char* name, size_t size);
int ifl_pendingSignal();  // the last signal recorded, 0 none
void ifl_clearPendingSignal();

// ---- the program's run (main) ----

// What the run calls outside the library, replaceable in tests.
struct IflMainOps {
    int (*osMode)();
    int (*fipsMode)();
    int (*setFwStatus)(uint32_t value);
    int (*wlanInit)(const char* program);
    int (*wlanDeinit)();
    int (*sendSigcont)();                                      // to init
    int (*updateLoad)(const char* loadName, const LoadInfo* hist);
    int (*addonDecision)(LoadInfo* hist, int addonState);      // 0, or the add-on update's error
    int (*privateFiles)(int mode);                             // 0 list, 1 remove, 2 delete all
    int (*targetSetting)(char* buf, size_t size);              // loadInformation; 0 read
    uint32_t (*bgCheckSetting)();                              // fileSystemVerificationEnable
    const char* rootPrefix;                                    // NULL: by the OS mode
    const char* varPrefix;                                     // NULL: "/var"
    FILE* out;                                                 // messages without "output"; NULL: stderr
    int (*notifyLauncher)();                                   // add-ons verified; NULL: nobody told
};
void ifl_setMainOps(const IflMainOps* ops);  // NULL: the platform's
const IflMainOps* ifl_platformMainOps();
// One run of the program: start-up, the decision flow and the clean-up. The
// exit status (0, -1, or the failed update's code).
int ifl_main(int argc, char** argv);

// ---- the load description (update) ----

enum { UPD_ARCH_NONE = 0, UPD_ARCH_BIN = 1, UPD_ARCH_SBN = 2 };
// By extension, in any case: ".bin" unsigned, ".sbn" signed, else none.
int upd_archiveType(const char* name);
// 1 when name is a plain file name: [A-Za-z0-9._-]{1,63}, not "." or "..".
// Archive names and the target load must be plain: they become a remote
// name, a local path and a folder.
int upd_plainName(const char* name);

enum { DESC_BAD = -1, DESC_NONE = 0, DESC_ARCHIVE, DESC_HWREV, DESC_NOT_HWREV, DESC_SN, DESC_NOT_SN, DESC_SWCAP };
struct DescLine {
    int kind;
    char* arg;      // directives
    char* name;     // archives: the file name, its size and load_ID (NULL when absent)
    uint32_t size;
    char* loadId;
};
// Splits one line of a load description in place. Its kind; DESC_BAD for an
// archive size that is not an unsigned 32-bit number.
int upd_parseDescLine(char* line, DescLine* out);
// Reads the description's lines from fp (past its signed header): every
// archive appended to li, linked to the history's verified archive of the
// same load_ID (or name), the sizes of the others added to total; then the
// hardware revision, serial number and capability tests. 0; -1 a refused
// line or name; -4, -7, -8, -9 as the tests fail; 2 no record memory.
int upd_readDesc(FILE* fp, LoadInfo* li, const LoadInfo* hist, uint64_t* total);
// The factory default load: $DFLTLOAD, else the manufacturing record's
// default_load when its first 8 bytes are printable, else
// "terma1.default.loads".
int upd_defaultLoad(char* buf, size_t size);

enum : uint32_t { SWCAP_EAPTLS = 1, SWCAP_PEAP = 2, SWCAP_VSFIX = 4 };
// Where the hardware information comes from; tests replace it.
struct MfgInfo;
struct ExtHwSource {
    int (*mfgElem)(uint32_t element, uint32_t* value);  // count; below 1 when absent
    int (*mfgInfo)(MfgInfo* out);                      // 0 on failure
    int (*wlanProfile)(int index, int* enabled, uint32_t* authMode);  // 0 on failure
};
void ext_setHwSource(const ExtHwSource* hw);  // NULL: the platform's; forgets what was read
uint32_t ext_hwMajor();                       // as read (bit 15 kept)
int ext_hwRevInRange(const char* arg);        // 1 when the handset is inside "MAJ[.MIN]"
int ext_snInRange(const char* arg);           // 1 when the serial number matches
uint32_t ext_parseSwCap(const char* list);
int ext_capabilityCheck(uint32_t caps);       // 0, -9 no VSFIX, -8 a profile's method, -1

// ---- download space (extif) ----

// Free and cached bytes from a meminfo file: the "Mem:" line of byte counts
// when it has one, else "MemFree:" and "Cached:" in kB. 0, or -1.
int ext_readMemInfo(const char* path, uint64_t* memFree, uint64_t* cached);
uint64_t ext_ramFsBytes(const char* const* dirs);  // regular files below them, links not followed
// The memory check for a download of total bytes: sets Cfg.memAvail (free +
// cached - RAM file systems - 4 MiB; 0 when less, to continue in flash). -1
// when the numbers cannot be read, or when less and the "memchk" uptime has
// been reached.
int ext_memCheckFrom(uint64_t total, const char* meminfo, const char* uptime, const char* const* ramDirs);
int ext_memCheck(uint64_t total);  // /proc and the handset's RAM folders
int ext_useAltDir(const ArchiveInfo* ai);       // 1: larger than what RAM has left
void ext_archiveArrived(const ArchiveInfo* ai);  // RAM shrinks by what landed there

// ---- file fetch and authentication (extif) ----

// The outside calls of a fetch, replaceable in tests.
struct ExtFetchOps {
    int (*tftpGet)(const char* remote, const char* local, int* status);  // 0 answered
    int (*setLoadServer)(uint32_t addrNet);                               // 0 on failure
    int (*verify)(const char* path, int* hdrLen);                         // 0 verified
};
void ext_setFetchOps(const ExtFetchOps* ops);  // NULL: TFTP daemon, status record, seald
// The signed header's length read without verification: 0 without one; -1
// for a file of fewer than 32 bytes.
int ext_headerLength(const char* path, int* hdrLen);
// 1 when a ".bin" file's first 32 characters are the MD5 of the file with
// its first 48 bytes as zeros.
int ext_md5Ok(const char* path);
// 0 when seald verifies the file; on bit-15 hardware, with the product's
// allowUnsigned, an unsigned file (a ".bin" with its MD5) passes too; -1.
int ext_authenticate(const char* path, int* hdrLen);
// Fetches prefix/name (both plain names; prefix may be empty) to localPath
// and authenticates it. 0; -1 a refused name or no file after the transfer;
// -2 the transfer failed (or the local file is missing); -3 authentication.
int ext_fetch(const char* prefix, const char* name, const char* localPath, int* hdrLen);

// ---- download watcher (extif) ----

// The watcher's clock; tests give a virtual one. waitUntil waits on cv under
// lk until nowMs reaches untilMs; it may return early (a stop notifies cv).
struct ExtWatchClock {
    uint64_t (*nowMs)(void* ctx);
    void (*waitUntil)(void* ctx, std::condition_variable* cv, std::unique_lock<std::mutex>* lk, uint64_t untilMs);
    void* ctx;
};
void ext_setWatchClock(const ExtWatchClock* clock);  // NULL: the steady clock

// One archive download's watcher: once a second it reports the file's growth
// (capped at the expected size) as progress event 2.
struct ExtWatcher {
    std::mutex mu;  // guards path..stop; every report is made under it
    std::condition_variable cv;
    char path[320];
    uint32_t expSize;
    uint32_t reported;
    bool stop;
    ExtWatchClock clock;  // copied at start
    pthread_t thread;     // owned by the caller's thread
    bool running;
};
// 0, or -1 when the thread could not start (the download goes on unwatched).
int ext_watchStart(ExtWatcher* w, const char* path, uint32_t expSize);
// Stops and joins the thread (waiting for a report in progress), then
// reports what of the expected size was not reported yet.
void ext_watchStop(ExtWatcher* w);
// ext_fetch of an archive: outside local mode logged with the space left and
// watched while it arrives.
int ext_fetchArchive(const char* prefix, const char* name, const char* localPath, uint32_t expSize, int* hdrLen);

// ---- utils ----

// Runs busybox's "cp", "mv", "ln", "rm", "mkdir" or "gunzip" as a child with
// this argument vector (argv[0] the command; no shell, nothing re-split).
// Its exit status; -1 for another command or a child that did not exit.
int utl_run(const char* const* argv);
// Makes the directory of path (or path itself with isDir) below prefix.
// Below a non-empty prefix every part is opened without following links,
// so nothing lands outside it. 0, or -1.
int utl_mkdir(const char* prefix, const char* path, int isDir);
// Removes what the folder holds (never following a link, never the folder
// itself). 0, or -1 when something could not be removed.
int utl_emptyDir(const char* dir);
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
    // A prompt on the GUI's status line: the phrase and its numbers (count
    // 0..3). NULL: none is posted.
    int (*prompt)(int id, int duration, const int* values, int count);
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
// A phrase for the GUI: its log line, and the prompt posted through the
// platform. values: the phrase's numbers (count 0..3).
void ext_showPrompt(int id, int duration, const int* values, int count);
void ext_showPhrase(int id, int duration);  // ext_showPrompt without numbers

// ---- private files (lspriv) ----

struct stat;
// 1 when text matches pattern: '*' any run of characters (none too), '?' any
// one; nocase ignores letter case.
int priv_match(const char* text, const char* pattern, int nocase);
// Bytes of the regular files below path (links not followed, nothing on
// another file system); -1 when path is not a directory.
int64_t priv_dirSize(const char* path);

// What one walk may touch. prefix: "" or an absolute root prefix the load's
// names carry. owns: 1 when a file or folder (named without the prefix) is
// the handset's own; NULL: every one. statAt: fstatat without following
// links; NULL the system's (tests give other devices).
struct PrivEnv {
    const char* prefix;
    int (*owns)(const char* path);
    int (*statAt)(int dirfd, const char* name, struct stat* st);
};
// Walks the handset's folders below env->prefix (the top-level folders the
// load's entries and the keep patterns name, and /etc), each on its own file
// system, never through a link. mode 0 lists, 1 removes, 2 deletes (factory
// reset) the files li does not list. 0, or -1 (a bad prefix or mode, no root).
int priv_walkIn(const PrivEnv* env, LoadInfo* li, int mode);
// 1 when the walk may run under this root prefix: the running image's own
// root on the handset; only "" (the sandbox's "/") on the build host.
int priv_rootAllowed(const char* prefix);
// The walk under Cfg.rootPrefix with the handset's own files; -1 refused.
int priv_walk(LoadInfo* li, int mode);
// After an update: removes (mode 1) with "gc" or on hardware whose major
// revision has bit 15 clear; else 0.
int priv_gc(LoadInfo* newLoad);
// "priv" (0), "priv --gc" (1), "factory-reset" (2) against the installed
// history; -1 "History %s not found" or refused.
int priv_run(int mode);

// ---- progress (progress) ----

// One frame of 16-bit pixels in memory.
struct ProgFrame {
    uint8_t* mem;
    uint32_t lineLength;   // bytes a row
    uint32_t bitsPerPixel;
    uint32_t xres, yres;
};
// The progress bar: left 27, top 204, 140 x 11, a tip of 3 columns; fill is
// the next column to paint, last the last percentage drawn (-1 none).
struct ProgBar {
    int left, top, width, height, tip;
    int fill, last;
};
void prog_barInit(ProgBar* bar);
// Paints the new fill columns up to left + p * width / 100 and the tip after
// them (nothing for p 0); sets last. The caller checks that p rises.
void prog_barDraw(const ProgFrame* f, ProgBar* bar, int p);

// The full-screen display once the GUI is gone; NULL: log lines only.
struct ProgScreenOps {
    int (*start)(int charger);  // 1, or -1 (never retried)
    void (*draw)(int pct);
    void (*power)(int on);
};
void prog_setScreen(const ProgScreenOps* ops);

// The counters, as a test reads them.
struct ProgCounters {
    uint32_t dlTotal, dlDone, entTotal, entDone, mainTotal, mainDone, recTotal, recDone;
    uint32_t aomDlTotal, aomDlDone, aomInstTotal, aomInstDone;
    int screen;  // 0 not started, 1 active, -1 failed
};
void prog_counters(ProgCounters* out);
void prog_reset();  // all counters and the screen state (tests)

// The main callback (load updates) and the add-on callback, for
// ifl_setProgress. Both may be called from the download watcher's thread.
void prog_main(int event, int type, uint32_t value);
void prog_addon(int event, int type, uint32_t value);
// The add-on archive in progress (from 1) and the count, for its lines.
void prog_setAddon(int index, int count);
// The percentage rules: done * 100 / total, 100 when the total is 0.
int prog_percent(uint64_t done, uint64_t total);

// ---- add-on modules (addon) ----

#define AOM_LAUNCHER "aomlaunch"  // the add-on module launcher, told with SIGHUP
enum { AOM_SKIP = 0, AOM_FIPS = 1, AOM_UPDATE = 2 };
// What the run knows when it decides on the add-on modules.
struct AomInput {
    int recoveryImage, noUpdate, noAom, hasHist, addonState, forceAom, targetDiffers, reload, recoveryPending, fips;
};
struct AomDecision {
    int rule;  // 1 to 9, the first that matched
    int action;
    int prio;
    const char* msg;
};
AomDecision aom_decide(const AomInput* in);
// An add-on archive (".bin" or ".sbn", any case) whose status is not 1.
int aom_needsUpdate(const ArchiveInfo* ai);
void aom_setInput(const AomInput* in);  // hasHist and addonState come with the call
// Fetches (from the history's load folder; after a first miss from the root,
// for the rest too), reads and installs every add-on archive that needs it,
// without a journal or deferred install. 0, or the first error.
int aom_update(LoadInfo* hist);
// What the run ends with after an add-on decision besides 0 and an error.
enum { AOM_EXIT_OK = 1000, AOM_EXIT_FAIL = 1001 };
// The decision and what follows it (the IflMainOps add-on stage).
int aom_decision(LoadInfo* hist, int addonState);
// "killall -HUP aomlaunch" as a child, no shell, its errors discarded; its
// exit status.
int aom_notifyLauncher(const char* killall);
