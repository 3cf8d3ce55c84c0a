// relayd's device-management server and power-input watcher. The server
// takes DmCommand datagrams on its socket, runs hardware commands and sends
// answers and input notifications to registered clients by category; the
// watcher reads the power and headset lines on "/dev/input/event0",
// debounces them on a second thread and reports each accepted change as a
// notification, an event, a GPIO status word and, for the power inputs, a
// charging update to init.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "mosk_dm.h"

// Device and library calls, replaceable by tests (fake devices).
struct DmHw {
    int (*tpsIoctl)(int code, void* arg);
    int (*fbOpen)();  // "/dev/fb0" read/write: a descriptor, or -1
    int (*fbIoctl)(int fd, unsigned int request, void* arg);
    void (*fbClose)(int fd);
    int (*fbPrivate)(unsigned int request, void* arg);  // the library's fb_ioctl
    void (*gadgetIoctl)(const char* node, unsigned int code);
    int (*eventOpen)();  // "/dev/input/event0": a descriptor, or -1
    ssize_t (*eventRead)(int fd, void* buf, size_t len);
    void (*eventClose)(int fd);
    int (*setGpioStat)(int index, int value);
    int (*postEvent)(uint32_t eventClass, uint32_t count, const uint32_t* data, uint32_t priority);
    int (*chargingUpdate)(int flag);
    int (*chargerConnected)();
    int (*ledCtrl)(uint32_t id, uint32_t led, uint32_t onMs, uint32_t offMs);
};
DmHw dm_realHw();

// The watcher's clock. sleepUs returns early once interrupt is called (the
// sleeper then looks at its stop flag).
struct DmClock {
    void* ctx;
    uint64_t (*nowUs)(void* ctx);
    void (*sleepUs)(void* ctx, uint64_t us);
    void (*interrupt)(void* ctx);
};
DmClock dm_realClock();

inline constexpr int DM_INPUTS = 4;
enum : int { DM_IN_AC = 0, DM_IN_HEADSET = 1, DM_IN_DOCKING = 2, DM_IN_USB = 3 };
inline constexpr uint64_t DM_DEBOUNCE_US = 100000;
inline constexpr uint64_t DM_GADGET_STEP_US = 60000;
inline constexpr uint64_t DM_RETRY_US = 1000000;
// A client binds its socket just after the answer to its registration: until
// a send reached it, or for this long, a missing socket does not free it.
inline constexpr uint64_t DM_BIND_GRACE_US = 1000000;

// The watcher's state. `lock` guards every field here; `changed` is
// signalled when a change is recorded or the watcher stops.
struct DmWatch {
    std::mutex lock;
    std::condition_variable changed;
    uint32_t latched = 0;             // bit i: accepted state of input i
    uint64_t stamp[DM_INPUTS] = {};   // first change since then (µs), 0 none
    int waiting = 0;                  // 0 while the debounce thread waits
    uint64_t recorded = 0, seen = 0;  // changes recorded / seen by the debounce thread
    int initialReport = 1;            // 1 until the start-up replay is done
    bool stop = false;
    pthread_t debounce{};
    bool debounceStarted = false;
};

struct DmClientEntry {
    bool used = false;
    bool reached = false;  // a send got through since it registered
    uint64_t since = 0;    // registration time (DmClock µs)
    uint32_t mask = 0;
    std::string prefix;  // the registration path cut before "temp_socket"
    std::string path;    // prefix + "client<N>_socket"
};

struct DmServer {
    std::string path = DM_SERVER_PATH;
    uid_t allowedUid = 0;  // senders other than this are dropped
    DmHw hw = dm_realHw();
    DmClock clock = dm_realClock();
    int fd = -1;
    int wake[2] = {-1, -1};
    pthread_t receiver{};
    bool receiverStarted = false;
    std::atomic<bool> stop{false};
    // The client table; `clientsLock` guards it and every send through fd.
    std::mutex clientsLock;
    DmClientEntry clients[DM_MAX_CLIENTS];
    DmWatch watch;
};

// Removes an old socket, binds path (0600) and starts the receive thread.
// 0, or -1 with the failure logged.
int dmServer_setUp(DmServer& s);
// Stops the receive thread and closes the socket (tests).
void dmServer_stop(DmServer& s);
// One datagram of `len` bytes from `from` (a path, possibly empty) sent by
// `uid`: registration or dispatch. The receive thread's; tests and the fuzz
// target call it directly.
void dmServer_handle(DmServer& s, const uint8_t* bytes, size_t len, const char* from, uid_t uid);
// Sends {id, 0, words...} to every client whose mask shares a bit with the
// id's category. A client whose socket is gone is freed.
void dmServer_notify(DmServer& s, uint32_t id, const uint32_t* words, size_t n);
// Registered clients (tests).
int dmServer_clientCount(DmServer& s);

// The watcher on the calling thread: start (debounce thread, latch, replay)
// and the event loop until an event of type 31 or dmWatch_stop. 0, or 1
// when the debounce thread could not start (DM_RESULT 0x8000088 sent).
int dmWatch_run(DmServer& s);
// Ends the watcher's loops from another thread (tests).
void dmWatch_stop(DmServer& s);
// One event record: what the watcher thread does with it. false for type 31.
bool dmWatch_event(DmServer& s, const uint8_t* rec, size_t len);
// The four latched states reported again (DM_REREAD_INPUTS, start-up).
void dmWatch_replay(DmServer& s);
// True while the debounce thread waits for a change with none unseen (tests).
bool dmWatch_debounceIdle(DmServer& s);

// The device-management server thread of relayd: set-up, then the watcher.
int dm_startServerThread();
