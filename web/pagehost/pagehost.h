// pagehost: the administration web server around the httpkit engine. The
// engine runs on the main thread and never blocks; the task layer's mailboxes
// and threads run its blocking socket and file operations (the TCP port here,
// the file port in ph_files) and wake it through mailbox 2500.
#pragma once

#include <cstdint>

#include "httpkit.h"

// ---------------------------------------------------------------------------
// Task layer.
enum : int {
    kPhMailboxEngine = 2500,
    kPhMailboxCloser = 2498,
    kPhMailboxWorker0 = 2501,   // 2501..2508, one per I/O worker
    kPhWorkers = 8,
};
constexpr uint32_t kPhEmptyWord = 0xAAAAAAAAu;
constexpr uint32_t kPhTickWord = 0xFFFFFFFFu;   // -1
constexpr uint32_t kPhStopWord = 0xFFFFFFFEu;   // -2

enum : int {
    kPhOpReceive = 4,
    kPhOpSend = 5,
    kPhOpClose = 6,       // closer word
    kPhOpFileOpen = 8,
    kPhOpFileCreate = 9,
    kPhOpFileRead = 10,
    kPhOpFileWrite = 11,
    kPhOpFileClose = 12,
};

// The clock of the tick thread and of the listener's retries; tests give a
// virtual one. sleepMs returns early once phStopping() is true.
struct PhClock {
    uint64_t (*nowMs)(void* ctx);
    void (*sleepMs)(void* ctx, uint32_t ms);
    void* ctx;
};
void phSetClock(const PhClock* clock);   // null: CLOCK_MONOTONIC and nanosleep
uint64_t phNowMs();

int InitTasks();                                  // 0, or 1 on failure
void PostToMailbox(int mailbox, uint32_t word);   // dropped (and counted) when full
uint32_t ReadFromMailbox(int mailbox);            // kPhEmptyWord when empty
int PendingInMailbox(int mailbox);
void DispatchToWorker(int op, stcpConnection c);
int RetryIfIdle(int op, stcpConnection c);        // 1 in flight, 0 not
void ReleaseWorker(stcpConnection c);
void StopIoTasks();                               // also joins the threads

// Wake-ups of the engine, coalesced: a connection is posted only while it has
// no word pending in 2500, the tick only while no tick is pending.
void phWakeConnection(stcpConnection c);
void phPostTick();
// Waits for a mailbox's semaphore (1), or gives 0 on EINTR.
int phWaitMailbox(int mailbox);
// Posts a mailbox's semaphore alone (async-signal-safe).
void phPostSemaphore(int mailbox);
// The main loop's side of a word it read: clears the pending mark.
void phTakeWord(uint32_t word);
bool phStopping();
uint32_t phMailboxDrops(int mailbox);
int phWorkerOf(stcpConnection c);                 // assigned worker mailbox, 0 none

// Signals: the handler only sets flags and posts 2500's semaphore.
void HandleSignals(int sig);
int phInstallSignals();
// Main loop's side: logs what arrived, posts the stop word once, and on
// SIGHUP sets the log mask again and registers the account again.
void phServiceSignals(RpHandle h);

// ---------------------------------------------------------------------------
// TCP port (worker side and threads; the engine side is in httpkit.h).
void StcpReceiveSy(stcpConnection c);
void StcpSendSy(stcpConnection c);
void* TcpListenerTask(void*);
void* TcpCloserTask(void*);
void phStcpWakeListener();
enum : RpErrorCode {
    eStcpAlloc = -1100,
    eStcpInitTasks = -1101,
    eStcpNoSocketReceive = -1102,
    eStcpSendFailed = -1103,
    eStcpTooManyPorts = -1106,
    eStcpListenFailed = -1108,
    eStcpCloseFailed = -1109,
    eStcpNotConnected = -1110,
    eStcpNoSocket = -1113,
};
// Retry period of a secure listen that failed (vaultd not up yet).
constexpr uint32_t kPhSecureRetryMs = 5000;
// Listening socket of port index i, or -1 (tests).
int phListenSocket(int index);

