// Init requests: a program asks init (process 1) to restart, reset, shut down,
// power down or prepare for an upgrade, or tells it of a power key, a network
// change or a charging change, by posting an InitMsg on init's System V queue
// and, for mtype 254, signalling init with SIGUSR1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "handset_abi.h"

// Init creates the file and the queue (key ftok(path, 0)); senders only attach.
#define INIT_MSGQ_PATH "/tmp/initmsgq"

// Created only by the device sandbox's init, in the sandbox's private /run.
#define INIT_SANDBOX_MARK "/run/handset-sandbox"

// mtype: 254 means the sender signals SIGUSR1 to process 1 after queuing.
enum : long {
    INIT_MTYPE_SIGNAL = 254,
    INIT_MTYPE_NOSIGNAL = 255,
};

// Init actions, one bit each.
enum : int32_t {
    INIT_SYSINIT = 0x1,
    INIT_ASKFIRST = 0x2,
    INIT_SYSSTART = 0x4,
    INIT_POWERON = 0x8,
    INIT_NETWORKUP = 0x10,
    INIT_SHUTDOWN = 0x20,
    INIT_RESTART = 0x40,
    INIT_NETWORKDOWN = 0x80,
    INIT_POWERDOWN = 0x100,
    INIT_RESET = 0x200,
    INIT_UPGRADING = 0x400,
    INIT_CHARGING_UPDATE = 0x800,
};

enum : int32_t {
    INIT_MSG_DATA_MAX = 32,
    INIT_IFNAME_FIELD = 12,  // interface name field of {ifname, pid}
    INIT_IFNAME_MAX = 10,    // characters kept of the name
};

// The System V message. The type word is a C long (handset_abi.h); the
// 40-byte body after it is fixed.
struct InitMsg {
    long mtype;
    int32_t action;
    int32_t length;  // valid bytes of data, 0 to 32; the rest are zero
    uint8_t data[INIT_MSG_DATA_MAX];
};
static_assert(sizeof(InitMsg) == hs_layout(44, 48));
static_assert(offsetof(InitMsg, action) == hs_layout(4, 8));
static_assert(offsetof(InitMsg, length) == hs_layout(8, 12));
static_assert(offsetof(InitMsg, data) == hs_layout(12, 16));
inline constexpr size_t INIT_MSG_BODY = sizeof(InitMsg) - HS_LONG_BYTES;

// {interface name, pid}: the data of the network requests.
struct InitNetworkData {
    char ifname[INIT_IFNAME_FIELD];
    int32_t pid;
};
static_assert(sizeof(InitNetworkData) == 16);
static_assert(offsetof(InitNetworkData, pid) == 12);

extern "C" {

// Attaches to init's queue once per process. 0 when attached, else the errno
// value of ftok or msgget.
int init_clnt();

// Posts one request. 0 on success; the errno value of the attach or of the
// send; -1 when length is above 32; -2 for a length without data.
int sendInitCmd(long mtype, int32_t action, int32_t length, const void* data);

int SendPowerOnKeyEventToInit();
int SendPowerDownKeyEventToInit();
int SendNetworkEventToInit(const char* ifname, int state);  // 22 for a missing name
int SendResetEventToInit();
int SendShutdownEventToInit();  // writes the boot-loader action first
int SendRestartEventToInit();
int SendUpgradeEventToInit();  // 0, or -4; the caller then waits for SIGCONT
int SendBatteryChargingUpdateEventToInit(int flag);

// Sends sig to process 1, but only inside a device sandbox: the mark file
// exists and this PID namespace is not the machine's first one. Otherwise
// logs "not signalling process 1 outside a device sandbox" and returns -1
// with errno EPERM. Daemons report readiness (SIGCONT) through it too.
int sendSignalToInit(int sig);

// True inside a device sandbox (the rule above).
bool initInDeviceSandbox();

// Writes "bl_action <action>" to the boot-loader cookie node; the shutdown
// request ignores a failure and goes out all the same. 0 when written.
int initWriteBootLoaderAction(int action);

}  // extern "C"
