// The messages on prefsd's UNIX stream socket.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr const char* kCfgSocketPath = "/var/prefsd.sd";
inline constexpr uint32_t kCfgMaxPayload = 256;

enum CfgRequestType : uint32_t {
    CFG_REQ_COMMIT = 1,
    CFG_REQ_EXPORT = 3,
    CFG_REQ_IMPORT = 4,
    CFG_REQ_RESET = 5,
    CFG_REQ_XML_EXPORT = 8,
    CFG_REQ_XML_IMPORT = 9,
};

struct CfgRequestHeader {
    uint32_t type;
    uint32_t size;                 // payload bytes that follow, at most 256
};
static_assert(sizeof(CfgRequestHeader) == 8);

struct CfgCommitPayload {          // type 1
    uint32_t subId;                // 0: no event
    uint32_t count;                // argument words that follow: 0, 1 or 2
    uint32_t firstArg;
    uint32_t secondArg;
};
static_assert(sizeof(CfgCommitPayload) == 16);

struct CfgFilePayload {            // types 3, 4 (pass phrase used), 8, 9
    char passPhrase[128];
    char path[128];
};
static_assert(sizeof(CfgFilePayload) == 256);
static_assert(offsetof(CfgFilePayload, path) == 128);

struct CfgResetPayload {           // type 5
    uint32_t resetType;            // 0 factory, 1 user settings
};

struct CfgRequest {
    CfgRequestHeader hdr;
    uint8_t payload[kCfgMaxPayload];
};
static_assert(sizeof(CfgRequest) == 264);

enum CfgReplyStatus : uint32_t { CFG_REPLY_SUCCESS = 6, CFG_REPLY_FAILURE = 7 };

enum CfgReplyCode : uint32_t {
    CFG_CODE_OK = 0,
    CFG_CODE_DECRYPT_FAILED = 1,
    CFG_CODE_ENCRYPT_FAILED = 2,
    CFG_CODE_IMPORT_FAILED = 3,
    CFG_CODE_EXPORT_FAILED = 4,
    CFG_CODE_RESET_FAILED = 5,
};

struct CfgReply {            // sent on prefsd's socket for export, import and reset
    uint32_t status;         // 6 success, 7 failure
    uint32_t length;         // always 4
    uint32_t code;           // 0, or the failure's code
};
static_assert(sizeof(CfgReply) == 12);
