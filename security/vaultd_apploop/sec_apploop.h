// vaultd's application loop: one select() over a socket table and a timer
// table, and the command socket that wakes the loop and carries diagnostic
// commands. Results: 0 success, 1 failure, unless noted.
//
// The tables are changed from the loop's own callbacks and from worker
// threads; one recursive lock serialises them. It is held while callbacks run
// and released only during select(), so a callback may change the tables and
// a worker's change waits for the current pass to finish.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kLoopMaxSockets = 30;
constexpr int kLoopMaxFds = 40;
constexpr int kLoopMaxTimers = 16;
constexpr int kLoopMaxCmds = 7;
constexpr int kLoopMinTimerMs = 20;
constexpr int kLoopMaxTimerMs = 3600 * 1000;
constexpr int kLoopMaxCloseDelayMs = 10000;
constexpr int kLoopSockCloseGraceMs = 1000;
constexpr size_t kLoopCmdPasswdLen = 14;     // printable characters
constexpr size_t kLoopCmdMinLen = 36;        // id, password field, reserved
constexpr size_t kLoopCmdArgOffset = 36;

using LoopSockCb = int (*)(int fd, void* data);
using LoopTimerCb = void (*)(void* data, int id);
using LoopCmdCb = int (*)(const unsigned char* msg, size_t length, void* data);

enum LoopExitMode : uint32_t { LOOP_EXIT_NONE = 0, LOOP_EXIT_SOFT = 1, LOOP_EXIT_HARD = 2 };

int addSock(int fd, LoopSockCb rdCb, void* rdData, LoopSockCb wrCb, void* wrData,
            const char* desc);
int reqSockWr(int fd);
int setSockOpMode(int fd, int direction, int enable, const char* reason);
int delSock(int fd, int doClose, int delayMs);
int setSockNonBlocking(int fd);
int addTimer(int seconds, int milliseconds, LoopTimerCb cb, void* data, const char* desc);
int delTimer(int id);
// Deletes timer `id` only while it is still the one (callback, data) names,
// so a late deletion never takes a timer that reused the id.
int delTimerIf(int id, LoopTimerCb cb, void* data);

int initSecCmd();
int addSecCmd(int id, const char* name, LoopCmdCb cb, void* data);
int sendCmdSelf(const void* msg, size_t length);
// The command password: exactly 14 printable characters; null or anything
// else clears it, and every command but 0 ("wakeup") is then refused.
int secLoop_setCmdPasswd(const char* passwd);
// Loads the password from a root-only file (regular, owned by root, no group
// or other access, not a link): 0 when a valid password was read.
int secLoop_loadCmdPasswd(const char* path);

void secLoop_wake();                 // async-signal-safe
void secLoop_requestExit();          // async-signal-safe
int secLoop_exitRequested();
void secLoop_setExitMode(uint32_t mode);  // async-signal-safe
uint32_t secLoop_getExitMode();

// Socket and timer tables set up empty, then the command socket: 0 or 1.
int secLoop_init();
int appLoop();
// Exit clean-up: the command socket removed and unlinked, every socket in the
// table closed, the timer table emptied. pauseMs: the pause after closing.
void secLoop_cleanup(int pauseMs);

void secLoop_dumpSockTbl();
void secLoop_dumpTimerTbl();
int secLoop_numSocks();
int secLoop_numTimers();

// Tests and the benchmark: the command socket's path (default
// kSecCmdSockPath), the clock (monotonic milliseconds), the timer's period.
void secLoop_setCmdPath(const char* path);
const char* secLoop_getCmdPath();
using LoopClock = int64_t (*)();
void secLoop_setClock(LoopClock clock);
int secLoop_timerPeriodMs(int id);     // -1 when not active
int64_t secLoop_timerDueMs(int id);    // -1 when not active
// Called by the loop thread at the start of every pass (signal bookkeeping).
void secLoop_setPassHook(void (*hook)());
void secLoop_lock();
void secLoop_unlock();

// The loop lock for a scope.
class SecLoopGuard {
public:
    SecLoopGuard() { secLoop_lock(); }
    ~SecLoopGuard() { secLoop_unlock(); }
    SecLoopGuard(const SecLoopGuard&) = delete;
    SecLoopGuard& operator=(const SecLoopGuard&) = delete;
};
