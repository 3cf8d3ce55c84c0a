// The image-authentication queue: the message that imageflip and sealcheck
// send seald, and its answers. All integers are in host byte order (both
// ends run on the handset).
#pragma once

#include <cstddef>
#include <cstdint>

#include "handset_abi.h"

#define SEALD_MSGQ_PATH "/var/tmp/seald_msgq"

enum : int32_t {
    SEALD_SERVER_ID = 1,
    SEALD_CLIENT_ID_BASE = 10,  // a client's id is its pid plus this
};

enum SealdMsgType : int32_t {
    SEALD_VERIFY_REQ = 1,
    SEALD_VERIFY_REP = 2,
    SEALD_CHKHDR_REQ = 3,
    SEALD_CHKHDR_REP = 4,
    SEALD_GETHASH_REQ = 5,
    SEALD_GETHASH_REP = 6,
    SEALD_BADREQ_NOTIFY = 7,
};

// Statuses of replies and client results: 1..99 are errno values, 120 + N a
// signed-file check code N.
enum : int32_t {
    SEALD_OK = 0,
    SEALD_ERR_NOT_ACTIVE = 100,
    SEALD_ERR_BAD_PARAMS = 101,
    SEALD_ERR_TIMEOUT = 102,
    SEALD_ERR_BAD_REQ = 103,
    SEALD_ERR_BAD_REP = 104,
    SEALD_ERR_BAD_SRC = 105,
    SEALD_ERR_BAD_DST = 106,
    SEALD_ERR_BAD_XID = 107,
    SEALD_ERR_LIB = 108,
    SEALD_ERR_AUTH_BASE = 120,
};

enum : int32_t {
    SEALD_KEY_PLATFORM = 0,
    SEALD_KEY_COMMON = 1,
    SEALD_HASH_MD5 = 0,
    SEALD_HASH_SHA1 = 1,
};

constexpr size_t kSealdBodyBytes = 256;
constexpr size_t kSealdPathBytes = 128;  // with its NUL

struct SealdReqBody {
    char path[kSealdPathBytes];
    int32_t arg;  // key selector (verify) or digest selector (hash)
};

struct SealdRepBody {
    int32_t status;
    int32_t value;     // header length (-1 for none), or digest length
    uint8_t hash[20];
};

struct SealdMsg {
    long mtype;  // the receiver's id
    int32_t src;
    int32_t xid;
    int32_t type;
    int32_t dst;
    union {
        SealdReqBody req;
        SealdRepBody rep;
        uint8_t raw[kSealdBodyBytes - 16];
    } u;
};
static_assert(sizeof(SealdMsg) == HS_LONG_BYTES + kSealdBodyBytes);
static_assert(offsetof(SealdMsg, src) == hs_layout(4, 8));
static_assert(offsetof(SealdMsg, u) == hs_layout(20, 24));
static_assert(offsetof(SealdMsg, u.req.arg) == hs_layout(148, 152));
static_assert(offsetof(SealdMsg, u.rep.value) == hs_layout(24, 28));
static_assert(offsetof(SealdMsg, u.rep.hash) == hs_layout(28, 32));

// The trace name of a message type ("SealdVerifyReqMsg", ...; "unknown").
const char* sealdMsgName(int32_t type);
// The error printer's text of a status ("seald service not active", ...).
const char* sealdErrText(int32_t status);
