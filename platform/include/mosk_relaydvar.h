// The event manager's shared variable block: a small System V segment that
// relayd creates at start-up and fills with its own state, for the other
// programs of the handset to read.
#pragma once

#include <cstddef>
#include <cstdint>

// Key: ftok(RELAYD_VAR_KEY_PATH, RELAYD_VAR_IPC_ID).
#define RELAYD_VAR_KEY_PATH "/tmp"
inline constexpr int RELAYD_VAR_IPC_ID = 'R';
inline constexpr uint32_t RELAYD_VAR_MAGIC = 0x56594c52;  // "RLYV"
inline constexpr uint32_t RELAYD_VAR_VERSION = 1;

struct RelaydVarStruct {
    uint32_t magic;          // RELAYD_VAR_MAGIC once filled
    uint32_t version;        // RELAYD_VAR_VERSION
    int32_t relaydPid;       // the relayd that created the block
    uint32_t inputStatus;    // latched power inputs: bit 0 AC, 1 headset, 2 docking, 3 USB
    uint32_t chargeState;    // last charger state reported (class-4 values)
    uint32_t initialReport;  // 1 until the inputs' first replay is through
    uint32_t spare[10];
};
static_assert(sizeof(RelaydVarStruct) == 64);
static_assert(offsetof(RelaydVarStruct, relaydPid) == 8);
static_assert(offsetof(RelaydVarStruct, inputStatus) == 12);

extern "C" {

// Creates the block (mode 0600) and fills it: magic, version, the caller's
// pid, initialReport 1, the rest 0. 1 when created; 0 when a block of that
// key exists already (left by an earlier relayd of this boot), which is left
// untouched; -1 with errno set on any other failure.
int initGRelaydVarStruct();

// Removes the block, if there is one, and forgets this process's mapping.
// 0 when none is left, -1 with errno set when it cannot be removed.
int rmGRelaydVarStruct();

// The block, mapped into this process (attached once); NULL when there is
// none or it is not a filled block.
RelaydVarStruct* getGRelaydVarStruct();

}  // extern "C"