// ---------------------------------------------------------------------------
// File port (ph_files; the engine side is in httpkit.h). Paths are the
// handset's: "/FS/x" is "/htdocs/x", uploads are stored as new files
// "/htdocs/log/upload-<n>-<name>", and an archive of a file item marked for
// unpacking goes into kPhUnpackFolder through the member check.
constexpr const char* kPhUnpackFolder = "/etc/tmpload";
enum : RpErrorCode {
    eSfNoTable = -1200,
    eSfStart = -1201,
    eSfNoFile = -1202,
    eSfShortWrite = -1204,
    eSfCloseFailed = -1206,
    eSfCreateFailed = -1207,
    eSfUnpackRefused = -1209,
    eSfSeekFailed = -1210,
};
void phFileOperation(int op, stcpConnection c);   // operations 8..12 on a worker
void SfFileOpenSy(stcpConnection c);
void SfFileCreateSy(stcpConnection c);
void SfFileReadSy(stcpConnection c);
void SfFileWriteSy(stcpConnection c);
void SfFileCloseSy(stcpConnection c);
RpErrorCode SfSeek(stcpConnection c, uint32_t offset);
RpErrorCode SfPollSeek(stcpConnection c, int* done);
// A request begins on c (the access hook): what an earlier request uploaded
// and the length its form recorded are forgotten.
void SfBeginRequest(stcpConnection c);
// What the current request on c uploaded: the stored file's path, or the
// name of an unpacked archive; "" when it uploaded nothing. Gives the length.
size_t SfUploadedFile(stcpConnection c, char* out, size_t size);
// The upload's whole length, recorded by its form before the file field, for
// the progress prompts of an unpacked archive.
void SfSetContentLength(stcpConnection c, uint32_t length);
// Bytes of the running upload so far (the upload windows' progress).
uint64_t SfUploadedBytes();
// Empties kPhUnpackFolder without a shell and without following links.
int RemoveImageFiles();
// Tests: a folder that stands for the handset's root, and the tar to run
// (null: "" and "/bin/tar"); the prompt sender (null: SendStatusPromptIdToGui2).
void phFilesSetRoot(const char* prefix, const char* tar);
void phFilesSetPrompt(int (*send)(int, uint32_t, int, int, int, uint32_t, int));
// The pages' say on the file port (null: none). The guard runs on the engine
// thread when an archive marked for unpacking starts: 0 stores it as a plain
// upload. The served hook runs on a worker when a file served was read to its
// end, with its path on the handset ("/htdocs/...").
void phFilesSetUnpackGuard(int (*allowed)(stcpConnection c));
void phFilesSetServedHook(void (*served)(const char* path));
// The second slot of a served hook, for another module (null: none).
void phFilesAddServedHook(void (*served)(const char* path));

// ---------------------------------------------------------------------------
// Access hook, account and realm.
int RpCheckAcess(RpHandle h, uint16_t access);
void registerAdminAccount(RpHandle h);
void nameAdminRealm(RpHandle h);
// "<display name> <model>", from the product settings.
const char* productTitle();
// The product id without its first three characters.
const char* modelName();

// ---------------------------------------------------------------------------
// Logging: syslog by default; tests give a sink. Secrets never reach it.
void phLog(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
void phSetLogSink(void (*sink)(int priority, const char* text));

// ---------------------------------------------------------------------------
// The program: start-up, main loop and stop; the exit status. The site's
// objects and CGI hook are the caller's (the pages, or a test's own).
struct PhSite {
    const RpObject* objects;
    size_t count;
    RpErrorCode (*externalCgi)(RpHandle h, RpCgi* cgi);
};
int pagehostMain(const PhSite* site);
// Hooks run on the main thread when the program stops, before the engine is
// freed: a page's thread that answers held replies stops touching it there.
void phAtEngineStop(void (*hook)());
constexpr const char* kPhFactoryCert = "/flash1/dovrCert/certs/phone.crt";
constexpr const char* kPhPidFile = "/var/run/pagehost.pid";

// The endpoints of an accepted connection (for a secure one, the client's
// and the handset's as vaultd saw them): 0, or -1 when it has none.
struct sockaddr_in;
int phConnectionAddresses(stcpConnection c, sockaddr_in* peer, sockaddr_in* local);
