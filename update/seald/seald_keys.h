// seald's built-in signing keys: signer records read from the signer folder
// named at configure time (SEALD_SIGNERS), with the names shown in the log.
#pragma once

#include "file_auth_util.h"
#include "seald_msg.h"

enum : int { SEALD_KEY_CURRENT = 0, SEALD_KEY_PREVIOUS = 1 };

struct SealdKey {
    int present;
    const char* displayType;   // "RELEASE", or empty for a key not built in
    const char* displayName;
    FileSigner signer;         // form 1; empty when not present
};

// family SEALD_KEY_PLATFORM or SEALD_KEY_COMMON, which CURRENT or PREVIOUS;
// nullptr for anything else.
const SealdKey* sealdKey(int family, int which);
