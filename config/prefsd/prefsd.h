// prefsd: owner of the shared configuration record. Internal interfaces of
// the daemon's modules; functions return PREFSD_OK (3) or PREFSD_FAIL (0).
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "cfg_record.h"
#include "cfg_request.h"

inline constexpr int PREFSD_OK = 3;
inline constexpr int PREFSD_FAIL = 0;
// loadPhoneConfig only: the semaphores could not be taken, so the shared
// record was never filled.
inline constexpr int PREFSD_NO_RECORD = -1;

inline constexpr int kPrefsdMaxClients = 10;
// A request that stays incomplete this long is dropped, so one stalled
// client cannot hold a table slot for ever.
inline constexpr int kPrefsdPartialTimeoutMs = 5000;

struct PrefsdClient {
    int fd = -1;
    size_t have = 0;                  // bytes of the current request received
    int64_t startedMs = 0;            // when its first byte came
    CfgRequest req{};
};

struct PrefsdState {
    // Where things are; tests point them elsewhere.
    const char* primaryPartition = "/dev/mtdblock/3";
    const char* backupPartition = "/dev/mtdblock/7";
    const char* socketPath = kCfgSocketPath;
    const char* validityFile = "/voice/validity_time";
    const char* securityDir = "/flash0/sec";

    int shmid = -1;
    int semid = -1;
    PhoneConfig* shared = nullptr;
    PhoneConfig* copy = nullptr;      // private copy for every store and export
    uint8_t* image = nullptr;         // kCfgImageMaxSize bytes

    int listenFd = -1;
    PrefsdClient clients[kPrefsdMaxClients];
    int clientCount = 0;
    int partialTimeoutMs = kPrefsdPartialTimeoutMs;
};

extern volatile sig_atomic_t prefsd_stop;

// prefsd_shm.cpp
int prefsd_allocState(PrefsdState& st);
void prefsd_freeState(PrefsdState& st);
int createShmCfg(PrefsdState& st);
int createSemaphores(PrefsdState& st);
void deleteShmCfg(PrefsdState& st);
void deleteSemaphores(PrefsdState& st);
// All 16 in ascending order. On a failure the ones taken are given back and
// PREFSD_FAIL is returned: no whole-record work may run then.
int LockAllSems(PrefsdState& st);
void UnlockAllSems(PrefsdState& st);
// Copies the shared record into st.copy under all 16 semaphores.
int prefsd_copyRecord(PrefsdState& st);

// prefsd_start.cpp
// Fills the record and opens the socket: PREFSD_OK when prefsd may announce
// readiness. On PREFSD_FAIL no socket is left open (the segment and the set
// are the caller's to remove).
int prefsd_startUp(PrefsdState& st);

// prefsd_store.cpp
// PREFSD_OK from an image, PREFSD_FAIL on the defaults (no readable image),
// PREFSD_NO_RECORD when the shared record could not be filled.
int loadPhoneConfig(PrefsdState& st);
int savePhoneConfig(PrefsdState& st, const PhoneConfig& rec);
int exportCfgImage(PrefsdState& st, const PhoneConfig& rec, const char* path);
int importCfgImage(PhoneConfig& rec, const char* path);
// Export and import paths: absolute, no ".." component, inside an allowed folder.
bool prefsd_pathAllowed(const char* path);
// The factory defaults: zeroed record, version 1, the library's WLAN
// profiles, the block defaults, the factory administrator password.
void initDefaultConfig(PhoneConfig& rec);
int prefsd_resetPhoneConfig(PrefsdState& st, uint32_t resetType);
void prefsd_setLogMaskFromRecord(const PhoneConfig& rec);
void prefsd_setLogLevel(unsigned level);

// prefsd_server.cpp
// On a failure the socket is closed again (listenFd -1).
int createCfgSocket(PrefsdState& st);
void closeCfgSocket(PrefsdState& st);
// One pass of the request loop: waits up to timeoutMs (-1: no limit) with
// SIGTERM unblocked, then serves what is ready.
void prefsd_servePass(PrefsdState& st, int timeoutMs);
void cfgServerLoop(PrefsdState& st);
void handleCfgMsg(PrefsdState& st, int fd, const CfgRequest& req);
int prefsd_sendConfigEvent(uint32_t subId, uint32_t count, uint32_t firstArg, uint32_t secondArg);

// prefsd_timer.cpp
int prefsd_startValidityTimer(PrefsdState& st, unsigned firstExpirySeconds);
void prefsd_stopValidityTimer();
void RTC_timer_callback_run(const char* validityFile);
