// The request record that the handset's programs post on init's System V
// queue, as the sandbox's init reads it and the sandbox's own tools send it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace siminit {

constexpr const char* kInitQueuePath = "/tmp/initmsgq";  // ftok(path, 0)
constexpr long kMtypeSignalled = 254;  // the sender follows with SIGUSR1
constexpr long kMtypeQuiet = 255;      // no signal follows

constexpr int32_t kActSysinit = 0x1;
constexpr int32_t kActAskfirst = 0x2;
constexpr int32_t kActSysstart = 0x4;
constexpr int32_t kActPoweron = 0x8;
constexpr int32_t kActNetworkup = 0x10;
constexpr int32_t kActShutdown = 0x20;
constexpr int32_t kActRestart = 0x40;
constexpr int32_t kActNetworkdown = 0x80;
constexpr int32_t kActPowerdown = 0x100;
constexpr int32_t kActReset = 0x200;
constexpr int32_t kActUpgrading = 0x400;
constexpr int32_t kActChargingUpdate = 0x800;

constexpr size_t kInitDataMax = 32;

struct InitMsgBody {          // the 40 bytes after the type word
    int32_t action;           // one action bit
    int32_t length;           // valid bytes in data, 0 to 32
    uint8_t data[kInitDataMax];
};
static_assert(sizeof(InitMsgBody) == 40);
static_assert(offsetof(InitMsgBody, action) == 0);
static_assert(offsetof(InitMsgBody, length) == 4);
static_assert(offsetof(InitMsgBody, data) == 8);

// The type word is the host's long (both ends are built together).
struct InitMsg {
    long mtype;
    InitMsgBody body;
};

// Data forms: {pid} is one i32; {interface name, pid} is a 12-byte
// zero-padded name then the pid.
constexpr size_t kIfNameField = 12;

}  // namespace siminit
